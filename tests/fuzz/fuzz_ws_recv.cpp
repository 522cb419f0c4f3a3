// The WebSocket receive path: fragments of fuzzed lengths and final flags
// go through the shared receive handler (WsEvent_Dispatch, reason 8) on a
// link of the target's own, with a model of what the caller must see:
// every whole, non-empty message delivered once, byte-exact and
// terminated; a message past 16 MiB refused with one close report
// ("message too big"), nothing delivered, the link discarding all that
// follows and its next writable event closing with 1009; a shutdown from
// inside onRecv leaves the link untouched afterwards. The receive event
// never fails (libwebsockets would overrun its buffer). The libwebsockets
// calls the handlers make on the connection are wrapped at link time (the
// fragment's final flag, the close reason, the time-out, the writable
// request), so no connection is needed.
//
// Input: one flag byte (bit 0: onRecv set, bit 1: onClose set, bit 2:
// onRecv shuts the link down at its second message), then steps, each a
// head byte h:
//   h & 3 == 0, 1: a fragment of the next byte's count of input bytes;
//   h & 3 == 2: a large fragment of synthetic bytes, its length from the
//               next three bytes / 16 (with h & 8: from 16 MiB - 128 on);
//   h & 3 == 3: the link is deleted and reserved again (a new link).
// Bit 2 of h is the final flag.
#include "ws_events.h"

#include <libwebsockets.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace {

struct FuzzState {
    tagWS_LINK_INFO *pstLink = nullptr;
    bool bFinal = false;
    bool bShutInRecv = false;
    uint32_t uiRecvCalls = 0;  // onRecv calls of the current reservation
    uint32_t uiCloseCalls = 0; // onClose calls of the current reservation
    uint32_t uiLastCloseReason = 0xFFFFFFFFu;
    std::string strLastClose;
    std::string strDelivered; // the last message onRecv saw
    bool bDelivered = false;
    int iCloseStatus = 0;     // last lws_close_reason status
    int iTimeoutSecs = 0;     // last lws_set_timeout
    uint32_t uiTimeouts = 0;
    uint32_t uiWritableAsks = 0;
};
FuzzState g_st;

[[noreturn]] void Fail()
{
    __builtin_trap();
}

void Check(bool bOk)
{
    if (!bOk) {
        Fail();
    }
}

void OnRecv(const tagWS_BASIC_INFO *pstInfo, const char *pcMsg)
{
    tagWS_LINK_INFO *pstLink = g_st.pstLink;
    Check(pstInfo != nullptr && pcMsg != nullptr);
    Check(pstInfo->uiLinkId == pstLink->uiLinkId);
    // The text is the link's buffer, lent out of the link for the call and
    // terminated after the assembled bytes.
    Check(pstLink->pcRecvBuf == nullptr);
    Check(pstLink->uiRecvLen < pstLink->uiRecvBufSize);
    Check(pcMsg[pstLink->uiRecvLen] == '\0');
    g_st.strDelivered.assign(pcMsg, pstLink->uiRecvLen);
    g_st.bDelivered = true;
    g_st.uiRecvCalls++;
    if (g_st.bShutInRecv && g_st.uiRecvCalls == 2) {
        WsLink_Release(pstLink); // the caller's shutdown from inside its callback
    }
}

void OnClose(const tagWS_BASIC_INFO *pstInfo, uint32_t uiReason, const char *pcText)
{
    Check(pstInfo != nullptr);
    g_st.uiCloseCalls++;
    g_st.uiLastCloseReason = uiReason;
    g_st.strLastClose = pcText != nullptr ? pcText : "<null>";
}

void Reserve(tagWS_LINK_INFO *pstLink, uint8_t uiFlags)
{
    Check(WsLink_Reserve(pstLink, 2000) == 0);
    pstLink->wssType = WSS_PVX;
    pstLink->onRecv = (uiFlags & 1u) ? OnRecv : nullptr;
    pstLink->onClose = (uiFlags & 2u) ? OnClose : nullptr;
    pstLink->wsi = reinterpret_cast<struct lws *>(&g_st); // never dereferenced: both calls are wrapped
    g_st.uiRecvCalls = 0;
    g_st.uiCloseCalls = 0;
}

} // namespace

extern "C" int __wrap_lws_is_final_fragment(struct lws *wsi)
{
    (void)wsi;
    return g_st.bFinal ? 1 : 0;
}

extern "C" void __wrap_lws_close_reason(struct lws *wsi, enum lws_close_status status, unsigned char *buf,
                                        size_t len)
{
    (void)wsi;
    (void)buf;
    (void)len;
    g_st.iCloseStatus = static_cast<int>(status);
}

extern "C" void __wrap_lws_set_timeout(struct lws *wsi, enum pending_timeout reason, int secs)
{
    (void)wsi;
    (void)reason;
    g_st.iTimeoutSecs = secs;
    g_st.uiTimeouts++;
}

