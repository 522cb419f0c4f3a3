/* TLS settings of the HTTP engine: the TLS block of a handle, the trusted CA
 * table, system verification and the certificate line of the verifier. */
#ifndef YOM_HTTP_TLS_H
#define YOM_HTTP_TLS_H

#include "httptrans/http_types.h"

/* OpenSSL's X509_STORE_CTX, without pulling OpenSSL's headers into callers. */
struct x509_store_ctx_st;

/* TLS modes of a handle. */
#define HTTP_TLS_MODE_NONE 0u            /* no TLS settings */
#define HTTP_TLS_MODE_NO_VERIFY 1u       /* TLS, server not verified */
#define HTTP_TLS_MODE_VERIFY 2u          /* server verified against the CA path */
#define HTTP_TLS_MODE_CLIENT 3u          /* client certificate, server not verified */
#define HTTP_TLS_MODE_VERIFY_CLIENT 4u   /* both */

/* The TLS block of a handle configuration. Every text is copied. */
typedef struct tagHTTP_S_HANDLE_TLS {
    const char *pcCaPath;     /* CA file (name contains ".pem") or directory of ".pem" files; modes 2, 4 */
    const char *pcClientCert; /* client certificate path; modes 3, 4 */
    const char *pcCertType;   /* as libcurl takes it, e.g. "PEM" */
    const char *pcClientKey;  /* client key path; modes 3, 4 */
    const char *pcKeyType;    /* e.g. "PEM" */
    const char *pcKeyPwd;     /* key pass phrase or NULL */
    uint32_t uiVerifyHostMode; /* kept; a verified server always has its host name checked */
    uint32_t bSkipCrl;        /* non-zero: no CRL step for this handle */
    const char *pcCipherList; /* NULL keeps the default list */
} tagHTTP_S_HANDLE_TLS;

#if defined(__x86_64__)
YOM_STATIC_ASSERT(sizeof(tagHTTP_S_HANDLE_TLS) == 64, "tagHTTP_S_HANDLE_TLS layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_TLS, pcClientCert) == 8, "tagHTTP_S_HANDLE_TLS layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_TLS, pcCertType) == 16, "tagHTTP_S_HANDLE_TLS layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_TLS, pcClientKey) == 24, "tagHTTP_S_HANDLE_TLS layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_TLS, pcKeyType) == 32, "tagHTTP_S_HANDLE_TLS layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_TLS, pcKeyPwd) == 40, "tagHTTP_S_HANDLE_TLS layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_TLS, uiVerifyHostMode) == 48, "tagHTTP_S_HANDLE_TLS layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_TLS, bSkipCrl) == 52, "tagHTTP_S_HANDLE_TLS layout");
YOM_STATIC_ASSERT(offsetof(tagHTTP_S_HANDLE_TLS, pcCipherList) == 56, "tagHTTP_S_HANDLE_TLS layout");
#endif

/* Adds CA texts (PEM or DER) to the process-wide trusted CA table; empty
 * texts and duplicates are skipped. 0; 3 for a NULL array, 7, 504 when the
 * table holds 1024 texts (the texts before stay added). Call it before
 * requests: the table is not locked. */
YOM_HTTP_API uint32_t HTTP_SetSystemTrustCAs(const char *const *ppazSystemTrustcas, int32_t iCount);

/* Non-zero: mode 2 verifies against libcurl's default trust settings
 * instead of the handle's CA path. Process-wide; set before requests. 0. */
YOM_HTTP_API uint32_t HTTP_SetSystemVerify(uint32_t uiFlag);

/* Logs serial number, issuer and subject common names of the certificate
 * under verification. Nothing for NULL. */
YOM_HTTP_API void printfCertInfo(struct x509_store_ctx_st *pstStoreCtx);

#endif /* YOM_HTTP_TLS_H */
