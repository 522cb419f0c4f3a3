/* The CRL chain in verified requests over loopback: a CRL server (python,
 * serving the openssl-made CRLs in DER), TLS servers with the test PKI, and
 * the yom_http_* interface end to end. */
#include "crl_test_util.h"

#include "httpmanager.h"
#include "httptrans/httpapi.h"
#include "httptrans/yom_http.h"

#include <chrono>
#include <thread>
#include <vector>

namespace {

using yom_test::Pki;
using yom_test::PyHttpServer;
using yom_test::PyHttpsServer;
using yom_test::TlsOptions;
using yom_test::readFile;
using yom_test::writeFile;

const char kOk[] = R"({"*": {"status": 200, "body": "ok"}})";
const uint32_t kRevoked = HTTP_ERR_CURL_BASE + 60;
const uint32_t kCrlBadFile = HTTP_ERR_CURL_BASE + 82;

TlsOptions Cert(const std::string &name)
{
    TlsOptions stOpt;
    stOpt.certName = name;
    return stOpt;
}

// Routes of the CRL server: each level's DER file under /crl/, optionally
// slow or missing.
std::string CrlRoutes(const std::string &rootDer, const std::string &interDer, int iDelayMs = 0,
                      bool bMissing = false)
{
    auto one = [&](const std::string &der) {
        if (bMissing) {
            return "{\"status\": 404, \"body\": \"no\", \"delay_ms\": " + std::to_string(iDelayMs) + "}";
        }
        return "{\"status\": 200, \"body_b64\": \"" + yom_test::base64Encode(der) + "\", \"delay_ms\": " +
               std::to_string(iDelayMs) + "}";
    };
    return "{\"/crl/root-r3.crl\": " + one(rootDer) + ", \"/crl/gsrsaovsslca2018.crl\": " + one(interDer) + "}";
}

class CrlPeerTest : public CrlDirTest {
protected:
    void SetUp() override
    {
        CrlDirTest::SetUp();
        ASSERT_EQ(HTTP_OK, yom_http_init());
    }
    void TearDown() override
    {
        (void)yom_http_uninit();
        CrlDirTest::TearDown();
    }

