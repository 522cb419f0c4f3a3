/*
 * The session engine: one session control block per handle, each with its
 * own libcurl easy handle, in a process-wide table guarded by one re-entrant
 * session mutex; request set-up, transfer options and response reception.
 *
 * Locking: every field of every block is guarded by the session mutex. A
 * transfer runs inside curl_easy_perform without it; the engine's libcurl
 * callbacks take it themselves and release it on every way out.
 */
#ifndef HTTPMANAGER_H
#define HTTPMANAGER_H

#include "httpcommon.h"
#include "httptrans/http_engine.h"
#include "yom_os_adapter.h"

#include <curl/curl.h>
#include <stdio.h>

#include <atomic>

/* ---- states and limits ---- */

typedef enum {
    EN_HTTP_SESSION_IDLE = 0,          /* free */
    EN_HTTP_SESSION_PROCEEDING = 1,    /* allocated, ready for a request */
    EN_HTTP_SESSION_CREATE_THREAD = 2, /* asynchronous request set up, worker starting */
    EN_HTTP_SESSION_RUNNING = 3,       /* request being performed */
    EN_HTTP_SESSION_RELEASEREQ = 4     /* released while busy; the request frees it */
} EN_HTTP_SESSION_STATE;

/* Engine life flag values. */
#define HTTP_INIT_STATUS_NONE 0u
#define HTTP_INIT_STATUS_RUNNING 1u
#define HTTP_INIT_STATUS_UNINITIALISING 2u

#define HTTP_DEFAULT_MAX_SESSION_CB 16u

/* Send types of the asynchronous dispatch. */
#define HTTP_SEND_TYPE_REQUEST 0u
#define HTTP_SEND_TYPE_UPLOAD 1u
#define HTTP_SEND_TYPE_UPLOAD_PART 2u
#define HTTP_SEND_TYPE_DOWNLOAD 3u

/* Transfer types in uiTransType; the dispatch stores the send type first,
 * which an upload set-up replaces by PUT or FORM. */
#define HTTP_TRANS_TYPE_REQUEST 0u
#define HTTP_TRANS_TYPE_DOWNLOAD 3u
#define HTTP_TRANS_TYPE_PUT 4u
#define HTTP_TRANS_TYPE_FORM 5u
#define HTTP_TRANS_TYPE_NONE 6u
#define HTTP_AUTH_NAME_LEN 128u
#define HTTP_PROXY_PWD_CIPHER_LEN 512u
#define HTTP_PROXY_PWD_KEY_LEN 32u
#define HTTP_PROXY_PWD_IV_LEN 16u
#define HTTP_CIPHER_LIST_LEN 1024u
/* Sockets a cancel can cut per easy handle; the connection cache is kept
 * below it (HTTP_MAX_CACHED_CONNECTS) so that happy-eyeballs attempts fit too,
 * and a socket that would not fit is refused. */
#define HTTP_MAX_TRACKED_SOCKETS 8u
#define HTTP_MAX_CACHED_CONNECTS 4L
#define HTTP_DEFAULT_USER_AGENT "Norvik-desktop"
#define HTTP_PROXY_USER_AGENT "Norvik-Desktop"
#define HTTP_CA_TABLE_MAX 1024

/* ---- records ---- */

/* One extra multipart pair of a form upload. */
typedef struct {
    char *pcKey;
    char *pcValue;
} HttpFormOption;

