/* Response reception: the body and header callbacks and the answers to a
 * server's authentication challenge. */
#include "httpmanager.h"

#include "curlzymadapt.h"
#include "httpcommon.h"
#include "httplist.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

// Collects a response while libcurl receives it and prepares the answer to a 401. Body bytes go to
// one callback, which grows a NUL-terminated buffer in the HttpRespData; header lines go to the
// other, which parses each line, appends the field to the header list and acts on WWW-Authenticate
// and Location under the status read last. A challenge changes the easy handle and the block's
// request header list. Both callbacks take the session mutex themselves and refuse data while the
// library shuts down; a return other than the length offered makes libcurl abort the transfer.
#define HTTP_FULL_URL_LEN 2048u
#define HTTP_BASIC_BUF_LEN 1024u

const char *http_FindInValue(const char *pcValue, const char *pcNeedle)
{
    return strstr(pcValue, pcNeedle);
}

// A copy of the text replaces the field's text; when no copy can be made,
// the old text stays.
void http_ReplaceText(char **ppcField, const char *pcText)
{
    char *pcCopy = KWOS_StrDup(pcText);
    if (pcCopy != NULL) {
        free(*ppcField);
        *ppcField = pcCopy;
    }
}

// What both response callbacks check first, the session mutex held: their
// user pointer, an engine that is not stopping and a size that does not
// overflow. false (the callback answers 0) when one of them fails; a
// refusal is logged at stAt.
bool http_RspCallbackLength(const void *pvUser, size_t size, size_t count, size_t *pulLen, const HttpLogSite &stAt)
{
    if (pvUser == NULL) {
        HTTP_LOG_AT(stAt, 0, "NULL == usrData !");
        return false;
    }
    if (g_httpInitStatus.load() == HTTP_INIT_STATUS_UNINITIALISING) {
        HTTP_LOG_AT(stAt, 0, "http sdk unitializing !");
        return false;
    }
    if (count != 0 && size > SIZE_MAX / count) {
        return false;
    }
    *pulLen = size * count;
    return true;
}

// Copies the text after auth-name=" up to the next quote into acAuthName;
// a name that does not fit leaves the field empty.
void httpGetAuthName(HttpSessionCB *pstCB, const char *pcValue)
{
    static const char acKey[] = "auth-name=\"";
    const char *pcStart = http_FindInValue(pcValue, acKey);
    // No auth-name in this value, or one without its closing quote, leaves the name of an earlier
    // challenge in place.
    if (pcStart == NULL) {
        return;
    }
    // sizeof counts the terminating NUL, so one is taken off to land on the first character of the
    // name.
    pcStart += sizeof(acKey) - 1;
    const char *pcEnd = strchr(pcStart, '"');
    if (pcEnd == NULL) {
        return;
    }
    errno_t iErr = strncpy_s(pstCB->acAuthName, sizeof(pstCB->acAuthName), pcStart, (rsize_t)(pcEnd - pcStart));
    if (iErr != 0) {
        HTTP_LOG(0, "secure func return err:%u", (unsigned)iErr);
        pstCB->acAuthName[0] = '\0';
    }
}

// Builds the credentials from the name the server gave, or from the configured user when it gave
// none, so httpGetAuthName has to run first. User a with password b is encoded from the text a:b;
// a NULL password counts as empty.
void http_AnswerBasic(HttpSessionCB *pstCB)
{
    // The buffer is used twice, for the plain credentials and then for the header line, and is
    // wiped in between and at the end because both reveal the password.
    char acBuf[HTTP_BASIC_BUF_LEN] = {0};
    const char *pcUser = (pstCB->acAuthName[0] != '\0') ? pstCB->acAuthName : pstCB->pcAuthUser;
    if (sprintf_s(acBuf, sizeof(acBuf), "%s:%s", pcUser, (pstCB->pcAuthPwd != NULL) ? pstCB->pcAuthPwd : "") < 0) {
        HTTP_LOG(0, "secure func return err:%u", 1u);
    }
    char *pcBase64 = NULL;
    int iLen = QBX_BASE64Encode((const unsigned char *)acBuf, (uint32_t)strlen(acBuf), &pcBase64);
    if (iLen < 1 || pcBase64 == NULL) {
        HTTP_LOG(0, "QBX_BASE64Encode failed. handle=%u", pstCB->uiHandle);
    } else {
        (void)memset_s(acBuf, sizeof(acBuf), 0, sizeof(acBuf));
        if (sprintf_s(acBuf, sizeof(acBuf), "Authorization: Basic %s", pcBase64) < 0) {
            HTTP_LOG(0, "secure func return err:%u", 1u);
        }
        (void)memset_s(pcBase64, (rsize_t)iLen, 0, (rsize_t)iLen);
        QBX_BASE64Free(pcBase64);
        if (acBuf[0] != '\0' && Adapt_SlistReplaceAuthorization(pstCB->pstHeadList, acBuf) != NULL) {
            HTTP_LOG(2, "http add Authorization: Basic. handle=%u", pstCB->uiHandle);
        } else {
            HTTP_LOG(0, "http add Authorization: Basic failed. handle=%u", pstCB->uiHandle);
        }
    }
    if (memset_s(acBuf, sizeof(acBuf), 0, sizeof(acBuf)) != 0) {
        HTTP_LOG(0, "safety function error");
    }
}

