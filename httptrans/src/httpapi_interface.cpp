/* The record-oriented yom_http_* interface. */
#include "httpapi_builders.h"
#include "httpcommon.h"
#include "httpmanager.h"
#include "httptrans/yom_http.h"
#include "httptrans/yom_http_crl.h"
#include "httptrans/yom_http_secret.h"
#include "httptrans/yom_http_types.h"

#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <new>
#include <string>

/* ======================================================================== */
/* Secret protection: proxy and TLS records with encrypted passwords         */
/* ======================================================================== */

namespace {

// Puts a record-based C interface over the HTTPAPI_* handle calls: the caller fills one record per
// operation, which is checked, turned into a prepared handle by the shared builders and then
// started. Blocking calls copy the response out and release the handle, while asynchronous sends,
// downloads and uploads hand the handle number back and report through callbacks. A multi-part
// download keeps a bookkeeping record in a list under the session mutex, used by its part
// callback, the progress query and the release call. A separate group encrypts and decrypts the
// passwords of proxy and TLS records. After a forced shutdown a flag makes the request calls
// refuse to run.
const uint32_t kSecretAlg = 0;

/* Length of a NUL-terminated text in a fixed field; the field size itself
 * when the field holds no NUL, so such a field is never read past. */
size_t http_FieldLen(const char *pcField, size_t ulFieldSize)
{
    // A result equal to ulFieldSize therefore means "no terminator", which is why callers refuse
    // with >= sizeof before they use the length.
    return strnlen(pcField, ulFieldSize);
}

/* Cipher text length of a plain text of uiLen bytes (padding always adds
 * bytes, a whole block when the length is a multiple of the block). */
bool http_SecretFits(size_t ulLen)
{
    // A block size of 0 would divide by zero below, so it counts as "does not fit".
    uint32_t uiBlock = YOM_CRYPT_GetblockSize(kSecretAlg);
    if (uiBlock == 0) {
        return false;
    }
    // With a block of 16, 15 bytes give (0 + 1) * 16 = 16, while 16 bytes give (1 + 1) * 16 = 32.
    // The sum is done in 64 bits so that a huge length cannot wrap to a small one and pass.
    uint64_t ullPadded = (static_cast<uint64_t>(ulLen) / uiBlock + 1) * uiBlock;
    return ullPadded <= YOM_HTTP_SECRET_CIPHER_LEN;
}

/* Encrypts into a block of its own and replaces *pstSecret only on success,
 * so a failed call never leaves a record whose block decrypts to nothing.
 * A text too long for the block is refused before anything is drawn. */
uint32_t http_encrypt(const char *pcPlain, size_t ulLen, tagHTTP_S_SECRET *pstSecret)
{
    // A length of 0 is accepted: by the padding rule an empty password still fills one block, so
    // it does not end up as the zero cipher length that http_SecretLenValid refuses.
    if (pcPlain == NULL || pstSecret == NULL || !http_SecretFits(ulLen)) {
        return HTTP_ERR_FAILED;
    }
    // Key, IV and cipher text are built up in this local record. It is wiped on success and
    // failure alike before the return, because it holds the key, so no return may be added between
    // here and that wipe.
    tagHTTP_S_SECRET stNew;
    (void)memset_s(&stNew, sizeof(stNew), 0, sizeof(stNew));
    stNew.uiCipherLen = YOM_HTTP_SECRET_CIPHER_LEN; /* capacity in, length out */
    uint32_t uiRet = http_encrypt_buf(reinterpret_cast<const unsigned char *>(pcPlain),
                                      static_cast<uint32_t>(ulLen), stNew.aucKey, sizeof(stNew.aucKey),
                                      stNew.aucIv, sizeof(stNew.aucIv), stNew.aucCipher, &stNew.uiCipherLen,
                                      sizeof(stNew.aucCipher));
    if (uiRet != 0) {
        /* The buffer helper draws the key and IV itself, so a failed random
         * draw and a failed cipher share this line. */
        HTTP_LOG(0, "YOM_CPYPT_Encrypt error: %u", uiRet);
    } else if (stNew.uiCipherLen == 0 || stNew.uiCipherLen > YOM_HTTP_SECRET_CIPHER_LEN) {
        // Such a length would be refused by http_SecretLenValid on the way back, so a success
        // reported with it is turned into a failure and *pstSecret stays as it was.
        uiRet = HTTP_ERR_FAILED;
    } else {
        (void)memcpy_s(pstSecret, sizeof(*pstSecret), &stNew, sizeof(stNew));
    }
    (void)memset_s(&stNew, sizeof(stNew), 0, sizeof(stNew));
    return uiRet;
}

// The stored length serves http_decrypt both as the allocation size and as the number of bytes
// read from aucCipher, so a record with 0 or more than the array holds must be refused before
// either use.
bool http_SecretLenValid(const tagHTTP_S_SECRET *pstSecret)
{
    return pstSecret->uiCipherLen != 0 && pstSecret->uiCipherLen <= YOM_HTTP_SECRET_CIPHER_LEN;
}

/* Decrypts into pcOut (capacity *puiCap). On success the text is exactly the
 * decrypted bytes plus a NUL and *puiCap becomes its length; a text that
 * does not fit with its NUL gives 1 and leaves pcOut as it was. */
uint32_t http_decrypt(const tagHTTP_S_SECRET *pstSecret, char *pcOut, uint32_t *puiCap)
{
    if (pstSecret == NULL || pcOut == NULL || puiCap == NULL || !http_SecretLenValid(pstSecret)) {
        return HTTP_ERR_FAILED;
    }
    // Padding makes the cipher text longer than its plain text, so a buffer of the cipher length
    // is large enough for the result.
    uint32_t uiWorkLen = pstSecret->uiCipherLen;
    // Holds the clear text. All uiWorkLen bytes are wiped before the block is freed at the single
    // exit below, so paths after this point set uiRet instead of returning.
    unsigned char *pucWork = static_cast<unsigned char *>(KWOS_MEM_MALLOC_D(uiWorkLen));
    if (pucWork == NULL) {
        return HTTP_ERR_FAILED;
    }
    // Goes in as the capacity of pucWork and comes back as the plain text length.
    uint32_t uiPlainLen = uiWorkLen;
    uint32_t uiRet = http_decrypt_buf(pstSecret->aucCipher, pstSecret->uiCipherLen, pstSecret->aucKey,
                                      sizeof(pstSecret->aucKey), pstSecret->aucIv, sizeof(pstSecret->aucIv),
                                      pucWork, &uiPlainLen, uiWorkLen);
    if (uiRet == 0) {
        // Strictly greater, to keep one byte for the NUL: a capacity of 8 takes at most 7 bytes of
        // text. The first half guards the copy against a reported length beyond the work buffer.
        if (uiPlainLen <= uiWorkLen && *puiCap > uiPlainLen) {
            // An empty password needs no copy; the NUL below is then the whole text and *puiCap
            // becomes 0.
            if (uiPlainLen > 0) {
                errno_t iErr = memcpy_s(pcOut, *puiCap, pucWork, uiPlainLen);
                if (iErr != 0) {
                    HTTP_LOG(0, "secure func return err:%u", static_cast<uint32_t>(iErr));
                }
            }
            pcOut[uiPlainLen] = '\0';
            *puiCap = uiPlainLen;
        } else {
            uiRet = HTTP_ERR_FAILED;
        }
    }
    (void)memset_s(pucWork, uiWorkLen, 0, uiWorkLen);
    KWOS_MEM_FREE_SET_NULL(&pucWork);
    return uiRet;
}

/* Zero-filled copy of a fixed text field: no byte of what the destination
 * held before survives. A source that does not fit leaves it empty. */
uint32_t http_CopyField(char *pcDst, size_t ulDstSize, const char *pcSrc)
{
    (void)memset_s(pcDst, ulDstSize, 0, ulDstSize);
    // Callers add up the results of several fields and log a nonzero sum once. A field that is too
    // long ends up empty but does not by itself fail their call.
    return static_cast<uint32_t>(strcpy_s(pcDst, ulDstSize, pcSrc));
}

bool http_EndsWithPem(const char *pcName)
{
    size_t ulLen = strlen(pcName);
    // The length is tested first because a name shorter than four characters would put the compare
    // pointer before its start. Upper and lower case match alike, and a bare ".pem" counts too.
    return ulLen >= 4 && strcasecmp(pcName + ulLen - 4, ".pem") == 0;
}

/* One log line naming every .pem file of a CA directory with its size and
 * last-write time (UTC). Nothing when the directory cannot be listed or
 * holds no .pem entry. */
void printPemFiles(const char *pcDir)
{
    // Just the success of the conversion matters: the wide text is freed unused, and a path that
    // does not convert is skipped without a log line.
    wchar_t *pwcCheck = YOM_Utf8ToUnicodeW(pcDir);
    if (pwcCheck == NULL) {
        return;
    }
    KWOS_MEM_FREE_D(pwcCheck);

    KWOS_DIR_S *pstDir = KWOS_OpenDir(pcDir);
    if (pstDir == NULL) {
        return;
    }
    std::string strDir(pcDir);
    if (strDir.back() != '/') {
        strDir += '/';
    }
    std::string strLine;
    // Kept apart from strLine because a matching entry can add no text, for example a directory
    // named like a certificate. The line is then still logged, with nothing after its tag.
    bool bMatched = false;
    KWOS_DIRENT_S stEntry;
    KWOS_DIRENT_S *pstEntry = NULL;
    // Ends on a read error as well as at the end of the directory; what was gathered until then is
    // still logged.
    while (KWOS_ReadDir_S(pstDir, &stEntry, &pstEntry) == 0 && pstEntry != NULL) {
        if (!http_EndsWithPem(pstEntry->d_name)) {
            continue;
        }
        bMatched = true;
        if (pstEntry->uiType == 2) {
            continue;
        }
        std::string strPath = strDir + pstEntry->d_name;
        KWOS_STAT_S stStat;
        // An entry that cannot be examined, or turns out to be a directory here, is left out while
        // the listing goes on.
        if (KWOS_Stat(strPath.c_str(), &stStat) != 0 || S_ISDIR(stStat.uiMode)) {
            continue;
        }
        time_t tMtime = static_cast<time_t>(stStat.ullMtime);
        struct tm stTm;
        // A time that cannot be converted is printed from zeroed fields, as 1900-1-0 0:0:0, rather
        // than from uninitialised memory.
        if (gmtime_r(&tMtime, &stTm) == NULL) {
            (void)memset_s(&stTm, sizeof(stTm), 0, sizeof(stTm));
        }
        char acItem[512];
        // struct tm counts years from 1900 and months from 0, hence the two additions. snprintf
        // cuts an item that exceeds the buffer but still terminates it, so it can be appended as
        // it is.
        int iLen = snprintf(acItem, sizeof(acItem), " file:%s, size:%llu, time:%d-%d-%d %d:%d:%d(zero zone); ",
                            pstEntry->d_name, static_cast<unsigned long long>(stStat.ullSize),
                            stTm.tm_year + 1900, stTm.tm_mon + 1, stTm.tm_mday, stTm.tm_hour, stTm.tm_min,
                            stTm.tm_sec);
        if (iLen > 0) {
            strLine += acItem;
        }
    }
    (void)KWOS_CloseDir(pstDir);
    if (bMatched) {
        HTTP_LOG(2, "[pem] %s", strLine.c_str());
    }
}

} // namespace

