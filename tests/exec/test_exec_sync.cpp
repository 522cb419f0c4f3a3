// Synchronous sends against real loopback servers.
#include "exec_test_util.h"

#include <stdlib.h>
#include <string.h>

using namespace exec_test;
using yom_test::Nginx;
using yom_test::PyHttpServer;

namespace {

// Sends requests that block the calling thread and checks the response, the return code and the
// handle's state afterwards. A typical test makes a handle for a URL, sends, reads and frees the
// response, and then releases the handle. A send that ends, whether in success, failure or
// cancellation, has to leave the handle in PROCEEDING so that it can be used again; a release
// during the transfer is the exception and ends in IDLE. The cancel and release tests run the send
// on a second thread, which leaves the test thread free to interfere.
class SyncSendTest : public EngineTest {};

TEST_F(SyncSendTest, GetHandsTheResponseToTheCallerAndKeepsTheHandle)
{
    PyHttpServer stServer(R"({"/hello": {"body": "world", "headers": [["X-Test", "yes"]]},
                              "POST /second": {"status": 201, "body": "made"}})");
    uint32_t uiHandle = NewHandle(stServer.url("/hello"));
    HttpRespData* pstRsp = nullptr;
    char acLocal[64] = {0};
    char acRemote[64] = {0};
    ASSERT_EQ(HTTP_SessionCBReqSynSend(uiHandle, &pstRsp, acLocal, sizeof(acLocal), acRemote, sizeof(acRemote)), 0u);
    ASSERT_NE(pstRsp, nullptr);
    EXPECT_EQ(pstRsp->ulStatusCode, 200u);
    // The body is built from pointer and length, so the check does not rely on a terminating zero.
    EXPECT_EQ(std::string(pstRsp->pcBody, pstRsp->ulBodyLen), "world");
    bool bSawHeader = false;
    // The server may add headers of its own, so the whole list is searched and the position of
    // X-Test does not matter.
    for (HttpHeadlist* p = pstRsp->pstRspHeadList; p != nullptr; p = p->pstNext) {
        bSawHeader = bSawHeader || (strcmp(p->pcName, "X-Test") == 0 && strcmp(p->pcValue, "yes") == 0);
    }
    EXPECT_TRUE(bSawHeader);
    // Both buffers receive the bare address, without a port.
    EXPECT_STREQ(acLocal, "127.0.0.1");
    EXPECT_STREQ(acRemote, "127.0.0.1");
    HTTP_FreeSynSendRespData(pstRsp);
    // The send itself has brought the handle back to PROCEEDING. The test makes no restore call
    // before it uses the handle again.
    EXPECT_EQ(StateOf(uiHandle), EN_HTTP_SESSION_PROCEEDING);

    // The same handle carries a second request after the restore.
    ASSERT_EQ(HTTP_SessionCBDupUrl(uiHandle, stServer.url("/second").c_str()), 0u);
    ASSERT_EQ(HTTP_SessionCBSetMethod(uiHandle, "POST"), 0u);
    // The length 3 counts the bytes of the text without its terminating zero.
    tagHTTP_S_BODY stBody = {"a=1", 3};
    ASSERT_EQ(HTTP_SessionCBDupBody(uiHandle, &stBody), 0u);
    ASSERT_EQ(HTTP_SessionCBReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), 0u);
    ASSERT_NE(pstRsp, nullptr);
    EXPECT_EQ(pstRsp->ulStatusCode, 201u);
    HTTP_FreeSynSendRespData(pstRsp);

    auto vReqs = stServer.requests();
    // The exact count guards the indexing below and shows that neither send was repeated.
    ASSERT_EQ(vReqs.size(), 2u);
    EXPECT_EQ(vReqs[0].method, "GET");
    EXPECT_EQ(vReqs[0].version, "HTTP/1.1");
    EXPECT_EQ(vReqs[0].header("user-agent"), "Norvik-desktop");
    EXPECT_EQ(vReqs[1].method, "POST");
    EXPECT_EQ(vReqs[1].body, "a=1");
    HTTP_FreeSessionCB(uiHandle);
}

