// libwebsockets' own CONNECT through the relay: a context given the relay's
// proxy text in its credentials form opens a TLS WebSocket connection to the
// test server through the NTLM proxy fixture, and one refused by the relay
// ends in a connection error.
#include "relay_util.h"

#include "ws_relay.h"
#include "ws_service.h"

#include "ws_peers.h"

using namespace ws_relay_test;
using yom_test::NtlmProxy;

namespace {

const char kMessage[] = "hello through the relay";

// What the one client connection of a probe context saw.
struct Probe {
    std::atomic<int> established{0};
    std::atomic<int> errors{0};
    std::atomic<bool> sent{false};
    std::mutex mutex;
    std::string received;
};

int ProbeCallback(lws *wsi, enum lws_callback_reasons reason, void *, void *in, size_t len)
{
    if (wsi == nullptr) {
        return 0;
    }
    Probe *probe = static_cast<Probe *>(lws_context_user(lws_get_context(wsi)));
    switch (reason) {
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            probe->established.fetch_add(1);
            lws_callback_on_writable(wsi);
            break;
        case LWS_CALLBACK_CLIENT_WRITEABLE:
            if (!probe->sent.exchange(true)) {
                unsigned char buf[LWS_PRE + sizeof(kMessage)];
                memcpy(buf + LWS_PRE, kMessage, sizeof(kMessage) - 1);
                (void)lws_write(wsi, buf + LWS_PRE, sizeof(kMessage) - 1, LWS_WRITE_TEXT);
            }
            break;
        case LWS_CALLBACK_CLIENT_RECEIVE: {
            std::lock_guard<std::mutex> lock(probe->mutex);
            probe->received.append(static_cast<const char *>(in), len);
            break;
        }
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: probe->errors.fetch_add(1); break;
        default: break;
    }
    return 0;
}

const lws_protocols kProtocols[] = {{"relay-probe", ProbeCallback, 0, 4096, 0, nullptr, 0},
                                    {nullptr, nullptr, 0, 0, 0, nullptr, 0}};

// A context with the proxy text, one connection to localhost:port, serviced
// until done() holds or 20 s pass; destroyed on the same thread.
bool RunProbe(const std::string &proxyText, int port, Probe *probe, const std::function<bool()> &done)
{
    lws_set_log_level(0, nullptr);
    const std::string ca = yom_test::Pki::get().rootCa();
    lws_context_creation_info info;
    memset(&info, 0, sizeof(info));
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = kProtocols;
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.client_ssl_ca_filepath = ca.c_str();
    info.http_proxy_address = proxyText.c_str();
    info.http_proxy_port = 0;
    info.user = probe;
    info.gid = -1;
    info.uid = -1;
    lws_context *ctx = lws_create_context(&info);
    if (ctx == nullptr) {
        return false;
    }
    lws_client_connect_info conn;
    memset(&conn, 0, sizeof(conn));
    conn.context = ctx;
    conn.address = "localhost";
    conn.port = port;
    conn.ssl_connection = LCCSCF_USE_SSL;
    conn.path = "/ws";
    conn.host = "localhost";
    conn.origin = "localhost";
    conn.protocol = kProtocols[0].name;
    conn.ietf_version_or_minus_one = -1;
    bool connecting = lws_client_connect_via_info(&conn) != nullptr;
    bool ok = connecting && WaitFor([&] {
        (void)WsService_Turn(ctx);
        return done();
    }, 20000);
    lws_context_destroy(ctx);
    return ok;
}

}  // namespace

class RelayLwsTest : public LogTest {
protected:
    void TearDown() override
    {
        WsRelay_Stop();
        LogTest::TearDown();
    }
};

TEST_F(RelayLwsTest, LibwebsocketsConnectsThroughTheRelayAndTheNtlmProxyWithTlsEndToEnd)
{
    NtlmProxy proxy;
    yom_test::WsServer server;
    tagHTTP_S_ENCRYPTED_PROXY_PARAM stored = EncryptedProxy(proxy.port());
    char text[WS_RELAY_TEXT_LEN];
    ASSERT_EQ(0u, WsRelay_Register(WS_RELAY_CURRENT, 0, &stored, 0, text, sizeof(text)));
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, "localhost", static_cast<uint32_t>(server.port())));
    Probe probe;
    EXPECT_TRUE(RunProbe(text, server.port(), &probe, [&] {
        std::lock_guard<std::mutex> lock(probe.mutex);
        return probe.received == kMessage;
    })) << Log() << server.log();
    EXPECT_EQ(1, probe.established.load());
    EXPECT_EQ(0, probe.errors.load());
    ASSERT_EQ(1u, server.messages().size());
    EXPECT_EQ(kMessage, server.messages()[0].payload);
    auto reqs = proxy.requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("localhost:" + std::to_string(server.port()), reqs[1].target);
    EXPECT_EQ(200, reqs[1].status);
}

TEST_F(RelayLwsTest, ConnectTheRelayRefusesEndsInAConnectionErrorAndReachesNoServer)
{
    NtlmProxy proxy(NtlmProxy::Mode::Refuse);
    yom_test::WsServer server;
    tagHTTP_S_ENCRYPTED_PROXY_PARAM stored = EncryptedProxy(proxy.port());
    char text[WS_RELAY_TEXT_LEN];
    ASSERT_EQ(0u, WsRelay_Register(WS_RELAY_OLD, 1, &stored, 0, text, sizeof(text)));
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_OLD, 1, "localhost", static_cast<uint32_t>(server.port())));
    Probe probe;
    EXPECT_TRUE(RunProbe(text, server.port(), &probe, [&] { return probe.errors.load() > 0; }));
    EXPECT_EQ(1, probe.errors.load());
    EXPECT_EQ(0, probe.established.load());
    EXPECT_EQ(0, server.accepted());
    EXPECT_TRUE(LogHas("proxy status 407"));
}
