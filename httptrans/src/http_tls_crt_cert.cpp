/* The CRL chain: paths, the download prefix, download and read flags, the
 * validity check with its time cache, DER-to-PEM conversion and the rebuild
 * of the chain file. */
#include "http_tls_crt_cert.h"

#include "httpcommon.h"
#include "httpglobals.h"
#include "yom_cfg.h"

#include <json/json.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <string>

// Keeps two CRL files, their PEM copies and one joined PEM chain file in step. A download lands
// under a temporary name; http_crl_download_finished renames it over the level's CRL and removes
// that level's PEM, which makes http_update_crl_pem_file convert both levels again and rename a
// new chain into place. Validity checks go through a time cache keyed by file name, which counts
// while the name's read flag is set. Download flags have one mutex per level, cache and read flags
// share g_crlTimeMutex, and the level mutex is taken first when both are needed. Row order
// matters: most functions index this table by level, so each uiLevel equals its row number.
const HttpCrlChainEntry g_crlChainTable[HTTP_CRL_LEVEL_NUM] = {
    {0, "root-r3.crl", "root-r3.pem"},
    {1, "gsrsaovsslca2018.crl", "gsrsaovsslca2018.pem"},
};

char g_configFilePath[HTTP_CRL_DIR_LEN] = {0};
char g_crlDir[HTTP_CRL_DIR_LEN] = {0};

namespace {

// Written once by its first successful loader, under g_crlPrefixMutex.
// A std::mutex is constant-initialised, so it needs no place in the load
// order of the constructed globals.
char g_crlGlobalSignUrl[HTTP_CRL_URL_LEN] = {0};
std::mutex g_crlPrefixMutex;

// Indexed by level; each cell is read and written under g_crlDownloadMutex of the same index.
// Non-zero means that a download of the level is running.
uint32_t g_crlDownloadFlag[HTTP_CRL_LEVEL_NUM] = {0, 0};

bool http_CrlLevelValid(uint32_t uiLevel)
{
    return uiLevel < HTTP_CRL_LEVEL_NUM;
}

std::string http_MaskPath(const char *pcPath)
{
    // A NULL path is logged as an empty text, since a std::string cannot be built from NULL.
    return LogStream::FilterWord((pcPath != NULL) ? pcPath : "", YOM_MASK_PATH);
}

// Joins with '/', not doubling a trailing one; "" when the result does not
// fit the capacity (with its NUL) or the directory is empty.
std::string http_CrlJoin(const char *pcDir, const char *pcName, size_t ulCap)
{
    size_t ulDirLen = strnlen(pcDir, ulCap);
    // strnlen answers ulCap when no NUL lies within the capacity; such a directory cannot fit and
    // counts as a failure, like an empty one.
    if (ulDirLen == 0 || ulDirLen == ulCap) {
        return std::string();
    }
    std::string strPath(pcDir, ulDirLen);
    if (strPath.back() != '/') {
        strPath += '/';
    }
    strPath += pcName;
    // The NUL needs one place too. "/data/crl" (9) plus '/' plus "root-r3.crl" (11) makes 21
    // characters: a capacity of 21 is refused, 22 is enough.
    if (strPath.size() >= ulCap) {
        return std::string();
    }
    return strPath;
}

void http_RemoveLogged(const char *pcPath)
{
    // The existence test comes first so that a file already gone is no logged failure; callers use
    // this for clean-up without knowing whether the file was ever made.
    if (pcPath[0] != '\0' && KWOS_IsFileExist(pcPath) && KWOS_Remove(pcPath) != 0) {
        HTTP_LOG(1, "remove file %s failed", http_MaskPath(pcPath).c_str());
    }
}

// Replaces pcTo by pcFrom in one step: a reader has either file whole.
bool http_RenameLogged(const char *pcFrom, const char *pcTo)
{
    // Source and target differ by a suffix in the same directory, so the rename stays within one
    // file system. When it fails the source is removed, which leaves no stale temporary file
    // behind; the target keeps its old content.
    if (rename(pcFrom, pcTo) != 0) {
        HTTP_LOG(1, "rename file %s failed", http_MaskPath(pcTo).c_str());
        http_RemoveLogged(pcFrom);
        return false;
    }
    return true;
}

// These deleters tie the OpenSSL objects to a scope, so early returns release them. A BIO on a
// file closes that file when freed, which the conversion relies on before it renames.
struct BioCloser {
    void operator()(BIO *pstBio) const { BIO_free(pstBio); }
};
struct CrlCloser {
    void operator()(X509_CRL *pstCrl) const { X509_CRL_free(pstCrl); }
};
using BioPtr = std::unique_ptr<BIO, BioCloser>;
using CrlPtr = std::unique_ptr<X509_CRL, CrlCloser>;

// Any OpenSSL failure leaves its reason in this thread's error queue, where
// a later handshake on the thread would take it for its own.
uint32_t http_CrlFail(const char *pcFunc, const char *pcText)
{
    // Logs first and then empties the error queue. The fixed result 1 is a failure code for the
    // conversion; the validity check, where 1 would mean valid, discards it and returns 0 itself.
    DoLog("support", 0, 0, pcFunc, __FILE__, __LINE__, "%s", pcText);
    ERR_clear_error();
    return 1;
}

}  // namespace

