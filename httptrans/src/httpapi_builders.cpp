/* Handle builders of the record interface. */
#include "httpapi_builders.h"

#include "httpcommon.h"
#include "httpmanager_tls.h"

#include <string.h>
#include <strings.h>

namespace {

// Turns a request record and its configuration block into a ready engine handle, either a new one
// or one used before. Both paths first check that the fixed-size text fields are terminated, then
// fill a temporary handle configuration that borrows pointers from the caller's records, and last
// put the request line, headers and body on the handle. The connection settings must be in place
// before the request is applied. The temporary configuration is wiped at both ends of its life. A
// separate function sets up resumed and ranged downloads on an existing handle.
const uint32_t kMaxTimeout = 3600;
// Stands in when req_timeout lies outside 1 to kMaxTimeout, so both 0 and 3601 become 30 while
// 3600 is kept.
const uint32_t kDefaultTimeout = 30;
const uint32_t kDefaultConnectTimeout = 5;
// Used together with kDefaultLowSpeedTime whenever the caller leaves either half of the low speed
// pair at 0.
const uint32_t kDefaultLowSpeedLimit = 5120;
const uint32_t kDefaultLowSpeedTime = 30;

// The position is the request's type value, so the order must not change: 0 is POST and 4 is HEAD.
const char *const kMethods[] = {"POST", "DELETE", "PUT", "GET", "HEAD"};

// Bounds the lookup by the size of the table, so a type of 5 or more yields NULL instead of
// reading past the end.
const char *http_MethodText(uint32_t uiType)
{
    return (uiType < sizeof(kMethods) / sizeof(kMethods[0])) ? kMethods[uiType] : NULL;
}

bool http_FieldTerminated(const char *pcField, size_t ulSize)
{
    // strnlen stops at ulSize and returns ulSize when it met no NUL, so the check itself stays
    // inside the field. In a field of 4 bytes, "abc" gives 3 and passes, while four letters
    // without a NUL give 4 and fail.
    return strnlen(pcField, ulSize) < ulSize;
}

/* Wipes the handle configuration on every way out of a builder: it points
 * at passwords. */
class HandleConfigGuard {
public:
    // The wipe on entry matters as much as the one on exit: the builders set only the members that
    // apply and count on the rest being zero or NULL. Create the guard right after the
    // configuration and before filling it, or the settings are lost.
    explicit HandleConfigGuard(tagHTTP_S_HANDLE_CONFIG *pstConfig) : m_pstConfig(pstConfig)
    {
        (void)memset_s(m_pstConfig, sizeof(*m_pstConfig), 0, sizeof(*m_pstConfig));
    }
    // The guard is declared after the configuration it watches, so it is destroyed first and the
    // memory is still valid here.
    ~HandleConfigGuard() { (void)memset_s(m_pstConfig, sizeof(*m_pstConfig), 0, sizeof(*m_pstConfig)); }
    HandleConfigGuard(const HandleConfigGuard &) = delete;
    HandleConfigGuard &operator=(const HandleConfigGuard &) = delete;

private:
    // Borrowed, not owned: the configuration has to outlive the guard.
    tagHTTP_S_HANDLE_CONFIG *m_pstConfig;
};

/* Request line, headers, "Authorization" and body of the head on the
 * handle. Header entries without a name are skipped: such a line cannot
 * reach the wire. */
uint32_t http_ApplyRequest(uint32_t uiHandle, const tagHTTP_S_REQ_PARAM *pstReq, bool bExtraHeaders)
{
    // Steps run in a fixed order and the first failure is returned at once, leaving the handle
    // partly filled. Releasing it is the caller's job, which both http_CreateHandleEx and
    // http_ReuseHandle do.
    tagHTTP_S_REQUEST_LINE stLine;
    stLine.pcMethod = http_MethodText(pstReq->type);
    stLine.pcUrl = pstReq->url;
    uint32_t uiRet = HTTPAPI_SetRequestLine(uiHandle, &stLine);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    if (pstReq->header != NULL) {
        for (uint32_t i = 0; i < pstReq->header_num; i++) {
            const tagHTTP_S_HEADER *pstHead = &pstReq->header[i];
            // The header array is checked here because http_ReqFieldsTerminated does not walk it.
            // An unterminated entry fails the whole request, even when earlier headers have
            // already been added.
            if (!http_FieldTerminated(pstHead->name, sizeof(pstHead->name)) ||
                !http_FieldTerminated(pstHead->value, sizeof(pstHead->value))) {
                HTTP_LOG(0, "header %u not terminated in its field", i);
                return HTTP_ERR_PARAM;
            }
            if (pstHead->name[0] == '\0') {
                continue;
            }
            uiRet = HTTPAPI_AddHead(uiHandle, pstHead->name, pstHead->value);
            if (uiRet != HTTP_OK) {
                return uiRet;
            }
        }
    }
    // Only the path for new handles passes true here; a reused handle gets the plain header array
    // and the authorization value alone. These entries hold pointers, not fixed fields, so the
    // test is for NULL, and an incomplete pair is skipped without an error.
    if (bExtraHeaders && pstReq->extra_header != NULL) {
        for (uint32_t i = 0; i < pstReq->extra_header_num; i++) {
            const tagHTTP_S_NAME_VALUE *pstPair = &pstReq->extra_header[i];
            if (pstPair->name == NULL || pstPair->value == NULL) {
                continue;
            }
            uiRet = HTTPAPI_AddHead(uiHandle, pstPair->name, pstPair->value);
            if (uiRet != HTTP_OK) {
                return uiRet;
            }
        }
    }
    if (pstReq->authorization != NULL) {
        // A refused value must not let the request go out without it.
        uiRet = HTTPAPI_AddHead(uiHandle, "Authorization", pstReq->authorization);
        if (uiRet != HTTP_OK) {
            return uiRet;
        }
    }
    // The pointer decides, not the length: a body that is not NULL is set even when body_len is 0,
    // and a NULL body leaves body_len unread.
    if (pstReq->body != NULL) {
        tagHTTP_S_BODY stBody;
        stBody.pcbody = pstReq->body;
        stBody.ulBodyLen = pstReq->body_len;
        uiRet = HTTPAPI_SetBody(uiHandle, &stBody);
        if (uiRet != HTTP_OK) {
            return uiRet;
        }
    }
    return HTTP_OK;
}

/* Server authentication of the head into the handle configuration. */
void http_SetAuthParams(const tagHTTP_S_REQ_PARAM *pstReq, tagHTTP_S_HANDLE_CONFIG *pstConfig)
{
    // Copies pointers, not texts, so the request must stay alive and unchanged for as long as the
    // configuration is used.
    const tagHTTP_S_AUTH_INFO *pstAuth = pstReq->auth_info;
    if (pstAuth != NULL) {
        // The record's mode numbers differ from those of the handle: 0 becomes 3, 1 stays 1 and
        // anything else becomes 2. The handle's 0 is kept for a request without an auth block.
        pstConfig->enAuthMode = (pstAuth->mode == 0) ? 3 : ((pstAuth->mode == 1) ? 1 : 2);
        pstConfig->stAuth.pcUser = pstAuth->username;
        pstConfig->stAuth.pcPwd = pstAuth->password;
    } else {
        pstConfig->enAuthMode = 0;
    }
}

/* The connection settings of the head and its block on an existing handle,
 * as a newly made handle gets them: TLS record (or the system trust store
 * for https without one), server authentication and proxy; nothing of the
 * handle's earlier request stays. 3 when any of them cannot be taken. */
uint32_t http_ReuseConnSettings(uint32_t uiHandle, const tagHTTP_S_REQ_PARAM *pstReq,
                                const tagHTTP_S_CONFIG_PARAM *pstConfig)
{
    tagHTTP_S_HANDLE_CONFIG stConfig;
    HandleConfigGuard stGuard(&stConfig);
    bool bSystemTls = http_SetConfigParams(pstConfig, pstReq->url, &stConfig);
    http_SetAuthParams(pstReq, &stConfig);
    // Clearing comes first, since the calls below add the new settings and a proxy is set only if
    // the request has one. Each later step runs only while uiRet is still HTTP_OK.
    uint32_t uiRet = HTTP_SessionCBClearConnSettings(uiHandle);
    if (uiRet == HTTP_OK) {
        uiRet = HTTP_SessionCBDupTLS(uiHandle, (uint32_t)stConfig.enTlsMode, &stConfig.stTls);
    }
    // Runs after the TLS record step and only for https without a TLS block, the case
    // http_SetConfigParams reports by returning true.
    if (uiRet == HTTP_OK && bSystemTls) {
        uiRet = HTTP_SessionCBDupSystemTLS(uiHandle);
    }
    if (uiRet == HTTP_OK) {
        uiRet = HTTP_SessionCBDupAuth(uiHandle, (uint32_t)stConfig.enAuthMode, &stConfig.stAuth);
    }
    if (uiRet == HTTP_OK && stConfig.stProxy.uiProxyFlag != 0) {
        uiRet = HTTP_SessionCBDupProxy(uiHandle, &stConfig.stProxy);
    }
    // The log keeps the precise code, because the caller sees HTTP_ERR_PARAM for whichever step
    // failed.
    if (uiRet != HTTP_OK) {
        HTTP_LOG(0, "reused handle cannot take the connection settings, ret: %u, handle: %u", uiRet, uiHandle);
        return HTTP_ERR_PARAM;
    }
    return HTTP_OK;
}

} // namespace

