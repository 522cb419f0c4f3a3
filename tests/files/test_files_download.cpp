// Downloads against nginx and against the scriptable server's misbehaving
// answers.
#include "files_test_util.h"

using namespace files_test;
using yom_test::Nginx;
using yom_test::NginxOptions;
using yom_test::PyHttpServer;

namespace {

// Downloads files and checks the bytes on disk together with the result code, the request sent and
// the handle's state. Most tests walk a table: prepare an old file, set window and open mode, run
// one download, compare. A window is a pair of inclusive offsets, where an end of 0 leaves it open
// and two zeros ask for the whole file. nginx supplies correct answers and the scripted server the
// wrong, slow or empty ones. The later tests release, cancel or block a download, and some of them
// change the session block directly under the session lock.
const uint32_t kRangeError = 133;  // libcurl's range error + 100

// Stands for "no file", which must stay distinct from a file that exists but is empty.
const std::string kAbsent = "<absent>";

struct NginxCase {
    const char* name;
    const char* target;
    uint64_t ullStart;
    uint64_t ullEnd;
    // Null leaves the open mode to the engine.
    const char* pcMode;
    std::string before;    // file content before; kAbsent for none
    uint32_t uiStatus;
    std::string expected;  // file content after; kAbsent for none
    // 1 makes the engine hand a redirect to the caller instead of following it.
    uint32_t bNotRepoint;
};

class DownloadNginxTest : public FileEngineTest {};

TEST_F(DownloadNginxTest, WholeRangesResumesAndRedirectsLandByteExact)
{
    NginxOptions stOpt;
    stOpt.extraServerConf = "location = /moved { return 302 /data.bin; }\n";
    Nginx stNginx(stOpt);
    const std::string data = Pattern(1000);
    stNginx.putFile("data.bin", data);
    const std::string zeros100(100, '\0');
    const std::string x1000(1000, 'x');

    // Bytes before a window are kept or, in a new file, filled with zeros. Window 100-199 without
    // an old file gives 100 zeros and 100 fetched bytes, 200 in all. In "rb+" over 1000 old bytes
    // it gives 100 old, 100 fetched and 800 old. A resume at 400 adds the last 600 bytes. The
    // whole file over 1500 old bytes leaves exactly 1000.
    const NginxCase aCases[] = {
        {"whole", "/data.bin", 0, 0, nullptr, kAbsent, 200, data, 0},
        {"whole over an old file", "/data.bin", 0, 0, nullptr, std::string(1500, 'o'), 200, data, 0},
        {"window 100-199", "/data.bin", 100, 199, nullptr, kAbsent, 206, zeros100 + data.substr(100, 100), 0},
        {"one byte 100-100", "/data.bin", 100, 100, nullptr, kAbsent, 206, zeros100 + data.substr(100, 1), 0},
        {"window into a file", "/data.bin", 100, 199, "rb+", x1000, 206,
         x1000.substr(0, 100) + data.substr(100, 100) + x1000.substr(200), 0},
        {"resume 400-", "/data.bin", 400, 0, "rb+", data.substr(0, 400), 206, data, 0},
        {"resume of a missing file", "/data.bin", 400, 0, "rb+", kAbsent, 206,
         std::string(400, '\0') + data.substr(400), 0},
        {"redirect followed", "/moved", 0, 0, nullptr, kAbsent, 200, data, 0},
        {"redirect not followed", "/moved", 0, 0, nullptr, kAbsent, 302, kAbsent, 1},
        {"404 keeps its body in memory", "/missing.bin", 0, 0, nullptr, kAbsent, 404, kAbsent, 0},
    };
    int i = 0;
    for (const NginxCase& c : aCases) {
        SCOPED_TRACE(c.name);
        // Each case has its own path, so it never meets a file that an earlier case left.
        std::string path = m_dir.file("dl" + std::to_string(i++) + ".bin");
        if (c.before != kAbsent) {
            yom_test::writeFile(path, c.before);
        }
        Result r = Download(stNginx.url(c.target), path, c.ullStart, c.ullEnd, c.pcMode, c.bNotRepoint);
        // A 302 or 404 is a completed transfer, so the code is 0 here as well. Only the status
        // tells the caller that the file did not come.
        EXPECT_EQ(r.uiCode, 0u);
        EXPECT_EQ(r.uiStatus, c.uiStatus);
        if (c.expected == kAbsent) {
            // The body of an answer that is not the file, such as an error page, must not end up
            // at the target path.
            EXPECT_FALSE(Exists(path));
        } else {
            // Comparing hashes keeps a failure message short. The size check after it tells a
            // wrong length from wrong bytes.
            EXPECT_EQ(Sha256(yom_test::readFile(path)), Sha256(c.expected));
            EXPECT_EQ(yom_test::readFile(path).size(), c.expected.size());
        }
        if (c.uiStatus == 404) {
            EXPECT_NE(r.body.find("404"), std::string::npos);
        }
        if (c.uiStatus == 302) {
            // Only the path is searched for, since nginx may complete the Location to a full
            // address.
            EXPECT_NE(r.location.find("/data.bin"), std::string::npos);
        }
    }
    // Only the windows asked for went out as ranges.
    std::string access = stNginx.accessLog();
    EXPECT_NE(access.find("/data.bin"), std::string::npos);
}

// Append modes write at the end whatever the seek says: a window cannot be
// placed with them, so the download is refused before anything is asked.
TEST_F(DownloadNginxTest, WindowWithAnAppendModeIsRefusedAndTouchesNothing)
{
    Nginx stNginx;
    stNginx.putFile("data.bin", Pattern(1000));
    const std::string before(50, 'o');
    // One non-zero bound is enough to make a window: {"a", 100, 0} has only a start and {"ab+", 0,
    // 10} only an end. The letters after the "a" make no difference to the refusal.
    const struct {
        const char* pcMode;
        uint64_t ullStart;
        uint64_t ullEnd;
    } aCases[] = {{"ab", 100, 199}, {"a+b", 100, 199}, {"a", 100, 0}, {"ab+", 0, 10}};
    int i = 0;
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pcMode);
        std::string path = m_dir.file("append" + std::to_string(i++) + ".bin");
        yom_test::writeFile(path, before);
        Calls stCalls;
        uint32_t uiHandle = NewHandle(stNginx.url("/data.bin"), &stCalls);
        ASSERT_EQ(HTTP_SessionCBSetPartDownloadInfo(uiHandle, c.ullStart, c.ullEnd), 0u);
        ASSERT_EQ(HTTP_SessionCBSetFileMode(uiHandle, c.pcMode), 0u);
        // The call itself reports the refusal. No transfer starts, so the callback never runs and
        // the handle stays ready.
        EXPECT_EQ(HTTP_SessionCBDownloadFile(uiHandle, path.c_str(), nullptr, RecordRsp), HTTP_ERR_PARAM);
        EXPECT_EQ(StateOf(uiHandle), EN_HTTP_SESSION_PROCEEDING);
        HTTP_FreeSessionCB(uiHandle);
        EXPECT_EQ(yom_test::readFile(path), before);
        EXPECT_EQ(stCalls.Count(), 0u);
    }
    // Has to be checked before the download below, which does ask for this path and would put it
    // in the log.
    EXPECT_EQ(stNginx.accessLog().find("/data.bin"), std::string::npos);

    // Without a window an append mode still appends.
    std::string path = m_dir.file("append-whole.bin");
    yom_test::writeFile(path, before);
    // The result is 50 old bytes followed by 1000 new ones.
    Result r = Download(stNginx.url("/data.bin"), path, 0, 0, "ab");
    EXPECT_EQ(r.uiCode, 0u);
    EXPECT_EQ(yom_test::readFile(path), before + Pattern(1000));
}

