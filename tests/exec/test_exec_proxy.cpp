// Proxy authentication through real proxies: the one fallback from NTLM to
// Basic after a 407, and Basic through tinyproxy. No password in the log.
#include "exec_test_util.h"

#include "httpmanager_tls.h"
#include "yom_cfg.h"

using namespace exec_test;
using yom_test::ConnectProxy;
using yom_test::PyHttpsServer;
using yom_test::PyHttpServer;
using yom_test::Tinyproxy;

namespace {

// Sends https and plain http requests through local proxies and checks which credentials the proxy
// receives, which auth mode is left behind and that the log holds no password. In the fallback
// tests a scripted proxy refuses with a 407 that offers NTLM and then requires one exact
// Proxy-Authorization value. The tinyproxy tests skip that step by starting with the mode already
// at 1. The mode is state shared by the whole process, so each test depends on the fixture to set
// it first.
const char kUser[] = "proxyuser";
const char kPwd[] = "Sekr3tProxyPwd";

class ProxyTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // A fallback leaves 1 in the global and in the configuration item, and both outlive the
        // test. Both go back to 4, or a fallback test that runs later would find the switch
        // already made.
        g_proxyAuthMode.store(4);
        (void)YomSetGlobalInt32Cfg(CFG_ID_PROXY_AUTH_MODE, 4);
    }

    // An https handle (no server verification) through the proxy.
    uint32_t TunnelHandle(const std::string& url, int iProxyPort, const char* pcUser, const char* pcPwd,
                          void* pvUser = nullptr)
    {
        uint32_t uiHandle = UINT32_MAX;
        // The helper returns a value, and gtest's ASSERT macros work only in void functions. A
        // failed step is therefore recorded and the caller goes on with the handle as it is.
        EXPECT_EQ(HTTP_AllocSessionCB(pvUser, 30, 5, 0, 0, &uiHandle), 0u);
        tagHTTP_S_HANDLE_TLS stTls = {};
        EXPECT_EQ(HTTP_SessionCBDupTLS(uiHandle, HTTP_TLS_MODE_NO_VERIFY, &stTls), 0u);
        EXPECT_EQ(HTTP_SessionCBDupUrl(uiHandle, url.c_str()), 0u);
        tagHTTP_S_HANDLE_PROXY stProxy = {"127.0.0.1", (uint32_t)iProxyPort, 1, pcUser, pcPwd};
        EXPECT_EQ(HTTP_SessionCBDupProxy(uiHandle, &stProxy), 0u);
        return uiHandle;
    }

    static std::string BasicOf(const char* pcUser, const char* pcPwd)
    {
        return "Basic " + yom_test::base64Encode(std::string(pcUser) + ":" + pcPwd);
    }

    void ExpectNoSecretInLog()
    {
        // An empty log would let both searches below succeed without proving anything, so it has
        // to hold text first.
        std::string log = Log();
        EXPECT_FALSE(log.empty());
        EXPECT_EQ(log.find(kPwd), std::string::npos);
        // Base64 is only an encoding: whoever reads user:password in that form has the password,
        // so it must be absent too.
        EXPECT_EQ(log.find(yom_test::base64Encode(std::string(kUser) + ":" + kPwd)), std::string::npos);
    }
};

std::string FallbackConfig(const std::string& require)
{
    // Only NTLM is offered in the 407, so Basic can come only from the engine's own fallback. The
    // required value is quoted as JSON text.
    return R"({"sequence": [{"status": 407, "headers": [["Proxy-Authenticate", "NTLM"]]}], "require": )" +
           yom_test::jsonQuote(require) + "}";
}

TEST_F(ProxyTest, SyncSendFallsBackFromNtlmToBasicOnce)
{
    PyHttpsServer stServer(R"({"*": {"body": "through"}})");
    ConnectProxy stProxy(FallbackConfig(BasicOf(kUser, kPwd)));
    uint32_t uiHandle = TunnelHandle(stServer.url("/t"), stProxy.port(), kUser, kPwd);
    HttpRespData* pstRsp = nullptr;
    // The response is dereferenced next, so a failed send must stop the test here. The proxy's
    // output goes into the message.
    ASSERT_EQ(HTTP_SessionCBReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), 0u) << stProxy.output();
    EXPECT_EQ(pstRsp->ulStatusCode, 200u);
    EXPECT_EQ(std::string(pstRsp->pcBody, pstRsp->ulBodyLen), "through");
    HTTP_FreeSynSendRespData(pstRsp);
    EXPECT_EQ(g_proxyAuthMode.load(), 1u);
    // The default passed is 0, which is neither the old mode nor the new one, so a missing item
    // cannot pass for a stored 1.
    EXPECT_EQ(YomGetGlobalInt32CfgWithDefVal(CFG_ID_PROXY_AUTH_MODE, 0), 1);
    auto vReqs = stProxy.requests();
    // The count is a lower bound because NTLM attempts may lie between the two requests that
    // matter: the first, refused with 407, and the last, which carries Basic.
    ASSERT_GE(vReqs.size(), 2u);
    EXPECT_EQ(vReqs.front().method, "CONNECT");
    EXPECT_EQ(vReqs.front().status, 407);
    EXPECT_EQ(vReqs.back().header("Proxy-Authorization"), BasicOf(kUser, kPwd));
    EXPECT_NE(Log().find("http_CurlEasyPeform_retry"), std::string::npos);
    ExpectNoSecretInLog();
    HTTP_FreeSessionCB(uiHandle);
}