/* ---- table, paths and the configuration file ---- */

uint32_t http_get_crl_chain_level(uint32_t uiIndex)
{
    // The 0 given for a bad index is also the level of the first row, so a caller cannot tell the
    // two apart and has to keep its index below HTTP_CRL_LEVEL_NUM.
    if (uiIndex >= HTTP_CRL_LEVEL_NUM) {
        HTTP_LOG(0, "invalid crl chain index:%u", uiIndex);
        return 0;
    }
    return g_crlChainTable[uiIndex].uiLevel;
}

const char *http_get_crl_cert_name(uint32_t uiLevel)
{
    return http_CrlLevelValid(uiLevel) ? g_crlChainTable[uiLevel].acCrlName : "";
}

bool http_crl_basic_check(void)
{
    if (g_crlDir[0] == '\0' || g_configFilePath[0] == '\0' || !KWOS_IsFileExist(g_configFilePath)) {
        HTTP_LOG(0, "crl basic check failed");
        return false;
    }
    return true;
}

// On a bad parameter the buffer is left as it was, while a path that does not fit gives "".
// Callers therefore clear their buffer beforehand and take an empty first character as failure in
// both cases.
void http_get_crl_abs_path(uint32_t uiLevel, uint32_t bPem, char *pcOut, uint32_t uiOutSize)
{
    if (pcOut == NULL || uiOutSize == 0 || g_crlDir[0] == '\0' || !http_CrlLevelValid(uiLevel)) {
        HTTP_LOG(0, "param error");
        return;
    }
    const HttpCrlChainEntry &stRow = g_crlChainTable[uiLevel];
    std::string strPath = http_CrlJoin(g_crlDir, (bPem != 0) ? stRow.acPemName : stRow.acCrlName, uiOutSize);
    errno_t iRet = strcpy_s(pcOut, uiOutSize, strPath.c_str());
    if (iRet != 0 || strPath.empty()) {
        pcOut[0] = '\0';
        HTTP_LOG(0, "sec func error,secRet: %d", (iRet != 0) ? (int)iRet : 1);
    }
}

void http_get_crl_download_path(uint32_t uiLevel, char *pcOut, uint32_t uiOutSize)
{
    if (pcOut == NULL || uiOutSize == 0 || g_crlDir[0] == '\0' || !http_CrlLevelValid(uiLevel)) {
        HTTP_LOG(0, "param error");
        return;
    }
    // The suffix goes after the whole CRL name, so level 0 is downloaded to "root-r3.crl.tmp" in
    // the CRL directory, beside the file it will replace.
    std::string strName = std::string(g_crlChainTable[uiLevel].acCrlName) + HTTP_CRL_TMP_SUFFIX;
    std::string strPath = http_CrlJoin(g_crlDir, strName.c_str(), uiOutSize);
    errno_t iRet = strcpy_s(pcOut, uiOutSize, strPath.c_str());
    if (iRet != 0 || strPath.empty()) {
        pcOut[0] = '\0';
        HTTP_LOG(0, "sec func error,secRet: %d", (iRet != 0) ? (int)iRet : 1);
    }
}

