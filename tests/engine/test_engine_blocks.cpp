// Session blocks, the engine's start and stop, the mutex helpers and the
// process-wide TLS defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine_test_util.h"
#include "httptrans/http_exec.h"

using engine_test::EngineTest;

namespace {

// Drives the session block table through its C interface and reads or writes block fields
// directly, so that allocation, release, stop and cancel are checked without running a transfer.
// The fixtures start an engine before each test and force it down afterwards; blockCount() sets
// the table size and so decides when allocation runs out and which handles lie outside. Busy
// blocks are faked by writing enState. As no request exists to finish them, such a test must free
// the block or restore PROCEEDING itself, or teardown leaves the old tables in place and the next
// start fails. The EngineExports tests start no engine.
class FourBlocks : public EngineTest {
 protected:
  uint32_t blockCount() const override { return 4; }
};

TEST_F(FourBlocks, AllocationIsRoundRobinAndSkipsBusyBlocks) {
  EXPECT_EQ(0u, alloc());
  EXPECT_EQ(1u, alloc());
  EXPECT_EQ(2u, alloc());
  HTTP_FreeSessionCB(1);
  EXPECT_EQ(3u, alloc());  // a freed block waits for the cursor to come round
  EXPECT_EQ(1u, alloc());  // wraps, 0 is busy
  uint32_t handle = 99;
  EXPECT_EQ(HTTP_ERR_NO_IDLE_CB, HTTP_AllocSessionCB(nullptr, 0, 0, 0, 0, &handle));
  // The cursor stands behind block 1 now, so the next search passes busy 2 and 3 and wraps round
  // to 0, the one block free.
  HTTP_FreeSessionCB(0);
  EXPECT_EQ(0u, alloc());
}

class OneBlock : public EngineTest {
 protected:
  uint32_t blockCount() const override { return 1; }
};

TEST_F(OneBlock, SecondAllocationFindsNoIdleBlock) {
  EXPECT_EQ(0u, alloc());
  // 99 is no handle of a one-block table, so finding it unchanged shows that a failed allocation
  // leaves the output alone.
  uint32_t handle = 99;
  EXPECT_EQ(HTTP_ERR_NO_IDLE_CB, HTTP_AllocSessionCB(nullptr, 0, 0, 0, 0, &handle));
  EXPECT_EQ(99u, handle);
}

// The connect time-out may not exceed the total: 10/30 becomes 10/10. A total of 0 sets no upper
// bound, so 0/30 keeps its 30, and a connect value of 0 stays 0 instead of being raised to the
// total.
TEST_F(EngineTest, AllocationClampsTheConnectTimeOut) {
  struct Case {
    uint32_t total, connect, wantTotal, wantConnect;
  } cases[] = {{10, 30, 10, 10}, {0, 30, 0, 30}, {30, 10, 30, 10}, {10, 0, 10, 0}};
  for (const Case& c : cases) {
    uint32_t h = alloc(nullptr, c.total, c.connect);
    EXPECT_EQ(c.wantTotal, cb(h)->uiTimeOut) << c.total << "/" << c.connect;
    EXPECT_EQ(c.wantConnect, cb(h)->uiTryConnectTimeout) << c.total << "/" << c.connect;
    HTTP_FreeSessionCB(h);
  }
}

TEST_F(EngineTest, AllocationKeepsUserDataAndLowSpeedValues) {
  int marker = 0;
  uint32_t h = UINT32_MAX;
  ASSERT_EQ(HTTP_OK, HTTP_AllocSessionCB(&marker, 5, 5, 100, 7, &h));
  EXPECT_EQ(&marker, HTTP_GetSessionCBUserInfo(h));
  EXPECT_EQ(100u, cb(h)->uiLowSpeedLimit);
  EXPECT_EQ(7u, cb(h)->uiLowSpeedTime);
  EXPECT_NE(nullptr, cb(h)->pEasyCurl);
  EXPECT_EQ(EN_HTTP_SESSION_PROCEEDING, cb(h)->enState);
  // Handles run from 0 to blockCount() - 1, so blockCount() itself is the first one outside the
  // table and yields null.
  EXPECT_EQ(nullptr, HTTP_GetSessionCBUserInfo(blockCount()));
}

TEST_F(EngineTest, AllocationByHandleChecksRangeAndState) {
  EXPECT_EQ(HTTP_ERR_PARAM, HTTP_AllocSessionCBByHandle(nullptr, 1, 1, blockCount()));
  ASSERT_EQ(HTTP_OK, HTTP_AllocSessionCBByHandle(nullptr, 1, 1, 3));
  EXPECT_EQ(EN_HTTP_SESSION_PROCEEDING, cb(3)->enState);
  // A block in RUNNING belongs to its request and may not be taken over, even by a caller who
  // names its handle.
  cb(3)->enState = EN_HTTP_SESSION_RUNNING;
  EXPECT_EQ(HTTP_ERR_NO_IDLE_CB, HTTP_AllocSessionCBByHandle(nullptr, 1, 1, 3));
  // Back to PROCEEDING, so that the forced stop in TearDown can free the block at once instead of
  // waiting for a request that does not exist.
  cb(3)->enState = EN_HTTP_SESSION_PROCEEDING;
}

// Naming a PROCEEDING block takes it over instead of failing as for a RUNNING one. The call
// therefore has to drop the proxy login, host and headers set before, or they would go out with
// the new user's requests.
TEST_F(EngineTest, AllocationByHandleOfAnAllocatedBlockDropsThePreviousUser) {
  uint32_t h = UINT32_MAX;
  ASSERT_EQ(HTTP_OK, HTTP_AllocSessionCB(nullptr, 5, 5, 100, 7, &h));
  tagHTTP_S_HANDLE_PROXY proxy = {"127.0.0.1", 3128, 1, "user", "secret"};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupProxy(h, &proxy));
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupHost(h, "example.test", 80));
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBAddHead(h, "X-Old", "1"));
  int marker = 0;
  ASSERT_EQ(HTTP_OK, HTTP_AllocSessionCBByHandle(&marker, 20, 3, h));
  EXPECT_EQ(nullptr, cb(h)->pucProxyPwdCipher);
  EXPECT_EQ(nullptr, cb(h)->pcProxyUser);
  EXPECT_EQ(nullptr, cb(h)->pcHost);
  EXPECT_EQ(nullptr, cb(h)->pstHeadList);
  EXPECT_NE(nullptr, cb(h)->pEasyCurl);
  EXPECT_EQ(&marker, cb(h)->pUserData);
  EXPECT_EQ(20u, cb(h)->uiTimeOut);
  EXPECT_EQ(3u, cb(h)->uiTryConnectTimeout);
  // the by-handle allocation has no low-speed limit: the old user's is gone
  EXPECT_EQ(0u, cb(h)->uiLowSpeedLimit);
  EXPECT_EQ(0u, cb(h)->uiLowSpeedTime);
}