// Both pointers must be non-NULL, which the two callers test first. Optional blocks that are NULL
// count as fine. It has to run before any of these fields is used as text, including the scheme
// test on the URL.
bool http_ReqFieldsTerminated(const tagHTTP_S_REQ_PARAM *pstReq, const tagHTTP_S_CONFIG_PARAM *pstConfig)
{
    if (!http_FieldTerminated(pstReq->url, sizeof(pstReq->url)) ||
        !http_FieldTerminated(pstReq->request_id, sizeof(pstReq->request_id))) {
        HTTP_LOG(0, "url or request id not terminated in its field");
        return false;
    }
    // These fields reach the engine as C texts: one without its NUL would
    // run into its neighbours (a proxy host carrying the password).
    const tagHTTP_S_AUTH_INFO *pstAuth = pstReq->auth_info;
    if (pstAuth != NULL && (!http_FieldTerminated(pstAuth->username, sizeof(pstAuth->username)) ||
                            !http_FieldTerminated(pstAuth->password, sizeof(pstAuth->password)))) {
        HTTP_LOG(0, "auth field not terminated in its field");
        return false;
    }
    const tagHTTP_S_PROXY_PARAM *pstProxy = pstConfig->proxy_param;
    if (pstProxy != NULL && (!http_FieldTerminated(pstProxy->ip, sizeof(pstProxy->ip)) ||
                             !http_FieldTerminated(pstProxy->username, sizeof(pstProxy->username)) ||
                             !http_FieldTerminated(pstProxy->password, sizeof(pstProxy->password)))) {
        HTTP_LOG(0, "proxy field not terminated in its field");
        return false;
    }
    const tagHTTP_S_TLS_PARAM *pstTls = pstConfig->tls_param;
    if (pstTls != NULL && (!http_FieldTerminated(pstTls->ca_cert_path, sizeof(pstTls->ca_cert_path)) ||
                           !http_FieldTerminated(pstTls->client_cert_path, sizeof(pstTls->client_cert_path)) ||
                           !http_FieldTerminated(pstTls->client_key_path, sizeof(pstTls->client_key_path)) ||
                           !http_FieldTerminated(pstTls->client_key_pwd, sizeof(pstTls->client_key_pwd)))) {
        HTTP_LOG(0, "tls field not terminated in its field");
        return false;
    }
    return true;
}

