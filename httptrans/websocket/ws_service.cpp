/* Service-loop machinery shared by the WebSocket adapters. */
#include "ws_service.h"

#include "ws_events.h"

#include <atomic>

#include "yom_cfg.h"

#include <pthread.h>

#include <cstring>

/* Name of a connection type in log lines, vhost and thread names. */
const char *GetWssTypeName(int32_t iWssType)
{
    // The results are string literals: they stay valid for the whole run and are not to be freed.
    // The type -1 of a released link falls to the default.
    switch (iWssType) {
        case WSS_PVX: return "WSS_PVX";
        case WSS_CTRL: return "WSS_CTRL";
        default: return "WSS";
    }
}

namespace {
thread_local bool t_bServiceThread = false;
}  // namespace

/* Names the calling service thread. */
void WsService_NameThread(int32_t iWssType)
{
    t_bServiceThread = true;
    char acName[32] = {0};
    if (sprintf_s(acName, sizeof(acName), "websocket%s", GetWssTypeName(iWssType)) < 0) {
        WSL_LOG(YOM_LOG_ERROR, "secure func return err:%d", -1);
    }
    (void)KWOS_PthreadSetName(acName);
}

/* Names and detaches the calling service thread. */
void WsService_EnterThread(int32_t iWssType)
{
    WsService_NameThread(iWssType);
    (void)KWOS_PthreadDetach(KWOS_PthreadSelf());
}

bool WsService_OnServiceThread(void)
{
    return t_bServiceThread;
}

/* Whether the caller runs on that thread. */
bool WsService_IsSelf(KWOS_THREAD_T hThread)
{
    // A handle of 0 stands for no thread and matches no caller.
    return hThread != 0 && pthread_equal(static_cast<pthread_t>(hThread), pthread_self()) != 0;
}

/* The creation record both lws_create_context and lws_create_vhost take. */
void WsService_FillCreationInfo(lws_context_creation_info *pstInfo, const lws_protocols *pstProtocols,
                                int32_t iWssType, void *pvUser)
{
    (void)memset_s(pstInfo, sizeof(*pstInfo), 0, sizeof(*pstInfo));
    pstInfo->protocols = pstProtocols;
    pstInfo->port = CONTEXT_PORT_NO_LISTEN;
    // Minus one tells libwebsockets to leave group and user alone; the 0 left by the zeroing would
    // name root.
    pstInfo->gid = -1;
    pstInfo->uid = -1;
    pstInfo->options = WS_CONTEXT_OPTIONS;
    pstInfo->ssl_cipher_list = WS_CIPHER_LIST;
    pstInfo->pt_serv_buf_size = WS_SERV_BUF_SIZE;
    pstInfo->user = pvUser;
    pstInfo->http_proxy_address = "";
    pstInfo->http_proxy_port = 0;
    // With the default of 15, timeout_secs stays 0, which leaves the choice to libwebsockets.
    if (iWssType == WSS_CTRL) {
        int32_t iTimeout = YomGetGlobalInt32CfgWithDefVal(CFG_ID_WSS_TIMEOUT, WS_DEFAULT_WSS_TIMEOUT);
        if (iTimeout != WS_DEFAULT_WSS_TIMEOUT) {
            pstInfo->timeout_secs = static_cast<unsigned int>(iTimeout);
            WSL_LOG(YOM_LOG_INFO, "timeoutSecs: %u", pstInfo->timeout_secs);
        }
    }
}

namespace {
// Shared by the whole process and atomic, so contexts may be created from several threads at once.
std::atomic<bool> g_bLwsTlsInitDone{false};
}  // namespace

lws_context *WsService_CreateContext(lws_context_creation_info *pstInfo)
{
    const uint64_t ullOptions = pstInfo->options;
    // exchange returns the earlier value, so of two simultaneous callers just one sees false and
    // does the global set-up.
    const bool bFirst = !g_bLwsTlsInitDone.exchange(true);
    if (!bFirst) {
        pstInfo->options &= ~static_cast<uint64_t>(LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT);
    }
    lws_context *pstContext = lws_create_context(pstInfo);
    /* vhosts still need the option for their client TLS contexts */
    pstInfo->options = ullOptions;
    // Gives the claim back after a failure, so that the next call asks for the global set-up
    // again.
    if (pstContext == nullptr && bFirst) {
        g_bLwsTlsInitDone.store(false);
    }
    return pstContext;
}