void http_get_crl_pem_abs_path(char *pcOut, uint32_t uiOutSize)
{
    if (pcOut == NULL || uiOutSize == 0 || g_crlDir[0] == '\0') {
        HTTP_LOG(0, "param error");
        return;
    }
    std::string strPath = http_CrlJoin(g_crlDir, HTTP_CRL_CHAIN_FILE, uiOutSize);
    errno_t iRet = strcpy_s(pcOut, uiOutSize, strPath.c_str());
    if (iRet != 0 || strPath.empty()) {
        pcOut[0] = '\0';
        HTTP_LOG(2, "sec func error,secRet: %d", (iRet != 0) ? (int)iRet : 1);
    }
}

// On success the buffer belongs to the caller, who frees it with KWOS_MEM_FREE_D as
// http_get_crl_global_sign_url does. Once the arguments have passed, the output pointer is
// cleared, so later failures leave NULL there.
uint32_t http_read_config_file(const char *pcPath, char **ppcBuf)
{
    if (pcPath == NULL || pcPath[0] == '\0' || ppcBuf == NULL) {
        HTTP_LOG(0, "confiPath is empty");
        return 1;
    }
    *ppcBuf = NULL;
    uint64_t ullSize = 0;
    int iRet = KWOS_GetFileSize(pcPath, &ullSize);
    if (iRet != 0) {
        HTTP_LOG(0, "get config file size failed! uiRet[%u] lasterror[%d]", (unsigned)iRet, KWOS_GetLastErr());
        return 1;
    }
    // the size is logged and allocated as 32 bits
    if (ullSize == 0 || ullSize >= UINT32_MAX) {
        HTTP_LOG(0, "uiFileSize:[%u] is invalid!", (unsigned)ullSize);
        return 1;
    }
    char *pcBuf = static_cast<char *>(KWOS_MEM_MALLOC_S((size_t)ullSize + 1));
    if (pcBuf == NULL) {
        HTTP_LOG(0, "mem alloc[%u]bytes failed", (unsigned)(ullSize + 1));
        return 1;
    }
    FILE *pFile = KWOS_Fopen(pcPath, "rb");
    if (pFile == NULL) {
        HTTP_LOG(0, "open common config file failed");
        KWOS_MEM_FREE_D(pcBuf);
        return 1;
    }
    size_t ulRead = KWOS_Fread(pcBuf, 1, (size_t)ullSize, pFile);
    (void)KWOS_Fclose(pFile);
    if (ulRead == 0) {
        HTTP_LOG(0, "read common config file failed");
        KWOS_MEM_FREE_D(pcBuf);
        return 1;
    }
    *ppcBuf = pcBuf;
    return 0;
}

namespace {

// The string member of the top-level object, or "" for any other text; the
// parser's exceptions (depth limit, bad text) never get out.
std::string http_ParsePrefix(const char *pcText)
{
    try {
        Json::CharReaderBuilder stBuilder;
        std::unique_ptr<Json::CharReader> pReader(stBuilder.newCharReader());
        Json::Value stRoot;
        std::string strErrs;
        size_t ulLen = strlen(pcText);
        // The object test has to come before the member lookup, because JsonCpp does not allow a
        // lookup by name on an array, a number or a string.
        if (!pReader->parse(pcText, pcText + ulLen, &stRoot, &strErrs) || !stRoot.isObject()) {
            return std::string();
        }
        // A missing key yields a null value here, which the string test below turns into "", the
        // same answer as for a member of another type.
        const Json::Value &stValue = stRoot[HTTP_CRL_PREFIX_KEY];
        if (!stValue.isString()) {
            return std::string();
        }
        return stValue.asString();
    } catch (...) {
        return std::string();
    }
}

}  // namespace

uint32_t http_get_crl_global_sign_url(const char *pcPath)
{
    if (pcPath == NULL) {
        return 1;
    }
    char *pcBuf = NULL;
    uint32_t uiRet = http_read_config_file(pcPath, &pcBuf);
    if (uiRet != 0) {
        HTTP_LOG(2, "read config file [%s] error", http_MaskPath(pcPath).c_str());
        return uiRet;
    }
    std::string strPrefix = http_ParsePrefix(pcBuf);
    KWOS_MEM_FREE_D(pcBuf);
    // A file without a usable prefix still returns 0 and leaves an earlier prefix in place; the
    // caller has to look at the prefix itself. Reading and parsing are finished before the lock is
    // taken, so readers wait for the copy alone.
    if (!strPrefix.empty()) {
        std::lock_guard<std::mutex> stLock(g_crlPrefixMutex);
        int iSec = (int)memset_s(g_crlGlobalSignUrl, sizeof(g_crlGlobalSignUrl), 0, sizeof(g_crlGlobalSignUrl));
        // The buffer holds 2048 bytes, so a prefix of up to 2047 characters fits.
        iSec += (int)strcpy_s(g_crlGlobalSignUrl, sizeof(g_crlGlobalSignUrl), strPrefix.c_str());
        if (iSec != 0) {
            HTTP_LOG(0, "sec func error,secRet:%d", iSec);
        } else {
            HTTP_LOG(2, "g_crlGlobalSignUrl[%s]", g_crlGlobalSignUrl);
        }
    }
    return 0;
}

