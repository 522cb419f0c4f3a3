// Start and stop counting, handle creation and the checks every handle call
// makes, the trace records and the secure-file entry points.
#include "httpapi_test_util.h"
#include "peers.h"

#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <thread>

using namespace httpapi_test;

namespace {

// ---------------------------------------------------------------- start and stop

TEST(HttpApiInit, HandleNumberOutsideOneTo500IsRefusedAndStartsNothing)
{
    // The values sit on both sides of each limit: 0 and 501 are just outside, 1 and 500 are the
    // last ones accepted.
    struct Case {
        uint32_t uiNum;
        uint32_t uiExpected;
    } astCases[] = {{0, HTTP_ERR_PARAM}, {501, HTTP_ERR_PARAM}, {1, HTTP_OK}, {500, HTTP_OK}};
    for (const Case& c : astCases) {
        SCOPED_TRACE(c.uiNum);
        EXPECT_EQ(Init(c.uiNum), c.uiExpected);
        tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
        uint32_t uiHandle = 0;
        // Creating a handle serves as the probe for a running engine: after a refused Init it has
        // to answer HTTP_ERR_NOT_INIT.
        EXPECT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle),
                  c.uiExpected == HTTP_OK ? HTTP_OK : HTTP_ERR_NOT_INIT);
        // Stopping in each round makes the next Init a first call again. If the engine still ran
        // from the round with 1, the 500 would be accepted without being checked.
        EXPECT_EQ(HTTPAPI_ForcedUnInit(), HTTP_OK);
    }
    EXPECT_EQ(HTTPAPI_Init(nullptr), HTTP_ERR_PARAM);
}

TEST(HttpApiInit, CountIsBalancedByUnInitAndASecondInitIgnoresItsHandleNumber)
{
    // The count goes 1, 2 over these two calls, then 1 and 0 over the two UnInit calls below.
    ASSERT_EQ(Init(2), HTTP_OK);
    ASSERT_EQ(Init(600), HTTP_OK);  // running: the number is not looked at
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    uint32_t uiHandle = 0;

    ASSERT_EQ(HTTPAPI_UnInit(), HTTP_OK);  // only lowers the count
    // This handle is not released, so the UnInit that follows also has to stop an engine that
    // still has a handle open.
    EXPECT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_OK);
    ASSERT_EQ(HTTPAPI_UnInit(), HTTP_OK);  // stops the engine
    EXPECT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_ERR_NOT_INIT);
    EXPECT_EQ(HTTPAPI_UnInit(), HTTP_OK);  // not running: nothing

    // The engine starts again with the table size of the new first call.
    ASSERT_EQ(Init(1), HTTP_OK);
    EXPECT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_OK);
    // With the table of 2 from the first start this second handle would still fit; the refusal
    // proves that the size 1 was taken.
    EXPECT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_ERR_NO_IDLE_CB);
    EXPECT_EQ(HTTPAPI_ForcedUnInit(), HTTP_OK);
}

TEST(HttpApiInit, ForcedUnInitStopsWhateverTheCountAndIsHarmlessWhenStopped)
{
    // Runs before any Init of this case, so a stop without a start has to answer HTTP_OK too.
    EXPECT_EQ(HTTPAPI_ForcedUnInit(), HTTP_OK);
    ASSERT_EQ(Init(4), HTTP_OK);
    ASSERT_EQ(Init(4), HTTP_OK);
    ASSERT_EQ(Init(4), HTTP_OK);
    EXPECT_EQ(HTTPAPI_ForcedUnInit(), HTTP_OK);
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    uint32_t uiHandle = 0;
    EXPECT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_ERR_NOT_INIT);
    // The count went to 0: one Init and one UnInit make a full cycle.
    ASSERT_EQ(Init(4), HTTP_OK);
    // If the forced stop had left the count at 3, this UnInit would only lower it from 4 to 3 and
    // the creation below would succeed.
    ASSERT_EQ(HTTPAPI_UnInit(), HTTP_OK);
    EXPECT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_ERR_NOT_INIT);
}

