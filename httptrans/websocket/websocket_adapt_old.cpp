/* WebsocketAdaptOld: ten link slots, one context with a vhost per type, one
 * service loop, one global recursive mutex. The facade's object life cycle
 * and the exported sequence forwarder live here too. */
#include "websocket_adapt_old_internal.h"

#include "ws_proxy.h"
#include "ws_tls.h"

#include "httptrans/yom_http_secret.h"
#include "yom_cfg.h"

#include <cstring>

/* The adapter's constructed globals live in httpglobals.cpp, in load order. */
static const uint32_t g_uiSleepInterval = WS_SLEEP_INTERVAL_MS;

#define WSO_LOG(level, fmt, ...) WSL_LOG(level, fmt, ##__VA_ARGS__)

/* Per type: its vhost has the relay as its proxy; and the shared context's
 * timeout_secs, which is libwebsockets' wait for both vhosts. Under
 * g_wsMutex_old. */
static uint32_t g_relayOn_old[WS_TYPE_COUNT] = {0, 0};
static uint32_t g_lwsWaitSec_old = 0;

/* ---- objects ---- */

WebsocketAdaptOld::WebsocketAdaptOld() : authMode(4)
{
    (void)memset_s(&stProxyParam, sizeof(stProxyParam), 0, sizeof(stProxyParam));
}

WebsocketAdaptOld::~WebsocketAdaptOld() {}

// 0 means that no adapter has been chosen yet; ChooseWssAdaptType later stores 1 for the current
// adapter or 2 for the older one. The field belongs to the whole object and not to a connection
// type, so a choice made for one type also routes the calls of the other.
WebsocketAdaptCompatibility::WebsocketAdaptCompatibility() : m_useNewWssAdapt(0) {}

WebsocketAdaptCompatibility::~WebsocketAdaptCompatibility() {}

/* Setting 143 chooses: 0 the older adapter, anything else the current one.
 * Leaving an adapter uninitialises only the given type in it. */
void WebsocketAdaptCompatibility::ChooseWssAdaptType(tagWs_Type wssType)
{
    // The default passed here is 0, so a missing setting selects the older adapter. The setting is
    // read again on each call, which is how a changed value takes effect at the next init or
    // explicit choose.
    uint32_t uiSetting = static_cast<uint32_t>(YomGetGlobalInt32CfgWithDefVal(CFG_ID_ENABLE_WSS_INDEPENDENT_THREAD, 0));
    uint32_t uiPrevious = m_useNewWssAdapt;
    uint32_t uiChoice;
    if (uiSetting == 0) {
        // The type is uninitialised only when the adapter really changes. With 1 stored and
        // setting 0, the current adapter gives up the type and 2 is stored; with 2 stored and
        // setting 0 nothing is torn down, and neither is it on the first choice, when 0 is stored.
        if (uiPrevious == 1) {
            m_newWssAdapt.yom_websocket_uninit(wssType);
        }
        uiChoice = 2;
    } else {
        if (uiPrevious == 2) {
            m_oldWssAdapt.yom_websocket_uninit(wssType);
        }
        uiChoice = 1;
    }
    m_useNewWssAdapt = uiChoice;
    WSO_LOG(YOM_LOG_INFO, "%s(%d): enableWssIndependentThread:%u, oldWssAdapt:%d, m_useNewWssAdapt:%d",
            GetWssTypeName(wssType), wssType, uiSetting, static_cast<int>(uiPrevious), static_cast<int>(uiChoice));
}

void WebsocketAdaptCompatibility::yom_websocket_choose_wss_type(tagWs_Type wssType)
{
    WSO_LOG(YOM_LOG_INFO, "%s(%d)", GetWssTypeName(wssType), wssType);
    ChooseWssAdaptType(wssType);
}

// Init makes the choice itself, so no earlier choose call is needed. After ChooseWssAdaptType the
// field is 1 or 2, which is why a plain two-way test is enough here, while startup, shutdown and
// uninit must also handle 0.
uint32_t WebsocketAdaptCompatibility::yom_websocket_init(tagWs_Type wssType)
{
    ChooseWssAdaptType(wssType);
    return m_useNewWssAdapt == 1 ? m_newWssAdapt.yom_websocket_init(wssType) : m_oldWssAdapt.yom_websocket_init(wssType);
}

// Startup follows the stored choice without reading the setting, so a link goes to the adapter
// that init prepared. Before the first choice it answers 1 and leaves *puiLinkId untouched.
uint32_t WebsocketAdaptCompatibility::yom_websocket_startup(const tagWS_CREATE_INFO *pstInfo, uint32_t *puiLinkId)
{
    if (m_useNewWssAdapt == 1) {
        return m_newWssAdapt.yom_websocket_startup(pstInfo, puiLinkId);
    }
    if (m_useNewWssAdapt == 2) {
        return m_oldWssAdapt.yom_websocket_startup(pstInfo, puiLinkId);
    }
    if (pstInfo == nullptr) {
        WSO_LOG(YOM_LOG_ERROR, "not invalid wss adapter!");
    } else {
        WSO_LOG(YOM_LOG_ERROR, "%s(%d): not invalid wss adapter!", GetWssTypeName(pstInfo->wssType), pstInfo->wssType);
    }
    return 1;
}

void WebsocketAdaptCompatibility::yom_websocket_send_msg(const YomWsMsgString &msg, uint32_t uiLinkId,
                                                         tagWs_Type wssType)
{
    // Unlike startup, shutdown and uninit, sending without a choice makes one and carries on, so
    // the message still reaches an adapter. After this block the field is 1 or 2, and the else
    // branch below therefore means 2.
    if (m_useNewWssAdapt != 1 && m_useNewWssAdapt != 2) {
        WSO_LOG(YOM_LOG_ERROR, "%s(%d): not invalid wss adapter!", GetWssTypeName(wssType), wssType);
        ChooseWssAdaptType(wssType);
    }
    if (m_useNewWssAdapt == 1) {
        m_newWssAdapt.yom_websocket_send_msg(msg, uiLinkId, wssType);
    } else {
        m_oldWssAdapt.yom_websocket_send_msg(msg, uiLinkId, wssType);
    }
}

uint32_t WebsocketAdaptCompatibility::yom_websocket_shutdown(tagWs_Type wssType, uint32_t uiLinkId,
                                                             uint32_t bCloseByServer)
{
    if (m_useNewWssAdapt == 1) {
        return m_newWssAdapt.yom_websocket_shutdown(wssType, uiLinkId, bCloseByServer);
    }
    if (m_useNewWssAdapt == 2) {
        return m_oldWssAdapt.yom_websocket_shutdown(wssType, uiLinkId, bCloseByServer);
    }
    WSO_LOG(YOM_LOG_ERROR, "%s(%d): not invalid wss adapter!", GetWssTypeName(wssType), wssType);
    return 1;
}

