/* File, path, URL, text and buffer-encryption helpers of the engine. */
#ifndef HTTPCOMMON_H
#define HTTPCOMMON_H

#include "yom_os_adapter.h"
#include "yom_commonlib.h"
#include "httptrans/http_helpers.h"

#include <stdio.h>
#include <wchar.h>

/* A path of at most 780 bytes; work buffers hold 781. */
#define MAX_PATH_MEM_LEN 780

/* Log through the common library as module "support". The arguments are
 * only evaluated when the level is written. */
#define HTTP_LOG(level, fmt, ...) \
    YOM_LOG_WHEN((level), DoLog("support", (level), 0, __FUNCTION__, __FILE__, __LINE__, fmt, ##__VA_ARGS__))
#define HTTP_LOG_IP(level, fmt, ...) \
    YOM_LOG_WHEN((level), DoLog("support", (level), 1, __FUNCTION__, __FILE__, __LINE__, fmt, ##__VA_ARGS__))
#define HTTP_LOG_ENTER() HTTP_LOG(3, "Enter...")
#define HTTP_LOG_LEAVE() HTTP_LOG(3, "Leave...")

/* The function, file and line a log line names in its head. A step shared
 * by several callers logs at the site its caller gives, so that each line
 * keeps the head it has in that caller. */
struct HttpLogSite {
    const char *pcFunc;
    const char *pcFile;
    int iLine;
};
/* The site of the code that names it: its function, file and line. */
#define HTTP_LOG_SITE (HttpLogSite{__FUNCTION__, __FILE__, __LINE__})
/* HTTP_LOG at a given site. */
#define HTTP_LOG_AT(site, level, fmt, ...)                                                                \
    YOM_LOG_WHEN((level), DoLog("support", (level), 0, (site).pcFunc, (site).pcFile, (site).iLine, fmt, \
                                ##__VA_ARGS__))

/* _waccess stand-in: 0 when the path exists (file or directory), -1 when not
 * or when the path has no wide form. */
int32_t http_UnicodeWAccess(const char *pcPath, int iMode);
/* 1 when the path exists, else 0. */
uint32_t HTTP_FileExists(const char *pcPath);
/* Opens a file by UTF-8 path after lexical canonicalisation; NULL on
 * failure (a directory included). Close with fclose. */
FILE *HTTP_FOpen(const char *pcPath, const char *pcMode);
/* 0 when the file was deleted. */
int32_t HTTP_Remove(const char *pcPath);
/* Splits at the last '/' (a '\\' counts as one). A bare name with a
 * directory output given writes nothing. */
void HTTP_ParseFileName(const char *pcPath, char *pcDir, uint32_t uiDirSize, char *pcName, uint32_t uiNameSize);
/* Pointers into pcUrl: the scheme (start of text), the host (after
 * "scheme://" at the very start, else the start) and the path (first '/'
 * after the host, or the terminating NUL). Always 0. */
uint32_t HTTP_ParseUrl(const char *pcUrl, const char **ppcScheme, const char **ppcHost, const char **ppcPath);
/* Length of an RFC 3986 scheme followed by "://" at the start of pcUrl, the
 * "://" included; 0 when there is none. */
size_t http_UrlSchemeLen(const char *pcUrl);
/* Heap copy of len bytes plus a NUL; release with free(). */
char *HTTP_memdup(const void *pvBuf, size_t ulLen);

uint32_t http_encrypt_buf(const unsigned char *pucPlain, uint32_t uiPlainLen, unsigned char *pucKey,
                          uint32_t uiKeyLen, unsigned char *pucIv, uint32_t uiIvLen, unsigned char *pucCipher,
                          uint32_t *puiCipherLen, uint32_t uiCipherCap);
uint32_t http_decrypt_buf(const unsigned char *pucCipher, uint32_t uiCipherLen, const unsigned char *pucKey,
                          uint32_t uiKeyLen, const unsigned char *pucIv, uint32_t uiIvLen, unsigned char *pucPlain,
                          uint32_t *puiPlainLen, uint32_t uiPlainCap);

/* New wide copy released with KWOS_MemFreeD, or NULL (NULL or empty text). */
wchar_t *http_Utf8ToUnicodeW(const char *pcSrc);

/* 1 when the text is four decimal numbers 0..255 joined by dots. */
uint32_t HTTP_IsIpV4Address(const char *pcText);

#endif /* HTTPCOMMON_H */
