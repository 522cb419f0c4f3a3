/* File transfers of the HTTP engine: downloads into a local file and
 * uploads of a whole file or of one part of it. */
#ifndef YOM_HTTP_FILE_H
#define YOM_HTTP_FILE_H

#include "httptrans/http_engine.h"

#ifndef YOM_HTTP_PART_INFO_DEFINED
#define YOM_HTTP_PART_INFO_DEFINED
/* One part of a file to upload: 1-based part number, nominal part size and
 * the size of this part, in bytes. The part starts at
 * (uiPartId - 1) * uiPartSize. */
typedef struct tagHTTP_S_PART_INFO {
    uint32_t uiPartId;
    uint32_t uiPartSize;
    uint32_t uiThisPartSize;
} tagHTTP_S_PART_INFO;
#if defined(__x86_64__)
YOM_STATIC_ASSERT(sizeof(tagHTTP_S_PART_INFO) == 12, "tagHTTP_S_PART_INFO layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_PART_INFO, uiPartSize) == 4, "tagHTTP_S_PART_INFO layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_PART_INFO, uiThisPartSize) == 8, "tagHTTP_S_PART_INFO layout");
#endif
#endif

/* Starts an asynchronous download of the handle's URL into pcPath (UTF-8).
 * The file is opened when the first body byte of a 2xx answer arrives (with
 * the handle's file mode, else "wb"); a non-2xx body stays in the response
 * record. With a byte window set, anything but exactly that window ends the
 * transfer with 133 and success is never reported. The outcome comes through
 * pfnRspNotify on the worker thread. 0; 2, 3, 4, 6 (handle not between
 * requests), 7, the TLS set-up's result, 19, 100 + code. */
YOM_HTTP_API uint32_t HTTP_SessionCBDownloadFile(uint32_t uiHandle, const char *pcPath,
                                                 httpProgressNotify pfnProgress, httpRspNotifyFunc pfnRspNotify);

#endif /* YOM_HTTP_FILE_H */
