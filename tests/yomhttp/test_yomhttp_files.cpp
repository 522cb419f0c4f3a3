// Downloads, multi-part downloads, uploads and remote information of the
// record interface against nginx and the python server.
#include "yomhttp_test_util.h"

#include <peers.h>

#include <atomic>
#include <thread>

using namespace yomhttp_test;
using yom_test::Nginx;
using yom_test::PyHttpServer;
using yom_test::TempDir;

namespace {

// These tests drive the file transfers of the record interface and compare the resulting files,
// status codes and handles with what a local nginx or Python server holds. A helper fills a
// parameter record, the call returns a handle at once, and the outcome arrives later through a
// callback into a Calls or MultiStates object on which the test waits. The records hold bare
// pointers to the test's strings and collectors, so these must outlive the transfer. Refused calls
// must instead return an error directly and set the handle to the invalid value; successful ones
// are released by the test.
class YomFilesTest : public YomHttpTest {};

// Takes the strings by non-const reference because the record stores pointers into them. The
// caller must keep both alive and unchanged in length while the record is in use; returning the
// record copies just the pointers.
tagHTTP_S_DOWNLOAD_PARAM DownloadRecord(std::string& strUrl, std::string& strPath, Calls* pstCalls)
{
    // Zeroing the record matters: the resume, reuse and progress fields that a test does not set
    // then mean a plain whole download.
    tagHTTP_S_DOWNLOAD_PARAM stDl = {};
    stDl.url = &strUrl[0];
    stDl.file_path = &strPath[0];
    stDl.config_param.req_timeout = 30;
    stDl.rsp_notify = Calls::Notify;
    // Handed back to Calls::Notify, which is how a static callback finds the collector of this one
    // test.
    stDl.user_data = pstCalls;
    return stDl;
}

TEST_F(YomFilesTest, DownloadsWholeAndResumedFilesByteForByte)
{
    Nginx stNginx;
    const std::string strContent = Pattern(200000);
    stNginx.putFile("f.bin", strContent);
    TempDir stDir("yomdl");

    // Whole file, with progress.
    {
        Calls stCalls;
        std::string strUrl = stNginx.url("/f.bin");
        std::string strPath = stDir.file("whole.bin");
        tagHTTP_S_DOWNLOAD_PARAM stDl = DownloadRecord(strUrl, strPath, &stCalls);
        // Static, because a lambda used as a plain function pointer cannot capture a local.
        // Atomic, because the callback may run on another thread than the test.
        static std::atomic<uint64_t> s_ullLastNow{0};
        // A static keeps its value when the test is repeated in one process, so an earlier 200000
        // must not satisfy the check below.
        s_ullLastNow = 0;
        stDl.progress_notify = [](uint32_t, uint64_t, uint64_t ullNow, void*) { s_ullLastNow = ullNow; };
        uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
        ASSERT_EQ(yom_http_download_file(&stDl, &uiHandle), HTTP_OK);
        // The call writes a 32-character id into the caller's record, so it can be read as soon as
        // the call has returned.
        EXPECT_EQ(strlen(stDl.request_id), 32u);
        ASSERT_TRUE(stCalls.WaitCount(1));
        EXPECT_EQ(stCalls.At(0).uiCode, HTTP_OK);
        EXPECT_EQ(stCalls.At(0).uiStatus, 200u);
        // The last progress report must reach the full size, 200000, and not stop at the last
        // block before the end.
        EXPECT_EQ(s_ullLastNow.load(), strContent.size());
        EXPECT_EQ(yom_test::readFile(strPath), strContent);
        EXPECT_EQ(yom_http_release_handle(uiHandle), HTTP_OK);
    }
    // Resume: the first 600 bytes are there, the rest is asked for with a
    // range and written behind them.
    {
        Calls stCalls;
        std::string strUrl = stNginx.url("/f.bin");
        std::string strPath = stDir.file("resumed.bin");
        yom_test::writeFile(strPath, strContent.substr(0, 600));
        tagHTTP_S_DOWNLOAD_PARAM stDl = DownloadRecord(strUrl, strPath, &stCalls);
        stDl.keep_download = 1;
        // Must equal the length of the data already on disk. The server then sends bytes 600 to
        // 199999, and 600 + 199400 gives the whole file back.
        stDl.present_length = 600;
        uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
        ASSERT_EQ(yom_http_download_file(&stDl, &uiHandle), HTTP_OK);
        ASSERT_TRUE(stCalls.WaitCount(1));
        EXPECT_EQ(stCalls.At(0).uiCode, HTTP_OK);
        // 206 proves that a range was asked for and granted. With a plain 200 the file could also
        // end up correct, but by a full transfer.
        EXPECT_EQ(stCalls.At(0).uiStatus, 206u);
        EXPECT_EQ(yom_test::readFile(strPath), strContent);
        EXPECT_NE(stNginx.accessLog().find("206"), std::string::npos);

        // The same handle, reused for a whole download of another file.
        stCalls.calls.clear();
        std::string strPath2 = stDir.file("reused.bin");
        tagHTTP_S_DOWNLOAD_PARAM stAgain = DownloadRecord(strUrl, strPath2, &stCalls);
        stAgain.reuse_handle = 1;
        // With reuse_handle set the handle is input as well as output. A copy is passed so that
        // the check below can tell whether the call replaced it.
        uint32_t uiSame = uiHandle;
        ASSERT_EQ(yom_http_download_file(&stAgain, &uiSame), HTTP_OK);
        EXPECT_EQ(uiSame, uiHandle);
        ASSERT_TRUE(stCalls.WaitCount(1));
        EXPECT_EQ(stCalls.At(0).uiCode, HTTP_OK);
        EXPECT_EQ(yom_test::readFile(strPath2), strContent);
        // Two downloads ran on one handle, so a single release covers both.
        EXPECT_EQ(yom_http_release_handle(uiHandle), HTTP_OK);
    }
    // Kept but not resumed (present length 0): the file is updated in place
    // from its start, and an old, longer file loses its stale tail.
    {
        Calls stCalls;
        std::string strUrl = stNginx.url("/f.bin");
        std::string strPath = stDir.file("kept-longer.bin");
        // 204000 bytes are on disk and 200000 arrive. If the file were merely overwritten from its
        // start, the last 4000 letters would remain.
        yom_test::writeFile(strPath, std::string(strContent.size() + 4000, 'o'));
        tagHTTP_S_DOWNLOAD_PARAM stDl = DownloadRecord(strUrl, strPath, &stCalls);
        stDl.keep_download = 1;
        stDl.present_length = 0;
        uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
        ASSERT_EQ(yom_http_download_file(&stDl, &uiHandle), HTTP_OK);
        ASSERT_TRUE(stCalls.WaitCount(1));
        EXPECT_EQ(stCalls.At(0).uiCode, HTTP_OK);
        // A present length of 0 asks for no range, so the answer is a full 200 although
        // keep_download is set.
        EXPECT_EQ(stCalls.At(0).uiStatus, 200u);
        EXPECT_EQ(yom_test::readFile(strPath).size(), strContent.size());
        EXPECT_EQ(yom_test::readFile(strPath), strContent);
        EXPECT_EQ(yom_http_release_handle(uiHandle), HTTP_OK);
    }
    // Refused starts hand no handle out.
    {
        Calls stCalls;
        std::string strUrl = stNginx.url("/f.bin");
        std::string strPath = stDir.file("no/such/dir/f.bin");
        tagHTTP_S_DOWNLOAD_PARAM stDl = DownloadRecord(strUrl, strPath, &stCalls);
        // Starts from 9 so that the check after the call sees a value the call itself has written.
        uint32_t uiHandle = 9;
        // The target directory does not exist, so the error comes back from the call itself and
        // there is no callback to wait for.
        EXPECT_EQ(yom_http_download_file(&stDl, &uiHandle), HTTP_ERR_FILE);
        EXPECT_EQ(uiHandle, YOM_HTTP_INVALID_HANDLE);
        // Even without a record the call resets the handle, so a caller cannot go on with a stale
        // one.
        EXPECT_EQ(yom_http_download_file(nullptr, &uiHandle), HTTP_ERR_FAILED);
        EXPECT_EQ(uiHandle, YOM_HTTP_INVALID_HANDLE);
    }
}

// Collects the reports of one multi-part download. State 2 reports a finished part while others
// are still running, 0 the success of the whole and 1 its failure. The mutex guards both vectors,
// which grow together, so equal indexes belong to the same report.
struct MultiStates {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> states;
    std::vector<uint32_t> handles;
    // Static to fit the C callback type; the object comes back through the user pointer set in
    // MultiRecord.
    static uint32_t Notify(uint32_t uiMulti, void* pvUser, uint32_t uiState)
    {
        auto* p = static_cast<MultiStates*>(pvUser);
        {
            std::lock_guard<std::mutex> lk(p->m);
            p->states.push_back(uiState);
            p->handles.push_back(uiMulti);
            // notified under the lock: a waiter that sees this may destroy us next
            p->cv.notify_all();
        }
        return 0;
    }
    // Waits until the newest state is a final one, 0 or 1, and returns false after 30 seconds by
    // default. The emptiness test comes first because back() on an empty vector is undefined.
    bool WaitFinal(int iMs = 30000)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::milliseconds(iMs), [&] {
            return !states.empty() && (states.back() == 0 || states.back() == 1);
        });
    }
};

