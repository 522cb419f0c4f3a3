/*
 * The library's process-wide objects, in one translation unit so that their
 * construction order is the order written here; destruction runs in reverse.
 */
#include "httpglobals.h"

#include <curl/curl.h>

std::map<std::string, bool> g_crlCheckUrlMap;
std::mutex g_crlCheckUrlMutex;

// Trace records of the handles, built before libcurl's global state and so
// destroyed after it.
std::map<uint32_t, HttpTraceInfo> g_httpTraceInfoMap;
std::recursive_mutex g_httpTraceInfoMutex;

std::recursive_mutex g_crlDownloadMutex[2];
std::unordered_map<std::string, int> g_crlReadFlagMap;
std::unordered_map<std::string, HttpCrlTime> g_crlTimeMap;
std::recursive_mutex g_crlTimeMutex;

namespace {

// Brackets the library's life with libcurl's global set-up; nothing else in
// the library initialises libcurl globally.
class CurlGlobalGuard {
public:
    // Runs while the library's globals are being constructed, so code in this library can rely on
    // it once loading has finished.
    CurlGlobalGuard() { (void)curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlGlobalGuard() { curl_global_cleanup(); }
    // A copy would run curl_global_cleanup a second time for a single curl_global_init.
    CurlGlobalGuard(const CurlGlobalGuard &) = delete;
    CurlGlobalGuard &operator=(const CurlGlobalGuard &) = delete;
};

// The position matters: the objects above are built earlier and still exist while
// curl_global_cleanup runs, whereas objects with destructors further down are destroyed before it.
// Anything that cleanup may still touch belongs above.
CurlGlobalGuard g_curlGlobalGuard;

}  // namespace

/* ---- WebSocket client, current adapter ---- */

#include "websocket_adapt_internal.h"

tagWS_TYPE_INFO g_wsTypeInfo[WS_TYPE_COUNT];
// 0xFFFFFFFF lies outside the WS_TYPE_COUNT arrays, so the value has to be checked before it
// serves as an index.
std::atomic<uint32_t> g_creatingWssType{0xFFFFFFFFu};
// The all-null second entry ends the list for libwebsockets; a further protocol goes before it and
// needs a larger array.
lws_protocols g_astProtocols[2] = {
    {WS_PROTOCOL_NAME, callback_yom_service, WS_PROTOCOL_USER_SIZE, WS_PROTOCOL_RX_BUFFER, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};
const uint32_t g_uiSleepInterval = WS_SLEEP_INTERVAL_MS;
const char g_blockCheckName[WS_TYPE_COUNT][32] = {"lws_service_mng", "lws_service_ctrl"};
std::atomic<int32_t> g_wsBlockCallCount{0};
unsigned int WebsocketAdapt::m_timerTime = 20000;
uint64_t WebsocketAdapt::m_blockTs = 10000;
// The entries hold the addresses of m_blockTs and of the shared counter, so a later change of
// m_blockTs is seen through both.
WsBlockTimer g_blockTimer[WS_TYPE_COUNT] = {
    {g_blockCheckName[0], 0, LwsServiceBlockedCallback, 0, &WebsocketAdapt::m_blockTs, &g_wsBlockCallCount},
    {g_blockCheckName[1], 1, LwsServiceBlockedCallback, 1, &WebsocketAdapt::m_blockTs, &g_wsBlockCallCount},
};
std::atomic<YomWsLogFn> g_wsLogFn{nullptr};
WsLogSinkAddrs g_wsLogAddrs;

/* ---- WebSocket client, older adapter ---- */

#include "websocket_adapt_old_internal.h"

std::map<int32_t, WebsocketAdaptOld> g_wsAdaptConfigMap_old;
tagWS_LINK_INFO g_wsLinkTable_old[WS_OLD_LINK_SLOTS];
WsMutex g_wsMutex_old;
WsMsgList g_pendingMsgList_old[WS_TYPE_COUNT];
std::map<int32_t, uint32_t> g_lastClosedLinkMap_old;
std::set<int32_t> g_proxyRefused_old;
lws_context *g_stContext = nullptr;
std::atomic<uint32_t> g_bForceExit[WS_TYPE_COUNT] = {{0}, {0}};
std::atomic<KWOS_THREAD_T> g_wsThread_old[WS_TYPE_COUNT] = {{0}, {0}};
std::atomic<KWOS_THREAD_T> g_serviceThread_old{0};
KWOS_THREAD_T g_loopJoin_old = 0;
std::atomic<uint32_t> g_logHeld_old[WS_TYPE_COUNT] = {{0}, {0}};
std::atomic<uint32_t> g_creatingWssType_old{0xFFFFFFFFu};
// The null entry ends this list too; the callback is the older adapter's.
lws_protocols g_astProtocols_old[2] = {
    {WS_PROTOCOL_NAME, callback_yom_service_old, WS_PROTOCOL_USER_SIZE, WS_PROTOCOL_RX_BUFFER, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};
SSL_CTX *g_pstSslContext_old[WS_TYPE_COUNT] = {nullptr, nullptr};
SSL_CTX *g_pstOwnSslContext_old[WS_TYPE_COUNT] = {nullptr, nullptr};
std::atomic<int32_t> g_blockCallCount_old{0};
unsigned int WebsocketAdaptOld::m_timerTime = 20000;
uint64_t WebsocketAdaptOld::m_blockTs = 10000;
// One timer instead of one per type. It points to the older adapter's own m_blockTs and counter,
// which keeps the two adapters' settings apart.
WsBlockTimer g_blockTimer_old{"lws_service", -1, LwsServiceBlockedCallback_old, 0, &WebsocketAdaptOld::m_blockTs,
                              &g_blockCallCount_old};
std::atomic<YomWsLogFn> g_wsLogFn_old{nullptr};
WsLogSinkAddrs g_wsLogAddrs_old;
