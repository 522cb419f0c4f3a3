/*
 * Adapter layer of the handle interface: one-call forwarders to the engine,
 * the secure-file adapters and the per-handle trace records.
 */
#include "httpmanageradapt.h"

#include "httpcommon.h"
#include "httpglobals.h"
#include "httpmanager.h"
#include "httpmanager_exec.h"
#include "httpmanager_file.h"
#include "httpmanager_tls.h"
#include "httptrans/yom_http_crl.h"

#include <string.h>

/* ---- engine start and stop ---- */

uint32_t HTTP_ManagerInitAdapt(uint32_t uiCount)
{
    // The forwarders from here down to HTTP_AddCrlCheckUrlAdapt neither check, lock nor log: null
    // pointers, handles and counts reach the engine as given, and any return code goes back
    // unchanged. A check added here would not cover code that calls the engine functions directly,
    // as HTTP_SetTraceInfoRequestId below does.
    return HTTP_ManagerInit(uiCount);
}

uint32_t HTTP_ManagerUnInitAdapt(void)
{
    return HTTP_ManagerUnInit();
}

uint32_t HTTP_ManagerForcedUnInitAdapt(void)
{
    return HTTP_ManagerForcedUnInit();
}

/* ---- blocks ---- */

uint32_t HTTP_AllocSessionCBAdapt(void *pUserData, uint32_t uiTimeOut, uint32_t uiTryConnectTimeout,
                                  uint32_t uiLowSpeedLimit, uint32_t uiLowSpeedTime, uint32_t *puiHandle)
{
    return HTTP_AllocSessionCB(pUserData, uiTimeOut, uiTryConnectTimeout, uiLowSpeedLimit, uiLowSpeedTime,
                               puiHandle);
}

// The caller picks the handle here and passes it by value, so the return code is the sole answer.
// There are no low-speed arguments, unlike in HTTP_AllocSessionCBAdapt.
uint32_t HTTP_AllocSessionCBByHandleAdapt(void *pUserData, uint32_t uiTimeOut, uint32_t uiTryConnectTimeout,
                                          uint32_t uiHandle)
{
    return HTTP_AllocSessionCBByHandle(pUserData, uiTimeOut, uiTryConnectTimeout, uiHandle);
}

// uiCount is the only length that travels with puiHandles, so it must not exceed the array.
// pfnNotify is an untyped pointer: the compiler cannot catch a callback with the wrong signature.
uint32_t HTTP_AllocMultiSessionCBAdapt(uint32_t uiCount, const uint32_t *puiHandles, void *pfnNotify,
                                       void *pUserData, uint32_t *puiMultiHandle)
{
    return HTTP_AllocMultiSessionCB(uiCount, puiHandles, pfnNotify, pUserData, puiMultiHandle);
}

void HTTP_FreeSessionCBAdapt(uint32_t uiHandle)
{
    HTTP_FreeSessionCB(uiHandle);
}

void HTTP_FreeMultiSessionCBAdapt(uint32_t uiMultiHandle)
{
    HTTP_FreeMultiSessionCB(uiMultiHandle);
}

void HTTP_FreeSynSendRespDataAdapt(HttpRespData *pstRspData)
{
    HTTP_FreeSynSendRespData(pstRspData);
}

// The callback and user data come back as untyped pointers, just as HTTP_AllocMultiSessionCBAdapt
// took them, so the caller must cast the callback to the exact type it registered.
uint32_t HTTP_MultiSessionCBGetHandleAdapt(uint32_t uiMultiHandle, uint32_t *puiMemberNum,
                                           uint32_t **ppuiMemberHandles, void **ppvNotify, void **ppvUserData)
{
    return HTTP_MultiSessionCBGetHandle(uiMultiHandle, puiMemberNum, ppuiMemberHandles, ppvNotify, ppvUserData);
}

uint32_t HTTP_SessionCBCheckHandleValidAdapt(uint32_t uiHandle)
{
    return HTTP_SessionCBCheckHandleValid(uiHandle);
}

