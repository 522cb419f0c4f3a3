/* WebsocketAdapt: per connection type a context, a service thread, a link
 * and the mutex pair ctxMutex / linkMutex. What both adapters do alike lives
 * in the shared ws_* files; this file keeps where the state lives, which
 * lock guards it, how contexts and threads come and go, and its log texts. */
#include "websocket_adapt_internal.h"

#include "ws_proxy.h"
#include "ws_tls.h"

#include "httptrans/yom_http_secret.h"
#include "yom_cfg.h"

#include <cstring>

// yom_websocket_send_msg hands its message to the shared link code without a conversion. If the
// two names ever meant different types, the build would stop here.
static_assert(std::is_same<YomWsMsgString, WsMsgString>::value, "one message type");

/* The adapter's globals (g_wsTypeInfo and the rest) are defined with the
 * library's other load-time objects in httpglobals.cpp. */

#define WSA_LOG(level, fmt, ...) WSL_LOG(level, fmt, ##__VA_ARGS__)

tagWS_TYPE_INFO::tagWS_TYPE_INFO()
{
    (void)memset_s(&stAdaptCfg.stProxyParam, sizeof(stAdaptCfg.stProxyParam), 0, sizeof(stAdaptCfg.stProxyParam));
    // Overrides the 4 that the WebsocketAdapt constructor put there. Since
    // yom_websocket_set_create_info compares modes, a first accepted proxy with the default mode 4
    // counts as a change (0 against 4), whatever its other fields hold.
    stAdaptCfg.authMode = 0;
}

/* ---- objects ---- */

WebsocketAdapt::WebsocketAdapt() : authMode(4)
{
    (void)memset_s(&stProxyParam, sizeof(stProxyParam), 0, sizeof(stProxyParam));
}

// Releases nothing: contexts, threads and links live in g_wsTypeInfo and outlast any adapter
// object. yom_websocket_uninit is what ends them.
WebsocketAdapt::~WebsocketAdapt() {}

/* ---- forwarding and log sink ---- */

void web_socket_log_to_sdk(const char *pcFormat, ...)
{
    va_list ap;
    va_start(ap, pcFormat);
    WsSdkLog_Forward(&g_wsLogFn, pcFormat, ap);
    va_end(ap);
}

extern "C" void yom_websocket_reg_log_fn(YomWsLogFn pfnLog)
{
    // One atomic slot for the whole process: a second registration replaces the first, and both
    // connection types log to it.
    g_wsLogFn.store(pfnLog);
}

extern "C" void yom_websocket_unreg_log_fn(void)
{
    // The store does not wait for a log call already under way on another thread, so the
    // function's code must remain loaded for a while after this.
    g_wsLogFn.store(nullptr);
}

// The sink that yom_websocket_init hands to WsLogSink_Hold. g_wsLogAddrs goes along with each line
// and holds the proxy addresses that yom_websocket_set_create_info recorded per type.
void WSClient_Log(int iLevel, const char *pcLine)
{
    (void)WsLogSink_Line(&g_wsLogAddrs, iLevel, pcLine);
}

/* ---- links ---- */

static void NoteClosed(int32_t iWssType, uint32_t uiLinkId)
{
    // The noted id is what yom_websocket_shutdown compares when bCloseByServer is set, so that the
    // confirmation of an old close cannot hit a newer link. RealConnect resets it to 0.
    if (WsService_TypeOk(iWssType)) {
        g_wsTypeInfo[iWssType].uiLastClosedLinkId = uiLinkId;
    }
}

tagWS_EVENT_ENV WSClient_EventEnv(int32_t iWssType)
{
    tagWS_EVENT_ENV stEnv;
    stEnv.pPending = WsService_TypeOk(iWssType) ? &g_wsTypeInfo[iWssType].pendingMsgList : nullptr;
    stEnv.pfnNoteClosed = NoteClosed;
    stEnv.pfnSequence = KWOS_Gen_Sequence;
    stEnv.bServerCloseOnly = false;
    /* Callbacks run without the link's lock: one type's callback may call
     * the other type while that type's callback calls this one. */
    stEnv.pstCallbackLock = WsService_TypeOk(iWssType) ? g_wsTypeInfo[iWssType].linkMutex.get() : nullptr;
    return stEnv;
}

// RunLoop calls this with ctxMutex and linkMutex held, so whatever the report triggers runs under
// both locks on the service thread.
void CallBackToClientCloseByServer(tagWS_LINK_INFO *pstLink, uint32_t uiCloseReason, const char *pcReason)
{
    if (pstLink == nullptr) {
        WSA_LOG(YOM_LOG_ERROR, "param is invalid");
        return;
    }
    tagWS_EVENT_ENV stEnv = WSClient_EventEnv(pstLink->wssType);
    (void)WsEvent_ReportClose(pstLink, uiCloseReason, pcReason, uiCloseReason != WS_CLOSE_LEAVE_CONF, &stEnv);
}

uint32_t WSClient_DeleteLink(tagWs_Type wssType, uint32_t uiLinkId)
{
    if (!WsService_TypeOk(wssType)) {
        WSA_LOG(YOM_LOG_ERROR, "param is invalid. wssType:%d", wssType);
        return 1;
    }
    tagWS_TYPE_INFO &stType = g_wsTypeInfo[wssType];
    WsMutexGuard lock(stType.linkMutex.get());
    tagWS_LINK_INFO &stLink = stType.stLink;
    if (stLink.uiLinkId != uiLinkId || stLink.bUsed != 1) {
        WSA_LOG(YOM_LOG_ERROR, "Not as expected! wssType:%d, linkid:%u, bUsed:%u", wssType, uiLinkId, stLink.bUsed);
        return 1;
    }
    WSA_LOG(YOM_LOG_INFO, "enter wssType:%d, linkid:%u", wssType, uiLinkId);
    WsProxy_ClearRelayTarget(&stLink, WS_RELAY_CURRENT);
    WsLink_Release(&stLink);
    return 0;
}