void WebsocketAdaptCompatibility::yom_websocket_uninit(tagWs_Type wssType)
{
    if (m_useNewWssAdapt == 1) {
        m_newWssAdapt.yom_websocket_uninit(wssType);
    } else if (m_useNewWssAdapt == 2) {
        m_oldWssAdapt.yom_websocket_uninit(wssType);
    } else {
        WSO_LOG(YOM_LOG_ERROR, "%s(%d): not invalid wss adapter!", GetWssTypeName(wssType), wssType);
    }
}

// Both adapters get the setting whatever the current choice is. A proxy can therefore be given
// before init has chosen, and it still holds after a later init moves to the other adapter.
void WebsocketAdaptCompatibility::yom_websocket_set_create_info(const tagHTTP_S_PROXY_PARAM *pstProxy,
                                                                unsigned int uiReserved, char *pcReserved,
                                                                tagWs_Type wssType)
{
    WSO_LOG(YOM_LOG_INFO, "%s(%d): set create info", GetWssTypeName(wssType), wssType);
    m_oldWssAdapt.yom_websocket_set_create_info(pstProxy, uiReserved, pcReserved, wssType);
    m_newWssAdapt.yom_websocket_set_create_info(pstProxy, uiReserved, pcReserved, wssType);
}

// Besides being exported, this is the sequence generator that WSClient_EventEnv_old hands to the
// shared link handlers.
extern "C" uint32_t yom_websocket_gen_sequence(char *pcBuf, uint32_t uiSize)
{
    return KWOS_Gen_Sequence(pcBuf, uiSize);
}

/* ---- forwarding and log sink ---- */

void web_socket_log_to_sdk_old(const char *pcFormat, ...)
{
    va_list ap;
    va_start(ap, pcFormat);
    // The atomic itself is passed, not a function pointer loaded here, because the register and
    // unregister calls may replace it while another thread is logging.
    WsSdkLog_Forward(&g_wsLogFn_old, pcFormat, ap);
    va_end(ap);
}

extern "C" void yom_websocket_reg_log_fn_old(YomWsLogFn pfnLog)
{
    g_wsLogFn_old.store(pfnLog);
}

extern "C" void yom_websocket_unreg_log_fn_old(void)
{
    g_wsLogFn_old.store(nullptr);
}

// Init hands this to WsLogSink_Hold. It works from g_wsLogAddrs_old, a separate copy of the proxy
// addresses that yom_websocket_set_create_info refreshes, so it neither reads the configuration
// map nor takes g_wsMutex_old here.
void WSClient_Log_old(int iLevel, const char *pcLine)
{
    (void)WsLogSink_Line(&g_wsLogAddrs_old, iLevel, pcLine);
}

/* ---- links ---- */

static void NoteClosed_old(int32_t iWssType, uint32_t uiLinkId)
{
    // One id is kept per type and a later close overwrites it. The record is what lets a shutdown
    // with bCloseByServer recognise its link; a successful connect, an ordinary shutdown and
    // uninit erase it.
    g_lastClosedLinkMap_old[iWssType] = uiLinkId;
}

tagWS_EVENT_ENV WSClient_EventEnv_old(int32_t iWssType)
{
    tagWS_EVENT_ENV stEnv;
    // The type is used as an index, so an invalid one gets a null list instead of an address
    // outside the array.
    stEnv.pPending = WsService_TypeOk(iWssType) ? &g_pendingMsgList_old[iWssType] : nullptr;
    stEnv.pfnNoteClosed = NoteClosed_old;
    stEnv.pfnSequence = yom_websocket_gen_sequence;
    stEnv.bServerCloseOnly = true;
    return stEnv;
}

void CallBackToClientCloseByServer_old(tagWS_LINK_INFO *pstLink, uint32_t uiCloseReason, const char *pcReason)
{
    if (pstLink == nullptr) {
        WSO_LOG(YOM_LOG_ERROR, "param is invalid");
        return;
    }
    // The environment comes from the link's own type, so the close is noted under that type. The
    // flag passed below is false for WS_CLOSE_LEAVE_CONF and true for other reasons.
    tagWS_EVENT_ENV stEnv = WSClient_EventEnv_old(pstLink->wssType);
    (void)WsEvent_ReportClose(pstLink, uiCloseReason, pcReason, uiCloseReason != WS_CLOSE_LEAVE_CONF, &stEnv);
}

// Returns a pointer into the shared table, so the caller must hold g_wsMutex_old for as long as it
// uses the result. Slots not in use are skipped, because an id left in a free slot must not match.
tagWS_LINK_INFO *WSClient_GetLinkById_old(uint32_t uiLinkId)
{
    for (tagWS_LINK_INFO &stLink : g_wsLinkTable_old) {
        if (stLink.bUsed == 1 && stLink.uiLinkId == uiLinkId) {
            return &stLink;
        }
    }
    return nullptr;
}

// Maps a connection to its type by comparing its vhost's name with the type names. This depends on
// CreateContextOrVhost_old naming each vhost with GetWssTypeName. A null connection, a missing
// vhost or name, or an unknown name gives -1.
int32_t WSClient_TypeOfWsi_old(struct lws *wsi)
{
    struct lws_vhost *pstVhost = wsi != nullptr ? lws_get_vhost(wsi) : nullptr;
    const char *pcName = pstVhost != nullptr ? lws_get_vhost_name(pstVhost) : nullptr;
    for (int32_t t = 0; t < static_cast<int32_t>(WS_TYPE_COUNT) && pcName != nullptr; ++t) {
        if (std::strcmp(pcName, GetWssTypeName(t)) == 0) {
            return t;
        }
    }
    return -1;
}

/* Only the links of the connection's own type (its vhost) can own it, so a
 * reused connection address never reaches a link of the other type. */
tagWS_LINK_INFO *WSClient_FindLinkByWsi_old(struct lws *wsi)
{
    if (wsi == nullptr) {
        return nullptr;
    }
    // Startup accepts only valid types, so the -1 of an unknown vhost equals no started link's
    // type and the search then ends with null.
    int32_t iType = WSClient_TypeOfWsi_old(wsi);
    for (tagWS_LINK_INFO &stLink : g_wsLinkTable_old) {
        if (stLink.bUsed == 1 && stLink.wsi == wsi && stLink.wssType == iType) {
            return &stLink;
        }
    }
    return nullptr;
}

uint32_t WSClient_DeleteLink_old(uint32_t uiLinkId)
{
    WSO_LOG(YOM_LOG_INFO, "enter linkid:%u", uiLinkId);
    WsMutexGuard lock(g_wsMutex_old.get());
    tagWS_LINK_INFO *pstLink = WSClient_GetLinkById_old(uiLinkId);
    if (pstLink == nullptr) {
        return 1;
    }
    WsProxy_ClearRelayTarget(pstLink, WS_RELAY_OLD);
    WsLink_Release(pstLink);
    return 0;
}