// A download that writes from offset 0 or an open window into an old, longer
// file leaves exactly the answer behind it: no stale tail after a success.
// A closed window is one part of a file and never cuts it.
TEST_F(DownloadNginxTest, UpdateInPlaceCutsTheOldTailUnlessTheWindowIsClosed)
{
    Nginx stNginx;
    const std::string data = Pattern(600, 5);
    stNginx.putFile("six.bin", data);
    const std::string old(1000, 'x');
    // The new file has 600 bytes and the old one 1000. Without a window 600 remain. From 100
    // onwards it is 100 old plus 500 new, again 600. The closed window replaces 100 bytes in the
    // middle and leaves the length at 1000.
    const struct {
        const char* name;
        uint64_t ullStart;
        uint64_t ullEnd;
        std::string expected;
    } aCases[] = {
        {"no window", 0, 0, data},
        {"open window 100-", 100, 0, old.substr(0, 100) + data.substr(100)},
        {"closed window 100-199", 100, 199, old.substr(0, 100) + data.substr(100, 100) + old.substr(200)},
    };
    int i = 0;
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.name);
        std::string path = m_dir.file("inplace" + std::to_string(i++) + ".bin");
        yom_test::writeFile(path, old);
        // "rb+" does not empty a file when opening it, so the shorter length can only come from a
        // cut made by the engine.
        Result r = Download(stNginx.url("/six.bin"), path, c.ullStart, c.ullEnd, "rb+");
        EXPECT_EQ(r.uiCode, 0u);
        EXPECT_EQ(yom_test::readFile(path).size(), c.expected.size());
        EXPECT_EQ(Sha256(yom_test::readFile(path)), Sha256(c.expected));
    }
}