tagWS_LINK_INFO *WSClient_FindLinkByWsi(struct lws *wsi, int32_t *piWssType)
{
    if (wsi == nullptr) {
        return nullptr;
    }
    /* Only the type whose context raised the event: another type's link
     * never answers for this connection. */
    lws_context *pstContext = lws_get_context(wsi);
    // Each context carries the address of its type's g_wsTypeInfo entry as user pointer, given to
    // WsService_FillCreationInfo in CreateContext. Comparing that address yields the type.
    void *pvUser = pstContext != nullptr ? lws_context_user(pstContext) : nullptr;
    for (int32_t iType = 0; iType < WS_TYPE_COUNT; ++iType) {
        if (pvUser != &g_wsTypeInfo[iType]) {
            continue;
        }
        /* Read under the type's lock: a shutdown on another thread may be
         * deleting the link. Callers check again under it after the call. */
        WsMutexGuard lock(g_wsTypeInfo[iType].linkMutex.get());
        tagWS_LINK_INFO &stLink = g_wsTypeInfo[iType].stLink;
        if (stLink.bUsed == 1 && stLink.wsi == wsi) {
            *piWssType = iType;
            // The link is part of a global array, so the pointer stays valid after the lock is
            // released, but its contents may change. When nothing matches, *piWssType keeps the
            // value the caller gave it.
            return &stLink;
        }
    }
    return nullptr;
}

bool WSClient_OnOtherServiceThread(int32_t iWssType)
{
    for (int32_t iType = 0; iType < WS_TYPE_COUNT; ++iType) {
        if (iType != iWssType && WsService_IsSelf(g_wsTypeInfo[iType].hThread.load())) {
            return true;
        }
    }
    return false;
}

/* The type's ctxMutex for one call; bounded on another type's service
 * thread, whose own loop holds its ctxMutex while the other loop may be
 * waiting for it. Not got: the line names the call, which then fails. */
static WsBoundedGuard LockCtxFor(int32_t iWssType, const char *pcCall)
{
    WsBoundedGuard lock(g_wsTypeInfo[iWssType].ctxMutex.get(), WSClient_OnOtherServiceThread(iWssType));
    if (!lock.Held()) {
        WSL_LOG_AS(pcCall, YOM_LOG_ERROR, "ctxMutex of wssType:%d busy, call given up", iWssType);
    }
    return lock;
}

bool WSClient_ProxyRefused(int32_t iWssType)
{
    if (!WsService_TypeOk(iWssType)) {
        return false;
    }
    // bProxyRefused is written under ctxMutex by yom_websocket_set_create_info, hence the same
    // lock for reading it.
    WsMutexGuard lock(g_wsTypeInfo[iWssType].ctxMutex.get());
    return g_wsTypeInfo[iWssType].bProxyRefused != 0;
}

/* ---- connect, deletion and shutdown ---- */

#define WS_DRAIN_TRIES 100
// Together with WS_DRAIN_TRIES this gives the drain 100 times 10 ms, about one second in all.
#define WS_DRAIN_SLEEP_MS 10u

/* Reserves the type's link under its fixed id. Caller holds linkMutex. */
static tagWS_LINK_INFO *WSClient_GetIdleLink(int32_t iWssType)
{
    tagWS_LINK_INFO &stLink = g_wsTypeInfo[iWssType].stLink;
    // One link per type: a second startup fails here until the first link has been deleted.
    if (stLink.bUsed != 0) {
        WSL_LOG_AS("WSClient_GetIdleLink", YOM_LOG_ERROR, "link in use: wssType:%d", iWssType);
        return nullptr;
    }
    // The id is WS_LINK_ID_BASE plus the type, so it is the same for each new link of that type.
    // Telling an old link from its successor takes uiGeneration as well, as the shutdown does.
    if (WsLink_Reserve(&stLink, WS_LINK_ID_BASE + static_cast<uint32_t>(iWssType)) != 0) {
        WSL_LOG_AS("WSClient_GetIdleLink", YOM_LOG_ERROR, "malloc failed: wssType:%d", iWssType);
        return nullptr;
    }
    WSL_LOG_AS("WSClient_GetIdleLink", YOM_LOG_INFO, "get idle linkid:%u", stLink.uiLinkId);
    return &stLink;
}

/* Connects the reserved link; on failure the link is deleted. Caller holds
 * ctxMutex and linkMutex, so events raised inside the connect call find no
 * link (its wsi is set only afterwards). */
static uint32_t RealConnect(const tagWS_CREATE_INFO *pstInfo, tagWS_LINK_INFO *pstLink, uint32_t *puiLinkId)
{
    static const char *const kKey = "RealConnect";
    int32_t iType = pstInfo->wssType;
    tagWS_TYPE_INFO &stType = g_wsTypeInfo[iType];
    uint32_t uiLinkId = pstLink->uiLinkId;
    lws_client_connect_info stConn;
    WsService_FillConnectInfo(&stConn, stType.stContext, lws_get_vhost_by_name(stType.stContext, GetWssTypeName(iType)),
                              pstInfo);
    if (stConn.vhost == nullptr) {
        /* Without it libwebsockets would take the context's first vhost,
         * with another proxy and trust. */
        WSL_LOG_AS("RealConnect", YOM_LOG_ERROR, "vhost not found: %s", GetWssTypeName(iType));
        (void)WSClient_DeleteLink(static_cast<tagWs_Type>(iType), uiLinkId);
        WSA_LOG(YOM_LOG_ERROR, "RealConnect failed");
        return 1;
    }
    /* Through the relay: it takes this link's CONNECT from now on. */
    if (WsProxy_SetRelayTarget(pstLink, WS_RELAY_CURRENT, stType.bRelay, pstInfo->uiPort) != 0) {
        (void)WSClient_DeleteLink(static_cast<tagWs_Type>(iType), uiLinkId);
        WSA_LOG(YOM_LOG_ERROR, "RealConnect failed");
        return 1;
    }
    (void)TimeTakenStart(2, kKey, __LINE__, "lws_client_connect_via_info");
    struct lws *wsi = lws_client_connect_via_info(&stConn);
    (void)TimeTakenFinish(2, kKey);
    if (wsi == nullptr) {
        WSL_LOG_AS("RealConnect", YOM_LOG_ERROR, "wsi is null!");
        (void)WSClient_DeleteLink(static_cast<tagWs_Type>(iType), uiLinkId);
        WSA_LOG(YOM_LOG_ERROR, "RealConnect failed");
        return 1;
    }
    stType.uiLastClosedLinkId = 0;
    pstLink->wsi = wsi;
    WSL_LOG_AS("RealConnect", YOM_LOG_INFO, "leave linkid:%u wsi:%u", uiLinkId, WS_HANDLE_TAG(wsi));
    web_socket_log_to_sdk("%s: yom_websocket_startup leave. linkid:%u wsi:%u", GetWssTypeName(iType), uiLinkId,
                          WS_HANDLE_TAG(wsi));
    *puiLinkId = uiLinkId;
    return 0;
}

