// Block detection of the service loops (a loop held by a slow task is
// reported by the watchdog, a turning loop is not), the timer controls, the
// libwebsockets log sink and the forwarding to the caller's log function.
#include "websocket_adapt_internal.h"
#include "websocket_adapt_old_internal.h"

#include "ws_ground_util.h"

#include <mutex>

using namespace ws_ground;

namespace {

// One row per adapter. The old flag picks the adapter object as well as the globals through which
// its loop is reached.
struct BlockCase {
    bool old;
    const char *task;  // watchdog task name
};

// GoogleTest finds this by argument-dependent lookup and prints the task name for a failed case
// instead of the raw bytes of the struct.
void PrintTo(const BlockCase &c, std::ostream *os)
{
    *os << c.task;
}

class WsBlockTest : public WsGroundTest, public ::testing::WithParamInterface<BlockCase> {
protected:
    void SetUp() override
    {
        // The base class goes first, so that what the setters and the service threads log ends up
        // in this test's own file.
        WsGroundTest::SetUp();
        // The shortest period and block time there are: 10 s and 5 s.
        WebsocketAdapt::yom_start_lws_service_block_timer(1);
        WebsocketAdapt::yom_update_block_time(1);
        WebsocketAdaptOld::yom_start_lws_service_block_timer(1);
        WebsocketAdaptOld::yom_update_block_time(1);
    }
    void TearDown() override
    {
        // The adapter is shut down before the base class points the log elsewhere, so its loop
        // does not outlive the test's log file.
        if (GetParam().old) {
            old_.yom_websocket_uninit(WSS_PVX);
        } else {
            cur_.yom_websocket_uninit(WSS_PVX);
        }
        WsGroundTest::TearDown();
    }
    uint32_t Init() { return GetParam().old ? old_.yom_websocket_init(WSS_PVX) : cur_.yom_websocket_init(WSS_PVX); }
    // Queues the task under the mutex that guards the context. The older adapter has one global
    // context for its types, the current one has a context for each type. The lock is dropped on
    // return, and the task runs later on the service thread.
    void OnService(OnServiceThread *task)
    {
        KWOS_MUTEX_S *m = GetParam().old ? g_wsMutex_old.get() : g_wsTypeInfo[WSS_PVX].ctxMutex.get();
        WsMutexGuard lock(m);
        task->Schedule(GetParam().old ? g_stContext : g_wsTypeInfo[WSS_PVX].stContext);
    }
    std::string Report() const { return std::string("block task timeout: ") + GetParam().task + ", 5000 ms"; }
    WebsocketAdapt cur_;
    WebsocketAdaptOld old_;
};

const BlockCase kBlockCases[] = {{false, "lws_service_mng"}, {true, "lws_service"}};

}  // namespace

TEST_P(WsBlockTest, LoopHeldBySlowTaskIsReportedByTheWatchdog)
{
    // The counter is compared with a value read first, so reports made earlier in the same process
    // do not count.
    uint32_t reportsBefore = YomWatchdogBlockReports();
    ASSERT_EQ(0u, Init());
    EXPECT_TRUE(WaitLog("start lws_service blocked timer. timerTime:10000"));
    // Holds the loop inside lws_service past the first expiry (10 s) and the
    // block time after it (5 s).
    OnServiceThread slow([] { std::this_thread::sleep_for(std::chrono::seconds(17)); });
    OnService(&slow);
    // With the loop held from about 0 s to 17 s, the timer expires at 10 s and the block time is
    // over at 15 s, about 2 s before the loop can turn again and close the task.
    EXPECT_TRUE(WaitLog(Report(), 30000));
    EXPECT_GT(YomWatchdogBlockReports(), reportsBefore);
    // The service thread uses slow until its function has returned, so the test must not leave
    // this scope earlier.
    EXPECT_TRUE(WaitFor([&] { return slow.Ran(); }, 30000));
}

TEST_P(WsBlockTest, TurningLoopIsNotReported)
{
    uint32_t reportsBefore = YomWatchdogBlockReports();
    ASSERT_EQ(0u, Init());
    // Two expiries (only the first of sixteen is logged), each closed by the
    // next turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(21500));
    // The expiries at 10 s and 20 s both fall within the 21.5 s, and only the first one writes
    // this line.
    EXPECT_EQ(1u, LogCount("in m_blockTs:5000"));
    EXPECT_FALSE(LogHas("block task timeout"));
    EXPECT_EQ(reportsBefore, YomWatchdogBlockReports());
}

