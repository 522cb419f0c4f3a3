/* Request set-up on a session control block and the libcurl options of a
 * transfer. */
#include "httpmanager.h"

#include "curlzymadapt.h"
#include "httpcommon.h"
#include "yom_cfg.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

// Stores a caller's settings in a session control block and turns them into libcurl options. The
// setters take the session mutex, look the block up and replace its texts; the http_SetCurl steps
// later read the block and fill the easy handle. The URL is composed when it is set, so TLS mode
// and a separate host must be in place before it. Reverse proxy entries are built first and
// attached afterwards. The socket and progress callbacks let a cancel reach a running transfer.
// This process-wide mode picks the proxy authentication: 1 is Basic, other values mean NTLM.
std::atomic<uint32_t> g_proxyAuthMode{4};

namespace {

#define HTTP_PROXY_AUTH_BASIC 1u
#define HTTP_AUTHORITY_LEN 2048u

// Sets one option; a refusal is logged with its label, under this setter's
// name, and never stops the set-up. Returns libcurl's code.
template <typename T>
CURLcode http_SetOpt(CURL *pstCurl, CURLoption enOpt, T value, const char *pcLabel)
{
    return http_SetOptAt(pstCurl, enOpt, value, pcLabel, HTTP_LOG_SITE);
}

// Used for secrets before their memory is given up: memset_s is not dropped by the optimiser as a
// plain memset of dying memory may be.
void http_Wipe(void *pvBuf, size_t ulLen)
{
    if (memset_s(pvBuf, ulLen, 0, ulLen) != 0) {
        HTTP_LOG(0, "safety function error");
    }
}

// Wipes and frees the stored proxy password; none is left.
void http_DropProxyPwdCipher(HttpSessionCB *pstCB)
{
    if (pstCB->pucProxyPwdCipher != NULL) {
        http_Wipe(pstCB->pucProxyPwdCipher, HTTP_PROXY_PWD_CIPHER_LEN);
        free(pstCB->pucProxyPwdCipher);
        pstCB->pucProxyPwdCipher = NULL;
    }
    pstCB->uiProxyPwdCipherLen = 0;
}

// The host part of a URL: from after "scheme://" (or the start) to the
// path, query or fragment, whichever comes first; an '@' after it is not
// user information.
void http_UrlHostPart(const char *pcUrl, const char **ppcBegin, size_t *pulLen)
{
    // The result leads into pcUrl and is not NUL-terminated, so it is valid only together with its
    // length and while pcUrl lives. From u:p@h:8443/x?y=a@b it covers u:p@h:8443.
    const char *pcScheme = NULL;
    const char *pcHost = NULL;
    const char *pcPath = NULL;
    (void)HTTP_ParseUrl(pcUrl, &pcScheme, &pcHost, &pcPath);
    *ppcBegin = pcHost;
    *pulLen = (pcHost != NULL) ? strcspn(pcHost, "/?#") : 0;
}

// Splits an authority without user information into host and port text; the
// host keeps the brackets of an IPv6 literal, and a bare IPv6 text (several
// colons) gets them.
void http_SplitHostPort(const char *pcAuthority, char *pcHost, size_t ulHostSize, char *pcPort, size_t ulPortSize)
{
    // Both outputs start empty, so a missing port reads as an empty text. "[::1]:8443" gives
    // "[::1]" and "8443", "::1" gives "[::1]" without a port, and "h:80" gives "h" and "80".
    pcHost[0] = '\0';
    pcPort[0] = '\0';
    const char *pcColon = NULL;
    if (pcAuthority[0] == '[') {
        const char *pcClose = strchr(pcAuthority, ']');
        // Without the closing bracket no port can be told apart, so the whole text is taken as the
        // host.
        if (pcClose == NULL) {
            (void)snprintf(pcHost, ulHostSize, "%s", pcAuthority);
            return;
        }
        (void)snprintf(pcHost, ulHostSize, "%.*s", (int)(pcClose - pcAuthority + 1), pcAuthority);
        if (pcClose[1] == ':') {
            (void)snprintf(pcPort, ulPortSize, "%s", pcClose + 2);
        }
        return;
    }
    pcColon = strchr(pcAuthority, ':');
    // A second colon means a bare IPv6 address, whose last group must not be mistaken for a port.
    if (pcColon != NULL && strchr(pcColon + 1, ':') != NULL) {
        (void)snprintf(pcHost, ulHostSize, "[%s]", pcAuthority);
        return;
    }
    if (pcColon == NULL) {
        (void)snprintf(pcHost, ulHostSize, "%s", pcAuthority);
        return;
    }
    (void)snprintf(pcHost, ulHostSize, "%.*s", (int)(pcColon - pcAuthority), pcAuthority);
    (void)snprintf(pcPort, ulPortSize, "%s", pcColon + 1);
}

// Opens each socket in libcurl's place, so that its number stands in aiSockFd where a cancel can
// find it. CURL_SOCKET_BAD makes libcurl give the connection up, which also stops a cancelled or
// released session from connecting anew.
curl_socket_t http_OpenSocketCB(void *pvClient, curlsocktype enPurpose, struct curl_sockaddr *pstAddr)
{
    (void)enPurpose;
    HttpSessionCB *pstCB = (HttpSessionCB *)pvClient;
    HttpSessionLock stLock;
    if (pstCB == NULL || pstAddr == NULL || http_SessionCBShouldAbort(pstCB) != 0) {
        return CURL_SOCKET_BAD;
    }
    uint32_t uiSlot = 0;
    // A negative entry is a free slot. Zero is a valid descriptor, so an unused table has to hold
    // -1 and not zeros.
    while (uiSlot < HTTP_MAX_TRACKED_SOCKETS && pstCB->aiSockFd[uiSlot] >= 0) {
        uiSlot++;
    }
    if (uiSlot == HTTP_MAX_TRACKED_SOCKETS) {
        // a socket a cancel could not cut is never opened
        HTTP_LOG(0, "socket table full, connection refused, handle=%u", pstCB->uiHandle);
        return CURL_SOCKET_BAD;
    }
    // Close-on-exec keeps the connection from being inherited by a program the process starts. The
    // mutex stays held until the number is in its slot.
    int iFd = socket(pstAddr->family, pstAddr->socktype | SOCK_CLOEXEC, pstAddr->protocol);
    if (iFd < 0) {
        return CURL_SOCKET_BAD;
    }
    pstCB->aiSockFd[uiSlot] = iFd;
    return iFd;
}

// Counterpart of http_OpenSocketCB: it clears the slot and closes the descriptor. A socket that is
// not in the table is closed as well.
int http_CloseSocketCB(void *pvClient, curl_socket_t iFd)
{
    HttpSessionCB *pstCB = (HttpSessionCB *)pvClient;
    // Forget and close under the mutex, so a cancel never shuts down a number
    // that has been handed out again.
    HttpSessionLock stLock;
    if (pstCB != NULL) {
        for (uint32_t i = 0; i < HTTP_MAX_TRACKED_SOCKETS; i++) {
            if (pstCB->aiSockFd[i] == iFd) {
                pstCB->aiSockFd[i] = -1;
            }
        }
    }
    return close(iFd);
}

// libcurl calls this regularly, also while no data moves, so a cancel is noticed on a stalled
// transfer too. The byte counts are ignored; a non-zero return ends the transfer.
int http_AbortProgressCB(void *pvClient, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                         curl_off_t ulnow)
{
    (void)dltotal;
    (void)dlnow;
    (void)ultotal;
    (void)ulnow;
    HttpSessionLock stLock;
    return (http_SessionCBShouldAbort((const HttpSessionCB *)pvClient) != 0) ? 1 : 0;
}

/* ---- the option table ---- */

// The value of a table row, handed on in the type its option takes: a
// number, a text, one of the callback forms, or the block being set up (or
// its response record) as a callback's user pointer.
class HttpOptValue {
public:
    constexpr HttpOptValue(long lValue) : m_enKind(kLong), m_lValue(lValue) {}
    constexpr HttpOptValue(const char *pcText) : m_enKind(kText), m_pcText(pcText) {}
    constexpr HttpOptValue(curl_write_callback pfnData) : m_enKind(kDataFn), m_pfnData(pfnData) {}
    constexpr HttpOptValue(curl_opensocket_callback pfnOpen) : m_enKind(kOpenFn), m_pfnOpen(pfnOpen) {}
    constexpr HttpOptValue(curl_closesocket_callback pfnClose) : m_enKind(kCloseFn), m_pfnClose(pfnClose) {}
    constexpr HttpOptValue(curl_xferinfo_callback pfnXfer) : m_enKind(kXferFn), m_pfnXfer(pfnXfer) {}
    static constexpr HttpOptValue Block() { return HttpOptValue(kBlock); }
    static constexpr HttpOptValue RspData() { return HttpOptValue(kRspData); }

