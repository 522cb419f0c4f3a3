/* Existence tests, opening, removing and splitting of UTF-8 paths. */
#include "helpers_test_util.h"

#include "httpcommon.h"

#include <string.h>

#include <ostream>
#include <sys/stat.h>

#include <vector>

namespace fs = std::filesystem;

namespace {

/* A path of exactly ulLen bytes under base: directories of long names,
 * all created, then a file name that fills up the length. */
std::string MakePathOfLength(const std::string &base, size_t ulLen)
{
    // ulLen must exceed the length of base by at least 2, for the slash and one character; the
    // subtractions are unsigned and would wrap otherwise.
    std::string path = base;
    // Each pass adds 201 bytes. With a base of 20 and a length of 780, the rest shrinks from 760
    // to 559, 358 and 157, giving three directories. What remains is at most 250 bytes, so the
    // file name stays below the usual limit of 255 bytes for one name.
    while (ulLen - path.size() > 250) {
        path += "/" + std::string(200, 'd');
        // mkdir makes a single level, so each directory is created before the next name is added.
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    }
    // One byte goes to the slash: in the example 780 - 623 - 1 leaves 156 characters for the name.
    size_t ulNameLen = ulLen - path.size() - 1;
    path += "/" + std::string(ulNameLen, 'f');
    EXPECT_EQ(path.size(), ulLen);
    return path;
}

}  // namespace

class HelpersPathLimitTest : public ScratchDirTest {};

TEST_F(HelpersPathLimitTest, PathOf780BytesIsAccepted)
{
    // The limit itself is still accepted; all three functions must agree on that.
    std::string path = MakePathOfLength(m_dir, MAX_PATH_MEM_LEN);
    WriteFile(path, "x");

    EXPECT_EQ(HTTP_FileExists(path.c_str()), 1u);
    EXPECT_EQ(HTTP_FilePathExists(path.c_str()), 1u);
    FILE *fp = HTTP_FOpen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fgetc(fp), 'x');
    fclose(fp);
}

TEST_F(HelpersPathLimitTest, PathOf781BytesIsRefusedWithItsLengthLogged)
{
    std::string path = MakePathOfLength(m_dir, MAX_PATH_MEM_LEN + 1);
    WriteFile(path, "x");
    // Proves that the file is there, so the refusals below come from the length and not from a
    // missing file.
    ASSERT_TRUE(fs::exists(path));

    EXPECT_EQ(HTTP_FileExists(path.c_str()), 0u);
    EXPECT_NE(Log().find("MAX_PATH_MEM_LEN < pathLength, pathLength: 781 !"), std::string::npos);
    EXPECT_EQ(HTTP_FilePathExists(path.c_str()), 0u);
    // This text is not part of the earlier message, where a comma follows pathLength. It can only
    // be found if HTTP_FilePathExists logged its own line.
    EXPECT_NE(Log().find("MAX_PATH_MEM_LEN < pathLength !"), std::string::npos);
    EXPECT_EQ(HTTP_FOpen(path.c_str(), "rb"), nullptr);
    EXPECT_NE(Log().find("file path is not canonical form"), std::string::npos);
}

/* Which of the two existence tests answer 1. Relative entries are made
 * absolute under the scratch directory; "#" stands for no path at all. */
struct ExistsCase {
    const char *pcName;
    // A leading "@" is replaced by the scratch directory: "@/sub" becomes m_dir + "/sub". Other
    // texts are passed as they are.
    const char *pcPath;
    // Asks about the path itself, which may be a file or a directory.
    uint32_t uiFileExists;
    // Asks only about the directory in front of the last separator.
    uint32_t uiFilePathExists;
};

void PrintTo(const ExistsCase &c, std::ostream *os)
{
    *os << c.pcName;
}

// The parameter interface is added on its own because ScratchDirTest already brings the googletest
// base class; TestWithParam would bring it a second time.
class HelpersExistsTest : public ScratchDirTest, public ::testing::WithParamInterface<ExistsCase> {};