TEST_F(EngineTest, FreedBlockKeepsNoSettingsOrCountsOfItsUser) {
  uint32_t h = UINT32_MAX;
  ASSERT_EQ(HTTP_OK, HTTP_AllocSessionCB(nullptr, 5, 5, 100, 7, &h));
  tagHTTP_S_HANDLE_PROXY proxy = {"127.0.0.1", 3128, 1, "user", "secret"};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupProxy(h, &proxy));
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupReverseProxy(h, "127.0.0.1", 8443));
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBSetQos(h, 5));
  // No transfer runs here, so the progress counts and the restored mark are planted by hand to
  // give the release something to clear.
  cb(h)->ullLastTotal = 1000;
  cb(h)->ullLastNow = 400;
  cb(h)->bRestored = 1;
  HTTP_FreeSessionCB(h);
  ASSERT_EQ(HTTP_OK, HTTP_AllocSessionCBByHandle(nullptr, 5, 5, h));
  // Both start at 1, so reading 0 afterwards proves that the call wrote them.
  uint64_t total = 1, now = 1;
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBGetFiletransInfo(h, &total, &now));
  EXPECT_EQ(0u, total);
  EXPECT_EQ(0u, now);
  EXPECT_EQ(0u, cb(h)->uiLowSpeedLimit);
  EXPECT_EQ(0u, cb(h)->uiLowSpeedTime);
  EXPECT_EQ(0u, cb(h)->uiQos);
  EXPECT_EQ(0u, cb(h)->bRestored);
  EXPECT_EQ(0u, cb(h)->uiProxyPort);
  EXPECT_EQ(0u, cb(h)->uiProxyFlag);
  EXPECT_EQ(0u, cb(h)->uiProxyPwdCipherLen);
  EXPECT_EQ(0u, cb(h)->uiReverseProxyPort);
}

