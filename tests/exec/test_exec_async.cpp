// Asynchronous requests: workers, callbacks, releases, restores, cancel and
// engine stops while requests run.
#include "exec_test_util.h"
#include "httpmanager_tls.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <random>

using namespace exec_test;
using yom_test::PyHttpServer;

namespace {

class AsyncTest : public EngineTest {};

// Sends twice on one handle, to show that the block is usable again after its callback without an
// explicit restore.
TEST_F(AsyncTest, CallbackRunsOnTheWorkerWithTheResponse)
{
    PyHttpServer stServer(R"({"/a": {"body": "async body"}})");
    Calls stCalls;
    uint32_t uiHandle = NewHandle(stServer.url("/a"), &stCalls);
    ASSERT_EQ(HTTP_SessionCBReqAsynSend(uiHandle, RecordRsp), 0u);
    ASSERT_TRUE(stCalls.WaitCount(1));
    Calls::One stOne = stCalls.At(0);
    EXPECT_EQ(stOne.uiHandle, uiHandle);
    EXPECT_EQ(stOne.uiCode, 0u);
    EXPECT_EQ(stOne.uiStatus, 200u);
    EXPECT_EQ(stOne.body, "async body");
    EXPECT_EQ(stOne.thread, "httpAsynSend");
    // The record is added while the callback is still running on the worker, so the return to
    // PROCEEDING comes later and has to be waited for. Going on at once could find the block still
    // busy and have the next URL refused.
    ASSERT_TRUE(WaitFor([&] { return StateOf(uiHandle) == EN_HTTP_SESSION_PROCEEDING; }));
    // Another request on the restored handle.
    ASSERT_EQ(HTTP_SessionCBDupUrl(uiHandle, stServer.url("/a").c_str()), 0u);
    ASSERT_EQ(HTTP_SessionCBReqAsynSend(uiHandle, RecordRsp), 0u);
    ASSERT_TRUE(stCalls.WaitCount(2));
    EXPECT_EQ(stCalls.At(1).uiCode, 0u);
    // Both sends must have reached the server; the second callback alone would not show that.
    EXPECT_EQ(stServer.requests().size(), 2u);
    ASSERT_TRUE(WaitFor([&] { return StateOf(uiHandle) == EN_HTTP_SESSION_PROCEEDING; }));
    HTTP_FreeSessionCB(uiHandle);
    EXPECT_EQ(StateOf(uiHandle), EN_HTTP_SESSION_IDLE);
}

TEST_F(AsyncTest, FailedTransferStillCallsBackWithEmptyRecord)
{
    Calls stCalls;
    // The test starts no server on this port, so the request fails without any HTTP answer.
    std::string url = "http://127.0.0.1:" + std::to_string(yom_test::freePort()) + "/x";
    uint32_t uiHandle = NewHandle(url, &stCalls);
    ASSERT_EQ(HTTP_SessionCBReqAsynSend(uiHandle, RecordRsp), 0u);
    ASSERT_TRUE(stCalls.WaitCount(1));
    EXPECT_EQ(stCalls.At(0).uiCode, 107u);
    // RecordRsp leaves 0 here both for a null response and for one whose status was never filled
    // in, so this check accepts either.
    EXPECT_EQ(stCalls.At(0).uiStatus, 0u);
    ASSERT_TRUE(WaitFor([&] { return StateOf(uiHandle) == EN_HTTP_SESSION_PROCEEDING; }));
    HTTP_FreeSessionCB(uiHandle);
}

TEST_F(AsyncTest, DispatchRefusesUnknownSendTypesAndReleasedBlocks)
{
    Calls stCalls;
    uint32_t uiHandle = NewHandle("http://127.0.0.1:1/x", &stCalls);
    // Both types are turned down before the block changes state: it stays in PROCEEDING, and the
    // count at the end shows that no callback was made for them.
    for (uint32_t uiType : {4u, 99u}) {
        HttpAsynSendPara stPara = {uiType, "/tmp/f", "file", nullptr, RecordRsp};
        EXPECT_EQ(http_SessionCBReqAsynSend(uiHandle, &stPara), HTTP_ERR_STATE) << uiType;
        EXPECT_EQ(StateOf(uiHandle), EN_HTTP_SESSION_PROCEEDING);
    }
    HTTP_FreeSessionCB(uiHandle);
    EXPECT_EQ(HTTP_SessionCBReqAsynSend(uiHandle, RecordRsp), HTTP_ERR_STATE);
    // 1000 lies past the 16 blocks of the fixture, so the handle itself is invalid, while the
    // released handle above is in range and fails on its state.
    EXPECT_EQ(HTTP_SessionCBReqAsynSend(1000, RecordRsp), HTTP_ERR_HANDLE_INVALID);
    EXPECT_EQ(stCalls.Count(), 0u);
}

TEST_F(AsyncTest, ReleaseFromInsideTheCallbackFreesTheBlock)
{
    PyHttpServer stServer(R"({"*": {"body": "x"}})");
    Calls stCalls;
    // The hook releases the handle while RecordRsp still has to add its record. That works because
    // the user data is the test's own Calls object and not part of the block.
    stCalls.onCall = [](uint32_t uiHandle, uint32_t) { HTTP_FreeSessionCB(uiHandle); };
    uint32_t uiHandle = NewHandle(stServer.url("/r"), &stCalls);
    ASSERT_EQ(HTTP_SessionCBReqAsynSend(uiHandle, RecordRsp), 0u);
    ASSERT_TRUE(stCalls.WaitCount(1));
    // The release inside the callback does not have to free the block on the spot, as the worker
    // is still using it. The test therefore waits for IDLE instead of reading the state once.
    ASSERT_TRUE(WaitFor([&] { return StateOf(uiHandle) == EN_HTTP_SESSION_IDLE; }));
    EXPECT_EQ(HTTP_SessionCBRestoreToReuse(uiHandle), HTTP_ERR_HANDLE_RELEASED);
}

TEST_F(AsyncTest, RestoreFromInsideTheCallbackLetsItSendTheNextRequest)
{
    PyHttpServer stServer(R"({"/first": {"body": "one"}, "/second": {"body": "two"}})");
    Calls stCalls;
    std::string second = stServer.url("/second");
    // 99 marks a hook that never ran, since 0 would look like success.
    std::atomic<uint32_t> uiRestore{99}, uiResend{99};
    stCalls.onCall = [&](uint32_t uiHandle, uint32_t) {
        // RecordRsp adds its record after the hook, so the count is 0 only in the first callback.
        // The second callback sees 1 and sends nothing, which ends the chain after two requests.
        if (stCalls.Count() == 0) {
            // The restore has to come first: it makes the block ready while its own worker is
            // still in the callback, and the new URL and the next send build on that.
            uiRestore = HTTP_SessionCBRestoreToReuse(uiHandle);
            (void)HTTP_SessionCBDupUrl(uiHandle, second.c_str());
            uiResend = HTTP_SessionCBReqAsynSend(uiHandle, RecordRsp);
        }
    };
    uint32_t uiHandle = NewHandle(stServer.url("/first"), &stCalls);
    ASSERT_EQ(HTTP_SessionCBReqAsynSend(uiHandle, RecordRsp), 0u);
    ASSERT_TRUE(stCalls.WaitCount(2));
    EXPECT_EQ(uiRestore.load(), 0u);
    EXPECT_EQ(uiResend.load(), 0u);
    // The order of the records is fixed. The first callback holds the session mutex until it has
    // returned, so the second request can't add its record earlier although it was sent from
    // inside the first callback.
    EXPECT_EQ(stCalls.At(0).body, "one");
    EXPECT_EQ(stCalls.At(1).body, "two");
    ASSERT_TRUE(WaitFor([&] { return StateOf(uiHandle) == EN_HTTP_SESSION_PROCEEDING; }));
    HTTP_FreeSessionCB(uiHandle);
    EXPECT_EQ(StateOf(uiHandle), EN_HTTP_SESSION_IDLE);
}

TEST_F(AsyncTest, RestoreIsRefusedWhileTheRequestIsStartedOrRunsElsewhere)
{
    // The 15 s delay keeps the transfer open during all the checks, and it is shorter than the 30
    // s timeout that NewHandle sets by default.
    PyHttpServer stServer(R"({"*": {"delay_ms": 15000, "body": "late"}})");
    Calls stCalls;
    uint32_t uiHandle = NewHandle(stServer.url("/slow"), &stCalls);
    {
        // The worker waits for the mutex that this thread holds.
        HttpSessionLock stLock;
        // The send takes the session mutex again on a thread that already holds it, so the lock
        // must allow nesting. The new worker can't go on until this scope ends, which keeps the
        // state at CREATE_THREAD for the checks below.
        ASSERT_EQ(HTTP_SessionCBReqAsynSend(uiHandle, RecordRsp), 0u);
        EXPECT_EQ(StateOf(uiHandle), EN_HTTP_SESSION_CREATE_THREAD);
        EXPECT_EQ(HTTP_SessionCBRestoreToReuse(uiHandle), HTTP_ERR_STATE);
        EXPECT_EQ(HTTP_SessionCBReqAsynSend(uiHandle, RecordRsp), HTTP_ERR_STATE);
    }
    // Once the server has the request the worker is inside its transfer, so RUNNING can be checked
    // directly without a race.
    ASSERT_TRUE(WaitFor([&] { return stServer.requests().size() == 1; }));
    EXPECT_EQ(StateOf(uiHandle), EN_HTTP_SESSION_RUNNING);
    EXPECT_EQ(HTTP_SessionCBRestoreToReuse(uiHandle), HTTP_ERR_STATE);
    EXPECT_EQ(HTTP_SessionCBSetMethod(uiHandle, "PUT"), HTTP_ERR_STATE);
    HttpRespData* pstRsp = nullptr;
    // A synchronous send on a busy handle has its own code, BUSY, where the restore, the setter
    // and the asynchronous send answer with STATE.
    EXPECT_EQ(HTTP_SessionCBReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), HTTP_ERR_HANDLE_BUSY);
    // Released while busy: still refused, and no callback comes.
    HTTP_FreeSessionCB(uiHandle);
    EXPECT_EQ(HTTP_SessionCBRestoreToReuse(uiHandle), HTTP_ERR_STATE);
    // The block turns IDLE only after the worker has let go of it. Counting the callbacks after
    // this point therefore leaves no room for a late one.
    ASSERT_TRUE(WaitFor([&] { return StateOf(uiHandle) == EN_HTTP_SESSION_IDLE; }));
    EXPECT_EQ(stCalls.Count(), 0u);
}