TEST(HttpApiInit, InitAnswers1WhileAStopWaitsForARunningRequest)
{
    // The 1500 ms delay keeps the transfer open long enough for the stop and the refused Init to
    // happen while it runs.
    yom_test::PyHttpServer stServer(R"({"/slow": {"body": "late", "delay_ms": 1500}})");
    ASSERT_EQ(Init(4), HTTP_OK);
    Calls stCalls;
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    uint32_t uiHandle = 0;
    ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, &stCalls, &uiHandle), HTTP_OK);
    // The request line holds only a pointer, so the URL needs a named string that lives until
    // SetRequestLine has been called.
    std::string strUrl = stServer.url("/slow");
    tagHTTP_S_REQUEST_LINE stLine = {"GET", strUrl.c_str()};
    ASSERT_EQ(HTTPAPI_SetRequestLine(uiHandle, &stLine), HTTP_OK);
    ASSERT_EQ(HTTPAPI_ReqAsynSend(uiHandle, RecordRsp), HTTP_OK);
    // wait until the server has the request, so the transfer is running
    for (int i = 0; i < 2000 && stServer.requests().empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(stServer.requests().size(), 1u);

    // The stop reports success at once and does not wait for the transfer; until that has ended,
    // Init answers HTTP_ERR_FAILED and handle calls see a stopped engine.
    ASSERT_EQ(HTTPAPI_UnInit(), HTTP_OK);
    EXPECT_EQ(Init(4), HTTP_ERR_FAILED);
    EXPECT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_ERR_NOT_INIT);

    // Once the aborted transfer has ended the engine starts again.
    uint32_t uiRet = HTTP_ERR_FAILED;
    // Only HTTP_ERR_FAILED is retried. Any other code leaves the loop and is judged by the check
    // below, and the first success counts as the one start that the final stop ends.
    for (int i = 0; i < 2000 && uiRet == HTTP_ERR_FAILED; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        uiRet = Init(4);
    }
    EXPECT_EQ(uiRet, HTTP_OK);
    // Checked only after Init has succeeded, when the old transfer is over. Looked at earlier, a
    // count of 0 could just mean that the callback was still to come.
    EXPECT_EQ(stCalls.Count(), 0u);  // a stop ends a request without its callback
    EXPECT_EQ(HTTPAPI_ForcedUnInit(), HTTP_OK);
}

// ---------------------------------------------------------------- checks of the handle calls

// Every call that takes a handle, with arguments that would otherwise pass
// the call's own checks.
struct HandleCall {
    // Printed when a check fails, and also compared to pick out ReleaseHandle where that call
    // answers differently from the others.
    const char* pcName;
    std::function<uint32_t(uint32_t)> fn;
    bool bRunsWhileBusy;  // checks only the engine state and the table range
};

// A callback that is not null, so the calls get past their callback check. It records nothing, as
// the cases that pass it expect the call to be refused.
uint32_t NoRsp(uint32_t, uint32_t, HttpRespData*, void*) { return 0; }

// Builds the table that the check tests loop over. The lambdas capture nothing and read static
// locals, so the returned functions stay valid after this function ends. Each call points the
// shared paths at the given directory and writes up.bin there, so the directory has to outlive the
// use of the table, and a table from an earlier call sees the new paths as well.
std::vector<HandleCall> AllHandleCalls(const std::string& strDir)
{
    static std::string s_strDir;
    static std::string s_strFile;
    s_strDir = strDir + "/down.bin";
    s_strFile = strDir + "/up.bin";
    yom_test::writeFile(s_strFile, "data");
    static tagHTTP_S_REQUEST_LINE s_stLine = {"GET", "http://127.0.0.1:1/"};
    static tagHTTP_S_BODY s_stBody = {"abc", 3};
    // Matches the four bytes "data" written to up.bin.
    static tagHTTP_S_PART_INFO s_stPart = {1, 4, 4};
    return {
        {"SetRequestLine", [](uint32_t h) { return HTTPAPI_SetRequestLine(h, &s_stLine); }, false},
        {"AddHead", [](uint32_t h) { return HTTPAPI_AddHead(h, "X-A", "b"); }, false},
        {"SetBody", [](uint32_t h) { return HTTPAPI_SetBody(h, &s_stBody); }, false},
        {"ReqSynSend",
         [](uint32_t h) {
             // The out pointer has to be given, since a null one is answered with HTTP_ERR_PARAM.
             // Nothing is released afterwards, because the loops over this table expect the send
             // to be refused.
             HttpRespData* p = nullptr;
             return HTTPAPI_ReqSynSend(h, &p, nullptr, 0, nullptr, 0);
         },
         false},
        {"ReqAsynSend", [](uint32_t h) { return HTTPAPI_ReqAsynSend(h, NoRsp); }, false},
        {"DownloadFile", [](uint32_t h) { return HTTPAPI_DownloadFile(h, s_strDir.c_str(), nullptr, NoRsp); },
         false},
        {"UploadFile",
         [](uint32_t h) { return HTTPAPI_UploadFile(h, s_strFile.c_str(), nullptr, nullptr, NoRsp); }, false},
        {"UploadFilePart",
         [](uint32_t h) { return HTTPAPI_UploadFilePart(h, s_strFile.c_str(), &s_stPart, nullptr, NoRsp); },
         false},
        {"SetFileMode", [](uint32_t h) { return HTTPAPI_SetFileMode(h, "wb"); }, false},
        {"SetPartFileLength", [](uint32_t h) { return HTTPAPI_SetPartFileLength(h, 1); }, false},
        {"SetPartDownloadInfo", [](uint32_t h) { return HTTPAPI_SetPartDownloadInfo(h, 0, 9); }, false},
        {"SetCurlNotRepoint", [](uint32_t h) { return HTTPAPI_SetCurlNotRepoint(h, 1); }, false},
        {"SetStartCurlLog", [](uint32_t h) { return HTTPAPI_SetStartCurlLog(h, 0); }, false},
        {"SetBeUseZymFile", [](uint32_t h) { return HTTPAPI_SetBeUseZymFile(h, 0); }, false},
        {"SetDownloadMode", [](uint32_t h) { return HTTPAPI_SetDownloadMode(h, 1); }, true},
        {"Cancel", [](uint32_t h) { return HTTPAPI_Cancel(h); }, true},
        {"ReleaseHandle", [](uint32_t h) { return HTTPAPI_ReleaseHandle(h); }, true},
    };
}