TEST_F(EngineTest, ReleaseActsByState) {
  uint32_t h = alloc();
  HTTP_FreeSessionCB(h);
  EXPECT_EQ(EN_HTTP_SESSION_IDLE, cb(h)->enState);
  EXPECT_EQ(nullptr, cb(h)->pEasyCurl);
  HTTP_FreeSessionCB(h);  // already idle: nothing
  EXPECT_EQ(EN_HTTP_SESSION_IDLE, cb(h)->enState);

  // In both states a request still owns the block, so a release may only mark it. Freeing the curl
  // handle here would pull it from under a running perform.
  for (EN_HTTP_SESSION_STATE busy : {EN_HTTP_SESSION_RUNNING, EN_HTTP_SESSION_CREATE_THREAD}) {
    h = alloc();
    cb(h)->enState = busy;
    HTTP_FreeSessionCB(h);
    EXPECT_EQ(EN_HTTP_SESSION_RELEASEREQ, cb(h)->enState);
    EXPECT_NE(nullptr, cb(h)->pEasyCurl);  // the request frees it when it ends
    // A second release finds RELEASEREQ and changes nothing; the request that ends still does the
    // one real free.
    HTTP_FreeSessionCB(h);
    EXPECT_EQ(EN_HTTP_SESSION_RELEASEREQ, cb(h)->enState);
    // Plays the part of the ending request, which frees the content under the session mutex. The
    // lock lasts until the end of the loop body.
    HttpSessionLock lock;
    http_FreeSessionCBContent(cb(h));
  }
  HTTP_FreeSessionCB(blockCount() + 5);  // outside the table: nothing touched
}

// The name sits in the block and the mode in its response record, so the release has to clear both
// places. A leftover would start the next user with a login scheme some other server asked for.
TEST_F(EngineTest, FreeingClearsWhatA401TaughtTheBlock) {
  uint32_t h = alloc();
  strcpy(cb(h)->acAuthName, "learnt");
  cb(h)->stRspData.enServerAuthMode = HTTP_SERVER_AUTH_BASIC;
  HTTP_FreeSessionCB(h);
  EXPECT_STREQ("", cb(h)->acAuthName);
  EXPECT_EQ(0u, cb(h)->stRspData.enServerAuthMode);
}