INSTANTIATE_TEST_SUITE_P(Adapters, WsBlockTest, ::testing::ValuesIn(kBlockCases),
                         [](const ::testing::TestParamInfo<BlockCase> &info) {
                             return std::string(info.param.old ? "Older" : "Current");
                         });

// ---- timer controls

TEST_F(WsGroundTest, PeriodChangesReachRunningTimersOnly)
{
    WebsocketAdapt a;
    // No service thread exists yet, so the call changes the stored period only: no timer is made
    // and no start line is logged.
    WebsocketAdapt::yom_start_lws_service_block_timer(30000);
    EXPECT_EQ(30000u, WebsocketAdapt::m_timerTime);
    EXPECT_FALSE(WsBlock_HasTimer(&g_blockTimer[WSS_PVX]));
    EXPECT_FALSE(LogHas("start lws_service blocked timer"));
    ASSERT_EQ(0u, a.yom_websocket_init(WSS_PVX));
    // The thread starts its timer right after its context exists.
    EXPECT_TRUE(WaitLog("start lws_service blocked timer. timerTime:30000"));
    // The stored period is the one given, while the timer may use another: 5000 stays in
    // m_timerTime but the timer runs at 10000. At 100000000 detection is switched off, and
    // 99999999 is the largest period that still gives a timer.
    struct Step {
        unsigned period;
        bool timer;
        const char *line;
    } steps[] = {
        {5000, true, "start lws_service blocked timer. timerTime:10000"},
        {100000000, false, "close block detect timerTime:100000000, BLOCK_CLOSE_DETECT_TIME:100000000"},
        {99999999, true, "start lws_service blocked timer. timerTime:99999999"},
    };
    for (const Step &s : steps) {
        WebsocketAdapt::yom_start_lws_service_block_timer(s.period);
        EXPECT_EQ(s.period, WebsocketAdapt::m_timerTime);
        EXPECT_EQ(s.timer, WsBlock_HasTimer(&g_blockTimer[WSS_PVX])) << s.period;
        // WSS_CTRL was not initialised, so no period change may create a timer for it.
        EXPECT_FALSE(WsBlock_HasTimer(&g_blockTimer[WSS_CTRL]));
        EXPECT_TRUE(LogHas(s.line)) << s.line;
    }
    // The steps start and stop timers several times. Replaced timer threads get up to a second to
    // end, after which exactly one must be left.
    EXPECT_TRUE(WaitFor([] { return ThreadCount(kTimerThread) == 1; }, 1000));
    a.yom_websocket_uninit(WSS_PVX);
    EXPECT_FALSE(WsBlock_HasTimer(&g_blockTimer[WSS_PVX]));
    EXPECT_TRUE(WaitFor([] { return ThreadCount(kTimerThread) == 0; }, 1000));
}

TEST_F(WsGroundTest, OlderAdapterPeriodChangeSaysWhetherAThreadRuns)
{
    WebsocketAdaptOld a;
    WebsocketAdaptOld::yom_start_lws_service_block_timer(12000);
    // The old time of 20000 is the value before any change, so this test needs a process in which
    // no other test, such as WsBlockTest with its 1, has set the older adapter's period.
    EXPECT_TRUE(LogHas("old time:20000, new time:12000, hasThread:0"));
    ASSERT_EQ(0u, a.yom_websocket_init(WSS_CTRL));
    ASSERT_TRUE(WaitLog("start lws_service blocked timer. timerTime:12000"));
    WebsocketAdaptOld::yom_start_lws_service_block_timer(13000);
    EXPECT_TRUE(LogHas("old time:12000, new time:13000, hasThread:1"));
    EXPECT_TRUE(LogHas("start lws_service blocked timer. timerTime:13000"));
    a.yom_websocket_uninit(WSS_CTRL);
}

