/* The verify callback, the certificate line, and loading CA files and
 * directories into a context's store. */
#include "tls_test_util.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <filesystem>

namespace {

using yom_test::Pki;

// Returns a certificate the caller owns, or NULL when the file cannot be opened or holds no PEM
// certificate. StoreCtx takes over that ownership in the tests below.
X509 *ReadCert(const std::string &path)
{
    BIO *pstBio = BIO_new_file(path.c_str(), "r");
    if (pstBio == NULL) {
        return NULL;
    }
    X509 *pstCert = PEM_read_bio_X509(pstBio, NULL, NULL, NULL);
    // The parsed certificate does not depend on the BIO, so this can go before the result is used.
    BIO_free(pstBio);
    return pstCert;
}

/* A store context positioned on one certificate with a given error. */
struct StoreCtx {
    X509_STORE *store = X509_STORE_new();
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    X509 *cert;

    // Takes ownership of pstCert and releases it in the destructor, so the caller must not free
    // it.
    explicit StoreCtx(X509 *pstCert) : cert(pstCert)
    {
        // The store is empty and no verification is run; the tests set the error by hand and call
        // the callback directly.
        X509_STORE_CTX_init(ctx, store, cert, NULL);
        // Initialising the context does not make the certificate the current one, and the current
        // one is what the callback and printfCertInfo look up.
        X509_STORE_CTX_set_current_cert(ctx, cert);
    }
    ~StoreCtx()
    {
        // The context refers to the store and the certificate without owning them, so it goes
        // first. X509_free accepts NULL, which covers a ReadCert that failed.
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
        X509_free(cert);
    }
};

/* A certificate signed by a throw-away key, with the common names given
 * (empty: the name has only an organisation). */
X509 *MakeCert(long lSerial, const char *pcIssuerCn, const char *pcSubjectCn)
{
    EVP_PKEY *pstKey = EVP_EC_gen("P-256");
    X509 *pstCert = X509_new();
    // Versions are encoded from zero, so 2 means X.509 v3.
    X509_set_version(pstCert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(pstCert), lSerial);
    // Valid from now for 3600 seconds, one hour.
    X509_gmtime_adj(X509_getm_notBefore(pstCert), 0);
    X509_gmtime_adj(X509_getm_notAfter(pstCert), 3600);
    // The organisation is always added, so a name without a common name is still not empty and the
    // lookup of the common name is what fails. The -1 arguments mean "use strlen" and "append at
    // the end".
    auto fill = [](X509_NAME *pstName, const char *pcCn) {
        X509_NAME_add_entry_by_txt(pstName, "O", MBSTRING_ASC, (const unsigned char *)"yom test", -1, -1, 0);
        if (pcCn[0] != '\0') {
            X509_NAME_add_entry_by_txt(pstName, "CN", MBSTRING_ASC, (const unsigned char *)pcCn, -1, -1, 0);
        }
    };
    // Both getters return the name inside the certificate, so filling it edits the certificate
    // directly and no setter is needed.
    fill(X509_get_subject_name(pstCert), pcSubjectCn);
    fill(X509_get_issuer_name(pstCert), pcIssuerCn);
    X509_set_pubkey(pstCert, pstKey);
    // Signing comes last because the signature covers all the fields set above. The key is the
    // certificate's own even when issuer and subject differ, which is enough here since nothing
    // checks the chain.
    X509_sign(pstCert, pstKey, EVP_sha256());
    // The certificate keeps its own reference to the public key, so the local one can be dropped.
    EVP_PKEY_free(pstKey);
    return pstCert;
}

class VerifyCallbackTest : public TlsLogTest {};

// One row: the error placed in the context, the value of setting 36 and the callback's return,
// where 1 lets the handshake go on and 0 ends it.
struct VerifyCase {
    int iError;
    int32_t iSetting36;  // -1: not set
    int iExpected;
};

TEST_F(VerifyCallbackTest, ForgivesOnlyTheListedErrors)
{
    const VerifyCase aCases[] = {
        // missing and expired CRLs are forgiven in every case
        {X509_V_ERR_UNABLE_TO_GET_CRL, -1, 1},
        {X509_V_ERR_CRL_HAS_EXPIRED, 0, 1},
        // validity and revocation only under setting 36 = 1
        {X509_V_ERR_CERT_NOT_YET_VALID, 0, 0},
        {X509_V_ERR_CERT_HAS_EXPIRED, 0, 0},
        {X509_V_ERR_CRL_NOT_YET_VALID, 0, 0},
        {X509_V_ERR_CERT_REVOKED, -1, 0},
        {X509_V_ERR_CERT_NOT_YET_VALID, 1, 1},
        {X509_V_ERR_CERT_HAS_EXPIRED, 1, 1},
        {X509_V_ERR_CRL_NOT_YET_VALID, 1, 1},
        {X509_V_ERR_CRL_HAS_EXPIRED, 1, 1},
        {X509_V_ERR_CERT_REVOKED, 1, 1},
        // "1" means exactly 1
        {X509_V_ERR_CERT_HAS_EXPIRED, 2, 0},
        // chain errors never
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 1, 0},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 1, 0},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, 1, 0},
    };
    for (const VerifyCase &c : aCases) {
        SCOPED_TRACE("error " + std::to_string(c.iError) + ", setting 36 = " + std::to_string(c.iSetting36));
        // The setting is global and outlives an iteration, so a row that wants it unset has to
        // clear what an earlier row stored.
        if (c.iSetting36 < 0) {
            YomClearGlobalCfg(CFG_ID_IGNORE_REVOCATION);
        } else {
            ASSERT_EQ(0, YomSetGlobalInt32Cfg(CFG_ID_IGNORE_REVOCATION, c.iSetting36));
        }
        // Each row needs a new context, because the callback resets the error when it accepts.
        StoreCtx stCtx(ReadCert(Pki::get().cert("server")));
        ASSERT_NE(nullptr, stCtx.cert);
        X509_STORE_CTX_set_error(stCtx.ctx, c.iError);
        // The first argument 0 is how OpenSSL reports that its own check failed, so a result of 1
        // here means the callback overruled it.
        EXPECT_EQ(c.iExpected, OpenSSL_client_verify_callback(0, stCtx.ctx));
        // an accepted certificate leaves no error behind for the handshake
        EXPECT_EQ(c.iExpected == 1 ? X509_V_OK : c.iError, X509_STORE_CTX_get_error(stCtx.ctx));
    }
}

