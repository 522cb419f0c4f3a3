/* Request execution: synchronous sends, the asynchronous dispatch and its
 * workers, the endings of a request; progress of file transfers and the
 * per-handle file-transfer settings. */
#include "httpmanager_exec.h"
#include "httpmanager_file.h"

#include "curlzymadapt.h"
#include "http_tls_crt_cert.h"
#include "httpcommon.h"
#include "yom_cfg.h"
#include "yom_commonlib.h"

#include <openssl/err.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

namespace {

// Stands for "no response callback on this thread". A handle is an index below the table's
// uint32_t size, so no block can carry this value.
const uint32_t kNoHandle = UINT32_MAX;

// The head of this file's refused-option lines: one name for all of them,
// the one log readers know them by.
const HttpLogSite kOptFailSite = {"http_LogSetoptFail", __FILE__, __LINE__};

// The handle whose response callback runs on this thread, so that a restore
// can tell its own callback from a transfer running elsewhere.
thread_local uint32_t t_uiNotifyHandle = kNoHandle;

}  // namespace

// The mark names only the innermost callback on the thread. Were a callback for handle 5 to run
// inside one for handle 3, handle 3 would answer false until the inner callback had returned and
// its mark was put back.
bool http_InOwnRspCallback(const HttpSessionCB *pstCB)
{
    return t_uiNotifyHandle == pstCB->uiHandle;
}