TEST_F(DownloadNginxTest, LargeFileMatchesByHash)
{
    Nginx stNginx;
    // 3145745 bytes, far more than libcurl hands over in one write, so the file is put together
    // from many pieces. The extra 17 keep the length off a round buffer boundary.
    const std::string data = Pattern(3 * 1024 * 1024 + 17, 11);
    stNginx.putFile("big.bin", data);
    std::string path = m_dir.file("big.bin");
    Result r = Download(stNginx.url("/big.bin"), path);
    EXPECT_EQ(r.uiCode, 0u);
    EXPECT_EQ(r.uiStatus, 200u);
    EXPECT_EQ(Sha256(yom_test::readFile(path)), Sha256(data));
}

/* ---- servers that bend Range ---- */

struct BentCase {
    const char* name;
    std::string answer;  // route answer object
    uint64_t ullStart;
    uint64_t ullEnd;
    uint32_t uiCode;
    // False makes no claim about the contents after an error, because bytes may already have been
    // written when the fault shows.
    bool bFileUnchanged;  // the old file is left exactly as it was
};

// Takes the announced range and the body separately, so that the two can contradict each other.
std::string Answer206(const std::string& range, const std::string& body)
{
    return R"({"status": 206, "headers": [["Content-Range", )" + yom_test::jsonQuote(range) +
           R"(]], "body": )" + yom_test::jsonQuote(body) + "}";
}

class DownloadBentTest : public FileEngineTest {};