/* Reserves, fills and connects the type's link. Caller holds ctxMutex. */
static uint32_t WebsocketConnect(const tagWS_CREATE_INFO *pstInfo, uint32_t *puiLinkId)
{
    if (pstInfo == nullptr) {
        WSA_LOG(YOM_LOG_ERROR, "pstInfo is null");
        return 1;
    }
    if (!WsService_TypeOk(pstInfo->wssType)) {
        WSA_LOG(YOM_LOG_ERROR, "wsType error! wssType:%d", pstInfo->wssType);
        return 1;
    }
    int32_t iType = pstInfo->wssType;
    // Held from the reservation until the wsi is stored, so no other thread sees or deletes a
    // half-filled link.
    WsMutexGuard lock(g_wsTypeInfo[iType].linkMutex.get());
    tagWS_LINK_INFO *pstLink = WSClient_GetIdleLink(iType);
    if (pstLink == nullptr) {
        WSA_LOG(YOM_LOG_ERROR, "WSClient_GetIdleLink failed");
        return 1;
    }
    // Selects the log text only. Whether the connect goes ahead is decided by uiSum below.
    uint32_t uiMallocFailed = 0;
    uint32_t uiSum = WsLink_Fill(pstLink, pstInfo, &uiMallocFailed);
    if (uiMallocFailed != 0) {
        WSA_LOG(YOM_LOG_ERROR, "malloc failed");
        web_socket_log_to_sdk("%s: yom_websocket_startup called error. malloc failed!", GetWssTypeName(iType));
    }
    WSA_LOG(YOM_LOG_INFO, "spstLinkInfo->acUserAgent:%s", pstLink->acUserAgent);
    if (uiSum != 0) {
        WSA_LOG(YOM_LOG_ERROR, "secure func return err:%d", static_cast<int>(uiSum));
        (void)WSClient_DeleteLink(static_cast<tagWs_Type>(iType), pstLink->uiLinkId);
        return 1;
    }
    return RealConnect(pstInfo, pstLink, puiLinkId);
}

uint32_t WebsocketAdapt::yom_websocket_startup(const tagWS_CREATE_INFO *pstInfo, uint32_t *puiLinkId)
{
    WSA_LOG(YOM_LOG_INFO, "enter");
    if (pstInfo == nullptr || puiLinkId == nullptr || !WsService_TypeOk(pstInfo->wssType)) {
        WSA_LOG(YOM_LOG_ERROR, "param is invalid");
        if (pstInfo != nullptr) {
            web_socket_log_to_sdk("%s: yom_websocket_startup called error. param is invalid!",
                                  GetWssTypeName(pstInfo->wssType));
        }
        return 1;
    }
    const char *pcType = GetWssTypeName(pstInfo->wssType);
    /* CR, LF or a missing terminator would change the handshake request. */
    if (WsLink_CheckCreateInfo(pstInfo) != 0) {
        WSA_LOG(YOM_LOG_ERROR, "param is invalid");
        web_socket_log_to_sdk("%s: yom_websocket_startup called error. param is invalid!", pcType);
        return 1;
    }
    tagWS_TYPE_INFO &stType = g_wsTypeInfo[pstInfo->wssType];
    WsBoundedGuard lock = LockCtxFor(pstInfo->wssType, "yom_websocket_startup");
    if (!lock.Held()) {
        web_socket_log_to_sdk("%s: yom_websocket_startup called error. stContext is busy!", pcType);
        return 1;
    }
    if (stType.stContext == nullptr) {
        WSA_LOG(YOM_LOG_ERROR, "stContext is null");
        web_socket_log_to_sdk("%s: yom_websocket_startup called error. stContext is null!", pcType);
        return 1;
    }
    if (stType.bProxyRefused != 0 || stType.bProxyStale.load() != 0) {
        /* The proxy asked for could not be set: never connect otherwise. */
        WSA_LOG(YOM_LOG_ERROR, "proxy refused. wssType:%d", pstInfo->wssType);
        web_socket_log_to_sdk("%s: yom_websocket_startup called error. proxy refused!", pcType);
        return 1;
    }
    tagWS_TLS_INFO stTls;
    (void)WsTls_ReadSettings(&stTls);
    WSA_LOG(YOM_LOG_INFO, "server:%s, port:%u, wssType: %d, IsVerify:%u, authMode:%d", pstInfo->acServer,
            pstInfo->uiPort, pstInfo->wssType, stTls.IsVerify, static_cast<int>(authMode));
    web_socket_log_to_sdk("%s: yom_websocket_startup called. server:%s, port:%u, IsVerify:%u", pcType,
                          pstInfo->acServer, pstInfo->uiPort, stTls.IsVerify);
    (void)memset_s(&stTls, sizeof(stTls), 0, sizeof(stTls));
    if (WebsocketConnect(pstInfo, puiLinkId) != 0) {
        WSA_LOG(YOM_LOG_ERROR, "WebsocketConnect failed!");
        return 1;
    }
    return 0;
}

// Polls until the link's send queue is empty, the link is gone or the tries run out. It returns
// nothing, so the caller cannot tell a timeout from an empty queue and goes on either way.
void WSClient_WaitMessageSendEmpty(tagWs_Type wssType, uint32_t uiLinkId, uint32_t uiGeneration)
{
    if (!WsService_TypeOk(wssType)) {
        return;
    }
    tagWS_TYPE_INFO &stType = g_wsTypeInfo[wssType];
    /* The queue's size while the link is still that reservation; 0 once it
     * is gone. */
    auto pending = [&stType, uiLinkId, uiGeneration]() -> size_t {
        // Locked for each look and free in between: the service thread needs linkMutex to handle
        // the link's events, and holding it throughout would keep the queue from emptying.
        WsMutexGuard lock(stType.linkMutex.get());
        const tagWS_LINK_INFO &stLink = stType.stLink;
        if (stLink.uiLinkId != uiLinkId || !WsLink_IsCurrent(&stLink, uiGeneration)) {
            return 0;
        }
        return stLink.sendBufferList.size();
    };
    WsService_WaitDrained(pending, WS_DRAIN_TRIES, WS_DRAIN_SLEEP_MS, "WSClient_WaitMessageSendEmpty");
}