bool WSClient_ProxyRefused_old(int32_t iWssType)
{
    WsMutexGuard lock(g_wsMutex_old.get());
    // Being in the set is the whole state: a refused proxy setting inserts the type and the next
    // accepted one erases it.
    return g_proxyRefused_old.count(iWssType) != 0;
}

// Call this under g_wsMutex_old, since the loop's thread clears and destroys the shared context
// under that lock. Null means either no context or no vhost of this type, and init polls the
// result to learn when the type is ready.
struct lws_vhost *WSClient_GetVhost_old(int32_t iWssType)
{
    if (g_stContext == nullptr) {
        return nullptr;
    }
    return lws_get_vhost_by_name(g_stContext, GetWssTypeName(iWssType));
}

/* ---- connect ---- */

#define WS_DRAIN_TRIES_OLD 100
// With 100 tries this limits a shutdown's drain to about one second of sleeping (100 x 10 ms).
#define WS_DRAIN_SLEEP_MS_OLD 10u

/* The free slot with the lowest index, reserved under its id. Caller holds
 * g_wsMutex_old. */
static tagWS_LINK_INFO *WSClient_GetIdleLink_old()
{
    for (uint32_t i = 0; i < WS_OLD_LINK_SLOTS; ++i) {
        tagWS_LINK_INFO &stLink = g_wsLinkTable_old[i];
        if (stLink.bUsed != 0) {
            continue;
        }
        // The id follows from the slot: index 3 gives WS_OLD_LINK_ID_BASE + 3. A freed slot
        // therefore hands out the same id again, which is why shutdown also compares uiGeneration.
        // A failed reservation ends the search at once instead of trying the next slot.
        if (WsLink_Reserve(&stLink, WS_OLD_LINK_ID_BASE + i) != 0) {
            WSL_LOG_AS("WSClient_GetIdleLink_old", YOM_LOG_ERROR, "malloc failed: i:%u", i);
            return nullptr;
        }
        WSL_LOG_AS("WSClient_GetIdleLink_old", YOM_LOG_INFO, "get idle linkid:%u", stLink.uiLinkId);
        return &stLink;
    }
    return nullptr;
}

/* Connects the reserved link on its type's own vhost; on failure the link is
 * deleted. Caller holds g_wsMutex_old, so events raised inside the connect
 * call find no link (its wsi is set only afterwards). */
static uint32_t RealConnect_old(const tagWS_CREATE_INFO *pstInfo, tagWS_LINK_INFO *pstLink, uint32_t *puiLinkId)
{
    static const char *const kKey = "RealConnect_old";
    int32_t iType = pstInfo->wssType;
    uint32_t uiLinkId = pstLink->uiLinkId;
    lws_client_connect_info stConn;
    WsService_FillConnectInfo(&stConn, g_stContext, WSClient_GetVhost_old(iType), pstInfo);
    if (stConn.vhost == nullptr) {
        /* Without it libwebsockets would take the context's first vhost,
         * which is the other type's, with its proxy and trust. */
        WSL_LOG_AS("RealConnect", YOM_LOG_ERROR, "vhost not found: %s", GetWssTypeName(iType));
        (void)WSClient_DeleteLink_old(uiLinkId);
        WSO_LOG(YOM_LOG_ERROR, "RealConnect failed");
        return 1;
    }
    /* Through the relay: it takes this link's CONNECT from now on. */
    if (WsProxy_SetRelayTarget(pstLink, WS_RELAY_OLD, g_relayOn_old[iType], pstInfo->uiPort) != 0) {
        (void)WSClient_DeleteLink_old(uiLinkId);
        WSO_LOG(YOM_LOG_ERROR, "RealConnect failed");
        return 1;
    }
    (void)TimeTakenStart(2, kKey, __LINE__, "lws_client_connect_via_info");
    struct lws *wsi = lws_client_connect_via_info(&stConn);
    (void)TimeTakenFinish(2, kKey);
    if (wsi == nullptr) {
        WSL_LOG_AS("RealConnect", YOM_LOG_ERROR, "wsi is null!");
        (void)WSClient_DeleteLink_old(uiLinkId);
        WSO_LOG(YOM_LOG_ERROR, "RealConnect failed");
        return 1;
    }
    g_lastClosedLinkMap_old.erase(iType);
    pstLink->wsi = wsi;
    WSL_LOG_AS("RealConnect", YOM_LOG_INFO, "leave linkid:%u wsi:%u", uiLinkId, WS_HANDLE_TAG(wsi));
    web_socket_log_to_sdk_old("%s: yom_websocket_startup leave. linkid:%u wsi:%u", GetWssTypeName(iType), uiLinkId,
                              WS_HANDLE_TAG(wsi));
    *puiLinkId = uiLinkId;
    return 0;
}

/* Reserves a slot, fills and connects it. Caller holds g_wsMutex_old. */
static uint32_t WebsocketConnect(const tagWS_CREATE_INFO *pstInfo, uint32_t *puiLinkId)
{
    int32_t iType = pstInfo->wssType;
    tagWS_LINK_INFO *pstLink = WSClient_GetIdleLink_old();
    // Null covers two cases: no slot is free, or the reservation of the first free one failed. In
    // both there is nothing to give back.
    if (pstLink == nullptr) {
        WSO_LOG(YOM_LOG_ERROR, "WSClient_GetIdleLink_old failed");
        return 1;
    }
    uint32_t uiMallocFailed = 0;
    // An allocation failure reported through uiMallocFailed only adds log lines here; the returned
    // sum decides whether the connect goes on. When it is not 0 the reserved slot is released, so
    // a failed startup does not use up a slot.
    uint32_t uiSum = WsLink_Fill(pstLink, pstInfo, &uiMallocFailed);
    if (uiMallocFailed != 0) {
        WSO_LOG(YOM_LOG_ERROR, "malloc failed");
        web_socket_log_to_sdk_old("%s: yom_websocket_startup called error. malloc failed!", GetWssTypeName(iType));
    }
    WSO_LOG(YOM_LOG_INFO, "spstLinkInfo->acUserAgent:%s", pstLink->acUserAgent);
    if (uiSum != 0) {
        WSO_LOG(YOM_LOG_ERROR, "secure func return err:%d", static_cast<int>(uiSum));
        (void)WSClient_DeleteLink_old(pstLink->uiLinkId);
        return 1;
    }
    return RealConnect_old(pstInfo, pstLink, puiLinkId);
}

