/* Link events of the WebSocket protocol callback, shared by both adapters.
 *
 * An adapter's protocol callback finds the link that owns the connection in
 * its own way, takes the lock that guards that link (and its type's pending
 * queue), and hands the event to WsEvent_Dispatch (or one handler below).
 * The handlers call the caller back only through the link's callbacks.
 * After every caller callback a handler checks with WsLink_IsCurrent that
 * the link is still the reservation it started with (the callback may shut
 * the link down, or let a new link take its record) before it touches the
 * link's buffer or queue; when it is not, the handler returns -1 so that
 * libwebsockets closes the old connection. */
#ifndef WS_EVENTS_H
#define WS_EVENTS_H

#include "ws_link.h"

#include <stddef.h>

/* What an adapter lends the handlers for one event. */
struct tagWS_EVENT_ENV {
    /* Pending queue of the link's type, guarded by the lock the adapter
     * holds; null when the type has none. */
    WsMsgList *pPending = nullptr;
    /* Records the link last reported closed for its type (the adapter's
     * last-closed id, which a shutdown by the server compares against).
     * Called under the held lock before onClose; may be null. */
    void (*pfnNoteClosed)(int32_t iWssType, uint32_t uiLinkId) = nullptr;
    /* Source of request ids and heartbeat sequences. */
    WsSequenceFn pfnSequence = KWOS_Gen_Sequence;
    /* Older adapter: a client-side close reads "close by server" too. */
    bool bServerCloseOnly = false;
    /* The lock the adapter holds around the event, let go while a caller
     * callback runs (taken once by the adapter); null: held across it. */
    KWOS_MUTEX_S *pstCallbackLock = nullptr;
};

/* The link whose caller callback runs on this thread without the adapter's
 * lock (the adapter asked for that with pstCallbackLock). */
struct tagWS_CALLBACK_SCOPE {
    int32_t iWssType = -1;
    uint32_t uiLinkId = 0;
    uint32_t uiGeneration = 0;
};
/* Null outside such a callback. */
const tagWS_CALLBACK_SCOPE *WsEvent_CallbackScope(void);

/* Close reasons handed to onClose. */
#define WS_CLOSE_CONN_ERROR 0u
#define WS_CLOSE_CLOSED 1u
#define WS_CLOSE_HEARTBEAT 2u
#define WS_CLOSE_LEAVE_CONF 3u
#define WS_CLOSE_UPGRADE_REFUSED 4u
#define WS_CLOSE_UPGRADE_429 5u
#define WS_CLOSE_PROXY_407 6u

/* Reports a close through the link's onClose (reason and text as given).
 * bFinal: this is the one close report of the link's connection; when one
 * was made already nothing happens. Reason 3 passes false: it closes nothing
 * and does not count. Without onClose: "param is invalid" and no call (a
 * final report still counts as made).
 * Returns true when the link is still the same reservation afterwards.
 * The service loop's handshake limit uses it too (reason 1, bFinal true). */
bool WsEvent_ReportClose(tagWS_LINK_INFO *pstLink, uint32_t uiReason, const char *pcText, bool bFinal,
                         const tagWS_EVENT_ENV *pstEnv);

/* LWS_CALLBACK_CLIENT_CONNECTION_ERROR (1): wakes the service loop, picks
 * the reason (a 429 answer: 5 with "HS: ws upgrade response in 429"; a
 * refused redirect or the unauthorized / not-101 texts: 4; the proxy-407
 * text: 6; else 0), clears the link's connection and reports once. -1. */
int WsEvent_ConnectionError(tagWS_LINK_INFO *pstLink, struct lws *wsi, const void *in, size_t len,
                            const tagWS_EVENT_ENV *pstEnv);

/* LWS_CALLBACK_CLIENT_ESTABLISHED (3): starts the writable cycle, ends the
 * handshake limit and calls onEstablished. -1 when the link was already
 * reported closed (no onEstablished then) or is gone after the callback. */
