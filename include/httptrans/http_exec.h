/* Exported per-handle settings of the HTTP engine and the restore of a handle
 * for its next request. */
#ifndef YOM_HTTP_EXEC_H
#define YOM_HTTP_EXEC_H

#include "httptrans/http_types.h"

#ifndef YOM_HTTP_NAME_VALUE_DEFINED
#define YOM_HTTP_NAME_VALUE_DEFINED
/* A name-value pair given by reference (extra headers, multipart fields). */
typedef struct tagHTTP_S_NAME_VALUE {
    char *name;
    char *value;
} tagHTTP_S_NAME_VALUE;
#if defined(__x86_64__)
YOM_STATIC_ASSERT(sizeof(tagHTTP_S_NAME_VALUE) == 16, "tagHTTP_S_NAME_VALUE layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_NAME_VALUE, value) == 8, "tagHTTP_S_NAME_VALUE layout");
#endif
#endif

/* Each answers 0; 2 while the engine is not started, 4 for a handle outside
 * the table, 15 for a released handle. */

/* File access of the handle through the secure-file entry points. */
YOM_HTTP_API uint32_t HTTP_SessionCBSetBeUseZymFile(uint32_t uiHandle, uint32_t bUseZymFile);
/* One extra multipart field of a form upload; NULL texts stay NULL. */
YOM_HTTP_API uint32_t HTTP_SessionCBSetMultiPart(uint32_t uiHandle, const char *pcName, const char *pcContents);
/* Replaces the extra multipart fields; a NULL array or a count of 0 clears
 * them. 7 when the new array cannot be made (the old pairs are gone then). */
YOM_HTTP_API uint32_t HTTP_SessionCBSetFormOptions(uint32_t uiHandle, const tagHTTP_S_NAME_VALUE *pstOptions,
                                                   uint32_t uiCount);
/* Stored QoS (DSCP) value; no transfer reads it. */
YOM_HTTP_API uint32_t HTTP_SessionCBSetQos(uint32_t uiHandle, uint32_t uiQos);
/* Prepares the handle for its next request: the request's method, headers,
 * file settings and response are dropped and the easy handle is reset; host,
 * proxy, TLS, authentication, time-outs and body copy stay. Allowed between
 * requests and from inside the handle's own response callback (where the
 * callback may then send the next request); 6 while a request is being
 * started or performed elsewhere, or after a release of a busy handle. */
YOM_HTTP_API uint32_t HTTP_SessionCBRestoreToReuse(uint32_t uiHandle);

#endif /* YOM_HTTP_EXEC_H */
