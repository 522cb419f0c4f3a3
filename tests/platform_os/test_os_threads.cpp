/*
 * Checks the thread, mutex, clock and relative timer calls of the adapter against real threads and
 * real sleeps. Thread functions get a probe struct through their void pointer and write down what
 * they saw, and the test reads its plain fields after the join. The timer callback receives just
 * an integer, so it finds its probe through a global pointer that the timer fixture sets before a
 * test and clears after the timer is gone. Timing limits are wide, or the tests wait for a
 * counter, so that a loaded machine does not fail them.
 */
#include "yom_os_adapter.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <atomic>
#include <string>

namespace {

std::atomic<int> g_ran{0};

// Adds the number behind arg, so the total of 3 shows both that the thread ran and that it got its
// argument.
void *MarkRan(void *arg)
{
    g_ran.fetch_add(*static_cast<int *>(arg));
    return nullptr;
}

struct NameProbe {
    const char *set;
    char got[64];
    int rc;
};

// Names the thread it runs on and reads the name back from the system, so the test sees what was
// really stored. If reading fails, got becomes empty and the comparison fails.
void *SetAndReadName(void *arg)
{
    NameProbe *p = static_cast<NameProbe *>(arg);
    p->rc = KWOS_PthreadSetName(p->set);
    if (pthread_getname_np(pthread_self(), p->got, sizeof(p->got)) != 0) {
        p->got[0] = '\0';
    }
    return nullptr;
}

} // namespace

TEST(OsThreads, CreateAndJoin)
{
    int add = 3;
    KWOS_THREAD_T h = 0;
    ASSERT_EQ(KWOS_PthreadCreate(&h, nullptr, MarkRan, &add), 0);
    EXPECT_NE(h, 0u);
    EXPECT_EQ(KWOS_PthreadJoin(h), 0);
    EXPECT_EQ(g_ran.load(), 3);

    // A zero handle stands for no thread and must be refused with an error, as must a missing
    // place for the new handle.
    EXPECT_NE(KWOS_PthreadJoin(0), 0);
    EXPECT_NE(KWOS_PthreadDetach(0), 0);
    EXPECT_NE(KWOS_PthreadCreate(nullptr, nullptr, MarkRan, &add), 0);
    EXPECT_NE(KWOS_PthreadSelf(), 0u);
}

// Linux allows 16 bytes for a thread name including the final NUL and rejects longer ones, so the
// adapter has to shorten the name first: "sixteen-bytes-xx" loses its last letter.
TEST(OsThreads, NameCutTo15Bytes)
{
    struct {
        const char *set;
        const char *expect;
    } cases[] = {
        {"worker", "worker"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"sixteen-bytes-xx", "sixteen-bytes-x"},
        {"httptrans_curl_multi_worker", "httptrans_curl_"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.set);
        // rc starts at -1, so a thread that never ran cannot pass for success. p lives on this
        // stack frame, which works because the thread is joined before the loop goes on.
        NameProbe p = {c.set, {0}, -1};
        KWOS_THREAD_T h = 0;
        ASSERT_EQ(KWOS_PthreadCreate(&h, nullptr, SetAndReadName, &p), 0);
        ASSERT_EQ(KWOS_PthreadJoin(h), 0);
        EXPECT_EQ(p.rc, 0);
        EXPECT_STREQ(p.got, c.expect);
    }
}

namespace {

// acquired is atomic because the test looks at it while the thread is still running. trylock is
// plain and may be read after the join.
struct LockProbe {
    KWOS_MUTEX_S *m;
    std::atomic<bool> acquired{false};
    int trylock = -1;
};

void *TryLock(void *arg)
{
    LockProbe *p = static_cast<LockProbe *>(arg);
    p->trylock = KWOS_MutexTryLock(p->m);
    // Unlocks just what it took. After EBUSY the mutex belongs to another thread.
    if (p->trylock == 0) {
        KWOS_MutexUnLock(p->m);
    }
    return nullptr;
}

void *BlockingLock(void *arg)
{
    LockProbe *p = static_cast<LockProbe *>(arg);
    if (KWOS_MutexLock(p->m) == 0) {
        p->acquired = true;
        KWOS_MutexUnLock(p->m);
    }
    return nullptr;
}

} // namespace