TEST_F(EngineTest, StopWithABusyBlockFinishesWhenTheLastRequestEnds) {
  uint32_t idle = alloc();
  uint32_t busy = alloc();
  cb(busy)->enState = EN_HTTP_SESSION_RUNNING;
  EXPECT_EQ(HTTP_OK, HTTP_ManagerUnInit());
  EXPECT_EQ(HTTP_INIT_STATUS_UNINITIALISING, HTTP_GetInitStatus());
  // The marked block still lives in the table, so the table and its size must outlast the stop
  // call. Only the idle block has been freed so far.
  ASSERT_NE(nullptr, g_pstSessionCBTable);
  EXPECT_EQ(blockCount(), g_max_session_cb.load());
  EXPECT_EQ(EN_HTTP_SESSION_IDLE, cb(idle)->enState);
  EXPECT_EQ(EN_HTTP_SESSION_RELEASEREQ, cb(busy)->enState);
  EXPECT_NE(HTTP_OK, HTTP_ManagerInit(4));  // the tables are still in use

  {  // the request ends and frees its block
    // The inner scope gives the mutex back before http_ReleaseAllResources(), which tears down the
    // session mutex along with the tables.
    HttpSessionLock lock;
    http_FreeSessionCBContent(cb(busy));
  }
  http_ReleaseAllResources();
  EXPECT_EQ(nullptr, g_pstSessionCBTable);
  EXPECT_EQ(nullptr, g_pstMultiSessionCBTable);
  EXPECT_EQ(HTTP_INIT_STATUS_NONE, HTTP_GetInitStatus());
  // The limit returns to 16, not to the 8 blocks this engine was started with.
  EXPECT_EQ(16u, g_max_session_cb.load());
  EXPECT_EQ(0u, g_hSessionMutex);
  // A start is accepted again once everything is released. This second engine is left for TearDown
  // to stop.
  ASSERT_EQ(HTTP_OK, HTTP_ManagerInit(2));
  EXPECT_EQ(HTTP_INIT_STATUS_RUNNING, HTTP_GetInitStatus());
  EXPECT_NE(0u, g_hSessionMutex);
}

// Even the forced stop frees only blocks without a request. The running one keeps its curl handle
// and is marked, and the tables go when it has been freed and the resources are released.
TEST_F(EngineTest, ForcedStopLeavesRunningBlocksToTheirRequests) {
  uint32_t busy = alloc();
  (void)alloc();
  cb(busy)->enState = EN_HTTP_SESSION_RUNNING;
  EXPECT_EQ(HTTP_OK, HTTP_ManagerForcedUnInit());
  ASSERT_NE(nullptr, g_pstSessionCBTable);
  EXPECT_EQ(EN_HTTP_SESSION_RELEASEREQ, cb(busy)->enState);
  EXPECT_NE(nullptr, cb(busy)->pEasyCurl);
  EXPECT_EQ(HTTP_INIT_STATUS_UNINITIALISING, HTTP_GetInitStatus());
  {
    HttpSessionLock lock;
    http_FreeSessionCBContent(cb(busy));
  }
  http_ReleaseAllResources();
  EXPECT_EQ(nullptr, g_pstSessionCBTable);
  EXPECT_EQ(HTTP_ERR_NOT_INIT, HTTP_ManagerForcedUnInit());
}

TEST_F(EngineTest, StopOfAnIdleEngineReleasesAtOnce) {
  (void)alloc();
  // A PROCEEDING block has no request under way, so it does not hold up the stop. TearDown then
  // sees a null table and skips its own stop.
  EXPECT_EQ(HTTP_OK, HTTP_ManagerUnInit());
  EXPECT_EQ(nullptr, g_pstSessionCBTable);
  EXPECT_EQ(HTTP_INIT_STATUS_NONE, HTTP_GetInitStatus());
}

