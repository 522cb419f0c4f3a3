// The send queues have a byte bound (16 MiB, the receive cap): a link whose
// server never reads is given up once its queue would pass it, with one
// close report from the service thread; a pending queue over it drops its
// oldest entries.
#include "ws_adapters_util.h"

#include <openssl/sha.h>

#include <fstream>

using namespace ws_adapters;

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Resident set of this process in bytes.
size_t RssBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return static_cast<size_t>(std::stoull(line.substr(6))) * 1024;
        }
    }
    return 0;
}

std::string Sha256Hex(const std::string &data)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

bool Sanitized()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

class WsSendBoundsTest : public WsAdaptersTest {
protected:
    // Entries and text bytes of a type's pending queue.
    std::pair<size_t, uint64_t> Pending(tagWs_Type type)
    {
        if (Old()) {
            WsMutexGuard lock(g_wsMutex_old.get());
            return {g_pendingMsgList_old[type].size(), g_pendingMsgList_old[type].bytes()};
        }
        WsMutexGuard lock(g_wsTypeInfo[type].linkMutex.get());
        return {g_wsTypeInfo[type].pendingMsgList.size(), g_wsTypeInfo[type].pendingMsgList.bytes()};
    }
};

}  // namespace

TEST_P(WsSendBoundsTest, ALinkWhoseServerNeverReadsIsGivenUpOnceItsQueueIsFull)
{
    std::string ticks;
    for (int i = 0; i < 100; ++i) {
        ticks += R"({"send": "tick"}, {"sleep_ms": 100}, )";
    }
    WsServer server(R"({"no_read": true, "actions": [)" + ticks + R"({"sleep_ms": 1}]})");
    const std::thread::id testThread = std::this_thread::get_id();
    std::atomic<bool> closedOnTestThread{false};
    Hook() = [&](const Seen &s) {
        if (s.kind == "close" && std::this_thread::get_id() == testThread) {
            closedOnTestThread = true;
        }
    };
    uint32_t id = Start(CreateInfo(WSS_PVX, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    ASSERT_TRUE(Calls().WaitCount("recv", 1));
    const std::string chunk = yom_test::wsPattern(kMiB);
    size_t before = RssBytes();
    for (int i = 0; i < 48; ++i) {
        Send(chunk, id, WSS_PVX);
    }
    size_t after = RssBytes();
    ASSERT_TRUE(Calls().WaitCount("close", 1, 20000));
    Settle();
    std::vector<Seen> closes = Calls().Of("close");
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(1u, closes[0].reason);
    EXPECT_EQ("send queue full", closes[0].text);
    EXPECT_FALSE(closedOnTestThread.load());
    if (!Sanitized()) {
        EXPECT_LT(after - std::min(after, before), 2 * 16 * kMiB) << "grew from " << before << " to " << after;
    }
    // Later sends are dropped, nothing arrives after the report.
    Send("after", id, WSS_PVX);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<Seen> calls = Calls().Of("recv");
    size_t recvBefore = calls.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(recvBefore, Calls().Count("recv"));
    EXPECT_TRUE(WithLink(WSS_PVX, id, [](tagWS_LINK_INFO &link) {
        EXPECT_TRUE(link.sendBufferList.empty());
        EXPECT_EQ(nullptr, link.wsi);
    }));
    EXPECT_EQ(0u, Shutdown(WSS_PVX, id, 1));
}

TEST_P(WsSendBoundsTest, ABurstBelowTheBoundArrivesWhole)
{
    WsServer server(R"({"echo": false, "log_payload_max": 16})");
    uint32_t id = Start(CreateInfo(WSS_CTRL, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    std::vector<std::string> sent;
    for (int i = 0; i < 12; ++i) {
        sent.push_back(yom_test::wsPattern(kMiB - 64, std::to_string(i) + "abcdef"));
        Send(sent.back(), id, WSS_CTRL);
    }
    ASSERT_TRUE(server.waitFor([](const WsServer &s) { return s.messages().size() >= 12; }, 60000));
    std::vector<yom_test::WsMessage> got = server.messages();
    ASSERT_EQ(12u, got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(sent[i].size(), got[i].length);
        EXPECT_EQ(Sha256Hex(sent[i]), got[i].sha256) << i;
    }
    EXPECT_EQ(0u, Calls().Count("close"));
}

TEST_P(WsSendBoundsTest, APendingQueueOverTheBoundDropsItsOldestEntries)
{
    InitBoth();
    const uint32_t unused = Old() ? 1009u : 2001u;  // no link carries it
    for (int i = 0; i < 20; ++i) {
        Send(std::to_string(i) + yom_test::wsPattern(kMiB - 8), unused, WSS_CTRL);
    }
    std::pair<size_t, uint64_t> pending = Pending(WSS_CTRL);
    EXPECT_LE(pending.second, 16 * kMiB);
    EXPECT_EQ(16u, pending.first);
    EXPECT_TRUE(LogHas("pending queue over 16777216 bytes: 1 oldest dropped"));
    // The newest are kept, oldest first.
    if (Old()) {
        WsMutexGuard lock(g_wsMutex_old.get());
        EXPECT_EQ('4', g_pendingMsgList_old[WSS_CTRL].front().msg[0]);
    } else {
        WsMutexGuard lock(g_wsTypeInfo[WSS_CTRL].linkMutex.get());
        EXPECT_EQ('4', g_wsTypeInfo[WSS_CTRL].pendingMsgList.front().msg[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(Adapters, WsSendBoundsTest, ::testing::ValuesIn(kAdapters), AdapterName);