TEST_F(AsyncTest, CancelEndsTheRunningTransferWith128)
{
    PyHttpServer stServer(R"({"*": {"delay_ms": 15000, "body": "late"}})");
    Calls stCalls;
    // The 60 s timeout is far longer than the server's delay, so a timeout can't be what ends this
    // transfer.
    uint32_t uiHandle = NewHandle(stServer.url("/slow"), &stCalls, 60, 5);
    ASSERT_EQ(HTTP_SessionCBReqAsynSend(uiHandle, RecordRsp), 0u);
    ASSERT_TRUE(WaitFor([&] { return stServer.requests().size() == 1; }));
    EXPECT_EQ(HTTP_SeesionCBCancel(uiHandle), 0u);
    ASSERT_TRUE(stCalls.WaitCount(1, 10000));
    // Left alone, the request would end after 15 s with code 0 and the body "late"; 128 shows that
    // the cancel ended it.
    EXPECT_EQ(stCalls.At(0).uiCode, 128u);
    ASSERT_TRUE(WaitFor([&] { return StateOf(uiHandle) == EN_HTTP_SESSION_PROCEEDING; }));
    HTTP_FreeSessionCB(uiHandle);
}

TEST_F(AsyncTest, CancelBeforeTheWorkerBeginsStillEndsWith128)
{
    PyHttpServer stServer(R"({"*": {"body": "x"}})");
    Calls stCalls;
    uint32_t uiHandle = NewHandle(stServer.url("/c"), &stCalls);
    {
        // Holding the mutex over both calls makes sure that the cancel arrives before the worker
        // can start. Without the lock the quick answer of the server could win and the code would
        // be 0.
        HttpSessionLock stLock;
        ASSERT_EQ(HTTP_SessionCBReqAsynSend(uiHandle, RecordRsp), 0u);
        EXPECT_EQ(HTTP_SeesionCBCancel(uiHandle), 0u);
    }
    ASSERT_TRUE(stCalls.WaitCount(1));
    EXPECT_EQ(stCalls.At(0).uiCode, 128u);
    // The cancel is remembered from the moment of the send until the worker starts, so nothing is
    // sent at all.
    EXPECT_TRUE(stServer.requests().empty());
    ASSERT_TRUE(WaitFor([&] { return StateOf(uiHandle) == EN_HTTP_SESSION_PROCEEDING; }));
    HTTP_FreeSessionCB(uiHandle);
}