TEST_F(WsGroundTest, BlockTimeSetterRules)
{
    // The rows build on each other. 0 keeps the value in force, so it gives 10000 in the first row
    // and 7000 in the fourth, while 1 and 4999 are raised to 5000. The first row needs a process
    // where the block time has not been changed yet.
    struct Case {
        uint64_t given;
        uint64_t after;
    } cases[] = {{0, 10000}, {1, 5000}, {7000, 7000}, {0, 7000}, {4999, 5000}};
    for (const Case &c : cases) {
        WebsocketAdapt::yom_update_block_time(c.given);
        EXPECT_EQ(c.after, WebsocketAdapt::m_blockTs) << c.given;
        WebsocketAdaptOld::yom_update_block_time(c.given);
        EXPECT_EQ(c.after, WebsocketAdaptOld::m_blockTs) << c.given;
    }
    EXPECT_TRUE(LogHas("block time. ts:4999"));
}

TEST_F(WsGroundTest, TimerCallbackLogsEverySixteenthCallAndRefusesOtherTypes)
{
    for (int i = 0; i < 17; ++i) {
        LwsServiceBlockedCallback(WSS_CTRL);
    }
    // Of the 17 calls, the 1st and the 17th write the line.
    EXPECT_EQ(2u, LogCount("in m_blockTs:10000, wssType:1"));
    // The flag stays 1 however often the callback runs, and one loop turn sets it back to 0.
    EXPECT_EQ(1u, g_blockTimer[WSS_CTRL].uiFlag.load());
    LwsServiceBlockedCallback(5);
    EXPECT_TRUE(LogHas("wssType:5"));
    WsBlock_LoopTurn(&g_blockTimer[WSS_CTRL]);
    EXPECT_EQ(0u, g_blockTimer[WSS_CTRL].uiFlag.load());
}

namespace {
std::atomic<int32_t> g_testCount{0};
// The timers get the address of this value, so it has static storage and outlives them. It is also
// the 5000 ms in the expected report.
uint64_t g_testBlockTs = 5000;
// Nothing to do here, as the test calls WsBlock_Expire itself instead of waiting for a timer.
void TestTimerCallback(uintptr_t) {}
}  // namespace

// A task opened in a loop's last turn goes with the loop; one left open is
// reported.
TEST_F(WsGroundTest, TaskOfTheLastTurnIsClosedWhenTheLoopEnds)
{
    WsBlockTimer closed("ws_test_closed", 0, TestTimerCallback, 0, &g_testBlockTs, &g_testCount);
    WsBlockTimer open("ws_test_open", 0, TestTimerCallback, 0, &g_testBlockTs, &g_testCount);
    WsBlock_Expire(&closed);
    WsBlock_Expire(&open);
    WsBlock_End(&closed);
    EXPECT_TRUE(WaitLog("block task timeout: ws_test_open, 5000 ms", 15000));
    // Both tasks were opened together, so a report for the closed one would be due at the same
    // moment. The extra half second gives it time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(LogHas("block task timeout: ws_test_closed"));
    // Closes the task that is still open before its timer object goes out of scope.
    WsBlock_LoopTurn(&open);
}

TEST_F(WsGroundTest, BlockNamesOfTheCurrentAdapter)
{
    std::vector<std::string> expected = {"lws_service_mng", "lws_service_ctrl"};
    std::vector<std::string> first = WebsocketAdapt::get_blocked_notify_check_name();
    first.push_back("changed");
    // A name added to the list of an earlier call must not appear in the next one.
    EXPECT_EQ(expected, WebsocketAdapt::get_blocked_notify_check_name());
}

// ---- libwebsockets log sink

TEST_F(WsGroundTest, SinkRegistersAddressesAndMasksThem)
{
    WsLogSinkAddrs addrs;
    addrs.Set(0, "");
    addrs.Set(1, "proxy.example");
    struct Case {
        const char *line;
        int flag;
    } cases[] = {
        {"plain line\n", 0},
        {"connect: source ads 10.9.8.7 \n", 1},
        {"later 10.9.8.7 again\n", 0},
        {"via proxy.example now\n", 1},
        {"via proxy.example ipv4 192.0.2.5\r\n", 1},
        {"just ipv4 203.0.113.9\n", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.flag, WsLogSink_Line(&addrs, 8, c.line)) << c.line;
    }
    // A null line gives -1 and writes nothing, which is why the count below is 6, one for each
    // row.
    EXPECT_EQ(-1, WsLogSink_Line(&addrs, 8, nullptr));
    EXPECT_EQ(6u, LogCount("websocket lib level: 8, log: "));
    EXPECT_TRUE(LogHas("plain line"));
    EXPECT_FALSE(LogHas("10.9.8.7"));
    EXPECT_FALSE(LogHas("192.0.2.5"));
    // A proxy address is not a sensitive word; a bare " ipv4 " registers nothing.
    EXPECT_TRUE(LogHas("via proxy.example now"));
    EXPECT_TRUE(LogHas("203.0.113.9"));
}