uint32_t WebsocketAdaptOld::yom_websocket_startup(const tagWS_CREATE_INFO *pstInfo, uint32_t *puiLinkId)
{
    WSO_LOG(YOM_LOG_INFO, "enter");
    // The order matters: the type is read only after pstInfo is known not to be null. For the same
    // reason the block below names the type only when there is a pstInfo.
    if (pstInfo == nullptr || puiLinkId == nullptr || !WsService_TypeOk(pstInfo->wssType)) {
        WSO_LOG(YOM_LOG_ERROR, "param is invalid");
        if (pstInfo != nullptr) {
            web_socket_log_to_sdk_old("%s: yom_websocket_startup called error. param is invalid!",
                                      GetWssTypeName(pstInfo->wssType));
        }
        return 1;
    }
    const char *pcType = GetWssTypeName(pstInfo->wssType);
    /* CR, LF or a missing terminator would change the handshake request. */
    if (WsLink_CheckCreateInfo(pstInfo) != 0) {
        WSO_LOG(YOM_LOG_ERROR, "param is invalid");
        web_socket_log_to_sdk_old("%s: yom_websocket_startup called error. param is invalid!", pcType);
        return 1;
    }
    // Held from the context check through the reservation and the connect, so the loop's thread
    // cannot destroy the context in between. The checks above work on the caller's data alone and
    // need no lock.
    WsMutexGuard lock(g_wsMutex_old.get());
    if (g_stContext == nullptr) {
        WSO_LOG(YOM_LOG_ERROR, "g_stContext is null");
        web_socket_log_to_sdk_old("%s: yom_websocket_startup called error. g_stContext is null!", pcType);
        return 1;
    }
    if (g_proxyRefused_old.count(pstInfo->wssType) != 0) {
        /* The proxy asked for could not be set: never connect otherwise. */
        WSO_LOG(YOM_LOG_ERROR, "proxy refused. wssType:%d", pstInfo->wssType);
        web_socket_log_to_sdk_old("%s: yom_websocket_startup called error. proxy refused!", pcType);
        return 1;
    }
    // In this method the settings serve only to show IsVerify in the two log lines, and the
    // structure is cleared right after them.
    tagWS_TLS_INFO stTls;
    (void)WsTls_ReadSettings(&stTls);
    WSO_LOG(YOM_LOG_INFO, "server:%s, port:%u, wssType: %d, IsVerify:%u, authMode:%d", pstInfo->acServer,
            pstInfo->uiPort, pstInfo->wssType, stTls.IsVerify, static_cast<int>(authMode));
    web_socket_log_to_sdk_old("%s: yom_websocket_startup called. server:%s, port:%u, IsVerify:%u", pcType,
                              pstInfo->acServer, pstInfo->uiPort, stTls.IsVerify);
    (void)memset_s(&stTls, sizeof(stTls), 0, sizeof(stTls));
    if (WebsocketConnect(pstInfo, puiLinkId) != 0) {
        WSO_LOG(YOM_LOG_ERROR, "WebsocketConnect failed!");
        return 1;
    }
    return 0;
}

/* ---- shutdown ---- */

void WSClient_WaitMessageSendEmpty_old(uint32_t uiLinkId, uint32_t uiGeneration)
{
    /* The queue's size while the link is still that reservation; 0 once it
     * is gone. */
    auto pending = [uiLinkId, uiGeneration]() -> size_t {
        // The lock is taken for each look at the queue and released before the next sleep. If it
        // were held across the wait, the service thread could not get in to send, and the queue
        // would not drain.
        WsMutexGuard lock(g_wsMutex_old.get());
        tagWS_LINK_INFO *pstLink = WSClient_GetLinkById_old(uiLinkId);
        if (pstLink == nullptr || !WsLink_IsCurrent(pstLink, uiGeneration)) {
            return 0;
        }
        return pstLink->sendBufferList.size();
    };
    WsService_WaitDrained(pending, WS_DRAIN_TRIES_OLD, WS_DRAIN_SLEEP_MS_OLD, "WSClient_WaitMessageSendEmpty_old");
}

uint32_t WebsocketAdaptOld::yom_websocket_shutdown(tagWs_Type wssType, uint32_t uiLinkId, uint32_t bCloseByServer)
{
    static const char *const kKey = "WebsocketAdaptOld::yom_websocket_shutdown";
    WSO_LOG(YOM_LOG_INFO, "linkid:%u, wsType:%d, bCloseByServer:%d", uiLinkId, wssType,
            static_cast<int>(bCloseByServer));
    web_socket_log_to_sdk_old("%s: yom_websocket_shutdown called. uiLinkId:%u, isCloseByServer:%d",
                              GetWssTypeName(wssType), uiLinkId, static_cast<int>(bCloseByServer));
    (void)TimeTakenStart(2, kKey, __LINE__, "yom_websocket_shutdown");
    if (bCloseByServer != 0) {
        WsMutexGuard lock(g_wsMutex_old.get());
        // The request is honoured only while the type's record still names this link. If link N
        // was closed last, the first call erases the record, deletes N and returns 0; a second
        // call, or one after a new connect, finds no match and returns 1 with the links untouched.
        auto it = g_lastClosedLinkMap_old.find(wssType);
        if (it != g_lastClosedLinkMap_old.end() && it->second == uiLinkId) {
            g_lastClosedLinkMap_old.erase(it);
            (void)WSClient_DeleteLink_old(uiLinkId);
            lock.Unlock();
            (void)TimeTakenFinish(2, kKey);
            return 0;
        }
        lock.Unlock();
        WSO_LOG(YOM_LOG_WARN, "has recreated, not need shutdown, stop shutdown");
        web_socket_log_to_sdk_old("%s: yom_websocket_shutdown called. has recreated, not need shutdown, stop shutdown",
                                  GetWssTypeName(wssType));
        (void)TimeTakenFinish(2, kKey);
        return 1;
    }
    /* The reservation this shutdown is for: a link deleted and started again
     * under the same id while the drain runs is left alone. */
    uint32_t uiGeneration = 0;
    // Keeps "no such link at the start" apart from a link whose generation happens to be 0,
    // because the check after the drain treats the two differently.
    bool bUsed = false;
    {
        WsMutexGuard lock(g_wsMutex_old.get());
        tagWS_LINK_INFO *pstLink = WSClient_GetLinkById_old(uiLinkId);
        if (pstLink != nullptr) {
            bUsed = true;
            uiGeneration = pstLink->uiGeneration;
        }
    }
    /* On the service thread only that thread could send the queue: the link
     * goes at once. */
    if (bUsed && !WsService_IsSelf(g_serviceThread_old.load())) {
        WSClient_WaitMessageSendEmpty_old(uiLinkId, uiGeneration);
    }
    {
        WsMutexGuard lock(g_wsMutex_old.get());
        tagWS_LINK_INFO *pstLink = WSClient_GetLinkById_old(uiLinkId);
        // The mutex was free during the drain, so the state is checked again. A link found at the
        // start must still be the same reservation; if none was found, there must still be none.
        // In that second case the delete finds nothing and only the closed record is erased. The
        // method returns 0 either way.
        bool bSame = bUsed ? pstLink != nullptr && WsLink_IsCurrent(pstLink, uiGeneration) : pstLink == nullptr;
        if (!bSame) {
            WSO_LOG(YOM_LOG_WARN, "has recreated, not need shutdown, stop shutdown");
        } else {
            g_lastClosedLinkMap_old.erase(wssType);
            (void)WSClient_DeleteLink_old(uiLinkId);
        }
    }
    (void)TimeTakenFinish(2, kKey);
    return 0;
}

