/* Session control blocks, the engine's start and stop, the session mutex and
 * the process-wide TLS defaults. */
#include "httpmanager.h"

#include "curlzymadapt.h"
#include "http_tls_crt_cert.h"
#include "httpcommon.h"
#include "httplist.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

// Owns two fixed tables of control blocks, one for single requests and one for groups of them, and
// the engine's start and stop around them. A handle is the index of its block, so each lookup is a
// range check plus an array access, made while the session mutex keeps the table in place. A
// single block goes from idle to proceeding when allocated and back to idle when released, while
// one busy with a transfer is only marked for release. A stop first bars new allocations and then
// releases the blocks. The tables are freed once both hold no block in use, at the stop itself or
// at a later release.
std::atomic<uint32_t> g_max_session_cb{HTTP_DEFAULT_MAX_SESSION_CB};
HttpSessionCB *g_pstSessionCBTable = NULL;
HttpMultiSessionCB *g_pstMultiSessionCBTable = NULL;
// Index the next search starts at. It may equal the block count after the last block was handed
// out; the allocators then take 0 instead, so it must not be used as an index without that check.
uint32_t g_uiSessionCBCursor = 0;
uint32_t g_uiMultiSessionCBCursor = 0;
// Non-zero only while the tables exist. The lock functions do not read it: they take the mutex
// from http_SessionMutex, so locking works before the start, after the stop, and across the moment
// this turns 0.
HTTP_MUTEX_HANDLE g_hSessionMutex = 0;
std::atomic<uint32_t> g_httpInitStatus{HTTP_INIT_STATUS_NONE};
httpVerifyFunc g_pfnHttpVerify = NULL;
char g_acDefaultCipherList[HTTP_CIPHER_LIST_LEN] =
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256";
CATable g_stCATable = {0, NULL};
void (*g_pfnHttpBeforeAllocHook)(void) = NULL;

namespace {

// Made once, never destroyed (see the header).
KWOS_MUTEX_S s_stSessionMutex;
// Threads may race to the first lock, and pthread_once lets exactly one of them initialise the
// mutex while the others wait. Its result is kept in s_bSessionMutexOk, so a failed initialisation
// is not tried again and http_SessionMutex answers NULL from then on.
pthread_once_t s_stSessionMutexOnce = PTHREAD_ONCE_INIT;
uint32_t s_bSessionMutexOk = 0;

void http_InitSessionMutexOnce(void)
{
    // Recursive, because functions that hold the mutex call others that lock it again, for example
    // http_ReleaseIfAllIdle calling http_FreeGlobalResources. A plain mutex would deadlock the
    // thread there.
    s_bSessionMutexOk = (KWOS_MutexInitRecursive(&s_stSessionMutex, NULL) == 0) ? 1u : 0u;
}

KWOS_MUTEX_S *http_SessionMutex(void)
{
    (void)pthread_once(&s_stSessionMutexOnce, http_InitSessionMutexOnce);
    return (s_bSessionMutexOk != 0) ? &s_stSessionMutex : NULL;
}

// Levels of the session mutex this thread holds, so that a perform nested
// in a response callback can let go of all of them.
thread_local uint32_t t_uiSessionDepth = 0;

HTTP_MUTEX_HANDLE s_hSslThreadMutex = 0;

// Marks each slot as unused with -1. The zeroes left by calloc would not do: 0 is a valid
// descriptor, and a cancel shuts down every slot that is 0 or above.
void http_ResetSockets(HttpSessionCB *pstCB)
{
    for (uint32_t i = 0; i < HTTP_MAX_TRACKED_SOCKETS; i++) {
        pstCB->aiSockFd[i] = -1;
    }
}

// Start values of a block (the engine start's invariant).
void http_InitSessionCB(HttpSessionCB *pstCB, uint32_t uiIndex)
{
    pstCB->enState = EN_HTTP_SESSION_IDLE;
    // Fixed for the life of the table. http_FreeSessionCBContent leaves it alone, so a reused
    // block answers to the same handle number as before.
    pstCB->uiHandle = uiIndex;
    pstCB->iLastPercent = -1;
    pstCB->ullLastReportMs = http_ProgressNowMs();  // compared with the monotonic clock
    pstCB->bCurlLog = 1;
    pstCB->uiTransType = HTTP_TRANS_TYPE_NONE;
    http_ResetSockets(pstCB);
}

// Easy handle with the default cipher list; 0, 201 or 159.
uint32_t http_MakeEasyHandle(HttpSessionCB *pstCB)
{
    CURL *pstCurl = Adapt_InitHandle();
    if (pstCurl == NULL) {
        HTTP_LOG(0, "aloc curl handle failed!");
        return HTTP_ERR_EASY_INIT;
    }
    if (http_SetOptAt(pstCurl, CURLOPT_SSL_CIPHER_LIST, g_acDefaultCipherList, "CURLOPT_SSL_CIPHER_LIST  fail!",
                      HTTP_LOG_SITE) != CURLE_OK) {
        Adapt_CleanupHandle(pstCurl);
        return HTTP_ERR_CURL_BASE + 59;
    }
    pstCB->pEasyCurl = pstCurl;
    return HTTP_OK;
}

// Keeps the connect limit within the total limit, but only when both are non-zero. A total of 10
// with a connect limit of 30 stores 10 and 10, while a total of 0 with 30 stores both as given,
// since a zero total is no bound here.
void http_StoreTimeOuts(HttpSessionCB *pstCB, uint32_t uiTimeOut, uint32_t uiTryConnectTimeout)
{
    pstCB->uiTimeOut = uiTimeOut;
    pstCB->uiTryConnectTimeout = uiTryConnectTimeout;
    if (uiTimeOut != 0 && uiTryConnectTimeout != 0 && uiTryConnectTimeout > uiTimeOut) {
        HTTP_LOG(2, "uiTryConnectTimeout > uiTimeOut, set uiTryConnectTimeout  = uiTimeOut !");
        pstCB->uiTryConnectTimeout = uiTimeOut;
    }
}

// Releases one block by its state; mutex held.
void http_FreeSessionCBByState(HttpSessionCB *pstCB)
{
    switch (pstCB->enState) {
        case EN_HTTP_SESSION_IDLE:
            HTTP_LOG(2, "EN_HTTP_SESSION_IDLE, cb already idle");
            break;
        case EN_HTTP_SESSION_PROCEEDING:
            HTTP_LOG(2, "EN_HTTP_SESSION_PROCEEDING, free normal ");
            http_FreeSessionCBContent(pstCB);
            break;
        case EN_HTTP_SESSION_CREATE_THREAD:
        case EN_HTTP_SESSION_RUNNING:
            HTTP_LOG(2, "CREATE_THREAD or RUNNING state, free late");
            // Only the state changes, because a transfer may still be using the easy handle and
            // the texts of this block. The block counts as not idle until its content is freed,
            // which also keeps both tables alive.
            pstCB->enState = EN_HTTP_SESSION_RELEASEREQ;
            break;
        case EN_HTTP_SESSION_RELEASEREQ:
            HTTP_LOG(1, "EN_HTTP_SESSION_RELEASEREQ, already free!");
            break;
        default:
            HTTP_LOG(0, "error state = %d", (int)pstCB->enState);
            break;
    }
}

void http_FreeMultiSessionCBOnly(uint32_t uiMultiHandle);

// Allocation happens only while the engine runs; read under the session
// mutex, which the stop holds while it moves the flag. Mutex held.
bool http_AllocAllowed(void)
{
    if (g_httpInitStatus.load() != HTTP_INIT_STATUS_RUNNING) {
        HTTP_LOG(0, "http not initialized !");
        return false;
    }
    return true;
}

// Both stops: idle blocks are freed, busy ones released late; the tables go
// once every block is idle, otherwise with the last request to end.
uint32_t http_StopEngine(void)
{
    {
        // This inner scope ends the hold before the final check. http_ReleaseIfAllIdle takes the
        // mutex again, and other threads may release blocks in the gap, but none can allocate
        // because the flag has already moved.
        HttpSessionLock stLock;
        if (g_pstSessionCBTable == NULL) {
            HTTP_LOG(0, "pstHttpSessionCB is NULL.");
            return HTTP_ERR_NOT_INIT;
        }
        // Stopping from here on: no block may be allocated between this
        // scope and the check below that frees the tables.
        g_httpInitStatus.store(HTTP_INIT_STATUS_UNINITIALISING);
        uint32_t uiMax = g_max_session_cb.load();
        for (uint32_t i = 0; i < uiMax; i++) {
            // A repeated stop passes through here harmlessly: idle blocks and blocks already
            // marked for late release are only logged.
            HTTP_LOG(2, "HTTP_FreeSessionCB handle = %u", i);
            http_FreeSessionCBByState(&g_pstSessionCBTable[i]);
        }
        if (g_pstMultiSessionCBTable != NULL) {
            for (uint32_t i = 0; i < uiMax; i++) {
                // The members of a group were handled by the loop above, so this pass finds them
                // idle or marked and mainly frees the group's own member array. The variant that
                // never frees the tables is needed, as the loop still indexes them.
                http_FreeMultiSessionCBOnly(i);
            }
        }
        HTTP_LOG(2, "HTTP_ManagerUnInit end! g_max_session_cb: %u", uiMax);
    }
    http_ReleaseIfAllIdle();
    return HTTP_OK;
}

}  // namespace