/* Callbacks run without the link's lock, inside the loop's turn under
 * ctxMutex: once a shutdown on a caller's thread has deleted the link, it
 * waits for that turn, so no callback of the link runs after it returns.
 * Not on a service thread: that is a callback itself, which would wait for
 * the other type's callback that may be waiting for it. */
static void WaitCallbacksDone(tagWs_Type wssType)
{
    tagWS_TYPE_INFO &stType = g_wsTypeInfo[wssType];
    if (WsService_IsSelf(stType.hThread.load()) || WSClient_OnOtherServiceThread(wssType)) {
        return;
    }
    WsMutexGuard lock(stType.ctxMutex.get());
}

uint32_t WebsocketAdapt::yom_websocket_shutdown(tagWs_Type wssType, uint32_t uiLinkId, uint32_t bCloseByServer)
{
    static const char *const kKey = "WebsocketAdapt::yom_websocket_shutdown";
    WSA_LOG(YOM_LOG_INFO, "linkid:%u, wsType:%d, bCloseByServer:%d", uiLinkId, wssType,
            static_cast<int>(bCloseByServer));
    web_socket_log_to_sdk("%s: yom_websocket_shutdown called. uiLinkId:%u, isCloseByServer:%d",
                          GetWssTypeName(wssType), uiLinkId, static_cast<int>(bCloseByServer));
    (void)TimeTakenStart(2, kKey, __LINE__, "yom_websocket_shutdown");
    if (!WsService_TypeOk(wssType)) {
        WSA_LOG(YOM_LOG_ERROR, "param is invalid. wssType:%d", wssType);
        (void)TimeTakenFinish(2, kKey);
        return 1;
    }
    tagWS_TYPE_INFO &stType = g_wsTypeInfo[wssType];
    if (bCloseByServer != 0) {
        WsMutexGuard lock(stType.linkMutex.get());
        if (stType.uiLastClosedLinkId == 0 || stType.uiLastClosedLinkId != uiLinkId) {
            lock.Unlock();
            WSA_LOG(YOM_LOG_WARN, "has recreated, not need shutdown, stop shutdown");
            web_socket_log_to_sdk("%s: yom_websocket_shutdown called. has recreated, not need shutdown, stop shutdown",
                                  GetWssTypeName(wssType));
            (void)TimeTakenFinish(2, kKey);
            return 1;
        }
        stType.uiLastClosedLinkId = 0;
        (void)WSClient_DeleteLink(wssType, uiLinkId);
        lock.Unlock();
        WaitCallbacksDone(wssType);
        (void)TimeTakenFinish(2, kKey);
        return 0;
    }
    /* The reservation this shutdown is for: a link deleted and started again
     * under the same id while the drain runs is left alone. */
    uint32_t uiGeneration;
    bool bUsed;
    {
        WsMutexGuard lock(stType.linkMutex.get());
        uiGeneration = stType.stLink.uiGeneration;
        bUsed = stType.stLink.bUsed == 1 && stType.stLink.uiLinkId == uiLinkId;
    }
    /* On the service thread only that thread could send the queue: the link
     * goes at once. */
    if (bUsed && !WsService_IsSelf(stType.hThread.load())) {
        WSClient_WaitMessageSendEmpty(wssType, uiLinkId, uiGeneration);
    }
    {
        WsMutexGuard lock(stType.linkMutex.get());
        if (bUsed && !WsLink_IsCurrent(&stType.stLink, uiGeneration)) {
            WSA_LOG(YOM_LOG_WARN, "has recreated, not need shutdown, stop shutdown");
        } else if (!bUsed && stType.stLink.uiGeneration != uiGeneration) {
            WSA_LOG(YOM_LOG_WARN, "has recreated, not need shutdown, stop shutdown");
        } else {
            stType.uiLastClosedLinkId = 0;
            (void)WSClient_DeleteLink(wssType, uiLinkId);
        }
    }
    WaitCallbacksDone(wssType);
    (void)TimeTakenFinish(2, kKey);
    return 0;
}

/* ---- sending ---- */

void WebsocketAdapt::yom_websocket_send_msg(const YomWsMsgString &msg, uint32_t uiLinkId, tagWs_Type wssType)
{
    static const char *const kKey = "WebsocketAdapt::yom_websocket_send_msg";
    if (!WsService_TypeOk(wssType)) {
        return;
    }
    tagWS_MSG_ENTRY stEntry = WsLink_NewEntry(msg, uiLinkId);
    tagWS_TYPE_INFO &stType = g_wsTypeInfo[wssType];
    (void)TimeTakenStart(2, kKey, __LINE__, "yom_websocket_send_msg");
    WsMutexGuard lock(stType.linkMutex.get());
    const tagWS_CALLBACK_SCOPE *pstScope = WsEvent_CallbackScope();
    if (pstScope != nullptr && pstScope->iWssType == wssType && pstScope->uiLinkId == uiLinkId &&
        !WsLink_IsCurrent(&stType.stLink, pstScope->uiGeneration)) {
        /* Sent from the link's own callback after a shutdown on another
         * thread deleted it: meant for that link, not for the next one. */
        (void)TimeTakenFinish(2, kKey);
        WSA_LOG(YOM_LOG_WARN, "%s(%d):linkId(%u) shut down during its callback: message dropped",
                GetWssTypeName(wssType), wssType, uiLinkId);
        return;
    }
    if (stType.stLink.bUsed == 1 && stType.stLink.uiLinkId == uiLinkId) {
        (void)WsLink_QueueOnLink(&stType.stLink, std::move(stEntry));
        (void)TimeTakenFinish(2, kKey);
        WSA_LOG(YOM_LOG_INFO, "%s(%d):linkId(%u) send msg", GetWssTypeName(wssType), wssType, uiLinkId);
        return;
    }
    WsLink_AppendPending(&stType.pendingMsgList, std::move(stEntry));
    (void)TimeTakenFinish(2, kKey);
    WSA_LOG(YOM_LOG_WARN, "WSClient_GetLinkById failed linkId:%u", uiLinkId);
}

