/* Service-loop machinery both WebSocket adapters share: connection type
 * names, the mutex guard, the thread name, the context creation record, one
 * non-blocking service turn, the handshake limit and the bounded waits.
 *
 * Nothing here knows which adapter called it. */
#ifndef WS_SERVICE_H
#define WS_SERVICE_H

#include "ws_link.h"

#include <libwebsockets.h>

#include <functional>

#include "httptrans/yom_websocket.h"

#define WS_TYPE_COUNT 2
#define WS_SLEEP_INTERVAL_MS 5u      /* sleep between two service turns */
#define WS_WAIT_TRIES 500u           /* bounded waits: 500 looks ... */
#define WS_WAIT_STEP_MS 10u          /* ... 10 ms apart */
#define WS_HANDSHAKE_LIMIT_SEC 60u   /* a handshake not done by then is given up */
#define WS_PROTOCOL_RX_BUFFER 65536u
#define WS_PROTOCOL_USER_SIZE 4u
#define WS_CONTEXT_OPTIONS                                                         \
    (LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_EXPLICIT_VHOSTS |    \
     LWS_SERVER_OPTION_HTTP_HEADERS_SECURITY_BEST_PRACTICES_ENFORCE)
#define WS_CIPHER_LIST                                                              \
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:" \
    "ECDHE-RSA-AES128-GCM-SHA256"
#define WS_DEFAULT_WSS_TIMEOUT 15

/* "WSS_PVX" for 0, "WSS_CTRL" for 1, "WSS" for anything else. */
const char *GetWssTypeName(int32_t iWssType);

/* True for the two served types (compared unsigned, so -1 is out). */
inline bool WsService_TypeOk(int32_t iWssType)
{
    return static_cast<uint32_t>(iWssType) < WS_TYPE_COUNT;
}

/* A recursive OS-layer mutex held from construction to Unlock() or the end
 * of the scope. */
class WsMutexGuard {
public:
    explicit WsMutexGuard(KWOS_MUTEX_S *pstMutex) : m_pstMutex(pstMutex) { (void)KWOS_MutexLock(m_pstMutex); }
    ~WsMutexGuard() { Unlock(); }
    void Unlock()
    {
        if (m_bHeld) {
            m_bHeld = false;
            (void)KWOS_MutexUnLock(m_pstMutex);
        }
    }
    WsMutexGuard(const WsMutexGuard &) = delete;
    WsMutexGuard &operator=(const WsMutexGuard &) = delete;

private:
    KWOS_MUTEX_S *m_pstMutex;
    bool m_bHeld = true;
};

#define WS_TRY_LOCK_STEP_MS 10u  /* a bounded lock tries this often ... */
#define WS_TRY_LOCK_TRIES 100u   /* ... for about a second */

/* A recursive OS-layer mutex taken with a bounded wait when bBounded is set
 * (tries WS_TRY_LOCK_TRIES times, WS_TRY_LOCK_STEP_MS apart), else waited
 * for; Held() tells whether it was got. Released at Unlock() or the end of
 * the scope. */
class WsBoundedGuard {
public:
    WsBoundedGuard(KWOS_MUTEX_S *pstMutex, bool bBounded) : m_pstMutex(pstMutex)
    {
        if (!bBounded) {
            m_bHeld = KWOS_MutexLock(m_pstMutex) == 0;
            return;
        }
        for (uint32_t uiTry = 0; uiTry < WS_TRY_LOCK_TRIES && !m_bHeld; ++uiTry) {
            m_bHeld = KWOS_MutexTryLock(m_pstMutex) == 0;
            if (!m_bHeld && uiTry + 1 < WS_TRY_LOCK_TRIES) {
                KWOS_SleepMs(WS_TRY_LOCK_STEP_MS);
            }
        }
    }
    WsBoundedGuard(WsBoundedGuard &&other) noexcept : m_pstMutex(other.m_pstMutex), m_bHeld(other.m_bHeld)
    {
        other.m_bHeld = false;
    }
    ~WsBoundedGuard() { Unlock(); }
    bool Held() const { return m_bHeld; }
    void Unlock()
    {
        if (m_bHeld) {
            m_bHeld = false;
            (void)KWOS_MutexUnLock(m_pstMutex);
        }
    }
    WsBoundedGuard(const WsBoundedGuard &) = delete;
    WsBoundedGuard &operator=(const WsBoundedGuard &) = delete;
    WsBoundedGuard &operator=(WsBoundedGuard &&) = delete;

private:
    KWOS_MUTEX_S *m_pstMutex;
    bool m_bHeld = false;
};

