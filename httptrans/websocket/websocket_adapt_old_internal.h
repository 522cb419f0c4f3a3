/* The older WebSocket adapter's own state: ten link slots shared by both
 * connection types, one libwebsockets context with a vhost per type, one
 * service loop and one global recursive mutex that guards all of it. The
 * routines declared here are what the link events, sending, connect and
 * shutdown, the facade and the library's load and unload build on. */
#ifndef WEBSOCKET_ADAPT_OLD_INTERNAL_H
#define WEBSOCKET_ADAPT_OLD_INTERNAL_H

#include "ws_events.h"
#include "ws_service.h"
#include "ws_watch.h"

#include <openssl/ssl.h>

#include <atomic>
#include <map>
#include <set>

#define WS_OLD_LINK_SLOTS 10u
#define WS_OLD_LINK_ID_BASE 1000u /* slot i carries id 1000 + i */

extern tagWS_LINK_INFO g_wsLinkTable_old[WS_OLD_LINK_SLOTS];
extern WsMutex g_wsMutex_old;
extern lws_context *g_stContext;                                /* under g_wsMutex_old */
extern std::atomic<uint32_t> g_bForceExit[WS_TYPE_COUNT];       /* stop requests per type */
extern std::atomic<KWOS_THREAD_T> g_wsThread_old[WS_TYPE_COUNT]; /* the thread each init started */
extern std::atomic<KWOS_THREAD_T> g_serviceThread_old;           /* the thread that runs the loop */
extern KWOS_THREAD_T g_loopJoin_old;                             /* loop thread still to be joined (under g_wsMutex_old) */
extern std::atomic<uint32_t> g_logHeld_old[WS_TYPE_COUNT];       /* the type holds libwebsockets' log sink */
extern std::atomic<uint32_t> g_creatingWssType_old;
extern lws_protocols g_astProtocols_old[2];
extern WsMsgList g_pendingMsgList_old[WS_TYPE_COUNT];           /* under g_wsMutex_old */
extern std::map<int32_t, uint32_t> g_lastClosedLinkMap_old;      /* under g_wsMutex_old */
extern std::map<int32_t, WebsocketAdaptOld> g_wsAdaptConfigMap_old; /* under g_wsMutex_old */
extern std::set<int32_t> g_proxyRefused_old;                     /* types whose last proxy was refused */
extern SSL_CTX *g_pstSslContext_old[WS_TYPE_COUNT];              /* for reloads, under g_wsMutex_old */
extern SSL_CTX *g_pstOwnSslContext_old[WS_TYPE_COUNT];           /* made for each vhost, freed after the context */
extern std::atomic<int32_t> g_blockCallCount_old;
extern WsBlockTimer g_blockTimer_old;
extern std::atomic<YomWsLogFn> g_wsLogFn_old;
extern WsLogSinkAddrs g_wsLogAddrs_old;

/* The protocol callback; holds g_wsMutex_old for its whole run. */
int callback_yom_service_old(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);

/* Hook of the link events (as in the current adapter), with g_wsMutex_old held. */
int WSClient_LinkEvent_old(tagWS_LINK_INFO *pstLink, struct lws *wsi, int iReason, void *in, size_t len);

/* The slot in use that owns a connection; null when none does. */
tagWS_LINK_INFO *WSClient_FindLinkByWsi_old(struct lws *wsi);
/* The first slot in use with that id; null when none. */
tagWS_LINK_INFO *WSClient_GetLinkById_old(uint32_t uiLinkId);

tagWS_EVENT_ENV WSClient_EventEnv_old(int32_t iWssType);

/* Reports a close and records the id in g_lastClosedLinkMap_old. Caller
 * holds g_wsMutex_old. */
void CallBackToClientCloseByServer_old(tagWS_LINK_INFO *pstLink, uint32_t uiCloseReason, const char *pcReason);

/* Deletes the first slot in use with that id: 0, else 1. Takes g_wsMutex_old. */
uint32_t WSClient_DeleteLink_old(uint32_t uiLinkId);

/* The drain of a shutdown: up to 100 sleeps of 10 ms while the link of that
 * id, still the reservation of that generation, has queued messages. The
 * size is read under g_wsMutex_old; the sleeps hold no lock. */
void WSClient_WaitMessageSendEmpty_old(uint32_t uiLinkId, uint32_t uiGeneration);

/* The connection type whose vhost a connection belongs to, or -1. */
int32_t WSClient_TypeOfWsi_old(struct lws *wsi);

/* True while the type's last proxy setting was refused. */
bool WSClient_ProxyRefused_old(int32_t iWssType);

/* The vhost of a type in the shared context, or null. Caller holds g_wsMutex_old. */
struct lws_vhost *WSClient_GetVhost_old(int32_t iWssType);

void *WSClient_MainProcess_old(void *pvArg);
void WSClient_Log_old(int iLevel, const char *pcLine);
void web_socket_log_to_sdk_old(const char *pcFormat, ...) __attribute__((format(printf, 1, 2)));
void LwsServiceBlockedCallback_old(uintptr_t uiValue);

#endif /* WEBSOCKET_ADAPT_OLD_INTERNAL_H */