/* ---- protocol callback ---- */

int WSClient_LinkEvent(int32_t iWssType, tagWS_LINK_INFO *pstLink, struct lws *wsi, int iReason, void *in,
                       size_t len)
{
    tagWS_EVENT_ENV stEnv = WSClient_EventEnv(iWssType);
    return WsEvent_Dispatch(pstLink, wsi, iReason, in, len, &stEnv);
}

/* Reason 21: the type whose vhost libwebsockets is making (the context's
 * user record names it), then the trust of the new TLS context. */
static void OnLoadVerifyCerts(struct lws *wsi, SSL_CTX *pstCtx)
{
    struct lws_vhost *pstVhost = wsi != nullptr ? lws_get_vhost(wsi) : nullptr;
    // Fallback for a missing wsi or a context that matches no type. It is one slot for both types,
    // so an init of the other type may have overwritten it; a match on the context's user pointer
    // below takes precedence.
    uint32_t uiType = g_creatingWssType.load();
    lws_context *pstContext = wsi != nullptr ? lws_get_context(wsi) : nullptr;
    for (uint32_t t = 0; t < WS_TYPE_COUNT && pstContext != nullptr; ++t) {
        if (lws_context_user(pstContext) == &g_wsTypeInfo[t]) {
            uiType = t;
        }
    }
    WSL_LOG_AS("LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS", YOM_LOG_INFO,
               "wssType[%d]: %u set CA path. wsi:%u, vhost:%u", static_cast<int>(uiType), WS_HANDLE_TAG(pstCtx),
               WS_HANDLE_TAG(wsi), WS_HANDLE_TAG(pstVhost));
    if (uiType < WS_TYPE_COUNT) {
        /* Called inside vhost creation, under the type's ctxMutex. */
        WsMutexGuard lock(g_wsTypeInfo[uiType].ctxMutex.get());
        // Kept so that yom_load_client_verify_certs can reload the trust later without a new
        // context.
        g_wsTypeInfo[uiType].pstSslCtx = pstCtx;
    }
    WsTls_OnNewContext(pstCtx);
}

// Entry point for libwebsockets events. The two TLS reasons are handled first, because their user
// argument is an OpenSSL object and they may come without a link; everything else goes to the link
// that owns the connection, or to WsEvent_NoLink.
int callback_yom_service(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len)
{
    static const char *const kKey = "callback_yom_service";
    int iReason = static_cast<int>(reason);
    if (reason == LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS) {
        (void)TimeTakenStart(2, kKey, __LINE__, "LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS");
        OnLoadVerifyCerts(wsi, static_cast<SSL_CTX *>(user));
        (void)TimeTakenFinish(2, kKey);
        return 0;
    }
    // Stays -1 unless a link matches, and -1 is also what the verification step receives when
    // there is no link.
    int32_t iType = -1;
    tagWS_LINK_INFO *pstLink = WSClient_FindLinkByWsi(wsi, &iType);
    if (reason == LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION) {
        (void)TimeTakenStart(2, kKey, __LINE__, "LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION");
        (void)WsTls_VerifyStep(static_cast<X509_STORE_CTX *>(user), static_cast<int>(len),
                               pstLink != nullptr ? iType : -1);
        (void)TimeTakenFinish(2, kKey);
        return 0;
    }
    if (pstLink == nullptr) {
        return WsEvent_NoLink(wsi, iReason, false);
    }
    /* The link is looked up without a lock: check again under its type's
     * linkMutex that it still owns the connection. */
    WsMutexGuard lock(g_wsTypeInfo[iType].linkMutex.get());
    // WSClient_FindLinkByWsi released the lock before returning, so a shutdown on another thread
    // may have deleted or reused the link in between.
    if (pstLink->bUsed != 1 || pstLink->wsi != wsi) {
        lock.Unlock();
        return WsEvent_NoLink(wsi, iReason, false);
    }
    // linkMutex stays held during the dispatch, so other threads can neither delete the link nor
    // queue messages on it until the event is done.
    return WSClient_LinkEvent(iType, pstLink, wsi, iReason, in, len);
}

/* ---- block timer ---- */

void LwsServiceBlockedCallback(uintptr_t uiValue)
{
    // The timer argument is the type index itself and not a pointer. The check keeps a stray value
    // from indexing past g_blockTimer.
    if (uiValue >= WS_TYPE_COUNT) {
        WSL_LOG_AS("LwsServiceBlockedCallback", YOM_LOG_ERROR, "wssType:%d", static_cast<int>(uiValue));
        return;
    }
    WsBlock_Expire(&g_blockTimer[uiValue]);
}

void WebsocketAdapt::yom_start_lws_service_block_timer(unsigned int uiTimerTime)
{
    // The period is shared by both types. Loops started later pick it up through the address given
    // to WsBlock_Begin; the timers that exist now get it from the restarts below.
    unsigned int uiOld = WsBlock_SetPeriod(&m_timerTime, uiTimerTime);
    WSA_LOG(YOM_LOG_INFO, "old time:%u, new time:%u", uiOld, uiTimerTime);
    for (uint32_t t = 0; t < WS_TYPE_COUNT; ++t) {
        WsBlock_Restart(&g_blockTimer[t], uiTimerTime);
    }
}

void WebsocketAdapt::yom_update_block_time(uint64_t ullTs)
{
    WSA_LOG(YOM_LOG_INFO, "block time. ts:%llu", static_cast<unsigned long long>(ullTs));
    (void)WsBlock_SetBlockTime(&m_blockTs, ullTs);
}

std::vector<std::string> WebsocketAdapt::get_blocked_notify_check_name()
{
    // Builds new strings on each call, so the caller may keep or change the list freely.
    return std::vector<std::string>{g_blockCheckName[0], g_blockCheckName[1]};
}

/* ---- TLS reload ---- */