TEST_F(EngineTest, MultiBlocksKeepTheirMembersAndCallerWords) {
  uint32_t a = alloc(), b = alloc();
  // With 8 blocks the last member is handle 11, outside the table. It is stored as given, and the
  // release later has to check the range itself.
  uint32_t members[] = {a, b, blockCount() + 3};  // members are not checked here
  int notify = 0, user = 0;
  uint32_t multi = UINT32_MAX;
  ASSERT_EQ(HTTP_OK, HTTP_AllocMultiSessionCB(3, members, &notify, &user, &multi));
  uint32_t count = 0;
  uint32_t* handles = nullptr;
  void *n = nullptr, *u = nullptr;
  ASSERT_EQ(HTTP_OK, HTTP_MultiSessionCBGetHandle(multi, &count, &handles, &n, &u));
  EXPECT_EQ(3u, count);
  EXPECT_EQ(a, handles[0]);
  EXPECT_EQ(b, handles[1]);
  EXPECT_EQ(&notify, n);
  EXPECT_EQ(&user, u);
  // Each output is optional; with all of them null the call merely checks the handle.
  EXPECT_EQ(HTTP_OK, HTTP_MultiSessionCBGetHandle(multi, nullptr, nullptr, nullptr, nullptr));
  // Multi handles have the block count as their limit too. A number beyond it is invalid, while
  // one inside whose block was freed counts as released, as checked below.
  EXPECT_EQ(HTTP_ERR_HANDLE_INVALID, HTTP_MultiSessionCBGetHandle(blockCount(), &count, nullptr, nullptr, nullptr));

  cb(b)->enState = EN_HTTP_SESSION_RUNNING;
  HTTP_FreeMultiSessionCB(multi);  // the member outside the table is skipped
  EXPECT_EQ(EN_HTTP_SESSION_IDLE, cb(a)->enState);
  EXPECT_EQ(EN_HTTP_SESSION_RELEASEREQ, cb(b)->enState);
  EXPECT_EQ(HTTP_ERR_HANDLE_RELEASED, HTTP_MultiSessionCBGetHandle(multi, &count, nullptr, nullptr, nullptr));
  // The group release only marked b, as it was RUNNING, so it is freed by hand here to let
  // TearDown finish.
  HttpSessionLock lock;
  http_FreeSessionCBContent(cb(b));
}

TEST_F(EngineTest, CancelMarksOnlyABusyTransferAndShortensLaterTimeOuts) {
  uint32_t h = alloc(nullptr, 30, 20);
  // Without a running transfer, cancelling just cuts the 30 and 20 seconds down to 1 each. A mark
  // set now would abort a request that has not begun.
  EXPECT_EQ(HTTP_OK, HTTP_SeesionCBCancel(h));
  EXPECT_EQ(1u, cb(h)->uiTimeOut);
  EXPECT_EQ(1u, cb(h)->uiTryConnectTimeout);
  EXPECT_EQ(0u, cb(h)->bCancelled);  // nothing runs: the next request is not cut

  cb(h)->enState = EN_HTTP_SESSION_RUNNING;
  EXPECT_EQ(HTTP_OK, HTTP_SeesionCBCancel(h));
  EXPECT_EQ(1u, cb(h)->bCancelled);
  {
    HttpSessionLock lock;
    EXPECT_EQ(1u, http_SessionCBShouldAbort(cb(h)));
    // The cancel mark outranks curl's own result: the receive error is reported as 128 because the
    // block is marked.
    EXPECT_EQ(128u, http_TransferResultCode(cb(h), CURLE_RECV_ERROR));
    http_SetCurlTransferGuards(cb(h));  // the next set-up clears the mark
    EXPECT_EQ(0u, cb(h)->bCancelled);
    EXPECT_EQ(0u, http_SessionCBShouldAbort(cb(h)));
  }
  // Freed while RUNNING, the block would only be marked; from PROCEEDING it is really released,
  // which the next check relies on.
  cb(h)->enState = EN_HTTP_SESSION_PROCEEDING;
  HTTP_FreeSessionCB(h);
  EXPECT_EQ(HTTP_ERR_HANDLE_RELEASED, HTTP_SeesionCBCancel(h));
  EXPECT_EQ(HTTP_ERR_HANDLE_INVALID, HTTP_SeesionCBCancel(blockCount()));
}

