/* The JSON command service: the message layer starts the service thread,
 * imports request texts, exports response and notification texts and
 * releases them. Each entry point has a twin of the same behaviour (the
 * name in the comment). */
#ifndef YOM_HTTP_TRANS_SERVICE_H
#define YOM_HTTP_TRANS_SERVICE_H

#include "httptrans/http_types.h"

#ifdef __cplusplus
namespace Json {
class Value;
}
typedef Json::Value HttpTransJsonValue;
#else
#include <stdbool.h>
typedef struct HttpTransJsonValue HttpTransJsonValue;
#endif

/* Starts the service thread "yom_http" (making the service object when
 * there is none); 0 when it already runs, else the thread creation's
 * result. Twin: ServiceStartup. */
YOM_HTTP_API uint32_t HttpTransServiceStartup(void);
YOM_HTTP_API uint32_t ServiceStartup(void);
/* Stops the service thread and waits for it; the thread drops the service
 * object and every text still queued. Returns the join's result (an error
 * at once when no thread runs). Startup and shutdown never overlap.
 * Twin: ServiceShutDown. */
YOM_HTTP_API uint32_t HttpTransServiceShutDown(void);
YOM_HTTP_API uint32_t ServiceShutDown(void);
/* Idle poll interval of the service thread: 200 ms for a non-zero mode,
 * else 5 ms; returns it. Twin: SetRunMode. */
YOM_HTTP_API uint32_t HttpTrSetRunMode(uint32_t uiMode);
YOM_HTTP_API uint32_t SetRunMode(uint32_t uiMode);
/* Queues a copy of the request text (1..104857599 bytes) for the service
 * thread and wipes the caller's length bytes. Without a service object
 * nothing happens and the buffer is left as it is. One importing thread at
 * a time. Twin: RecvMsgImport. */
YOM_HTTP_API void HttpTransRecvMsgImport(const char *pcMsg, uint32_t uiLen);
YOM_HTTP_API void RecvMsgImport(const char *pcMsg, uint32_t uiLen);
/* Takes the next response or notification text; false when there is none
 * or no service object. One exporting thread at a time; release the text
 * with HttpTransFreeMsg. Twin: SendMsgExport. */
YOM_HTTP_API bool HttpTransSendMsgExport(char **ppcMsg);
YOM_HTTP_API bool SendMsgExport(char **ppcMsg);
/* Releases a text of HttpTransSendMsgExport or HttpTransCallCmd; NULL is
 * ignored. */
YOM_HTTP_API void HttpTransFreeMsg(char *pcMsg);
/* Runs one request text on the caller's thread (making the service object
 * when there is none, starting no thread); the answer is exported like
 * those of imported texts. Twin: ProcessRecvMsg. */
YOM_HTTP_API void HttpTransSendCmd(const char *pcMsg);
YOM_HTTP_API void ProcessRecvMsg(const char *pcMsg);
/* Starts the service when needed, runs the parsed request on the caller's
 * thread and returns its answer text (release with HttpTransFreeMsg), or
 * NULL when the request gets none. The request value is emptied. Calls on
 * several threads each get their own answer. Twin: SyncCmdCall. */
YOM_HTTP_API char *HttpTransCallCmd(HttpTransJsonValue *pstReq);
YOM_HTTP_API char *SyncCmdCall(HttpTransJsonValue *pstReq);

#endif /* YOM_HTTP_TRANS_SERVICE_H */