void WebsocketAdapt::yom_load_client_verify_certs()
{
    SSL_CTX *apstCtx[WS_TYPE_COUNT] = {nullptr, nullptr};
    for (uint32_t t = 0; t < WS_TYPE_COUNT; ++t) {
        WsBoundedGuard lock = LockCtxFor(static_cast<int32_t>(t), "yom_load_client_verify_certs");
        apstCtx[t] = lock.Held() ? g_wsTypeInfo[t].pstSslCtx : nullptr;
    }
    WSA_LOG(YOM_LOG_INFO, "in. PVX user:%u, CTRL user:%u", WS_HANDLE_TAG(apstCtx[0]), WS_HANDLE_TAG(apstCtx[1]));
    for (uint32_t t = 0; t < WS_TYPE_COUNT; ++t) {
        /* Under the mutex the context cannot be destroyed meanwhile. */
        WsBoundedGuard lock = LockCtxFor(static_cast<int32_t>(t), "yom_load_client_verify_certs");
        if (lock.Held() && g_wsTypeInfo[t].pstSslCtx != nullptr) {
            callback_openssl_load_client_verify_certs(g_wsTypeInfo[t].pstSslCtx);
        }
    }
}

/* ---- proxy ---- */

/* The type as the relay knows it. Caller holds its ctxMutex. */
static WsRelayType RelayTypeOf(int32_t iType)
{
    tagWS_TYPE_INFO &stType = g_wsTypeInfo[iType];
    return WsRelayType{WS_RELAY_CURRENT, iType, &stType.stAdaptCfg.stProxyParam, stType.uiLwsWaitSec, &stType.bRelay};
}

void WebsocketAdapt::yom_websocket_set_create_info(const tagHTTP_S_PROXY_PARAM *pstProxy, unsigned int uiReserved,
                                                   char *pcReserved, tagWs_Type wssType)
{
    (void)uiReserved;
    (void)pcReserved;
    web_socket_log_to_sdk("yom_websocket_set_create_info called. %d", wssType);
    if (pstProxy == nullptr || !WsService_TypeOk(wssType)) {
        WSA_LOG(YOM_LOG_ERROR, "param is invalid. wssType:%d", wssType);
        return;
    }
    tagWS_TYPE_INFO &stType = g_wsTypeInfo[wssType];
    uint32_t uiMode = static_cast<uint32_t>(YomGetGlobalInt32CfgWithDefVal(CFG_ID_PROXY_AUTH_MODE, 4));
    const char *pcRefusal = WsProxy_Refusal(pstProxy, uiMode);
    if (pcRefusal != nullptr) {
        /* libwebsockets would drop or cut it and connect otherwise than asked. */
        WSA_LOG(YOM_LOG_ERROR, "proxy refused: %s. wssType:%d", pcRefusal, wssType);
        WsBoundedGuard lock = LockCtxFor(wssType, "yom_websocket_set_create_info");
        if (lock.Held()) {
            stType.bProxyRefused = 1;
        } else {
            stType.bProxyStale.store(1);
        }
        return;
    }
    WsProxy_StoreInObject(&stProxyParam, &authMode, pstProxy, uiMode);

    WsBoundedGuard lock = LockCtxFor(wssType, "yom_websocket_set_create_info");
    if (!lock.Held()) {
        /* The type keeps its proxy as it was; its startups answer 1 until a
         * later setting has been applied. */
        stType.bProxyStale.store(1);
        return;
    }
    /* Changes are detected against this type's own copy. */
    bool bChanged = !WsProxy_SameAs(&stType.stAdaptCfg.stProxyParam, pstProxy) || stType.stAdaptCfg.authMode != uiMode;
    /* A connect-routine form the relay could not take before is tried again. */
    bool bRelayDue = stType.stContext != nullptr && stType.bRelay == 0 &&
                     WsProxy_Case(pstProxy, uiMode) == WS_PROXY_CONNECT_ROUTINE;
    stType.stAdaptCfg = *this;
    stType.bProxyRefused = 0;
    stType.bProxyStale.store(0);
    g_wsLogAddrs.Set(wssType, pstProxy->ip);
    if (!bChanged && !bRelayDue) {
        WSA_LOG(YOM_LOG_INFO, "tls param not changed");
        return;
    }
    if (stType.stContext == nullptr) {
        return;
    }
    const uint32_t bWasRelay = stType.bRelay;
    bool bRelayFailed = false;
    (void)WsProxy_ApplyToNamedVhost(stType.stContext, GetWssTypeName(wssType), pstProxy, uiMode,
                                    RelayTypeOf(wssType), &bRelayFailed);
    if (bRelayFailed) {
        WSA_LOG(YOM_LOG_ERROR, "proxy refused: no relay for the connect routine. wssType:%d", wssType);
        stType.bProxyRefused = 1;
    }
    if (bWasRelay == 0 || stType.bRelay != 0) {
        return;
    }
    {
        WsMutexGuard linkLock(stType.linkMutex.get());
        WsProxy_ForgetRelayTarget(&stType.stLink);
    }
    lock.Unlock();
    WsProxy_JoinRelay();
}

/* ---- service thread ---- */

/* The type's hold of libwebsockets' log sink goes (once per init). */
static void DropLogSink(tagWS_TYPE_INFO *pstType)
{
    // The exchange makes sure that a hold is dropped once, even if two paths come here, such as a
    // timed-out uninit and a later one.
    if (pstType->bLogHeld.exchange(0) != 0) {
        WsLogSink_Drop();
    }
}


/* The type leaves the relay, if it uses it; its threads are joined later.
 * Caller holds ctxMutex. */
static void ReleaseRelay(int32_t iType)
{
    tagWS_TYPE_INFO &stType = g_wsTypeInfo[iType];
    if (stType.bRelay != 0) {
        WsRelay_Release(WS_RELAY_CURRENT, iType);
        stType.bRelay = 0;
    }
}

/* Creates the type's context and vhost under ctxMutex. False when the
 * thread is to end (no context, or one exists already). */