TEST_F(SyncSendTest, GetsAFileFromNginx)
{
    Nginx stNginx;
    stNginx.putFile("dir/file.txt", "file content");
    uint32_t uiHandle = NewHandle(stNginx.url("/dir/file.txt"));
    HttpRespData* pstRsp = nullptr;
    ASSERT_EQ(HTTP_SessionCBReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), 0u);
    EXPECT_EQ(pstRsp->ulStatusCode, 200u);
    EXPECT_EQ(std::string(pstRsp->pcBody, pstRsp->ulBodyLen), "file content");
    HTTP_FreeSynSendRespData(pstRsp);
    HTTP_FreeSessionCB(uiHandle);
}

TEST_F(SyncSendTest, HeadMethodSendsNoBodyRequest)
{
    PyHttpServer stServer(R"({"*": {"body": "ignored"}})");
    // The method must reach the server in the case it was given: "head" arrives as "head" and is
    // not turned into HEAD.
    struct Case {
        const char* method;
        const char* onWire;
    } aCases[] = {{"HEAD", "HEAD"}, {"head", "head"}, {"DELETE", "DELETE"}};
    for (const Case& c : aCases) {
        uint32_t uiHandle = NewHandle(stServer.url("/m"));
        ASSERT_EQ(HTTP_SessionCBSetMethod(uiHandle, c.method), 0u) << c.method;
        HttpRespData* pstRsp = nullptr;
        uint32_t uiRet = HTTP_SessionCBReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0);
        // "head" is not HEAD to libcurl: it waits for the announced body,
        // which the server does not send, and the transfer fails.
        if (strcmp(c.method, "head") != 0) {
            EXPECT_EQ(uiRet, 0u) << c.method;
        }
        HTTP_FreeSynSendRespData(pstRsp);
        HTTP_FreeSessionCB(uiHandle);
    }
    auto vReqs = stServer.requests();
    // The "head" request counts as well: its transfer fails only after the server has received it.
    ASSERT_EQ(vReqs.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(vReqs[i].method, aCases[i].onWire);
    }
}

TEST_F(SyncSendTest, MethodThatIsNotATokenIsRefused)
{
    uint32_t uiHandle = NewHandle("http://127.0.0.1:1/x");
    // A space or line break would end the method early in the request line, an empty text is no
    // method, and "(" is a delimiter in HTTP. Each is refused when it is set, before a send could
    // put it on the wire.
    for (const char* pcMethod : {"GE T", "GET\r\nX: y", "", "P(OST"}) {
        EXPECT_EQ(HTTP_SessionCBSetMethod(uiHandle, pcMethod), HTTP_ERR_PARAM) << pcMethod;
    }
    EXPECT_EQ(HTTP_SessionCBSetMethod(uiHandle, nullptr), HTTP_ERR_PARAM);
    HTTP_FreeSessionCB(uiHandle);
}

struct FailCase {
    // Null routes mean that no server is started and the connection itself must fail. Otherwise
    // the scripted server answers, but too late or too slowly for the limits in the same row.
    const char* name;
    const char* routes;
    uint32_t uiTimeOut;
    uint32_t uiLowLimit;
    uint32_t uiLowTime;
    uint32_t uiExpected;
};

// gtest finds this function by its name and argument type and uses it to print a parameter.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const FailCase& c, std::ostream* pOs)
{
    *pOs << c.name;
}

class SyncFailTest : public EngineTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(SyncFailTest, FailedTransferLeavesTheHandleReady)
{
    const FailCase& c = GetParam();
    // The server has to live until the transfer is over, so it is held outside the block that may
    // create it.
    std::unique_ptr<PyHttpServer> pServer;
    std::string url = "http://127.0.0.1:" + std::to_string(yom_test::freePort()) + "/x";
    if (c.routes != nullptr) {
        pServer.reset(new PyHttpServer(c.routes));
        url = pServer->url("/x");
    }
    uint32_t uiHandle = NewHandle(url, nullptr, c.uiTimeOut, 5, c.uiLowLimit, c.uiLowTime);
    // The pointer starts with a value that is neither null nor usable. The null check below then
    // proves that a failed send overwrites the caller's pointer.
    HttpRespData* pstRsp = reinterpret_cast<HttpRespData*>(0x1);
    EXPECT_EQ(HTTP_SessionCBReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), c.uiExpected);
    EXPECT_EQ(pstRsp, nullptr);
    EXPECT_EQ(StateOf(uiHandle), EN_HTTP_SESSION_PROCEEDING);
    HTTP_FreeSessionCB(uiHandle);
}

