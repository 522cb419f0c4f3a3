/*
 * Tests the file log from configuration to finished line: level filtering, line contents, masking
 * of registered words, length limits and writes from several threads. The fixture supplies a
 * private file; a test calls StartLog, logs through DoLog or the request summary function, and
 * then reads the file back. Sensitive words have to be registered before the line they should be
 * masked in. The last two tests need no file and check the masking functions directly, both the
 * string form and the bounded buffer form.
 */
#include "common_test_log.h"

#include <cstring>
#include <map>
#include <set>
#include <thread>

namespace {

using PlatformCommonLog = CommonLogTest;

TEST_F(PlatformCommonLog, DropsLinesUntilAFileIsSetAndAfterItIsCleared)
{
    // With no file configured the line is dropped, not held back for the file set next.
    DoLog("support", YOM_LOG_ERROR, 0, __func__, __FILE__, __LINE__, "before-config-%d", 1);
    StartLog(YOM_LOG_TRACE);
    DoLog("support", YOM_LOG_ERROR, 0, __func__, __FILE__, __LINE__, "while-set-%d", 2);
    // An empty path switches the log off and still counts as success.
    ASSERT_EQ(0, UpdateLogConfig("support", "", 3, YOM_LOG_TRACE));
    DoLog("support", YOM_LOG_ERROR, 0, __func__, __FILE__, __LINE__, "while-cleared-%d", 3);
    // Setting the same path again has to keep the earlier content, since while-set-2 is looked for
    // only at the end.
    StartLog(YOM_LOG_TRACE);
    DoLog("support", YOM_LOG_ERROR, 0, __func__, __FILE__, __LINE__, "set-again-%d", 4);

    EXPECT_FALSE(Contains("before-config-1"));
    EXPECT_TRUE(Contains("while-set-2"));
    EXPECT_FALSE(Contains("while-cleared-3"));
    EXPECT_TRUE(Contains("set-again-4"));
}

TEST_F(PlatformCommonLog, WritesLinesUpToTheConfiguredLevel)
{
    // Reconfigures the same file four times without clearing it, then checks the sixteen
    // combinations. Ten lines are expected: 1 + 2 + 3 + 4.
    for (uint32_t configured = 0; configured <= 3; ++configured) {
        StartLog(configured);
        for (int level = 0; level <= 3; ++level) {
            DoLog("support", level, 0, __func__, __FILE__, __LINE__, "cfg%u-lvl%d-end", configured, level);
        }
    }
    for (uint32_t configured = 0; configured <= 3; ++configured) {
        for (int level = 0; level <= 3; ++level) {
            std::string tag = "cfg" + std::to_string(configured) + "-lvl" + std::to_string(level) + "-end";
            // A line is written when its level number is not above the configured one: setting 1
            // lets 0 and 1 through and drops 2 and 3.
            EXPECT_EQ(static_cast<uint32_t>(level) <= configured, Contains(tag)) << tag;
        }
    }
}

TEST_F(PlatformCommonLog, LineCarriesLevelCallerAndText)
{
    StartLog(YOM_LOG_TRACE);
    DoLog("support", YOM_LOG_WARN, 0, "MyFunction", "/src/dir/my_file.cpp", 321, "value=%d text=%s", 42, "abc");
    std::vector<std::string> lines = Lines();
    // The caller's format has no newline, so the logger ends the line itself.
    ASSERT_EQ(1u, lines.size());
    const std::string &line = lines[0];
    EXPECT_NE(std::string::npos, line.find("WARN"));
    EXPECT_NE(std::string::npos, line.find("MyFunction"));
    // Looks for the file name joined to the line number, which matches with or without the
    // directory in front.
    EXPECT_NE(std::string::npos, line.find("my_file.cpp:321"));
    EXPECT_NE(std::string::npos, line.find("value=42 text=abc"));
}

TEST_F(PlatformCommonLog, RequestSummaryGoesToTheSameFileWithItsTags)
{
    StartLog(YOM_LOG_INFO);
    IntelligentAnalyseDoStubToLog("native_sdk", "HTTP", YOM_LOG_INFO, 0, __func__, __FILE__, __LINE__,
                                  "summary url=%s", "http://h.test/");
    // Summaries obey the level set for the support log, so this TRACE line is dropped at INFO.
    IntelligentAnalyseDoStubToLog("native_sdk", "HTTP", YOM_LOG_TRACE, 0, __func__, __FILE__, __LINE__,
                                  "summary-too-verbose");
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("native_sdk"));
    EXPECT_NE(std::string::npos, lines[0].find("HTTP"));
    EXPECT_NE(std::string::npos, lines[0].find("summary url=http://h.test/"));
}