TEST_F(VerifyCallbackTest, PreverifiedCertificateIsAcceptedAndForgivenErrorCleared)
{
    StoreCtx stCtx(ReadCert(Pki::get().cert("server")));
    // Combines a passed check with a leftover error. The callback keeps the acceptance, logs the
    // error as a warning (12 is X509_V_ERR_CRL_HAS_EXPIRED) and resets it to X509_V_OK.
    X509_STORE_CTX_set_error(stCtx.ctx, X509_V_ERR_CRL_HAS_EXPIRED);
    EXPECT_EQ(1, OpenSSL_client_verify_callback(1, stCtx.ctx));
    EXPECT_EQ(X509_V_OK, X509_STORE_CTX_get_error(stCtx.ctx));
    EXPECT_TRUE(LogHas("SSL warn preverify_ok = 1, err = 12"));
    EXPECT_FALSE(LogHas("SSL error"));
}

TEST_F(VerifyCallbackTest, RejectionLogsErrorAndCertificate)
{
    StoreCtx stCtx(ReadCert(Pki::get().cert("server")));
    X509_STORE_CTX_set_error(stCtx.ctx, X509_V_ERR_CERT_REVOKED);
    EXPECT_EQ(0, OpenSSL_client_verify_callback(0, stCtx.ctx));
    // 23 is X509_V_ERR_CERT_REVOKED. The depth is 0 because the context was never walked along a
    // chain.
    EXPECT_TRUE(LogHas("SSL error: certificate revoked (preverify_ok=0;err=23;depth=0)"));
    EXPECT_TRUE(LogHas(", Issuer=yom test intermediate CA, Subject=localhost"));
}

class CertInfoTest : public TlsLogTest {};