// The range includes both ends: 0 to 999 is 1000 bytes. As in DownloadRecord, the strings and the
// state object stay with the caller and must outlive the transfer.
tagHTTP_S_MULTI_DOWNLOAD_PARAM MultiRecord(std::string& strUrl, std::string& strPath, MultiStates* pstStates,
                                           uint32_t uiParts, uint64_t ullSize, uint64_t ullBegin, uint64_t ullEnd)
{
    tagHTTP_S_MULTI_DOWNLOAD_PARAM stMulti = {};
    stMulti.url = &strUrl[0];
    stMulti.file_path = &strPath[0];
    stMulti.config_param.req_timeout = 30;
    stMulti.part_num = uiParts;
    stMulti.part_size = ullSize;
    stMulti.begin_offset = ullBegin;
    stMulti.end_offset = ullEnd;
    stMulti.multi_notify = MultiStates::Notify;
    stMulti.user_data = pstStates;
    return stMulti;
}

TEST_F(YomFilesTest, MultiDownloadWritesEveryPartAndSumsTheirBytes)
{
    Nginx stNginx;
    TempDir stDir("yommulti");
    struct Case {
        const char* pcWhat;
        size_t ulFileSize;
        uint32_t uiParts;
        uint64_t ullPartSize;
        // Offset of the last byte, so one less than the file size in each row.
        uint64_t ullEnd;
    } astCases[] = {
        {"4 x 250 over 1000", 1000, 4, 250, 999},
        {"last part one byte longer", 1001, 4, 250, 1000},
        {"8 parts of a larger file", 300000, 8, 37500, 299999},
    };
    int iRun = 0;
    for (const Case& stCase : astCases) {
        SCOPED_TRACE(stCase.pcWhat);
        const std::string strContent = Pattern(stCase.ulFileSize);
        // A new name for each case keeps a file left by an earlier case from hiding a part that
        // was not written.
        std::string strName = "m" + std::to_string(iRun++) + ".bin";
        stNginx.putFile(strName, strContent);
        std::string strUrl = stNginx.url("/" + strName);
        std::string strPath = stDir.file(strName);
        MultiStates stStates;
        tagHTTP_S_MULTI_DOWNLOAD_PARAM stMulti = MultiRecord(strUrl, strPath, &stStates, stCase.uiParts,
                                                             stCase.ullPartSize, 0, stCase.ullEnd);
        uint32_t uiMulti = YOM_HTTP_INVALID_HANDLE;
        ASSERT_EQ(yom_http_multi_download(&stMulti, &uiMulti), HTTP_OK);
        EXPECT_NE(uiMulti, YOM_HTTP_INVALID_HANDLE);
        EXPECT_EQ(strlen(stMulti.request_id), 32u);
        ASSERT_TRUE(stStates.WaitFinal());
        // Each part but the last to finish reports 2 and the last one reports 0 for the whole, so
        // four parts give 2, 2, 2, 0. The order holds whichever part ends first.
        std::vector<uint32_t> vExpect(stCase.uiParts - 1, 2u);
        vExpect.push_back(0u);
        EXPECT_EQ(stStates.states, vExpect);
        for (uint32_t uiSeen : stStates.handles) {
            // Part reports carry the handle of the whole download, not that of the part.
            EXPECT_EQ(uiSeen, uiMulti);
        }
        EXPECT_EQ(yom_test::readFile(strPath), strContent);
        uint64_t ullSum = 0;
        EXPECT_EQ(yom_http_multi_transinfo(uiMulti, &ullSum), HTTP_OK);
        // The sum counts the bytes fetched by the parts together, so the second case must give
        // 1001, including the odd last byte.
        EXPECT_EQ(ullSum, stCase.ulFileSize);
        EXPECT_EQ(yom_http_release_multi_handle(uiMulti), HTTP_OK);
    }
}