typedef struct tagHttpSessionCB {
    EN_HTTP_SESSION_STATE enState;
    uint32_t uiHandle;            /* own index; fixed at engine start */
    CURL *pEasyCurl;
    void *pUserData;              /* caller's word, handed to the response callback */
    uint32_t uiTimeOut;           /* seconds, 0 none */
    uint32_t uiTryConnectTimeout; /* seconds; never above uiTimeOut when both are set */
    uint32_t uiLowSpeedLimit;     /* bytes per second */
    uint32_t uiLowSpeedTime;      /* seconds */
    char *pcHost;                 /* host used when a URL has none */
    char *pcHostPort;             /* its port as decimal text */
    char *pcProxyHost;
    uint32_t uiProxyPort;
    uint32_t uiProxyFlag;
    char *pcProxyUser;            /* percent-encoded proxy user */
    unsigned char *pucProxyPwdCipher; /* encrypted percent-encoded password, 512-byte buffer */
    unsigned char aucProxyPwdKey[HTTP_PROXY_PWD_KEY_LEN];
    unsigned char aucProxyPwdIv[HTTP_PROXY_PWD_IV_LEN];
    uint32_t uiProxyPwdCipherLen;
    char *pcReverseProxyIp;
    uint32_t uiReverseProxyPort;
    char *pcHostStr;              /* authority of the request URL as written; "" when none */
    struct curl_slist *pstConnectTo;
    uint32_t uiTlsMode;           /* 0..4 */
    char *pcCaPath;
    char *pcClientCert;
    char *pcCertType;
    char *pcClientKey;
    char *pcKeyType;
    char *pcKeyPwd;               /* wiped before release */
    uint32_t uiVerifyHostMode;
    uint32_t bSkipCrl;
    uint32_t bSystemVerify;       /* 1: verify against the system trust store, no CA loading, no CRL */
    uint32_t enAuthMode;          /* server authentication 0..4 */
    char *pcAuthUser;
    char *pcAuthPwd;              /* wiped before release */
    char *pcCnonceHex;
    char *pcMethod;
    struct curl_slist *pstHeadList;
    FILE *pFile;
    char *pcPath;
    char *pcFormKey;
    char *pFileMode;
    uint32_t bKeepDownload;
    uint32_t bNotRepoint;
    uint64_t ullPresentLength;
    uint32_t bCurlLog;
    uint32_t bUseZymFile;
    uint32_t uiPartId;
    uint32_t uiPartSize;
    uint32_t uiThisPartSize;
    uint64_t ullRangeStart;
    uint64_t ullRangeEnd;
    uint32_t uiQos;
    uint32_t uiTransType;         /* 0 request, 1 upload, 2 part upload, 3 download, 4 PUT, 5 form, 6 none */
    uint32_t bProgressDone;
    httpProgressNotify pfnProgress;
    httpRspNotifyFunc pfnRspNotify;
    HttpRespData stRspData;
    char acAuthName[HTTP_AUTH_NAME_LEN];
    char *pcMultiPartName;
    char *pcMultiPartContents;
    char *pcCipherList;
    char *pcSigalgs;
    int32_t iLastPercent;
    uint64_t ullLastTotal;
    uint64_t ullLastNow;
    uint64_t ullLastReportMs;
    uint32_t bRestored;
    char *pcBody;                 /* wiped before release */
    uint32_t ulBodyLen;
    HttpFormOption *pstFormOptions;
    uint32_t uiFormOptionNum;
    /* Cancellation of the running transfer: the mark is cleared by each
     * set-up (http_SetCurlTransferGuards); the sockets are those libcurl
     * opened for this easy handle, -1 when unused. */
    uint32_t bCancelled;
    int aiSockFd[HTTP_MAX_TRACKED_SOCKETS];
    /* The URL given to HTTP_SessionCBDupUrl was https / the one handed to
     * libcurl is: an https URL is never sent as http. */
    uint32_t bUrlHttps;
    uint32_t bUrlSentTls;
    /* The easy handle has performed; its TLS settings changed since, so the
     * next set-up takes a new easy handle (no old connection or session). */
    uint32_t bTransferred;
    uint32_t bTlsRenew;
} HttpSessionCB;

typedef struct tagHttpMultiSessionCB {
    uint32_t bInUse;
    uint32_t uiIndex;
    uint32_t uiMemberNum;
    uint32_t *puiMemberHandles;
    void *pfnMultiNotify; /* caller's words; the engine neither calls nor reads them */
    void *pMultiUserData;
} HttpMultiSessionCB;

/* Trusted CA texts handed over by callers; newest first. */
typedef struct tagCASession {
    struct tagCASession *pstPrev;
    struct tagCASession *pstNext;
    char *pucCA;      /* NUL-terminated copy */
    uint32_t uiCALen;
} CASession;

typedef struct {
    int32_t iCount;
    CASession *pstHead;
} CATable;

/* Parameter block of an asynchronous send. */
typedef struct {
    uint32_t uiSendType;
    const char *pcPath;
    const char *pcFormKey;
    httpProgressNotify pfnProgress;
    httpRspNotifyFunc pfnRspNotify;
} HttpAsynSendPara;

/* ---- engine globals ---- */

