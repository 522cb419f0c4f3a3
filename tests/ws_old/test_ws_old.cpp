// The older adapter through its own members against the TLS WebSocket test
// server: slots and ids, handshake, messages, closes, heartbeats, queues,
// shutdown, uninit, the second type's vhost and proxies.
#include "ws_old_util.h"

#include <algorithm>
#include <set>

namespace {

using namespace ws_old;
using yom_test::ConnectProxy;
using yom_test::WsMessage;
using yom_test::wsPattern;
using yom_test::WaitFor;

// ---------------------------------------------------------------- queues

TEST_F(WsOldTest, ShutdownDrainsTheQueueFirst)
{
    WsServer server;
    uint32_t id = Start(CreateInfo(WSS_CTRL, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    for (int i = 0; i < 30; ++i) {
        Send("m" + std::to_string(i), id, WSS_CTRL);
    }
    EXPECT_EQ(0u, o_.yom_websocket_shutdown(WSS_CTRL, id, 0));
    EXPECT_FALSE(LinkInUse(id));
    ASSERT_TRUE(server.waitFor([](const WsServer &s) { return s.messages().size() >= 30; }));
    std::vector<WsMessage> in = server.messages();
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ("m" + std::to_string(i), in[i].payload);
    }
    ASSERT_TRUE(ServerEnded(server));
    EXPECT_EQ(0u, o_.yom_websocket_shutdown(WSS_CTRL, id, 0));
    // The type only keys the last-closed map: any type deletes by id.
    uint32_t id2 = 0;
    tagWS_CREATE_INFO info = CreateInfo(WSS_CTRL, server.port());
    ASSERT_EQ(0u, o_.yom_websocket_startup(&info, &id2));
    EXPECT_EQ(0u, o_.yom_websocket_shutdown(static_cast<tagWs_Type>(2), id2, 0));
    EXPECT_FALSE(LinkInUse(id2));
}

TEST_F(WsOldTest, ShutdownAndUninitFromInsideALinkCallbackReturnAtOnce)
{
    WsServer server;
    WebsocketAdaptOld &o = o_;
    std::atomic<int> shutdownResult{-1};
    Hook() = [&](const Seen &s) {
        if (s.kind == "recv" && s.text == "bye") {
            o.yom_websocket_send_msg(YomWsMsgString("unsent"), s.linkId, WSS_PVX);
            shutdownResult.store(static_cast<int>(o.yom_websocket_shutdown(WSS_PVX, s.linkId, 0)));
        }
    };
    uint32_t id = Start(CreateInfo(WSS_PVX, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    Send("bye", id, WSS_PVX);
    ASSERT_TRUE(WaitFor([&] { return shutdownResult.load() != -1; }, 10000));
    EXPECT_EQ(0, shutdownResult.load());
    EXPECT_EQ(0u, UsedSlots());
    ASSERT_TRUE(ServerEnded(server));
    Settle();
    EXPECT_EQ(1u, server.messages().size());

    // Uninit from onRecv: the loop ends, its thread goes, init works again.
    Calls().Clear();
    std::atomic<bool> uninitDone{false};
    Hook() = [&](const Seen &s) {
        if (s.kind == "recv" && s.text == "stop") {
            o.yom_websocket_uninit(WSS_PVX);
            uninitDone.store(true);
        }
    };
    id = 0;
    tagWS_CREATE_INFO info = CreateInfo(WSS_PVX, server.port());
    ASSERT_EQ(0u, o_.yom_websocket_startup(&info, &id));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    Send("stop", id, WSS_PVX);
    ASSERT_TRUE(WaitFor([&] { return uninitDone.load(); }, 10000));
    ASSERT_TRUE(WaitFor([] { return LockedOld([] { return g_stContext == nullptr; }); }, 10000));
    ASSERT_TRUE(WaitFor([] { return ws_ground::ThreadCount(ws_ground::kPvxThread) == 0; }, 10000));
    EXPECT_EQ(0u, WsLogSink_Holds());
    Hook() = nullptr;
    Calls().Clear();
    EXPECT_EQ(1000u, Start(CreateInfo(WSS_PVX, server.port())));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
}

// A shutdown whose drain overlaps the close, deletion and a new startup of
// the same slot id leaves the new link alone.
TEST_F(WsOldTest, AnOverlappingShutdownLeavesTheNewLinkAlone)
{
    WsServer server(R"({"actions": [{"wait_messages": 1}, {"close": 1000}]})");
    uint32_t id = Start(CreateInfo(WSS_PVX, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    Send("first", id, WSS_PVX);
    ASSERT_TRUE(Calls().WaitCount("close", 1));
    Send("stuck-1", id, WSS_PVX);
    Send("stuck-2", id, WSS_PVX);
    std::atomic<int> late{-1};
    std::thread drain([&] { late.store(static_cast<int>(o_.yom_websocket_shutdown(WSS_PVX, id, 0))); });
    ASSERT_TRUE(WaitLog("delete link, sendBufferList size: 2"));
    server.setScript("{}");
    EXPECT_EQ(0u, o_.yom_websocket_shutdown(WSS_PVX, id, 1));
    uint32_t id2 = 0;
    tagWS_CREATE_INFO info = CreateInfo(WSS_PVX, server.port());
    ASSERT_EQ(0u, o_.yom_websocket_startup(&info, &id2));
    EXPECT_EQ(id, id2);
    drain.join();
    EXPECT_EQ(0, late.load());
    ASSERT_TRUE(Calls().WaitCount("established", 2));
    EXPECT_TRUE(LinkInUse(id2));
    Send("still here", id2, WSS_PVX);
    ASSERT_TRUE(WaitFor([] {
        std::vector<std::string> t = Texts(Calls().Of("recv"));
        return std::find(t.begin(), t.end(), "still here") != t.end();
    }));
}

// A link shut down while it connects: the events that then find no link
// close its connection instead of leaving it open.
TEST_F(WsOldTest, ALinkShutDownWhileConnectingLeavesNoOpenConnection)
{
    WsServer server(R"({"delay_ms": 800})");
    uint32_t id = Start(CreateInfo(WSS_PVX, server.port()));
    ASSERT_TRUE(server.waitFor([](const WsServer &s) { return s.accepted() >= 1; }));
    EXPECT_EQ(0u, o_.yom_websocket_shutdown(WSS_PVX, id, 0));
    EXPECT_FALSE(LinkInUse(id));
    ASSERT_TRUE(ServerEnded(server));
    Settle();
    EXPECT_EQ(0u, Calls().Count("established"));
    EXPECT_EQ(0u, Calls().Count("close"));
}

// onClose answers with a shutdown and starts a new link, which takes the
// same slot: the old connection's remaining events leave the new link be.
TEST_F(WsOldTest, ANewLinkInTheSlotFromInsideOnCloseIsLeftToItsOwnConnection)
{
    WsServer server(R"([{"actions": [{"sleep_ms": 100}, {"close": 1000}]}, {}])");
    WebsocketAdaptOld &o = o_;
    int port = server.port();
    std::atomic<uint32_t> newId{0};
    Hook() = [&o, &newId, port](const Seen &s) {
        if (s.kind == "close" && newId.load() == 0) {
            EXPECT_EQ(0u, o.yom_websocket_shutdown(WSS_CTRL, s.linkId, 1));
            uint32_t id = 0;
            tagWS_CREATE_INFO info = CreateInfo(WSS_CTRL, port);
            EXPECT_EQ(0u, o.yom_websocket_startup(&info, &id));
            newId.store(id);
        }
    };
    uint32_t id = Start(CreateInfo(WSS_CTRL, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 2));
    EXPECT_EQ(id, newId.load());
    Send("second session", id, WSS_CTRL);
    EXPECT_TRUE(Calls().WaitCount("recv", 1));
    Settle();
    EXPECT_EQ(1u, Calls().Count("close"));
    EXPECT_TRUE(LinkInUse(id));
    EXPECT_EQ(std::vector<std::string>{"second session"}, Texts(Calls().Of("recv")));
    // The hook uses this test's locals: the loop ends before they go.
    o_.yom_websocket_uninit(WSS_CTRL);
}

// ---------------------------------------------------------------- uninit

TEST_F(WsOldTest, UninitWithOpenLinksEndsThemAndLeavesNoThreadBehind)
{
    WsServer server;
    InitBoth();
    for (tagWs_Type type : {WSS_PVX, WSS_CTRL, WSS_PVX}) {
        (void)Start(CreateInfo(type, server.port(), 1));
    }
    ASSERT_TRUE(Calls().WaitCount("established", 3));
    EXPECT_EQ(2u, WsLogSink_Holds());
    // One type goes: its links end, the loop stays for the other.
    o_.yom_websocket_uninit(WSS_PVX);
    EXPECT_EQ(1u, WsLogSink_Holds());
    EXPECT_EQ(1u, UsedSlots());
    ASSERT_TRUE(ServerEnded(server, 2));
    Send("ctrl lives", 1001, WSS_CTRL);
    ASSERT_TRUE(WaitFor([] {
        std::vector<std::string> t = Texts(Calls().Of("recv"));
        return std::find(t.begin(), t.end(), "ctrl lives") != t.end();
    }));
    // The last one ends the loop; its thread is joined before uninit returns.
    o_.yom_websocket_uninit(WSS_CTRL);
    EXPECT_EQ(0u, WsLogSink_Holds());
    EXPECT_TRUE(LockedOld([] { return g_stContext == nullptr; }));
    EXPECT_EQ(0, ws_ground::ThreadCount(ws_ground::kPvxThread));
    EXPECT_EQ(0, ws_ground::ThreadCount(ws_ground::kCtrlThread));
    EXPECT_EQ(0u, UsedSlots());
    ASSERT_TRUE(ServerEnded(server, 3));
    o_.yom_websocket_uninit(WSS_PVX);
    EXPECT_EQ(0u, WsLogSink_Holds());
    Calls().Clear();
    EXPECT_EQ(1000u, Start(CreateInfo(WSS_CTRL, server.port())));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    EXPECT_EQ(1u, WsLogSink_Holds());
}

// ---------------------------------------------------------------- proxies

TEST_F(WsOldTest, ProxiesPerTypeThroughTinyproxyAndTheConnectProxy)
{
    WsServer server;
    yom_test::Tinyproxy tiny;
    ConnectProxy connect;
    tagHTTP_S_PROXY_PARAM p = Proxy("127.0.0.1", static_cast<uint32_t>(tiny.port()), tiny.user(), tiny.password());
    o_.yom_websocket_set_create_info(&p, 0, nullptr, WSS_CTRL);
    InitBoth();
    tagHTTP_S_PROXY_PARAM c = Proxy("127.0.0.1", static_cast<uint32_t>(connect.port()));
    o_.yom_websocket_set_create_info(&c, 0, nullptr, WSS_PVX);
    (void)Start(CreateInfo(WSS_CTRL, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    (void)Start(CreateInfo(WSS_PVX, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 2));
    std::vector<yom_test::RecordedRequest> seen = connect.requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("CONNECT", seen[0].method);
    EXPECT_EQ("127.0.0.1:" + std::to_string(server.port()), seen[0].target);
    EXPECT_NE(std::string::npos, tiny.log().find("CONNECT")) << tiny.log();
    EXPECT_FALSE(LogHas(tiny.password()));
}

TEST_F(WsOldTest, ARefusedProxyMakesStartupAnswer1UntilOneThatFits)
{
    WsServer server;
    ConnectProxy proxy;
    ASSERT_EQ(0u, o_.yom_websocket_init(WSS_PVX));
    tagHTTP_S_PROXY_PARAM tooLong =
        Proxy("127.0.0.1", static_cast<uint32_t>(proxy.port()), std::string(60, 'u'), std::string(40, 'p'));
    o_.yom_websocket_set_create_info(&tooLong, 0, nullptr, WSS_PVX);
    uint32_t id = 0;
    tagWS_CREATE_INFO info = CreateInfo(WSS_PVX, server.port());
    EXPECT_EQ(1u, o_.yom_websocket_startup(&info, &id));
    EXPECT_EQ(0u, UsedSlots());
    Settle();
    EXPECT_EQ(0, server.accepted());
    tagHTTP_S_PROXY_PARAM good = Proxy("127.0.0.1", static_cast<uint32_t>(proxy.port()));
    o_.yom_websocket_set_create_info(&good, 0, nullptr, WSS_PVX);
    ASSERT_EQ(0u, o_.yom_websocket_startup(&info, &id));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    EXPECT_EQ(1u, proxy.requests().size());
}

// A message queued for another slot's id waits for that slot's link.
TEST_F(WsOldTest, AMessageQueuedForAnotherSlotGoesToThatSlotsLink)
{
    WsServer server;
    ASSERT_EQ(0u, o_.yom_websocket_init(WSS_PVX));
    Send("for-1001", 1001, WSS_PVX);
    uint32_t id = 0;
    tagWS_CREATE_INFO info = CreateInfo(WSS_PVX, server.port());
    ASSERT_EQ(0u, o_.yom_websocket_startup(&info, &id));
    ASSERT_EQ(1000u, id);
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    Send("later", id, WSS_PVX);
    ASSERT_TRUE(Calls().WaitCount("recv", 1));
    uint32_t id2 = 0;
    ASSERT_EQ(0u, o_.yom_websocket_startup(&info, &id2));
    ASSERT_EQ(1001u, id2);
    ASSERT_TRUE(Calls().WaitCount("recv", 2));
    Settle();
    std::vector<Seen> recv = Calls().Of("recv");
    ASSERT_EQ(2u, recv.size());
    EXPECT_EQ("later", recv[0].text);
    EXPECT_EQ(1000u, recv[0].linkId);
    EXPECT_EQ("for-1001", recv[1].text);
    EXPECT_EQ(1001u, recv[1].linkId);
}

// Ten slots on one context: links of either type take ids 1000 + slot, a
// freed slot is the next one taken, and each connection is on its own
// type's vhost.
TEST_F(WsOldTest, LinksOfEitherTypeTakeSlotIdsFrom1000AndAFreedSlotIsTakenNext)
{
    WsServer server;
    struct Case {
        tagWs_Type type;
        uint32_t id;
    } cases[] = {{WSS_PVX, 1000}, {WSS_CTRL, 1001}, {WSS_PVX, 1002}};
    InitBoth();
    size_t n = 0;
    for (const Case &c : cases) {
        ++n;
        tagWS_CREATE_INFO info = CreateInfo(c.type, server.port());
        info.jwtToken = "jwt.abc.def";
        EXPECT_EQ(c.id, Start(info));
        ASSERT_TRUE(Calls().WaitCount("established", n));
        Seen est = Calls().Of("established").back();
        EXPECT_EQ(c.id, est.linkId);
        EXPECT_EQ(c.type, est.type);
        // A second link of a type has the type's upgrade request too.
        ASSERT_EQ(n, server.handshakes().size());
        EXPECT_TRUE(HasHandshakeLines(server, c.type, est.requestId));
    }

    EXPECT_EQ(0u, o_.yom_websocket_shutdown(WSS_CTRL, 1001, 0));
    EXPECT_FALSE(LinkInUse(1001));
    EXPECT_EQ(1001u, Start(CreateInfo(WSS_PVX, server.port())));
    LockedOld([] {
        for (const tagWS_LINK_INFO &l : g_wsLinkTable_old) {
            if (l.bUsed == 1 && l.wsi != nullptr) {
                EXPECT_STREQ(GetWssTypeName(l.wssType), lws_get_vhost_name(lws_get_vhost(l.wsi))) << l.uiLinkId;
            }
        }
        return 0;
    });
}

TEST_F(WsOldTest, StartupsBeyondTheTenSlotsAreRefused)
{
    WsServer server;
    tagWS_CREATE_INFO good = CreateInfo(WSS_PVX, server.port());
    ASSERT_EQ(0u, o_.yom_websocket_init(WSS_PVX));
    uint32_t id = 0;
    for (uint32_t i = 0; i < WS_OLD_LINK_SLOTS; ++i) {
        ASSERT_EQ(0u, o_.yom_websocket_startup(&good, &id));
        EXPECT_EQ(1000u + i, id);
    }
    EXPECT_EQ(1u, o_.yom_websocket_startup(&good, &id));
    EXPECT_TRUE(LogHas("WSClient_GetIdleLink_old failed"));
    ASSERT_TRUE(Calls().WaitCount("established", WS_OLD_LINK_SLOTS));
}

}  // namespace