// A line break in a name or value would let the text continue as another header, and a space or
// colon would break the name. An empty name is refused as well, a null name gets the memory error,
// and a null value counts as an empty one.
TEST_F(EngineTest, AddHeadRefusesWhatWouldBreakTheRequestLine) {
  uint32_t h = alloc();
  struct Case {
    const char* name;
    const char* value;
    uint32_t want;
  } cases[] = {
      {"X-Good", "value", HTTP_OK},
      {"X-Empty", nullptr, HTTP_OK},
      {"X-Bad\r\nInjected", "v", HTTP_ERR_PARAM},
      {"X Space", "v", HTTP_ERR_PARAM},
      {"X-Colon:", "v", HTTP_ERR_PARAM},
      {"", "v", HTTP_ERR_PARAM},
      {"X-Value", "a\r\nInjected: 1", HTTP_ERR_PARAM},
      {"X-Value", "a\nb", HTTP_ERR_PARAM},
      {nullptr, "v", HTTP_ERR_MEMORY},
  };
  for (const Case& c : cases) {
    // A null name is replaced for the message, since streaming a null char pointer is undefined.
    EXPECT_EQ(c.want, HTTP_SessionCBAddHead(h, c.name, c.value)) << (c.name ? c.name : "(null)");
  }
  // Just the two accepted headers are in the list, in the order they were added; a refused one
  // leaves no entry behind.
  ASSERT_NE(nullptr, cb(h)->pstHeadList);
  EXPECT_STREQ("X-Good: value", cb(h)->pstHeadList->data);
  ASSERT_NE(nullptr, cb(h)->pstHeadList->next);
  EXPECT_STREQ("X-Empty: ", cb(h)->pstHeadList->next->data);
  EXPECT_EQ(nullptr, cb(h)->pstHeadList->next->next);
  HTTP_FreeSessionCB(h);
  EXPECT_EQ(HTTP_ERR_HANDLE_RELEASED, HTTP_SessionCBAddHead(h, "X-A", "b"));
}

TEST_F(EngineTest, HandleChecks) {
  uint32_t h = alloc();
  EXPECT_EQ(HTTP_OK, HTTP_SessionCBCheckHandleValid(h));
  EXPECT_EQ(HTTP_ERR_HANDLE_INVALID, HTTP_SessionCBCheckHandleValid(blockCount()));
  // Being operational asks for more than being valid: the block must be allocated and also have no
  // request running on it.
  EXPECT_EQ(HTTP_OK, HTTP_SessionCBCheckHandleOperational(h));
  cb(h)->enState = EN_HTTP_SESSION_RUNNING;
  EXPECT_EQ(HTTP_ERR_HANDLE_BUSY, HTTP_SessionCBCheckHandleOperational(h));
  cb(h)->enState = EN_HTTP_SESSION_PROCEEDING;
}

int32_t neverCalled(void*, void*) {
  // ADD_FAILURE is used because the ASSERT macros return without a value and so do not compile in
  // a function returning int32_t.
  ADD_FAILURE() << "the verify callback is only stored";
  return 0;
}

TEST(EngineExports, VerifyCallbackIsOnlyStored) {
  EXPECT_EQ(HTTP_ERR_PARAM, HTTP_RegisterVerifyCallback(nullptr));
  EXPECT_EQ(HTTP_OK, HTTP_RegisterVerifyCallback(neverCalled));
  EXPECT_EQ(&neverCalled, g_pfnHttpVerify);
}

