/* Records of the WebSocket client that cross the exported boundary: the
 * connection type, the creation record a caller fills for one link, the
 * basic-info record handed to the link callbacks, and the callback types.
 * Fields keep their order with the platform's natural alignment; texts are
 * NUL-terminated inside their arrays. C++ only (the connection type has a
 * fixed 32-bit underlying type). */
#ifndef YOM_WEBSOCKET_TYPES_H
#define YOM_WEBSOCKET_TYPES_H

#include <stddef.h>
#include <stdint.h>

/* Connection type. Stored and compared as a 32-bit value: -1 marks a free
 * link and range tests compare it as unsigned, so out-of-range values are
 * well defined. */
enum tagWs_Type : int32_t {
    WSS_PVX = 0,  /* "WSS_PVX": the gateway link */
    WSS_CTRL = 1, /* "WSS_CTRL": the control link */
};

/* Field capacities, terminator included. */
#define YOM_WS_SERVER_LEN 64
#define YOM_WS_PATH_LEN 512
#define YOM_WS_TOKEN_LEN 256
#define YOM_WS_USER_AGENT_LEN 256
#define YOM_WS_DEVICE_ID_LEN 128
#define YOM_WS_REQUEST_ID_LEN 9
#define YOM_WS_USER_AGENT_EXT_LEN 256
#define YOM_WS_SPARE_LEN 16

/* Link description built by the library for each callback; valid only for
 * the duration of that call. */
typedef struct tagWS_BASIC_INFO {
    uint32_t uiLinkId;
    tagWs_Type wssType;
    char acRequestId[YOM_WS_REQUEST_ID_LEN];
    char acServer[YOM_WS_SERVER_LEN];
    uint64_t ullConnectStartRunTime; /* run-time clock at connect */
} tagWS_BASIC_INFO;

/* Link callbacks. They run on the library's service thread; any of them may
 * be null. onRecv gets each whole message as a NUL-terminated text. onClose
 * gets the close reason (0 connection error, 1 closed, 2 heartbeats
 * unanswered, 3 leave-conference message sent, 4 upgrade refused, 5 upgrade
 * answered 429, 6 proxy answered 407) and a text that may be null. */
typedef void (*WsOnRecvFn)(const tagWS_BASIC_INFO *pstInfo, const char *pcMsg);
typedef void (*WsOnCloseFn)(const tagWS_BASIC_INFO *pstInfo, uint32_t uiCloseReason, const char *pcReason);
typedef void (*WsOnEstablishedFn)(const tagWS_BASIC_INFO *pstInfo);

/* One link as the caller describes it to startup; only read by the library. */
typedef struct tagWS_CREATE_INFO {
    uint32_t uiHeartBeatInterval; /* seconds; 0: no heartbeats */
    uint32_t uiPort;
    char acServer[YOM_WS_SERVER_LEN];     /* connect address, host and origin */
    char acPath[YOM_WS_PATH_LEN];         /* path of the upgrade request */
    char acToken[YOM_WS_TOKEN_LEN];       /* "X-Auth-Token" (WSS_PVX) or "Authorization" */
    char acUserAgent[YOM_WS_USER_AGENT_LEN]; /* must not be empty */
    char acDeviceId[YOM_WS_DEVICE_ID_LEN];
    char acRequestId[YOM_WS_REQUEST_ID_LEN]; /* empty: drawn at the handshake */
    char acUserAgentExt[YOM_WS_USER_AGENT_EXT_LEN];
    tagWs_Type wssType;
    uint32_t uiConnectionType; /* "X-Connection-Type" (WSS_CTRL) */
    const char *jwtToken;      /* "X-JWT-Authorization"; may be null */
    const char *ttsToken;      /* kept, never sent; may be null */
    WsOnRecvFn onRecv;
    WsOnCloseFn onClose;
    WsOnEstablishedFn onEstablished;
    uint32_t isHandleHeartBeatTimeOut; /* non-zero: unanswered heartbeats close the link */
    char acSpare[YOM_WS_SPARE_LEN];
    uint32_t uiSpare;
} tagWS_CREATE_INFO;

#if defined(__x86_64__)
#define YOM_WS_AT(type, field, off) static_assert(offsetof(type, field) == (off), #type " layout: " #field)
#define YOM_WS_SIZE(type, size) static_assert(sizeof(type) == (size), #type " layout: size")

YOM_WS_SIZE(tagWs_Type, 4);

YOM_WS_SIZE(tagWS_BASIC_INFO, 96);
YOM_WS_AT(tagWS_BASIC_INFO, uiLinkId, 0);
YOM_WS_AT(tagWS_BASIC_INFO, wssType, 4);
YOM_WS_AT(tagWS_BASIC_INFO, acRequestId, 8);
YOM_WS_AT(tagWS_BASIC_INFO, acServer, 17);
YOM_WS_AT(tagWS_BASIC_INFO, ullConnectStartRunTime, 88);

YOM_WS_SIZE(tagWS_CREATE_INFO, 1568);
YOM_WS_AT(tagWS_CREATE_INFO, uiHeartBeatInterval, 0);
YOM_WS_AT(tagWS_CREATE_INFO, uiPort, 4);
YOM_WS_AT(tagWS_CREATE_INFO, acServer, 8);
YOM_WS_AT(tagWS_CREATE_INFO, acPath, 72);
YOM_WS_AT(tagWS_CREATE_INFO, acToken, 584);
YOM_WS_AT(tagWS_CREATE_INFO, acUserAgent, 840);
YOM_WS_AT(tagWS_CREATE_INFO, acDeviceId, 1096);
YOM_WS_AT(tagWS_CREATE_INFO, acRequestId, 1224);
YOM_WS_AT(tagWS_CREATE_INFO, acUserAgentExt, 1233);
YOM_WS_AT(tagWS_CREATE_INFO, wssType, 1492);
YOM_WS_AT(tagWS_CREATE_INFO, uiConnectionType, 1496);
YOM_WS_AT(tagWS_CREATE_INFO, jwtToken, 1504);
YOM_WS_AT(tagWS_CREATE_INFO, ttsToken, 1512);
YOM_WS_AT(tagWS_CREATE_INFO, onRecv, 1520);
YOM_WS_AT(tagWS_CREATE_INFO, onClose, 1528);
YOM_WS_AT(tagWS_CREATE_INFO, onEstablished, 1536);
YOM_WS_AT(tagWS_CREATE_INFO, isHandleHeartBeatTimeOut, 1544);
YOM_WS_AT(tagWS_CREATE_INFO, acSpare, 1548);
YOM_WS_AT(tagWS_CREATE_INFO, uiSpare, 1564);

#undef YOM_WS_AT
#undef YOM_WS_SIZE
#endif

#endif
