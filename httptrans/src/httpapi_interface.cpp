/* The record-oriented yom_http_* interface. */
#include "httpcommon.h"
#include "httptrans/yom_http_secret.h"
#include "httptrans/yom_http_types.h"

#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

/* ======================================================================== */
/* Secret protection: proxy and TLS records with encrypted passwords         */
/* ======================================================================== */

namespace {

const uint32_t kSecretAlg = 0;

/* Length of a NUL-terminated text in a fixed field; the field size itself
 * when the field holds no NUL, so such a field is never read past. */
size_t http_FieldLen(const char *pcField, size_t ulFieldSize)
{
    return strnlen(pcField, ulFieldSize);
}

/* Cipher text length of a plain text of uiLen bytes (padding always adds
 * bytes, a whole block when the length is a multiple of the block). */
bool http_SecretFits(size_t ulLen)
{
    uint32_t uiBlock = YOM_CRYPT_GetblockSize(kSecretAlg);
    if (uiBlock == 0) {
        return false;
    }
    uint64_t ullPadded = (static_cast<uint64_t>(ulLen) / uiBlock + 1) * uiBlock;
    return ullPadded <= YOM_HTTP_SECRET_CIPHER_LEN;
}

/* Encrypts into a block of its own and replaces *pstSecret only on success,
 * so a failed call never leaves a record whose block decrypts to nothing.
 * A text too long for the block is refused before anything is drawn. */
uint32_t http_encrypt(const char *pcPlain, size_t ulLen, tagHTTP_S_SECRET *pstSecret)
{
    if (pcPlain == NULL || pstSecret == NULL || !http_SecretFits(ulLen)) {
        return HTTP_ERR_FAILED;
    }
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
        uiRet = HTTP_ERR_FAILED;
    } else {
        (void)memcpy_s(pstSecret, sizeof(*pstSecret), &stNew, sizeof(stNew));
    }
    (void)memset_s(&stNew, sizeof(stNew), 0, sizeof(stNew));
    return uiRet;
}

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
    uint32_t uiWorkLen = pstSecret->uiCipherLen;
    unsigned char *pucWork = static_cast<unsigned char *>(KWOS_MEM_MALLOC_D(uiWorkLen));
    if (pucWork == NULL) {
        return HTTP_ERR_FAILED;
    }
    uint32_t uiPlainLen = uiWorkLen;
    uint32_t uiRet = http_decrypt_buf(pstSecret->aucCipher, pstSecret->uiCipherLen, pstSecret->aucKey,
                                      sizeof(pstSecret->aucKey), pstSecret->aucIv, sizeof(pstSecret->aucIv),
                                      pucWork, &uiPlainLen, uiWorkLen);
    if (uiRet == 0) {
        if (uiPlainLen <= uiWorkLen && *puiCap > uiPlainLen) {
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
    return static_cast<uint32_t>(strcpy_s(pcDst, ulDstSize, pcSrc));
}

bool http_EndsWithPem(const char *pcName)
{
    size_t ulLen = strlen(pcName);
    return ulLen >= 4 && strcasecmp(pcName + ulLen - 4, ".pem") == 0;
}

/* One log line naming every .pem file of a CA directory with its size and
 * last-write time (UTC). Nothing when the directory cannot be listed or
 * holds no .pem entry. */
void printPemFiles(const char *pcDir)
{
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
    bool bMatched = false;
    KWOS_DIRENT_S stEntry;
    KWOS_DIRENT_S *pstEntry = NULL;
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
        if (KWOS_Stat(strPath.c_str(), &stStat) != 0 || S_ISDIR(stStat.uiMode)) {
            continue;
        }
        time_t tMtime = static_cast<time_t>(stStat.ullMtime);
        struct tm stTm;
        if (gmtime_r(&tMtime, &stTm) == NULL) {
            (void)memset_s(&stTm, sizeof(stTm), 0, sizeof(stTm));
        }
        char acItem[512];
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

extern "C" uint32_t yom_http_encrypt_proxy_param(const tagHTTP_S_PROXY_PARAM *pstPlain,
                                                 tagHTTP_S_ENCRYPTED_PROXY_PARAM *pstEncrypted)
{
    if (pstPlain == NULL || pstEncrypted == NULL) {
        return HTTP_ERR_FAILED;
    }
    /* Refused before anything is written: a password with no NUL in its
     * field has no length of its own. */
    size_t ulPwdLen = http_FieldLen(pstPlain->password, sizeof(pstPlain->password));
    if (ulPwdLen >= sizeof(pstPlain->password) || !http_SecretFits(ulPwdLen)) {
        return HTTP_ERR_FAILED;
    }
    uint32_t uiErr = http_CopyField(pstEncrypted->ip, sizeof(pstEncrypted->ip), pstPlain->ip);
    uiErr += http_CopyField(pstEncrypted->username, sizeof(pstEncrypted->username), pstPlain->username);
    pstEncrypted->port = pstPlain->port;
    if (uiErr != 0) {
        HTTP_LOG(0, "secure func return err:%u", uiErr);
    }
    return http_encrypt(pstPlain->password, ulPwdLen, &pstEncrypted->password);
}

extern "C" uint32_t yom_http_decrypt_proxy_param(const tagHTTP_S_ENCRYPTED_PROXY_PARAM *pstEncrypted,
                                                 tagHTTP_S_PROXY_PARAM *pstPlain)
{
    if (pstEncrypted == NULL || pstPlain == NULL || !http_SecretLenValid(&pstEncrypted->password)) {
        return HTTP_ERR_FAILED;
    }
    uint32_t uiErr = http_CopyField(pstPlain->ip, sizeof(pstPlain->ip), pstEncrypted->ip);
    uiErr += http_CopyField(pstPlain->username, sizeof(pstPlain->username), pstEncrypted->username);
    pstPlain->port = pstEncrypted->port;
    if (uiErr != 0) {
        HTTP_LOG(0, "secure func return err:%u", uiErr);
    }
    uint32_t uiCap = sizeof(pstPlain->password);
    return http_decrypt(&pstEncrypted->password, pstPlain->password, &uiCap);
}

extern "C" uint32_t yom_http_encrypt_tls_param(const tagHTTP_S_TLS_PARAM *pstPlain,
                                               tagHTTP_S_ENCRYPTED_TLS_PARAM *pstEncrypted)
{
    if (pstPlain == NULL || pstEncrypted == NULL) {
        return HTTP_ERR_FAILED;
    }
    size_t ulPwdLen = http_FieldLen(pstPlain->client_key_pwd, sizeof(pstPlain->client_key_pwd));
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
    printPemFiles(pstEncrypted->ca_cert_path);
    return http_encrypt(pstPlain->client_key_pwd, ulPwdLen, &pstEncrypted->client_key_pwd);
}

extern "C" uint32_t yom_http_decrypt_tls_param(const tagHTTP_S_ENCRYPTED_TLS_PARAM *pstEncrypted,
                                               tagHTTP_S_TLS_PARAM *pstPlain)
{
    if (pstEncrypted == NULL || pstPlain == NULL || !http_SecretLenValid(&pstEncrypted->client_key_pwd)) {
        return HTTP_ERR_FAILED;
    }
    uint32_t uiErr =
        http_CopyField(pstPlain->ca_cert_path, sizeof(pstPlain->ca_cert_path), pstEncrypted->ca_cert_path);
    uiErr += http_CopyField(pstPlain->client_cert_path, sizeof(pstPlain->client_cert_path),
                            pstEncrypted->client_cert_path);
    uiErr += http_CopyField(pstPlain->client_key_path, sizeof(pstPlain->client_key_path),
                            pstEncrypted->client_key_path);
    pstPlain->tls_mode = pstEncrypted->tls_mode;
    pstPlain->vertfy_server_mode = pstEncrypted->vertfy_server_mode;
    if (uiErr != 0) {
        HTTP_LOG(0, "secure func return err:%u", uiErr);
    }
    uint32_t uiCap = sizeof(pstPlain->client_key_pwd);
    return http_decrypt(&pstEncrypted->client_key_pwd, pstPlain->client_key_pwd, &uiCap);
}
