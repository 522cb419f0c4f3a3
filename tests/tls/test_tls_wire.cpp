/* TLS modes over real connections: the python TLS server with the test PKI
 * and nginx with and without client certificates. */
#include "tls_test_util.h"

#include <filesystem>

namespace {

using yom_test::Nginx;
using yom_test::NginxOptions;
using yom_test::Pki;
using yom_test::PyHttpsServer;
using yom_test::TlsOptions;

// Sends HTTPS requests through engine handles and compares result code and HTTP status with what
// the TLS mode, CA source and server certificate should give. A test starts a local server, fills
// a TLS block, makes a handle from it with TlsHandle and runs Get, which applies the block and
// performs one transfer. Where the code alone does not tell why a handshake failed, the per-test
// log is searched too. The process-wide switches changed here are put back by the fixture's
// TearDown, so within a test they last until the test resets them.
const char kRoutes[] = R"({"*": {"status": 200, "body": "ok"}})";

TlsOptions ServerCert(const std::string &name)
{
    TlsOptions stOpt;
    stOpt.certName = name;
    return stOpt;
}

// libcurl's code is 60, so with the base of 100 a refused server gives 160.
const uint32_t kPeerFailed = HTTP_ERR_CURL_BASE + CURLE_PEER_FAILED_VERIFICATION;

// Both helpers release their handle before returning. The CA table alone makes seven handles, more
// than the 4 that TlsEngineTest passes to HTTP_ManagerInit.
class TlsWireTest : public TlsEngineTest {
protected:
    // The TLS block points into caPath, which stays alive for the whole call. CaTls already sets
    // the host mode to 1; it is overwritten so that a test can pass 0.
    Outcome GetWithCa(const std::string &caPath, const std::string &url, uint32_t uiVerifyHost = 1)
    {
        tagHTTP_S_HANDLE_TLS stTls = CaTls(caPath);
        stTls.uiVerifyHostMode = uiVerifyHost;
        uint32_t uiHandle = TlsHandle(2, stTls);
        Outcome stOut = Get(uiHandle, url);
        HTTP_FreeSessionCB(uiHandle);
        return stOut;
    }

    // Mode 1 with a zeroed block: no CA path and no server check, so a failure here cannot come
    // from trust.
    Outcome GetUnverified(const std::string &url)
    {
        tagHTTP_S_HANDLE_TLS stTls = {};
        uint32_t uiHandle = TlsHandle(1, stTls);
        Outcome stOut = Get(uiHandle, url);
        HTTP_FreeSessionCB(uiHandle);
        return stOut;
    }
};

TEST_F(TlsWireTest, ServerVerificationAgainstCaFileAndDirectory)
{
    PyHttpsServer server(kRoutes);
    const Pki &pki = Pki::get();
    yom_test::TempDir clientOnly("yomtlsdir");
    yom_test::writeFile(clientOnly.file("client-ca.pem"), yom_test::readFile(pki.clientCa()));
    yom_test::TempDir firstOnly("yomtlsfirst");
    // Both files hold the same two certificates in opposite order, so a different outcome can come
    // from the order alone.
    std::string rootFirst = firstOnly.file("root-first.pem"), clientFirst = firstOnly.file("client-first.pem");
    yom_test::writeFile(rootFirst, yom_test::readFile(pki.rootCa()) + yom_test::readFile(pki.clientCa()));
    yom_test::writeFile(clientFirst, yom_test::readFile(pki.clientCa()) + yom_test::readFile(pki.rootCa()));
    struct {
        std::string ca;
        uint32_t uiResult;
    } aCases[] = {
        {pki.rootCa(), HTTP_OK},
        {pki.caDir(), HTTP_OK},
        {pki.caDir() + "/", HTTP_OK},
        {pki.clientCa(), kPeerFailed},    // another CA
        {clientOnly.path(), kPeerFailed}, // a directory of another CA
        {rootFirst, HTTP_OK},             // only the first certificate of a file counts
        {clientFirst, kPeerFailed},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.ca);
        Outcome stOut = GetWithCa(c.ca, server.url("/x"));
        EXPECT_EQ(c.uiResult, stOut.uiResult);
        // A failed handshake brings no HTTP response, so libcurl leaves the status at 0.
        EXPECT_EQ(c.uiResult == HTTP_OK ? 200 : 0, stOut.lStatus);
    }
    // the chain breaks above the intermediate the server sent
    EXPECT_TRUE(LogHas("SSL error: unable to get local issuer certificate (preverify_ok=0;err=20;depth=1)"));
    // Depth 0 is the server's certificate and depth 1 the intermediate; the root that issued it is
    // what the store lacked.
    EXPECT_TRUE(LogHas(", Issuer=yom test root CA, Subject=yom test intermediate CA"));
}