/* ---- sending ---- */

void WebsocketAdaptOld::yom_websocket_send_msg(const YomWsMsgString &msg, uint32_t uiLinkId, tagWs_Type wssType)
{
    static const char *const kKey = "WebsocketAdaptOld::yom_websocket_send_msg";
    if (!WsService_TypeOk(wssType)) {
        return;
    }
    tagWS_MSG_ENTRY stEntry = WsLink_NewEntry(msg, uiLinkId);
    (void)TimeTakenStart(2, kKey, __LINE__, "yom_websocket_send_msg");
    WsMutexGuard lock(g_wsMutex_old.get());
    tagWS_LINK_INFO *pstLink = WSClient_GetLinkById_old(uiLinkId);
    if (pstLink != nullptr) {
        (void)WsLink_QueueOnLink(pstLink, std::move(stEntry));
        (void)TimeTakenFinish(2, kKey);
        WSO_LOG(YOM_LOG_INFO, "%u:linkId(%u) send msg", static_cast<unsigned>(wssType), uiLinkId);
        return;
    }
    WsLink_AppendPending(&g_pendingMsgList_old[wssType], std::move(stEntry));
    (void)TimeTakenFinish(2, kKey);
    WSO_LOG(YOM_LOG_WARN, "WSClient_GetIdleLink_old failed linkId:%u", uiLinkId);
}

/* ---- protocol callback ---- */

int WSClient_LinkEvent_old(tagWS_LINK_INFO *pstLink, struct lws *wsi, int iReason, void *in, size_t len)
{
    tagWS_EVENT_ENV stEnv = WSClient_EventEnv_old(pstLink->wssType);
    return WsEvent_Dispatch(pstLink, wsi, iReason, in, len, &stEnv);
}

/* Reason 21: the type is the one whose vhost is being made. */
static void OnLoadVerifyCerts_old(struct lws *wsi, SSL_CTX *pstCtx)
{
    // The type stored by init or ProvideSslContext_old is the fallback; a vhost name that matches
    // a type overrides it below.
    uint32_t uiType = g_creatingWssType_old.load();
    struct lws_vhost *pstVhost = wsi != nullptr ? lws_get_vhost(wsi) : nullptr;
    const char *pcName = pstVhost != nullptr ? lws_get_vhost_name(pstVhost) : nullptr;
    for (uint32_t t = 0; t < WS_TYPE_COUNT && pcName != nullptr; ++t) {
        if (std::strcmp(pcName, GetWssTypeName(static_cast<int32_t>(t))) == 0) {
            uiType = t;
        }
    }
    // Only a valid type may index the context table. Otherwise nothing is recorded and a later
    // certificate reload will not reach this context, but it still goes through
    // WsTls_OnNewContext.
    if (uiType >= WS_TYPE_COUNT) {
        WSL_LOG_AS("LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS", YOM_LOG_WARN, "ws type is default");
    } else {
        g_pstSslContext_old[uiType] = pstCtx;
        WSL_LOG_AS("LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS", YOM_LOG_INFO, "ws type[%d]: %u set CA path",
                   static_cast<int>(uiType), WS_HANDLE_TAG(pstCtx));
    }
    WsTls_OnNewContext(pstCtx);
}

int callback_yom_service_old(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len)
{
    static const char *const kKey = "callback_yom_service_old";
    int iReason = static_cast<int>(reason);
    // The mutex must be recursive: RunLoop_old and RealConnect_old call into libwebsockets while
    // holding it, and the library calls back here on the same thread.
    WsMutexGuard lock(g_wsMutex_old.get());
    // Handled before the link lookup because this event concerns a TLS context, not a connection
    // of a link; here user carries the SSL_CTX.
    if (reason == LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS) {
        (void)TimeTakenStart(2, kKey, __LINE__, "LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS");
        OnLoadVerifyCerts_old(wsi, static_cast<SSL_CTX *>(user));
        (void)TimeTakenFinish(2, kKey);
        return 0;
    }
    // Looked up before the certificate step so that the step can be told the link's type. During
    // the connect call itself the link has no wsi yet, so the step then gets -1.
    tagWS_LINK_INFO *pstLink = WSClient_FindLinkByWsi_old(wsi);
    if (reason == LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION) {
        (void)TimeTakenStart(2, kKey, __LINE__, "LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION");
        (void)WsTls_VerifyStep(static_cast<X509_STORE_CTX *>(user), static_cast<int>(len),
                               pstLink != nullptr ? pstLink->wssType : -1);
        (void)TimeTakenFinish(2, kKey);
        return 0;
    }
    if (pstLink == nullptr) {
        /* The wake-up's own event is not woken again: that would keep the
         * loop busy for ever. */
        if (reason == LWS_CALLBACK_EVENT_WAIT_CANCELLED) {
            return 0;
        }
        return WsEvent_NoLink(wsi, iReason, true);
    }
    return WSClient_LinkEvent_old(pstLink, wsi, iReason, in, len);
}

/* ---- block timer ---- */

void LwsServiceBlockedCallback_old(uintptr_t uiValue)
{
    (void)uiValue;
    WsBlock_Expire(&g_blockTimer_old);
}

static bool HasServiceThread_old()
{
    return g_wsThread_old[0].load() != 0 || g_wsThread_old[1].load() != 0;
}

void WebsocketAdaptOld::yom_start_lws_service_block_timer(unsigned int uiTimerTime)
{
    // Whether a thread exists is only logged. The new period is stored and the timer restarted in
    // both cases, and a loop that starts later is given the same m_timerTime through
    // WsBlock_Begin.
    bool bThread = HasServiceThread_old();
    unsigned int uiOld = WsBlock_SetPeriod(&m_timerTime, uiTimerTime);
    WSO_LOG(YOM_LOG_INFO, "old time:%u, new time:%u, hasThread:%u", uiOld, uiTimerTime, bThread ? 1u : 0u);
    WsBlock_Restart(&g_blockTimer_old, uiTimerTime);
}

void WebsocketAdaptOld::yom_update_block_time(uint64_t ullTs)
{
    WSO_LOG(YOM_LOG_INFO, "block time. ts:%llu", static_cast<unsigned long long>(ullTs));
    (void)WsBlock_SetBlockTime(&m_blockTs, ullTs);
}

/* ---- TLS reload ---- */

void WebsocketAdaptOld::yom_load_client_verify_certs()
{
    // The lock keeps the loop's thread from freeing a TLS context while it is being reloaded. Null
    // entries belong to types without a recorded context, including one that has been
    // uninitialised while the other type kept the loop.
    WsMutexGuard lock(g_wsMutex_old.get());
    WSO_LOG(YOM_LOG_INFO, "in. PVX user:%u, CTRL user:%u", WS_HANDLE_TAG(g_pstSslContext_old[0]),
            WS_HANDLE_TAG(g_pstSslContext_old[1]));
    for (SSL_CTX *pstCtx : g_pstSslContext_old) {
        if (pstCtx != nullptr) {
            callback_openssl_load_client_verify_certs(pstCtx);
        }
    }
}

