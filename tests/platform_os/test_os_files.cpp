/*
 * Checks the file, directory and path functions of the adapter, mostly against a real file system.
 * The OsFiles tests each work in a fresh temporary directory, made before the test and deleted
 * after it, and they seed files and read back modes with plain C library calls, so that the
 * functions under test are not judged by themselves. The OsCanonicalize tests compare path text
 * with fixed tables; one of them builds a real symbolic link to show that links do not change the
 * result.
 */
#include "yom_os_adapter.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

class OsFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/yom_os_test_XXXXXX";
        // A fatal failure here makes GoogleTest skip the test body, which would otherwise build
        // paths from an empty dir_.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload does not report a failed removal by throwing, so leftovers do
        // not fail the test. A symbolic link is removed itself, not followed.
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    // ASSERT_* returns from the function it stands in, so this helper has to return void, and a
    // failure here ends the helper but not the calling test.
    void WriteFile(const std::string &path, const std::string &data) const
    {
        FILE *fp = fopen(path.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), fp), data.size());
        fclose(fp);
    }
    std::string dir_;
};

} // namespace

TEST_F(OsFiles, FopenRefusesDirectory)
{
    errno = 0;
    // On Linux a plain fopen of a directory with "rb" succeeds and only a later read fails, so
    // this refusal has to be made by KWOS_Fopen itself.
    EXPECT_EQ(KWOS_Fopen(dir_.c_str(), "rb"), nullptr);
    EXPECT_EQ(KWOS_GetLastErr(), EISDIR);
    EXPECT_EQ(KWOS_Fopen(dir_.c_str(), "wb"), nullptr);
    EXPECT_EQ(KWOS_Fopen("", "rb"), nullptr);
    EXPECT_EQ(KWOS_Fopen(Path("missing").c_str(), "rb"), nullptr);
    EXPECT_EQ(KWOS_GetLastErr(), ENOENT);
}