namespace {

// The pointer is cleared along with the text, so a later free of the same field does nothing.
void http_FreeText(char **ppcText)
{
    free(*ppcText);
    *ppcText = NULL;
}

// A copy for a setter: NULL for NULL, and NULL (logged) when memory runs out.
char *http_DupOrNull(const char *pcText)
{
    if (pcText == NULL) {
        return NULL;
    }
    char *pcCopy = HTTP_strdup(pcText);
    if (pcCopy == NULL) {
        HTTP_LOG(0, "HTTP_strdup fail !");
    }
    return pcCopy;
}

// Releases the table once every block is idle, after a free during a stop.
void http_ReleaseIfStopping(void)
{
    // Call this only once the block's content has been freed: a block that is still busy would
    // keep the tables in place, and nothing would be released.
    if (HTTP_GetInitStatus() == HTTP_INIT_STATUS_UNINITIALISING) {
        http_ReleaseAllResources();
    }
}

/* ---- set-up shared by the synchronous and the asynchronous request ---- */

// TLS, guards and the options of http_SetUpHeadOptions. A TLS failure
// leaves the block as it was; a refused header list restores it.
uint32_t http_SetUpRequestHead(HttpSessionCB *pstCB)
{
    uint32_t uiRet = http_SetCurlTlsInfo(pstCB);
    if (uiRet != HTTP_OK) {
        HTTP_LOG(0, "setCurlTlsInfo fail, ret: %u !handle=%u", uiRet, pstCB->uiHandle);
        return uiRet;
    }
    http_SetCurlTransferGuards(pstCB);
    return http_SetUpHeadOptions(pstCB, HTTP_SETUP_REQUEST, false, true, HTTP_LOG_SITE);
}

// Response callbacks, wire options, proxy and reverse proxy.
uint32_t http_SetUpRequestTail(HttpSessionCB *pstCB)
{
    http_SetCurlRspCallbacks(pstCB);
    http_SetCurlWireOptions(pstCB);
    return http_SetUpProxies(pstCB, HTTP_SETUP_REQUEST, HTTP_LOG_SITE);
}

// The perform and, after the proxy's own 407 offering Basic ended the first
// one with 56, the one retry with Basic proxy authentication.
CURLcode http_PerformWithFallback(HttpSessionCB *pstCB, bool bFallback)
{
    // Set while the mutex is still held. From here on the easy handle may own connections and TLS
    // sessions, which is what makes a later change of TLS settings ask for a new one.
    pstCB->bTransferred = 1;
    // The mutex is free during this call. Another thread may release or cancel the block
    // meanwhile, so the callers read enState again afterwards instead of relying on the RUNNING
    // they set.
    CURLcode enRes = http_CurlEasyPeform(pstCB->pEasyCurl);
    // All three conditions are needed: 56 alone also stands for a connection that broke while
    // receiving, and a 407 alone may come from an origin server. The second result is not tested
    // again, so there is at most one retry.
    if (bFallback && enRes == CURLE_RECV_ERROR && http_IsProxyBasic407(pstCB) != 0) {
        http_ProxyAuthFallback(pstCB);  // logs the retry
        enRes = http_CurlEasyPeform(pstCB->pEasyCurl);
    }
    if (enRes == CURLE_SSL_CRL_BADFILE) {
        HTTP_LOG(0, "http_CurlEasyPeform failed: CURLE_SSL_CRL_BADFILE");
        http_crl_chain_unusable();
    }
    // Runs after success and failure alike, and before a caller's restore resets the easy handle
    // that it is given.
    http_crl_check_transfer_done(pstCB, pstCB->pEasyCurl);
    return enRes;
}

// Remote and local address of the finished transfer; both NULL unless both
// are known. The addresses are masked in every later log line.
void http_GetTransferIps(HttpSessionCB *pstCB, const char **ppcLocal, const char **ppcRemote)
{
    char *pcRemote = NULL;
    char *pcLocal = NULL;
    *ppcLocal = NULL;
    *ppcRemote = NULL;
    // The two texts belong to the easy handle. They have to be logged or copied before the next
    // perform, reset or cleanup of that handle. A transfer that never connected gives empty texts,
    // which count as unknown.
    if (curl_easy_getinfo(pstCB->pEasyCurl, CURLINFO_PRIMARY_IP, &pcRemote) != CURLE_OK ||
        curl_easy_getinfo(pstCB->pEasyCurl, CURLINFO_LOCAL_IP, &pcLocal) != CURLE_OK || pcRemote == NULL ||
        pcLocal == NULL || pcRemote[0] == '\0' || pcLocal[0] == '\0') {
        return;
    }
    LogStream::AddSensitiveWord(pcLocal, 3);
    LogStream::AddSensitiveWord(pcRemote, 3);
    *ppcLocal = pcLocal;
    *ppcRemote = pcRemote;
}

// The caller's buffers are optional: a missing or zero-sized one counts as success. Otherwise the
// size must include the final NUL, so a 15-character address needs 16 bytes; a non-zero result
// means the copy failed.
uint32_t http_CopyIp(char *pcDest, uint32_t uiSize, const char *pcIp)
{
    if (pcDest == NULL || uiSize == 0) {
        return 0;
    }
    return (uint32_t)strcpy_s(pcDest, uiSize, pcIp);
}

/* ---- synchronous send ---- */

uint32_t http_SynSend(uint32_t uiHandle, HttpRespData **ppstRsp, char *pcLocalIp, uint32_t uiLocalIpSize,
                      char *pcRemoteIp, uint32_t uiRemoteIpSize)
{
    // Held for the whole send except during the perform, which lets go of every level. The state
    // check, the set-up and the change to RUNNING therefore look like one step to other threads.
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = NULL;
    uint32_t uiRet = http_GetAllocatedSessionCB(uiHandle, &pstCB);
    if (uiRet != HTTP_OK) {
        return uiRet;  // logged by the look-up
    }
    // This also refuses a send on the handle whose own response callback is running, because that
    // block is still RUNNING. Once the callback has restored it with HTTP_SessionCBRestoreToReuse,
    // the block is PROCEEDING and the send is accepted.
    if (pstCB->enState != EN_HTTP_SESSION_PROCEEDING) {
        // Its easy handle may be inside a perform on another thread.
        HTTP_LOG(0, "handle not on proceeding state, handle : %u", uiHandle);
        return HTTP_ERR_HANDLE_BUSY;
    }
    uiRet = http_SetUpRequestHead(pstCB);
    if (uiRet != HTTP_OK) {
        // Nothing to undo: the state has not been changed yet, and the head has restored the block
        // itself where that was necessary.
        return uiRet;
    }
    // Allocated before the perform, so that running out of memory is noticed while nothing has
    // been sent and not after the server has acted on the request.
    HttpRespData *pstRsp = (HttpRespData *)calloc(1, sizeof(HttpRespData));
    if (pstRsp == NULL) {
        http_SessionCBRestoreToReuse(pstCB);
        HTTP_LOG(0, "malloc failed!!!handle=%u", uiHandle);
        return HTTP_ERR_MEMORY;
    }
    uiRet = http_SetUpRequestTail(pstCB);
    if (uiRet != HTTP_OK) {
        free(pstRsp);
        return uiRet;
    }

    pstCB->uiTransType = HTTP_TRANS_TYPE_REQUEST;
    // Has to be set before the perform gives up the mutex. It is what makes setters refuse the
    // block, and what turns a release by another thread into RELEASEREQ instead of a free under
    // the running transfer.
    pstCB->enState = EN_HTTP_SESSION_RUNNING;
    CURLcode enRes = http_PerformWithFallback(pstCB, true);

    // Collects failures of the two address copies. They are logged at the end of a successful send
    // but do not change its result.
    uint32_t uiCopyErr = 0;
    const char *pcLocal = NULL;
    const char *pcRemote = NULL;
    http_GetTransferIps(pstCB, &pcLocal, &pcRemote);
    if (pcLocal != NULL) {
        HTTP_LOG_IP(2, "handle = %u, localIP = %s, primairyIP = %s", uiHandle, pcLocal, pcRemote);
        uiCopyErr += http_CopyIp(pcLocalIp, uiLocalIpSize, pcLocal);
        uiCopyErr += http_CopyIp(pcRemoteIp, uiRemoteIpSize, pcRemote);
    }

    // Only libcurl's result is tested, not the HTTP status. A 404 that libcurl completes normally
    // ends in HTTP_OK, and the caller finds the status in the record.
    if (enRes == CURLE_OK) {
        if (pstCB->enState == EN_HTTP_SESSION_RELEASEREQ) {
            http_FreeSessionCBContent(pstCB);
            HTTP_LOG(2, "RELEASEREQ state, free session CB Content !!!handle=%u", uiHandle);
            // pstCB must not be used below this line: once the mutex is free a stop may release
            // the whole table, and the next step may do so itself.
            stLock.Unlock();
            free(pstRsp);
            http_ReleaseIfStopping();
            return HTTP_ERR_HANDLE_RELEASED;
        }
        // The caller takes over the record's header list, body and texts.
        *pstRsp = pstCB->stRspData;
        pstRsp->enServerAuthMode = pstCB->stRspData.enServerAuthMode;
        // The struct copy above left two owners for the list and the texts. The block's pointers
        // are cleared so that the restore below, which empties the block's record, does not free
        // what the caller now holds.
        pstCB->stRspData.ulStatusCode = 0;
        pstCB->stRspData.pstRspHeadList = NULL;
        pstCB->stRspData.pcBody = NULL;
        pstCB->stRspData.ulBodyLen = 0;
        pstCB->stRspData.pcLocation = NULL;
        pstCB->stRspData.pcAuthName = NULL;
        http_PrintResponseData(uiHandle, pstRsp);
        http_SessionCBRestoreToReuse(pstCB);
        stLock.Unlock();
        if (uiCopyErr != 0) {
            HTTP_LOG(0, "secure func return err:%u", uiCopyErr);
        }
        *ppstRsp = pstRsp;
        return HTTP_OK;
    }

    free(pstRsp);
    // The status and the result code are taken now because the restore further down empties the
    // record and resets the easy handle.
    uint32_t uiStatus = pstCB->stRspData.ulStatusCode;
    uint32_t uiCode = http_TransferResultCode(pstCB, enRes);
    http_update_proxy_auth_cfg();
    HTTP_LOG(0, "curl_easy_perform failed, error code: %d !handle=%u, status: %u", (int)enRes + 100, uiHandle,
             uiStatus);
    if (pstCB->enState == EN_HTTP_SESSION_RELEASEREQ) {
        http_FreeSessionCBContent(pstCB);
        HTTP_LOG(2, "RELEASEREQ state, free session CB Content !!!handle=%u", uiHandle);
        // released during the transfer: the abort it caused is not the result
        stLock.Unlock();
        http_ReleaseIfStopping();
        return HTTP_ERR_HANDLE_RELEASED;
    } else {
        http_SessionCBRestoreToReuse(pstCB);
    }
    return uiCode;
}

/* ---- asynchronous endings ---- */

// Calls the caller's response callback with the block's record.
void http_NotifyCaller(HttpSessionCB *pstCB, uint32_t uiCode)
{
    // Without a callback the result is only logged. http_EndAfterNotify still follows, so the
    // block is restored or freed all the same.
    if (pstCB->pfnRspNotify == NULL) {
        HTTP_LOG(0, "httpRspNotify null ! handle=%u", pstCB->uiHandle);
        return;
    }
    // The earlier mark is saved and put back, not replaced by kNoHandle, so that a nested callback
    // would leave the outer one recognised as such.
    uint32_t uiSaved = t_uiNotifyHandle;
    t_uiNotifyHandle = pstCB->uiHandle;
    // Called with the session mutex held. Being recursive, it lets the callback use the engine's
    // functions, while other threads wait until it returns. The record is only lent: the restore
    // empties it, so the callback must copy what it wants to keep. A non-zero answer is logged and
    // changes nothing else.
    uint32_t uiAnswer = pstCB->pfnRspNotify(pstCB->uiHandle, uiCode, &pstCB->stRspData, pstCB->pUserData);
    t_uiNotifyHandle = uiSaved;
    if (uiAnswer != 0) {
        HTTP_LOG(0, "httpRspNotify fail ! handle=%u", pstCB->uiHandle);
    }
}

// After the callback: the callback's own restore stands, else the worker
// restores the block (or frees it when it was released meanwhile).
void http_EndAfterNotify(HttpSessionCB *pstCB)
{
    // The mark was set by HTTP_SessionCBRestoreToReuse inside the callback, which may have started
    // the handle's next request since. A second restore here would reset the easy handle and free
    // the header list of that new request. The mark is cleared so that it counts for one request
    // only.
    if (pstCB->bRestored != 0) {
        pstCB->bRestored = 0;
        return;
    }
    http_SessionCBRestoreAfterAsynCallBack(pstCB);
}

// A failed asynchronous request: freed without callback when released,
// left to the after-stop step while the engine stops, otherwise the caller
// hears of it. pcUrlCopy (heap, may be NULL) becomes the record's location.
// A released download deletes its file only when this transfer opened it
// (bOpenedFile): a file that was there before is never the transfer's.
void http_AsynEndFailed(HttpSessionCB *pstCB, uint32_t uiCode, char *pcUrlCopy, bool bOpenedFile = false)
{
    uint32_t uiHandle = pstCB->uiHandle;
    // In this branch uiCode goes unused, as nobody is told. That is why a transfer that succeeded
    // but was released can pass HTTP_OK here.
    if (pstCB->enState == EN_HTTP_SESSION_RELEASEREQ) {
        free(pcUrlCopy);
        if (pstCB->uiTransType == HTTP_TRANS_TYPE_DOWNLOAD && pstCB->pcPath != NULL && bOpenedFile) {
            if (pstCB->bKeepDownload == 0) {
                HTTP_LOG(2, "download file, handle has been released, delete the file exist !handle=%u", uiHandle);
                // Has to come before the block's content is freed, because the path is part of
                // that content.
                if (HTTP_Remove(pstCB->pcPath) != 0) {
                    HTTP_LOG(0, "HTTP_Remove fail.handle=%u", uiHandle);
                }
            } else {
                HTTP_LOG(2, "download file, handle has been released, pstHttpSessionCB->bKeepDownload =%u. handle=%u",
                         pstCB->bKeepDownload, uiHandle);
            }
        }
        HTTP_LOG(1, "RELEASEREQ state, free session CB Content !!!handle=%u", uiHandle);
        http_FreeSessionCBContent(pstCB);
        return;
    }
    // Drops the headers and body of the failed attempt, so the callback gets no partial answer,
    // and frees an earlier pcLocation before the new one is stored. uiCode has to be worked out
    // before this call, since it may depend on the record.
    http_FreeSessionCBRespData(&pstCB->stRspData);
    // Neither callback nor free here: the block stays RUNNING on purpose.
    // http_ReqAsynSendThreadFun finds life flag 2 together with RUNNING and frees the block.
    if (HTTP_GetInitStatus() == HTTP_INIT_STATUS_UNINITIALISING) {
        free(pcUrlCopy);
        HTTP_LOG(0, "http sdk unitializing !");
        return;
    }
    // The record takes over the copy, which is freed when the record is emptied. For transfers
    // other than downloads it is NULL.
    pstCB->stRspData.pcLocation = pcUrlCopy;
    http_NotifyCaller(pstCB, uiCode);
    http_EndAfterNotify(pstCB);
}

// Gives the last URL used, after any redirects. It is copied because libcurl's text belongs to the
// easy handle, which is reset when the block is restored. NULL means only that the failure is
// reported without a location.
char *http_CopyEffectiveUrl(HttpSessionCB *pstCB)
{
    char *pcUrl = NULL;
    if (curl_easy_getinfo(pstCB->pEasyCurl, CURLINFO_EFFECTIVE_URL, &pcUrl) != CURLE_OK || pcUrl == NULL) {
        return NULL;
    }
    char *pcCopy = HTTP_strdup(pcUrl);
    if (pcCopy == NULL) {
        HTTP_LOG(0, "malloc failed!!!handle=%u", pstCB->uiHandle);
    }
    return pcCopy;
}


/* ---- settings frame ---- */

// Enter, mutex, allocated block; the body runs with the mutex held.
template <typename F>
uint32_t http_WithAllocatedCB(uint32_t uiHandle, F fnBody)
{
    HTTP_LOG_ENTER();
    uint32_t uiRet;
    {
        HttpSessionLock stLock;
        HttpSessionCB *pstCB = NULL;
        uiRet = http_GetAllocatedSessionCB(uiHandle, &pstCB);
        if (uiRet == HTTP_OK) {
            // The frame checks that the block is allocated, not what it is doing: the body may
            // meet a running transfer. A body that touches the easy handle or what libcurl points
            // to has to test enState itself, as the restore and HTTP_SessionCBSetMethod do.
            uiRet = fnBody(pstCB);
        }
    }
    HTTP_LOG_LEAVE();
    return uiRet;
}

}  // namespace