TEST_F(CertInfoTest, NamesSerialIssuerAndSubject)
{
    // Serials are logged as upper-case hex without a prefix, so 0x2A appears as "2A" and not as
    // 42. A name without a common name is logged as "#Empty#"; its organisation is not used
    // instead.
    struct {
        long lSerial;
        const char *pcIssuer;
        const char *pcSubject;
        const char *pcLine;
    } aCases[] = {
        {0x1234ABCD, "issuer one", "subject one", "Serial=1234ABCD, Issuer=issuer one, Subject=subject one"},
        {0x2A, "issuer two", "", "Serial=2A, Issuer=issuer two, Subject=#Empty#"},
        {0x2B, "", "subject three", "Serial=2B, Issuer=#Empty#, Subject=subject three"},
    };
    for (const auto &c : aCases) {
        StoreCtx stCtx(MakeCert(c.lSerial, c.pcIssuer, c.pcSubject));
        printfCertInfo(stCtx.ctx);
        EXPECT_TRUE(LogHas(c.pcLine)) << c.pcLine << "\n" << Log();
    }
}

TEST_F(CertInfoTest, NothingToName)
{
    printfCertInfo(NULL);
    EXPECT_FALSE(LogHas("Serial="));
    X509_STORE *pstStore = X509_STORE_new();
    X509_STORE_CTX *pstCtx = X509_STORE_CTX_new();
    // Initialised without a certificate, so the context itself is valid but has no current one.
    // That case has its own log line, while a NULL context just prints no certificate line.
    X509_STORE_CTX_init(pstCtx, pstStore, NULL, NULL);
    printfCertInfo(pstCtx);
    EXPECT_TRUE(LogHas("X509_STORE_CTX_get_current_cert error."));
    EXPECT_FALSE(LogHas("Serial="));
    X509_STORE_CTX_free(pstCtx);
    X509_STORE_free(pstStore);
}

class CaLoadTest : public TlsLogTest {
protected:
    // Works on a copy in the test's own directory, so a change of mode or content does not reach
    // the shared PKI files.
    std::string Copy(const std::string &from, const std::string &name)
    {
        std::string to = m_dir->file(name);
        yom_test::writeFile(to, yom_test::readFile(from));
        return to;
    }
};

TEST_F(CaLoadTest, FileContributesItsFirstCertificate)
{
    SslCtxHolder stCtx;
    // The file loaders return 0 for success and 1 for failure.
    EXPECT_EQ(0u, http_AddCertToSslctxByFile(stCtx.ctx, Pki::get().chain().c_str()));
    EXPECT_EQ(std::multiset<std::string>{kIntermediateCn}, StoreNames(stCtx.ctx));
}

