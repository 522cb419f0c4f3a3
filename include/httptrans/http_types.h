/* Result codes and the response record shared by every HTTP interface. */
#ifndef YOM_HTTP_TYPES_H
#define YOM_HTTP_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifndef YOM_HTTP_API
#ifdef __cplusplus
#define YOM_HTTP_API extern "C" __attribute__((visibility("default")))
#else
#define YOM_HTTP_API extern __attribute__((visibility("default")))
#endif
#endif

/* Result codes (unsigned, 0 for success). */
#define HTTP_OK 0u
#define HTTP_ERR_FAILED 1u
#define HTTP_ERR_NOT_INIT 2u
#define HTTP_ERR_PARAM 3u
#define HTTP_ERR_HANDLE_INVALID 4u
#define HTTP_ERR_HANDLE_BUSY 5u
#define HTTP_ERR_STATE 6u
#define HTTP_ERR_MEMORY 7u
#define HTTP_ERR_NO_IDLE_CB 8u
#define HTTP_ERR_TLS_MODE 9u
#define HTTP_ERR_NO_HOST 10u
#define HTTP_ERR_FILE 14u
#define HTTP_ERR_HANDLE_RELEASED 15u
#define HTTP_ERR_MUTEX_CREATE 16u
#define HTTP_ERR_MUTEX_LOCK 17u
#define HTTP_ERR_MUTEX_UNLOCK 18u
#define HTTP_ERR_THREAD_CREATE 19u
#define HTTP_ERR_AUTH_MODE 29u
#define HTTP_ERR_CURL_BASE 100u
#define HTTP_ERR_EASY_INIT 201u
#define HTTP_ERR_HEADER_APPEND 202u
#define HTTP_ERR_PROXY_AUTH 304u
#define HTTP_ERR_CA_TABLE 504u

/* One received header line: a node of a singly linked list. Name and value
 * are copies held in the node's own heap block. */
typedef struct tagHttpHeadlist {
    char *pcName;
    char *pcValue;
    struct tagHttpHeadlist *pstNext;
} HttpHeadlist;

/* Server authentication modes learnt from a 401 challenge. */
#define HTTP_SERVER_AUTH_NONE 0u
#define HTTP_SERVER_AUTH_BASIC 1u
#define HTTP_SERVER_AUTH_DIGEST 2u
#define HTTP_SERVER_AUTH_OTHER 5u

/* The response record. Every pointer is heap memory owned by the record. */
typedef struct tagHttpRespData {
    uint32_t ulStatusCode;          /* last status line received; 0 before any */
    HttpHeadlist *pstRspHeadList;   /* every header line, in arrival order */
    char *pcBody;                   /* body plus one NUL the length does not count */
    uint32_t ulBodyLen;
    char *pcLocation;               /* Location of a 302, or a failed download's final URL */
    char *pcAuthName;               /* name learnt from a 401 challenge */
    uint32_t enServerAuthMode;      /* kind of the last 401 challenge examined */
} HttpRespData;

#if defined(__x86_64__)
#ifdef __cplusplus
#define YOM_STATIC_ASSERT static_assert
#else
#define YOM_STATIC_ASSERT _Static_assert
#endif
YOM_STATIC_ASSERT(sizeof(HttpHeadlist) == 24, "HttpHeadlist layout");
YOM_STATIC_ASSERT(offsetof(HttpHeadlist, pcValue) == 8, "HttpHeadlist layout");
YOM_STATIC_ASSERT(offsetof(HttpHeadlist, pstNext) == 16, "HttpHeadlist layout");
YOM_STATIC_ASSERT(sizeof(HttpRespData) == 56, "HttpRespData layout");
YOM_STATIC_ASSERT(offsetof(HttpRespData, pstRspHeadList) == 8, "HttpRespData layout");
YOM_STATIC_ASSERT(offsetof(HttpRespData, pcBody) == 16, "HttpRespData layout");
YOM_STATIC_ASSERT(offsetof(HttpRespData, ulBodyLen) == 24, "HttpRespData layout");
YOM_STATIC_ASSERT(offsetof(HttpRespData, pcLocation) == 32, "HttpRespData layout");
YOM_STATIC_ASSERT(offsetof(HttpRespData, pcAuthName) == 40, "HttpRespData layout");
YOM_STATIC_ASSERT(offsetof(HttpRespData, enServerAuthMode) == 48, "HttpRespData layout");
#endif

#endif /* YOM_HTTP_TYPES_H */
