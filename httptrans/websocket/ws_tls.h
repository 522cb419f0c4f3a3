/* Whom the WebSocket links trust: setting 53, the CA file list of its
 * directory, the trust loading with the CRL chain, and the step that runs
 * after libwebsockets has verified a server certificate. Shared by both
 * adapters; each keeps its own saved TLS contexts. */
#ifndef WS_TLS_H
#define WS_TLS_H

#include "ws_service.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#define WS_TLS_MAX_PEM_FILES 51u
#define WS_TLS_PATH_BUF 512u

/* Reads setting 53 into a zeroed record. True when the setting exists; an
 * absent setting reads as all zeros. */
bool WsTls_ReadSettings(tagWS_TLS_INFO *pstTls);

/* "dir/name|" for every entry of dir whose name ends in ".pem" (any case),
 * at most 51, in the order of the walk; "" for a NULL, empty or unreadable
 * directory. */
std::string GetPemFileNameByDir(const char *pcDir);

/* A new TLS context of libwebsockets: its trust store is replaced by one
 * that holds the system trust store only (libwebsockets adds a CA directory
 * relative to the working directory, which must never supply trust), and a
 * context without verification is warned about once. Then the trust
 * loading runs. */
void WsTls_OnNewContext(SSL_CTX *pstCtx);

/* A client TLS context of our own for one vhost, handed to libwebsockets
 * (provided_client_ssl_ctx) and freed by us after the libwebsockets context:
 * libwebsockets 4.1.6 never frees the client contexts it makes itself once
 * two of its contexts have existed at the same time. It gets what
 * libwebsockets would set (TLS client method, no compression, the buffer
 * modes, the cipher list) and the trust of WsTls_OnNewContext. NULL when
 * OpenSSL cannot make one (libwebsockets then makes its own, which reaches
 * WsTls_OnNewContext through reason 21). */
SSL_CTX *WsTls_NewClientContext(void);

/* Loads the CA files of setting 53 (IsVerify 1) and, with setting 36 at 0,
 * the CRL chain of the HTTP engine's CRL directory into the context; adds
 * to what it holds. */
void callback_openssl_load_client_verify_certs(SSL_CTX *pstCtx);

/* The step after libwebsockets' own check (reason 58): forgives errors 3
 * and 12 always, the revocation and validity errors under setting 36 = 1,
 * and every error when setting 53 asks for no verification. A host-name
 * mismatch is never forgiven while verification is on. iLinkType is the
 * link's connection type, or -1 without a link. Always 0. */
int WsTls_VerifyStep(X509_STORE_CTX *pstStoreCtx, int iPreverifyOk, int32_t iLinkType);

#endif /* WS_TLS_H */