// The challenge steps of a 401 on a block with a configured user.
void http_HandleChallenge(HttpSessionCB *pstCB, const char *pcValue)
{
    HttpRespData *pstRsp = &pstCB->stRspData;
    httpGetAuthName(pstCB, pcValue);
    http_ReplaceText(&pstRsp->pcAuthName, pstCB->acAuthName);
    if (pstCB->acAuthName[0] != '\0' && strcmp(pstCB->acAuthName, pstCB->pcAuthUser) != 0) {
        (void)http_SetOptAt(pstCB->pEasyCurl, CURLOPT_USERNAME, pstCB->acAuthName, "CURLOPT_USERNAME  fail!",
                            HTTP_LOG_SITE);
    }
    if (http_FindInValue(pcValue, "isPvx=\"true\"") != NULL) {
        HTTP_LOG(2, "isPvx=true");
        // the authority this request really goes to, never an empty one
        char acAuthority[HTTP_FULL_URL_LEN] = {0};
        http_GetUsedAuthority(pstCB, acAuthority, sizeof(acAuthority));
        if (acAuthority[0] != '\0') {
            char acUrl[HTTP_FULL_URL_LEN] = {0};
            if (sprintf_s(acUrl, sizeof(acUrl), (pstCB->uiTlsMode != 0) ? "https://%s%s" : "http://%s%s",
                          acAuthority, "/login/auth") < 0) {
                HTTP_LOG(0, "secure func return err:%u", 1u);
            } else {
                (void)curl_easy_setopt(pstCB->pEasyCurl, CURLOPT_URL, acUrl);
                HTTP_LOG(2, "fullUrl:%s handle=%u", acUrl, pstCB->uiHandle);
            }
        }
    }
    if (strncasecmp(pcValue, "Basic ", 6) == 0) {
        pstRsp->enServerAuthMode = HTTP_SERVER_AUTH_BASIC;
        http_AnswerBasic(pstCB);
    } else if (strncasecmp(pcValue, "Digest ", 7) == 0) {
        pstRsp->enServerAuthMode = HTTP_SERVER_AUTH_DIGEST;
    } else {
        pstRsp->enServerAuthMode = HTTP_SERVER_AUTH_OTHER;
    }
    HTTP_LOG(2, "enServerAuthMode:%u, handle=%u", pstRsp->enServerAuthMode, pstCB->uiHandle);
}

}  // namespace

size_t http_RspCallBackWriteBody(char *pcData, size_t size, size_t count, void *pvRspData)
{
    HTTP_LOG_ENTER();
    HttpSessionLock stLock;
    HttpRespData *pstRsp = (HttpRespData *)pvRspData;
    size_t ulLen = 0;
    if (!http_RspCallbackLength(pstRsp, size, count, &ulLen, HTTP_LOG_SITE)) {
        return 0;
    }
    if (ulLen == 0) {
        return 0;
    }
    if (pcData == NULL || (uint64_t)pstRsp->ulBodyLen + ulLen + 1 > UINT32_MAX) {
        HTTP_LOG(0, "malloc failed!!!");
        return 0;
    }
    char *pcNew = (char *)realloc(pstRsp->pcBody, (size_t)pstRsp->ulBodyLen + ulLen + 1);
    if (pcNew == NULL) {
        HTTP_LOG(0, "malloc failed!!!");
        return 0;
    }
    errno_t iErr = memcpy_s(pcNew + pstRsp->ulBodyLen, ulLen + 1, pcData, ulLen);
    pcNew[pstRsp->ulBodyLen + ulLen] = '\0';
    pstRsp->pcBody = pcNew;
    pstRsp->ulBodyLen += (uint32_t)ulLen;
    stLock.Unlock();
    if (iErr != 0) {
        HTTP_LOG(0, "secure func return err:%u", (unsigned)iErr);
    }
    return ulLen;
}

