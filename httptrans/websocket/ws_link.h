/* The WebSocket link record and the operations both adapters share on it:
 * reservation and filling from a creation record, deletion, receive
 * assembly, the handshake header lines, heartbeat texts, one outgoing
 * message, and the message queues with their purge.
 *
 * Nothing here takes a lock: the caller holds the lock that guards the link
 * and its type's pending queue (current adapter: the type's link mutex;
 * older adapter: its one global mutex). */
#ifndef WS_LINK_H
#define WS_LINK_H

/* memset_s must be declared before jsoncpp's SecureAllocator is seen. */
#include "yom_os_adapter.h"
#include "yom_commonlib.h"

#include <json/allocator.h>

#include <list>
#include <string>

#include "httptrans/yom_websocket_types.h"
#include "ws_wiping_allocator.h"

struct lws;

/* Message text of the send functions: storage wiped before release. */
using WsMsgString = std::basic_string<char, std::char_traits<char>, Json::SecureAllocator<char>>;

#define WS_RECV_BUF_INIT 65536u           /* receive buffer at reservation */
#define WS_RECV_MSG_MAX (16u * 1024u * 1024u) /* longest message accepted */
#define WS_DISCARD_CLOSE_SEC 5            /* a connection past the cap ends by then at the latest */
#define WS_QUEUE_MAX_BYTES WS_RECV_MSG_MAX /* text bytes a link queue or a pending queue holds at most */
#define WS_PENDING_MAX_AGE_MS 10000u      /* pending entries live 9 whole seconds */
#define WS_HEARTBEAT_MAX_MISS 6u          /* unanswered heartbeats before giving up */
#define WS_HEARTBEAT_TEXT_LEN 128         /* heartbeat text buffer, terminator included */
#define WS_SEQUENCE_LEN 31                /* heartbeat sequence buffer */

/* Low 16 bits of a handle, as log lines name connections. */
#define WS_HANDLE_TAG(p) ((unsigned)((uintptr_t)(p) & 0xFFFFu))