TEST_F(AsyncTest, FormUploadPathWithoutDirectoryCallsBackWith3)
{
    Calls stCalls;
    uint32_t uiHandle = NewHandle("http://127.0.0.1:1/up", &stCalls);
    {
        // This runs the worker's function directly on the test thread. The fields that the send
        // call and the worker would have set, up to the RUNNING state, are therefore filled in by
        // hand, and the lock is held as the block is changed.
        HttpSessionLock stLock;
        HttpSessionCB* pstCB = http_GetSessionCB(uiHandle);
        pstCB->uiTransType = HTTP_TRANS_TYPE_FORM;
        // The path has no slash, so it can't be split into a directory and a file name.
        pstCB->pcPath = strdup("nodirectory.bin");
        pstCB->pfnRspNotify = RecordRsp;
        pstCB->enState = EN_HTTP_SESSION_RUNNING;
        (void)http_ReqAsynSendExecFunc(pstCB);
    }
    // No waiting is needed, because the function has called back on this thread before it
    // returned.
    ASSERT_EQ(stCalls.Count(), 1u);
    EXPECT_EQ(stCalls.At(0).uiCode, HTTP_ERR_PARAM);
    // Ends like any failed request: the caller's release frees it later.
    EXPECT_EQ(StateOf(uiHandle), EN_HTTP_SESSION_PROCEEDING);
    HTTP_FreeSessionCB(uiHandle);
    EXPECT_EQ(StateOf(uiHandle), EN_HTTP_SESSION_IDLE);
}