// Copies address, user name and port as they are and replaces the password by an encrypted block.
// The text fields are written before the encryption runs, so the output record is complete only
// when the call answers 0.
extern "C" uint32_t yom_http_encrypt_proxy_param(const tagHTTP_S_PROXY_PARAM *pstPlain,
                                                 tagHTTP_S_ENCRYPTED_PROXY_PARAM *pstEncrypted)
{
    if (pstPlain == NULL || pstEncrypted == NULL) {
        return HTTP_ERR_FAILED;
    }
    /* Refused before anything is written: a password with no NUL in its
     * field has no length of its own. */
    size_t ulPwdLen = http_FieldLen(pstPlain->password, sizeof(pstPlain->password));
    // http_encrypt makes the same size test, but only after the fields below have been copied.
    // Testing here as well keeps a refused call from touching pstEncrypted.
    if (ulPwdLen >= sizeof(pstPlain->password) || !http_SecretFits(ulPwdLen)) {
        return HTTP_ERR_FAILED;
    }
    uint32_t uiErr = http_CopyField(pstEncrypted->ip, sizeof(pstEncrypted->ip), pstPlain->ip);
    uiErr += http_CopyField(pstEncrypted->username, sizeof(pstEncrypted->username), pstPlain->username);
    pstEncrypted->port = pstPlain->port;
    if (uiErr != 0) {
        HTTP_LOG(0, "secure func return err:%u", uiErr);
    }
    // The length measured above is passed on, so the terminator is not part of the encrypted text;
    // http_decrypt adds a new one.
    return http_encrypt(pstPlain->password, ulPwdLen, &pstEncrypted->password);
}

// Reverse of yom_http_encrypt_proxy_param. The password is decrypted first, into a local buffer,
// and the other fields follow once that has worked.
extern "C" uint32_t yom_http_decrypt_proxy_param(const tagHTTP_S_ENCRYPTED_PROXY_PARAM *pstEncrypted,
                                                 tagHTTP_S_PROXY_PARAM *pstPlain)
{
    if (pstEncrypted == NULL || pstPlain == NULL || !http_SecretLenValid(&pstEncrypted->password)) {
        return HTTP_ERR_FAILED;
    }
    /* Nothing of the record changes unless the password decrypts. */
    char acPwd[sizeof(pstPlain->password)];
    // Capacity including the NUL on the way in; after success it is the length of the password
    // without it.
    uint32_t uiCap = sizeof(acPwd);
    uint32_t uiRet = http_decrypt(&pstEncrypted->password, acPwd, &uiCap);
    if (uiRet == 0) {
        uint32_t uiErr = http_CopyField(pstPlain->ip, sizeof(pstPlain->ip), pstEncrypted->ip);
        uiErr += http_CopyField(pstPlain->username, sizeof(pstPlain->username), pstEncrypted->username);
        pstPlain->port = pstEncrypted->port;
        // One byte more than the length, to take the NUL along: a password of 8 characters copies
        // 9 bytes. acPwd has the size of the destination field, so whatever fitted there fits
        // here.
        uiErr += (uint32_t)memcpy_s(pstPlain->password, sizeof(pstPlain->password), acPwd, (size_t)uiCap + 1);
        if (uiErr != 0) {
            HTTP_LOG(0, "secure func return err:%u", uiErr);
        }
    }
    (void)memset_s(acPwd, sizeof(acPwd), 0, sizeof(acPwd));
    return uiRet;
}

// Works like the proxy variant for the three certificate paths, the two modes and the key
// password. In addition it logs the certificates of the CA directory, which shows later what was
// installed when the settings were stored.
extern "C" uint32_t yom_http_encrypt_tls_param(const tagHTTP_S_TLS_PARAM *pstPlain,
                                               tagHTTP_S_ENCRYPTED_TLS_PARAM *pstEncrypted)
{
    if (pstPlain == NULL || pstEncrypted == NULL) {
        return HTTP_ERR_FAILED;
    }
    size_t ulPwdLen = http_FieldLen(pstPlain->client_key_pwd, sizeof(pstPlain->client_key_pwd));
    // Done before the first copy, so that a key password without a NUL or too long for the cipher
    // block leaves pstEncrypted unchanged.
    if (ulPwdLen >= sizeof(pstPlain->client_key_pwd) || !http_SecretFits(ulPwdLen)) {
        return HTTP_ERR_FAILED;
    }
    uint32_t uiErr =
        http_CopyField(pstEncrypted->ca_cert_path, sizeof(pstEncrypted->ca_cert_path), pstPlain->ca_cert_path);
    uiErr += http_CopyField(pstEncrypted->client_cert_path, sizeof(pstEncrypted->client_cert_path),
                            pstPlain->client_cert_path);
    uiErr += http_CopyField(pstEncrypted->client_key_path, sizeof(pstEncrypted->client_key_path),
                            pstPlain->client_key_path);
    pstEncrypted->tls_mode = pstPlain->tls_mode;
    pstEncrypted->vertfy_server_mode = pstPlain->vertfy_server_mode;
    if (uiErr != 0) {
        HTTP_LOG(0, "secure func return err:%u", uiErr);
    }
    // Uses the copied path because http_CopyField has left it terminated within its field. The
    // listing only writes a log line and has no influence on the result.
    printPemFiles(pstEncrypted->ca_cert_path);
    return http_encrypt(pstPlain->client_key_pwd, ulPwdLen, &pstEncrypted->client_key_pwd);
}

// Reverse of yom_http_encrypt_tls_param. The clear key password stays in acPwd until decryption
// has succeeded, and acPwd is wiped at the common exit, so no return belongs between the two.
extern "C" uint32_t yom_http_decrypt_tls_param(const tagHTTP_S_ENCRYPTED_TLS_PARAM *pstEncrypted,
                                               tagHTTP_S_TLS_PARAM *pstPlain)
{
    if (pstEncrypted == NULL || pstPlain == NULL || !http_SecretLenValid(&pstEncrypted->client_key_pwd)) {
        return HTTP_ERR_FAILED;
    }
    /* Nothing of the record changes unless the key password decrypts. */
    char acPwd[sizeof(pstPlain->client_key_pwd)];
    uint32_t uiCap = sizeof(acPwd);
    uint32_t uiRet = http_decrypt(&pstEncrypted->client_key_pwd, acPwd, &uiCap);
    if (uiRet == 0) {
        uint32_t uiErr =
            http_CopyField(pstPlain->ca_cert_path, sizeof(pstPlain->ca_cert_path), pstEncrypted->ca_cert_path);
        uiErr += http_CopyField(pstPlain->client_cert_path, sizeof(pstPlain->client_cert_path),
                                pstEncrypted->client_cert_path);
        uiErr += http_CopyField(pstPlain->client_key_path, sizeof(pstPlain->client_key_path),
                                pstEncrypted->client_key_path);
        pstPlain->tls_mode = pstEncrypted->tls_mode;
        pstPlain->vertfy_server_mode = pstEncrypted->vertfy_server_mode;
        // Copies the key password with its NUL; uiCap was set to the bare text length by
        // http_decrypt.
        uiErr += (uint32_t)memcpy_s(pstPlain->client_key_pwd, sizeof(pstPlain->client_key_pwd), acPwd,
                                    (size_t)uiCap + 1);
        if (uiErr != 0) {
            HTTP_LOG(0, "secure func return err:%u", uiErr);
        }
    }
    (void)memset_s(acPwd, sizeof(acPwd), 0, sizeof(acPwd));
    return uiRet;
}