extern "C" int __wrap_lws_callback_on_writable(struct lws *wsi)
{
    (void)wsi;
    g_st.uiWritableAsks++;
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t uiFlags = data[0];
    g_st = FuzzState();
    g_st.bShutInRecv = (uiFlags & 4u) != 0;
    tagWS_LINK_INFO stLink;
    g_st.pstLink = &stLink;
    Reserve(&stLink, uiFlags);
    tagWS_EVENT_ENV stEnv;

    std::string strModel;     // bytes assembled so far, as the caller will see them
    size_t uiSynthetic = 0;   // large-fragment bytes of this input (bounds the run time)
    std::string strFragment;
    size_t i = 1;
    while (i < size) {
        const uint8_t h = data[i++];
        const bool bFinal = (h & 4u) != 0;
        strFragment.clear();
        switch (h & 3u) {
        case 0:
        case 1: {
            size_t uiLen = i < size ? data[i++] : 0;
            if (uiLen > size - i) {
                uiLen = size - i;
            }
            strFragment.assign(reinterpret_cast<const char *>(data + i), uiLen);
            i += uiLen;
            break;
        }
        case 2: {
            size_t uiLen = 0;
            for (int k = 0; k < 3; ++k) {
                uiLen = (uiLen << 8) | (i < size ? data[i++] : 0);
            }
            if (h & 8u) {
                uiLen = (WS_RECV_MSG_MAX - 128u) + (uiLen & 0xFFu);
            } else {
                uiLen >>= 4; // up to 1 MiB: the buffer's growth
            }
            if (uiSynthetic + uiLen > WS_RECV_MSG_MAX + 2u * 1024u * 1024u) {
                uiLen = 0; // one pass over the cap per input keeps runs short
            }
            uiSynthetic += uiLen;
            strFragment.assign(uiLen, static_cast<char>(h));
            if (uiLen != 0) {
                strFragment[uiLen - 1] = '\0'; // NUL bytes inside a message are kept
            }
            break;
        }
        default:
            WsLink_Release(&stLink);
            Reserve(&stLink, uiFlags);
            strModel.clear();
            continue;
        }

        if (!stLink.bUsed) {
            // Shut down from inside onRecv: the adapter finds no link any more.
            Reserve(&stLink, uiFlags);
            strModel.clear();
        }
        g_st.bFinal = bFinal;
        g_st.bDelivered = false;
        g_st.iCloseStatus = 0;
        g_st.uiTimeouts = 0;
        g_st.uiWritableAsks = 0;
        const bool bDiscardingBefore = stLink.bDiscarding != 0;
        const uint32_t uiGen = stLink.uiGeneration;
        const uint32_t uiCloseBefore = g_st.uiCloseCalls;
        const uint32_t bReportedBefore = stLink.bCloseReported;
        stLink.uiHeartBeatMissCount = 5;
        int iRet = WsEvent_Dispatch(&stLink, stLink.wsi, LWS_CALLBACK_CLIENT_RECEIVE,
                                    strFragment.empty() ? nullptr : &strFragment[0], strFragment.size(), &stEnv);

        if (!WsLink_IsCurrent(&stLink, uiGen)) {
            // Deleted inside onRecv: the message was delivered whole first,
            // and the handler tells libwebsockets to close.
            Check(g_st.bShutInRecv && g_st.bDelivered);
            Check(g_st.strDelivered == strModel + strFragment);
            // The connection is killed on the next turn, the event not failed.
            Check(iRet == 0 && g_st.uiTimeouts == 1 && g_st.iTimeoutSecs == LWS_TO_KILL_ASYNC);
            Check(stLink.pcRecvBuf == nullptr && stLink.uiRecvLen == 0);
            strModel.clear();
            continue;
        }
        Check(iRet == 0);
        if (bDiscardingBefore) {
            // Past the cap: dropped unread, nothing reported again.
            Check(!g_st.bDelivered && g_st.uiCloseCalls == uiCloseBefore && stLink.uiRecvLen == 0);
            Check(stLink.uiHeartBeatMissCount == 5);
            continue;
        }
        Check(stLink.uiHeartBeatMissCount == 0); // any data counts as an answer
        if (stLink.onRecv == nullptr) {
            Check(iRet == 0 && !g_st.bDelivered && stLink.uiRecvLen == 0);
            continue;
        }
        if (strModel.size() + strFragment.size() > WS_RECV_MSG_MAX) {
            Check(!g_st.bDelivered);
            // The close reason waits for the writable event; the connection
            // and its handle stay, with a time-out as the backstop.
            Check(g_st.iCloseStatus == 0);
            Check(stLink.uiRecvLen == 0 && stLink.wsi != nullptr && stLink.bCloseReported == 1);
            Check(stLink.bDiscarding == 1 && g_st.uiWritableAsks == 1);
            Check(g_st.uiTimeouts == 1 && g_st.iTimeoutSecs == WS_DISCARD_CLOSE_SEC);
            if (stLink.onClose != nullptr && !bReportedBefore) {
                Check(g_st.uiCloseCalls == uiCloseBefore + 1);
                Check(g_st.uiLastCloseReason == WS_CLOSE_CLOSED && g_st.strLastClose == "message too big");
            } else {
                Check(g_st.uiCloseCalls == uiCloseBefore);
            }
            // The next writable event sends only the 1009 close.
            Check(WsEvent_Dispatch(&stLink, stLink.wsi, LWS_CALLBACK_CLIENT_WRITEABLE, nullptr, 0, &stEnv) == -1);
            Check(g_st.iCloseStatus == LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE);
            strModel.clear();
            continue;
        }
        Check(g_st.uiCloseCalls == uiCloseBefore);
        strModel += strFragment;
        if (bFinal && !strModel.empty()) {
            Check(g_st.bDelivered && g_st.strDelivered == strModel);
            strModel.clear();
        } else {
            Check(!g_st.bDelivered);
        }
        Check(stLink.uiRecvLen == strModel.size());
        Check(stLink.uiRecvLen == 0 || memcmp(stLink.pcRecvBuf, strModel.data(), strModel.size()) == 0);
        Check(stLink.uiRecvBufSize <= WS_RECV_MSG_MAX + 1u);
    }
    WsLink_Release(&stLink);
    return 0;
}