// The parameter chooses the kind of stop: true for the forced one, false for the normal one. Both
// must give the same results.
class StopTest : public EngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StopTest, StopWhileRequestsRunEndsThemWithoutCallbacks)
{
    bool bForced = GetParam();
    PyHttpServer stServer(R"({"*": {"delay_ms": 15000, "body": "late"}})");
    Calls stCalls;
    const uint32_t kAsync = 4;
    for (uint32_t i = 0; i < kAsync; i++) {
        uint32_t uiHandle = NewHandle(stServer.url("/s" + std::to_string(i)), &stCalls, 60, 5);
        ASSERT_EQ(HTTP_SessionCBReqAsynSend(uiHandle, RecordRsp), 0u);
    }
    // With the four asynchronous requests this makes five that run. The idle handle below only
    // takes up a block, so 6 of the 16 blocks are in use at the stop.
    uint32_t uiSyncHandle = NewHandle(stServer.url("/sync"), nullptr, 60, 5);
    uint32_t uiIdleHandle = NewHandle(stServer.url("/idle"));
    uint32_t uiSyncRet = 0;
    std::thread tSync([&] {
        HttpRespData* pstRsp = nullptr;
        uiSyncRet = HTTP_SessionCBReqSynSend(uiSyncHandle, &pstRsp, nullptr, 0, nullptr, 0);
        HTTP_FreeSynSendRespData(pstRsp);
    });
    // The stop must hit running transfers, so the test waits until all 4 + 1 requests have
    // arrived. The idle handle never sends and is not counted.
    ASSERT_TRUE(WaitFor([&] { return stServer.requests().size() == kAsync + 1; }));