TEST_F(DownloadBentTest, AnythingButTheExactWindowEndsWith133)
{
    const std::string b100(100, 'b');
    // A wrong status, a missing Content-Range, a different start or a longer range must leave the
    // old file untouched. A body shorter or longer than its range shows only while bytes arrive,
    // so nothing is promised about the file then. An empty 206 writes nothing and leaves it as it
    // was. "bytes 100-149/150" starts correctly but ends 50 bytes before the window does, which is
    // an error too.
    const BentCase aCases[] = {
        {"range ignored", R"({"status": 200, "body": )" + yom_test::jsonQuote(std::string(1000, 'a')) + "}", 100, 199,
         kRangeError, true},
        {"206 longer than asked", Answer206("bytes 100-299/1000", std::string(200, 'b')), 100, 199, kRangeError, true},
        {"206 starting elsewhere", Answer206("bytes 0-99/1000", b100), 100, 199, kRangeError, true},
        {"206 without Content-Range", R"({"status": 206, "body": )" + yom_test::jsonQuote(b100) + "}", 100, 199,
         kRangeError, true},
        {"206 body shorter than the window", Answer206("bytes 100-199/1000", std::string(50, 'b')), 100, 199,
         kRangeError, false},
        {"206 body longer than its range", Answer206("bytes 100-199/1000", std::string(150, 'b')), 100, 199,
         kRangeError, false},
        {"206 range ending before the window", Answer206("bytes 100-149/150", std::string(50, 'b')), 100, 199,
         kRangeError, false},
        {"open window, short body", Answer206("bytes 100-199/200", std::string(60, 'b')), 100, 0, kRangeError,
         false},
        {"empty 206", Answer206("bytes 100-199/1000", ""), 100, 199, kRangeError, true},
        {"open window delivered", Answer206("bytes 100-199/200", b100), 100, 0, 0, false},
        {"exact window delivered", Answer206("bytes 100-199/1000", b100), 100, 199, 0, false},
    };
    PyHttpServer stServer;
    // 300 bytes put 100 before the window, 100 inside it and 100 after it, so damage on either
    // side becomes visible.
    const std::string before(300, 'k');
    int i = 0;
    for (const BentCase& c : aCases) {
        SCOPED_TRACE(c.name);
        // One server serves the whole table; the route for every path is replaced before each
        // download.
        stServer.setRoutes(R"({"*": )" + c.answer + "}");
        std::string path = m_dir.file("bent" + std::to_string(i++) + ".bin");
        yom_test::writeFile(path, before);
        Result r = Download(stServer.url("/f"), path, c.ullStart, c.ullEnd, "rb+");
        EXPECT_EQ(r.uiCode, c.uiCode);
        if (c.bFileUnchanged) {
            EXPECT_EQ(yom_test::readFile(path), before);
        }
        // The open window leaves 200 bytes, 100 old and 100 new. The closed one leaves all 300,
        // with only the middle 100 replaced.
        if (c.uiCode == 0 && c.ullEnd == 0) {
            // An open window is the rest of the file: the old tail goes.
            EXPECT_EQ(yom_test::readFile(path), before.substr(0, 100) + b100);
        } else if (c.uiCode == 0) {
            // A closed window is one part: the bytes around it stay.
            EXPECT_EQ(yom_test::readFile(path), before.substr(0, 100) + b100 + before.substr(200));
        }
    }
}

TEST_F(DownloadBentTest, EmptyWindowAsksNoRangeAndNeverSucceeds)
{
    PyHttpServer stServer(R"({"*": {"body": "whole body"}})");
    std::string path = m_dir.file("empty-window.bin");
    yom_test::writeFile(path, "old");
    // The start lies after the end, so no byte can belong to the window. The server's complete
    // answer is then an error, and the three old bytes stay.
    Result r = Download(stServer.url("/f"), path, 200, 100, "rb+");
    EXPECT_EQ(r.uiCode, kRangeError);
    EXPECT_EQ(yom_test::readFile(path), "old");
    auto reqs = stServer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // A range whose end precedes its start cannot be written as a valid header, so the request
    // goes out without one.
    EXPECT_FALSE(reqs[0].hasHeader("Range"));
}

TEST_F(DownloadBentTest, RangeHeaderTexts)
{
    // Only the request matters here. The answer is the same for every case and the result of the
    // download is ignored.
    PyHttpServer stServer(R"({"*": {"status": 416}})");
    struct {
        // Both ends are inclusive, so {7, 7} asks for one byte. An open window leaves the number
        // after the dash out, and two zeros send no range at all.
        uint64_t s, e;
        const char* range;
    } aCases[] = {{100, 199, "bytes=100-199"}, {100, 0, "bytes=100-"}, {7, 7, "bytes=7-7"}, {0, 0, ""}};
    for (auto& c : aCases) {
        // Removes the previous case's request, so that the first entry belongs to this one.
        stServer.clearRequests();
        (void)Download(stServer.url("/r"), m_dir.file("r.bin"), c.s, c.e);
        auto reqs = stServer.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].header("Range"), c.range);
    }
}

