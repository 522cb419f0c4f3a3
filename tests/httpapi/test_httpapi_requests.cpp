// Requests through the handle interface against a real loopback server: the
// request line, headers and body on the wire, synchronous and asynchronous
// sends, the request-id headers.
#include "httpapi_test_util.h"
#include "peers.h"

#include <string.h>

#include <thread>

using namespace httpapi_test;
using yom_test::PyHttpServer;

namespace {

// Walks the response's linked header list and returns the value of the first entry whose name
// matches, ignoring case. A missing header and a header with an empty value both come back as "".
// pstRsp must not be null, so the callers check it first.
std::string HeaderOf(const HttpRespData* pstRsp, const char* pcName)
{
    for (const HttpHeadlist* p = pstRsp->pstRspHeadList; p != nullptr; p = p->pstNext) {
        if (strcasecmp(p->pcName, pcName) == 0) {
            return p->pcValue;
        }
    }
    return "";
}

// One full round trip: every part set on the handle is checked twice, once in the response handed
// out and once in the request the loopback server recorded.
TEST_F(HttpApiTest, SyncSendCarriesRequestLineHeadersBodyAndIdsAndHandsTheResponseOut)
{
    PyHttpServer stServer(R"({"PATCH /items/7": {"status": 202, "body": "accepted",
                                                 "headers": [["X-Answer", "42"]]}})");
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    uint32_t uiHandle = 0;
    ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_OK);
    // The route is registered as "/items/7" while the request adds "?q=1". The 202 shows that the
    // query does not hinder the match, and the recorded target below must still carry it.
    std::string strUrl = stServer.url("/items/7?q=1");
    tagHTTP_S_REQUEST_LINE stLine = {"PATCH", strUrl.c_str()};
    ASSERT_EQ(HTTPAPI_SetRequestLine(uiHandle, &stLine), HTTP_OK);
    ASSERT_EQ(HTTPAPI_AddHead(uiHandle, "Content-Type", "application/json"), HTTP_OK);
    ASSERT_EQ(HTTPAPI_AddHead(uiHandle, "X-Custom", "one two"), HTTP_OK);
    const char acBody[] = "{\"a\":1}\0tail";  // the length counts, not the NUL
    // The array holds 13 bytes: 7 of JSON, a NUL, 4 of "tail" and the closing NUL. Subtracting 1
    // drops only the last one, so 12 bytes must arrive. A body measured with strlen would stop at
    // 7.
    tagHTTP_S_BODY stBody = {acBody, sizeof(acBody) - 1};
    ASSERT_EQ(HTTPAPI_SetBody(uiHandle, &stBody), HTTP_OK);

    // The out pointer starts as a bogus non-null value, so the call has to overwrite it and must
    // not read through it.
    HttpRespData* pstRsp = reinterpret_cast<HttpRespData*>(0x1);
    char acLocal[64] = {0};
    char acRemote[64] = {0};
    ASSERT_EQ(HTTPAPI_ReqSynSend(uiHandle, &pstRsp, acLocal, sizeof(acLocal), acRemote, sizeof(acRemote)),
              HTTP_OK);
    ASSERT_NE(pstRsp, nullptr);
    EXPECT_EQ(pstRsp->ulStatusCode, 202u);
    // The text is built from pointer and length, so the check does not depend on the body being
    // NUL-terminated.
    EXPECT_EQ(std::string(pstRsp->pcBody, pstRsp->ulBodyLen), "accepted");
    EXPECT_EQ(HeaderOf(pstRsp, "X-Answer"), "42");
    EXPECT_STREQ(acRemote, "127.0.0.1");
    EXPECT_EQ(HTTPAPI_ReleaseSynRsp(pstRsp), HTTP_OK);

    auto vReqs = stServer.requests();
    ASSERT_EQ(vReqs.size(), 1u);
    const auto& stReq = vReqs[0];
    EXPECT_EQ(stReq.method, "PATCH");
    EXPECT_EQ(stReq.target, "/items/7?q=1");
    EXPECT_EQ(stReq.version, "HTTP/1.1");
    EXPECT_EQ(stReq.header("Content-Type"), "application/json");
    EXPECT_EQ(stReq.header("X-Custom"), "one two");
    EXPECT_EQ(stReq.body, std::string(acBody, sizeof(acBody) - 1));
    // The expected id is read from the caller's struct after the handle was created. Both headers
    // must carry exactly that id, and the count below rules out a second X-Request-ID header.
    EXPECT_EQ(stReq.header("X-Request-ID"), stConfig.acRequestId);
    EXPECT_EQ(stReq.header("traceId"), stConfig.acRequestId);
    EXPECT_EQ(stReq.headerCount("X-Request-ID"), 1u);
    EXPECT_EQ(strlen(stConfig.acRequestId), 32u);
    EXPECT_EQ(HTTPAPI_ReleaseHandle(uiHandle), HTTP_OK);
}