// The caller gives the length because the buffer may be binary and contain NUL bytes. A length of
// 0 skips the wipe, since memset_s reports an error for an empty destination, but the buffer is
// still freed.
void http_WipeAndFree(char *pcText, size_t ulLen)
{
    if (pcText == NULL) {
        return;
    }
    if (ulLen != 0 && memset_s(pcText, ulLen, 0, ulLen) != 0) {
        HTTP_LOG(0, "safety function error");
    }
    free(pcText);
}

// Wipes up to the first NUL only, so it suits texts. Bodies and cipher bytes need http_WipeAndFree
// with their real length.
void http_WipeAndFreeText(char *pcText)
{
    http_WipeAndFree(pcText, (pcText != NULL) ? strlen(pcText) : 0);
}

/* ---- session mutex and the exported mutex helpers ---- */

void http_SessionLock(void)
{
    KWOS_MUTEX_S *pstMutex = http_SessionMutex();
    if (pstMutex != NULL && KWOS_MutexLock(pstMutex) == 0) {
        // Counted only after the lock succeeded. The counter belongs to the thread, so it needs no
        // protection of its own, and it must match the real recursion depth for
        // http_SessionUnlockAll to work.
        t_uiSessionDepth++;
    }
}

void http_SessionUnlock(void)
{
    KWOS_MUTEX_S *pstMutex = http_SessionMutex();
    // The depth test stops a thread from unlocking a mutex it does not hold, for instance after
    // its lock had failed.
    if (pstMutex != NULL && t_uiSessionDepth != 0 && KWOS_MutexUnLock(pstMutex) == 0) {
        t_uiSessionDepth--;
    }
}

uint32_t http_SessionLockDepth(void)
{
    return t_uiSessionDepth;
}

uint32_t http_SessionUnlockAll(void)
{
    // The depth is copied first because each unlock lowers the counter. At depth 2, a loop that
    // compared against the live counter would stop after one round, with one level still held and
    // other threads still blocked.
    uint32_t uiDepth = t_uiSessionDepth;
    for (uint32_t i = 0; i < uiDepth; i++) {
        http_SessionUnlock();
    }
    return uiDepth;
}

// Takes the number that http_SessionUnlockAll returned. After 2 levels were let go, 2 locks are
// needed, or the outer scopes would later unlock more often than they hold. Blocks may have
// changed in between, so anything read from them earlier needs a fresh look.
void http_SessionRelockAll(uint32_t uiDepth)
{
    for (uint32_t i = 0; i < uiDepth; i++) {
        http_SessionLock();
    }
}

HTTP_MUTEX_HANDLE HTTP_MutexCreate(void)
{
    KWOS_MUTEX_S *pstMutex = (KWOS_MUTEX_S *)calloc(1, sizeof(KWOS_MUTEX_S));
    if (pstMutex == NULL) {
        return 0;
    }
    if (KWOS_MutexInitRecursive(pstMutex, NULL) != 0) {
        free(pstMutex);
        return 0;
    }
    return (HTTP_MUTEX_HANDLE)pstMutex;
}

void HTTP_MutexFree(HTTP_MUTEX_HANDLE hMutex)
{
    if (hMutex == 0) {
        return;
    }
    KWOS_MUTEX_S *pstMutex = (KWOS_MUTEX_S *)hMutex;
    // g_hSessionMutex has the same handle type and points at this static object, so it can arrive
    // here. It was not allocated with calloc, and passing it to free would corrupt the heap.
    if (pstMutex == &s_stSessionMutex) {
        return;  // the session mutex outlives every user
    }
    (void)KWOS_MutexDestroy(pstMutex);
    free(pstMutex);
}

uint32_t HTTP_MutexLock(HTTP_MUTEX_HANDLE hMutex)
{
    if (hMutex == 0) {
        return HTTP_ERR_MUTEX_LOCK;
    }
    return (KWOS_MutexLock((KWOS_MUTEX_S *)hMutex) == 0) ? HTTP_OK : HTTP_ERR_MUTEX_LOCK;
}

uint32_t HTTP_MutexUnlock(HTTP_MUTEX_HANDLE hMutex)
{
    if (hMutex == 0) {
        return HTTP_ERR_MUTEX_UNLOCK;
    }
    return (KWOS_MutexUnLock((KWOS_MUTEX_S *)hMutex) == 0) ? HTTP_OK : HTTP_ERR_MUTEX_UNLOCK;
}

/* ---- process-wide TLS defaults ---- */