extern std::atomic<uint32_t> g_max_session_cb;
extern HttpSessionCB *g_pstSessionCBTable;            /* session mutex */
extern HttpMultiSessionCB *g_pstMultiSessionCBTable;  /* session mutex */
extern uint32_t g_uiSessionCBCursor;                  /* session mutex */
extern uint32_t g_uiMultiSessionCBCursor;             /* session mutex */
extern HTTP_MUTEX_HANDLE g_hSessionMutex;             /* 0 while the engine is not started */
extern std::atomic<uint32_t> g_httpInitStatus;
extern httpVerifyFunc g_pfnHttpVerify;
extern std::atomic<uint32_t> g_proxyAuthMode;         /* 4 NTLM until the fallback, then 1 Basic */
extern char g_acDefaultCipherList[HTTP_CIPHER_LIST_LEN]; /* session mutex */
extern CATable g_stCATable;                           /* filled before requests, read without lock */
/* Tests only: called by HTTPAPI_CreateHandle between its running check and
 * the allocation, to force a stop into that window. NULL otherwise. */
extern void (*g_pfnHttpBeforeAllocHook)(void);

/* ---- session mutex ---- */

/* The session mutex is one process-wide recursive mutex that is made once and
 * never destroyed: workers and callbacks may still take it after an engine
 * stop has released the tables. g_hSessionMutex only says whether the engine
 * holds it. */
void http_SessionLock(void);
void http_SessionUnlock(void);
/* Levels of the session mutex this thread holds. */
uint32_t http_SessionLockDepth(void);
/* For a perform: lets go of every level this thread holds (a perform may be
 * nested in a response callback) and returns their number; the relock takes
 * them all back. */
uint32_t http_SessionUnlockAll(void);
void http_SessionRelockAll(uint32_t uiDepth);

/* Scoped hold of the session mutex; Unlock() ends it early. */
class HttpSessionLock {
public:
    HttpSessionLock() { http_SessionLock(); }
    ~HttpSessionLock() { Unlock(); }
    void Unlock()
    {
        if (m_bHeld) {
            m_bHeld = false;
            http_SessionUnlock();
        }
    }
    HttpSessionLock(const HttpSessionLock &) = delete;
    HttpSessionLock &operator=(const HttpSessionLock &) = delete;

private:
    bool m_bHeld = true;
};

/* ---- life flag, start and stop ---- */

uint32_t HTTP_GetInitStatus(void);
void HTTP_SetInitStatus(uint32_t uiStatus);
/* 0; 16 mutex, 7 memory, 1 when tables are still in place. */
uint32_t HTTP_ManagerInit(uint32_t uiCount);
/* Frees idle blocks; busy ones are released late and the last request to
 * end frees the tables (life flag 2 meanwhile). Always 0. */
uint32_t HTTP_ManagerUnInit(void);
/* Same treatment of busy blocks as HTTP_ManagerUnInit; 2 without a table. */
uint32_t HTTP_ManagerForcedUnInit(void);

/* Process-wide SSL thread mutex (made at start, released at stop). */
uint32_t ssl_thread_setup(void);
uint32_t ssl_thread_cleanup(void);

/* ---- blocks ---- */

uint32_t HTTP_AllocSessionCB(void *pUserData, uint32_t uiTimeOut, uint32_t uiTryConnectTimeout,
                             uint32_t uiLowSpeedLimit, uint32_t uiLowSpeedTime, uint32_t *puiHandle);
uint32_t HTTP_AllocSessionCBByHandle(void *pUserData, uint32_t uiTimeOut, uint32_t uiTryConnectTimeout,
                                     uint32_t uiHandle);
void HTTP_FreeSessionCB(uint32_t uiHandle);
uint32_t HTTP_AllocMultiSessionCB(uint32_t uiCount, const uint32_t *puiHandles, void *pfnNotify,
                                  void *pUserData, uint32_t *puiMultiHandle);
void HTTP_FreeMultiSessionCB(uint32_t uiMultiHandle);
/* Releases a response record handed to a synchronous caller (NULL ignored). */
void HTTP_FreeSynSendRespData(HttpRespData *pstRspData);
uint32_t HTTP_SessionCBCheckHandleValid(uint32_t uiHandle);
uint32_t HTTP_SessionCBCheckHandleOperational(uint32_t uiHandle);
/* Ends the block's running transfer at once (it reports 128) and gives the
 * handle 1-second time-outs for its later requests. 0; 15 released. */
