// Trust of the WebSocket TLS contexts and the server-certificate step, run on
// an OpenSSL client context of the test's own (made as libwebsockets makes
// its client contexts, verify callback included) against TLS servers that
// present the test PKI's certificates.
#include "websocket_adapt_internal.h"
#include "websocket_adapt_old_internal.h"
#include "ws_tls.h"

#include "httptrans/yom_http_crl.h"

#include "ws_ground_util.h"
#include "ws_ground_vhost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <set>

using namespace ws_ground;
using yom_test::Pki;

namespace {

// What libwebsockets 4.1.6 does around the protocol callback's reason 58:
// a rejection stands unless the callback cleared the store's error.
int LwsLikeVerify(int preverifyOk, X509_STORE_CTX *storeCtx)
{
    // The step returns its verdict through the error stored in storeCtx, which is why the check
    // below reads that error again instead of a return value.
    WsTls_VerifyStep(storeCtx, preverifyOk, 0);
    if (!preverifyOk && X509_STORE_CTX_get_error(storeCtx) != X509_V_OK) {
        return 0;
    }
    // Reached when the preliminary check passed or when the step cleared the error; 1 tells
    // OpenSSL to carry on with the chain.
    return 1;
}

// A client TLS context as libwebsockets makes it: the system trust store
// and the CA directory relative to the working directory it is built with.
SSL_CTX *LwsLikeContext()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    // OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR during this call, so a test that redirects the
    // system store must set them before the context is built.
    SSL_CTX_set_default_verify_paths(ctx);
    // Only the path is stored here. Certificates are looked up in it during a handshake, so the
    // working directory at that moment decides which directory is meant.
    SSL_CTX_load_verify_dir(ctx, "../share");
    // Missing default paths can leave entries in the thread's error queue, which would confuse the
    // result of a later TLS call.
    ERR_clear_error();
    return ctx;
}

// One handshake to 127.0.0.1:port naming host; true when it completed.
bool Handshake(SSL_CTX *ctx, int port, const std::string &host)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return false;
    }
    SSL *ssl = SSL_new(ctx);
    // This only sends the name to the server. The check of the certificate against the name is set
    // up separately below.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Length 0 means the name is null-terminated. A mismatch is reported through the verify
    // callback like a chain error, so the verify step also gets to decide on wrong hosts.
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    // The mode set on the connection replaces the one inherited from the context, so a context
    // that merely turned verification off would still be verified here.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, LwsLikeVerify);
    SSL_set_fd(ssl, fd);
    bool ok = SSL_connect(ssl) == 1;
    if (ok) {
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // SSL_set_fd does not hand over ownership of the socket, so SSL_free leaves it open and it is
    // closed here.
    close(fd);
    ERR_clear_error();
    return ok;
}

// The setting is stored globally, so call this before the context that should see it is made. A
// failed assertion leaves only this helper, not the calling test.
void SetTls(uint32_t isVerify, const std::string &caPath)
{
    tagWS_TLS_INFO tls;
    memset(&tls, 0, sizeof(tls));
    // The cleared record and the size minus one keep the path terminated; a longer path would be
    // cut short.
    strncpy(tls.caPath, caPath.c_str(), sizeof(tls.caPath) - 1);
    tls.IsVerify = isVerify;
    ASSERT_EQ(0, YomSetGlobalCfg(CFG_ID_WS_TLS_INFO, &tls, sizeof(tls)));
}

// Splits "a|b|" into a and b, with begin ending at 4, the length of the list. For "a|b" begin
// stops at 2 of 3 and the check fails. An empty list gives an empty set. Order is lost and
// duplicates merge, so the size counts distinct paths.
std::set<std::string> Pieces(const std::string &list)
{
    std::set<std::string> out;
    size_t begin = 0;
    for (size_t bar = list.find('|'); bar != std::string::npos; bar = list.find('|', begin)) {
        out.insert(list.substr(begin, bar - begin));
        begin = bar + 1;
    }
    EXPECT_EQ(begin, list.size()) << "every path ends with '|'";
    return out;
}