    // fnSet(value) with the value in its own type, for the block pstCB.
    template <typename F>
    CURLcode Pass(HttpSessionCB *pstCB, F fnSet) const
    {
        switch (m_enKind) {
            case kLong:
                return fnSet(m_lValue);
            case kText:
                return fnSet(m_pcText);
            case kDataFn:
                return fnSet(m_pfnData);
            case kOpenFn:
                return fnSet(m_pfnOpen);
            case kCloseFn:
                return fnSet(m_pfnClose);
            case kXferFn:
                return fnSet(m_pfnXfer);
            case kBlock:
                return fnSet((void *)pstCB);
            case kRspData:
                return fnSet((void *)&pstCB->stRspData);
        }
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }

private:
    enum Kind { kLong, kText, kDataFn, kOpenFn, kCloseFn, kXferFn, kBlock, kRspData };
    constexpr explicit HttpOptValue(Kind enKind) : m_enKind(enKind) {}

    Kind m_enKind;
    long m_lValue = 0;
    const char *m_pcText = nullptr;
    curl_write_callback m_pfnData = nullptr;
    curl_opensocket_callback m_pfnOpen = nullptr;
    curl_closesocket_callback m_pfnClose = nullptr;
    curl_xferinfo_callback m_pfnXfer = nullptr;
};

// The set-up steps whose options are the same for every transfer.
enum HttpOptStep { HTTP_OPTS_WIRE, HTTP_OPTS_GUARDS, HTTP_OPTS_RSP };

struct HttpOptRow {
    HttpOptStep enStep;
    CURLoption enOpt;
    HttpOptValue stValue;
    const char *pcLabel;  // of the refusal's log line
};

// Applied in this order, step by step; a refused option is logged with its
// label and the set-up goes on.
constexpr HttpOptRow s_astOptTable[] = {
    // HTTP/1.1, "identity", no signals, http and https only, 30 redirects
    {HTTP_OPTS_WIRE, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1, "CURLOPT_HTTP_VERSION  fail!"},
    {HTTP_OPTS_WIRE, CURLOPT_ACCEPT_ENCODING, "identity", "CURLOPT_ENCODING  fail!"},
    {HTTP_OPTS_WIRE, CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL  fail!"},
    {HTTP_OPTS_WIRE, CURLOPT_PROTOCOLS_STR, "http,https", "CURLOPT_PROTOCOLS_STR  fail!"},
    {HTTP_OPTS_WIRE, CURLOPT_REDIR_PROTOCOLS_STR, "http,https", "CURLOPT_REDIR_PROTOCOLS_STR  fail!"},
    {HTTP_OPTS_WIRE, CURLOPT_MAXREDIRS, 30L, "CURLOPT_MAXREDIRS  fail!"},
    // the cache stays below the socket table, so a cancel can cut them all
    {HTTP_OPTS_GUARDS, CURLOPT_MAXCONNECTS, HTTP_MAX_CACHED_CONNECTS, "CURLOPT_MAXCONNECTS  fail!"},
    {HTTP_OPTS_GUARDS, CURLOPT_OPENSOCKETFUNCTION, http_OpenSocketCB, "CURLOPT_OPENSOCKETFUNCTION  fail!"},
    {HTTP_OPTS_GUARDS, CURLOPT_OPENSOCKETDATA, HttpOptValue::Block(), "CURLOPT_OPENSOCKETDATA  fail!"},
    {HTTP_OPTS_GUARDS, CURLOPT_CLOSESOCKETFUNCTION, http_CloseSocketCB, "CURLOPT_CLOSESOCKETFUNCTION  fail!"},
    {HTTP_OPTS_GUARDS, CURLOPT_CLOSESOCKETDATA, HttpOptValue::Block(), "CURLOPT_CLOSESOCKETDATA  fail!"},
    {HTTP_OPTS_GUARDS, CURLOPT_NOPROGRESS, 0L, "CURLOPT_NOPROGRESS  fail!"},
    {HTTP_OPTS_GUARDS, CURLOPT_XFERINFOFUNCTION, http_AbortProgressCB, "CURLOPT_XFERINFOFUNCTION  fail!"},
    {HTTP_OPTS_GUARDS, CURLOPT_XFERINFODATA, HttpOptValue::Block(), "CURLOPT_XFERINFODATA  fail!"},
    // the body into the block's response record, the head into the block
    {HTTP_OPTS_RSP, CURLOPT_WRITEFUNCTION, http_RspCallBackWriteBody, "CURLOPT_WRITEFUNCTION  fail!"},
    {HTTP_OPTS_RSP, CURLOPT_WRITEDATA, HttpOptValue::RspData(), "CURLOPT_FILE  fail!"},
    {HTTP_OPTS_RSP, CURLOPT_HEADERFUNCTION, http_RspCallBackWriteHead, "CURLOPT_HEADERFUNCTION  fail!"},
    {HTTP_OPTS_RSP, CURLOPT_HEADERDATA, HttpOptValue::Block(), "CURLOPT_WRITEHEADER  fail!"},
};

// Applies the table's rows of one step to the block's easy handle, each
// through http_SetOpt like every other option of the set-up.
void http_ApplyOptStep(HttpSessionCB *pstCB, HttpOptStep enStep)
{
    for (const HttpOptRow &stRow : s_astOptTable) {
        if (stRow.enStep != enStep) {
            continue;
        }
        (void)stRow.stValue.Pass(pstCB, [&](auto value) {
            return http_SetOpt(pstCB->pEasyCurl, stRow.enOpt, value, stRow.pcLabel);
        });
    }
}

}  // namespace

void http_LogOptFail(const char *pcLabel, CURLcode enRes, const HttpLogSite &stAt)
{
    HTTP_LOG_AT(stAt, 0, "%s, error code: %d", pcLabel, (int)enRes + (int)HTTP_ERR_CURL_BASE);
}

/* ---- text helpers ---- */

uint32_t http_IsHttpToken(const char *pcText)
{
    // A header name must have at least one character, so NULL and empty text are refused.
    if (pcText == NULL || pcText[0] == '\0') {
        return 0;
    }
    for (const unsigned char *p = (const unsigned char *)pcText; *p != '\0'; p++) {
        unsigned char c = *p;
        bool bAlnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // strchr would also match the terminating NUL, but the loop ends before c can be zero.
        // "X-Id" passes, while "X Id", "X:Id" and bytes above 0x7F do not.
        if (!bAlnum && strchr("!#$%&'*+-.^_`|~", c) == NULL) {
            return 0;
        }
    }
    return 1;
}

// A CR or LF in a text that ends up in a request line or header would start a line of its own, so
// the setters refuse such input. NULL has no line break and answers 0.
uint32_t http_HasLineBreak(const char *pcText)
{
    return (pcText != NULL && strpbrk(pcText, "\r\n") != NULL) ? 1u : 0u;
}

// Makes a URL fit for the log by leaving out user information, query and fragment, which may hold
// secrets. The output is always terminated when there is room for one byte, and a text that is too
// long is cut.
void http_GetLogUrl(const char *pcUrl, char *pcOut, uint32_t uiOutSize)
{
    if (pcOut == NULL || uiOutSize == 0) {
        return;
    }
    pcOut[0] = '\0';
    if (pcUrl == NULL) {
        return;
    }
    const char *pcHostBegin = NULL;
    size_t ulHostLen = 0;
    http_UrlHostPart(pcUrl, &pcHostBegin, &ulHostLen);
    // A URL without path may carry its query inside the host part.
    size_t ulAuthLen = 0;
    while (ulAuthLen < ulHostLen && pcHostBegin[ulAuthLen] != '?' && pcHostBegin[ulAuthLen] != '#') {
        ulAuthLen++;
    }
    // user information ends at the last '@' of the authority
    const char *pcAuthStart = pcHostBegin;
    for (size_t i = 0; i < ulAuthLen; i++) {
        if (pcHostBegin[i] == '@') {
            // Later matches overwrite earlier ones, so with a@b@h only h remains.
            pcAuthStart = pcHostBegin + i + 1;
        }
    }
    const char *pcRest = pcHostBegin + ulHostLen;
    // The path is kept up to its query or fragment: u:p@h/x?k=1 is logged as h/x, with the scheme
    // in front if there was one.
    size_t ulRestLen = (ulAuthLen < ulHostLen) ? 0 : strcspn(pcRest, "?#");
    (void)snprintf(pcOut, uiOutSize, "%.*s%.*s%.*s", (int)(pcHostBegin - pcUrl), pcUrl,
                   (int)(pcHostBegin + ulAuthLen - pcAuthStart), pcAuthStart, (int)ulRestLen, pcRest);
}

// Gives the host and optional port a request goes to, without user information. The host in the
// URL wins over the separately set one. The output is empty when neither is known.
void http_GetUsedAuthority(const HttpSessionCB *pstCB, char *pcOut, uint32_t uiOutSize)
{
    if (pcOut == NULL || uiOutSize == 0) {
        return;
    }
    pcOut[0] = '\0';
    // http_SetHostStr stores an empty text for a URL without a host, so emptiness and not only
    // NULL leads to pcHost.
    if (pstCB->pcHostStr != NULL && pstCB->pcHostStr[0] != '\0') {
        // user information ends at the last '@' inside the authority only
        size_t ulEnd = strcspn(pstCB->pcHostStr, "/?#");
        const char *pcAuthority = pstCB->pcHostStr;
        for (size_t i = 0; i < ulEnd; i++) {
            if (pstCB->pcHostStr[i] == '@') {
                pcAuthority = pstCB->pcHostStr + i + 1;
            }
        }
        // The length runs from behind the last '@' to the end of the authority: u:p@h:8443 leaves
        // h:8443.
        size_t ulLen = (size_t)(pstCB->pcHostStr + ulEnd - pcAuthority);
        (void)snprintf(pcOut, uiOutSize, "%.*s", (int)ulLen, pcAuthority);
        return;
    }
    if (pstCB->pcHost != NULL) {
        if (pstCB->pcHostPort != NULL) {
            (void)snprintf(pcOut, uiOutSize, "%s:%s", pstCB->pcHost, pstCB->pcHostPort);
        } else {
            (void)snprintf(pcOut, uiOutSize, "%s", pstCB->pcHost);
        }
    }
}

// The caller owns the returned text and frees it. A NULL value is written as an empty one; a NULL
// name gives NULL.
char *http_GetHeadStr(const char *pcName, const char *pcValue)
{
    if (pcName == NULL) {
        HTTP_LOG(0, "head type null !");
        return NULL;
    }
    if (pcValue == NULL) {
        pcValue = "";
    }
    size_t ulName = strlen(pcName);
    size_t ulValue = strlen(pcValue);
    // Two bytes for the colon and space and one for the NUL: name "a" with value "b" takes 5. The
    // value is copied together with its NUL.
    char *pcHead = (char *)malloc(ulName + 2 + ulValue + 1);
    if (pcHead == NULL) {
        HTTP_LOG(0, "malloc failed!!!");
        return NULL;
    }
    // "name: value"
    memcpy(pcHead, pcName, ulName);
    pcHead[ulName] = ':';
    pcHead[ulName + 1] = ' ';
    memcpy(pcHead + ulName + 2, pcValue, ulValue + 1);
    return pcHead;
}

// Adds the default only when the request headers have no user-agent yet, so it has to run after
// the caller's own headers are in the list.
void http_SetDefaultUserAgent(HttpSessionCB *pstCB)
{
    if (pstCB == NULL) {
        return;
    }
    if (Adapt_SlistGetHeaderValue(pstCB->pstHeadList, "user-agent") != NULL) {
        return;
    }
    char *pcHead = http_GetHeadStr("user-agent", HTTP_DEFAULT_USER_AGENT);
    if (pcHead == NULL) {
        return;
    }
    struct curl_slist *pstNew = Adapt_SlistAppend(pstCB->pstHeadList, pcHead);
    // When the append fails, the block keeps its old list and the request goes out without the
    // default.
    if (pstNew != NULL) {
        pstCB->pstHeadList = pstNew;
    }
    free(pcHead);
}

// Keeps letters, digits and a few marks and writes every other byte as % with two upper-case hex
// digits: "p@ss" becomes "p%40ss". Multi-byte characters are encoded byte by byte.
void httpEncodeUrl(const char *pcSrc, char *pcDest, uint32_t uiDestSize)
{
    static const char acHex[] = "0123456789ABCDEF";
    if (pcSrc == NULL || pcDest == NULL || uiDestSize == 0) {
        return;
    }
    uint32_t uiPos = 0;
    // One byte is set aside for the NUL, so the final write stays inside the buffer.
    uint32_t uiLimit = uiDestSize - 1;
    for (const unsigned char *p = (const unsigned char *)pcSrc; *p != '\0'; p++) {
        unsigned char c = *p;
        bool bKeep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                     strchr("!'()*-._~", c) != NULL;
        if (bKeep) {
            if (uiPos >= uiLimit) {
                HTTP_LOG(0, "uiDestSize:%u is not enough", uiDestSize);
                break;
            }
            pcDest[uiPos++] = (char)c;
        } else {
            // An escape is written whole or not at all. For "ab@c" a size of 6 yields "ab%40" and
            // a size of 5 yields "ab".
            if (uiPos + 3 > uiLimit) {
                HTTP_LOG(0, "uiDestSize:%u is not enough", uiDestSize);
                break;
            }
            pcDest[uiPos++] = '%';
            pcDest[uiPos++] = acHex[c >> 4];
            pcDest[uiPos++] = acHex[c & 0x0F];
        }
    }
    pcDest[uiPos] = '\0';
}

/* ---- full URL and host text ---- */

uint32_t http_GetFullUrl(HttpSessionCB *pstCB, const char *pcUrl, char **ppcFullUrl)
{
    // The scheme of pcUrl is parsed but not used: the TLS mode of the block decides between https
    // and http. On success the caller owns the new text and should wipe it when freeing, since it
    // may carry user information.
    const char *pcScheme = NULL;
    const char *pcHost = NULL;
    const char *pcPath = NULL;
    (void)HTTP_ParseUrl(pcUrl, &pcScheme, &pcHost, &pcPath);
    // Everything between scheme and path counts as host here, so user information and port stay in
    // the URL.
    size_t ulHostLen = (size_t)(pcPath - pcHost);
    if (ulHostLen == 0 && pstCB->pcHost == NULL) {
        HTTP_LOG(0, "invalid url: not contain host !");
        return HTTP_ERR_NO_HOST;
    }
    const char *pcNewScheme = (pstCB->uiTlsMode != 0) ? "https://" : "http://";
    size_t ulLen = strlen(pcNewScheme) + strlen(pcPath) + 1;
    if (ulHostLen != 0) {
        ulLen += ulHostLen;
    } else {
        // The extra byte is for the colon before the port. Under TLS, host h, port 8443 and path
        // /x need 17 bytes: 8 for the scheme, 2 for the path, 6 for host, colon and port, and 1
        // for the NUL.
        ulLen += strlen(pstCB->pcHost) + 1 + KWOS_StrLen(pstCB->pcHostPort);
    }
    char *pcFull = (char *)calloc(1, ulLen);
    if (pcFull == NULL) {
        HTTP_LOG(0, "malloc failed!!!");
        return HTTP_ERR_MEMORY;
    }
    int iRet;
    if (ulHostLen != 0) {
        iRet = sprintf_s(pcFull, ulLen, "%s%.*s%s", pcNewScheme, (int)ulHostLen, pcHost, pcPath);
    } else if (pstCB->pcHostPort != NULL) {
        iRet = sprintf_s(pcFull, ulLen, "%s%s:%s%s", pcNewScheme, pstCB->pcHost, pstCB->pcHostPort, pcPath);
    } else {
        iRet = sprintf_s(pcFull, ulLen, "%s%s%s", pcNewScheme, pstCB->pcHost, pcPath);
    }
    if (iRet < 0) {
        HTTP_LOG(0, "secure func return err:%u", 1u);
    }
    *ppcFullUrl = pcFull;
    return HTTP_OK;
}

uint32_t http_SetHostStr(HttpSessionCB *pstCB, const char *pcUrl)
{
    const char *pcHost = NULL;
    size_t ulHostLen = 0;
    http_UrlHostPart(pcUrl, &pcHost, &ulHostLen);
    // A URL without a host is accepted only if HTTP_SessionCBDupHost has set one before.
    if (ulHostLen == 0 && pstCB->pcHost == NULL) {
        HTTP_LOG(0, "invalid url: not contain host !");
        return HTTP_ERR_NO_HOST;
    }
    // For a URL without a host this stays an empty text, which sends http_GetUsedAuthority to
    // pcHost. The old text is replaced only once the new one exists.
    char *pcCopy = (char *)calloc(1, ulHostLen + 1);
    if (pcCopy == NULL) {
        HTTP_LOG(0, "malloc failed!!!");
        return HTTP_ERR_MEMORY;
    }
    if (ulHostLen != 0) {
        errno_t iErr = strncpy_s(pcCopy, ulHostLen + 1, pcHost, ulHostLen);
        if (iErr != 0) {
            HTTP_LOG(0, "secure func return err:%u", (unsigned)iErr);
        }
    }
    // the host part may carry user information
    http_WipeAndFreeText(pstCB->pcHostStr);
    pstCB->pcHostStr = pcCopy;
    return HTTP_OK;
}

/* ---- copy operations ---- */

uint32_t HTTP_SessionCBDupHost(uint32_t uiHandle, const char *pcHost, uint32_t uiPort)
{
    HTTP_LOG_ENTER();
    // A missing host is no error and leaves the stored host and port as they were.
    if (pcHost == NULL || pcHost[0] == '\0') {
        HTTP_LOG(1, "host ip NULL !");
        HTTP_LOG_LEAVE();
        return HTTP_OK;
    }
    if (http_HasLineBreak(pcHost) != 0) {
        HTTP_LOG(0, "host refused: line break in the host, handle: %u", uiHandle);
        return HTTP_ERR_PARAM;
    }
    HTTP_LOG(2, "hostPort = %u", uiPort);
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = NULL;
    uint32_t uiRet = http_GetSettableSessionCB(uiHandle, &pstCB);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    // A 32-bit number has at most 10 digits, so 16 bytes are enough.
    char acPort[16] = {0};
    if (sprintf_s(acPort, sizeof(acPort), "%u", uiPort) < 0) {
        HTTP_LOG(0, "secure func return err:%u", 1u);
    }
    // The new host serves URLs set from now on; the URL already given to libcurl does not change.
    free(pstCB->pcHost);
    free(pstCB->pcHostPort);
    pstCB->pcHost = HTTP_strdup(pcHost);
    pstCB->pcHostPort = HTTP_strdup(acPort);
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

uint32_t HTTP_SessionCBDupUrl(uint32_t uiHandle, const char *pcUrl)
{
    HTTP_LOG_ENTER();
    if (pcUrl == NULL) {
        return HTTP_ERR_PARAM;
    }
    if (http_HasLineBreak(pcUrl) != 0) {
        HTTP_LOG(0, "url refused: line break in the url, handle: %u", uiHandle);
        return HTTP_ERR_PARAM;
    }
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = NULL;
    uint32_t uiRet = http_GetSettableSessionCB(uiHandle, &pstCB);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    // The URL is composed first, so a URL without any host fails before the block is changed.
    char *pcFull = NULL;
    uiRet = http_GetFullUrl(pstCB, pcUrl, &pcFull);
    if (uiRet != HTTP_OK) {
        HTTP_LOG(0, "get full url fail !");
        return uiRet;
    }
    uiRet = http_SetHostStr(pstCB, pcUrl);
    if (uiRet != HTTP_OK) {
        HTTP_LOG(0, "set hoststr fail !");
        http_WipeAndFreeText(pcFull);
        return uiRet;
    }
    CURLcode enRes = curl_easy_setopt(pstCB->pEasyCurl, CURLOPT_URL, pcFull);
    http_WipeAndFreeText(pcFull);  // libcurl keeps its own copy
    if (enRes != CURLE_OK) {
        HTTP_LOG(0, "CURLOPT_URL fail, error code: %d !", (int)enRes);
        return HTTP_ERR_CURL_BASE + (uint32_t)enRes;
    }
    // the set-up refuses an https URL that went to libcurl as http
    pstCB->bUrlHttps = (strncasecmp(pcUrl, "https://", 8) == 0) ? 1u : 0u;
    // Remembers the TLS mode the URL was composed with, because a later change of uiTlsMode does
    // not alter the scheme libcurl already holds.
    pstCB->bUrlSentTls = (pstCB->uiTlsMode != 0) ? 1u : 0u;
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

uint32_t HTTP_SessionCBDupProxy(uint32_t uiHandle, const tagHTTP_S_HANDLE_PROXY *pstProxy)
{
    HTTP_LOG_ENTER();
    if (pstProxy == NULL) {
        return HTTP_ERR_PARAM;
    }
    if (http_HasLineBreak(pstProxy->pcHost) != 0) {
        HTTP_LOG(0, "proxy refused: line break in the host, handle: %u", uiHandle);
        return HTTP_ERR_PARAM;
    }
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = NULL;
    uint32_t uiRet = http_GetSettableSessionCB(uiHandle, &pstCB);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    if (pstProxy->pcHost == NULL || pstProxy->pcHost[0] == '\0') {
        HTTP_LOG_LEAVE();
        return HTTP_OK;
    }
    free(pstCB->pcProxyHost);
    pstCB->pcProxyHost = HTTP_strdup(pstProxy->pcHost);
    pstCB->uiProxyPort = pstProxy->uiPort;
    pstCB->uiProxyFlag = pstProxy->uiProxyFlag;
    if (pstProxy->uiProxyFlag == 0) {
        HTTP_LOG_LEAVE();
        return HTTP_OK;
    }
    // libcurl percent-decodes proxy user and password, so both go encoded
    http_WipeAndFreeText(pstCB->pcProxyUser);
    pstCB->pcProxyUser = NULL;
    if (pstProxy->pcUser != NULL) {
        char acUser[HTTP_PROXY_PWD_CIPHER_LEN] = {0};
        httpEncodeUrl(pstProxy->pcUser, acUser, sizeof(acUser));
        pstCB->pcProxyUser = HTTP_strdup(acUser);
        http_Wipe(acUser, sizeof(acUser));
    }
    // an empty password or a failed encryption must not keep the old one
    http_DropProxyPwdCipher(pstCB);
    if (pstProxy->pcPwd == NULL || pstProxy->pcPwd[0] == '\0') {
        HTTP_LOG(1, "input proxyPwd length is 0. handle=%u", uiHandle);
        HTTP_LOG_LEAVE();
        return HTTP_OK;
    }
    unsigned char aucEncoded[HTTP_PROXY_PWD_CIPHER_LEN] = {0};
    unsigned char aucCipher[HTTP_PROXY_PWD_CIPHER_LEN] = {0};
    unsigned char aucKey[HTTP_PROXY_PWD_KEY_LEN] = {0};
    unsigned char aucIv[HTTP_PROXY_PWD_IV_LEN] = {0};
    uint32_t uiCipherLen = HTTP_PROXY_PWD_CIPHER_LEN;
    httpEncodeUrl(pstProxy->pcPwd, (char *)aucEncoded, sizeof(aucEncoded));
    uint32_t uiEnc = http_encrypt_buf(aucEncoded, (uint32_t)KWOS_StrLen((const char *)aucEncoded), aucKey,
                                      sizeof(aucKey), aucIv, sizeof(aucIv), aucCipher, &uiCipherLen,
                                      HTTP_PROXY_PWD_CIPHER_LEN);
    uint32_t uiCopyErr = 0;
    if (uiEnc != 0) {
        HTTP_LOG(0, "Encrypt failed, ret: %u. handle=%u", uiEnc, uiHandle);
        uiRet = HTTP_ERR_PARAM;
    } else {
        uiCopyErr += (uint32_t)memset_s(pstCB->aucProxyPwdKey, sizeof(pstCB->aucProxyPwdKey), 0,
                                        sizeof(pstCB->aucProxyPwdKey));
        uiCopyErr += (uint32_t)memcpy_s(pstCB->aucProxyPwdKey, sizeof(pstCB->aucProxyPwdKey), aucKey,
                                        sizeof(aucKey));
        uiCopyErr += (uint32_t)memset_s(pstCB->aucProxyPwdIv, sizeof(pstCB->aucProxyPwdIv), 0,
                                        sizeof(pstCB->aucProxyPwdIv));
        uiCopyErr += (uint32_t)memcpy_s(pstCB->aucProxyPwdIv, sizeof(pstCB->aucProxyPwdIv), aucIv, sizeof(aucIv));
        pstCB->pucProxyPwdCipher = (unsigned char *)calloc(1, HTTP_PROXY_PWD_CIPHER_LEN);
        pstCB->uiProxyPwdCipherLen = 0;
        if (pstCB->pucProxyPwdCipher == NULL) {
            HTTP_LOG(0, "pointer is NULL.handle=%u", uiHandle);
            uiRet = HTTP_ERR_MEMORY;
        } else {
            uiCopyErr += (uint32_t)memcpy_s(pstCB->pucProxyPwdCipher, HTTP_PROXY_PWD_CIPHER_LEN, aucCipher,
                                            uiCipherLen);
            pstCB->uiProxyPwdCipherLen = uiCipherLen;
        }
    }
    http_Wipe(aucEncoded, sizeof(aucEncoded));
    http_Wipe(aucCipher, sizeof(aucCipher));
    http_Wipe(aucKey, sizeof(aucKey));
    http_Wipe(aucIv, sizeof(aucIv));
    stLock.Unlock();
    if (uiCopyErr != 0) {
        HTTP_LOG(0, "secure func return err:%u", uiCopyErr);
    }
    HTTP_LOG_LEAVE();
    return uiRet;
}

uint32_t HTTP_SessionCBClearConnSettings(uint32_t uiHandle)
{
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = NULL;
    uint32_t uiRet = http_GetSettableSessionCB(uiHandle, &pstCB);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    free(pstCB->pcProxyHost);
    pstCB->pcProxyHost = NULL;
    pstCB->uiProxyPort = 0;
    pstCB->uiProxyFlag = 0;
    http_WipeAndFreeText(pstCB->pcProxyUser);
    pstCB->pcProxyUser = NULL;
    http_DropProxyPwdCipher(pstCB);
    http_Wipe(pstCB->aucProxyPwdKey, sizeof(pstCB->aucProxyPwdKey));
    http_Wipe(pstCB->aucProxyPwdIv, sizeof(pstCB->aucProxyPwdIv));
    free(pstCB->pcReverseProxyIp);
    pstCB->pcReverseProxyIp = NULL;
    pstCB->uiReverseProxyPort = 0;
    free(pstCB->pcHost);
    pstCB->pcHost = NULL;
    free(pstCB->pcHostPort);
    pstCB->pcHostPort = NULL;
    // the name a 401 gave belongs to the old host
    http_Wipe(pstCB->acAuthName, sizeof(pstCB->acAuthName));
    pstCB->stRspData.enServerAuthMode = 0;
    return HTTP_OK;
}

uint32_t HTTP_SessionCBDupReverseProxy(uint32_t uiHandle, const char *pcIp, uint32_t uiPort)
{
    HTTP_LOG_ENTER();
    // Unlike the host and proxy setters, this one answers an empty address with an error.
    if (pcIp == NULL || pcIp[0] == '\0') {
        HTTP_LOG(1, "reverseProxyIP is NULL !");
        return HTTP_ERR_PARAM;
    }
    if (http_HasLineBreak(pcIp) != 0) {
        return HTTP_ERR_PARAM;
    }
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = NULL;
    uint32_t uiRet = http_GetSettableSessionCB(uiHandle, &pstCB);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    free(pstCB->pcReverseProxyIp);
    pstCB->pcReverseProxyIp = HTTP_strdup(pcIp);
    // Only stored here. http_SetConnectInfo turns address and port into libcurl's entry, since
    // that also needs the final host and TLS mode.
    pstCB->uiReverseProxyPort = uiPort;
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

uint32_t HTTP_SessionCBDupAuth(uint32_t uiHandle, uint32_t uiAuthMode, const tagHTTP_S_HANDLE_AUTH *pstAuth)
{
    HTTP_LOG_ENTER();
    // Checked before the lock and only for a mode other than 0, since mode 0 clears the
    // credentials and ignores pstAuth.
    if (uiAuthMode != 0 && pstAuth != NULL &&
        (http_HasLineBreak(pstAuth->pcUser) != 0 || http_HasLineBreak(pstAuth->pcPwd) != 0)) {
        // Digest puts the user name into a header line as it stands
        HTTP_LOG(0, "auth refused: line break in the user or password, handle: %u", uiHandle);
        return HTTP_ERR_PARAM;
    }
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = NULL;
    uint32_t uiRet = http_GetSettableSessionCB(uiHandle, &pstCB);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    if (uiAuthMode != 0 && pstAuth == NULL) {
        return HTTP_ERR_PARAM;
    }
    pstCB->enAuthMode = uiAuthMode;
    if (uiAuthMode == 0) {
        // a 401 would otherwise still be answered with the old user's Basic
        free(pstCB->pcAuthUser);
        pstCB->pcAuthUser = NULL;
        http_WipeAndFreeText(pstCB->pcAuthPwd);
        pstCB->pcAuthPwd = NULL;
        free(pstCB->pcCnonceHex);
        pstCB->pcCnonceHex = NULL;
        HTTP_LOG_LEAVE();
        return HTTP_OK;
    }
    // All copies are made before anything old is freed, so running out of memory leaves the former
    // user, password and cnonce whole.
    char *pcUser = HTTP_strdup(pstAuth->pcUser);
    if (pcUser == NULL) {
        HTTP_LOG(0, "HTTP_strdup fail !");
        return HTTP_ERR_MEMORY;
    }
    char *pcPwd = HTTP_strdup(pstAuth->pcPwd);
    if (pcPwd == NULL) {
        free(pcUser);
        HTTP_LOG(0, "HTTP_strdup fail !");
        return HTTP_ERR_MEMORY;
    }
    char *pcHex = NULL;
    size_t ulCnonceLen = KWOS_StrLen(pstAuth->pcCnonce);
    if (ulCnonceLen != 0) {
        // Two hex digits per byte and a NUL: the cnonce "aZ" becomes "615a" and takes 5 bytes.
        // Without a cnonce pcHex stays NULL and replaces an older one.
        pcHex = (char *)calloc(1, ulCnonceLen * 2 + 1);
        if (pcHex == NULL) {
            free(pcUser);
            http_WipeAndFreeText(pcPwd);
            HTTP_LOG(0, "HTTP_strdup fail !");
            return HTTP_ERR_MEMORY;
        }
        static const char acHex[] = "0123456789abcdef";
        for (size_t i = 0; i < ulCnonceLen; i++) {
            // The unsigned type keeps bytes from 0x80 up from becoming negative table indexes.
            unsigned char c = (unsigned char)pstAuth->pcCnonce[i];
            pcHex[2 * i] = acHex[c >> 4];
            pcHex[2 * i + 1] = acHex[c & 0x0F];
        }
        HTTP_LOG(2, "handle : %u, str cnonce : %s", uiHandle, pstAuth->pcCnonce);
        HTTP_LOG(3, "handle : %u, hex cnonce : %s", uiHandle, pcHex);
    }
    free(pstCB->pcAuthUser);
    http_WipeAndFreeText(pstCB->pcAuthPwd);
    free(pstCB->pcCnonceHex);
    pstCB->pcAuthUser = pcUser;
    pstCB->pcAuthPwd = pcPwd;
    pstCB->pcCnonceHex = pcHex;
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

uint32_t HTTP_SessionCBDupBody(uint32_t uiHandle, const tagHTTP_S_BODY *pstBody)
{
    HTTP_LOG_ENTER();
    if (pstBody == NULL || pstBody->pcbody == NULL) {
        return HTTP_ERR_PARAM;
    }
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = NULL;
    uint32_t uiRet = http_GetSettableSessionCB(uiHandle, &pstCB);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    char *pcCopy = HTTP_memdup(pstBody->pcbody, pstBody->ulBodyLen);
    if (pcCopy == NULL) {
        return HTTP_ERR_MEMORY;
    }
    if (pstCB->pcBody != NULL) {
        http_Wipe(pstCB->pcBody, pstCB->ulBodyLen);
        free(pstCB->pcBody);
    }
    pstCB->pcBody = pcCopy;
    pstCB->ulBodyLen = pstBody->ulBodyLen;
    (void)http_SetOpt(pstCB->pEasyCurl, CURLOPT_POSTFIELDSIZE, (long)pstCB->ulBodyLen, "CURLOPT_POSTFIELDSIZE  fail!");
    // unlike most options, a refused body fails the call
    CURLcode enRes =
        http_SetOptAt(pstCB->pEasyCurl, CURLOPT_POSTFIELDS, pstCB->pcBody, "CURLOPT_POSTFIELDS  fail!", HTTP_LOG_SITE);
    if (enRes != CURLE_OK) {
        return HTTP_ERR_CURL_BASE + (uint32_t)enRes;
    }
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

// Both numbers are read under one lock, so they belong to the same moment, and they are written
// only on success. http_SetCurlTransferGuards resets them when a transfer is set up.
uint32_t HTTP_SessionCBGetFiletransInfo(uint32_t uiHandle, uint64_t *pullTotal, uint64_t *pullNow)
{
    HTTP_LOG_ENTER();
    if (pullTotal == NULL || pullNow == NULL) {
        return HTTP_ERR_PARAM;
    }
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = NULL;
    uint32_t uiRet = http_GetAllocatedSessionCB(uiHandle, &pstCB);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    *pullTotal = pstCB->ullLastTotal;
    *pullNow = pstCB->ullLastNow;
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

/* ---- transfer options ---- */

uint32_t http_SetCurlAuthInfo(HttpSessionCB *pstCB)
{
    HTTP_LOG_ENTER();
    if (pstCB->enAuthMode != 0) {
        // Mode 3 lets libcurl choose among all its schemes. Other values go through as libcurl's
        // bit mask, where 1 is Basic and 2 is Digest.
        unsigned long ulAuth = (pstCB->enAuthMode == 3) ? CURLAUTH_ANY : (unsigned long)pstCB->enAuthMode;
        (void)http_SetOpt(pstCB->pEasyCurl, CURLOPT_HTTPAUTH, ulAuth, "CURLOPT_HTTPAUTH  fail!");
        (void)http_SetOpt(pstCB->pEasyCurl, CURLOPT_USERNAME, pstCB->pcAuthUser, "CURLOPT_USERNAME  fail!");
        (void)http_SetOpt(pstCB->pEasyCurl, CURLOPT_PASSWORD, pstCB->pcAuthPwd, "CURLOPT_PASSWORD  fail!");
    }
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

// Builds the entry that makes libcurl connect to the reverse proxy while URL and Host header keep
// the origin. It depends on the final host and TLS mode and has to run before
// http_SetCurlReverseProxyInfo.
uint32_t http_SetConnectInfo(HttpSessionCB *pstCB)
{
    HTTP_LOG_ENTER();
    if (pstCB->pcReverseProxyIp == NULL || pstCB->pcReverseProxyIp[0] == '\0') {
        HTTP_LOG_LEAVE();
        return HTTP_ERR_PARAM;
    }
    char acProxyPort[16] = {0};
    if (KWOS_IntToStr((int32_t)pstCB->uiReverseProxyPort, acProxyPort) == 0) {
        HTTP_LOG(2, "ProxyPort is null ");
        return HTTP_ERR_PARAM;
    }
    // libcurl's form is HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT; without
    // the port field a URL without port would never match.
    char acAuthority[HTTP_AUTHORITY_LEN] = {0};
    char acHost[HTTP_AUTHORITY_LEN] = {0};
    char acPort[HTTP_AUTHORITY_LEN] = {0};
    http_GetUsedAuthority(pstCB, acAuthority, sizeof(acAuthority));
    http_SplitHostPort(acAuthority, acHost, sizeof(acHost), acPort, sizeof(acPort));
    // The entry matches only if its port equals the one the URL implies, so the default port of
    // the scheme is filled in.
    if (acPort[0] == '\0') {
        (void)snprintf(acPort, sizeof(acPort), "%s", (pstCB->uiTlsMode != 0) ? "443" : "80");
    }
    // The parts of the entry are separated by colons, so an IPv6 address needs brackets; one that
    // already has them is left as it is.
    bool bBareIpv6 = strchr(pstCB->pcReverseProxyIp, ':') != NULL && pstCB->pcReverseProxyIp[0] != '[';
    // The pointer is cleared at once, so a failure further down leaves no entry and
    // http_SetCurlReverseProxyInfo stops the request.
    if (pstCB->pstConnectTo != NULL) {
        curl_slist_free_all(pstCB->pstConnectTo);
        pstCB->pstConnectTo = NULL;
    }
    // sized from its parts: an entry cut short would send the request
    // straight to the origin
    size_t ulLen = strlen(acHost) + strlen(acPort) + strlen(pstCB->pcReverseProxyIp) + strlen(acProxyPort) + 6;
    char *pcConnect = (char *)calloc(1, ulLen);
    if (pcConnect == NULL) {
        HTTP_LOG(0, "malloc failed!!!");
        return HTTP_ERR_MEMORY;
    }
    if (sprintf_s(pcConnect, ulLen, "%s:%s:%s%s%s:%s", acHost, acPort, bBareIpv6 ? "[" : "",
                  pstCB->pcReverseProxyIp, bBareIpv6 ? "]" : "", acProxyPort) < 0) {
        HTTP_LOG(0, "secure func return err:%u", 1u);
        free(pcConnect);
        return HTTP_ERR_MEMORY;
    }
    HTTP_LOG(2, "strConnect param: %s", pcConnect);
    // curl_slist_append copies the text, so it can be freed. The block owns the list.
    pstCB->pstConnectTo = curl_slist_append(NULL, pcConnect);
    free(pcConnect);
    if (pstCB->pstConnectTo == NULL) {
        HTTP_LOG(0, "curl_slist_append fail!");
        return HTTP_ERR_MEMORY;
    }
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

// Zero means not configured: the connect time then falls back to 60 seconds, and the total time
// and speed limits are not touched on the handle.
void http_SetCurlTimeOut(HttpSessionCB *pstCB)
{
    HTTP_LOG_ENTER();
    long lConnect = (pstCB->uiTryConnectTimeout != 0) ? (long)pstCB->uiTryConnectTimeout : 60L;
    // Connecting may not take longer than the whole transfer: with a total of 20 the default of 60
    // becomes 20. Without a total, a configured 90 stays 90.
    if (pstCB->uiTimeOut != 0 && (long)pstCB->uiTimeOut < lConnect) {
        lConnect = (long)pstCB->uiTimeOut;
    }
    (void)http_SetOpt(pstCB->pEasyCurl, CURLOPT_CONNECTTIMEOUT, lConnect, "CURLOPT_CONNECTTIMEOUT  fail!");
    if (pstCB->uiTimeOut != 0) {
        (void)http_SetOpt(pstCB->pEasyCurl, CURLOPT_TIMEOUT, (long)pstCB->uiTimeOut, "CURLOPT_TIMEOUT  fail!");
    }
    // Both values are needed, as libcurl gives up when the speed stays below the limit for this
    // many seconds.
    if (pstCB->uiLowSpeedLimit != 0 && pstCB->uiLowSpeedTime != 0) {
        (void)curl_easy_setopt(pstCB->pEasyCurl, CURLOPT_LOW_SPEED_LIMIT, (long)pstCB->uiLowSpeedLimit);
        (void)curl_easy_setopt(pstCB->pEasyCurl, CURLOPT_LOW_SPEED_TIME, (long)pstCB->uiLowSpeedTime);
    }
    HTTP_LOG_LEAVE();
}

uint32_t http_SetCurlProxyInfo(HttpSessionCB *pstCB)
{
    HTTP_LOG_ENTER();
    CURL *pstCurl = pstCB->pEasyCurl;
    // A flag of 5 or more switches the proxy off even if a host is stored.
    if (pstCB->uiProxyFlag >= 5 || pstCB->pcProxyHost == NULL || pstCB->pcProxyHost[0] == '\0') {
        // without a proxy libcurl must never take one from the environment
        (void)http_SetOpt(pstCurl, CURLOPT_PROXY, (const char *)NULL, "CURLOPT_PROXY  fail!");
        (void)http_SetOpt(pstCurl, CURLOPT_NOPROXY, "*", "CURLOPT_NOPROXY  fail!");
        if (pstCB->uiProxyFlag >= 5) {
            HTTP_LOG(2, "proxy is null, handle = %u", pstCB->uiHandle);
        }
        HTTP_LOG_LEAVE();
        return HTTP_OK;
    }
    char acSummary[256] = "set CURLPROXY_HTTP_1_0!";
    (void)http_SetOpt(pstCurl, CURLOPT_PROXY, pstCB->pcProxyHost, "CURLOPT_PROXY  fail!");
    (void)http_SetOpt(pstCurl, CURLOPT_PROXYTYPE, (long)CURLPROXY_HTTP_1_0, "CURLOPT_PROXYTYPE  fail!");
    uint32_t uiCopyErr = 0;
    // With credentials in use, a missing user or password is set as an empty text, so a reused
    // handle cannot keep the value of an earlier transfer.
    if (pstCB->uiProxyFlag != 0) {
        if (pstCB->pcProxyUser == NULL || pstCB->pcProxyUser[0] == '\0') {
            (void)http_SetOpt(pstCurl, CURLOPT_PROXYUSERNAME, "", "CURLOPT_PROXYUSERNAME NULL!");
            (void)strcat_s(acSummary, sizeof(acSummary), ", proxy username is null");
        } else {
            (void)http_SetOpt(pstCurl, CURLOPT_PROXYUSERNAME, pstCB->pcProxyUser, "CURLOPT_PROXYUSERNAME fail!");
        }
        if (pstCB->pucProxyPwdCipher == NULL || pstCB->uiProxyPwdCipherLen == 0) {
            (void)http_SetOpt(pstCurl, CURLOPT_PROXYPASSWORD, "", "CURLOPT_PROXYPD NULL!");
            (void)strcat_s(acSummary, sizeof(acSummary), ", proxy pwd is null");
        } else {
            // The password is in the clear only in these local buffers and in libcurl's own copy.
            // The locals are wiped before the result is judged, so the failure return is covered
            // too.
            unsigned char aucCipher[HTTP_PROXY_PWD_CIPHER_LEN] = {0};
            unsigned char aucKey[HTTP_PROXY_PWD_KEY_LEN] = {0};
            unsigned char aucIv[HTTP_PROXY_PWD_IV_LEN] = {0};
            unsigned char aucPlain[HTTP_PROXY_PWD_CIPHER_LEN] = {0};
            uint32_t uiCipherLen = pstCB->uiProxyPwdCipherLen;
            if (uiCipherLen > HTTP_PROXY_PWD_CIPHER_LEN) {
                uiCipherLen = 0;  // a length past the buffer cannot be decrypted
            }
            // One byte is held back for the NUL, since libcurl takes the password as a C string.
            uint32_t uiPlainLen = HTTP_PROXY_PWD_CIPHER_LEN - 1;
            uiCopyErr += (uint32_t)memcpy_s(aucCipher, sizeof(aucCipher), pstCB->pucProxyPwdCipher, uiCipherLen);
            uiCopyErr += (uint32_t)memcpy_s(aucKey, sizeof(aucKey), pstCB->aucProxyPwdKey, sizeof(aucKey));
            uiCopyErr += (uint32_t)memcpy_s(aucIv, sizeof(aucIv), pstCB->aucProxyPwdIv, sizeof(aucIv));
            // A length that was set to 0 skips decryption and counts as failed, so it takes the
            // same way out as a real decryption error.
            uint32_t uiDec = (uiCipherLen == 0) ? 1u
                                                : http_decrypt_buf(aucCipher, uiCipherLen, aucKey, sizeof(aucKey),
                                                                   aucIv, sizeof(aucIv), aucPlain, &uiPlainLen,
                                                                   HTTP_PROXY_PWD_CIPHER_LEN - 1);
            if (uiDec == 0 && uiPlainLen < sizeof(aucPlain)) {
                aucPlain[uiPlainLen] = '\0';
                (void)http_SetOpt(pstCurl, CURLOPT_PROXYPASSWORD, (const char *)aucPlain,
                                  "CURLOPT_PROXYPASSWORD fail!");
            }
            http_Wipe(aucPlain, sizeof(aucPlain));
            http_Wipe(aucCipher, sizeof(aucCipher));
            http_Wipe(aucKey, sizeof(aucKey));
            http_Wipe(aucIv, sizeof(aucIv));
            if (uiDec != 0) {
                // Never send the request with a wrong or empty password.
                HTTP_LOG(0, "Decrypt failed: %u. handle=%u", uiDec, pstCB->uiHandle);
                HTTP_LOG_LEAVE();
                return HTTP_ERR_FAILED;
            }
        }
    }
    (void)http_SetOpt(pstCurl, CURLOPT_PROXYPORT, (long)pstCB->uiProxyPort, "CURLOPT_PROXYPORT  fail!");
    // Read afresh for each set-up, so a fallback to Basic in one session applies to the transfers
    // of other sessions as well.
    http_update_curl_proxy_auth_mode(pstCB);
    (void)http_SetOpt(pstCurl, CURLOPT_USERAGENT, HTTP_PROXY_USER_AGENT, "CURLOPT_USERAGENT  fail!");
    if (uiCopyErr != 0) {
        HTTP_LOG(0, "secure func return err:%u", uiCopyErr);
    }
    HTTP_LOG(2, "%s, handle = %u", acSummary, pstCB->uiHandle);
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

uint32_t http_SetCurlReverseProxyInfo(HttpSessionCB *pstCB)
{
    HTTP_LOG_ENTER();
    // http_SetConnectInfo clears the list before it builds a new one, so NULL here also covers a
    // build that failed.
    if (pstCB->pstConnectTo == NULL) {
        // a configured reverse proxy without its entry would send the
        // request straight to the origin
        HTTP_LOG(0, "reverse proxy entry missing, handle=%u", pstCB->uiHandle);
        HTTP_LOG_LEAVE();
        return HTTP_ERR_MEMORY;
    }
    // libcurl does not copy this list, so pstConnectTo must stay allocated until the transfer is
    // over.
    CURLcode enRes = curl_easy_setopt(pstCB->pEasyCurl, CURLOPT_CONNECT_TO, pstCB->pstConnectTo);
    HTTP_LOG(2, "curl_easy_setopt CURLOPT_CONNECT_TO %d handle=%u!", (int)enRes, pstCB->uiHandle);
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

void http_update_curl_proxy_auth_mode(HttpSessionCB *pstCB)
{
    if (pstCB == NULL) {
        HTTP_LOG(0, "pstHttpSessionCB is null");
        return;
    }
    // Only the value 1 selects Basic; anything else, the initial 4 included, selects NTLM.
    unsigned long ulAuth = (g_proxyAuthMode.load() == HTTP_PROXY_AUTH_BASIC) ? CURLAUTH_BASIC : CURLAUTH_NTLM;
    (void)http_SetOpt(pstCB->pEasyCurl, CURLOPT_PROXYAUTH, ulAuth, "CURLOPT_PROXYAUTH  fail!");
}

// Writes the current mode to the global configuration, so it must run after the change and not
// before.
void http_update_proxy_auth_cfg(void)
{
    (void)YomSetGlobalInt32Cfg(CFG_ID_PROXY_AUTH_MODE, (int32_t)g_proxyAuthMode.load());
}

// Switches proxy authentication from NTLM to Basic for the whole process, then records the mode
// and updates this handle. The exchange comes first because both later calls read the shared
// value.
void http_ProxyAuthFallback(HttpSessionCB *pstCB)
{
    // The exchange acts only if the mode is still 4, so a mode another thread has set meanwhile is
    // not overwritten.
    uint32_t uiNtlm = 4;
    (void)g_proxyAuthMode.compare_exchange_strong(uiNtlm, HTTP_PROXY_AUTH_BASIC);
    http_update_proxy_auth_cfg();
    http_update_curl_proxy_auth_mode(pstCB);
    HTTP_LOG(2, "http_CurlEasyPeform_retry. res: CURLE_EXTERN_AUTH_TYPE_ERROR");
}

// Tells whether a 407 was the configured proxy's answer to the CONNECT. It asks the easy handle
// about its last transfer, so it has to run before the handle is used again.
uint32_t http_IsProxyOwn407(const HttpSessionCB *pstCB)
{
    if (pstCB->stRspData.ulStatusCode != 407 || pstCB->uiProxyFlag >= 5 || pstCB->pcProxyHost == NULL ||
        pstCB->pcProxyHost[0] == '\0') {
        return 0;
    }
    // Only the answer to our CONNECT is the proxy's own: any other 407 came
    // from the origin, through the tunnel or through a forwarding proxy.
    long lConnectCode = 0;
    // A 407 that the origin sent through an open tunnel comes with a CONNECT code of 200, and a
    // request without a tunnel has code 0; both answer 0 here.
    if (curl_easy_getinfo(pstCB->pEasyCurl, CURLINFO_HTTP_CONNECTCODE, &lConnectCode) != CURLE_OK ||
        lConnectCode != 407) {
        return 0;
    }
    return 1;
}

// Decides whether a fallback to Basic can help: the 407 must be the proxy's own and the proxy must
// offer Basic. Otherwise a second try would only repeat the refusal.
uint32_t http_IsProxyBasic407(const HttpSessionCB *pstCB)
{
    if (http_IsProxyOwn407(pstCB) == 0) {
        HTTP_LOG(1, "407 not from the proxy, no fallback, handle=%u", pstCB->uiHandle);
        return 0;
    }
    // libcurl reports the offered schemes as a bit mask, so the Basic bit is tested and not the
    // whole value.
    long lAvail = 0;
    if (curl_easy_getinfo(pstCB->pEasyCurl, CURLINFO_PROXYAUTH_AVAIL, &lAvail) != CURLE_OK ||
        ((unsigned long)lAvail & CURLAUTH_BASIC) == 0) {
        HTTP_LOG(1, "proxy offers no Basic (%ld), no fallback, handle=%u", lAvail, pstCB->uiHandle);
        return 0;
    }
    return 1;
}

void http_SetCurlWireOptions(HttpSessionCB *pstCB)
{
    http_ApplyOptStep(pstCB, HTTP_OPTS_WIRE);
}

void http_SetCurlTransferGuards(HttpSessionCB *pstCB)
{
    pstCB->bCancelled = 0;
    pstCB->ullLastTotal = 0;
    pstCB->ullLastNow = pstCB->ullPresentLength;
    http_ApplyOptStep(pstCB, HTTP_OPTS_GUARDS);
}

// The one test that the socket and progress callbacks share. It reads state that other threads
// change, so the caller holds the session mutex. A missing block counts as a reason to stop.
uint32_t http_SessionCBShouldAbort(const HttpSessionCB *pstCB)
{
    if (pstCB == NULL) {
        return 1;
    }
    if (g_httpInitStatus.load() == HTTP_INIT_STATUS_UNINITIALISING) {
        return 1;
    }
    return (pstCB->enState == EN_HTTP_SESSION_RELEASEREQ || pstCB->bCancelled != 0) ? 1u : 0u;
}

// Maps libcurl's result to the library's code: 0 stays 0 and a failure becomes 100 plus the code,
// so CURLE_COULDNT_CONNECT, 7, turns into 107.
uint32_t http_TransferResultCode(const HttpSessionCB *pstCB, CURLcode enRes)
{
    // Success is tested first, so a cancel that came too late to stop the transfer does not turn
    // it into a failure.
    if (enRes == CURLE_OK) {
        return HTTP_OK;
    }
    // An aborted transfer may end with different libcurl codes depending on where it stopped. A
    // cancel is reported evenly as a timeout, 100 + 28 = 128.
    if (pstCB != NULL && pstCB->bCancelled != 0) {
        return HTTP_ERR_CURL_BASE + (uint32_t)CURLE_OPERATION_TIMEDOUT;
    }
    // A proxy that refuses the CONNECT with 407 shows up in libcurl as a receive error, so the
    // code alone cannot tell it from a broken connection.
    if (enRes == CURLE_RECV_ERROR && pstCB != NULL && http_IsProxyOwn407(pstCB) != 0) {
        return HTTP_ERR_PROXY_AUTH;
    }
    return HTTP_ERR_CURL_BASE + (uint32_t)enRes;
}

void http_SetCurlRspCallbacks(HttpSessionCB *pstCB)
{
    http_ApplyOptStep(pstCB, HTTP_OPTS_RSP);
}
