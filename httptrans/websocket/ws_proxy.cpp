/* Proxy forms, limits and the change test of the WebSocket types. */
#include "ws_proxy.h"

#include "httptrans/yom_http_secret.h"

#include <cstring>
#include <string>

namespace {

// Yields uiSize itself when the field holds no NUL, so a field filled to its last byte is never
// read past its end.
size_t FieldLen(const char *pcField, size_t uiSize)
{
    return strnlen(pcField, uiSize);
}

// A length equal to the whole field means that no NUL was found inside it.
bool Terminated(const char *pcField, size_t uiSize)
{
    return FieldLen(pcField, uiSize) < uiSize;
}

// Counts by repeated division, with 0 counting as one digit: 8080 goes to 808, 80 and 8, three
// divisions, so 4.
size_t DecimalDigits(uint32_t uiValue)
{
    size_t uiDigits = 1;
    while (uiValue >= 10) {
        uiValue /= 10;
        ++uiDigits;
    }
    return uiDigits;
}

/* An address libwebsockets reads back as given: no ':' and no leading '[',
 * or one bracketed IPv6 literal "[...]" with no bracket inside. */
bool AddressReadsBack(const char *pcIp)
{
    size_t uiLen = std::strlen(pcIp);
    if (pcIp[0] != '[') {
        return std::strchr(pcIp, ':') == nullptr;
    }
    // The first ']' must also be the last character: "[::1]" passes, while "[::1]:80" fails
    // because text follows the bracket. The minimum of three refuses "[]".
    return uiLen >= 3 && pcIp[uiLen - 1] == ']' && std::strchr(pcIp, ']') == pcIp + uiLen - 1 &&
           std::strchr(pcIp + 1, '[') == nullptr;
}

/* Texts of two fields equal up to their NULs. */
bool SameText(const char *pcA, const char *pcB, size_t uiSize)
{
    // Lengths are compared first, so memcmp runs only over bytes that both texts have.
    size_t uiLenA = FieldLen(pcA, uiSize);
    return uiLenA == FieldLen(pcB, uiSize) && std::memcmp(pcA, pcB, uiLenA) == 0;
}

} // namespace

// Looks only at the first byte of the address and of the user name. A password without a user name
// does not affect the choice, and the port is not consulted. WsProxy_Refusal, WsProxy_VhostText
// and WSClinet_ChangeProxyParam take their form from here, so the form that is checked is the form
// that is sent.
WsProxyCase WsProxy_Case(const tagHTTP_S_PROXY_PARAM *pstProxy, uint32_t uiMode)
{
    if (pstProxy->ip[0] == '\0') {
        return WS_PROXY_NONE;
    }
    if (pstProxy->username[0] == '\0' && uiMode == WS_PROXY_CONNECT_MODE) {
        return WS_PROXY_CONNECT_ROUTINE;
    }
    // Also reached with an empty user name when the mode is not 4; the text is then
    // "user:password@address:port" with nothing before the first ':'.
    return WS_PROXY_CREDENTIALS;
}