TEST(HttpApiChecks, EveryHandleCallBeforeInitAnswers2)
{
    // Has to exist although the calls are refused, because building the table writes a file into
    // it.
    yom_test::TempDir stDir;
    for (const HandleCall& c : AllHandleCalls(stDir.path())) {
        // Handle 0 would be inside any table, so the answer can only come from the engine state.
        EXPECT_EQ(c.fn(0), HTTP_ERR_NOT_INIT) << c.pcName;
    }
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    uint32_t uiHandle = 0;
    EXPECT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_ERR_NOT_INIT);
    EXPECT_EQ(HTTPAPI_CreateHandleByHandle(&stConfig, nullptr, 0), HTTP_ERR_NOT_INIT);
    // uiHandle serves both as the list of one member and as the place for the result; the state
    // check answers before either matters.
    EXPECT_EQ(HTTPAPI_CreateMultiHandle(1, &uiHandle, nullptr, nullptr, &uiHandle), HTTP_ERR_NOT_INIT);
    EXPECT_EQ(HTTPAPI_ReleaseMultiHandle(0), HTTP_ERR_NOT_INIT);
    // Calls without checks of their own get the engine's answer.
    uint64_t ullTotal = 0, ullNow = 0;
    // Only success is ruled out here, as the exact code is left to the engine.
    EXPECT_NE(HTTPAPI_GetFiletransInfo(0, &ullTotal, &ullNow), HTTP_OK);
    EXPECT_NE(HTTPAPI_RestoreToReuse(0), HTTP_OK);
}

class HttpApiHandleChecks : public HttpApiTest {
protected:
    // Makes 0 to 3 the valid numbers, so 4 is the first one outside the table.
    uint32_t HandleNum() const override { return 4; }
};

TEST_F(HttpApiHandleChecks, AHandleOutsideTheTableAnswers4)
{
    yom_test::TempDir stDir;
    // One number just past the end and the largest possible one. The latter is also what NewHandle
    // returns when creation fails.
    for (uint32_t uiBad : {4u, 0xFFFFFFFFu}) {
        for (const HandleCall& c : AllHandleCalls(stDir.path())) {
            // Holds for both kinds of calls in the table, so the range is checked before the busy
            // state.
            EXPECT_EQ(c.fn(uiBad), HTTP_ERR_HANDLE_INVALID) << c.pcName << " " << uiBad;
        }
        EXPECT_EQ(HTTPAPI_ReleaseMultiHandle(uiBad), HTTP_ERR_HANDLE_INVALID);
    }
}

TEST_F(HttpApiHandleChecks, AReleasedHandleIsRefusedAndReleasingItAgainIsHarmless)
{
    yom_test::TempDir stDir;
    uint32_t uiHandle = NewHandle();
    ASSERT_EQ(HTTPAPI_ReleaseHandle(uiHandle), HTTP_OK);
    for (const HandleCall& c : AllHandleCalls(stDir.path())) {
        // The number is still inside the table, so three answers are possible: releasing again
        // succeeds, calls that check only state and range reach the engine and get
        // HTTP_ERR_HANDLE_RELEASED, and the others stop at their own check with
        // HTTP_ERR_HANDLE_BUSY.
        uint32_t uiRet = c.fn(uiHandle);
        // Compares the text, as == on two const char pointers would compare addresses.
        if (strcmp(c.pcName, "ReleaseHandle") == 0) {
            EXPECT_EQ(uiRet, HTTP_OK);
        } else if (c.bRunsWhileBusy) {
            EXPECT_EQ(uiRet, HTTP_ERR_HANDLE_RELEASED) << c.pcName;  // the engine's answer
        } else {
            EXPECT_EQ(uiRet, HTTP_ERR_HANDLE_BUSY) << c.pcName;  // not between requests
        }
    }
    uint64_t ullTotal = 0, ullNow = 0;
    EXPECT_EQ(HTTPAPI_GetFiletransInfo(uiHandle, &ullTotal, &ullNow), HTTP_ERR_HANDLE_RELEASED);
    EXPECT_EQ(HTTPAPI_RestoreToReuse(uiHandle), HTTP_ERR_HANDLE_RELEASED);
}