TEST_F(YomFilesTest, MultiDownloadIntoAnExistingFileKeepsBytesOutsideTheRange)
{
    Nginx stNginx;
    TempDir stDir("yommulti");
    const std::string strContent = Pattern(2000);
    stNginx.putFile("r.bin", strContent);
    std::string strPath = stDir.file("r.bin");
    yom_test::writeFile(strPath, std::string(2000, '#'));
    std::string strUrl = stNginx.url("/r.bin");
    MultiStates stStates;
    // Three parts of 300 cover offsets 500 to 1399, 900 bytes in all.
    tagHTTP_S_MULTI_DOWNLOAD_PARAM stMulti = MultiRecord(strUrl, strPath, &stStates, 3, 300, 500, 1399);
    uint32_t uiMulti = YOM_HTTP_INVALID_HANDLE;
    ASSERT_EQ(yom_http_multi_download(&stMulti, &uiMulti), HTTP_OK);
    ASSERT_TRUE(stStates.WaitFinal());
    EXPECT_EQ(stStates.states.back(), 0u);
    // 500 old bytes, 900 downloaded ones and 600 old ones make 2000 again. This fails if the file
    // is truncated on opening or a part is written at an offset relative to the range.
    std::string strExpect = std::string(500, '#') + strContent.substr(500, 900) + std::string(600, '#');
    EXPECT_EQ(yom_test::readFile(strPath), strExpect);
    uint64_t ullSum = 5;  // the call adds to what is there
    EXPECT_EQ(yom_http_multi_transinfo(uiMulti, &ullSum), HTTP_OK);
    // 5 + 900: a caller that wants the plain total has to start from 0.
    EXPECT_EQ(ullSum, 905u);
    EXPECT_EQ(yom_http_release_multi_handle(uiMulti), HTTP_OK);
}

