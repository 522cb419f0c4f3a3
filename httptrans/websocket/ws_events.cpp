/* Link events of the protocol callback, shared by both adapters. */
#include "ws_events.h"

#include <libwebsockets.h>

#include <string.h>

namespace {

/* Times one handled event under its step name. */
class WsTimedStep {
public:
    // Only the pointer of the step name is kept and the destructor passes it on again, so the text
    // must outlive the object; the callers here hand in literals or static strings.
    explicit WsTimedStep(const char *pcStep) : m_pcStep(pcStep) { (void)TimeTakenStart(2, m_pcStep, __LINE__, m_pcStep); }
    ~WsTimedStep() { (void)TimeTakenFinish(2, m_pcStep); }
    WsTimedStep(const WsTimedStep &) = delete;
    WsTimedStep &operator=(const WsTimedStep &) = delete;

private:
    const char *m_pcStep;
};

/* The adapter's lock let go for one caller callback, when it asks for it:
 * a callback may then call the adapter for any type without waiting for a
 * lock held across another callback. */
thread_local const tagWS_CALLBACK_SCOPE *t_pstScope = nullptr;

// Works by scope: the constructor unlocks, the destructor locks again, so the braces around a
// callback are exactly the stretch without the lock. Whatever the callback needs must be copied
// out of the link before the window opens. With a null pstCallbackLock both ends do nothing and
// the callback runs under the lock.
class WsCallbackWindow {
public:
    WsCallbackWindow(const tagWS_EVENT_ENV *pstEnv, const tagWS_LINK_INFO *pstLink)
        : m_pstMutex(pstEnv != nullptr ? pstEnv->pstCallbackLock : nullptr), m_pstOuter(t_pstScope)
    {
        // The scope is filled while the lock is still held, because another thread may clear or
        // reuse the link's record as soon as it is released.
        if (m_pstMutex != nullptr) {
            m_stScope.iWssType = pstLink->wssType;
            m_stScope.uiLinkId = pstLink->uiLinkId;
            m_stScope.uiGeneration = pstLink->uiGeneration;
            t_pstScope = &m_stScope;
            (void)KWOS_MutexUnLock(m_pstMutex);
        }
    }
    ~WsCallbackWindow()
    {
        // The lock comes back before the scope is withdrawn. Putting back m_pstOuter instead of
        // null keeps the outer callback's scope right when windows nest on one thread.
        if (m_pstMutex != nullptr) {
            (void)KWOS_MutexLock(m_pstMutex);
            t_pstScope = m_pstOuter;
        }
    }
    WsCallbackWindow(const WsCallbackWindow &) = delete;
    WsCallbackWindow &operator=(const WsCallbackWindow &) = delete;

private:
    // Null means the window does nothing. Otherwise the mutex must be held exactly once on entry:
    // it is recursive, and one unlock would not free a lock taken twice.
    KWOS_MUTEX_S *m_pstMutex;
    const tagWS_CALLBACK_SCOPE *m_pstOuter;
    tagWS_CALLBACK_SCOPE m_stScope;
};

// lws_cancel_service ends the current wait of the context that owns the connection, so the service
// loop gets to look at its own state without waiting for the next socket event.
void WakeLoop(struct lws *wsi)
{
    lws_cancel_service(lws_get_context(wsi));
}

// Searched for anywhere in an outgoing message, not compared with the whole of it.
const char kLeaveConf[] = "LeaveConfNotify";
const char kTooBig[] = "message too big";
const char kText429[] = "HS: ws upgrade response in 429";

/* Reason of a connection error from the answer's status and the text. */
uint32_t ConnectionErrorReason(const tagWS_LINK_INFO *pstLink, unsigned int uiStatus, const char *pcText)
{
    // The status is looked at before the text, since the text alone does not tell a 429 from other
    // refusals: status 429 with "HS: ws upgrade response not 101" must give reason 5, not 4.
    if (uiStatus == 429) {
        return WS_CLOSE_UPGRADE_429;
    }
    // A 302 gives reason 4 by its status; bRedirected, set by WsEvent_Redirect, gives the same
    // answer when the status is no longer at hand.
    if (pstLink->bRedirected || (uiStatus >= 300 && uiStatus < 400)) {
        return WS_CLOSE_UPGRADE_REFUSED;
    }
    if (pcText == nullptr) {
        return WS_CLOSE_CONN_ERROR;
    }
    if (KWOS_StriCmp(pcText, "HS: ws upgrade unauthorized") == 0 ||
        KWOS_StriCmp(pcText, "HS: ws upgrade response not 101") == 0) {
        return WS_CLOSE_UPGRADE_REFUSED;
    }
    if (KWOS_StriCmp(pcText, kText429) == 0) {
        return WS_CLOSE_UPGRADE_429;
    }
    if (KWOS_StriCmp(pcText, "http_proxy -> 407") == 0) {
        return WS_CLOSE_PROXY_407;
    }
    // A text that matches none of the above counts as a plain connection error, so a change in
    // libwebsockets' wording would turn reasons 4 and 6 into 0.
    return WS_CLOSE_CONN_ERROR;
}

/* Heartbeat step of a writable event: 0 to go on, -1 to close. */
int HeartbeatStep(tagWS_LINK_INFO *pstLink, struct lws *wsi, const tagWS_EVENT_ENV *pstEnv)
{
    // An interval of 0 switches the heartbeat off, and with it the check for missing answers.
    if (pstLink->uiHeartBeatInterval == 0) {
        return 0;
    }
    uint32_t uiNow = KWOS_GetSysRunTime();
    // The factor is 500, so an interval of 30 makes a beat due after 15000 ticks of the run-time
    // clock. The product is formed in 64 bits because a large interval would wrap in 32.
    uint64_t ullPeriod = (uint64_t)pstLink->uiHeartBeatInterval * 500u;
    // A last time of 0 means no beat yet, so the first writable event sends one at once. The
    // 32-bit subtraction survives a wrap of the clock: last 4294967000 and now 704 give 1000.
    if (pstLink->uiLastHeartBeatTime != 0 && (uint32_t)(uiNow - pstLink->uiLastHeartBeatTime) < ullPeriod) {
        return 0;
    }
    // A clock reading of exactly 0 is stored as 1 to keep 0 free for "no beat yet". The time is
    // noted before the text is built, so a failed text is tried again only after a full period.
    pstLink->uiLastHeartBeatTime = uiNow == 0 ? 1 : uiNow;
    char acText[WS_HEARTBEAT_TEXT_LEN] = {0};
    if (WsLink_HeartbeatText(pstLink->wssType, acText, sizeof(acText), pstEnv->pfnSequence) != 0) {
        return 0;
    }
    // The count goes up with every beat sent and back to 0 with any received data. With a limit of
    // six, six beats go out and the seventh due one closes instead. Links without
    // isHandleHeartBeatTimeOut keep counting but are not closed here.
    if (pstLink->isHandleHeartBeatTimeOut && pstLink->uiHeartBeatMissCount >= WS_HEARTBEAT_MAX_MISS) {
        WSL_LOG_AS("CallBackClientWriteable", 1, "websocket heart no response wsi:%u", WS_HANDLE_TAG(wsi));
        uint32_t uiGen = pstLink->uiGeneration;
        // onClose may have released the record or let a new link take it; the count is only
        // touched if it is still this reservation. The old connection is closed either way.
        if (WsEvent_ReportClose(pstLink, WS_CLOSE_HEARTBEAT, "heart no response", true, pstEnv) &&
            WsLink_IsCurrent(pstLink, uiGen)) {
            pstLink->uiHeartBeatMissCount = 0;
        }
        return -1;
    }
    pstLink->uiHeartBeatMissCount++;
    WSL_LOG_AS("CallBackClientWriteable", 2, "handle:%u, send heart msg:%s, isHandleHeartBeatTimeOut:%u",
               pstLink->uiLinkId, acText, pstLink->isHandleHeartBeatTimeOut);
    int iRet = WsLink_SendText(wsi, acText, strlen(acText));
    (void)memset_s(acText, sizeof(acText), 0, sizeof(acText));
    return iRet;
}

} // namespace