TEST_F(OsFiles, ReadWriteSizeStatRemove)
{
    /* a UTF-8 name is used as it is */
    std::string file = Path("d\xC3\xA4ta.bin");
    WriteFile(file, "hello");
    EXPECT_NE(KWOS_IsFileExist(file.c_str()), 0);

    FILE *fp = KWOS_Fopen(file.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    // Zero filling supplies the NUL after the five bytes read, which EXPECT_STREQ needs.
    char buf[16] = {0};
    EXPECT_EQ(KWOS_Fread(buf, 1, sizeof(buf), fp), 5u);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(KWOS_Fclose(fp), 0);

    uint64_t size = 0;
    EXPECT_EQ(KWOS_GetFileSize(file.c_str(), &size), 0);
    EXPECT_EQ(size, 5u);
    KWOS_STAT_S st = {};
    EXPECT_EQ(KWOS_Stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.ullSize, 5u);
    // uiMode has to keep the file type bits as well as the permissions, or S_ISREG could not be
    // applied to it.
    EXPECT_TRUE(S_ISREG(st.uiMode));
    EXPECT_NE(st.ullMtime, 0u);

    EXPECT_EQ(KWOS_Remove(file.c_str()), 0);
    EXPECT_EQ(KWOS_IsFileExist(file.c_str()), 0);
    EXPECT_NE(KWOS_Remove(file.c_str()), 0);
    EXPECT_NE(KWOS_GetFileSize(file.c_str(), &size), 0);
    EXPECT_NE(KWOS_Stat(file.c_str(), &st), 0);
}

TEST_F(OsFiles, MkDirAndExistence)
{
    std::string sub = Path("sub");
    // 0700 has no group or other bits, so a usual umask such as 022 takes nothing away and the
    // exact comparison below holds.
    EXPECT_EQ(KWOS_MkDir(sub.c_str(), 0700), 0);
    EXPECT_NE(KWOS_IsFileExist(sub.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(KWOS_MkDir(sub.c_str(), 0700), 0); /* exists */
    EXPECT_EQ(KWOS_IsFileExist(nullptr), 0);
}

TEST_F(OsFiles, ChmodZeroDropsGroupAndOtherWrite)
{
    /* Checked on st_mode, so it holds when the tests run as root too. */
    struct {
        // The expected value is before with bits 0022 cleared: 0777 gives 0755 and 0620 gives
        // 0600, while 0444 and 0200 have neither bit and stay as they are.
        mode_t before;
        mode_t after;
    } cases[] = {
        {0666, 0644}, {0777, 0755}, {0600, 0600}, {0620, 0600}, {0444, 0444}, {0200, 0200},
    };
    std::string file = Path("f");
    WriteFile(file, "x");
    for (const auto &c : cases) {
        // The trace prints the mode in decimal, so 0666 shows up as 438.
        SCOPED_TRACE(std::to_string(c.before));
        // chmod ignores the umask, so the file starts with exactly the mode of the table.
        ASSERT_EQ(chmod(file.c_str(), c.before), 0);
        EXPECT_EQ(KWOS_Chmod(file.c_str(), 0), 0);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after);
    }

    /* any other mode is applied as given */
    EXPECT_EQ(KWOS_Chmod(file.c_str(), 0640), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    /* mode 0 leaves a directory alone */
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    // The call must report failure and also change nothing, hence the stat that still expects
    // 0777.
    EXPECT_NE(KWOS_Chmod(dir_.c_str(), 0), 0);
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_NE(KWOS_Chmod(Path("missing").c_str(), 0), 0);
}

TEST_F(OsFiles, ListsDirectoryWithTypes)
{
    WriteFile(Path("file.txt"), "1");
    ASSERT_EQ(mkdir(Path("child").c_str(), 0700), 0);
    // The target is a regular file next to the link, yet type 0 is expected below: the entry
    // itself is classed, not what it points to.
    ASSERT_EQ(symlink("file.txt", Path("link").c_str()), 0);

    KWOS_DIR_S *d = KWOS_OpenDir(dir_.c_str());
    ASSERT_NE(d, nullptr);
    std::map<std::string, uint32_t> seen;
    KWOS_DIRENT_S entry;
    KWOS_DIRENT_S *result = nullptr;
    // Each success refills the same entry, so name and type are copied into the map before the
    // next call. The end shows as a non-zero return with result set to null.
    while (KWOS_ReadDir_S(d, &entry, &result) == 0) {
        ASSERT_EQ(result, &entry);
        seen[entry.d_name] = entry.uiType;
    }
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(KWOS_CloseDir(d), 0);

    // Comparing maps makes the test independent of the order in which the directory is read. "."
    // and ".." are reported too, not filtered out.
    std::map<std::string, uint32_t> expect = {
        {".", 2}, {"..", 2}, {"file.txt", 1}, {"child", 2}, {"link", 0},
    };
    EXPECT_EQ(seen, expect);
    EXPECT_EQ(KWOS_OpenDir(Path("missing").c_str()), nullptr);
}

TEST(OsCanonicalize, LexicalForms)
{
    // A ".." removes the name before it, stops at the root of an absolute path, and is kept when a
    // relative path has nothing left to remove. In "../a/../../b" the second ".." cancels a and
    // the third stays, giving "../../b". A trailing separator survives, a trailing "." does not.
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"/a/./b/../c", "/a/c"},
        {"a//b", "a/b"},
        {"/a/b/../../..", "/"},
        {"/../x", "/x"},
        {"../a/../../b", "../../b"},
        {"a/..", "."},
        {"./a/.", "a"},
        {"/", "/"},
        {"//a///b", "/a/b"},
        {"/a/b/", "/a/b/"},
        {"/a/b/../", "/a/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char out[781];
        ASSERT_EQ(KWOS_CanonicalizePath(c.in, out, sizeof(out)), 0);
        EXPECT_STREQ(out, c.out);
    }
}

TEST(OsCanonicalize, LengthLimit)
{
    // The limit applies to the result: "/x/../" plus 779 letters is 785 characters long but
    // shrinks to 780 and passes.
    struct {
        std::string in;
        bool ok;
    } cases[] = {
        {"/" + std::string(779, 'a'), true},          /* 780 bytes */
        {"/" + std::string(780, 'a'), false},         /* 781 bytes */
        {"/x/../" + std::string(779, 'a'), true},     /* longer text, 780-byte result */
        {"/" + std::string(779, 'a') + "/", false},   /* trailing separator makes 781 */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in.size());
        // More room than the limit needs, so a refusal at 781 is due to the limit and not to this
        // buffer.
        char out[1024];
        memset(out, 'X', sizeof(out));
        int rc = KWOS_CanonicalizePath(c.in.c_str(), out, sizeof(out));
        if (c.ok) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(strlen(out), 780u);
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_STREQ(out, "");
        }
    }

    char small[4];
    // "/abcd" takes 6 bytes with its NUL, two more than small has.
    EXPECT_NE(KWOS_CanonicalizePath("/abcd", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "");
    EXPECT_NE(KWOS_CanonicalizePath(nullptr, small, sizeof(small)), 0);
    EXPECT_NE(KWOS_CanonicalizePath("", small, sizeof(small)), 0);
}

TEST(OsCanonicalize, NeverFollowsLinks)
{
    char tmpl[] = "/tmp/yom_os_canon_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string base = tmpl;
    ASSERT_EQ(mkdir((base + "/real").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + "/real/deep").c_str(), 0700), 0);
    ASSERT_EQ(symlink("real/deep", (base + "/jump").c_str()), 0);
    char out[781];
    // Dropping "jump" together with ".." as text gives base + "/x". Following the link into
    // real/deep first would give base + "/real/x".
    int rc = KWOS_CanonicalizePath((base + "/jump/../x").c_str(), out, sizeof(out));
    std::error_code ec;
    // Cleaning up comes before the ASSERT on rc, which would return at once and leave the
    // directory behind.
    std::filesystem::remove_all(base, ec);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::string(out), base + "/x");
}
