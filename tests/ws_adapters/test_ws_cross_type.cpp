// Callbacks of one connection type that call the adapter for the other type
// while the other type's callbacks call back: messages bounce between the
// two links for ten seconds, with shutdowns, startups and proxy settings of
// the other type mixed in from the callbacks. Neither loop may stop: a
// watchdog aborts the process when no message arrives for two seconds, so a
// deadlock fails the test instead of hanging the suite.
#include "ws_adapters_util.h"

#include <cstdio>

using namespace ws_adapters;
using yom_test::WaitFor;

namespace {

using Clock = std::chrono::steady_clock;

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// What the callbacks share with the test body.
struct Bounce {
    std::atomic<long> received{0};
    std::atomic<long long> lastMs{0};
    std::atomic<uint32_t> linkId[2] = {{0}, {0}};
    std::atomic<bool> up[2] = {{false}, {false}};
    std::atomic<int> startupFails{0};
    std::atomic<int> disturbances{0};
    std::atomic<bool> disturb{true};
};

class WsCrossTypeTest : public WsAdaptersTest {
protected:
    // Calls made from one type's callbacks go through that type's own
    // adapter object: calls on one object come one at a time.
    uint32_t StartupFrom(int from, const tagWS_CREATE_INFO &info, uint32_t *id)
    {
        return Old() ? oldBy_[from].yom_websocket_startup(&info, id) : curBy_[from].yom_websocket_startup(&info, id);
    }
    void SetCreateInfoFrom(int from, const tagHTTP_S_PROXY_PARAM *proxy, tagWs_Type type)
    {
        if (Old()) {
            oldBy_[from].yom_websocket_set_create_info(proxy, 0, nullptr, type);
        } else {
            curBy_[from].yom_websocket_set_create_info(proxy, 0, nullptr, type);
        }
    }

    WebsocketAdapt curBy_[2];
    WebsocketAdaptOld oldBy_[2];
};

}  // namespace

TEST_P(WsCrossTypeTest, CallbacksCallingTheOtherTypeNeverStopEitherLoop)
{
    WsServer server;
    InitBoth();
    Bounce b;
    const tagWS_CREATE_INFO infos[2] = {CreateInfo(WSS_PVX, server.port()), CreateInfo(WSS_CTRL, server.port())};
    const tagHTTP_S_PROXY_PARAM direct = Proxy("", 0);

    Hook() = [&](const Seen &s) {
        if (s.type != WSS_PVX && s.type != WSS_CTRL) {
            return;
        }
        const int self = s.type;
        const int other = 1 - self;
        const tagWs_Type otherType = static_cast<tagWs_Type>(other);
        if (s.kind == "established") {
            b.up[self] = true;
            Send("kick", s.linkId, static_cast<tagWs_Type>(self));
            return;
        }
        if (s.kind == "close") {
            b.up[self] = false;
            return;
        }
        long n = ++b.received;
        b.lastMs = NowMs();
        if (b.disturb && n % 25 == 0) {
            ++b.disturbances;
            switch ((n / 25) % 3) {
            case 0:
                SetCreateInfoFrom(self, &direct, otherType);
                break;
            case 1: {
                uint32_t old = b.linkId[other].exchange(0);
                b.up[other] = false;
                if (old != 0) {
                    (void)Shutdown(otherType, old, 0);
                }
                uint32_t id = 0;
                if (StartupFrom(self, infos[other], &id) == 0) {
                    b.linkId[other] = id;
                } else {
                    ++b.startupFails;
                }
                break;
            }
            default:
                Send("extra", s.linkId, static_cast<tagWs_Type>(self));
                break;
            }
        }
        // On to the other type while it is up, else back on this one.
        if (b.up[other]) {
            Send("bounce", b.linkId[other], otherType);
        } else {
            Send("bounce", s.linkId, static_cast<tagWs_Type>(self));
        }
    };

    std::atomic<bool> running{true};
    std::thread watchdog([&] {
        while (running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            long long last = b.lastMs;
            if (running && last != 0 && NowMs() - last > 2000) {
                fprintf(stderr, "no message arrived for 2 s after %ld: the loops are stuck\n", b.received.load());
                std::abort();
            }
        }
    });

    for (int t = 0; t < 2; ++t) {
        uint32_t id = 0;
        ASSERT_EQ(0u, Startup(infos[t], &id));
        b.linkId[t] = id;
    }
    b.lastMs = NowMs();
    const long long end = NowMs() + 10000;
    while (NowMs() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int t = 0; t < 2; ++t) {
            const tagWs_Type type = static_cast<tagWs_Type>(t);
            uint32_t id = b.linkId[t];
            if (id != 0 && b.up[t] && NowMs() - b.lastMs > 500) {
                Send("again", id, type);  // every message in flight was lost with a link
            }
            if (id == 0 || (!b.up[t] && !LinkInUse(type, id))) {
                // A startup from a callback gave up, or the link closed: again from here.
                if (id != 0) {
                    (void)Shutdown(type, id, 0);
                }
                SetCreateInfo(&direct, type);
                uint32_t next = 0;
                if (Startup(infos[t], &next) == 0) {
                    b.linkId[t] = next;
                }
            }
        }
    }
    b.disturb = false;

    // Both loops still serve.
    for (int t = 0; t < 2; ++t) {
        const tagWs_Type type = static_cast<tagWs_Type>(t);
        long before = b.received;
        ASSERT_TRUE(WaitFor([&] { return b.up[t].load(); }, 5000)) << GetWssTypeName(type);
        Send("last", b.linkId[t], type);
        EXPECT_TRUE(WaitFor([&] { return b.received > before; }, 5000)) << GetWssTypeName(type);
    }
    running = false;
    watchdog.join();
    Uninit(WSS_PVX);
    Uninit(WSS_CTRL);
    Hook() = nullptr;

    EXPECT_GT(b.received.load(), 200);
    EXPECT_GT(b.disturbances.load(), 8);
    // A call from a callback may fail only when the other type's context
    // was busy for a whole second.
    if (b.startupFails.load() > 0) {
        EXPECT_TRUE(LogHas("busy, call given up")) << b.startupFails.load() << " startups failed";
    }
}

INSTANTIATE_TEST_SUITE_P(Adapters, WsCrossTypeTest, ::testing::ValuesIn(kAdapters), AdapterName);