// The result points into a WsCallbackWindow on this thread's stack, so it must not be kept beyond
// the callback.
const tagWS_CALLBACK_SCOPE *WsEvent_CallbackScope(void)
{
    return t_pstScope;
}

bool WsEvent_ReportClose(tagWS_LINK_INFO *pstLink, uint32_t uiReason, const char *pcText, bool bFinal,
                         const tagWS_EVENT_ENV *pstEnv)
{
    if (pstLink == nullptr) {
        WSL_LOG_AS("CallBackToClientCloseByServer", 0, "param is invalid");
        return false;
    }
    if (bFinal) {
        // Nothing has been called in this case, so the link cannot have changed and true is right
        // without a check.
        if (pstLink->bCloseReported) {
            return true;
        }
        /* Marked even when nobody listens: a late upgrade answer stays refused. */
        pstLink->bCloseReported = 1;
    }
    if (pstLink->onClose == nullptr) {
        WSL_LOG_AS("CallBackToClientCloseByServer", 0, "param is invalid");
        return true;
    }
    // Taken before the callback; compared afterwards it shows whether the record was released or
    // reserved anew in the meantime.
    uint32_t uiGen = pstLink->uiGeneration;
    if (pstEnv != nullptr && pstEnv->pfnNoteClosed != nullptr) {
        // Noted before onClose runs, so a shutdown called from inside that callback already finds
        // the id recorded.
        pstEnv->pfnNoteClosed(pstLink->wssType, pstLink->uiLinkId);
    }
    tagWS_BASIC_INFO stBasic;
    // The callback gets a copy on this stack, and its own address is copied too: the link may be
    // cleared while the lock is released, and neither may then be read from it.
    WsLink_BasicInfo(pstLink, &stBasic);
    WsOnCloseFn pfnClose = pstLink->onClose;
    {
        WsCallbackWindow stWindow(pstEnv, pstLink);
        pfnClose(&stBasic, uiReason, pcText);
    }
    return WsLink_IsCurrent(pstLink, uiGen);
}