TEST_F(TlsWireTest, HostNameIsCheckedWheneverTheServerIs)
{
    PyHttpsServer server(kRoutes, ServerCert("other"));
    // Host mode 0 must fail exactly like 1: it does not switch the name check off while the server
    // is verified.
    for (uint32_t uiVerifyHost : {1u, 0u}) {
        SCOPED_TRACE(uiVerifyHost);
        EXPECT_EQ(kPeerFailed, GetWithCa(Pki::get().rootCa(), server.url("/"), uiVerifyHost).uiResult);
    }
    // without server verification nothing is checked
    EXPECT_EQ(HTTP_OK, GetUnverified(server.url("/")).uiResult);
}

TEST_F(TlsWireTest, IpAddressUrlMatchesTheCertificate)
{
    PyHttpsServer server(kRoutes);
    EXPECT_EQ(HTTP_OK, GetWithCa(Pki::get().rootCa(), server.ipUrl("/")).uiResult);
}

TEST_F(TlsWireTest, UntrustedSelfSignedServer)
{
    PyHttpsServer server(kRoutes, ServerCert("selfsigned"));
    EXPECT_EQ(kPeerFailed, GetWithCa(Pki::get().rootCa(), server.url("/")).uiResult);
    // 18 is OpenSSL's error for a self-signed certificate, and depth 0 means the server's own
    // certificate, with no chain above it.
    EXPECT_TRUE(LogHas("err=18;depth=0"));
    EXPECT_EQ(HTTP_OK, GetUnverified(server.url("/")).uiResult);
}

TEST_F(TlsWireTest, ExpiredServerAcceptedOnlyUnderSetting36)
{
    PyHttpsServer server(kRoutes, ServerCert("expired"));
    EXPECT_EQ(kPeerFailed, GetWithCa(Pki::get().rootCa(), server.url("/")).uiResult);
    EXPECT_TRUE(LogHas("SSL error: certificate has expired (preverify_ok=0;err=10;depth=0)"));
    // Despite its name the setting also covers expiry. The first request ran with it cleared by
    // SetUp, so the two outcomes differ by this value alone.
    ASSERT_EQ(0, YomSetGlobalInt32Cfg(CFG_ID_IGNORE_REVOCATION, 1));
    Outcome stOut = GetWithCa(Pki::get().rootCa(), server.url("/"));
    EXPECT_EQ(HTTP_OK, stOut.uiResult);
    EXPECT_EQ(200, stOut.lStatus);
    EXPECT_TRUE(LogHas("SSL warn preverify_ok = 0, err = 10"));
}

TEST_F(TlsWireTest, RevocationThroughACrlFile)
{
    // the CRL step comes later; the verify callback already decides what a
    // CRL finding means
    const Pki &pki = Pki::get();
    PyHttpsServer revoked(kRoutes, ServerCert("revoked"));
    PyHttpsServer good(kRoutes);
    // A named string, because stTls keeps a pointer into it for the whole table.
    const std::string ca = pki.rootCa();
    tagHTTP_S_HANDLE_TLS stTls = CaTls(ca);
    struct {
        PyHttpsServer *server;
        std::string crl;
        int32_t iSetting36;
        uint32_t uiResult;
    } aCases[] = {
        {&revoked, pki.crlChain(), 0, kPeerFailed},
        {&revoked, pki.crlChain(), 1, HTTP_OK},
        {&good, pki.crlChain(), 0, HTTP_OK},
        {&good, pki.file("crl-chain-expired.pem"), 0, HTTP_OK},  // an out-of-date CRL is forgiven
        {&good, pki.file("root-crl.pem"), 0, HTTP_OK},           // a missing one too
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.crl + " setting " + std::to_string(c.iSetting36));
        // Written in each round, since the 1 of the second case would otherwise still hold for the
        // cases after it.
        ASSERT_EQ(0, YomSetGlobalInt32Cfg(CFG_ID_IGNORE_REVOCATION, c.iSetting36));
        uint32_t uiHandle = TlsHandle(2, stTls);
        EXPECT_EQ(c.uiResult, Get(uiHandle, c.server->url("/"), c.crl.c_str()).uiResult);
        HTTP_FreeSessionCB(uiHandle);
    }
    EXPECT_TRUE(LogHas("SSL error: certificate revoked"));
}

