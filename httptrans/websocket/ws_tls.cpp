/* Trust of the WebSocket TLS contexts and the server-certificate step. */
#include "ws_tls.h"

#include "httptrans/http_tls.h"
#include "httptrans/yom_http_crl.h"
#include "yom_cfg.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cstring>

namespace {

/* Errors forgiven when setting 36 is exactly 1. */
const uint32_t g_auiIgnoreRevocationErrs[] = {
    X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED, X509_V_ERR_CRL_NOT_YET_VALID,
    X509_V_ERR_CRL_HAS_EXPIRED,    X509_V_ERR_CERT_REVOKED,
};

// X509_V_OK is not in the table, so a certificate without an error answers false here.
bool InRevocationTable(int iErr)
{
    for (uint32_t uiErr : g_auiIgnoreRevocationErrs) {
        if (static_cast<int>(uiErr) == iErr) {
            return true;
        }
    }
    return false;
}

/* Calls fn for every non-empty piece of a "|"-separated list, each cut to
 * 510 characters; stops when fn answers false. */
template <typename Fn>
void ForEachPiece(const std::string &list, Fn fn)
{
    // A list such as "a||b" gives "a" and "b", since the empty middle piece never reaches fn. An
    // empty list or a lone "|" calls fn not once, so callers need their own rule for nothing done.
    size_t uiBegin = 0;
    while (uiBegin <= list.size()) {
        size_t uiEnd = list.find('|', uiBegin);
        if (uiEnd == std::string::npos) {
            uiEnd = list.size();
        }
        // The cut keeps a piece within what fits a path buffer. The next start is still taken from
        // the separator, so the rest of an overlong piece is dropped and not handed on as a piece
        // of its own.
        std::string piece = list.substr(uiBegin, std::min<size_t>(uiEnd - uiBegin, WS_TLS_PATH_BUF - 2));
        if (!piece.empty() && !fn(piece)) {
            return;
        }
        uiBegin = uiEnd + 1;
    }
}

// Paths go through this before they are logged.
std::string Masked(const std::string &path)
{
    return LogStream::FilterWord(path, YOM_MASK_PATH);
}

/* The CRL files of both chain levels (level 1 first), PEM form. */
std::string CrlList()
{
    // Both buffers start zeroed, so a level whose path is not filled in adds an empty piece, which
    // ForEachPiece skips.
    char acLevel1[WS_TLS_PATH_BUF] = {0};
    char acLevel0[WS_TLS_PATH_BUF] = {0};
    http_get_crl_abs_path(YOM_HTTP_CRL_LEVEL_INTERMEDIATE, 1, acLevel1, sizeof(acLevel1));
    http_get_crl_abs_path(YOM_HTTP_CRL_LEVEL_ROOT, 1, acLevel0, sizeof(acLevel0));
    std::string list = acLevel1;
    list += "|";
    list += acLevel0;
    return list;
}

} // namespace

bool WsTls_ReadSettings(tagWS_TLS_INFO *pstTls)
{
    (void)memset_s(pstTls, sizeof(*pstTls), 0, sizeof(*pstTls));
    // The answer matters as much as the record: an absent setting and an explicit IsVerify 0 both
    // leave 0 in the field, and only the return value tells them apart.
    if (YomGetGlobalCfg(CFG_ID_WS_TLS_INFO, pstTls, sizeof(*pstTls)) != 0) {
        (void)memset_s(pstTls, sizeof(*pstTls), 0, sizeof(*pstTls));
        return false;
    }
    // The stored bytes may fill the whole array, so the end is forced before caPath is used as a C
    // string.
    pstTls->caPath[sizeof(pstTls->caPath) - 1] = '\0';
    return true;
}

