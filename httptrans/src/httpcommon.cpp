/* File, path, URL, text and buffer-encryption helpers of the engine. */
#include "httpcommon.h"

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

/* Room for a path of MAX_PATH_MEM_LEN bytes and its NUL. */
constexpr size_t kPathBufLen = MAX_PATH_MEM_LEN + 1;

/* ASCII only, whatever locale the caller has set. */
bool IsAsciiAlpha(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The first letter of a scheme has a stricter rule, which http_UrlSchemeLen tests with
// IsAsciiAlpha before it uses this set.
bool IsUrlSchemeChar(char c)
{
    return IsAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
}

}  // namespace

// NULL and "" both give NULL here, so an empty path or mode already fails in http_CheckUtf8Path,
// before a system call is made.
wchar_t *http_Utf8ToUnicodeW(const char *pcSrc)
{
    if (pcSrc == NULL) {
        HTTP_LOG(0, "HTTP_NULL == srcStr");
        HTTP_LOG_LEAVE();
        return NULL;
    }
    if (pcSrc[0] == '\0') {
        HTTP_LOG(0, "wideCharLen error");
        HTTP_LOG_LEAVE();
        return NULL;
    }
    wchar_t *pwcDst = YOM_Utf8ToUnicodeW(pcSrc);
    if (pwcDst == NULL) {
        HTTP_LOG(0, "MultiByteToWideChar fail !");
        HTTP_LOG_LEAVE();
        return NULL;
    }
    HTTP_LOG_LEAVE();
    return pwcDst;
}

/* The wide copy only proves the text converts; the POSIX calls take the
 * UTF-8 bytes as they are. Returns 0 when the text converts. */
static int32_t http_CheckUtf8Path(const char *pcText)
{
    wchar_t *pwcText = http_Utf8ToUnicodeW(pcText);
    if (pwcText == NULL) {
        return -1;
    }
    KWOS_MEM_FREE_D(pwcText);
    return 0;
}

// A path that exists but does not grant iMode also gives -1. The callers in this file pass 0,
// which is F_OK and tests existence alone.
int32_t http_UnicodeWAccess(const char *pcPath, int iMode)
{
    if (http_CheckUtf8Path(pcPath) != 0) {
        HTTP_LOG(0, "HTTP_Utf8ToUnicodeW fail !");
        return -1;
    }
    /* The mode values of F_OK, R_OK and W_OK match the _waccess ones. */
    return access(pcPath, iMode) == 0 ? 0 : -1;
}

// access() follows symbolic links, so a link whose target is gone counts as missing.
uint32_t HTTP_FileExists(const char *pcPath)
{
    HTTP_LOG_ENTER();
    if (pcPath == NULL) {
        HTTP_LOG(0, "NULL == path !");
        HTTP_LOG_LEAVE();
        return 0;
    }
    size_t ulLen = KWOS_StrLen(pcPath);
    // A path of 780 bytes passes and one of 781 is refused, the same limit that the kPathBufLen
    // buffers of the other helpers can hold.
    if (ulLen > MAX_PATH_MEM_LEN) {
        HTTP_LOG(0, "MAX_PATH_MEM_LEN < pathLength, pathLength: %lu !", static_cast<unsigned long>(ulLen));
        HTTP_LOG_LEAVE();
        return 0;
    }
    int32_t iRet = http_UnicodeWAccess(pcPath, 0);
    if (iRet != 0) {
        HTTP_LOG(0, "access failed ret = %d", iRet);
        HTTP_LOG_LEAVE();
        return 0;
    }
    HTTP_LOG_LEAVE();
    return 1;
}