uint32_t HTTP_SeesionCBCancel(uint32_t uiHandle);
/* Appends "name: value" to the request header list. 0; 3 (name not a token,
 * CR or LF in the value), 7, 15, 202. */
uint32_t HTTP_SessionCBAddHead(uint32_t uiHandle, const char *pcName, const char *pcValue);

/* Mutex held. The block of a handle, or NULL without a table or outside it. */
HttpSessionCB *http_GetSessionCB(uint32_t uiHandle);
/* Mutex held. The block of a handle; 2 without a table, 4 outside it (both
 * logged at stAt). */
uint32_t http_FindSessionCB(uint32_t uiHandle, HttpSessionCB **ppstCB, const HttpLogSite &stAt);
/* Mutex held. http_FindSessionCB, and 15 for a released block. */
uint32_t http_GetAllocatedSessionCB(uint32_t uiHandle, HttpSessionCB **ppstCB);
/* Mutex held. http_GetAllocatedSessionCB, then http_SessionCBCheckSettable:
 * the block a setter may change, or the first refusal. */
uint32_t http_GetSettableSessionCB(uint32_t uiHandle, HttpSessionCB **ppstCB);
/* Mutex held. 0 when a setter may change the block: it is PROCEEDING, or
 * its request has ended and its own response callback runs on this thread.
 * HTTP_ERR_STATE (logged) while a transfer may use the block elsewhere. */
uint32_t http_SessionCBCheckSettable(const HttpSessionCB *pstCB);
/* 1 when the response callback of the block's handle runs on this thread
 * (defined with the request execution). */
bool http_InOwnRspCallback(const HttpSessionCB *pstCB);
/* Mutex held. 1 when the block is IDLE (logged), else 0. */
uint32_t http_SessionCBIsHandleBeReleased(const HttpSessionCB *pstCB);
/* Wipes ulLen bytes (the text's length) and frees; NULL is ignored. */
void http_WipeAndFree(char *pcText, size_t ulLen);
void http_WipeAndFreeText(char *pcText);
/* Mutex held. Frees everything the block holds, secrets wiped; state IDLE. */
void http_FreeSessionCBContent(HttpSessionCB *pstCB);
void http_FreeSessionCBHeadList(HttpSessionCB *pstCB);
/* Frees the form options and their texts; none left after. */
void http_FreeSessionCBFormOptions(HttpSessionCB *pstCB);
/* Empties a response record; its server authentication mode is left. */
void http_FreeSessionCBRespData(HttpRespData *pstRspData);
void http_FreeMultiSessionCBContent(HttpMultiSessionCB *pstMultiCB);
/* Closes the block's file (secure files: stand-in, they never yield a file). */
void http_CloseSessionFile(HttpSessionCB *pstCB);
/* Index of the first busy block, or g_max_session_cb; a busy one moves the
 * life flag to 2. Mutex held. */
uint32_t http_IdleHttpSessionCBCount(void);
uint32_t http_IdleHttpMultiSessionCBCount(void);
/* The ending of a request while the engine stops (life flag 2): frees the
 * tables when every block is idle; nothing while the engine runs. Any
 * thread, mutex held or not. */
void http_ReleaseAllResources(void);
/* The same without the life-flag condition (the stops themselves). */
void http_ReleaseIfAllIdle(void);
void http_FreeGlobalResources(void);

/* ---- request set-up (mutex taken inside unless stated) ---- */

/* The setters refuse with 6 while a transfer may use the block (see
 * http_SessionCBCheckSettable) and with 3 for CR or LF in a host, a URL or a
 * user name or password of server authentication. */
uint32_t HTTP_SessionCBDupHost(uint32_t uiHandle, const char *pcHost, uint32_t uiPort);
/* 0; 3 (CR or LF), 6, 7, 10 no host, 15, 100 + libcurl code. */
uint32_t HTTP_SessionCBDupUrl(uint32_t uiHandle, const char *pcUrl);
uint32_t HTTP_SessionCBDupAuth(uint32_t uiHandle, uint32_t uiAuthMode, const tagHTTP_S_HANDLE_AUTH *pstAuth);
uint32_t HTTP_SessionCBDupBody(uint32_t uiHandle, const tagHTTP_S_BODY *pstBody);
/* For a handle that takes another request's connection settings: forgets
 * the proxy, the reverse proxy, the configured host and what a 401 taught;
 * server authentication and TLS come from HTTP_SessionCBDupAuth and
 * HTTP_SessionCBDupTLS after it. 0; 2, 4, 6, 15. */
