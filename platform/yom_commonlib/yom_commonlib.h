/*
 * yom_commonlib: logging and masking, the watchdog, step timing, encryption
 * and random bytes, Base64, sequence texts, two string helpers and the HTTP
 * proxy CONNECT routine.
 */
#ifndef YOM_COMMONLIB_H
#define YOM_COMMONLIB_H

#include "yom_os_adapter.h"

#include <stdint.h>

#ifdef __cplusplus
#include <string>
#include <utility>
#endif

#define YOM_COMMON_API __attribute__((visibility("default")))

/* Log levels. */
#define YOM_LOG_ERROR 0
#define YOM_LOG_WARN 1
#define YOM_LOG_INFO 2
#define YOM_LOG_TRACE 3

/* Masking regulations. */
#define YOM_MASK_SENSITIVE 3
#define YOM_MASK_PATH 4
#define YOM_MASK_PROXY 7

#ifdef __cplusplus
extern "C" {
#endif

/* One log line. Dropped until UpdateLogConfig names a log file, and when the
 * level is above the configured one. Registered sensitive words are masked. */
YOM_COMMON_API int DoLog(const char *module, int level, int flag, const char *func, const char *file,
                         int line, const char *format, ...) __attribute__((format(printf, 7, 8)));
/* Non-zero when a line of this level would be written now: callers check it
 * before they build what the line shows. */
YOM_COMMON_API int YomLogWanted(int level);
/* Runs a log call only when its level is written: its arguments are not
 * evaluated otherwise. */
#define YOM_LOG_WHEN(level, call)          \
    do {                                   \
        if (YomLogWanted(level) != 0) {    \
            (void)(call);                  \
        }                                  \
    } while (0)
/* One request-summary line, written to the same log. */
YOM_COMMON_API int IntelligentAnalyseDoStubToLog(const char *tag, const char *subTag, int level, int flag,
                                                 const char *func, const char *file, int line,
                                                 const char *format, ...)
    __attribute__((format(printf, 8, 9)));
/* logFile is the full path of the log file; an empty path stops logging.
 * fileCount is kept for the caller's sake; level is 0 to 3. */
YOM_COMMON_API int UpdateLogConfig(const char *module, const char *logFile, uint32_t fileCount, uint32_t level);

/* Watchdog records around steps that may block. */
YOM_COMMON_API int AddStuckTask(uint32_t type, const char *name, uint32_t a, uint32_t b, uint32_t c);
YOM_COMMON_API int DeleteStuckTask(uint32_t type, const char *name);
/* Open stuck records of that name (any thread). */
YOM_COMMON_API uint32_t YomWatchdogStuckCount(const char *name);
/* A block task not deleted within ms is reported by a log line
 * "block task timeout: <name>, <ms> ms". */
YOM_COMMON_API int AddBlockTask(uint32_t type, const char *name, uint32_t ms);
YOM_COMMON_API int DeleteBlockTask(uint32_t type, const char *name);
/* Block tasks reported so far (for tests). */
YOM_COMMON_API uint32_t YomWatchdogBlockReports(void);

YOM_COMMON_API int TimeTakenStart(uint32_t type, const char *key, int line, const char *label);
YOM_COMMON_API int TimeTakenFinish(uint32_t type, const char *key);

/* Random bytes from the OpenSSL generator; 0 on success. */
YOM_COMMON_API uint32_t YOM_CPYPT_RealRandom(unsigned char *buf, uint32_t len);
/* Block size of algorithm 0 (AES-256-CBC): 16. */
YOM_COMMON_API uint32_t YOM_CRYPT_GetblockSize(uint32_t alg);
/* Algorithm 0: AES-256-CBC, PKCS#7 padding, 32-byte key, 16-byte IV.
 * *outLen is written on success; 0 on success, an error code otherwise. */
YOM_COMMON_API uint32_t YOM_CPYPT_Encrypt(uint32_t alg, const unsigned char *key, uint32_t keyLen,
                                          const unsigned char *iv, uint32_t ivLen, const unsigned char *in,
                                          uint32_t inLen, unsigned char *out, uint32_t *outLen, uint32_t outCap);
YOM_COMMON_API uint32_t YOM_CPYPT_Decrypt(uint32_t alg, const unsigned char *key, uint32_t keyLen,
                                          const unsigned char *iv, uint32_t ivLen, const unsigned char *in,
                                          uint32_t inLen, unsigned char *out, uint32_t *outLen, uint32_t outCap);

/* RFC 4648 section 4. Returns the length of a new NUL-terminated text (> 0),
 * or 0 on failure; release with QBX_BASE64Free. */
YOM_COMMON_API int QBX_BASE64Encode(const unsigned char *data, uint32_t len, char **out);
YOM_COMMON_API void QBX_BASE64Free(char *text);

/* A fresh NUL-terminated text of size - 1 characters of [0-9A-Za-z];
 * 0 on success. */
YOM_COMMON_API uint32_t KWOS_Gen_Sequence(char *buf, uint32_t size);

/* Results of yom_http_proxy_connect. */
#define YOM_PROXY_CONNECT_OK 0
#define YOM_PROXY_CONNECT_PARAM 1   /* a host, port, time-out or output that cannot be used */
#define YOM_PROXY_CONNECT_FAILED 2  /* the proxy was not reached, or not in time */
#define YOM_PROXY_CONNECT_REFUSED 3 /* the proxy answered the CONNECT with a status other than 200 */

/* Opens a tunnel to targetHost:targetPort through the HTTP proxy at
 * proxyHost:proxyPort: an HTTP/1.0 CONNECT that offers NTLM only, with an
 * empty user and password, all within timeoutMs. A host is a name, an IPv4
 * address or an IPv6 address (bracketed or not). On success *pSocket is the
 * tunnel's connected socket, non-blocking and close-on-exec, the caller's to
 * close; nothing behind the proxy's answer has been read from it. Otherwise
 * *pSocket is -1. *pProxyStatus is the proxy's answer to the last CONNECT,
 * 0 when there was none. The process-wide proxy authentication mode is
 * never changed. */
YOM_COMMON_API int yom_http_proxy_connect(const char *proxyHost, uint32_t proxyPort, const char *targetHost,
                                          uint32_t targetPort, uint32_t timeoutMs, int *pSocket,
                                          int *pProxyStatus);

/* Masked copy into buf; 0 on success. */
YOM_COMMON_API int FilterWord(const char *text, int regulation, char *buf, size_t size);

#ifdef __cplusplus
}

class YOM_COMMON_API LogStream {
public:
    /* Every later log line masks this word (line ends and blanks trimmed). */
    static void AddSensitiveWord(const std::string &word, int regulation);
    static std::string FilterWord(const std::string &text, int regulation);
};

class YOM_COMMON_API StringHelper {
public:
    /* Host and port of a URL or of "host:port"; port 0 when none. */
    static std::pair<std::string, int> ParseIpAndPort(const std::string &url);
    static bool endsWith(const std::string &text, const std::string &suffix);
};
#endif

#endif /* YOM_COMMONLIB_H */
