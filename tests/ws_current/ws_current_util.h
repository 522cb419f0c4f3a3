// Helpers of the WebSocket adapters' end-to-end tests: callbacks recorded
// in order, creation records and the upgrade request they give, the trusted
// test CA and a fixture that drives one adapter (the current one here).
#pragma once

#include "../ws_ground/ws_ground_util.h"
#include "websocket_adapt_internal.h"
#include "ws_peers.h"

#include "httptrans/yom_websocket.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>

namespace ws_current {

using yom_test::Pki;
using yom_test::WsServer;

// One callback as the caller saw it.
struct Seen {
    std::string kind;  // "established", "recv", "close"
    uint32_t linkId = 0;
    int32_t type = -1;
    uint32_t reason = 0;
    std::string text;
    std::string requestId;
};

class SeenLog {
public:
    void Add(Seen s)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(std::move(s));
    }
    std::vector<Seen> Of(const std::string &kind) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Seen> out;
        for (const Seen &s : seen_) {
            if (s.kind == kind) {
                out.push_back(s);
            }
        }
        return out;
    }
    size_t Count(const std::string &kind) const { return Of(kind).size(); }
    bool WaitCount(const std::string &kind, size_t n, int ms = 20000) const
    {
        return yom_test::WaitFor([&] { return Count(kind) >= n; }, ms);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

inline SeenLog &Calls()
{
    static SeenLog log;
    return log;
}

// What a callback does besides recording (set by a test; runs on the
// service thread).
inline std::function<void(const Seen &)> &Hook()
{
    static std::function<void(const Seen &)> hook;
    return hook;
}

inline Seen Basic(const char *kind, const tagWS_BASIC_INFO *info)
{
    Seen s;
    s.kind = kind;
    if (info != nullptr) {
        s.linkId = info->uiLinkId;
        s.type = info->wssType;
        s.requestId = info->acRequestId;
    }
    return s;
}
inline void Record(const Seen &s)
{
    Calls().Add(s);
    if (Hook()) {
        Hook()(s);
    }
}
inline void OnRecv(const tagWS_BASIC_INFO *info, const char *msg)
{
    Seen s = Basic("recv", info);
    s.text = msg != nullptr ? msg : "";
    Record(s);
}
inline void OnClose(const tagWS_BASIC_INFO *info, uint32_t reason, const char *text)
{
    Seen s = Basic("close", info);
    s.reason = reason;
    s.text = text != nullptr ? text : "";
    Record(s);
}
inline void OnEstablished(const tagWS_BASIC_INFO *info)
{
    Record(Basic("established", info));
}

inline std::vector<std::string> Texts(const std::vector<Seen> &seen)
{
    std::vector<std::string> out;
    for (const Seen &s : seen) {
        out.push_back(s.text);
    }
    return out;
}

// A record for the test server (127.0.0.1 is in the server certificate).
inline tagWS_CREATE_INFO CreateInfo(tagWs_Type type, int port, uint32_t heartbeat = 0)
{
    tagWS_CREATE_INFO info;
    memset(&info, 0, sizeof(info));
    info.uiHeartBeatInterval = heartbeat;
    info.uiPort = static_cast<uint32_t>(port);
    strcpy(info.acServer, "127.0.0.1");
    strcpy(info.acPath, "/ws");
    strcpy(info.acToken, "token-abc");
    strcpy(info.acUserAgent, "yom-test/1.0");
    strcpy(info.acDeviceId, "device-42");
    strcpy(info.acUserAgentExt, "ext-7");
    info.wssType = type;
    info.uiConnectionType = 2;
    info.onRecv = OnRecv;
    info.onClose = OnClose;
    info.onEstablished = OnEstablished;
    return info;
}

// The header lines of the upgrade request of a CreateInfo record of that
// type with jwtToken "jwt.abc.def", in order, with %s for the request id.
inline const char *HandshakeLines(tagWs_Type type)
{
    return type == WSS_PVX
               ? "X-Auth-Token: token-abc\r\nX-Request-ID: %s\r\nUser-Agent: yom-test/1.0\r\nX-Device-Id: device-42\r\n"
                 "X-JWT-Authorization: jwt.abc.def\r\nx-request-unified-link: 1\r\n"
               : "Authorization: token-abc\r\nX-Request-ID: %s\r\nUser-Agent: yom-test/1.0\r\nX-Device-Id: device-42\r\n"
                 "X-Connection-Type: 2\r\nX-JWT-Authorization: jwt.abc.def\r\nUser-Agent-Ext: ext-7\r\n";
}

// Whether the last upgrade request the server read carries those lines with
// the request id the established callback gave.
inline ::testing::AssertionResult HasHandshakeLines(const WsServer &server, tagWs_Type type,
                                                    const std::string &requestId)
{
    std::vector<yom_test::RecordedRequest> hs = server.handshakes();
    if (hs.empty()) {
        return ::testing::AssertionFailure() << "no handshake";
    }
    char expected[1024];
    snprintf(expected, sizeof(expected), HandshakeLines(type), requestId.c_str());
    if (hs.back().head.find(expected) == std::string::npos) {
        return ::testing::AssertionFailure() << hs.back().head;
    }
    return ::testing::AssertionSuccess();
}

inline void SetTls(uint32_t isVerify, const std::string &caPath)
{
    tagWS_TLS_INFO tls;
    memset(&tls, 0, sizeof(tls));
    strncpy(tls.caPath, caPath.c_str(), sizeof(tls.caPath) - 1);
    tls.IsVerify = isVerify;
    ASSERT_EQ(0, YomSetGlobalCfg(CFG_ID_WS_TLS_INFO, &tls, sizeof(tls)));
}

// Makes caDir with the test CA's two certificates and trusts it through
// setting 53.
inline void TrustTestCa(const std::string &caDir)
{
    mkdir(caDir.c_str(), 0755);
    yom_test::writeFile(caDir + "/root.pem", yom_test::readFile(Pki::get().rootCa()));
    yom_test::writeFile(caDir + "/intermediate.pem", yom_test::readFile(Pki::get().intermediateCa()));
    SetTls(1, caDir);
}

using ws_ground::Proxy;

// Reads link state of a type under its link mutex.
template <typename Fn>
auto Locked(tagWs_Type type, Fn fn) -> decltype(fn(g_wsTypeInfo[0]))
{
    WsMutexGuard lock(g_wsTypeInfo[type].linkMutex.get());
    return fn(g_wsTypeInfo[type]);
}

// A fresh recorder, setting 143 absent and the test CA trusted through
// setting 53 from caDir (made here).
inline void FreshLinkSettings(const std::string &caDir)
{
    YomClearGlobalCfg(CFG_ID_ENABLE_WSS_INDEPENDENT_THREAD);
    Calls().Clear();
    Hook() = nullptr;
    TrustTestCa(caDir);
}

// One adapter of type A driven through its own members: trusts the test CA
// through setting 53; uninitialises both types at the end.
template <typename A>
class WsOneAdapterTest : public ws_ground::WsGroundTest {
protected:
    void SetUp() override
    {
        ws_ground::WsGroundTest::SetUp();
        caDir_ = Dir().file("ca");
        FreshLinkSettings(caDir_);
    }
    void TearDown() override
    {
        // The loops end first: they may be calling the hook.
        adapter_.yom_websocket_uninit(WSS_PVX);
        adapter_.yom_websocket_uninit(WSS_CTRL);
        Hook() = nullptr;
        ws_ground::WsGroundTest::TearDown();
    }
    // Both types before any link.
    void InitBoth()
    {
        ASSERT_EQ(0u, adapter_.yom_websocket_init(WSS_PVX));
        ASSERT_EQ(0u, adapter_.yom_websocket_init(WSS_CTRL));
    }
    // Init, startup; the link id.
    uint32_t Start(const tagWS_CREATE_INFO &info)
    {
        EXPECT_EQ(0u, adapter_.yom_websocket_init(info.wssType));
        uint32_t id = 0;
        EXPECT_EQ(0u, adapter_.yom_websocket_startup(&info, &id));
        return id;
    }
    void Send(const std::string &text, uint32_t id, tagWs_Type type)
    {
        adapter_.yom_websocket_send_msg(YomWsMsgString(text.c_str(), text.size()), id, type);
    }
    bool ServerEnded(const WsServer &server, size_t n = 1)
    {
        return server.waitFor([n](const WsServer &s) { return s.ends().size() >= n; });
    }
    static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

    A adapter_;
    std::string caDir_;
};

class WsCurrentTest : public WsOneAdapterTest<WebsocketAdapt> {
protected:
    WebsocketAdapt &a_ = adapter_;
};

}  // namespace ws_current
