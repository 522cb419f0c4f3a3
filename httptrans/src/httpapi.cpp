/*
 * The handle interface HTTPAPI_*: checks of the engine state and of the
 * arguments, then one engine operation through its forwarder.
 */
#include "httptrans/httpapi.h"

#include "httpcommon.h"
#include "httpmanager.h"
#include "httpmanageradapt.h"

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <string>

// Gives C callers an HTTP client built on numbered handles, with the session blocks themselves
// kept by the engine behind the *Adapt functions. HTTPAPI_Init starts the engine or counts one
// more user, and the create calls then reserve a block and copy the configuration into it. Setters
// fill in method, URL, headers and body, and a send or file transfer hands the block over. Request
// setters and sends need a handle that is between requests, while release and cancel also take a
// busy one. The file's own state is the init count and a per-thread pool of random words for
// request ids.
#define HTTP_SDK_VERSION "yom_httptrans 1.0.0"

// Being a macro, it makes __FUNCTION__ and __LINE__ name the place of use. The ## before
// __VA_ARGS__ drops the comma when a message has no arguments.
#define HTTP_SUMMARY(flag, fmt, ...)                                                                           \
    YOM_LOG_WHEN(2, IntelligentAnalyseDoStubToLog("native_sdk", "HTTP", 2, (flag), __FUNCTION__, __FILE__, __LINE__, \
                                                  fmt, ##__VA_ARGS__))

/* The steps the entry points repeat. They are macros so that every line
 * is still logged under the entry point's own name. */

/* The engine not running: logged, and HTTP_ERR_NOT_INIT returned. */
#define HTTP_RETURN_IF_NOT_RUNNING()               \
    do {                                           \
        if (!http_IsRunning()) {                   \
            HTTP_LOG(0, "http not initialized !"); \
            return HTTP_ERR_NOT_INIT;              \
        }                                          \
    } while (0)

/* uiRet = call; a failure is logged with fmt and its arguments (which may
 * read uiRet), the callee's name first. */
#define HTTP_FORWARD(uiRet, call, fmt, ...)  \
    do {                                     \
        (uiRet) = (call);                    \
        if ((uiRet) != HTTP_OK) {            \
            HTTP_LOG(0, fmt, ##__VA_ARGS__); \
        }                                    \
    } while (0)

/* HTTP_FORWARD, and a failure is returned from the entry point. */
#define HTTP_FORWARD_OR_RETURN(uiRet, call, fmt, ...)  \
    do {                                               \
        HTTP_FORWARD(uiRet, call, fmt, ##__VA_ARGS__); \
        if ((uiRet) != HTTP_OK) {                      \
            return (uiRet);                            \
        }                                              \
    } while (0)

/* Returns the result of a check that logs its own refusal. */
#define HTTP_RETURN_IF_FAILED(check) \
    do {                             \
        uint32_t uiCheck_ = (check); \
        if (uiCheck_ != HTTP_OK) {   \
            return uiCheck_;         \
        }                            \
    } while (0)

/* The handle usable for a request, or the refusal logged and returned. */
#define HTTP_RETURN_IF_UNAVAILABLE(uiHandle)                                                            \
    do {                                                                                                \
        uint32_t uiCheck_;                                                                              \
        HTTP_FORWARD_OR_RETURN(uiCheck_, http_CheckHandleAvailable(uiHandle),                           \
                               "http_CheckHandleAvailable fail, handle: %d, ret = %d", (int)(uiHandle), \
                               (int)uiCheck_);                                                          \
    } while (0)

/* Returns the result of the engine call fn args; a failure is logged as
 * "<fn> fail, handle: <handle>, ret: <result> !". */
#define HTTP_RETURN_FORWARDED(uiHandle, fn, args)                                                        \
    do {                                                                                                 \
        uint32_t uiRet_;                                                                                 \
        HTTP_FORWARD(uiRet_, fn args, #fn " fail, handle: %d, ret: %d !", (int)(uiHandle), (int)uiRet_); \
        return uiRet_;                                                                                   \
    } while (0)

/* The checks both uploads start with: the handle usable, a response
 * callback and a file that is there; a refusal is logged and returned. */
#define HTTP_RETURN_IF_BAD_UPLOAD(uiHandle, pcPath, pfnRspNotify)  \
    do {                                                           \
        HTTP_RETURN_IF_UNAVAILABLE(uiHandle);                      \
        if ((pfnRspNotify) == NULL) {                              \
            HTTP_LOG(0, "NULL == httpRspNotifyFunc !");            \
            return HTTP_ERR_PARAM;                                 \
        }                                                          \
        if ((pcPath) == NULL || HTTP_FileExists(pcPath) == 0) {    \
            HTTP_LOG(0, "file path is null or file is not exist"); \
            return HTTP_ERR_FILE;                                  \
        }                                                          \
    } while (0)

/* One step of a handle's configuration: a failure is logged under the
 * callee's name pcName and ends the configuration with its result. */
#define HTTP_CONFIG_STEP(iHandle, pcName, call)                  \
    do {                                                         \
        uint32_t uiStep_ = (call);                               \
        if (uiStep_ != HTTP_OK) {                                \
            HTTP_LOG(0, pcName " fail; handle:%d !", (iHandle)); \
            return uiStep_;                                      \
        }                                                        \
    } while (0)

/* HTTP_CONFIG_STEP that also summarises a failure under the request id. */
#define HTTP_CONFIG_STEP_SUMMARY(pcId, iHandle, pcName, call)                            \
    do {                                                                                 \
        uint32_t uiStep_ = (call);                                                       \
        if (uiStep_ != HTTP_OK) {                                                        \
            HTTP_LOG(0, pcName " fail; handle:%d !", (iHandle));                         \
            HTTP_SUMMARY(0, "[reqid:%s][handle:%d]" pcName " fail;", (pcId), (iHandle)); \
            return uiStep_;                                                              \
        }                                                                                \
    } while (0)

/* Successful HTTPAPI_Init calls not yet balanced. Callers serialise the
 * three life-cycle calls; the atomic only keeps readers on other threads
 * well defined. */
static std::atomic<uint32_t> g_uiHttpInitCount{0};

namespace {

// Digits, letters and underscore are all legal in a header value and in a log line, so a generated
// id needs no escaping. The position matters: 0 to 9 are the digits, 10 to 35 the small letters,
// 36 to 61 the capitals and 62 the underscore.
const char s_acRequestIdChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
// The array holds 64 bytes with its terminator. Without the minus one, index 63 could be drawn and
// would put a '\0' in the middle of an id.
const uint32_t s_uiRequestIdCharNum = sizeof(s_acRequestIdChars) - 1;  // 63

// An engine that is still stopping counts as not running, so new work is refused from the moment
// the status changes and not only once the stop is complete.
bool http_IsRunning(void)
{
    return HTTP_GetInitStatus() == HTTP_INIT_STATUS_RUNNING;
}

/* The engine running and the handle inside the table; busy handles pass. */
uint32_t http_CheckHandleInTable(uint32_t uiHandle)
{
    // Comes before the table check, so a caller without an engine gets HTTP_ERR_NOT_INIT and not a
    // complaint about its handle.
    HTTP_RETURN_IF_NOT_RUNNING();
    uint32_t uiRet;
    HTTP_FORWARD(uiRet, HTTP_SessionCBCheckHandleValidAdapt(uiHandle),
                 "HTTP_SessionCBCheckHandleValid fail, handle:%d !", (int)uiHandle);
    return uiRet;
}

/* The engine running and the handle between requests (PROCEEDING). */
uint32_t http_CheckHandleAvailable(uint32_t uiHandle)
{
    HTTP_RETURN_IF_NOT_RUNNING();
    uint32_t uiRet;
    // Returns at once on failure, so the state check below is reached only with a handle that the
    // engine accepted as valid.
    HTTP_FORWARD_OR_RETURN(uiRet, HTTP_SessionCBCheckHandleValidAdapt(uiHandle),
                           "HTTP_SessionCBCheckHandleValid fail, handle:%d !", (int)uiHandle);
    HTTP_FORWARD(uiRet, HTTP_SessionCBCheckHandleOperationalAdapt(uiHandle),
                 "HTTP_SessionCBCheckHandleOperational fail, handle: %d !", (int)uiHandle);
    return uiRet;
}

/* Frees a handle being created unless Keep() says its creation succeeded. */
class HttpNewHandle {
public:
    // Takes over a handle that is already allocated. Construct it only after the allocation
    // succeeded, because the destructor would otherwise free a number that this call does not own.
    explicit HttpNewHandle(uint32_t uiHandle) : m_uiHandle(uiHandle) {}
    // Runs on each way out of the creating function, including the returns hidden in the
    // HTTP_CONFIG_STEP and HTTP_RETURN_IF_FAILED macros. A new configuration step therefore needs
    // no release code of its own.
    ~HttpNewHandle()
    {
        if (!m_bKept) {
            HTTP_FreeSessionCBAdapt(m_uiHandle);
        }
    }
    void Keep() { m_bKept = true; }
    // A copy would carry the same handle number and free it a second time, perhaps after the
    // number was given to another request.
    HttpNewHandle(const HttpNewHandle &) = delete;
    HttpNewHandle &operator=(const HttpNewHandle &) = delete;

private:
    uint32_t m_uiHandle;
    bool m_bKept = false;
};

// Random words for request ids, drawn in blocks: one generator call costs
// about as much as the rest of a small request's set-up.
const size_t kRandPoolWords = 1024;
// One pool for each thread, so words are taken without a lock. A refill draws 1024 words of 4
// bytes, 4096 bytes in one generator call, and an id uses one word per character.
thread_local uint32_t t_auiRandPool[kRandPoolWords];
// Number of unused words, which lie at indices 0 up to this value minus one. It starts at 0, so a
// thread's first request for a word fills the pool.
thread_local size_t t_ulRandPoolLeft = 0;
// Shared by all threads although the pools are not: the fork handler must be registered once for
// the process, not once for each thread that fills a pool.
pthread_once_t s_stRandPoolOnce = PTHREAD_ONCE_INIT;

// The child of a fork must not hand out the parent's words again.
void http_DropRandPool(void)
{
    // Clearing the count is enough, as the old words can no longer be reached and the next draw
    // overwrites them. The handler runs in the thread that called fork, the only one that exists
    // in the child, so its own thread-local count is the one that matters.
    t_ulRandPoolLeft = 0;
}

// Only the child handler is given. The parent goes on using its words, which is fine once the
// child has dropped its copy.
void http_RegisterRandPoolFork(void)
{
    (void)pthread_atfork(NULL, NULL, http_DropRandPool);
}

// Takes words from the top of the pool downwards: after a refill the count goes from 1024 to 1023
// and word 1023 is returned, and the word at index 0 is the last before the next refill.
uint32_t http_NextRandWord(void)
{
    // The fork handler is registered before the pool is filled, so there is no moment at which a
    // fork could copy unused words without the child dropping them.
    if (t_ulRandPoolLeft == 0) {
        (void)pthread_once(&s_stRandPoolOnce, http_RegisterRandPoolFork);
        // A non-zero result means failure. The buffer may then hold anything, but the count is
        // still 0, so none of it is handed out.
        if (YOM_CPYPT_RealRandom((unsigned char *)t_auiRandPool, (uint32_t)sizeof(t_auiRandPool)) != 0) {
            return 0;  // nothing kept: the next id tries again
        }
        // Set only after the generator succeeded; this assignment is what makes the words
        // available.
        t_ulRandPoolLeft = kRandPoolWords;
    }
    t_ulRandPoolLeft--;
    uint32_t uiWord = t_auiRandPool[t_ulRandPoolLeft];
    // A word that was handed out is wiped, so a used one does not stay readable in the pool until
    // the next refill.
    t_auiRandPool[t_ulRandPoolLeft] = 0;
    return uiWord;
}

// Fills the whole buffer: with ulSize 33 it writes 32 characters and the terminator at index 32.
// ulSize must be at least 1, since 0 would wrap around in the subtraction below.
void http_MakeRequestId(char *pcId, size_t ulSize)
{
    size_t ulLen = ulSize - 1;
    for (size_t i = 0; i < ulLen; i++) {
        // A word of 100 gives 100 % 63 = 37, the letter B. As 2^32 is 63 * 68174084 + 4, the first
        // four characters have one more source word each than the others, a difference too small
        // to matter for an id.
        pcId[i] = s_acRequestIdChars[http_NextRandWord() % s_uiRequestIdCharNum];
    }
    pcId[ulLen] = '\0';
}

/* TLS and authentication modes are signed in the record; compared unsigned
 * so that a negative mode is refused like one of 5 or more. */
uint32_t http_CheckHandleModes(const tagHTTP_S_HANDLE_CONFIG *pstConfig)
{
    // Modes 0 to 4 pass. A mode of -1 becomes 4294967295 in the cast and is refused, where a
    // signed comparison would let it through to the engine.
    if ((uint32_t)pstConfig->enTlsMode >= 5u) {
        HTTP_LOG(0, "tls mode = %d, not valid !", (int)pstConfig->enTlsMode);
        return HTTP_ERR_TLS_MODE;
    }
    if ((uint32_t)pstConfig->enAuthMode >= 5u) {
        HTTP_LOG(0, "auth mode = %d, not valid !", (int)pstConfig->enAuthMode);
        return HTTP_ERR_AUTH_MODE;
    }
    // Mode 0 needs no credentials and leaves both pointers unread. Modes 1 to 4 need user and
    // password to be non-NULL, though empty strings pass here.
    if (pstConfig->enAuthMode != 0 && (pstConfig->stAuth.pcUser == NULL || pstConfig->stAuth.pcPwd == NULL)) {
        HTTP_LOG(0, "auth mode not close, but auth info is null");
        return HTTP_ERR_PARAM;
    }
    return HTTP_OK;
}

// pcAddress must not be NULL, as a std::string cannot be built from it; the callers test that
// first. The result is a temporary, so its c_str() may be used only within the same log statement.
std::string http_MaskAddress(const char *pcAddress)
{
    return LogStream::FilterWord(std::string(pcAddress), 7);
}

// Takes NULL as an empty path, so a log line can be written without a test at the place of the
// call.
std::string http_MaskPath(const char *pcPath)
{
    return LogStream::FilterWord(std::string((pcPath != NULL) ? pcPath : ""), 4);
}

/* Steps of HTTPAPI_CreateHandle after the allocation; a failure leaves the
 * release of the block to the caller. */
uint32_t http_ApplyHandleConfig(uint32_t uiHandle, const tagHTTP_S_HANDLE_CONFIG *pstConfig)
{
    // Points into the caller's record and is not a copy, so the record has to stay unchanged until
    // this function returns.
    const char *pcId = pstConfig->acRequestId;
    int iHandle = (int)uiHandle;
    uint32_t uiRet;

    // A NULL host is not an error: the step is left out and the block keeps what the allocation
    // gave it.
    if (pstConfig->pcHost != NULL) {
        HTTP_CONFIG_STEP(iHandle, "HTTP_SessionCBDupHost",
                         HTTP_SessionCBDupHostAdapt(uiHandle, pstConfig->pcHost, pstConfig->uiPort));
        HTTP_SUMMARY(0, "[reqid:%s][handle:%d]host ip:%s port:%d", pcId, iHandle, pstConfig->pcHost,
                     (int)pstConfig->uiPort);
    }
    // The mode is cast only after http_CheckHandleModes limited it to 0 to 4, so the conversion to
    // unsigned cannot change its value. Both callers of the mode steps run that check before they
    // allocate.
    HTTP_CONFIG_STEP_SUMMARY(pcId, iHandle, "HTTP_SessionCBDupTLS",
                     HTTP_SessionCBDupTLSAdapt(uiHandle, (uint32_t)pstConfig->enTlsMode, &pstConfig->stTls));
    HTTP_CONFIG_STEP_SUMMARY(pcId, iHandle, "HTTP_SessionCBDupAuth",
                     HTTP_SessionCBDupAuthAdapt(uiHandle, (uint32_t)pstConfig->enAuthMode, &pstConfig->stAuth));
    // Unlike a bad TLS or authentication mode, a proxy flag of 5 or more does not fail the handle.
    // The proxy step is skipped and the configuration goes on.
    if (pstConfig->stProxy.uiProxyFlag <= 4u) {
        HTTP_CONFIG_STEP_SUMMARY(pcId, iHandle, "HTTP_SessionCBDupProxy",
                                 HTTP_SessionCBDupProxyAdapt(uiHandle, &pstConfig->stProxy));
    }
    // Concerns the log line only. An absent or empty proxy host gives no line, and the address is
    // masked before it is written.
    if (pstConfig->stProxy.pcHost != NULL && pstConfig->stProxy.pcHost[0] != '\0') {
        HTTP_SUMMARY(1, "[reqid:%s][handle:%d]Proxy ip:%s port:%d", pcId, iHandle,
                     http_MaskAddress(pstConfig->stProxy.pcHost).c_str(), (int)pstConfig->stProxy.uiPort);
    }
    // Only NULL means that no reverse proxy is wanted. An empty string is still passed to the
    // engine, whose refusal would fail the handle.
    if (pstConfig->pcReverseProxyIp != NULL) {
        HTTP_CONFIG_STEP_SUMMARY(
            pcId, iHandle, "HTTP_SessionCBDupReverseProxy",
            HTTP_SessionCBDupReverseProxyAdapt(uiHandle, pstConfig->pcReverseProxyIp, pstConfig->uiReverseProxyPort));
        HTTP_SUMMARY(1, "[reqid:%s][handle:%d]ReverseProxy ip:%s port:%d", pcId, iHandle,
                     http_MaskAddress(pstConfig->pcReverseProxyIp).c_str(), (int)pstConfig->uiReverseProxyPort);
    }
    // HTTPAPI_MAX_DSCP itself is allowed. By now host, TLS and proxy may already be stored in the
    // block; the caller's HttpNewHandle releases them together with it.
    if (pstConfig->uiDscp > HTTPAPI_MAX_DSCP) {
        HTTP_LOG(0, "DSCP = %d, not valid !", (int)pstConfig->uiDscp);
        return HTTP_ERR_PARAM;
    }
    HTTP_CONFIG_STEP_SUMMARY(pcId, iHandle, "HTTP_SessionCBSetQosAdapt",
                             HTTP_SessionCBSetQosAdapt(uiHandle, pstConfig->uiDscp));
    // Name and contents count only as a pair. When just one of them is given, the part is left out
    // without an error, and the form options below treat a count without a list the same way.
    if (pstConfig->pcMultiPartName != NULL && pstConfig->pcMultiPartContents != NULL) {
        HTTP_CONFIG_STEP_SUMMARY(
            pcId, iHandle, "HTTP_SessionCBSetMultiPartAdapt",
            HTTP_SessionCBSetMultiPartAdapt(uiHandle, pstConfig->pcMultiPartName, pstConfig->pcMultiPartContents));
    }
    if (pstConfig->uiFormOptionCount != 0 && pstConfig->pstFormOptions != NULL) {
        HTTP_CONFIG_STEP_SUMMARY(
            pcId, iHandle, "HTTP_SessionCBSetFormOptions",
            HTTP_SessionCBSetFormOptionsAdapt(uiHandle, pstConfig->pstFormOptions, pstConfig->uiFormOptionCount));
    }

    // The id reaches the wire in two headers; a refused one fails the
    // handle instead of leaving the request without it.
    uiRet = HTTPAPI_AddHead(uiHandle, "X-Request-ID", pcId);
    // The second header is tried only when the first was accepted, so uiRet keeps the first
    // refusal. Both go through the public entry point, which checks again that the engine runs and
    // that the new handle is between requests.
    if (uiRet == HTTP_OK) {
        uiRet = HTTPAPI_AddHead(uiHandle, "traceId", pcId);
    }
    if (uiRet != HTTP_OK) {
        HTTP_LOG(0, "request id header refused; handle:%d, ret: %u !", iHandle, uiRet);
        return uiRet;
    }
    (void)HTTP_SetTraceInfoRequestId(uiHandle, pcId);
    // The trace record is only a diagnostic aid, so its result is dropped and cannot fail a handle
    // that is otherwise complete.
    return HTTP_OK;
}

}  // namespace

/* ---- life cycle ---- */

extern "C" uint32_t HTTPAPI_Init(const tagHTTP_S_INIT_PARAM *pstInitParam)
{
    if (pstInitParam == NULL) {
        HTTP_LOG(0, "NULL == pstInitParam !");
        return HTTP_ERR_PARAM;
    }
    // Read once, so both tests below judge the same state. When the engine already runs, neither
    // applies and the call just adds a user; its uiHandleNum is not looked at, and the table keeps
    // the size from the first call.
    uint32_t uiStatus = HTTP_GetInitStatus();
    if (uiStatus == HTTP_INIT_STATUS_UNINITIALISING) {
        HTTP_LOG(0, "http sdk unitializing !");
        return HTTP_ERR_FAILED;
    }
    // Not running means not started, whatever the count says: the count
    // alone would hand out handles of an engine that does not run.
    if (uiStatus == HTTP_INIT_STATUS_NONE) {
        HTTP_LOG(2, "HTTP SDK version: %s !", HTTP_SDK_VERSION);
        uint32_t uiNum = pstInitParam->uiHandleNum;
        // Both limits are allowed values. The check comes before the engine is started, so a
        // refused number leaves nothing to undo.
        if (uiNum < HTTPAPI_MIN_HANDLE_NUM || uiNum > HTTPAPI_MAX_HANDLE_NUM) {
            HTTP_LOG(0, "http handle Num not in correct range, handle Num: %d", (int)uiNum);
            return HTTP_ERR_PARAM;
        }
        // On failure the count is left alone, so a failed start needs no matching HTTPAPI_UnInit.
        uint32_t uiRet = HTTP_ManagerInitAdapt(uiNum);
        if (uiRet != HTTP_OK) {
            HTTP_LOG(0, "http manager init fail !");
            return uiRet;
        }
        // Drops whatever count is left from an engine that ran before, so the addition below gives
        // exactly 1 for the call that started this one.
        g_uiHttpInitCount.store(0);
    }
    // fetch_add returns the value before the addition, hence the plus one for the log.
    uint32_t uiCount = g_uiHttpInitCount.fetch_add(1) + 1;
    HTTP_LOG(2, "g_uiHttpInitCount:%d !", (int)uiCount);
    return HTTP_OK;
}

// Gives back one HTTPAPI_Init and stops the engine with the last one. After three Init calls, the
// first two calls here take the count from 3 to 2 and then to 1, and the third stops the engine.
extern "C" uint32_t HTTPAPI_UnInit(void)
{
    HTTP_LOG(2, "HTTPAPI_UnInit Enter...");
    // A surplus call is answered with success and leaves the count alone, so it can never drop
    // below zero.
    if (!http_IsRunning()) {
        return HTTP_OK;
    }
    uint32_t uiCount = g_uiHttpInitCount.load();
    if (uiCount > 1) {
        // Separate load and store are enough because callers serialise the life-cycle calls; two
        // of these running at once could lose a step.
        g_uiHttpInitCount.store(uiCount - 1);
        HTTP_LOG(2, "g_uiHttpInitCount:%d !", (int)(uiCount - 1));
        return HTTP_OK;
    }
    HTTP_LOG(2, "HTTP_ManagerUnInitAdapt Enter...");
    (void)HTTP_ManagerUnInitAdapt();
    // Cleared after the stop whatever the engine returned, so a later start does not inherit this
    // user.
    g_uiHttpInitCount.store(0);
    return HTTP_OK;
}

// Stops the engine however many users are counted: after three Init calls a single call is enough.
// The HTTPAPI_UnInit calls the other users still make then find no running engine and return
// HTTP_OK.
extern "C" uint32_t HTTPAPI_ForcedUnInit(void)
{
    HTTP_LOG(2, "HTTPAPI_ForcedUnInit Enter...");
    if (http_IsRunning()) {
        HTTP_LOG(2, "HTTP_ManagerUnInitAdapt Enter...");
        (void)HTTP_ManagerForcedUnInitAdapt();
    }
    // Also done when the engine was not running, so that no stale count survives.
    g_uiHttpInitCount.store(0);
    return HTTP_OK;
}

/* ---- handles ---- */

extern "C" uint32_t HTTPAPI_CreateHandle(tagHTTP_S_HANDLE_CONFIG *pstHttpHandleConfig, void *pvUserData,
                                         uint32_t *puiHandle)
{
    HTTP_LOG_ENTER();
    HTTP_RETURN_IF_NOT_RUNNING();
    if (pstHttpHandleConfig == NULL) {
        HTTP_LOG(0, "NULL == pstHttpHandleConfig !");
        return HTTP_ERR_PARAM;
    }
    tagHTTP_S_HANDLE_CONFIG *pstConfig = pstHttpHandleConfig;
    // The generated id is written into the caller's own record, which is why that parameter is not
    // const. The caller can read it there afterwards, but a record used again for a second handle
    // is no longer empty and passes on the same id.
    if (pstConfig->acRequestId[0] == '\0') {
        http_MakeRequestId(pstConfig->acRequestId, sizeof(pstConfig->acRequestId));
    }
    // strnlen returns the full array size only when no terminator was found. Such an id has to
    // stop here, because the log calls and HTTPAPI_AddHead take it as a C string and would read
    // beyond the array.
    if (strnlen(pstConfig->acRequestId, sizeof(pstConfig->acRequestId)) == sizeof(pstConfig->acRequestId)) {
        HTTP_LOG(0, "request id not terminated !");
        return HTTP_ERR_PARAM;
    }
    // Modes are checked before the allocation, so refusing them needs no clean-up.
    HTTP_RETURN_IF_FAILED(http_CheckHandleModes(pstConfig));
    if (puiHandle == NULL) {
        // the new handle could never be released
        HTTP_LOG(0, "NULL == puiHandle !");
        return HTTP_ERR_PARAM;
    }
    uint32_t uiHandle = 0;
    if (g_pfnHttpBeforeAllocHook != NULL) {
        g_pfnHttpBeforeAllocHook();  // tests: a stop between the check above and the allocation
    }
    uint32_t uiRet;
    HTTP_FORWARD_OR_RETURN(uiRet,
                           HTTP_AllocSessionCBAdapt(pvUserData, pstConfig->uiTimeOut, pstConfig->uiTryConnectTimeout,
                                                    pstConfig->uiLowSpeedLimit, pstConfig->uiLowSpeedTime, &uiHandle),
                           "HTTP_AllocSessionCB fail !");
    // From here on each return before Keep() frees the block. It stands after the allocation's own
    // return because uiHandle is still 0 when that fails.
    HttpNewHandle stNew(uiHandle);
    HTTP_RETURN_IF_FAILED(http_ApplyHandleConfig(uiHandle, pstConfig));
    // The caller's variable is written only after this, so after a failure it still holds its old
    // value and not the number of a freed handle.
    stNew.Keep();
    *puiHandle = uiHandle;
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

// Sets up a block under a number that the caller chose. Only the timeouts, host, TLS and
// authentication are taken from the record; proxy, DSCP, form data and the request id with its two
// headers are not, so a caller that wants those headers has to add them itself.
extern "C" uint32_t HTTPAPI_CreateHandleByHandle(const tagHTTP_S_HANDLE_CONFIG *pstHttpHandleConfig,
                                                 void *pvUserData, uint32_t uiHandle)
{
    HTTP_LOG_ENTER();
    HTTP_RETURN_IF_NOT_RUNNING();
    if (pstHttpHandleConfig == NULL) {
        HTTP_LOG(0, "NULL == pstHttpHandleConfig !");
        return HTTP_ERR_PARAM;
    }
    const tagHTTP_S_HANDLE_CONFIG *pstConfig = pstHttpHandleConfig;
    HTTP_RETURN_IF_FAILED(http_CheckHandleModes(pstConfig));
    uint32_t uiRet;
    HTTP_FORWARD_OR_RETURN(uiRet,
                           HTTP_AllocSessionCBByHandleAdapt(pvUserData, pstConfig->uiTimeOut,
                                                            pstConfig->uiTryConnectTimeout, uiHandle),
                           "HTTP_AllocSessionCB fail !");
    // Made only once the engine has given out the number. If the allocation is refused, for
    // whatever reason, the block that may already live under that number is not touched.
    HttpNewHandle stNew(uiHandle);
    int iHandle = (int)uiHandle;
    if (pstConfig->pcHost != NULL) {
        HTTP_CONFIG_STEP(iHandle, "HTTP_SessionCBDupHost",
                         HTTP_SessionCBDupHostAdapt(uiHandle, pstConfig->pcHost, pstConfig->uiPort));
    }
    HTTP_LOG(2, "handle : %d, tls mode: %d, auth mode: %d", iHandle, (int)pstConfig->enTlsMode,
             (int)pstConfig->enAuthMode);
    HTTP_CONFIG_STEP(iHandle, "HTTP_SessionCBDupTLS",
                     HTTP_SessionCBDupTLSAdapt(uiHandle, (uint32_t)pstConfig->enTlsMode, &pstConfig->stTls));
    HTTP_CONFIG_STEP(iHandle, "HTTP_SessionCBDupAuth",
                     HTTP_SessionCBDupAuthAdapt(uiHandle, (uint32_t)pstConfig->enAuthMode, &pstConfig->stAuth));
    stNew.Keep();
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

extern "C" uint32_t HTTPAPI_CreateMultiHandle(uint32_t uiCount, const uint32_t *pHandleList, void *pvWord1,
                                              void *pvWord2, uint32_t *puiMultiHandle)
{
    HTTP_LOG_ENTER();
    HTTP_RETURN_IF_NOT_RUNNING();
    if (pHandleList == NULL) {
        HTTP_LOG(0, "NULL == pHandleList !");
        return HTTP_ERR_PARAM;
    }
    uint32_t uiRet;
    HTTP_FORWARD(uiRet, HTTP_AllocMultiSessionCBAdapt(uiCount, pHandleList, pvWord1, pvWord2, puiMultiHandle),
                 "HTTP_AllocMultiSessionCB fail, ret: %u !", uiRet);
    HTTP_LOG_LEAVE();
    return uiRet;
}

extern "C" uint32_t HTTPAPI_MultiGetHandle(uint32_t uiMultiHandle, uint32_t *puiCount, uint32_t **ppuiHandles,
                                           void **ppvWord1, void **ppvWord2)
{
    uint32_t uiRet;
    HTTP_FORWARD(uiRet, HTTP_MultiSessionCBGetHandleAdapt(uiMultiHandle, puiCount, ppuiHandles, ppvWord1, ppvWord2),
                 "HTTP_MultiSessionCBGetHandle fail, multi handle: %u, ret: %u !", uiMultiHandle, uiRet);
    return uiRet;
}

// Uses the table check and not the availability check, so a handle whose request is still under
// way can be released as well.
extern "C" uint32_t HTTPAPI_ReleaseHandle(uint32_t uiHandle)
{
    HTTP_RETURN_IF_FAILED(http_CheckHandleInTable(uiHandle));
    HTTP_LOG(2, "release handle: %u", uiHandle);
    HTTP_FreeSessionCBAdapt(uiHandle);
    return HTTP_OK;
}

extern "C" uint32_t HTTPAPI_ReleaseMultiHandle(uint32_t uiMultiHandle)
{
    HTTP_RETURN_IF_FAILED(http_CheckHandleInTable(uiMultiHandle));
    HTTP_FreeMultiSessionCBAdapt(uiMultiHandle);
    return HTTP_OK;
}

// Must accept a busy handle, since that is the one worth cancelling; the availability check of the
// request setters would turn it away.
extern "C" uint32_t HTTPAPI_Cancel(uint32_t uiHandle)
{
    HTTP_RETURN_IF_NOT_RUNNING();
    uint32_t uiRet;
    HTTP_FORWARD_OR_RETURN(uiRet, HTTP_SessionCBCheckHandleValidAdapt(uiHandle),
                           "HTTP_SessionCBCheckHandleValid fail, handle:%u, enRet:%d", uiHandle, (int)uiRet);
    HTTP_FORWARD(uiRet, HTTP_SeesionCBCancelAdapt(uiHandle), "HTTP_SeesionCBCancel fail, handle: %u, ret: %u !",
                 uiHandle, uiRet);
    return uiRet;
}

extern "C" uint32_t HTTPAPI_RestoreToReuse(uint32_t uiHandle)
{
    uint32_t uiRet;
    HTTP_FORWARD(uiRet, HTTP_SessionCBRestoreToReuseAdapt(uiHandle),
                 "HTTP_SessionCBRestoreToReuse fail, handle: %u, ret: %u !", uiHandle, uiRet);
    return uiRet;
}

/* ---- the request ---- */

extern "C" uint32_t HTTPAPI_SetRequestLine(uint32_t uiHandle, const tagHTTP_S_REQUEST_LINE *pstRequestLine)
{
    HTTP_LOG_ENTER();
    HTTP_RETURN_IF_UNAVAILABLE(uiHandle);
    if (pstRequestLine == NULL || pstRequestLine->pcMethod == NULL || pstRequestLine->pcUrl == NULL) {
        HTTP_LOG(0, "(NULL == pstRequestLine) || (NULL == pstRequestLine->pcMethod) ||  "
                    "(NULL == pstRequestLine->pcUrl) !");
        return HTTP_ERR_PARAM;
    }
    // a refused method may hold line breaks: it does not go into the log
    uint32_t uiRet;
    // The log arguments are evaluated only after a failure, so http_HasLineBreak costs nothing on
    // the normal path.
    HTTP_FORWARD_OR_RETURN(uiRet, HTTP_SessionCBSetMethodAdapt(uiHandle, pstRequestLine->pcMethod),
                           "HTTP_SessionCBSetMethod fail; handle: %d, pstRequestLine->pcMethod: %s !", (int)uiHandle,
                           (http_HasLineBreak(pstRequestLine->pcMethod) != 0) ? "(refused)" : pstRequestLine->pcMethod);
    // Written out without the macro because the log text has to be prepared first. The method is
    // already stored by now, so after a refused URL the handle keeps the new method.
    uiRet = HTTP_SessionCBDupUrlAdapt(uiHandle, pstRequestLine->pcUrl);
    if (uiRet != HTTP_OK) {
        // Zero-filled, so the log call finds a terminated string even if nothing is written into
        // it.
        char acLogUrl[HTTPAPI_TRACE_URL_LEN] = {0};
        http_GetLogUrl(pstRequestLine->pcUrl, acLogUrl, sizeof(acLogUrl));
        HTTP_LOG(0, "HTTP_SessionCBDupUrl fail; handle: %d, pstRequestLine->pcUrl: %s !", (int)uiHandle, acLogUrl);
        return uiRet;
    }
    (void)HTTP_SetTraceInfoUrl(uiHandle, pstRequestLine->pcUrl);
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

extern "C" uint32_t HTTPAPI_AddHead(uint32_t uiHandle, const char *pcHeadType, const char *pcHeadValue)
{
    HTTP_LOG_ENTER();
    HTTP_RETURN_IF_UNAVAILABLE(uiHandle);
    if (pcHeadType == NULL) {
        HTTP_LOG(0, "NULL == pcHeadType !");
        return HTTP_ERR_PARAM;
    }
    if (pcHeadValue == NULL) {
        HTTP_LOG(0, "NULL == pcHeadValue !");
        return HTTP_ERR_PARAM;
    }
    // never the value: header values may carry credentials
    uint32_t uiRet;
    // The header name is logged only when it is a valid HTTP token. Anything else might hold line
    // breaks that would forge extra log lines.
    HTTP_FORWARD_OR_RETURN(uiRet, HTTP_SessionCBAddHeadAdapt(uiHandle, pcHeadType, pcHeadValue),
                           "HTTP_SessionCBAddHead fail, handle: %d, head type: %s, ret: %u !", (int)uiHandle,
                           (http_IsHttpToken(pcHeadType) != 0) ? pcHeadType : "(refused)", uiRet);
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

extern "C" uint32_t HTTPAPI_SetBody(uint32_t uiHandle, const tagHTTP_S_BODY *pstBody)
{
    HTTP_LOG_ENTER();
    HTTP_RETURN_IF_UNAVAILABLE(uiHandle);
    if (pstBody == NULL || pstBody->pcbody == NULL) {
        HTTP_LOG(0, "(NULL == pstBody) || (NULL == pstBody->pcbody) !");
        return HTTP_ERR_PARAM;
    }
    // An empty body counts as success and never reaches the engine, so a body set earlier on this
    // handle stays in place. A NULL pointer is refused above even when the length is 0.
    if (pstBody->ulBodyLen == 0) {
        HTTP_LOG(1, "0 == pstBody->ulBodyLen !");
        return HTTP_OK;
    }
    uint32_t uiRet;
    HTTP_FORWARD_OR_RETURN(uiRet, HTTP_SessionCBDupBodyAdapt(uiHandle, pstBody),
                           "HTTP_SessionCBDupBody fail, handle: %d !", (int)uiHandle);
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

extern "C" uint32_t HTTPAPI_ReqSynSend(uint32_t uiHandle, HttpRespData **ppstHttpRsp, char *pcLocalIp,
                                       uint32_t uiLocalIpSize, char *pcRemoteIp, uint32_t uiRemoteIpSize)
{
    HTTP_LOG_ENTER();
    // A caller that does not look at the result must never find an old
    // pointer here.
    if (ppstHttpRsp != NULL) {
        *ppstHttpRsp = NULL;
    }
    HTTP_RETURN_IF_UNAVAILABLE(uiHandle);
    if (ppstHttpRsp == NULL) {
        HTTP_LOG(0, "HTTP_NULL == ppstHttpRsp !");
        return HTTP_ERR_PARAM;
    }
    uint32_t uiRet;
    // The plain HTTP_FORWARD is used because a failure must not return before the clean-up below.
    HTTP_FORWARD(uiRet,
                 HTTP_SessionCBReqSynSendAdapt(uiHandle, ppstHttpRsp, pcLocalIp, uiLocalIpSize, pcRemoteIp,
                                               uiRemoteIpSize),
                 "HTTP_SessionCBReqSynSend fail, handle: %d, ret: %d !", (int)uiHandle, (int)uiRet);
    if (uiRet != HTTP_OK) {
        // The engine may have stored response data before it failed. It is freed here, so a caller
        // owns a response, and owes HTTPAPI_ReleaseSynRsp, only after HTTP_OK.
        HTTP_FreeSynSendRespDataAdapt(*ppstHttpRsp);
        *ppstHttpRsp = NULL;
        return uiRet;
    }
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

extern "C" uint32_t HTTPAPI_ReleaseSynRsp(HttpRespData *pstHttpRsp)
{
    if (pstHttpRsp == NULL) {
        HTTP_LOG(0, " NULL == pstHttpRsp !");
        return HTTP_ERR_PARAM;
    }
    HTTP_FreeSynSendRespDataAdapt(pstHttpRsp);
    return HTTP_OK;
}

extern "C" uint32_t HTTPAPI_ReqAsynSend(uint32_t uiHandle, httpRspNotifyFunc pfnRspNotify)
{
    HTTP_LOG_ENTER();
    HTTP_RETURN_IF_UNAVAILABLE(uiHandle);
    // Required because this call has no output parameter: the callback is the caller's one way
    // here to receive the response.
    if (pfnRspNotify == NULL) {
        HTTP_LOG(0, "httpRspNotifyFunc null !");
        return HTTP_ERR_PARAM;
    }
    uint32_t uiRet;
    HTTP_FORWARD_OR_RETURN(uiRet, HTTP_SessionCBReqAsynSendAdapt(uiHandle, pfnRspNotify),
                           "HTTP_SessionCBReqASynSend fail, handle: %d, ret: %d !", (int)uiHandle, (int)uiRet);
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

/* ---- file transfers ---- */

extern "C" uint32_t HTTPAPI_DownloadFile(uint32_t uiHandle, const char *pcPath, httpProgressNotify pfnProgress,
                                         httpRspNotifyFunc pfnRspNotify)
{
    HTTP_LOG_ENTER();
    HTTP_RETURN_IF_UNAVAILABLE(uiHandle);
    // Only the response callback is required. pfnProgress is handed on as it is, so a caller may
    // pass NULL without being refused at this level.
    if (pfnRspNotify == NULL) {
        HTTP_LOG(0, "NULL == httpRspNotifyFunc !");
        return HTTP_ERR_PARAM;
    }
    if (HTTP_FilePathExists(pcPath) == 0) {
        HTTP_LOG(0, "file path not exist !");
        return HTTP_ERR_FILE;
    }
    uint32_t uiRet;
    HTTP_FORWARD_OR_RETURN(uiRet, HTTP_SessionCBDownloadFileAdapt(uiHandle, pcPath, pfnProgress, pfnRspNotify),
                           "HTTP_SessionCBDownloadFile fail, handle: %d, pcPath: %s, ret: %d !", (int)uiHandle,
                           http_MaskPath(pcPath).c_str(), (int)uiRet);
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

extern "C" uint32_t HTTPAPI_UploadFile(uint32_t uiHandle, const char *pcPath, const char *pcFormKey,
                                       httpProgressNotify pfnProgress, httpRspNotifyFunc pfnRspNotify)
{
    HTTP_LOG_ENTER();
    // Returns from inside the macro. It tests the handle first, then the callback and then the
    // file, so a call with several mistakes reports the first of these.
    HTTP_RETURN_IF_BAD_UPLOAD(uiHandle, pcPath, pfnRspNotify);
    uint32_t uiRet;
    HTTP_FORWARD_OR_RETURN(uiRet, HTTP_SessionCBUploadFileAdapt(uiHandle, pcPath, pcFormKey, pfnProgress, pfnRspNotify),
                           "HTTP_SessionCBUploadFile fail, handle: %d, pcPath: %s, ret: %d", (int)uiHandle,
                           http_MaskPath(pcPath).c_str(), (int)uiRet);
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

extern "C" uint32_t HTTPAPI_UploadFilePart(uint32_t uiHandle, const char *pcPath,
                                           const tagHTTP_S_PART_INFO *pstPartInfo, httpProgressNotify pfnProgress,
                                           httpRspNotifyFunc pfnRspNotify)
{
    HTTP_LOG_ENTER();
    HTTP_RETURN_IF_BAD_UPLOAD(uiHandle, pcPath, pfnRspNotify);
    uint32_t uiRet;
    HTTP_FORWARD_OR_RETURN(uiRet,
                           HTTP_SessionCBUploadFilePartAdapt(uiHandle, pcPath, pstPartInfo, pfnProgress, pfnRspNotify),
                           "HTTP_SessionCBUploadFilePart fail, handle: %d, pcPath: %s, ret: %d", (int)uiHandle,
                           http_MaskPath(pcPath).c_str(), (int)uiRet);
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

extern "C" uint32_t HTTPAPI_GetFiletransInfo(uint32_t uiHandle, uint64_t *pullTotal, uint64_t *pullNow)
{
    // Makes no availability check, as progress is asked for while the handle is busy and that
    // check would refuse it.
    return HTTP_SessionCBGetFiletransInfoAdapt(uiHandle, pullTotal, pullNow);
}

/* ---- per-handle settings ---- */

extern "C" uint32_t HTTPAPI_SetFileMode(uint32_t uiHandle, const char *pcMode)
{
    HTTP_RETURN_IF_UNAVAILABLE(uiHandle);
    if (pcMode == NULL) {
        // the engine would keep the old mode and still answer 0
        HTTP_LOG(0, "NULL == pcMode, handle: %d !", (int)uiHandle);
        return HTTP_ERR_PARAM;
    }
    // The argument list is passed in its own parentheses, so the macro sees one argument and joins
    // it to the name to form the call. The name is also turned into text for the log.
    HTTP_RETURN_FORWARDED(uiHandle, HTTP_SessionCBSetFileModeAdapt, (uiHandle, pcMode));
}

extern "C" uint32_t HTTPAPI_SetDownloadMode(uint32_t uiHandle, uint32_t bKeepDownload)
{
    // Needs only a handle inside the table, so the mode can be changed while a transfer is under
    // way. The other settings in this group insist on a handle between requests.
    HTTP_RETURN_IF_FAILED(http_CheckHandleInTable(uiHandle));
    HTTP_RETURN_FORWARDED(uiHandle, HTTP_SessionCBSetDownloadModeAdapt, (uiHandle, bKeepDownload));
}

extern "C" uint32_t HTTPAPI_SetPartFileLength(uint32_t uiHandle, uint64_t ullLength)
{
    HTTP_RETURN_IF_UNAVAILABLE(uiHandle);
    HTTP_RETURN_FORWARDED(uiHandle, HTTP_SessionCBSetPartFileLengthAdapt, (uiHandle, ullLength));
}

extern "C" uint32_t HTTPAPI_SetPartDownloadInfo(uint32_t uiHandle, uint64_t ullStart, uint64_t ullEnd)
{
    HTTP_RETURN_IF_UNAVAILABLE(uiHandle);
    // Both ends go to the engine unchanged; neither their order nor their size is looked at here.
    HTTP_RETURN_FORWARDED(uiHandle, HTTP_SessionCBSetPartDownloadInfoAdapt, (uiHandle, ullStart, ullEnd));
}

extern "C" uint32_t HTTPAPI_SetCurlNotRepoint(uint32_t uiHandle, uint32_t bNotRepoint)
{
    HTTP_RETURN_IF_UNAVAILABLE(uiHandle);
    HTTP_RETURN_FORWARDED(uiHandle, HTTP_SessionCBSetCurlNotRepointAdapt, (uiHandle, bNotRepoint));
}

extern "C" uint32_t HTTPAPI_SetStartCurlLog(uint32_t uiHandle, uint32_t bCurlLog)
{
    HTTP_RETURN_IF_UNAVAILABLE(uiHandle);
    HTTP_RETURN_FORWARDED(uiHandle, HTTP_SessionCBStartCurlLogAdapt, (uiHandle, bCurlLog));
}

extern "C" uint32_t HTTPAPI_SetBeUseZymFile(uint32_t uiHandle, uint32_t bUseZymFile)
{
    HTTP_RETURN_IF_UNAVAILABLE(uiHandle);
    HTTP_RETURN_FORWARDED(uiHandle, HTTP_SessionCBSetBeUseZymFileAdapt, (uiHandle, bUseZymFile));
}

/* ---- trace records ---- */

extern "C" uint32_t HTTPAPI_GetTraceInfo(uint32_t uiHandle, HttpTraceInfo *pstTraceInfo)
{
    return HTTP_GetTraceInfo(uiHandle, pstTraceInfo);
}

/* ---- process-wide settings ---- */

extern "C" uint32_t HTTPAPI_RegisterVerifyCallback(httpVerifyFunc pfnVerify)
{
    // The process-wide settings belong to no handle and make no check of the engine state here, so
    // they are not tied to a successful HTTPAPI_Init at this level.
    return HTTP_RegisterVerifyCallbackAdapt(pfnVerify);
}

extern "C" uint32_t HTTPAPI_SetSystemTrustCAsAdapt(const char *const *ppazSystemTrustcas, int32_t iCount)
{
    return HTTP_SetSystemTrustCAsAdapt(ppazSystemTrustcas, iCount);
}

extern "C" uint32_t HTTPAPI_SetSystemVerify(uint32_t uiFlag)
{
    return HTTP_SetSystemVerifyAdapt(uiFlag);
}

extern "C" uint32_t HTTPAPI_setOfflineCipherList(const char *pcCipherList)
{
    return HTTP_setOfflineCipherListAdapt(pcCipherList);
}

// Returns nothing, so the caller cannot learn from this call whether the address was taken.
extern "C" void HTTPAPI_AddCrlCheckUrl(const char *pcUrl)
{
    HTTP_AddCrlCheckUrlAdapt(pcUrl);
}

/* ---- secure-file entry points ---- */

extern "C" void *HTTPAPI_FileFopen(const char *pcPath, const char *pcMode)
{
    // The secure-file calls use a file pointer of their own and no request handle. What is
    // returned here is opaque to the caller and has to go back through HTTPAPI_FileFclose.
    return HTTP_FileFopenAdapt(pcPath, pcMode);
}

extern "C" uint32_t HTTPAPI_FileFclose(void *pstFileHandle)
{
    return HTTP_FileFcloseAdapt(pstFileHandle);
}

extern "C" uint32_t HTTPAPI_FileFread(void *pvBuf, uint32_t uiSize, uint32_t uiCount, void *pstFileHandle)
{
    return HTTP_FileFreadAdapt(pvBuf, uiSize, uiCount, pstFileHandle);
}

extern "C" uint32_t HTTPAPI_FileFwrite(const void *pvBuf, uint32_t uiSize, uint32_t uiCount, void *pstFileHandle)
{
    return HTTP_FileFwriteAdapt(pvBuf, uiSize, uiCount, pstFileHandle);
}

extern "C" uint32_t HTTPAPI_FileFseek(void *pstFileHandle, int32_t iOffset, int32_t iOrigin)
{
    return HTTP_FileFseekAdapt(pstFileHandle, iOffset, iOrigin);
}

extern "C" uint32_t HTTPAPI_FileFstat(const char *pcPath, void *pvStat)
{
    return HTTP_FileFstatAdapt(pcPath, pvStat);
}

extern "C" uint32_t HTTPAPI_FileFgeterrno(void)
{
    return HTTP_FileFgeterrnoAdapt();
}

extern "C" uint32_t HTTPAPI_FileFtell(void *pstFileHandle)
{
    return HTTP_FileFtellAdapt(pstFileHandle);
}

extern "C" uint32_t HTTPAPI_FileFaccess(const char *pcPath, int32_t iMode)
{
    return HTTP_FileFaccessAdapt(pcPath, iMode);
}

extern "C" uint32_t HTTPAPI_CheckBeUseZymFile(void)
{
    return 0;
}