const char *WsProxy_Refusal(const tagHTTP_S_PROXY_PARAM *pstProxy, uint32_t uiMode)
{
    // Must stay the first test: the strchr and strlen calls below, and the "%s" formats of the
    // functions that build the proxy text, run until they meet a NUL.
    if (!Terminated(pstProxy->ip, sizeof(pstProxy->ip)) ||
        !Terminated(pstProxy->username, sizeof(pstProxy->username)) ||
        !Terminated(pstProxy->password, sizeof(pstProxy->password))) {
        return "a proxy field has no terminator";
    }
    WsProxyCase enCase = WsProxy_Case(pstProxy, uiMode);
    // Without an address nothing else of the record is used, so a leftover port or user name is no
    // reason to refuse it.
    if (enCase == WS_PROXY_NONE) {
        return nullptr;
    }
    // In the credentials form '@' divides the credentials from the address, so one inside the
    // address would blur that border.
    if (std::strchr(pstProxy->ip, '@') != nullptr) {
        return "the proxy address holds '@'";
    }
    /* libwebsockets ends the address at its first ':' (outside one pair of
     * IPv6 brackets) and reads the port after it: such an address would
     * reach a different host and port, or none and go direct. */
    if (!AddressReadsBack(pstProxy->ip)) {
        return "the proxy address holds ':' or brackets outside an IPv6 literal";
    }
    /* libwebsockets takes a port of 0 for "no proxy": it would go direct. */
    if (pstProxy->port == 0 || pstProxy->port > 65535) {
        return "the proxy port is not 1 to 65535";
    }
    // The 1 is the ':' before the port. With port 8080 an address of 122 characters gives 122 + 1
    // + 4 = 127 and passes; one of 123 is refused.
    if (FieldLen(pstProxy->ip, sizeof(pstProxy->ip)) + 1 + DecimalDigits(pstProxy->port) > WS_PROXY_HOST_MAX) {
        return "the proxy address is longer than libwebsockets keeps";
    }
    if (enCase == WS_PROXY_CREDENTIALS) {
        size_t uiUser = FieldLen(pstProxy->username, sizeof(pstProxy->username));
        size_t uiPass = FieldLen(pstProxy->password, sizeof(pstProxy->password));
        size_t uiAuth = uiUser + 1 + uiPass;
        // Also guards the copies below: at most 95 bytes go into the 96 of acAuth, so the text
        // keeps its terminator.
        if (uiAuth > WS_PROXY_AUTH_MAX) {
            return "the proxy credentials are longer than libwebsockets takes";
        }
        /* The Base64 form must fit libwebsockets' token buffer: ask its own
         * encoder, on a wiped copy. */
        char acAuth[WS_PROXY_AUTH_MAX + 1] = {0};
        // The length test above is not enough for this buffer. Base64 turns 93 bytes into 124
        // characters, which fit with a terminator, but 94 or 95 bytes into 128, which leave no
        // room for one.
        char acToken[WS_PROXY_AUTH_TOKEN_LEN] = {0};
        std::memcpy(acAuth, pstProxy->username, uiUser);
        acAuth[uiUser] = ':';
        std::memcpy(acAuth + uiUser + 1, pstProxy->password, uiPass);
        if (std::strncmp(acAuth, "http://", 7) == 0) {
            (void)memset_s(acAuth, sizeof(acAuth), 0, sizeof(acAuth));
            return "the proxy credentials begin with \"http://\", which libwebsockets drops";
        }
        // The result is kept in iRet so that both copies are wiped before either outcome returns.
        int iRet = lws_b64_encode_string(acAuth, static_cast<int>(uiAuth), acToken, sizeof(acToken));
        (void)memset_s(acAuth, sizeof(acAuth), 0, sizeof(acAuth));
        (void)memset_s(acToken, sizeof(acToken), 0, sizeof(acToken));
        if (iRet < 0) {
            return "the encoded proxy credentials are longer than libwebsockets takes";
        }
    }
    return nullptr;
}

WsProxyCase WsProxy_VhostText(const tagHTTP_S_PROXY_PARAM *pstProxy, uint32_t uiMode, const char *pcRelayText,
                              char *pcBuf, size_t uiSize)
{
    (void)memset_s(pcBuf, uiSize, 0, uiSize);
    WsProxyCase enCase = WsProxy_Case(pstProxy, uiMode);
    int iRet = 0;
    switch (enCase) {
        case WS_PROXY_NONE: iRet = sprintf_s(pcBuf, uiSize, ":0"); break;
        case WS_PROXY_CONNECT_ROUTINE:
            iRet = pcRelayText != nullptr ? sprintf_s(pcBuf, uiSize, "%s", pcRelayText) : -1;
            break;
        case WS_PROXY_CREDENTIALS:
            iRet = sprintf_s(pcBuf, uiSize, "%s:%s@%s:%u", pstProxy->username, pstProxy->password, pstProxy->ip,
                             pstProxy->port);
            break;
    }
    if (iRet < 0) {
        WSL_LOG_AS("yom_websocket_set_create_info", YOM_LOG_ERROR, "secure func return err:%d", iRet);
    }
    return enCase;
}

void WSClinet_ChangeProxyParam(lws_context_creation_info *pstInfo, const tagHTTP_S_PROXY_PARAM *pstProxy,
                               uint32_t uiMode, const char *pcRelayText, char *pcBuf, size_t uiSize)
{
    (void)memset_s(pcBuf, uiSize, 0, uiSize);
    pstInfo->http_proxy_address = "";
    pstInfo->http_proxy_port = 0;
    switch (WsProxy_Case(pstProxy, uiMode)) {
        case WS_PROXY_NONE: break;
        case WS_PROXY_CONNECT_ROUTINE:
            if (pcRelayText == nullptr) {
                break;
            }
            if (strcpy_s(pcBuf, uiSize, pcRelayText) != 0) {
                WSL_LOG(YOM_LOG_ERROR, "secure func return err:%d", -1);
            }
            pstInfo->http_proxy_address = pcBuf;
            break;
        case WS_PROXY_CREDENTIALS: {
            int iRet = sprintf_s(pcBuf, uiSize, "%s:%s@%s:%u", pstProxy->username, pstProxy->password, pstProxy->ip,
                                 pstProxy->port);
            if (iRet < 0) {
                WSL_LOG(YOM_LOG_ERROR, "secure func return err:%d", iRet);
            }
            pstInfo->http_proxy_address = pcBuf;
            break;
        }
    }
}