TEST_F(HttpApiTest, TheCallersOwnRequestIdGoesOnTheWire)
{
    PyHttpServer stServer(R"({"/": {"body": "ok"}})");
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    // The id has to be in the struct before HTTPAPI_CreateHandle is called with it. This one has
    // 17 characters and includes '-', '_' and '.', so it also shows that an id need not have the
    // 32-character form checked in the test above.
    strcpy(stConfig.acRequestId, "my-own_request.id");
    uint32_t uiHandle = 0;
    ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_OK);
    std::string strUrl = stServer.url("/");
    tagHTTP_S_REQUEST_LINE stLine = {"GET", strUrl.c_str()};
    ASSERT_EQ(HTTPAPI_SetRequestLine(uiHandle, &stLine), HTTP_OK);
    HttpRespData* pstRsp = nullptr;
    // Both address buffers may be left out by passing null with size 0; the send still succeeds.
    ASSERT_EQ(HTTPAPI_ReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), HTTP_OK);
    HTTPAPI_ReleaseSynRsp(pstRsp);
    auto vReqs = stServer.requests();
    ASSERT_EQ(vReqs.size(), 1u);
    EXPECT_EQ(vReqs[0].header("X-Request-ID"), "my-own_request.id");
    EXPECT_EQ(vReqs[0].header("traceId"), "my-own_request.id");
}

TEST_F(HttpApiTest, HeadersAndRequestLinesWithLineBreaksAreRefusedAndNothingIsInjected)
{
    PyHttpServer stServer(R"({"/": {"body": "ok"}})");
    std::string strUrl = stServer.url("/");
    // The handle starts with a valid request line, GET on "/". The send at the end relies on it,
    // so a refused HTTPAPI_SetRequestLine must leave the earlier line in place.
    uint32_t uiHandle = NewRequest("GET", strUrl);
    struct Case {
        const char* pcName;
        const char* pcValue;
    } astCases[] = {
        {"Authorization", "Bearer t\r\nX-Evil: 1"},
        {"X-A", "v\nX-Evil: 2"},
        {"X-A", "v\rX-Evil: 3"},
        {"X-Evil: 4\r\nX-B", "v"},
        {"Bad Name", "v"},
        {"", "v"},
    };
    // The cases cover CRLF, a lone LF and a lone CR in the value, a line break in the name, a
    // space in the name and an empty name. Each is refused as a whole with HTTP_ERR_PARAM; nothing
    // is trimmed and then accepted.
    for (const Case& c : astCases) {
        EXPECT_EQ(HTTPAPI_AddHead(uiHandle, c.pcName, c.pcValue), HTTP_ERR_PARAM) << c.pcValue;
    }
    // The method and the URL both end up in the first line of the request, so a line break in
    // either could start a header of its own. They are tried one at a time, each next to a valid
    // partner, so that only the bad part can cause the refusal.
    tagHTTP_S_REQUEST_LINE stBadMethod = {"GET /x HTTP/1.1\r\nX-Evil: 5\r\n", strUrl.c_str()};
    EXPECT_EQ(HTTPAPI_SetRequestLine(uiHandle, &stBadMethod), HTTP_ERR_PARAM);
    std::string strBadUrl = strUrl + "\r\nX-Evil: 6";
    tagHTTP_S_REQUEST_LINE stBadUrl = {"GET", strBadUrl.c_str()};
    EXPECT_EQ(HTTPAPI_SetRequestLine(uiHandle, &stBadUrl), HTTP_ERR_PARAM);
    EXPECT_TRUE(stServer.requests().empty());  // a refusal sends nothing

    // The handle is still usable, and nothing of the refused texts went out.
    HttpRespData* pstRsp = nullptr;
    ASSERT_EQ(HTTPAPI_ReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), HTTP_OK);
    HTTPAPI_ReleaseSynRsp(pstRsp);
    auto vReqs = stServer.requests();
    ASSERT_EQ(vReqs.size(), 1u);
    EXPECT_FALSE(vReqs[0].hasHeader("X-Evil"));
    // The first case had a well-formed name and a bad value. Its header must be absent altogether,
    // not sent with a shortened value.
    EXPECT_FALSE(vReqs[0].hasHeader("Authorization"));
    EXPECT_EQ(vReqs[0].method, "GET");
    EXPECT_EQ(vReqs[0].target, "/");
}

