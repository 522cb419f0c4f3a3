/*
 * TLS set-up of a session control block's easy handle, CA loading into the
 * connection's SSL_CTX, certificate verification and the trusted CA table.
 *
 * The SSL_CTX and verify callbacks run inside curl_easy_perform, without the
 * session mutex: they read only the block's CA path and signature-algorithm
 * list, which do not change while a transfer runs.
 */
#ifndef HTTPMANAGER_TLS_H
#define HTTPMANAGER_TLS_H

#include "httpmanager.h"
#include "httptrans/http_tls.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>

#define HTTP_SIGALGS_LIST                                                                              \
    "RSA+SHA512:DSA+SHA512:ECDSA+SHA512:RSA+SHA384:DSA+SHA384:ECDSA+SHA384:RSA+SHA256:DSA+SHA256:" \
    "ECDSA+SHA256"
#define HTTP_CA_DIR_PATH_LEN 512u

/* Process-wide system verification for mode 2 (HTTP_SetSystemVerify). */
extern std::atomic<uint32_t> g_use_systemCAs;

/* ---- per-block TLS choice ---- */

/* Gives an allocated handle its TLS mode and settings. 0; 3 (a missing CA
 * path, client certificate or key, or no TLS block for modes 2 to 4),
 * 7, 15 released, 2 or 4 when the engine is not started or the handle is
 * outside the table. Internal: the handle interface calls it. */
uint32_t HTTP_SessionCBDupTLS(uint32_t uiHandle, uint32_t uiTlsMode, const tagHTTP_S_HANDLE_TLS *pstTls);

/* The block verifies its server against the system trust store: libcurl's
 * default CA settings, none of our CA loading, host name checked, no CRL
 * step. For https URLs that come without a TLS record. Takes the mutex.
 * 0; 7, 15, 2 or 4 as HTTP_SessionCBDupTLS. */
uint32_t HTTP_SessionCBDupSystemTLS(uint32_t uiHandle);

/* ---- set-up steps (mutex held by the caller) ---- */

uint32_t http_TlsSetCaCertPath(HttpSessionCB *pstCB);
uint32_t http_TlsSetVerifyServerClose(HttpSessionCB *pstCB);
void http_TlsSetVerifyServerOpen(HttpSessionCB *pstCB);
uint32_t http_TlsSetClientCertInfo(HttpSessionCB *pstCB);
void http_TlsSetCipherList(HttpSessionCB *pstCB);

/* ---- SSL_CTX callbacks (CURLOPT_SSL_CTX_FUNCTION, data = the block) ---- */

/* Peer verification with OpenSSL_client_verify_callback and the block's CA
 * file or directory in the store. 0; 1 when the CA cannot be loaded; 60
 * for a missing argument or CA path. */
CURLcode http_sslctxfun_CB(CURL *pstCurl, void *pvSslCtx, void *pvSessionCB);
/* Applies the block's signature-algorithm list; always 0. */
CURLcode HTTP_Sigalgs_sslctxfun(CURL *pstCurl, void *pvSslCtx, void *pvSessionCB);
/* 1 applied; 0 for a missing argument or an empty list; else OpenSSL's result. */
int http_sigalgs_openssl(const HttpSessionCB *pstCB, SSL_CTX *pstCtx);

/* First PEM certificate of the file into the context's store. 0; 1. */
uint32_t http_AddCertToSslctxByFile(SSL_CTX *pstCtx, const char *pcPath);
/* Every "*.pem" / "*.PEM" file of the directory; 0 once listed, 1 when the
 * directory cannot be listed. */
uint32_t http_AddCertToSslctxByDir(SSL_CTX *pstCtx, const char *pcDir);

/* Forgives errors 3 and 12, and under setting 36 = 1 also 9, 10, 11, 12
 * and 23; logs every rejected certificate. */
int OpenSSL_client_verify_callback(int iPreverifyOk, X509_STORE_CTX *pstStoreCtx);

/* ---- trusted CA table ---- */

/* New node with a NUL-terminated copy of uiLen bytes; NULL when memory runs out. */
CASession *HTTP_CreateCASession(const char *pcCA, uint32_t uiLen);
/* 0 added (or a duplicate dropped and freed); 504 when full (node freed). */
uint32_t HTTP_AddCASession(CASession *pstNode);

/* Not used by the engine's own connections. */
/* Adds every text of the CA table to the context's store. */
void HTTP_Android_AddTrustCAs(SSL_CTX *pstCtx);
/* A DER or PEM certificate into the context's store: 1 added, 0 not. */
uint32_t HTTP_Cert_AddCertToSslctx(SSL_CTX *pstCtx, const char *pcCert, uint32_t uiLen);
void HTTP_SetCertVerifyCallback(SSL_CTX *pstCtx, int (*pfnVerify)(X509_STORE_CTX *, void *), void *pvArg);
/* New NUL-terminated Base64 text (free()); NULL for NULL data with a
 * positive length or when memory runs out. */
char *http_Base64EncodeAlloc(const unsigned char *pucData, size_t ulLen);
uint32_t http_ToUint16(uint16_t usValue);
/* The calling thread's id; 0 for NULL. */
unsigned long ssl_threadid_callback(void *pvArg);

#endif /* HTTPMANAGER_TLS_H */