TEST_F(CaLoadTest, FileReadAgainDropsGroupAndOtherWrite)
{
    std::string path = Copy(Pki::get().rootCa(), "root.pem");
    // The mode is set explicitly because the umask may already have removed write bits when the
    // file was created. Loading then clears the write bits of group and others: 0666 without 0022
    // is 0644.
    ASSERT_EQ(0, chmod(path.c_str(), 0666));
    SslCtxHolder stCtx;
    EXPECT_EQ(0u, http_AddCertToSslctxByFile(stCtx.ctx, path.c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777u);
}

TEST_F(CaLoadTest, FileFailures)
{
    std::string notPem = m_dir->file("garbage.pem");
    yom_test::writeFile(notPem, "no certificate in here\n");
    // The rows fail at successive stages: the parameter check, reading the file and, for the last
    // two, parsing its content as PEM.
    struct {
        std::string path;
        const char *pcLine;
    } aCases[] = {
        {"", "para err"},
        {m_dir->file("missing.pem"), "read cert file error"},
        {notPem, "add ca failed!"},
        {Pki::get().rootCaDer(), "add ca failed!"},  // DER is not read from files
    };
    for (const auto &c : aCases) {
        SslCtxHolder stCtx;
        EXPECT_EQ(1u, http_AddCertToSslctxByFile(stCtx.ctx, c.path.c_str())) << c.path;
        EXPECT_TRUE(LogHas(c.pcLine)) << c.pcLine;
        EXPECT_TRUE(StoreNames(stCtx.ctx).empty());
        // nothing left in the thread's error queue for a later handshake
        EXPECT_EQ(0u, ERR_peek_error());
    }
    SslCtxHolder stCtx;
    EXPECT_EQ(1u, http_AddCertToSslctxByFile(NULL, Pki::get().rootCa().c_str()));
    EXPECT_EQ(1u, http_AddCertToSslctxByFile(stCtx.ctx, NULL));
}

TEST_F(CaLoadTest, DirectoryLoadsPemFilesByName)
{
    yom_test::TempDir cas("yomtlscas");
    auto put = [&](const std::string &from, const std::string &name) {
        yom_test::writeFile(cas.file(name), yom_test::readFile(from));
    };
    put(Pki::get().rootCa(), "root.pem");
    // The suffix is accepted all in lower case or all in upper case, but not mixed, as the next
    // entry shows.
    put(Pki::get().clientCa(), "client.PEM");
    // The skipped entries all hold the intermediate certificate, so loading one by mistake would
    // add a name missing from the expected set.
    put(Pki::get().intermediateCa(), "inter.Pem");      // other letter case: skipped
    put(Pki::get().intermediateCa(), "inter.crt");      // other suffix: skipped
    put(Pki::get().intermediateCa(), "inter.pem.bak");  // ".pem" not at the end: skipped
    put(Pki::get().intermediateCa(), "pem");            // shorter than the suffix
    // This file and the directory below have a matching suffix, so they are tried and fail. Such
    // failures are logged and neither stop the loop nor change the result 0.
    yom_test::writeFile(cas.file("broken.pem"), "not a certificate\n");
    ASSERT_EQ(0, mkdir(cas.file("sub.pem").c_str(), 0755));

    const std::multiset<std::string> expected = {kRootCn, kClientCaCn};
    // Run with and without a trailing slash, since the loader has to add a separator in one case
    // and not in the other.
    for (const std::string &dir : {cas.path(), cas.path() + "/"}) {
        SCOPED_TRACE(dir);
        SslCtxHolder stCtx;
        EXPECT_EQ(0u, http_AddCertToSslctxByDir(stCtx.ctx, dir.c_str()));
        EXPECT_EQ(expected, StoreNames(stCtx.ctx));
        // the failing entries are named, joined with exactly one '/'
        EXPECT_TRUE(LogHas("add file cert failed:" + cas.path() + "/broken.pem"));
        EXPECT_TRUE(LogHas("add file cert failed:" + cas.path() + "/sub.pem"));
        EXPECT_FALSE(LogHas("//"));
    }
}

TEST_F(CaLoadTest, DirectoryFailures)
{
    SslCtxHolder stCtx;
    EXPECT_EQ(1u, http_AddCertToSslctxByDir(stCtx.ctx, m_dir->file("no-such-dir").c_str()));
    EXPECT_TRUE(LogHas("KWOS_OpenDir error"));
    // An empty path and a NULL context are refused like a directory that cannot be opened.
    EXPECT_EQ(1u, http_AddCertToSslctxByDir(stCtx.ctx, ""));
    EXPECT_EQ(1u, http_AddCertToSslctxByDir(NULL, m_dir->path().c_str()));
    // a directory without usable files lists fine and loads nothing
    EXPECT_EQ(0u, http_AddCertToSslctxByDir(stCtx.ctx, m_dir->path().c_str()));
    EXPECT_TRUE(StoreNames(stCtx.ctx).empty());
}

TEST_F(CaLoadTest, DirectoryEntryPathTooLongIsSkipped)
{
    // directory + name beyond the 512-byte path buffer
    std::string deep = m_dir->path();
    // Grows the path by short components, since a single name of this length would exceed the
    // usual file name limit. With at least 480 characters here, the long file's path has 480 + 1 +
    // 40 + 4 = 525 or more, while "/r.pem" adds only six.
    while (deep.size() < 480) {
        deep += "/dddddddddddddddddddddddddddddd";
    }
    std::filesystem::create_directories(deep);
    std::string name(40, 'n');
    yom_test::writeFile(deep + "/" + name + ".pem", yom_test::readFile(Pki::get().rootCa()));
    yom_test::writeFile(deep + "/r.pem", yom_test::readFile(Pki::get().rootCa()));
    SslCtxHolder stCtx;
    EXPECT_EQ(0u, http_AddCertToSslctxByDir(stCtx.ctx, deep.c_str()));
    // The short name is still loaded after the long one is skipped. Both files hold the same root
    // certificate, so it is the log line below that tells of the skipped entry.
    EXPECT_EQ(std::multiset<std::string>{kRootCn}, StoreNames(stCtx.ctx));
    EXPECT_TRUE(LogHas("secure func return err:"));
}

class SslCtxCallbackTest : public TlsLogTest {};

TEST_F(SslCtxCallbackTest, ResultsAndPeerVerification)
{
    CURL *pstCurl = curl_easy_init();
    ASSERT_NE(nullptr, pstCurl);
    yom_test::TempDir dotPemDir("yomtls.pem");
    // A zeroed block on the stack is enough, because the callback is called directly. It is never
    // given to HTTP_FreeSessionCB, so its pointers may refer to local arrays.
    HttpSessionCB stCB = {};
    // Writable copies are needed because pcCaPath is a plain char pointer and c_str() gives a
    // const one.
    char acFile[512], acDir[512], acDotPemDir[512];
    snprintf(acFile, sizeof(acFile), "%s", Pki::get().rootCa().c_str());
    snprintf(acDir, sizeof(acDir), "%s", Pki::get().caDir().c_str());
    snprintf(acDotPemDir, sizeof(acDotPemDir), "%s", dotPemDir.path().c_str());
    struct {
        char *pcCaPath;
        CURLcode enExpected;
        std::multiset<std::string> names;
    } aCases[] = {
        {acFile, CURLE_OK, {kRootCn}},
        {acDir, CURLE_OK, {kRootCn, kIntermediateCn}},
        {NULL, CURLE_PEER_FAILED_VERIFICATION, {}},
        // a name with ".pem" is read as a file, even when it is a directory
        {acDotPemDir, CURLE_UNSUPPORTED_PROTOCOL, {}},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.pcCaPath != NULL ? c.pcCaPath : "(null)");
        SslCtxHolder stCtx;
        stCB.pcCaPath = c.pcCaPath;
        EXPECT_EQ(c.enExpected, http_sslctxfun_CB(pstCurl, stCtx.ctx, &stCB));
        // Checked for the failing rows too: peer verification and the callback are in place even
        // when loading the CA fails.
        EXPECT_EQ(SSL_VERIFY_PEER, SSL_CTX_get_verify_mode(stCtx.ctx));
        EXPECT_EQ(&OpenSSL_client_verify_callback, SSL_CTX_get_verify_callback(stCtx.ctx));
        EXPECT_EQ(c.names, StoreNames(stCtx.ctx));
    }
    SslCtxHolder stCtx;
    stCB.pcCaPath = acFile;
    // One argument at a time is NULL while the other two are valid, so each check is reached on
    // its own.
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, http_sslctxfun_CB(NULL, stCtx.ctx, &stCB));
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, http_sslctxfun_CB(pstCurl, NULL, &stCB));
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, http_sslctxfun_CB(pstCurl, stCtx.ctx, NULL));
    EXPECT_TRUE(LogHas("curl param is null"));
    curl_easy_cleanup(pstCurl);
}