uint32_t HTTP_SessionCBCheckHandleOperationalAdapt(uint32_t uiHandle)
{
    return HTTP_SessionCBCheckHandleOperational(uiHandle);
}

// The odd spelling is part of the linked name, here, in the header and in the engine function
// called. A rename has to change them all together, and their callers too.
uint32_t HTTP_SeesionCBCancelAdapt(uint32_t uiHandle)
{
    return HTTP_SeesionCBCancel(uiHandle);
}

/* ---- request set-up ---- */

uint32_t HTTP_SessionCBDupHostAdapt(uint32_t uiHandle, const char *pcHost, uint32_t uiPort)
{
    return HTTP_SessionCBDupHost(uiHandle, pcHost, uiPort);
}

uint32_t HTTP_SessionCBDupTLSAdapt(uint32_t uiHandle, uint32_t uiTlsMode, const tagHTTP_S_HANDLE_TLS *pstTls)
{
    return HTTP_SessionCBDupTLS(uiHandle, uiTlsMode, pstTls);
}

uint32_t HTTP_SessionCBDupAuthAdapt(uint32_t uiHandle, uint32_t uiAuthMode, const tagHTTP_S_HANDLE_AUTH *pstAuth)
{
    return HTTP_SessionCBDupAuth(uiHandle, uiAuthMode, pstAuth);
}

uint32_t HTTP_SessionCBDupProxyAdapt(uint32_t uiHandle, const tagHTTP_S_HANDLE_PROXY *pstProxy)
{
    return HTTP_SessionCBDupProxy(uiHandle, pstProxy);
}

uint32_t HTTP_SessionCBDupReverseProxyAdapt(uint32_t uiHandle, const char *pcIp, uint32_t uiPort)
{
    return HTTP_SessionCBDupReverseProxy(uiHandle, pcIp, uiPort);
}

uint32_t HTTP_SessionCBDupUrlAdapt(uint32_t uiHandle, const char *pcUrl)
{
    return HTTP_SessionCBDupUrl(uiHandle, pcUrl);
}

uint32_t HTTP_SessionCBDupBodyAdapt(uint32_t uiHandle, const tagHTTP_S_BODY *pstBody)
{
    return HTTP_SessionCBDupBody(uiHandle, pstBody);
}

uint32_t HTTP_SessionCBAddHeadAdapt(uint32_t uiHandle, const char *pcName, const char *pcValue)
{
    return HTTP_SessionCBAddHead(uiHandle, pcName, pcValue);
}

uint32_t HTTP_SessionCBSetMethodAdapt(uint32_t uiHandle, const char *pcMethod)
{
    return HTTP_SessionCBSetMethod(uiHandle, pcMethod);
}

uint32_t HTTP_SessionCBSetQosAdapt(uint32_t uiHandle, uint32_t uiQos)
{
    return HTTP_SessionCBSetQos(uiHandle, uiQos);
}

uint32_t HTTP_SessionCBSetMultiPartAdapt(uint32_t uiHandle, const char *pcName, const char *pcContents)
{
    return HTTP_SessionCBSetMultiPart(uiHandle, pcName, pcContents);
}

uint32_t HTTP_SessionCBSetFormOptionsAdapt(uint32_t uiHandle, const tagHTTP_S_NAME_VALUE *pstOptions,
                                           uint32_t uiCount)
{
    return HTTP_SessionCBSetFormOptions(uiHandle, pstOptions, uiCount);
}

/* ---- sends ---- */

uint32_t HTTP_SessionCBReqSynSendAdapt(uint32_t uiHandle, HttpRespData **ppstRsp, char *pcLocalIp,
                                       uint32_t uiLocalIpSize, char *pcRemoteIp, uint32_t uiRemoteIpSize)
{
    // Each address buffer goes with its own size. The two are easy to swap unnoticed, because both
    // pairs have the same types.
    return HTTP_SessionCBReqSynSend(uiHandle, ppstRsp, pcLocalIp, uiLocalIpSize, pcRemoteIp, uiRemoteIpSize);
}