TEST(OsMutex, RecursiveAndHeldUntilLastUnlock)
{
    KWOS_MUTEX_S m;
    // The adapter tells from the struct whether it was initialized, so the memory must be zeroed
    // first.
    memset(&m, 0, sizeof(m));
    ASSERT_EQ(KWOS_MutexInitRecursive(&m, nullptr), 0);
    ASSERT_EQ(KWOS_MutexLock(&m), 0);
    ASSERT_EQ(KWOS_MutexLock(&m), 0); /* same thread again: no deadlock */
    ASSERT_EQ(KWOS_MutexTryLock(&m), 0); /* and a try on the same thread takes it too */
    // The three locks above bring the count to 3, and these two unlocks bring it down to 1.
    ASSERT_EQ(KWOS_MutexUnLock(&m), 0);
    ASSERT_EQ(KWOS_MutexUnLock(&m), 0);

    /* still held once: another thread cannot take it */
    LockProbe probe;
    probe.m = &m;
    KWOS_THREAD_T h = 0;
    ASSERT_EQ(KWOS_PthreadCreate(&h, nullptr, TryLock, &probe), 0);
    ASSERT_EQ(KWOS_PthreadJoin(h), 0);
    EXPECT_EQ(probe.trylock, EBUSY);

    ASSERT_EQ(KWOS_PthreadCreate(&h, nullptr, BlockingLock, &probe), 0);
    // Gives the thread time to reach the lock. If it starts later than that, the check below still
    // holds, so a slow machine causes no false failure.
    KWOS_SleepMs(50);
    EXPECT_FALSE(probe.acquired.load());
    // The last unlock lets the waiting thread in. It has to come before the join, which would
    // otherwise wait forever.
    ASSERT_EQ(KWOS_MutexUnLock(&m), 0);
    ASSERT_EQ(KWOS_PthreadJoin(h), 0);
    EXPECT_TRUE(probe.acquired.load());

    EXPECT_EQ(KWOS_MutexDestroy(&m), 0);
}

TEST(OsMutex, InitedFieldGuards)
{
    KWOS_MUTEX_S m;
    memset(&m, 0, sizeof(m));
    EXPECT_NE(KWOS_MutexLock(&m), 0);
    EXPECT_NE(KWOS_MutexUnLock(&m), 0);
    EXPECT_NE(KWOS_MutexDestroy(&m), 0);
    ASSERT_EQ(KWOS_MutexInitRecursive(&m, nullptr), 0);
    EXPECT_EQ(KWOS_MutexInitRecursive(&m, nullptr), 0); /* second init keeps it */
    EXPECT_EQ(KWOS_MutexLock(&m), 0);
    EXPECT_EQ(KWOS_MutexUnLock(&m), 0);
    EXPECT_EQ(KWOS_MutexDestroy(&m), 0);
    // Destroy marks the struct as not initialized again, so a second destroy and a later lock are
    // errors.
    EXPECT_NE(KWOS_MutexDestroy(&m), 0);
    EXPECT_NE(KWOS_MutexLock(&m), 0);
    EXPECT_NE(KWOS_MutexLock(nullptr), 0);
}

TEST(OsClocks, AdvanceAndAgree)
{
    uint64_t wall = KWOS_GetSystemTime();
    uint32_t sec = KWOS_GetSysTimeSec();
    EXPECT_GT(wall, 1600000000000ull); /* after 2020 */
    // The clocks are read one after the other, so a second may pass in between: wall 5999 and sec
    // 6 give 6 <= 5 + 1. The next check allows the same slack the other way.
    EXPECT_LE(static_cast<uint64_t>(sec), wall / 1000 + 1);
    EXPECT_GE(static_cast<uint64_t>(sec) + 1, wall / 1000);

    uint64_t m0 = KWOS_GetSysRunTimeEx();
    KWOS_SleepMs(20);
    uint64_t m1 = KWOS_GetSysRunTimeEx();
    EXPECT_GE(m1 - m0, 20u); /* a sleep lasts at least as long as asked */
}