// Tests the directory part and not the file itself: for "/tmp/a.txt" the answer is whether "/tmp"
// exists. A bare name such as "a.txt" leaves acDir empty and gives 0.
extern "C" uint32_t HTTP_FilePathExists(const char *pcPath)
{
    HTTP_LOG_ENTER();
    if (pcPath == NULL) {
        HTTP_LOG(0, "NULL == pcPath !");
        HTTP_LOG_LEAVE();
        return 0;
    }
    if (KWOS_StrLen(pcPath) > MAX_PATH_MEM_LEN) {
        HTTP_LOG(0, "MAX_PATH_MEM_LEN < pathLength !");
        HTTP_LOG_LEAVE();
        return 0;
    }

    // The zero start value is needed because HTTP_ParseFileName can return without writing to its
    // outputs.
    char acDir[kPathBufLen] = {0};
    char acName[kPathBufLen] = {0};
    HTTP_ParseFileName(pcPath, acDir, sizeof(acDir), acName, sizeof(acName));
    if (acDir[0] == '\0') {
        HTTP_LOG(0, "NULL == filePath !");
        HTTP_LOG_LEAVE();
        return 0;
    }
    uint32_t uiRet = (http_UnicodeWAccess(acDir, 0) == 0) ? 1 : 0;
    HTTP_LOG_LEAVE();
    return uiRet;
}

FILE *HTTP_FOpen(const char *pcPath, const char *pcMode)
{
    HTTP_LOG_ENTER();
    if (http_CheckUtf8Path(pcPath) != 0) {
        HTTP_LOG(0, "HTTP_Utf8ToUnicodeW fail !");
        HTTP_LOG_LEAVE();
        return NULL;
    }
    if (http_CheckUtf8Path(pcMode) != 0) {
        HTTP_LOG(0, "HTTP_Utf8ToUnicodeW fail !");
        HTTP_LOG_LEAVE();
        return NULL;
    }

    // The file is opened by this canonical form and not by pcPath itself.
    char acCanon[kPathBufLen];
    (void)memset_s(acCanon, sizeof(acCanon), 0, sizeof(acCanon));
    if (KWOS_CanonicalizePath(pcPath, acCanon, sizeof(acCanon)) != 0) {
        HTTP_LOG(0, "file path is not canonical form");
        HTTP_LOG_LEAVE();
        return NULL;
    }

    FILE *pstFile = KWOS_Fopen(acCanon, pcMode);
    if (pstFile == NULL) {
        // The error number is read before the first log call, because logging may overwrite it.
        int iErr = KWOS_GetLastErr();
        HTTP_LOG(0, "_wfopen file fail !");
        HTTP_LOG(0, "errno:%d[%s]", iErr, KWOS_StrError(iErr));
    }
    HTTP_LOG_LEAVE();
    return pstFile;
}

// If the path names a symbolic link, unlink removes the link and the target stays.
int32_t HTTP_Remove(const char *pcPath)
{
    HTTP_LOG_ENTER();
    if (http_CheckUtf8Path(pcPath) != 0) {
        HTTP_LOG(0, "HTTP_Utf8ToUnicodeW fail !");
        HTTP_LOG_LEAVE();
        return -1;
    }
    /* Files only, never a directory. */
    int32_t iRet = unlink(pcPath);
    if (iRet != 0) {
        HTTP_LOG(0, "remove fail! %d", errno);
    }
    HTTP_LOG_LEAVE();
    return iRet;
}