uint32_t HTTP_SessionCBReqAsynSendAdapt(uint32_t uiHandle, httpRspNotifyFunc pfnRspNotify)
{
    return HTTP_SessionCBReqAsynSend(uiHandle, pfnRspNotify);
}

// C linkage keeps the symbol name unmangled, unlike the upload forwarders next to it. Dropping
// extern "C" would break callers that bind to the plain name.
extern "C" uint32_t HTTP_SessionCBDownloadFileAdapt(uint32_t uiHandle, const char *pcPath,
                                                    httpProgressNotify pfnProgress, httpRspNotifyFunc pfnRspNotify)
{
    return HTTP_SessionCBDownloadFile(uiHandle, pcPath, pfnProgress, pfnRspNotify);
}

uint32_t HTTP_SessionCBUploadFileAdapt(uint32_t uiHandle, const char *pcPath, const char *pcFormKey,
                                       httpProgressNotify pfnProgress, httpRspNotifyFunc pfnRspNotify)
{
    return HTTP_SessionCBUploadFile(uiHandle, pcPath, pcFormKey, pfnProgress, pfnRspNotify);
}

uint32_t HTTP_SessionCBUploadFilePartAdapt(uint32_t uiHandle, const char *pcPath,
                                           const tagHTTP_S_PART_INFO *pstPartInfo, httpProgressNotify pfnProgress,
                                           httpRspNotifyFunc pfnRspNotify)
{
    return HTTP_SessionCBUploadFilePart(uiHandle, pcPath, pstPartInfo, pfnProgress, pfnRspNotify);
}

uint32_t HTTP_SessionCBGetFiletransInfoAdapt(uint32_t uiHandle, uint64_t *pullTotal, uint64_t *pullNow)
{
    return HTTP_SessionCBGetFiletransInfo(uiHandle, pullTotal, pullNow);
}

uint32_t HTTP_SessionCBRestoreToReuseAdapt(uint32_t uiHandle)
{
    return HTTP_SessionCBRestoreToReuse(uiHandle);
}

/* ---- per-handle settings ---- */

uint32_t HTTP_SessionCBSetFileModeAdapt(uint32_t uiHandle, const char *pcMode)
{
    return HTTP_SessionCBSetFileMode(uiHandle, pcMode);
}

uint32_t HTTP_SessionCBSetDownloadModeAdapt(uint32_t uiHandle, uint32_t bKeepDownload)
{
    return HTTP_SessionCBSetDownloadMode(uiHandle, bKeepDownload);
}

uint32_t HTTP_SessionCBSetPartFileLengthAdapt(uint32_t uiHandle, uint64_t ullLength)
{
    return HTTP_SessionCBSetPartFileLength(uiHandle, ullLength);
}

uint32_t HTTP_SessionCBSetPartDownloadInfoAdapt(uint32_t uiHandle, uint64_t ullStart, uint64_t ullEnd)
{
    return HTTP_SessionCBSetPartDownloadInfo(uiHandle, ullStart, ullEnd);
}

uint32_t HTTP_SessionCBSetCurlNotRepointAdapt(uint32_t uiHandle, uint32_t bNotRepoint)
{
    return HTTP_SessionCBSetCurlNotRepoint(uiHandle, bNotRepoint);
}

uint32_t HTTP_SessionCBStartCurlLogAdapt(uint32_t uiHandle, uint32_t bCurlLog)
{
    return HTTP_SessionCBStartCurlLog(uiHandle, bCurlLog);
}

extern "C" uint32_t HTTP_SessionCBSetBeUseZymFileAdapt(uint32_t uiHandle, uint32_t bUseZymFile)
{
    return HTTP_SessionCBSetBeUseZymFile(uiHandle, bUseZymFile);
}