TEST_P(HelpersExistsTest, AnswersByExistence)
{
    WriteFile(m_dir + "/file.txt", "x");
    WriteFile(m_dir + "/файл-名前.txt", "x");
    ASSERT_EQ(mkdir((m_dir + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((m_dir + "/каталог").c_str(), 0700), 0);
    // The byte 0xFF never occurs in valid UTF-8. The file is created all the same, so a 0 from
    // HTTP_FileExists is due to the encoding and not to absence.
    WriteFile(m_dir + "/bad\xff.txt", "x");

    const ExistsCase &c = GetParam();
    std::string path = c.pcPath;
    if (!path.empty() && path[0] == '@') {
        path = m_dir + path.substr(1);
    }
    // pcPath points into path, which must stay unchanged until both calls are done.
    const char *pcPath = (strcmp(c.pcPath, "#") == 0) ? nullptr : path.c_str();
    EXPECT_EQ(HTTP_FileExists(pcPath), c.uiFileExists);
    EXPECT_EQ(HTTP_FilePathExists(pcPath), c.uiFilePathExists);
}

// The two answers differ where the directory exists but the name is missing or malformed. "@/sub/"
// splits into the directory "sub" and an empty name, so both give 1. "/file-at-root.txt" has
// nothing in front of its only separator, and that empty directory part counts as missing, just as
// for a bare name.
INSTANTIATE_TEST_SUITE_P(
    Paths, HelpersExistsTest,
    ::testing::Values(ExistsCase{"ExistingFile", "@/file.txt", 1, 1},
                      ExistsCase{"MissingFileInExistingDir", "@/missing.txt", 0, 1},
                      ExistsCase{"ExistingDirectory", "@/sub", 1, 1},
                      ExistsCase{"DirectoryWithTrailingSlash", "@/sub/", 1, 1},
                      ExistsCase{"FileInMissingDir", "@/nodir/file.txt", 0, 0},
                      ExistsCase{"Utf8FileName", "@/файл-名前.txt", 1, 1},
                      ExistsCase{"FileInUtf8Dir", "@/каталог/new.txt", 0, 1},
                      ExistsCase{"FileInMissingUtf8Dir", "@/нет/new.txt", 0, 0},
                      ExistsCase{"BackslashSplitsLikeSlash", "@\\new.txt", 0, 1},
                      ExistsCase{"MalformedUtf8", "@/bad\xff.txt", 0, 1},
                      ExistsCase{"BareName", "bare-name-that-is-nowhere.txt", 0, 0},
                      ExistsCase{"OnlyLeadingSeparator", "/file-at-root.txt", 0, 0},
                      ExistsCase{"Empty", "", 0, 0},
                      ExistsCase{"Null", "#", 0, 0}),
    [](const ::testing::TestParamInfo<ExistsCase> &info) { return std::string(info.param.pcName); });

class HelpersPathLog : public ScratchDirTest {};

TEST_F(HelpersPathLog, FilePathExistsOfBareNameLogsEmptyDirectory)
{
    // Without a separator the directory part stays empty, and the log shows that this empty part
    // is what was refused.
    EXPECT_EQ(HTTP_FilePathExists("b.txt"), 0u);
    EXPECT_NE(Log().find("NULL == filePath !"), std::string::npos);
}

/* HTTP_ParseFileName: outputs start as "X" so that untouched ones show. */
struct SplitCase {
    const char *pcName;
    const char *pcPath;
    // False passes null for the directory output, which changes how a name without a separator is
    // treated.
    bool bDirGiven;
    const char *pcDir;   /* expected directory output */
    const char *pcFile;  /* expected name output */
};

void PrintTo(const SplitCase &c, std::ostream *os)
{
    *os << c.pcName;
}

class HelpersParseFileNameTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(HelpersParseFileNameTest, Splits)
{
    const SplitCase &c = GetParam();
    // One byte more than the longest accepted path, for the closing NUL.
    char acDir[MAX_PATH_MEM_LEN + 1] = "X";
    char acName[MAX_PATH_MEM_LEN + 1] = "X";
    HTTP_ParseFileName(c.pcPath, c.bDirGiven ? acDir : nullptr, sizeof(acDir), acName, sizeof(acName));
    // When no directory output is given, acDir is never handed over and must still read "X".
    EXPECT_STREQ(acDir, c.pcDir);
    EXPECT_STREQ(acName, c.pcFile);
}

// The cut is at the last separator of either kind: "a\b/c\d.txt" gives "a/b/c" and "d.txt", with
// the backslash in the directory turned into a slash. A bare name writes nothing if a directory is
// asked for, but is copied if it is not. "/b.txt" gives an empty directory, not "/".
INSTANTIATE_TEST_SUITE_P(
    Paths, HelpersParseFileNameTest,
    ::testing::Values(SplitCase{"Absolute", "/a/b.txt", true, "/a", "b.txt"},
                      SplitCase{"DriveLike", "D:/a/b.txt", true, "D:/a", "b.txt"},
                      SplitCase{"Backslash", "a\\b.txt", true, "a", "b.txt"},
                      SplitCase{"MixedSeparatorsWrittenAsSlash", "a\\b/c\\d.txt", true, "a/b/c", "d.txt"},
                      SplitCase{"BareNameWritesNothing", "b.txt", true, "X", "X"},
                      SplitCase{"BareNameWithoutDirOutput", "b.txt", false, "X", "b.txt"},
                      SplitCase{"TrailingSlash", "/a/b/", true, "/a/b", ""},
                      SplitCase{"OnlyLeadingSeparator", "/b.txt", true, "", "b.txt"},
                      SplitCase{"Utf8", "/каталог/файл.txt", true, "/каталог", "файл.txt"}),
    [](const ::testing::TestParamInfo<SplitCase> &info) { return std::string(info.param.pcName); });

TEST(HelpersParseFileNameLimits, ZeroSizesOrNullPathWriteNothing)
{
    char acDir[16] = "X";
    char acName[16] = "X";
    // Each call has one unusable argument and is otherwise complete. The buffers are shared, so a
    // write by any of the three would show at the end.
    HTTP_ParseFileName("/a/b.txt", acDir, 0, acName, sizeof(acName));
    HTTP_ParseFileName("/a/b.txt", acDir, sizeof(acDir), acName, 0);
    HTTP_ParseFileName(nullptr, acDir, sizeof(acDir), acName, sizeof(acName));
    EXPECT_STREQ(acDir, "X");
    EXPECT_STREQ(acName, "X");
}

TEST(HelpersParseFileNameLimits, OutputThatDoesNotFitIsLeftEmpty)
{
    // "/long/dir" needs 10 bytes with its NUL and only 4 are there. The output becomes empty
    // instead of a cut path that could name another directory, and the file name is still
    // delivered.
    char acDir[4] = "X";
    char acName[16] = "X";
    HTTP_ParseFileName("/long/dir/b.txt", acDir, sizeof(acDir), acName, sizeof(acName));
    EXPECT_STREQ(acDir, "");
    EXPECT_STREQ(acName, "b.txt");
}

class HelpersFOpenTest : public ScratchDirTest {};

TEST_F(HelpersFOpenTest, RefusesDirectoryAndEmptyTexts)
{
    // On Linux a plain fopen of a directory for reading succeeds, so the refusal has to come from
    // a check of its own.
    EXPECT_EQ(HTTP_FOpen(m_dir.c_str(), "rb"), nullptr);
    EXPECT_EQ(HTTP_FOpen(m_dir.c_str(), "wb"), nullptr);
    EXPECT_TRUE(fs::is_directory(m_dir));
    EXPECT_EQ(HTTP_FOpen("", "rb"), nullptr);
    EXPECT_EQ(HTTP_FOpen(nullptr, "rb"), nullptr);
    std::string file = m_dir + "/f.txt";
    WriteFile(file, "x");
    // The file exists here, so only the empty or null mode can be the reason for the refusal.
    EXPECT_EQ(HTTP_FOpen(file.c_str(), ""), nullptr);
    EXPECT_EQ(HTTP_FOpen(file.c_str(), nullptr), nullptr);
    EXPECT_NE(Log().find("HTTP_Utf8ToUnicodeW fail !"), std::string::npos);
}

TEST_F(HelpersFOpenTest, WritesAndReadsUtf8Name)
{
    std::string file = m_dir + "/файл-名前.bin";
    FILE *fp = HTTP_FOpen(file.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    fputs("hello", fp);
    fclose(fp);
    // Looks the file up by the same bytes through the standard library, which shows that the name
    // reached the disk unchanged.
    ASSERT_TRUE(fs::exists(file));

    fp = HTTP_FOpen(file.c_str(), "rb+");
    ASSERT_NE(fp, nullptr);
    // Zeroed and read with one byte to spare, so the 5 bytes that arrive are followed by a NUL for
    // the text comparison.
    char acBuf[8] = {0};
    EXPECT_EQ(fread(acBuf, 1, sizeof(acBuf) - 1, fp), 5u);
    EXPECT_STREQ(acBuf, "hello");
    fclose(fp);
}

TEST_F(HelpersFOpenTest, CanonicalisesLexically)
{
    WriteFile(m_dir + "/f.txt", "y");
    /* "nodir" does not exist: only a lexical ".." makes this path work. */
    std::string path = m_dir + "/./nodir/../f.txt";
    // "/./" drops out and "nodir/.." cancels itself, which leaves m_dir + "/f.txt".
    FILE *fp = HTTP_FOpen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fgetc(fp), 'y');
    fclose(fp);
}

TEST_F(HelpersFOpenTest, MissingFileForReadingFails)
{
    std::string path = m_dir + "/missing.txt";
    EXPECT_EQ(HTTP_FOpen(path.c_str(), "rb"), nullptr);
    // A failed open for reading must not leave a new file behind.
    EXPECT_FALSE(fs::exists(path));
}

class HelpersRemoveTest : public ScratchDirTest {};

TEST_F(HelpersRemoveTest, DeletesFilesOnly)
{
    EXPECT_EQ(HTTP_Remove(""), -1);
    EXPECT_EQ(HTTP_Remove(nullptr), -1);

    std::string file = m_dir + "/файл.txt";
    WriteFile(file, "x");
    EXPECT_EQ(HTTP_Remove(file.c_str()), 0);
    EXPECT_FALSE(fs::exists(file));
    // The file is already gone, so a second removal reports failure and not success.
    EXPECT_NE(HTTP_Remove(file.c_str()), 0);

    std::string dir = m_dir + "/emptydir";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // On POSIX systems the C function remove also deletes empty directories. The directory is left
    // empty on purpose: a filled one would survive even without a check.
    EXPECT_NE(HTTP_Remove(dir.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(dir));
}