/* ======================================================================== */
/* Requests: start and stop, handles, synchronous and asynchronous sends     */
/* ======================================================================== */

namespace {

/* Set by yom_http_forced_uninit; never cleared. */
std::atomic<uint32_t> g_httpUninited{0};

// Number of handles yom_http_init asks the handle interface for.
const uint32_t kYomHandleNum = 50;
// Bounds the whole log file path. With the added '/', the 11 characters of "support.txt" and the
// NUL, a directory without a trailing slash may have up to 260 - 13 = 247 characters.
const size_t kLogPathLen = 260;

// A macro rather than a function, so that __FUNCTION__ and __LINE__ name the place of the call.
// The ## before __VA_ARGS__ drops the comma when a format has no arguments.
#define HTTP_ANALYSIS(fmt, ...) \
    YOM_LOG_WHEN(2, IntelligentAnalyseDoStubToLog("native_sdk", "HTTP", 2, 0, __FUNCTION__, __FILE__, __LINE__, fmt, \
                                                  ##__VA_ARGS__))

// Gate at the start of the request calls. The plain yom_http_uninit does not set the flag, so
// requests are possible again after a new yom_http_init; after the forced variant a new init does
// not lift the refusal.
bool http_Uninited()
{
    if (g_httpUninited.load() != 0) {
        HTTP_LOG(0, "http uninited");
        return true;
    }
    return false;
}

// Tolerates NULL because callers preset the output before, or while, they refuse a missing
// pointer.
void http_SetHandleOut(uint32_t *puiHandle, uint32_t uiValue)
{
    if (puiHandle != NULL) {
        *puiHandle = uiValue;
    }
}

/* The URL as it may be logged: scheme and host, without user information,
 * path and query. */
void http_UrlForLog(const char *pcUrl, char *pcOut, uint32_t uiOutSize)
{
    http_GetLogUrl(pcUrl, pcOut, uiOutSize);
    // The search starts behind the scheme, as the slashes of "://" would otherwise end the text
    // there. What remains is cut at the first '/' of the rest.
    size_t ulScheme = http_UrlSchemeLen(pcOut);
    char *pcSlash = strchr(pcOut + ulScheme, '/');
    if (pcSlash != NULL) {
        *pcSlash = '\0';
    }
}

/* Copies the response record into the caller's output fields. Answers the
 * summed copy errors; a field that did not fit stays empty or short. */
uint32_t http_CopySynOutputs(const HttpRespData *pstRsp, tagHTTP_S_SYN_REQ_PARAM *pstSyn)
{
    uint32_t uiErr = 0;
    // Without a body pointer the length is taken as 0, whatever ulBodyLen says, so nothing is read
    // through NULL.
    uint32_t uiBodyLen = (pstRsp->pcBody != NULL) ? pstRsp->ulBodyLen : 0;
    // One byte more than the body, so an empty body also gets a block of its own. The block passes
    // to the caller through recv_body and is not freed here.
    char *pcBody = static_cast<char *>(KWOS_MEM_MALLOC_S((size_t)uiBodyLen + 1));
    if (pcBody != NULL) {
        if (uiBodyLen != 0) {
            uiErr += (uint32_t)memcpy_s(pcBody, (size_t)uiBodyLen + 1, pstRsp->pcBody, uiBodyLen);
        }
        pstSyn->recv_body = pcBody;
    }

    // Two passes over the list: the first counts the nodes so that one array can hold them, the
    // second fills it.
    uint32_t uiCount = 0;
    for (const HttpHeadlist *pstNode = pstRsp->pstRspHeadList; pstNode != NULL; pstNode = pstNode->pstNext) {
        uiCount++;
    }
    if (uiCount != 0) {
        tagHTTP_S_HEADER *pstOut =
            static_cast<tagHTTP_S_HEADER *>(KWOS_MEM_MALLOC_S((size_t)uiCount * sizeof(tagHTTP_S_HEADER)));
        if (pstOut != NULL) {
            uint32_t i = 0;
            // The index bound repeats what the count already ensures and keeps the writes inside
            // the array whatever the list does.
            for (const HttpHeadlist *pstNode = pstRsp->pstRspHeadList; pstNode != NULL && i < uiCount;
                 pstNode = pstNode->pstNext, i++) {
                // A missing name or value becomes an empty text. One that is too long for its
                // field is left empty by strcpy_s and adds to the error sum, while the remaining
                // headers are still copied.
                uiErr += (uint32_t)strcpy_s(pstOut[i].name, sizeof(pstOut[i].name),
                                            (pstNode->pcName != NULL) ? pstNode->pcName : "");
                uiErr += (uint32_t)strcpy_s(pstOut[i].value, sizeof(pstOut[i].value),
                                            (pstNode->pcValue != NULL) ? pstNode->pcValue : "");
            }
            // Pointer and count are set together and only when the array exists, so this function
            // does not announce entries without an array behind them.
            pstSyn->out_header = pstOut;
            pstSyn->out_header_num = uiCount;
        }
    }
    pstSyn->resp_code = pstRsp->ulStatusCode;
    // Without an authentication name, and likewise without a location below, the caller's field
    // keeps what it held.
    if (pstRsp->pcAuthName != NULL) {
        uiErr += (uint32_t)strcpy_s(pstSyn->out_real_auth_name, sizeof(pstSyn->out_real_auth_name),
                                    pstRsp->pcAuthName);
    }
    if (pstRsp->pcLocation != NULL) {
        uiErr += (uint32_t)strcpy_s(pstSyn->out_location, sizeof(pstSyn->out_location), pstRsp->pcLocation);
    }
    return uiErr;
}

/* Port separator of yom_http_parse_url inside an authority of ulLen bytes:
 * the index of the cut (the host ends there), or ulLen when there is no
 * port. User information before the last '@' is never searched. */
size_t http_PortCut(const std::string &strAuthority)
{
    // The last '@' is used since user information may itself contain '@' or ':'. For "u:p@h:81"
    // the '@' is at 3, the host starts at 4 and its ':' is found at 1, so the cut is 5.
    size_t ulHostStart = strAuthority.rfind('@');
    ulHostStart = (ulHostStart == std::string::npos) ? 0 : ulHostStart + 1;
    std::string strHost = strAuthority.substr(ulHostStart);
    // A bracketed IPv6 address has colons of its own, so just a colon right after the bracket
    // separates a port. For "[::1]:81" the pair "]:" is at 4 and the cut is 5; "[::1]" alone gives
    // its full size, meaning no port.
    if (strHost.find(']') != std::string::npos) {
        size_t ulPos = strHost.find("]:");
        return (ulPos == std::string::npos) ? strAuthority.size() : ulHostStart + ulPos + 1;
    }
    size_t ulPos = strHost.find(':');
    return (ulPos == std::string::npos) ? strAuthority.size() : ulHostStart + ulPos;
}

} // namespace

/* The one-line URL log every request call writes first. */
void yom_http_printf_url_info(const char *pcUrl, const tagHTTP_S_CONFIG_PARAM *pstConfig)
{
    // The log level is asked first so that the masking and URL work below is not done for a line
    // nobody wants.
    if (pcUrl == NULL || pstConfig == NULL || YomLogWanted(2) == 0) {
        return;
    }
    char acProxy[YOM_HTTP_NAME_LEN] = {0};
    if (pstConfig->proxy_param != NULL) {
        // Copied with a bounded length because the downloads and the remote-information call write
        // this log before the builder has looked at the record's text fields.
        char acIp[YOM_HTTP_NAME_LEN] = {0};
        (void)strncpy_s(acIp, sizeof(acIp), pstConfig->proxy_param->ip,
                        strnlen(pstConfig->proxy_param->ip, sizeof(acIp) - 1));
        (void)FilterWord(acIp, YOM_MASK_PROXY, acProxy, sizeof(acProxy));
    }
    char acUrl[YOM_HTTP_URL_LEN] = {0};
    http_UrlForLog(pcUrl, acUrl, sizeof(acUrl));
    // A connection block without a TLS record is shown as mode 0.
    uint32_t uiTlsMode = (pstConfig->tls_param != NULL) ? pstConfig->tls_param->tls_mode : 0;
    HTTP_LOG(2, "tls_mode = %d, proxy = %s, url = %s", (int)uiTlsMode, acProxy, acUrl);
}

extern "C" uint32_t yom_http_init(void)
{
    HTTP_LOG(2, "httptrans init");
    tagHTTP_S_INIT_PARAM stInit;
    (void)memset_s(&stInit, sizeof(stInit), 0, sizeof(stInit));
    // The handle count is the one value set; the other fields go in as zero.
    stInit.uiHandleNum = kYomHandleNum;
    return HTTPAPI_Init(&stInit);
}

extern "C" uint32_t yom_http_uninit(void)
{
    return HTTPAPI_UnInit();
}

extern "C" uint32_t yom_http_forced_uninit(void)
{
    HTTP_LOG(2, "yom_http_forced_uninit");
    // Set before the teardown starts, so that a request call arriving meanwhile is already
    // refused.
    g_httpUninited.store(1);
    return HTTPAPI_ForcedUnInit();
}

extern "C" uint32_t yom_http_cancel(uint32_t uiHandle)
{
    return HTTPAPI_Cancel(uiHandle);
}

extern "C" uint32_t yom_http_release_handle(uint32_t uiHandle)
{
    return HTTPAPI_ReleaseHandle(uiHandle);
}

// Checks the record, writes the URL log, starts a refresh of outdated CRL files and builds the
// handle. The refresh result is ignored on purpose: it also reports failure for a request without
// suitable TLS settings, which is a valid request here.
extern "C" uint32_t yom_http_create_handle(tagHTTP_S_REQ_PARAM *pstReq, uint32_t uiKeepRequestId,
                                           uint32_t *puiHandle)
{
    if (puiHandle == NULL) {
        HTTP_LOG(0, "pHandle is null");
        return HTTP_ERR_FAILED;
    }
    *puiHandle = YOM_HTTP_INVALID_HANDLE;
    if (pstReq == NULL) {
        HTTP_LOG(0, "param is null");
        return HTTP_ERR_FAILED;
    }
    // Has to come before the log and the builder, since the log reads the url field as a
    // terminated string. A field without its NUL gives HTTP_ERR_PARAM.
    if (!http_ReqFieldsTerminated(pstReq, &pstReq->config_param)) {
        return HTTP_ERR_PARAM;
    }
    yom_http_printf_url_info(pstReq->url, &pstReq->config_param);
    if (http_Uninited()) {
        return HTTP_ERR_FAILED;
    }
    (void)yom_http_download_crl_cert(&pstReq->config_param, 0);
    // Built in a local variable so that the caller's output stays YOM_HTTP_INVALID_HANDLE until
    // there is a usable handle.
    uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
    uint32_t uiRet = http_CreateHandleEx(pstReq, &pstReq->config_param, NULL, NULL, NULL, 0, &uiHandle,
                                         uiKeepRequestId);
    // Nothing to release here: the builder has already released a handle it could not finish.
    if (uiRet != HTTP_OK) {
        HTTP_LOG(0, "http_CreateHandle error ret=%u", uiRet);
        return uiRet;
    }
    *puiHandle = uiHandle;
    return HTTP_OK;
}

// Consumes the handle: once the send was tried it is released on success and failure alike, so the
// caller must not release or reuse it. The two refusals at the top return earlier and leave the
// handle alone.
extern "C" uint32_t yom_http_syn_send_with_handle(uint32_t uiHandle, tagHTTP_S_SYN_REQ_PARAM *pstSyn)
{
    if (pstSyn == NULL) {
        HTTP_LOG(0, "param is null");
        return HTTP_ERR_FAILED;
    }
    if (http_Uninited()) {
        return HTTP_ERR_FAILED;
    }
    tagHTTP_S_REQ_PARAM *pstReq = &pstSyn->req_param;
    // The record can switch this line off, and the texts are prepared only when the log level
    // wants them.
    if (pstReq->no_analysis_log == 0 && YomLogWanted(2) != 0) {
        char acUrl[YOM_HTTP_URL_LEN] = {0};
        char acId[YOM_HTTP_REQUEST_ID_LEN] = {0};
        (void)strncpy_s(acId, sizeof(acId), pstReq->request_id, strnlen(pstReq->request_id, sizeof(acId) - 1));
        // This call can be made with a record that yom_http_create_handle has not checked, so the
        // URL is read only when it has a terminator; otherwise it is logged as empty.
        if (strnlen(pstReq->url, sizeof(pstReq->url)) < sizeof(pstReq->url)) {
            http_GetLogUrl(pstReq->url, acUrl, sizeof(acUrl));
        }
        HTTP_ANALYSIS("[syn][reqid:%s][req:%s][req_timeout:%d][tcp_timeout:%d]", acId, acUrl,
                      (int)pstReq->config_param.req_timeout, (int)pstReq->config_param.tcp_timeout);
    }
    HttpRespData *pstRsp = NULL;
    uint32_t uiRet = HTTPAPI_ReqSynSend(uiHandle, &pstRsp, pstSyn->local_ip, sizeof(pstSyn->local_ip),
                                        pstSyn->remote_ip, sizeof(pstSyn->remote_ip));
    if (uiRet != HTTP_OK) {
        // libcurl reports here that it could not load the CRL file. The second argument 1 fetches
        // every level again even if its file still counts as valid. The present request fails all
        // the same; later ones profit.
        if (uiRet == HTTP_ERR_CURL_BASE + CURLE_SSL_CRL_BADFILE) {
            (void)yom_http_download_crl_cert(&pstReq->config_param, 1);
        }
        // A failed send may still have delivered a response record, which has to be given back as
        // well.
        if (pstRsp != NULL) {
            (void)HTTPAPI_ReleaseSynRsp(pstRsp);
        }
        (void)HTTPAPI_ReleaseHandle(uiHandle);
        HTTP_LOG(0, "HTTPAPI_ReqSynSend error ret=%d", (int)uiRet);
        return uiRet;
    }
    // A send that reports success without a record has nothing to copy and is treated as a
    // failure.
    if (pstRsp == NULL) {
        HTTP_LOG(0, "pstHttpRsp is null");
        (void)HTTPAPI_ReleaseHandle(uiHandle);
        HTTP_LOG(2, "interface call leave");
        return HTTP_ERR_FAILED;
    }
    // Must run before the response is released, because body, headers and texts are read out of
    // that record.
    uint32_t uiErr = http_CopySynOutputs(pstRsp, pstSyn);
    (void)HTTPAPI_ReleaseSynRsp(pstRsp);
    (void)HTTPAPI_ReleaseHandle(uiHandle);
    // Fields that did not fit are only logged; the request itself succeeded and answers HTTP_OK.
    if (uiErr != 0) {
        HTTP_LOG(0, "secure func return err:%u", uiErr);
    }
    return HTTP_OK;
}

// Runs creation and blocking send as one step. The handle does not reach the caller, since the
// second call consumes it.
extern "C" uint32_t yom_http_syn_send_ex(tagHTTP_S_SYN_REQ_PARAM *pstSyn, uint32_t uiKeepRequestId)
{
    if (pstSyn == NULL) {
        HTTP_LOG(0, "param is null");
        return HTTP_ERR_FAILED;
    }
    uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
    uint32_t uiRet = yom_http_create_handle(&pstSyn->req_param, uiKeepRequestId, &uiHandle);
    if (uiRet != HTTP_OK) {
        return uiRet;
    }
    return yom_http_syn_send_with_handle(uiHandle, pstSyn);
}

// Sends without waiting. On success the handle goes to the caller and the result arrives through
// rsp_notify with the record's user_data; on failure the output is YOM_HTTP_INVALID_HANDLE and no
// handle is left over.
extern "C" uint32_t yom_http_asyn_send(tagHTTP_S_ASYN_REQ_PARAM *pstAsyn, uint32_t *puiHandle)
{
    http_SetHandleOut(puiHandle, YOM_HTTP_INVALID_HANDLE);
    if (pstAsyn == NULL || puiHandle == NULL) {
        HTTP_LOG(0, "param is null");
        return HTTP_ERR_FAILED;
    }
    tagHTTP_S_REQ_PARAM *pstReq = &pstAsyn->req_param;
    // Same order as in yom_http_create_handle: the text fields are checked before the log reads
    // them.
    if (!http_ReqFieldsTerminated(pstReq, &pstReq->config_param)) {
        return HTTP_ERR_PARAM;
    }
    yom_http_printf_url_info(pstReq->url, &pstReq->config_param);
    if (http_Uninited()) {
        return HTTP_ERR_FAILED;
    }
    (void)yom_http_download_crl_cert(&pstReq->config_param, 0);
    uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
    uint32_t uiRet = http_CreateHandle(pstReq, &pstReq->config_param, NULL, pstAsyn->user_data, NULL, 0, &uiHandle);
    if (uiRet != HTTP_OK) {
        HTTP_LOG(0, "http_CreateHandle error ret=%d", (int)uiRet);
        return uiRet;
    }
    // Written before the start: the callback may run before this call returns.
    *puiHandle = uiHandle;
    uiRet = HTTPAPI_ReqAsynSend(uiHandle, pstAsyn->rsp_notify);
    // The output was already filled for the callback, so a failed start has to take it back
    // together with the handle.
    if (uiRet != HTTP_OK) {
        HTTP_LOG(0, "HTTPAPI_ReqAsynSend error ret=%d", (int)uiRet);
        (void)HTTPAPI_ReleaseHandle(uiHandle);
        *puiHandle = YOM_HTTP_INVALID_HANDLE;
    }
    HTTP_LOG(2, "interface call leave ret=%d", (int)uiRet);
    return uiRet;
}

// Answers 1 for the result codes listed and 0 for the rest, success included. A further code to be
// retried needs a label of its own.
extern "C" uint32_t yom_http_need_retry(uint32_t uiResult)
{
    switch (uiResult) {
        case 106:
        case 107:
        case 128:
        case 135:
        case 156:
        case 300:
        case 503:
            return 1;
        default:
            return 0;
    }
}

// Splits a URL into scheme, host and the remainder starting at the port or path. Each output may
// be NULL. A URL without a scheme changes none of them and one with neither port nor path sets
// only the scheme, both with HTTP_OK, so callers should preset their strings.
extern "C" uint32_t yom_http_parse_url(const char *pcUrl, std::string *pstrScheme, std::string *pstrHost,
                                       std::string *pstrRest)
{
    if (pcUrl == NULL) {
        return HTTP_ERR_FAILED;
    }
    size_t ulSchemeLen = http_UrlSchemeLen(pcUrl);
    if (ulSchemeLen == 0) {
        return HTTP_OK;
    }
    if (pstrScheme != NULL) {
        pstrScheme->assign(pcUrl, ulSchemeLen);
    }
    std::string strAfter(pcUrl + ulSchemeLen);
    // The authority ends at the first '/', '?' or '#'. When there is none, find_first_of gives
    // npos and substr takes the whole rest.
    size_t ulAuthEnd = strAfter.find_first_of("/?#");
    std::string strAuthority = strAfter.substr(0, ulAuthEnd);
    // If "h:81/p?q" follows the scheme, the authority is "h:81" and the cut is 1, so the host is
    // "h" and the rest ":81/p?q". For "h/p" the cut equals the authority size and the rest is
    // "/p". User information stays in the host part.
    size_t ulCut = http_PortCut(strAuthority);
    if (ulCut == strAuthority.size() && ulAuthEnd == std::string::npos) {
        return HTTP_OK; // neither port nor path
    }
    if (pstrHost != NULL) {
        pstrHost->assign(strAfter, 0, ulCut);
    }
    if (pstrRest != NULL) {
        pstrRest->assign(strAfter, ulCut, std::string::npos);
    }
    return HTTP_OK;
}

// Directs the log to "support.txt" in the given directory. The path is put together completely
// before the log configuration is touched, so a refused call leaves the old log running.
extern "C" uint32_t yom_http_setlog(uint32_t uiLevel, uint32_t uiFileCount, const char *pcLogDir)
{
    if (pcLogDir == NULL || pcLogDir[0] == '\0') {
        HTTP_LOG(0, "logPath invalid");
        return HTTP_ERR_PARAM;
    }
    // Level 1 becomes 0, 2 becomes 1 and 4 becomes 3; every other value, 3 and unknown ones
    // included, ends up as 2.
    uint32_t uiMapped = 2;
    if (uiLevel == 1) {
        uiMapped = 0;
    } else if (uiLevel == 2) {
        uiMapped = 1;
    } else if (uiLevel == 4) {
        uiMapped = 3;
    }
    char acPath[kLogPathLen] = {0};
    int iErr = strcpy_s(acPath, sizeof(acPath), pcLogDir);
    size_t ulLen = strnlen(acPath, sizeof(acPath));
    // Adds the separator only where it is missing. Each step runs only if the one before worked,
    // so iErr tells at the end whether the whole path fitted.
    if (iErr == 0 && ulLen > 0 && acPath[ulLen - 1] != '/') {
        iErr += strcat_s(acPath, sizeof(acPath), "/");
    }
    if (iErr == 0) {
        iErr += strcat_s(acPath, sizeof(acPath), "support.txt");
    }
    if (iErr != 0) {
        // A cut path would put the log somewhere the caller never named.
        HTTP_LOG(0, "secure function return error : %d", iErr);
        HTTP_LOG(0, "logPath invalid");
        return HTTP_ERR_PARAM;
    }
    (void)UpdateLogConfig("support", acPath, uiFileCount, uiMapped);
    return HTTP_OK;
}

extern "C" uint32_t yom_http_get_cipher_string(const void *pvArg1, const void *pvArg2, const void *pvArg3)
{
    return (pvArg1 == NULL || pvArg2 == NULL || pvArg3 == NULL) ? HTTP_ERR_FAILED : HTTP_OK;
}

/* ======================================================================== */
/* Downloads, multi-part downloads, uploads and remote information           */
/* ======================================================================== */

namespace {

/* The bookkeeping of one multi-part download, the user data of each of its
 * part handles. It lives until the download failed or its multi handle is
 * released, so that the parts' start offsets stay known for the progress
 * sum after the last part finished. All fields and the list are guarded by
 * the session mutex. */
struct YomMultiDownload {
    // Link of the list that starts at g_pstMultiDownloads.
    YomMultiDownload *pstNext;
    // Key for http_FindMultiDownload; known only after the parts were grouped, so it is set just
    // before the record is linked.
    uint32_t uiMultiHandle;
    // Number of entries in both arrays below.
    uint32_t uiPartNum;
    uint32_t uiDoneNum; /* parts finished successfully */
    bool bEnded;        /* every part done: no state is reported any more */
    // Part handles in the order of their windows. The record owns both arrays, and
    // http_FreeMultiDownload deletes them.
    uint32_t *puiHandles;
    uint64_t *pullStart; /* each part's first byte, the length it started from */
};

YomMultiDownload *g_pstMultiDownloads = NULL; /* session mutex */

// Also accepts NULL and a half-built record, as deleting a NULL array does nothing. A linked
// record must be unlinked first, or the list would keep a pointer to freed memory.
void http_FreeMultiDownload(YomMultiDownload *pstDl)
{
    if (pstDl != NULL) {
        delete[] pstDl->puiHandles;
        delete[] pstDl->pullStart;
        delete pstDl;
    }
}

/* Mutex held. */
void http_LinkMultiDownload(YomMultiDownload *pstDl)
{
    pstDl->pstNext = g_pstMultiDownloads;
    g_pstMultiDownloads = pstDl;
}

/* Mutex held. Takes the record out of the list; false when it is not there. */
bool http_UnlinkMultiDownload(YomMultiDownload *pstDl)
{
    // Walks over the address of each link rather than over the records, so the first record and
    // one in the middle are removed by the same assignment.
    for (YomMultiDownload **ppstCur = &g_pstMultiDownloads; *ppstCur != NULL; ppstCur = &(*ppstCur)->pstNext) {
        if (*ppstCur == pstDl) {
            *ppstCur = pstDl->pstNext;
            pstDl->pstNext = NULL;
            return true;
        }
    }
    return false;
}

/* Mutex held. The record of a multi handle, or NULL. */
YomMultiDownload *http_FindMultiDownload(uint32_t uiMultiHandle)
{
    // The first match is enough: yom_http_multi_download removes an older record of the same
    // number before it links a new one.
    for (YomMultiDownload *pstCur = g_pstMultiDownloads; pstCur != NULL; pstCur = pstCur->pstNext) {
        if (pstCur->uiMultiHandle == uiMultiHandle) {
            return pstCur;
        }
    }
    return NULL;
}

// A NULL list counts as empty, whatever uiCount says.
bool http_ListHasHandle(const uint32_t *puiList, uint32_t uiCount, uint32_t uiHandle)
{
    for (uint32_t i = 0; i < uiCount && puiList != NULL; i++) {
        if (puiList[i] == uiHandle) {
            return true;
        }
    }
    return false;
}

/* Closes a request head over a URL given by pointer; false when the URL is
 * missing or does not fit the head. */
bool http_HeadFromUrl(tagHTTP_S_REQ_PARAM *pstHead, const char *pcUrl, uint32_t uiType,
                      tagHTTP_S_AUTH_INFO *pstAuth)
{
    (void)memset_s(pstHead, sizeof(*pstHead), 0, sizeof(*pstHead));
    // The head was zeroed before this, so each field a caller does not set, such as body, headers
    // or request id, reads as absent.
    if (pcUrl == NULL || strcpy_s(pstHead->url, sizeof(pstHead->url), pcUrl) != 0) {
        HTTP_LOG(0, "url invalid");
        return false;
    }
    pstHead->type = uiType;
    // Only the pointer is kept, so the authentication record has to stay valid as long as the head
    // is in use.
    pstHead->auth_info = pstAuth;
    return true;
}

// Hands the request id written into the head by the builder back to the caller's record. The size
// is not passed, so pcDst must have room for YOM_HTTP_REQUEST_ID_LEN bytes.
void http_CopyRequestId(char *pcDst, const tagHTTP_S_REQ_PARAM *pstHead)
{
    uint32_t uiErr = (uint32_t)strcpy_s(pcDst, YOM_HTTP_REQUEST_ID_LEN, pstHead->request_id);
    if (uiErr != 0) {
        HTTP_LOG(0, "secure func return err:%u", uiErr);
    }
}

/* Removes the watchdog record of an upload on every way out. */
class UploadStuckTask {
public:
    // Constructor and destructor must use the same number and name, as these are what ties the
    // removal to the registration.
    UploadStuckTask() { (void)AddStuckTask(2, "yom_http_upload_file", 0, 0, 0); }
    ~UploadStuckTask() { (void)DeleteStuckTask(2, "yom_http_upload_file"); }
    // A copy would remove the record when it goes out of scope, while the upload is still running.
    UploadStuckTask(const UploadStuckTask &) = delete;
    UploadStuckTask &operator=(const UploadStuckTask &) = delete;
};

/* Response callback of every part (worker thread, session mutex held). */
uint32_t multiDownloadRspNotify(uint32_t uiHandle, uint32_t uiResult, HttpRespData *pstRsp, void *pvUserData)
{
    // Held until the function returns, the caller's notification included, so the list and the
    // record cannot change underneath.
    HttpSessionLock stLock;
    YomMultiDownload *pstDl = static_cast<YomMultiDownload *>(pvUserData);
    if (pstDl == NULL) {
        HTTP_LOG(0, "pmulti_handle is nullptr");
        return 0;
    }
    uint32_t uiCount = 0;
    uint32_t *puiList = NULL;
    void *pvNotify = NULL;
    void *pvUser = NULL;
    // Asks the multi handle itself for its parts and for the notification and user data given at
    // its creation. The membership test that follows makes sure the number still belongs to this
    // download.
    uint32_t uiRet = HTTPAPI_MultiGetHandle(pstDl->uiMultiHandle, &uiCount, &puiList, &pvNotify, &pvUser);
    if (uiRet != HTTP_OK || !http_ListHasHandle(puiList, uiCount, uiHandle)) {
        // The multi handle went away under the download: its bookkeeping is
        // all that is left, and the number may already be someone else's.
        HTTP_LOG(0, "multi_download get handle failed. uiRet:%u", uiRet);
        // Freed only if it was still in the list, so that the removal from the list decides who
        // frees it.
        if (http_UnlinkMultiDownload(pstDl)) {
            http_FreeMultiDownload(pstDl);
        }
        return (uiRet != HTTP_OK) ? uiRet : HTTP_ERR_FAILED;
    }
    // The function pointer was stored as void * when the multi handle was created and is turned
    // back here.
    httpMultiDownloadNotifyFunc pfnNotify = reinterpret_cast<httpMultiDownloadNotifyFunc>(pvNotify);
    // Copied out because the failure path frees the record before it notifies with this number.
    uint32_t uiMultiHandle = pstDl->uiMultiHandle;
    if (pstRsp != NULL) {
        HTTP_LOG(2, "Download handle[%d], enCode[%d], StatusCode[%d]", (int)uiHandle, (int)uiResult,
                 (int)pstRsp->ulStatusCode);
    } else {
        HTTP_LOG(2, "Download handle[%d], enCode[%d]", (int)uiHandle, (int)uiResult);
    }
    if (pstDl->bEnded) {
        return 0;
    }
    // Both the transfer result and the HTTP status must be good. A part asks for a byte window,
    // which a server normally answers with 206, the upper limit here.
    bool bOk = (uiResult == 0 || uiResult == 200) && pstRsp != NULL && pstRsp->ulStatusCode >= 200 &&
               pstRsp->ulStatusCode <= 206;
    if (bOk) {
        pstDl->uiDoneNum++;
        // The notification gets 2 for a finished part, 0 once all are finished and 1 for a
        // failure. A download of three parts that goes well reports 2, 2 and 0.
        if (pstDl->uiDoneNum >= uiCount) {
            // The record stays for the progress sum until the caller
            // releases the multi handle.
            pstDl->bEnded = true;
            if (pfnNotify != NULL) {
                (void)pfnNotify(uiMultiHandle, pvUser, 0);
            }
        } else if (pfnNotify != NULL) {
            (void)pfnNotify(uiMultiHandle, pvUser, 2);
        }
        return 0;
    }
    // Released before the caller hears of it, so that a release of its own
    // from the callback cannot free anything a second time.
    (void)http_UnlinkMultiDownload(pstDl);
    (void)HTTPAPI_ReleaseMultiHandle(uiMultiHandle);
    // One failed part ends the whole download. The record goes after the multi handle, since its
    // arrays describe the parts being released.
    http_FreeMultiDownload(pstDl);
    if (pfnNotify != NULL) {
        (void)pfnNotify(uiMultiHandle, pvUser, 1);
    }
    return 0;
}

/* Creates the file when it is missing, never truncating it: the parts
 * open it for update and write their own windows. */
bool http_CreateFileOnce(const char *pcPath)
{
    // Append mode creates a missing file and leaves the content of an existing one as it is.
    FILE *pFile = HTTP_FOpen(pcPath, "ab");
    if (pFile == NULL) {
        return false;
    }
    return fclose(pFile) == 0;
}

// Only the first uiMade entries hold handles. Used while the parts are not yet grouped; afterwards
// the multi handle is released instead.
void http_ReleaseParts(const uint32_t *puiHandles, uint32_t uiMade)
{
    for (uint32_t i = 0; i < uiMade; i++) {
        (void)HTTPAPI_ReleaseHandle(puiHandles[i]);
    }
}

} // namespace

extern "C" uint32_t yom_http_release_multi_handle(uint32_t uiMultiHandle)
{
    // Lookup, removal and release happen under one lock, so no part can report in between with a
    // record that is already freed.
    HttpSessionLock stLock;
    YomMultiDownload *pstDl = http_FindMultiDownload(uiMultiHandle);
    // A multi handle without a bookkeeping record is fine; it is simply released below.
    if (pstDl != NULL) {
        (void)http_UnlinkMultiDownload(pstDl);
        http_FreeMultiDownload(pstDl);
    }
    return HTTPAPI_ReleaseMultiHandle(uiMultiHandle);
}

// Starts a download on a new handle, or on the one passed in *puiHandle when reuse_handle is set.
// Once the checks at the top are passed, every failure releases the handle, a passed-in one
// included, and leaves YOM_HTTP_INVALID_HANDLE in *puiHandle.
extern "C" uint32_t yom_http_download_file(tagHTTP_S_DOWNLOAD_PARAM *pstDownload, uint32_t *puiHandle)
{
    if (http_Uninited()) {
        http_SetHandleOut(puiHandle, YOM_HTTP_INVALID_HANDLE);
        return HTTP_ERR_FAILED;
    }
    if (pstDownload == NULL || puiHandle == NULL) {
        HTTP_LOG(0, "param nil");
        http_SetHandleOut(puiHandle, YOM_HTTP_INVALID_HANDLE);
        return HTTP_ERR_FAILED;
    }
    // The parameter is input and output at once, so the given number must be saved before it is
    // overwritten.
    uint32_t uiGiven = *puiHandle;
    *puiHandle = YOM_HTTP_INVALID_HANDLE;
    yom_http_printf_url_info(pstDownload->url, &pstDownload->config_param);
    tagHTTP_S_REQ_PARAM stHead;
    if (!http_HeadFromUrl(&stHead, pstDownload->url, YOM_HTTP_REQ_GET, pstDownload->auth_info)) {
        // Matches http_ReuseHandle, which also releases the handle when it fails, so the caller
        // sees one rule for both errors.
        if (pstDownload->reuse_handle != 0) {
            (void)HTTPAPI_ReleaseHandle(uiGiven);
        }
        return HTTP_ERR_PARAM;
    }
    stHead.body = pstDownload->body;
    stHead.body_len = pstDownload->body_len;
    stHead.header = pstDownload->header;
    stHead.header_num = pstDownload->header_num;

    uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
    uint32_t uiRet;
    if (pstDownload->reuse_handle == 0) {
        uiRet = http_CreateHandle(&stHead, &pstDownload->config_param, NULL, pstDownload->user_data, NULL, 0,
                                  &uiHandle);
        if (uiRet != HTTP_OK) {
            HTTP_LOG(0, "http_CreateHandle error ret=%d", (int)uiRet);
            return uiRet;
        }
        // Only a new handle returns a request id through the head; on reuse the field in the
        // record is left as it is.
        http_CopyRequestId(pstDownload->request_id, &stHead);
    } else {
        uiHandle = uiGiven;
        uiRet = http_ReuseHandle(&stHead, &pstDownload->config_param, NULL, pstDownload->user_data, uiHandle);
        if (uiRet != HTTP_OK) {
            HTTP_LOG(0, "http_ReuseHandle error ret=%d", (int)uiRet);
            return uiRet;
        }
    }
    // Must precede the start. The two zeros mean that no explicit byte window is given, so a
    // resume depends on present_length alone.
    uiRet = http_SetDownloadParam(uiHandle, pstDownload->keep_download, pstDownload->present_length, 0, 0);
    if (uiRet != HTTP_OK) {
        (void)HTTPAPI_ReleaseHandle(uiHandle);
        HTTP_LOG(0, "http_SetDownloadParam error ret=%d", (int)uiRet);
        return uiRet;
    }
    // Written before the start: the callback may run before this call returns.
    *puiHandle = uiHandle;
    uiRet = HTTPAPI_DownloadFile(uiHandle, pstDownload->file_path, pstDownload->progress_notify,
                                 pstDownload->rsp_notify);
    if (uiRet != HTTP_OK) {
        (void)HTTPAPI_ReleaseHandle(uiHandle);
        *puiHandle = YOM_HTTP_INVALID_HANDLE;
        HTTP_LOG(0, "HTTPAPI_DownloadFile error ret=%d", (int)uiRet);
        return uiRet;
    }
    HTTP_LOG(2, "interface call leave");
    return HTTP_OK;
}

// Works in four stages: check the range, create one handle per part with its window, group the
// handles under a multi handle, then create the file and start the parts. An error undoes what was
// made so far, and the output is written only after the last start.
extern "C" uint32_t yom_http_multi_download(tagHTTP_S_MULTI_DOWNLOAD_PARAM *pstMulti, uint32_t *puiMultiHandle)
{
    http_SetHandleOut(puiMultiHandle, YOM_HTTP_INVALID_HANDLE);
    if (http_Uninited()) {
        return HTTP_ERR_FAILED;
    }
    if (pstMulti == NULL || puiMultiHandle == NULL) {
        HTTP_LOG(0, "param nil");
        return HTTP_ERR_FAILED;
    }
    yom_http_printf_url_info(pstMulti->url, &pstMulti->config_param);
    tagHTTP_S_REQ_PARAM stHead;
    if (!http_HeadFromUrl(&stHead, pstMulti->url, YOM_HTTP_REQ_GET, pstMulti->auth_info)) {
        return HTTP_ERR_PARAM;
    }
    // Both offsets name bytes that belong to the range, so begin 0 and end 99 are 100 bytes.
    const uint64_t ullBegin = pstMulti->begin_offset;
    const uint64_t ullEnd = pstMulti->end_offset;
    const uint64_t ullPartSize = pstMulti->part_size;
    const uint32_t uiPartNum = pstMulti->part_num;
    // Coverage without wrapping: begin + parts * size must reach end.
    bool bCovered = uiPartNum != 0 && ullPartSize != 0 &&
                    (ullPartSize > (UINT64_MAX - ullBegin) / uiPartNum ||
                     ullBegin + (uint64_t)uiPartNum * ullPartSize >= ullEnd);
    // With begin 0, end 99 and a size of 30, three parts reach only 90 and are refused, while four
    // reach 120 and pass. A range whose end equals its begin is refused too.
    if (uiPartNum == 0 || ullPartSize == 0 || ullEnd <= ullBegin || !bCovered) {
        HTTP_LOG(0, "part_download num or slicesize is not enough");
        return HTTP_ERR_PARAM;
    }
    if (ullEnd - ullBegin == UINT64_MAX) {
        // end - begin + 1 bytes do not fit 64 bits: the size would read as 0
        HTTP_LOG(0, "part_download range too large");
        return HTTP_ERR_PARAM;
    }
    // Continuing with 0, 99 and 30: four parts pass since 30 is not above 98 / 3 = 32, but five
    // are refused since 30 is above 98 / 4 = 24; the fifth would start at 120.
    if (uiPartNum > 1 && ullPartSize > (ullEnd - ullBegin - 1) / (uiPartNum - 1)) {
        // The last part would start at or past the end (refused below anyway),
        // so nothing is allocated for parts that cannot exist.
        HTTP_LOG(0, "part_download num or slicesize is not enough");
        return HTTP_ERR_PARAM;
    }
    // The empty parentheses zero the record and the arrays, so the cleanup finds NULL wherever an
    // allocation failed.
    YomMultiDownload *pstDl = new (std::nothrow) YomMultiDownload();
    uint32_t *puiParts = new (std::nothrow) uint32_t[uiPartNum]();
    if (pstDl != NULL) {
        pstDl->uiPartNum = uiPartNum;
        // Given to the record at once, so that http_FreeMultiDownload covers every later way out.
        pstDl->puiHandles = puiParts;
        pstDl->pullStart = new (std::nothrow) uint64_t[uiPartNum]();
    }
    if (pstDl == NULL || puiParts == NULL || pstDl->pullStart == NULL) {
        HTTP_LOG(2, "malloc memory error");
        // Without a record nobody owns the handle array yet, so it is deleted directly.
        if (pstDl == NULL) {
            delete[] puiParts;
        }
        http_FreeMultiDownload(pstDl);
        return HTTP_ERR_MEMORY;
    }

    // Counts the handles that exist, so a failure halfway releases exactly those.
    uint32_t uiMade = 0;
    uint32_t uiRet = HTTP_OK;
    uint64_t ullPos = ullBegin;
    for (uint32_t i = 0; i < uiPartNum; i++) {
        if (ullPos >= ullEnd) {
            HTTP_LOG(0, "ulBeginOffset part_download num or slicesize is not enough");
            uiRet = HTTP_ERR_PARAM;
            break;
        }
        // The end is inclusive. For 0 to 99 in parts of 30 the windows are 0-29, 30-59, 60-89 and
        // 90-99. A last part may be one byte longer than the size: 0 to 100 in two parts of 50
        // gives 0-49 and 50-100. Comparing with the remaining distance avoids an overflow of
        // ullPos + ullPartSize.
        uint64_t ullPartEnd = (ullPartSize < ullEnd - ullPos) ? ullPos + ullPartSize - 1 : ullEnd;
        HTTP_LOG(2, "part_download info ulBeginOffset[%llu] ulEndOffset[%llu].", (unsigned long long)ullPos,
                 (unsigned long long)ullPartEnd);
        uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
        // The bookkeeping record is the user data of every part, which is how
        // multiDownloadRspNotify finds it.
        uiRet = http_CreateHandle(&stHead, &pstMulti->config_param, NULL, pstDl, NULL, 0, &uiHandle);
        if (uiRet != HTTP_OK) {
            HTTP_LOG(0, "http_CreateHandle error ret=%d", (int)uiRet);
            break;
        }
        puiParts[uiMade++] = uiHandle;
        http_CopyRequestId(pstMulti->request_id, &stHead);
        // The head is used again for the next part, which must not take over this part's request
        // id. The caller's record ends up with the id of the last part.
        stHead.request_id[0] = '\0';
        // The start offset is also passed as the length already present, so a part's progress
        // count begins there; yom_http_multi_transinfo subtracts it again.
        uiRet = http_SetDownloadParam(uiHandle, 1, ullPos, ullPos, ullPartEnd);
        if (uiRet != HTTP_OK) {
            HTTP_LOG(0, "http_SetDownloadParam error ret=%d", (int)uiRet);
            break;
        }
        pstDl->pullStart[i] = ullPos;
        // The last part ends at end_offset; later positions only need to
        // stay at or after it.
        ullPos = (ullPartSize < ullEnd - ullPos) ? ullPos + ullPartSize : ullEnd;
    }
    // The parts are not grouped yet, so they are released one by one.
    if (uiRet != HTTP_OK) {
        http_ReleaseParts(puiParts, uiMade);
        http_FreeMultiDownload(pstDl);
        HTTP_LOG(2, "interface call leave");
        return uiRet;
    }

    // No part may report, and so free the multi handle or this record,
    // before all of them are started.
    HttpSessionLock stLock;
    uint32_t uiMultiHandle = YOM_HTTP_INVALID_HANDLE;
    uiRet = HTTPAPI_CreateMultiHandle(uiPartNum, puiParts, reinterpret_cast<void *>(pstMulti->multi_notify),
                                      pstMulti->user_data, &uiMultiHandle);
    if (uiRet != HTTP_OK) {
        HTTP_LOG(0, "HTTPAPI_CreateMultiHandle is failed, errno = %d", (int)uiRet);
        // Grouping failed, so the part handles still have to be released individually.
        http_ReleaseParts(puiParts, uiMade);
        http_FreeMultiDownload(pstDl);
        return uiRet;
    }
    // A record left by a multi handle of this number that was released
    // behind our back is stale now.
    YomMultiDownload *pstStale = http_FindMultiDownload(uiMultiHandle);
    if (pstStale != NULL) {
        (void)http_UnlinkMultiDownload(pstStale);
        http_FreeMultiDownload(pstStale);
    }
    // The number must be in the record before it is linked, as lookups go by it.
    pstDl->uiMultiHandle = uiMultiHandle;
    http_LinkMultiDownload(pstDl);
    // Done once before any part starts, because the parts open an existing file. From here on an
    // error releases just the multi handle and no longer the single parts.
    if (pstMulti->file_path == NULL || !http_CreateFileOnce(pstMulti->file_path)) {
        HTTP_LOG(0, "part_download is failed, errno = %d", (int)HTTP_ERR_FILE);
        (void)http_UnlinkMultiDownload(pstDl);
        (void)HTTPAPI_ReleaseMultiHandle(uiMultiHandle);
        http_FreeMultiDownload(pstDl);
        return HTTP_ERR_FILE;
    }
    for (uint32_t i = 0; i < uiPartNum; i++) {
        // No progress callback per part: the overall progress is asked for with
        // yom_http_multi_transinfo.
        uiRet = HTTPAPI_DownloadFile(puiParts[i], pstMulti->file_path, NULL, multiDownloadRspNotify);
        // The mutex has been held since before the first start, so no earlier part can have
        // reported and freed the record; it is still ours to unlink and free.
        if (uiRet != HTTP_OK) {
            HTTP_LOG(0, "part_download is failed, errno = %d", (int)uiRet);
            (void)http_UnlinkMultiDownload(pstDl);
            (void)HTTPAPI_ReleaseMultiHandle(uiMultiHandle);
            http_FreeMultiDownload(pstDl);
            return uiRet;
        }
    }
    *puiMultiHandle = uiMultiHandle;
    // The lock ends with this return, after the output was written, so the first notification
    // already finds the number in the caller's variable.
    return HTTP_OK;
}

// Adds the bytes received by all parts to *pullTransferred instead of overwriting it, so the
// caller sets the starting value. If a part cannot be queried, the value stays unchanged.
extern "C" uint32_t yom_http_multi_transinfo(uint32_t uiMultiHandle, uint64_t *pullTransferred)
{
    HTTP_LOG(2, "interface call enter");
    if (http_Uninited()) {
        return HTTP_ERR_FAILED;
    }
    if (pullTransferred == NULL) {
        HTTP_LOG(0, "param nil");
        return HTTP_ERR_PARAM;
    }
    // Keeps the handle list and the bookkeeping record valid while both are read.
    HttpSessionLock stLock;
    uint32_t uiCount = 0;
    uint32_t *puiList = NULL;
    uint32_t uiRet = HTTPAPI_MultiGetHandle(uiMultiHandle, &uiCount, &puiList, NULL, NULL);
    if (uiRet != HTTP_OK) {
        HTTP_LOG(0, "get handle list failed, errno = %d.", (int)uiRet);
        return uiRet;
    }
    const YomMultiDownload *pstDl = http_FindMultiDownload(uiMultiHandle);
    uint64_t ullSum = 0;
    for (uint32_t i = 0; i < uiCount && puiList != NULL; i++) {
        uint64_t ullTotal = 0;
        uint64_t ullNow = 0;
        uiRet = HTTPAPI_GetFiletransInfo(puiList[i], &ullTotal, &ullNow);
        if (uiRet != HTTP_OK) {
            HTTP_LOG(0, "HTTPAPI_GetFiletransInfo failed, errno = %d.", (int)uiRet);
            return uiRet;
        }
        // A part's count includes the offset it started from.
        uint64_t ullStart = 0;
        // The offset is used only if record and multi handle name the same part at this position;
        // otherwise the part counts from 0.
        if (pstDl != NULL && i < pstDl->uiPartNum && pstDl->puiHandles[i] == puiList[i]) {
            ullStart = pstDl->pullStart[i];
        }
        // A part that started at 60 and stands at 75 adds 15. A count not yet past the start adds
        // 0, as the unsigned difference would wrap.
        ullSum += (ullNow > ullStart) ? ullNow - ullStart : 0;
    }
    *pullTransferred += ullSum;
    return HTTP_OK;
}

// Builds a handle with the multipart field and form options of the record and starts sending the
// file. The handle goes to the caller on success; after a failed start it is released and the
// output is YOM_HTTP_INVALID_HANDLE.
extern "C" uint32_t yom_http_upload_file(tagHTTP_S_UPLOAD_PARAM *pstUpload, uint32_t *puiHandle)
{
    // First statement, so the watchdog record covers the complete call and goes away on the early
    // refusals as well.
    UploadStuckTask stStuck;
    http_SetHandleOut(puiHandle, YOM_HTTP_INVALID_HANDLE);
    if (http_Uninited()) {
        return HTTP_ERR_FAILED;
    }
    if (pstUpload == NULL || puiHandle == NULL) {
        HTTP_LOG(0, "param nil");
        return HTTP_ERR_FAILED;
    }
    tagHTTP_S_REQ_PARAM stHead;
    if (!http_HeadFromUrl(&stHead, pstUpload->url, pstUpload->req_type, pstUpload->auth_info)) {
        return HTTP_ERR_PARAM;
    }
    stHead.header = pstUpload->header;
    stHead.header_num = pstUpload->header_num;
    uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
    uint32_t uiRet = http_CreateHandle(&stHead, &pstUpload->config_param, &pstUpload->mult_part,
                                       pstUpload->user_data, pstUpload->form_options,
                                       pstUpload->form_options_num, &uiHandle);
    if (uiRet != HTTP_OK) {
        HTTP_LOG(0, "http_CreateHandle error ret=%d", (int)uiRet);
        return uiRet;
    }
    yom_http_printf_url_info(pstUpload->url, &pstUpload->config_param);
    http_CopyRequestId(pstUpload->request_id, &stHead);
    // Written before the start: the callback may run before this call returns.
    *puiHandle = uiHandle;
    uiRet = HTTPAPI_UploadFile(uiHandle, pstUpload->file_path, pstUpload->file_form_key,
                               pstUpload->progress_notify, pstUpload->rsp_notify);
    // Does not return here: success and failure share the log lines below, which then show the
    // invalid handle.
    if (uiRet != HTTP_OK) {
        HTTP_LOG(0, "HTTPAPI_UploadFile error ret=%d", (int)uiRet);
        (void)HTTPAPI_ReleaseHandle(uiHandle);
        *puiHandle = YOM_HTTP_INVALID_HANDLE;
    }
    HTTP_LOG(2, "yom_http_upload_file : out handle : %d, reqId:[%s]", (int)*puiHandle, stHead.request_id);
    HTTP_LOG(2, "interface call leave");
    return uiRet;
}

// Sends a blocking HEAD request and reads size and modification time from the response headers. A
// header that is absent leaves its output unchanged, so callers should preset both.
extern "C" uint32_t yom_http_get_remote_info(tagHTTP_S_REMOTE_INFO_PARAM *pstRemote, uint32_t *puiFileSize,
                                             char *pcModifyTime, uint32_t uiModifyTimeSize)
{
    if (http_Uninited()) {
        return HTTP_ERR_FAILED;
    }
    if (pstRemote == NULL || puiFileSize == NULL || pcModifyTime == NULL) {
        HTTP_LOG(0, "param nil");
        return HTTP_ERR_FAILED;
    }
    yom_http_printf_url_info(pstRemote->url, &pstRemote->config_param);
    tagHTTP_S_REQ_PARAM stHead;
    if (!http_HeadFromUrl(&stHead, pstRemote->url, YOM_HTTP_REQ_HEAD, pstRemote->auth_info)) {
        return HTTP_ERR_PARAM;
    }
    uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
    uint32_t uiRet = http_CreateHandle(&stHead, &pstRemote->config_param, NULL, NULL, NULL, 0, &uiHandle);
    if (uiRet != HTTP_OK) {
        HTTP_LOG(0, "http_CreateHandle error ret=%d", (int)uiRet);
        return uiRet;
    }
    http_CopyRequestId(pstRemote->request_id, &stHead);
    HttpRespData *pstRsp = NULL;
    // The local and remote address are not wanted, hence the empty buffers.
    uiRet = HTTPAPI_ReqSynSend(uiHandle, &pstRsp, NULL, 0, NULL, 0);
    if (uiRet != HTTP_OK) {
        (void)HTTPAPI_ReleaseHandle(uiHandle);
        HTTP_LOG(0, "HTTPAPI_ReqSynSend error ret=%d", (int)uiRet);
        HTTP_ANALYSIS("[req:%s][handle:%d]HTTPAPI_ReqSynSend error ret=%d", stHead.request_id, (int)uiHandle,
                      (int)uiRet);
        return uiRet;
    }
    // A missing response record is treated as status 0, which ends in the last branch. The 2xx
    // branch can therefore use pstRsp without another test.
    uint32_t uiStatus = (pstRsp != NULL) ? pstRsp->ulStatusCode : 0;
    uint32_t uiErr = 0;
    // A missing resource gets a result of its own, 178, so callers can tell it from the other
    // statuses, which give 122.
    if (uiStatus == 404) {
        uiRet = 178;
        HTTP_LOG(0, "ulStatusCode == 404");
    } else if (uiStatus >= 200 && uiStatus <= 206) {
        for (const HttpHeadlist *pstNode = pstRsp->pstRspHeadList; pstNode != NULL; pstNode = pstNode->pstNext) {
            if (pstNode->pcName == NULL || pstNode->pcValue == NULL) {
                continue;
            }
            // HTTP header names do not depend on case, so the comparison ignores it.
            if (KWOS_StriCmp(pstNode->pcName, "Content-Length") == 0) {
                *puiFileSize = (uint32_t)KWOS_StrToInt(pstNode->pcValue);
            } else if (KWOS_StriCmp(pstNode->pcName, "Last-Modified") == 0) {
                // A time text longer than the caller's buffer is logged below but does not change
                // the result.
                uiErr += (uint32_t)strcpy_s(pcModifyTime, uiModifyTimeSize, pstNode->pcValue);
            }
        }
        uiRet = HTTP_OK;
    } else {
        HTTP_LOG(0, "ulStatusCode =%d", (int)uiStatus);
        uiRet = 122;
    }
    // Released only now, because the header values were read directly from this record.
    if (pstRsp != NULL) {
        (void)HTTPAPI_ReleaseSynRsp(pstRsp);
    }
    (void)HTTPAPI_ReleaseHandle(uiHandle);
    if (uiErr != 0) {
        HTTP_LOG(0, "secure func return err:%u", uiErr);
    }
    return uiRet;
}
