/*
 * Tests the watchdog that logs tasks left open past their deadline, the counting of open stuck
 * records, and the timing of steps. Block tasks are reported asynchronously, so the tests poll the
 * log file and use a later sentinel task to know that an earlier one has been dealt with. Records
 * are found by number and name across threads, which lets one thread close what another opened.
 */
#include "common_test_log.h"

#include <thread>

namespace {

using PlatformCommonWatchdog = CommonLogTest;

TEST_F(PlatformCommonWatchdog, ReportsABlockTaskNotDeletedInTime)
{
    StartLog(YOM_LOG_ERROR);
    // The counter belongs to the process and may already be above zero, so only its growth is
    // checked.
    const uint32_t before = YomWatchdogBlockReports();
    ASSERT_EQ(0, AddBlockTask(1, "wd_late_task", 50));
    ASSERT_TRUE(WaitFor([this] { return Contains("block task timeout: wd_late_task, 50 ms"); }));
    EXPECT_GE(YomWatchdogBlockReports(), before + 1);
    /* Deleting after the report is harmless, and it is reported once. */
    DeleteBlockTask(1, "wd_late_task");
    // A second task that expires later gives the watchdog time for another pass, in which a
    // repeated report of the first would appear.
    ASSERT_EQ(0, AddBlockTask(1, "wd_sentinel_a", 50));
    ASSERT_TRUE(WaitFor([this] { return Contains("wd_sentinel_a"); }));
    size_t reports = 0;
    for (const std::string &line : Lines()) {
        reports += line.find("wd_late_task") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(1u, reports);
}

TEST_F(PlatformCommonWatchdog, DeletedBlockTaskIsNotReported)
{
    StartLog(YOM_LOG_ERROR);
    ASSERT_EQ(0, AddBlockTask(1, "wd_deleted_task", 300));
    EXPECT_EQ(0, DeleteBlockTask(1, "wd_deleted_task"));
    /* Opened on one thread and closed on another, as a timer and a service
     * loop do. */
    std::thread([] { AddBlockTask(1, "wd_cross_thread", 300); }).join();
    // The join guarantees that the record exists before this thread deletes it.
    EXPECT_EQ(0, DeleteBlockTask(1, "wd_cross_thread"));
    /* A later deadline: once it is reported, the deleted ones would have
     * been too. */
    ASSERT_EQ(0, AddBlockTask(1, "wd_sentinel_b", 600));
    ASSERT_TRUE(WaitFor([this] { return Contains("block task timeout: wd_sentinel_b, 600 ms"); }));
    EXPECT_FALSE(Contains("wd_deleted_task"));
    EXPECT_FALSE(Contains("wd_cross_thread"));
    // Deleting a name that was never added is reported as an error.
    EXPECT_NE(0, DeleteBlockTask(1, "wd_never_added"));
}

TEST(PlatformCommonStuck, CountsOpenRecordsByName)
{
    EXPECT_EQ(0u, YomWatchdogStuckCount("st_perform"));
    ASSERT_EQ(0, AddStuckTask(2, "st_perform", 0, 0, 0));
    ASSERT_EQ(0, AddStuckTask(2, "st_perform", 0, 0, 0));
    // The record outlives the thread that added it and still counts, which makes three.
    std::thread([] { AddStuckTask(2, "st_perform", 0, 0, 0); }).join();
    ASSERT_EQ(0, AddStuckTask(2, "st_lock", 0, 0, 0));
    EXPECT_EQ(3u, YomWatchdogStuckCount("st_perform"));
    EXPECT_EQ(1u, YomWatchdogStuckCount("st_lock"));

    // Each delete closes one record of the name, not all of them, so the count goes from 3 to 2.
    EXPECT_EQ(0, DeleteStuckTask(2, "st_perform"));
    EXPECT_EQ(2u, YomWatchdogStuckCount("st_perform"));
    /* A thread without a record of its own closes another's. */
    int rc = -1;
    std::thread([&rc] { rc = DeleteStuckTask(2, "st_perform"); }).join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(1u, YomWatchdogStuckCount("st_perform"));
    EXPECT_EQ(0, DeleteStuckTask(2, "st_perform"));
    EXPECT_EQ(0u, YomWatchdogStuckCount("st_perform"));
    // With none left the delete fails, and the record under the other name is untouched.
    EXPECT_NE(0, DeleteStuckTask(2, "st_perform"));
    EXPECT_EQ(1u, YomWatchdogStuckCount("st_lock"));
    EXPECT_EQ(0, DeleteStuckTask(2, "st_lock"));
    EXPECT_EQ(0u, YomWatchdogStuckCount("st_lock"));
}

TEST_F(PlatformCommonWatchdog, TimingLogsOnlyLongSteps)
{
    StartLog(YOM_LOG_TRACE);
    EXPECT_EQ(0, TimeTakenStart(2, "tm_quick_step", __LINE__, "quick"));
    EXPECT_EQ(0, TimeTakenFinish(2, "tm_quick_step"));
    // Finishing a step that was never started still returns 0 and writes nothing, unlike deleting
    // an unknown block task.
    EXPECT_EQ(0, TimeTakenFinish(2, "tm_never_started"));
    EXPECT_EQ(0, TimeTakenStart(2, "tm_slow_step", __LINE__, "slow"));
    // Long enough to count as slow; the quick step finishes right after it starts and must stay
    // out of the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(0, TimeTakenFinish(2, "tm_slow_step"));

    EXPECT_FALSE(Contains("tm_quick_step"));
    EXPECT_FALSE(Contains("tm_never_started"));
    bool found = false;
    for (const std::string &line : Lines()) {
        if (line.find("tm_slow_step") != std::string::npos) {
            found = true;
            EXPECT_NE(std::string::npos, line.find("WARN")) << line;
        }
    }
    // Without this flag the loop would also pass when no line was written for the slow step.
    EXPECT_TRUE(found);
}

} // namespace