// Expects pstHandleConfig to be zeroed already, as members that do not apply are left untouched.
// The texts are borrowed from pstConfig, which must outlive the result. A true return means the
// caller still has to call HTTP_SessionCBDupSystemTLS on the handle, because that step needs a
// handle and cannot be expressed in the configuration.
bool http_SetConfigParams(const tagHTTP_S_CONFIG_PARAM *pstConfig, const char *pcUrl,
                          tagHTTP_S_HANDLE_CONFIG *pstHandleConfig)
{
    pstHandleConfig->uiTimeOut =
        (pstConfig->req_timeout >= 1 && pstConfig->req_timeout <= kMaxTimeout) ? pstConfig->req_timeout
                                                                                : kDefaultTimeout;
    pstHandleConfig->uiTryConnectTimeout =
        (pstConfig->tcp_timeout >= 1 && pstConfig->tcp_timeout <= kMaxTimeout) ? pstConfig->tcp_timeout
                                                                                : kDefaultConnectTimeout;
    // Limit and time are taken only as a pair: a limit of 1000 with a time of 0 gives 5120 and 30,
    // not 1000 and 30.
    if (pstConfig->low_speed_limit != 0 && pstConfig->low_speed_time != 0) {
        pstHandleConfig->uiLowSpeedLimit = pstConfig->low_speed_limit;
        pstHandleConfig->uiLowSpeedTime = pstConfig->low_speed_time;
    } else {
        pstHandleConfig->uiLowSpeedLimit = kDefaultLowSpeedLimit;
        pstHandleConfig->uiLowSpeedTime = kDefaultLowSpeedTime;
    }

    // The scheme at the very start decides; "https://" further on (in a
    // query, say) is no TLS request.
    bool bSystemTls = false;
    bool bHttps = (pcUrl != NULL && strncasecmp(pcUrl, "https://", 8) == 0);
    const tagHTTP_S_TLS_PARAM *pstTls = pstConfig->tls_param;
    // For a URL that is not https the TLS block is ignored altogether, even when the caller
    // supplied one.
    if (!bHttps) {
        pstHandleConfig->enTlsMode = (int32_t)HTTP_TLS_MODE_NONE;
    } else if (pstTls == NULL) {
        pstHandleConfig->enTlsMode = (int32_t)HTTP_TLS_MODE_NO_VERIFY;
        bSystemTls = true;
    } else {
        switch (pstTls->tls_mode) {
            case 0:
                pstHandleConfig->enTlsMode = (int32_t)HTTP_TLS_MODE_NO_VERIFY;
                break;
            case 1:
                pstHandleConfig->enTlsMode = (int32_t)HTTP_TLS_MODE_VERIFY;
                break;
            case 2:
                pstHandleConfig->enTlsMode = (int32_t)HTTP_TLS_MODE_CLIENT;
                break;
            // A tls_mode of 3 or any other value not listed above selects the mode that takes both
            // the CA and the client certificate.
            default:
                pstHandleConfig->enTlsMode = (int32_t)HTTP_TLS_MODE_VERIFY_CLIENT;
                break;
        }
        tagHTTP_S_HANDLE_TLS *pstHandleTls = &pstHandleConfig->stTls;
        // Values up to 1 pass through and larger ones are held at 2, so 7 becomes 2.
        pstHandleTls->uiVerifyHostMode = (pstTls->vertfy_server_mode <= 1) ? pstTls->vertfy_server_mode : 2;
        pstHandleTls->bSkipCrl = (pstTls->skip_crl_check != 0) ? 1 : 0;
        uint32_t uiMode = (uint32_t)pstHandleConfig->enTlsMode;
        // Only the paths the chosen mode needs are handed over. In the other modes they stay NULL
        // from the earlier wipe, even if the TLS block has them filled in.
        if (uiMode == HTTP_TLS_MODE_VERIFY || uiMode == HTTP_TLS_MODE_VERIFY_CLIENT) {
            pstHandleTls->pcCaPath = pstTls->ca_cert_path;
        }
        if (uiMode == HTTP_TLS_MODE_CLIENT || uiMode == HTTP_TLS_MODE_VERIFY_CLIENT) {
            pstHandleTls->pcClientCert = pstTls->client_cert_path;
            pstHandleTls->pcClientKey = pstTls->client_key_path;
            pstHandleTls->pcKeyPwd = pstTls->client_key_pwd;
            pstHandleTls->pcCertType = "PEM";
            pstHandleTls->pcKeyType = "PEM";
        }
    }

    const tagHTTP_S_PROXY_PARAM *pstProxy = pstConfig->proxy_param;
    tagHTTP_S_HANDLE_PROXY *pstHandleProxy = &pstHandleConfig->stProxy;
    if (pstProxy != NULL) {
        pstHandleProxy->pcHost = pstProxy->ip;
        pstHandleProxy->uiPort = pstProxy->port;
        // http_ReuseConnSettings looks at this flag to decide whether to set a proxy at all; the
        // presence of the block turns it on.
        pstHandleProxy->uiProxyFlag = 1;
        // User and password go together: if either is empty, both are passed as NULL.
        if (pstProxy->username[0] != '\0' && pstProxy->password[0] != '\0') {
            pstHandleProxy->pcUser = pstProxy->username;
            pstHandleProxy->pcPwd = pstProxy->password;
        } else {
            pstHandleProxy->pcUser = NULL;
            pstHandleProxy->pcPwd = NULL;
        }
    } else {
        pstHandleProxy->pcHost = NULL;
        pstHandleProxy->uiPort = 0;
        pstHandleProxy->uiProxyFlag = 0;
        pstHandleProxy->pcUser = NULL;
        pstHandleProxy->pcPwd = NULL;
        HTTP_LOG(2, "pstParams->proxy_param is null");
    }
    return bSystemTls;
}

