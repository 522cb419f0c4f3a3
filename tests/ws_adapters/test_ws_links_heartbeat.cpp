// Heartbeats of the links of either adapter against the TLS WebSocket test
// server: their texts and pace per type, and when unanswered ones close.
#include "ws_links_util.h"

#include <set>

using namespace ws_adapters;
using yom_test::WsMessage;

namespace {

class WsLinksHeartbeatTest : public WsLinksTest {};

}  // namespace

TEST_P(WsLinksHeartbeatTest, HeartbeatsOfBothTypesEveryHalfInterval)
{
    WsServer server(R"({"heartbeat_reply": false})");
    InitBoth();
    for (tagWs_Type type : {WSS_PVX, WSS_CTRL}) {
        (void)Start(CreateInfo(type, server.port(), 1));
    }
    for (int conn : {1, 2}) {
        ASSERT_TRUE(server.waitFor([conn](const WsServer &s) { return s.heartbeats(conn).size() >= 4; }));
    }
    for (int conn : {1, 2}) {
        // Which connection is which type: its first heartbeat tells.
        std::vector<WsMessage> hb = server.heartbeats(conn);
        bool pvx = hb[0].payload == "{\"action\":\"PING\"}";
        std::set<std::string> seqs;
        for (size_t i = 0; i < hb.size(); ++i) {
            if (pvx) {
                EXPECT_EQ("{\"action\":\"PING\"}", hb[i].payload);
            } else {
                const std::string head = "{\"action\":\"HeartBeat\",\"sequence\":\"";
                ASSERT_EQ(0u, hb[i].payload.rfind(head, 0)) << hb[i].payload;
                seqs.insert(hb[i].payload.substr(head.size()));
            }
            // Never sooner than every half second (the interval is 1 s).
            if (i > 0) {
                EXPECT_GE(hb[i].ms - hb[i - 1].ms, 400) << i;
            }
        }
        if (!pvx) {
            EXPECT_EQ(hb.size(), seqs.size());
        }
    }
    EXPECT_EQ(0u, Calls().Count("close"));
}

TEST_P(WsLinksHeartbeatTest, UnansweredHeartbeatsCloseOnlyWithTheFlag)
{
    WsServer server(R"({"silent": true})");
    InitBoth();
    tagWS_CREATE_INFO ctrl = CreateInfo(WSS_CTRL, server.port(), 1);
    ctrl.isHandleHeartBeatTimeOut = 1;
    (void)Start(ctrl);
    ASSERT_TRUE(Calls().WaitCount("close", 1));
    Settle();
    std::vector<Seen> closes = Calls().Of("close");
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(2u, closes[0].reason);
    EXPECT_EQ("heart no response", closes[0].text);
    EXPECT_EQ(6u, server.heartbeats(1).size());

    (void)Start(CreateInfo(WSS_PVX, server.port(), 1));
    ASSERT_TRUE(server.waitFor([](const WsServer &s) { return s.heartbeats(2).size() >= 9; }));
    EXPECT_EQ(1u, Calls().Count("close"));
}

TEST_P(WsLinksHeartbeatTest, ALinkWithoutOnRecvIsKeptAliveByAnswers)
{
    WsServer server;  // answers every heartbeat
    tagWS_CREATE_INFO info = CreateInfo(WSS_CTRL, server.port(), 1);
    info.isHandleHeartBeatTimeOut = 1;
    info.onRecv = nullptr;
    (void)Start(info);
    ASSERT_TRUE(server.waitFor([](const WsServer &s) { return s.heartbeats().size() >= 10; }));
    EXPECT_EQ(0u, Calls().Count("close"));
}

INSTANTIATE_TEST_SUITE_P(Adapters, WsLinksHeartbeatTest, ::testing::ValuesIn(kAdapters), AdapterName);