void WsService_FillConnectInfo(lws_client_connect_info *pstConn, lws_context *pstContext, lws_vhost *pstVhost,
                               const tagWS_CREATE_INFO *pstInfo)
{
    (void)memset_s(pstConn, sizeof(*pstConn), 0, sizeof(*pstConn));
    pstConn->context = pstContext;
    pstConn->vhost = pstVhost;
    pstConn->address = pstInfo->acServer;
    pstConn->port = static_cast<int>(pstInfo->uiPort);
    pstConn->ssl_connection = LCCSCF_USE_SSL;
    pstConn->path = WsLink_RequestPath(pstInfo->acPath);
    pstConn->host = pstInfo->acServer;
    pstConn->origin = pstInfo->acServer;
    pstConn->protocol = WS_PROTOCOL_NAME;
    pstConn->ietf_version_or_minus_one = -1;
}

void WsService_WaitDrained(const std::function<size_t()> &pfnPending, int iTries, uint32_t uiSleepMs,
                           const char *pcFunc)
{
    // One look comes before any sleep, so an empty queue costs no wait. With iTries 3 there are at
    // most three sleeps and four looks. The caller gets no result: giving up shows only in the
    // log.
    size_t uiSize = pfnPending();
    if (uiSize != 0) {
        WSL_LOG_AS(pcFunc, YOM_LOG_ERROR, "delete link, sendBufferList size: %d", static_cast<int>(uiSize));
    }
    int iDone = 0;
    while (uiSize != 0) {
        if (iDone >= iTries) {
            WSL_LOG_AS(pcFunc, YOM_LOG_ERROR, "wait time is too longer, sendBufferList size: %d",
                       static_cast<int>(uiSize));
            return;
        }
        ++iDone;
        uint64_t ullBefore = KWOS_GetSystemTime();
        KWOS_SleepMs(uiSleepMs);
        uint64_t ullAfter = KWOS_GetSystemTime();
        // For a sleep of 10 ms the line appears above 20 ms. The difference is unsigned, so a
        // clock set back also triggers it; only the log is affected.
        if (ullAfter - ullBefore > 2 * static_cast<uint64_t>(uiSleepMs)) {
            WSL_LOG_AS(pcFunc, YOM_LOG_ERROR, "sleep time is too long, beforeSleepTime : %llu, afterSleepTime : %llu",
                       static_cast<unsigned long long>(ullBefore), static_cast<unsigned long long>(ullAfter));
        }
        uiSize = pfnPending();
    }
    WSL_LOG_AS(pcFunc, YOM_LOG_INFO, "wait times: %d", iDone);
}

/* lws_service with time-out -1 polls without waiting. */
int WsService_Turn(lws_context *pstContext)
{
    if (pstContext == nullptr) {
        return -1;
    }
    return lws_service(pstContext, -1);
}

/* The 60-second handshake limit on the monotonic clock. */
bool WsService_HandshakeExpired(const tagWS_LINK_INFO *pstLink, uint32_t uiNowSec)
{
    // Start 100 is not expired at 159 and is at 160. A start of 0 means established, and a null
    // wsi means there is no connection to end. The unsigned difference stays right across a wrap,
    // provided uiNowSec comes from the same clock as the start.
    return pstLink->bUsed == 1 && pstLink->uiConnectStartSec != 0 && pstLink->wsi != nullptr &&
           uiNowSec - pstLink->uiConnectStartSec >= WS_HANDSHAKE_LIMIT_SEC;
}

bool WsService_SendQueueFullTurn(tagWS_LINK_INFO *pstLink, const tagWS_EVENT_ENV *pstEnv)
{
    if (pstLink->bUsed != 1 || pstLink->uiSendQueueFull != 1) {
        return false;
    }
    pstLink->uiSendQueueFull = 2;
    WSL_LOG_AS("WsService_SendQueueFullTurn", YOM_LOG_ERROR, "linkid:%u send queue full: connection dropped",
               pstLink->uiLinkId);
    (void)WsService_DropConnection(pstLink);
    pstLink->sendBufferList.clear();
    (void)WsEvent_ReportClose(pstLink, WS_CLOSE_CLOSED, "send queue full", true, pstEnv);
    return true;
}

/* The expired connection goes on the next turn; the link no longer names it. */
struct lws *WsService_DropConnection(tagWS_LINK_INFO *pstLink)
{
    struct lws *wsi = pstLink->wsi;
    // Cleared before the close is requested, so WsService_HandshakeExpired no longer holds for
    // this link and the same connection is not dropped twice.
    pstLink->wsi = nullptr;
    if (wsi != nullptr) {
        // The asynchronous form leaves the close to the service loop instead of closing inside
        // this call.
        lws_set_timeout(wsi, PENDING_TIMEOUT_AWAITING_SERVER_RESPONSE, LWS_TO_KILL_ASYNC);
    }
    return wsi;
}
