/* The current WebSocket adapter's own state: per connection type one link,
 * one libwebsockets context, one service thread and two recursive mutexes
 * (ctxMutex, then linkMutex when both are held). The routines declared
 * here are what the link events, sending, connect and shutdown, the facade
 * and the library's load and unload build on. */
#ifndef WEBSOCKET_ADAPT_INTERNAL_H
#define WEBSOCKET_ADAPT_INTERNAL_H

#include "ws_events.h"
#include "ws_service.h"
#include "ws_watch.h"

#include <openssl/ssl.h>

#include <atomic>

#define WS_LINK_ID_BASE 2000u /* the link of type t has id t + 2000 */

/* One connection type. */
struct tagWS_TYPE_INFO {
    std::atomic<uint32_t> bForceExit{0};   /* stop request for the service loop */
    lws_context *stContext = nullptr;      /* under ctxMutex */
    std::atomic<KWOS_THREAD_T> hThread{0}; /* the service thread; 0 while none runs */
    WebsocketAdapt stAdaptCfg;             /* proxy copy of the last setting (under ctxMutex) */
    tagWS_LINK_INFO stLink;                /* under linkMutex */
    WsMutex linkMutex;
    WsMsgList pendingMsgList;              /* under linkMutex */
    uint32_t uiLastClosedLinkId = 0;       /* under linkMutex */
    SSL_CTX *pstSslCtx = nullptr;          /* the vhost's TLS context for reloads, under ctxMutex */
    SSL_CTX *pstOwnSslCtx = nullptr;       /* the TLS context we made for the vhost (freed after the context) */
    WsMutex ctxMutex;
    uint32_t bProxyRefused = 0;            /* the last proxy given did not fit (under ctxMutex) */
    std::atomic<uint32_t> bProxyStale{0};  /* the last proxy given could not be applied (ctxMutex busy) */
    uint32_t bRelay = 0;                   /* the vhost has the relay as its proxy (under ctxMutex) */
    uint32_t uiLwsWaitSec = 0;             /* the context's timeout_secs, for the relay (under ctxMutex) */
    KWOS_THREAD_T hJoin = 0;               /* service thread still to be joined (under ctxMutex) */
    std::atomic<uint32_t> bLogHeld{0};     /* this type holds libwebsockets' log sink */

    tagWS_TYPE_INFO();
    tagWS_TYPE_INFO(const tagWS_TYPE_INFO &) = delete;
    tagWS_TYPE_INFO &operator=(const tagWS_TYPE_INFO &) = delete;
};

/* Defined with the library's other load-time objects (httpglobals.cpp). */
extern tagWS_TYPE_INFO g_wsTypeInfo[WS_TYPE_COUNT];
/* Type of the latest init that started a service thread (-1: none yet). */
extern std::atomic<uint32_t> g_creatingWssType;
extern lws_protocols g_astProtocols[2];
extern const uint32_t g_uiSleepInterval;
extern std::atomic<int32_t> g_wsBlockCallCount;
extern WsBlockTimer g_blockTimer[WS_TYPE_COUNT];
extern const char g_blockCheckName[WS_TYPE_COUNT][32];
extern std::atomic<YomWsLogFn> g_wsLogFn;
extern WsLogSinkAddrs g_wsLogAddrs; /* the sink's copy of the types' proxy addresses */

/* The protocol callback: TLS events (21, 58) go to the TLS step with or
 * without a link; events without a link go to WsEvent_NoLink; link events
 * to WSClient_LinkEvent under the link's mutex. */
int callback_yom_service(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);

/* Hook of the link events (connection error 1, established 3, closed 4 and
 * 75, peer close 38, receive 8, writeable 10, append handshake header 24,
 * redirect 104, destroy 30): the found link of type iWssType, with its
 * linkMutex held. */
int WSClient_LinkEvent(int32_t iWssType, tagWS_LINK_INFO *pstLink, struct lws *wsi, int iReason, void *in,
                       size_t len);

/* The link that owns a connection (in use, same wsi), looked for only
 * among the links of the type whose context the connection belongs to, and
 * that type in *piWssType; null when none does. */
tagWS_LINK_INFO *WSClient_FindLinkByWsi(struct lws *wsi, int32_t *piWssType);

/* What the shared link handlers need of this adapter for a type. */
tagWS_EVENT_ENV WSClient_EventEnv(int32_t iWssType);

/* Reports a close of a link through its onClose and records its id as the
 * type's last closed link. Caller holds the type's linkMutex. */
void CallBackToClientCloseByServer(tagWS_LINK_INFO *pstLink, uint32_t uiCloseReason, const char *pcReason);

/* Deletes the type's link when it carries that id and is in use: 0, else 1.
 * Takes linkMutex (recursive; callers may hold it). */
uint32_t WSClient_DeleteLink(tagWs_Type wssType, uint32_t uiLinkId);

/* The drain wait of a shutdown: up to 100 sleeps of 10 ms while the link
 * of that id and generation still has queued messages (read under
 * linkMutex, which is not held across the sleeps). */
void WSClient_WaitMessageSendEmpty(tagWs_Type wssType, uint32_t uiLinkId, uint32_t uiGeneration);

/* True on the service thread of a type other than iWssType. */
bool WSClient_OnOtherServiceThread(int32_t iWssType);

/* True while the type's last proxy setting was refused: its startups
 * answer 1. */
bool WSClient_ProxyRefused(int32_t iWssType);

/* The service thread of a type (argument: the type as a pointer value). */
void *WSClient_MainProcess(void *pvArg);

/* libwebsockets' log sink of this adapter. */
void WSClient_Log(int iLevel, const char *pcLine);

/* One line to the caller's log function. */
void web_socket_log_to_sdk(const char *pcFormat, ...) __attribute__((format(printf, 1, 2)));

/* The block timer's callback (value: the connection type). */
void LwsServiceBlockedCallback(uintptr_t uiValue);

#endif /* WEBSOCKET_ADAPT_INTERNAL_H */
