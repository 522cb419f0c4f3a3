/* The record interface yom_http_*: one request record in, one call, result
 * codes, response fields and callbacks out. Every function answers an
 * unsigned result code (0 success) unless its comment says otherwise.
 *
 * A record is read only during the call that receives it; callbacks and
 * user data of asynchronous calls live on in the handle. Every call that
 * hands a handle or multi handle out writes YOM_HTTP_INVALID_HANDLE to it
 * when it fails. After yom_http_forced_uninit every request call answers 1
 * for the rest of the process. */
#ifndef YOM_HTTP_INTERFACE_H
#define YOM_HTTP_INTERFACE_H

#include "httptrans/yom_http_types.h"

#ifdef __cplusplus
#include <string>
#endif

#ifndef YOM_HTTP_INVALID_HANDLE
#define YOM_HTTP_INVALID_HANDLE 0xFFFFFFFFu
#endif

/* ---- start and stop ---- */

/* Starts the engine with 50 handles (reference-counted). */
YOM_HTTP_API uint32_t yom_http_init(void);
YOM_HTTP_API uint32_t yom_http_uninit(void);
/* Stops the engine at once and closes the request calls for good. */
YOM_HTTP_API uint32_t yom_http_forced_uninit(void);

/* ---- requests ---- */

/* Prepares a handle for the request without sending it. keepRequestId 0
 * writes the handle's request id into pstReq->request_id. The handle
 * belongs to the caller until yom_http_syn_send_with_handle or
 * yom_http_release_handle. 1 for a NULL argument; the handle interface's
 * result otherwise (3 for a method number above 4 or a header the wire
 * cannot carry). */
YOM_HTTP_API uint32_t yom_http_create_handle(tagHTTP_S_REQ_PARAM *pstReq, uint32_t uiKeepRequestId,
                                             uint32_t *puiHandle);
/* Sends the prepared request on the caller's thread and releases the
 * handle (also on failure, except for a NULL record). On success fills
 * recv_body (never NULL: an empty body gives ""), resp_code, out_header /
 * out_header_num, out_real_auth_name and out_location; local_ip and
 * remote_ip are written during the transfer. The caller releases recv_body
 * and out_header with KWOS_MemFreeSetNullD. On failure the outputs keep
 * what they held. */
YOM_HTTP_API uint32_t yom_http_syn_send_with_handle(uint32_t uiHandle, tagHTTP_S_SYN_REQ_PARAM *pstSyn);
/* yom_http_create_handle, then yom_http_syn_send_with_handle. */
YOM_HTTP_API uint32_t yom_http_syn_send_ex(tagHTTP_S_SYN_REQ_PARAM *pstSyn, uint32_t uiKeepRequestId);
/* Starts the request on a worker thread; rsp_notify is called at most once
 * with the handle, the result, the response record and user_data. The
 * handle (written before the request starts) stays allocated after the
 * callback until the caller releases it, which it may do from inside the
 * callback. */
YOM_HTTP_API uint32_t yom_http_asyn_send(tagHTTP_S_ASYN_REQ_PARAM *pstAsyn, uint32_t *puiHandle);

YOM_HTTP_API uint32_t yom_http_cancel(uint32_t uiHandle);
YOM_HTTP_API uint32_t yom_http_release_handle(uint32_t uiHandle);
/* Releases a multi handle, its part handles and the download's own
 * bookkeeping. */
YOM_HTTP_API uint32_t yom_http_release_multi_handle(uint32_t uiMultiHandle);

/* ---- file transfers and remote information ---- */

/* Downloads the URL into file_path on a worker thread (see the record).
 * With reuse_handle the download runs on *puiHandle, which is released when
 * the call fails. The caller releases the handle after rsp_notify. */
YOM_HTTP_API uint32_t yom_http_download_file(tagHTTP_S_DOWNLOAD_PARAM *pstDownload, uint32_t *puiHandle);
/* Downloads the bytes begin_offset..end_offset of the URL into file_path
 * in part_num parallel parts of part_size bytes (the last takes the rest).
 * The file is created when missing and never truncated. multi_notify hears
 * 2 for each part that finished, 0 when all have (the caller then releases
 * the multi handle) or 1 once when a part failed (the multi handle is then
 * already released). 3 when the parts cannot cover the range, for 0 parts,
 * a part size of 0 or an empty range; 7 out of memory; 14 when the file
 * cannot be created. */
YOM_HTTP_API uint32_t yom_http_multi_download(tagHTTP_S_MULTI_DOWNLOAD_PARAM *pstMulti, uint32_t *puiMultiHandle);
/* Adds to *pullTransferred the bytes the parts of the multi handle have
 * transferred so far, by their last progress reports. The call does not
 * reset *pullTransferred. */
YOM_HTTP_API uint32_t yom_http_multi_transinfo(uint32_t uiMultiHandle, uint64_t *pullTransferred);
/* Uploads file_path: req_type 0 as a multipart POST form, 2 as a raw PUT
 * body; other methods are refused with 3. */
YOM_HTTP_API uint32_t yom_http_upload_file(tagHTTP_S_UPLOAD_PARAM *pstUpload, uint32_t *puiHandle);
/* HEAD on the caller's thread: *puiFileSize from Content-Length and
 * pcModifyTime (capacity uiModifyTimeSize) from Last-Modified; outputs whose
 * header is missing stay as they were. 178 for 404, 122 for any other
 * status outside 200..206. */
YOM_HTTP_API uint32_t yom_http_get_remote_info(tagHTTP_S_REMOTE_INFO_PARAM *pstRemote, uint32_t *puiFileSize,
                                               char *pcModifyTime, uint32_t uiModifyTimeSize);

/* ---- helpers ---- */

/* 1 for results worth a retry (106, 107, 128, 135, 156, 300, 503), else 0. */
YOM_HTTP_API uint32_t yom_http_need_retry(uint32_t uiResult);
/* Log level (1 error, 2 warning, 4 debug, others information), file count
 * and directory of the log file "support.txt". 3 for a missing directory
 * or one too long for the path. */
YOM_HTTP_API uint32_t yom_http_setlog(uint32_t uiLevel, uint32_t uiFileCount, const char *pcLogDir);
/* 1 when any argument is NULL, else 0; no other effect. */
YOM_HTTP_API uint32_t yom_http_get_cipher_string(const void *pvArg1, const void *pvArg2, const void *pvArg3);

#ifdef __cplusplus
/* Splits "scheme://authority/path" into the scheme with "://", the host
 * (an IPv6 address keeps its brackets) and the rest from the port's ':' or
 * the path's '/' on. The port is looked for only inside the authority.
 * Writes nothing without a scheme at the start; host and rest stay
 * unwritten when the URL has neither port nor path. 1 for a NULL url, else 0. */
YOM_HTTP_API uint32_t yom_http_parse_url(const char *pcUrl, std::string *pstrScheme, std::string *pstrHost,
                                         std::string *pstrRest);
#endif

#endif /* YOM_HTTP_INTERFACE_H */
