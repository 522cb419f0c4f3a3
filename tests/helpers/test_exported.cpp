/* The exported helpers as a caller sees them: only the public header and
 * the shared library. */
#include <yom_httptrans.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

class HelpersExportedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the unique name over the six X characters, so the template must be a
        // writable array and not a string literal.
        char acTemplate[] = "/tmp/yom_exported_XXXXXX";
        ASSERT_NE(mkdtemp(acTemplate), nullptr);
        m_dir = acTemplate;
    }
    void TearDown() override
    {
        // The overload with an error code does not throw when removal fails, so cleaning up cannot
        // break a finished test.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string m_dir;
};

std::atomic<int> g_runs{0};

// Counts first and sets the flag last: whoever sees the flag as true also sees the new count.
uint32_t CountRun(void *pvArg)
{
    g_runs.fetch_add(1);
    static_cast<std::atomic<bool> *>(pvArg)->store(true);
    return 0;
}

}  // namespace

TEST_F(HelpersExportedTest, FilePathExistsLooksAtTheDirectory)
{
    // The file need not exist, only its directory. A bare name has no directory part and gives 0.
    EXPECT_EQ(HTTP_FilePathExists((m_dir + "/not-yet.txt").c_str()), 1u);
    EXPECT_EQ(HTTP_FilePathExists((m_dir + "/nodir/file.txt").c_str()), 0u);
    EXPECT_EQ(HTTP_FilePathExists("bare.txt"), 0u);
    EXPECT_EQ(HTTP_FilePathExists(nullptr), 0u);
}

TEST(HelpersExported, StrdupCopiesOntoTheHeap)
{
    char *p = HTTP_strdup("text");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "text");
    // The copy belongs to the caller, who releases it with free.
    free(p);
    EXPECT_EQ(HTTP_strdup(nullptr), nullptr);
}

TEST(HelpersExported, ThreadRunsAndHandleCloses)
{
    std::atomic<bool> ran{false};
    HTTP_THREAD_HANDLE h = HTTP_ThreadCreate(CountRun, &ran);
    ASSERT_NE(h, 0u);
    // Closing sets the handle to 0 through the pointer but does not end the thread. The loop below
    // must therefore wait for the flag, since the thread still uses ran, a local of this test.
    HTTP_ThreadCloseHandle(&h);
    EXPECT_EQ(h, 0u);
    while (!ran.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(g_runs.load(), 1);
}