// A refused "Authorization" value is still a secret: its copy is wiped
// before it is freed. The allocator hands the chunk just freed by this
// thread to the next request of the same size, so what the library left
// in it can be seen there.
TEST_F(HttpApiTest, ARefusedAuthorizationValueIsWipedBeforeItIsFreed)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer never hands a freed chunk out again at once";
#else
    uint32_t uiHandle = NewRequest("GET", "http://127.0.0.1:1/");
    const std::string strSecret = "TOKEN-4f1b2c9e8d7a6b5c";
    // The line break at the end gets the value refused. The 40 filler bytes in front keep the
    // secret away from the start of the chunk, where an allocator may write its own bookkeeping
    // once the chunk is free and so hide a missing wipe.
    const std::string strValue = "Bearer " + std::string(40, 'p') + strSecret + std::string(300, 'q') + "\r\nX: 1";
    // The size must match the library's copy or malloc may serve another chunk: 13 bytes of name,
    // 2 for a separator, 375 of value and 1 for the NUL make 391. If the copy's layout changes,
    // this sum has to follow, or the test passes without looking at the right memory.
    const size_t ulChunk = strlen("Authorization") + 2 + strValue.size() + 1;
    ASSERT_EQ(HTTPAPI_AddHead(uiHandle, "Authorization", strValue.c_str()), HTTP_ERR_PARAM);
    // Keep this allocation directly after the refused call. Another one of the same size in
    // between would take the freed chunk and overwrite the evidence.
    char* pcReused = static_cast<char*>(malloc(ulChunk));
    ASSERT_NE(pcReused, nullptr);
    EXPECT_EQ(memmem(pcReused, ulChunk, strSecret.data(), strSecret.size()), nullptr);
    free(pcReused);
#endif
}

TEST_F(HttpApiTest, AFailedSyncSendLeavesTheResponsePointerNull)
{
    // Nothing listens on this port, so the connection fails on the loopback interface without any
    // server being set up.
    int iClosedPort = yom_test::freePort();
    std::string strUrl = "http://127.0.0.1:" + std::to_string(iClosedPort) + "/";
    uint32_t uiHandle = NewRequest("GET", strUrl);
    HttpRespData stJunk;
    // Pointing at a junk object instead of null proves that the call itself clears the pointer. It
    // is set again before each later send for the same reason.
    HttpRespData* pstRsp = &stJunk;
    uint32_t uiRet = HTTPAPI_ReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0);
    // A transport failure is reported as HTTP_ERR_CURL_BASE plus curl's own result code, here 7.
    EXPECT_EQ(uiRet, HTTP_ERR_CURL_BASE + 7u);  // could not connect
    EXPECT_EQ(pstRsp, nullptr);

    // also on the early refusals
    pstRsp = &stJunk;
    // The refusals below run in a fixed order, because each needs the state made just before it: a
    // number that is no handle, then a handle already released, then a library that has been shut
    // down. The three give three different codes, and the shutdown has to come last.
    EXPECT_EQ(HTTPAPI_ReqSynSend(99, &pstRsp, nullptr, 0, nullptr, 0), HTTP_ERR_HANDLE_INVALID);
    EXPECT_EQ(pstRsp, nullptr);
    ASSERT_EQ(HTTPAPI_ReleaseHandle(uiHandle), HTTP_OK);
    pstRsp = &stJunk;
    EXPECT_EQ(HTTPAPI_ReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), HTTP_ERR_HANDLE_BUSY);
    EXPECT_EQ(pstRsp, nullptr);
    ASSERT_EQ(HTTPAPI_ForcedUnInit(), HTTP_OK);
    pstRsp = &stJunk;
    EXPECT_EQ(HTTPAPI_ReqSynSend(0, &pstRsp, nullptr, 0, nullptr, 0), HTTP_ERR_NOT_INIT);
    EXPECT_EQ(pstRsp, nullptr);
}