#define WSL_LOG(level, fmt, ...) \
    DoLog("support", (level), 0, __FUNCTION__, __FILE__, __LINE__, fmt, ##__VA_ARGS__)
/* A line under a step name of its own instead of the C function's name. */
#define WSL_LOG_AS(func, level, fmt, ...) \
    DoLog("support", (level), 0, (func), __FILE__, __LINE__, fmt, ##__VA_ARGS__)

/* Source of sequence texts: KWOS_Gen_Sequence, or the older adapter's
 * exported forwarder. Writes size - 1 characters; 0 on success. */
typedef uint32_t (*WsSequenceFn)(char *pcBuf, uint32_t uiSize);

/* One queued outgoing message. */
struct tagWS_MSG_ENTRY {
    WsMsgString msg;
    uint64_t ullEnqueueMs = 0; /* monotonic clock at enqueue */
    uint32_t uiLinkId = 0;     /* link the message was sent for */
    size_t uiBytes = 0;        /* what it counts in its queue (set by the queue) */
};

/* A message queue that knows how many text bytes it holds. Its nodes are
 * wiped before release: a short text lives inside its node. */
class WsMsgList {
public:
    using List = std::list<tagWS_MSG_ENTRY, WsWipingAllocator<tagWS_MSG_ENTRY>>;
    using iterator = List::iterator;

    void push_back(tagWS_MSG_ENTRY &&stEntry)
    {
        stEntry.uiBytes = stEntry.msg.size();
        m_ullBytes += stEntry.uiBytes;
        m_list.push_back(std::move(stEntry));
    }
    void pop_front()
    {
        m_ullBytes -= m_list.front().uiBytes;
        m_list.pop_front();
    }
    iterator erase(iterator it)
    {
        m_ullBytes -= it->uiBytes;
        return m_list.erase(it);
    }
    void clear()
    {
        m_list.clear();
        m_ullBytes = 0;
    }
    tagWS_MSG_ENTRY &front() { return m_list.front(); }
    iterator begin() { return m_list.begin(); }
    iterator end() { return m_list.end(); }
    bool empty() const { return m_list.empty(); }
    size_t size() const { return m_list.size(); }
    uint64_t bytes() const { return m_ullBytes; }

private:
    List m_list;
    uint64_t m_ullBytes = 0;
};

/* One link. Its storage lives as long as the adapter's table; a deletion
 * frees what the link owns and marks it free. */
struct tagWS_LINK_INFO {
    uint32_t uiLinkId = 0;            /* 0 when free */
    uint32_t uiHeartBeatInterval = 0; /* seconds */
    uint32_t uiLastHeartBeatTime = 0; /* monotonic ms of the last heartbeat; 0: none yet */
    uint32_t uiConnectStartSec = 0;   /* monotonic seconds at reservation, never 0; 0 once established */
    uint32_t bUsed = 0;
    struct lws *wsi = nullptr;        /* null until the connect returns and after close or error */
    char *pcRecvBuf = nullptr;        /* owned; bytes past uiRecvLen are zero */
    uint32_t uiRecvBufSize = 0;
    uint32_t uiRecvLen = 0;
    char acToken[YOM_WS_TOKEN_LEN] = {};
    char acRequestId[YOM_WS_REQUEST_ID_LEN] = {};
    char acUserAgent[YOM_WS_USER_AGENT_LEN] = {};
    char acDeviceId[YOM_WS_DEVICE_ID_LEN] = {};
    char *jwtToken = nullptr;         /* owned copy or null */
    char *ttsToken = nullptr;         /* owned copy or null; never sent */
    char acUserAgentExt[YOM_WS_USER_AGENT_EXT_LEN] = {};
    WsOnRecvFn onRecv = nullptr;
    WsOnCloseFn onClose = nullptr;
    WsOnEstablishedFn onEstablished = nullptr;
    uint32_t uiHeartBeatMissCount = 0;
    uint32_t isHandleHeartBeatTimeOut = 0;
    WsMsgList sendBufferList;
    uint32_t uiRecvCount = 0;
    tagWs_Type wssType = static_cast<tagWs_Type>(-1);
    uint32_t uiConnectionType = 0;
    char acSpare[YOM_WS_SPARE_LEN] = {};
    uint32_t uiSpare = 0;
    char acServer[YOM_WS_SERVER_LEN] = {};
    uint64_t ullConnectStartRunTime = 0;

    /* State of the current reservation and its connection. */
    uint32_t uiGeneration = 0;   /* changes at every reservation and deletion */
    uint32_t bCloseReported = 0; /* the one close report was made */
    uint32_t bPeerClosed = 0;    /* the server started the close handshake */
    uint32_t bRedirected = 0;    /* the upgrade was answered with a redirect */
    uint32_t bDiscarding = 0;    /* a message passed the cap: what arrives is dropped until the close */
    uint32_t uiSendQueueFull = 0; /* 1: a send passed the queue's bound; 2: reported and dropped */
    uint32_t uiRelayPort = 0;    /* the relay takes this link's CONNECT to acServer and this port; 0: not set */

    tagWS_LINK_INFO() = default;
    tagWS_LINK_INFO(const tagWS_LINK_INFO &) = delete;
    tagWS_LINK_INFO &operator=(const tagWS_LINK_INFO &) = delete;
};

/* ---- reservation, filling, deletion ---- */

/* 0 when the record can become a link: every text field is terminated inside
 * its field, and no header text (token, user agent, device id, request id,
 * user-agent extension, JWT), the path or the server holds CR or LF; the
 * path is empty or begins with "/" and holds no space or control character;
 * the port is 1 to 65535; and the header lines fit the room libwebsockets
 * leaves them (WsLink_HandshakeRoom). 1 otherwise, with a line naming the
 * field (never its value). */
uint32_t WsLink_CheckCreateInfo(const tagWS_CREATE_INFO *pstInfo);

/* Reserves a free link under the given id: a new zeroed receive buffer of
 * WS_RECV_BUF_INIT bytes, counters, callbacks and per-connection state
 * cleared, connect start now, wssType -1, a new generation. 0, or 1 when the
 * buffer cannot be had (the link stays free and unchanged). */
uint32_t WsLink_Reserve(tagWS_LINK_INFO *pstLink, uint32_t uiLinkId);

/* Copies a creation record (checked with WsLink_CheckCreateInfo) into a
 * reserved link. Returns the summed results of the bounded copies (0 when
 * all fit). *puiMallocFailed (may be null) is set to 1 when a token copy
 * could not be allocated; the link then goes on without it. */
uint32_t WsLink_Fill(tagWS_LINK_INFO *pstLink, const tagWS_CREATE_INFO *pstInfo, uint32_t *puiMallocFailed);

/* Frees what the link owns (receive buffer; token copies wiped first),
 * clears its counters, callbacks, token, request id and user-agent extension,
 * empties its queue (texts wiped), sets wssType -1 and a new generation.
 * The connection is not closed. Safe on a free link. */
void WsLink_Release(tagWS_LINK_INFO *pstLink);

/* True while the link is reserved and is the reservation of that
 * generation: what a handler checks after each caller callback. */
bool WsLink_IsCurrent(const tagWS_LINK_INFO *pstLink, uint32_t uiGeneration);

/* Monotonic seconds, never 0 (0 marks an established link). */
uint32_t WsLink_MonotonicSec(void);

/* Fills a basic-info record for a callback. */
void WsLink_BasicInfo(const tagWS_LINK_INFO *pstLink, tagWS_BASIC_INFO *pstBasic);

/* ---- receive ---- */

enum WsAppendResult : uint32_t {
    WS_APPEND_STORED = 0,  /* fragment stored (and terminated when final) */
    WS_APPEND_NO_LINK = 1, /* the link has no buffer */
    WS_APPEND_TOO_BIG = 2, /* message over WS_RECV_MSG_MAX, or the buffer cannot grow */
};

/* Appends one fragment (len may be 0) to the link's receive buffer, growing
 * it by doubling up to what the longest message needs; a final fragment
 * terminates the text. On WS_APPEND_TOO_BIG nothing is stored and the
 * assembly is left as it was: the caller closes the connection (1009). */
WsAppendResult WsLink_AppendMsg(tagWS_LINK_INFO *pstLink, const void *pvData, size_t uiLen, bool bFinal);

/* Wipes the assembled bytes and starts a new message. */
void WsLink_ResetRecv(tagWS_LINK_INFO *pstLink);

/* The receive buffer lent to the caller's onRecv: out of the link for the
 * call, so a deletion on another thread meanwhile cannot free it. */
struct tagWS_RECV_LOAN {
    char *pcBuf = nullptr;
    uint32_t uiLen = 0;
};
/* Takes the assembled message out of the link (its length stays). */
tagWS_RECV_LOAN WsLink_LendRecv(tagWS_LINK_INFO *pstLink);
/* After the call: back into a link that is still the same reservation,
 * wiped for the next message; else wiped and freed. */
void WsLink_ReturnRecv(tagWS_LINK_INFO *pstLink, tagWS_RECV_LOAN *pstLoan, bool bCurrent);

/* ---- handshake and heartbeat ---- */

/* libwebsockets 4.1.6 builds the whole upgrade request in its per-thread
 * buffer (the context's pt_serv_buf_size) and keeps 12 bytes of it back for
 * the blank line; what its own lines leave is the header writer's room. */
#define WS_SERV_BUF_SIZE 12288u
#define WS_HANDSHAKE_RESERVED 12u
#define WS_PROTOCOL_NAME "yom_service_protocol"

/* The path the upgrade request asks for: "/" for an empty one. */
const char *WsLink_RequestPath(const char *pcPath);

/* Room libwebsockets 4.1.6 leaves the header writer in an upgrade request to
 * that server and path: the buffer less the reserve and its own lines
 * (request line, Pragma, Cache-Control, Host, Origin, Upgrade, Connection,
 * Sec-WebSocket-Key, -Protocol and -Version). 0 when they fill it. */
size_t WsLink_HandshakeRoom(const char *pcPath, const char *pcServer);

/* Writes the handshake header lines of the link's type at *ppcPos, within
 * uiRoom bytes, and advances *ppcPos; draws the request id first when it is
 * empty. Tokens are logged by length only and the second token is never
 * written. 0, or -1 when the link has no User-Agent or the lines do not fit
 * (nothing is written then): the handshake fails. */
int WsLink_WriteHandshakeHeaders(tagWS_LINK_INFO *pstLink, char **ppcPos, size_t uiRoom, WsSequenceFn pfnSeq);

/* The heartbeat text of a type, into pcBuf (WS_HEARTBEAT_TEXT_LEN bytes
 * suffice). 0, or -1 when it cannot be built (the heartbeat is skipped). */
int WsLink_HeartbeatText(int32_t iWssType, char *pcBuf, size_t uiSize, WsSequenceFn pfnSeq);

/* ---- sending ---- */

/* One text frame: copied behind LWS_PRE bytes of room and written with one
 * lws_write. 0 when sent, or dropped without a wire error (empty text, no
 * memory); -1 on a wire error or a short write. */
int WsLink_SendText(struct lws *wsi, const char *pcData, size_t uiLen);

/* ---- queues ---- */

/* Monotonic milliseconds as queue entries carry them. */
uint64_t WsLink_NowMs(void);

/* A queue entry for a message sent for a link id, stamped now; built
 * outside any lock, then moved into a queue under it. */
tagWS_MSG_ENTRY WsLink_NewEntry(const WsMsgString &strMsg, uint32_t uiLinkId);

/* Drops pending entries older than 9 whole seconds from the front. */
void WsLink_PurgePending(WsMsgList *pList);
void WsLink_PurgePendingAt(WsMsgList *pList, uint64_t ullNowMs);

/* Purges, then appends a pending entry; over WS_QUEUE_MAX_BYTES the oldest
 * entries go (wiped, with a log line). */
void WsLink_AppendPending(WsMsgList *pList, tagWS_MSG_ENTRY &&stEntry);

/* Queues a message on its link. A send that would take the link's queue
 * past WS_QUEUE_MAX_BYTES, and every send after it until the link is
 * deleted, is dropped (wiped) and marks the link full: false. */
bool WsLink_QueueOnLink(tagWS_LINK_INFO *pstLink, tagWS_MSG_ENTRY &&stEntry);

/* Purges, then moves the text of the first pending entry sent for that link
 * id into *pOut and removes it. False when there is none. */
bool WsLink_TakePending(WsMsgList *pList, uint32_t uiLinkId, WsMsgString *pOut);

/* The next message of a link: the first pending entry bearing its id (the
 * pending queue may be null), else the front of its own list. */
bool WsLink_TakeNext(tagWS_LINK_INFO *pstLink, WsMsgList *pPending, WsMsgString *pOut);

#endif /* WS_LINK_H */
