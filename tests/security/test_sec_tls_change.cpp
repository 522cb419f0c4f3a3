// A block whose TLS settings change after a transfer makes its next
// transfer on a new connection without resuming a TLS session of the old
// settings: it is refused exactly where a fresh handle with the new
// settings is refused.
#include "security_test_util.h"

using namespace sec_test;
using yom_test::Pki;
using yom_test::PyHttpsServer;

namespace {

const uint32_t kUnverified = HTTP_ERR_CURL_BASE + (uint32_t)CURLE_PEER_FAILED_VERIFICATION;

class TlsChangeTest : public EngineTest {
protected:
    // CA A issued the server's chain; CA B is a CA of its own that never
    // issued it.
    std::string m_strCaA = Pki::get().rootCa();
    std::string m_strCaB = Pki::get().clientCa();

    // What a fresh handle with these settings gets for the URL.
    uint32_t FreshHandleResult(const std::string& strUrl, const tagHTTP_S_HANDLE_TLS& stTls)
    {
        uint32_t uiFresh = NewHandle(strUrl, HTTP_TLS_MODE_VERIFY, &stTls);
        uint32_t uiRet = Send(uiFresh);
        HTTP_FreeSessionCB(uiFresh);
        return uiRet;
    }
};

TEST_F(TlsChangeTest, KeptConnectionOfTheOldCaIsNotUsedAfterTheSwitch)
{
    PyHttpsServer stServer(R"({"*": {"body": "under a"}})");  // keeps its connections open
    tagHTTP_S_HANDLE_TLS stA = VerifyingTls(m_strCaA);
    tagHTTP_S_HANDLE_TLS stB = VerifyingTls(m_strCaB);
    EXPECT_EQ(FreshHandleResult(stServer.url("/fresh"), stB), kUnverified);

    uint32_t uiHandle = NewHandle(stServer.url("/a"), HTTP_TLS_MODE_VERIFY, &stA);
    std::string strBody;
    ASSERT_EQ(Send(uiHandle, nullptr, &strBody), 0u) << stServer.output();
    EXPECT_EQ(strBody, "under a");
    ASSERT_EQ(HTTP_SessionCBDupTLS(uiHandle, HTTP_TLS_MODE_VERIFY, &stB), 0u);
    ASSERT_EQ(HTTP_SessionCBDupUrl(uiHandle, stServer.url("/b").c_str()), 0u);
    EXPECT_EQ(Send(uiHandle), kUnverified);
    auto vReqs = stServer.requests();
    ASSERT_EQ(vReqs.size(), 1u);
    EXPECT_EQ(vReqs[0].target, "/a");

    // and back to CA A: trusted again, on a connection of its own
    ASSERT_EQ(HTTP_SessionCBDupTLS(uiHandle, HTTP_TLS_MODE_VERIFY, &stA), 0u);
    ASSERT_EQ(HTTP_SessionCBDupUrl(uiHandle, stServer.url("/a2").c_str()), 0u);
    EXPECT_EQ(Send(uiHandle), 0u);
    vReqs = stServer.requests();
    ASSERT_EQ(vReqs.size(), 2u);
    EXPECT_NE(vReqs[1].conn, vReqs[0].conn);
    HTTP_FreeSessionCB(uiHandle);
}

// nginx that closes every connection after its answer and resumes sessions
// by their id, without a certificate: a resumed session would carry a
// verification made before into the next connection.
yom_test::NginxOptions ResumingNginx()
{
    yom_test::NginxOptions stOptions;
    stOptions.tls = true;
    stOptions.extraServerConf =
        "keepalive_timeout 0; ssl_session_cache shared:yomsec:1m; ssl_session_tickets off;";
    return stOptions;
}

TEST_F(TlsChangeTest, NoTlsSessionOfTheOldCaIsResumedAfterTheSwitch)
{
    yom_test::Nginx stNginx(ResumingNginx());
    stNginx.putFile("a.txt", "under a");
    tagHTTP_S_HANDLE_TLS stA = VerifyingTls(m_strCaA);
    tagHTTP_S_HANDLE_TLS stB = VerifyingTls(m_strCaB);
    EXPECT_EQ(FreshHandleResult(stNginx.tlsUrl("/a.txt"), stB), kUnverified);

    uint32_t uiHandle = NewHandle(stNginx.tlsUrl("/a.txt"), HTTP_TLS_MODE_VERIFY, &stA);
    ASSERT_EQ(Send(uiHandle), 0u) << stNginx.errorLog();
    ASSERT_EQ(HTTP_SessionCBDupTLS(uiHandle, HTTP_TLS_MODE_VERIFY, &stB), 0u);
    ASSERT_EQ(HTTP_SessionCBDupUrl(uiHandle, stNginx.tlsUrl("/a.txt").c_str()), 0u);
    EXPECT_EQ(Send(uiHandle), kUnverified);
    HTTP_FreeSessionCB(uiHandle);
}

TEST_F(TlsChangeTest, CaFileReplacedBeforeTheNextConnectionIsNotBypassedByAResumedSession)
{
    yom_test::Nginx stNginx(ResumingNginx());
    stNginx.putFile("a.txt", "under a");
    yom_test::TempDir stCas("yomsecca");
    std::string strCa = stCas.file("ca.pem");
    yom_test::writeFile(strCa, yom_test::readFile(m_strCaA));
    tagHTTP_S_HANDLE_TLS stTls = VerifyingTls(strCa);
    uint32_t uiHandle = NewHandle(stNginx.tlsUrl("/a.txt"), HTTP_TLS_MODE_VERIFY, &stTls);
    ASSERT_EQ(Send(uiHandle), 0u) << stNginx.errorLog();
    // the same settings; the file they name now trusts nothing
    yom_test::writeFile(strCa, yom_test::readFile(m_strCaB));
    ASSERT_EQ(HTTP_SessionCBDupUrl(uiHandle, stNginx.tlsUrl("/a.txt").c_str()), 0u);
    EXPECT_EQ(Send(uiHandle), kUnverified);
    HTTP_FreeSessionCB(uiHandle);
}

TEST_F(TlsChangeTest, SameRecordAgainKeepsTheConnection)
{
    PyHttpsServer stServer(R"({"*": {"body": "same"}})");
    tagHTTP_S_HANDLE_TLS stA = VerifyingTls(m_strCaA);
    uint32_t uiHandle = NewHandle(stServer.url("/1"), HTTP_TLS_MODE_VERIFY, &stA);
    ASSERT_EQ(Send(uiHandle), 0u);
    ASSERT_EQ(HTTP_SessionCBDupTLS(uiHandle, HTTP_TLS_MODE_VERIFY, &stA), 0u);
    ASSERT_EQ(HTTP_SessionCBDupUrl(uiHandle, stServer.url("/2").c_str()), 0u);
    ASSERT_EQ(Send(uiHandle), 0u);
    auto vReqs = stServer.requests();
    ASSERT_EQ(vReqs.size(), 2u);
    EXPECT_EQ(vReqs[1].conn, vReqs[0].conn);
    HTTP_FreeSessionCB(uiHandle);
}

TEST_F(TlsChangeTest, ChangeWithinTheResponseCallbackTakesEffectOnTheNextRequest)
{
    PyHttpsServer stServer(R"({"*": {"body": "under a"}})");
    tagHTTP_S_HANDLE_TLS stA = VerifyingTls(m_strCaA);
    static tagHTTP_S_HANDLE_TLS s_stB;
    s_stB = VerifyingTls(m_strCaB);
    struct Seen : yom_test::CallRecorder<uint32_t> {} stSeen;
    uint32_t uiHandle = NewHandle(stServer.url("/a"), HTTP_TLS_MODE_VERIFY, &stA, &stSeen);
    ASSERT_EQ(HTTP_SessionCBReqAsynSend(uiHandle,
                                        [](uint32_t uiH, uint32_t uiCode, HttpRespData*, void* pvUser) -> uint32_t {
                                            uint32_t uiSet = HTTP_SessionCBDupTLS(uiH, HTTP_TLS_MODE_VERIFY, &s_stB);
                                            static_cast<Seen*>(pvUser)->Add(uiCode);
                                            static_cast<Seen*>(pvUser)->Add(uiSet);
                                            return 0;
                                        }),
              0u);
    ASSERT_TRUE(stSeen.WaitCount(2));
    EXPECT_EQ(stSeen.At(0), 0u);
    EXPECT_EQ(stSeen.At(1), 0u);
    ASSERT_TRUE(yom_test::WaitFor([&] { return yom_test::StateOf(uiHandle) == EN_HTTP_SESSION_PROCEEDING; }));
    ASSERT_EQ(HTTP_SessionCBDupUrl(uiHandle, stServer.url("/b").c_str()), 0u);
    EXPECT_EQ(Send(uiHandle), kUnverified);
    EXPECT_EQ(stServer.requests().size(), 1u);
    HTTP_FreeSessionCB(uiHandle);
}

}  // namespace
