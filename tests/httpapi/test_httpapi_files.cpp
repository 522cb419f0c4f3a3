// Downloads and uploads through the handle interface against nginx.
#include "httpapi_test_util.h"
#include "peers.h"

#include <sys/stat.h>

using namespace httpapi_test;
using yom_test::Nginx;

namespace {

// Builds test data whose every byte follows from its index, so a sent and a received copy can be
// compared. The i / 251 term keeps the data from repeating every 256 bytes: byte 0 is 0, byte 1 is
// 131, and byte 256 is 1, where i * 131 alone would give 0 again. A block that lands at the wrong
// offset therefore shows up.
std::string Pattern(size_t ulLen)
{
    std::string str(ulLen, '\0');
    for (size_t i = 0; i < ulLen; i++) {
        str[i] = (char)((i * 131 + i / 251) & 0xFF);
    }
    return str;
}

// Last values seen by RecordProgress. The mutex guards all three numbers, because the callback may
// run on another thread than the test body.
struct Progress {
    std::mutex m;
    uint64_t ullLastTotal = 0;
    uint64_t ullLastNow = 0;
    size_t ulCalls = 0;
};
Progress g_stProgress;

// Ignores the handle and the user pointer and writes to the one global record, so transfers using
// it at the same time would overwrite each other's values. Nothing resets the record either.
void RecordProgress(uint32_t, uint64_t ullTotal, uint64_t ullNow, void*)
{
    std::lock_guard<std::mutex> lk(g_stProgress.m);
    g_stProgress.ullLastTotal = ullTotal;
    g_stProgress.ullLastNow = ullNow;
    g_stProgress.ulCalls++;
}

TEST_F(HttpApiTest, DownloadsAWholeFileFromNginx)
{
    Nginx stNginx;
    std::string strContent = Pattern(300 * 1024 + 17);
    stNginx.putFile("files/big.bin", strContent);
    yom_test::TempDir stDir;
    std::string strPath = stDir.file("big.bin");
    Calls stCalls;
    uint32_t uiHandle = NewRequest("GET", stNginx.url("/files/big.bin"), &stCalls);
    ASSERT_EQ(HTTPAPI_DownloadFile(uiHandle, strPath.c_str(), RecordProgress, RecordRsp), HTTP_OK);
    ASSERT_TRUE(stCalls.WaitCount(1));
    EXPECT_EQ(stCalls.At(0).uiCode, HTTP_OK);
    EXPECT_EQ(stCalls.At(0).uiStatus, 200u);
    // Compared through a bool, so a mismatch does not print 307217 bytes of binary data.
    EXPECT_TRUE(yom_test::readFile(strPath) == strContent);
    uint64_t ullTotal = 0, ullNow = 0;
    ASSERT_EQ(HTTPAPI_GetFiletransInfo(uiHandle, &ullTotal, &ullNow), HTTP_OK);
    EXPECT_EQ(ullNow, strContent.size());
    {
        std::lock_guard<std::mutex> lk(g_stProgress.m);
        EXPECT_GT(g_stProgress.ulCalls, 0u);
        EXPECT_EQ(g_stProgress.ullLastNow, strContent.size());
    }
    EXPECT_EQ(HTTPAPI_ReleaseHandle(uiHandle), HTTP_OK);
}

TEST_F(HttpApiTest, DownloadsAByteRangeSetThroughTheHandle)
{
    Nginx stNginx;
    std::string strContent = Pattern(10000);
    stNginx.putFile("r.bin", strContent);
    yom_test::TempDir stDir;
    std::string strPath = stDir.file("r.bin");
    Calls stCalls;
    uint32_t uiHandle = NewRequest("GET", stNginx.url("/r.bin"), &stCalls);
    // Both ends are inclusive: 100 to 1099 is 1000 bytes, so the file ends at size 1100 although
    // the resource has 10000.
    ASSERT_EQ(HTTPAPI_SetPartDownloadInfo(uiHandle, 100, 1099), HTTP_OK);
    ASSERT_EQ(HTTPAPI_DownloadFile(uiHandle, strPath.c_str(), nullptr, RecordRsp), HTTP_OK);
    ASSERT_TRUE(stCalls.WaitCount(1));
    EXPECT_EQ(stCalls.At(0).uiCode, HTTP_OK);
    EXPECT_EQ(stCalls.At(0).uiStatus, 206u);
    // the window lands at its own place in the file, as a part of the whole
    std::string strGot = yom_test::readFile(strPath);
    ASSERT_EQ(strGot.size(), 1100u);
    EXPECT_TRUE(strGot.substr(100) == strContent.substr(100, 1000));
}

TEST_F(HttpApiTest, UploadsAFileAsARawPut)
{
    Nginx stNginx;
    yom_test::TempDir stDir;
    std::string strContent = Pattern(64 * 1024 + 3);
    std::string strPath = stDir.file("up.bin");
    yom_test::writeFile(strPath, strContent);
    Calls stCalls;
    uint32_t uiHandle = NewRequest("PUT", stNginx.url("/uploads/up.bin"), &stCalls);
    ASSERT_EQ(HTTPAPI_UploadFile(uiHandle, strPath.c_str(), nullptr, nullptr, RecordRsp), HTTP_OK);
    ASSERT_TRUE(stCalls.WaitCount(1));
    EXPECT_EQ(stCalls.At(0).uiCode, HTTP_OK);
    // 201 is the status for a newly created resource; the docroot is fresh for this upload path.
    EXPECT_EQ(stCalls.At(0).uiStatus, 201u);
    EXPECT_TRUE(yom_test::readFile(stNginx.docroot() + "/uploads/up.bin") == strContent);
}

TEST_F(HttpApiTest, UploadsOnePartOfAFile)
{
    Nginx stNginx;
    yom_test::TempDir stDir;
    std::string strContent = Pattern(2500);
    std::string strPath = stDir.file("parts.bin");
    yom_test::writeFile(strPath, strContent);
    Calls stCalls;
    uint32_t uiHandle = NewRequest("PUT", stNginx.url("/parts/p2.bin"), &stCalls);
    // Part number 2 of the 2500 bytes, covering offsets 1000 to 1999, so the server must end up
    // with exactly that slice and not the whole file.
    tagHTTP_S_PART_INFO stPart = {2, 1000, 1000};
    ASSERT_EQ(HTTPAPI_UploadFilePart(uiHandle, strPath.c_str(), &stPart, nullptr, RecordRsp), HTTP_OK);
    ASSERT_TRUE(stCalls.WaitCount(1));
    EXPECT_EQ(stCalls.At(0).uiCode, HTTP_OK);
    EXPECT_TRUE(yom_test::readFile(stNginx.docroot() + "/parts/p2.bin") == strContent.substr(1000, 1000));
}

TEST_F(HttpApiTest, ASecureFileDownloadFailsAndWritesNoFile)
{
    Nginx stNginx;
    stNginx.putFile("s.bin", "secure content");
    yom_test::TempDir stDir;
    std::string strPath = stDir.file("s.bin");
    Calls stCalls;
    uint32_t uiHandle = NewRequest("GET", stNginx.url("/s.bin"), &stCalls);
    ASSERT_EQ(HTTPAPI_SetBeUseZymFile(uiHandle, 1), HTTP_OK);
    // The call itself is still accepted; the failure arrives as the code of the callback.
    ASSERT_EQ(HTTPAPI_DownloadFile(uiHandle, strPath.c_str(), nullptr, RecordRsp), HTTP_OK);
    ASSERT_TRUE(stCalls.WaitCount(1));
    EXPECT_NE(stCalls.At(0).uiCode, HTTP_OK);
    // stat fails for a path that does not exist, so a non-zero result after the callback shows
    // that not even an empty file was left.
    struct stat stSt;
    EXPECT_NE(stat(strPath.c_str(), &stSt), 0);
}

}  // namespace
