/* Exported helpers of the HTTP session engine and the records they take. */
#ifndef YOM_HTTP_ENGINE_H
#define YOM_HTTP_ENGINE_H

#include "httptrans/http_types.h"

/* Handle of a re-entrant mutex made by HTTP_MutexCreate; 0 is no mutex. */
typedef uintptr_t HTTP_MUTEX_HANDLE;

/* Response callback of an asynchronous request: handle, result code, the
 * response record (owned by the engine, emptied after the call) and the
 * handle's user data. A non-zero answer is only logged. */
typedef uint32_t (*httpRspNotifyFunc)(uint32_t uiHandle, uint32_t uiResult, HttpRespData *pstRspData,
                                      void *pvUserData);
/* Progress callback of a file transfer: handle, total bytes, bytes so far,
 * the handle's user data. */
typedef void (*httpProgressNotify)(uint32_t uiHandle, uint64_t ullTotal, uint64_t ullNow, void *pvUserData);
/* Callback of a download in parallel parts: multi handle, user data, state
 * (0 all parts done, 2 one more part done, 1 failure). */
typedef uint32_t (*httpMultiDownloadNotifyFunc)(uint32_t uiMultiHandle, void *pvUserData, uint32_t uiState);
/* Stored by HTTP_RegisterVerifyCallback; the engine never calls it. */
typedef int32_t (*httpVerifyFunc)(void *pvContext, void *pvUserData);

/* Proxy block of the handle configuration. */
typedef struct tagHTTP_S_HANDLE_PROXY {
    const char *pcHost;   /* NULL or empty: no proxy */
    uint32_t uiPort;
    uint32_t uiProxyFlag; /* 0 no credentials, 1..4 user and password, 5+ no proxy */
    const char *pcUser;   /* read only when uiProxyFlag is not 0 */
    const char *pcPwd;    /* plain password; read only when uiProxyFlag is not 0 */
} tagHTTP_S_HANDLE_PROXY;

/* Server authentication block of the handle configuration. */
typedef struct tagHTTP_S_HANDLE_AUTH {
    const char *pcUser;
    const char *pcPwd;
    const char *pcCnonce; /* NULL or empty: none */
} tagHTTP_S_HANDLE_AUTH;

/* A request body. */
typedef struct tagHTTP_S_BODY {
    const char *pcbody;
    uint32_t ulBodyLen;
} tagHTTP_S_BODY;

#if defined(__x86_64__)
YOM_STATIC_ASSERT(sizeof(tagHTTP_S_HANDLE_PROXY) == 32, "tagHTTP_S_HANDLE_PROXY layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_PROXY, uiPort) == 8, "tagHTTP_S_HANDLE_PROXY layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_PROXY, uiProxyFlag) == 12, "tagHTTP_S_HANDLE_PROXY layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_PROXY, pcUser) == 16, "tagHTTP_S_HANDLE_PROXY layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_PROXY, pcPwd) == 24, "tagHTTP_S_HANDLE_PROXY layout");
YOM_STATIC_ASSERT(sizeof(tagHTTP_S_HANDLE_AUTH) == 24, "tagHTTP_S_HANDLE_AUTH layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_AUTH, pcPwd) == 8, "tagHTTP_S_HANDLE_AUTH layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_AUTH, pcCnonce) == 16, "tagHTTP_S_HANDLE_AUTH layout");
YOM_STATIC_ASSERT(sizeof(tagHTTP_S_BODY) == 16, "tagHTTP_S_BODY layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_BODY, ulBodyLen) == 8, "tagHTTP_S_BODY layout");
#endif

/* Re-entrant mutexes: 0 when none could be made. Lock answers 17 and
 * unlock 18 for handle 0 or a failure. */
YOM_HTTP_API HTTP_MUTEX_HANDLE HTTP_MutexCreate(void);
YOM_HTTP_API void HTTP_MutexFree(HTTP_MUTEX_HANDLE hMutex);
YOM_HTTP_API uint32_t HTTP_MutexLock(HTTP_MUTEX_HANDLE hMutex);
YOM_HTTP_API uint32_t HTTP_MutexUnlock(HTTP_MUTEX_HANDLE hMutex);

/* The user data given when the handle was allocated; NULL for a handle
 * outside the table or while the engine is not started. */
YOM_HTTP_API void *HTTP_GetSessionCBUserInfo(uint32_t uiHandle);
/* Members of a multi handle; each output may be NULL. The member array stays
 * owned by the engine. 0; 4 outside the table, 8 without a table, 15 free. */
YOM_HTTP_API uint32_t HTTP_MultiSessionCBGetHandle(uint32_t uiMultiHandle, uint32_t *puiMemberNum,
                                                   uint32_t **ppuiMemberHandles, void **ppvNotify,
                                                   void **ppvUserData);
/* Stores the function (never called); 3 for NULL. */
YOM_HTTP_API uint32_t HTTP_RegisterVerifyCallback(httpVerifyFunc pfnVerify);
/* Copies of the trusted CA texts: an array of NUL-terminated texts, all
 * released by the caller with free(). 0; 3, 504 (table empty), 7. */
YOM_HTTP_API uint32_t HTTP_GetCACerts(char ***pppcCerts, uint32_t *puiCount);

/* Proxy of a handle; the password is kept only encrypted. 0; 3, 7, 15, and
 * 2 or 4 when the engine is not started or the handle is outside the table. */
YOM_HTTP_API uint32_t HTTP_SessionCBDupProxy(uint32_t uiHandle, const tagHTTP_S_HANDLE_PROXY *pstProxy);
/* Fixed address the handle connects to instead of the URL's host. */
YOM_HTTP_API uint32_t HTTP_SessionCBDupReverseProxy(uint32_t uiHandle, const char *pcIp, uint32_t uiPort);
/* Last reported total and transferred byte counts of a file transfer. */
YOM_HTTP_API uint32_t HTTP_SessionCBGetFiletransInfo(uint32_t uiHandle, uint64_t *pullTotal, uint64_t *pullNow);

/* Replaces the default cipher list of handles allocated from now on.
 * NULL or empty keeps the list (0); a list of 1024 bytes or more keeps it
 * and answers 3. */
YOM_HTTP_API uint32_t HTTPMGR_setOfflineCipherList(const char *pcCipherList);

#endif /* YOM_HTTP_ENGINE_H */
