// Startup of a link in either adapter against the TLS WebSocket test server:
// the upgrade request of each type, and the records, states and missing
// vhosts a startup refuses.
#include "ws_links_util.h"

using namespace ws_adapters;

namespace {

class WsLinksStartupTest : public WsLinksTest {};

}  // namespace

TEST_P(WsLinksStartupTest, HandshakeHeadersOfBothTypesExactlyAndTheFirstLinkIds)
{
    WsServer server;
    struct Case {
        tagWs_Type type;
        uint32_t currentId;  // the fixed id of the type
        uint32_t olderId;    // the next free slot
    } cases[] = {{WSS_PVX, 2000, 1000}, {WSS_CTRL, 2001, 1001}};
    InitBoth();
    size_t n = 0;
    for (const Case &c : cases) {
        const tagWs_Type type = c.type;
        const uint32_t expectedId = Old() ? c.olderId : c.currentId;
        ++n;
        tagWS_CREATE_INFO info = CreateInfo(type, server.port());
        info.jwtToken = "jwt.abc.def";
        info.ttsToken = "TTS-SECRET-NEVER-SENT";
        EXPECT_EQ(expectedId, Start(info));
        ASSERT_TRUE(Calls().WaitCount("established", n));
        Seen est = Calls().Of("established").back();
        EXPECT_EQ(expectedId, est.linkId);
        EXPECT_EQ(type, est.type);
        EXPECT_EQ(8u, est.requestId.size());
        std::vector<yom_test::RecordedRequest> hs = server.handshakes();
        ASSERT_EQ(n, hs.size());
        EXPECT_TRUE(HasHandshakeLines(server, type, est.requestId));
        EXPECT_EQ(std::string::npos, hs.back().head.find("TTS-SECRET")) << hs.back().head;
        EXPECT_EQ("/ws", hs.back().target);
    }
    // Tokens reach the log by length only.
    EXPECT_FALSE(LogHas("token-abc"));
    EXPECT_FALSE(LogHas("jwt.abc.def"));
    EXPECT_FALSE(LogHas("TTS-SECRET"));
}

TEST_P(WsLinksStartupTest, StartupRefusesBadRecordsAndAnUnstartedType)
{
    WsServer server;
    uint32_t id = 7;
    tagWS_CREATE_INFO good = CreateInfo(WSS_PVX, server.port());
    // No context yet.
    EXPECT_EQ(1u, Startup(good, &id));
    EXPECT_TRUE(LogHas(NoContextLine()));
    ASSERT_EQ(0u, Init(WSS_PVX));
    EXPECT_EQ(1u, StartupOf(nullptr, &id));
    EXPECT_EQ(1u, Startup(good, nullptr));
    struct Case {
        const char *name;
        std::function<void(tagWS_CREATE_INFO &)> spoil;
    } cases[] = {
        {"type 2", [](tagWS_CREATE_INFO &i) { i.wssType = static_cast<tagWs_Type>(2); }},
        {"CR in token", [](tagWS_CREATE_INFO &i) { strcpy(i.acToken, "a\rX-Evil: 1"); }},
        {"LF in user agent", [](tagWS_CREATE_INFO &i) { strcpy(i.acUserAgent, "ua\nX-Evil: 1"); }},
        {"LF in path", [](tagWS_CREATE_INFO &i) { strcpy(i.acPath, "/ws\nX: 1"); }},
        {"CR in server", [](tagWS_CREATE_INFO &i) { strcpy(i.acServer, "127.0.0.1\r"); }},
        {"CR in device id", [](tagWS_CREATE_INFO &i) { strcpy(i.acDeviceId, "d\r"); }},
        {"LF in request id", [](tagWS_CREATE_INFO &i) { strcpy(i.acRequestId, "ab\ncd"); }},
        {"LF in extension", [](tagWS_CREATE_INFO &i) { strcpy(i.acUserAgentExt, "e\n"); }},
        {"CR in JWT", [](tagWS_CREATE_INFO &i) { i.jwtToken = "jwt\r\nX-Evil: 1"; }},
        {"token without NUL", [](tagWS_CREATE_INFO &i) { memset(i.acToken, 'a', sizeof(i.acToken)); }},
        {"server without NUL", [](tagWS_CREATE_INFO &i) { memset(i.acServer, 'a', sizeof(i.acServer)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tagWS_CREATE_INFO info = good;
        c.spoil(info);
        EXPECT_EQ(1u, Startup(info, &id));
        EXPECT_EQ(7u, id);
        EXPECT_EQ(0u, UsedLinks());
    }
    Settle();
    EXPECT_EQ(0, server.accepted());
}

// Without the type's vhost libwebsockets would bind the connection to
// another vhost of the context, with another proxy and trust: startup
// refuses. The current adapter's type has lost the vhost of its own context;
// in the older adapter's shared context only the first type has one.
TEST_P(WsLinksStartupTest, StartupWithoutTheTypesVhostAnswers1)
{
    WsServer server;
    if (Old()) {
        ASSERT_EQ(0u, Init(WSS_PVX));
    } else {
        ASSERT_EQ(0u, Init(WSS_CTRL));
        WsMutexGuard lock(g_wsTypeInfo[WSS_CTRL].ctxMutex.get());
        lws_context *ctx = g_wsTypeInfo[WSS_CTRL].stContext;
        ASSERT_NE(nullptr, ctx);
        lws_vhost_destroy(lws_get_vhost_by_name(ctx, "WSS_CTRL"));
        ASSERT_EQ(nullptr, lws_get_vhost_by_name(ctx, "WSS_CTRL"));
    }
    uint32_t id = 7;
    EXPECT_EQ(1u, Startup(CreateInfo(WSS_CTRL, server.port()), &id));
    EXPECT_EQ(7u, id);
    EXPECT_TRUE(LogHas("vhost not found: WSS_CTRL"));
    EXPECT_EQ(0u, UsedLinks());
    Settle();
    EXPECT_EQ(0, server.accepted());
}

INSTANTIATE_TEST_SUITE_P(Adapters, WsLinksStartupTest, ::testing::ValuesIn(kAdapters), AdapterName);