/* ---- process-wide settings ---- */

uint32_t HTTP_RegisterVerifyCallbackAdapt(httpVerifyFunc pfnVerify)
{
    return HTTP_RegisterVerifyCallback(pfnVerify);
}

// The count is signed here, unlike the unsigned counts elsewhere in this file, and is passed on
// without conversion.
uint32_t HTTP_SetSystemTrustCAsAdapt(const char *const *ppazSystemTrustcas, int32_t iCount)
{
    return HTTP_SetSystemTrustCAs(ppazSystemTrustcas, iCount);
}

uint32_t HTTP_SetSystemVerifyAdapt(uint32_t uiFlag)
{
    return HTTP_SetSystemVerify(uiFlag);
}

extern "C" uint32_t HTTP_setOfflineCipherListAdapt(const char *pcCipherList)
{
    return HTTPMGR_setOfflineCipherList(pcCipherList);
}

// Nothing is returned, so a caller cannot learn from this call whether the URL was taken.
void HTTP_AddCrlCheckUrlAdapt(const char *pcUrl)
{
    HTTP_AddCrlCheckUrl(pcUrl);
}

/* ---- secure-file adapters ----
 * There is no secure file store in this build: opening yields no file, and
 * every other operation reports failure, so a transfer in secure-file mode
 * fails in its set-up or at its first byte. */

extern "C" void *HTTP_FileFopenAdapt(const char *pcPath, const char *pcMode)
{
    (void)pcPath;
    (void)pcMode;
    // The same answer for any path and mode. Callers have to treat it as a failed open and stop
    // before the other file calls.
    return NULL;
}

// Tells a null handle (HTTP_ERR_PARAM) from any other (HTTP_ERR_FAILED) and releases nothing in
// either case. What HTTP_FileFopenAdapt returned takes the null branch.
extern "C" uint32_t HTTP_FileFcloseAdapt(void *pstFileHandle)
{
    if (pstFileHandle == NULL) {
        HTTP_LOG(0, "pstFileHandle is null");
        return HTTP_ERR_PARAM;
    }
    HTTP_LOG_LEAVE();
    return HTTP_ERR_FAILED;
}

// The result is an error code and not an item count as with fread. pvBuf is left untouched, so its
// content means nothing after the call.
extern "C" uint32_t HTTP_FileFreadAdapt(void *pvBuf, uint32_t uiSize, uint32_t uiCount, void *pstFileHandle)
{
    (void)pvBuf;
    (void)uiSize;
    (void)uiCount;
    (void)pstFileHandle;
    HTTP_LOG_LEAVE();
    return HTTP_ERR_FAILED;
}

// As with the read, the result is an error code and not the number of items written.
extern "C" uint32_t HTTP_FileFwriteAdapt(const void *pvBuf, uint32_t uiSize, uint32_t uiCount, void *pstFileHandle)
{
    (void)pvBuf;
    (void)uiSize;
    (void)uiCount;
    (void)pstFileHandle;
    HTTP_LOG_LEAVE();
    return HTTP_ERR_FAILED;
}

extern "C" uint32_t HTTP_FileFseekAdapt(void *pstFileHandle, int32_t iOffset, int32_t iOrigin)
{
    (void)pstFileHandle;
    (void)iOffset;
    (void)iOrigin;
    HTTP_LOG_LEAVE();
    return HTTP_ERR_FAILED;
}

// Takes a path where its neighbours take a handle. pvStat is not filled in, so it must not be read
// after the call.
extern "C" uint32_t HTTP_FileFstatAdapt(const char *pcPath, void *pvStat)
{
    (void)pcPath;
    (void)pvStat;
    HTTP_LOG_LEAVE();
    return HTTP_ERR_FAILED;
}

// Returns the adapter's own failure code, not a system errno value, and says nothing about which
// earlier call failed.
extern "C" uint32_t HTTP_FileFgeterrnoAdapt(void)
{
    HTTP_LOG_LEAVE();
    return HTTP_ERR_FAILED;
}

