/* The proxy of a WebSocket connection type: which form libwebsockets gets
 * for a live vhost and in the context creation record, the limits within
 * which libwebsockets takes a proxy at all, and the per-type change test.
 *
 * The installed libwebsockets has no way to give a vhost a CONNECT routine
 * of our own: every form goes through libwebsockets' own CONNECT, with
 * Basic credentials only when the form carries them. The connect-routine
 * form gives the vhost the loopback relay (ws_relay.h) in the credentials
 * form; the relay makes the real CONNECT with the routine. Here too: what
 * both adapters do with the relay for a type and its links. */
#ifndef WS_PROXY_H
#define WS_PROXY_H

#include "ws_relay.h"
#include "ws_service.h"

#define WS_PROXY_TEXT_LEN 1024u      /* proxy text buffer */
#define WS_PROXY_AUTH_MAX 95u        /* "user:password" libwebsockets copies */
#define WS_PROXY_AUTH_TOKEN_LEN 128  /* its buffer of the Base64 form */
#define WS_PROXY_HOST_MAX 127u       /* "address:port" libwebsockets keeps */
#define WS_PROXY_CONNECT_MODE 4u     /* authentication mode of the connect-routine form */

enum WsProxyCase : uint32_t {
    WS_PROXY_NONE = 0,            /* address empty: direct */
    WS_PROXY_CONNECT_ROUTINE = 1, /* address set, no user, mode 4: through the relay */
    WS_PROXY_CREDENTIALS = 2,     /* any other: "user:password@address:port" */
};

/* The form a record takes under an authentication mode. */
WsProxyCase WsProxy_Case(const tagHTTP_S_PROXY_PARAM *pstProxy, uint32_t uiMode);

/* NULL when libwebsockets takes the record as it is meant, else the reason
 * it does not fit (a field without its NUL, an address with '@', or with
 * ':' outside IPv6 brackets, a missing port, credentials beginning
 * "http://", credentials or an address libwebsockets would cut or drop). */
const char *WsProxy_Refusal(const tagHTTP_S_PROXY_PARAM *pstProxy, uint32_t uiMode);

/* The text lws_set_proxy gets for a live vhost, into pcBuf (zeroed first):
 * ":0", the relay's text pcRelayText (the connect-routine form; never null
 * there) or "user:password@address:port". Returns the case; a format that
 * fails is logged and the buffer used as it is. */
WsProxyCase WsProxy_VhostText(const tagHTTP_S_PROXY_PARAM *pstProxy, uint32_t uiMode, const char *pcRelayText,
                              char *pcBuf, size_t uiSize);

/* The proxy fields of a creation record: address "" and port 0, the relay's
 * text pcRelayText and port 0 (the connect-routine form; without a relay
 * text no proxy, and the caller refuses the type's startups), or the
 * credentials text and port 0. pcBuf (WS_PROXY_TEXT_LEN bytes) holds the
 * text the record points to until the vhost exists. */
void WSClinet_ChangeProxyParam(lws_context_creation_info *pstInfo, const tagHTTP_S_PROXY_PARAM *pstProxy,
                               uint32_t uiMode, const char *pcRelayText, char *pcBuf, size_t uiSize);

/* A connection type of an adapter as the relay knows it, with the adapter's
 * state for it (all under the lock that guards the type's vhost). */
struct WsRelayType {
    uint32_t uiAdapter;                               /* WS_RELAY_CURRENT or WS_RELAY_OLD */
    int32_t iType;                                    /* 0 or 1 */
    const tagHTTP_S_ENCRYPTED_PROXY_PARAM *pstStored; /* the type's copy of its proxy */
    uint32_t uiLwsWaitSec;                            /* its context's timeout_secs (0: the default) */
    uint32_t *pbRelay;                                /* set while its vhost has the relay as its proxy */
};