// The codes are libcurl's plus 100: 107 is 7, could not connect, and 128 is 28, timed out. The
// silent server waits 8000 ms against a timeout of 1. The trickling one sends one byte every 400
// ms, about 2.5 bytes a second, so the low-speed limit of 100 over a time of 1 ends it long before
// the timeout of 30.
INSTANTIATE_TEST_SUITE_P(
    Peers, SyncFailTest,
    ::testing::Values(FailCase{"refused", nullptr, 30, 0, 0, 107},
                      FailCase{"silent", R"({"*": {"delay_ms": 8000, "body": "late"}})", 1, 0, 0, 128},
                      FailCase{"trickle", R"({"*": {"body": "x", "repeat": 400, "trickle_bytes": 1,
                                                    "trickle_ms": 400}})",
                               30, 100, 1, 128}),
    [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

TEST_F(SyncSendTest, ReleasedHandleIsRefused)
{
    uint32_t uiHandle = NewHandle("http://127.0.0.1:1/x");
    HTTP_FreeSessionCB(uiHandle);
    HttpRespData* pstRsp = nullptr;
    EXPECT_EQ(HTTP_SessionCBReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), HTTP_ERR_HANDLE_RELEASED);
    EXPECT_EQ(pstRsp, nullptr);
    // The handle is still a released one, yet the answer is the parameter error: the null result
    // pointer takes precedence over the handle's state.
    EXPECT_EQ(HTTP_SessionCBReqSynSend(uiHandle, nullptr, nullptr, 0, nullptr, 0), HTTP_ERR_PARAM);
}

TEST_F(SyncSendTest, CancelEndsARunningTransferAtOnce)
{
    PyHttpServer stServer(R"({"*": {"delay_ms": 15000, "body": "late"}})");
    uint32_t uiHandle = NewHandle(stServer.url("/slow"), nullptr, 60, 5);
    // Written by the sending thread and read only after the join, which orders the two accesses,
    // so no lock is needed.
    uint32_t uiRet = 0;
    std::thread tSend([&] {
        HttpRespData* pstRsp = nullptr;
        uiRet = HTTP_SessionCBReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0);
        HTTP_FreeSynSendRespData(pstRsp);
    });
    // Once the server has the request, the transfer is certainly running. Cancelling earlier could
    // hit a handle that has not begun to send.
    ASSERT_TRUE(WaitFor([&] { return stServer.requests().size() == 1; }));
    EXPECT_EQ(HTTP_SeesionCBCancel(uiHandle), 0u);
    tSend.join();
    // A cancelled send reports the same code as a timeout. The timeout is not its source here:
    // uncancelled, the answer would come after 15 seconds, well inside the limit of 60.
    EXPECT_EQ(uiRet, 128u);
    EXPECT_EQ(StateOf(uiHandle), EN_HTTP_SESSION_PROCEEDING);
    HTTP_FreeSessionCB(uiHandle);
}

TEST_F(SyncSendTest, ReleaseDuringTransferFreesTheBlockAtItsEnd)
{
    PyHttpServer stServer(R"({"*": {"delay_ms": 15000, "body": "late"}})");
    uint32_t uiHandle = NewHandle(stServer.url("/slow"), nullptr, 60, 5);
    uint32_t uiRet = 0;
    std::thread tSend([&] {
        HttpRespData* pstRsp = nullptr;
        uiRet = HTTP_SessionCBReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0);
        HTTP_FreeSynSendRespData(pstRsp);
    });
    ASSERT_TRUE(WaitFor([&] { return stServer.requests().size() == 1; }));
    HTTP_FreeSessionCB(uiHandle);
    // Releasing a busy handle only records the wish, because the sending thread still uses the
    // block. A restore is refused in this state; it would otherwise undo the pending release.
    EXPECT_EQ(StateOf(uiHandle), EN_HTTP_SESSION_RELEASEREQ);
    EXPECT_EQ(HTTP_SessionCBRestoreToReuse(uiHandle), HTTP_ERR_STATE);
    tSend.join();
    EXPECT_EQ(uiRet, HTTP_ERR_HANDLE_RELEASED);
    // The end of the transfer completes the release, so the block is idle without a second release
    // call.
    EXPECT_EQ(StateOf(uiHandle), EN_HTTP_SESSION_IDLE);
}

}  // namespace
