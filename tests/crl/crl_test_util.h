/* Shared pieces of the CRL tests: a CRL directory and configuration file per
 * test, the test PKI's CRLs under the chain's file names, and the log. */
#ifndef CRL_TEST_UTIL_H
#define CRL_TEST_UTIL_H

#include "http_tls_crt_cert.h"
#include "httpglobals.h"
#include "peers.h"
#include "yom_cfg.h"
#include "yom_commonlib.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <memory>
#include <string>

inline const char *kRootCrlName = "root-r3.crl";
inline const char *kInterCrlName = "gsrsaovsslca2018.crl";
inline const char *kRootPemName = "root-r3.pem";
inline const char *kInterPemName = "gsrsaovsslca2018.pem";

// Starts at 1 because iBadTime 0 means that both times stay readable.
enum { kCrlBadLast = 1, kCrlBadNext = 2 };

// A DER CRL signed by a throw-away key; nextUpdate only when asked for. A
// bad time (kCrlBadLast/kCrlBadNext) is a UTCTime whose text is no time.
inline std::string MakeDerCrl(bool bNextUpdate, long lLastOffset, long lNextOffset, int iBadTime = 0)
{
    EVP_PKEY *pstKey = EVP_EC_gen("P-256");
    X509_CRL *pstCrl = X509_CRL_new();
    X509_NAME *pstName = X509_NAME_new();
    X509_NAME_add_entry_by_txt(pstName, "CN", MBSTRING_ASC, (const unsigned char *)"crl test", -1, -1, 0);
    X509_CRL_set_version(pstCrl, 1);
    X509_CRL_set_issuer_name(pstCrl, pstName);
    // The offsets are seconds from now: -3600 gives an hour ago, 86400 a day ahead.
    ASN1_TIME *pstLast = X509_time_adj_ex(NULL, 0, lLastOffset, NULL);
    X509_CRL_set1_lastUpdate(pstCrl, pstLast);
    // Built even when bNextUpdate is false, because the bad-time step may need it and it is freed
    // below either way.
    ASN1_TIME *pstNext = X509_time_adj_ex(NULL, 0, lNextOffset, NULL);
    if (bNextUpdate) {
        X509_CRL_set1_nextUpdate(pstCrl, pstNext);
    }
    X509_CRL_sign(pstCrl, pstKey, EVP_sha256());
    if (iBadTime != 0) {
        // after signing: the signature is not what the reader checks
        ASN1_TIME *pstBad = (iBadTime == kCrlBadLast) ? pstLast : pstNext;
        // The set1 calls store a copy, so changing pstBad leaves the CRL as it was until the time
        // is set again. The 10 is the length of the text without its NUL.
        ASN1_STRING_set(pstBad, "not a time", 10);
        if (iBadTime == kCrlBadLast) {
            X509_CRL_set1_lastUpdate(pstCrl, pstBad);
        } else {
            X509_CRL_set1_nextUpdate(pstCrl, pstBad);
        }
    }
    // Given a NULL pointer, i2d allocates the buffer itself, which is why it is released with
    // OPENSSL_free. A failed encoding ends as an empty string.
    unsigned char *pucDer = NULL;
    int iLen = i2d_X509_CRL(pstCrl, &pucDer);
    std::string strDer(reinterpret_cast<char *>(pucDer), iLen > 0 ? (size_t)iLen : 0);
    OPENSSL_free(pucDer);
    ASN1_TIME_free(pstLast);
    ASN1_TIME_free(pstNext);
    X509_NAME_free(pstName);
    X509_CRL_free(pstCrl);
    EVP_PKEY_free(pstKey);
    return strDer;
}

// The PEM form of a DER CRL, as the chain file holds it.
inline std::string CrlDerToPem(const std::string &der)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    X509_CRL *pstCrl = d2i_X509_CRL(NULL, &p, (long)der.size());
    BIO *pstBio = BIO_new(BIO_s_mem());
    std::string strPem;
    if (pstCrl != NULL && PEM_write_bio_X509_CRL(pstBio, pstCrl) == 1) {
        char *pcData = NULL;
        // pcData points into the BIO's own memory, so the text is copied before BIO_free. Input
        // that does not parse as a CRL skips this block and gives an empty string.
        long lLen = BIO_get_mem_data(pstBio, &pcData);
        strPem.assign(pcData, (size_t)lLen);
    }
    BIO_free(pstBio);
    X509_CRL_free(pstCrl);
    return strPem;
}

class CrlDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = std::make_unique<yom_test::TempDir>("yomcrl");
        m_log = m_dir->file("support.txt");
        ASSERT_EQ(0, UpdateLogConfig("support", m_log.c_str(), 1, 3));
        // Cleared here and again in TearDown, so that a test which sets it cannot make files valid
        // in the next one.
        YomClearGlobalCfg(CFG_ID_IGNORE_REVOCATION);
        yom_http_update_config_file_path(m_dir->path().c_str(), m_dir->path().c_str());
        // CrlFile builds its paths from m_dir, so the tests mean something only if the code under
        // test uses the same directory.
        ASSERT_EQ(m_dir->file("crl"), std::string(g_crlDir));
    }

    void TearDown() override
    {
        (void)UpdateLogConfig("support", "", 1, 3);
        if (getenv("CRL_TEST_KEEP_LOG") != NULL) {
            fprintf(stderr, "%s", Log().c_str());
        }
        YomClearGlobalCfg(CFG_ID_IGNORE_REVOCATION);
    }

    std::string CrlFile(const std::string &name) const { return m_dir->file("crl/" + name); }
    std::string ChainFile() const { return CrlFile("crl_chain.pem"); }
    // Copies the bytes unconverted and leaves the read flag alone: a test that replaces a file
    // already found valid must clear that flag to have the new content read.
    void PutCrl(const std::string &name, const std::string &source) const
    {
        yom_test::writeFile(CrlFile(name), yom_test::readFile(source));
    }
    // Both levels from the test PKI, DER as downloaded.
    void PutPkiCrls() const
    {
        const yom_test::Pki &pki = yom_test::Pki::get();
        PutCrl(kRootCrlName, pki.rootCrlDer());
        PutCrl(kInterCrlName, pki.intermediateCrlDer());
    }
    void WriteConfig(const std::string &content) const
    {
        yom_test::writeFile(m_dir->file("sdkCommonConfig.json"), content);
    }
    static bool Exists(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    std::string Log() const { return yom_test::readFile(m_log); }
    // Searches everything logged since SetUp, so a line from an earlier step of the same test also
    // matches.
    bool LogHas(const std::string &text) const { return Log().find(text) != std::string::npos; }

    std::unique_ptr<yom_test::TempDir> m_dir;
    std::string m_log;
};

#endif /* CRL_TEST_UTIL_H */
