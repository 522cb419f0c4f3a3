// How a link of either adapter ends against the TLS WebSocket test server: a
// close or a drop by the server, refused upgrades and a port where nothing
// listens, each reported once and answered by the caller's shutdown.
#include "ws_links_util.h"

using namespace ws_adapters;

namespace {

class WsLinksCloseTest : public WsLinksTest {
protected:
    // Starts a link of the type to the server and waits for its close
    // report, which must come once.
    ::testing::AssertionResult OneClose(const WsServer &server, tagWs_Type type, uint32_t *id, Seen *close)
    {
        Calls().Clear();
        if (Startup(CreateInfo(type, server.port()), id) != 0) {
            return ::testing::AssertionFailure() << "startup refused";
        }
        if (!Calls().WaitCount("close", 1)) {
            return ::testing::AssertionFailure() << "no close report";
        }
        Settle();
        std::vector<Seen> closes = Calls().Of("close");
        if (closes.size() != 1) {
            return ::testing::AssertionFailure() << closes.size() << " close reports";
        }
        *close = closes[0];
        return ::testing::AssertionSuccess();
    }
};

}  // namespace

// The current adapter tells the server's close from a dropped connection;
// the older adapter reads every close as the server's.
TEST_P(WsLinksCloseTest, CloseByServerAndADroppedConnectionAreReportedOnceAndAnsweredByShutdown)
{
    struct Case {
        const char *script;
        const char *currentText;
        const char *olderText;
    } cases[] = {
        {R"({"actions": [{"sleep_ms": 200}, {"close": 1000, "reason": "bye"}]})", "close by server", "close by server"},
        {R"({"actions": [{"sleep_ms": 200}, {"drop": true}]})", "close by client", "close by server"},
    };
    ASSERT_EQ(0u, Init(WSS_CTRL));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        WsServer server(c.script);
        uint32_t id = 0;
        Seen close;
        ASSERT_TRUE(OneClose(server, WSS_CTRL, &id, &close));
        EXPECT_EQ(1u, close.reason);
        EXPECT_EQ(Old() ? c.olderText : c.currentText, close.text);
        EXPECT_EQ(FirstId(WSS_CTRL), close.linkId);
        // The caller answers its onClose; a second such answer finds nothing.
        EXPECT_EQ(0u, Shutdown(WSS_CTRL, id, 1));
        EXPECT_EQ(1u, Shutdown(WSS_CTRL, id, 1));
        EXPECT_EQ(0u, UsedLinks());
    }
}

TEST_P(WsLinksCloseTest, RefusedUpgradesAndARefusedPortGiveTheirReasonOnce)
{
    struct Case {
        const char *script;
        uint32_t reason;
        const char *text;
    } cases[] = {
        {R"({"status": 401})", 4, "HS: ws upgrade unauthorized"},
        {R"({"status": 403})", 4, "HS: ws upgrade response not 101"},
        {R"({"status": 429})", 5, "HS: ws upgrade response in 429"},
        {R"({"status": 302, "location": "wss://localhost:1/elsewhere"})", 4, "HS: user code rejected redirect"},
    };
    ASSERT_EQ(0u, Init(WSS_PVX));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        WsServer server(c.script);
        uint32_t id = 0;
        Seen close;
        ASSERT_TRUE(OneClose(server, WSS_PVX, &id, &close));
        EXPECT_EQ(c.reason, close.reason) << close.text;
        EXPECT_EQ(c.text, close.text);
        EXPECT_EQ(1u, server.handshakes().size());
        EXPECT_EQ(0u, Shutdown(WSS_PVX, id, 1));
    }
    EXPECT_EQ(0u, Calls().Count("established"));

    Calls().Clear();
    int port;
    {
        WsServer gone;
        port = gone.port();
    }
    uint32_t id = 0;
    if (Startup(CreateInfo(WSS_PVX, port), &id) == 0) {
        ASSERT_TRUE(Calls().WaitCount("close", 1));
        Settle();
        ASSERT_EQ(1u, Calls().Count("close"));
        EXPECT_EQ(0u, Calls().Of("close")[0].reason);
    } else {
        EXPECT_EQ(0u, Calls().Count("close"));
        EXPECT_EQ(0u, UsedLinks());
    }
}

INSTANTIATE_TEST_SUITE_P(Adapters, WsLinksCloseTest, ::testing::ValuesIn(kAdapters), AdapterName);