uint32_t HTTPMGR_setOfflineCipherList(const char *pcCipherList)
{
    HTTP_LOG_ENTER();
    uint32_t uiRet = HTTP_OK;
    if (pcCipherList != NULL && pcCipherList[0] != '\0') {
        if (strlen(pcCipherList) >= HTTP_CIPHER_LIST_LEN) {
            // strcpy_s would leave the buffer empty; keep the old list instead
            HTTP_LOG(0, "cipher list too long, length: %zu", strlen(pcCipherList));
            uiRet = HTTP_ERR_PARAM;
        } else {
            // http_MakeEasyHandle reads the buffer inside an allocation that holds this mutex, so
            // it never sees a half-copied list.
            HttpSessionLock stLock;
            errno_t iErr = strcpy_s(g_acDefaultCipherList, sizeof(g_acDefaultCipherList), pcCipherList);
            if (iErr != 0) {
                HTTP_LOG(0, "secure func return err:%u", (unsigned)iErr);
            }
        }
    }
    HTTP_LOG_LEAVE();
    return uiRet;
}

// Answers 1 for success and 0 for failure, the reverse of the HTTP_OK convention used elsewhere. A
// second call keeps the mutex that exists.
uint32_t ssl_thread_setup(void)
{
    HTTP_LOG_ENTER();
    if (s_hSslThreadMutex == 0) {
        s_hSslThreadMutex = HTTP_MutexCreate();
    }
    HTTP_LOG_LEAVE();
    return (s_hSslThreadMutex != 0) ? 1u : 0u;
}

uint32_t ssl_thread_cleanup(void)
{
    HTTP_LOG_ENTER();
    if (s_hSslThreadMutex == 0) {
        HTTP_LOG_LEAVE();
        return 0;
    }
    HTTP_MutexFree(s_hSslThreadMutex);
    s_hSslThreadMutex = 0;
    HTTP_LOG_LEAVE();
    return 1;
}

/* ---- life flag, start and stop ---- */

uint32_t HTTP_GetInitStatus(void)
{
    return g_httpInitStatus.load();
}

void HTTP_SetInitStatus(uint32_t uiStatus)
{
    g_httpInitStatus.store(uiStatus);
}