/* ---- proxy ---- */

/* The type as the relay knows it; a type outside the two has no vhost and
 * never reaches the relay. Caller holds g_wsMutex_old. */
static WsRelayType RelayTypeOf_old(int32_t iType)
{
    static uint32_t s_bNone = 0;
    uint32_t *pbRelay = WsService_TypeOk(iType) ? &g_relayOn_old[iType] : &s_bNone;
    /* One context for both types: its wait is the one its creator gave it. */
    uint32_t uiWaitSec = g_stContext != nullptr ? g_lwsWaitSec_old : 0;
    return WsRelayType{WS_RELAY_OLD, iType, &g_wsAdaptConfigMap_old[iType].stProxyParam, uiWaitSec, pbRelay};
}

/* The type leaves the relay, if it uses it; its threads are joined later.
 * Caller holds g_wsMutex_old. */
static void ReleaseRelay_old(int32_t iType)
{
    if (g_relayOn_old[iType] != 0) {
        WsRelay_Release(WS_RELAY_OLD, iType);
        g_relayOn_old[iType] = 0;
    }
}

void WebsocketAdaptOld::yom_websocket_set_create_info(const tagHTTP_S_PROXY_PARAM *pstProxy,
                                                      unsigned int uiReserved, char *pcReserved, tagWs_Type wssType)
{
    (void)uiReserved;
    (void)pcReserved;
    web_socket_log_to_sdk_old("yom_websocket_set_create_info called. %d", wssType);
    if (pstProxy == nullptr) {
        WSO_LOG(YOM_LOG_ERROR, "param is invalid");
        return;
    }
    uint32_t uiMode = static_cast<uint32_t>(YomGetGlobalInt32CfgWithDefVal(CFG_ID_PROXY_AUTH_MODE, 4));
    const char *pcRefusal = WsProxy_Refusal(pstProxy, uiMode);
    if (pcRefusal != nullptr) {
        WSO_LOG(YOM_LOG_ERROR, "proxy refused: %s. wssType:%d", pcRefusal, wssType);
        WsMutexGuard lock(g_wsMutex_old.get());
        g_proxyRefused_old.insert(wssType);
        return;
    }
    WsProxy_StoreInObject(&stProxyParam, &authMode, pstProxy, uiMode);

    WsMutexGuard lock(g_wsMutex_old.get());
    auto it = g_wsAdaptConfigMap_old.find(wssType);
    bool bChanged = it == g_wsAdaptConfigMap_old.end() || !WsProxy_SameAs(&it->second.stProxyParam, pstProxy) ||
                    it->second.authMode != uiMode;
    /* A connect-routine form the relay could not take before is tried again. */
    bool bRelayDue = WsService_TypeOk(wssType) && g_relayOn_old[wssType] == 0 &&
                     WSClient_GetVhost_old(wssType) != nullptr &&
                     WsProxy_Case(pstProxy, uiMode) == WS_PROXY_CONNECT_ROUTINE;
    g_wsAdaptConfigMap_old[wssType] = *this;
    g_proxyRefused_old.erase(wssType);
    g_wsLogAddrs_old.Set(wssType, pstProxy->ip);
    if (!bChanged && !bRelayDue) {
        WSO_LOG(YOM_LOG_INFO, "tls param not changed");
        return;
    }
    if (g_stContext == nullptr) {
        return;
    }
    const bool bWasRelay = WsService_TypeOk(wssType) && g_relayOn_old[wssType] != 0;
    bool bRelayFailed = false;
    (void)WsProxy_ApplyToNamedVhost(g_stContext, GetWssTypeName(wssType), pstProxy, uiMode, RelayTypeOf_old(wssType),
                                    &bRelayFailed);
    if (bRelayFailed) {
        WSO_LOG(YOM_LOG_ERROR, "proxy refused: no relay for the connect routine. wssType:%d", wssType);
        g_proxyRefused_old.insert(wssType);
    }
    if (!bWasRelay || g_relayOn_old[wssType] != 0) {
        return;
    }
    for (tagWS_LINK_INFO &stLink : g_wsLinkTable_old) {
        if (stLink.bUsed == 1 && stLink.wssType == wssType) {
            WsProxy_ForgetRelayTarget(&stLink);
        }
    }
    lock.Unlock();
    WsProxy_JoinRelay();
}

/* ---- service loop ---- */

/* The type's hold of libwebsockets' log sink goes (once per init). */
static void DropLogSink_old(int32_t iType)
{
    // The exchange makes the release happen once for each hold taken in init, even when a failed
    // init is followed by an uninit of the same type.
    if (g_logHeld_old[iType].exchange(0) != 0) {
        WsLogSink_Drop();
    }
}


/* A type keeps the loop while its thread entry is set and no stop is asked. */
static bool TypeActive_old(int32_t iType)
{
    // Both conditions are needed: uninit raises the stop flag while the thread entry is still set,
    // and that alone must already end the type's claim on the loop.
    return g_wsThread_old[iType].load() != 0 && g_bForceExit[iType].load() == 0;
}

/* Closes the connections of a type's links and deletes them. Caller holds
 * g_wsMutex_old. */
static void DropTypeLinks_old(int32_t iType)
{
    // The connection is dropped first because that step works through the link, which the delete
    // then releases. The id is passed on while the slot is still in use.
    for (tagWS_LINK_INFO &stLink : g_wsLinkTable_old) {
        if (stLink.bUsed == 1 && stLink.wssType == iType) {
            (void)WsService_DropConnection(&stLink);
            (void)WSClient_DeleteLink_old(stLink.uiLinkId);
        }
    }
}

/* The type's own TLS context for its vhost, made once and kept with the
 * shared context. Caller holds g_wsMutex_old. */
static void ProvideSslContext_old(int32_t iType, lws_context_creation_info *pstInfo)
{
    // Stored before the vhost is created so that OnLoadVerifyCerts_old, if it runs during the
    // creation, has a type to fall back on.
    g_creatingWssType_old.store(static_cast<uint32_t>(iType));
    if (g_pstOwnSslContext_old[iType] == nullptr) {
        g_pstOwnSslContext_old[iType] = WsTls_NewClientContext();
    }
    // The same context goes into the creation data and into the table used for reloads, so a later
    // reload of certificates works on the one the vhost was given.
    pstInfo->provided_client_ssl_ctx = g_pstOwnSslContext_old[iType];
    g_pstSslContext_old[iType] = g_pstOwnSslContext_old[iType];
    if (g_pstSslContext_old[iType] != nullptr) {
        WSL_LOG_AS("LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS", YOM_LOG_INFO, "ws type[%d]: %u set CA path",
                   iType, WS_HANDLE_TAG(g_pstSslContext_old[iType]));
    }
}