// The value is an error code and must not be used as a file offset.
extern "C" uint32_t HTTP_FileFtellAdapt(void *pstFileHandle)
{
    (void)pstFileHandle;
    HTTP_LOG_LEAVE();
    return HTTP_ERR_FAILED;
}

extern "C" uint32_t HTTP_FileFaccessAdapt(const char *pcPath, int32_t iMode)
{
    (void)pcPath;
    (void)iMode;
    HTTP_LOG_LEAVE();
    return HTTP_ERR_FAILED;
}

/* ---- trace records ---- */

uint32_t HTTP_SetTraceInfoRequestId(uint32_t uiHandle, const char *pcRequestId)
{
    if (pcRequestId == NULL) {
        return HTTP_ERR_PARAM;
    }
    // Done before the trace mutex is taken, so the engine's handle check does not run under that
    // lock. Its own error code is handed on, and no record is made for a refused handle.
    uint32_t uiRet = HTTP_SessionCBCheckHandleValid(uiHandle);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    // Built from zeroes outside the lock, so acUrl starts as an empty string until
    // HTTP_SetTraceInfoUrl fills it.
    HttpTraceInfo stInfo;
    (void)memset_s(&stInfo, sizeof(stInfo), 0, sizeof(stInfo));
    // strcpy_s does not truncate: an id that does not fit with its terminator leaves acRequestId
    // empty. With a field of N bytes the longest id is N - 1 characters.
    errno_t iErr = strcpy_s(stInfo.acRequestId, sizeof(stInfo.acRequestId), pcRequestId);
    // A failed copy is only logged. The record is still stored, with an empty id, and the call
    // returns HTTP_OK.
    if (iErr != 0) {
        HTTP_LOG(0, "secure func return err:%u", (unsigned)iErr);
    }
    std::lock_guard<std::recursive_mutex> stLock(g_httpTraceInfoMutex);
    // Inserts or overwrites the whole record, so a URL set earlier for this handle is lost. The
    // order is therefore request id first, URL second.
    g_httpTraceInfoMap[uiHandle] = stInfo;
    return HTTP_OK;
}

uint32_t HTTP_SetTraceInfoUrl(uint32_t uiHandle, const char *pcUrl)
{
    if (pcUrl == NULL) {
        return HTTP_ERR_PARAM;
    }
    std::lock_guard<std::recursive_mutex> stLock(g_httpTraceInfoMutex);
    // find and not operator[], which would create an empty record for a handle that never got a
    // request id.
    auto it = g_httpTraceInfoMap.find(uiHandle);
    if (it == g_httpTraceInfoMap.end()) {
        return HTTP_ERR_HANDLE_INVALID;
    }
    // Written in place while the mutex is held, so HTTP_GetTraceInfo cannot copy a half-written
    // URL. The request id in the record stays as it was.
    errno_t iErr = strcpy_s(it->second.acUrl, sizeof(it->second.acUrl), pcUrl);
    if (iErr != 0) {
        HTTP_LOG(0, "secure func return err:%u", (unsigned)iErr);
    }
    return HTTP_OK;
}

uint32_t HTTP_GetTraceInfo(uint32_t uiHandle, HttpTraceInfo *pstTraceInfo)
{
    if (pstTraceInfo == NULL) {
        return HTTP_ERR_PARAM;
    }
    // Held until the copy is complete, so the caller gets its own consistent record and needs no
    // lock to read it. On both error returns the output is left untouched.
    std::lock_guard<std::recursive_mutex> stLock(g_httpTraceInfoMutex);
    auto it = g_httpTraceInfoMap.find(uiHandle);
    if (it == g_httpTraceInfoMap.end()) {
        return HTTP_ERR_HANDLE_INVALID;
    }
    *pstTraceInfo = it->second;
    return HTTP_OK;
}
