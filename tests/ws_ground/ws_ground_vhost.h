// Opening a libwebsockets connection on an adapter's vhost, as a startup
// does, before links exist.
#pragma once

#include "websocket_adapt_internal.h"
#include "websocket_adapt_old_internal.h"
#include "ws_relay.h"

#include <cstring>

namespace ws_ground {

// A client connection to 127.0.0.1:port on the type's vhost, made under the
// lock that guards the context; with TLS when tls is set, naming host. Like
// a startup, it tells the relay the target first unless tellRelay is false
// (which matters only while the type's proxy takes the relay form; the
// target stays until the type leaves it).
inline bool ConnectOnVhost(bool old, tagWs_Type type, int port, bool tls = false, const char *host = "127.0.0.1",
                           bool tellRelay = true)
{
    KWOS_MUTEX_S *mutex = old ? g_wsMutex_old.get() : g_wsTypeInfo[type].ctxMutex.get();
    WsMutexGuard lock(mutex);
    if (tellRelay) {
        (void)WsRelay_SetTarget(old ? WS_RELAY_OLD : WS_RELAY_CURRENT, type, "127.0.0.1",
                                static_cast<uint32_t>(port));
    }
    lws_context *ctx = old ? g_stContext : g_wsTypeInfo[type].stContext;
    if (ctx == nullptr) {
        return false;
    }
    lws_client_connect_info info;
    memset(&info, 0, sizeof(info));
    info.context = ctx;
    info.vhost = lws_get_vhost_by_name(ctx, GetWssTypeName(type));
    info.address = "127.0.0.1";
    info.port = port;
    info.ssl_connection = tls ? LCCSCF_USE_SSL : 0;
    info.path = "/ws";
    info.host = host;
    info.origin = host;
    info.protocol = WS_PROTOCOL_NAME;
    info.ietf_version_or_minus_one = -1;
    return info.vhost != nullptr && lws_client_connect_via_info(&info) != nullptr;
}

}  // namespace ws_ground