int WsEvent_ConnectionError(tagWS_LINK_INFO *pstLink, struct lws *wsi, const void *in, size_t len,
                            const tagWS_EVENT_ENV *pstEnv)
{
    static const char *const kStep = "CallBackClientConnectionError";
    WsTimedStep stTimed(kStep);
    WakeLoop(wsi);
    // len only decides whether there is a text at all; from here on it is read as a terminated
    // string.
    const char *pcText = (in != nullptr && len != 0) ? (const char *)in : nullptr;
    unsigned int uiStatus = lws_http_client_http_response(wsi);
    uint32_t uiReason = ConnectionErrorReason(pstLink, uiStatus, pcText);
    if (pcText != nullptr) {
        WSL_LOG_AS(kStep, 2, "websocket connection error:%s link_id:%d, wsi:%u", pcText, (int)pstLink->uiLinkId,
                   WS_HANDLE_TAG(wsi));
    } else {
        WSL_LOG_AS(kStep, 2, "websocket connection error wsi:%u", WS_HANDLE_TAG(wsi));
    }
    if (uiReason == WS_CLOSE_UPGRADE_429) {
        /* libwebsockets words a 429 like any other refused upgrade. */
        pcText = kText429;
        WSL_LOG_AS(kStep, 2, "websocket connection error wsi:%u, uiCloseReason:%u", WS_HANDLE_TAG(wsi), uiReason);
    } else if (uiReason == WS_CLOSE_PROXY_407) {
        WSL_LOG_AS(kStep, 1, "websocket connection error wsi:%u, uiCloseReason:%u", WS_HANDLE_TAG(wsi), uiReason);
    }
    // Cleared before the report, so the callback meets a link without a connection, and the later
    // destroy event no longer matches in WsEvent_Destroyed.
    pstLink->wsi = nullptr;
    (void)WsEvent_ReportClose(pstLink, uiReason, pcText, true, pstEnv);
    return -1;
}