TEST_F(HttpApiTest, AsyncSendCallsBackWithHandleResultResponseAndUserData)
{
    PyHttpServer stServer(R"({"POST /async": {"status": 201, "body": "created"}})");
    Calls stCalls;
    uint32_t uiHandle = NewRequest("POST", stServer.url("/async"), &stCalls);
    tagHTTP_S_BODY stBody = {"k=v", 3};
    ASSERT_EQ(HTTPAPI_SetBody(uiHandle, &stBody), HTTP_OK);
    ASSERT_EQ(HTTPAPI_ReqAsynSend(uiHandle, RecordRsp), HTTP_OK);
    // The result is recorded by the callback, so the test must wait for the first call before it
    // reads entry 0.
    ASSERT_TRUE(stCalls.WaitCount(1));
    Calls::One stOne = stCalls.At(0);
    EXPECT_EQ(stOne.uiHandle, uiHandle);
    EXPECT_EQ(stOne.uiCode, HTTP_OK);
    EXPECT_EQ(stOne.uiStatus, 201u);
    EXPECT_EQ(stOne.body, "created");
    auto vReqs = stServer.requests();
    ASSERT_EQ(vReqs.size(), 1u);
    EXPECT_EQ(vReqs[0].body, "k=v");
    EXPECT_TRUE(vReqs[0].hasHeader("X-Request-ID"));

    // Restored, the handle sends again with its connection settings and id.
    ASSERT_EQ(HTTPAPI_RestoreToReuse(uiHandle), HTTP_OK);
    std::string strUrl = stServer.url("/async");
    tagHTTP_S_REQUEST_LINE stLine = {"POST", strUrl.c_str()};
    // The second send sets its request line anew after the restore but passes no configuration
    // again. Its result is therefore entry 1 of the same recorder.
    ASSERT_EQ(HTTPAPI_SetRequestLine(uiHandle, &stLine), HTTP_OK);
    ASSERT_EQ(HTTPAPI_ReqAsynSend(uiHandle, RecordRsp), HTTP_OK);
    ASSERT_TRUE(stCalls.WaitCount(2));
    EXPECT_EQ(stCalls.At(1).uiStatus, 201u);
    EXPECT_EQ(HTTPAPI_ReleaseHandle(uiHandle), HTTP_OK);
}