TEST_F(TlsWireTest, CaPathProblemsAtTransferTime)
{
    PyHttpsServer server(kRoutes);
    yom_test::TempDir work("yomtlsca");
    // a directory whose name has ".pem" is read as a file
    std::string dotPem = work.file("cas.pem");
    std::filesystem::create_directories(dotPem);
    // The root inside is the right one, so the failure comes from how the path is read and not
    // from a lack of trust.
    yom_test::writeFile(dotPem + "/root.pem", yom_test::readFile(Pki::get().rootCa()));
    EXPECT_EQ(HTTP_ERR_CURL_BASE + 1, GetWithCa(dotPem, server.url("/")).uiResult);
    // a CA file removed after the handle was made
    std::string gone = work.file("gone.pem");
    yom_test::writeFile(gone, yom_test::readFile(Pki::get().rootCa()));
    tagHTTP_S_HANDLE_TLS stTls = CaTls(gone);
    uint32_t uiHandle = TlsHandle(2, stTls);
    // The handle was already made without error, so the failure below belongs to the transfer,
    // which needs the file again.
    std::filesystem::remove(gone);
    EXPECT_EQ(HTTP_ERR_CURL_BASE + 1, Get(uiHandle, server.url("/")).uiResult);
    EXPECT_TRUE(LogHas("read cert file error"));
}

TEST_F(TlsWireTest, CaFilesAreReadForEveryConnection)
{
    PyHttpsServer server(kRoutes);
    yom_test::TempDir cas("yomtlsre");
    yom_test::writeFile(cas.file("ca.pem"), yom_test::readFile(Pki::get().rootCa()));
    tagHTTP_S_HANDLE_TLS stTls = CaTls(cas.path());
    uint32_t uiHandle = TlsHandle(2, stTls);
    EXPECT_EQ(HTTP_OK, Get(uiHandle, server.url("/")).uiResult);
    // the same handle, a new connection: the CA that left the directory is
    // no longer trusted
    std::filesystem::remove(cas.file("ca.pem"));
    // Get forbids connection reuse, so this request makes a new handshake. On a kept connection
    // the server would not be verified again and the missing CA would go unnoticed.
    EXPECT_EQ(kPeerFailed, Get(uiHandle, server.url("/")).uiResult);
}

TEST_F(TlsWireTest, SystemTrustIgnoresOurCaLoading)
{
    PyHttpsServer server(kRoutes);
    // the test root is in no system trust store
    uint32_t uiHandle = Alloc();
    ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupSystemTLS(uiHandle));
    {
        // even a CA path in the block is not loaded
        HttpSessionLock stLock;
        Block(uiHandle)->pcCaPath = HTTP_strdup(Pki::get().rootCa().c_str());
    }
    EXPECT_EQ(kPeerFailed, Get(uiHandle, server.url("/")).uiResult);
    // The log spans the whole test, so this check must stay ahead of the last request, which does
    // use our CA loading.
    EXPECT_FALSE(LogHas("http_sslctxfun_CB"));
    // the process-wide switch does the same for mode 2 handles
    ASSERT_EQ(HTTP_OK, HTTP_SetSystemVerify(1));
    EXPECT_EQ(kPeerFailed, GetWithCa(Pki::get().rootCa(), server.url("/")).uiResult);
    ASSERT_EQ(HTTP_OK, HTTP_SetSystemVerify(0));
    EXPECT_EQ(HTTP_OK, GetWithCa(Pki::get().rootCa(), server.url("/")).uiResult);
}

TEST_F(TlsWireTest, BlockCipherListIsApplied)
{
    PyHttpsServer server(kRoutes);
    tagHTTP_S_HANDLE_TLS stTls = {};
    stTls.pcCipherList = "NO-SUCH-CIPHER";
    uint32_t uiHandle = TlsHandle(1, stTls);
    // libcurl's 59, so 159: the list is refused before a connection is secured. Mode 1 keeps trust
    // out of the result.
    EXPECT_EQ(HTTP_ERR_CURL_BASE + CURLE_SSL_CIPHER, Get(uiHandle, server.url("/")).uiResult);
    stTls.pcCipherList = "ECDHE-RSA-AES128-GCM-SHA256";
    uint32_t uiOther = TlsHandle(1, stTls);
    EXPECT_EQ(HTTP_OK, Get(uiOther, server.url("/")).uiResult);
}