/* The CA listing: paths joined with '/', a trailing '/' not doubled. */
std::string GetPemFileNameByDir(const char *pcDir)
{
    std::string result;
    if (pcDir == nullptr || pcDir[0] == '\0') {
        return result;
    }
    KWOS_DIR_S *pstDir = KWOS_OpenDir(pcDir);
    if (pstDir == nullptr) {
        WSL_LOG(YOM_LOG_ERROR, "KWOS_OpenDir error, err: %d, dir: %s", KWOS_GetLastSocketErr(),
                Masked(pcDir).c_str());
        return result;
    }
    uint32_t uiMatches = 0;
    uint32_t uiErr = 0;
    KWOS_DIRENT_S stEntry;
    KWOS_DIRENT_S *pstResult = nullptr;
    // The walk runs to the end of the directory even after the limit is reached; later matches are
    // just skipped.
    while (KWOS_ReadDir_S(pstDir, &stEntry, &pstResult) == 0 && pstResult != nullptr) {
        // The lower-case copy serves the suffix test only. The path is built from the name as it
        // stands, which matters on case-sensitive file systems: "/ca" with "Root.PEM" gives
        // "/ca/Root.PEM|", and "/ca/" gives the same.
        std::string lower = stEntry.d_name;
        for (char &c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (!StringHelper::endsWith(lower, ".pem") || uiMatches >= WS_TLS_MAX_PEM_FILES) {
            continue;
        }
        ++uiMatches;
        char acPath[WS_TLS_PATH_BUF] = {0};
        // The results of the copy calls are summed over all entries, so the number logged after
        // the walk is a total and not one call's error code.
        uiErr += static_cast<uint32_t>(strcpy_s(acPath, sizeof(acPath), pcDir));
        size_t uiLen = strnlen(acPath, sizeof(acPath));
        if (uiLen > 0 && acPath[uiLen - 1] != '/') {
            uiErr += static_cast<uint32_t>(strcat_s(acPath, sizeof(acPath), "/"));
        }
        uiErr += static_cast<uint32_t>(strcat_s(acPath, sizeof(acPath), stEntry.d_name));
        result += acPath;
        result += "|";
    }
    (void)KWOS_CloseDir(pstDir);
    if (uiErr != 0) {
        WSL_LOG(YOM_LOG_ERROR, "secure func return err:%u", uiErr);
    }
    return result;
}

void WsTls_OnNewContext(SSL_CTX *pstCtx)
{
    if (pstCtx == nullptr) {
        return;
    }
    // The store has to be replaced before the trust loading at the end, because that adds its CA
    // and CRL files to whatever store the context holds; the other way round they would be dropped
    // with the old store.
    X509_STORE *pstStore = X509_STORE_new();
    if (pstStore != nullptr) {
        if (X509_STORE_set_default_paths(pstStore) != 1) {
            WSL_LOG(YOM_LOG_WARN, "system trust store not loaded");
        }
        // The context takes ownership of the new store and frees its former one, so the store must
        // not be freed here.
        SSL_CTX_set_cert_store(pstCtx, pstStore);
    } else {
        WSL_LOG(YOM_LOG_ERROR, "X509_STORE_new failed");
    }
    tagWS_TLS_INFO stTls;
    if (WsTls_ReadSettings(&stTls) && stTls.IsVerify == 0) {
        WSL_LOG(YOM_LOG_WARN, "IsVerify 0: server certificates of this context are not verified");
    }
    callback_openssl_load_client_verify_certs(pstCtx);
}

SSL_CTX *WsTls_NewClientContext(void)
{
    SSL_CTX *pstCtx = SSL_CTX_new(TLS_client_method());
    if (pstCtx == nullptr) {
        WSL_LOG(YOM_LOG_ERROR, "SSL_CTX_new failed");
        // OpenSSL's error queue belongs to the thread; an entry left behind could be taken for the
        // failure of a later, unrelated TLS call.
        ERR_clear_error();
        return nullptr;
    }
    (void)SSL_CTX_set_options(pstCtx, SSL_OP_NO_COMPRESSION);
    (void)SSL_CTX_set_mode(pstCtx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // A refused cipher list is only logged; the context still gets its trust and is returned.
    if (SSL_CTX_set_cipher_list(pstCtx, WS_CIPHER_LIST) != 1) {
        WSL_LOG(YOM_LOG_ERROR, "SSL_CTX_set_cipher_list failed");
        ERR_clear_error();
    }
    WsTls_OnNewContext(pstCtx);
    return pstCtx;
}

void callback_openssl_load_client_verify_certs(SSL_CTX *pstCtx)
{
    if (pstCtx == nullptr) {
        return;
    }
    tagWS_TLS_INFO stTls;
    (void)WsTls_ReadSettings(&stTls);
    WSL_LOG(YOM_LOG_INFO, "tls mode: %d, path len: %d", static_cast<int>(stTls.IsVerify),
            static_cast<int>(strnlen(stTls.caPath, sizeof(stTls.caPath))));

    // Only the exact value 1 loads the directory. Any other non-zero value loads no CA files, yet
    // does not turn verification off either, since WsTls_VerifyStep does that for 0 alone.
    if (stTls.IsVerify == 1 && stTls.caPath[0] != '\0') {
        WSL_LOG(YOM_LOG_INFO, "SSL set cert file");
        ForEachPiece(GetPemFileNameByDir(stTls.caPath), [pstCtx](const std::string &piece) {
            if (SSL_CTX_load_verify_locations(pstCtx, piece.c_str(), nullptr) != 0) {
                WSL_LOG_AS("callback_openssl_load_client_verify_certs", YOM_LOG_INFO, "SSL load ca file success");
            } else {
                WSL_LOG_AS("callback_openssl_load_client_verify_certs", YOM_LOG_ERROR,
                           "Unable to load SSL Client certs file from %s -- client ssl isn't going to work",
                           Masked(piece).c_str());
                ERR_clear_error();
            }
            // Going on after a failure keeps one unreadable file from costing the context the
            // remaining CA files.
            return true;
        });
    }

    // Any non-zero value skips the CRLs, while WsTls_VerifyStep forgives errors only at exactly 1.
    // With 2, no CRL is loaded here and the table errors still count.
    if (YomGetGlobalInt32CfgWithDefVal(CFG_ID_IGNORE_REVOCATION, 0) != 0) {
        return;
    }
    WSL_LOG(YOM_LOG_INFO, "SSL set crl file");
    // The store is borrowed from the context and is not released here.
    X509_STORE *pstStore = SSL_CTX_get_cert_store(pstCtx);
    uint32_t uiLoaded = 0;
    bool bFailed = false;
    ForEachPiece(CrlList(), [&](const std::string &piece) {
        X509_LOOKUP *pstLookup = pstStore != nullptr ? X509_STORE_add_lookup(pstStore, X509_LOOKUP_file()) : nullptr;
        /* The result is the number of objects loaded: one or more is a load. */
        int iCount = pstLookup != nullptr ? X509_load_cert_crl_file(pstLookup, piece.c_str(), X509_FILETYPE_PEM) : 0;
        if (iCount >= 1) {
            WSL_LOG_AS("callback_openssl_load_client_verify_certs", YOM_LOG_INFO, "SSL load crl file success");
            ++uiLoaded;
            return true;
        }
        // The oldest queued error is fetched for the log before the queue is cleared.
        unsigned long ulErr = ERR_get_error();
        char acErr[256] = {0};
        ERR_error_string_n(ulErr, acErr, sizeof(acErr));
        WSL_LOG_AS("callback_openssl_load_client_verify_certs", YOM_LOG_WARN, "SSL warn load crl file: %s (%lu)\n",
                   acErr, ulErr);
        ERR_clear_error();
        bFailed = true;
        // The first CRL file that fails ends the loading, unlike the CA files above.
        return false;
    });
    // CRL checking is switched on only when every listed file loaded and there was at least one.
    // If level 1 loads and level 0 fails, the flag stays off, although the level 1 CRL remains in
    // the store.
    if (bFailed || uiLoaded == 0) {
        return;
    }
    // The flag asks for a CRL check of the server's own certificate, not of the whole chain.
    X509_VERIFY_PARAM *pstParam = X509_VERIFY_PARAM_new();
    if (pstParam == nullptr) {
        WSL_LOG(YOM_LOG_ERROR, "X509_VERIFY_PARAM_new falied");
        return;
    }
    (void)X509_VERIFY_PARAM_set_flags(pstParam, X509_V_FLAG_CRL_CHECK);
    (void)SSL_CTX_set1_param(pstCtx, pstParam);
    // The context has copied the settings, so this object is still ours to free.
    X509_VERIFY_PARAM_free(pstParam);
}

int WsTls_VerifyStep(X509_STORE_CTX *pstStoreCtx, int iPreverifyOk, int32_t iLinkType)
{
    WSL_LOG_AS("LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION", YOM_LOG_INFO,
               "start server cert verification");
    if (pstStoreCtx == nullptr) {
        return 0;
    }
    // The original error is kept because the steps below may reset the one in the context; the
    // table test and the closing log line both work on this first value.
    int iErr = X509_STORE_CTX_get_error(pstStoreCtx);
    if (iErr != X509_V_OK) {
        WSL_LOG_AS("LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION", YOM_LOG_ERROR,
                   "server cert verification err: %d", iErr);
    }
    if (iErr == X509_V_ERR_UNABLE_TO_GET_CRL || iErr == X509_V_ERR_CRL_HAS_EXPIRED) {
        X509_STORE_CTX_set_error(pstStoreCtx, X509_V_OK);
    }
    // For example, X509_V_ERR_CERT_HAS_EXPIRED becomes X509_V_OK when the setting is 1 and stays
    // when it is 0 or 2.
    if (YomGetGlobalInt32CfgWithDefVal(CFG_ID_IGNORE_REVOCATION, 0) == 1 && InRevocationTable(iErr)) {
        WSL_LOG_AS("LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION", YOM_LOG_WARN,
                   "cert revoked cfg is set true, cert will not be verified, the err is: %d", iErr);
        X509_STORE_CTX_set_error(pstStoreCtx, X509_V_OK);
    }
    tagWS_TLS_INFO stTls;
    /* Without setting 53 the server is verified; only an explicit 0 turns
     * verification off. */
    if (WsTls_ReadSettings(&stTls) && stTls.IsVerify == 0) {
        X509_STORE_CTX_set_error(pstStoreCtx, X509_V_OK);
    }
    // IsVerify prints as 0 for an absent setting too, so a 0 in these lines does not prove that
    // verification was off.
    if (iLinkType >= 0) {
        WSL_LOG_AS("LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION", YOM_LOG_INFO,
                   "ws_type = %d, SSL IsVerify = %d, preverify_ok = %d, err = %d", iLinkType,
                   static_cast<int>(stTls.IsVerify), iPreverifyOk, iErr);
    } else {
        WSL_LOG_AS("LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION", YOM_LOG_WARN,
                   "pstLink is null, SSL IsVerify = %d, preverify_ok = %d, err = %d",
                   static_cast<int>(stTls.IsVerify), iPreverifyOk, iErr);
    }
    // The error is read again, so certificate details are printed only for an error that none of
    // the steps above forgave.
    if (X509_STORE_CTX_get_error(pstStoreCtx) != X509_V_OK) {
        printfCertInfo(pstStoreCtx);
    }
    // The outcome is left in the store context's error; the return value says nothing about it.
    return 0;
}