/* The proxy fields of a creation record for a type (as
 * WSClinet_ChangeProxyParam): a record in the connect-routine form registers
 * the type with the relay and gets the relay's text. False when the relay
 * could not take it (the fields say no proxy: the caller refuses the type's
 * startups). A caller whose vhost is not made releases the registration. */
bool WsProxy_CreationFields(lws_context_creation_info *pstInfo, const tagHTTP_S_PROXY_PARAM *pstProxy,
                            uint32_t uiMode, const WsRelayType &stRelay, char *pcBuf, size_t uiSize);

/* Gives a live vhost the proxy. The connect-routine form: a type in the
 * relay form keeps it and the relay gets the new proxy; another one is
 * registered and the vhost gets the relay's text. The other forms as their
 * texts say; a type that was in the relay form leaves it (released). The
 * result of lws_set_proxy (0 when only the relay's copy changed), -1
 * without a vhost or when the relay could not take the type
 * (*pbRelayFailed: the caller refuses the type's startups). The texts are
 * wiped before it returns. */
int WsProxy_ApplyToVhost(struct lws_vhost *pstVhost, const tagHTTP_S_PROXY_PARAM *pstProxy, uint32_t uiMode,
                         const WsRelayType &stRelay, bool *pbRelayFailed);

/* Decrypts a stored record into *pstPlain (zeroed first). 0 on success. */
uint32_t WsProxy_Decrypt(const tagHTTP_S_ENCRYPTED_PROXY_PARAM *pstStored, tagHTTP_S_PROXY_PARAM *pstPlain);

/* Whether a stored (encrypted) record holds the same proxy as a plain one:
 * field by field as texts (bytes after a NUL do not count) and the port.
 * The decrypted copy is wiped. */
bool WsProxy_SameAs(const tagHTTP_S_ENCRYPTED_PROXY_PARAM *pstStored, const tagHTTP_S_PROXY_PARAM *pstProxy);

/* The adapter object's half of a proxy setting: the given record replaces
 * the stored one (encrypted) when it differs, the mode replaces authMode,
 * each logged under the setting's name. */
void WsProxy_StoreInObject(tagHTTP_S_ENCRYPTED_PROXY_PARAM *pstStored, uint32_t *puiAuthMode,
                           const tagHTTP_S_PROXY_PARAM *pstProxy, uint32_t uiMode);

/* The live half: the vhost named pcName of a context gets the proxy
 * (WsProxy_ApplyToVhost); the outcome (-1 without the vhost) is logged under
 * the setting's name. */
int WsProxy_ApplyToNamedVhost(lws_context *pstContext, const char *pcName, const tagHTTP_S_PROXY_PARAM *pstProxy,
                              uint32_t uiMode, const WsRelayType &stRelay, bool *pbRelayFailed);

/* A link of a type whose vhost has the relay as its proxy (bRelay) starts
 * connecting to its server and uiPort: the relay takes that CONNECT until
 * the link ends, and the link notes it. 0, also outside the relay form; 1
 * when the relay does not take the target (the startup fails). Caller
 * holds the lock that guards the link. */
uint32_t WsProxy_SetRelayTarget(tagWS_LINK_INFO *pstLink, uint32_t uiAdapter, uint32_t bRelay, uint32_t uiPort);

/* The link ends: the target it noted is cleared, once. */
void WsProxy_ClearRelayTarget(tagWS_LINK_INFO *pstLink, uint32_t uiAdapter);

/* The link's type has left the relay form, its targets with it: the link
 * forgets its own. */
void WsProxy_ForgetRelayTarget(tagWS_LINK_INFO *pstLink);

/* Joins the threads of a stopped relay (WsRelay_Join), except on a service
 * thread, whose loop holds its lock; there they are joined later. Caller
 * holds no adapter lock. */
void WsProxy_JoinRelay(void);

/* Wipes a plain record. */
void WsProxy_Wipe(tagHTTP_S_PROXY_PARAM *pstProxy);

#endif /* WS_PROXY_H */