TEST_F(HttpApiTest, HandlesReleasedInsideTheirCallbacksAreReused)
{
    PyHttpServer stServer(R"({"/n": {"body": "x"}})");
    Calls stCalls;
    // Releasing from within the callback is the point of the test: the handle must be free for
    // reuse although its own callback is still running.
    stCalls.onCall = [](uint32_t uiHandle) { EXPECT_EQ(HTTPAPI_ReleaseHandle(uiHandle), HTTP_OK); };
    // more requests than handles: each one needs a handle a callback freed
    const size_t ulTotal = 20;
    for (size_t i = 0; i < ulTotal; i++) {
        tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
        uint32_t uiHandle = 0;
        uint32_t uiRet = HTTP_ERR_NO_IDLE_CB;
        // Only HTTP_ERR_NO_IDLE_CB is worth another try, since a callback may free a handle
        // meanwhile. Any other code ends the loop and fails the assertion below. With 4000 tries
        // and 2 ms of sleep each, the wait is bounded at about 8 seconds plus the calls
        // themselves.
        for (int iTry = 0; iTry < 4000 && uiRet == HTTP_ERR_NO_IDLE_CB; iTry++) {
            uiRet = HTTPAPI_CreateHandle(&stConfig, &stCalls, &uiHandle);
            if (uiRet == HTTP_ERR_NO_IDLE_CB) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        ASSERT_EQ(uiRet, HTTP_OK);
        std::string strUrl = stServer.url("/n");
        tagHTTP_S_REQUEST_LINE stLine = {"GET", strUrl.c_str()};
        ASSERT_EQ(HTTPAPI_SetRequestLine(uiHandle, &stLine), HTTP_OK);
        ASSERT_EQ(HTTPAPI_ReqAsynSend(uiHandle, RecordRsp), HTTP_OK);
    }
    ASSERT_TRUE(stCalls.WaitCount(ulTotal));
    for (size_t i = 0; i < ulTotal; i++) {
        // Entries are in order of completion, which need not be the order of sending, so only the
        // result code is checked here and not which handle it belongs to.
        EXPECT_EQ(stCalls.At(i).uiCode, HTTP_OK);
    }
    EXPECT_EQ(stServer.requests().size(), ulTotal);
}

TEST_F(HttpApiTest, BasicServerAuthenticationOfTheConfigurationReachesTheWire)
{
    PyHttpServer stServer(R"({"/auth": {"status": 200, "body": "in"}})");
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    stConfig.enAuthMode = 1;
    stConfig.stAuth.pcUser = "alice";
    stConfig.stAuth.pcPwd = "secret";
    uint32_t uiHandle = 0;
    ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_OK);
    std::string strUrl = stServer.url("/auth");
    tagHTTP_S_REQUEST_LINE stLine = {"GET", strUrl.c_str()};
    ASSERT_EQ(HTTPAPI_SetRequestLine(uiHandle, &stLine), HTTP_OK);
    HttpRespData* pstRsp = nullptr;
    ASSERT_EQ(HTTPAPI_ReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), HTTP_OK);
    ASSERT_NE(pstRsp, nullptr);
    EXPECT_EQ(pstRsp->ulStatusCode, 200u);
    HTTPAPI_ReleaseSynRsp(pstRsp);
    auto vReqs = stServer.requests();
    ASSERT_EQ(vReqs.size(), 1u);  // Basic alone is sent without waiting for a challenge
    // Basic credentials are the base64 form of user, colon and password. The 12 bytes of
    // "alice:secret" become 16 characters without padding.
    EXPECT_EQ(vReqs[0].header("Authorization"), "Basic " + yom_test::base64Encode("alice:secret"));
}

TEST_F(HttpApiTest, ProxyOfTheConfigurationCarriesTheRequest)
{
    PyHttpServer stServer(R"({"/via": {"body": "proxied"}})");
    yom_test::ConnectProxy stProxy;
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    stConfig.stProxy.pcHost = "127.0.0.1";
    stConfig.stProxy.uiPort = (uint32_t)stProxy.port();
    stConfig.stProxy.uiProxyFlag = 0;  // no credentials
    uint32_t uiHandle = 0;
    ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_OK);
    std::string strUrl = stServer.url("/via");
    tagHTTP_S_REQUEST_LINE stLine = {"GET", strUrl.c_str()};
    ASSERT_EQ(HTTPAPI_SetRequestLine(uiHandle, &stLine), HTTP_OK);
    HttpRespData* pstRsp = nullptr;
    ASSERT_EQ(HTTPAPI_ReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), HTTP_OK);
    ASSERT_NE(pstRsp, nullptr);
    EXPECT_EQ(std::string(pstRsp->pcBody, pstRsp->ulBodyLen), "proxied");
    HTTPAPI_ReleaseSynRsp(pstRsp);
    // The server would give the same answer to a direct connection, so the body alone proves
    // nothing about the route. Only the proxy's own record shows that the request passed through
    // it.
    EXPECT_FALSE(stProxy.requests().empty());
    EXPECT_EQ(stServer.requests().size(), 1u);
}

}  // namespace