static bool CreateContext(int32_t iType)
{
    tagWS_TYPE_INFO &stType = g_wsTypeInfo[iType];
    lws_context_creation_info stInfo;
    WsService_FillCreationInfo(&stInfo, g_astProtocols, iType, &stType);
    tagHTTP_S_PROXY_PARAM stPlain;
    char acProxy[WS_PROXY_TEXT_LEN] = {0};

    WSA_LOG(YOM_LOG_INFO, "create context begin. wssType:%d", iType);
    WsMutexGuard lock(stType.ctxMutex.get());
    if (WsProxy_Decrypt(&stType.stAdaptCfg.stProxyParam, &stPlain) != 0) {
        /* Going direct would not be what was asked for. */
        WSA_LOG(YOM_LOG_ERROR, "proxy refused: the stored proxy cannot be decrypted. wssType:%d", iType);
        stType.bProxyRefused = 1;
    }
    bool bRun = false;
    if (stType.stContext != nullptr) {
        WSA_LOG(YOM_LOG_INFO, "already create context. wssType:%d", iType);
    } else {
        stType.uiLwsWaitSec = stInfo.timeout_secs;
        if (!WsProxy_CreationFields(&stInfo, &stPlain, stType.stAdaptCfg.authMode, RelayTypeOf(iType), acProxy,
                                    sizeof(acProxy))) {
            WSA_LOG(YOM_LOG_ERROR, "proxy refused: no relay for the connect routine. wssType:%d", iType);
            stType.bProxyRefused = 1;
        }
        lws_context *pstContext = WsService_CreateContext(&stInfo);
        if (pstContext == nullptr) {
            WSA_LOG(YOM_LOG_ERROR, "stContext is null, wssType:%d", iType);
            ReleaseRelay(iType);
            DropLogSink(&stType);
            stType.hThread.store(0);
        } else {
            stType.stContext = pstContext;
            WSA_LOG(YOM_LOG_INFO, "create context end. wssType:%d", iType);
            stInfo.vhost_name = GetWssTypeName(iType);
            g_creatingWssType.store(static_cast<uint32_t>(iType));
            stType.pstOwnSslCtx = WsTls_NewClientContext();
            stInfo.provided_client_ssl_ctx = stType.pstOwnSslCtx;
            if (stType.pstOwnSslCtx != nullptr) {
                stType.pstSslCtx = stType.pstOwnSslCtx;
                WSL_LOG_AS("LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS", YOM_LOG_INFO,
                           "wssType[%d]: %u set CA path. wsi:%u, vhost:%u", iType, WS_HANDLE_TAG(stType.pstSslCtx), 0u,
                           0u);
            }
            struct lws_vhost *pstVhost = lws_create_vhost(pstContext, &stInfo);
            WSA_LOG(YOM_LOG_INFO, "wssType:%d, create vhost:%u", iType, WS_HANDLE_TAG(pstVhost));
            if (pstVhost == nullptr) {
                /* Without it no link of the type could connect: the type is
                 * uninitialised again, as without a context. */
                WSA_LOG(YOM_LOG_ERROR, "vhost not made, wssType:%d", iType);
                stType.stContext = nullptr;
                stType.pstSslCtx = nullptr;
                lws_context_destroy(pstContext);
                SSL_CTX_free(stType.pstOwnSslCtx);
                stType.pstOwnSslCtx = nullptr;
                ReleaseRelay(iType);
                DropLogSink(&stType);
                stType.hThread.store(0);
            } else {
                bRun = true;
            }
        }
    }
    WsProxy_Wipe(&stPlain);
    (void)memset_s(acProxy, sizeof(acProxy), 0, sizeof(acProxy));
    return bRun;
}

/* The loop: handshake limit and one non-blocking service turn under the
 * mutexes, the sleep outside them. */
static void RunLoop(int32_t iType)
{
    tagWS_TYPE_INFO &stType = g_wsTypeInfo[iType];
    for (;;) {
        if (stType.bForceExit.load() != 0) {
            break;
        }
        WsBlock_LoopTurn(&g_blockTimer[iType]);
        int iRet;
        {
            WsMutexGuard ctxLock(stType.ctxMutex.get());
            {
                WsMutexGuard linkLock(stType.linkMutex.get());
                if (WsService_HandshakeExpired(&stType.stLink, WsLink_MonotonicSec())) {
                    (void)WsService_DropConnection(&stType.stLink);
                    CallBackToClientCloseByServer(&stType.stLink, WS_CLOSE_CLOSED, "reach max wait rsp time");
                }
                tagWS_EVENT_ENV stEnv = WSClient_EventEnv(iType);
                (void)WsService_SendQueueFullTurn(&stType.stLink, &stEnv);
            }
            iRet = WsService_Turn(stType.stContext);
        }
        KWOS_SleepMs(g_uiSleepInterval);
        if (iRet < 0) {
            break;
        }
    }
}

void *WSClient_MainProcess(void *pvArg)
{
    int32_t iType = static_cast<int32_t>(reinterpret_cast<uintptr_t>(pvArg));
    if (!WsService_TypeOk(iType)) {
        WSA_LOG(YOM_LOG_ERROR, "wssType error! wwssType:%d", iType);
        return reinterpret_cast<void *>(1);
    }
    WsService_NameThread(iType);
    WSA_LOG(YOM_LOG_INFO, "enter. wssType:%d", iType);
    tagWS_TYPE_INFO &stType = g_wsTypeInfo[iType];
    if (!CreateContext(iType)) {
        return reinterpret_cast<void *>(1);
    }
    WsBlock_Begin(&g_blockTimer[iType], &WebsocketAdapt::m_timerTime);
    RunLoop(iType);

    static const char *const kKey = "WSClient_MainProcess";
    (void)TimeTakenStart(2, kKey, __LINE__, "lws_context_destroy");
    WSA_LOG(YOM_LOG_INFO, "bForceExit[%d]:%u", iType, stType.bForceExit.load());
    WsBlock_End(&g_blockTimer[iType]);
    {
        WsMutexGuard ctxLock(stType.ctxMutex.get());
        WSA_LOG(YOM_LOG_INFO, "lock: destroy stContext");
        /* Cleared first: the destruction raises close events. */
        lws_context *pstContext = stType.stContext;
        stType.stContext = nullptr;
        stType.pstSslCtx = nullptr;
        lws_context_destroy(pstContext);
        SSL_CTX_free(stType.pstOwnSslCtx);
        stType.pstOwnSslCtx = nullptr;
        WsMutexGuard linkLock(stType.linkMutex.get());
        if (stType.stLink.bUsed == 1) {
            (void)WSClient_DeleteLink(static_cast<tagWs_Type>(iType), WS_LINK_ID_BASE + static_cast<uint32_t>(iType));
        }
        /* Before hThread goes: a new init's registration is never dropped. */
        ReleaseRelay(iType);
        /* Nothing of the type logs through libwebsockets any more. */
        DropLogSink(&stType);
        stType.hThread.store(0);
    }
    (void)TimeTakenFinish(2, kKey);
    WSA_LOG(YOM_LOG_INFO, "leave");
    return nullptr;
}

