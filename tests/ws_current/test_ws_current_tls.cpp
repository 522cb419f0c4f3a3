// The current adapter's links end to end through TLS trust, CRLs, the CA
// reload and a proxy that refuses the tunnel. Proxies both adapters take
// are in tests/ws_adapters/test_ws_links_proxy.cpp.
#include "ws_current_util.h"

#include "httptrans/yom_http_crl.h"

namespace {

using namespace ws_current;
using yom_test::ConnectProxy;
using yom_test::WaitFor;
using yom_test::WsServerOptions;

class WsCurrentTlsTest : public WsCurrentTest {
protected:
    // The HTTP engine's CRL directory with both levels' PEM files.
    void UseCrlFiles()
    {
        std::string data = Dir().file("data");
        std::string config = Dir().file("config");
        mkdir(data.c_str(), 0755);
        mkdir(config.c_str(), 0755);
        yom_http_update_config_file_path(config.c_str(), data.c_str());
        yom_test::writeFile(data + "/crl/gsrsaovsslca2018.pem", yom_test::readFile(Pki::get().crlChain()));
        yom_test::writeFile(data + "/crl/root-r3.pem", yom_test::readFile(Pki::get().rootCrlPem()));
    }
    // Whether a link to a server with that certificate is established (else
    // its one close report is a connection error).
    bool Established(const std::string &certName)
    {
        WsServerOptions options;
        options.certName = certName;
        WsServer server("{}", options);
        Calls().Clear();
        uint32_t id = 0;
        tagWS_CREATE_INFO info = CreateInfo(WSS_PVX, server.port());
        EXPECT_EQ(0u, a_.yom_websocket_init(WSS_PVX));
        EXPECT_EQ(0u, a_.yom_websocket_startup(&info, &id));
        EXPECT_TRUE(WaitFor([] { return Calls().Count("established") + Calls().Count("close") >= 1; }, 20000));
        bool ok = Calls().Count("established") == 1;
        if (!ok) {
            EXPECT_EQ(0u, Calls().Of("close")[0].reason);
            EXPECT_EQ(0u, a_.yom_websocket_shutdown(WSS_PVX, id, 1));
        } else {
            EXPECT_EQ(0u, a_.yom_websocket_shutdown(WSS_PVX, id, 0));
        }
        a_.yom_websocket_uninit(WSS_PVX);
        return ok;
    }
};

TEST_F(WsCurrentTlsTest, TrustComesFromSetting53AndTheCrlFilesOfTheHttpEngine)
{
    EXPECT_TRUE(Established("server"));
    EXPECT_FALSE(Established("other"));        // certificate for another host
    EXPECT_FALSE(Established("selfsigned"));
    EXPECT_TRUE(Established("revoked"));       // no CRL files yet
    UseCrlFiles();
    EXPECT_FALSE(Established("revoked"));
    EXPECT_TRUE(Established("server"));
    // Without setting 53 the system store decides: the test CA is not in it.
    YomClearGlobalCfg(CFG_ID_WS_TLS_INFO);
    EXPECT_FALSE(Established("server"));
}

TEST_F(WsCurrentTlsTest, ReloadedCaFilesReachTheNextLinkAndAReloadWithoutContextIsHarmless)
{
    std::string later = Dir().file("later");
    mkdir(later.c_str(), 0755);
    SetTls(1, later);
    WsServer server;
    ASSERT_EQ(0u, a_.yom_websocket_init(WSS_PVX));
    uint32_t id = 0;
    tagWS_CREATE_INFO info = CreateInfo(WSS_PVX, server.port());
    ASSERT_EQ(0u, a_.yom_websocket_startup(&info, &id));
    ASSERT_TRUE(Calls().WaitCount("close", 1));
    EXPECT_EQ(0u, a_.yom_websocket_shutdown(WSS_PVX, id, 1));
    // The CA directory gets the test CA; the live context loads it again.
    yom_test::writeFile(later + "/root.pem", yom_test::readFile(Pki::get().rootCa()));
    yom_test::writeFile(later + "/intermediate.pem", yom_test::readFile(Pki::get().intermediateCa()));
    WebsocketAdapt::yom_load_client_verify_certs();
    ASSERT_EQ(0u, a_.yom_websocket_startup(&info, &id));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    // After the loop has ended there is no context to reload: nothing happens.
    a_.yom_websocket_uninit(WSS_PVX);
    WebsocketAdapt::yom_load_client_verify_certs();
    EXPECT_TRUE(LogHas("in. PVX user:0, CTRL user:0"));
}

TEST_F(WsCurrentTlsTest, AProxyAnswering407IsAConnectionErrorWithLibwebsocketsText)
{
    WsServer server;
    ConnectProxy proxy(R"({"require": "Basic nobody"})");
    ASSERT_EQ(0u, a_.yom_websocket_init(WSS_CTRL));
    tagHTTP_S_PROXY_PARAM p = Proxy("127.0.0.1", static_cast<uint32_t>(proxy.port()));
    a_.yom_websocket_set_create_info(&p, 0, nullptr, WSS_CTRL);
    uint32_t id = 0;
    tagWS_CREATE_INFO info = CreateInfo(WSS_CTRL, server.port());
    ASSERT_EQ(0u, a_.yom_websocket_startup(&info, &id));
    ASSERT_TRUE(Calls().WaitCount("close", 1));
    Settle();
    std::vector<Seen> closes = Calls().Of("close");
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(0u, closes[0].reason);
    EXPECT_EQ("proxy not h1", closes[0].text.substr(0, 12)) << closes[0].text;
    EXPECT_EQ(0, server.accepted());
}

}  // namespace