// On success the caller owns the handle stored in *puiHandle. On failure *puiHandle is left as it
// was, and a handle already made is released here. The request is not const because its request_id
// may be overwritten.
uint32_t http_CreateHandleEx(tagHTTP_S_REQ_PARAM *pstReq, const tagHTTP_S_CONFIG_PARAM *pstConfig,
                             const tagHTTP_S_NAME_VALUE *pstMultiPart, void *pvUserData,
                             const tagHTTP_S_NAME_VALUE *pstFormOptions, uint32_t uiFormOptionNum,
                             uint32_t *puiHandle, uint32_t uiKeepRequestId)
{
    if (pstReq == NULL || pstConfig == NULL || puiHandle == NULL) {
        return HTTP_ERR_PARAM;
    }
    if (!http_ReqFieldsTerminated(pstReq, pstConfig)) {
        return HTTP_ERR_PARAM;
    }
    tagHTTP_S_HANDLE_CONFIG stConfig;
    HandleConfigGuard stGuard(&stConfig);
    // The result is kept for later, as the system trust store can only be put on the handle once
    // it exists.
    bool bSystemTls = http_SetConfigParams(pstConfig, pstReq->url, &stConfig);

    http_SetAuthParams(pstReq, &stConfig);
    if (pstMultiPart != NULL) {
        stConfig.pcMultiPartName = pstMultiPart->name;
        stConfig.pcMultiPartContents = pstMultiPart->value;
    }
    // Both the array and a count above 0 are needed; otherwise the two members stay zero.
    if (pstFormOptions != NULL && uiFormOptionNum != 0) {
        stConfig.pstFormOptions = pstFormOptions;
        stConfig.uiFormOptionCount = uiFormOptionNum;
    }
    // Adds up the results of the copies, which are 0 on success. A failed copy is logged below but
    // does not fail the request.
    uint32_t uiCopyErr = 0;
    if (pstReq->use_request_id != 0 && pstReq->request_id[0] != '\0') {
        uiCopyErr += (uint32_t)strcpy_s(stConfig.acRequestId, sizeof(stConfig.acRequestId), pstReq->request_id);
    }

    uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
    uint32_t uiRet = HTTPAPI_CreateHandle(&stConfig, pvUserData, &uiHandle);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    if (bSystemTls) {
        // An https request without a TLS record still verifies its server.
        uiRet = HTTP_SessionCBDupSystemTLS(uiHandle);
        if (uiRet != HTTP_OK) {
            HTTP_LOG(0, "HTTP_SessionCBDupSystemTLS fail; handle:%u ret:%u", uiHandle, uiRet);
            (void)HTTPAPI_ReleaseHandle(uiHandle);
            return uiRet;
        }
    }
    // Hands back the id the configuration holds after HTTPAPI_CreateHandle, so the caller's record
    // matches it. With uiKeepRequestId set, the caller's text stays as it was.
    if (uiKeepRequestId == 0) {
        uiCopyErr += (uint32_t)strcpy_s(pstReq->request_id, sizeof(pstReq->request_id), stConfig.acRequestId);
    }
    if (uiCopyErr != 0) {
        HTTP_LOG(0, "secure func return err:%u", uiCopyErr);
    }
    HTTP_LOG(2, "X-Request-ID:%s handle=%d", pstReq->request_id, (int)uiHandle);

    uiRet = http_ApplyRequest(uiHandle, pstReq, true);
    if (uiRet != HTTP_OK) {
        (void)HTTPAPI_ReleaseHandle(uiHandle);
        return uiRet;
    }
    *puiHandle = uiHandle;
    return HTTP_OK;
}

