// A server that reads the upgrade request and never answers it: whichever
// ends the handshake first, libwebsockets' own time-out or the 60-second
// limit, gives exactly one close report, and the link is then an ordinary
// closed link.
#include "ws_adapters_util.h"

using namespace ws_adapters;

namespace {

class WsHeldUpgradeTest : public WsAdaptersTest {
protected:
    bool UpgradeRead(const WsServer &server)
    {
        return server.waitFor([](const WsServer &s) { return !s.handshakes().empty(); });
    }
};

}  // namespace

TEST_P(WsHeldUpgradeTest, LibwebsocketsTimeOutIsReportedOnceAsAConnectionError)
{
    WsServer server(R"({"no_answer": true})");
    uint32_t id = Start(CreateInfo(WSS_PVX, server.port()));
    ASSERT_TRUE(UpgradeRead(server));
    // libwebsockets gives up after its default 5 seconds.
    ASSERT_TRUE(Calls().WaitCount("close", 1, 30000));
    ASSERT_TRUE(ServerEnded(server));
    Settle();
    std::vector<Seen> closes = Calls().Of("close");
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(id, closes[0].linkId);
    EXPECT_EQ(0u, closes[0].reason);
    EXPECT_EQ("", closes[0].text);
    EXPECT_EQ(0u, Calls().Count("established"));
    // A closed link like any other: the caller's shutdown deletes it.
    EXPECT_EQ(0u, Shutdown(WSS_PVX, id, 1));
    EXPECT_FALSE(LinkInUse(WSS_PVX, id));
    WsServer echo;
    uint32_t next = 0;
    ASSERT_EQ(0u, Startup(CreateInfo(WSS_PVX, echo.port()), &next));
    EXPECT_TRUE(Calls().WaitCount("established", 1));
}

TEST_P(WsHeldUpgradeTest, TheSixtySecondLimitOnAHeldConnectionIsReportedOnce)
{
    // libwebsockets waits 90 seconds here, so the limit comes first.
    ASSERT_EQ(0, YomSetGlobalInt32Cfg(CFG_ID_WSS_TIMEOUT, 90));
    WsServer server(R"({"no_answer": true})");
    ASSERT_EQ(0u, Init(WSS_CTRL));  // the older adapter's shared context takes the time-out of the first type
    uint32_t id = Start(CreateInfo(WSS_CTRL, server.port()));
    ASSERT_TRUE(UpgradeRead(server));
    // The connection is really held; the handshake started 60 seconds ago
    // as far as the loop can tell.
    ASSERT_TRUE(WithLink(WSS_CTRL, id, [](tagWS_LINK_INFO &link) {
        ASSERT_NE(nullptr, link.wsi);
        link.uiConnectStartSec -= 60;
    }));
    ASSERT_TRUE(Calls().WaitCount("close", 1));
    ASSERT_TRUE(ServerEnded(server));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<Seen> closes = Calls().Of("close");
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(1u, closes[0].reason);
    EXPECT_EQ(Old() ? "" : "reach max wait rsp time", closes[0].text);
    EXPECT_EQ(0u, Calls().Count("established"));
    EXPECT_EQ(0u, Shutdown(WSS_CTRL, id, 1));
    EXPECT_FALSE(LinkInUse(WSS_CTRL, id));
}

INSTANTIATE_TEST_SUITE_P(Adapters, WsHeldUpgradeTest, ::testing::ValuesIn(kAdapters), AdapterName);