TEST_F(HttpApiHandleChecks, ABusyHandleRefusesTheSettersButTakesDownloadModeAndCancel)
{
    yom_test::TempDir stDir;
    // The 3000 ms delay has to cover the loop over the table below, or the handle would no longer
    // be busy for the last calls.
    yom_test::PyHttpServer stServer(R"({"/slow": {"body": "late", "delay_ms": 3000}})");
    Calls stCalls;
    uint32_t uiHandle = NewRequest("GET", stServer.url("/slow"), &stCalls);
    ASSERT_EQ(HTTPAPI_ReqAsynSend(uiHandle, RecordRsp), HTTP_OK);
    // Waits up to about 10 seconds for the request to reach the server, so the handle is tested
    // during a real transfer and not just after the send call.
    for (int i = 0; i < 2000 && stServer.requests().empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const HandleCall& c : AllHandleCalls(stDir.path())) {
        // The calls that work on a busy handle are left out, since Cancel or ReleaseHandle would
        // end the state under test. Mode and cancel follow one by one, with the release at the
        // end.
        if (!c.bRunsWhileBusy) {
            EXPECT_EQ(c.fn(uiHandle), HTTP_ERR_HANDLE_BUSY) << c.pcName;
        }
    }
    EXPECT_EQ(HTTPAPI_SetDownloadMode(uiHandle, 1), HTTP_OK);
    EXPECT_EQ(HTTPAPI_Cancel(uiHandle), HTTP_OK);
    // A cancelled request still gets its callback, unlike one ended by stopping the engine.
    // Waiting for it also keeps stCalls alive until the callback has used it.
    ASSERT_TRUE(stCalls.WaitCount(1));
    EXPECT_NE(stCalls.At(0).uiCode, HTTP_OK);  // the cancelled transfer did not succeed
    EXPECT_EQ(HTTPAPI_ReleaseHandle(uiHandle), HTTP_OK);
}

TEST_F(HttpApiHandleChecks, ArgumentsOfTheHandleCallsAreChecked)
{
    yom_test::TempDir stDir;
    uint32_t uiHandle = NewHandle();
    tagHTTP_S_REQUEST_LINE stNoUrl = {"GET", nullptr};
    tagHTTP_S_REQUEST_LINE stNoMethod = {nullptr, "http://127.0.0.1/"};
    // The pair below separates pointer from length: no bytes with length 3 is refused, while bytes
    // with length 0 is accepted as an empty body.
    tagHTTP_S_BODY stNoBody = {nullptr, 3};
    tagHTTP_S_BODY stEmpty = {"abc", 0};
    // The calls run in order while the array is being filled, all on one handle; the loop further
    // down only compares stored results. A refused call must therefore leave the handle ready for
    // a new request, or the next entry would get HTTP_ERR_HANDLE_BUSY. The download without a
    // callback must also not create the file "a", which the upload entries after it expect to be
    // missing.
    struct Case {
        const char* pcName;
        uint32_t uiRet;
        uint32_t uiExpected;
    } astCases[] = {
        {"request line NULL", HTTPAPI_SetRequestLine(uiHandle, nullptr), HTTP_ERR_PARAM},
        {"url NULL", HTTPAPI_SetRequestLine(uiHandle, &stNoUrl), HTTP_ERR_PARAM},
        {"method NULL", HTTPAPI_SetRequestLine(uiHandle, &stNoMethod), HTTP_ERR_PARAM},
        {"head name NULL", HTTPAPI_AddHead(uiHandle, nullptr, "v"), HTTP_ERR_PARAM},
        {"head value NULL", HTTPAPI_AddHead(uiHandle, "X-A", nullptr), HTTP_ERR_PARAM},
        {"body NULL", HTTPAPI_SetBody(uiHandle, nullptr), HTTP_ERR_PARAM},
        {"body bytes NULL", HTTPAPI_SetBody(uiHandle, &stNoBody), HTTP_ERR_PARAM},
        {"body length 0", HTTPAPI_SetBody(uiHandle, &stEmpty), HTTP_OK},
        {"syn response out NULL", HTTPAPI_ReqSynSend(uiHandle, nullptr, nullptr, 0, nullptr, 0), HTTP_ERR_PARAM},
        {"asyn callback NULL", HTTPAPI_ReqAsynSend(uiHandle, nullptr), HTTP_ERR_PARAM},
        {"download callback NULL", HTTPAPI_DownloadFile(uiHandle, stDir.file("a").c_str(), nullptr, nullptr),
         HTTP_ERR_PARAM},
        {"download directory missing",
         HTTPAPI_DownloadFile(uiHandle, stDir.file("none/a").c_str(), nullptr, NoRsp), HTTP_ERR_FILE},
        {"upload callback NULL", HTTPAPI_UploadFile(uiHandle, stDir.file("a").c_str(), nullptr, nullptr, nullptr),
         HTTP_ERR_PARAM},
        {"upload file missing", HTTPAPI_UploadFile(uiHandle, stDir.file("a").c_str(), nullptr, nullptr, NoRsp),
         HTTP_ERR_FILE},
        {"upload path NULL", HTTPAPI_UploadFile(uiHandle, nullptr, nullptr, nullptr, NoRsp), HTTP_ERR_FILE},
        {"part upload file missing",
         HTTPAPI_UploadFilePart(uiHandle, stDir.file("a").c_str(), nullptr, nullptr, NoRsp), HTTP_ERR_FILE},
        {"release NULL response", HTTPAPI_ReleaseSynRsp(nullptr), HTTP_ERR_PARAM},
        {"multi handle list NULL", HTTPAPI_CreateMultiHandle(1, nullptr, nullptr, nullptr, &uiHandle),
         HTTP_ERR_PARAM},
    };
    for (const Case& c : astCases) {
        EXPECT_EQ(c.uiRet, c.uiExpected) << c.pcName;
    }
}

