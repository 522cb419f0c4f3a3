/* TLS set-up of the session blocks, CA loading, certificate verification and
 * the trusted CA table. */
#include "httpmanager_tls.h"

#include "http_tls_crt_cert.h"
#include "httpcommon.h"
#include "httpglobals.h"
#include "yom_cfg.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

// Keeps the TLS settings of each session block, turns them into libcurl options before a transfer,
// and supplies the OpenSSL callbacks that load CA files and judge certificates. The two setters
// copy texts into the block under the session lock; http_SetCurlTlsInfo later reads them and picks
// the options by mode. While a connection is being made, libcurl calls back with the block as user
// data, so its texts must stay in place until then. The CRL step and the end of a transfer share
// two maps under g_crlCheckUrlMutex, through which a registered host drops out of CRL checking
// after one completed handshake. The trusted CA table and the helpers at the end stand apart from
// this path.
std::atomic<uint32_t> g_use_systemCAs{0};

/* Log under a given function name (several steps log as their callee). */
#define HTTP_LOG_AS(func, level, fmt, ...) \
    DoLog("support", (level), 0, (func), __FILE__, __LINE__, fmt, ##__VA_ARGS__)

namespace {

// Verification errors that OpenSSL_client_verify_callback resets to X509_V_OK while the setting
// CFG_ID_IGNORE_REVOCATION is 1. With another value the list is not consulted.
const int32_t kForgivenUnderSetting36[] = {
    X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED, X509_V_ERR_CRL_NOT_YET_VALID,
    X509_V_ERR_CRL_HAS_EXPIRED, X509_V_ERR_CERT_REVOKED};

// Blocks whose set-up handed the CRL file to a registered host not checked
// yet -> that host; under g_crlCheckUrlMutex. An entry lives from the CRL
// step to the end of the block's perform (or its next set-up).
std::map<const void *, std::string> g_crlPendingCheck;

// Printed in the certificate log line where a serial number or common name cannot be obtained.
const char kEmptyField[] = "#Empty#";
const uint32_t kCertInfoLen = 1024;
const int kCommonNameLen = 512;

// Reports a refused option and lets the set-up go on. The logged number is the libcurl code plus
// 100, so CURLE_OUT_OF_MEMORY (27) appears as 127.
void http_LogSetoptFail(const char *pcFunc, const char *pcLabel, CURLcode enRes)
{
    if (enRes != CURLE_OK) {
        HTTP_LOG_AS(pcFunc, 0, "%s, error code: %d", pcLabel, (int)enRes + 100);
    }
}

/* 1 when the name ends with the whole suffix (a shorter name never does). */
uint32_t http_CaNameEndsWith(const char *pcName, const char *pcSuffix)
{
    size_t ulName = strlen(pcName);
    size_t ulSuffix = strlen(pcSuffix);
    if (ulName < ulSuffix) {
        return 0;
    }
    // Compares the tail alone: for "ca.pem" (6) and ".pem" (4) it starts at offset 2. The length
    // test above keeps this offset from going below zero.
    return (memcmp(pcName + ulName - ulSuffix, pcSuffix, ulSuffix) == 0) ? 1u : 0u;
}

/* Steps of loading one CA file; pcLogName is the function name the lines
 * carry. */
uint32_t http_AddOneCaFile(SSL_CTX *pstCtx, const char *pcPath, const char *pcLogName)
{
    if (pstCtx == NULL || pcPath == NULL || pcPath[0] == '\0') {
        HTTP_LOG_AS(pcLogName, 0, "para err");
        return 1;
    }
    X509_STORE *pstStore = SSL_CTX_get_cert_store(pstCtx);
    if (pstStore == NULL) {
        HTTP_LOG_AS(pcLogName, 0, "store null err");
        return 1;
    }
    BIO *pstBio = BIO_new_file(pcPath, "r");
    if (pstBio == NULL) {
        HTTP_LOG_AS(pcLogName, 0, "read cert file error");
        ERR_clear_error();
        return 1;
    }
    // Reads the first certificate of the file; further ones in a bundle are not added. The two
    // NULL arguments after the output pointer mean no password callback and no password.
    X509 *pstCert = PEM_read_bio_X509(pstBio, NULL, NULL, NULL);
    BIO_free(pstBio);
    (void)KWOS_Chmod(pcPath, 0);
    uint32_t uiRet = 0;
    if (pstCert == NULL || X509_STORE_add_cert(pstStore, pstCert) != 1) {
        HTTP_LOG_AS(pcLogName, 0, "add ca failed!");
        uiRet = 1;
    }
    // The store takes its own reference when the add succeeds, so this one is released on both
    // outcomes. X509_free accepts NULL, which covers the failed read.
    X509_free(pstCert);
    // a failed read or add leaves its reason in this thread's queue, where
    // the handshake would later take it for its own
    ERR_clear_error();
    return uiRet;
}

// Two NULLs count as the same text, but NULL and "" differ: a field that goes from unset to empty
// is a change.
bool http_SameText(const char *pcOld, const char *pcNew)
{
    if (pcOld == NULL || pcNew == NULL) {
        return pcOld == pcNew;
    }
    return strcmp(pcOld, pcNew) == 0;
}

/* Scope of a TLS setter: takes the block's TLS settings out (moved, not
 * copied) and, when the setter is done however it ends, compares the new
 * ones with them. A change on a block that has transferred asks the next
 * set-up for a new easy handle, so that no connection or TLS session made
 * under the old settings serves the next transfer. */
class HttpTlsChange {
public:
    // Must be created while the session lock is held and before the setter writes a field, since
    // the values saved here are what the destructor compares against. The text fields are NULL
    // afterwards, so a setter that fails part-way leaves what it had copied so far, not the old
    // texts.
    explicit HttpTlsChange(HttpSessionCB *pstCB)
        : m_pstCB(pstCB),
          m_uiMode(pstCB->uiTlsMode),
          m_bSystemVerify(pstCB->bSystemVerify),
          m_bSkipCrl(pstCB->bSkipCrl),
          m_uiVerifyHostMode(pstCB->uiVerifyHostMode)
    {
        char **appcFields[kTextNum] = {};
        Fields(appcFields);
        for (uint32_t i = 0; i < kTextNum; i++) {
            m_apcOld[i] = *appcFields[i];
            *appcFields[i] = NULL;
        }
    }
    // Runs after the setter's return value is settled, on early returns as well. Because the
    // setters declare the lock before this object, it is destroyed first and the block is still
    // locked here.
    ~HttpTlsChange()
    {
        char **appcFields[kTextNum] = {};
        Fields(appcFields);
        bool bSame = m_uiMode == m_pstCB->uiTlsMode && m_bSystemVerify == m_pstCB->bSystemVerify &&
                     m_bSkipCrl == m_pstCB->bSkipCrl && m_uiVerifyHostMode == m_pstCB->uiVerifyHostMode;
        for (uint32_t i = 0; i < kTextNum; i++) {
            // Compares contents, not pointers: the setter has made fresh copies, so setting
            // identical values again does not cost the block its connection.
            bSame = bSame && http_SameText(m_apcOld[i], *appcFields[i]);
        }
        // A block that has not transferred yet has no connection made under the old settings, so
        // it keeps its easy handle.
        if (!bSame && m_pstCB->bTransferred != 0) {
            m_pstCB->bTlsRenew = 1;
            HTTP_LOG(2, "tls settings changed after a transfer, next one on a new connection, handle=%u",
                     m_pstCB->uiHandle);
        }
        // Frees indexes 0 to 6; index 7, the key password, goes through the wiping function below.
        for (uint32_t i = 0; i + 1 < kTextNum; i++) {
            free(m_apcOld[i]);
        }
        http_WipeAndFreeText(m_apcOld[kTextNum - 1]);
    }
    // A copy would hold the same old pointers and free them a second time.
    HttpTlsChange(const HttpTlsChange &) = delete;
    HttpTlsChange &operator=(const HttpTlsChange &) = delete;

private:
    static const uint32_t kTextNum = 8;
    // the key password last: it is wiped
    void Fields(char **appcFields[kTextNum]) const
    {
        // The order matters in the last place: the destructor wipes index kTextNum - 1, so
        // pcKeyPwd must stay at the end. A new text field needs an entry here and a higher
        // kTextNum to be released and compared.
        char **appcAll[kTextNum] = {&m_pstCB->pcCaPath,  &m_pstCB->pcClientCert, &m_pstCB->pcCertType,
                                    &m_pstCB->pcClientKey, &m_pstCB->pcKeyType,  &m_pstCB->pcCipherList,
                                    &m_pstCB->pcSigalgs, &m_pstCB->pcKeyPwd};
        for (uint32_t i = 0; i < kTextNum; i++) {
            appcFields[i] = appcAll[i];
        }
    }
    HttpSessionCB *m_pstCB;
    uint32_t m_uiMode;
    uint32_t m_bSystemVerify;
    uint32_t m_bSkipCrl;
    uint32_t m_uiVerifyHostMode;
    char *m_apcOld[kTextNum] = {};
};

/* A new easy handle with every option set so far; the old one goes with its
 * connections and TLS sessions. 0; 201. */
uint32_t http_RenewEasyHandle(HttpSessionCB *pstCB)
{
    // The copy is made before the old handle is touched. If it fails, the block keeps its handle
    // and bTlsRenew stays set, so the next set-up tries again.
    CURL *pstNew = curl_easy_duphandle(pstCB->pEasyCurl);
    if (pstNew == NULL) {
        HTTP_LOG(0, "new easy handle for changed tls settings failed, handle=%u", pstCB->uiHandle);
        return HTTP_ERR_EASY_INIT;
    }
    curl_easy_cleanup(pstCB->pEasyCurl);
    // The handle's address changes here, so a CURL pointer read from the block earlier is dead
    // after this call.
    pstCB->pEasyCurl = pstNew;
    pstCB->bTlsRenew = 0;
    return HTTP_OK;
}

/* Copies a text into a block field; 0 or 7. */
uint32_t http_DupTlsText(char **ppcField, const char *pcText)
{
    *ppcField = HTTP_strdup(pcText);
    // The previous pointer in the field has been overwritten without being freed. Callers rely on
    // HttpTlsChange having taken it out beforehand.
    if (*ppcField == NULL) {
        HTTP_LOG(0, "HTTP_strdup fail !");
        return HTTP_ERR_MEMORY;
    }
    return HTTP_OK;
}

// Checks and copies what the mode needs: a CA path for the verifying modes, certificate and key
// with their types for the client modes, both for HTTP_TLS_MODE_VERIFY_CLIENT. For other modes
// nothing is read, so pstTls may be NULL there. On failure, texts already copied stay in the block
// and belong to it.
uint32_t http_DupTlsPaths(HttpSessionCB *pstCB, uint32_t uiTlsMode, const tagHTTP_S_HANDLE_TLS *pstTls)
{
    const char *pcFunc = "HTTP_SessionCBDupTLS";
    if (uiTlsMode == HTTP_TLS_MODE_VERIFY || uiTlsMode == HTTP_TLS_MODE_VERIFY_CLIENT) {
        if (pstTls == NULL || HTTP_FileExists(pstTls->pcCaPath) == 0) {
            HTTP_LOG_AS(pcFunc, 0, "cacert path invalid !");
            return HTTP_ERR_PARAM;
        }
        // A copy is kept because the path is read again when a connection is made, long after the
        // caller's structure may be gone.
        if (http_DupTlsText(&pstCB->pcCaPath, pstTls->pcCaPath) != HTTP_OK) {
            return HTTP_ERR_MEMORY;
        }
    }
    if (uiTlsMode == HTTP_TLS_MODE_CLIENT || uiTlsMode == HTTP_TLS_MODE_VERIFY_CLIENT) {
        if (pstTls == NULL || HTTP_FileExists(pstTls->pcClientCert) == 0 || pstTls->pcCertType == NULL) {
            HTTP_LOG_AS(pcFunc, 0, "client cert invalid !");
            return HTTP_ERR_PARAM;
        }
        if (HTTP_FileExists(pstTls->pcClientKey) == 0 || pstTls->pcKeyType == NULL) {
            HTTP_LOG_AS(pcFunc, 0, "client key invalid !");
            return HTTP_ERR_PARAM;
        }
        if (http_DupTlsText(&pstCB->pcClientCert, pstTls->pcClientCert) != HTTP_OK ||
            http_DupTlsText(&pstCB->pcCertType, pstTls->pcCertType) != HTTP_OK ||
            http_DupTlsText(&pstCB->pcClientKey, pstTls->pcClientKey) != HTTP_OK ||
            http_DupTlsText(&pstCB->pcKeyType, pstTls->pcKeyType) != HTTP_OK) {
            return HTTP_ERR_MEMORY;
        }
        // The password is optional: a key without one is accepted, and pcKeyPwd stays NULL.
        if (pstTls->pcKeyPwd != NULL && http_DupTlsText(&pstCB->pcKeyPwd, pstTls->pcKeyPwd) != HTTP_OK) {
            return HTTP_ERR_MEMORY;
        }
    }
    return HTTP_OK;
}

}  // namespace

/* ---- per-block settings ---- */

uint32_t HTTP_SessionCBDupTLS(uint32_t uiHandle, uint32_t uiTlsMode, const tagHTTP_S_HANDLE_TLS *pstTls)
{
    HTTP_LOG_ENTER();
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = NULL;
    uint32_t uiRet = http_GetSettableSessionCB(uiHandle, &pstCB);  // the TLS callbacks read these texts
    if (uiRet != HTTP_OK) {
        HTTP_LOG_LEAVE();
        return uiRet;
    }
    // a second call replaces the first one's settings instead of leaking them
    HttpTlsChange stChange(pstCB);
    // Undoes an earlier HTTP_SessionCBDupSystemTLS, which would otherwise keep http_SetCurlTlsInfo
    // from loading the CA path given here.
    pstCB->bSystemVerify = 0;

    // Plain verification under the global flag uses libcurl's CA settings, so no path is asked for
    // and pstTls may be NULL. The flag is read again at set-up: if it has been cleared by then,
    // pcCaPath is still NULL and http_TlsSetCaCertPath returns HTTP_ERR_PARAM.
    // HTTP_TLS_MODE_VERIFY_CLIENT needs its path whatever the flag says.
    if (!(uiTlsMode == HTTP_TLS_MODE_VERIFY && g_use_systemCAs.load() != 0)) {
        uiRet = http_DupTlsPaths(pstCB, uiTlsMode, pstTls);
        if (uiRet != HTTP_OK) {
            HTTP_LOG_LEAVE();
            return uiRet;
        }
    }
    // Set after the paths have passed their checks, so a refused call leaves the former mode in
    // the block.
    pstCB->uiTlsMode = uiTlsMode;
    pstCB->bSkipCrl = (pstTls != NULL) ? pstTls->bSkipCrl : 0;
    // Values other than 1 are stored as 0, so a 2 from the caller becomes 0.
    pstCB->uiVerifyHostMode = (pstTls != NULL && pstTls->uiVerifyHostMode == 1) ? 1u : 0u;
    HTTP_LOG_AS("http_SetTlsVerifyServerMode", 3, "uiVerifyHostMode: %u", pstCB->uiVerifyHostMode);
    if (pstTls != NULL && pstTls->pcCipherList != NULL &&
        http_DupTlsText(&pstCB->pcCipherList, pstTls->pcCipherList) != HTTP_OK) {
        HTTP_LOG_LEAVE();
        return HTTP_ERR_MEMORY;
    }
    // The result of this last copy is the result of the call; http_sigalgs_openssl later hands the
    // list to the SSL_CTX.
    uiRet = http_DupTlsText(&pstCB->pcSigalgs, HTTP_SIGALGS_LIST);
    HTTP_LOG_LEAVE();
    return uiRet;
}

// Selects verification against libcurl's default CA settings. It takes no paths, and any CA,
// client certificate, key or cipher texts of an earlier setter are dropped by HttpTlsChange.
uint32_t HTTP_SessionCBDupSystemTLS(uint32_t uiHandle)
{
    HTTP_LOG_ENTER();
    HttpSessionLock stLock;
    HttpSessionCB *pstCB = NULL;
    uint32_t uiRet = http_GetSettableSessionCB(uiHandle, &pstCB);
    if (uiRet != HTTP_OK) {
        HTTP_LOG_LEAVE();
        return uiRet;
    }
    HttpTlsChange stChange(pstCB);
    pstCB->uiTlsMode = HTTP_TLS_MODE_VERIFY;
    // Keeps http_SetCurlTlsInfo from installing the CA loader and http_TlsSetVerifyServerOpen from
    // running the CRL step.
    pstCB->bSystemVerify = 1;
    pstCB->bSkipCrl = 1;
    pstCB->uiVerifyHostMode = 1;
    uiRet = http_DupTlsText(&pstCB->pcSigalgs, HTTP_SIGALGS_LIST);
    HTTP_LOG_LEAVE();
    return uiRet;
}

// Sets a process-wide flag without the session lock, hence the atomic. Blocks in
// HTTP_TLS_MODE_VERIFY see the new value at their next set-up.
uint32_t HTTP_SetSystemVerify(uint32_t uiFlag)
{
    g_use_systemCAs.store(uiFlag);
    HTTP_LOG(3, "g_use_systemCAs:%u", uiFlag);
    return HTTP_OK;
}

/* ---- set-up of the easy handle ---- */

uint32_t http_TlsSetCaCertPath(HttpSessionCB *pstCB)
{
    // Reached with NULL when the setter failed or skipped the path; the set-up then ends with an
    // error before a transfer can start.
    if (pstCB->pcCaPath == NULL) {
        HTTP_LOG(0, "ca cert path invalid !");
        return HTTP_ERR_PARAM;
    }
    // The callback set next replaces HTTP_Sigalgs_sslctxfun, which http_SetCurlTlsInfo installed a
    // moment before. CAINFO and CAPATH are cleared so that the CA files come from this callback.
    CURL *pstCurl = pstCB->pEasyCurl;
    (void)curl_easy_setopt(pstCurl, CURLOPT_SSL_CTX_DATA, pstCB);
    (void)curl_easy_setopt(pstCurl, CURLOPT_SSL_CTX_FUNCTION, http_sslctxfun_CB);
    (void)curl_easy_setopt(pstCurl, CURLOPT_CAINFO, NULL);
    (void)curl_easy_setopt(pstCurl, CURLOPT_CAPATH, NULL);
    // libcurl would otherwise keep the first connection's store, with the CA
    // files as they were then, for later connections of this handle
    (void)curl_easy_setopt(pstCurl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // nor may a new connection resume a session verified before: libcurl
    // cannot see the CA we load, and a resumed session is not verified again
    (void)curl_easy_setopt(pstCurl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    return HTTP_OK;
}

// Writes both zeros explicitly because an easy handle keeps its options between transfers and may
// still carry the values of a verifying mode. Failures are logged and HTTP_OK is returned
// regardless.
uint32_t http_TlsSetVerifyServerClose(HttpSessionCB *pstCB)
{
    const char *pcFunc = "http_TlsSetVerifyServerClose";
    http_LogSetoptFail(pcFunc, "CURLOPT_SSL_VERIFYPEER  fail!", curl_easy_setopt(pstCB->pEasyCurl, CURLOPT_SSL_VERIFYPEER, 0L));
    http_LogSetoptFail(pcFunc, "CURLOPT_SSL_VERIFYHOST  fail!", curl_easy_setopt(pstCB->pEasyCurl, CURLOPT_SSL_VERIFYHOST, 0L));
    return HTTP_OK;
}

void http_TlsSetVerifyServerOpen(HttpSessionCB *pstCB)
{
    const char *pcFunc = "http_TlsSetVerifyServerOpen";
    http_LogSetoptFail(pcFunc, "CURLOPT_SSL_VERIFYPEER  fail!", curl_easy_setopt(pstCB->pEasyCurl, CURLOPT_SSL_VERIFYPEER, 1L));
    // a verified chain is worth nothing for another host's name
    http_LogSetoptFail(pcFunc, "CURLOPT_SSL_VERIFYHOST  fail!", curl_easy_setopt(pstCB->pEasyCurl, CURLOPT_SSL_VERIFYHOST, 2L));
    // The CRL step belongs to blocks verified against their own CA path or under the global flag;
    // blocks set up by HTTP_SessionCBDupSystemTLS skip it.
    if (pstCB->bSystemVerify == 0) {
        http_SetCurlCrlInfo(pstCB);
    }
}

// Needs all four texts; a missing one stops it before any option is set, so libcurl does not get a
// certificate without its key.
uint32_t http_TlsSetClientCertInfo(HttpSessionCB *pstCB)
{
    const char *pcFunc = "http_TlsSetClientCertInfo";
    if (pstCB->pcClientCert == NULL || pstCB->pcCertType == NULL || pstCB->pcClientKey == NULL ||
        pstCB->pcKeyType == NULL) {
        HTTP_LOG(0, "client cert info invalid !");
        return HTTP_ERR_PARAM;
    }
    CURL *pstCurl = pstCB->pEasyCurl;
    http_LogSetoptFail(pcFunc, "CURLOPT_SSLCERT  fail!", curl_easy_setopt(pstCurl, CURLOPT_SSLCERT, pstCB->pcClientCert));
    http_LogSetoptFail(pcFunc, "CURLOPT_SSLCERTTYPE  fail!", curl_easy_setopt(pstCurl, CURLOPT_SSLCERTTYPE, pstCB->pcCertType));
    http_LogSetoptFail(pcFunc, "CURLOPT_SSLKEY  fail!", curl_easy_setopt(pstCurl, CURLOPT_SSLKEY, pstCB->pcClientKey));
    http_LogSetoptFail(pcFunc, "CURLOPT_SSLKEYTYPE  fail!", curl_easy_setopt(pstCurl, CURLOPT_SSLKEYTYPE, pstCB->pcKeyType));
    if (pstCB->pcKeyPwd != NULL) {
        http_LogSetoptFail(pcFunc, "CURLOPT_PARAM  fail!", curl_easy_setopt(pstCurl, CURLOPT_KEYPASSWD, pstCB->pcKeyPwd));
    }
    return HTTP_OK;
}

// With no list in the block the option is left untouched. The list governs suites up to TLS 1.2;
// TLS 1.3 suites have an option of their own in libcurl.
void http_TlsSetCipherList(HttpSessionCB *pstCB)
{
    HTTP_LOG_ENTER();
    if (pstCB->pcCipherList != NULL) {
        http_LogSetoptFail(__FUNCTION__, "SSL_CIPHER_LIST  fail!",
                           curl_easy_setopt(pstCB->pEasyCurl, CURLOPT_SSL_CIPHER_LIST, pstCB->pcCipherList));
    }
    HTTP_LOG_LEAVE();
}

// Prepares the easy handle for one transfer. The order counts: the stale CRL entry goes first, an
// unsuitable URL is refused before anything is built, and the handle is renewed before options are
// set, so that they land on the handle that will be used.
uint32_t http_SetCurlTlsInfo(HttpSessionCB *pstCB)
{
    HTTP_LOG_ENTER();
    {
        // a CRL check handed to an earlier set-up that never ran is void
        std::lock_guard<std::mutex> stLock(g_crlCheckUrlMutex);
        g_crlPendingCheck.erase(pstCB);
    }
    if (pstCB->bUrlHttps != 0 && pstCB->bUrlSentTls == 0) {
        // libcurl holds it as http: it would go out in clear text
        HTTP_LOG(0, "https url on a handle without tls refused, handle=%u", pstCB->uiHandle);
        HTTP_LOG_LEAVE();
        return HTTP_ERR_PARAM;
    }
    if (pstCB->bTlsRenew != 0) {
        uint32_t uiRenew = http_RenewEasyHandle(pstCB);
        if (uiRenew != HTTP_OK) {
            HTTP_LOG_LEAVE();
            return uiRenew;
        }
    }
    const char *pcFunc = __FUNCTION__;
    // Read after the renewal above, which may have replaced and closed the former handle.
    CURL *pstCurl = pstCB->pEasyCurl;
    uint32_t uiMode = pstCB->uiTlsMode;
    uint32_t uiRet = HTTP_OK;
    // Relies on the four TLS modes having consecutive values. The constant sets an upper limit of
    // TLS 1.2 and leaves the lower limit to libcurl.
    if (uiMode >= HTTP_TLS_MODE_NO_VERIFY && uiMode <= HTTP_TLS_MODE_VERIFY_CLIENT) {
        http_LogSetoptFail(pcFunc, "CURLOPT_SSLVERSION  fail!",
                           curl_easy_setopt(pstCurl, CURLOPT_SSLVERSION, (long)CURL_SSLVERSION_MAX_TLSv1_2));
    }
    // The default callback, which applies the signature algorithms alone. Modes that load the
    // block's own CA files replace it further down, so this must come before the switch.
    http_LogSetoptFail(pcFunc, "CURLOPT_SSL_CTX_FUNCTION  fail!",
                       curl_easy_setopt(pstCurl, CURLOPT_SSL_CTX_FUNCTION, HTTP_Sigalgs_sslctxfun));
    http_LogSetoptFail(pcFunc, "CURLOPT_SSL_CTX_DATA  fail!", curl_easy_setopt(pstCurl, CURLOPT_SSL_CTX_DATA, pstCB));

    switch (uiMode) {
        case HTTP_TLS_MODE_NO_VERIFY:
            (void)http_TlsSetVerifyServerClose(pstCB);
            break;
        case HTTP_TLS_MODE_VERIFY:
            // with system verification libcurl's default CA settings stay
            if (pstCB->bSystemVerify == 0 && g_use_systemCAs.load() == 0) {
                // Must succeed before verification is switched on; without a CA path the set-up
                // ends here and the caller gets the error.
                uiRet = http_TlsSetCaCertPath(pstCB);
                if (uiRet != HTTP_OK) {
                    HTTP_LOG_LEAVE();
                    return uiRet;
                }
            }
            http_TlsSetVerifyServerOpen(pstCB);
            break;
        case HTTP_TLS_MODE_CLIENT:
            (void)http_TlsSetVerifyServerClose(pstCB);
            uiRet = http_TlsSetClientCertInfo(pstCB);
            break;
        // Unlike HTTP_TLS_MODE_VERIFY, this case does not look at g_use_systemCAs, which matches
        // the setter demanding a CA path for it.
        case HTTP_TLS_MODE_VERIFY_CLIENT:
            if (pstCB->bSystemVerify == 0) {
                uiRet = http_TlsSetCaCertPath(pstCB);
                if (uiRet != HTTP_OK) {
                    HTTP_LOG_LEAVE();
                    return uiRet;
                }
            }
            http_TlsSetVerifyServerOpen(pstCB);
            uiRet = http_TlsSetClientCertInfo(pstCB);
            break;
        // Modes outside the four leave the verification options as they are on the handle.
        default:
            HTTP_LOG(2, "tls close !");
            break;
    }
    // Also runs when the client certificate step failed; uiRet still carries that failure to the
    // caller.
    http_TlsSetCipherList(pstCB);
    HTTP_LOG_LEAVE();
    return uiRet;
}

/* ---- CRL step and the hosts checked once ---- */

namespace {

// Host of a URL or authority, lower case; "" when there is none.
std::string http_CrlHostOf(const char *pcUrl)
{
    std::string strHost = StringHelper::ParseIpAndPort(pcUrl).first;
    // Map keys are compared byte by byte, so "Example.COM" and "example.com" must become one key.
    // Converting A to Z by hand keeps the result independent of the locale.
    for (char &c : strHost) {
        if (c >= 'A' && c <= 'Z') {
            c = (char)(c - 'A' + 'a');
        }
    }
    return strHost;
}

}  // namespace

// To be called when a block's perform has ended, with the handle that ran it. It marks the
// registered host as checked if the transfer completed a handshake; otherwise the host stays
// unchecked and the next set-up hands out the CRL file again.
void http_crl_check_transfer_done(const void *pvBlock, CURL *pstCurl)
{
    std::lock_guard<std::mutex> stLock(g_crlCheckUrlMutex);
    auto itPending = g_crlPendingCheck.find(pvBlock);
    if (itPending == g_crlPendingCheck.end()) {
        return;
    }
    // The name is copied because the erase below destroys the string it came from. The entry goes
    // on either outcome, so it cannot be credited to a later transfer.
    std::string strHost = itPending->second;
    g_crlPendingCheck.erase(itPending);
    // non-zero only when this transfer made a TLS handshake of its own,
    // which the CRL file took part in
    curl_off_t llAppConnect = 0;
    // The time is zero when an existing connection was reused or the handshake did not complete;
    // neither says anything about the CRL.
    if (pstCurl == NULL || curl_easy_getinfo(pstCurl, CURLINFO_APPCONNECT_TIME_T, &llAppConnect) != CURLE_OK ||
        llAppConnect <= 0) {
        return;
    }
    auto it = g_crlCheckUrlMap.find(strHost);
    if (it != g_crlCheckUrlMap.end()) {
        it->second = true;
    }
}

// Registers a host whose CRL check is needed once. Registering it again changes nothing, so a host
// already marked true is not checked anew.
void HTTP_AddCrlCheckUrl(const char *pcUrl)
{
    if (pcUrl == NULL || pcUrl[0] == '\0') {
        return;
    }
    std::string strHost = http_CrlHostOf(pcUrl);
    if (strHost.empty()) {
        return;
    }
    std::lock_guard<std::mutex> stLock(g_crlCheckUrlMutex);
    if (g_crlCheckUrlMap.find(strHost) != g_crlCheckUrlMap.end()) {
        return;
    }
    HTTP_LOG(2, "add crl check url[%s]", strHost.c_str());
    // False means not checked yet; http_crl_check_transfer_done turns it to true.
    g_crlCheckUrlMap.emplace(strHost, false);
}

// Decides whether this transfer gets the CRL file. A host that is not registered gets it each
// time, a registered one until a handshake has been completed with it, and after that no longer.
// When the file cannot be provided, the transfer goes on without a CRL.
void http_SetCurlCrlInfo(HttpSessionCB *pstCB)
{
    const char *pcFunc = __FUNCTION__;
    // a reused easy handle keeps the last request's CRL file otherwise
    (void)curl_easy_setopt(pstCB->pEasyCurl, CURLOPT_CRLFILE, NULL);
    {
        std::lock_guard<std::mutex> stLock(g_crlCheckUrlMutex);
        g_crlPendingCheck.erase(pstCB);
    }
    // Tested after the clearing above, so that a block switched to skipping does not keep the file
    // or pending entry of its previous request.
    if (pstCB->bSkipCrl != 0) {
        return;
    }
    if (http_update_crl_pem_file() != 0) {
        return;
    }
    if (http_is_pem_chain_valid() == 0) {
        HTTP_LOG(3, "Leave...");
        return;
    }
    // The request's own host as the URL was set; libcurl's effective URL is
    // still the previous request's before this transfer runs.
    const char *pcAuthority = (pstCB->pcHostStr != NULL && pstCB->pcHostStr[0] != '\0') ? pstCB->pcHostStr
                                                                                           : pstCB->pcHost;
    std::string strHost = (pcAuthority != NULL) ? http_CrlHostOf(pcAuthority) : std::string();
    // Without a host there is nothing to look up, and the CRL file is set as for an unregistered
    // host.
    if (!strHost.empty()) {
        std::lock_guard<std::mutex> stLock(g_crlCheckUrlMutex);
        auto it = g_crlCheckUrlMap.find(strHost);
        if (it != g_crlCheckUrlMap.end()) {
            if (it->second) {
                HTTP_LOG(2, "crl already check.");
                return;
            }
            // marked once the transfer has made its handshake
            g_crlPendingCheck[pstCB] = strHost;
        }
    }
    // A local buffer is enough, because libcurl copies string options when they are set.
    char acChain[HTTP_CRL_DIR_LEN] = {0};
    http_get_crl_pem_abs_path(acChain, sizeof(acChain));
    HTTP_LOG(2, "curl add crl check");
    http_LogSetoptFail(pcFunc, "CURLOPT_CRLFILE  fail!", curl_easy_setopt(pstCB->pEasyCurl, CURLOPT_CRLFILE, acChain));
}

/* ---- SSL_CTX callbacks ---- */

int http_sigalgs_openssl(const HttpSessionCB *pstCB, SSL_CTX *pstCtx)
{
    if (pstCB == NULL || pstCtx == NULL) {
        HTTP_LOG(0, "http_sigalgs_openssl param is null");
        return 0;
    }
    if (pstCB->pcSigalgs == NULL || pstCB->pcSigalgs[0] == '\0') {
        return 0;
    }
    // OpenSSL returns 1 when it accepts the list and 0 when it cannot parse it. The same 0 is
    // returned above when the block has no list.
    int iRet = (int)SSL_CTX_set1_sigalgs_list(pstCtx, pstCB->pcSigalgs);
    if (iRet != 1) {
        HTTP_LOG(0, "result: %d", iRet);
        // Errors left in this thread's queue could be taken for a failure of the handshake that
        // follows.
        ERR_clear_error();
    }
    return iRet;
}

// Returns CURLE_OK on all paths: if the list is missing or refused, the connection goes on with
// the signature algorithms the SSL_CTX already has.
CURLcode HTTP_Sigalgs_sslctxfun(CURL *pstCurl, void *pvSslCtx, void *pvSessionCB)
{
    if (pstCurl == NULL || pvSslCtx == NULL || pvSessionCB == NULL) {
        HTTP_LOG(0, "HTTP_iOS_sslctxfun: para err");
        return CURLE_OK;
    }
    (void)http_sigalgs_openssl(static_cast<const HttpSessionCB *>(pvSessionCB), static_cast<SSL_CTX *>(pvSslCtx));
    return CURLE_OK;
}

// Runs while libcurl builds the SSL_CTX of a new connection. In contrast to
// HTTP_Sigalgs_sslctxfun, a missing argument or CA path ends the connection attempt, since there
// would be no CA to verify against.
CURLcode http_sslctxfun_CB(CURL *pstCurl, void *pvSslCtx, void *pvSessionCB)
{
    HTTP_LOG_ENTER();
    if (pstCurl == NULL || pvSslCtx == NULL || pvSessionCB == NULL) {
        HTTP_LOG(0, "curl param is null");
        return CURLE_PEER_FAILED_VERIFICATION;
    }
    SSL_CTX *pstCtx = static_cast<SSL_CTX *>(pvSslCtx);
    const HttpSessionCB *pstCB = static_cast<const HttpSessionCB *>(pvSessionCB);
    // Requires peer verification on this context and routes each certificate's result through
    // OpenSSL_client_verify_callback, which may override it.
    SSL_CTX_set_verify(pstCtx, SSL_VERIFY_PEER, OpenSSL_client_verify_callback);
    const char *pcFileName = pstCB->pcCaPath;
    if (pcFileName == NULL) {
        HTTP_LOG(0, "pcFileName is null");
        return CURLE_PEER_FAILED_VERIFICATION;
    }
    uint32_t uiRet;
    // The text of the path decides, without a look at the file system: "/data/ca.pem" goes to the
    // file loader, "/data/certs" to the directory loader.
    if (KWOS_StrStr(pcFileName, ".pem") != NULL || KWOS_StrStr(pcFileName, ".PEM") != NULL) {
        uiRet = http_AddCertToSslctxByFile(pstCtx, pcFileName);
    } else {
        uiRet = http_AddCertToSslctxByDir(pstCtx, pcFileName);
    }
    // the loader's 1 is handed on as libcurl code 1: the caller sees 101
    return (uiRet == 0) ? CURLE_OK : CURLE_UNSUPPORTED_PROTOCOL;
}

uint32_t http_AddCertToSslctxByFile(SSL_CTX *pstCtx, const char *pcPath)
{
    return http_AddOneCaFile(pstCtx, pcPath, __FUNCTION__);
}

// Adds each file of the directory whose name ends in .pem or .PEM. It returns 1 for a bad argument
// or a directory that cannot be opened; entries that fail are logged and passed over, so 0 does
// not promise that a CA was added.
uint32_t http_AddCertToSslctxByDir(SSL_CTX *pstCtx, const char *pcDir)
{
    if (pstCtx == NULL || pcDir == NULL || pcDir[0] == '\0') {
        HTTP_LOG(0, "para err");
        return 1;
    }
    KWOS_DIR_S *pstDir = KWOS_OpenDir(pcDir);
    if (pstDir == NULL) {
        HTTP_LOG(0, "KWOS_OpenDir error");
        return 1;
    }
    // Not zero, as the empty string was refused above, so reading the last character stays inside
    // the text.
    size_t ulDirLen = strlen(pcDir);
    // '/' joins directory and name; a directory ending with one is not doubled
    const char *pcSep = (pcDir[ulDirLen - 1] == '/') ? "" : "/";
    uint32_t uiSecErr = 0;
    KWOS_DIRENT_S stEntry;
    KWOS_DIRENT_S *pstEntry = NULL;
    while (KWOS_ReadDir_S(pstDir, &stEntry, &pstEntry) == 0 && pstEntry != NULL) {
        const char *pcName = pstEntry->d_name;
        // Tests the ending, so "ca.pem.bak" is skipped, as are "." and "..". Mixed case such as
        // ".Pem" does not match.
        if (http_CaNameEndsWith(pcName, ".pem") == 0 && http_CaNameEndsWith(pcName, ".PEM") == 0) {
            continue;
        }
        char acPath[HTTP_CA_DIR_PATH_LEN] = {0};
        uint32_t uiEntryErr = (uint32_t)strcpy_s(acPath, sizeof(acPath), pcDir);
        // a failed copy leaves acPath empty: "/" + name would be trusted
        uiEntryErr += (uiEntryErr == 0) ? (uint32_t)strcat_s(acPath, sizeof(acPath), pcSep) : 0u;
        uiEntryErr += (uiEntryErr == 0) ? (uint32_t)strcat_s(acPath, sizeof(acPath), pcName) : 0u;
        if (uiEntryErr != 0) {
            // Kept apart from the loop's own flow: the sum feeds one closing log line and does not
            // alter the return value.
            uiSecErr += uiEntryErr;
            HTTP_LOG(0, "ca path too long, entry skipped");
            continue;
        }
        // A broken file must not keep the remaining CAs from being loaded, so the loop continues.
        // The path buffer is local to each round and starts empty.
        if (http_AddOneCaFile(pstCtx, acPath, "http_AddCertToSslctxByFile") != 0) {
            HTTP_LOG(0, "add file cert failed:%s", acPath);
        }
    }
    (void)KWOS_CloseDir(pstDir);
    if (uiSecErr != 0) {
        HTTP_LOG(0, "secure func return err:%u", uiSecErr);
    }
    return 0;
}

// Called by OpenSSL for each certificate result; 1 continues the chain, 0 ends the handshake.
// Forgiving works by resetting the stored error, which is read again further down. An expired
// certificate (error 10) thus passes when the setting is 1, because its error is then X509_V_OK,
// and is logged and refused when it is 0.
int OpenSSL_client_verify_callback(int iPreverifyOk, X509_STORE_CTX *pstStoreCtx)
{
    int iErr = X509_STORE_CTX_get_error(pstStoreCtx);
    // These two are forgiven whatever the setting. With CRL checking on, a certificate whose
    // issuer has no CRL in the file reports the first, which would otherwise end the connection.
    if (iErr == X509_V_ERR_UNABLE_TO_GET_CRL || iErr == X509_V_ERR_CRL_HAS_EXPIRED) {
        X509_STORE_CTX_set_error(pstStoreCtx, X509_V_OK);
        HTTP_LOG(1, "SSL warn preverify_ok = %d, err = %d", iPreverifyOk, iErr);
    }
    if (YomGetGlobalInt32CfgWithDefVal(CFG_ID_IGNORE_REVOCATION, 0) == 1) {
        for (int32_t iForgiven : kForgivenUnderSetting36) {
            if (iErr == iForgiven) {
                X509_STORE_CTX_set_error(pstStoreCtx, X509_V_OK);
                HTTP_LOG(1, "SSL warn preverify_ok = %d, err = %d", iPreverifyOk, iErr);
                break;
            }
        }
    }
    if (iPreverifyOk != 0) {
        return 1;
    }
    // The second read is needed: iErr still holds the error from before the resets above.
    iErr = X509_STORE_CTX_get_error(pstStoreCtx);
    if (iErr == X509_V_OK) {
        return 1;
    }
    // The literal 0 stands for preverify_ok, which is known to be 0 at this point.
    HTTP_LOG(0, "SSL error: %s (preverify_ok=%d;err=%d;depth=%d)\n", X509_verify_cert_error_string(iErr), 0, iErr,
             X509_STORE_CTX_get_error_depth(pstStoreCtx));
    printfCertInfo(pstStoreCtx);
    return 0;
}

void printfCertInfo(X509_STORE_CTX *pstStoreCtx)
{
    if (pstStoreCtx == NULL) {
        return;
    }
    // The certificate still belongs to the store context and must not be freed here.
    X509 *pstCert = X509_STORE_CTX_get_current_cert(pstStoreCtx);
    if (pstCert == NULL) {
        HTTP_LOG(0, "X509_STORE_CTX_get_current_cert error.");
        return;
    }
    // Starts as an empty string because all parts are appended with strcat_s. A finished line
    // looks like "Serial=0A, Issuer=Root, Subject=#Empty#".
    char acInfo[kCertInfoLen] = {0};
    uint32_t uiSecErr = 0;

    uiSecErr += (uint32_t)strcat_s(acInfo, sizeof(acInfo), "Serial=");
    char *pcSerial = NULL;
    BIGNUM *pstBn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(pstCert), NULL);
    if (pstBn != NULL) {
        // The hex text is allocated by OpenSSL and has to go back through OPENSSL_free, which
        // accepts NULL if the conversion failed.
        pcSerial = BN_bn2hex(pstBn);
        BN_free(pstBn);
    }
    uiSecErr += (uint32_t)strcat_s(acInfo, sizeof(acInfo), (pcSerial != NULL) ? pcSerial : kEmptyField);
    OPENSSL_free(pcSerial);

    char acName[kCommonNameLen] = {0};
    uiSecErr += (uint32_t)strcat_s(acInfo, sizeof(acInfo), ", Issuer=");
    // Gives -1 when the name has no common name, and the placeholder is printed. Longer names are
    // cut to the buffer.
    int iLen = X509_NAME_get_text_by_NID(X509_get_issuer_name(pstCert), NID_commonName, acName, sizeof(acName));
    uiSecErr += (uint32_t)strcat_s(acInfo, sizeof(acInfo), (iLen > 0) ? acName : kEmptyField);

    acName[0] = '\0';
    uiSecErr += (uint32_t)strcat_s(acInfo, sizeof(acInfo), ", Subject=");
    iLen = X509_NAME_get_text_by_NID(X509_get_subject_name(pstCert), NID_commonName, acName, sizeof(acName));
    uiSecErr += (uint32_t)strcat_s(acInfo, sizeof(acInfo), (iLen > 0) ? acName : kEmptyField);

    HTTP_LOG(0, "%s", acInfo);
    if (uiSecErr != 0) {
        HTTP_LOG(0, "secure func return err:%u", uiSecErr);
    }
}

/* ---- trusted CA table ---- */

CASession *HTTP_CreateCASession(const char *pcCA, uint32_t uiLen)
{
    // Returns a node holding its own terminated copy of the text, or NULL with nothing left
    // allocated. The caller owns it until it is passed to HTTP_AddCASession. calloc leaves both
    // links NULL.
    HTTP_LOG(3, "CreateCASession");
    CASession *pstNode = static_cast<CASession *>(calloc(1, sizeof(CASession)));
    if (pstNode == NULL) {
        HTTP_LOG(0, "mallpc pstCASession Fail!");
        return NULL;
    }
    // Widened before adding 1, so that the sum is not formed in 32 bits, where the largest length
    // would wrap to 0.
    pstNode->pucCA = static_cast<char *>(malloc((size_t)uiLen + 1));
    if (pstNode->pucCA == NULL) {
        HTTP_LOG(0, "mallpc pucCA Fail!");
        free(pstNode);
        return NULL;
    }
    memcpy(pstNode->pucCA, pcCA, uiLen);
    pstNode->pucCA[uiLen] = '\0';
    pstNode->uiCALen = uiLen;
    return pstNode;
}

// Takes over the node on all paths: it is either linked or freed, so the caller must not use the
// pointer afterwards. A duplicate is freed and still reported as HTTP_OK.
uint32_t HTTP_AddCASession(CASession *pstNode)
{
    // Comes before the duplicate search, so with a full table even a text already present gets
    // HTTP_ERR_CA_TABLE.
    if (g_stCATable.iCount >= HTTP_CA_TABLE_MAX) {
        HTTP_LOG(0, "Over the range !");
        free(pstNode->pucCA);
        free(pstNode);
        return HTTP_ERR_CA_TABLE;
    }
    for (CASession *pstOld = g_stCATable.pstHead; pstOld != NULL; pstOld = pstOld->pstNext) {
        if (KWOS_StrCmp(pstOld->pucCA, pstNode->pucCA) == 0) {
            HTTP_LOG(0, "Duplicate items");
            free(pstNode->pucCA);
            free(pstNode);
            return HTTP_OK;
        }
    }
    // Inserts at the head, which needs no walk to the end; the former head, if there is one, must
    // get its back link before pstHead moves.
    pstNode->pstPrev = NULL;
    pstNode->pstNext = g_stCATable.pstHead;
    if (g_stCATable.pstHead != NULL) {
        g_stCATable.pstHead->pstPrev = pstNode;
    }
    g_stCATable.pstHead = pstNode;
    g_stCATable.iCount++;
    return HTTP_OK;
}

uint32_t HTTP_SetSystemTrustCAs(const char *const *ppazSystemTrustcas, int32_t iCount)
{
    HTTP_LOG_ENTER();
    if (ppazSystemTrustcas == NULL) {
        HTTP_LOG(0, "ppazSystemTrustcas is NULL !");
        HTTP_LOG_LEAVE();
        return HTTP_ERR_PARAM;
    }
    // A count of zero or less adds nothing and returns HTTP_OK. If a later entry fails, those
    // added before it stay in the table.
    for (int32_t i = 0; i < iCount; i++) {
        size_t ulLen = KWOS_StrLen(ppazSystemTrustcas[i]);
        if (ulLen == 0) {
            continue;
        }
        // Keeps the length within the uint32_t parameter of HTTP_CreateCASession, with room for
        // the terminator.
        if (ulLen > UINT32_MAX - 1) {
            HTTP_LOG(0, "Create CA Session Fail!");
            HTTP_LOG_LEAVE();
            return HTTP_ERR_PARAM;
        }
        CASession *pstNode = HTTP_CreateCASession(ppazSystemTrustcas[i], (uint32_t)ulLen);
        if (pstNode == NULL) {
            HTTP_LOG(0, "Create CA Session Fail!");
            HTTP_LOG_LEAVE();
            return HTTP_ERR_MEMORY;
        }
        if (HTTP_AddCASession(pstNode) != HTTP_OK) {
            HTTP_LOG(0, "Add CA Session Fail!");
            HTTP_LOG_LEAVE();
            return HTTP_ERR_CA_TABLE;
        }
    }
    HTTP_LOG_LEAVE();
    return HTTP_OK;
}

/* ---- helpers the engine's own connections do not use ---- */

uint32_t HTTP_Cert_AddCertToSslctx(SSL_CTX *pstCtx, const char *pcCert, uint32_t uiLen)
{
    // Returns 1 for success and 0 for failure, the reverse of the file and directory loaders
    // above. The upper limit is there because BIO_new_mem_buf takes an int length.
    if (pstCtx == NULL || pcCert == NULL || uiLen == 0 || uiLen > INT32_MAX) {
        HTTP_LOG(0, "HTTP_Cert_AddCertToSslctx: para err");
        return 0;
    }
    X509_STORE *pstStore = SSL_CTX_get_cert_store(pstCtx);
    if (pstStore == NULL) {
        HTTP_LOG(0, "HTTP_Cert_AddCertToSslctx: store null err");
        return 0;
    }
    // d2i_X509 moves the pointer it is given, so it gets a separate one and pcCert still marks the
    // start for the PEM attempt.
    const unsigned char *pucDer = reinterpret_cast<const unsigned char *>(pcCert);
    X509 *pstCert = d2i_X509(NULL, &pucDer, (long)uiLen);
    // DER is tried first, then PEM on the same bytes. The failed DER attempt leaves errors in the
    // queue even if PEM succeeds, which is why the queue is cleared on the success path too.
    if (pstCert == NULL) {
        BIO *pstBio = BIO_new_mem_buf(pcCert, (int)uiLen);
        if (pstBio == NULL) {
            HTTP_LOG_AS("HTTP_Cert_X509_CreateFromBuffer", 0, "HTTP_Cert_X509_CreateFromBuffer: BIO write error!");
        } else {
            pstCert = PEM_read_bio_X509(pstBio, NULL, NULL, NULL);
            BIO_free(pstBio);
            if (pstCert == NULL) {
                HTTP_LOG_AS("HTTP_Cert_X509_CreateFromBuffer", 0,
                            "HTTP_Cert_X509_CreateFromBuffer: not pem or der format!");
            }
        }
        if (pstCert == NULL) {
            HTTP_LOG(0, "HTTP_Cert_AddCertToSslctx: create x509 failed!");
            ERR_clear_error();
            return 0;
        }
    }
    uint32_t uiRet = 1;
    if (X509_STORE_add_cert(pstStore, pstCert) != 1) {
        HTTP_LOG(0, "HTTP_Cert_AddCertToSslctx: add ca failed!");
        uiRet = 0;
    }
    X509_free(pstCert);
    ERR_clear_error();
    return uiRet;
}

void HTTP_Android_AddTrustCAs(SSL_CTX *pstCtx)
{
    if (pstCtx == NULL) {
        HTTP_LOG(0, "HTTP_Android_AddTrustCAs: para err");
        return;
    }
    HTTP_LOG(2, "HTTP_Android_AddTrustCAs: start");
    char **ppcCerts = NULL;
    uint32_t uiCount = 0;
    // On success the array and its strings belong to this function, which frees each string in the
    // loop and the array after it.
    if (HTTP_GetCACerts(&ppcCerts, &uiCount) != HTTP_OK || ppcCerts == NULL) {
        HTTP_LOG(3, "HTTP_Android_AddTrustCAs: add sdk ca certs failed");
        return;
    }
    for (uint32_t i = 0; i < uiCount; i++) {
        // One certificate that cannot be added does not stop the others.
        if (ppcCerts[i] != NULL) {
            (void)HTTP_Cert_AddCertToSslctx(pstCtx, ppcCerts[i], (uint32_t)strlen(ppcCerts[i]));
            free(ppcCerts[i]);
        }
    }
    free(ppcCerts);
    HTTP_LOG(3, "HTTP_Android_AddTrustCAs: add sdk ca certs ok");
}

// Replaces OpenSSL's whole chain verification with pfnVerify, whereas SSL_CTX_set_verify installs
// a callback that is asked about single results. pvArg is passed through to it unchanged.
void HTTP_SetCertVerifyCallback(SSL_CTX *pstCtx, int (*pfnVerify)(X509_STORE_CTX *, void *), void *pvArg)
{
    SSL_CTX_set_cert_verify_callback(pstCtx, pfnVerify, pvArg);
}

// Returns a terminated Base64 text that the caller must free, or NULL on bad input or lack of
// memory. Zero bytes of input give an allocated empty string.
char *http_Base64EncodeAlloc(const unsigned char *pucData, size_t ulLen)
{
    if (pucData == NULL && ulLen > 0) {
        return NULL;
    }
    // Keeps the size computed below, terminator included, from wrapping around SIZE_MAX.
    if (ulLen > (SIZE_MAX / 4) * 3 - 3) {
        return NULL;
    }
    // Four characters for each started group of three bytes: 4 bytes give ((4 + 2) / 3) * 4 = 8.
    size_t ulOut = ((ulLen + 2) / 3) * 4;
    char *pcOut = static_cast<char *>(malloc(ulOut + 1));
    if (pcOut == NULL) {
        return NULL;
    }
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t j = 0;
    for (size_t i = 0; i < ulLen; i += 3) {
        uint32_t uiRest = (uint32_t)(ulLen - i);
        uint32_t uiTriple = (uint32_t)pucData[i] << 16;
        if (uiRest > 1) {
            uiTriple |= (uint32_t)pucData[i + 1] << 8;
        }
        if (uiRest > 2) {
            uiTriple |= pucData[i + 2];
        }
        // The 24 bits are cut into four 6-bit indexes, and '=' fills places without input bytes.
        // "Ma" gives 0x4D6100, indexes 19, 22 and 4, hence "TWE=".
        pcOut[j++] = kAlphabet[(uiTriple >> 18) & 0x3F];
        pcOut[j++] = kAlphabet[(uiTriple >> 12) & 0x3F];
        pcOut[j++] = (uiRest > 1) ? kAlphabet[(uiTriple >> 6) & 0x3F] : '=';
        pcOut[j++] = (uiRest > 2) ? kAlphabet[uiTriple & 0x3F] : '=';
    }
    pcOut[j] = '\0';
    return pcOut;
}

// Widens the value unchanged; no byte order conversion takes place.
uint32_t http_ToUint16(uint16_t usValue)
{
    return usValue;
}

// Gives the kernel's id of the calling thread. The argument is merely tested: NULL yields 0, and
// any other pointer is not read.
unsigned long ssl_threadid_callback(void *pvArg)
{
    if (pvArg == NULL) {
        return 0;
    }
    return (unsigned long)syscall(SYS_gettid);
}
