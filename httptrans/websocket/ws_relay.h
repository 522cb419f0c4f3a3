/* The loopback CONNECT relay of the WebSocket types whose proxy takes the
 * connect-routine form (address set, no user, mode 4).
 *
 * libwebsockets 4.1.6 has no hook for a CONNECT routine of ours, so such a
 * type's vhost is given the relay as its proxy, with credentials in the text
 * ("user:password@127.0.0.1:port"). libwebsockets' own CONNECT then reaches
 * the relay, which makes the real CONNECT with yom_http_proxy_connect (NTLM
 * with an empty user) and copies bytes both ways; TLS stays end to end.
 *
 * One listening socket per process on 127.0.0.1 (an ephemeral port) and the
 * relay's own threads ("websocketrelay"), started by the first registration
 * and stopped when the last one goes or at WsRelay_Stop; its threads are
 * joined and its sockets closed by WsRelay_Join, WsRelay_Stop or unload.
 * Each (adapter, type) registration has fresh random credentials, its own
 * copy of the type's proxy (the password encrypted, as the adapters keep
 * it) and the targets its links are connecting to: the relay takes only a
 * CONNECT with those credentials to one of those targets, and never takes
 * an adapter's lock. */
#ifndef WS_RELAY_H
#define WS_RELAY_H

#include <stddef.h>
#include <stdint.h>

#include "httptrans/yom_http_types.h"

enum WsRelayAdapter : uint32_t {
    WS_RELAY_CURRENT = 0, /* WebsocketAdapt */
    WS_RELAY_OLD = 1,     /* WebsocketAdaptOld */
};

#define WS_RELAY_ADAPTERS 2u
#define WS_RELAY_USER_LEN 16u          /* characters of a registration's user */
#define WS_RELAY_PASSWORD_LEN 32u      /* ... and of its password */
#define WS_RELAY_TEXT_LEN 128u         /* buffer of the proxy text, terminator included */
#define WS_RELAY_CONNECTIONS_MAX 12u   /* connections at once: the older adapter's 10 links and 2 */
#define WS_RELAY_CONNECT_WAIT_MS 3000u /* a client must send its whole CONNECT within this */
#define WS_RELAY_TARGETS_MAX 12u       /* targets being connected, per registration */
#define WS_RELAY_LWS_WAIT_SEC 5u       /* libwebsockets' wait for a proxy answer by default */

/* Registers a type of an adapter (types 0 and 1) with the type's stored
 * proxy record (copied as it is, password encrypted) and libwebsockets' wait
 * for a proxy answer on that type's context (its timeout_secs; 0: the 5 s
 * default), which the real CONNECT is kept below. The first registration
 * starts the relay. A type already registered gets fresh credentials (the
 * old ones stop working), its targets kept. Writes the vhost's proxy text,
 * "user:password@127.0.0.1:port", into pcText (WS_RELAY_TEXT_LEN bytes; the
 * caller wipes it when libwebsockets has it). 0, or 1 for bad arguments or a
 * relay that could not start (nothing registered then). */
uint32_t WsRelay_Register(uint32_t uiAdapter, int32_t iWssType, const tagHTTP_S_ENCRYPTED_PROXY_PARAM *pstProxy,
                          uint32_t uiLwsWaitSec, char *pcText, size_t uiSize);

/* Replaces the proxy of a registered type; its credentials stay. 0, or 1 when
 * the type is not registered or the record is NULL. */
uint32_t WsRelay_SetProxy(uint32_t uiAdapter, int32_t iWssType, const tagHTTP_S_ENCRYPTED_PROXY_PARAM *pstProxy);

/* Drops a type's registration: its credentials stop working at once. The
 * last registration to go stops the relay without waiting: its port stops
 * listening at once, its tunnels are closed and its threads end by
 * themselves, a connection waiting for the real CONNECT when that returns
 * (within its time-out: libwebsockets' wait less a second, at most 59 s).
 * Never waits for a connection: callable under an adapter's lock. */
void WsRelay_Release(uint32_t uiAdapter, int32_t iWssType);

/* Joins the threads of a stopped relay and closes its sockets: waits at
 * most for a real CONNECT in progress to time out (see WsRelay_Release).
 * Never call it holding an adapter's lock or on a service thread. */
void WsRelay_Join(void);

/* WsRelay_Release, then WsRelay_Join. */
void WsRelay_Unregister(uint32_t uiAdapter, int32_t iWssType);

/* A link of a registered type starts connecting to pcHost:uiPort (the
 * address and port of its connect record): the relay takes a CONNECT to it
 * until the matching WsRelay_ClearTarget. Counted: two links to one target
 * need two clears. 0, or 1 (not registered, bad host or port, table full). */
uint32_t WsRelay_SetTarget(uint32_t uiAdapter, int32_t iWssType, const char *pcHost, uint32_t uiPort);

/* That link has ended (a target never set is ignored). */
void WsRelay_ClearTarget(uint32_t uiAdapter, int32_t iWssType, const char *pcHost, uint32_t uiPort);

/* Whether the relay runs, and its port (0 when it does not). */
bool WsRelay_Running(void);
uint16_t WsRelay_Port(void);

/* Drops every registration, stops the relay and joins its threads. */
void WsRelay_Stop(void);

#endif /* WS_RELAY_H */