TEST_F(YomFilesTest, MultiDownloadFailureIsReportedOnceAndReleasesEverything)
{
    Nginx stNginx;
    TempDir stDir("yommulti");
    // No such file is put on the server, so the four parts fail independently of one another.
    std::string strUrl = stNginx.url("/missing.bin");
    std::string strPath = stDir.file("missing.bin");
    MultiStates stStates;
    tagHTTP_S_MULTI_DOWNLOAD_PARAM stMulti = MultiRecord(strUrl, strPath, &stStates, 4, 250, 0, 999);
    uint32_t uiMulti = YOM_HTTP_INVALID_HANDLE;
    ASSERT_EQ(yom_http_multi_download(&stMulti, &uiMulti), HTTP_OK);
    ASSERT_TRUE(stStates.WaitFinal());
    // Give the other parts time to end; none of them may report again.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        // The lock is needed because a late part could still call Notify while the vector is
        // compared.
        std::lock_guard<std::mutex> lk(stStates.m);
        // Exactly one report: no 2 for a part before it, and no second 1 from the remaining parts.
        EXPECT_EQ(stStates.states, std::vector<uint32_t>{1u});
    }
    // Every part handle went back to the pool.
    std::vector<uint32_t> vHandles;
    // The 50 handles are collected and released after the loop, so they are held at the same time.
    // Releasing inside the loop would let one free slot serve each pass and hide a leak.
    for (int i = 0; i < 50; i++) {
        tagHTTP_S_SYN_REQ_PARAM* pstSyn = NewSyn(YOM_HTTP_REQ_GET, strUrl);
        uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
        EXPECT_EQ(yom_http_create_handle(&pstSyn->req_param, 0, &uiHandle), HTTP_OK) << i;
        vHandles.push_back(uiHandle);
        delete pstSyn;
    }
    for (uint32_t uiHandle : vHandles) {
        (void)yom_http_release_handle(uiHandle);
    }
}