/* Under g_wsMutex_old: creates the shared context with this type's vhost
 * (the thread then runs the loop: true), or adds the type's vhost to the
 * existing context (false). */
static bool CreateContextOrVhost_old(int32_t iType)
{
    lws_context_creation_info stInfo;
    WsService_FillCreationInfo(&stInfo, g_astProtocols_old, iType, nullptr);
    tagHTTP_S_PROXY_PARAM stPlain;
    char acProxy[WS_PROXY_TEXT_LEN] = {0};

    WsMutexGuard lock(g_wsMutex_old.get());
    WebsocketAdaptOld &stCfg = g_wsAdaptConfigMap_old[iType];
    bool bPlain = WsProxy_Decrypt(&stCfg.stProxyParam, &stPlain) == 0;
    if (!bPlain) {
        /* Going direct would not be what was asked for. */
        WSO_LOG(YOM_LOG_ERROR, "proxy refused: the stored proxy cannot be decrypted. wssType:%d", iType);
        g_proxyRefused_old.insert(iType);
    }
    WsRelayType stRelay = RelayTypeOf_old(iType);
    if (g_stContext == nullptr) {
        stRelay.uiLwsWaitSec = stInfo.timeout_secs;
    }
    auto fillProxy = [&] {
        if (!WsProxy_CreationFields(&stInfo, &stPlain, stCfg.authMode, stRelay, acProxy, sizeof(acProxy))) {
            WSO_LOG(YOM_LOG_ERROR, "proxy refused: no relay for the connect routine. wssType:%d", iType);
            g_proxyRefused_old.insert(iType);
        }
    };
    bool bRun = false;
    if (g_stContext == nullptr) {
        fillProxy();
        lws_context *pstContext = WsService_CreateContext(&stInfo);
        if (pstContext == nullptr) {
            WSO_LOG(YOM_LOG_ERROR, "g_stContext is null");
            ReleaseRelay_old(iType);
            g_wsThread_old[iType].store(0);
        } else {
            g_stContext = pstContext;
            g_lwsWaitSec_old = stInfo.timeout_secs;
            g_serviceThread_old.store(KWOS_PthreadSelf());
            g_loopJoin_old = KWOS_PthreadSelf();
            stInfo.vhost_name = GetWssTypeName(iType);
            ProvideSslContext_old(iType, &stInfo);
            if (lws_create_vhost(pstContext, &stInfo) == nullptr) {
                ReleaseRelay_old(iType);
            }
            bRun = true;
        }
    } else if (WSClient_GetVhost_old(iType) != nullptr) {
        /* Initialised again while the loop stayed for the other type: the
         * vhost is still there; it gets the type's proxy as it is now. */
        bool bRelayFailed = false;
        if (bPlain) {
            (void)WsProxy_ApplyToVhost(WSClient_GetVhost_old(iType), &stPlain, stCfg.authMode, stRelay, &bRelayFailed);
        }
        if (bRelayFailed) {
            WSO_LOG(YOM_LOG_ERROR, "proxy refused: no relay for the connect routine. wssType:%d", iType);
            g_proxyRefused_old.insert(iType);
        }
        g_pstSslContext_old[iType] = g_pstOwnSslContext_old[iType];
    } else {
        fillProxy();
        stInfo.vhost_name = GetWssTypeName(iType);
        ProvideSslContext_old(iType, &stInfo);
        if (lws_create_vhost(g_stContext, &stInfo) == nullptr) {
            WSO_LOG(YOM_LOG_ERROR, "create vhost failed. wssType:%d", iType);
            ReleaseRelay_old(iType);
            g_wsThread_old[iType].store(0);
        }
    }
    WsProxy_Wipe(&stPlain);
    (void)memset_s(acProxy, sizeof(acProxy), 0, sizeof(acProxy));
    return bRun;
}

static void RunLoop_old()
{
    for (;;) {
        WsBlock_LoopTurn(&g_blockTimer_old);
        int iRet;
        {
            WsMutexGuard lock(g_wsMutex_old.get());
            if (!TypeActive_old(WSS_PVX) && !TypeActive_old(WSS_CTRL)) {
                break;
            }
            uint32_t uiNow = WsLink_MonotonicSec();
            for (tagWS_LINK_INFO &stLink : g_wsLinkTable_old) {
                if (WsService_HandshakeExpired(&stLink, uiNow)) {
                    (void)WsService_DropConnection(&stLink);
                    CallBackToClientCloseByServer_old(&stLink, WS_CLOSE_CLOSED, nullptr);
                }
                tagWS_EVENT_ENV stEnv = WSClient_EventEnv_old(stLink.wssType);
                (void)WsService_SendQueueFullTurn(&stLink, &stEnv);
            }
            iRet = WsService_Turn(g_stContext);
        }
        KWOS_SleepMs(g_uiSleepInterval);
        if (iRet < 0) {
            break;
        }
    }
}

void *WSClient_MainProcess_old(void *pvArg)
{
    int32_t iType = static_cast<int32_t>(reinterpret_cast<uintptr_t>(pvArg));
    if (!WsService_TypeOk(iType)) {
        WSO_LOG(YOM_LOG_ERROR, "websocket init failed, wssType: %d", iType);
        return reinterpret_cast<void *>(1);
    }
    WsService_NameThread(iType);
    WSO_LOG(YOM_LOG_INFO, "enter");
    if (!CreateContextOrVhost_old(iType)) {
        /* Only the loop's thread is joined; this one only added a vhost. */
        (void)KWOS_PthreadDetach(KWOS_PthreadSelf());
        return nullptr;
    }
    WsBlock_Begin(&g_blockTimer_old, &WebsocketAdaptOld::m_timerTime);
    RunLoop_old();
    WsBlock_End(&g_blockTimer_old);

    static const char *const kKey = "WSClient_MainProcess_old";
    (void)TimeTakenStart(2, kKey, __LINE__, "lws_context_destroy");
    WSO_LOG(YOM_LOG_INFO, "g_bForceExit mng:%u, ctrl:%u", g_bForceExit[0].load(), g_bForceExit[1].load());
    WsMutexGuard lock(g_wsMutex_old.get());
    WSO_LOG(YOM_LOG_INFO, "lock: destroy g_stContext");
    lws_context *pstContext = g_stContext;
    g_stContext = nullptr;
    g_pstSslContext_old[0] = nullptr;
    g_pstSslContext_old[1] = nullptr;
    lws_context_destroy(pstContext);
    for (SSL_CTX *&pstOwn : g_pstOwnSslContext_old) {
        SSL_CTX_free(pstOwn);
        pstOwn = nullptr;
    }
    g_wsThread_old[0].store(0);
    g_wsThread_old[1].store(0);
    g_serviceThread_old.store(0);
    for (tagWS_LINK_INFO &stLink : g_wsLinkTable_old) {
        if (stLink.bUsed == 1) {
            (void)WSClient_DeleteLink_old(stLink.uiLinkId);
        }
    }
    ReleaseRelay_old(WSS_PVX);
    ReleaseRelay_old(WSS_CTRL);
    /* Nothing of either type logs through libwebsockets any more. */
    DropLogSink_old(WSS_PVX);
    DropLogSink_old(WSS_CTRL);
    (void)TimeTakenFinish(2, kKey);
    WSO_LOG(YOM_LOG_INFO, "leave");
    return nullptr;
}

