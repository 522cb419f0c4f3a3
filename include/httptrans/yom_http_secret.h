/* Encrypted forms of the proxy and TLS records: the password is kept as
 * cipher text with a key and IV drawn at random for every encryption. */
#ifndef YOM_HTTP_SECRET_H
#define YOM_HTTP_SECRET_H

#include "httptrans/yom_http_types.h"

/* Copies address, port and user; encrypts the password. The plain record is
 * only read. 0 on success; 1 for a NULL record or a password that fills its
 * whole field (no NUL), which leaves the output untouched; otherwise the
 * cipher's code. A failed encryption leaves the output's secret block as it
 * was. */
YOM_HTTP_API uint32_t yom_http_encrypt_proxy_param(const tagHTTP_S_PROXY_PARAM *pstPlain,
                                                   tagHTTP_S_ENCRYPTED_PROXY_PARAM *pstEncrypted);
/* Copies address, port and user; decrypts the password into its field.
 * 0 on success; 1 for a NULL record, a cipher length of 0 or above 300
 * (output untouched) or a text that does not fit the field (the password
 * field keeps its content); otherwise the cipher's code. */
YOM_HTTP_API uint32_t yom_http_decrypt_proxy_param(const tagHTTP_S_ENCRYPTED_PROXY_PARAM *pstEncrypted,
                                                   tagHTTP_S_PROXY_PARAM *pstPlain);
/* Copies the three paths and the two modes, logs the CA directory's .pem
 * files and encrypts the key password; skip_crl_check is not carried.
 * Results as for the proxy record. */
YOM_HTTP_API uint32_t yom_http_encrypt_tls_param(const tagHTTP_S_TLS_PARAM *pstPlain,
                                                 tagHTTP_S_ENCRYPTED_TLS_PARAM *pstEncrypted);
/* Copies the three paths and the two modes and decrypts the key password;
 * the plain record's skip_crl_check is left as it was. Results as for the
 * proxy record. */
YOM_HTTP_API uint32_t yom_http_decrypt_tls_param(const tagHTTP_S_ENCRYPTED_TLS_PARAM *pstEncrypted,
                                                 tagHTTP_S_TLS_PARAM *pstPlain);

#endif /* YOM_HTTP_SECRET_H */