TEST_F(YomFilesTest, MultiDownloadRefusesPartsThatCannotCoverTheRange)
{
    Nginx stNginx;
    TempDir stDir("yommulti");
    std::string strUrl = stNginx.url("/x.bin");
    std::string strPath = stDir.file("x.bin");
    struct Case {
        const char* pcWhat;
        uint32_t uiParts;
        uint64_t ullSize;
        uint64_t ullBegin;
        // The end offset is inclusive, which decides the first row: 0 to 1001 is 1002 bytes, two
        // more than 4 x 250. An excess of one byte is accepted, as the 1001-byte download above
        // shows.
        uint64_t ullEnd;
    } astCases[] = {
        {"one byte short", 4, 250, 0, 1001},
        {"fifth part past the end", 5, 250, 0, 999},
        {"no parts", 0, 250, 0, 999},
        {"part size 0", 4, 0, 0, 999},
        {"single byte range", 1, 250, 5, 5},
        {"end before begin", 2, 250, 900, 100},
        {"size that would wrap", 2, UINT64_MAX, 10, 999},
    };
    for (const Case& stCase : astCases) {
        SCOPED_TRACE(stCase.pcWhat);
        MultiStates stStates;
        tagHTTP_S_MULTI_DOWNLOAD_PARAM stMulti =
            MultiRecord(strUrl, strPath, &stStates, stCase.uiParts, stCase.ullSize, stCase.ullBegin, stCase.ullEnd);
        // Begins as 4 and must come back invalid, so the refusal is seen to overwrite the caller's
        // variable.
        uint32_t uiMulti = 4;
        uint32_t uiRet = yom_http_multi_download(&stMulti, &uiMulti);
        EXPECT_EQ(uiRet, HTTP_ERR_PARAM);
        EXPECT_EQ(uiMulti, YOM_HTTP_INVALID_HANDLE);
    }
    // The handles made before a refusal were released.
    std::vector<uint32_t> vHandles;
    for (int i = 0; i < 50; i++) {
        tagHTTP_S_SYN_REQ_PARAM* pstSyn = NewSyn(YOM_HTTP_REQ_GET, strUrl);
        uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
        EXPECT_EQ(yom_http_create_handle(&pstSyn->req_param, 0, &uiHandle), HTTP_OK) << i;
        vHandles.push_back(uiHandle);
        delete pstSyn;
    }
    // Nothing asked nginx for the file: the refusals happen before any part is sent, and creating
    // the 50 handles sends nothing either.
    EXPECT_TRUE(stNginx.accessLog().find("x.bin") == std::string::npos);
}