TEST_F(TlsWireTest, HighestVersionIsTls12)
{
    NginxOptions stOpt;
    stOpt.tls = true;
    // The server offers nothing but 1.3, so a client that stops at 1.2 shares no version with it,
    // whether or not it verifies the server.
    stOpt.sslProtocols = "TLSv1.3";
    Nginx nginx(stOpt);
    EXPECT_EQ(HTTP_ERR_CURL_BASE + CURLE_SSL_CONNECT_ERROR, GetUnverified(nginx.tlsUrl("/")).uiResult);
    EXPECT_EQ(HTTP_ERR_CURL_BASE + CURLE_SSL_CONNECT_ERROR,
              GetWithCa(Pki::get().rootCa(), nginx.tlsUrl("/")).uiResult);
}

class TlsClientCertTest : public TlsEngineTest {
protected:
    void SetUp() override
    {
        TlsEngineTest::SetUp();
        NginxOptions stOpt;
        stOpt.tls = true;
        stOpt.clientCert = true;
        m_nginx = std::make_unique<Nginx>(stOpt);
        m_nginx->putFile("hello.txt", "hello");
    }
    void TearDown() override
    {
        // Stops nginx before the base class stops the engine and drops the log directory, the
        // reverse of SetUp.
        m_nginx.reset();
        TlsEngineTest::TearDown();
    }
    std::unique_ptr<Nginx> m_nginx;
};

TEST_F(TlsClientCertTest, ModesWithAndWithoutClientCertificate)
{
    const Pki &pki = Pki::get();
    // The table rows store c_str() pointers, so these strings must outlive the loop.
    std::string ca = pki.rootCa(), cert = pki.clientCert(), key = pki.clientKey(), encKey = pki.clientKeyEncrypted();
    std::string otherCa = pki.clientCa();
    const std::string url = m_nginx->clientCertUrl("/hello.txt");
    struct {
        const char *pcName;
        uint32_t uiMode;
        tagHTTP_S_HANDLE_TLS stTls;
        uint32_t uiResult;
        // Kept apart from uiResult because nginx completes the handshake without a client
        // certificate and refuses afterwards: HTTP_OK with status 400. A wrong pass phrase fails
        // locally instead, with 158 and status 0.
        long lStatus;
    } aCases[] = {
        {"no certificate", 1, {}, HTTP_OK, 400},
        {"verified, no certificate", 2, {ca.c_str(), NULL, NULL, NULL, NULL, NULL, 1, 0, NULL}, HTTP_OK, 400},
        {"certificate", 3, {NULL, cert.c_str(), "PEM", key.c_str(), "PEM", NULL, 0, 0, NULL}, HTTP_OK, 200},
        {"pass-phrase key", 3,
         {NULL, cert.c_str(), "PEM", encKey.c_str(), "PEM", Pki::clientKeyPass(), 0, 0, NULL}, HTTP_OK, 200},
        {"wrong pass phrase", 3,
         {NULL, cert.c_str(), "PEM", encKey.c_str(), "PEM", "wrong", 0, 0, NULL},
         HTTP_ERR_CURL_BASE + CURLE_SSL_CERTPROBLEM, 0},
        {"verified with certificate", 4,
         {ca.c_str(), cert.c_str(), "PEM", encKey.c_str(), "PEM", Pki::clientKeyPass(), 1, 0, NULL}, HTTP_OK, 200},
        {"verified against another CA", 4,
         {otherCa.c_str(), cert.c_str(), "PEM", key.c_str(), "PEM", NULL, 1, 0, NULL}, kPeerFailed, 0},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.pcName);
        uint32_t uiHandle = TlsHandle(c.uiMode, c.stTls);
        Outcome stOut = Get(uiHandle, url);
        EXPECT_EQ(c.uiResult, stOut.uiResult);
        EXPECT_EQ(c.lStatus, stOut.lStatus);
        HTTP_FreeSessionCB(uiHandle);
    }
    // Covers the whole table, including the rows that used the right pass phrase.
    EXPECT_EQ(std::string::npos, Log().find(Pki::clientKeyPass()));
}

}  // namespace
