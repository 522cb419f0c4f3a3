// Faults that stress and bad input turned up: a stop racing an allocation,
// the release of the last block of a stopping engine, a resumed download
// whose 206 stops short of the resource's end, and a "header" array that
// asked for memory before its entries were checked.
#include "files_test_util.h"
#include "httpmanager.h"
#include "peers.h"

#include <json/json.h>
#include <yom_httptrans.h>

#include <atomic>
#include <thread>

using namespace files_test;

namespace {

uint32_t StartEngine(uint32_t uiNum)
{
    tagHTTP_S_INIT_PARAM stInit = {};
    stInit.uiHandleNum = uiNum;
    return HTTPAPI_Init(&stInit);
}

tagHTTP_S_HANDLE_CONFIG PlainConfig()
{
    tagHTTP_S_HANDLE_CONFIG stConfig = {};
    stConfig.stProxy.uiProxyFlag = 5;  // no proxy
    stConfig.uiTimeOut = 20;
    stConfig.uiTryConnectTimeout = 5;
    return stConfig;
}

uint32_t NoRsp(uint32_t, uint32_t, HttpRespData*, void*) { return 0; }

// Clears the hook however the test ends.
struct HookGuard {
    explicit HookGuard(void (*pfn)(void)) { g_pfnHttpBeforeAllocHook = pfn; }
    ~HookGuard() { g_pfnHttpBeforeAllocHook = nullptr; }
};

}  // namespace

/* ---- a stop between the running check and the allocation ---- */

TEST(StopDuringAllocation, HandleIsRefusedAndTheEngineStartsAgainOnceTheRunningRequestEnds)
{
    yom_test::PyHttpServer stServer(R"({"/slow": {"body": "late", "delay_ms": 1500}, "/fast": {"body": "ok"}})");
    ASSERT_EQ(StartEngine(4), HTTP_OK);
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    uint32_t uiBusy = 0;
    ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiBusy), HTTP_OK);
    std::string strSlow = stServer.url("/slow");
    tagHTTP_S_REQUEST_LINE stLine = {"GET", strSlow.c_str()};
    ASSERT_EQ(HTTPAPI_SetRequestLine(uiBusy, &stLine), HTTP_OK);
    ASSERT_EQ(HTTPAPI_ReqAsynSend(uiBusy, NoRsp), HTTP_OK);
    ASSERT_TRUE(WaitFor([&] { return !stServer.requests().empty(); }));

    {
        // The caller passed the running check; the engine stops before the
        // block is taken, with the request still in flight.
        HookGuard stHook([] { (void)HTTPAPI_UnInit(); });
        uint32_t uiLate = 0xFFFFFFFFu;
        stConfig = PlainConfig();
        EXPECT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiLate), HTTP_ERR_NOT_INIT);
        EXPECT_EQ(uiLate, 0xFFFFFFFFu);
    }

    // The stop completes with the aborted request, and the engine is usable.
    uint32_t uiRet = HTTP_ERR_FAILED;
    EXPECT_TRUE(WaitFor([&] { return (uiRet = StartEngine(4)) != HTTP_ERR_FAILED; }));
    ASSERT_EQ(uiRet, HTTP_OK);
    stConfig = PlainConfig();
    uint32_t uiHandle = 0;
    ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_OK);
    std::string strFast = stServer.url("/fast");
    tagHTTP_S_REQUEST_LINE stFast = {"GET", strFast.c_str()};
    ASSERT_EQ(HTTPAPI_SetRequestLine(uiHandle, &stFast), HTTP_OK);
    HttpRespData* pstRsp = nullptr;
    ASSERT_EQ(HTTPAPI_ReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), HTTP_OK);
    ASSERT_NE(pstRsp, nullptr);
    EXPECT_EQ(pstRsp->ulStatusCode, 200u);
    HTTPAPI_ReleaseSynRsp(pstRsp);
    EXPECT_EQ(HTTPAPI_ForcedUnInit(), HTTP_OK);
}