TEST(EngineExports, CaCertCopiesComeInListOrder) {
  char** certs = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(HTTP_ERR_PARAM, HTTP_GetCACerts(nullptr, &count));
  EXPECT_EQ(HTTP_ERR_CA_TABLE, HTTP_GetCACerts(&certs, &count));

  char a[] = "CA-A", b[] = "CA-B";
  // The second node comes first because the head needs its address; its back link is filled in
  // afterwards. The length 4 leaves out the terminator, yet the copies compared below are
  // terminated strings.
  CASession nb = {nullptr, nullptr, b, 4};
  CASession na = {nullptr, &nb, a, 4};
  nb.pstPrev = &na;
  g_stCATable = {2, &na};
  ASSERT_EQ(HTTP_OK, HTTP_GetCACerts(&certs, &count));
  ASSERT_EQ(2u, count);
  EXPECT_STREQ("CA-A", certs[0]);
  EXPECT_STREQ("CA-B", certs[1]);
  EXPECT_NE(a, certs[0]);  // copies owned by the caller
  // Each string and the array holding them are separate allocations, and the caller frees them
  // all.
  free(certs[0]);
  free(certs[1]);
  free(certs);
  // The nodes and their text live on this stack frame, so the global table must let go of them
  // before the test returns.
  g_stCATable = {0, nullptr};
}

TEST(EngineExports, MutexHelpersAreReentrant) {
  EXPECT_EQ(HTTP_ERR_MUTEX_LOCK, HTTP_MutexLock(0));
  EXPECT_EQ(HTTP_ERR_MUTEX_UNLOCK, HTTP_MutexUnlock(0));
  HTTP_MUTEX_HANDLE m = HTTP_MutexCreate();
  ASSERT_NE(0u, m);
  EXPECT_EQ(HTTP_OK, HTTP_MutexLock(m));
  // The same thread locks twice, which would block forever on a plain mutex. Each lock needs its
  // own unlock.
  EXPECT_EQ(HTTP_OK, HTTP_MutexLock(m));
  EXPECT_EQ(HTTP_OK, HTTP_MutexUnlock(m));
  EXPECT_EQ(HTTP_OK, HTTP_MutexUnlock(m));
  HTTP_MutexFree(m);
  // Handle 0 stands for no mutex: freeing it does nothing, while locking or unlocking it is an
  // error.
  HTTP_MutexFree(0);
}

TEST(EngineExports, DefaultCipherListIsReplacedOnlyByAListThatFits) {
  // A copy is needed, as the global array itself is overwritten further down.
  const std::string before = g_acDefaultCipherList;
  EXPECT_EQ(HTTP_OK, HTTPMGR_setOfflineCipherList(nullptr));
  EXPECT_EQ(HTTP_OK, HTTPMGR_setOfflineCipherList(""));
  EXPECT_EQ(before, g_acDefaultCipherList);
  // 1024 characters need 1025 bytes with the terminator. A list that long is refused whole, not
  // cut short, so the old one stays complete.
  EXPECT_EQ(HTTP_ERR_PARAM, HTTPMGR_setOfflineCipherList(std::string(1024, 'A').c_str()));
  EXPECT_EQ(before, g_acDefaultCipherList);
  EXPECT_EQ(HTTP_OK, HTTPMGR_setOfflineCipherList("ECDHE-RSA-AES128-GCM-SHA256"));
  EXPECT_STREQ("ECDHE-RSA-AES128-GCM-SHA256", g_acDefaultCipherList);
}

// Callers get different codes for the same missing engine: allocation reports no idle block, just
// as with a full table, while the reverse proxy call says not initialised. Lookup of user data
// gives null, and a release is silently ignored.
TEST(EngineExports, OperationsWithoutAStartedEngine) {
  uint32_t h = 0;
  EXPECT_EQ(HTTP_ERR_NO_IDLE_CB, HTTP_AllocSessionCB(nullptr, 0, 0, 0, 0, &h));
  EXPECT_EQ(HTTP_ERR_NOT_INIT, HTTP_SessionCBDupReverseProxy(0, "127.0.0.1", 1));
  EXPECT_EQ(HTTP_ERR_NO_IDLE_CB, HTTP_MultiSessionCBGetHandle(0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, HTTP_GetSessionCBUserInfo(0));
  HTTP_FreeSessionCB(0);
  EXPECT_EQ(HTTP_ERR_NOT_INIT, HTTP_ManagerForcedUnInit());
}

}  // namespace