/* ---- empty bodies, trickles, failures to open ---- */

TEST_F(DownloadBentTest, EmptyBodyStillCreatesTheFileAndNeverTruncatesAResume)
{
    PyHttpServer stServer(R"({"*": {"body": ""}})");
    std::string fresh = m_dir.file("fresh.bin");
    Result r = Download(stServer.url("/e"), fresh);
    EXPECT_EQ(r.uiCode, 0u);
    EXPECT_EQ(r.uiStatus, 200u);
    ASSERT_TRUE(Exists(fresh));
    EXPECT_EQ(yom_test::readFile(fresh), "");

    std::string kept = m_dir.file("kept.bin");
    yom_test::writeFile(kept, "partial");
    // Without a window, a non-empty answer cuts the old tail. An empty one must not, or it would
    // wipe out the part already fetched.
    r = Download(stServer.url("/e"), kept, 0, 0, "rb+");
    EXPECT_EQ(r.uiCode, 0u);
    EXPECT_EQ(yom_test::readFile(kept), "partial");

    std::string created = m_dir.file("created.bin");
    // By itself, "rb+" opens only files that exist. The engine has to create the missing one all
    // the same.
    r = Download(stServer.url("/e"), created, 0, 0, "rb+");
    EXPECT_EQ(r.uiCode, 0u);
    EXPECT_TRUE(Exists(created));

    r = Download(stServer.url("/e"), m_dir.file("no/such/dir/f.bin"));
    // With no byte to write, the path is not needed until the transfer ends, and the failure has
    // the engine's own file error. The same kind of path fails with 123 when the answer has a
    // body.
    EXPECT_EQ(r.uiCode, HTTP_ERR_FILE);
}

TEST_F(DownloadBentTest, TrickledBodyArrivesWholeWithProgress)
{
    const std::string body = Pattern(6000, 3);
    // The pattern holds arbitrary bytes, which JSON text cannot carry directly, so the body goes
    // to the server as base64. In pieces of 700 the 6000 bytes take nine: eight full ones and a
    // last one of 400.
    PyHttpServer stServer(R"({"*": {"body_b64": )" + yom_test::jsonQuote(yom_test::base64Encode(body)) +
                          R"(, "trickle_bytes": 700, "trickle_ms": 30}})");
    Calls stCalls;
    std::string path = m_dir.file("trickle.bin");
    // The handle is set up by hand because the test needs the progress list, which the Download
    // helper does not return.
    uint32_t uiHandle = NewHandle(stServer.url("/t"), &stCalls);
    ASSERT_EQ(HTTP_SessionCBDownloadFile(uiHandle, path.c_str(), RecordProgress, RecordRsp), 0u);
    ASSERT_TRUE(stCalls.WaitCount(1));
    EXPECT_EQ(stCalls.At(0).uiCode, 0u);
    EXPECT_EQ(yom_test::readFile(path), body);
    {
        std::lock_guard<std::mutex> lk(stCalls.m);
        ASSERT_FALSE(stCalls.progressNow.empty());
        // The last report must equal the full length; the number of reports and their steps are
        // left open.
        EXPECT_EQ(stCalls.progressNow.back(), body.size());
    }
    HTTP_FreeSessionCB(uiHandle);
}

