// Links of either adapter through proxies, against the TLS WebSocket test
// server: tinyproxy with Basic and the recording CONNECT proxy, per type, and
// a proxy libwebsockets cannot take.
#include "ws_links_util.h"

using namespace ws_adapters;
using yom_test::ConnectProxy;

namespace {

class WsLinksProxyTest : public WsLinksTest {};

}  // namespace

// tinyproxy is set for the control type before its init, the CONNECT proxy
// for the other type after its init: the older adapter makes its one context
// with both vhosts before either link; the current adapter makes the second
// type's context while the first type's link is up.
TEST_P(WsLinksProxyTest, ProxiesPerTypeBeforeAndAfterInitThroughTinyproxyAndTheConnectProxy)
{
    WsServer server;
    yom_test::Tinyproxy tiny;
    ConnectProxy connect;
    tagHTTP_S_PROXY_PARAM p = Proxy("127.0.0.1", static_cast<uint32_t>(tiny.port()), tiny.user(), tiny.password());
    tagHTTP_S_PROXY_PARAM c = Proxy("127.0.0.1", static_cast<uint32_t>(connect.port()));
    SetCreateInfo(&p, WSS_CTRL);
    if (Old()) {
        InitBoth();
        SetCreateInfo(&c, WSS_PVX);
    }
    (void)Start(CreateInfo(WSS_CTRL, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    if (!Old()) {
        ASSERT_EQ(0u, Init(WSS_PVX));
        SetCreateInfo(&c, WSS_PVX);
    }
    uint32_t id = 0;
    ASSERT_EQ(0u, Startup(CreateInfo(WSS_PVX, server.port()), &id));
    ASSERT_TRUE(Calls().WaitCount("established", 2));
    std::vector<yom_test::RecordedRequest> seen = connect.requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("CONNECT", seen[0].method);
    EXPECT_EQ("127.0.0.1:" + std::to_string(server.port()), seen[0].target);
    EXPECT_NE(std::string::npos, tiny.log().find("CONNECT")) << tiny.log();
    EXPECT_FALSE(LogHas(tiny.password()));
}

TEST_P(WsLinksProxyTest, ARefusedProxyMakesStartupAnswer1UntilOneThatFits)
{
    WsServer server;
    ConnectProxy proxy;
    ASSERT_EQ(0u, Init(WSS_PVX));
    tagHTTP_S_PROXY_PARAM tooLong =
        Proxy("127.0.0.1", static_cast<uint32_t>(proxy.port()), std::string(60, 'u'), std::string(40, 'p'));
    SetCreateInfo(&tooLong, WSS_PVX);
    uint32_t id = 0;
    tagWS_CREATE_INFO info = CreateInfo(WSS_PVX, server.port());
    EXPECT_EQ(1u, Startup(info, &id));
    EXPECT_EQ(0u, UsedLinks());
    Settle();
    EXPECT_EQ(0, server.accepted());
    tagHTTP_S_PROXY_PARAM good = Proxy("127.0.0.1", static_cast<uint32_t>(proxy.port()));
    SetCreateInfo(&good, WSS_PVX);
    ASSERT_EQ(0u, Startup(info, &id));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    EXPECT_EQ(1u, proxy.requests().size());
}

INSTANTIATE_TEST_SUITE_P(Adapters, WsLinksProxyTest, ::testing::ValuesIn(kAdapters), AdapterName);
