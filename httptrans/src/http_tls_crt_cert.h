/*
 * The two-level CRL chain kept in the library's CRL directory: per level the
 * CRL as downloaded (DER) and the same CRL in PEM, and "crl_chain.pem", both
 * levels in PEM, which libcurl is given as CURLOPT_CRLFILE.
 *
 * Locks: each level's download flag under its own recursive mutex (one level
 * mutex at a time, always after the session mutex when both are held); the
 * time cache and the read flags under g_crlTimeMutex.
 */
#ifndef HTTP_TLS_CRT_CERT_H
#define HTTP_TLS_CRT_CERT_H

#include "httptrans/http_engine.h"
#include "httptrans/yom_http_crl.h"

#include <curl/curl.h>
#include <openssl/asn1.h>

#include <stdint.h>

#define HTTP_CRL_LEVEL_NUM 2u
#define HTTP_CRL_NAME_LEN 256u
#define HTTP_CRL_DIR_LEN 512u
#define HTTP_CRL_URL_LEN 2048u
#define HTTP_CRL_CHAIN_FILE "crl_chain.pem"
/* Files are written under their name plus this and renamed into place, so a
 * handshake or a rebuild never reads a half-written one. */
#define HTTP_CRL_TMP_SUFFIX ".tmp"
#define HTTP_CRL_CONFIG_FILE "sdkCommonConfig.json"
#define HTTP_CRL_DIR_NAME "crl"
#define HTTP_CRL_PREFIX_KEY "globalsignDomain"

typedef struct {
    uint32_t uiLevel;
    char acCrlName[HTTP_CRL_NAME_LEN];
    char acPemName[HTTP_CRL_NAME_LEN];
} HttpCrlChainEntry;

extern const HttpCrlChainEntry g_crlChainTable[HTTP_CRL_LEVEL_NUM];

/* Written only by yom_http_update_config_file_path, before requests. */
extern char g_configFilePath[HTTP_CRL_DIR_LEN];
extern char g_crlDir[HTTP_CRL_DIR_LEN];

/* The chain table row's level; an index of 2 or more gives 0 (logged). */
uint32_t http_get_crl_chain_level(uint32_t uiIndex);
/* The level's CRL file name, "" for a level outside the table. */
const char *http_get_crl_cert_name(uint32_t uiLevel);
/* True when the CRL directory is set and the configuration file exists. */
bool http_crl_basic_check(void);

/* Path of the chain file; nothing written without a CRL directory. */
void http_get_crl_pem_abs_path(char *pcOut, uint32_t uiOutSize);
/* Path a level's download is written to before it is renamed into place
 * (the CRL file's path plus HTTP_CRL_TMP_SUFFIX); "" as the other helpers. */
void http_get_crl_download_path(uint32_t uiLevel, char *pcOut, uint32_t uiOutSize);

/* The whole file in a new NUL-terminated buffer (KWOS_MemFreeD). 0 or 1. */
uint32_t http_read_config_file(const char *pcPath, char **ppcBuf);
/* Loads the download prefix from the configuration file: 0 whenever the
 * file was read (prefix found or not), else non-zero. */
uint32_t http_get_crl_global_sign_url(const char *pcPath);
/* The download URL of a level: prefix + CRL file name. 0 written; 1 when
 * there is no prefix (nothing is written then) or a parameter is bad. */
uint32_t http_get_crl_download_url(uint32_t uiLevel, char *pcOut, uint32_t uiOutSize);
/* Copy of the prefix loaded so far ("" when none). */
void http_get_crl_prefix(char *pcOut, uint32_t uiOutSize);

/* ---- download flags (under the level's mutex) ---- */
void http_set_crl_download_flag(uint32_t uiLevel, uint32_t uiValue);
uint32_t http_get_crl_download_flag(uint32_t uiLevel);
/* Sets the level's flag when it is clear, in one step: true when this
 * caller set it and so owns the level's download. */
bool http_try_set_crl_download_flag(uint32_t uiLevel);
/* 1 when either level downloads. */
uint32_t http_get_crls_download_flag(void);

/* ---- read flags and the time cache (under g_crlTimeMutex) ---- */
void http_set_crl_read_flag(uint32_t bPem, uint32_t uiLevel, int32_t iValue);
int32_t http_get_crl_read_flag(const char *pcFileName);

/* Seconds since 1970 (UTC) of an ASN.1 time; 0 for NULL or a bad time. */
uint64_t http_get_crl_cert_valid_time(const ASN1_TIME *pstTime);

/* 1 when the level's CRL (bPem 0) or PEM (bPem 1) file lies within its
 * validity time, else 0. A CRL without nextUpdate is not valid. */
uint32_t http_is_crl_cert_valid(uint32_t uiLevel, uint32_t bPem);
/* 1 when both PEM files are valid. */
uint32_t http_is_pem_chain_valid(void);
/* The DER CRL file as PEM into the PEM file and into the chain file
 * (appended when bAppend is non-zero, else the chain file starts anew). 0 or 1. */
uint32_t http_cert_format_convert_cer2pem(uint32_t bAppend, const char *pcCrlPath, const char *pcPemPath,
                                          const char *pcChainPath);
/* 0 when the chain file is there with both PEM files (it was built from
 * the CRL files as they are) or was rebuilt; 1 while a level downloads or
 * when a level is not usable. A chain that is replaced is replaced by
 * rename(), never removed or rewritten in place. */
uint32_t http_update_crl_pem_file(void);
/* libcurl could not use the chain file: it goes, so the next verified
 * request rebuilds it from the level files (or downloads them). */
void http_crl_chain_unusable(void);

/* End of a level's download, under the level's mutex: a successful one is
 * renamed over the level's CRL file and the level's PEM file goes (so the
 * next CRL step rebuilds the chain from it); a failed one is removed. */
void http_crl_download_finished(uint32_t uiLevel, bool bSuccess);

/* Completion callback of a level's download (user data: the level's cell):
 * puts the file in place, clears the level's download flag and releases the
 * handle. */
uint32_t yom_http_crl_cert_download_rsp_notify(uint32_t uiHandle, uint32_t uiResult, HttpRespData *pstRspData,
                                               void *pvUserData);

/* After the perform of a session block (pvBlock) on its easy handle: a
 * registered host whose CRL check was handed to this transfer counts as
 * checked only when the transfer got through a fresh TLS handshake, so a
 * failed resolve, connect or handshake never uses up its one check. */
void http_crl_check_transfer_done(const void *pvBlock, CURL *pstCurl);

/* Called for every session block that is freed (session mutex held): a CRL
 * download's block freed without its callback (released, engine stopped)
 * gives its level free again, else the level would count as downloading for
 * good and no verified request would get the CRL check any more. */
void http_crl_block_freed(httpRspNotifyFunc pfnNotify, const void *pvUserData);

#endif /* HTTP_TLS_CRT_CERT_H */