// ---------------------------------------------------------------- handle creation

class HttpApiCreate : public HttpApiTest {
protected:
    // With a single block, one leaked handle is enough to make the next creation fail.
    uint32_t HandleNum() const override { return 1; }
    // With one block, a refused configuration must leave it free.
    void ExpectBlockFree()
    {
        // If the block had leaked, creation would fail and uiHandle would keep 0xFFFFFFFF; 0 is
        // the only number this table can give out.
        uint32_t uiHandle = NewHandle();
        EXPECT_EQ(uiHandle, 0u);
        EXPECT_EQ(HTTPAPI_ReleaseHandle(uiHandle), HTTP_OK);
    }
};

TEST_F(HttpApiCreate, InvalidConfigurationsAreRefusedAndLeaveNoHandleBehind)
{
    yom_test::TempDir stDir;
    // Named so that the path outlives the loop: the configuration keeps only a pointer to it. The
    // file is never created.
    std::string strMissingCa = stDir.file("missing-ca.pem");
    struct Case {
        const char* pcName;
        // Spoils one setting of an otherwise valid configuration, so the expected code can be tied
        // to that setting.
        std::function<void(tagHTTP_S_HANDLE_CONFIG&)> fnSet;
        // The two modes have codes of their own; the remaining cases share HTTP_ERR_PARAM.
        uint32_t uiExpected;
    } astCases[] = {
        {"tls mode 5", [](tagHTTP_S_HANDLE_CONFIG& c) { c.enTlsMode = 5; }, HTTP_ERR_TLS_MODE},
        {"negative tls mode", [](tagHTTP_S_HANDLE_CONFIG& c) { c.enTlsMode = -1; }, HTTP_ERR_TLS_MODE},
        {"auth mode 5", [](tagHTTP_S_HANDLE_CONFIG& c) { c.enAuthMode = 5; }, HTTP_ERR_AUTH_MODE},
        {"negative auth mode", [](tagHTTP_S_HANDLE_CONFIG& c) { c.enAuthMode = -2147483647 - 1; },
         HTTP_ERR_AUTH_MODE},
        {"auth without password",
         [](tagHTTP_S_HANDLE_CONFIG& c) {
             // Turns authentication on with a user only; the password stays null from PlainConfig.
             c.enAuthMode = 1;
             c.stAuth.pcUser = "u";
         },
         HTTP_ERR_PARAM},
        {"dscp 64", [](tagHTTP_S_HANDLE_CONFIG& c) { c.uiDscp = 64; }, HTTP_ERR_PARAM},
        {"empty reverse proxy", [](tagHTTP_S_HANDLE_CONFIG& c) { c.pcReverseProxyIp = ""; }, HTTP_ERR_PARAM},
        {"verification without CA",
         [&](tagHTTP_S_HANDLE_CONFIG& c) {
             c.enTlsMode = 2;
             c.stTls.pcCaPath = strMissingCa.c_str();
         },
         HTTP_ERR_PARAM},
        {"line break in request id",
         [](tagHTTP_S_HANDLE_CONFIG& c) { strcpy(c.acRequestId, "id\r\nX-Evil: 1"); }, HTTP_ERR_PARAM},
        {"unterminated request id",
         [](tagHTTP_S_HANDLE_CONFIG& c) { memset(c.acRequestId, 'a', sizeof(c.acRequestId)); }, HTTP_ERR_PARAM},
    };
    for (const Case& c : astCases) {
        SCOPED_TRACE(c.pcName);
        // Built anew in each round, since CreateHandle writes a request id back into the
        // configuration and the previous case changed a setting.
        tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
        c.fnSet(stConfig);
        // A value that a table of one can never give out, so any write by a failing call is
        // noticed, even a 0.
        uint32_t uiHandle = 0x5A5A5A5Au;
        EXPECT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), c.uiExpected);
        EXPECT_EQ(uiHandle, 0x5A5A5A5Au);  // written only on success
        ExpectBlockFree();
    }
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    EXPECT_EQ(HTTPAPI_CreateHandle(nullptr, nullptr, nullptr), HTTP_ERR_PARAM);
    // Here only the place for the result is missing. As the caller would never learn the number, a
    // block taken by this call could not be released, which the check below would reveal.
    EXPECT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, nullptr), HTTP_ERR_PARAM);
    ExpectBlockFree();
}