TEST_F(YomFilesTest, UploadsARawPutAndAMultipartPost)
{
    Nginx stNginx;
    TempDir stDir("yomup");
    const std::string strContent = Pattern(50000);
    std::string strPath = stDir.file("up.bin");
    yom_test::writeFile(strPath, strContent);

    {
        Calls stCalls;
        // For a PUT the file is the request body as it stands, with no form around it. nginx
        // stores it under its document root, where it can be compared byte for byte.
        std::string strUrl = stNginx.url("/put/up.bin");
        tagHTTP_S_UPLOAD_PARAM stUp = {};
        stUp.url = &strUrl[0];
        stUp.req_type = YOM_HTTP_REQ_PUT;
        stUp.file_path = &strPath[0];
        stUp.rsp_notify = Calls::Notify;
        stUp.user_data = &stCalls;
        stUp.config_param.req_timeout = 30;
        uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
        ASSERT_EQ(yom_http_upload_file(&stUp, &uiHandle), HTTP_OK);
        EXPECT_EQ(strlen(stUp.request_id), 32u);
        ASSERT_TRUE(stCalls.WaitCount(1));
        EXPECT_EQ(stCalls.At(0).uiCode, HTTP_OK);
        // 201 is the answer for a newly created file.
        EXPECT_EQ(stCalls.At(0).uiStatus, 201u);
        EXPECT_EQ(yom_test::readFile(stNginx.docroot() + "/put/up.bin"), strContent);
        EXPECT_EQ(yom_http_release_handle(uiHandle), HTTP_OK);
    }
    {
        // The Python server records request bodies, which makes the multipart layout visible to
        // the test.
        PyHttpServer stServer(R"({"POST /form": {"body": "got it"}})");
        Calls stCalls;
        std::string strUrl = stServer.url("/form");
        // Writable arrays, since the record takes pointers to non-const char and a string literal
        // does not convert to that in C++.
        char acKey[] = "upload";
        char acName[] = "note";
        char acValue[] = "hello";
        char acOptName[] = "opt";
        char acOptValue[] = "42";
        tagHTTP_S_NAME_VALUE stOpt = {acOptName, acOptValue};
        tagHTTP_S_UPLOAD_PARAM stUp = {};
        stUp.url = &strUrl[0];
        stUp.req_type = YOM_HTTP_REQ_POST;
        stUp.file_path = &strPath[0];
        // Becomes the name of the file's part, while the file name in that part is the last
        // component of the path, up.bin.
        stUp.file_form_key = acKey;
        stUp.mult_part = {acName, acValue};
        stUp.form_options = &stOpt;
        // The option is a single struct on the stack, passed as an array of length one; it has to
        // stay in scope until the callback has come.
        stUp.form_options_num = 1;
        stUp.rsp_notify = Calls::Notify;
        stUp.user_data = &stCalls;
        uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
        ASSERT_EQ(yom_http_upload_file(&stUp, &uiHandle), HTTP_OK);
        ASSERT_TRUE(stCalls.WaitCount(1));
        EXPECT_EQ(stCalls.At(0).uiCode, HTTP_OK);
        EXPECT_EQ(stCalls.At(0).body, "got it");
        auto vReqs = stServer.requests();
        ASSERT_EQ(vReqs.size(), 1u);
        const std::string& strBody = vReqs[0].body;
        EXPECT_NE(vReqs[0].header("Content-Type").find("multipart/form-data"), std::string::npos);
        EXPECT_NE(strBody.find("name=\"upload\"; filename=\"up.bin\""), std::string::npos);
        // std::string::find works with lengths, so the file content is found whole even if it
        // holds NUL bytes.
        EXPECT_NE(strBody.find(strContent), std::string::npos);
        // The blank line separates a part's headers from its value, so this checks that the value
        // starts right behind them.
        EXPECT_NE(strBody.find("name=\"note\"\r\n\r\nhello"), std::string::npos);
        EXPECT_NE(strBody.find("name=\"opt\"\r\n\r\n42"), std::string::npos);
        EXPECT_EQ(yom_http_release_handle(uiHandle), HTTP_OK);
    }
    {
        // A method that is neither PUT nor POST, and a missing file.
        std::string strUrl = stNginx.url("/put/x");
        std::string strMissing = stDir.file("nope.bin");
        Calls stCalls;
        tagHTTP_S_UPLOAD_PARAM stUp = {};
        stUp.url = &strUrl[0];
        // The file exists here, so the unsupported method is the only reason to refuse. Afterwards
        // the method is valid and the file is missing, which must give the file error instead.
        stUp.req_type = YOM_HTTP_REQ_GET;
        stUp.file_path = &strPath[0];
        stUp.rsp_notify = Calls::Notify;
        stUp.user_data = &stCalls;
        uint32_t uiHandle = 1;
        EXPECT_EQ(yom_http_upload_file(&stUp, &uiHandle), HTTP_ERR_PARAM);
        EXPECT_EQ(uiHandle, YOM_HTTP_INVALID_HANDLE);
        stUp.req_type = YOM_HTTP_REQ_PUT;
        stUp.file_path = &strMissing[0];
        // Set again because the first refusal has already made it invalid, and the second check
        // would otherwise pass without the call doing anything.
        uiHandle = 1;
        EXPECT_EQ(yom_http_upload_file(&stUp, &uiHandle), HTTP_ERR_FILE);
        EXPECT_EQ(uiHandle, YOM_HTTP_INVALID_HANDLE);
        // Both early returns must also end the watchdog's observation of the call; an entry left
        // open could be counted as stuck.
        EXPECT_EQ(YomWatchdogStuckCount("yom_http_upload_file"), 0u);
    }
}