/* ---- set-up steps of every transfer ---- */

uint32_t http_SetUpHeadOptions(HttpSessionCB *pstCB, HttpSetUpOf enOf, bool bExpect, bool bUserAgent,
                               const HttpLogSite &stAt)
{
    bool bFile = (enOf == HTTP_SETUP_FILE);
    (void)http_SetCurlAuthInfo(pstCB);
    (void)http_SetConnectInfo(pstCB);
    http_SetCurlTimeOut(pstCB);
    if (bExpect) {
        // "Expect:" with nothing after it keeps libcurl from sending its own.
        // Appended here, not through HTTP_SessionCBAddHead: the block is
        // already being started, which that setter refuses.
        struct curl_slist *pstNew = Adapt_SlistAppend(pstCB->pstHeadList, "Expect:");
        if (pstNew != NULL) {
            pstCB->pstHeadList = pstNew;
        }
    }
    if (bUserAgent) {
        http_SetDefaultUserAgent(pstCB);
    }
    if (pstCB->pstHeadList == NULL) {
        return HTTP_OK;
    }
    CURLcode enRes = curl_easy_setopt(pstCB->pEasyCurl, CURLOPT_HTTPHEADER, pstCB->pstHeadList);
    if (enRes == CURLE_OK) {
        return HTTP_OK;
    }
    if (!bFile) {
        HTTP_LOG_AT(stAt, 3, "ERR_remove_thread_state");
        ERR_clear_error();
    }
    HTTP_LOG_AT(stAt, 0,
                bFile ? "CURLOPT_HTTPHEADER fail, error code: %d ! handle=%u"
                      : "CURLOPT_HTTPHEADER fail, error code: %d !handle=%u",
                (int)enRes + 100, pstCB->uiHandle);
    http_SessionCBRestoreToReuse(pstCB);
    return HTTP_ERR_CURL_BASE + (uint32_t)enRes;
}

uint32_t http_SetUpProxies(HttpSessionCB *pstCB, HttpSetUpOf enOf, const HttpLogSite &stAt)
{
    bool bFile = (enOf == HTTP_SETUP_FILE);
    if (http_SetCurlProxyInfo(pstCB) != HTTP_OK) {
        HTTP_LOG_AT(stAt, 0,
                    bFile ? "proxy set-up failed, transfer not started, handle=%u"
                          : "proxy set-up failed, request not sent, handle=%u",
                    pstCB->uiHandle);
        http_SessionCBRestoreToReuse(pstCB);
        return HTTP_ERR_FAILED;
    }
    if (pstCB->pcReverseProxyIp != NULL && pstCB->pcReverseProxyIp[0] != '\0') {
        uint32_t uiRet = http_SetCurlReverseProxyInfo(pstCB);
        if (uiRet != HTTP_OK) {
            HTTP_LOG_AT(stAt, 0,
                        bFile ? "reverse proxy set-up failed, transfer not started, handle=%u"
                              : "reverse proxy set-up failed, request not sent, handle=%u",
                        pstCB->uiHandle);
            http_SessionCBRestoreToReuse(pstCB);
            return uiRet;
        }
    }
    return HTTP_OK;
}

/* ---- perform ---- */

CURLcode http_CurlEasyPeform(CURL *pstCurl)
{
    // A perform nested in a response callback runs at depth 2 or more: every
    // level goes, or every other transfer and the stops wait for this one.
    uint32_t uiDepth = http_SessionUnlockAll();
    CURLcode enRes = Adapt_Perform(pstCurl);
    // Takes back exactly the number let go, so that the scoped locks of the callers stay balanced.
    // A synchronous send made in a response callback holds two levels, the worker's and its own:
    // two are released and two are taken again.
    http_SessionRelockAll(uiDepth);
    return enRes;
}

