// The WebSocket proxy forms and limits: proxy records and authentication
// modes from the input go through the limit check; a record it takes must
// come out of both forms (the live vhost's text and the creation record's
// fields) so that libwebsockets reads back the address, the port and the
// credentials that were given (the connect-routine form: the relay's text
// as it was given), and libwebsockets' own lws_set_proxy on a vhost of the
// target's own must take the text. A record it refuses must carry a reason.
//
// Input: mode byte, four port bytes, then ip, username and password each as
// a length byte (255: the whole field without a terminator) and its bytes.
#include "ws_proxy.h"

#include <libwebsockets.h>

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

[[noreturn]] void Fail()
{
    __builtin_trap();
}

void Check(bool bOk)
{
    if (!bOk) {
        Fail();
    }
}

// A relay's text of the form the relay writes.
const char kRelayText[] = "AbCdEfGh01234567:AbCdEfGh01234567AbCdEfGh01234567@127.0.0.1:40000";

lws_context *g_pstContext = nullptr;
lws_vhost *g_pstVhost = nullptr;

const lws_protocols kProtocols[] = {
    {"yom_service_protocol", nullptr, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// What libwebsockets makes of a proxy text (its parse of lws_set_proxy,
// IPv6 brackets included): the credentials before the last '@', the
// address up to the first ':' after it, the port after that ':'.
struct Parsed {
    bool bOk = true;
    std::string strAuth;
    std::string strAddress;
    bool bPort = false;
    unsigned long ulPort = 0;
};

Parsed ParseAsLws(std::string strText)
{
    Parsed st;
    if (strText.compare(0, 7, "http://") == 0) {
        strText.erase(0, 7);
    }
    size_t uiAt = strText.rfind('@');
    if (uiAt != std::string::npos) {
        st.strAuth = strText.substr(0, uiAt);
        strText.erase(0, uiAt + 1);
    }
    size_t uiFrom = 0;
    if (!strText.empty() && strText[0] == '[') {
        size_t uiClose = strText.find(']');
        if (uiClose == std::string::npos) {
            st.bOk = false;
            return st;
        }
        st.strAddress = strText.substr(1, uiClose - 1);
        uiFrom = uiClose + 1;
    }
    size_t uiColon = strText.find(':', uiFrom);
    if (uiFrom == 0) {
        st.strAddress = strText.substr(0, uiColon);
    }
    if (uiColon != std::string::npos) {
        st.bPort = true;
        st.ulPort = strtoul(strText.c_str() + uiColon + 1, nullptr, 10);
    }
    return st;
}

// The address as libwebsockets is meant to read it: brackets of an IPv6
// address dropped.
std::string MeantAddress(const char *pcIp)
{
    std::string strIp = pcIp;
    if (strIp.size() >= 2 && strIp.front() == '[' && strIp.back() == ']') {
        return strIp.substr(1, strIp.size() - 2);
    }
    return strIp;
}

void Field(const uint8_t *data, size_t size, size_t *puiPos, char *pcField, size_t uiSize)
{
    uint8_t uiLen = *puiPos < size ? data[(*puiPos)++] : 0;
    size_t uiWant = uiLen == 255 ? uiSize : (uiLen < uiSize ? uiLen : uiSize - 1);
    for (size_t k = 0; k < uiWant; ++k) {
        pcField[k] = static_cast<char>(*puiPos < size ? data[(*puiPos)++] : 'p');
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    lws_set_log_level(0, nullptr);
    lws_context_creation_info stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    stInfo.port = CONTEXT_PORT_NO_LISTEN;
    stInfo.protocols = kProtocols;
    stInfo.gid = -1;
    stInfo.uid = -1;
    stInfo.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
    stInfo.http_proxy_address = "";
    g_pstContext = lws_create_context(&stInfo);
    if (g_pstContext == nullptr) {
        abort();
    }
    stInfo.vhost_name = "WSS_PVX";
    g_pstVhost = lws_create_vhost(g_pstContext, &stInfo);
    if (g_pstVhost == nullptr) {
        abort();
    }
    (void)atexit([] { lws_context_destroy(g_pstContext); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5) {
        return 0;
    }
    tagHTTP_S_PROXY_PARAM stProxy;
    memset(&stProxy, 0, sizeof(stProxy));
    static const uint32_t kModes[] = {0, 1, 2, 3, 4, 5, 0xFFFFFFFFu};
    uint32_t uiMode = kModes[data[0] % 7];
    memcpy(&stProxy.port, data + 1, 4);
    if ((data[0] & 0x80u) == 0) {
        stProxy.port %= 70000u; // mostly ports near the valid range
    }
    size_t uiPos = 5;
    Field(data, size, &uiPos, stProxy.ip, sizeof(stProxy.ip));
    Field(data, size, &uiPos, stProxy.username, sizeof(stProxy.username));
    Field(data, size, &uiPos, stProxy.password, sizeof(stProxy.password));

    const char *pcRefusal = WsProxy_Refusal(&stProxy, uiMode);
    if (pcRefusal != nullptr) {
        Check(pcRefusal[0] != '\0');
        return 0;
    }
    // Taken: every field is terminated.
    Check(memchr(stProxy.ip, '\0', sizeof(stProxy.ip)) != nullptr);
    Check(memchr(stProxy.username, '\0', sizeof(stProxy.username)) != nullptr);
    Check(memchr(stProxy.password, '\0', sizeof(stProxy.password)) != nullptr);
    WsProxyCase enCase = WsProxy_Case(&stProxy, uiMode);

    // The live form.
    char acText[WS_PROXY_TEXT_LEN];
    Check(WsProxy_VhostText(&stProxy, uiMode, kRelayText, acText, sizeof(acText)) == enCase);
    Check(memchr(acText, '\0', sizeof(acText)) != nullptr);
    Parsed stLive = ParseAsLws(acText);
    Check(stLive.bOk);
    if (enCase == WS_PROXY_NONE) {
        Check(strcmp(acText, ":0") == 0);
    } else if (enCase == WS_PROXY_CONNECT_ROUTINE) {
        Check(strcmp(acText, kRelayText) == 0);
    } else {
        Check(stLive.strAddress == MeantAddress(stProxy.ip));
        Check(stLive.strAddress.size() < WS_PROXY_HOST_MAX + 1);
        Check(stLive.bPort && stLive.ulPort == stProxy.port);
        Check(stLive.strAuth == std::string(stProxy.username) + ":" + stProxy.password);
        Check(stLive.strAuth.size() <= WS_PROXY_AUTH_MAX);
    }
    Check(lws_set_proxy(g_pstVhost, acText) == 0);

    // The creation record's form: libwebsockets applies the address text
    // with the record's port as the default.
    lws_context_creation_info stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    char acBuf[WS_PROXY_TEXT_LEN];
    WSClinet_ChangeProxyParam(&stInfo, &stProxy, uiMode, kRelayText, acBuf, sizeof(acBuf));
    Check(stInfo.http_proxy_address != nullptr);
    if (enCase == WS_PROXY_NONE) {
        Check(stInfo.http_proxy_address[0] == '\0' && stInfo.http_proxy_port == 0);
    } else if (enCase == WS_PROXY_CONNECT_ROUTINE) {
        Check(strcmp(stInfo.http_proxy_address, kRelayText) == 0 && stInfo.http_proxy_port == 0);
    } else {
        Parsed stCreate = ParseAsLws(stInfo.http_proxy_address);
        Check(stCreate.bOk);
        Check(stCreate.strAddress == MeantAddress(stProxy.ip));
        unsigned long ulPort = stCreate.bPort ? stCreate.ulPort : stInfo.http_proxy_port;
        Check(ulPort == stProxy.port);
        Check(stCreate.strAuth == std::string(stProxy.username) + ":" + stProxy.password);
    }
    (void)memset_s(acText, sizeof(acText), 0, sizeof(acText));
    (void)memset_s(acBuf, sizeof(acBuf), 0, sizeof(acBuf));
    return 0;
}