TEST(StopDuringAllocation, ABlockAskedForAfterTheStopNeverKeepsTheEngineStopping)
{
    // The order that left the engine stopping for good: stop with a request
    // in flight, allocate, the request ends, the new block is released.
    yom_test::PyHttpServer stServer(R"({"/slow": {"body": "late", "delay_ms": 1500}})");
    ASSERT_EQ(StartEngine(4), HTTP_OK);
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    uint32_t uiBusy = 0;
    ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiBusy), HTTP_OK);
    std::string strSlow = stServer.url("/slow");
    tagHTTP_S_REQUEST_LINE stLine = {"GET", strSlow.c_str()};
    ASSERT_EQ(HTTPAPI_SetRequestLine(uiBusy, &stLine), HTTP_OK);
    ASSERT_EQ(HTTPAPI_ReqAsynSend(uiBusy, NoRsp), HTTP_OK);
    ASSERT_TRUE(WaitFor([&] { return !stServer.requests().empty(); }));

    ASSERT_EQ(HTTPAPI_UnInit(), HTTP_OK);
    uint32_t uiLate = 0xFFFFFFFFu;
    uint32_t uiRet = HTTP_AllocSessionCB(nullptr, 5, 5, 0, 0, &uiLate);
    EXPECT_EQ(uiRet, HTTP_ERR_NOT_INIT);
    // the request in flight ends (aborted by the stop)
    EXPECT_TRUE(WaitFor([&] { return StateOf(uiBusy) == EN_HTTP_SESSION_IDLE; }));
    if (uiRet == HTTP_OK) {
        HTTP_FreeSessionCB(uiLate);
    }
    EXPECT_TRUE(WaitFor([] { return HTTP_GetInitStatus() == HTTP_INIT_STATUS_NONE; }, 5000));
    EXPECT_EQ(StartEngine(4), HTTP_OK);
    EXPECT_EQ(HTTPAPI_ForcedUnInit(), HTTP_OK);
}

TEST(StopDuringAllocation, EveryAllocationIsRefusedWhileTheEngineStops)
{
    ASSERT_EQ(HTTP_ManagerInit(4), HTTP_OK);
    uint32_t uiHandle = 0;
    ASSERT_EQ(HTTP_AllocSessionCB(nullptr, 5, 5, 0, 0, &uiHandle), HTTP_OK);
    HTTP_SetInitStatus(HTTP_INIT_STATUS_UNINITIALISING);  // a stop that found this block busy
    uint32_t uiOther = 0xFFFFFFFFu;
    EXPECT_EQ(HTTP_AllocSessionCB(nullptr, 5, 5, 0, 0, &uiOther), HTTP_ERR_NOT_INIT);
    EXPECT_EQ(HTTP_AllocSessionCBByHandle(nullptr, 5, 5, 2), HTTP_ERR_NOT_INIT);
    uint32_t uiMulti = 0xFFFFFFFFu;
    EXPECT_EQ(HTTP_AllocMultiSessionCB(1, &uiHandle, nullptr, nullptr, &uiMulti), HTTP_ERR_NOT_INIT);
    EXPECT_EQ(uiOther, 0xFFFFFFFFu);
    EXPECT_EQ(uiMulti, 0xFFFFFFFFu);
    HTTP_FreeSessionCB(uiHandle);
    EXPECT_EQ(HTTP_GetInitStatus(), HTTP_INIT_STATUS_NONE);
}

/* ---- the last block of a stopping engine ---- */