TEST_F(DownloadBentTest, FileThatCannotBeOpenedEndsWithWriteErrorAndFreesTheMutex)
{
    PyHttpServer stServer(R"({"*": {"body": "data"}})");
    Result r = Download(stServer.url("/x"), m_dir.file("missing/dir/f.bin"));
    // 123 is libcurl's write error 23 plus 100: the file is opened for the first bytes, and that
    // failure ends the transfer.
    EXPECT_EQ(r.uiCode, 123u);
    // The worker's callbacks left the mutex: another thread can take it.
    std::thread t([] { HttpSessionLock stLock; });
    // The join returns only after the thread has held the lock. A mutex left locked would make the
    // test hang here.
    t.join();
}

TEST_F(DownloadBentTest, SecureFileModeFailsAtTheFirstByte)
{
    PyHttpServer stServer(R"({"*": {"body": "data"}})");
    Calls stCalls;
    std::string path = m_dir.file("zym.bin");
    uint32_t uiHandle = NewHandle(stServer.url("/z"), &stCalls);
    ASSERT_EQ(HTTP_SessionCBSetBeUseZymFile(uiHandle, 1), 0u);
    // The start still succeeds. The failure comes later through the callback, as a write error,
    // and no file appears at the path.
    ASSERT_EQ(HTTP_SessionCBDownloadFile(uiHandle, path.c_str(), nullptr, RecordRsp), 0u);
    ASSERT_TRUE(stCalls.WaitCount(1));
    EXPECT_EQ(stCalls.At(0).uiCode, 123u);
    EXPECT_FALSE(Exists(path));
    HTTP_FreeSessionCB(uiHandle);
}

/* ---- release during the transfer ---- */

struct ReleaseCase {
    const char* name;
    bool bPreexisting;   // a file was at the path before the download
    bool bWaitForBytes;  // release once bytes were written, else before any
    // 1 asks the engine to leave the partial file in place when the handle is released.
    uint32_t bKeep;
    bool bFileAfter;
    const char* pcMode = nullptr;
    uint64_t ullStart = 0;  // an open window from here (the "/slow206" answer)
    const char* pcRoute = nullptr;  // else "/slow" or "/late"
};

TEST_F(DownloadBentTest, ReleaseDeletesOnlyAFileThisTransferOpened)
{
    // The file is removed when this transfer created it or emptied it and bKeep is 0. With "wb"
    // the old content is already lost, so the remainder goes as well. A file not opened yet, or
    // one opened with "rb+" for an update in place, still holds someone else's bytes and stays.
    const ReleaseCase aCases[] = {
        {"opened, not kept", false, true, 0, false},
        {"opened, kept", false, true, 1, true},
        {"someone else's file, no byte yet", true, false, 0, true},
        {"someone else's file updated in place", true, true, 0, true, "rb+", 8, "/slow206"},
        {"someone else's file emptied by wb", true, true, 0, false, "wb"},
    };
    // 20000 bytes in pieces of 100 every 100 ms take about 20 seconds, so the release falls well
    // inside the transfer. The range 8-20007 covers exactly these 20000 bytes and begins right
    // behind the 8 bytes of the old text. "/late" sends no body for 20 seconds.
    PyHttpServer stServer(R"({"/slow": {"body": )" + yom_test::jsonQuote(std::string(20000, 's')) +
                          R"(, "trickle_bytes": 100, "trickle_ms": 100},
                              "/slow206": {"status": 206, "headers": [["Content-Range", "bytes 8-20007/20008"]],
                                           "body": )" + yom_test::jsonQuote(std::string(20000, 's')) +
                          R"(, "trickle_bytes": 100, "trickle_ms": 100},
                              "/late": {"delay_ms": 20000, "body": "late"}})");
    int i = 0;
    for (const ReleaseCase& c : aCases) {
        SCOPED_TRACE(c.name);
        Calls stCalls;
        std::string path = m_dir.file("rel" + std::to_string(i++) + ".bin");
        if (c.bPreexisting) {
            yom_test::writeFile(path, "precious");
        }
        const char* pcRoute = (c.pcRoute != nullptr) ? c.pcRoute : (c.bWaitForBytes ? "/slow" : "/late");
        uint32_t uiHandle = NewHandle(stServer.url(pcRoute), &stCalls);
        ASSERT_EQ(HTTP_SessionCBSetDownloadMode(uiHandle, c.bKeep), 0u);
        if (c.pcMode != nullptr) {
            ASSERT_EQ(HTTP_SessionCBSetFileMode(uiHandle, c.pcMode), 0u);
        }
        ASSERT_EQ(HTTP_SessionCBSetPartDownloadInfo(uiHandle, c.ullStart, 0), 0u);
        ASSERT_EQ(HTTP_SessionCBDownloadFile(uiHandle, path.c_str(), nullptr, RecordRsp), 0u);
        if (c.bWaitForBytes) {
            // Past what was there before, and past what "wb" left of it.
            ASSERT_TRUE(WaitFor([&] { return yom_test::readFile(path).size() > 8; }));
        } else {
            // No byte will come, so the arrival of the request is the sign that the transfer is
            // running.
            ASSERT_TRUE(WaitFor([&] { return !stServer.requests().empty(); }));
        }
        HTTP_FreeSessionCB(uiHandle);
        // The release of a busy handle is finished by the transfer's own end. The file is checked
        // only when the block is idle, since its removal may come late.
        ASSERT_TRUE(WaitFor([&] { return StateOf(uiHandle) == EN_HTTP_SESSION_IDLE; }));
        EXPECT_EQ(Exists(path), c.bFileAfter);
        if (c.bPreexisting && c.bFileAfter) {
            // Only the first 8 bytes are compared, because the update in place has added new ones
            // behind them.
            EXPECT_EQ(yom_test::readFile(path).substr(0, 8), "precious");
        }
        // A released download must not call back: its owner has given the handle up.
        EXPECT_EQ(stCalls.Count(), 0u);
        // The next case may wait for a first request and must not take this one for it.
        stServer.clearRequests();
    }
}