TEST_F(HttpApiCreate, ByHandleChecksTheSameModesAndTakesTheGivenNumber)
{
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    stConfig.enTlsMode = -3;
    EXPECT_EQ(HTTPAPI_CreateHandleByHandle(&stConfig, nullptr, 0), HTTP_ERR_TLS_MODE);
    // Resets the TLS mode so that the next refusal can come only from the authentication mode.
    stConfig = PlainConfig();
    stConfig.enAuthMode = -1;
    EXPECT_EQ(HTTPAPI_CreateHandleByHandle(&stConfig, nullptr, 0), HTTP_ERR_AUTH_MODE);
    EXPECT_EQ(HTTPAPI_CreateHandleByHandle(nullptr, nullptr, 0), HTTP_ERR_PARAM);
    stConfig = PlainConfig();
    EXPECT_NE(HTTPAPI_CreateHandleByHandle(&stConfig, nullptr, 1), HTTP_OK);  // outside the table
    ASSERT_EQ(HTTPAPI_CreateHandleByHandle(&stConfig, nullptr, 0), HTTP_OK);
    uint32_t uiHandle = 0;
    // Handle 0 is the whole table, so this shows that the call by number really took the block.
    EXPECT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_ERR_NO_IDLE_CB);
    // it keeps no trace record and makes no request id
    HttpTraceInfo stTrace;
    EXPECT_EQ(HTTPAPI_GetTraceInfo(0, &stTrace), HTTP_ERR_HANDLE_INVALID);
    ASSERT_EQ(HTTPAPI_ReleaseHandle(0), HTTP_OK);
    // A new configuration, because the CreateHandle call above may have written an id into
    // stConfig, and the check below needs one that starts empty.
    tagHTTP_S_HANDLE_CONFIG stFresh = PlainConfig();
    ASSERT_EQ(HTTPAPI_CreateHandleByHandle(&stFresh, nullptr, 0), HTTP_OK);
    EXPECT_STREQ(stFresh.acRequestId, "");
    EXPECT_EQ(HTTPAPI_ReleaseHandle(0), HTTP_OK);
}

TEST_F(HttpApiCreate, Dscp63AndAProxyFlagAbove4AreAccepted)
{
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    // The highest accepted value; 64 is refused in the test of invalid configurations.
    stConfig.uiDscp = 63;
    stConfig.stProxy.pcHost = "127.0.0.1";
    stConfig.stProxy.uiPort = 1;
    // A host and a port are set as well, so the flag is tested together with a filled-in proxy. No
    // request is sent, so nothing has to listen on port 1.
    stConfig.stProxy.uiProxyFlag = 5;
    uint32_t uiHandle = 0xFFu;
    ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_OK);
    EXPECT_EQ(uiHandle, 0u);
    EXPECT_EQ(HTTPAPI_ReleaseHandle(uiHandle), HTTP_OK);
}

TEST(HttpApiExhaustion, TheLastFreeHandleIsHandedOutThen8UntilOneIsReleased)
{
    ASSERT_EQ(Init(3), HTTP_OK);
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    std::vector<uint32_t> vHandles;
    for (int i = 0; i < 3; i++) {
        uint32_t uiHandle = 0xFFFFFFFFu;
        ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_OK);
        vHandles.push_back(uiHandle);
        // The call has written the id it drew into stConfig. Without clearing it, the next handle
        // would take over that id as one given by the caller.
        stConfig.acRequestId[0] = '\0';
    }
    // Sorted because only the set of numbers matters here, not the order in which they are given
    // out.
    std::sort(vHandles.begin(), vHandles.end());
    EXPECT_EQ(vHandles, (std::vector<uint32_t>{0, 1, 2}));
    uint32_t uiHandle = 0xFFFFFFFFu;
    EXPECT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_ERR_NO_IDLE_CB);
    EXPECT_EQ(uiHandle, 0xFFFFFFFFu);
    // Number 1 becomes the only free one, so the next creation has to return exactly that.
    ASSERT_EQ(HTTPAPI_ReleaseHandle(1), HTTP_OK);
    ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_OK);
    EXPECT_EQ(uiHandle, 1u);
    EXPECT_EQ(HTTPAPI_ForcedUnInit(), HTTP_OK);
}

TEST_F(HttpApiTest, MultiHandleKeepsItsMembersAndCallerWords)
{
    uint32_t auiMembers[2] = {NewHandle(), NewHandle()};
    // Only the addresses of these two count: the multi handle has to return the same pointers, in
    // the same order.
    int iWord1 = 0, iWord2 = 0;
    uint32_t uiMulti = 0xFFFFFFFFu;
    ASSERT_EQ(HTTPAPI_CreateMultiHandle(2, auiMembers, &iWord1, &iWord2, &uiMulti), HTTP_OK);
    uint32_t uiCount = 0;
    uint32_t* puiList = nullptr;
    void* pvWord1 = nullptr;
    void* pvWord2 = nullptr;
    ASSERT_EQ(HTTPAPI_MultiGetHandle(uiMulti, &uiCount, &puiList, &pvWord1, &pvWord2), HTTP_OK);
    ASSERT_EQ(uiCount, 2u);
    EXPECT_EQ(puiList[0], auiMembers[0]);
    EXPECT_EQ(puiList[1], auiMembers[1]);
    EXPECT_EQ(pvWord1, &iWord1);
    EXPECT_EQ(pvWord2, &iWord2);
    // releasing the multi handle releases its members
    ASSERT_EQ(HTTPAPI_ReleaseMultiHandle(uiMulti), HTTP_OK);
    // HTTP_ERR_HANDLE_BUSY is what a setter answers on a released handle, so this shows that the
    // member went with the multi handle.
    EXPECT_EQ(HTTPAPI_AddHead(auiMembers[0], "X-A", "b"), HTTP_ERR_HANDLE_BUSY);
    EXPECT_NE(HTTPAPI_MultiGetHandle(uiMulti, &uiCount, &puiList, &pvWord1, &pvWord2), HTTP_OK);
}