// Passes 0 for uiKeepRequestId, so pstReq->request_id is overwritten once the handle has been
// made.
uint32_t http_CreateHandle(tagHTTP_S_REQ_PARAM *pstReq, const tagHTTP_S_CONFIG_PARAM *pstConfig,
                           const tagHTTP_S_NAME_VALUE *pstMultiPart, void *pvUserData,
                           const tagHTTP_S_NAME_VALUE *pstFormOptions, uint32_t uiFormOptionNum,
                           uint32_t *puiHandle)
{
    return http_CreateHandleEx(pstReq, pstConfig, pstMultiPart, pvUserData, pstFormOptions, uiFormOptionNum,
                               puiHandle, 0);
}

// Takes over uiHandle in case of failure: every error, even a NULL argument or an unterminated
// field, releases it. The caller must not use or release the handle after any result other than
// HTTP_OK.
uint32_t http_ReuseHandle(tagHTTP_S_REQ_PARAM *pstReq, const tagHTTP_S_CONFIG_PARAM *pstConfig,
                          const tagHTTP_S_NAME_VALUE *pstMultiPart, void *pvIgnored, uint32_t uiHandle)
{
    (void)pstMultiPart;
    (void)pvIgnored;
    HTTP_LOG(2, "Reuse handle");
    // Preset so that a failed argument check reaches the release below like any other error.
    uint32_t uiRet = HTTP_ERR_PARAM;
    if (pstReq != NULL && pstConfig != NULL && http_ReqFieldsTerminated(pstReq, pstConfig)) {
        // The earlier request is reset before new settings go on; if that fails, neither the
        // settings nor the request are applied.
        uiRet = HTTPAPI_RestoreToReuse(uiHandle);
        if (uiRet == HTTP_OK) {
            // before the request line: the URL's scheme follows the TLS mode
            uiRet = http_ReuseConnSettings(uiHandle, pstReq, pstConfig);
        }
        if (uiRet == HTTP_OK) {
            uiRet = http_ApplyRequest(uiHandle, pstReq, false);
        }
    }
    if (uiRet != HTTP_OK) {
        (void)HTTPAPI_ReleaseHandle(uiHandle);
    }
    return uiRet;
}

