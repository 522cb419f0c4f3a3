// Messages of a link in either adapter against the TLS WebSocket test
// server: fragments, large messages both ways, the leave notice, and what is
// queued before the link exists.
#include "ws_links_util.h"

using namespace ws_adapters;
using yom_test::WsMessage;
using yom_test::wsPattern;

namespace {

class WsLinksMessagesTest : public WsLinksTest {};

}  // namespace

TEST_P(WsLinksMessagesTest, EchoFragmentsAndAnEmptyFinalFragment)
{
    WsServer server(R"({"actions": [
        {"fragments": ["abc", ""]}, {"send": "xyz"}, {"fragments": ["a", "b", "c"]}]})");
    uint32_t id = Start(CreateInfo(WSS_CTRL, server.port()));
    ASSERT_TRUE(Calls().WaitCount("recv", 3));
    Send("hello", id, WSS_CTRL);
    Send("world", id, WSS_CTRL);
    ASSERT_TRUE(Calls().WaitCount("recv", 5));
    Settle();
    EXPECT_EQ((std::vector<std::string>{"abc", "xyz", "abc", "hello", "world"}), Texts(Calls().Of("recv")));
    for (const Seen &s : Calls().Of("recv")) {
        EXPECT_EQ(FirstId(WSS_CTRL), s.linkId);
    }
    std::vector<WsMessage> in = server.messages();
    ASSERT_EQ(2u, in.size());
    EXPECT_EQ(1, in[0].opcode);
    EXPECT_EQ("hello", in[0].payload);
}

TEST_P(WsLinksMessagesTest, LargeMessagesBothWaysByteExact)
{
    const size_t sizes[] = {65535, 65536, 200000};
    WsServer server(R"({"echo": false, "actions": [
        {"send_size": 65535}, {"send_size": 65536}, {"send_size": 200000}]})");
    uint32_t id = Start(CreateInfo(WSS_PVX, server.port()));
    ASSERT_TRUE(Calls().WaitCount("recv", 3));
    std::vector<Seen> got = Calls().Of("recv");
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(got[i].text == wsPattern(sizes[i])) << sizes[i];
    }
    for (size_t n : sizes) {
        Send(wsPattern(n, "0123456789abcdef"), id, WSS_PVX);
    }
    ASSERT_TRUE(server.waitFor([](const WsServer &s) { return s.messages().size() >= 3; }));
    std::vector<WsMessage> in = server.messages();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sizes[i], in[i].length);
        EXPECT_TRUE(in[i].payload == wsPattern(sizes[i], "0123456789abcdef")) << sizes[i];
    }
}

TEST_P(WsLinksMessagesTest, LeaveConfNotifyIsSentAndReportedWithoutClosing)
{
    WsServer server;
    uint32_t id = Start(CreateInfo(WSS_PVX, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    Send("{\"LeaveConfNotify\":1}", id, WSS_PVX);
    ASSERT_TRUE(Calls().WaitCount("close", 1));
    Send("after", id, WSS_PVX);
    ASSERT_TRUE(Calls().WaitCount("recv", 2));
    std::vector<Seen> closes = Calls().Of("close");
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(3u, closes[0].reason);
    EXPECT_EQ("leave conf judgment", closes[0].text);
    EXPECT_EQ((std::vector<std::string>{"{\"LeaveConfNotify\":1}", "after"}), Texts(Calls().Of("recv")));
    EXPECT_TRUE(server.ends().empty());
}

TEST_P(WsLinksMessagesTest, PendingMessagesGoOnlyToTheirLinkIdAndOnlyWhileFresh)
{
    WsServer server;
    ASSERT_EQ(0u, Init(WSS_PVX));
    const uint32_t first = FirstId(WSS_PVX);
    Send("stale", first, WSS_PVX);
    // That entry was queued more than 9 seconds ago.
    AgeThePendingMessage(WSS_PVX, 10000);
    // Never a link of this type in the current adapter; another slot's id in
    // the older one.
    Send("other-id", Old() ? 1001 : FirstId(WSS_CTRL), WSS_PVX);
    Send("early", first, WSS_PVX);                      // before the link exists
    Send("ignored", first, static_cast<tagWs_Type>(2));  // no such type: dropped
    uint32_t id = 0;
    ASSERT_EQ(0u, Startup(CreateInfo(WSS_PVX, server.port()), &id));
    ASSERT_EQ(first, id);
    ASSERT_TRUE(Calls().WaitCount("recv", 1));
    Send("later", id, WSS_PVX);
    ASSERT_TRUE(Calls().WaitCount("recv", 2));
    Settle();
    EXPECT_EQ((std::vector<std::string>{"early", "later"}), Texts(Calls().Of("recv")));
}

INSTANTIATE_TEST_SUITE_P(Adapters, WsLinksMessagesTest, ::testing::ValuesIn(kAdapters), AdapterName);
