/* The handle interface HTTPAPI_*: engine start and stop, handles made from a
 * handle configuration, request line, headers, body, synchronous and
 * asynchronous sends, file transfers, per-handle settings, trace records and
 * the secure-file entry points. Every function answers an unsigned result
 * code (0 success) unless its comment says otherwise. */
#ifndef YOM_HTTPAPI_H
#define YOM_HTTPAPI_H

#include "httptrans/http_types.h"
#include "httptrans/http_engine.h"
#include "httptrans/http_tls.h"
#include "httptrans/http_exec.h" /* tagHTTP_S_NAME_VALUE */
#include "httptrans/http_file.h" /* tagHTTP_S_PART_INFO, HTTP_SessionCBDownloadFile */

/* Limits of HTTPAPI_Init. */
#define HTTPAPI_MIN_HANDLE_NUM 1u
#define HTTPAPI_MAX_HANDLE_NUM 500u
#define HTTPAPI_REQUEST_ID_LEN 33   /* 32 characters and the NUL */
#define HTTPAPI_TRACE_URL_LEN 512
#define HTTPAPI_MAX_DSCP 63u

/* Argument of HTTPAPI_Init; only uiHandleNum is read (zero the rest). */
typedef struct tagHTTP_S_INIT_PARAM {
    uint32_t uiReserved1;
    uint32_t uiReserved2;
    uint32_t uiReserved3;
    uint32_t uiHandleNum; /* session control blocks, 1 to 500 */
    uint32_t uiReserved4;
    uint32_t uiReserved5;
} tagHTTP_S_INIT_PARAM;

/* Handle configuration of HTTPAPI_CreateHandle and
 * HTTPAPI_CreateHandleByHandle. Texts are copied; the record may be wiped
 * once the call returns. */
typedef struct tagHTTP_S_HANDLE_CONFIG {
    const char *pcHost;               /* host for URLs without one; NULL: none */
    uint32_t uiPort;
    tagHTTP_S_HANDLE_PROXY stProxy;   /* applied when uiProxyFlag is 4 or less */
    const char *pcReverseProxyIp;     /* NULL: none; "" is refused */
    uint32_t uiReverseProxyPort;
    int32_t enTlsMode;                /* 0..4 (HTTP_TLS_MODE_*); others refused with 9 */
    tagHTTP_S_HANDLE_TLS stTls;
    int32_t enAuthMode;               /* 0..4; others refused with 29 */
    tagHTTP_S_HANDLE_AUTH stAuth;     /* user and password needed when the mode is not 0 */
    uint32_t uiTimeOut;               /* total time-out, seconds */
    uint32_t uiTryConnectTimeout;     /* connect time-out, seconds */
    uint32_t uiLowSpeedLimit;         /* bytes per second */
    uint32_t uiLowSpeedTime;          /* seconds */
    uint32_t uiDscp;                  /* 0..63 */
    const char *pcMultiPartName;      /* one extra multipart field, with the next one */
    const char *pcMultiPartContents;
    char acRequestId[HTTPAPI_REQUEST_ID_LEN]; /* "": HTTPAPI_CreateHandle writes 32 random characters here */
    const tagHTTP_S_NAME_VALUE *pstFormOptions; /* extra form pairs of a form upload */
    uint32_t uiFormOptionCount;
} tagHTTP_S_HANDLE_CONFIG;

/* Request line: any HTTP token as method, and the URL. */
typedef struct tagHTTP_S_REQUEST_LINE {
    const char *pcMethod;
    const char *pcUrl;
} tagHTTP_S_REQUEST_LINE;

/* Trace record of a handle: its request id and its last request URL. */
typedef struct tagHttpTraceInfo {
    char acRequestId[HTTPAPI_REQUEST_ID_LEN];
    char acUrl[HTTPAPI_TRACE_URL_LEN];
} HttpTraceInfo;

