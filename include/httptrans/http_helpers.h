/* Exported file, text and worker-thread helpers. */
#ifndef YOM_HTTP_HELPERS_H
#define YOM_HTTP_HELPERS_H

#include "httptrans/http_types.h"

/* 1 when the directory that would hold the file at this UTF-8 path exists. */
YOM_HTTP_API uint32_t HTTP_FilePathExists(const char *pcPath);
/* Heap copy released with free(); NULL for NULL or when memory runs out. */
YOM_HTTP_API char *HTTP_strdup(const char *pcStr);

/* Worker threads: the function takes one pointer and returns an exit code
 * nobody reads. A handle is 0 when no thread was started. */
typedef uintptr_t HTTP_THREAD_HANDLE;
typedef uint32_t (*HTTP_THREAD_FUNC)(void *pvArg);
YOM_HTTP_API HTTP_THREAD_HANDLE HTTP_ThreadCreate(HTTP_THREAD_FUNC pfnThread, void *pvArg);
/* Detaches the thread and sets *phThread to 0; nothing for NULL or 0. */
YOM_HTTP_API void HTTP_ThreadCloseHandle(HTTP_THREAD_HANDLE *phThread);

#endif /* YOM_HTTP_HELPERS_H */