void http_get_crl_prefix(char *pcOut, uint32_t uiOutSize)
{
    if (pcOut == NULL || uiOutSize == 0) {
        return;
    }
    // The prefix is copied out under the lock, so callers work on their own text and cannot see it
    // half written. A buffer that is too small gets "" and not a shortened prefix.
    std::lock_guard<std::mutex> stLock(g_crlPrefixMutex);
    if (strcpy_s(pcOut, uiOutSize, g_crlGlobalSignUrl) != 0) {
        pcOut[0] = '\0';
    }
}

uint32_t http_get_crl_download_url(uint32_t uiLevel, char *pcOut, uint32_t uiOutSize)
{
    if (pcOut == NULL || uiOutSize == 0 || !http_CrlLevelValid(uiLevel)) {
        HTTP_LOG(0, "param error");
        return 1;
    }
    char acPrefix[HTTP_CRL_URL_LEN] = {0};
    http_get_crl_prefix(acPrefix, sizeof(acPrefix));
    if (acPrefix[0] == '\0') {
        // loaded once; the lock keeps two first callers from both loading
        // (the prefix mutex is taken again inside, so not held here)
        static std::mutex s_loadMutex;
        std::lock_guard<std::mutex> stLoad(s_loadMutex);
        // Second look, now under the load lock: a thread that waited here finds the prefix loaded
        // by the one before it and skips the file. While the prefix stays empty, each later call
        // reads the file again.
        http_get_crl_prefix(acPrefix, sizeof(acPrefix));
        if (acPrefix[0] == '\0') {
            if (http_get_crl_global_sign_url(g_configFilePath) != 0) {
                HTTP_LOG(0, "get crl global singn url fail,g_configFilePath[%s]",
                         http_MaskPath(g_configFilePath).c_str());
                return 1;
            }
            http_get_crl_prefix(acPrefix, sizeof(acPrefix));
        }
    }
    if (acPrefix[0] == '\0') {
        // a URL made of the bare file name would be no download at all
        HTTP_LOG(0, "no crl download prefix in config file");
        return 1;
    }
    // The two parts are joined without a separator, so the configured prefix has to bring its own
    // '/': one ending in "crl/" gives "crl/root-r3.crl", one ending in "crl" gives
    // "crlroot-r3.crl".
    std::string strUrl = std::string(acPrefix) + g_crlChainTable[uiLevel].acCrlName;
    errno_t iRet = strcpy_s(pcOut, uiOutSize, strUrl.c_str());
    if (iRet != 0) {
        pcOut[0] = '\0';
        HTTP_LOG(0, "sec func error,secRet:%d", (int)iRet);
        return 1;
    }
    HTTP_LOG(2, "crl cert download url [%s]", pcOut);
    return 0;
}

/* ---- download flags ---- */

void http_set_crl_download_flag(uint32_t uiLevel, uint32_t uiValue)
{
    if (!http_CrlLevelValid(uiLevel)) {
        HTTP_LOG(0, "param error");
        return;
    }
    std::lock_guard<std::recursive_mutex> stLock(g_crlDownloadMutex[uiLevel]);
    g_crlDownloadFlag[uiLevel] = uiValue;
}

uint32_t http_get_crl_download_flag(uint32_t uiLevel)
{
    if (!http_CrlLevelValid(uiLevel)) {
        HTTP_LOG(0, "param error");
        return 0;
    }
    std::lock_guard<std::recursive_mutex> stLock(g_crlDownloadMutex[uiLevel]);
    return g_crlDownloadFlag[uiLevel];
}