// Logs the status and the body length only; header and body texts stay out of the log.
void http_PrintResponseData(uint32_t uiHandle, const HttpRespData *pstRspData)
{
    if (pstRspData == NULL) {
        HTTP_LOG(0, "response data null !!!");
        return;
    }
    HTTP_LOG(2, "handle = %u, status-code: %u, response body len: %u", uiHandle, pstRspData->ulStatusCode,
             pstRspData->ulBodyLen);
}

/* ---- synchronous send ---- */

uint32_t HTTP_SessionCBReqSynSend(uint32_t uiHandle, HttpRespData **ppstRsp, char *pcLocalIp,
                                  uint32_t uiLocalIpSize, char *pcRemoteIp, uint32_t uiRemoteIpSize)
{
    HTTP_LOG_ENTER();
    // Past this check the result pointer is set to NULL before anything can fail, so a caller sees
    // a record only together with HTTP_OK. That record is then the caller's, to be released with
    // HTTP_FreeSynSendRespData.
    if (ppstRsp == NULL) {
        HTTP_LOG(0, "HTTP_NULL == ppstHttpRsp !");
        return HTTP_ERR_PARAM;
    }
    *ppstRsp = NULL;
    (void)AddStuckTask(2, "HTTP_MutexLock", 0, 0, 0);
    uint32_t uiRet = http_SynSend(uiHandle, ppstRsp, pcLocalIp, uiLocalIpSize, pcRemoteIp, uiRemoteIpSize);
    (void)DeleteStuckTask(2, "HTTP_MutexLock");
    HTTP_LOG_LEAVE();
    return uiRet;
}

/* ---- asynchronous send ---- */

uint32_t HTTP_SessionCBReqAsynSend(uint32_t uiHandle, httpRspNotifyFunc pfnRspNotify)
{
    HTTP_LOG_ENTER();
    HttpAsynSendPara stPara = {HTTP_SEND_TYPE_REQUEST, NULL, NULL, NULL, pfnRspNotify};
    // HTTP_OK means only that a worker has been started; the outcome of the request comes through
    // the callback. stPara is on this stack, which is enough because its values are used before
    // the call returns.
    uint32_t uiRet = http_SessionCBReqAsynSend(uiHandle, &stPara);
    if (uiRet != HTTP_OK) {
        HTTP_LOG(0, "http_SessionCBReqAsynSend fail, handle: %u!", uiHandle);
    }
    HTTP_LOG_LEAVE();
    return uiRet;
}

uint32_t http_SessionCBReqAsynSend(uint32_t uiHandle, const HttpAsynSendPara *pstPara)
{
    HttpSessionLock stLock;
    HTTP_LOG(2, "asyn send handle: %u", uiHandle);
    if (pstPara == NULL) {
        return HTTP_ERR_PARAM;
    }
    HttpSessionCB *pstCB = NULL;
    uint32_t uiRet = http_FindSessionCB(uiHandle, &pstCB, HTTP_LOG_SITE);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    switch (pstCB->enState) {
        case EN_HTTP_SESSION_PROCEEDING:
            break;
        case EN_HTTP_SESSION_IDLE:
            HTTP_LOG(1, "EN_HTTP_SESSION_IDLE, can not send request!");
            return HTTP_ERR_STATE;
        case EN_HTTP_SESSION_CREATE_THREAD:
            HTTP_LOG(1, "EN_HTTP_SESSION_CREATE_THREAD, request being started!");
            return HTTP_ERR_STATE;
        case EN_HTTP_SESSION_RUNNING:
            HTTP_LOG(1, "EN_HTTP_SESSION_RUNNING,  in sending...");
            return HTTP_ERR_STATE;
        case EN_HTTP_SESSION_RELEASEREQ:
            HTTP_LOG(1, "EN_HTTP_SESSION_RELEASEREQ, handle already free!");
            return HTTP_ERR_STATE;
        default:
            HTTP_LOG(0, "error state = %d", (int)pstCB->enState);
            return HTTP_ERR_STATE;
    }
    switch (pstPara->uiSendType) {
        case HTTP_SEND_TYPE_REQUEST:
            if (pstPara->pfnRspNotify == NULL) {
                HTTP_LOG(0, "httpRspNotifyFunc null !");
                return HTTP_ERR_PARAM;
            }
            pstCB->uiTransType = HTTP_TRANS_TYPE_REQUEST;
            pstCB->pfnRspNotify = pstPara->pfnRspNotify;
            return http_RequestAsynSendProFun(pstCB);
        case HTTP_SEND_TYPE_UPLOAD:
        case HTTP_SEND_TYPE_UPLOAD_PART:
        case HTTP_SEND_TYPE_DOWNLOAD: {
            uiRet = http_SetFiletransPara(pstCB, pstPara);
            if (uiRet != HTTP_OK) {
                HTTP_LOG(0, "http_SetFiletransPara fail !");
                return uiRet;
            }
            pstCB->uiTransType = pstPara->uiSendType;
            if (pstPara->uiSendType == HTTP_SEND_TYPE_UPLOAD) {
                return http_UploadFileProFun(pstCB);
            }
            if (pstPara->uiSendType == HTTP_SEND_TYPE_UPLOAD_PART) {
                return http_UploadFilePartProFun(pstCB);
            }
            return http_DownloadFileProFun(pstCB);
        }
        default:
            HTTP_LOG(0, "asyn send type error, type: %u", pstPara->uiSendType);
            return HTTP_ERR_STATE;
    }
}

uint32_t http_RequestAsynSendProFun(HttpSessionCB *pstCB)
{
    // The worker performs a block only in this state. A restore during the set-up puts PROCEEDING
    // back, and no other thread sees the steps in between while the mutex is held.
    pstCB->enState = EN_HTTP_SESSION_CREATE_THREAD;
    HTTP_LOG(2, "tlsMode: %u, auth mode: %u", pstCB->uiTlsMode, pstCB->enAuthMode);
    uint32_t uiRet = http_SetUpRequestHead(pstCB);
    if (uiRet != HTTP_OK) {
        // A refused header list has restored the block already; after a TLS
        // failure the request stays as it was.
        pstCB->enState = EN_HTTP_SESSION_PROCEEDING;
        return uiRet;
    }
    uiRet = http_SetUpRequestTail(pstCB);
    if (uiRet != HTTP_OK) {
        // The state needs no correction here, because each failure of the tail has restored the
        // block to PROCEEDING.
        return uiRet;
    }
    return http_StartAsynSendThread(pstCB);
}