// ---------------------------------------------------------------- request ids and trace records

bool IsRequestIdText(const char* pcId)
{
    // The form of a drawn id: exactly 32 letters, digits or underscores. An empty id fails here
    // already. Ids given by the caller need not have this form.
    if (strlen(pcId) != 32) {
        return false;
    }
    for (const char* p = pcId; *p != '\0'; p++) {
        // The cast is needed because isalnum is undefined for negative values other than EOF,
        // which a plain char can hold.
        if (!(isalnum((unsigned char)*p) || *p == '_')) {
            return false;
        }
    }
    return true;
}

TEST_F(HttpApiTest, AnEmptyRequestIdIsDrawnAndWrittenBackAGivenOneIsKept)
{
    tagHTTP_S_HANDLE_CONFIG stA = PlainConfig();
    tagHTTP_S_HANDLE_CONFIG stB = PlainConfig();
    uint32_t uiA = 0, uiB = 0;
    ASSERT_EQ(HTTPAPI_CreateHandle(&stA, nullptr, &uiA), HTTP_OK);
    ASSERT_EQ(HTTPAPI_CreateHandle(&stB, nullptr, &uiB), HTTP_OK);
    EXPECT_TRUE(IsRequestIdText(stA.acRequestId)) << stA.acRequestId;
    EXPECT_TRUE(IsRequestIdText(stB.acRequestId)) << stB.acRequestId;
    EXPECT_STRNE(stA.acRequestId, stB.acRequestId);

    tagHTTP_S_HANDLE_CONFIG stC = PlainConfig();
    // Shorter than 32 and with '-' and '.', so it cannot be mistaken for a drawn id.
    strcpy(stC.acRequestId, "caller-id.7");
    uint32_t uiC = 0;
    ASSERT_EQ(HTTPAPI_CreateHandle(&stC, nullptr, &uiC), HTTP_OK);
    EXPECT_STREQ(stC.acRequestId, "caller-id.7");
    HttpTraceInfo stTrace;
    ASSERT_EQ(HTTPAPI_GetTraceInfo(uiC, &stTrace), HTTP_OK);
    EXPECT_STREQ(stTrace.acRequestId, "caller-id.7");
}

TEST_F(HttpApiTest, TheIdIsWrittenBackEvenWhenTheCallFails)
{
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    // The mode is refused, yet the id must already have been drawn and written to the
    // configuration by the time the call returns.
    stConfig.enTlsMode = 7;
    uint32_t uiHandle = 0;
    EXPECT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_ERR_TLS_MODE);
    EXPECT_TRUE(IsRequestIdText(stConfig.acRequestId));
}

TEST_F(HttpApiTest, TraceRecordHoldsIdAndUrlAndOutlivesTheRelease)
{
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    strcpy(stConfig.acRequestId, "trace-1");
    uint32_t uiHandle = 0;
    ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_OK);
    HttpTraceInfo stTrace;
    // Filled with 'x' so that the empty URL checked below has to come from the call and not from
    // memory that happened to be zero.
    memset(&stTrace, 'x', sizeof(stTrace));
    ASSERT_EQ(HTTPAPI_GetTraceInfo(uiHandle, &stTrace), HTTP_OK);
    EXPECT_STREQ(stTrace.acRequestId, "trace-1");
    EXPECT_STREQ(stTrace.acUrl, "");

    tagHTTP_S_REQUEST_LINE stLine = {"GET", "http://127.0.0.1:9/a/b?x=1"};
    ASSERT_EQ(HTTPAPI_SetRequestLine(uiHandle, &stLine), HTTP_OK);
    ASSERT_EQ(HTTPAPI_GetTraceInfo(uiHandle, &stTrace), HTTP_OK);
    EXPECT_STREQ(stTrace.acUrl, "http://127.0.0.1:9/a/b?x=1");

    // a URL that does not fit leaves the URL empty
    std::string strLong = "http://127.0.0.1:9/" + std::string(600, 'p');
    stLine.pcUrl = strLong.c_str();
    ASSERT_EQ(HTTPAPI_SetRequestLine(uiHandle, &stLine), HTTP_OK);
    ASSERT_EQ(HTTPAPI_GetTraceInfo(uiHandle, &stTrace), HTTP_OK);
    EXPECT_STREQ(stTrace.acUrl, "");

    ASSERT_EQ(HTTPAPI_ReleaseHandle(uiHandle), HTTP_OK);
    // The setters refuse a released number, but its record can still be read.
    ASSERT_EQ(HTTPAPI_GetTraceInfo(uiHandle, &stTrace), HTTP_OK);
    EXPECT_STREQ(stTrace.acRequestId, "trace-1");

    // a new handle on the number replaces the record
    tagHTTP_S_HANDLE_CONFIG stNext = PlainConfig();
    strcpy(stNext.acRequestId, "trace-2");
    uint32_t uiNext = 0xFFFFFFFFu;
    // The engine need not give out the freed number first. Each round keeps its handle, so at most
    // 8 creations, the size of the table, use up every free number including the wanted one.
    for (int i = 0; i < 8 && uiNext != uiHandle; i++) {
        ASSERT_EQ(HTTPAPI_CreateHandle(&stNext, nullptr, &uiNext), HTTP_OK);
    }
    ASSERT_EQ(uiNext, uiHandle);
    ASSERT_EQ(HTTPAPI_GetTraceInfo(uiHandle, &stTrace), HTTP_OK);
    EXPECT_STREQ(stTrace.acRequestId, "trace-2");
    // The new record starts without a URL and does not inherit that of the handle before it.
    EXPECT_STREQ(stTrace.acUrl, "");

    EXPECT_EQ(HTTPAPI_GetTraceInfo(uiHandle, nullptr), HTTP_ERR_PARAM);
}