bool http_try_set_crl_download_flag(uint32_t uiLevel)
{
    if (!http_CrlLevelValid(uiLevel)) {
        HTTP_LOG(0, "param error");
        return false;
    }
    // Test and set share one lock. With separate get and set calls two requests could both find
    // the flag clear and both write the same temporary file.
    std::lock_guard<std::recursive_mutex> stLock(g_crlDownloadMutex[uiLevel]);
    if (g_crlDownloadFlag[uiLevel] != 0) {
        return false;
    }
    g_crlDownloadFlag[uiLevel] = 1;
    return true;
}

// Levels are looked at one after the other, each under its own mutex, so the answer is no joint
// snapshot. The rebuild therefore looks at each flag again while it holds that level's mutex.
uint32_t http_get_crls_download_flag(void)
{
    for (uint32_t uiLevel = 0; uiLevel < HTTP_CRL_LEVEL_NUM; uiLevel++) {
        if (http_get_crl_download_flag(uiLevel) != 0) {
            HTTP_LOG(2, "crl cert:%s is downloding", g_crlChainTable[uiLevel].acCrlName);
            return 1;
        }
    }
    return 0;
}

/* ---- read flags and times ---- */

void http_set_crl_read_flag(uint32_t bPem, uint32_t uiLevel, int32_t iValue)
{
    if (!http_CrlLevelValid(uiLevel)) {
        HTTP_LOG(0, "param error");
        return;
    }
    const HttpCrlChainEntry &stRow = g_crlChainTable[uiLevel];
    std::lock_guard<std::recursive_mutex> stLock(g_crlTimeMutex);
    // The key is the file name, so CRL and PEM of one level have separate flags. Setting 0 leaves
    // the cached times in their map but makes the next validity check read the file again.
    g_crlReadFlagMap[(bPem != 0) ? stRow.acPemName : stRow.acCrlName] = iValue;
}

int32_t http_get_crl_read_flag(const char *pcFileName)
{
    if (pcFileName == NULL) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> stLock(g_crlTimeMutex);
    auto it = g_crlReadFlagMap.find(pcFileName);
    // A name that was never stored counts as not read, which sends the validity check to the file.
    return (it != g_crlReadFlagMap.end()) ? it->second : 0;
}

uint64_t http_get_crl_cert_valid_time(const ASN1_TIME *pstTime)
{
    if (pstTime == NULL) {
        HTTP_LOG(0, "param nullptr");
        return 0;
    }
    struct tm stTm;
    (void)memset_s(&stTm, sizeof(stTm), 0, sizeof(stTm));
    if (ASN1_TIME_to_tm(pstTime, &stTm) != 1) {
        ERR_clear_error();
        HTTP_LOG(2, "time shift failed!");
        return 0;
    }
    HTTP_LOG(2, "updateTime:%d-%d-%d %d:%d:%d", stTm.tm_year + 1900, stTm.tm_mon + 1, stTm.tm_mday, stTm.tm_hour,
             stTm.tm_min, stTm.tm_sec);
    // The broken-down time is UTC, hence timegm; mktime would shift it by the local time zone.
    // Results of 0 or below become 0, which callers treat as no time at all, so 1970-01-01
    // 00:00:00 itself counts as unreadable.
    time_t llSec = timegm(&stTm);
    if (llSec <= 0) {
        HTTP_LOG(2, "time shift failed!");
        return 0;
    }
    return (uint64_t)llSec;
}

/* ---- validity ---- */