/* A recursive mutex that lives as long as its owner (zeroed first: the OS
 * layer takes a set "inited" for a mutex it made already). */
struct WsMutex {
    KWOS_MUTEX_S stMutex{};
    WsMutex() { (void)KWOS_MutexInitRecursive(&stMutex, nullptr); }
    ~WsMutex() { (void)KWOS_MutexDestroy(&stMutex); }
    WsMutex(const WsMutex &) = delete;
    WsMutex &operator=(const WsMutex &) = delete;
    KWOS_MUTEX_S *get() { return &stMutex; }
};

/* Names the calling thread "websocket" + the type's name (cut to 15 bytes
 * by the OS layer) and detaches it. */
void WsService_EnterThread(int32_t iWssType);
/* Names it only: a thread that its uninit joins stays joinable. */
void WsService_NameThread(int32_t iWssType);

/* True on a service thread of either adapter (one named by
 * WsService_NameThread). */
bool WsService_OnServiceThread(void);

/* True when the calling thread is the one of that handle. */
bool WsService_IsSelf(KWOS_THREAD_T hThread);

/* The context creation record of a type, zeroed first: protocols, no
 * listening port, options, ciphers, buffer size, and for "WSS_CTRL" the
 * time-out of setting 131 when it is not 15. The proxy fields are "" and 0
 * (never NULL: libwebsockets would read the environment); the proxy step
 * fills them. */
void WsService_FillCreationInfo(lws_context_creation_info *pstInfo, const lws_protocols *pstProtocols,
                                int32_t iWssType, void *pvUser);

/* lws_create_context, with libwebsockets' global TLS set-up only for the
 * first context of the process: 4.1.6 takes a new SSL ex-data index at each
 * context made with it, and its verify callback reads only the newest one,
 * so a handshake in flight on an older context would fail. */
lws_context *WsService_CreateContext(lws_context_creation_info *pstInfo);

/* The connect record of a link: TLS to the creation record's server, port
 * and path ("/" for an empty one), host and origin being the server, on the
 * given vhost. */
void WsService_FillConnectInfo(lws_client_connect_info *pstConn, lws_context *pstContext, lws_vhost *pstVhost,
                               const tagWS_CREATE_INFO *pstInfo);

/* A shutdown's drain: waits, in uiTries sleeps of uiSleepMs, until
 * pfnPending (read under the link's lock by the caller's function) answers
 * 0; logs under pcFunc. */
void WsService_WaitDrained(const std::function<size_t()> &pfnPending, int iTries, uint32_t uiSleepMs,
                           const char *pcFunc);

/* One service turn that never blocks (the installed libwebsockets may wait
 * far past a positive time-out): its result, negative when the loop is to
 * end. Caller holds the context's mutex. */
int WsService_Turn(lws_context *pstContext);

/* True when a reserved link's handshake has run for the limit or longer. */
bool WsService_HandshakeExpired(const tagWS_LINK_INFO *pstLink, uint32_t uiNowSec);

/* Ends an expired handshake: the link forgets its connection and
 * libwebsockets closes that connection on its next turn, so a late upgrade
 * answer can bring no event to the link. Returns the connection closed. */
struct lws *WsService_DropConnection(tagWS_LINK_INFO *pstLink);

/* At the link's loop turn: a link marked full is reported once (reason 1,
 * "send queue full"), its connection dropped as an expired handshake's is
 * and its queue wiped. True when it did so. Caller holds the link's lock. */
bool WsService_SendQueueFullTurn(tagWS_LINK_INFO *pstLink, const struct tagWS_EVENT_ENV *pstEnv);

/* Looks every WS_WAIT_STEP_MS until bDone() holds, at most WS_WAIT_TRIES
 * times. The number of sleeps made, or -1 when it never held. */
template <typename Done>
int WsService_Wait(Done bDone)
{
    for (uint32_t uiTry = 0;; ++uiTry) {
        if (bDone()) {
            return static_cast<int>(uiTry);
        }
        if (uiTry >= WS_WAIT_TRIES) {
            return -1;
        }
        KWOS_SleepMs(WS_WAIT_STEP_MS);
    }
}

#endif /* WS_SERVICE_H */