int WsEvent_Established(tagWS_LINK_INFO *pstLink, struct lws *wsi, const tagWS_EVENT_ENV *pstEnv)
{
    static const char *const kStep = "CallBackClientEstaglished";
    (void)pstEnv;
    WsTimedStep stTimed(kStep);
    WSL_LOG_AS(kStep, 2, "websocket estaglished wsi:%u", WS_HANDLE_TAG(wsi));
    if (pstLink->bCloseReported) {
        /* Already given up (handshake limit): a late answer brings nothing. */
        pstLink->wsi = nullptr;
        return -1;
    }
    // Zero stops the handshake limit and also tells WsEvent_Destroyed that the upgrade was
    // answered, so a later end is not reported as a connection error. The request for a writable
    // event that follows starts the cycle which WsEvent_Writeable keeps going.
    pstLink->uiConnectStartSec = 0;
    (void)lws_callback_on_writable(wsi);
    if (pstLink->onEstablished != nullptr) {
        uint32_t uiGen = pstLink->uiGeneration;
        tagWS_BASIC_INFO stBasic;
        WsLink_BasicInfo(pstLink, &stBasic);
        WsOnEstablishedFn pfnEstablished = pstLink->onEstablished;
        {
            WsCallbackWindow stWindow(pstEnv, pstLink);
            pfnEstablished(&stBasic);
        }
        if (!WsLink_IsCurrent(pstLink, uiGen)) {
            return -1;
        }
    }
    return 0;
}

int WsEvent_Receive(tagWS_LINK_INFO *pstLink, struct lws *wsi, const void *in, size_t len,
                    const tagWS_EVENT_ENV *pstEnv)
{
    static const char *const kStep = "CallBackClientRecive";
    WsTimedStep stTimed(kStep);
    if (pstLink->bDiscarding) {
        /* Past the cap: the rest of that connection is dropped unread. */
        return 0;
    }
    // Reset before the onRecv test and for fragments too, so a link without a receiver still
    // counts as answered.
    pstLink->uiHeartBeatMissCount = 0;
    if (pstLink->onRecv == nullptr) {
        return 0;
    }
    bool bFinal = lws_is_final_fragment(wsi) != 0;
    if (len == 0 && !bFinal) {
        return 0;
    }
    // An empty final fragment with bytes already stored goes on: the append then only writes the
    // terminator and the message is delivered.
    if (len == 0 && pstLink->uiRecvLen == 0) {
        /* A message empty as a whole is not delivered. */
        return 0;
    }
    WsAppendResult enRet;
    {
        WsTimedStep stAppend("WSClient_AppendMsg");
        enRet = WsLink_AppendMsg(pstLink, in, len, bFinal);
    }
    // WsLink_AppendMsg gives this result also when the buffer could not be enlarged for lack of
    // memory, so that case ends the connection the same way.
    if (enRet == WS_APPEND_TOO_BIG) {
        /* Never -1 here: libwebsockets 4.1.6 would go on parsing the frame
         * past its receive buffer. The close (1009) goes out from the next
         * writable event; the time-out ends a peer that never lets us write. */
        WsLink_ResetRecv(pstLink);
        pstLink->bDiscarding = 1;
        lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, WS_DISCARD_CLOSE_SEC);
        (void)lws_callback_on_writable(wsi);
        (void)WsEvent_ReportClose(pstLink, WS_CLOSE_CLOSED, kTooBig, true, pstEnv);
        return 0;
    }
    if (enRet != WS_APPEND_STORED || !bFinal) {
        return 0;
    }
    pstLink->uiRecvCount++;
    // Logs the 1st, 11th, 21st message and so on.
    if (pstLink->uiRecvCount % 10 == 1) {
        WSL_LOG_AS(kStep, 2, "websocket recv linkId:%u, pstLink->uiRecvCount:%u, wsi:%u", pstLink->uiLinkId,
                   pstLink->uiRecvCount, WS_HANDLE_TAG(wsi));
    }
    uint32_t uiGen = pstLink->uiGeneration;
    tagWS_BASIC_INFO stBasic;
    WsLink_BasicInfo(pstLink, &stBasic);
    WsOnRecvFn pfnRecv = pstLink->onRecv;
    // The buffer leaves the link for the call. If the callback deletes the link, its release finds
    // no buffer, and the text being read stays valid until WsLink_ReturnRecv.
    tagWS_RECV_LOAN stLoan = WsLink_LendRecv(pstLink);
    {
        WsCallbackWindow stWindow(pstEnv, pstLink);
        // No length is passed: the text ends at the terminator that the append of the final
        // fragment wrote.
        pfnRecv(&stBasic, stLoan.pcBuf);
    }
    bool bCurrent = WsLink_IsCurrent(pstLink, uiGen);
    WsLink_ReturnRecv(pstLink, &stLoan, bCurrent);
    if (!bCurrent) {
        /* The link went during the call: its connection goes too. */
        return WsEvent_KillReceiving(wsi);
    }
    return 0;
}

