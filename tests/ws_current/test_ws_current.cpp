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

// One link per type: a second startup while the first is in use is refused.
TEST_F(WsCurrentTest, ASecondStartupOfATypeWhoseLinkIsInUseIsRefused)
{
    WsServer server;
    tagWS_CREATE_INFO good = CreateInfo(WSS_PVX, server.port());
    ASSERT_EQ(0u, a_.yom_websocket_init(WSS_PVX));
    uint32_t id = 0;
    ASSERT_EQ(0u, a_.yom_websocket_startup(&good, &id));
    EXPECT_EQ(2000u, id);
    uint32_t id2 = 0;
    EXPECT_EQ(1u, a_.yom_websocket_startup(&good, &id2));
    EXPECT_TRUE(LogHas("WSClient_GetIdleLink failed"));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    EXPECT_EQ(1u, server.handshakes().size());
}

}  // namespace
