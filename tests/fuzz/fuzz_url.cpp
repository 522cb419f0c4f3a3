// The URL parsers: the engine's split into scheme, host and path, the
// scheme length, the log form without user information and query, and the
// record interface's yom_http_parse_url.
#include "httpcommon.h"
#include "httpmanager.h"
#include "httptrans/yom_http.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string url(reinterpret_cast<const char *>(data), size);
    const char *pcUrl = url.c_str();

    const char *pcScheme = nullptr;
    const char *pcHost = nullptr;
    const char *pcPath = nullptr;
    if (HTTP_ParseUrl(pcUrl, &pcScheme, &pcHost, &pcPath) == 0) {
        // every pointer handed out lies inside the text
        const char *pcEnd = pcUrl + strlen(pcUrl);
        for (const char *pc : {pcScheme, pcHost, pcPath}) {
            if (pc != nullptr && (pc < pcUrl || pc > pcEnd)) {
                __builtin_trap();
            }
        }
    }
    if (http_UrlSchemeLen(pcUrl) > strlen(pcUrl)) {
        __builtin_trap();
    }

    char acLog[512];
    http_GetLogUrl(pcUrl, acLog, sizeof(acLog));
    if (memchr(acLog, '\0', sizeof(acLog)) == nullptr) {
        __builtin_trap();
    }
    char acTiny[8];
    http_GetLogUrl(pcUrl, acTiny, sizeof(acTiny));

    std::string strScheme, strHost, strRest;
    (void)yom_http_parse_url(pcUrl, &strScheme, &strHost, &strRest);
    (void)http_HasLineBreak(pcUrl);
    (void)http_IsHttpToken(pcUrl);
    (void)HTTP_IsIpV4Address(pcUrl);
    return 0;
}
