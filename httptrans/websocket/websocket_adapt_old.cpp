/* WebsocketAdaptOld: ten link slots, one context with a vhost per type, one
 * service loop, one global recursive mutex. The facade's object life cycle
 * and the exported sequence forwarder live here too. */
#include "websocket_adapt_old_internal.h"

#include "ws_proxy.h"
#include "ws_tls.h"

#include "httptrans/yom_http_secret.h"
#include "yom_cfg.h"

#include <cstring>

/* ---- globals ---- */

tagWS_LINK_INFO g_wsLinkTable_old[WS_OLD_LINK_SLOTS];
WsMutex g_wsMutex_old;
lws_context *g_stContext = nullptr;
std::atomic<uint32_t> g_bForceExit[WS_TYPE_COUNT] = {{0}, {0}};
std::atomic<KWOS_THREAD_T> g_wsThread_old[WS_TYPE_COUNT] = {{0}, {0}};
std::atomic<KWOS_THREAD_T> g_serviceThread_old{0};
std::atomic<uint32_t> g_creatingWssType_old{0xFFFFFFFFu};
lws_protocols g_astProtocols_old[2] = {
    {WS_PROTOCOL_NAME, callback_yom_service_old, WS_PROTOCOL_USER_SIZE, WS_PROTOCOL_RX_BUFFER, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};
static const uint32_t g_uiSleepInterval = WS_SLEEP_INTERVAL_MS;
WsMsgList g_pendingMsgList_old[WS_TYPE_COUNT];
std::map<int32_t, uint32_t> g_lastClosedLinkMap_old;
std::map<int32_t, WebsocketAdaptOld> g_wsAdaptConfigMap_old;
std::set<int32_t> g_proxyRefused_old;
SSL_CTX *g_pstSslContext_old[WS_TYPE_COUNT] = {nullptr, nullptr};
SSL_CTX *g_pstOwnSslContext_old[WS_TYPE_COUNT] = {nullptr, nullptr};
static std::atomic<int32_t> g_blockCallCount_old{0};
WsBlockTimer g_blockTimer_old{"lws_service", -1, LwsServiceBlockedCallback_old, 0, &WebsocketAdaptOld::m_blockTs,
                              &g_blockCallCount_old};
std::atomic<YomWsLogFn> g_wsLogFn_old{nullptr};
WsLogSinkAddrs g_wsLogAddrs_old;

unsigned int WebsocketAdaptOld::m_timerTime = 20000;
uint64_t WebsocketAdaptOld::m_blockTs = 10000;

#define WSO_LOG(level, fmt, ...) WSL_LOG(level, fmt, ##__VA_ARGS__)

/* ---- objects ---- */

WebsocketAdaptOld::WebsocketAdaptOld() : authMode(4)
{
    (void)memset_s(&stProxyParam, sizeof(stProxyParam), 0, sizeof(stProxyParam));
}

WebsocketAdaptOld::~WebsocketAdaptOld() {}

WebsocketAdaptCompatibility::WebsocketAdaptCompatibility() : m_useNewWssAdapt(0) {}

WebsocketAdaptCompatibility::~WebsocketAdaptCompatibility() {}

extern "C" uint32_t yom_websocket_gen_sequence(char *pcBuf, uint32_t uiSize)
{
    return KWOS_Gen_Sequence(pcBuf, uiSize);
}

/* ---- forwarding and log sink ---- */

void web_socket_log_to_sdk_old(const char *pcFormat, ...)
{
    va_list ap;
    va_start(ap, pcFormat);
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

void WSClient_Log_old(int iLevel, const char *pcLine)
{
    (void)WsLogSink_Line(&g_wsLogAddrs_old, iLevel, pcLine);
}

/* ---- links ---- */

static void NoteClosed_old(int32_t iWssType, uint32_t uiLinkId)
{
    g_lastClosedLinkMap_old[iWssType] = uiLinkId;
}

tagWS_EVENT_ENV WSClient_EventEnv_old(int32_t iWssType)
{
    tagWS_EVENT_ENV stEnv;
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
    tagWS_EVENT_ENV stEnv = WSClient_EventEnv_old(pstLink->wssType);
    (void)WsEvent_ReportClose(pstLink, uiCloseReason, pcReason, uiCloseReason != WS_CLOSE_LEAVE_CONF, &stEnv);
}

tagWS_LINK_INFO *WSClient_GetLinkById_old(uint32_t uiLinkId)
{
    for (tagWS_LINK_INFO &stLink : g_wsLinkTable_old) {
        if (stLink.bUsed == 1 && stLink.uiLinkId == uiLinkId) {
            return &stLink;
        }
    }
    return nullptr;
}

tagWS_LINK_INFO *WSClient_FindLinkByWsi_old(struct lws *wsi)
{
    if (wsi == nullptr) {
        return nullptr;
    }
    for (tagWS_LINK_INFO &stLink : g_wsLinkTable_old) {
        if (stLink.bUsed == 1 && stLink.wsi == wsi) {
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
    WsLink_Release(pstLink);
    return 0;
}

bool WSClient_ProxyRefused_old(int32_t iWssType)
{
    WsMutexGuard lock(g_wsMutex_old.get());
    return g_proxyRefused_old.count(iWssType) != 0;
}

struct lws_vhost *WSClient_GetVhost_old(int32_t iWssType)
{
    if (g_stContext == nullptr) {
        return nullptr;
    }
    return lws_get_vhost_by_name(g_stContext, GetWssTypeName(iWssType));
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
    uint32_t uiType = g_creatingWssType_old.load();
    struct lws_vhost *pstVhost = wsi != nullptr ? lws_get_vhost(wsi) : nullptr;
    const char *pcName = pstVhost != nullptr ? lws_get_vhost_name(pstVhost) : nullptr;
    for (uint32_t t = 0; t < WS_TYPE_COUNT && pcName != nullptr; ++t) {
        if (std::strcmp(pcName, GetWssTypeName(static_cast<int32_t>(t))) == 0) {
            uiType = t;
        }
    }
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
    WsMutexGuard lock(g_wsMutex_old.get());
    if (reason == LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS) {
        (void)TimeTakenStart(2, kKey, __LINE__, "LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS");
        OnLoadVerifyCerts_old(wsi, static_cast<SSL_CTX *>(user));
        (void)TimeTakenFinish(2, kKey);
        return 0;
    }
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
    g_wsAdaptConfigMap_old[wssType] = *this;
    g_proxyRefused_old.erase(wssType);
    g_wsLogAddrs_old.Set(wssType, pstProxy->ip);
    if (!bChanged) {
        WSO_LOG(YOM_LOG_INFO, "tls param not changed");
        return;
    }
    if (g_stContext == nullptr) {
        return;
    }
    (void)WsProxy_ApplyToNamedVhost(g_stContext, GetWssTypeName(wssType), pstProxy, uiMode);
}

/* ---- service loop ---- */

/* A type keeps the loop while its thread entry is set and no stop is asked. */
static bool TypeActive_old(int32_t iType)
{
    return g_wsThread_old[iType].load() != 0 && g_bForceExit[iType].load() == 0;
}

/* Closes the connections of a type's links and deletes them. Caller holds
 * g_wsMutex_old. */
static void DropTypeLinks_old(int32_t iType)
{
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
    g_creatingWssType_old.store(static_cast<uint32_t>(iType));
    if (g_pstOwnSslContext_old[iType] == nullptr) {
        g_pstOwnSslContext_old[iType] = WsTls_NewClientContext();
    }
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
    (void)WsProxy_Decrypt(&stCfg.stProxyParam, &stPlain);
    WSClinet_ChangeProxyParam(&stInfo, &stPlain, stCfg.authMode, acProxy, sizeof(acProxy));
    bool bRun = false;
    if (g_stContext == nullptr) {
        lws_context *pstContext = lws_create_context(&stInfo);
        if (pstContext == nullptr) {
            WSO_LOG(YOM_LOG_ERROR, "g_stContext is null");
            g_wsThread_old[iType].store(0);
        } else {
            g_stContext = pstContext;
            g_serviceThread_old.store(KWOS_PthreadSelf());
            stInfo.vhost_name = GetWssTypeName(iType);
            ProvideSslContext_old(iType, &stInfo);
            (void)lws_create_vhost(pstContext, &stInfo);
            bRun = true;
        }
    } else if (WSClient_GetVhost_old(iType) != nullptr) {
        /* Initialised again while the loop stayed for the other type: the
         * vhost is still there; it gets the type's proxy as it is now. */
        (void)WsProxy_ApplyToVhost(WSClient_GetVhost_old(iType), &stPlain, stCfg.authMode);
        g_pstSslContext_old[iType] = g_pstOwnSslContext_old[iType];
    } else {
        stInfo.vhost_name = GetWssTypeName(iType);
        ProvideSslContext_old(iType, &stInfo);
        if (lws_create_vhost(g_stContext, &stInfo) == nullptr) {
            WSO_LOG(YOM_LOG_ERROR, "create vhost failed. wssType:%d", iType);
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
    WsService_EnterThread(iType);
    WSO_LOG(YOM_LOG_INFO, "enter");
    if (!CreateContextOrVhost_old(iType)) {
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
    (void)TimeTakenFinish(2, kKey);
    WSO_LOG(YOM_LOG_INFO, "leave");
    return nullptr;
}

/* ---- init and uninit ---- */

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
    WSO_LOG(YOM_LOG_INFO, "websocket init sleep interval:%ums", g_uiSleepInterval);
    web_socket_log_to_sdk_old("yom_websocket_init called. websocket init sleep interval:%ums", g_uiSleepInterval);
    lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_INFO, WSClient_Log_old);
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
             * there is nothing to wait for. */
            DropTypeLinks_old(wssType);
            g_wsThread_old[wssType].store(0);
            WSO_LOG(YOM_LOG_INFO, "wait times %u", 0u);
            return;
        }
    }
    if (WsService_IsSelf(g_serviceThread_old.load())) {
        WSO_LOG(YOM_LOG_INFO, "uninit on the service thread, wssType: %d", wssType);
        return;
    }
    int iWaits = WsService_Wait([] {
        WsMutexGuard lock(g_wsMutex_old.get());
        return g_stContext == nullptr;
    });
    if (iWaits < 0) {
        WSO_LOG(YOM_LOG_ERROR, "wait time is too longer");
        return;
    }
    WSO_LOG(YOM_LOG_INFO, "wait times %u", static_cast<unsigned>(iWaits));
}