TEST_F(YomFilesTest, RemoteInformationFromHeadAnswers)
{
    Nginx stNginx;
    stNginx.putFile("info.bin", Pattern(700));
    std::string strUrl = stNginx.url("/info.bin");
    tagHTTP_S_REMOTE_INFO_PARAM stInfo = {};
    stInfo.url = &strUrl[0];
    uint32_t uiSize = 0;
    char acTime[64] = {0};
    ASSERT_EQ(yom_http_get_remote_info(&stInfo, &uiSize, acTime, sizeof(acTime)), HTTP_OK);
    EXPECT_EQ(uiSize, 700u);
    // HTTP dates end in GMT. The exact time depends on when the file was written, so just this
    // part is checked.
    EXPECT_NE(std::string(acTime).find("GMT"), std::string::npos);
    EXPECT_EQ(strlen(stInfo.request_id), 32u);
    // The opening quote belongs to the request line in the access log, so the method itself must
    // be HEAD: the size is learnt without fetching the body.
    EXPECT_NE(stNginx.accessLog().find("\"HEAD /info.bin"), std::string::npos);

    // Three answers: header names in lower case with a length of 0, a success with neither header,
    // and a 403. A path that is not listed here, /missing, is asked for as well.
    PyHttpServer stServer(R"({"/lower": {"headers": [["content-length", "0"], ["last-modified", "Mon, 01 Jan 2024 00:00:00 GMT"]]},
                              "/empty": {"raw": "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
                              "/forbidden": {"status": 403}})");
    struct Case {
        const char* pcPath;
        // A failing HTTP status becomes a result code of the interface: the 403 answer is returned
        // as 122.
        uint32_t uiExpect;
        uint32_t uiSize;
        const char* pcTime;
    } astCases[] = {
        {"/lower", HTTP_OK, 0, "Mon, 01 Jan 2024 00:00:00 GMT"},
        {"/empty", HTTP_OK, 77, "untouched"},
        {"/missing", 178, 77, "untouched"},
        {"/forbidden", 122, 77, "untouched"},
    };
    for (const Case& stCase : astCases) {
        SCOPED_TRACE(stCase.pcPath);
        std::string strCaseUrl = stServer.url(stCase.pcPath);
        stInfo.url = &strCaseUrl[0];
        // Marker values for both outputs. They tell a real length of 0, as in /lower, from an
        // output left alone because the header was absent or the request failed.
        uiSize = 77;
        strcpy(acTime, "untouched");
        EXPECT_EQ(yom_http_get_remote_info(&stInfo, &uiSize, acTime, sizeof(acTime)), stCase.uiExpect);
        EXPECT_EQ(uiSize, stCase.uiSize);
        EXPECT_STREQ(acTime, stCase.pcTime);
    }
    EXPECT_EQ(yom_http_get_remote_info(&stInfo, nullptr, acTime, sizeof(acTime)), HTTP_ERR_FAILED);
}

}  // namespace