#if defined(__x86_64__)
YOM_STATIC_ASSERT(sizeof(tagHTTP_S_INIT_PARAM) == 24, "tagHTTP_S_INIT_PARAM layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_INIT_PARAM, uiHandleNum) == 12, "tagHTTP_S_INIT_PARAM layout");
YOM_STATIC_ASSERT(sizeof(tagHTTP_S_HANDLE_CONFIG) == 256, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_CONFIG, uiPort) == 8, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_CONFIG, stProxy) == 16, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_CONFIG, pcReverseProxyIp) == 48, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_CONFIG, uiReverseProxyPort) == 56, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_CONFIG, enTlsMode) == 60, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_CONFIG, stTls) == 64, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_CONFIG, enAuthMode) == 128, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_CONFIG, stAuth) == 136, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_CONFIG, uiTimeOut) == 160, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_CONFIG, uiTryConnectTimeout) == 164, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_CONFIG, uiLowSpeedLimit) == 168, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_CONFIG, uiLowSpeedTime) == 172, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_CONFIG, uiDscp) == 176, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_CONFIG, pcMultiPartName) == 184, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_CONFIG, pcMultiPartContents) == 192, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_CONFIG, acRequestId) == 200, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_CONFIG, pstFormOptions) == 240, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_CONFIG, uiFormOptionCount) == 248, "tagHTTP_S_HANDLE_CONFIG layout");
YOM_STATIC_ASSERT(sizeof(tagHTTP_S_REQUEST_LINE) == 16, "tagHTTP_S_REQUEST_LINE layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_REQUEST_LINE, pcUrl) == 8, "tagHTTP_S_REQUEST_LINE layout");
YOM_STATIC_ASSERT(sizeof(HttpTraceInfo) == 545, "HttpTraceInfo layout");
YOM_STATIC_ASSERT(offsetof(HttpTraceInfo, acUrl) == 33, "HttpTraceInfo layout");
#endif

/* ---- life cycle ---- */

/* Reference-counted start: the first call starts the engine with
 * uiHandleNum blocks (1 to 500, else 3); later calls only count. 3 for NULL,
 * 1 while a stop is still finishing. Callers serialise Init, UnInit and
 * ForcedUnInit among themselves. */
YOM_HTTP_API uint32_t HTTPAPI_Init(const tagHTTP_S_INIT_PARAM *pstInitParam);
/* Lowers the count; the last one stops the engine (running requests finish
 * first, see HTTPAPI_Init's 1). Always 0. */
YOM_HTTP_API uint32_t HTTPAPI_UnInit(void);
/* Stops the engine at once whatever the count; the count becomes 0. 0. */
YOM_HTTP_API uint32_t HTTPAPI_ForcedUnInit(void);

/* ---- handles ---- */

/* Allocates a handle and applies the configuration; the request id (given
 * or drawn) goes out in "X-Request-ID" and "traceId". *puiHandle is written
 * only on success. 2, 3, 8, 9, 29, and the results of the set-up steps; a
 * failed set-up releases the handle again. */
YOM_HTTP_API uint32_t HTTPAPI_CreateHandle(tagHTTP_S_HANDLE_CONFIG *pstHttpHandleConfig, void *pvUserData,
                                           uint32_t *puiHandle);
/* Allocates the given handle number with host, TLS and authentication only
 * (no request id, headers, proxy or trace record). */
YOM_HTTP_API uint32_t HTTPAPI_CreateHandleByHandle(const tagHTTP_S_HANDLE_CONFIG *pstHttpHandleConfig,
                                                   void *pvUserData, uint32_t uiHandle);
/* Groups handles under a multi handle; the two caller words are kept. */
YOM_HTTP_API uint32_t HTTPAPI_CreateMultiHandle(uint32_t uiCount, const uint32_t *pHandleList, void *pvWord1,
                                                void *pvWord2, uint32_t *puiMultiHandle);
/* Members of a multi handle; the array stays owned by the engine. */
YOM_HTTP_API uint32_t HTTPAPI_MultiGetHandle(uint32_t uiMultiHandle, uint32_t *puiCount, uint32_t **ppuiHandles,
                                             void **ppvWord1, void **ppvWord2);
/* 0 also for a released or busy handle (a busy one is freed when its request
 * ends); 2, 4. */
YOM_HTTP_API uint32_t HTTPAPI_ReleaseHandle(uint32_t uiHandle);
YOM_HTTP_API uint32_t HTTPAPI_ReleaseMultiHandle(uint32_t uiMultiHandle);
/* Ends the handle's running transfer; allowed while it runs. */
YOM_HTTP_API uint32_t HTTPAPI_Cancel(uint32_t uiHandle);
YOM_HTTP_API uint32_t HTTPAPI_RestoreToReuse(uint32_t uiHandle);

/* The calls below that take a handle answer 2 before initialisation, 4 for
 * a handle outside the table and 5 for one that is not between requests
 * (a released one included). */

/* ---- the request ---- */

YOM_HTTP_API uint32_t HTTPAPI_SetRequestLine(uint32_t uiHandle, const tagHTTP_S_REQUEST_LINE *pstRequestLine);
/* 3 for a name that is not an HTTP token or CR/LF in the value. */
YOM_HTTP_API uint32_t HTTPAPI_AddHead(uint32_t uiHandle, const char *pcHeadType, const char *pcHeadValue);
/* A body of length 0 sets nothing and answers 0. */
YOM_HTTP_API uint32_t HTTPAPI_SetBody(uint32_t uiHandle, const tagHTTP_S_BODY *pstBody);
/* Synchronous send. *ppstHttpRsp is NULL unless the result is 0; then the
 * caller releases the record with HTTPAPI_ReleaseSynRsp. The address
 * buffers may be NULL with size 0. */
YOM_HTTP_API uint32_t HTTPAPI_ReqSynSend(uint32_t uiHandle, HttpRespData **ppstHttpRsp, char *pcLocalIp,
                                         uint32_t uiLocalIpSize, char *pcRemoteIp, uint32_t uiRemoteIpSize);
YOM_HTTP_API uint32_t HTTPAPI_ReleaseSynRsp(HttpRespData *pstHttpRsp);
/* Asynchronous send; the callback runs on a worker thread. */
YOM_HTTP_API uint32_t HTTPAPI_ReqAsynSend(uint32_t uiHandle, httpRspNotifyFunc pfnRspNotify);

/* ---- file transfers (asynchronous) ---- */

/* 14 when the directory of the path is missing. */
YOM_HTTP_API uint32_t HTTPAPI_DownloadFile(uint32_t uiHandle, const char *pcPath, httpProgressNotify pfnProgress,
                                           httpRspNotifyFunc pfnRspNotify);
/* The request line's method chooses: "PUT" sends the file as the raw
 * body, "POST" as the part named pcFormKey of a multipart form. 14 when
 * the file is missing. */
YOM_HTTP_API uint32_t HTTPAPI_UploadFile(uint32_t uiHandle, const char *pcPath, const char *pcFormKey,
                                         httpProgressNotify pfnProgress, httpRspNotifyFunc pfnRspNotify);
YOM_HTTP_API uint32_t HTTPAPI_UploadFilePart(uint32_t uiHandle, const char *pcPath,
                                             const tagHTTP_S_PART_INFO *pstPartInfo, httpProgressNotify pfnProgress,
                                             httpRspNotifyFunc pfnRspNotify);
YOM_HTTP_API uint32_t HTTPAPI_GetFiletransInfo(uint32_t uiHandle, uint64_t *pullTotal, uint64_t *pullNow);

/* ---- per-handle settings ---- */

YOM_HTTP_API uint32_t HTTPAPI_SetFileMode(uint32_t uiHandle, const char *pcMode);
/* Also allowed while the handle's transfer runs. */
YOM_HTTP_API uint32_t HTTPAPI_SetDownloadMode(uint32_t uiHandle, uint32_t bKeepDownload);
YOM_HTTP_API uint32_t HTTPAPI_SetPartFileLength(uint32_t uiHandle, uint64_t ullLength);
YOM_HTTP_API uint32_t HTTPAPI_SetPartDownloadInfo(uint32_t uiHandle, uint64_t ullStart, uint64_t ullEnd);
YOM_HTTP_API uint32_t HTTPAPI_SetCurlNotRepoint(uint32_t uiHandle, uint32_t bNotRepoint);
YOM_HTTP_API uint32_t HTTPAPI_SetStartCurlLog(uint32_t uiHandle, uint32_t bCurlLog);
YOM_HTTP_API uint32_t HTTPAPI_SetBeUseZymFile(uint32_t uiHandle, uint32_t bUseZymFile);

/* ---- trace records ---- */

/* The handle's request id and last URL; a released handle keeps its record
 * until the number is handed out again. 3 for NULL, 4 without a record. */
YOM_HTTP_API uint32_t HTTPAPI_GetTraceInfo(uint32_t uiHandle, HttpTraceInfo *pstTraceInfo);

/* ---- process-wide settings, passed on unchecked ---- */

YOM_HTTP_API uint32_t HTTPAPI_RegisterVerifyCallback(httpVerifyFunc pfnVerify);
YOM_HTTP_API uint32_t HTTPAPI_SetSystemTrustCAsAdapt(const char *const *ppazSystemTrustcas, int32_t iCount);
YOM_HTTP_API uint32_t HTTPAPI_SetSystemVerify(uint32_t uiFlag);
YOM_HTTP_API uint32_t HTTPAPI_setOfflineCipherList(const char *pcCipherList);
/* Registers the URL's host for the CRL check (no effect yet). */
YOM_HTTP_API void HTTPAPI_AddCrlCheckUrl(const char *pcUrl);

/* ---- secure-file entry points ----
 * File access of a handle in secure-file mode. This build has no secure
 * file store: opening yields no file and every other operation fails (1;
 * closing NULL answers 3). HTTPAPI_CheckBeUseZymFile answers 0. */

YOM_HTTP_API void *HTTPAPI_FileFopen(const char *pcPath, const char *pcMode);
YOM_HTTP_API uint32_t HTTPAPI_FileFclose(void *pstFileHandle);
YOM_HTTP_API uint32_t HTTPAPI_FileFread(void *pvBuf, uint32_t uiSize, uint32_t uiCount, void *pstFileHandle);
YOM_HTTP_API uint32_t HTTPAPI_FileFwrite(const void *pvBuf, uint32_t uiSize, uint32_t uiCount, void *pstFileHandle);
YOM_HTTP_API uint32_t HTTPAPI_FileFseek(void *pstFileHandle, int32_t iOffset, int32_t iOrigin);
YOM_HTTP_API uint32_t HTTPAPI_FileFstat(const char *pcPath, void *pvStat);
YOM_HTTP_API uint32_t HTTPAPI_FileFgeterrno(void);
YOM_HTTP_API uint32_t HTTPAPI_FileFtell(void *pstFileHandle);
YOM_HTTP_API uint32_t HTTPAPI_FileFaccess(const char *pcPath, int32_t iMode);
YOM_HTTP_API uint32_t HTTPAPI_CheckBeUseZymFile(void);

/* The adapters behind the secure-file entry points, with the same
 * arguments and results. */
YOM_HTTP_API void *HTTP_FileFopenAdapt(const char *pcPath, const char *pcMode);
YOM_HTTP_API uint32_t HTTP_FileFcloseAdapt(void *pstFileHandle);
YOM_HTTP_API uint32_t HTTP_FileFreadAdapt(void *pvBuf, uint32_t uiSize, uint32_t uiCount, void *pstFileHandle);
YOM_HTTP_API uint32_t HTTP_FileFwriteAdapt(const void *pvBuf, uint32_t uiSize, uint32_t uiCount,
                                           void *pstFileHandle);
YOM_HTTP_API uint32_t HTTP_FileFseekAdapt(void *pstFileHandle, int32_t iOffset, int32_t iOrigin);
YOM_HTTP_API uint32_t HTTP_FileFstatAdapt(const char *pcPath, void *pvStat);
YOM_HTTP_API uint32_t HTTP_FileFgeterrnoAdapt(void);
YOM_HTTP_API uint32_t HTTP_FileFtellAdapt(void *pstFileHandle);
YOM_HTTP_API uint32_t HTTP_FileFaccessAdapt(const char *pcPath, int32_t iMode);

/* Engine forwarders that are exported as well. */
YOM_HTTP_API uint32_t HTTP_SessionCBDownloadFileAdapt(uint32_t uiHandle, const char *pcPath,
                                                      httpProgressNotify pfnProgress,
                                                      httpRspNotifyFunc pfnRspNotify);
YOM_HTTP_API uint32_t HTTP_SessionCBSetBeUseZymFileAdapt(uint32_t uiHandle, uint32_t bUseZymFile);
YOM_HTTP_API uint32_t HTTP_setOfflineCipherListAdapt(const char *pcCipherList);

#endif /* YOM_HTTPAPI_H */