TEST(HttpApiTrace, AHandleNumberNeverCreatedHasNoRecord)
{
    HttpTraceInfo stTrace;
    // Asked before any start, and still the answer is about the handle and not HTTP_ERR_NOT_INIT
    // as with the other handle calls.
    EXPECT_EQ(HTTPAPI_GetTraceInfo(3, &stTrace), HTTP_ERR_HANDLE_INVALID);
    ASSERT_EQ(Init(4), HTTP_OK);
    // Now 3 is inside the table of 4, so a valid number alone is not enough; a handle must have
    // been created on it.
    EXPECT_EQ(HTTPAPI_GetTraceInfo(3, &stTrace), HTTP_ERR_HANDLE_INVALID);
    EXPECT_EQ(HTTPAPI_ForcedUnInit(), HTTP_OK);
}

// ---------------------------------------------------------------- secure-file entry points

TEST(HttpApiSecureFile, OpeningYieldsNoFileAndEveryOtherOperationFails)
{
    yom_test::TempDir stDir;
    std::string strPath = stDir.file("f.txt");
    // The file exists and can be read, so the null results below do not come from a missing file.
    yom_test::writeFile(strPath, "content");
    EXPECT_EQ(HTTPAPI_FileFopen(strPath.c_str(), "rb"), nullptr);
    EXPECT_EQ(HTTP_FileFopenAdapt(strPath.c_str(), "rb"), nullptr);
    // Zeroed here and checked at the end, so a read or stat that filled the buffer with text would
    // be seen.
    char acBuf[16] = {0};
    // Its address stands for an open file. That is enough to tell the two close answers apart:
    // null gives HTTP_ERR_PARAM, anything else HTTP_ERR_FAILED.
    int iFake = 0;
    // All operations run while the array is built, so the file and the buffer can be checked for
    // side effects after the loop.
    struct Case {
        const char* pcName;
        uint32_t uiRet;
        uint32_t uiExpected;
    } astCases[] = {
        {"close NULL", HTTPAPI_FileFclose(nullptr), HTTP_ERR_PARAM},
        {"close", HTTPAPI_FileFclose(&iFake), HTTP_ERR_FAILED},
        {"read", HTTPAPI_FileFread(acBuf, 1, sizeof(acBuf), &iFake), HTTP_ERR_FAILED},
        {"write", HTTPAPI_FileFwrite("abc", 1, 3, &iFake), HTTP_ERR_FAILED},
        {"seek", HTTPAPI_FileFseek(&iFake, 0, 0), HTTP_ERR_FAILED},
        {"stat", HTTPAPI_FileFstat(strPath.c_str(), acBuf), HTTP_ERR_FAILED},
        {"errno", HTTPAPI_FileFgeterrno(), HTTP_ERR_FAILED},
        {"tell", HTTPAPI_FileFtell(&iFake), HTTP_ERR_FAILED},
        {"access", HTTPAPI_FileFaccess(strPath.c_str(), 0), HTTP_ERR_FAILED},
        {"adapter close NULL", HTTP_FileFcloseAdapt(nullptr), HTTP_ERR_PARAM},
        {"adapter stat", HTTP_FileFstatAdapt(strPath.c_str(), acBuf), HTTP_ERR_FAILED},
        {"secure file store in use", HTTPAPI_CheckBeUseZymFile(), 0u},
    };
    for (const Case& c : astCases) {
        EXPECT_EQ(c.uiRet, c.uiExpected) << c.pcName;
    }
    EXPECT_EQ(yom_test::readFile(strPath), "content");  // nothing touched the file
    EXPECT_STREQ(acBuf, "");
}

}  // namespace
