// The NTLM-to-Basic proxy fallback is made only by the block's own proxy:
// a 407 of an origin, answered directly or through the tunnel, never
// switches the process to Basic nor sends the request twice.
#include "security_test_util.h"

#include "yom_cfg.h"

using namespace sec_test;
using yom_test::ConnectProxy;
using yom_test::PyHttpServer;
using yom_test::PyHttpsServer;

namespace {

// AddProxy gives this pair to the engine and BasicOf builds the expected header from it, so both
// sides have to use the same values.
const char kUser[] = "proxyuser";
const char kPwd[] = "Sekr3tProxyPwd";

// An origin that answers 407 offering Basic and then breaks its stream in
// the middle of the body, so that libcurl ends with its receive error 56:
// a reset, or (TLS, and the only way through the tunnel, whose proxy turns a
// reset into an orderly end) a forged TLS record.
std::string Forged407(bool bForgeRecord)
{
    // The first literals leave both JSON objects open, and either ending closes them. The "*"
    // route makes the origin answer this way whatever path is asked for.
    return std::string(R"({"*": {"status": 407, "headers": [["Proxy-Authenticate", "Basic realm=\"forged\""]],)"
                       R"( "body": "0123456789", "drop": 2, )") +
           (bForgeRecord ? R"("forge_record": true}})" : R"("reset": true}})");
}

class ProxyAuthTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // The mode belongs to the process and the fallback test leaves it at 1, so every case sets
        // both the live value and the stored setting back to 4.
        g_proxyAuthMode.store(4);
        (void)YomSetGlobalInt32Cfg(CFG_ID_PROXY_AUTH_MODE, 4);
    }

    static void AddProxy(uint32_t uiHandle, int iPort)
    {
        tagHTTP_S_HANDLE_PROXY stProxy = {"127.0.0.1", (uint32_t)iPort, 1, kUser, kPwd};
        ASSERT_EQ(HTTP_SessionCBDupProxy(uiHandle, &stProxy), 0u);
    }

    // Builds the complete header value, scheme word included, so it can serve both as what a proxy
    // demands and as what a request must have carried.
    static std::string BasicOf(const char* pcUser, const char* pcPwd)
    {
        return "Basic " + yom_test::base64Encode(std::string(pcUser) + ":" + pcPwd);
    }

    // The mode stays NTLM: setting 20 still 4, and the next CONNECT of any
    // handle carries NTLM, never the password in a Basic header.
    void ExpectStillNtlm()
    {
        EXPECT_EQ(g_proxyAuthMode.load(), 4u);
        // The default of 0 differs from 4, so a setting that is absent cannot pass.
        EXPECT_EQ(YomGetGlobalInt32CfgWithDefVal(CFG_ID_PROXY_AUTH_MODE, 0), 4);
        EXPECT_EQ(Log().find("http_CurlEasyPeform_retry"), std::string::npos);
        // The values above could be right while requests still used Basic, so a new handle also
        // sends through a new proxy that records what it receives.
        PyHttpsServer stGood(R"({"*": {"body": "fine"}})");
        ConnectProxy stProxy;
        uint32_t uiHandle = NewHandle(stGood.url("/next"), HTTP_TLS_MODE_NO_VERIFY);
        AddProxy(uiHandle, stProxy.port());
        std::string strBody;
        EXPECT_EQ(Send(uiHandle, nullptr, &strBody), 0u) << stProxy.output();
        EXPECT_EQ(strBody, "fine");
        auto vReqs = stProxy.requests();
        ASSERT_EQ(vReqs.size(), 1u);
        EXPECT_EQ(vReqs[0].method, "CONNECT");
        // rfind with position 0 tries only the start of the string, so this is a prefix test.
        EXPECT_EQ(vReqs[0].header("Proxy-Authorization").rfind("NTLM ", 0), 0u)
            << vReqs[0].header("Proxy-Authorization");
        HTTP_FreeSessionCB(uiHandle);
    }
};

// pcName becomes part of the gtest name, so it must be unique and made of letters, digits or
// underscores.
struct ForgedCase {
    const char* pcName;
    bool bTls;          // the origin speaks TLS
    bool bForgeRecord;  // breaks the stream with a forged record, not a reset
    bool bProxy;        // reached through the CONNECT proxy
};

class ForgedOrigin407Test : public ProxyAuthTest, public ::testing::WithParamInterface<ForgedCase> {};

TEST_P(ForgedOrigin407Test, NeitherSwitchesToBasicNorResends)
{
    const ForgedCase& stCase = GetParam();
    std::string strRoutes = Forged407(stCase.bForgeRecord);
    // Both branches yield a pointer to the base class, so the rest of the test is the same for
    // either kind of origin.
    std::unique_ptr<PyHttpServer> pstOrigin(stCase.bTls ? new PyHttpsServer(strRoutes)
                                                        : new PyHttpServer(strRoutes));
    std::unique_ptr<ConnectProxy> pstProxy(stCase.bProxy ? new ConnectProxy() : nullptr);
    uint32_t uiHandle =
        NewHandle(pstOrigin->url("/forged"), stCase.bTls ? HTTP_TLS_MODE_NO_VERIFY : HTTP_TLS_MODE_NONE);
    if (pstProxy) {
        AddProxy(uiHandle, pstProxy->port());
    }
    // libcurl's own code is reported on top of a base value. Seeing 56 here means the broken
    // stream reached the caller as it was, with no second attempt covering it.
    EXPECT_EQ(Send(uiHandle), HTTP_ERR_CURL_BASE + 56u) << pstOrigin->output();
    EXPECT_EQ(pstOrigin->requests().size(), 1u);
    if (pstProxy) {
        auto vReqs = pstProxy->requests();
        ASSERT_EQ(vReqs.size(), 1u);
        // 200 shows that the proxy did open the tunnel, so the 407 came from the origin behind it.
        EXPECT_EQ(vReqs[0].status, 200);
    }
    HTTP_FreeSessionCB(uiHandle);
    ExpectStillNtlm();
}