/* ---- init and uninit ---- */

/* Joins the loop's thread once the shared context is gone: after this no
 * code of that thread runs in the library any more. */
static void JoinEndedLoop_old()
{
    KWOS_THREAD_T hJoin = 0;
    {
        WsMutexGuard lock(g_wsMutex_old.get());
        // The handle is taken and zeroed in one step under the lock, so two callers cannot both
        // join it. The loop's own thread is excluded since it would wait for itself. The join
        // happens after the lock is released, which keeps the mutex free for others meanwhile.
        if (g_stContext == nullptr && !WsService_IsSelf(g_loopJoin_old)) {
            hJoin = g_loopJoin_old;
            g_loopJoin_old = 0;
        }
    }
    if (hJoin != 0) {
        (void)KWOS_PthreadJoin(hJoin);
    }
}

uint32_t WebsocketAdaptOld::yom_websocket_init(tagWs_Type wssType)
{
    if (!WsService_TypeOk(wssType)) {
        WSO_LOG(YOM_LOG_ERROR, "websocket init failed, wssType: %d", wssType);
        return 1;
    }
    if (g_wsThread_old[wssType].load() != 0) {
        if (g_bForceExit[wssType].load() == 0) {
            WSO_LOG(YOM_LOG_INFO, "websocket have init already, wssType: %d", wssType);
            web_socket_log_to_sdk_old("yom_websocket_init called. websocket have init already");
            return 0;
        }
        /* The shared loop is stopping: let it finish, then start afresh. */
        if (WsService_IsSelf(g_serviceThread_old.load()) ||
            WsService_Wait([wssType] { return g_wsThread_old[wssType].load() == 0; }) < 0) {
            WSO_LOG(YOM_LOG_ERROR, "wait time is too longer");
            return 1;
        }
    }
    /* A context whose loop no type keeps any more is going: a vhost added
     * to it now would go with it. */
    if (WsService_Wait([] {
            WsMutexGuard lock(g_wsMutex_old.get());
            return g_stContext == nullptr || TypeActive_old(WSS_PVX) || TypeActive_old(WSS_CTRL);
        }) < 0) {
        WSO_LOG(YOM_LOG_ERROR, "wait time is too longer");
        return 1;
    }
    /* A loop thread that ended by itself, or whose uninit timed out, is
     * joined before a new one starts. */
    JoinEndedLoop_old();
    WSO_LOG(YOM_LOG_INFO, "websocket init sleep interval:%ums", g_uiSleepInterval);
    web_socket_log_to_sdk_old("yom_websocket_init called. websocket init sleep interval:%ums", g_uiSleepInterval);
    if (g_logHeld_old[wssType].exchange(1) == 0) {
        WsLogSink_Hold(WSClient_Log_old);
    }
    {
        WsMutexGuard lock(g_wsMutex_old.get());
        g_bForceExit[wssType].store(0);
        g_creatingWssType_old.store(static_cast<uint32_t>(wssType));
        KWOS_THREAD_T hThread = 0;
        (void)KWOS_PthreadCreate(&hThread, nullptr, WSClient_MainProcess_old,
                                 reinterpret_cast<void *>(static_cast<uintptr_t>(wssType)));
        g_wsThread_old[wssType].store(hThread);
    }
    /* Returns once the type's own vhost exists, not only the context. */
    bool bReady = false;
    int iWaits = WsService_Wait([wssType, &bReady] {
        WsMutexGuard lock(g_wsMutex_old.get());
        bReady = WSClient_GetVhost_old(wssType) != nullptr;
        return bReady || g_wsThread_old[wssType].load() == 0;
    });
    if (!bReady) {
        WSO_LOG(YOM_LOG_ERROR, "wait time is too longer");
        if (g_wsThread_old[wssType].load() == 0) {
            DropLogSink_old(wssType); /* its thread ended without serving */
        }
        return 1;
    }
    WSO_LOG(YOM_LOG_INFO, "wait times %u", static_cast<unsigned>(iWaits));
    return 0;
}

void WebsocketAdaptOld::yom_websocket_uninit(tagWs_Type wssType)
{
    web_socket_log_to_sdk_old("yom_websocket_uninit called.");
    if (!WsService_TypeOk(wssType)) {
        WSO_LOG(YOM_LOG_ERROR, "websocket init failed, wssType: %d", wssType);
        return;
    }
    WSO_LOG(YOM_LOG_INFO, "websocket uninit");
    g_bForceExit[wssType].store(1);
    {
        WsMutexGuard lock(g_wsMutex_old.get());
        g_lastClosedLinkMap_old.erase(wssType);
        g_pstSslContext_old[wssType] = nullptr;
        if (g_stContext != nullptr && TypeActive_old(1 - wssType)) {
            /* The other type keeps the loop: this type's links go now, and
             * there is nothing to wait for. Its vhost stays, with the relay's
             * text, whose credentials no longer work. */
            DropTypeLinks_old(wssType);
            ReleaseRelay_old(wssType);
            g_wsThread_old[wssType].store(0);
            DropLogSink_old(wssType);
            lock.Unlock();
            WsProxy_JoinRelay();
            WSO_LOG(YOM_LOG_INFO, "wait times %u", 0u);
            return;
        }
    }
    /* From a link callback on the service thread: the loop ends after this
     * turn; waiting here would wait for ourselves. Nobody can join this
     * thread once it ends: it detaches itself. */
    if (WsService_IsSelf(g_serviceThread_old.load())) {
        {
            WsMutexGuard lock(g_wsMutex_old.get());
            if (WsService_IsSelf(g_loopJoin_old)) {
                g_loopJoin_old = 0;
                (void)KWOS_PthreadDetach(KWOS_PthreadSelf());
            }
        }
        WSO_LOG(YOM_LOG_INFO, "uninit on the service thread, wssType: %d", wssType);
        return;
    }
    int iWaits = WsService_Wait([] {
        WsMutexGuard lock(g_wsMutex_old.get());
        return g_stContext == nullptr;
    });
    if (iWaits < 0) {
        /* The loop still runs: its end drops the hold. */
        WSO_LOG(YOM_LOG_ERROR, "wait time is too longer");
        return;
    }
    JoinEndedLoop_old();
    DropLogSink_old(wssType);
    /* A relay the adapter was the last to use has stopped: its threads go too. */
    WsProxy_JoinRelay();
    WSO_LOG(YOM_LOG_INFO, "wait times %u", static_cast<unsigned>(iWaits));
}
