/*
 * File transfers on session control blocks: the entry points, the set-ups
 * of downloads, uploads and part uploads, the libcurl data callbacks that
 * move file bytes, the multipart form of a POST upload and the end of a
 * file transfer.
 *
 * Every data callback takes the session mutex itself and releases it on
 * every way out.
 */
#ifndef HTTPMANAGER_FILE_H
#define HTTPMANAGER_FILE_H

#include "httpmanager.h"
#include "httptrans/http_file.h"

/* ---- entry points (the download one is exported, see http_file.h) ---- */

/* Upload of the whole file: a raw PUT body or the file part of a multipart
 * POST form, after the handle's method. pcFormKey names the form field
 * ("file" when NULL or empty). 0; 2, 3 (no path, method neither PUT nor
 * POST), 4, 6, 7, 14 (file not examined or opened), the TLS set-up's result,
 * 19, 100 + code, 1 (proxy password not decryptable). */
uint32_t HTTP_SessionCBUploadFile(uint32_t uiHandle, const char *pcPath, const char *pcFormKey,
                                  httpProgressNotify pfnProgress, httpRspNotifyFunc pfnRspNotify);
/* Upload of one part of a file as a PUT body (a POST sends the whole file
 * as its form). The part record is required and its number starts at 1
 * (3 otherwise); 14 when the part does not lie inside the file. Otherwise
 * as HTTP_SessionCBUploadFile. */
uint32_t HTTP_SessionCBUploadFilePart(uint32_t uiHandle, const char *pcPath, const tagHTTP_S_PART_INFO *pstPart,
                                      httpProgressNotify pfnProgress, httpRspNotifyFunc pfnRspNotify);

/* ---- the dispatcher's steps (mutex held, block PROCEEDING) ---- */

/* Copies path, form field name and callbacks into the block. 0; 3 no path,
 * 7. */
uint32_t http_SetFiletransPara(HttpSessionCB *pstCB, const HttpAsynSendPara *pstPara);
uint32_t http_DownloadFileProFun(HttpSessionCB *pstCB);
uint32_t http_UploadFileProFun(HttpSessionCB *pstCB);
uint32_t http_UploadFilePartProFun(HttpSessionCB *pstCB);

/* ---- data callbacks ---- */

/* Download writers; user pointer: the block. */
size_t http_WriteFile(char *pcData, size_t size, size_t count, void *pvSessionCB);
size_t http_WriteZymFile(char *pcData, size_t size, size_t count, void *pvSessionCB);
/* Upload readers; user pointer: the block, whose pFile is read. They never
 * give more than the bytes the transfer announced, and a read error or a
 * file that ends early aborts the transfer (CURL_READFUNC_ABORT). */
size_t http_ReadFile(char *pcData, size_t size, size_t count, void *pvSessionCB);
size_t http_ReadZymFile(char *pcData, size_t size, size_t count, void *pvSessionCB);

/* ---- worker steps (mutex held) ---- */

/* The multipart form of a POST upload, set on the easy handle; pcFileName is
 * the file name part of pcPath. NULL when libcurl refused it (the request
 * then runs without a body). Free it with Adapt_FormFree after the perform. */
struct curl_httppost *http_BuildUploadForm(HttpSessionCB *pstCB, const char *pcFileName);
/* After the perform of any asynchronous transfer: closes the block's file
 * and, for a download, settles the file: creates it for an empty 2xx body,
 * checks that a byte window was delivered exactly, cuts a file written
 * without a window or with an open-ended one to the end of what was written
 * (a closed window never cuts), and that the file was flushed and closed.
 * Answers the result that replaces a success or the writer's own refusal
 * (133 window not delivered, 14 file error), else 0. *pbOpenedFile tells
 * whether this transfer created the file or emptied it (a file that was
 * there before and was updated in place is not the transfer's), which only
 * then may be deleted. A released or cancelled download with an empty body
 * makes no file. */
uint32_t http_FileTransEnd(HttpSessionCB *pstCB, CURLcode enRes, bool *pbOpenedFile);

#endif /* HTTPMANAGER_FILE_H */
