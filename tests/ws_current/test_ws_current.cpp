// What only the current adapter does with its links, through its own members
// against the TLS WebSocket test server: one link per type, the type checked
// before a shutdown, uninit of one type's own thread, no proxy from the
// environment. What both adapters do is in tests/ws_adapters.
#include "ws_current_util.h"

#include <stdlib.h>

namespace {

using namespace ws_current;

// ---------------------------------------------------------------- startup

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

// ---------------------------------------------------------------- shutdown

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

// ---------------------------------------------------------------- uninit

TEST_F(WsCurrentTest, UninitWithOpenLinksEndsThemAndLeavesNoThreadBehind)
{
    WsServer server;
    InitBoth();
    for (tagWs_Type type : {WSS_PVX, WSS_CTRL}) {
        (void)Start(CreateInfo(type, server.port(), 1));
    }
    ASSERT_TRUE(Calls().WaitCount("established", 2));
    // Each initialised type holds the log sink once, so the count goes from 2 to 1 to 0 as the
    // types are uninitialised.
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
        // Uninit frees the links itself; no shutdown was called for either of them.
        EXPECT_EQ(0u, Locked(type, [](tagWS_TYPE_INFO &t) { return t.stLink.bUsed; }));
    }
    // A second uninit is harmless; init and a link work again.
    a_.yom_websocket_uninit(WSS_PVX);
    // The repeated uninit must not release a hold a second time, so the count stays at 0.
    EXPECT_EQ(0u, WsLogSink_Holds());
    Calls().Clear();
    (void)Start(CreateInfo(WSS_PVX, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    EXPECT_EQ(1u, WsLogSink_Holds());
}

TEST_F(WsCurrentTest, NoProxyStaysDirectWithHttpProxyInTheEnvironment)
{
    yom_test::ConnectProxy proxy;
    // libwebsockets takes a proxy from http_proxy when it sets up a vhost. The variables must
    // therefore be in place before the first start in this test creates the context.
    setenv("http_proxy", proxy.url().c_str(), 1);
    setenv("https_proxy", proxy.url().c_str(), 1);
    WsServer server;
    (void)Start(CreateInfo(WSS_CTRL, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    // An established link together with a proxy that saw no request shows that the connection went
    // directly to the server.
    EXPECT_TRUE(proxy.requests().empty());
    // The environment belongs to the whole process, so the variables are removed to keep them from
    // reaching later tests.
    unsetenv("http_proxy");
    unsetenv("https_proxy");
}

}  // namespace