/* Registers the type with the relay; its text into pcText. */
static bool RegisterType(const WsRelayType &stRelay, char *pcText, size_t uiSize)
{
    if (WsRelay_Register(stRelay.uiAdapter, stRelay.iType, stRelay.pstStored, stRelay.uiLwsWaitSec, pcText, uiSize) !=
        0) {
        return false;
    }
    *stRelay.pbRelay = 1;
    return true;
}

/* Drops the type's registration (the relay's threads are joined later). */
static void ReleaseType(const WsRelayType &stRelay)
{
    if (*stRelay.pbRelay != 0) {
        WsRelay_Release(stRelay.uiAdapter, stRelay.iType);
        *stRelay.pbRelay = 0;
    }
}

bool WsProxy_CreationFields(lws_context_creation_info *pstInfo, const tagHTTP_S_PROXY_PARAM *pstProxy,
                            uint32_t uiMode, const WsRelayType &stRelay, char *pcBuf, size_t uiSize)
{
    char acRelay[WS_RELAY_TEXT_LEN] = {0};
    bool bOk = WsProxy_Case(pstProxy, uiMode) != WS_PROXY_CONNECT_ROUTINE || RegisterType(stRelay, acRelay, sizeof(acRelay));
    WSClinet_ChangeProxyParam(pstInfo, pstProxy, uiMode, bOk ? acRelay : nullptr, pcBuf, uiSize);
    (void)memset_s(acRelay, sizeof(acRelay), 0, sizeof(acRelay));
    return bOk;
}

int WsProxy_ApplyToVhost(struct lws_vhost *pstVhost, const tagHTTP_S_PROXY_PARAM *pstProxy, uint32_t uiMode,
                         const WsRelayType &stRelay, bool *pbRelayFailed)
{
    *pbRelayFailed = false;
    if (pstVhost == nullptr) {
        return -1;
    }
    char acRelay[WS_RELAY_TEXT_LEN] = {0};
    if (WsProxy_Case(pstProxy, uiMode) == WS_PROXY_CONNECT_ROUTINE) {
        if (*stRelay.pbRelay != 0) {
            /* The vhost keeps the relay and its credentials. */
            return WsRelay_SetProxy(stRelay.uiAdapter, stRelay.iType, stRelay.pstStored) == 0 ? 0 : -1;
        }
        if (!RegisterType(stRelay, acRelay, sizeof(acRelay))) {
            *pbRelayFailed = true;
            return -1;
        }
    }
    char acText[WS_PROXY_TEXT_LEN];
    WsProxyCase enCase = WsProxy_VhostText(pstProxy, uiMode, acRelay, acText, sizeof(acText));
    int iRet = lws_set_proxy(pstVhost, acText);
    (void)memset_s(acText, sizeof(acText), 0, sizeof(acText));
    (void)memset_s(acRelay, sizeof(acRelay), 0, sizeof(acRelay));
    if (enCase == WS_PROXY_CONNECT_ROUTINE && iRet != 0) {
        /* The vhost kept its proxy; the relay is not what it uses. */
        ReleaseType(stRelay);
        *pbRelayFailed = true;
    } else if (enCase != WS_PROXY_CONNECT_ROUTINE) {
        /* Out of the form: the credentials, or no proxy, as given. */
        ReleaseType(stRelay);
    }
    return iRet;
}

uint32_t WsProxy_Decrypt(const tagHTTP_S_ENCRYPTED_PROXY_PARAM *pstStored, tagHTTP_S_PROXY_PARAM *pstPlain)
{
    (void)memset_s(pstPlain, sizeof(*pstPlain), 0, sizeof(*pstPlain));
    // The cipher length decides, not the address: address, user name and port are copied as they
    // are, and the password stays empty from the zeroing above. Each copy is limited to one byte
    // less than its source field, so a field without a NUL is cut, not overrun.
    if (pstStored->password.uiCipherLen == 0) {
        /* Never encrypted: the all-zero record of "no proxy yet". */
        (void)strncpy_s(pstPlain->ip, sizeof(pstPlain->ip), pstStored->ip, strnlen(pstStored->ip, sizeof(pstStored->ip) - 1));
        (void)strncpy_s(pstPlain->username, sizeof(pstPlain->username), pstStored->username,
                        strnlen(pstStored->username, sizeof(pstStored->username) - 1));
        pstPlain->port = pstStored->port;
        return 0;
    }
    return yom_http_decrypt_proxy_param(pstStored, pstPlain);
}