namespace {

// Shared by the test thread and the timer thread, hence the atomics. The plain settings must be
// written before the timer starts, and threadName read after it has stopped.
struct TimerProbe {
    KWOS_REL_TIMER_S *timer = nullptr;
    std::atomic<int> calls{0};
    // Set once a stop or free has returned. A call that begins after that counts as late.
    std::atomic<bool> stopped{false};
    std::atomic<int> lateCalls{0};
    std::atomic<bool> inside{false};
    std::atomic<uintptr_t> lastValue{0};
    int stopAt = 0;      /* stop from inside on this call */
    bool freeInside = false;
    uint32_t slowMs = 0; /* time spent in each callback */
    char threadName[32] = {0};
};

TimerProbe *g_probe = nullptr;

// Records one tick and, if asked, stops or frees its own timer. The late check comes first so that
// it reflects the state on entry.
void OnTick(uintptr_t value)
{
    TimerProbe *p = g_probe;
    if (p->stopped.load()) {
        p->lateCalls.fetch_add(1);
    }
    p->inside = true;
    p->lastValue = value;
    // fetch_add returns the old value, so n counts from 1: the first call gets 0 and n is 1. This
    // is what stopAt is compared with.
    int n = p->calls.fetch_add(1) + 1;
    if (n == 1) {
        pthread_getname_np(pthread_self(), p->threadName, sizeof(p->threadName));
    }
    if (p->slowMs != 0) {
        KWOS_SleepMs(p->slowMs);
    }
    if (p->stopAt != 0 && n == p->stopAt) {
        if (p->freeInside) {
            KWOS_FreeRelTimer(p->timer);
        } else {
            KWOS_StopRelTimer_Safe(p->timer);
        }
        // Set after the stop or free call has returned, so a test waiting for it knows that the
        // call did not hang. After a free nothing here touches the timer again.
        p->stopped = true;
    }
    p->inside = false;
}

class OsTimer : public ::testing::Test {
protected:
    void SetUp() override { g_probe = &probe_; }
    void TearDown() override
    {
        // A timer freed by its own callback leaves a stale pointer in the probe, so it must not be
        // freed twice. g_probe is cleared after the free, because a callback still running reads
        // it.
        if (probe_.timer != nullptr && !probe_.freeInside) {
            KWOS_FreeRelTimer(probe_.timer);
        }
        g_probe = nullptr;
    }
    TimerProbe probe_;
};

} // namespace

TEST_F(OsTimer, RunsAboutOncePerPeriod)
{
    probe_.timer = KWOS_CreateRelTimerM(OnTick, 0, "yom_rel_timer_thread");
    ASSERT_NE(probe_.timer, nullptr);
    KWOS_SleepMs(60);
    EXPECT_EQ(probe_.calls.load(), 0); /* nothing before it is started */

    ASSERT_EQ(KWOS_StartRelTimer(probe_.timer, 20, 77), 0);
    KWOS_SleepMs(300);
    EXPECT_EQ(KWOS_StopRelTimer_Safe(probe_.timer), 0);
    int calls = probe_.calls.load();
    // 300 ms at a period of 20 ms is about 15 calls. The limits leave room for slow scheduling.
    EXPECT_GE(calls, 3);
    EXPECT_LE(calls, 30);
    EXPECT_EQ(probe_.lastValue.load(), 77u);
    EXPECT_STREQ(probe_.threadName, "yom_rel_timer_t");
}

TEST_F(OsTimer, NoCallbackAfterStopReturns)
{
    probe_.timer = KWOS_CreateRelTimerM(OnTick, 0, "t");
    ASSERT_NE(probe_.timer, nullptr);
    // Each callback takes 15 ms against a period of 5 ms, so the timer thread spends most of its
    // time inside it.
    probe_.slowMs = 15; /* a stop usually lands inside a callback */
    ASSERT_EQ(KWOS_StartRelTimer(probe_.timer, 5, 1), 0);
    while (probe_.calls.load() < 3) {
        KWOS_SleepMs(1);
    }
    ASSERT_EQ(KWOS_StopRelTimer_Safe(probe_.timer), 0);
    // The stop must have waited for a running callback to finish, otherwise inside could still be
    // true.
    EXPECT_FALSE(probe_.inside.load());
    probe_.stopped = true;
    KWOS_SleepMs(100);
    EXPECT_EQ(probe_.lateCalls.load(), 0);

    /* a stopped timer starts again, with the new value */
    probe_.stopped = false;
    // The counter goes on from the first run, so progress is measured from here.
    int before = probe_.calls.load();
    ASSERT_EQ(KWOS_StartRelTimer(probe_.timer, 5, 2), 0);
    while (probe_.calls.load() < before + 2) {
        KWOS_SleepMs(1);
    }
    ASSERT_EQ(KWOS_StopRelTimer_Safe(probe_.timer), 0);
    EXPECT_EQ(probe_.lastValue.load(), 2u);
}

