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
    CurlGlobalGuard() { (void)curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlGlobalGuard() { curl_global_cleanup(); }
    CurlGlobalGuard(const CurlGlobalGuard &) = delete;
    CurlGlobalGuard &operator=(const CurlGlobalGuard &) = delete;
};

CurlGlobalGuard g_curlGlobalGuard;

}  // namespace

/* ---- WebSocket client, current adapter ---- */

/* ---- WebSocket client, older adapter ---- */
