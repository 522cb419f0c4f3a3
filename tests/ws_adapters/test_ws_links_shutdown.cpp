// The caller's shutdown and uninit of a link of either adapter against the
// TLS WebSocket test server: the queue drained first, calls from inside the
// link's own callbacks, and a drain that overlaps a new link of the same id.
#include "ws_links_util.h"

using namespace ws_adapters;
using yom_test::WaitFor;
using yom_test::WsMessage;

namespace {

class WsLinksShutdownTest : public WsLinksTest {};

}  // namespace

TEST_P(WsLinksShutdownTest, ShutdownDrainsTheQueueFirst)
{
    WsServer server;
    uint32_t id = Start(CreateInfo(WSS_CTRL, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    for (int i = 0; i < 30; ++i) {
        Send("m" + std::to_string(i), id, WSS_CTRL);
    }
    EXPECT_EQ(0u, Shutdown(WSS_CTRL, id, 0));
    EXPECT_EQ(0u, UsedLinks());
    ASSERT_TRUE(server.waitFor([](const WsServer &s) { return s.messages().size() >= 30; }));
    std::vector<WsMessage> in = server.messages();
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ("m" + std::to_string(i), in[i].payload);
    }
    // The deleted link's connection is closed at its next event.
    ASSERT_TRUE(ServerEnded(server));
    // A shutdown of a link that is gone still answers 0 and deletes nothing.
    EXPECT_EQ(0u, Shutdown(WSS_CTRL, id, 0));
}

TEST_P(WsLinksShutdownTest, ShutdownAndUninitFromInsideALinkCallbackReturnAtOnce)
{
    WsServer server;
    std::atomic<int> shutdownResult{-1};
    Hook() = [&](const Seen &s) {
        if (s.kind == "recv" && s.text == "bye") {
            Send("unsent", s.linkId, WSS_PVX);
            shutdownResult.store(static_cast<int>(Shutdown(WSS_PVX, s.linkId, 0)));
        }
    };
    uint32_t id = Start(CreateInfo(WSS_PVX, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    Send("bye", id, WSS_PVX);
    ASSERT_TRUE(WaitFor([&] { return shutdownResult.load() != -1; }, 10000));
    EXPECT_EQ(0, shutdownResult.load());
    EXPECT_EQ(0u, UsedLinks());
    ASSERT_TRUE(ServerEnded(server));
    Settle();
    EXPECT_EQ(1u, server.messages().size());

    // Uninit from onRecv: the loop ends, its thread goes, init works again.
    Calls().Clear();
    std::atomic<bool> uninitDone{false};
    Hook() = [&](const Seen &s) {
        if (s.kind == "recv" && s.text == "stop") {
            Uninit(WSS_PVX);
            uninitDone.store(true);
        }
    };
    id = 0;
    ASSERT_EQ(0u, Startup(CreateInfo(WSS_PVX, server.port()), &id));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    Send("stop", id, WSS_PVX);
    ASSERT_TRUE(WaitFor([&] { return uninitDone.load(); }, 10000));
    ASSERT_TRUE(WaitFor([this] { return LoopEnded(WSS_PVX); }, 10000));
    ASSERT_TRUE(WaitFor([] { return ws_ground::ThreadCount(ws_ground::kPvxThread) == 0; }, 10000));
    EXPECT_EQ(0u, WsLogSink_Holds());
    Hook() = nullptr;
    Calls().Clear();
    EXPECT_EQ(FirstId(WSS_PVX), Start(CreateInfo(WSS_PVX, server.port())));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
}

// A shutdown whose drain overlaps the close, deletion and a new startup of
// the same link id leaves the new link alone.
TEST_P(WsLinksShutdownTest, AnOverlappingShutdownLeavesTheNewLinkAlone)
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
    std::thread drain([&] { late.store(static_cast<int>(Shutdown(WSS_PVX, id, 0))); });
    ASSERT_TRUE(WaitLog("delete link, sendBufferList size: 2"));
    server.setScript("{}");
    EXPECT_EQ(0u, Shutdown(WSS_PVX, id, 1));
    uint32_t id2 = 0;
    ASSERT_EQ(0u, Startup(CreateInfo(WSS_PVX, server.port()), &id2));
    EXPECT_EQ(id, id2);
    drain.join();
    EXPECT_EQ(0, late.load());
    ASSERT_TRUE(Calls().WaitCount("established", 2));
    EXPECT_EQ(1u, UsedLinks());
    EXPECT_TRUE(LinkInUse(WSS_PVX, id2));
    Send("still here", id2, WSS_PVX);
    ASSERT_TRUE(Received("still here"));
}

INSTANTIATE_TEST_SUITE_P(Adapters, WsLinksShutdownTest, ::testing::ValuesIn(kAdapters), AdapterName);