/* ---- init and uninit ---- */

/* Joins the type's service thread once it has ended (hThread 0): after this
 * no code of that thread runs in the library any more. False when the
 * type's ctxMutex could not be had. */
static bool JoinEndedThread(int32_t iType, const char *pcCall)
{
    tagWS_TYPE_INFO &stType = g_wsTypeInfo[iType];
    KWOS_THREAD_T hJoin = 0;
    {
        WsBoundedGuard lock = LockCtxFor(iType, pcCall);
        if (!lock.Held()) {
            return false;
        }
        if (stType.hThread.load() == 0) {
            hJoin = stType.hJoin;
            stType.hJoin = 0;
        }
    }
    if (hJoin != 0) {
        (void)KWOS_PthreadJoin(hJoin);
    }
    return true;
}

uint32_t WebsocketAdapt::yom_websocket_init(tagWs_Type wssType)
{
    static const char *const kCall = "yom_websocket_init";
    if (!WsService_TypeOk(wssType)) {
        WSA_LOG(YOM_LOG_ERROR, "websocket init failed, wssType: %d", wssType);
        return 1;
    }
    tagWS_TYPE_INFO &stType = g_wsTypeInfo[wssType];
    if (stType.hThread.load() != 0) {
        if (stType.bForceExit.load() == 0) {
            WSA_LOG(YOM_LOG_INFO, "websocket have init already, wssType: %d", wssType);
            web_socket_log_to_sdk("yom_websocket_init called. websocket have init already");
            return 0;
        }
        /* A stop is still under way: let it finish, then start afresh. */
        if (WsService_IsSelf(stType.hThread.load()) ||
            WsService_Wait([&stType] { return stType.hThread.load() == 0; }) < 0) {
            WSA_LOG(YOM_LOG_ERROR, "wait time is too longer");
            return 1;
        }
    }
    /* A thread whose loop ended by itself, or whose uninit timed out, is
     * joined before a new one starts. */
    if (!JoinEndedThread(wssType, kCall)) {
        return 1;
    }
    WSA_LOG(YOM_LOG_INFO, "websocket init sleep interval:%ums", g_uiSleepInterval);
    web_socket_log_to_sdk("yom_websocket_init called. websocket init sleep interval:%ums", g_uiSleepInterval);
    {
        WsBoundedGuard lock = LockCtxFor(wssType, kCall);
        if (!lock.Held()) {
            return 1;
        }
        /* The hold goes with the service thread, once nothing of the type
         * can log any more. */
        if (stType.bLogHeld.exchange(1) == 0) {
            WsLogSink_Hold(WSClient_Log);
        }
        stType.bForceExit.store(0);
        g_creatingWssType.store(static_cast<uint32_t>(wssType));
        KWOS_THREAD_T hThread = 0;
        if (KWOS_PthreadCreate(&hThread, nullptr, WSClient_MainProcess,
                               reinterpret_cast<void *>(static_cast<uintptr_t>(wssType))) != 0) {
            hThread = 0;
            DropLogSink(&stType);
        }
        stType.hThread.store(hThread);
        stType.hJoin = hThread;
    }
    bool bContext = false;
    bool bBusy = false;
    int iWaits = WsService_Wait([wssType, &stType, &bContext, &bBusy] {
        WsBoundedGuard lock = LockCtxFor(wssType, kCall);
        bBusy = !lock.Held();
        bContext = lock.Held() && stType.stContext != nullptr;
        return bBusy || bContext || stType.hThread.load() == 0;
    });
    if (!bContext) {
        if (!bBusy) {
            WSA_LOG(YOM_LOG_ERROR, "wait time is too longer");
            (void)JoinEndedThread(wssType, kCall);
        }
        return 1;
    }
    WSA_LOG(YOM_LOG_INFO, "wait times %u", static_cast<unsigned>(iWaits));
    return 0;
}

void WebsocketAdapt::yom_websocket_uninit(tagWs_Type wssType)
{
    static const char *const kCall = "yom_websocket_uninit";
    web_socket_log_to_sdk("yom_websocket_uninit called.");
    if (!WsService_TypeOk(wssType)) {
        WSA_LOG(YOM_LOG_ERROR, "websocket init failed, wssType: %d", wssType);
        return;
    }
    WSA_LOG(YOM_LOG_INFO, "websocket uninit");
    tagWS_TYPE_INFO &stType = g_wsTypeInfo[wssType];
    stType.bForceExit.store(1);
    {
        WsBoundedGuard lock = LockCtxFor(wssType, kCall);
        if (!lock.Held()) {
            /* The loop still ends: it reads the stop flag each turn. */
            return;
        }
        stType.pstSslCtx = nullptr;
    }
    {
        WsMutexGuard lock(stType.linkMutex.get());
        stType.uiLastClosedLinkId = 0;
    }
    /* From a link callback on the service thread: the loop ends after this
     * turn; waiting here would wait for ourselves. */
    if (WsService_IsSelf(stType.hThread.load())) {
        /* Nobody can join this thread once it ends: it detaches itself. */
        {
            WsMutexGuard lock(stType.ctxMutex.get());
            stType.hJoin = 0;
        }
        (void)KWOS_PthreadDetach(KWOS_PthreadSelf());
        WSA_LOG(YOM_LOG_INFO, "uninit on the service thread, wssType: %d", wssType);
        return;
    }
    bool bBusy = false;
    int iWaits = WsService_Wait([wssType, &stType, &bBusy] {
        WsBoundedGuard lock = LockCtxFor(wssType, kCall);
        bBusy = !lock.Held();
        return bBusy || (stType.stContext == nullptr && stType.hThread.load() == 0);
    });
    if (bBusy) {
        return;
    }
    if (iWaits < 0) {
        WSA_LOG(YOM_LOG_ERROR, "wait time is too longer");
        return;
    }
    (void)JoinEndedThread(wssType, kCall);
    /* A relay the type was the last to use has stopped: its threads go too. */
    WsProxy_JoinRelay();
    WSA_LOG(YOM_LOG_INFO, "wait times %u", static_cast<unsigned>(iWaits));
}