uint32_t http_StartAsynSendThread(HttpSessionCB *pstCB)
{
    // Kept apart from the block because the mutex may be let go below. After that the block has to
    // be looked up again by its handle.
    uint32_t uiHandle = pstCB->uiHandle;
    // The worker's first step waits for the session mutex, so creating the
    // thread while holding it only makes every other submitter and running
    // transfer wait too. It is let go only when this submit's own lock is
    // the sole one held: a caller that starts several workers under its lock
    // (downloads in parts, CRL downloads) keeps them from reporting early.
    uint32_t uiDepth = (http_SessionLockDepth() == 1) ? http_SessionUnlockAll() : 0;
    // Only the index travels, packed into the pointer argument, so there is nothing to free if the
    // thread never starts. A plain submit holds one level, which has been released here; a submit
    // from a response callback holds two, so the new worker waits until that callback has ended.
    HTTP_THREAD_HANDLE hThread = HTTP_ThreadCreate(http_ReqAsynSendThreadFun, (void *)(uintptr_t)uiHandle);
    // With a depth of 0 nothing was let go, so nothing is taken back.
    http_SessionRelockAll(uiDepth);
    if (hThread == 0) {
        HTTP_LOG(0, "create thread fail ! handle=%u", uiHandle);
        // No worker runs; the block may have been released meanwhile.
        pstCB = (uiDepth != 0) ? http_GetSessionCB(uiHandle) : pstCB;
        // A release that came while the thread was being created has left the free to the request.
        // No worker will do it, so it is done here. In a state other than these two the block is
        // left alone.
        if (pstCB != NULL && pstCB->enState == EN_HTTP_SESSION_RELEASEREQ) {
            http_FreeSessionCBContent(pstCB);
        } else if (pstCB != NULL && pstCB->enState == EN_HTTP_SESSION_CREATE_THREAD) {
            // Makes the handle usable again. The failure is told by the return value only, and the
            // callback is not called.
            http_SessionCBRestoreToReuse(pstCB);
        }
        return HTTP_ERR_THREAD_CREATE;
    }
    // The thread handle is not kept and nothing here waits for the worker. Its end shows only in
    // the state of the block and in the callback.
    HTTP_ThreadCloseHandle(&hThread);
    return HTTP_OK;
}

uint32_t http_ReqAsynSendThreadFun(void *pvHandle)
{
    (void)KWOS_PthreadSetName("httpAsynSend");
    uint32_t uiHandle = (uint32_t)(uintptr_t)pvHandle;
    {
        // Whether the block is still this worker's request is only known
        // under the mutex: once it is let go, a stop may finish and a new
        // engine may hand the same handle to a new request.
        HttpSessionLock stLock;
        HttpSessionCB *pstCB = http_GetSessionCB(uiHandle);
        // A stop has released the tables before this worker got the mutex. There is no block to
        // end, and nothing left to free.
        if (pstCB == NULL) {
            HTTP_LOG(2, "HTTP SDK has free globle resources, so return");
            return 0;
        }
        HTTP_LOG(2, "OPENSSL DUMP, http_ReqAsynSendThreadFun,CtrlHandle is:=============================%u, %p",
                 uiHandle, (void *)((uintptr_t)pstCB & 0xFFFFu));
        switch (pstCB->enState) {
            case EN_HTTP_SESSION_CREATE_THREAD:
                if (HTTP_GetInitStatus() == HTTP_INIT_STATUS_UNINITIALISING) {
                    // the engine stops before the request began: it never runs
                    HTTP_LOG(2, "HTTP SDK has been uninitialized, free the session; handle: %u", uiHandle);
                    // The caller's callback is not called on this path.
                    http_FreeSessionCBContent(pstCB);
                    break;
                }
                HTTP_LOG(2, "EN_HTTP_SESSION_CREATE_THREAD, process request");
                // Set in the same hold of the mutex as the test above. No release can slip in
                // between and be overwritten.
                pstCB->enState = EN_HTTP_SESSION_RUNNING;
                (void)http_ReqAsynSendExecFunc(pstCB);
                // Still RUNNING with the mutex held since the request ended:
                // it was left to this step because the engine stops. Any other
                // state is no longer this request's (a callback may have
                // restored the block and started the next one).
                if (HTTP_GetInitStatus() == HTTP_INIT_STATUS_UNINITIALISING &&
                    pstCB->enState == EN_HTTP_SESSION_RUNNING) {
                    HTTP_LOG(2, "HTTP SDK has been uninitialized, free the session; handle: %u", uiHandle);
                    http_FreeSessionCBContent(pstCB);
                }
                break;
            // In this state, as in the next two, the block is not waiting for this worker. It is
            // left untouched, because freeing it could take it from a newer user of the same
            // handle.
            case EN_HTTP_SESSION_IDLE:
                HTTP_LOG(1, "EN_HTTP_SESSION_IDLE, can not send request!");
                break;
            case EN_HTTP_SESSION_PROCEEDING:
                HTTP_LOG(2, "EN_HTTP_SESSION_PROCEEDING, can not send request! ");
                break;
            case EN_HTTP_SESSION_RUNNING:
                HTTP_LOG(1, "EN_HTTP_SESSION_RUNNING,  in sending...");
                break;
            case EN_HTTP_SESSION_RELEASEREQ:
                HTTP_LOG(1, "EN_HTTP_SESSION_RELEASEREQ, handle already free!");
                // The handle was released between the submit and this first step. The request ends
                // without a perform and without a callback.
                http_FreeSessionCBContent(pstCB);
                break;
            default:
                HTTP_LOG(0, "error state = %d", (int)pstCB->enState);
                break;
        }
    }
    // the last request to end while the engine stops frees the tables
    http_ReleaseAllResources();
    return 0;
}

// Expects a RUNNING block and the mutex held; the mutex is let go only inside the perform. The
// return value says just whether the perform was reached (0) or not (1). The outcome of the
// request goes to the callback instead.
uint32_t http_ReqAsynSendExecFunc(HttpSessionCB *pstCB)
{
    if (pstCB == NULL) {
        HTTP_LOG(0, "pstHttpSessionCB is null");
        return 1;
    }
    uint32_t uiHandle = pstCB->uiHandle;
    HTTP_LOG(2, "file_form_key: %s",
             (pstCB->pcFormKey != NULL && pstCB->pcFormKey[0] != '\0') ? pstCB->pcFormKey : "file");

    struct curl_httppost *pstForm = NULL;
    if (pstCB->uiTransType == HTTP_TRANS_TYPE_FORM) {
        char acDir[MAX_PATH_MEM_LEN + 1] = {0};
        char acName[MAX_PATH_MEM_LEN + 1] = {0};
        if (pstCB->pcPath != NULL) {
            HTTP_ParseFileName(pstCB->pcPath, acDir, sizeof(acDir), acName, sizeof(acName));
        }
        // The buffers start out empty, so a missing path ends here too. An empty directory part is
        // refused just like an empty file name.
        if (acDir[0] == '\0' || acName[0] == '\0') {
            HTTP_LOG(0, "HTTP_ParseFileName fail !handle=%u", uiHandle);
            http_CloseSessionFile(pstCB);
            http_AsynEndFailed(pstCB, HTTP_ERR_PARAM, NULL);
            return 1;
        }
        pstForm = http_BuildUploadForm(pstCB, acName);
    }

    HTTP_LOG(2, "OPENSSL DUMP, http_ReqAsynSendExecFunc,CtrlHandle is:=====================%u, %u, EasyCurl: %u",
             uiHandle, (unsigned)((uintptr_t)pstCB & 0xFFFFu), (unsigned)((uintptr_t)pstCB->pEasyCurl & 0xFFFFu));
    // Only plain requests get the retry with Basic proxy authentication. For a file transfer the
    // proxy's own 407 with code 56 is final and is reported as 304.
    CURLcode enRes = http_PerformWithFallback(pstCB, pstCB->uiTransType == HTTP_TRANS_TYPE_REQUEST);

    const char *pcLocal = NULL;
    const char *pcRemote = NULL;
    http_GetTransferIps(pstCB, &pcLocal, &pcRemote);
    if (pcLocal != NULL) {
        HTTP_LOG_IP(2, "handle = %u, res = %u, localIP = %s, primairyIP = %s", uiHandle, (unsigned)enRes, pcLocal,
                    pcRemote);
    }
    // libcurl reads the form while it sends, so it can be freed only after the last perform.
    if (pstForm != NULL) {
        Adapt_FormFree(pstForm);
    }
    bool bOpenedFile = false;
    // Called whatever the perform returned and before any callback. The flag it fills decides
    // later whether a released download may delete its file.
    uint32_t uiFileRet = http_FileTransEnd(pstCB, enRes, &bOpenedFile);

    if (enRes != CURLE_OK || uiFileRet != HTTP_OK) {
        // An error of the file step wins over libcurl's. If a failed write ends the transfer with
        // libcurl's 23 and the file step reports its own code, the caller gets that code and not
        // 123. Worked out now, as http_AsynEndFailed empties the record.
        uint32_t uiCode = (uiFileRet != HTTP_OK) ? uiFileRet : http_TransferResultCode(pstCB, enRes);
        HTTP_LOG(0, "curl_easy_perform fail, error code: %d !handle=%u, ulStatusCode=%u, result=%u", (int)enRes + 100,
                 uiHandle, pstCB->stRspData.ulStatusCode, uiCode);
        char *pcUrlCopy = NULL;
        if (pstCB->uiTransType == HTTP_TRANS_TYPE_DOWNLOAD) {
            pcUrlCopy = http_CopyEffectiveUrl(pstCB);
        }
        http_AsynEndFailed(pstCB, uiCode, pcUrlCopy, bOpenedFile);
        return 0;
    }

    if (pstCB->enState == EN_HTTP_SESSION_RELEASEREQ) {
        // Released after its last byte came in: nobody hears of the file, so
        // it goes as the file of any released download does.
        http_AsynEndFailed(pstCB, HTTP_OK, NULL, bOpenedFile);
        return 0;
    }
    http_PrintResponseData(uiHandle, &pstCB->stRspData);
    if (HTTP_GetInitStatus() == HTTP_INIT_STATUS_UNINITIALISING) {
        HTTP_LOG(0, "http sdk unitializing !");
        return 0;
    }
    http_NotifyCaller(pstCB, HTTP_OK);
    http_EndAfterNotify(pstCB);
    return 0;
}