namespace {

// Header lines may end at a bare LF: only the line end is cut, so the last
// character of each value survives, in the remote information and in the
// headers a synchronous send hands back.
TEST_F(YomFilesTest, HeaderLinesEndingInABareLfKeepTheirLastCharacter)
{
    // The answers mix bare LF and CRLF on purpose. A parser that always cut two characters would
    // turn "GMT" into "GM" and the one-letter value "z" into nothing. The method in the key gives
    // HEAD and GET different answers for one path.
    PyHttpServer stServer(R"({
        "HEAD /lf": {"raw": "HTTP/1.1 200 OK\nContent-Length: 2\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\n\n"},
        "GET /lf": {"raw": "HTTP/1.1 200 OK\nContent-Length: 2\nX-Tail: abc\r\nX-Last: z\n\nok"}})");
    std::string strUrl = stServer.url("/lf");
    tagHTTP_S_REMOTE_INFO_PARAM stInfo = {};
    stInfo.url = &strUrl[0];
    uint32_t uiSize = 77;
    char acTime[64] = {0};
    ASSERT_EQ(yom_http_get_remote_info(&stInfo, &uiSize, acTime, sizeof(acTime)), HTTP_OK);
    // Cutting one character too many would leave no digits of the length "2" at all, so this
    // catches the fault in the number as well.
    EXPECT_EQ(uiSize, 2u);
    EXPECT_STREQ(acTime, "Mon, 01 Jan 2024 00:00:00 GMT");

    tagHTTP_S_SYN_REQ_PARAM* pstSyn = NewSyn(YOM_HTTP_REQ_GET, strUrl);
    ASSERT_EQ(yom_http_syn_send_ex(pstSyn, 0), HTTP_OK);
    EXPECT_EQ(pstSyn->resp_code, 200u);
    EXPECT_STREQ(pstSyn->recv_body, "ok");
    // The status line does not count as a header: Content-Length, X-Tail and X-Last make three.
    EXPECT_EQ(pstSyn->out_header_num, 3u);
    EXPECT_EQ(OutHeader(pstSyn, "Content-Length"), "2");
    // This line does end in CRLF, so the same parser must still remove both characters when both
    // are there.
    EXPECT_EQ(OutHeader(pstSyn, "X-Tail"), "abc");
    EXPECT_EQ(OutHeader(pstSyn, "X-Last"), "z");
    FreeSyn(pstSyn);

    auto vReqs = stServer.requests();
    // One request per call, in the order the calls were made, so the results above come from the
    // HEAD and the GET answer respectively.
    ASSERT_EQ(vReqs.size(), 2u);
    EXPECT_EQ(vReqs[0].method, "HEAD");
    EXPECT_EQ(vReqs[1].method, "GET");
}

}  // namespace