bool WsProxy_SameAs(const tagHTTP_S_ENCRYPTED_PROXY_PARAM *pstStored, const tagHTTP_S_PROXY_PARAM *pstProxy)
{
    tagHTTP_S_PROXY_PARAM stPlain;
    // A record that cannot be decrypted counts as different, so WsProxy_StoreInObject then
    // replaces it. The && chain stops at the first difference, but the wipe below runs in either
    // case.
    bool bSame = WsProxy_Decrypt(pstStored, &stPlain) == 0 && SameText(stPlain.ip, pstProxy->ip, sizeof(stPlain.ip)) &&
                 stPlain.port == pstProxy->port &&
                 SameText(stPlain.username, pstProxy->username, sizeof(stPlain.username)) &&
                 SameText(stPlain.password, pstProxy->password, sizeof(stPlain.password));
    WsProxy_Wipe(&stPlain);
    return bSame;
}

void WsProxy_StoreInObject(tagHTTP_S_ENCRYPTED_PROXY_PARAM *pstStored, uint32_t *puiAuthMode,
                           const tagHTTP_S_PROXY_PARAM *pstProxy, uint32_t uiMode)
{
    // Record and mode are compared separately: a change of mode alone updates *puiAuthMode and
    // leaves the encrypted record untouched.
    if (!WsProxy_SameAs(pstStored, pstProxy)) {
        WSL_LOG_AS("yom_websocket_set_create_info", YOM_LOG_INFO, "proxy changed, wss init");
        (void)yom_http_encrypt_proxy_param(pstProxy, pstStored);
        WSL_LOG_AS("yom_websocket_set_create_info", YOM_LOG_INFO, "address: %s, port: %d",
                   LogStream::FilterWord(pstStored->ip, YOM_MASK_PROXY).c_str(), static_cast<int>(pstStored->port));
    }
    if (uiMode != *puiAuthMode) {
        WSL_LOG_AS("yom_websocket_set_create_info", YOM_LOG_INFO, "authMode changed, from (%d) to (%d)",
                   static_cast<int>(*puiAuthMode), static_cast<int>(uiMode));
        *puiAuthMode = uiMode;
    }
}

int WsProxy_ApplyToNamedVhost(lws_context *pstContext, const char *pcName, const tagHTTP_S_PROXY_PARAM *pstProxy,
                              uint32_t uiMode, const WsRelayType &stRelay, bool *pbRelayFailed)
{
    struct lws_vhost *pstVhost = pstContext != nullptr ? lws_get_vhost_by_name(pstContext, pcName) : nullptr;
    int iRet = -1;
    *pbRelayFailed = false;
    if (pstVhost != nullptr) {
        WSL_LOG_AS("yom_websocket_set_create_info", YOM_LOG_INFO, "name[%s] get vhost", pcName);
        iRet = WsProxy_ApplyToVhost(pstVhost, pstProxy, uiMode, stRelay, pbRelayFailed);
    }
    WSL_LOG_AS("yom_websocket_set_create_info", YOM_LOG_INFO, "setProxyRet = %d, address = %s, port = %d", iRet,
               LogStream::FilterWord(pstProxy->ip, YOM_MASK_PROXY).c_str(), static_cast<int>(pstProxy->port));
    return iRet;
}

uint32_t WsProxy_SetRelayTarget(tagWS_LINK_INFO *pstLink, uint32_t uiAdapter, uint32_t bRelay, uint32_t uiPort)
{
    if (bRelay == 0) {
        return 0;
    }
    if (WsRelay_SetTarget(uiAdapter, pstLink->wssType, pstLink->acServer, uiPort) != 0) {
        WSL_LOG(YOM_LOG_ERROR, "relay refused the target of linkid:%u", pstLink->uiLinkId);
        return 1;
    }
    pstLink->uiRelayPort = uiPort;
    return 0;
}

void WsProxy_ClearRelayTarget(tagWS_LINK_INFO *pstLink, uint32_t uiAdapter)
{
    if (pstLink->uiRelayPort != 0) {
        WsRelay_ClearTarget(uiAdapter, pstLink->wssType, pstLink->acServer, pstLink->uiRelayPort);
        pstLink->uiRelayPort = 0;
    }
}

void WsProxy_ForgetRelayTarget(tagWS_LINK_INFO *pstLink)
{
    pstLink->uiRelayPort = 0;
}

void WsProxy_JoinRelay(void)
{
    if (!WsService_OnServiceThread()) {
        WsRelay_Join();
    }
}

// Uses memset_s because a plain memset on a record that is not read again may be dropped by the
// optimizer. Whoever gets a plain record from WsProxy_Decrypt calls this when done with it.
void WsProxy_Wipe(tagHTTP_S_PROXY_PARAM *pstProxy)
{
    (void)memset_s(pstProxy, sizeof(*pstProxy), 0, sizeof(*pstProxy));
}