// Unlike the builders above, an error here leaves the handle unreleased, so it remains the
// caller's to clean up.
uint32_t http_SetDownloadParam(uint32_t uiHandle, uint32_t bKeepDownload, uint64_t ullPresentLength,
                               uint64_t ullBegin, uint64_t ullEnd)
{
    uint32_t uiRet = HTTPAPI_SetDownloadMode(uiHandle, bKeepDownload);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    uiRet = HTTPAPI_SetPartFileLength(uiHandle, ullPresentLength);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    // Resuming starts at the length already present and passes 0 as the end. With 1000 bytes
    // present the part is set as 1000 and 0. The "rb+" mode, as in fopen, updates a file without
    // cutting off what it holds.
    if (bKeepDownload == 1) {
        uiRet = HTTPAPI_SetFileMode(uiHandle, "rb+");
        if (uiRet != HTTP_OK) {
            return uiRet;
        }
        uiRet = HTTPAPI_SetPartDownloadInfo(uiHandle, ullPresentLength, 0);
        if (uiRet != HTTP_OK) {
            return uiRet;
        }
    }
    // Two zeros mean that no explicit range was asked for, so the resume settings above stand. A
    // range of 0 to 499 still goes on, because only one of its ends is 0.
    if (ullBegin == 0 && ullEnd == 0) {
        return HTTP_OK;
    }
    uiRet = HTTPAPI_SetFileMode(uiHandle, "rb+");
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    // With an explicit range this call comes after the resume one, so a resumed download that also
    // names a range sets the part information twice, the caller's range last.
    return HTTPAPI_SetPartDownloadInfo(uiHandle, ullBegin, ullEnd);
}
