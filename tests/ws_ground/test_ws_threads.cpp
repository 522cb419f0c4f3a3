// Service threads and contexts of both adapters: init and uninit of both
// connection types as a caller sees them (thread names and counts, results,
// log lines, what reaches the caller's log function), before links exist.
#include "websocket_adapt_internal.h"
#include "websocket_adapt_old_internal.h"

#include "ws_ground_util.h"

#include <mutex>

using namespace ws_ground;

namespace {

// One adapter as the tests drive it.
struct Adapter {
    const char *name;
    bool old;
    uint32_t Init(tagWs_Type t) const { return old ? oldAdapt().yom_websocket_init(t) : cur().yom_websocket_init(t); }
    void Uninit(tagWs_Type t) const
    {
        if (old) {
            oldAdapt().yom_websocket_uninit(t);
        } else {
            cur().yom_websocket_uninit(t);
        }
    }
    // Whether the type has its context and vhost now.
    bool Serves(tagWs_Type t) const
    {
        if (old) {
            WsMutexGuard lock(g_wsMutex_old.get());
            return WSClient_GetVhost_old(t) != nullptr;
        }
        WsMutexGuard lock(g_wsTypeInfo[t].ctxMutex.get());
        return g_wsTypeInfo[t].stContext != nullptr &&
               lws_get_vhost_by_name(g_wsTypeInfo[t].stContext, GetWssTypeName(t)) != nullptr;
    }
    bool AnyContext() const
    {
        if (old) {
            WsMutexGuard lock(g_wsMutex_old.get());
            return g_stContext != nullptr;
        }
        for (int t = 0; t < 2; ++t) {
            WsMutexGuard lock(g_wsTypeInfo[t].ctxMutex.get());
            if (g_wsTypeInfo[t].stContext != nullptr) {
                return true;
            }
        }
        return false;
    }
    // Schedules fn on the service thread of type t (under the type's lock).
    void OnService(tagWs_Type t, OnServiceThread *task) const
    {
        if (old) {
            WsMutexGuard lock(g_wsMutex_old.get());
            task->Schedule(g_stContext);
            return;
        }
        WsMutexGuard lock(g_wsTypeInfo[t].ctxMutex.get());
        task->Schedule(g_wsTypeInfo[t].stContext);
    }
    static WebsocketAdapt &cur()
    {
        static WebsocketAdapt a;
        return a;
    }
    static WebsocketAdaptOld &oldAdapt()
    {
        static WebsocketAdaptOld a;
        return a;
    }
};

void PrintTo(const Adapter &a, std::ostream *os)
{
    *os << a.name;
}

const Adapter kAdapters[] = {{"current", false}, {"older", true}};

const char *ThreadOf(tagWs_Type t)
{
    return t == WSS_PVX ? kPvxThread : kCtrlThread;
}

class WsThreadsTest : public WsGroundTest, public ::testing::WithParamInterface<Adapter> {};

}  // namespace

TEST_P(WsThreadsTest, InitAndUninitCyclesOfBothTypesStartAndEndNamedThreads)
{
    const Adapter &a = GetParam();
    for (int cycle = 0; cycle < 3; ++cycle) {
        for (tagWs_Type t : {WSS_PVX, WSS_CTRL}) {
            SCOPED_TRACE(std::string(a.name) + " cycle " + std::to_string(cycle) + " " + GetWssTypeName(t));
            ASSERT_EQ(0u, a.Init(t));
            EXPECT_TRUE(a.Serves(t));
            // The current adapter has a thread per type; the older one keeps
            // the thread of the type that made the context. (A thread it
            // starts carries its name until it names itself.)
            EXPECT_TRUE(WaitFor([&] { return ThreadCount(ThreadOf(t)) == 1; }, 1000));
            // The loop starts its block timer once its context exists.
            EXPECT_TRUE(WaitFor([] { return ThreadCount(kTimerThread) == 1; }, 1000));
            a.Uninit(t);
            EXPECT_FALSE(a.AnyContext());
            EXPECT_TRUE(WaitFor([&] { return ThreadCount(ThreadOf(t)) == 0 && ThreadCount(kTimerThread) == 0; }, 1000))
                << "threads still there";
        }
    }
    // No wait ran out: every init found its context, every uninit its end.
    EXPECT_FALSE(LogHas("wait time is too longer"));
    EXPECT_EQ(6u, LogCount("websocket init sleep interval:5ms"));
    EXPECT_EQ(6u, LogCount("lock: destroy"));
}

