/* Shared pieces of the TLS tests: a log file per test, the engine started
 * for blocks, and one transfer of a block the way the engine runs it. */
#ifndef TLS_TEST_UTIL_H
#define TLS_TEST_UTIL_H

#include "httpmanager_tls.h"
#include "httptrans/http_helpers.h"
#include "peers.h"
#include "yom_cfg.h"
#include "yom_commonlib.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

class TlsLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = std::make_unique<yom_test::TempDir>("yomtls");
        m_log = m_dir->file("support.txt");
        ASSERT_EQ(0, UpdateLogConfig("support", m_log.c_str(), 1, 3));
        YomClearGlobalCfg(CFG_ID_IGNORE_REVOCATION);
    }

    void TearDown() override
    {
        (void)UpdateLogConfig("support", "", 1, 3);
        // TLS_TEST_KEEP_LOG=1 shows each case's log when chasing a failure
        if (getenv("TLS_TEST_KEEP_LOG") != NULL) {
            fprintf(stderr, "%s", Log().c_str());
        }
        YomClearGlobalCfg(CFG_ID_IGNORE_REVOCATION);
        HTTP_SetSystemVerify(0);
    }

    std::string Log() const { return yom_test::readFile(m_log); }
    bool LogHas(const std::string &text) const { return Log().find(text) != std::string::npos; }

    std::unique_ptr<yom_test::TempDir> m_dir;
    std::string m_log;
};

/* Common names of the certificates in a context's store. */
inline std::multiset<std::string> StoreNames(SSL_CTX *pstCtx)
{
    std::multiset<std::string> names;
    STACK_OF(X509_OBJECT) *pstObjs = X509_STORE_get0_objects(SSL_CTX_get_cert_store(pstCtx));
    for (int i = 0; i < sk_X509_OBJECT_num(pstObjs); i++) {
        X509 *pstCert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(pstObjs, i));
        if (pstCert == NULL) {
            continue;
        }
        char acName[256] = {0};
        X509_NAME_get_text_by_NID(X509_get_subject_name(pstCert), NID_commonName, acName, sizeof(acName));
        names.insert(acName);
    }
    return names;
}

struct SslCtxHolder {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    ~SslCtxHolder() { SSL_CTX_free(ctx); }
};

inline const char *kRootCn = "yom test root CA";
inline const char *kIntermediateCn = "yom test intermediate CA";
inline const char *kClientCaCn = "yom test client CA";

/* The engine started with a few blocks; stopped after each test. */
class TlsEngineTest : public TlsLogTest {
protected:
    void SetUp() override
    {
        TlsLogTest::SetUp();
        ASSERT_EQ(HTTP_OK, HTTP_ManagerInit(4));
    }

    void TearDown() override
    {
        (void)HTTP_ManagerUnInit();
        TlsLogTest::TearDown();
    }

    uint32_t Alloc()
    {
        uint32_t uiHandle = 0;
        EXPECT_EQ(HTTP_OK, HTTP_AllocSessionCB(NULL, 30, 10, 0, 0, &uiHandle));
        return uiHandle;
    }

    static HttpSessionCB *Block(uint32_t uiHandle)
    {
        HttpSessionLock stLock;
        HttpSessionCB *pstCB = NULL;
        EXPECT_EQ(HTTP_OK, http_GetAllocatedSessionCB(uiHandle, &pstCB));
        return pstCB;
    }

    /* A handle with the given mode and TLS block. */
    uint32_t TlsHandle(uint32_t uiMode, const tagHTTP_S_HANDLE_TLS &stTls)
    {
        uint32_t uiHandle = Alloc();
        EXPECT_EQ(HTTP_OK, HTTP_SessionCBDupTLS(uiHandle, uiMode, &stTls));
        return uiHandle;
    }

    struct Outcome {
        uint32_t uiResult;  // 0, the TLS set-up's refusal, or 100 + libcurl's code
        long lStatus;
    };

    /* One GET of the block: TLS set-up under the mutex, the transfer
     * outside it, like the engine's request execution. */
    static Outcome Get(uint32_t uiHandle, const std::string &url, const char *pcCrlFile = NULL)
    {
        CURL *pstCurl = NULL;
        {
            HttpSessionLock stLock;
            HttpSessionCB *pstCB = NULL;
            EXPECT_EQ(HTTP_OK, http_GetAllocatedSessionCB(uiHandle, &pstCB));
            if (pstCB == NULL) {
                return {HTTP_ERR_FAILED, 0};
            }
            uint32_t uiRet = http_SetCurlTlsInfo(pstCB);
            if (uiRet != HTTP_OK) {
                return {uiRet, 0};
            }
            pstCurl = pstCB->pEasyCurl;
            curl_easy_setopt(pstCurl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(pstCurl, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
            curl_easy_setopt(pstCurl, CURLOPT_ACCEPT_ENCODING, "identity");
            curl_easy_setopt(pstCurl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(pstCurl, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(pstCurl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(pstCurl, CURLOPT_TIMEOUT, 30L);
            curl_easy_setopt(pstCurl, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(pstCurl, CURLOPT_WRITEFUNCTION, +[](char *, size_t s, size_t n, void *) { return s * n; });
            if (pcCrlFile != NULL) {
                curl_easy_setopt(pstCurl, CURLOPT_CRLFILE, pcCrlFile);
            }
        }
        CURLcode enRes = curl_easy_perform(pstCurl);
        long lStatus = 0;
        curl_easy_getinfo(pstCurl, CURLINFO_RESPONSE_CODE, &lStatus);
        return {enRes == CURLE_OK ? HTTP_OK : HTTP_ERR_CURL_BASE + (uint32_t)enRes, lStatus};
    }
};

/* The block points into caPath, which must outlive it. */
inline tagHTTP_S_HANDLE_TLS CaTls(const std::string &caPath)
{
    tagHTTP_S_HANDLE_TLS stTls = {};
    stTls.pcCaPath = caPath.c_str();
    stTls.uiVerifyHostMode = 1;
    return stTls;
}

#endif /* TLS_TEST_UTIL_H */
