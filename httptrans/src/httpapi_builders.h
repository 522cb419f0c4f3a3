/*
 * Handle builders of the record interface: a request record and its
 * connection block become a handle configuration and a prepared handle of
 * the handle interface. Shared by the sends, the file transfers and the
 * remote-information call.
 */
#ifndef HTTPAPI_BUILDERS_H
#define HTTPAPI_BUILDERS_H

#include "httptrans/httpapi.h"
#include "httptrans/yom_http.h" /* the records, YOM_HTTP_INVALID_HANDLE */

/* The one-line URL log each request call writes first: TLS mode, masked
 * proxy address, and the URL's scheme and host only. */
void yom_http_printf_url_info(const char *pcUrl, const tagHTTP_S_CONFIG_PARAM *pstConfig);

/* False (logged) when a fixed text field of the request head or of the
 * records it and the connection block point at holds no NUL: url, request
 * id, auth user and password, proxy host, user and password, TLS paths and
 * key password. */
bool http_ReqFieldsTerminated(const tagHTTP_S_REQ_PARAM *pstReq, const tagHTTP_S_CONFIG_PARAM *pstConfig);

/* Time limits, TLS and proxy of the handle configuration. The configuration
 * only points into the records. Answers true when the URL is https and has
 * no TLS record: the handle must then verify against the system trust
 * store (http_CreateHandleEx applies it). */
bool http_SetConfigParams(const tagHTTP_S_CONFIG_PARAM *pstConfig, const char *pcUrl,
                          tagHTTP_S_HANDLE_CONFIG *pstHandleConfig);

/* A new handle for the request head: connection settings, server
 * authentication, multipart field, form options, request id, request line,
 * headers, "Authorization" and body. keepRequestId 0 writes the handle's
 * request id back into the head. *puiHandle is written only on success.
 * Any failure after the handle was made releases it again. */
uint32_t http_CreateHandleEx(tagHTTP_S_REQ_PARAM *pstReq, const tagHTTP_S_CONFIG_PARAM *pstConfig,
                             const tagHTTP_S_NAME_VALUE *pstMultiPart, void *pvUserData,
                             const tagHTTP_S_NAME_VALUE *pstFormOptions, uint32_t uiFormOptionNum,
                             uint32_t *puiHandle, uint32_t uiKeepRequestId);
uint32_t http_CreateHandle(tagHTTP_S_REQ_PARAM *pstReq, const tagHTTP_S_CONFIG_PARAM *pstConfig,
                           const tagHTTP_S_NAME_VALUE *pstMultiPart, void *pvUserData,
                           const tagHTTP_S_NAME_VALUE *pstFormOptions, uint32_t uiFormOptionNum,
                           uint32_t *puiHandle);
/* Prepares an existing handle for another request: the connection settings
 * of the head and its block as a new handle would get them (TLS record,
 * server authentication, proxy; 3 when they cannot be taken), then request
 * line, every header entry, "Authorization" and body. Any failure releases
 * the handle. */
uint32_t http_ReuseHandle(tagHTTP_S_REQ_PARAM *pstReq, const tagHTTP_S_CONFIG_PARAM *pstConfig,
                          const tagHTTP_S_NAME_VALUE *pstMultiPart, void *pvIgnored, uint32_t uiHandle);

/* File-transfer settings of a download: keep flag, present length, and a
 * byte window (an open one from the present length for a resume; begin and
 * end both 0: none). Stops at the first refusal. */
uint32_t http_SetDownloadParam(uint32_t uiHandle, uint32_t bKeepDownload, uint64_t ullPresentLength,
                               uint64_t ullBegin, uint64_t ullEnd);

#endif /* HTTPAPI_BUILDERS_H */
