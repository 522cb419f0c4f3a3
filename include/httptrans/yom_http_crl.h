/* The CRL chain of verified requests: configuration, paths, downloads and
 * the hosts that get the CRL check only once. */
#ifndef YOM_HTTP_CRL_H
#define YOM_HTTP_CRL_H

#include "httptrans/http_types.h"
#include "httptrans/yom_http_types.h"

/* Levels of the CRL chain: 0 the root's CRL, 1 the intermediate's. */
#define YOM_HTTP_CRL_LEVEL_ROOT 0u
#define YOM_HTTP_CRL_LEVEL_INTERMEDIATE 1u

/* Sets the configuration file (pcConfigDir + "/sdkCommonConfig.json") and
 * the CRL directory (pcDataDir + "/crl", created 0700 when missing); a
 * directory ending with '/' gets no second one. Nothing happens unless both
 * are given. Call before requests. A download prefix already loaded stays. */
YOM_HTTP_API void yom_http_update_config_file_path(const char *pcConfigDir, const char *pcDataDir);

/* Path of a level's CRL file (bPem 0) or PEM file (bPem non-zero) in the CRL
 * directory. Nothing is written for a level other than 0 and 1, a NULL
 * output, a size of 0 or an unset CRL directory; a path that does not fit
 * leaves the output empty. */
YOM_HTTP_API void http_get_crl_abs_path(uint32_t uiLevel, uint32_t bPem, char *pcOut, uint32_t uiOutSize);

/* Starts downloads of the CRL files that are missing or no longer valid
 * (every level when bForce is non-zero), without waiting for them; only for
 * TLS records that verify the server (tls_mode 1 and 3), a CRL directory and
 * a configuration file naming the download prefix. 1 when the record does
 * not qualify; 0 otherwise, also when a download is already under way. */
YOM_HTTP_API uint32_t yom_http_download_crl_cert(const tagHTTP_S_CONFIG_PARAM *pstConfig, uint32_t bForce);

/* Registers the host of pcUrl (compared without regard to case) for a CRL
 * check on its first verified transfer of the process only. */
YOM_HTTP_API void yom_http_add_crl_check_url(const char *pcUrl);
YOM_HTTP_API void HTTP_AddCrlCheckUrl(const char *pcUrl);

#endif /* YOM_HTTP_CRL_H */