// The field's pointers lead into pcLine, are not NUL-terminated and end with the line. HTTP_OK
// with a NULL name means there is nothing to store, and *puiStatus changes only on a valid status
// line.
uint32_t http_GetHeadTypeAndHeadValue(const char *pcLine, size_t ulLen, uint32_t *puiStatus, HttpHeadField *pstField)
{
    pstField->pcName = NULL;
    pstField->ulNameLen = 0;
    pstField->pcValue = NULL;
    pstField->ulValueLen = 0;
    // The code is read from index 9, right after "HTTP/1.1 ", and three digits need a length of at
    // least 12. This fits the HTTP/1.x form that http_SetCurlWireOptions asks for.
    if (ulLen > 11 && strncmp(pcLine, "HTTP/", 5) == 0) {
        long lStatus = 0;
        // The cap on lStatus stops a long run of digits before it overflows; the range test then
        // refuses it.
        for (size_t i = 9; i < ulLen && pcLine[i] >= '0' && pcLine[i] <= '9' && lStatus < 100000; i++) {
            lStatus = lStatus * 10 + (pcLine[i] - '0');
        }
        if (lStatus < 100 || lStatus > 599) {
            HTTP_LOG(0, "wrong response status-code, statusCode : %ld", lStatus);
            return HTTP_ERR_PARAM;
        }
        *puiStatus = (uint32_t)lStatus;
        return HTTP_OK;
    }
    // A line ends at CRLF or at a bare LF; only that end is cut.
    size_t ulEnd = ulLen;
    if (ulEnd > 0 && pcLine[ulEnd - 1] == '\n') {
        ulEnd--;
        if (ulEnd > 0 && pcLine[ulEnd - 1] == '\r') {
            ulEnd--;
        }
    }
    if (ulEnd == 0) {
        return HTTP_OK;
    }
    const char *pcColon = (const char *)memchr(pcLine, ':', ulEnd);
    // A line without a colon is skipped, while one that begins with a colon is an error, which
    // makes the header callback answer 0 and ends the transfer.
    if (pcColon == NULL) {
        HTTP_LOG(1, "head format not right !");
        return HTTP_OK;
    }
    if (pcColon == pcLine) {
        HTTP_LOG(1, "headColonPosition respectively !");
        return HTTP_ERR_PARAM;
    }
    size_t ulNameLen = (size_t)(pcColon - pcLine);
    while (ulNameLen > 1 && pcLine[ulNameLen - 1] == ' ') {
        ulNameLen--;
    }
    // "Server: x" with CRLF is 11 long: the end falls at 9, the colon at 6, the value starts at 8
    // and has length 1. A field without a value gets length 0.
    size_t ulValueStart = (size_t)(pcColon - pcLine) + 1;
    while (ulValueStart < ulEnd && pcLine[ulValueStart] == ' ') {
        ulValueStart++;
    }
    pstField->pcName = pcLine;
    pstField->ulNameLen = ulNameLen;
    pstField->pcValue = pcLine + ulValueStart;
    pstField->ulValueLen = ulEnd - ulValueStart;
    return HTTP_OK;
}

namespace {

bool http_FieldNameIs(const HttpHeadField *pstField, const char *pcName, size_t ulLen)
{
    return pstField->ulNameLen == ulLen && strncasecmp(pstField->pcName, pcName, ulLen) == 0;
}

}  // namespace

size_t http_RspCallBackWriteHead(char *pcData, size_t size, size_t count, void *pvSessionCB)
{
    HTTP_LOG_ENTER();
    if (pcData == NULL) {
        return 0;
    }
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = (HttpSessionCB *)pvSessionCB;
    size_t ulLen = 0;
    if (!http_RspCallbackLength(pstCB, size, count, &ulLen, HTTP_LOG_SITE)) {
        return 0;
    }
    HttpRespData *pstRsp = &pstCB->stRspData;
    HttpHeadField stField;
    if (http_GetHeadTypeAndHeadValue(pcData, ulLen, &pstRsp->ulStatusCode, &stField) != HTTP_OK) {
        HTTP_LOG(0, "GetHeadTypeAndHeadValue fail ! handle=%u", pstCB->uiHandle);
        return 0;
    }
    if (stField.pcName == NULL) {
        return ulLen;
    }
    HttpHeadlist *pstNode = NULL;
    HttpHeadlist *pstHead = HTTP_HeadlistAppendN(pstRsp->pstRspHeadList, stField.pcName, stField.ulNameLen,
                                                 stField.pcValue, stField.ulValueLen, &pstNode);
    if (pstHead == NULL) {
        HTTP_LOG(0, "HTTP_HeadlistAppend fail ! handle=%u", pstCB->uiHandle);
        return 0;
    }
    pstRsp->pstRspHeadList = pstHead;
    // the node's copy: NUL-terminated, unlike the line
    const char *pcValue = pstNode->pcValue;
    uint32_t uiStatus = pstRsp->ulStatusCode;
    static const char acWwwAuth[] = "WWW-Authenticate";
    static const char acLocation[] = "Location";
    bool bWwwAuth = http_FieldNameIs(&stField, acWwwAuth, sizeof(acWwwAuth) - 1);
    if (uiStatus == 200 && bWwwAuth && http_FindInValue(pcValue, "isPvx=\"true\"") != NULL) {
        HTTP_LOG(2, "pvx ticket.handle=%u", pstCB->uiHandle);
    } else if (uiStatus == 401 && bWwwAuth && pstCB->pcAuthUser != NULL && pstCB->pcAuthUser[0] != '\0') {
        http_HandleChallenge(pstCB, pcValue);
    } else if (uiStatus == 302 && http_FieldNameIs(&stField, acLocation, sizeof(acLocation) - 1)) {
        http_ReplaceText(&pstRsp->pcLocation, pcValue);
    }
    return ulLen;
}