uint32_t http_is_crl_cert_valid(uint32_t uiLevel, uint32_t bPem)
{
    if (!http_CrlLevelValid(uiLevel)) {
        HTTP_LOG(0, "param error");
        return 0;
    }
    // With this setting at 1 the answer is 1 before any file is looked at, so even a level without
    // a file passes.
    if (YomGetGlobalInt32CfgWithDefVal(CFG_ID_IGNORE_REVOCATION, 0) == 1) {
        HTTP_LOG(1, "cert revoked cfg is set true, cert will not be verified");
        return 1;
    }
    const HttpCrlChainEntry &stRow = g_crlChainTable[uiLevel];
    const char *pcName = (bPem != 0) ? stRow.acPemName : stRow.acCrlName;
    char acPath[HTTP_CRL_DIR_LEN] = {0};
    http_get_crl_abs_path(uiLevel, bPem, acPath, sizeof(acPath));
    if (acPath[0] == '\0' || !KWOS_IsFileExist(acPath)) {
        HTTP_LOG(1, "crl cert file %s not exist", pcName);
        return 0;
    }
    (void)KWOS_Chmod(acPath, 0);

    if (http_get_crl_read_flag(pcName) != 0) {
        // The clock counts milliseconds, the cache seconds, with one second of slack at both ends.
        // Cached times 1000 and 2000 accept clock values from 999000 to 2001000; outside that
        // range the file is read and judged anew.
        uint64_t ullNow = KWOS_GetSystemTime();
        std::lock_guard<std::recursive_mutex> stLock(g_crlTimeMutex);
        auto it = g_crlTimeMap.find(pcName);
        if (it != g_crlTimeMap.end() && it->second.ullLastUpdate != 0 && it->second.ullNextUpdate != 0 &&
            it->second.ullLastUpdate * 1000 - 1000 <= ullNow && ullNow <= (it->second.ullNextUpdate + 1) * 1000) {
            HTTP_LOG(2, "tempFileName:%s has been read", pcName);
            return 1;
        }
    }

    BioPtr pBio(BIO_new_file(acPath, (bPem != 0) ? "r" : "rb"));
    // a file that cannot be read or parsed is not valid (0)
    if (!pBio) {
        (void)http_CrlFail(__FUNCTION__, "read cert file error");
        return 0;
    }
    CrlPtr pCrl((bPem != 0) ? PEM_read_bio_X509_CRL(pBio.get(), NULL, NULL, NULL)
                            : d2i_X509_CRL_bio(pBio.get(), NULL));
    if (!pCrl) {
        (void)http_CrlFail(__FUNCTION__, "get crl info error");
        return 0;
    }
    // Both pointers lead into the CRL object and are not freed separately; they are good as long
    // as pCrl lives.
    const ASN1_TIME *pstLast = X509_CRL_get0_lastUpdate(pCrl.get());
    const ASN1_TIME *pstNext = X509_CRL_get0_nextUpdate(pCrl.get());
    HttpCrlTime stTimes = {http_get_crl_cert_valid_time(pstLast), http_get_crl_cert_valid_time(pstNext)};

    // A CRL without nextUpdate never says when it goes stale, so it is not
    // trusted to describe the present. X509_cmp_current_time answers 0 for a
    // time it cannot read: that is no answer, so not valid either.
    bool bValid = pstLast != NULL && pstNext != NULL && stTimes.ullLastUpdate != 0 &&
                  stTimes.ullNextUpdate != 0 && X509_cmp_current_time(pstLast) < 0 &&
                  X509_cmp_current_time(pstNext) > 0;
    ERR_clear_error();
    {
        // Times and flag are stored under one lock, so no reader pairs a new flag with old times.
        // An invalid file gets flag 0 and is read again at each later check, so a replaced file is
        // noticed.
        std::lock_guard<std::recursive_mutex> stLock(g_crlTimeMutex);
        g_crlTimeMap[pcName] = stTimes;
        g_crlReadFlagMap[pcName] = bValid ? 1 : 0;
    }
    if (!bValid) {
        HTTP_LOG(1, "CRL certificate %s is not valid", pcName);
        return 0;
    }
    return 1;
}

// Judges the PEM file of each level, not the joined chain file, and stops at the first level that
// fails.
uint32_t http_is_pem_chain_valid(void)
{
    for (uint32_t uiLevel = 0; uiLevel < HTTP_CRL_LEVEL_NUM; uiLevel++) {
        if (http_is_crl_cert_valid(uiLevel, 1) == 0) {
            HTTP_LOG(1, "crl cert %s is not valid.", g_crlChainTable[uiLevel].acPemName);
            return 0;
        }
    }
    return 1;
}

/* ---- conversion and rebuild ---- */

