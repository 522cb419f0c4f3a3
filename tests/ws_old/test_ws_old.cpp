// What only the older adapter does with its links, through its own members
// against the TLS WebSocket test server: ten slots with ids 1000 + slot on
// one context, deletion by id whatever the type, a slot taken again while
// the old connection's events still come, one shared loop. What both
// adapters do is in tests/ws_adapters.
#include "ws_old_util.h"

#include <algorithm>

namespace {

using namespace ws_old;
using yom_test::WaitFor;

// ---------------------------------------------------------------- slots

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

// ---------------------------------------------------------------- queues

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

// ---------------------------------------------------------------- shutdown

// The type only keys the last-closed map: any type deletes by id.
TEST_F(WsOldTest, AShutdownOfAnyTypeDeletesTheLinkOfThatId)
{
    WsServer server;
    uint32_t id = Start(CreateInfo(WSS_CTRL, server.port()));
    EXPECT_EQ(0u, o_.yom_websocket_shutdown(static_cast<tagWs_Type>(2), id, 0));
    EXPECT_FALSE(LinkInUse(id));
}

// A link shut down while it connects: the events that then find no link
// close its connection instead of leaving it open.
TEST_F(WsOldTest, ALinkShutDownWhileConnectingLeavesNoOpenConnection)
{
    WsServer server(R"({"delay_ms": 800})");
    uint32_t id = Start(CreateInfo(WSS_PVX, server.port()));
    // The connection is accepted while the 800 ms delay holds back the handshake answer, so the
    // shutdown falls between the two.
    ASSERT_TRUE(server.waitFor([](const WsServer &s) { return s.accepted() >= 1; }));
    EXPECT_EQ(0u, o_.yom_websocket_shutdown(WSS_PVX, id, 0));
    EXPECT_FALSE(LinkInUse(id));
    ASSERT_TRUE(ServerEnded(server));
    Settle();
    // After its shutdown the owner hears nothing more about the link: neither the late handshake
    // nor the end of the connection is reported.
    EXPECT_EQ(0u, Calls().Count("established"));
    EXPECT_EQ(0u, Calls().Count("close"));
}

// onClose answers with a shutdown and starts a new link, which takes the
// same slot: the old connection's remaining events leave the new link be.
TEST_F(WsOldTest, ANewLinkInTheSlotFromInsideOnCloseIsLeftToItsOwnConnection)
{
    // The list gives each connection its own script: the first is closed by the server after 100
    // ms, the second is left open.
    WsServer server(R"([{"actions": [{"sleep_ms": 100}, {"close": 1000}]}, {}])");
    WebsocketAdaptOld &o = o_;
    int port = server.port();
    std::atomic<uint32_t> newId{0};
    Hook() = [&o, &newId, port](const Seen &s) {
        // Slot ids start at 1000, so 0 means that no new link has been started. The hook therefore
        // acts on the first close only.
        if (s.kind == "close" && newId.load() == 0) {
            // The shutdown must come first, because it frees the slot that the startup below is
            // expected to take.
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
    // A second close here would mean that a late event of the old connection was charged to the
    // new link with the same id.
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
    // The links get ids 1000, 1001 and 1002, and only 1001 is of type WSS_CTRL. It is the one that
    // must outlive the first uninit.
    for (tagWs_Type type : {WSS_PVX, WSS_CTRL, WSS_PVX}) {
        (void)Start(CreateInfo(type, server.port(), 1));
    }
    ASSERT_TRUE(Calls().WaitCount("established", 3));
    // Three links are open but the count is 2, so a hold belongs to an initialised type and not to
    // a link.
    EXPECT_EQ(2u, WsLogSink_Holds());
    // One type goes: its links end, the loop stays for the other.
    o_.yom_websocket_uninit(WSS_PVX);
    EXPECT_EQ(1u, WsLogSink_Holds());
    EXPECT_EQ(1u, UsedSlots());
    ASSERT_TRUE(ServerEnded(server, 2));
    // An echo through the remaining link shows that the loop still runs after the other type is
    // gone.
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
    // Uninit of a type that is already gone must change nothing. In particular it must not release
    // a hold a second time.
    o_.yom_websocket_uninit(WSS_PVX);
    EXPECT_EQ(0u, WsLogSink_Holds());
    Calls().Clear();
    // After a full teardown a new start begins again at the first slot, and it holds the log for
    // one type only.
    EXPECT_EQ(1000u, Start(CreateInfo(WSS_CTRL, server.port())));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    EXPECT_EQ(1u, WsLogSink_Holds());
}

}  // namespace
