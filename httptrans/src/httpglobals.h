/*
 * The library's process-wide objects that need construction at load; they
 * are defined together in httpglobals.cpp so that their order is fixed.
 */
#ifndef HTTPGLOBALS_H
#define HTTPGLOBALS_H

#include "httptrans/httpapi.h"

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

/* Hosts registered for a CRL check on their first verified transfer only
 * (lower case) -> already checked. Guarded by g_crlCheckUrlMutex. */
extern std::map<std::string, bool> g_crlCheckUrlMap;
extern std::mutex g_crlCheckUrlMutex;

/* Trace record of each handle that HTTPAPI_CreateHandle made; records are
 * replaced, never removed. Guarded by g_httpTraceInfoMutex. */
extern std::map<uint32_t, HttpTraceInfo> g_httpTraceInfoMap;
extern std::recursive_mutex g_httpTraceInfoMutex;

/* CRL chain state: each level's download flag under its level's mutex; the
 * read flags (file name -> 1 read and valid) and the cached update times of
 * each file under g_crlTimeMutex. */
typedef struct {
    uint64_t ullLastUpdate; /* seconds since 1970, 0 not read yet */
    uint64_t ullNextUpdate;
} HttpCrlTime;
extern std::recursive_mutex g_crlDownloadMutex[2];
extern std::unordered_map<std::string, int> g_crlReadFlagMap;
extern std::unordered_map<std::string, HttpCrlTime> g_crlTimeMap;
extern std::recursive_mutex g_crlTimeMutex;

#endif /* HTTPGLOBALS_H */