int WsEvent_Writeable(tagWS_LINK_INFO *pstLink, struct lws *wsi, const tagWS_EVENT_ENV *pstEnv)
{
    if (pstLink->bDiscarding) {
        /* Only the close goes out now: nothing queued, no heartbeat. */
        lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, (unsigned char *)kTooBig, sizeof(kTooBig) - 1);
        return -1;
    }
    uint32_t uiGen = pstLink->uiGeneration;
    WsMsgString strMsg;
    bool bTaken;
    {
        WsTimedStep stTimed("WSClient_GetReqMsg");
        // The cast turns the type -1 of a cleared link into 4294967295, so it fails the range test
        // like any type above WSS_CTRL and gets no pending queue.
        WsMsgList *pPending = (uint32_t)pstLink->wssType <= WSS_CTRL ? pstEnv->pPending : nullptr;
        bTaken = WsLink_TakeNext(pstLink, pPending, &strMsg);
    }
    if (bTaken) {
        int iSent = WsLink_SendText(wsi, strMsg.data(), strMsg.size());
        if (strMsg.find(kLeaveConf) != WsMsgString::npos) {
            WSL_LOG_AS("CallBackClientWriteable", 1, "leave conf judgment wsi:%u", WS_HANDLE_TAG(wsi));
            // Gives the message just written 100 ms before the caller hears of it. The report is
            // not final: the connection stays open and its real close is still reported later.
            KWOS_SleepMs(100);
            (void)WsEvent_ReportClose(pstLink, WS_CLOSE_LEAVE_CONF, "leave conf judgment", false, pstEnv);
            if (!WsLink_IsCurrent(pstLink, uiGen)) {
                return -1;
            }
        }
        // Looked at only after the leave rule, so the leave report is made even if the write
        // failed.
        if (iSent != 0) {
            return -1;
        }
    }
    // Runs whether or not a message was sent, so steady traffic does not hold back a due beat.
    // Each successful pass then asks for the next writable event; without that request queue and
    // heartbeat would stand still.
    if (HeartbeatStep(pstLink, wsi, pstEnv) != 0) {
        return -1;
    }
    (void)lws_callback_on_writable(wsi);
    return 0;
}

int WsEvent_PeerClose(tagWS_LINK_INFO *pstLink)
{
    // Only a note for WsEvent_Closed, which picks its text from it. Answering 0 lets libwebsockets
    // finish the close handshake itself.
    pstLink->bPeerClosed = 1;
    return 0;
}

int WsEvent_Closed(tagWS_LINK_INFO *pstLink, struct lws *wsi, int iReason, const tagWS_EVENT_ENV *pstEnv)
{
    static const char *const kStep = "CallBackClose";
    WsTimedStep stTimed(kStep);
    WakeLoop(wsi);
    WSL_LOG_AS(kStep, 2, "websocket closed wsi:%u", WS_HANDLE_TAG(wsi));
    bool bByServer = iReason == LWS_CALLBACK_CLOSED || pstLink->bPeerClosed || pstEnv->bServerCloseOnly;
    // As with a connection error, cleared before the report so the destroy event that follows
    // finds no match.
    pstLink->wsi = nullptr;
    (void)WsEvent_ReportClose(pstLink, WS_CLOSE_CLOSED, bByServer ? "close by server" : "close by client", true,
                              pstEnv);
    return -1;
}

int WsEvent_AppendHandshakeHeader(tagWS_LINK_INFO *pstLink, void *in, size_t len, const tagWS_EVENT_ENV *pstEnv)
{
    WsTimedStep stTimed("CallBackClientAppendHandshakeHeader");
    // in is the address of libwebsockets' write position; the writer moves that position forward
    // by the bytes it adds.
    char **ppcPos = (char **)in;
    if (ppcPos == nullptr || *ppcPos == nullptr) {
        return -1;
    }
    return WsLink_WriteHandshakeHeaders(pstLink, ppcPos, len, pstEnv->pfnSequence);
}