uint32_t http_cert_format_convert_cer2pem(uint32_t bAppend, const char *pcCrlPath, const char *pcPemPath,
                                          const char *pcChainPath)
{
    const char *pcFunc = __FUNCTION__;
    if (pcCrlPath == NULL || pcPemPath == NULL || pcChainPath == NULL || pcCrlPath[0] == '\0' ||
        pcPemPath[0] == '\0' || pcChainPath[0] == '\0') {
        return 1;
    }
    BioPtr pIn(BIO_new_file(pcCrlPath, "rb"));
    if (!pIn) {
        return http_CrlFail(pcFunc, "read cert file in error");
    }
    (void)KWOS_Chmod(pcCrlPath, 0);
    CrlPtr pCrl(d2i_X509_CRL_bio(pIn.get(), NULL));
    if (!pCrl) {
        return http_CrlFail(pcFunc, "get crl info error");
    }
    {
        // A zero bAppend empties the chain file first, non-zero adds to its end. The inner scope
        // closes the file before the PEM step starts.
        BioPtr pChain(BIO_new_file(pcChainPath, (bAppend != 0) ? "a+" : "w+"));
        if (!pChain) {
            return http_CrlFail(pcFunc, "read cert file crlChainOut error");
        }
        (void)KWOS_Chmod(pcChainPath, 0);
        // The flush is part of the success test: buffered data that cannot be written, as on a
        // full disk, would otherwise fail at the close, where nobody looks at the result.
        if (PEM_write_bio_X509_CRL(pChain.get(), pCrl.get()) != 1 || BIO_flush(pChain.get()) != 1) {
            return http_CrlFail(pcFunc, "write pem crlChainOut cert file error");
        }
    }
    std::string strPemTmp = std::string(pcPemPath) + HTTP_CRL_TMP_SUFFIX;
    {
        BioPtr pPem(BIO_new_file(strPemTmp.c_str(), "w+"));
        if (!pPem) {
            return http_CrlFail(pcFunc, "read cert file pem out error");
        }
        (void)KWOS_Chmod(strPemTmp.c_str(), 0);
        if (PEM_write_bio_X509_CRL(pPem.get(), pCrl.get()) != 1 || BIO_flush(pPem.get()) != 1) {
            // The BIO is closed before its file is removed. The chain file already holds this
            // level by now; discarding it is left to the caller, who does so on any non-zero
            // result.
            pPem.reset();
            http_RemoveLogged(strPemTmp.c_str());
            return http_CrlFail(pcFunc, "write pem out cert file error");
        }
    }
    return http_RenameLogged(strPemTmp.c_str(), pcPemPath) ? 0 : 1;
}

uint32_t http_update_crl_pem_file(void)
{
    if (http_get_crls_download_flag() != 0) {
        HTTP_LOG(2, "crl cert is downloading");
        return 1;
    }
    char acChain[HTTP_CRL_DIR_LEN] = {0};
    http_get_crl_pem_abs_path(acChain, sizeof(acChain));
    if (acChain[0] == '\0') {
        return 1;
    }
    // A finished download takes its level's PEM file away: a chain without
    // both PEM files was built from CRL files that have been replaced.
    bool bCurrent = KWOS_IsFileExist(acChain);
    // Stops at the first level without a PEM file; one missing file is enough to have the whole
    // chain built again.
    for (uint32_t uiLevel = 0; bCurrent && uiLevel < HTTP_CRL_LEVEL_NUM; uiLevel++) {
        char acPem[HTTP_CRL_DIR_LEN] = {0};
        http_get_crl_abs_path(uiLevel, 1, acPem, sizeof(acPem));
        bCurrent = acPem[0] != '\0' && KWOS_IsFileExist(acPem);
    }
    if (bCurrent) {
        return 0;
    }
    // Built aside and renamed over the chain: transfers in flight may still
    // read the old one. Until the rename, the old chain (if any) stays, but
    // no transfer is handed it.
    std::string strTmp = std::string(acChain) + HTTP_CRL_TMP_SUFFIX;
    for (uint32_t uiIndex = 0; uiIndex < HTTP_CRL_LEVEL_NUM; uiIndex++) {
        uint32_t uiLevel = http_get_crl_chain_level(uiIndex);
        // The level stays locked while its files are read, so a download
        // that ends cannot replace them under the conversion.
        std::lock_guard<std::recursive_mutex> stLock(g_crlDownloadMutex[uiLevel]);
        // Read directly, as this level's mutex is already held. The flag can have changed since
        // the test at the top.
        if (g_crlDownloadFlag[uiLevel] != 0) {
            HTTP_LOG(2, "crl cert is downloading");
            http_RemoveLogged(strTmp.c_str());
            return 1;
        }
        const char *pcCrlName = g_crlChainTable[uiLevel].acCrlName;
        // This takes g_crlTimeMutex inside the level mutex, as http_crl_download_finished does
        // through the read flags. Taking a level mutex while holding the time mutex would reverse
        // the order and could deadlock.
        if (http_is_crl_cert_valid(uiLevel, 0) == 0) {
            HTTP_LOG(1, "crl cert %s is not valid.", pcCrlName);
            http_RemoveLogged(strTmp.c_str());
            http_set_crl_read_flag(0, uiLevel, 0);
            return 1;
        }
        char acCrl[HTTP_CRL_DIR_LEN] = {0};
        char acPem[HTTP_CRL_DIR_LEN] = {0};
        http_get_crl_abs_path(uiLevel, 0, acCrl, sizeof(acCrl));
        http_get_crl_abs_path(uiLevel, 1, acPem, sizeof(acPem));
        // The level doubles as the append switch: level 0 starts the temporary chain anew and
        // drops any leftover, level 1 appends to it. The table must therefore keep level 0 first,
        // or its turn would wipe what was written before.
        if (http_cert_format_convert_cer2pem(uiLevel, acCrl, acPem, strTmp.c_str()) != 0) {
            HTTP_LOG(1, "file %s convert pem err", http_MaskPath(acCrl).c_str());
            // With the PEM file gone the next call cannot take the chain for current, and with
            // both flags cleared it reads the files again instead of using the cached times.
            http_RemoveLogged(acPem);
            http_set_crl_read_flag(1, uiLevel, 0);
            http_RemoveLogged(strTmp.c_str());
            http_set_crl_read_flag(0, uiLevel, 0);
            return 1;
        }
    }
    if (!http_RenameLogged(strTmp.c_str(), acChain)) {
        return 1;
    }
    // a download that began meanwhile: the chain stays for the transfers
    // that have it, this one goes without
    return (http_get_crls_download_flag() != 0) ? 1 : 0;
}

