// A server that sends past the 16 MiB receive cap: one report, a 1009 close,
// nothing delivered cut short, and the process unharmed (libwebsockets frees
// its buffers at uninit, where an overrun heap aborts; a fresh link works).
#include "ws_adapters_util.h"

using namespace ws_adapters;

namespace {

class WsOversizeTest : public WsAdaptersTest {};

// The close frames the server received from the client.
std::vector<int> CloseCodesIn(const WsServer &server)
{
    std::vector<int> codes;
    for (const yom_test::WsFrame &f : server.frames()) {
        if (f.opcode == 8) {
            codes.push_back(f.closeCode);
        }
    }
    return codes;
}

}  // namespace

TEST_P(WsOversizeTest, FramesPastTheCapCloseWith1009OnceAndLeaveTheProcessWhole)
{
    constexpr size_t kMiB = 1024 * 1024;
    struct Case {
        const char *name;
        std::string actions;
        std::vector<size_t> delivered;  // sizes of the messages that arrive before the cap
    } cases[] = {
        {"the cap plus one byte", R"({"send_size": 16777216}, {"send_size": 16777217}, {"send": "never"})",
         {16 * kMiB}},
        {"one frame of 17 MiB", R"({"send_size": 17825792}, {"send": "never"})", {}},
        {"a frame announcing 2^63-1 bytes, streaming",
         R"({"stream": 25165824, "announce": 9223372036854775807}, {"send": "never"})", {}},
        {"17 fragments of 1 MiB", R"({"send_size": 17825792, "fragment_size": 1048576}, {"send": "never"})", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Calls().Clear();
        {
            WsServer server(std::string(R"({"echo": false, "log_payload_max": 1024, "actions": [)") + c.actions +
                            "]}");
            uint32_t id = Start(CreateInfo(WSS_PVX, server.port()));
            ASSERT_TRUE(Calls().WaitCount("close", 1, 120000));
            ASSERT_TRUE(server.waitFor([](const WsServer &s) { return !s.ends().empty(); }, 60000));
            Settle();
            std::vector<Seen> recv = Calls().Of("recv");
            ASSERT_EQ(c.delivered.size(), recv.size());
            for (size_t i = 0; i < recv.size(); ++i) {
                EXPECT_EQ(c.delivered[i], recv[i].text.size());
                EXPECT_TRUE(recv[i].text == yom_test::wsPattern(c.delivered[i]));
            }
            std::vector<Seen> closes = Calls().Of("close");
            ASSERT_EQ(1u, closes.size());
            EXPECT_EQ(id, closes[0].linkId);
            EXPECT_EQ(1u, closes[0].reason);
            EXPECT_EQ("message too big", closes[0].text);
            EXPECT_EQ(std::vector<int>{1009}, CloseCodesIn(server));
            EXPECT_EQ(0u, Shutdown(WSS_PVX, id, 1));
            // libwebsockets frees the connection's buffers here.
            Uninit(WSS_PVX);
        }
        WsServer echo;
        Calls().Clear();
        uint32_t id = Start(CreateInfo(WSS_PVX, echo.port()));
        ASSERT_TRUE(Calls().WaitCount("established", 1));
        Send("still whole", id, WSS_PVX);
        ASSERT_TRUE(Calls().WaitCount("recv", 1));
        EXPECT_EQ("still whole", Calls().Of("recv")[0].text);
        EXPECT_EQ(0u, Shutdown(WSS_PVX, id, 0));
        Uninit(WSS_PVX);
    }
}

INSTANTIATE_TEST_SUITE_P(Adapters, WsOversizeTest, ::testing::ValuesIn(kAdapters), AdapterName);