/* ---- endings that keep the handle ---- */

void http_SessionCBRestoreAfterAsynCallBack(HttpSessionCB *pstCB)
{
    // The state is tested once more because the callback itself may have released the handle. For
    // a block that is still RUNNING, that only leaves the mark that is acted on here.
    if (pstCB->enState == EN_HTTP_SESSION_RELEASEREQ) {
        HTTP_LOG(2, "RELEASEREQ state, free session CB Content, handle: %u !", pstCB->uiHandle);
        http_FreeSessionCBContent(pstCB);
        return;
    }
    HTTP_LOG(3, "ERR_remove_thread_state");
    ERR_clear_error();
    http_SessionCBRestoreToReuse(pstCB);
}

void http_SessionCBRestoreToReuse(HttpSessionCB *pstCB)
{
    if (pstCB == NULL) {
        HTTP_LOG(0, "pstHttpSessionCB null !!!");
        return;
    }
    pstCB->enState = EN_HTTP_SESSION_PROCEEDING;
    // Reset first: the easy handle must forget the lists before they go.
    if (pstCB->pEasyCurl != NULL) {
        Adapt_RestHandle(pstCB->pEasyCurl);
        (void)http_SetOptAt(pstCB->pEasyCurl, CURLOPT_SSL_CIPHER_LIST, g_acDefaultCipherList,
                            "CURLOPT_SSL_CIPHER_LIST  fail!", kOptFailSite);
        // The reset handle is often cleaned up next; without this libcurl
        // swaps the SIGPIPE handler around the close of its connections.
        (void)curl_easy_setopt(pstCB->pEasyCurl, CURLOPT_NOSIGNAL, 1L);
    }
    http_FreeText(&pstCB->pcMethod);
    http_FreeSessionCBHeadList(pstCB);
    http_CloseSessionFile(pstCB);
    if (pstCB->pstConnectTo != NULL) {
        curl_slist_free_all(pstCB->pstConnectTo);
        pstCB->pstConnectTo = NULL;
    }
    http_FreeText(&pstCB->pcPath);
    http_FreeText(&pstCB->pcFormKey);
    http_FreeText(&pstCB->pFileMode);

    pstCB->bKeepDownload = 0;
    pstCB->bNotRepoint = 0;
    pstCB->ullPresentLength = 0;
    pstCB->ullRangeStart = 0;
    pstCB->ullRangeEnd = 0;
    pstCB->bUseZymFile = 0;
    pstCB->pfnProgress = NULL;
    pstCB->pfnRspNotify = NULL;
    pstCB->bProgressDone = 0;
    pstCB->iLastPercent = -1;
    pstCB->ullLastReportMs = http_ProgressNowMs();
    pstCB->bCurlLog = 1;
    pstCB->uiTransType = HTTP_TRANS_TYPE_NONE;
    http_FreeSessionCBRespData(&pstCB->stRspData);
}

uint32_t HTTP_SessionCBRestoreToReuse(uint32_t uiHandle)
{
    return http_WithAllocatedCB(uiHandle, [uiHandle](HttpSessionCB *pstCB) -> uint32_t {
        switch (pstCB->enState) {
            case EN_HTTP_SESSION_PROCEEDING:
                break;
            case EN_HTTP_SESSION_RUNNING:
                // RUNNING covers two situations: libcurl is still working, or the perform has
                // ended and the callback is being served. Only in the second, on the callback's
                // own thread, may the easy handle be reset.
                if (!http_InOwnRspCallback(pstCB)) {
                    // The easy handle is in use by a perform.
                    HTTP_LOG(0, "handle in transfer, restore refused, handle=%u", uiHandle);
                    return HTTP_ERR_STATE;
                }
                // Tells http_EndAfterNotify to leave the block alone when the callback returns.
                // The restore below also empties the record the callback was given, so its
                // contents must be read or copied before this call.
                pstCB->bRestored = 1;
                break;
            // In CREATE_THREAD a worker is about to run the request, and in RELEASEREQ a restore
            // would cancel the pending release.
            default:
                HTTP_LOG(0, "restore refused in state %d, handle=%u", (int)pstCB->enState, uiHandle);
                return HTTP_ERR_STATE;
        }
        HTTP_LOG(3, "ERR_remove_thread_state. handle=%u", uiHandle);
        ERR_clear_error();
        http_SessionCBRestoreToReuse(pstCB);
        return HTTP_OK;
    });
}

/* ---- progress of file transfers ---- */

uint64_t http_ProgressNowMs(void)
{
    // The monotonic clock does not jump when the system time is changed, so the one-second spacing
    // of the reports holds.
    struct timespec stNow;
    (void)clock_gettime(CLOCK_MONOTONIC, &stNow);
    // 5 s and 250,000,000 ns give 5000 + 250 = 5250.
    return (uint64_t)stNow.tv_sec * 1000u + (uint64_t)stNow.tv_nsec / 1000000u;
}