class WsTlsTest : public WsGroundTest {
protected:
    void SetUp() override
    {
        WsGroundTest::SetUp();
        caDir_ = Dir().file("ca");
        yom_test::writeFile(caDir_ + "/root.pem", yom_test::readFile(Pki::get().rootCa()));
        // The upper-case extension is deliberate: both files must be found for the load count of 2
        // that a later test expects.
        yom_test::writeFile(caDir_ + "/intermediate.PEM", yom_test::readFile(Pki::get().intermediateCa()));
    }
    // The HTTP engine's CRL directory with both levels' PEM files.
    void UseCrlFiles(const std::string &level1 = Pki::get().intermediateCrlPem(),
                     const std::string &level0 = Pki::get().rootCrlPem())
    {
        // An empty argument leaves that level's file out, which is how a test simulates a missing
        // CRL. Call this before Accepts, so that the paths and files are in place when the context
        // is prepared.
        std::string data = Dir().file("data");
        std::string config = Dir().file("config");
        mkdir(data.c_str(), 0755);
        mkdir(config.c_str(), 0755);
        yom_http_update_config_file_path(config.c_str(), data.c_str());
        if (!level1.empty()) {
            yom_test::writeFile(data + "/crl/gsrsaovsslca2018.pem", yom_test::readFile(level1));
        }
        if (!level0.empty()) {
            yom_test::writeFile(data + "/crl/root-r3.pem", yom_test::readFile(level0));
        }
    }
    // A handshake on a fresh context that went through the reason-21 step.
    bool Accepts(const std::string &certName, const std::string &host = "localhost")
    {
        yom_test::TlsOptions options;
        options.certName = certName;
        yom_test::PyHttpsServer server("{}", options);
        SSL_CTX *ctx = LwsLikeContext();
        // This has to come before the handshake, since it replaces the trust that LwsLikeContext
        // set up with the trust the settings ask for.
        WsTls_OnNewContext(ctx);
        bool ok = Handshake(ctx, server.port(), host);
        SSL_CTX_free(ctx);
        return ok;
    }
    std::string caDir_;
};

struct VerifyCase {
    const char *name;
    int setting53;    // -1 absent, else IsVerify
    bool withCaDir;   // caPath names the CA directory
    int setting36;    // -1 unset
    const char *cert;
    const char *host;
    bool systemTrustsTestRoot;  // SSL_CERT_FILE names the test root
    bool accepted;
};

// Neighbouring rows differ in few fields, so a failure points to one rule. Revoked under setting
// 36 shows all three values: 0 rejects, 1 forgives, 2 accepts because no CRL is loaded. Value 1
// also forgives expiry but not a wrong host name. IsVerify 2 rejects a server whose root is in the
// directory, because that directory is not read.
const VerifyCase kVerifyCases[] = {
    {"CaDirectoryVerifies", 1, true, -1, "server", "localhost", false, true},
    {"WrongHostRejected", 1, true, -1, "server", "wrong.example", false, false},
    {"WrongHostRejectedUnderIgnoreRevocation", 1, true, 1, "server", "wrong.example", false, false},
    {"UntrustedRejected", 1, true, -1, "selfsigned", "localhost", false, false},
    {"ExpiredRejected", 1, true, -1, "expired", "localhost", false, false},
    {"ExpiredForgivenUnderIgnoreRevocation", 1, true, 1, "expired", "localhost", false, true},
    {"RevokedRejectedWithTheCrlFiles", 1, true, 0, "revoked", "localhost", false, false},
    {"RevokedForgivenUnderIgnoreRevocation", 1, true, 1, "revoked", "localhost", false, true},
    {"NoCrlLoadedUnderSetting36At2", 1, true, 2, "revoked", "localhost", false, true},
    {"IsVerify0AcceptsUntrusted", 0, true, -1, "selfsigned", "localhost", false, true},
    {"IsVerify0AcceptsWrongHost", 0, false, -1, "server", "wrong.example", false, true},
    {"IsVerify2DoesNotReadTheDirectory", 2, true, -1, "server", "localhost", false, false},
    {"AbsentSettingTrustsOnlyTheSystemStore", -1, false, -1, "server", "localhost", false, false},
    {"AbsentSettingVerifiesAgainstTheSystemStore", -1, false, -1, "server", "localhost", true, true},
    {"AbsentSettingChecksTheHostName", -1, false, -1, "server", "wrong.example", true, false},
    {"AbsentSettingStillRunsTheCrlStep", -1, false, 0, "revoked", "localhost", true, false},
};