int WsEvent_Established(tagWS_LINK_INFO *pstLink, struct lws *wsi, const tagWS_EVENT_ENV *pstEnv);

/* LWS_CALLBACK_CLIENT_RECEIVE (8): any data resets the heartbeat miss
 * count; with onRecv the fragment is assembled and a whole, non-empty
 * message delivered (an empty final fragment ends a message too). A message
 * over 16 MiB is reported once as reason 1 "message too big"; the link then
 * discards everything its connection brings, its next writable event closes
 * with 1009, and a 5-second time-out ends a connection that never gets one.
 * Always 0: libwebsockets 4.1.6 overruns its receive buffer when this event
 * fails inside a frame. */
int WsEvent_Receive(tagWS_LINK_INFO *pstLink, struct lws *wsi, const void *in, size_t len,
                    const tagWS_EVENT_ENV *pstEnv);

/* LWS_CALLBACK_CLIENT_WRITEABLE (10): on a discarding link only the 1009
 * close (-1). Otherwise sends at most one queued message
 * (the first pending entry bearing the link's id, else the link's own
 * list), applies the "LeaveConfNotify" rule (reason 3), sends a due
 * heartbeat or gives up after six unanswered ones (reason 2, once, -1), and
 * asks for the next writable event. -1 on a wire error. */
int WsEvent_Writeable(tagWS_LINK_INFO *pstLink, struct lws *wsi, const tagWS_EVENT_ENV *pstEnv);

/* LWS_CALLBACK_WS_PEER_INITIATED_CLOSE (38): notes that the server closed. 0. */
int WsEvent_PeerClose(tagWS_LINK_INFO *pstLink);

/* LWS_CALLBACK_CLOSED (4) and LWS_CALLBACK_CLIENT_CLOSED (75): wakes the
 * service loop, clears the link's connection and reports reason 1 once:
 * "close by server" for 4, or for 75 after a close by the server (always,
 * with bServerCloseOnly), else "close by client". -1. */
int WsEvent_Closed(tagWS_LINK_INFO *pstLink, struct lws *wsi, int iReason, const tagWS_EVENT_ENV *pstEnv);

/* LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER (24): in is the char ** of
 * the write position, len the room left. 0, or -1 without a User-Agent. */
int WsEvent_AppendHandshakeHeader(tagWS_LINK_INFO *pstLink, void *in, size_t len, const tagWS_EVENT_ENV *pstEnv);

/* LWS_CALLBACK_CLIENT_HTTP_REDIRECT (104): tokens never follow a redirect;
 * the answer is refused (1) and the connection error that follows reports
 * reason 4. */
int WsEvent_Redirect(tagWS_LINK_INFO *pstLink);

/* LWS_CALLBACK_WSI_DESTROY (30): the link no longer matches the connection.
 * A connection that ends before its upgrade was answered, by any way that
 * raised no report (libwebsockets' own time-out raises no connection
 * error), is reported once as reason 0 without text. 0. */
int WsEvent_Destroyed(tagWS_LINK_INFO *pstLink, struct lws *wsi, const tagWS_EVENT_ENV *pstEnv);

/* Routes one link event to its handler; reasons without one answer 0.
 * The TLS events (21, 58) are the adapter's and are not handled here. */
int WsEvent_Dispatch(tagWS_LINK_INFO *pstLink, struct lws *wsi, int iReason, void *in, size_t len,
                     const tagWS_EVENT_ENV *pstEnv);

/* Ends a connection from inside its receive event without failing the
 * event: libwebsockets closes it on its next turn, unparsed. 0. */
int WsEvent_KillReceiving(struct lws *wsi);

/* An event for which no link owns the connection. Wakes the service loop
 * for 30, 75 and 80 (for every reason with bWakeAlways); closes the
 * connection for the events that need a link (1, 3, 4, 10, 24, 75, 104: -1;
 * 8 through WsEvent_KillReceiving); else 0. */
int WsEvent_NoLink(struct lws *wsi, int iReason, bool bWakeAlways);

#endif /* WS_EVENTS_H */