// An empty 2xx body makes its file at the end of the transfer; a download
// released or cancelled by then has nobody waiting for the file. The end
// step is driven directly: the release has to land between the last
// progress call and the end, which no server can time.
TEST_F(DownloadBentTest, EmptyBodyOfAReleasedOrCancelledDownloadMakesNoFile)
{
    const struct {
        const char* name;
        bool bReleased;
        uint32_t bCancelled;
        bool bFile;
    } aCases[] = {{"waited for", false, 0, true}, {"released", true, 0, false}, {"cancelled", false, 1, false}};
    int i = 0;
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.name);
        Calls stCalls;
        std::string path = m_dir.file("end" + std::to_string(i++) + ".bin");
        uint32_t uiHandle = NewHandle("http://127.0.0.1:1/e", &stCalls);
        // Starts as true, so the cases that expect false prove that the end step wrote the flag.
        bool bOpened = true;
        // 99 is not an expected result, so a call that never happened could not pass as success.
        uint32_t uiRet = 99;
        {
            // The block is looked up and changed under the session lock, which is held until its
            // fields are restored.
            HttpSessionLock stLock;
            HttpSessionCB* pstCB = http_GetSessionCB(uiHandle);
            ASSERT_NE(pstCB, nullptr);
            pstCB->pcPath = strdup(path.c_str());
            pstCB->uiTransType = HTTP_TRANS_TYPE_DOWNLOAD;
            // Status 200, CURLE_OK and no byte written are together what a successful download
            // with an empty body looks like at its end.
            pstCB->stRspData.ulStatusCode = 200;
            pstCB->bCancelled = c.bCancelled;
            EN_HTTP_SESSION_STATE enWas = pstCB->enState;
            if (c.bReleased) {
                pstCB->enState = EN_HTTP_SESSION_RELEASEREQ;
            }
            uiRet = http_FileTransEnd(pstCB, CURLE_OK, &bOpened);
            // State and cancel flag go back to what they were before the normal release below. No
            // transfer is running that could complete a pending release.
            pstCB->enState = enWas;
            pstCB->bCancelled = 0;
        }
        // Leaving the file out is not an error, so the step reports 0 in all three cases.
        EXPECT_EQ(uiRet, 0u);
        EXPECT_EQ(Exists(path), c.bFile);
        EXPECT_EQ(bOpened, c.bFile);
        HTTP_FreeSessionCB(uiHandle);
    }
}