TEST_P(WsThreadsTest, BothTypesAtOnceAndTheSecondInitAnswersAlready)
{
    const Adapter &a = GetParam();
    ASSERT_EQ(0u, a.Init(WSS_PVX));
    ASSERT_EQ(0u, a.Init(WSS_CTRL));
    EXPECT_TRUE(a.Serves(WSS_PVX));
    EXPECT_TRUE(a.Serves(WSS_CTRL));
    EXPECT_EQ(0u, a.Init(WSS_PVX));
    EXPECT_TRUE(LogHas("websocket have init already, wssType: 0"));
    EXPECT_TRUE(WaitFor([] { return ThreadCount(kPvxThread) == 1; }, 1000));
    if (a.old) {
        // One loop for both: the second type's thread only added its vhost.
        EXPECT_TRUE(WaitFor([] { return ThreadCount(kCtrlThread) == 0; }, 1000));
        EXPECT_TRUE(WaitFor([] { return ThreadCount(kTimerThread) == 1; }, 1000));
    } else {
        EXPECT_TRUE(WaitFor([] { return ThreadCount(kCtrlThread) == 1; }, 1000));
        EXPECT_TRUE(WaitFor([] { return ThreadCount(kTimerThread) == 2; }, 1000));
    }
    a.Uninit(WSS_CTRL);
    EXPECT_TRUE(a.Serves(WSS_PVX));
    a.Uninit(WSS_PVX);
    EXPECT_FALSE(a.AnyContext());
    EXPECT_TRUE(WaitFor([] { return ThreadCount(kPvxThread) + ThreadCount(kCtrlThread) == 0; }, 1000));
    EXPECT_FALSE(LogHas("wait time is too longer"));
}

TEST_P(WsThreadsTest, TypeOutsideTheTwoIsRefusedAndUninitOfAnIdleTypeReturnsAtOnce)
{
    const Adapter &a = GetParam();
    EXPECT_EQ(1u, a.Init(static_cast<tagWs_Type>(2)));
    EXPECT_EQ(1u, a.Init(static_cast<tagWs_Type>(-1)));
    EXPECT_TRUE(LogHas("websocket init failed, wssType: 2"));
    EXPECT_TRUE(LogHas("websocket init failed, wssType: -1"));
    a.Uninit(static_cast<tagWs_Type>(2));
    a.Uninit(WSS_CTRL);
    EXPECT_TRUE(LogHas("wait times 0"));
    EXPECT_FALSE(a.AnyContext());
    EXPECT_EQ(0, ThreadCount(kPvxThread) + ThreadCount(kCtrlThread));
}

TEST_P(WsThreadsTest, UninitFromTheServiceThreadReturnsAtOnceAndTheLoopEnds)
{
    const Adapter &a = GetParam();
    ASSERT_EQ(0u, a.Init(WSS_CTRL));
    std::atomic<bool> returned{false};
    OnServiceThread task([&] {
        a.Uninit(WSS_CTRL);
        returned.store(true);
    });
    a.OnService(WSS_CTRL, &task);
    ASSERT_TRUE(WaitFor([&] { return task.Ran(); }, 5000));
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(LogHas("uninit on the service thread, wssType: 1"));
    EXPECT_TRUE(WaitFor([&] { return !a.AnyContext() && ThreadCount(kCtrlThread) == 0; }, 2000));
    EXPECT_FALSE(LogHas("wait time is too longer"));
}

TEST_P(WsThreadsTest, InitWhileAStopIsPendingWaitsForItAndStartsAfresh)
{
    const Adapter &a = GetParam();
    ASSERT_EQ(0u, a.Init(WSS_PVX));
    std::atomic<bool> stopAsked{false};
    std::atomic<bool> release{false};
    OnServiceThread task([&] {
        a.Uninit(WSS_PVX);
        stopAsked.store(true);
        // Hold the loop in this turn until the caller's init is under way.
        WaitFor([&] { return release.load(); }, 5000);
    });
    a.OnService(WSS_PVX, &task);
    ASSERT_TRUE(WaitFor([&] { return stopAsked.load(); }, 5000));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        release.store(true);
    });
    // The stop is pending: init must not answer 0 for the dying loop.
    uint32_t result = a.Init(WSS_PVX);
    releaser.join();
    EXPECT_EQ(0u, result);
    EXPECT_TRUE(a.Serves(WSS_PVX));
    EXPECT_TRUE(WaitFor([] { return ThreadCount(kPvxThread) == 1; }, 1000));
    EXPECT_EQ(2u, LogCount("websocket init sleep interval:5ms"));
    a.Uninit(WSS_PVX);
    EXPECT_FALSE(a.AnyContext());
}

