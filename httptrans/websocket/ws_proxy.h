/* The proxy of a WebSocket connection type: which form libwebsockets gets
 * for a live vhost and in the context creation record, the limits within
 * which libwebsockets takes a proxy at all, and the per-type change test.
 *
 * The installed libwebsockets has no way to give a vhost a CONNECT routine
 * of our own: every form goes through libwebsockets' own CONNECT, with
 * Basic credentials only when the form carries them. */
#ifndef WS_PROXY_H
#define WS_PROXY_H

#include "ws_service.h"

#define WS_PROXY_TEXT_LEN 1024u      /* proxy text buffer */
#define WS_PROXY_AUTH_MAX 95u        /* "user:password" libwebsockets copies */
#define WS_PROXY_AUTH_TOKEN_LEN 128  /* its buffer of the Base64 form */
#define WS_PROXY_HOST_MAX 127u       /* "address:port" libwebsockets keeps */
#define WS_PROXY_CONNECT_MODE 4u     /* authentication mode of the connect-routine form */

enum WsProxyCase : uint32_t {
    WS_PROXY_NONE = 0,            /* address empty: direct */
    WS_PROXY_CONNECT_ROUTINE = 1, /* address set, no user, mode 4: "address:port", no credentials */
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
 * ":0", "address:port" or "user:password@address:port". Returns the case;
 * a format that fails is logged and the buffer used as it is. */
WsProxyCase WsProxy_VhostText(const tagHTTP_S_PROXY_PARAM *pstProxy, uint32_t uiMode, char *pcBuf, size_t uiSize);

/* The proxy fields of a creation record: address "" and port 0, the address
 * and the port, or the credentials text and port 0. pcBuf (WS_PROXY_TEXT_LEN
 * bytes) holds the text the record points to until the vhost exists. */
void WSClinet_ChangeProxyParam(lws_context_creation_info *pstInfo, const tagHTTP_S_PROXY_PARAM *pstProxy,
                               uint32_t uiMode, char *pcBuf, size_t uiSize);

/* Gives a live vhost the proxy; the result of lws_set_proxy (-1 without a
 * vhost). The text is wiped before it returns. */
int WsProxy_ApplyToVhost(struct lws_vhost *pstVhost, const tagHTTP_S_PROXY_PARAM *pstProxy, uint32_t uiMode);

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

/* The live half: the vhost named pcName of a context gets the proxy; the
 * outcome (-1 without the vhost) is logged under the setting's name. */
int WsProxy_ApplyToNamedVhost(lws_context *pstContext, const char *pcName, const tagHTTP_S_PROXY_PARAM *pstProxy,
                              uint32_t uiMode);

/* Wipes a plain record. */
void WsProxy_Wipe(tagHTTP_S_PROXY_PARAM *pstProxy);

#endif /* WS_PROXY_H */