uint32_t HTTP_SessionCBClearConnSettings(uint32_t uiHandle);
/* Mutex held. Scheme by the block's TLS mode + authority + path; free(). */
uint32_t http_GetFullUrl(HttpSessionCB *pstCB, const char *pcUrl, char **ppcFullUrl);
uint32_t http_SetHostStr(HttpSessionCB *pstCB, const char *pcUrl);
/* "name: value" on the heap (free()); NULL for a NULL name. */
char *http_GetHeadStr(const char *pcName, const char *pcValue);
/* Mutex held. Appends "user-agent: Norvik-desktop" unless a user agent is there. */
void http_SetDefaultUserAgent(HttpSessionCB *pstCB);
/* Percent-encodes all but letters, digits and !'()*-._~ into a buffer of
 * uiDestSize bytes; stops (logged) at the first byte that does not fit. */
void httpEncodeUrl(const char *pcSrc, char *pcDest, uint32_t uiDestSize);

/* Wire checks: 1 when the text is a non-empty run of
 * HTTP token characters (methods, header names); 1 when it holds CR or LF. */
uint32_t http_IsHttpToken(const char *pcText);
uint32_t http_HasLineBreak(const char *pcText);
/* A URL for the log: without user information, query and fragment. */
void http_GetLogUrl(const char *pcUrl, char *pcOut, uint32_t uiOutSize);
/* The authority the request uses: the URL's host part without user
 * information, or the configured host and port when the URL has none. */
void http_GetUsedAuthority(const HttpSessionCB *pstCB, char *pcOut, uint32_t uiOutSize);

/* ---- transfer options (all: mutex held by the caller) ---- */

/* Logs a refused option at stAt as "LABEL, error code: N", N being 100 +
 * libcurl's code. */
void http_LogOptFail(const char *pcLabel, CURLcode enRes, const HttpLogSite &stAt);
/* Sets one option; a refusal is logged with its label at stAt. Returns
 * libcurl's code: whether a refusal stops the set-up is the caller's choice. */
template <typename T>
CURLcode http_SetOptAt(CURL *pstCurl, CURLoption enOpt, T value, const char *pcLabel, const HttpLogSite &stAt)
{
    CURLcode enRes = curl_easy_setopt(pstCurl, enOpt, value);
    if (enRes != CURLE_OK) {
        http_LogOptFail(pcLabel, enRes, stAt);
    }
    return enRes;
}

uint32_t http_SetCurlAuthInfo(HttpSessionCB *pstCB);
/* Builds pstConnectTo "host:port:address:port"; 3 without a reverse proxy,
 * 7 when the entry cannot be built. */
uint32_t http_SetConnectInfo(HttpSessionCB *pstCB);
void http_SetCurlTimeOut(HttpSessionCB *pstCB);
/* 0; 1 when the stored proxy password cannot be decrypted: the caller must
 * end the request with 1 before anything is sent. */
uint32_t http_SetCurlProxyInfo(HttpSessionCB *pstCB);
uint32_t http_SetCurlReverseProxyInfo(HttpSessionCB *pstCB);
void http_update_curl_proxy_auth_mode(HttpSessionCB *pstCB);
void http_update_proxy_auth_cfg(void);
/* The NTLM-to-Basic step after a perform that ended with 56 and a 407:
 * mode 4 becomes 1, setting 20 written, CURLOPT_PROXYAUTH applied. */
void http_ProxyAuthFallback(HttpSessionCB *pstCB);
/* Mutex held, after a perform. 1 when its 407 is the block's own proxy
 * refusing the CONNECT (CURLINFO_HTTP_CONNECTCODE 407), not an origin's. */
uint32_t http_IsProxyOwn407(const HttpSessionCB *pstCB);
/* The same, and that proxy offers Basic: the only 407 that may make the
 * fallback. */
uint32_t http_IsProxyBasic407(const HttpSessionCB *pstCB);
/* HTTP/1.1, "identity", no signals, http and https only, 30 redirects at
 * most. Every transfer, in place of the ACCEPT_ENCODING step. */
void http_SetCurlWireOptions(HttpSessionCB *pstCB);
/* Every transfer's set-up: clears the cancel mark, resets the last reported
 * counts (total 0, now = length already present), captures the sockets for
 * cancel and installs a progress callback that aborts the transfer when the
 * engine stops or the block is released or cancelled. A file transfer that
 * installs its own progress function afterwards must call
 * http_SessionCBShouldAbort from it. */