void PrintTo(const VerifyCase &c, std::ostream *os)
{
    *os << c.name;
}

class WsVerifyTest : public WsTlsTest, public ::testing::WithParamInterface<VerifyCase> {};

}  // namespace

TEST_P(WsVerifyTest, HandshakeOutcome)
{
    const VerifyCase &c = GetParam();
    // -1 skips the call, so the setting stays absent. That differs from IsVerify 0: absent still
    // verifies against the system store, while 0 accepts any of the tested certificates.
    if (c.setting53 >= 0) {
        SetTls(static_cast<uint32_t>(c.setting53), c.withCaDir ? caDir_ : "");
    }
    if (c.setting36 >= 0) {
        ASSERT_EQ(0, YomSetGlobalInt32Cfg(CFG_ID_IGNORE_REVOCATION, c.setting36));
    }
    if (c.systemTrustsTestRoot) {
        setenv("SSL_CERT_FILE", Pki::get().rootCa().c_str(), 1);
        // Pointing the directory at a path that is not created here keeps the machine's own
        // certificates out of the result.
        setenv("SSL_CERT_DIR", Dir().file("none").c_str(), 1);
    }
    // The CRL files are present in each case, so whether a revoked certificate passes depends on
    // the settings alone.
    UseCrlFiles();
    EXPECT_EQ(c.accepted, Accepts(c.cert, c.host));
    if (!c.accepted) {
        EXPECT_TRUE(LogHas("server cert verification err:"));
    }
    if (c.setting53 == 0) {
        // Accepts prepares one context, so the notice must appear exactly once.
        EXPECT_EQ(1u, LogCount("IsVerify 0: server certificates of this context are not verified"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WsVerifyTest, ::testing::ValuesIn(kVerifyCases),
                         [](const ::testing::TestParamInfo<VerifyCase> &info) { return std::string(info.param.name); });

// libwebsockets adds "../share" to every client context: trust must never
// come from a directory relative to the working directory.
TEST_F(WsTlsTest, DirectoryRelativeToTheWorkingDirectoryNeverSuppliesTrust)
{
    std::string work = Dir().file("work");
    mkdir(work.c_str(), 0755);
    // With the working directory at work, "../share" resolves to this link, which leads to the CA
    // directory that would make the server trusted.
    ASSERT_EQ(0, symlink(Pki::get().caDir().c_str(), Dir().file("share").c_str()));
    char old[4096];
    ASSERT_NE(nullptr, getcwd(old, sizeof(old)));
    ASSERT_EQ(0, chdir(work.c_str()));
    yom_test::PyHttpsServer server;
    // Without the reason-21 step the relative directory would trust the server.
    SSL_CTX *plain = LwsLikeContext();
    // This control handshake proves that the link really supplies trust; without it the rejection
    // below could have some other cause.
    EXPECT_TRUE(Handshake(plain, server.port(), "localhost"));
    SSL_CTX_free(plain);
    SSL_CTX *ctx = LwsLikeContext();
    WsTls_OnNewContext(ctx);
    EXPECT_FALSE(Handshake(ctx, server.port(), "localhost"));
    SSL_CTX_free(ctx);
    // The working directory belongs to the whole process, so it is put back for the tests that
    // follow.
    ASSERT_EQ(0, chdir(old));
}

// X509_load_cert_crl_file answers the number of objects it loaded.
TEST_F(WsTlsTest, CrlFileWithSeveralCrlsCountsAsLoaded)
{
    SetTls(1, caDir_);
    UseCrlFiles(Pki::get().crlChain(), Pki::get().rootCrlPem());
    EXPECT_FALSE(Accepts("revoked"));
    // One success line per file, not per CRL: a file holding two CRLs answers 2, and code that
    // compared the answer with 1 would take it for a failure.
    EXPECT_EQ(2u, LogCount("SSL load crl file success"));
    EXPECT_FALSE(LogHas("SSL warn load crl file"));
}

TEST_F(WsTlsTest, MissingFirstCrlFileWarnsOnceAndLeavesTheCrlCheckOff)
{
    SetTls(1, caDir_);
    UseCrlFiles("", Pki::get().rootCrlPem());
    EXPECT_TRUE(Accepts("revoked"));
    EXPECT_EQ(1u, LogCount("SSL warn load crl file"));
    // The root CRL file exists, yet no success is logged: loading stops at the first missing file,
    // and the revoked certificate is then accepted.
    EXPECT_EQ(0u, LogCount("SSL load crl file success"));
}

TEST_F(WsTlsTest, WithoutCrlDirectoryNothingIsLoadedAndNothingWarned)
{
    SetTls(1, caDir_);
    // UseCrlFiles is not called here, so there is no CRL directory. The step still logs that it
    // ran, but a missing directory is not treated like a missing file.
    EXPECT_TRUE(Accepts("revoked"));
    EXPECT_FALSE(LogHas("SSL warn load crl file"));
    EXPECT_TRUE(LogHas("SSL set crl file"));
}

TEST_F(WsTlsTest, UnreadableCaFileIsLoggedAndTheOthersStillLoad)
{
    yom_test::writeFile(caDir_ + "/broken.pem", "not a certificate\n");
    SetTls(1, caDir_);
    EXPECT_TRUE(Accepts("server"));
    // The log masks the directory and shows only the file name.
    EXPECT_EQ(1u, LogCount("Unable to load SSL Client certs file from ***/broken.pem"));
    // The two successes are root.pem and intermediate.PEM from SetUp.
    EXPECT_EQ(2u, LogCount("SSL load ca file success"));
}

// The reload adds the directory's files to a live, saved context.
TEST_F(WsTlsTest, ReloadLoadsNewCaFilesIntoTheSavedContext)
{
    std::string empty = Dir().file("later");
    mkdir(empty.c_str(), 0755);
    SetTls(1, empty);
    yom_test::PyHttpsServer server;
    SSL_CTX *ctx = LwsLikeContext();
    WsTls_OnNewContext(ctx);
    // The configured directory is still empty, so this rejection shows that the later success
    // comes from the reload.
    EXPECT_FALSE(Handshake(ctx, server.port(), "localhost"));
    yom_test::writeFile(empty + "/root.pem", yom_test::readFile(Pki::get().rootCa()));
    {
        WsMutexGuard lock(g_wsTypeInfo[WSS_CTRL].ctxMutex.get());
        // The reload finds contexts through this slot, so the test's own context is placed there,
        // under the type's lock. Ownership stays with the test.
        g_wsTypeInfo[WSS_CTRL].pstSslCtx = ctx;
    }
    WebsocketAdapt::yom_load_client_verify_certs();
    // New connections share the certificate store of their context, so a CA added to the live
    // context counts from the next handshake on.
    EXPECT_TRUE(Handshake(ctx, server.port(), "localhost"));
    {
        WsMutexGuard lock(g_wsTypeInfo[WSS_CTRL].ctxMutex.get());
        // The slot is emptied before the context is freed; otherwise a later reload would use a
        // dangling pointer.
        g_wsTypeInfo[WSS_CTRL].pstSslCtx = nullptr;
    }
    SSL_CTX_free(ctx);
}

// ---- the CA listing

TEST_F(WsTlsTest, ListingTakesPemNamesInAnyCaseAndJoinsWithOneSlash)
{
    std::string dir = Dir().file("list");
    yom_test::writeFile(dir + "/a.PEM", "x");
    yom_test::writeFile(dir + "/b.pem", "x");
    yom_test::writeFile(dir + "/c.pem.bak", "x");
    // A directory with a matching name is listed as well: the listing goes by the name's ending,
    // not the kind of entry. The .bak file drops out because .pem is not at its end.
    mkdir((dir + "/d.pem").c_str(), 0755);
    std::set<std::string> expected = {dir + "/a.PEM", dir + "/b.pem", dir + "/d.pem"};
    EXPECT_EQ(expected, Pieces(GetPemFileNameByDir(dir.c_str())));
    EXPECT_EQ(expected, Pieces(GetPemFileNameByDir((dir + "/").c_str())));
}

TEST_F(WsTlsTest, ListingStopsAt51Paths)
{
    std::string dir = Dir().file("many");
    for (int i = 0; i < 60; ++i) {
        yom_test::writeFile(dir + "/ca" + std::to_string(i) + ".pem", "x");
    }
    // Directory order is not fixed, so which 51 of the 60 files are returned is open and only the
    // count is checked.
    EXPECT_EQ(51u, Pieces(GetPemFileNameByDir(dir.c_str())).size());
}

TEST_F(WsTlsTest, ListingOfNothingIsEmpty)
{
    EXPECT_EQ("", GetPemFileNameByDir(nullptr));
    EXPECT_EQ("", GetPemFileNameByDir(""));
    EXPECT_EQ("", GetPemFileNameByDir(Dir().file("missing").c_str()));
    EXPECT_TRUE(LogHas("KWOS_OpenDir error, err:"));
    // The failure is logged with its error but without the path.
    EXPECT_FALSE(LogHas(Dir().file("missing")));
}

// ---- libwebsockets' own connections on the adapters' vhosts

TEST_F(WsTlsTest, VhostConnectionsVerifyWithTheTrustOfSetting53)
{
    // Set before the adapters start, because their contexts take up the trust settings when they
    // are created.
    SetTls(1, caDir_);
    struct Case {
        bool old;
        const char *cert;
        bool trusted;
    } cases[] = {{false, "server", true}, {false, "selfsigned", false}, {true, "server", true},
                 {true, "selfsigned", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.old ? "older " : "current ") + c.cert);
        yom_test::TlsOptions options;
        options.certName = c.cert;
        yom_test::PyHttpsServer server("{}", options);
        WebsocketAdapt cur;
        WebsocketAdaptOld old;
        ASSERT_EQ(0u, c.old ? old.yom_websocket_init(WSS_CTRL) : cur.yom_websocket_init(WSS_CTRL));
        // The log keeps growing over the four cases, so the counts are taken before connecting and
        // only the increase is judged.
        size_t seen = LogCount("start server cert verification");
        size_t errors = LogCount("server cert verification err:");
        ASSERT_TRUE(ConnectOnVhost(c.old, WSS_CTRL, server.port(), true, "localhost"));
        EXPECT_TRUE(WaitFor([&] { return LogCount("start server cert verification") > seen; }, 10000));
        EXPECT_TRUE(WaitFor([&] { return LogHas("pstLink is null, SSL IsVerify = 1"); }, 10000));
        // The absence of an error line cannot be waited for, so a late one gets this long to
        // appear before the counts are compared.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(c.trusted, LogCount("server cert verification err:") == errors);
        // Only the adapter that was started is stopped, so the next case gets a new context for
        // the same type.
        if (c.old) {
            old.yom_websocket_uninit(WSS_CTRL);
        } else {
            cur.yom_websocket_uninit(WSS_CTRL);
        }
    }
}
