/* Worker threads start at once, get their argument and run detached. */
#include <gtest/gtest.h>

#include "httpcommon.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

// Shared by a test and its worker. It must outlive the worker's last access, so tests wait for
// finished before they leave.
struct WorkerState {
    // Can be fulfilled only once, so each state serves a single run of Worker.
    std::promise<void> started;
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    // Not atomic: the worker writes it before set_value and the test reads it after wait, which
    // puts the two in order.
    void *pvSeen = nullptr;
};

uint32_t Worker(void *pvArg)
{
    WorkerState *st = static_cast<WorkerState *>(pvArg);
    st->pvSeen = pvArg;
    st->started.set_value();
    while (!st->release.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The last access to the state. After this the test may destroy it while the thread is still
    // returning.
    st->finished.store(true);
    return 7;
}

void WaitFor(const std::atomic<bool> &flag)
{
    while (!flag.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

TEST(HelpersWorkerThread, RunsWithItsArgumentAndEndsDetached)
{
    WorkerState st;
    std::future<void> started = st.started.get_future();
    HTTP_THREAD_HANDLE h = HTTP_ThreadCreate(Worker, &st);
    ASSERT_NE(h, 0u);
    started.wait();
    EXPECT_EQ(st.pvSeen, &st);

    /* Closed while the thread still runs, as the engine does. */
    HTTP_ThreadCloseHandle(&h);
    EXPECT_EQ(h, 0u);
    // The worker cannot get past its loop until release is set, so this check does not depend on
    // timing.
    EXPECT_FALSE(st.finished.load());
    st.release.store(true);
    WaitFor(st.finished);
}

TEST(HelpersWorkerThread, HandleClosedAfterTheThreadEnded)
{
    WorkerState st;
    // Set in advance, so the worker passes its loop at once.
    st.release.store(true);
    HTTP_THREAD_HANDLE h = HTTP_ThreadCreate(Worker, &st);
    ASSERT_NE(h, 0u);
    WaitFor(st.finished);
    HTTP_ThreadCloseHandle(&h);
    EXPECT_EQ(h, 0u);
}

TEST(HelpersWorkerThread, ManyWorkersAllRun)
{
    constexpr int kCount = 32;
    // Created at full size and never grown, because the running threads hold pointers to the
    // elements.
    std::vector<WorkerState> states(kCount);
    for (WorkerState &st : states) {
        st.release.store(true);
        HTTP_THREAD_HANDLE h = HTTP_ThreadCreate(Worker, &st);
        ASSERT_NE(h, 0u);
        HTTP_ThreadCloseHandle(&h);
        ASSERT_EQ(h, 0u);
    }
    for (WorkerState &st : states) {
        // Every worker must be done before the vector goes out of scope; the closed handles offer
        // no way to join them.
        WaitFor(st.finished);
    }
}

TEST(HelpersWorkerThread, NoFunctionStartsNothing)
{
    // 0 is the value for "no thread".
    EXPECT_EQ(HTTP_ThreadCreate(nullptr, nullptr), 0u);
}

TEST(HelpersWorkerThread, CloseOfNullOrZeroDoesNothing)
{
    HTTP_ThreadCloseHandle(nullptr);
    HTTP_THREAD_HANDLE h = 0;
    // Closing leaves 0 in the handle, so closing the same variable twice does no harm.
    HTTP_ThreadCloseHandle(&h);
    EXPECT_EQ(h, 0u);
}