    EXPECT_EQ(bForced ? HTTP_ManagerForcedUnInit() : HTTP_ManagerUnInit(), 0u);
    // A block without a transfer is freed by the stop itself, so no wait is needed here.
    EXPECT_EQ(StateOf(uiIdleHandle), EN_HTTP_SESSION_IDLE);
    // The result is a plain integer written by the other thread; it may be read only after the
    // join.
    tSync.join();
    EXPECT_EQ(uiSyncRet, HTTP_ERR_HANDLE_RELEASED);
    // The tables stay until the last worker has ended, so the globals below are checked only after
    // the status has gone back to NONE.
    ASSERT_TRUE(WaitFor([] { return HTTP_GetInitStatus() == HTTP_INIT_STATUS_NONE; }));
    // The size keeps its value of 16 after the table is gone, so it can't be used to tell whether
    // a table exists.
    EXPECT_EQ(g_max_session_cb.load(), 16u);
    EXPECT_EQ(g_pstSessionCBTable, nullptr);
    EXPECT_EQ(stCalls.Count(), 0u);
    // The engine starts again.
    ASSERT_EQ(HTTP_ManagerInit(8), 0u);
}

INSTANTIATE_TEST_SUITE_P(Both, StopTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Forced" : "Normal"; });

class ManyTest : public EngineTest {
protected:
    // Set in the constructor because SetUp of the base reads it; 64 blocks leave room for the 48
    // handles that are open together.
    ManyTest() { m_uiCount = 64; }
};

TEST_F(ManyTest, ConcurrentRequestsWithReleasesRacingTheirEnds)
{
    PyHttpServer stServer(R"({"/fast": {"body": "f"}, "/slow": {"delay_ms": 50, "body": "s"}})");
    const int kCount = 48;
    Calls stKept;   // handles released only after their callback
    Calls stRaced;  // handles released at a random moment
    std::vector<uint32_t> vKept, vRaced;
    std::mt19937 stRng(12345);
    for (int i = 0; i < kCount; i++) {
        // Odd numbers are raced and even ones kept, 24 each. Every third request is slow, so each
        // group gets 8 slow and 16 fast ones: 0, 6, ... 42 are kept and slow, 3, 9, ... 45 are
        // raced and slow.
        bool bRaced = (i % 2) == 1;
        uint32_t uiHandle = NewHandle(stServer.url((i % 3 == 0) ? "/slow" : "/fast"), bRaced ? &stRaced : &stKept);
        ASSERT_EQ(HTTP_SessionCBReqAsynSend(uiHandle, RecordRsp), 0u);
        (bRaced ? vRaced : vKept).push_back(uiHandle);
    }
    for (uint32_t uiHandle : vRaced) {
        // Each wait is 0 to 2999 microseconds and they add up over the 24 handles, so the releases
        // can fall before, during or after the requests. The fixed seed repeats the waits, but not
        // the timing of the threads.
        std::this_thread::sleep_for(std::chrono::microseconds(stRng() % 3000));
        HTTP_FreeSessionCB(uiHandle);
    }
    ASSERT_TRUE(stKept.WaitCount(vKept.size()));
    for (size_t i = 0; i < vKept.size(); i++) {
        // Records stand in the order in which the requests ended, not in the order of vKept, so
        // entry i need not belong to handle i. Only the codes are compared.
        EXPECT_EQ(stKept.At(i).uiCode, 0u);
    }
    for (uint32_t uiHandle : vKept) {
        // The callback has been recorded, but its worker may not have finished with the block yet;
        // the release waits for that, so these handles don't race.
        ASSERT_TRUE(WaitFor([&] { return StateOf(uiHandle) == EN_HTTP_SESSION_PROCEEDING; }));
        HTTP_FreeSessionCB(uiHandle);
    }
    ASSERT_TRUE(WaitFor([&] {
        for (uint32_t uiHandle : vRaced) {
            if (StateOf(uiHandle) != EN_HTTP_SESSION_IDLE) {
                return false;
            }
        }
        return true;
    }));
    // A raced handle calls back once if its request ended before the release and not at all
    // otherwise, so 0 to 24 records are right. Kept handles must give exactly 24.
    EXPECT_LE(stRaced.Count(), vRaced.size());
    EXPECT_EQ(stKept.Count(), vKept.size());
}

// While a transfer runs on another thread libcurl reads the block's body,
// URL, header list and TLS texts: every setter is refused with 6 then, and
// allowed again from the handle's own response callback.
TEST_F(AsyncTest, SettersAreRefusedWhileTheTransferRunsElsewhere)
{
    PyHttpServer stServer(R"({"/slow": {"delay_ms": 15000, "body": "late"}, "/fast": {"body": "ok"}})");
    std::string fast = stServer.url("/fast");
    // 8 is the length of the text without its closing zero.
    tagHTTP_S_BODY stBody = {const_cast<char*>("new body"), 8};
    tagHTTP_S_HANDLE_AUTH stAuth = {"alice", "pw", nullptr};
    tagHTTP_S_HANDLE_PROXY stProxy = {"127.0.0.1", 3128, 0, nullptr, nullptr};
    struct Setter {
        const char* name;
        std::function<uint32_t(uint32_t)> fn;
    };
    // One list serves both passes, so every setter that is refused during the transfer is also
    // tried from the callback. A new setter that changes what libcurl reads belongs in here.
    std::vector<Setter> setters = {
        {"DupUrl", [&](uint32_t h) { return HTTP_SessionCBDupUrl(h, fast.c_str()); }},
        {"DupBody", [&](uint32_t h) { return HTTP_SessionCBDupBody(h, &stBody); }},
        {"AddHead", [](uint32_t h) { return HTTP_SessionCBAddHead(h, "X-Late", "1"); }},
        {"DupHost", [](uint32_t h) { return HTTP_SessionCBDupHost(h, "other.test", 80); }},
        {"DupAuth", [&](uint32_t h) { return HTTP_SessionCBDupAuth(h, 1, &stAuth); }},
        {"DupProxy", [&](uint32_t h) { return HTTP_SessionCBDupProxy(h, &stProxy); }},
        {"DupReverseProxy", [](uint32_t h) { return HTTP_SessionCBDupReverseProxy(h, "127.0.0.1", 1); }},
        {"DupTLS", [](uint32_t h) { return HTTP_SessionCBDupTLS(h, 0, nullptr); }},
    };
    Calls stCalls;
    // Filled on the worker and read by the test only after WaitCount, when the hook has ended, so
    // it needs no lock of its own.
    std::vector<uint32_t> inCallback;
    stCalls.onCall = [&](uint32_t uiHandle, uint32_t) {
        for (const Setter& stSetter : setters) {
            inCallback.push_back(stSetter.fn(uiHandle));
        }
    };
    uint32_t uiHandle = NewHandle(stServer.url("/slow"), &stCalls);
    ASSERT_EQ(HTTP_SessionCBReqAsynSend(uiHandle, RecordRsp), 0u);
    ASSERT_TRUE(WaitFor([&] { return stServer.requests().size() == 1; }));
    ASSERT_EQ(StateOf(uiHandle), EN_HTTP_SESSION_RUNNING);
    for (const Setter& stSetter : setters) {
        EXPECT_EQ(stSetter.fn(uiHandle), HTTP_ERR_STATE) << stSetter.name;
    }
    // The cancel brings the callback, and with it the second pass over the setters, without
    // waiting out the 15 s.
    EXPECT_EQ(HTTP_SeesionCBCancel(uiHandle), 0u);
    ASSERT_TRUE(stCalls.WaitCount(1));
    EXPECT_EQ(stCalls.At(0).uiCode, 128u);
    ASSERT_EQ(inCallback.size(), setters.size());
    for (size_t i = 0; i < setters.size(); i++) {
        EXPECT_EQ(inCallback[i], 0u) << setters[i].name;
    }
    auto reqs = stServer.requests();
    // The setters in the callback change the block after its transfer, so the server still has the
    // one request, made without the late header.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].hasHeader("X-Late"));
    ASSERT_TRUE(WaitFor([&] { return StateOf(uiHandle) == EN_HTTP_SESSION_PROCEEDING; }));
    HTTP_FreeSessionCB(uiHandle);
}

// A synchronous send made from inside a response callback lets go of every
// level of the session mutex during its perform: another handle's request
// starts and ends meanwhile.
TEST_F(AsyncTest, SyncSendFromACallbackDoesNotHoldTheMutexDuringItsPerform)
{
    PyHttpServer stServer(R"({"/first": {"body": "one"}, "/slow": {"delay_ms": 3000, "body": "slow"},
                              "/other": {"body": "other"}})");
    Calls stOther;
    uint32_t uiOther = NewHandle(stServer.url("/other"), &stOther);
    uint32_t uiNested = NewHandle(stServer.url("/slow"));
    Calls stCalls;
    std::atomic<uint32_t> uiNestedRet{99}, uiOtherRet{99};
    std::atomic<bool> bOtherDoneDuringNested{false};
    std::string nestedBody;
    stCalls.onCall = [&](uint32_t, uint32_t) {
        // The worker of this request needs the session mutex, which the present callback holds. It
        // can get on only while the nested send below lets go of it.
        uiOtherRet = HTTP_SessionCBReqAsynSend(uiOther, RecordRsp);
        HttpRespData* pstRsp = nullptr;
        uiNestedRet = HTTP_SessionCBReqSynSend(uiNested, &pstRsp, nullptr, 0, nullptr, 0);
        if (pstRsp != nullptr && pstRsp->pcBody != nullptr) {
            // The body is copied out before the response is freed below.
            nestedBody.assign(pstRsp->pcBody, pstRsp->ulBodyLen);
        }
        HTTP_FreeSynSendRespData(pstRsp);
        // Read right after the nested send, which takes about 3 s. If the mutex had been held all
        // that time, the other callback could not have run and the count would be 0.
        bOtherDoneDuringNested = stOther.Count() == 1;
    };
    uint32_t uiHandle = NewHandle(stServer.url("/first"), &stCalls);
    ASSERT_EQ(HTTP_SessionCBReqAsynSend(uiHandle, RecordRsp), 0u);
    ASSERT_TRUE(stCalls.WaitCount(1));
    EXPECT_EQ(uiOtherRet.load(), 0u);
    EXPECT_EQ(uiNestedRet.load(), 0u);
    EXPECT_EQ(nestedBody, "slow");
    EXPECT_TRUE(bOtherDoneDuringNested.load());
    // If the nested send did keep the mutex, the other request would end only after the callback;
    // waiting again keeps At(0) from being read too early.
    ASSERT_TRUE(stOther.WaitCount(1));
    EXPECT_EQ(stOther.At(0).body, "other");
    ASSERT_TRUE(WaitFor([&] { return StateOf(uiHandle) == EN_HTTP_SESSION_PROCEEDING; }));
    // The handles are not released here; the engine stop in TearDown clears them, and both workers
    // are done by then.
    ASSERT_TRUE(WaitFor([&] { return StateOf(uiOther) == EN_HTTP_SESSION_PROCEEDING; }));
}

}  // namespace