// Works on a copy, so the caller's text is not changed by the rewriting and the cut. "C:\a\b.txt"
// gives "C:/a" and "b.txt"; "/a/b/" gives "/a/b" and an empty name. Either output may be NULL, but
// both sizes must be non-zero even then.
void HTTP_ParseFileName(const char *pcPath, char *pcDir, uint32_t uiDirSize, char *pcName, uint32_t uiNameSize)
{
    if (pcPath == NULL || uiDirSize == 0 || uiNameSize == 0) {
        return;
    }

    char acWork[kPathBufLen];
    (void)memset_s(acWork, sizeof(acWork), 0, sizeof(acWork));
    uint32_t uiErr = 0;
    // strcpy_s returns 0 on success, so the sum stays 0 unless a copy failed. A path over 780
    // bytes leaves acWork empty and is then treated as a text without separators.
    uiErr += static_cast<uint32_t>(strcpy_s(acWork, sizeof(acWork), pcPath));

    // A bare name with pcDir given leaves both outputs as the caller set them, so callers must
    // preset their buffers. With pcDir NULL it goes on and the name is copied below.
    if (strchr(acWork, '/') == NULL && strchr(acWork, '\\') == NULL && pcDir != NULL) {
        if (uiErr != 0) {
            HTTP_LOG(0, "secure func return err:%u", uiErr);
        }
        return;
    }

    /* Both separators count; the directory is written with '/'. */
    for (char *p = acWork; *p != '\0'; ++p) {
        if (*p == '\\') {
            *p = '/';
        }
    }

    char *pcSep = strrchr(acWork, '/');
    if (pcSep != NULL) {
        *pcSep = '\0';
        if (pcName != NULL) {
            uiErr += static_cast<uint32_t>(strcpy_s(pcName, uiNameSize, pcSep + 1));
        }
        if (pcDir != NULL) {
            uiErr += static_cast<uint32_t>(strcpy_s(pcDir, uiDirSize, acWork));
        }
    } else if (pcName != NULL) {
        uiErr += static_cast<uint32_t>(strcpy_s(pcName, uiNameSize, acWork));
    }

    if (uiErr != 0) {
        HTTP_LOG(0, "secure func return err:%u", uiErr);
    }
}

size_t http_UrlSchemeLen(const char *pcUrl)
{
    if (pcUrl == NULL || !IsAsciiAlpha(pcUrl[0])) {
        return 0;
    }
    size_t ulPos = 1;
    while (IsUrlSchemeChar(pcUrl[ulPos])) {
        ++ulPos;
    }
    // The tests run left to right and stop at the first mismatch, so a short text such as "ab:" is
    // not read past its NUL.
    if (pcUrl[ulPos] == ':' && pcUrl[ulPos + 1] == '/' && pcUrl[ulPos + 2] == '/') {
        return ulPos + 3;
    }
    return 0;
}

uint32_t HTTP_ParseUrl(const char *pcUrl, const char **ppcScheme, const char **ppcHost, const char **ppcPath)
{
    HTTP_LOG_ENTER();
    if (pcUrl == NULL || ppcScheme == NULL || ppcHost == NULL || ppcPath == NULL) {
        HTTP_LOG(0, "NULL == param !");
        HTTP_LOG_LEAVE();
        return 0;
    }

    *ppcScheme = pcUrl;
    /* Only a scheme at the very start names a host; a "://" further on
     * (in a path or a query) is just text. */
    const char *pcHost = pcUrl + http_UrlSchemeLen(pcUrl);
    *ppcHost = pcHost;

    // The search starts at the host, since from pcUrl it would stop at the slashes of "://".
    const char *pcSlash = strchr(pcHost, '/');
    if (pcSlash != NULL) {
        *ppcPath = pcSlash;
    } else {
        HTTP_LOG(0, "url not contain absolute path !");
        *ppcPath = pcHost + strlen(pcHost);
    }
    HTTP_LOG_LEAVE();
    return 0;
}

char *HTTP_memdup(const void *pvBuf, size_t ulLen)
{
    HTTP_LOG_ENTER();
    if (pvBuf == NULL) {
        HTTP_LOG(0, "NULL == str !");
        HTTP_LOG_LEAVE();
        return NULL;
    }
    /* Room for the NUL must not wrap to a tiny block. */
    if (ulLen == SIZE_MAX) {
        HTTP_LOG(0, "malloc failed!!!");
        HTTP_LOG_LEAVE();
        return NULL;
    }
    char *pcCopy = static_cast<char *>(malloc(ulLen + 1));
    if (pcCopy == NULL) {
        HTTP_LOG(0, "malloc failed!!!");
        HTTP_LOG_LEAVE();
        return NULL;
    }
    // A length of 0 skips the copy and yields an empty string, not NULL.
    if (ulLen > 0) {
        errno_t iErr = memcpy_s(pcCopy, ulLen + 1, pvBuf, ulLen);
        if (iErr != 0) {
            HTTP_LOG(0, "secure func return err:%u", static_cast<unsigned>(iErr));
        }
    }
    pcCopy[ulLen] = '\0';
    HTTP_LOG_LEAVE();
    return pcCopy;
}