TEST_F(OsTimer, RestartReplacesPeriodAndValue)
{
    probe_.timer = KWOS_CreateRelTimerM(OnTick, 0, "t");
    ASSERT_NE(probe_.timer, nullptr);
    // A period of 100 seconds. If the second start did not replace it, the loop below would hang
    // for minutes.
    ASSERT_EQ(KWOS_StartRelTimer(probe_.timer, 100000, 1), 0);
    ASSERT_EQ(KWOS_StartRelTimer(probe_.timer, 5, 9), 0);
    while (probe_.calls.load() < 2) {
        KWOS_SleepMs(1);
    }
    ASSERT_EQ(KWOS_StopRelTimer_Safe(probe_.timer), 0);
    EXPECT_EQ(probe_.lastValue.load(), 9u);
}

// A stop normally waits for the running callback. Called from that callback it must not, or it
// would wait for itself.
TEST_F(OsTimer, StopFromInsideItsOwnCallback)
{
    probe_.timer = KWOS_CreateRelTimerM(OnTick, 0, "t");
    ASSERT_NE(probe_.timer, nullptr);
    probe_.stopAt = 3;
    ASSERT_EQ(KWOS_StartRelTimer(probe_.timer, 5, 1), 0);
    while (!probe_.stopped.load()) {
        KWOS_SleepMs(1);
    }
    // Twenty periods of 5 ms, enough for a further call to show up if the timer were still active.
    KWOS_SleepMs(100);
    EXPECT_EQ(probe_.calls.load(), 3);
    EXPECT_EQ(probe_.lateCalls.load(), 0);
}

TEST_F(OsTimer, FreeFromInsideItsOwnCallback)
{
    probe_.timer = KWOS_CreateRelTimerM(OnTick, 0, "t");
    ASSERT_NE(probe_.timer, nullptr);
    probe_.stopAt = 2;
    // Chooses free over stop in OnTick and also tells TearDown that the timer is already gone.
    probe_.freeInside = true;
    ASSERT_EQ(KWOS_StartRelTimer(probe_.timer, 5, 1), 0);
    while (!probe_.stopped.load()) {
        KWOS_SleepMs(1);
    }
    KWOS_SleepMs(100);
    EXPECT_EQ(probe_.calls.load(), 2);
    EXPECT_EQ(probe_.lateCalls.load(), 0);
}

TEST_F(OsTimer, FreeWhileRunningJoins)
{
    probe_.timer = KWOS_CreateRelTimerM(OnTick, 0, "t");
    ASSERT_NE(probe_.timer, nullptr);
    probe_.slowMs = 10;
    ASSERT_EQ(KWOS_StartRelTimer(probe_.timer, 2, 1), 0);
    while (probe_.calls.load() < 2) {
        KWOS_SleepMs(1);
    }
    EXPECT_EQ(KWOS_FreeRelTimer(probe_.timer), 0);
    // Cleared so that TearDown does not free the timer a second time.
    probe_.timer = nullptr;
    EXPECT_FALSE(probe_.inside.load());
    probe_.stopped = true;
    KWOS_SleepMs(50);
    EXPECT_EQ(probe_.lateCalls.load(), 0);
}

TEST_F(OsTimer, RefusesBadArguments)
{
    EXPECT_EQ(KWOS_CreateRelTimerM(nullptr, 0, "t"), nullptr);
    EXPECT_NE(KWOS_StartRelTimer(nullptr, 10, 0), 0);
    EXPECT_NE(KWOS_StopRelTimer_Safe(nullptr), 0);
    EXPECT_NE(KWOS_FreeRelTimer(nullptr), 0);
    // A missing name is accepted, unlike a missing callback. The timer is then used to show that a
    // period of 0 is refused.
    probe_.timer = KWOS_CreateRelTimerM(OnTick, 0, nullptr);
    ASSERT_NE(probe_.timer, nullptr);
    EXPECT_NE(KWOS_StartRelTimer(probe_.timer, 0, 0), 0);
}
