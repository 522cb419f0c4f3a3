// A proxy kept for a connection type whose stored password cannot be
// decrypted when the type's context is made: the type's startups answer 1
// (going direct would not be what was asked for) until a proxy is set again.
#include "ws_adapters_util.h"

using namespace ws_adapters;

namespace {

class WsStoredProxyTest : public WsAdaptersTest {
protected:
    // Damages the type's stored password the way a broken record would be.
    void DamageStoredPassword(tagWs_Type type, uint32_t cipherLen)
    {
        if (Old()) {
            WsMutexGuard lock(g_wsMutex_old.get());
            g_wsAdaptConfigMap_old[type].stProxyParam.password.uiCipherLen = cipherLen;
            return;
        }
        WsMutexGuard lock(g_wsTypeInfo[type].ctxMutex.get());
        g_wsTypeInfo[type].stAdaptCfg.stProxyParam.password.uiCipherLen = cipherLen;
    }
};

}  // namespace

TEST_P(WsStoredProxyTest, AStoredProxyThatCannotBeDecryptedRefusesStartupsInsteadOfGoingDirect)
{
    struct Case {
        const char *name;
        uint32_t cipherLen;
    } cases[] = {
        {"length above the field", 100000},
        {"length not a whole block", 17},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Calls().Clear();
        WsServer server;
        const tagHTTP_S_PROXY_PARAM proxy = Proxy("127.0.0.1", 3128, "user", "secret");
        SetCreateInfo(&proxy, WSS_PVX);
        DamageStoredPassword(WSS_PVX, c.cipherLen);
        ASSERT_EQ(0u, Init(WSS_PVX));
        EXPECT_TRUE(LogHas("proxy refused: the stored proxy cannot be decrypted. wssType:0"));
        uint32_t id = 0;
        EXPECT_EQ(1u, Startup(CreateInfo(WSS_PVX, server.port()), &id));
        Settle();
        EXPECT_EQ(0, server.accepted());
        // A proxy given again is taken.
        const tagHTTP_S_PROXY_PARAM direct = Proxy("", 0);
        SetCreateInfo(&direct, WSS_PVX);
        ASSERT_EQ(0u, Startup(CreateInfo(WSS_PVX, server.port()), &id));
        EXPECT_TRUE(Calls().WaitCount("established", 1));
        EXPECT_EQ(0u, Shutdown(WSS_PVX, id, 0));
        Uninit(WSS_PVX);
    }
}

INSTANTIATE_TEST_SUITE_P(Adapters, WsStoredProxyTest, ::testing::ValuesIn(kAdapters), AdapterName);
