/*
 * Running requests on session control blocks: the synchronous send on the
 * caller's thread, the asynchronous dispatch with one detached worker per
 * request, the endings of a request, the throttled progress of file
 * transfers and the per-handle file-transfer settings.
 */
#ifndef HTTPMANAGER_EXEC_H
#define HTTPMANAGER_EXEC_H

#include "httpmanager.h"
#include "httptrans/http_exec.h"

/* Synchronous send on the caller's thread. On 0, *ppstRsp is a response
 * record the caller releases with HTTP_FreeSynSendRespData; on any other
 * result it is NULL. The address buffers may be NULL (size 0). Results: 0;
 * 1 undecryptable proxy password; 2, 4; 5 block not between requests; 7;
 * 15 released (also when released during the transfer); the TLS set-up's
 * result; 100 + code for a refused header list; 128 cancelled or timed out;
 * 304; 100 + n. */
uint32_t HTTP_SessionCBReqSynSend(uint32_t uiHandle, HttpRespData **ppstRsp, char *pcLocalIp,
                                  uint32_t uiLocalIpSize, char *pcRemoteIp, uint32_t uiRemoteIpSize);
/* Ordinary asynchronous request; the outcome comes through pfnRspNotify on
 * the worker thread, with the session mutex held. */
uint32_t HTTP_SessionCBReqAsynSend(uint32_t uiHandle, httpRspNotifyFunc pfnRspNotify);
/* Mutex held, block in PROCEEDING: set-up of an ordinary asynchronous
 * request and start of its worker. */
uint32_t http_RequestAsynSendProFun(HttpSessionCB *pstCB);
/* The worker; its argument is the handle value itself (not a pointer into
 * the table, which the worker must not read before it holds the mutex). */
uint32_t http_ReqAsynSendThreadFun(void *pvHandle);
/* Mutex held, block RUNNING: performs the request and calls the caller. */
uint32_t http_ReqAsynSendExecFunc(HttpSessionCB *pstCB);
/* Called with the session mutex held once: performs without it. */
CURLcode http_CurlEasyPeform(CURL *pstCurl);
/* Mutex held: the ending of an asynchronous request after its callback. */
void http_SessionCBRestoreAfterAsynCallBack(HttpSessionCB *pstCB);
void http_PrintResponseData(uint32_t uiHandle, const HttpRespData *pstRspData);

/* ---- progress of file transfers ---- */

/* libcurl's progress callback of file transfers: aborts (1) a transfer that
 * must stop, otherwise reports through http_FileTransProgressReport. */
int http_FileTransProgressFun(void *pvSessionCB, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                              curl_off_t ulNow);
/* Mutex held: the throttled report of one progress call (no abort
 * decision); 1 when the caller's callback was called. */
uint32_t http_FileTransProgressReport(HttpSessionCB *pstCB, uint64_t ullDlTotal, uint64_t ullDlNow,
                                      uint64_t ullUlTotal, uint64_t ullUlNow);

/* ---- per-handle settings (each: 0; 2, 4, 15 as the exported ones) ---- */

uint32_t HTTP_SessionCBSetFileMode(uint32_t uiHandle, const char *pcMode);
uint32_t HTTP_SessionCBSetDownloadMode(uint32_t uiHandle, uint32_t bKeepDownload);
uint32_t HTTP_SessionCBSetPartFileLength(uint32_t uiHandle, uint64_t ullLength);
uint32_t HTTP_SessionCBSetPartDownloadInfo(uint32_t uiHandle, uint64_t ullStart, uint64_t ullEnd);
uint32_t HTTP_SessionCBSetCurlNotRepoint(uint32_t uiHandle, uint32_t bNotRepoint);
/* Also 3 for a method that is not an HTTP token, 6 while a request is
 * performed elsewhere on the handle, 7, 100 + code. */
uint32_t HTTP_SessionCBSetMethod(uint32_t uiHandle, const char *pcMethod);
uint32_t HTTP_SessionCBStartCurlLog(uint32_t uiHandle, uint32_t bCurlLog);

#endif /* HTTPMANAGER_EXEC_H */