TEST_F(SslCtxCallbackTest, SigalgsListApplied)
{
    CURL *pstCurl = curl_easy_init();
    HttpSessionCB stCB = {};
    // Arrays and not literals, since pcSigalgs points to non-const characters.
    char acGood[] = HTTP_SIGALGS_LIST;
    char acBad[] = "NOT+ANALG";
    SslCtxHolder stCtx;
    stCB.pcSigalgs = acGood;
    EXPECT_EQ(1, http_sigalgs_openssl(&stCB, stCtx.ctx));
    stCB.pcSigalgs = acBad;
    // A list that OpenSSL refuses does not fail the request: the callback still returns CURLE_OK
    // and the refusal shows only in the log, as result 0.
    EXPECT_EQ(CURLE_OK, HTTP_Sigalgs_sslctxfun(pstCurl, stCtx.ctx, &stCB));
    EXPECT_TRUE(LogHas("result: 0"));
    // The refused list would otherwise leave an entry in the thread's error queue, which a later
    // TLS call could take for its own failure.
    EXPECT_EQ(0u, ERR_peek_error());
    // Even a NULL context is only logged here, unlike in http_sslctxfun_CB, which returns an error
    // for it.
    EXPECT_EQ(CURLE_OK, HTTP_Sigalgs_sslctxfun(pstCurl, NULL, &stCB));
    EXPECT_TRUE(LogHas("HTTP_iOS_sslctxfun: para err"));
    curl_easy_cleanup(pstCurl);
}

}  // namespace