// The block comes from HTTP_memdup, so it is released with free() as well.
extern "C" char *HTTP_strdup(const char *pcStr)
{
    HTTP_LOG_ENTER();
    if (pcStr == NULL) {
        HTTP_LOG_LEAVE();
        return NULL;
    }
    char *pcCopy = HTTP_memdup(pcStr, strlen(pcStr));
    HTTP_LOG_LEAVE();
    return pcCopy;
}

// pucKey and pucIv are outputs, filled with fresh random bytes on each call; the caller must keep
// both for http_decrypt_buf. *puiCipherLen must hold the available room on entry.
uint32_t http_encrypt_buf(const unsigned char *pucPlain, uint32_t uiPlainLen, unsigned char *pucKey,
                          uint32_t uiKeyLen, unsigned char *pucIv, uint32_t uiIvLen, unsigned char *pucCipher,
                          uint32_t *puiCipherLen, uint32_t uiCipherCap)
{
    uint32_t uiKeyRet = YOM_CPYPT_RealRandom(pucKey, uiKeyLen);
    uint32_t uiIvRet = YOM_CPYPT_RealRandom(pucIv, uiIvLen);
    // The OR of the two codes is non-zero if either call failed, and then nothing is encrypted.
    if (uiKeyRet != 0 || uiIvRet != 0) {
        return uiKeyRet | uiIvRet;
    }

    uint32_t uiBlock = YOM_CRYPT_GetblockSize(0);
    // A block size of 0 would divide by zero in the next step.
    if (uiBlock == 0 || puiCipherLen == NULL) {
        return 1;
    }
    /* 64-bit, so a plain length near 4 GiB cannot wrap the padded length. */
    uint64_t ullPadded = (static_cast<uint64_t>(uiPlainLen) / uiBlock + 1) * uiBlock;
    // Padding adds at least one byte and at most a whole block: with a 16-byte block, 5 bytes need
    // 16 and 16 bytes need 32.
    if (ullPadded > *puiCipherLen) {
        return 1;
    }
    return YOM_CPYPT_Encrypt(0, pucKey, uiKeyLen, pucIv, uiIvLen, pucPlain, uiPlainLen, pucCipher, puiCipherLen,
                             uiCipherCap);
}

// Key and IV must be the ones that http_encrypt_buf produced for this cipher text, and the leading
// 0 must match the one used there.
uint32_t http_decrypt_buf(const unsigned char *pucCipher, uint32_t uiCipherLen, const unsigned char *pucKey,
                          uint32_t uiKeyLen, const unsigned char *pucIv, uint32_t uiIvLen, unsigned char *pucPlain,
                          uint32_t *puiPlainLen, uint32_t uiPlainCap)
{
    return YOM_CPYPT_Decrypt(0, pucKey, uiKeyLen, pucIv, uiIvLen, pucCipher, uiCipherLen, pucPlain, puiPlainLen,
                             uiPlainCap);
}

uint32_t HTTP_IsIpV4Address(const char *pcText)
{
    if (pcText == NULL) {
        return 0;
    }
    const char *p = pcText;
    for (int iPart = 0; iPart < 4; ++iPart) {
        if (iPart > 0) {
            if (*p != '.') {
                return 0;
            }
            ++p;
        }
        uint32_t uiValue = 0;
        int iDigits = 0;
        while (isdigit(static_cast<unsigned char>(*p)) != 0) {
            // Stopping at the fourth digit keeps uiValue at 999 or less, so a long run of digits
            // cannot overflow it.
            if (++iDigits > 3) {
                return 0;
            }
            uiValue = uiValue * 10 + static_cast<uint32_t>(*p - '0');
            ++p;
        }
        // The digit count catches an empty part, as in "1..2.3", which would otherwise pass as 0.
        if (iDigits == 0 || uiValue > 255) {
            return 0;
        }
    }
    return (*p == '\0') ? 1 : 0;
}