TEST_F(PlatformCommonLog, SensitiveWordNeverReachesTheFile)
{
    StartLog(YOM_LOG_TRACE);
    DoLog("support", YOM_LOG_INFO, 0, __func__, __FILE__, __LINE__, "early 10.77.3.9 stays");
    // The word is registered with trailing whitespace, which has to be trimmed or it would never
    // match the bare address in the lines below.
    LogStream::AddSensitiveWord("10.77.3.9\r\n ", YOM_MASK_SENSITIVE);
    // The address arrives as an argument, so masking has to work on the formatted text, not on the
    // format string.
    DoLog("support", YOM_LOG_INFO, 0, __func__, __FILE__, __LINE__, "connect to %s:%d", "10.77.3.9", 443);
    DoLog("support", YOM_LOG_INFO, 0, __func__, __FILE__, __LINE__, "twice:10.77.3.9/10.77.3.9;end");
    IntelligentAnalyseDoStubToLog("native_sdk", "HTTP", YOM_LOG_INFO, 0, __func__, __FILE__, __LINE__,
                                  "summary host=10.77.3.9");

    std::vector<std::string> lines = Lines();
    ASSERT_EQ(4u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("early 10.77.3.9 stays"));
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(std::string::npos, lines[i].find("10.77.3.9")) << lines[i];
    }
    // The text around the word has to survive, so dropping or blanking the whole line would not
    // pass.
    EXPECT_NE(std::string::npos, lines[1].find("connect to "));
    EXPECT_NE(std::string::npos, lines[1].find(":443"));
    EXPECT_NE(std::string::npos, lines[2].find("twice:"));
    EXPECT_NE(std::string::npos, lines[2].find(";end"));
}

TEST_F(PlatformCommonLog, OverlappingWordsLeakNothingAndBlankWordsAreIgnored)
{
    StartLog(YOM_LOG_TRACE);
    // In "x alphaBRAVOcharlie y" the first word covers positions 2 to 11 and the second 7 to 18.
    // Replacing one before looking for the other would break the second match and leave "charlie"
    // or "alpha" readable, so the whole span 2 to 18 has to go.
    LogStream::AddSensitiveWord("alphaBRAVO", YOM_MASK_SENSITIVE);
    LogStream::AddSensitiveWord("BRAVOcharlie", YOM_MASK_SENSITIVE);
    // A word of blanks must not mask the spaces in ordinary lines, which the "spaced out" line
    // checks.
    LogStream::AddSensitiveWord(" \t\r\n ", YOM_MASK_SENSITIVE);
    LogStream::AddSensitiveWord("", YOM_MASK_SENSITIVE);
    DoLog("support", YOM_LOG_INFO, 0, __func__, __FILE__, __LINE__, "x alphaBRAVOcharlie y");
    DoLog("support", YOM_LOG_INFO, 0, __func__, __FILE__, __LINE__, "spaced out words here");
    std::string all = Contents();
    EXPECT_EQ(std::string::npos, all.find("alpha"));
    EXPECT_EQ(std::string::npos, all.find("charlie"));
    EXPECT_EQ(std::string::npos, all.find("BRAVO"));
    EXPECT_NE(std::string::npos, all.find("x "));
    EXPECT_NE(std::string::npos, all.find(" y"));
    EXPECT_NE(std::string::npos, all.find("spaced out words here"));
}

TEST_F(PlatformCommonLog, LongLinesAreCutWithoutLeakingAPartOfAWord)
{
    StartLog(YOM_LOG_TRACE);
    LogStream::AddSensitiveWord("TOPSECRETWORD", YOM_MASK_SENSITIVE);
    /* The formatted text is cut inside the word. */
    std::string text(4090, 'a');
    // The word starts at offset 4090, so a cut at 4096 would keep "TOPSEC". A search for the full
    // word no longer finds that piece, which makes the order of masking and cutting matter.
    text += "TOPSECRETWORD";
    text += std::string(3000, 'b');
    DoLog("support", YOM_LOG_INFO, 0, __func__, __FILE__, __LINE__, "%s", text.c_str());
    std::string longer(9000, 'c');
    DoLog("support", YOM_LOG_INFO, 0, __func__, __FILE__, __LINE__, "%s", longer.c_str());
    DoLog("support", YOM_LOG_INFO, 0, __func__, __FILE__, __LINE__, "after");

    std::vector<std::string> lines = Lines();
    // Three lines also show that a cut line keeps its newline; otherwise the next text would run
    // on behind it.
    ASSERT_EQ(3u, lines.size());
    for (const std::string &line : lines) {
        // getline removes the newline, so 1 is added to count the line as stored.
        EXPECT_LE(line.size() + 1, 4096u);
        EXPECT_EQ(std::string::npos, line.find("TOPS"));
    }
    EXPECT_NE(std::string::npos, lines[2].find("after"));
}