// Both tables are built in local variables and published together, so a failed start leaves the
// global pointers NULL and can be tried again. The running flag is set last, because the
// allocators go by it.
uint32_t HTTP_ManagerInit(uint32_t uiCount)
{
    HTTP_LOG_ENTER();
    if (http_SessionMutex() == NULL) {
        HTTP_LOG(0, "HTTP_MutexCreate fail !");
        return HTTP_ERR_MUTEX_CREATE;
    }
    HttpSessionLock stLock;
    if (g_pstSessionCBTable != NULL || g_pstMultiSessionCBTable != NULL) {
        // a stop has not finished yet: never drop tables a request still uses
        HTTP_LOG(0, "http sdk unitializing !");
        return HTTP_ERR_FAILED;
    }
    g_hSessionMutex = (HTTP_MUTEX_HANDLE)&s_stSessionMutex;
    HTTP_LOG(2, "http handle num: %u !", uiCount);
    g_max_session_cb.store(uiCount);

    HttpSessionCB *pstTable = NULL;
    // The product is computed in 64 bits, so a large count cannot wrap round to a small
    // allocation. A count of 0 is refused too, and ends in the same memory error as a failed
    // calloc.
    if (uiCount != 0 && (uint64_t)uiCount * sizeof(HttpSessionCB) <= UINT32_MAX) {
        pstTable = (HttpSessionCB *)calloc(uiCount, sizeof(HttpSessionCB));
    }
    if (pstTable == NULL) {
        HTTP_LOG(0, "malloc CB failed!");
        g_hSessionMutex = 0;
        return HTTP_ERR_MEMORY;
    }
    for (uint32_t i = 0; i < uiCount; i++) {
        http_InitSessionCB(&pstTable[i], i);
    }
    HttpMultiSessionCB *pstMulti = NULL;
    if ((uint64_t)uiCount * sizeof(HttpMultiSessionCB) <= UINT32_MAX) {
        pstMulti = (HttpMultiSessionCB *)calloc(uiCount, sizeof(HttpMultiSessionCB));
    }
    if (pstMulti == NULL) {
        HTTP_LOG(0, "malloc CB failed!");
        free(pstTable);
        g_hSessionMutex = 0;
        return HTTP_ERR_MEMORY;
    }
    for (uint32_t i = 0; i < uiCount; i++) {
        pstMulti[i].uiIndex = i;
    }
    g_pstSessionCBTable = pstTable;
    g_pstMultiSessionCBTable = pstMulti;

    (void)Adapt_GlobalInit();
    (void)ssl_thread_setup();
    const char *pcVersion = Adapt_Version();
    HTTP_LOG(2, "curl version : %s ", (pcVersion != NULL) ? pcVersion : "");
    g_httpInitStatus.store(HTTP_INIT_STATUS_RUNNING);
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

// Answers HTTP_OK even when there was nothing to stop. HTTP_ManagerForcedUnInit does the same work
// but passes on the result, which is HTTP_ERR_NOT_INIT without a table. In both cases the tables
// may outlive the call if a request is still busy.
uint32_t HTTP_ManagerUnInit(void)
{
    HTTP_LOG_ENTER();
    (void)http_StopEngine();
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

uint32_t HTTP_ManagerForcedUnInit(void)
{
    HTTP_LOG_ENTER();
    // Running transfers are aborted by their callbacks and free their blocks
    // themselves; freeing them here would pull memory from under them.
    uint32_t uiRet = http_StopEngine();
    HTTP_LOG_LEAVE();
    return uiRet;
}

// Despite the name, the result is the index of the first busy block, or the table size when all
// are idle or there is no table. With 8 blocks and block 3 running it is 3, so only a comparison
// with the size is meaningful.
uint32_t http_IdleHttpSessionCBCount(void)
{
    uint32_t uiMax = g_max_session_cb.load();
    if (g_pstSessionCBTable == NULL) {
        return uiMax;
    }
    for (uint32_t i = 0; i < uiMax; i++) {
        if (g_pstSessionCBTable[i].enState != EN_HTTP_SESSION_IDLE) {
            HTTP_LOG(2, "At least one sessionCB not idle, release all resource later !");
            // This lookup also changes the engine's state: finding a busy block marks the engine
            // as stopping, which ends all allocation. It must therefore not be called on an engine
            // that is meant to go on running.
            g_httpInitStatus.store(HTTP_INIT_STATUS_UNINITIALISING);
            return i;
        }
    }
    return uiMax;
}

uint32_t http_IdleHttpMultiSessionCBCount(void)
{
    uint32_t uiMax = g_max_session_cb.load();
    if (g_pstMultiSessionCBTable == NULL) {
        return uiMax;
    }
    for (uint32_t i = 0; i < uiMax; i++) {
        if (g_pstMultiSessionCBTable[i].bInUse != 0) {
            HTTP_LOG(2, "At least one sessionCB not idle, release all resource later !");
            g_httpInitStatus.store(HTTP_INIT_STATUS_UNINITIALISING);
            return i;
        }
    }
    return uiMax;
}

void http_ReleaseAllResources(void)
{
    // Scan and free in one hold of the mutex, so no block can be taken
    // between the scan and the free. A running engine keeps its tables.
    HttpSessionLock stLock;
    // Tested before the scan, not after it, because the two count functions themselves move the
    // flag to stopping when they meet a busy block. Without this return, releasing one handle
    // while another is in use would stop the engine.
    if (g_httpInitStatus.load() != HTTP_INIT_STATUS_UNINITIALISING) {
        return;
    }
    http_ReleaseIfAllIdle();
}

// Expects an engine that is already stopping. If both tables are gone, both counts equal the size
// and http_FreeGlobalResources is entered, where it finds nothing to do.
void http_ReleaseIfAllIdle(void)
{
    HttpSessionLock stLock;
    uint32_t uiMax = g_max_session_cb.load();
    uint32_t uiIdle = http_IdleHttpSessionCBCount();
    uint32_t uiMultiIdle = http_IdleHttpMultiSessionCBCount();
    if (uiIdle == uiMax && uiMultiIdle == uiMax) {
        http_FreeGlobalResources();
    }
}

// Frees the tables without looking at the blocks, so the check of http_ReleaseIfAllIdle must come
// first, under the same hold of the mutex. The texts and lists of a block that was not yet
// released would be lost with the table.
void http_FreeGlobalResources(void)
{
    HTTP_LOG(2, "All sessionCB idle, release all resources !");
    HttpSessionLock stLock;
    if (g_pstSessionCBTable == NULL && g_pstMultiSessionCBTable == NULL) {
        HTTP_LOG(2, "http_FreeGlobalResources has done, so return");
        return;
    }
    free(g_pstSessionCBTable);
    g_pstSessionCBTable = NULL;
    free(g_pstMultiSessionCBTable);
    g_pstMultiSessionCBTable = NULL;
    g_hSessionMutex = 0;
    (void)ssl_thread_cleanup();
    Adapt_GlobalCleanup();
    // Brings the count back to its default along with the tables. Code that only compares a handle
    // with the count would otherwise go on using the size of the previous start.
    g_max_session_cb.store(HTTP_DEFAULT_MAX_SESSION_CB);
    HTTP_LOG(2, "All sessionCB idle, all resources are released !");
    g_httpInitStatus.store(HTTP_INIT_STATUS_NONE);
}

/* ---- blocks ---- */

HttpSessionCB *http_GetSessionCB(uint32_t uiHandle)
{
    if (g_pstSessionCBTable == NULL || uiHandle >= g_max_session_cb.load()) {
        return NULL;
    }
    return &g_pstSessionCBTable[uiHandle];
}

// Allows changes between requests and, during a request, only from that request's own response
// callback. Idle blocks and blocks waiting for release are refused along with those that are busy.
uint32_t http_SessionCBCheckSettable(const HttpSessionCB *pstCB)
{
    if (pstCB->enState == EN_HTTP_SESSION_PROCEEDING ||
        (pstCB->enState == EN_HTTP_SESSION_RUNNING && http_InOwnRspCallback(pstCB))) {
        return HTTP_OK;
    }
    // libcurl may be reading the block's texts and lists on another thread
    HTTP_LOG(0, "handle busy, setting refused, handle: %u, state: %d", pstCB->uiHandle, (int)pstCB->enState);
    return HTTP_ERR_STATE;
}

uint32_t http_SessionCBIsHandleBeReleased(const HttpSessionCB *pstCB)
{
    if (pstCB->enState == EN_HTTP_SESSION_IDLE) {
        HTTP_LOG(1, "handle has been released, handle: %u", pstCB->uiHandle);
        return 1;
    }
    return 0;
}

// Finds the block in whatever state it is, idle included. Callers that need one in use go through
// http_GetAllocatedSessionCB. The log site comes from the caller, so that a refusal is logged
// under the caller's name and line.
uint32_t http_FindSessionCB(uint32_t uiHandle, HttpSessionCB **ppstCB, const HttpLogSite &stAt)
{
    *ppstCB = NULL;
    if (g_pstSessionCBTable == NULL) {
        HTTP_LOG_AT(stAt, 0, "pstHttpSessionCB is NULL.");
        return HTTP_ERR_NOT_INIT;
    }
    *ppstCB = http_GetSessionCB(uiHandle);
    if (*ppstCB == NULL) {
        HTTP_LOG_AT(stAt, 0, "handle invalid, handle: %u!", uiHandle);
        return HTTP_ERR_HANDLE_INVALID;
    }
    return HTTP_OK;
}

uint32_t http_GetAllocatedSessionCB(uint32_t uiHandle, HttpSessionCB **ppstCB)
{
    *ppstCB = NULL;
    HttpSessionCB *pstCB = NULL;
    uint32_t uiRet = http_FindSessionCB(uiHandle, &pstCB, HTTP_LOG_SITE);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    if (http_SessionCBIsHandleBeReleased(pstCB) != 0) {
        HTTP_LOG(1, "TRUE == http_SessionCBIsHandleBeReleased, handle: %u !", uiHandle);
        return HTTP_ERR_HANDLE_RELEASED;
    }
    *ppstCB = pstCB;
    return HTTP_OK;
}

// When the block is in use but cannot be changed, *ppstCB is already set although an error comes
// back. Callers must go by the result, not by the pointer.
uint32_t http_GetSettableSessionCB(uint32_t uiHandle, HttpSessionCB **ppstCB)
{
    uint32_t uiRet = http_GetAllocatedSessionCB(uiHandle, ppstCB);
    if (uiRet == HTTP_OK) {
        uiRet = http_SessionCBCheckSettable(*ppstCB);
    }
    return uiRet;
}

uint32_t HTTP_AllocSessionCB(void *pUserData, uint32_t uiTimeOut, uint32_t uiTryConnectTimeout,
                             uint32_t uiLowSpeedLimit, uint32_t uiLowSpeedTime, uint32_t *puiHandle)
{
    HTTP_LOG_ENTER();
    if (puiHandle == NULL) {
        return HTTP_ERR_PARAM;
    }
    HttpSessionLock stLock;
    if (g_pstSessionCBTable == NULL) {
        return HTTP_ERR_NO_IDLE_CB;
    }
    if (!http_AllocAllowed()) {
        return HTTP_ERR_NOT_INIT;
    }
    uint32_t uiMax = g_max_session_cb.load();
    HttpSessionCB *pstCB = NULL;
    // Visits each block at most once, starting at the cursor and wrapping at the end. With 4
    // blocks and the cursor at 3, a busy block 3 moves the cursor to 4, which the next round turns
    // into 0. Starting behind the last block handed out keeps a released handle number unused for
    // as long as others are idle.
    for (uint32_t uiProbe = 0; uiProbe < uiMax; uiProbe++) {
        uint32_t c = (g_uiSessionCBCursor < uiMax) ? g_uiSessionCBCursor : 0;
        g_uiSessionCBCursor = c;
        if (g_pstSessionCBTable[c].enState == EN_HTTP_SESSION_IDLE) {
            pstCB = &g_pstSessionCBTable[c];
            break;
        }
        g_uiSessionCBCursor = c + 1;
    }
    if (pstCB == NULL) {
        HTTP_LOG(1, "No Idle cb!");
        return HTTP_ERR_NO_IDLE_CB;
    }
    // The block is still idle here and becomes proceeding only further down, so a failure leaves
    // it free for the next caller.
    uint32_t uiRet = http_MakeEasyHandle(pstCB);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    pstCB->pUserData = pUserData;
    http_StoreTimeOuts(pstCB, uiTimeOut, uiTryConnectTimeout);
    pstCB->uiLowSpeedLimit = uiLowSpeedLimit;
    pstCB->uiLowSpeedTime = uiLowSpeedTime;
    pstCB->bCancelled = 0;
    pstCB->enState = EN_HTTP_SESSION_PROCEEDING;
    *puiHandle = pstCB->uiHandle;
    g_uiSessionCBCursor = pstCB->uiHandle + 1;
    HTTP_LOG(2, "alloc handle = %u", pstCB->uiHandle);
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

// Claims one particular handle instead of searching, and leaves the cursor where it is. A block
// that is set up but not sending is emptied and taken over, while one with a transfer is refused.
// If the new easy handle cannot be made after that, the block stays idle and its former settings
// are gone.
uint32_t HTTP_AllocSessionCBByHandle(void *pUserData, uint32_t uiTimeOut, uint32_t uiTryConnectTimeout,
                                     uint32_t uiHandle)
{
    HTTP_LOG_ENTER();
    if (uiHandle >= g_max_session_cb.load()) {
        HTTP_LOG(0, "Handle is large than g_max_session_cb");
        return HTTP_ERR_PARAM;
    }
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = http_GetSessionCB(uiHandle);
    if (pstCB != NULL && !http_AllocAllowed()) {
        return HTTP_ERR_NOT_INIT;
    }
    if (pstCB == NULL ||
        (pstCB->enState != EN_HTTP_SESSION_IDLE && pstCB->enState != EN_HTTP_SESSION_PROCEEDING)) {
        HTTP_LOG(1, "No Idle cb!");
        return HTTP_ERR_NO_IDLE_CB;
    }
    if (pstCB->enState == EN_HTTP_SESSION_PROCEEDING) {
        // nothing of the previous user survives, and nothing leaks
        http_FreeSessionCBContent(pstCB);
    }
    uint32_t uiRet = http_MakeEasyHandle(pstCB);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    pstCB->pUserData = pUserData;
    http_StoreTimeOuts(pstCB, uiTimeOut, uiTryConnectTimeout);
    pstCB->uiLowSpeedLimit = 0;  // this allocation brings no low-speed limit
    pstCB->uiLowSpeedTime = 0;
    pstCB->bCancelled = 0;
    pstCB->enState = EN_HTTP_SESSION_PROCEEDING;
    HTTP_LOG(2, "alloc handle = %u", uiHandle);
    HTTP_LOG(2, "ui set timeout value : %u, tyrConnectTimeout value: %u,  handle = %u", pstCB->uiTimeOut,
             pstCB->uiTryConnectTimeout, uiHandle);
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

namespace {

// Releases one block by its state; the tables stay whatever happens.
void http_FreeSessionCBOnly(uint32_t uiHandle)
{
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = NULL;
    if (http_FindSessionCB(uiHandle, &pstCB, HTTP_LOG_SITE) != HTTP_OK) {
        return;
    }
    HTTP_LOG(2, "HTTP_FreeSessionCB handle = %u", uiHandle);
    http_FreeSessionCBByState(pstCB);
}

}  // namespace

// Reports nothing back: an invalid or already released handle is only logged. For a busy handle
// the call returns at once, and the block stays occupied until its transfer has ended.
void HTTP_FreeSessionCB(uint32_t uiHandle)
{
    HTTP_LOG_ENTER();
    http_FreeSessionCBOnly(uiHandle);
    // The last block of a stopped engine takes the tables with it, whatever
    // state it was in.
    http_ReleaseAllResources();
    HTTP_LOG_LEAVE();
}

void http_FreeSessionCBFormOptions(HttpSessionCB *pstCB)
{
    if (pstCB->pstFormOptions != NULL) {
        for (uint32_t i = 0; i < pstCB->uiFormOptionNum; i++) {
            free(pstCB->pstFormOptions[i].pcKey);
            free(pstCB->pstFormOptions[i].pcValue);
        }
        free(pstCB->pstFormOptions);
        pstCB->pstFormOptions = NULL;
    }
    pstCB->uiFormOptionNum = 0;
}

void http_FreeSessionCBHeadList(HttpSessionCB *pstCB)
{
    if (pstCB->pstHeadList != NULL) {
        // entries may carry Authorization values
        for (struct curl_slist *pstNode = pstCB->pstHeadList; pstNode != NULL; pstNode = pstNode->next) {
            if (pstNode->data != NULL) {
                // The wipe has to come before the list is freed, as freeing a curl_slist does not
                // clear its texts. It goes by strlen because the nodes carry no length.
                size_t ulLen = strlen(pstNode->data);
                if (ulLen != 0 && memset_s(pstNode->data, ulLen, 0, ulLen) != 0) {
                    HTTP_LOG(0, "safety function error");
                }
            }
        }
        Adapt_SlistFree(pstCB->pstHeadList);
        pstCB->pstHeadList = NULL;
    }
}

// Empties a record that stays in place, such as the one inside a block, so each pointer is set to
// NULL after its free and a second call does no harm. The server's authentication mode is left as
// it is; http_FreeSessionCBContent resets that itself.
void http_FreeSessionCBRespData(HttpRespData *pstRspData)
{
    if (pstRspData == NULL) {
        return;
    }
    pstRspData->ulStatusCode = 0;
    HTTP_HeadlistFreeAll(pstRspData->pstRspHeadList);
    pstRspData->pstRspHeadList = NULL;
    http_WipeAndFree(pstRspData->pcBody, (pstRspData->pcBody != NULL) ? pstRspData->ulBodyLen : 0);
    pstRspData->pcBody = NULL;
    pstRspData->ulBodyLen = 0;
    free(pstRspData->pcLocation);
    pstRspData->pcLocation = NULL;
    free(pstRspData->pcAuthName);
    pstRspData->pcAuthName = NULL;
}

void http_CloseSessionFile(HttpSessionCB *pstCB)
{
    if (pstCB->pFile != NULL && pstCB->bUseZymFile == 0) {
        (void)fclose(pstCB->pFile);
    }
    // Stand-in: secure files never yield a file, so there is none to close
    // through HTTPAPI_FileFclose until the handle interface brings it.
    pstCB->pFile = NULL;
}

// Returns a block to its idle start values, freeing what it owns. The session mutex must be held
// throughout, because the state turns idle while several fields are still to be freed, and another
// thread could otherwise take the block half emptied.
void http_FreeSessionCBContent(HttpSessionCB *pstCB)
{
    // Has to come first: it recognises a CRL download by the callback and user data, and both are
    // cleared below. Later it would find no match, and the level's download flag would stay set.
    http_crl_block_freed(pstCB->pfnRspNotify, pstCB->pUserData);
    // The easy handle goes before the lists and texts, because libcurl uses some of them, such as
    // header lists, without taking a copy.
    if (pstCB->pEasyCurl != NULL) {
        Adapt_CleanupHandle(pstCB->pEasyCurl);
        pstCB->pEasyCurl = NULL;
    }
    if (pstCB->pstConnectTo != NULL) {
        curl_slist_free_all(pstCB->pstConnectTo);
        pstCB->pstConnectTo = NULL;
    }
    pstCB->pUserData = NULL;
    pstCB->uiTlsMode = 0;
    pstCB->uiVerifyHostMode = 0;
    pstCB->bSkipCrl = 0;
    pstCB->bSystemVerify = 0;
    pstCB->bProgressDone = 0;
    pstCB->pfnProgress = NULL;
    pstCB->pfnRspNotify = NULL;
    pstCB->uiTimeOut = 0;
    pstCB->uiTryConnectTimeout = 0;
    pstCB->bKeepDownload = 0;
    pstCB->bNotRepoint = 0;
    pstCB->ullPresentLength = 0;
    pstCB->ullRangeStart = 0;
    pstCB->ullRangeEnd = 0;
    pstCB->enAuthMode = 0;
    pstCB->uiTransType = HTTP_TRANS_TYPE_NONE;
    pstCB->iLastPercent = -1;
    pstCB->ullLastReportMs = http_ProgressNowMs();  // compared with the monotonic clock
    pstCB->bCurlLog = 1;
    pstCB->bCancelled = 0;
    http_ResetSockets(pstCB);
    pstCB->bUrlHttps = 0;
    pstCB->bUrlSentTls = 0;
    pstCB->bTransferred = 0;
    pstCB->bTlsRenew = 0;
    // nothing of this user's settings and counts may reach the next one
    pstCB->uiLowSpeedLimit = 0;
    pstCB->uiLowSpeedTime = 0;
    pstCB->bRestored = 0;
    pstCB->uiQos = 0;
    pstCB->ullLastTotal = 0;
    pstCB->ullLastNow = 0;
    pstCB->uiProxyPort = 0;
    pstCB->uiProxyFlag = 0;
    pstCB->uiProxyPwdCipherLen = 0;
    pstCB->uiReverseProxyPort = 0;
    pstCB->uiPartId = 0;
    pstCB->uiPartSize = 0;
    pstCB->uiThisPartSize = 0;

    http_WipeAndFreeText(pstCB->pcAuthPwd);
    pstCB->pcAuthPwd = NULL;
    free(pstCB->pcAuthUser);
    pstCB->pcAuthUser = NULL;
    free(pstCB->pcCnonceHex);
    pstCB->pcCnonceHex = NULL;
    free(pstCB->pcMethod);
    pstCB->pcMethod = NULL;
    free(pstCB->pcHost);
    pstCB->pcHost = NULL;
    free(pstCB->pcHostPort);
    pstCB->pcHostPort = NULL;
    http_WipeAndFreeText(pstCB->pcHostStr);  // may carry user information
    pstCB->pcHostStr = NULL;
    free(pstCB->pcProxyHost);
    pstCB->pcProxyHost = NULL;
    // Cipher bytes may contain zeroes, so strlen would end the wipe early. The whole fixed size of
    // the buffer is cleared, whatever part of it was in use.
    http_WipeAndFree((char *)pstCB->pucProxyPwdCipher,
                     (pstCB->pucProxyPwdCipher != NULL) ? HTTP_PROXY_PWD_CIPHER_LEN : 0);
    pstCB->pucProxyPwdCipher = NULL;
    http_WipeAndFreeText(pstCB->pcProxyUser);
    pstCB->pcProxyUser = NULL;
    if (memset_s(pstCB->aucProxyPwdIv, sizeof(pstCB->aucProxyPwdIv), 0, sizeof(pstCB->aucProxyPwdIv)) != 0 ||
        memset_s(pstCB->aucProxyPwdKey, sizeof(pstCB->aucProxyPwdKey), 0, sizeof(pstCB->aucProxyPwdKey)) != 0) {
        HTTP_LOG(0, "safety function error");
    }
    free(pstCB->pcReverseProxyIp);
    pstCB->pcReverseProxyIp = NULL;

    // Reads bUseZymFile to decide whether fclose applies, so the flag may only be cleared
    // afterwards.
    http_CloseSessionFile(pstCB);
    pstCB->bUseZymFile = 0;

    free(pstCB->pcPath);
    pstCB->pcPath = NULL;
    free(pstCB->pcFormKey);
    pstCB->pcFormKey = NULL;
    free(pstCB->pFileMode);
    pstCB->pFileMode = NULL;
    free(pstCB->pcCaPath);
    pstCB->pcCaPath = NULL;
    free(pstCB->pcClientCert);
    pstCB->pcClientCert = NULL;
    free(pstCB->pcCertType);
    pstCB->pcCertType = NULL;
    free(pstCB->pcClientKey);
    pstCB->pcClientKey = NULL;
    free(pstCB->pcKeyType);
    pstCB->pcKeyType = NULL;
    http_WipeAndFreeText(pstCB->pcKeyPwd);
    pstCB->pcKeyPwd = NULL;

    http_FreeSessionCBHeadList(pstCB);
    http_FreeSessionCBRespData(&pstCB->stRspData);
    // the next user of the block must not inherit what a 401 taught this one
    pstCB->stRspData.enServerAuthMode = 0;
    (void)memset_s(pstCB->acAuthName, sizeof(pstCB->acAuthName), 0, sizeof(pstCB->acAuthName));
    pstCB->enState = EN_HTTP_SESSION_IDLE;

    free(pstCB->pcMultiPartName);
    pstCB->pcMultiPartName = NULL;
    free(pstCB->pcMultiPartContents);
    pstCB->pcMultiPartContents = NULL;
    http_FreeSessionCBFormOptions(pstCB);
    // The request body can be binary, so it is wiped by its stored length and not as a text.
    http_WipeAndFree(pstCB->pcBody, (pstCB->pcBody != NULL) ? pstCB->ulBodyLen : 0);
    pstCB->pcBody = NULL;
    free(pstCB->pcCipherList);
    pstCB->pcCipherList = NULL;
    free(pstCB->pcSigalgs);
    pstCB->pcSigalgs = NULL;
}

// Frees the record itself as well as its parts, so it is for records allocated on their own. The
// one embedded in a block must go through http_FreeSessionCBRespData.
void HTTP_FreeSynSendRespData(HttpRespData *pstRspData)
{
    if (pstRspData == NULL) {
        return;
    }
    HTTP_HeadlistFreeAll(pstRspData->pstRspHeadList);
    http_WipeAndFree(pstRspData->pcBody, (pstRspData->pcBody != NULL) ? pstRspData->ulBodyLen : 0);
    free(pstRspData->pcLocation);
    free(pstRspData->pcAuthName);
    free(pstRspData);
}

// Keeps its own copy of the member handles, so the caller's array may go after the call. The
// members are not checked here; an invalid one is only logged when the group is released. Group
// handles are numbered separately from request handles, so both kinds can have the same value.
uint32_t HTTP_AllocMultiSessionCB(uint32_t uiCount, const uint32_t *puiHandles, void *pfnNotify,
                                  void *pUserData, uint32_t *puiMultiHandle)
{
    HTTP_LOG_ENTER();
    if (puiMultiHandle == NULL || (uiCount != 0 && puiHandles == NULL)) {
        return HTTP_ERR_PARAM;
    }
    HttpSessionLock stLock;
    if (g_pstMultiSessionCBTable == NULL) {
        return HTTP_ERR_NO_IDLE_CB;
    }
    if (!http_AllocAllowed()) {
        return HTTP_ERR_NOT_INIT;
    }
    uint32_t uiMax = g_max_session_cb.load();
    HttpMultiSessionCB *pstMulti = NULL;
    for (uint32_t uiProbe = 0; uiProbe < uiMax; uiProbe++) {
        uint32_t c = (g_uiMultiSessionCBCursor < uiMax) ? g_uiMultiSessionCBCursor : 0;
        g_uiMultiSessionCBCursor = c;
        if (g_pstMultiSessionCBTable[c].bInUse == 0) {
            pstMulti = &g_pstMultiSessionCBTable[c];
            break;
        }
        g_uiMultiSessionCBCursor = c + 1;
    }
    if (pstMulti == NULL) {
        HTTP_LOG(1, "No Idle cb!");
        return HTTP_ERR_NO_IDLE_CB;
    }
    // Computed in 64 bits to catch overflow: 1073741824 members of 4 bytes give 4294967296, one
    // more than the limit, and end in the memory error. In 32 bits the same product would be 0.
    uint64_t ullBytes = (uint64_t)uiCount * sizeof(uint32_t);
    uint32_t *puiMembers = NULL;
    if (ullBytes <= UINT32_MAX) {
        // An empty group still gets room for one entry, since calloc may answer NULL for a size of
        // 0, and NULL has to mean failure here.
        puiMembers = (uint32_t *)calloc((uiCount != 0) ? uiCount : 1, sizeof(uint32_t));
    }
    if (puiMembers == NULL) {
        HTTP_LOG(0, "malloc memory error");
        return HTTP_ERR_MEMORY;
    }
    if (uiCount != 0) {
        errno_t iErr = memcpy_s(puiMembers, (rsize_t)ullBytes, puiHandles, (rsize_t)ullBytes);
        if (iErr != 0) {
            HTTP_LOG(0, "secure func return err:%u", (unsigned)iErr);
        }
    }
    pstMulti->uiMemberNum = uiCount;
    pstMulti->puiMemberHandles = puiMembers;
    pstMulti->pfnMultiNotify = pfnNotify;
    pstMulti->pMultiUserData = pUserData;
    pstMulti->bInUse = 1;
    *puiMultiHandle = pstMulti->uiIndex;
    g_uiMultiSessionCBCursor = pstMulti->uiIndex + 1;
    HTTP_LOG(2, "alloc multi handle = %u", pstMulti->uiIndex);
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

void http_FreeMultiSessionCBContent(HttpMultiSessionCB *pstMultiCB)
{
    HTTP_LOG(2, "http_FreeMultiSessionCBContent");
    // Members are released with the variant that never frees the tables. HTTP_FreeSessionCB could
    // free both of them with the last busy block, and this group's block lies in one of them while
    // the loop still reads it.
    for (uint32_t i = 0; i < pstMultiCB->uiMemberNum && pstMultiCB->puiMemberHandles != NULL; i++) {
        http_FreeSessionCBOnly(pstMultiCB->puiMemberHandles[i]);
    }
    free(pstMultiCB->puiMemberHandles);
    pstMultiCB->puiMemberHandles = NULL;
    pstMultiCB->uiMemberNum = 0;
    pstMultiCB->pfnMultiNotify = NULL;
    pstMultiCB->pMultiUserData = NULL;
    pstMultiCB->bInUse = 0;
}

// The tables are considered only after the group is marked unused, because a group in use counts
// as busy and would keep them.
void HTTP_FreeMultiSessionCB(uint32_t uiMultiHandle)
{
    http_FreeMultiSessionCBOnly(uiMultiHandle);
    http_ReleaseAllResources();
}

namespace {

void http_FreeMultiSessionCBOnly(uint32_t uiMultiHandle)
{
    HttpSessionLock stLock;
    if (g_pstMultiSessionCBTable == NULL) {
        HTTP_LOG(0, "pstHttpSessionCB is NULL.");
        return;
    }
    if (uiMultiHandle >= g_max_session_cb.load()) {
        HTTP_LOG(0, "handle invalid, handle: %u!", uiMultiHandle);
        return;
    }
    HttpMultiSessionCB *pstMulti = &g_pstMultiSessionCBTable[uiMultiHandle];
    HTTP_LOG(2, "HTTP_FreeSessionCB handle = %u", uiMultiHandle);
    if (pstMulti->bInUse == 0) {
        HTTP_LOG(2, "EN_HTTP_SESSION_IDLE, cb already idle");
    } else if (pstMulti->bInUse == 1) {
        HTTP_LOG(2, "EN_HTTP_SESSION_PROCEEDING, free normal ");
        http_FreeMultiSessionCBContent(pstMulti);
    } else {
        HTTP_LOG(0, "error state = %u", pstMulti->bInUse);
    }
}

}  // namespace

// Only a range check against the block count. It does not tell whether the engine is running or
// the block is allocated.
uint32_t HTTP_SessionCBCheckHandleValid(uint32_t uiHandle)
{
    if (uiHandle >= g_max_session_cb.load()) {
        HTTP_LOG(0, "handle invalid, handle: %u!", uiHandle);
        return HTTP_ERR_HANDLE_INVALID;
    }
    return HTTP_OK;
}

// The answer describes the moment of the check. A caller that relies on it for a following step
// needs its own hold of the session mutex around both.
uint32_t HTTP_SessionCBCheckHandleOperational(uint32_t uiHandle)
{
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = http_GetSessionCB(uiHandle);
    if (pstCB == NULL || pstCB->enState != EN_HTTP_SESSION_PROCEEDING) {
        HTTP_LOG(0, "handle not on proceeding state, handle : %u", uiHandle);
        return HTTP_ERR_HANDLE_BUSY;
    }
    return HTTP_OK;
}

uint32_t HTTP_SeesionCBCancel(uint32_t uiHandle)
{
    HTTP_LOG_ENTER();
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = NULL;
    uint32_t uiRet = http_GetAllocatedSessionCB(uiHandle, &pstCB);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    // Every later request of the handle gets 1-second limits.
    pstCB->uiTryConnectTimeout = 1;
    pstCB->uiTimeOut = 1;
    if (pstCB->enState != EN_HTTP_SESSION_PROCEEDING) {
        // A transfer is set up or running, maybe inside curl_easy_perform on
        // another thread: never touch its easy handle from here. Mark it and
        // cut its sockets; libcurl ends it at once and it reports 128.
        pstCB->bCancelled = 1;
        // shutdown ends the traffic but leaves the descriptors open, so libcurl can still close
        // them itself and no number is reused for another file meanwhile. Slots holding -1 are
        // skipped.
        for (uint32_t i = 0; i < HTTP_MAX_TRACKED_SOCKETS; i++) {
            if (pstCB->aiSockFd[i] >= 0) {
                (void)shutdown(pstCB->aiSockFd[i], SHUT_RDWR);
            }
        }
    }
    HTTP_LOG(2, "uiTryConnectTimeout:%u, uiTimeOut:%u", pstCB->uiTryConnectTimeout, pstCB->uiTimeOut);
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

uint32_t HTTP_SessionCBAddHead(uint32_t uiHandle, const char *pcName, const char *pcValue)
{
    HTTP_LOG_ENTER();
    char *pcHead = http_GetHeadStr(pcName, pcValue);
    if (pcHead == NULL) {
        HTTP_LOG(0, "http_GetHeadStr fail !");
        return HTTP_ERR_MEMORY;
    }
    if (http_IsHttpToken(pcName) == 0 || http_HasLineBreak(pcValue) != 0) {
        HTTP_LOG(0, "header refused: name not a token or line break in the value, handle: %u", uiHandle);
        http_WipeAndFreeText(pcHead);  // a refused value may still be a secret
        return HTTP_ERR_PARAM;
    }
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = NULL;
    uint32_t uiRet = http_GetSettableSessionCB(uiHandle, &pstCB);
    if (uiRet == HTTP_OK) {
        // The list takes its own copy of the text, which is why pcHead can be wiped and freed
        // below. The result is stored only when it is not NULL, since overwriting the list with
        // NULL would lose the headers added so far.
        struct curl_slist *pstNew = Adapt_SlistAppend(pstCB->pstHeadList, pcHead);
        if (pstNew == NULL) {
            HTTP_LOG(0, "curl_slist_append fail! headStr=%u", (unsigned)strlen(pcHead));
            uiRet = HTTP_ERR_HEADER_APPEND;
        } else {
            pstCB->pstHeadList = pstNew;
        }
    }
    stLock.Unlock();
    http_WipeAndFreeText(pcHead);  // may carry an Authorization value
    HTTP_LOG_LEAVE();
    return uiRet;
}

// NULL can mean an invalid handle, an idle block or a request without user data, and the caller
// cannot tell these apart.
void *HTTP_GetSessionCBUserInfo(uint32_t uiHandle)
{
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = http_GetSessionCB(uiHandle);
    return (pstCB != NULL) ? pstCB->pUserData : NULL;
}

// Each output is optional, and none is written on an error. The member array is the group's own,
// not a copy: it must not be freed by the caller, and it is gone once the group is released.
uint32_t HTTP_MultiSessionCBGetHandle(uint32_t uiMultiHandle, uint32_t *puiMemberNum,
                                      uint32_t **ppuiMemberHandles, void **ppvNotify, void **ppvUserData)
{
    HttpSessionLock stLock;
    if (g_pstMultiSessionCBTable == NULL) {
        return HTTP_ERR_NO_IDLE_CB;
    }
    if (uiMultiHandle >= g_max_session_cb.load()) {
        HTTP_LOG(0, "handle invalid, handle: %u!", uiMultiHandle);
        return HTTP_ERR_HANDLE_INVALID;
    }
    HttpMultiSessionCB *pstMulti = &g_pstMultiSessionCBTable[uiMultiHandle];
    if (pstMulti->bInUse == 0) {
        HTTP_LOG(1, "state == EN_HTTP_SESSION_IDLE, handle: %u !", uiMultiHandle);
        return HTTP_ERR_HANDLE_RELEASED;
    }
    if (puiMemberNum != NULL) {
        *puiMemberNum = pstMulti->uiMemberNum;
    }
    if (ppuiMemberHandles != NULL) {
        *ppuiMemberHandles = pstMulti->puiMemberHandles;
    }
    if (ppvNotify != NULL) {
        *ppvNotify = pstMulti->pfnMultiNotify;
    }
    if (ppvUserData != NULL) {
        *ppvUserData = pstMulti->pMultiUserData;
    }
    return HTTP_OK;
}

uint32_t HTTP_RegisterVerifyCallback(httpVerifyFunc pfnVerify)
{
    if (pfnVerify == NULL) {
        HTTP_LOG(0, "httpVerifyFunc is NULL !");
        return HTTP_ERR_PARAM;
    }
    g_pfnHttpVerify = pfnVerify;
    return HTTP_OK;
}

// On success the caller owns the array and each text in it, all from malloc or calloc. The count
// can be lower than the table's, even 0, because entries without text and entries that could not
// be copied are left out.
uint32_t HTTP_GetCACerts(char ***pppcCerts, uint32_t *puiCount)
{
    if (pppcCerts == NULL || puiCount == NULL) {
        HTTP_LOG(0, "getcacerts para err");
        return HTTP_ERR_PARAM;
    }
    if (g_stCATable.iCount < 1 || g_stCATable.pstHead == NULL) {
        HTTP_LOG(1, "getcacerts has none cert");
        return HTTP_ERR_CA_TABLE;
    }
    char **ppcCerts = (char **)calloc((size_t)g_stCATable.iCount, sizeof(char *));
    if (ppcCerts == NULL) {
        HTTP_LOG(0, "getcacerts malloc failed");
        return HTTP_ERR_MEMORY;
    }
    uint32_t uiNum = 0;
    // The second condition keeps the copies within the array even if the list is longer than its
    // count says. Since uiNum grows only with a stored copy, the results have no gaps: with 3
    // entries of which the second is empty, slots 0 and 1 are filled and slot 2 stays NULL.
    for (CASession *pstNode = g_stCATable.pstHead; pstNode != NULL && uiNum < (uint32_t)g_stCATable.iCount;
         pstNode = pstNode->pstNext) {
        if (pstNode->pucCA == NULL) {
            continue;
        }
        size_t ulLen = strlen(pstNode->pucCA);
        char *pcCopy = (char *)malloc(ulLen + 1);
        if (pcCopy == NULL) {
            HTTP_LOG(0, "getcacerts malloc failed");
            continue;
        }
        errno_t iErr = memcpy_s(pcCopy, ulLen + 1, pstNode->pucCA, ulLen);
        if (iErr != 0) {
            HTTP_LOG(0, "secure func return err:%u", (unsigned)iErr);
        }
        pcCopy[ulLen] = '\0';
        ppcCerts[uiNum++] = pcCopy;
    }
    HTTP_LOG(2, "getcacerts get %u certs", uiNum);
    *pppcCerts = ppcCerts;
    *puiCount = uiNum;
    return HTTP_OK;
}
