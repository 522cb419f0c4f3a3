/*
 * The library's process-wide objects, in one translation unit so that their
 * construction order is the order written here; destruction runs in reverse.
 */
#include <curl/curl.h>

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