void http_SetCurlFileTransProgressOpt(HttpSessionCB *pstCB)
{
    if (pstCB == NULL) {
        return;
    }
    HTTP_LOG(2, "set curl file trans progress opt ! handle=%u", pstCB->uiHandle);
    CURL *pstCurl = pstCB->pEasyCurl;
    (void)http_SetOptAt(pstCurl, CURLOPT_NOPROGRESS, 0L, "CURLOPT_NOPROGRESS  fail!", kOptFailSite);
    (void)http_SetOptAt(pstCurl, CURLOPT_XFERINFODATA, pstCB, "CURLOPT_PROGRESSDATA  fail!", kOptFailSite);
    (void)http_SetOptAt(pstCurl, CURLOPT_XFERINFOFUNCTION, http_FileTransProgressFun, "CURLOPT_PROGRESSFUNCTION  fail!",
                        kOptFailSite);
}

// libcurl calls this on the transferring thread while the mutex is free, hence the lock of its
// own. A non-zero return makes libcurl abort the transfer, which is how a release, a cancel or an
// engine stop reaches a running file transfer.
int http_FileTransProgressFun(void *pvSessionCB, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                              curl_off_t ulNow)
{
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = static_cast<HttpSessionCB *>(pvSessionCB);
    if (pstCB == NULL) {
        HTTP_LOG(0, "NULL == pstHttpSessionCB !");
        return 1;
    }
    if (pstCB->enState == EN_HTTP_SESSION_RELEASEREQ) {
        HTTP_LOG(0, "EN_HTTP_SESSION_RELEASEREQ == pstHttpSessionCB->enState ! handle=%u", pstCB->uiHandle);
        return 1;
    }
    if (http_SessionCBShouldAbort(pstCB) != 0) {
        HTTP_LOG(1, "transfer stopped, handle=%u", pstCB->uiHandle);
        return 1;
    }
    // libcurl's counts are signed. A negative one becomes 0 here, as a plain conversion would turn
    // -1 into a huge unsigned number.
    auto fnCount = [](curl_off_t llValue) -> uint64_t { return (llValue > 0) ? (uint64_t)llValue : 0u; };
    (void)http_FileTransProgressReport(pstCB, fnCount(dlTotal), fnCount(dlNow), fnCount(ulTotal), fnCount(ulNow));
    return 0;
}

// Returns 1 when a report was made and 0 when it was held back. The mutex must be held.
uint32_t http_FileTransProgressReport(HttpSessionCB *pstCB, uint64_t ullDlTotal, uint64_t ullDlNow,
                                      uint64_t ullUlTotal, uint64_t ullUlNow)
{
    uint64_t ullT = http_ProgressNowMs();
    if (pstCB->bProgressDone != 0) {
        return 0;
    }
    uint64_t ullTotal = 0;
    uint64_t ullNow = 0;
    uint64_t ullPartTotal = 0;
    uint64_t ullPartNow = 0;
    bool bDownload = (pstCB->uiTransType == HTTP_TRANS_TYPE_DOWNLOAD);
    if (bDownload) {
        uint32_t uiStatus = pstCB->stRspData.ulStatusCode;
        // A total of 0 also covers an answer whose length libcurl does not know; such a download
        // gives no progress at all.
        if (uiStatus < 200 || uiStatus > 299 || ullDlTotal == 0) {
            return 0;  // redirects and error bodies are not the file
        }
        if (pstCB->bKeepDownload == 1 && pstCB->ullPresentLength != 0) {
            // With 600 bytes present, 400 to come and 100 of them received, the callback gets
            // total 1000 and now 700. The percentage further down uses this transfer alone: 100 of
            // 400, so 25.
            ullTotal = pstCB->ullPresentLength + ullDlTotal;
            ullNow = pstCB->ullPresentLength + ullDlNow;
            HTTP_LOG(3, "total : %llu(byte), now : %llu(byte) handle=%u", (unsigned long long)ullTotal,
                     (unsigned long long)ullNow, pstCB->uiHandle);
        } else {
            ullTotal = ullDlTotal;
            ullNow = ullDlNow;
        }
        ullPartTotal = ullDlTotal;
        ullPartNow = ullDlNow;
    } else if (pstCB->uiTransType == HTTP_TRANS_TYPE_PUT || pstCB->uiTransType == HTTP_TRANS_TYPE_FORM) {
        ullTotal = ullUlTotal;
        ullNow = ullUlNow;
        ullPartTotal = ullUlTotal;
        ullPartNow = ullUlNow;
    } else {
        return 0;
    }
    if (ullTotal == 0) {
        return 0;
    }
    // The percentage of this transfer, without what was already present.
    int32_t iPercent = 0;
    if (ullPartTotal > 0) {
        iPercent = (int32_t)((double)ullPartNow / (double)ullPartTotal * 100.0);
    }
    // Reports at most once per whole percent or once a second. After 25 percent, another 25 after
    // 400 ms is held back, 26 goes out at once, and 25 goes out again when 1000 ms have passed.
    if (!(iPercent > pstCB->iLastPercent || ullT - pstCB->ullLastReportMs >= 1000u)) {
        return 0;
    }
    // The guards start the last count at the length already present, so a download is not reported
    // before its first new byte. Uploads skip this test and are repeated every second even when
    // stalled.
    if (bDownload && ullNow == pstCB->ullLastNow) {
        return 0;  // a stalled download is not reported again every second
    }
    pstCB->iLastPercent = iPercent;
    pstCB->ullLastReportMs = ullT;
    pstCB->ullLastTotal = ullTotal;
    pstCB->ullLastNow = ullNow;
    HTTP_LOG(2, "handle: %u, progress: %d, total : %llu(byte), now : %llu(byte),state:%d,type:%u", pstCB->uiHandle,
             iPercent, (unsigned long long)ullTotal, (unsigned long long)ullNow, (int)pstCB->enState,
             pstCB->uiTransType);
    // Once the counts meet, later calls for this transfer return at the top. The flag is cleared
    // when the block is restored.
    if (ullNow == ullTotal) {
        pstCB->bProgressDone = 1;
    }
    if (pstCB->pfnProgress != NULL) {
        // Runs with the session mutex held, so a slow progress callback holds up other transfers
        // whose callbacks need that mutex.
        pstCB->pfnProgress(pstCB->uiHandle, ullTotal, ullNow, pstCB->pUserData);
    }
    return 1;
}

/* ---- per-handle settings ---- */

uint32_t HTTP_SessionCBSetFileMode(uint32_t uiHandle, const char *pcMode)
{
    return http_WithAllocatedCB(uiHandle, [pcMode](HttpSessionCB *pstCB) -> uint32_t {
        // NULL keeps the mode already stored.
        if (pcMode != NULL) {
            free(pstCB->pFileMode);
            pstCB->pFileMode = http_DupOrNull(pcMode);
        }
        return HTTP_OK;
    });
}

uint32_t HTTP_SessionCBSetDownloadMode(uint32_t uiHandle, uint32_t bKeepDownload)
{
    return http_WithAllocatedCB(uiHandle, [bKeepDownload](HttpSessionCB *pstCB) -> uint32_t {
        // The clean-up of a released download treats any non-zero value as "keep the file", while
        // progress adds the present length only for exactly 1.
        pstCB->bKeepDownload = bKeepDownload;
        return HTTP_OK;
    });
}

uint32_t HTTP_SessionCBSetPartFileLength(uint32_t uiHandle, uint64_t ullLength)
{
    return http_WithAllocatedCB(uiHandle, [ullLength](HttpSessionCB *pstCB) -> uint32_t {
        // Belongs to the next transfer only: each restore sets it back to 0, so it has to be given
        // again after one. The same goes for the range limits and the two flags set below.
        pstCB->ullPresentLength = ullLength;
        return HTTP_OK;
    });
}