void http_crl_download_finished(uint32_t uiLevel, bool bSuccess)
{
    if (!http_CrlLevelValid(uiLevel) || g_crlDir[0] == '\0') {
        HTTP_LOG(0, "param error");
        return;
    }
    char acTmp[HTTP_CRL_DIR_LEN] = {0};
    char acCrl[HTTP_CRL_DIR_LEN] = {0};
    char acPem[HTTP_CRL_DIR_LEN] = {0};
    http_get_crl_download_path(uiLevel, acTmp, sizeof(acTmp));
    http_get_crl_abs_path(uiLevel, 0, acCrl, sizeof(acCrl));
    http_get_crl_abs_path(uiLevel, 1, acPem, sizeof(acPem));
    if (acTmp[0] == '\0' || acCrl[0] == '\0' || acPem[0] == '\0') {
        return;
    }
    // Held over the rename, the PEM removal and the flag resets, so a rebuild sees this level
    // either before or after the change. The download flag is not cleared here.
    std::lock_guard<std::recursive_mutex> stLock(g_crlDownloadMutex[uiLevel]);
    // A transfer reported as successful but without a file counts as failed. The CRL, PEM and read
    // flags then stay as they are, and so does a chain built from them.
    if (!bSuccess || !KWOS_IsFileExist(acTmp)) {
        // the level keeps the files it had
        http_RemoveLogged(acTmp);
        return;
    }
    // The PEM file goes only once the new CRL is in place; after a failed rename it still matches
    // the old CRL.
    if (http_RenameLogged(acTmp, acCrl)) {
        // the PEM file is read by the CRL step only, never by a handshake
        http_RemoveLogged(acPem);
    }
    // The cached times belong to the former file content, so both names have to be read again.
    http_set_crl_read_flag(0, uiLevel, 0);
    http_set_crl_read_flag(1, uiLevel, 0);
}

void http_crl_chain_unusable(void)
{
    char acChain[HTTP_CRL_DIR_LEN] = {0};
    if (g_crlDir[0] == '\0') {
        return;
    }
    http_get_crl_pem_abs_path(acChain, sizeof(acChain));
    HTTP_LOG(1, "crl chain file not usable, removed for a rebuild");
    // Only the joined file goes. The level files stay, so the next http_update_crl_pem_file finds
    // no chain and converts them again without a new download.
    http_RemoveLogged(acChain);
}