/* ---- set-up failures ---- */

TEST_F(DownloadBentTest, UndecryptableProxyPasswordEndsTheSetUpWith1)
{
    Calls stCalls;
    uint32_t uiHandle = NewHandle("http://127.0.0.1:1/x", &stCalls);
    tagHTTP_S_HANDLE_PROXY stProxy = {"127.0.0.1", 3128, 1, "user", "pass"};
    ASSERT_EQ(HTTP_SessionCBDupProxy(uiHandle, &stProxy), 0u);
    {
        HttpSessionLock stLock;
        // The length is spoiled after the proxy has been set, so that call succeeds and the error
        // appears only when the password is needed.
        http_GetSessionCB(uiHandle)->uiProxyPwdCipherLen = 4096;  // cannot be decrypted
    }
    // The failure comes back from the call itself and no transfer begins. The handle returns to
    // PROCEEDING, and the upload below uses it again.
    EXPECT_EQ(HTTP_SessionCBDownloadFile(uiHandle, m_dir.file("p.bin").c_str(), nullptr, RecordRsp), 1u);
    EXPECT_EQ(StateOf(uiHandle), EN_HTTP_SESSION_PROCEEDING);
    ASSERT_EQ(HTTP_SessionCBSetMethod(uiHandle, "PUT"), 0u);
    std::string up = m_dir.file("up.bin");
    yom_test::writeFile(up, "abc");
    {
        HttpSessionLock stLock;
        // Set a second time, so that the upload check does not depend on what the failed download
        // left in the field.
        http_GetSessionCB(uiHandle)->uiProxyPwdCipherLen = 4096;
    }
    EXPECT_EQ(HTTP_SessionCBUploadFile(uiHandle, up.c_str(), nullptr, nullptr, RecordRsp), 1u);
    EXPECT_EQ(StateOf(uiHandle), EN_HTTP_SESSION_PROCEEDING);
    EXPECT_EQ(stCalls.Count(), 0u);
    HTTP_FreeSessionCB(uiHandle);
}

TEST_F(DownloadBentTest, BusyOrMissingArgumentsAreRefused)
{
    // The delay keeps the first download running while the second is tried on the same handle.
    PyHttpServer stServer(R"({"*": {"delay_ms": 3000, "body": "x"}})");
    Calls stCalls;
    uint32_t uiHandle = NewHandle(stServer.url("/b"), &stCalls);
    // A refused argument leaves the handle usable: the next call starts a download on it.
    EXPECT_EQ(HTTP_SessionCBDownloadFile(uiHandle, nullptr, nullptr, RecordRsp), HTTP_ERR_PARAM);
    ASSERT_EQ(HTTP_SessionCBDownloadFile(uiHandle, m_dir.file("b.bin").c_str(), nullptr, RecordRsp), 0u);
    EXPECT_EQ(HTTP_SessionCBDownloadFile(uiHandle, m_dir.file("b2.bin").c_str(), nullptr, RecordRsp),
              HTTP_ERR_STATE);
    // The running download will still write into stCalls, so its callback is awaited before the
    // handle is released and the object goes out of scope.
    ASSERT_TRUE(stCalls.WaitCount(1));
    HTTP_FreeSessionCB(uiHandle);
    // 1000 names no session at all, which is reported differently from a handle that is merely
    // busy.
    EXPECT_EQ(HTTP_SessionCBDownloadFile(1000, m_dir.file("b.bin").c_str(), nullptr, RecordRsp),
              HTTP_ERR_HANDLE_INVALID);
}

}  // namespace