void http_SetCurlTransferGuards(HttpSessionCB *pstCB);
/* Mutex held. 1 when the block's transfer must stop now. */
uint32_t http_SessionCBShouldAbort(const HttpSessionCB *pstCB);
/* The caller's result of a finished transfer: 0, 128 for a cancelled one,
 * 304 for 56 after the proxy's own 407, else 100 + n. Mutex held. */
uint32_t http_TransferResultCode(const HttpSessionCB *pstCB, CURLcode enRes);
/* Response body and header callbacks (CURLOPT_WRITEFUNCTION with the
 * block's stRspData, CURLOPT_HEADERFUNCTION with the block). */
void http_SetCurlRspCallbacks(HttpSessionCB *pstCB);

/* ---- request execution shared with the file transfers (defined with the
 * request execution) ---- */

/* The dispatch by send type. */
uint32_t http_SessionCBReqAsynSend(uint32_t uiHandle, const HttpAsynSendPara *pstPara);
/* Mutex held, set-up done and state CREATE_THREAD: starts the worker; 0 or
 * 19 (the block is then restored). File-transfer set-ups end with this. */
uint32_t http_StartAsynSendThread(HttpSessionCB *pstCB);
/* Mutex held: the block ready for its next request (state PROCEEDING). */
void http_SessionCBRestoreToReuse(HttpSessionCB *pstCB);
/* Milliseconds of the clock the progress throttle uses (monotonic). Start
 * values of ullLastReportMs should come from here. */
uint64_t http_ProgressNowMs(void);
/* Mutex held: installs the file-transfer progress function on the block's
 * easy handle, after http_SetCurlTransferGuards (it replaces the guard's
 * function and keeps its aborts). */
void http_SetCurlFileTransProgressOpt(HttpSessionCB *pstCB);

/* The set-up steps a request and a file transfer share. They differ only
 * in their log texts (and a request's refused header list also drops the
 * thread's OpenSSL errors); the lines they log themselves name stAt, the
 * caller's site. */
typedef enum { HTTP_SETUP_REQUEST, HTTP_SETUP_FILE } HttpSetUpOf;
/* Mutex held, after the TLS set-up: server authentication, the
 * reverse-proxy entry, the time-outs, then the header list, with the empty
 * "Expect:" of an upload and the default user agent when asked. A refused
 * header list restores the block and answers 100 + libcurl's code. */
uint32_t http_SetUpHeadOptions(HttpSessionCB *pstCB, HttpSetUpOf enOf, bool bExpect, bool bUserAgent,
                               const HttpLogSite &stAt);
/* Mutex held: proxy and reverse proxy. A proxy password that cannot be
 * decrypted restores the block and answers 1 before anything is sent; a
 * reverse proxy without its entry restores it and answers 7. */
uint32_t http_SetUpProxies(HttpSessionCB *pstCB, HttpSetUpOf enOf, const HttpLogSite &stAt);

/* ---- hooks of the TLS set-up (built on this header) ---- */

/* TLS options of the block's mode; a non-zero result ends the set-up. */
uint32_t http_SetCurlTlsInfo(HttpSessionCB *pstCB);
/* CRL step of server verification (defined with the TLS set-up; does
 * nothing until the CRL chain comes). */
void http_SetCurlCrlInfo(HttpSessionCB *pstCB);

/* ---- response reception ---- */

size_t http_RspCallBackWriteBody(char *pcData, size_t size, size_t count, void *pvRspData);
size_t http_RspCallBackWriteHead(char *pcData, size_t size, size_t count, void *pvSessionCB);
/* One header field of a received line: name and value point into the line
 * (no NUL of their own); pcName is NULL for a status line, the blank line
 * and a line without a colon. */
typedef struct tagHttpHeadField {
    const char *pcName;
    size_t ulNameLen;
    const char *pcValue;
    size_t ulValueLen;
} HttpHeadField;
/* Parses one header line of length L (line end included, CRLF or LF; a
 * status line sets *puiStatus) in place. */
uint32_t http_GetHeadTypeAndHeadValue(const char *pcLine, size_t ulLen, uint32_t *puiStatus, HttpHeadField *pstField);

#endif /* HTTPMANAGER_H */