    // A CRL server with the PKI's current CRLs, named in the configuration.
    void StartCrlServer(int iDelayMs = 0, bool bMissing = false)
    {
        const Pki &pki = Pki::get();
        m_crlServer = std::make_unique<PyHttpServer>(
            CrlRoutes(readFile(pki.rootCrlDer()), readFile(pki.intermediateCrlDer()), iDelayMs, bMissing));
        WriteConfig("{\"globalsignDomain\": \"" + m_crlServer->url("/crl/") + "\"}");
    }
    size_t CrlRequests(const std::string &name) const
    {
        size_t n = 0;
        for (const auto &r : m_crlServer->requests()) {
            n += (r.target == "/crl/" + name) ? 1 : 0;
        }
        return n;
    }
    // Until no level downloads any more.
    static bool WaitDownloadsDone()
    {
        for (int i = 0; i < 400; i++) {
            if (http_get_crl_download_flag(0) == 0 && http_get_crl_download_flag(1) == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    tagHTTP_S_TLS_PARAM Tls(uint32_t uiMode = 1) const
    {
        tagHTTP_S_TLS_PARAM stTls = {};
        snprintf(stTls.ca_cert_path, sizeof(stTls.ca_cert_path), "%s", Pki::get().rootCa().c_str());
        stTls.tls_mode = uiMode;
        stTls.vertfy_server_mode = 1;
        return stTls;
    }

    // One verified GET through the request interface.
    uint32_t Get(const std::string &url, tagHTTP_S_TLS_PARAM stTls)
    {
        tagHTTP_S_SYN_REQ_PARAM stReq = {};
        snprintf(stReq.req_param.url, sizeof(stReq.req_param.url), "%s", url.c_str());
        stReq.req_param.type = YOM_HTTP_REQ_GET;
        stReq.req_param.no_analysis_log = 1;
        stReq.req_param.config_param.tls_param = &stTls;
        stReq.req_param.config_param.req_timeout = 20;
        uint32_t uiRet = yom_http_syn_send_ex(&stReq, 0);
        KWOS_MEM_FREE_SET_NULL(&stReq.recv_body);
        KWOS_MEM_FREE_SET_NULL(&stReq.out_header);
        return uiRet;
    }
    uint32_t Get(const std::string &url) { return Get(url, Tls()); }

    std::unique_ptr<PyHttpServer> m_crlServer;
};

TEST_F(CrlPeerTest, EmptyDirectoryIsFilledAndARevokedServerRefusedOnceTheChainIsThere)
{
    StartCrlServer();
    PyHttpsServer revoked(kOk, Cert("revoked"));
    PyHttpsServer good(kOk);

    // the first verified request starts the downloads without waiting
    (void)Get(good.url("/"));
    ASSERT_TRUE(WaitDownloadsDone());
    EXPECT_EQ(1u, CrlRequests(kRootCrlName));
    EXPECT_EQ(1u, CrlRequests(kInterCrlName));
    EXPECT_EQ(readFile(Pki::get().rootCrlDer()), readFile(CrlFile(kRootCrlName)));
    EXPECT_EQ(readFile(Pki::get().intermediateCrlDer()), readFile(CrlFile(kInterCrlName)));

    EXPECT_EQ(kRevoked, Get(revoked.url("/")));
    EXPECT_EQ(readFile(Pki::get().rootCrlPem()) + readFile(Pki::get().intermediateCrlPem()),
              readFile(ChainFile()));
    EXPECT_EQ(HTTP_OK, Get(good.url("/")));
    EXPECT_TRUE(LogHas("curl add crl check"));

    // valid files are not fetched again; skip-CRL requests get no CRL file
    tagHTTP_S_TLS_PARAM stSkip = Tls();
    stSkip.skip_crl_check = 1;
    EXPECT_EQ(HTTP_OK, Get(revoked.url("/"), stSkip));
    EXPECT_EQ(1u, CrlRequests(kRootCrlName));
    EXPECT_EQ(1u, CrlRequests(kInterCrlName));
}

TEST_F(CrlPeerTest, OnlyTheStaleLevelIsDownloadedAgain)
{
    StartCrlServer();
    PutCrl(kRootCrlName, Pki::get().rootCrlDer());
    PutCrl(kInterCrlName, Pki::get().expiredCrlDer());
    tagHTTP_S_CONFIG_PARAM stConfig = {};
    tagHTTP_S_TLS_PARAM stTls = Tls();
    stConfig.tls_param = &stTls;
    EXPECT_EQ(HTTP_OK, yom_http_download_crl_cert(&stConfig, 0));
    ASSERT_TRUE(WaitDownloadsDone());
    EXPECT_EQ(0u, CrlRequests(kRootCrlName));
    EXPECT_EQ(1u, CrlRequests(kInterCrlName));
    EXPECT_EQ(readFile(Pki::get().intermediateCrlDer()), readFile(CrlFile(kInterCrlName)));
    EXPECT_EQ(1u, http_is_crl_cert_valid(1, 0));
}

TEST_F(CrlPeerTest, CallsDuringASlowDownloadStartOneDownloadPerFile)
{
    StartCrlServer(1500);
    tagHTTP_S_CONFIG_PARAM stConfig = {};
    tagHTTP_S_TLS_PARAM stTls = Tls(3);
    stConfig.tls_param = &stTls;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&stConfig] { EXPECT_EQ(HTTP_OK, yom_http_download_crl_cert(&stConfig, 0)); });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(HTTP_OK, yom_http_download_crl_cert(&stConfig, 0));
    EXPECT_EQ(HTTP_OK, yom_http_download_crl_cert(&stConfig, 1));  // forced, but one is under way
    EXPECT_EQ(1u, http_get_crls_download_flag());
    ASSERT_TRUE(WaitDownloadsDone());
    EXPECT_EQ(1u, CrlRequests(kRootCrlName));
    EXPECT_EQ(1u, CrlRequests(kInterCrlName));
}

TEST_F(CrlPeerTest, Setting36DownloadsOnlyWhenForced)
{
    StartCrlServer();
    ASSERT_EQ(0, YomSetGlobalInt32Cfg(CFG_ID_IGNORE_REVOCATION, 1));
    tagHTTP_S_CONFIG_PARAM stConfig = {};
    tagHTTP_S_TLS_PARAM stTls = Tls();
    stConfig.tls_param = &stTls;
    EXPECT_EQ(HTTP_OK, yom_http_download_crl_cert(&stConfig, 0));
    ASSERT_TRUE(WaitDownloadsDone());
    EXPECT_EQ(0u, m_crlServer->requests().size());

    EXPECT_EQ(HTTP_OK, yom_http_download_crl_cert(&stConfig, 1));
    ASSERT_TRUE(WaitDownloadsDone());
    EXPECT_EQ(1u, CrlRequests(kRootCrlName));
    EXPECT_EQ(1u, CrlRequests(kInterCrlName));
}

TEST_F(CrlPeerTest, RecordsThatDoNotQualifyStartNothing)
{
    StartCrlServer();
    tagHTTP_S_TLS_PARAM stTls = Tls();
    tagHTTP_S_CONFIG_PARAM stConfig = {};
    EXPECT_EQ(HTTP_ERR_FAILED, yom_http_download_crl_cert(NULL, 1));
    EXPECT_EQ(HTTP_ERR_FAILED, yom_http_download_crl_cert(&stConfig, 1));  // no TLS record
    stConfig.tls_param = &stTls;
    for (uint32_t uiMode : {0u, 2u, 4u, 7u}) {
        stTls.tls_mode = uiMode;
        EXPECT_EQ(HTTP_ERR_FAILED, yom_http_download_crl_cert(&stConfig, 1)) << uiMode;
    }
    // no configuration file
    remove(m_dir->file("sdkCommonConfig.json").c_str());
    stTls.tls_mode = 1;
    EXPECT_EQ(HTTP_ERR_FAILED, yom_http_download_crl_cert(&stConfig, 1));
    EXPECT_TRUE(LogHas("crl basic check failed"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0u, m_crlServer->requests().size());
}

TEST_F(CrlPeerTest, WithoutAPrefixNoDownloadStartsAndTheFilesStay)
{
    StartCrlServer();
    WriteConfig("{\"other\": 1}");
    PutCrl(kRootCrlName, Pki::get().expiredCrlDer());
    tagHTTP_S_CONFIG_PARAM stConfig = {};
    tagHTTP_S_TLS_PARAM stTls = Tls();
    stConfig.tls_param = &stTls;
    EXPECT_EQ(HTTP_OK, yom_http_download_crl_cert(&stConfig, 1));
    EXPECT_EQ(0u, http_get_crls_download_flag());
    EXPECT_EQ(readFile(Pki::get().expiredCrlDer()), readFile(CrlFile(kRootCrlName)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0u, m_crlServer->requests().size());
}

TEST_F(CrlPeerTest, AFailedDownloadClearsItsFlagAndTheNextRequestTriesAgain)
{
    StartCrlServer(0, true);
    PyHttpsServer good(kOk);
    EXPECT_EQ(HTTP_OK, Get(good.url("/")));  // verified without a CRL file
    ASSERT_TRUE(WaitDownloadsDone());
    EXPECT_TRUE(LogHas("download crl cert root-r3.crl failed"));
    EXPECT_EQ(0u, http_is_crl_cert_valid(0, 0));
    EXPECT_EQ(HTTP_OK, Get(good.url("/")));
    ASSERT_TRUE(WaitDownloadsDone());
    EXPECT_EQ(2u, CrlRequests(kRootCrlName));
}

TEST_F(CrlPeerTest, RegisteredHostsGetTheCheckOnceComparedByWholeHost)
{
    PutPkiCrls();  // no configuration: the chain is only used
    PyHttpsServer revoked(kOk, Cert("revoked"));
    PyHttpsServer good(kOk);
    // substrings of the request's host, or hosts it merely contains, are
    // other hosts; registering twice keeps the first flag
    yom_http_add_crl_check_url("https://calhost/");
    yom_http_add_crl_check_url("https://localhost.example:8443/x");
    yom_http_add_crl_check_url("127.0.0");
    yom_http_add_crl_check_url(NULL);
    yom_http_add_crl_check_url("");
    EXPECT_EQ(kRevoked, Get(revoked.url("/")));
    EXPECT_EQ(kRevoked, Get(revoked.url("/")));
    EXPECT_EQ(kRevoked, Get(revoked.ipUrl("/")));

    yom_http_add_crl_check_url("HTTPS://user@LocalHost:1/any?q");  // any port, any case
    HTTP_AddCrlCheckUrl("https://localhost/");
    // The one check counts only once a handshake made with it got through:
    // a transfer that never reached the server, or whose handshake the CRL
    // refused, leaves it for the next transfer.
    const int iClosed = yom_test::freePort();
    EXPECT_NE(HTTP_OK, Get("https://localhost:" + std::to_string(iClosed) + "/"));
    EXPECT_EQ(kRevoked, Get(revoked.url("/")));
    EXPECT_EQ(kRevoked, Get(revoked.url("/")));
    EXPECT_EQ(HTTP_OK, Get(good.url("/")));
    EXPECT_EQ(HTTP_OK, Get(revoked.url("/other")));  // checked once: no CRL any more
    EXPECT_TRUE(LogHas("crl already check."));
    EXPECT_EQ(kRevoked, Get(revoked.ipUrl("/")));  // 127.0.0.1 is not registered
    yom_http_add_crl_check_url("https://localhost/");  // a second registration keeps the flag
    EXPECT_EQ(HTTP_OK, Get(revoked.url("/")));
    {
        std::lock_guard<std::mutex> stLock(g_crlCheckUrlMutex);
        EXPECT_EQ(1u, g_crlCheckUrlMap.count("localhost"));
        EXPECT_EQ(1u, g_crlCheckUrlMap.count("127.0.0"));
    }
}

// A download never takes the level's files or the chain away while it runs:
// transfers in flight may be reading the chain. It lands under a temporary
// name and replaces the level's CRL only when it arrived.
TEST_F(CrlPeerTest, ADownloadReplacesTheFilesOnlyOnceItHasArrived)
{
    const Pki &pki = Pki::get();
    const std::string strRootDer = readFile(pki.rootCrlDer());
    const std::string strNewInter = MakeDerCrl(true, -60, 86400);
    const std::string strOldChain = readFile(pki.rootCrlPem()) + readFile(pki.intermediateCrlPem());
    struct {
        const char *label;
        bool bMissing;
    } aCases[] = {{"arrives", false}, {"404", true}};
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.label);
        PutPkiCrls();
        remove(ChainFile().c_str());
        http_set_crl_read_flag(0, 0, 0);
        http_set_crl_read_flag(0, 1, 0);
        ASSERT_EQ(0u, http_update_crl_pem_file());
        ASSERT_EQ(strOldChain, readFile(ChainFile()));

        // one server: the download prefix is loaded once per process
        if (!m_crlServer) {
            StartCrlServer();
        }
        m_crlServer->clearRequests();
        m_crlServer->setRoutes(CrlRoutes(strRootDer, strNewInter, 800, c.bMissing));
        tagHTTP_S_CONFIG_PARAM stConfig = {};
        tagHTTP_S_TLS_PARAM stTls = Tls();
        stConfig.tls_param = &stTls;
        ASSERT_EQ(HTTP_OK, yom_http_download_crl_cert(&stConfig, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(1u, http_get_crls_download_flag());
        EXPECT_EQ(strOldChain, readFile(ChainFile()));
        EXPECT_EQ(readFile(pki.intermediateCrlDer()), readFile(CrlFile(kInterCrlName)));
        EXPECT_EQ(strRootDer, readFile(CrlFile(kRootCrlName)));
        EXPECT_EQ(1u, http_update_crl_pem_file());  // no CRL file while downloading
        EXPECT_EQ(strOldChain, readFile(ChainFile()));

        ASSERT_TRUE(WaitDownloadsDone());
        EXPECT_EQ(1u, CrlRequests(kInterCrlName));
        EXPECT_FALSE(Exists(CrlFile(std::string(kRootCrlName) + ".tmp")));
        EXPECT_FALSE(Exists(CrlFile(std::string(kInterCrlName) + ".tmp")));
        EXPECT_EQ(strRootDer, readFile(CrlFile(kRootCrlName)));
        if (c.bMissing) {
            // the files it had are still the best there is
            EXPECT_EQ(readFile(pki.intermediateCrlDer()), readFile(CrlFile(kInterCrlName)));
            EXPECT_EQ(0u, http_update_crl_pem_file());
            EXPECT_EQ(strOldChain, readFile(ChainFile()));
        } else {
            // the next CRL step rebuilds the chain from the new file
            EXPECT_EQ(strNewInter, readFile(CrlFile(kInterCrlName)));
            EXPECT_EQ(0u, http_update_crl_pem_file());
            EXPECT_EQ(readFile(pki.rootCrlPem()) + CrlDerToPem(strNewInter), readFile(ChainFile()));
        }
    }
}

// A CRL download whose block goes without its callback (engine stopped or
// handle released mid-download) must give its level free again; otherwise
// the level counts as downloading for good and revocation checking stops.
TEST_F(CrlPeerTest, ADownloadEndedWithoutItsCallbackFreesItsLevel)
{
    const Pki &pki = Pki::get();
    for (bool bUninit : {true, false}) {
        SCOPED_TRACE(bUninit ? "engine stopped" : "handle released");
        // one server: the download prefix is loaded once per process
        if (!m_crlServer) {
            StartCrlServer();
        }
        m_crlServer->clearRequests();
        m_crlServer->setRoutes(
            CrlRoutes(readFile(pki.rootCrlDer()), readFile(pki.intermediateCrlDer()), 1500));
        tagHTTP_S_CONFIG_PARAM stConfig = {};
        tagHTTP_S_TLS_PARAM stTls = Tls();
        stConfig.tls_param = &stTls;
        ASSERT_EQ(HTTP_OK, yom_http_download_crl_cert(&stConfig, 1));
        ASSERT_EQ(1u, http_get_crls_download_flag());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const size_t ulMark = Log().size();
        if (bUninit) {
            (void)yom_http_uninit();
        } else {
            // the library's own handles: released as a caller's stale handle
            // would release them
            std::vector<uint32_t> handles;
            {
                HttpSessionLock stLock;
                for (uint32_t i = 0; g_pstSessionCBTable != NULL && i < g_max_session_cb.load(); i++) {
                    if (g_pstSessionCBTable[i].pfnRspNotify == yom_http_crl_cert_download_rsp_notify) {
                        handles.push_back(i);
                    }
                }
            }
            ASSERT_EQ(2u, handles.size());
            for (uint32_t uiHandle : handles) {
                EXPECT_EQ(HTTP_OK, HTTPAPI_ReleaseHandle(uiHandle));
            }
        }
        ASSERT_TRUE(WaitDownloadsDone());
        EXPECT_EQ(std::string::npos, Log().find("download crl cert root-r3.crl success", ulMark));
        EXPECT_FALSE(Exists(CrlFile(std::string(kRootCrlName) + ".tmp")));
        EXPECT_FALSE(Exists(CrlFile(kRootCrlName)));
        if (bUninit) {
            // a new engine once the old one has let go of its blocks
            bool bInit = false;
            for (int i = 0; i < 400 && !bInit; i++) {
                bInit = yom_http_init() == HTTP_OK;
                if (!bInit) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(25));
                }
            }
            ASSERT_TRUE(bInit);
        }

        // the next verified request downloads again and gets the check
        m_crlServer->clearRequests();
        m_crlServer->setRoutes(CrlRoutes(readFile(pki.rootCrlDer()), readFile(pki.intermediateCrlDer())));
        PyHttpsServer revoked(kOk, Cert("revoked"));
        (void)Get(revoked.url("/"));
        ASSERT_TRUE(WaitDownloadsDone());
        EXPECT_EQ(1u, CrlRequests(kRootCrlName));
        EXPECT_EQ(1u, CrlRequests(kInterCrlName));
        EXPECT_EQ(kRevoked, Get(revoked.url("/")));
        EXPECT_EQ(readFile(pki.rootCrlPem()) + readFile(pki.intermediateCrlPem()), readFile(ChainFile()));
        for (const char *pcName : {kRootCrlName, kInterCrlName, kRootPemName, kInterPemName, "crl_chain.pem"}) {
            remove(CrlFile(pcName).c_str());
        }
        http_set_crl_read_flag(0, 0, 0);
        http_set_crl_read_flag(0, 1, 0);
    }
}

TEST_F(CrlPeerTest, ACorruptChainFileIsRemovedAndRebuilt)
{
    PutPkiCrls();
    PyHttpsServer revoked(kOk, Cert("revoked"));
    PyHttpsServer good(kOk);
    EXPECT_EQ(HTTP_OK, Get(good.url("/")));
    ASSERT_TRUE(Exists(ChainFile()));
    writeFile(ChainFile(), "-----BEGIN X509 CRL-----\nbm90IGEgY3Js\n-----END X509 CRL-----\n");
    EXPECT_EQ(kCrlBadFile, Get(good.url("/")));
    EXPECT_FALSE(Exists(ChainFile()));
    EXPECT_EQ(HTTP_OK, Get(good.url("/")));
    EXPECT_EQ(kRevoked, Get(revoked.url("/")));
    EXPECT_EQ(readFile(Pki::get().rootCrlPem()) + readFile(Pki::get().intermediateCrlPem()),
              readFile(ChainFile()));
}

// Run by CTest as an unprivileged user (run_unprivileged.sh): the library's
// chmod of the files it reads must leave them readable for the next request.
TEST_F(CrlPeerTest, TwoVerifiedRequestsInARowWithTheSameFiles)
{
    PutPkiCrls();
    const std::string ca = m_dir->file("ca/root-ca.pem");
    writeFile(ca, readFile(Pki::get().rootCa()));
    PyHttpsServer good(kOk);
    PyHttpsServer revoked(kOk, Cert("revoked"));
    tagHTTP_S_TLS_PARAM stTls = Tls();
    snprintf(stTls.ca_cert_path, sizeof(stTls.ca_cert_path), "%s", ca.c_str());
    EXPECT_EQ(HTTP_OK, Get(good.url("/"), stTls));
    EXPECT_EQ(HTTP_OK, Get(good.url("/"), stTls));
    EXPECT_EQ(kRevoked, Get(revoked.url("/"), stTls));
    for (const std::string &path : {ca, CrlFile(kRootCrlName), CrlFile(kInterPemName), ChainFile()}) {
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
        EXPECT_EQ(0600u, st.st_mode & 0600u) << path;  // the owner keeps read and write
        EXPECT_EQ(0u, st.st_mode & 022u) << path;
    }
}

}  // namespace