uint32_t HTTP_SessionCBSetPartDownloadInfo(uint32_t uiHandle, uint64_t ullStart, uint64_t ullEnd)
{
    return http_WithAllocatedCB(uiHandle, [ullStart, ullEnd](HttpSessionCB *pstCB) -> uint32_t {
        pstCB->ullRangeStart = ullStart;
        pstCB->ullRangeEnd = ullEnd;
        return HTTP_OK;
    });
}

uint32_t HTTP_SessionCBSetCurlNotRepoint(uint32_t uiHandle, uint32_t bNotRepoint)
{
    return http_WithAllocatedCB(uiHandle, [bNotRepoint](HttpSessionCB *pstCB) -> uint32_t {
        pstCB->bNotRepoint = bNotRepoint;
        return HTTP_OK;
    });
}

uint32_t HTTP_SessionCBStartCurlLog(uint32_t uiHandle, uint32_t bCurlLog)
{
    return http_WithAllocatedCB(uiHandle, [bCurlLog](HttpSessionCB *pstCB) -> uint32_t {
        pstCB->bCurlLog = bCurlLog;
        return HTTP_OK;
    });
}

uint32_t HTTP_SessionCBSetBeUseZymFile(uint32_t uiHandle, uint32_t bUseZymFile)
{
    return http_WithAllocatedCB(uiHandle, [uiHandle, bUseZymFile](HttpSessionCB *pstCB) -> uint32_t {
        pstCB->bUseZymFile = bUseZymFile;
        HTTP_LOG(2, "HTTP_SessionCBSetBeUseZymFile bUseZymFile = %u, handle=%u", bUseZymFile, uiHandle);
        return HTTP_OK;
    });
}

uint32_t HTTP_SessionCBSetMultiPart(uint32_t uiHandle, const char *pcName, const char *pcContents)
{
    return http_WithAllocatedCB(uiHandle, [uiHandle, pcName, pcContents](HttpSessionCB *pstCB) -> uint32_t {
        // Both texts are replaced together, so NULL for both removes the pair. The block holds
        // copies, and the caller may free its own texts right after the call.
        http_FreeText(&pstCB->pcMultiPartName);
        http_FreeText(&pstCB->pcMultiPartContents);
        pstCB->pcMultiPartName = http_DupOrNull(pcName);
        pstCB->pcMultiPartContents = http_DupOrNull(pcContents);
        HTTP_LOG(2, "add multipart. handle=%u", uiHandle);
        return HTTP_OK;
    });
}

uint32_t HTTP_SessionCBSetFormOptions(uint32_t uiHandle, const tagHTTP_S_NAME_VALUE *pstOptions, uint32_t uiCount)
{
    return http_WithAllocatedCB(uiHandle, [uiHandle, pstOptions, uiCount](HttpSessionCB *pstCB) -> uint32_t {
        // The old options go first. A NULL array or a count of 0 therefore just clears them, and a
        // failed allocation leaves the block with none.
        http_FreeSessionCBFormOptions(pstCB);
        if (pstOptions != NULL && uiCount != 0) {
            HttpFormOption *pstNew = (HttpFormOption *)calloc(uiCount, sizeof(HttpFormOption));
            if (pstNew == NULL) {
                HTTP_LOG(2, "malloc error");
                return HTTP_ERR_MEMORY;
            }
            for (uint32_t i = 0; i < uiCount; i++) {
                // A NULL name or value stays NULL in its entry, and so does a text that could not
                // be copied. Whoever reads the array has to be ready for that.
                pstNew[i].pcKey = http_DupOrNull(pstOptions[i].name);
                pstNew[i].pcValue = http_DupOrNull(pstOptions[i].value);
            }
            // Stored together with the count only when the array is filled, so the two agree.
            pstCB->pstFormOptions = pstNew;
            pstCB->uiFormOptionNum = uiCount;
        }
        HTTP_LOG(2, "add form option. handle=%u", uiHandle);
        return HTTP_OK;
    });
}

uint32_t HTTP_SessionCBSetMethod(uint32_t uiHandle, const char *pcMethod)
{
    // Checked before the method can reach the request line. "GET /x" is refused because a space is
    // not a token character, and an empty text is refused as well.
    if (pcMethod == NULL || http_IsHttpToken(pcMethod) == 0) {
        HTTP_LOG(0, "method refused: not an HTTP token, handle=%u", uiHandle);
        return HTTP_ERR_PARAM;
    }
    return http_WithAllocatedCB(uiHandle, [uiHandle, pcMethod](HttpSessionCB *pstCB) -> uint32_t {
        // In these three cases no perform is using the easy handle. With CREATE_THREAD the worker
        // still needs the mutex held here to begin, and in the block's own callback the perform is
        // over.
        bool bIdleHandle = pstCB->enState == EN_HTTP_SESSION_PROCEEDING ||
                           pstCB->enState == EN_HTTP_SESSION_CREATE_THREAD ||
                           (pstCB->enState == EN_HTTP_SESSION_RUNNING && http_InOwnRspCallback(pstCB));
        if (!bIdleHandle) {
            // The easy handle may be inside a perform on another thread.
            HTTP_LOG(0, "handle in transfer, method refused, handle=%u", uiHandle);
            return HTTP_ERR_STATE;
        }
        // Copied before the old method is freed, so running out of memory leaves the previous one
        // in force.
        char *pcCopy = HTTP_strdup(pcMethod);
        if (pcCopy == NULL) {
            HTTP_LOG(0, "HTTP_strdup fail !");
            return HTTP_ERR_MEMORY;
        }
        free(pstCB->pcMethod);
        pstCB->pcMethod = pcCopy;
        // Takes effect on the easy handle at once, and the reset in a restore removes it again.
        // The method therefore has to be set after the restore, for each request anew.
        CURLcode enRes = curl_easy_setopt(pstCB->pEasyCurl, CURLOPT_CUSTOMREQUEST, pstCB->pcMethod);
        if (enRes != CURLE_OK) {
            HTTP_LOG(0, "CURLOPT_CUSTOMREQUEST fail, error code: %d !", (int)enRes);
            return HTTP_ERR_CURL_BASE + (uint32_t)enRes;
        }
        // A custom request only changes the word on the wire. Without CURLOPT_NOBODY libcurl would
        // wait for the body whose length a HEAD answer may announce. The comparison is
        // case-sensitive, so "head" does not get this treatment.
        if (strcmp(pcMethod, "HEAD") == 0) {
            HTTP_LOG(2, "HEAD request, set CURLOPT_NOBODY !");
            enRes = curl_easy_setopt(pstCB->pEasyCurl, CURLOPT_NOBODY, 1L);
            if (enRes != CURLE_OK) {
                HTTP_LOG(0, "CURLOPT_NOBODY fail, error code: %d !", (int)enRes);
                return HTTP_ERR_CURL_BASE + (uint32_t)enRes;
            }
        }
        return HTTP_OK;
    });
}

uint32_t HTTP_SessionCBSetQos(uint32_t uiHandle, uint32_t uiQos)
{
    return http_WithAllocatedCB(uiHandle, [uiQos](HttpSessionCB *pstCB) -> uint32_t {
        // Not touched by a restore, so the value carries over to the handle's later requests.
        pstCB->uiQos = uiQos;
        return HTTP_OK;
    });
}