TEST_F(PlatformCommonLog, ConcurrentThreadsWriteWholeLines)
{
    StartLog(YOM_LOG_TRACE);
    const int kThreads = 8;
    const int kPerThread = 300;
    const std::string payload(200, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The payload
        // can be shared by reference since it outlives the joins.
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < kPerThread; ++i) {
                DoLog("support", YOM_LOG_INFO, 0, __func__, __FILE__, __LINE__, "<t%d i%d %s>", t, i,
                      payload.c_str());
            }
        });
    }
    for (std::thread &th : threads) {
        // The file is read only after the threads have finished, so all 2400 lines are due.
        th.join();
    }

    std::vector<std::string> lines = Lines();
    ASSERT_EQ(static_cast<size_t>(kThreads * kPerThread), lines.size());
    std::set<std::pair<int, int>> seen;
    for (const std::string &line : lines) {
        size_t open = line.find('<');
        ASSERT_NE(std::string::npos, open) << line;
        int t = -1;
        int i = -1;
        char body[256] = {0};
        // The width of 255 leaves room for the terminator in body, and the set stops before the
        // closing bracket. Fewer than three fields means the line was torn or mixed.
        ASSERT_EQ(3, std::sscanf(line.c_str() + open, "<t%d i%d %255[^>]>", &t, &i, body)) << line;
        EXPECT_EQ(payload, std::string(body));
        // Nothing may follow the bracket, such as the tail of another thread's line.
        EXPECT_EQ('>', line.back()) << line;
        seen.insert({t, i});
    }
    // Counting distinct pairs catches a line that was lost while another was written twice.
    EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), seen.size());
}

TEST(PlatformCommonFilter, MaskedCopies)
{
    struct Case {
        const char *text;
        int regulation;
        const char *masked;
    };
    // Path masking keeps what follows the last slash, and a text without a slash stays as it is.
    // Proxy masking keeps the first and last character around six stars whatever the length; one
    // or two characters are hidden entirely, as those two would reveal everything. The sensitive
    // rule and the value 0 hide the whole text.
    const Case cases[] = {
        {"/home/u/secret/file.txt", YOM_MASK_PATH, "***/file.txt"},
        {"relative/dir/name.crl", YOM_MASK_PATH, "***/name.crl"},
        {"plain.txt", YOM_MASK_PATH, "plain.txt"},
        {"/etc/dir/", YOM_MASK_PATH, "***/"},
        {"proxy.example.test", YOM_MASK_PROXY, "p******t"},
        {"10.0.0.1", YOM_MASK_PROXY, "1******1"},
        {"ab", YOM_MASK_PROXY, "******"},
        {"a", YOM_MASK_PROXY, "******"},
        {"hunter2", YOM_MASK_SENSITIVE, "******"},
        {"/a/b", 0, "******"},
        {"", YOM_MASK_PATH, ""},
        {"", YOM_MASK_PROXY, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.masked, LogStream::FilterWord(c.text, c.regulation)) << c.text << " / " << c.regulation;
        char buf[64];
        std::memset(buf, 'Z', sizeof(buf));
        ASSERT_EQ(0, FilterWord(c.text, c.regulation, buf, sizeof(buf))) << c.text;
        EXPECT_STREQ(c.masked, buf);
    }
}

TEST(PlatformCommonFilter, BoundedBuffer)
{
    /* Masked, the path is 12 characters long. */
    const char *path = "/x/y/file.txt";
    char buf[32];
    std::memset(buf, 'Z', sizeof(buf));
    // Twelve characters and the terminator need exactly 13 bytes.
    EXPECT_EQ(0, FilterWord(path, YOM_MASK_PATH, buf, 13));
    EXPECT_STREQ("***/file.txt", buf);
    EXPECT_EQ('Z', buf[13]);

    std::memset(buf, 'Z', sizeof(buf));
    // One byte less leaves no room for the terminator, and the call fails instead of reporting a
    // shortened text as success. Only the bytes beyond the given size are checked.
    EXPECT_NE(0, FilterWord(path, YOM_MASK_PATH, buf, 12));
    for (size_t i = 12; i < sizeof(buf); ++i) {
        ASSERT_EQ('Z', buf[i]);
    }
    EXPECT_NE(0, FilterWord(nullptr, YOM_MASK_PATH, buf, sizeof(buf)));
    EXPECT_NE(0, FilterWord(path, YOM_MASK_PATH, nullptr, sizeof(buf)));
    EXPECT_NE(0, FilterWord(path, YOM_MASK_PATH, buf, 0));
}

} // namespace
