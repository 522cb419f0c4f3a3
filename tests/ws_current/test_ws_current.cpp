// The current adapter through its own members against the TLS WebSocket
// test server: handshake, messages, closes, heartbeats, queues, shutdown,
// uninit.
#include "ws_current_util.h"

#include <stdlib.h>

#include <algorithm>
#include <set>

namespace {

using namespace ws_current;
using yom_test::WsEnd;
using yom_test::WsMessage;
using yom_test::wsPattern;
using yom_test::WaitFor;

// ---------------------------------------------------------------- handshake

TEST_F(WsCurrentTest, HandshakeHeadersOfBothTypesExactlyAndTheFixedLinkIds)
{
    WsServer server;
    struct Case {
        tagWs_Type type;
        uint32_t id;
        const char *lines;
    } cases[] = {
        {WSS_PVX, 2000,
         "X-Auth-Token: token-abc\r\nX-Request-ID: %s\r\nUser-Agent: yom-test/1.0\r\nX-Device-Id: device-42\r\n"
         "X-JWT-Authorization: jwt.abc.def\r\nx-request-unified-link: 1\r\n"},
        {WSS_CTRL, 2001,
         "Authorization: token-abc\r\nX-Request-ID: %s\r\nUser-Agent: yom-test/1.0\r\nX-Device-Id: device-42\r\n"
         "X-Connection-Type: 2\r\nX-JWT-Authorization: jwt.abc.def\r\nUser-Agent-Ext: ext-7\r\n"},
    };
    InitBoth();
    size_t n = 0;
    for (const Case &c : cases) {
        ++n;
        tagWS_CREATE_INFO info = CreateInfo(c.type, server.port());
        info.jwtToken = "jwt.abc.def";
        info.ttsToken = "TTS-SECRET-NEVER-SENT";
        EXPECT_EQ(c.id, Start(info));
        ASSERT_TRUE(Calls().WaitCount("established", n));
        Seen est = Calls().Of("established").back();
        EXPECT_EQ(c.id, est.linkId);
        EXPECT_EQ(8u, est.requestId.size());
        std::vector<yom_test::RecordedRequest> hs = server.handshakes();
        ASSERT_EQ(n, hs.size());
        char expected[1024];
        snprintf(expected, sizeof(expected), c.lines, est.requestId.c_str());
        EXPECT_NE(std::string::npos, hs.back().head.find(expected)) << hs.back().head;
        EXPECT_EQ(std::string::npos, hs.back().head.find("TTS-SECRET")) << hs.back().head;
        EXPECT_EQ("/ws", hs.back().target);
    }
    // Tokens reach the log by length only.
    EXPECT_FALSE(LogHas("token-abc"));
    EXPECT_FALSE(LogHas("jwt.abc.def"));
    EXPECT_FALSE(LogHas("TTS-SECRET"));
}

TEST_F(WsCurrentTest, StartupRefusesBadRecordsAndAnUnstartedOrBusyType)
{
    WsServer server;
    uint32_t id = 7;
    tagWS_CREATE_INFO good = CreateInfo(WSS_PVX, server.port());
    // No context yet.
    EXPECT_EQ(1u, a_.yom_websocket_startup(&good, &id));
    EXPECT_TRUE(LogHas("stContext is null"));
    ASSERT_EQ(0u, a_.yom_websocket_init(WSS_PVX));
    EXPECT_EQ(1u, a_.yom_websocket_startup(nullptr, &id));
    EXPECT_EQ(1u, a_.yom_websocket_startup(&good, nullptr));
    struct Case {
        const char *name;
        std::function<void(tagWS_CREATE_INFO &)> spoil;
    } cases[] = {
        {"type 2", [](tagWS_CREATE_INFO &i) { i.wssType = static_cast<tagWs_Type>(2); }},
        {"CR in token", [](tagWS_CREATE_INFO &i) { strcpy(i.acToken, "a\rX-Evil: 1"); }},
        {"LF in user agent", [](tagWS_CREATE_INFO &i) { strcpy(i.acUserAgent, "ua\nX-Evil: 1"); }},
        {"LF in path", [](tagWS_CREATE_INFO &i) { strcpy(i.acPath, "/ws\nX: 1"); }},
        {"CR in server", [](tagWS_CREATE_INFO &i) { strcpy(i.acServer, "127.0.0.1\r"); }},
        {"CR in device id", [](tagWS_CREATE_INFO &i) { strcpy(i.acDeviceId, "d\r"); }},
        {"LF in request id", [](tagWS_CREATE_INFO &i) { strcpy(i.acRequestId, "ab\ncd"); }},
        {"LF in extension", [](tagWS_CREATE_INFO &i) { strcpy(i.acUserAgentExt, "e\n"); }},
        {"CR in JWT", [](tagWS_CREATE_INFO &i) { i.jwtToken = "jwt\r\nX-Evil: 1"; }},
        {"token without NUL", [](tagWS_CREATE_INFO &i) { memset(i.acToken, 'a', sizeof(i.acToken)); }},
        {"server without NUL", [](tagWS_CREATE_INFO &i) { memset(i.acServer, 'a', sizeof(i.acServer)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tagWS_CREATE_INFO info = good;
        c.spoil(info);
        EXPECT_EQ(1u, a_.yom_websocket_startup(&info, &id));
        EXPECT_EQ(7u, id);
        EXPECT_EQ(0u, Locked(WSS_PVX, [](tagWS_TYPE_INFO &t) { return t.stLink.bUsed; }));
    }
    Settle();
    EXPECT_EQ(0, server.accepted());
    // One link per type: a second startup while the first is in use is refused.
    ASSERT_EQ(0u, a_.yom_websocket_startup(&good, &id));
    EXPECT_EQ(2000u, id);
    uint32_t id2 = 0;
    EXPECT_EQ(1u, a_.yom_websocket_startup(&good, &id2));
    EXPECT_TRUE(LogHas("WSClient_GetIdleLink failed"));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    EXPECT_EQ(1u, server.handshakes().size());
}

// Without the type's vhost libwebsockets would bind the connection to the
// context's first vhost, with another proxy and trust: startup refuses.
TEST_F(WsCurrentTest, StartupWithoutTheTypesVhostAnswers1)
{
    WsServer server;
    ASSERT_EQ(0u, a_.yom_websocket_init(WSS_CTRL));
    {
        WsMutexGuard lock(g_wsTypeInfo[WSS_CTRL].ctxMutex.get());
        lws_context *ctx = g_wsTypeInfo[WSS_CTRL].stContext;
        ASSERT_NE(nullptr, ctx);
        lws_vhost_destroy(lws_get_vhost_by_name(ctx, "WSS_CTRL"));
        ASSERT_EQ(nullptr, lws_get_vhost_by_name(ctx, "WSS_CTRL"));
    }
    uint32_t id = 0;
    tagWS_CREATE_INFO info = CreateInfo(WSS_CTRL, server.port());
    EXPECT_EQ(1u, a_.yom_websocket_startup(&info, &id));
    EXPECT_EQ(0u, id);
    EXPECT_TRUE(LogHas("vhost not found: WSS_CTRL"));
    EXPECT_EQ(0u, Locked(WSS_CTRL, [](tagWS_TYPE_INFO &t) { return t.stLink.bUsed; }));
    Settle();
    EXPECT_EQ(0, server.accepted());
}

// ---------------------------------------------------------------- queues

TEST_F(WsCurrentTest, ShutdownDrainsTheQueueFirst)
{
    WsServer server;
    uint32_t id = Start(CreateInfo(WSS_CTRL, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    for (int i = 0; i < 30; ++i) {
        Send("m" + std::to_string(i), id, WSS_CTRL);
    }
    EXPECT_EQ(0u, a_.yom_websocket_shutdown(WSS_CTRL, id, 0));
    EXPECT_EQ(0u, Locked(WSS_CTRL, [](tagWS_TYPE_INFO &t) { return t.stLink.bUsed; }));
    ASSERT_TRUE(server.waitFor([](const WsServer &s) { return s.messages().size() >= 30; }));
    std::vector<WsMessage> in = server.messages();
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ("m" + std::to_string(i), in[i].payload);
    }
    // The deleted link's connection is closed at its next event.
    ASSERT_TRUE(ServerEnded(server));
    // A shutdown of a link that is gone still answers 0 and deletes nothing.
    EXPECT_EQ(0u, a_.yom_websocket_shutdown(WSS_CTRL, id, 0));
}

TEST_F(WsCurrentTest, ShutdownAndUninitFromInsideALinkCallbackReturnAtOnce)
{
    WsServer server;
    WebsocketAdapt &a = a_;
    std::atomic<int> shutdownResult{-1};
    Hook() = [&](const Seen &s) {
        if (s.kind == "recv" && s.text == "bye") {
            a.yom_websocket_send_msg(YomWsMsgString("unsent"), s.linkId, WSS_PVX);
            shutdownResult.store(static_cast<int>(a.yom_websocket_shutdown(WSS_PVX, s.linkId, 0)));
        }
    };
    uint32_t id = Start(CreateInfo(WSS_PVX, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    Send("bye", id, WSS_PVX);
    ASSERT_TRUE(WaitFor([&] { return shutdownResult.load() != -1; }, 10000));
    EXPECT_EQ(0, shutdownResult.load());
    EXPECT_EQ(0u, Locked(WSS_PVX, [](tagWS_TYPE_INFO &t) { return t.stLink.bUsed; }));
    ASSERT_TRUE(ServerEnded(server));
    Settle();
    EXPECT_EQ(1u, server.messages().size());

    // Uninit from onRecv: the loop ends, the thread goes, init works again.
    Calls().Clear();
    std::atomic<bool> uninitDone{false};
    Hook() = [&](const Seen &s) {
        if (s.kind == "recv" && s.text == "stop") {
            a.yom_websocket_uninit(WSS_PVX);
            uninitDone.store(true);
        }
    };
    id = 0;
    tagWS_CREATE_INFO info = CreateInfo(WSS_PVX, server.port());
    ASSERT_EQ(0u, a_.yom_websocket_startup(&info, &id));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    Send("stop", id, WSS_PVX);
    ASSERT_TRUE(WaitFor([&] { return uninitDone.load(); }, 10000));
    ASSERT_TRUE(WaitFor([] { return g_wsTypeInfo[WSS_PVX].hThread.load() == 0; }, 10000));
    ASSERT_TRUE(WaitFor([] { return ws_ground::ThreadCount(ws_ground::kPvxThread) == 0; }, 10000));
    Hook() = nullptr;
    Calls().Clear();
    EXPECT_EQ(2000u, Start(CreateInfo(WSS_PVX, server.port())));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
}

// A shutdown whose drain overlaps the close, deletion and a new startup of
// the same link id leaves the new link alone.
TEST_F(WsCurrentTest, AnOverlappingShutdownLeavesTheNewLinkAlone)
{
    WsServer server(R"({"actions": [{"wait_messages": 1}, {"close": 1000}]})");
    uint32_t id = Start(CreateInfo(WSS_PVX, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    Send("first", id, WSS_PVX);
    ASSERT_TRUE(Calls().WaitCount("close", 1));
    // The closed link still holds queued messages nobody will send: the
    // drain of this shutdown waits.
    Send("stuck-1", id, WSS_PVX);
    Send("stuck-2", id, WSS_PVX);
    std::atomic<int> late{-1};
    std::thread drain([&] { late.store(static_cast<int>(a_.yom_websocket_shutdown(WSS_PVX, id, 0))); });
    ASSERT_TRUE(WaitLog("delete link, sendBufferList size: 2"));
    server.setScript("{}");
    EXPECT_EQ(0u, a_.yom_websocket_shutdown(WSS_PVX, id, 1));
    uint32_t id2 = 0;
    tagWS_CREATE_INFO info = CreateInfo(WSS_PVX, server.port());
    ASSERT_EQ(0u, a_.yom_websocket_startup(&info, &id2));
    EXPECT_EQ(id, id2);
    drain.join();
    EXPECT_EQ(0, late.load());
    ASSERT_TRUE(Calls().WaitCount("established", 2));
    EXPECT_EQ(1u, Locked(WSS_PVX, [](tagWS_TYPE_INFO &t) { return t.stLink.bUsed; }));
    Send("still here", id2, WSS_PVX);
    ASSERT_TRUE(WaitFor([] {
        std::vector<std::string> t = Texts(Calls().Of("recv"));
        return std::find(t.begin(), t.end(), "still here") != t.end();
    }));
}

// ---------------------------------------------------------------- uninit

TEST_F(WsCurrentTest, UninitWithOpenLinksEndsThemAndLeavesNoThreadBehind)
{
    WsServer server;
    InitBoth();
    for (tagWs_Type type : {WSS_PVX, WSS_CTRL}) {
        (void)Start(CreateInfo(type, server.port(), 1));
    }
    ASSERT_TRUE(Calls().WaitCount("established", 2));
    EXPECT_EQ(2u, WsLogSink_Holds());
    a_.yom_websocket_uninit(WSS_PVX);
    // Joined: the thread is gone when uninit returns.
    EXPECT_EQ(0, ws_ground::ThreadCount(ws_ground::kPvxThread));
    EXPECT_EQ(1u, WsLogSink_Holds());
    a_.yom_websocket_uninit(WSS_CTRL);
    EXPECT_EQ(0, ws_ground::ThreadCount(ws_ground::kCtrlThread));
    EXPECT_EQ(0u, WsLogSink_Holds());
    ASSERT_TRUE(ServerEnded(server, 2));
    for (tagWs_Type type : {WSS_PVX, WSS_CTRL}) {
        EXPECT_EQ(0u, Locked(type, [](tagWS_TYPE_INFO &t) { return t.stLink.bUsed; }));
    }
    // A second uninit is harmless; init and a link work again.
    a_.yom_websocket_uninit(WSS_PVX);
    EXPECT_EQ(0u, WsLogSink_Holds());
    Calls().Clear();
    (void)Start(CreateInfo(WSS_PVX, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    EXPECT_EQ(1u, WsLogSink_Holds());
}

TEST_F(WsCurrentTest, NoProxyStaysDirectWithHttpProxyInTheEnvironment)
{
    yom_test::ConnectProxy proxy;
    setenv("http_proxy", proxy.url().c_str(), 1);
    setenv("https_proxy", proxy.url().c_str(), 1);
    WsServer server;
    (void)Start(CreateInfo(WSS_CTRL, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    EXPECT_TRUE(proxy.requests().empty());
    unsetenv("http_proxy");
    unsetenv("https_proxy");
}

// The type is checked first: a shutdown of a type outside the two answers 1
// and leaves the link of that id alone.
TEST_F(WsCurrentTest, AShutdownOfATypeOutsideTheTwoAnswers1)
{
    WsServer server;
    uint32_t id = Start(CreateInfo(WSS_CTRL, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    EXPECT_EQ(1u, a_.yom_websocket_shutdown(static_cast<tagWs_Type>(2), id, 0));
    EXPECT_EQ(1u, Locked(WSS_CTRL, [](tagWS_TYPE_INFO &t) { return t.stLink.bUsed; }));
    EXPECT_EQ(0u, a_.yom_websocket_shutdown(WSS_CTRL, id, 0));
    EXPECT_EQ(1u, a_.yom_websocket_shutdown(static_cast<tagWs_Type>(2), id, 0));
}

}  // namespace