TEST_F(ProxyTest, SecondRefusalEndsWith304)
{
    PyHttpsServer stServer(R"({"*": {"body": "never"}})");
    // The proxy requires a value other than the one made from kUser and kPwd, so the Basic retry
    // is refused as well.
    ConnectProxy stProxy(FallbackConfig("Basic bm90OnRoaXM="));
    uint32_t uiHandle = TunnelHandle(stServer.url("/t"), stProxy.port(), kUser, kPwd);
    HttpRespData* pstRsp = nullptr;
    EXPECT_EQ(HTTP_SessionCBReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), HTTP_ERR_PROXY_AUTH);
    EXPECT_EQ(pstRsp, nullptr);
    // The switch to Basic stays in place even though the retry failed.
    EXPECT_EQ(g_proxyAuthMode.load(), 1u);
    EXPECT_EQ(YomGetGlobalInt32CfgWithDefVal(CFG_ID_PROXY_AUTH_MODE, 0), 1);
    // The tunnel was never opened, so nothing may have reached the server behind the proxy.
    EXPECT_TRUE(stServer.requests().empty());
    ExpectNoSecretInLog();
    HTTP_FreeSessionCB(uiHandle);
}

TEST_F(ProxyTest, AsyncRequestFallsBackToo)
{
    PyHttpsServer stServer(R"({"*": {"body": "async through"}})");
    ConnectProxy stProxy(FallbackConfig(BasicOf(kUser, kPwd)));
    Calls stCalls;
    uint32_t uiHandle = TunnelHandle(stServer.url("/t"), stProxy.port(), kUser, kPwd, &stCalls);
    ASSERT_EQ(HTTP_SessionCBReqAsynSend(uiHandle, RecordRsp), 0u);
    ASSERT_TRUE(stCalls.WaitCount(1));
    EXPECT_EQ(stCalls.At(0).uiCode, 0u);
    EXPECT_EQ(stCalls.At(0).body, "async through");
    EXPECT_EQ(g_proxyAuthMode.load(), 1u);
    ExpectNoSecretInLog();
    // The recorded callback does not prove that the handle is ready again, so the state is awaited
    // before the release.
    ASSERT_TRUE(WaitFor([&] { return StateOf(uiHandle) == EN_HTTP_SESSION_PROCEEDING; }));
    HTTP_FreeSessionCB(uiHandle);
}

TEST_F(ProxyTest, TunnelThroughTinyproxyWithBasic)
{
    // tinyproxy refuses a CONNECT without Basic credentials with 401, not
    // 407, so it never triggers the fallback: start as after one.
    g_proxyAuthMode.store(1);
    Tinyproxy stProxy(kUser, kPwd);
    PyHttpsServer stServer(R"({"*": {"body": "tiny"}})");
    uint32_t uiHandle = TunnelHandle(stServer.url("/t"), stProxy.port(), kUser, kPwd);
    HttpRespData* pstRsp = nullptr;
    ASSERT_EQ(HTTP_SessionCBReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), 0u) << stProxy.log();
    EXPECT_EQ(std::string(pstRsp->pcBody, pstRsp->ulBodyLen), "tiny");
    HTTP_FreeSynSendRespData(pstRsp);
    ExpectNoSecretInLog();
    HTTP_FreeSessionCB(uiHandle);
}

TEST_F(ProxyTest, PlainRequestThroughTinyproxyWithBasic)
{
    g_proxyAuthMode.store(1);  // as after a fallback earlier in the process
    Tinyproxy stProxy(kUser, kPwd);
    PyHttpServer stServer(R"({"*": {"body": "plain via proxy"}})");
    uint32_t uiHandle = NewHandle(stServer.url("/p"));
    tagHTTP_S_HANDLE_PROXY stProxyCfg = {"127.0.0.1", (uint32_t)stProxy.port(), 1, kUser, kPwd};
    ASSERT_EQ(HTTP_SessionCBDupProxy(uiHandle, &stProxyCfg), 0u);
    HttpRespData* pstRsp = nullptr;
    ASSERT_EQ(HTTP_SessionCBReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), 0u) << stProxy.log();
    EXPECT_EQ(pstRsp->ulStatusCode, 200u);
    EXPECT_EQ(std::string(pstRsp->pcBody, pstRsp->ulBodyLen), "plain via proxy");
    HTTP_FreeSynSendRespData(pstRsp);
    auto vReqs = stServer.requests();
    ASSERT_EQ(vReqs.size(), 1u);
    // The credentials are meant for the proxy alone and must not travel on to the server.
    EXPECT_FALSE(vReqs[0].hasHeader("Proxy-Authorization"));
    ExpectNoSecretInLog();
    HTTP_FreeSessionCB(uiHandle);
}

}  // namespace