INSTANTIATE_TEST_SUITE_P(Origins, ForgedOrigin407Test,
                         ::testing::Values(ForgedCase{"DirectPlainReset", false, false, false},
                                           ForgedCase{"DirectTlsReset", true, false, false},
                                           ForgedCase{"DirectTlsForgedRecord", true, true, false},
                                           ForgedCase{"ThroughTunnelForgedRecord", true, true, true}),
                         [](const ::testing::TestParamInfo<ForgedCase>& stInfo) { return stInfo.param.pcName; });

TEST_F(ProxyAuthTest, AsyncRequestToAForgingOriginKeepsNtlm)
{
    PyHttpsServer stOrigin(Forged407(true));
    ConnectProxy stProxy;
    // The callback captures nothing and gets this recorder through the user pointer given to
    // NewHandle, so the recorder must outlive the request.
    struct Seen : yom_test::CallRecorder<uint32_t> {} stSeen;
    uint32_t uiHandle = NewHandle(stOrigin.url("/forged"), HTTP_TLS_MODE_NO_VERIFY, nullptr, &stSeen);
    AddProxy(uiHandle, stProxy.port());
    ASSERT_EQ(HTTP_SessionCBReqAsynSend(uiHandle,
                                        [](uint32_t, uint32_t uiCode, HttpRespData*, void* pvUser) -> uint32_t {
                                            static_cast<Seen*>(pvUser)->Add(uiCode);
                                            return 0;
                                        }),
              0u);
    // An ASSERT, because the next line reads the first entry, which exists only once the callback
    // has run.
    ASSERT_TRUE(stSeen.WaitCount(1));
    EXPECT_EQ(stSeen.At(0), HTTP_ERR_CURL_BASE + 56u);
    EXPECT_EQ(stOrigin.requests().size(), 1u);
    // The callback having run does not yet mean that the block is at rest, so its state is awaited
    // before it is freed.
    ASSERT_TRUE(yom_test::WaitFor([&] { return yom_test::StateOf(uiHandle) == EN_HTTP_SESSION_PROCEEDING; }));
    HTTP_FreeSessionCB(uiHandle);
    ExpectStillNtlm();
}

TEST_F(ProxyAuthTest, ProxyOfferingOnlyNtlmIsNoReasonForBasic)
{
    PyHttpsServer stOrigin(R"({"*": {"body": "never"}})");
    // The proxy demands a Basic value but advertises NTLM alone, so the NTLM attempt is refused
    // and nothing in the answer invites Basic.
    ConnectProxy stProxy(R"({"require": "Basic bm90OnRoaXM=", "challenge": [["Proxy-Authenticate", "NTLM"]]})");
    uint32_t uiHandle = NewHandle(stOrigin.url("/t"), HTTP_TLS_MODE_NO_VERIFY);
    AddProxy(uiHandle, stProxy.port());
    EXPECT_EQ(Send(uiHandle), HTTP_ERR_PROXY_AUTH);
    // No tunnel was opened, so the origin must not have seen anything.
    EXPECT_TRUE(stOrigin.requests().empty());
    for (const auto& stReq : stProxy.requests()) {
        EXPECT_EQ(stReq.header("Proxy-Authorization").rfind("Basic", 0), std::string::npos);
    }
    HTTP_FreeSessionCB(uiHandle);
    ExpectStillNtlm();
}

// The counterpart of the cases above: here the 407 is the proxy's own answer to CONNECT, and the
// switch has to happen.
TEST_F(ProxyAuthTest, ProxyOwn407OfferingBasicStillFallsBack)
{
    PyHttpsServer stOrigin(R"({"*": {"body": "through"}})");
    ConnectProxy stProxy(R"({"require": )" + yom_test::jsonQuote(BasicOf(kUser, kPwd)) + "}");
    uint32_t uiHandle = NewHandle(stOrigin.url("/t"), HTTP_TLS_MODE_NO_VERIFY);
    AddProxy(uiHandle, stProxy.port());
    std::string strBody;
    EXPECT_EQ(Send(uiHandle, nullptr, &strBody), 0u) << stProxy.output();
    EXPECT_EQ(strBody, "through");
    // 1 is the Basic mode. The live value and the stored setting must change together.
    EXPECT_EQ(g_proxyAuthMode.load(), 1u);
    EXPECT_EQ(YomGetGlobalInt32CfgWithDefVal(CFG_ID_PROXY_AUTH_MODE, 0), 1);
    auto vReqs = stProxy.requests();
    // A lower bound, since NTLM may take more than one request before Basic is tried. It also
    // makes front and back valid below.
    ASSERT_GE(vReqs.size(), 2u);
    EXPECT_EQ(vReqs.front().status, 407);
    EXPECT_EQ(vReqs.back().header("Proxy-Authorization"), BasicOf(kUser, kPwd));
    HTTP_FreeSessionCB(uiHandle);
}

}  // namespace