TEST_P(WsThreadsTest, InitAndUninitReachTheCallersLogFunction)
{
    const Adapter &a = GetParam();
    if (a.old) {
        yom_websocket_reg_log_fn_old(RecordSdkLine);
    } else {
        yom_websocket_reg_log_fn(RecordSdkLine);
    }
    ASSERT_EQ(0u, a.Init(WSS_PVX));
    ASSERT_EQ(0u, a.Init(WSS_PVX));
    a.Uninit(WSS_PVX);
    std::vector<std::string> expected = {
        "yom_websocket_init called. websocket init sleep interval:5ms",
        "yom_websocket_init called. websocket have init already",
        "yom_websocket_uninit called.",
    };
    EXPECT_EQ(expected, SdkLineList());
    // The other adapter's function is its own: nothing went there.
    if (a.old) {
        yom_websocket_unreg_log_fn_old();
    } else {
        yom_websocket_unreg_log_fn();
    }
    ASSERT_EQ(0u, a.Init(WSS_PVX));
    a.Uninit(WSS_PVX);
    EXPECT_EQ(3u, SdkLines().Count());
}

TEST_P(WsThreadsTest, ControlContextTakesTheTimeoutOfSetting131)
{
    const Adapter &a = GetParam();
    ASSERT_EQ(0, YomSetGlobalInt32Cfg(CFG_ID_WSS_TIMEOUT, 30));
    ASSERT_EQ(0u, a.Init(WSS_PVX));
    EXPECT_FALSE(LogHas("timeoutSecs:"));
    a.Uninit(WSS_PVX);
    ASSERT_EQ(0u, a.Init(WSS_CTRL));
    EXPECT_TRUE(LogHas("timeoutSecs: 30"));
    a.Uninit(WSS_CTRL);
}

INSTANTIATE_TEST_SUITE_P(Adapters, WsThreadsTest, ::testing::ValuesIn(kAdapters),
                         [](const ::testing::TestParamInfo<Adapter> &info) {
                             return std::string(info.param.old ? "Older" : "Current");
                         });

// The older adapter: one type's uninit while the other keeps the loop.
TEST_F(WsGroundTest, OlderAdapterUninitOfOneTypeLeavesTheOtherServedWithoutWaiting)
{
    WebsocketAdaptOld a;
    ASSERT_EQ(0u, a.yom_websocket_init(WSS_PVX));
    ASSERT_EQ(0u, a.yom_websocket_init(WSS_CTRL));
    a.yom_websocket_uninit(WSS_PVX);
    EXPECT_FALSE(LogHas("wait time is too longer"));
    {
        WsMutexGuard lock(g_wsMutex_old.get());
        EXPECT_NE(nullptr, g_stContext);
        EXPECT_EQ(0u, g_wsThread_old[WSS_PVX].load());
    }
    // The first type comes back on its vhost in the running context.
    ASSERT_EQ(0u, a.yom_websocket_init(WSS_PVX));
    {
        WsMutexGuard lock(g_wsMutex_old.get());
        EXPECT_NE(nullptr, WSClient_GetVhost_old(WSS_PVX));
    }
    a.yom_websocket_uninit(WSS_CTRL);
    a.yom_websocket_uninit(WSS_PVX);
    {
        WsMutexGuard lock(g_wsMutex_old.get());
        EXPECT_EQ(nullptr, g_stContext);
    }
    EXPECT_TRUE(WaitFor([] { return ThreadCount(kPvxThread) + ThreadCount(kCtrlThread) == 0; }, 1000));
    EXPECT_FALSE(LogHas("wait time is too longer"));
}

// The saved TLS context of a type lives from its vhost until its uninit.
TEST_F(WsGroundTest, SavedTlsContextIsClearedWhenTheContextGoes)
{
    WebsocketAdapt a;
    ASSERT_EQ(0u, a.yom_websocket_init(WSS_CTRL));
    {
        WsMutexGuard lock(g_wsTypeInfo[WSS_CTRL].ctxMutex.get());
        EXPECT_NE(nullptr, g_wsTypeInfo[WSS_CTRL].pstSslCtx);
    }
    EXPECT_TRUE(LogHas("wssType[1]:"));
    a.yom_websocket_uninit(WSS_CTRL);
    {
        WsMutexGuard lock(g_wsTypeInfo[WSS_CTRL].ctxMutex.get());
        EXPECT_EQ(nullptr, g_wsTypeInfo[WSS_CTRL].pstSslCtx);
    }
    // The reload finds nothing to touch.
    WebsocketAdapt::yom_load_client_verify_certs();
    EXPECT_TRUE(LogHas("in. PVX user:0, CTRL user:0"));
}