TEST(StopWithBlocksLeft, ReleasingTheLastBlockFreesTheTablesWhateverItsState)
{
    // An idle-able block (PROCEEDING) and a multi block: the release of
    // whichever goes last ends the stop.
    struct Case {
        const char* name;
        bool bMultiLast;
    } aCases[] = {{"session block last", false}, {"multi block last", true}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(HTTP_ManagerInit(4), HTTP_OK);
        uint32_t uiHandle = 0;
        ASSERT_EQ(HTTP_AllocSessionCB(nullptr, 5, 5, 0, 0, &uiHandle), HTTP_OK);
        uint32_t uiMulti = 0;
        ASSERT_EQ(HTTP_AllocMultiSessionCB(1, &uiHandle, nullptr, nullptr, &uiMulti), HTTP_OK);
        HTTP_SetInitStatus(HTTP_INIT_STATUS_UNINITIALISING);
        if (c.bMultiLast) {
            HTTP_FreeSessionCB(uiHandle);
            EXPECT_EQ(HTTP_GetInitStatus(), HTTP_INIT_STATUS_UNINITIALISING);
            HTTP_FreeMultiSessionCB(uiMulti);
        } else {
            // The multi block releases its member with it.
            HTTP_FreeMultiSessionCB(uiMulti);
            EXPECT_EQ(StateOf(uiHandle), EN_HTTP_SESSION_IDLE);
        }
        EXPECT_EQ(HTTP_GetInitStatus(), HTTP_INIT_STATUS_NONE);
        EXPECT_EQ(HTTP_ManagerInit(4), HTTP_OK);
        EXPECT_EQ(HTTP_ManagerUnInit(), HTTP_OK);
        EXPECT_EQ(HTTP_GetInitStatus(), HTTP_INIT_STATUS_NONE);
    }
}

/* ---- open windows must reach the resource's end ---- */

class OpenWindowTest : public FileEngineTest {};

TEST_F(OpenWindowTest, A206ThatStopsShortOfTheCompleteLengthEndsWith133)
{
    const uint32_t kRangeError = 133;
    struct Case {
        const char* name;
        const char* range;
        size_t ulBody;
        uint32_t uiCode;
        bool bFileUnchanged;  // refused at the head, before any byte is written
    } aCases[] = {
        {"stops short of the complete length", "bytes 100-149/200", 50, kRangeError, true},
        {"complete length 0", "bytes 100-149/0", 50, kRangeError, true},
        {"runs to the complete length", "bytes 100-199/200", 100, 0, false},
        {"unknown length, body as the range says", "bytes 100-149/*", 50, 0, false},
        {"unknown length, body shorter than the range", "bytes 100-149/*", 40, kRangeError, false},
        {"length not a number", "bytes 100-149/abc", 50, kRangeError, true},
    };
    yom_test::PyHttpServer stServer;
    const std::string before(300, 'k');
    int i = 0;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.name);
        const std::string body(c.ulBody, 'b');
        stServer.setRoutes(R"({"*": {"status": 206, "headers": [["Content-Range", )" + yom_test::jsonQuote(c.range) +
                           R"(]], "body": )" + yom_test::jsonQuote(body) + "}}");
        std::string path = m_dir.file("open" + std::to_string(i++) + ".bin");
        yom_test::writeFile(path, before);
        Result r = Download(stServer.url("/f"), path, 100, 0, "rb+");
        EXPECT_EQ(r.uiCode, c.uiCode);
        if (c.uiCode == 0) {
            EXPECT_EQ(yom_test::readFile(path), before.substr(0, 100) + body);
        } else if (c.bFileUnchanged) {
            EXPECT_EQ(yom_test::readFile(path), before) << "a refused window leaves the file as it was";
        }
    }
}

/* ---- the command service's "header" array ---- */

namespace {

Json::Value SynRequestWithHeaders(const Json::Value& headers)
{
    Json::Value root(Json::objectValue);
    root["cmd"] = 7;
    root["sno"] = 1;
    root["description"] = "headers";
    root["param"]["req_param"]["url"] = "http://127.0.0.1:1/";
    root["param"]["req_param"]["type"] = 3;
    root["param"]["req_param"]["header"] = headers;
    return root;
}

Json::Value CallService(Json::Value request)
{
    char* pcText = HttpTransCallCmd(&request);
    Json::Value answer;
    if (pcText != nullptr) {
        Json::CharReaderBuilder stBuilder;
        std::string strErr;
        std::istringstream stIn(pcText);
        EXPECT_TRUE(Json::parseFromStream(stBuilder, stIn, &answer, &strErr)) << pcText;
        HttpTransFreeMsg(pcText);
    }
    return answer;
}

}  // namespace