int WsEvent_Redirect(tagWS_LINK_INFO *pstLink)
{
    WSL_LOG(1, "upgrade answered with a redirect, linkid:%u: refused", pstLink->uiLinkId);
    pstLink->bRedirected = 1;
    return 1;
}

int WsEvent_Destroyed(tagWS_LINK_INFO *pstLink, struct lws *wsi, const tagWS_EVENT_ENV *pstEnv)
{
    // Connections already handled by the error or close event, and those replaced in the record by
    // another, end here without a report.
    if (pstLink->wsi != wsi) {
        return 0;
    }
    pstLink->wsi = nullptr;
    // Still set only while no upgrade answer has come, since WsEvent_Established zeroes it.
    if (pstLink->uiConnectStartSec != 0) {
        /* Ended before the upgrade was answered (libwebsockets' own time-out
         * raises no connection error): a connection error without text. */
        WSL_LOG_AS("CallBackClientConnectionError", 2, "websocket connection ended before upgrade linkid:%u, wsi:%u",
                   pstLink->uiLinkId, WS_HANDLE_TAG(wsi));
        (void)WsEvent_ReportClose(pstLink, WS_CLOSE_CONN_ERROR, nullptr, true, pstEnv);
    }
    return 0;
}

int WsEvent_Dispatch(tagWS_LINK_INFO *pstLink, struct lws *wsi, int iReason, void *in, size_t len,
                     const tagWS_EVENT_ENV *pstEnv)
{
    switch (iReason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        return WsEvent_ConnectionError(pstLink, wsi, in, len, pstEnv);
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        return WsEvent_Established(pstLink, wsi, pstEnv);
    case LWS_CALLBACK_CLOSED:
    case LWS_CALLBACK_CLIENT_CLOSED:
        return WsEvent_Closed(pstLink, wsi, iReason, pstEnv);
    case LWS_CALLBACK_CLIENT_RECEIVE:
        return WsEvent_Receive(pstLink, wsi, in, len, pstEnv);
    case LWS_CALLBACK_CLIENT_WRITEABLE:
        return WsEvent_Writeable(pstLink, wsi, pstEnv);
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        return WsEvent_AppendHandshakeHeader(pstLink, in, len, pstEnv);
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
        return WsEvent_PeerClose(pstLink);
    case LWS_CALLBACK_CLIENT_HTTP_REDIRECT:
        return WsEvent_Redirect(pstLink);
    case LWS_CALLBACK_WSI_DESTROY:
        return WsEvent_Destroyed(pstLink, wsi, pstEnv);
    default:
        return 0;
    }
}

int WsEvent_KillReceiving(struct lws *wsi)
{
    // The asynchronous kill leaves the connection intact until the running receive event has
    // returned; closing it in place would pull it away under libwebsockets' parser.
    lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
    return 0;
}

int WsEvent_NoLink(struct lws *wsi, int iReason, bool bWakeAlways)
{
    if (bWakeAlways || iReason == LWS_CALLBACK_WSI_DESTROY || iReason == LWS_CALLBACK_CLIENT_CLOSED ||
        iReason == LWS_CALLBACK_WS_CLIENT_DROP_PROTOCOL) {
        WakeLoop(wsi);
    }
    switch (iReason) {
    // Kept apart from the events below because a receive event must not answer -1.
    case LWS_CALLBACK_CLIENT_RECEIVE:
        WSL_LOG_AS("CallBackLinkIsNull", 2, "can not find link by wsi reason:%d, wsi:%u", iReason,
                   WS_HANDLE_TAG(wsi));
        return WsEvent_KillReceiving(wsi);
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
    case LWS_CALLBACK_CLOSED:
    case LWS_CALLBACK_CLIENT_WRITEABLE:
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
    case LWS_CALLBACK_CLIENT_CLOSED:
    case LWS_CALLBACK_CLIENT_HTTP_REDIRECT:
        WSL_LOG_AS("CallBackLinkIsNull", 2, "can not find link by wsi reason:%d, wsi:%u", iReason,
                   WS_HANDLE_TAG(wsi));
        return -1;
    default:
        return 0;
    }
}