TEST_F(WsGroundTest, SinkNeverLogsCredentialHeaderValues)
{
    WsLogSinkAddrs addrs;
    // The header names vary in letter case, in the space after the colon and in having a scheme
    // word before the value.
    const char *lines[] = {
        "hdr Authorization: Bearer tok123secret\r\n",
        "x-auth-token:abc999secret",
        "Proxy-authorization: basic Zm9vOmJhcg==\r\n",
        "X-JWT-Authorization: jwt777secret\n",
    };
    for (const char *line : lines) {
        (void)WsLogSink_Line(&addrs, 4, line);
    }
    for (const char *secret : {"tok123secret", "abc999secret", "Zm9vOmJhcg==", "jwt777secret"}) {
        EXPECT_FALSE(LogHas(secret)) << secret;
    }
    // The four lines are still logged, so the values were hidden without dropping the lines.
    EXPECT_EQ(4u, LogCount("websocket lib level: 4, log: "));
}

TEST_F(WsGroundTest, OlderSinkLooksAtEveryStoredProxyAddress)
{
    WebsocketAdaptOld a;
    tagHTTP_S_PROXY_PARAM p;
    memset(&p, 0, sizeof(p));
    strcpy(p.ip, "proxy-a.example");
    p.port = 3128;
    a.yom_websocket_set_create_info(&p, 0, nullptr, WSS_PVX);
    strcpy(p.ip, "proxy-b.example");
    // The type 7 is neither WSS_PVX nor WSS_CTRL, but its proxy address must be looked at as well.
    a.yom_websocket_set_create_info(&p, 0, nullptr, static_cast<tagWs_Type>(7));
    EXPECT_EQ(0, WsLogSink_Line(&g_wsLogAddrs_old, 8, "nothing of them\n"));
    EXPECT_EQ(1, WsLogSink_Line(&g_wsLogAddrs_old, 8, "to proxy-b.example\n"));
    // The first address is still found although p.ip has been overwritten since and a second
    // address was stored.
    EXPECT_EQ(1, WsLogSink_Line(&g_wsLogAddrs_old, 8, "to proxy-a.example\n"));
}

// ---- the caller's log function

TEST_F(WsGroundTest, ForwardedLinesAreCutTo511Characters)
{
    yom_websocket_reg_log_fn(RecordSdkLine);
    std::string longText(600, 'x');
    web_socket_log_to_sdk("%s", longText.c_str());
    ASSERT_EQ(1u, SdkLines().Count());
    EXPECT_EQ(std::string(511, 'x'), SdkLines().At(0));
    // Cutting the text is logged as an error, but the first 511 characters are forwarded all the
    // same.
    EXPECT_TRUE(LogHas("secure func return error: -1"));
    yom_websocket_unreg_log_fn();
    web_socket_log_to_sdk("%s", "dropped");
    web_socket_log_to_sdk_old("%s", "dropped too");
    // The count stays 1: the function was unregistered before the second call, and this test
    // registered none for the older adapter.
    EXPECT_EQ(1u, SdkLines().Count());
}

TEST_F(WsGroundTest, ProxySettingIsForwardedByEachAdapterToItsOwnFunction)
{
    yom_websocket_reg_log_fn_old(RecordSdkLine);
    WebsocketAdapt cur;
    WebsocketAdaptOld old;
    tagHTTP_S_PROXY_PARAM p;
    memset(&p, 0, sizeof(p));
    cur.yom_websocket_set_create_info(&p, 0, nullptr, WSS_CTRL);
    old.yom_websocket_set_create_info(&p, 0, nullptr, WSS_CTRL);
    // Both adapters make the call, but only the older one has a function registered, so one line
    // arrives instead of two.
    std::vector<std::string> expected = {"yom_websocket_set_create_info called. 1"};
    EXPECT_EQ(expected, SdkLineList());
    yom_websocket_unreg_log_fn_old();
}