TEST(ServiceHeaderArray, MoreEntriesThanTheLimitAreRefusedWith3BeforeAnythingIsAllocated)
{
    ASSERT_EQ(StartEngine(4), HTTP_OK);
    // 500,000 zeros: once 1088 bytes an entry were asked for before the
    // first entry was looked at.
    Json::Value zeros(Json::arrayValue);
    zeros.resize(500000);
    for (Json::ArrayIndex i = 0; i < zeros.size(); ++i) {
        zeros[i] = 0;
    }
    Json::Value answer = CallService(SynRequestWithHeaders(zeros));
    EXPECT_EQ(answer["result"].asInt(), 3) << answer.toStyledString().substr(0, 300);

    Json::Value header(Json::objectValue);
    header["name"] = "X-A";
    header["value"] = "b";
    Json::Value many(Json::arrayValue);
    for (int i = 0; i < 257; ++i) {
        many.append(header);
    }
    answer = CallService(SynRequestWithHeaders(many));
    EXPECT_EQ(answer["result"].asInt(), 3);

    // 256 good entries pass their checks: the request goes on to the wire,
    // where nothing listens on port 1.
    many.resize(256);
    answer = CallService(SynRequestWithHeaders(many));
    EXPECT_NE(answer["result"].asInt(), 3);
    EXPECT_NE(answer["result"].asInt(), 7);
    (void)HttpTransServiceShutDown();
    EXPECT_EQ(HTTPAPI_ForcedUnInit(), HTTP_OK);
}

/* ---- a download released once its last byte is in ---- */

namespace {

std::atomic<uint32_t> s_uiReleasedInProgress{0};
std::atomic<uint32_t> s_uiRspCalls{0};

void ReleaseWhenComplete(uint32_t uiHandle, uint64_t ullTotal, uint64_t ullNow, void*)
{
    if (ullTotal != 0 && ullNow == ullTotal && s_uiReleasedInProgress.exchange(1) == 0) {
        EXPECT_EQ(yom_http_release_handle(uiHandle), HTTP_OK);
    }
}

uint32_t CountRsp(uint32_t, uint32_t, HttpRespData*, void*)
{
    s_uiRspCalls++;
    return 0;
}

}  // namespace

TEST(ReleasedDownload, ReleasedAfterItsLastByteLeavesNoFileAndNoCallback)
{
    yom_test::Nginx stNginx;
    const std::string strData = Pattern(64 * 1024, 5);
    stNginx.putFile("d.bin", strData);
    yom_test::TempDir stDir;
    ASSERT_EQ(yom_http_init(), HTTP_OK);
    std::string strUrl = stNginx.url("/d.bin");
    std::string strPath = stDir.file("d.bin");
    tagHTTP_S_DOWNLOAD_PARAM stDl = {};
    stDl.url = &strUrl[0];
    stDl.file_path = &strPath[0];
    stDl.rsp_notify = CountRsp;
    stDl.progress_notify = ReleaseWhenComplete;
    uint32_t uiHandle = 0xFFFFFFFFu;
    ASSERT_EQ(yom_http_download_file(&stDl, &uiHandle), HTTP_OK);
    ASSERT_TRUE(WaitFor([] { return s_uiReleasedInProgress.load() != 0; }));
    EXPECT_TRUE(WaitFor([&] { return StateOf(uiHandle) == EN_HTTP_SESSION_IDLE; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(s_uiRspCalls.load(), 0u) << "no callback after the release returned";
    EXPECT_FALSE(Exists(strPath)) << "a released download leaves no file";
    EXPECT_EQ(yom_http_forced_uninit(), HTTP_OK);
}
