/* Request records of the yom_http_* interface and the encrypted secret
 * records. All are plain records owned by the caller; text fields are
 * NUL-terminated and their capacity includes the NUL. Fields keep their
 * order with the platform's natural alignment; pointers and user data are
 * pointer-sized. */
#ifndef YOM_HTTP_RECORD_TYPES_H
#define YOM_HTTP_RECORD_TYPES_H

#include "httptrans/http_types.h"
#include "httptrans/http_engine.h" /* httpRspNotifyFunc, httpProgressNotify, httpMultiDownloadNotifyFunc */

/* Method numbers of tagHTTP_S_REQ_PARAM.type and tagHTTP_S_UPLOAD_PARAM.req_type. */
#define YOM_HTTP_REQ_POST 0u
#define YOM_HTTP_REQ_DELETE 1u
#define YOM_HTTP_REQ_PUT 2u
#define YOM_HTTP_REQ_GET 3u
#define YOM_HTTP_REQ_HEAD 4u

/* Field capacities. */
#define YOM_HTTP_URL_LEN 2048
#define YOM_HTTP_HEADER_NAME_LEN 64
#define YOM_HTTP_HEADER_VALUE_LEN 1024
#define YOM_HTTP_NAME_LEN 256
#define YOM_HTTP_PATH_LEN 512
#define YOM_HTTP_REQUEST_ID_LEN 33
#define YOM_HTTP_CIPHER_MAX 64
#define YOM_HTTP_IP_LEN 64
#define YOM_HTTP_SYN_RESERVED_LEN 2052
#define YOM_HTTP_SECRET_CIPHER_LEN 300
#define YOM_HTTP_SECRET_KEY_LEN 32
#define YOM_HTTP_SECRET_IV_LEN 16

/* One request or response header. */
typedef struct tagHTTP_S_HEADER {
    char name[YOM_HTTP_HEADER_NAME_LEN];
    char value[YOM_HTTP_HEADER_VALUE_LEN];
} tagHTTP_S_HEADER;

/* A pair given by reference; NULL texts mean none. The engine's settings
 * header declares the same record under the same guard. */
#ifndef YOM_HTTP_NAME_VALUE_DEFINED
#define YOM_HTTP_NAME_VALUE_DEFINED
typedef struct tagHTTP_S_NAME_VALUE {
    char *name;
    char *value;
} tagHTTP_S_NAME_VALUE;
#endif

/* Server authentication. mode: 0 any scheme the server offers, 1 Basic,
 * any other value Digest. */
typedef struct tagHTTP_S_AUTH_INFO {
    char username[YOM_HTTP_NAME_LEN];
    char password[YOM_HTTP_NAME_LEN];
    uint32_t mode;
} tagHTTP_S_AUTH_INFO;

/* TLS of one request. tls_mode: 0 no server verification, 1 server
 * verification, 2 client certificate, other values both. */
typedef struct tagHTTP_S_TLS_PARAM {
    char ca_cert_path[YOM_HTTP_PATH_LEN];
    char client_cert_path[YOM_HTTP_PATH_LEN];
    char client_key_path[YOM_HTTP_PATH_LEN];
    char client_key_pwd[YOM_HTTP_NAME_LEN];
    uint32_t tls_mode;
    uint32_t vertfy_server_mode;
    uint32_t skip_crl_check; /* non-zero: no CRL check for this request */
} tagHTTP_S_TLS_PARAM;

/* HTTP proxy. */
typedef struct tagHTTP_S_PROXY_PARAM {
    char ip[YOM_HTTP_NAME_LEN];
    uint32_t port;
    char username[YOM_HTTP_NAME_LEN];
    char password[YOM_HTTP_NAME_LEN];
} tagHTTP_S_PROXY_PARAM;

/* Carried only; no transfer applies it. */
typedef struct tagHTTP_S_CIPHER_LIST {
    uint32_t cipher_num; /* at most 64 */
    uint32_t cipher_id[YOM_HTTP_CIPHER_MAX];
} tagHTTP_S_CIPHER_LIST;

/* Connection block, inline in every request record. Time-outs outside
 * 1..3600 seconds become 5 (connect) and 30 (total); without both low-speed
 * values the limit is 5120 bytes per second over 30 seconds. */
typedef struct tagHTTP_S_CONFIG_PARAM {
    tagHTTP_S_TLS_PARAM *tls_param;      /* NULL: none */
    tagHTTP_S_CIPHER_LIST *cipherlist;   /* carried only */
    tagHTTP_S_PROXY_PARAM *proxy_param;  /* NULL: direct connection */
    uint32_t tcp_timeout;
    uint32_t req_timeout;
    uint32_t low_speed_limit;
    uint32_t low_speed_time;
} tagHTTP_S_CONFIG_PARAM;

/* Head shared by the synchronous and the asynchronous request record. */
typedef struct tagHTTP_S_REQ_PARAM {
    char url[YOM_HTTP_URL_LEN];
    uint32_t type;                        /* YOM_HTTP_REQ_*; other values are refused */
    char *body;                           /* any bytes; NULL: no body */
    uint32_t body_len;
    tagHTTP_S_HEADER *header;
    uint32_t header_num;
    tagHTTP_S_NAME_VALUE *extra_header;
    uint32_t extra_header_num;
    char *authorization;                  /* "Authorization" value; NULL: none */
    tagHTTP_S_AUTH_INFO *auth_info;       /* NULL: no server authentication */
    char request_id[YOM_HTTP_REQUEST_ID_LEN];
    uint32_t use_request_id;              /* non-zero: a non-empty request_id is used */
    uint32_t no_analysis_log;             /* non-zero: no "[syn]" summary line */
    tagHTTP_S_CONFIG_PARAM config_param;
} tagHTTP_S_REQ_PARAM;

/* Synchronous send: the head, then the outputs written on success.
 * recv_body and out_header are allocated with KWOS_MemMallocS and released
 * by the caller. A pointer to this record is a pointer to its head. */
typedef struct tagHTTP_S_SYN_REQ_PARAM {
    tagHTTP_S_REQ_PARAM req_param;
    char *recv_body;
    uint32_t resp_code;
    tagHTTP_S_HEADER *out_header;
    uint32_t out_header_num;
    char out_real_auth_name[YOM_HTTP_NAME_LEN];
    char out_location[YOM_HTTP_URL_LEN];
    char reserved[YOM_HTTP_SYN_RESERVED_LEN]; /* never read nor written by the library */
    char local_ip[YOM_HTTP_IP_LEN];
    char remote_ip[YOM_HTTP_IP_LEN];
} tagHTTP_S_SYN_REQ_PARAM;

/* Asynchronous send: the head, the response callback and its user data. */
typedef struct tagHTTP_S_ASYN_REQ_PARAM {
    tagHTTP_S_REQ_PARAM req_param;
    httpRspNotifyFunc rsp_notify;
    void *user_data;
} tagHTTP_S_ASYN_REQ_PARAM;

/* Download into a file. */
typedef struct tagHTTP_S_DOWNLOAD_PARAM {
    char *url;
    tagHTTP_S_AUTH_INFO *auth_info;
    tagHTTP_S_CONFIG_PARAM config_param;
    char *file_path;                      /* UTF-8 */
    uint32_t keep_download;               /* 1: resume from present_length */
    uint64_t present_length;
    uint32_t reuse_handle;                /* non-zero: run on the caller's handle */
    httpRspNotifyFunc rsp_notify;         /* required */
    httpProgressNotify progress_notify;   /* may be NULL */
    void *user_data;
    char *body;
    uint32_t body_len;
    tagHTTP_S_HEADER *header;
    uint32_t header_num;
    char request_id[YOM_HTTP_REQUEST_ID_LEN]; /* out */
} tagHTTP_S_DOWNLOAD_PARAM;

/* Download of the bytes begin_offset..end_offset (inclusive) in parallel
 * parts under one multi handle. */
typedef struct tagHTTP_S_MULTI_DOWNLOAD_PARAM {
    char *url;
    tagHTTP_S_AUTH_INFO *auth_info;
    tagHTTP_S_CONFIG_PARAM config_param;
    char *file_path;
    uint32_t part_num;
    uint64_t part_size;                   /* the last part takes what is left */
    uint64_t begin_offset;
    uint64_t end_offset;
    httpMultiDownloadNotifyFunc multi_notify;
    void *user_data;
    char request_id[YOM_HTTP_REQUEST_ID_LEN]; /* out: the last part's */
} tagHTTP_S_MULTI_DOWNLOAD_PARAM;

/* Upload of a file: req_type 0 a multipart "POST" form, 2 the raw file by
 * "PUT". */
typedef struct tagHTTP_S_UPLOAD_PARAM {
    char *url;
    uint32_t req_type;
    tagHTTP_S_AUTH_INFO *auth_info;
    tagHTTP_S_CONFIG_PARAM config_param;
    tagHTTP_S_NAME_VALUE mult_part;       /* one extra multipart field; NULL texts: none */
    char *file_path;
    char *file_form_key;                  /* NULL or empty: "file" */
    tagHTTP_S_HEADER *header;
    uint32_t header_num;
    httpRspNotifyFunc rsp_notify;         /* required */
    httpProgressNotify progress_notify;   /* may be NULL */
    void *user_data;
    char request_id[YOM_HTTP_REQUEST_ID_LEN]; /* out */
    tagHTTP_S_NAME_VALUE *form_options;
    uint32_t form_options_num;
} tagHTTP_S_UPLOAD_PARAM;

/* Size and modification time of a remote file ("HEAD"). */
typedef struct tagHTTP_S_REMOTE_INFO_PARAM {
    char *url;
    tagHTTP_S_AUTH_INFO *auth_info;
    tagHTTP_S_CONFIG_PARAM config_param;
    char request_id[YOM_HTTP_REQUEST_ID_LEN]; /* out */
} tagHTTP_S_REMOTE_INFO_PARAM;

/* An encrypted secret: cipher text with the key and IV that made it, both
 * drawn at random for each encryption. */
typedef struct tagHTTP_S_SECRET {
    unsigned char aucCipher[YOM_HTTP_SECRET_CIPHER_LEN]; /* first uiCipherLen bytes used */
    uint32_t uiCipherLen;                                /* 1..300 in a usable block */
    unsigned char aucKey[YOM_HTTP_SECRET_KEY_LEN];
    unsigned char aucIv[YOM_HTTP_SECRET_IV_LEN];
} tagHTTP_S_SECRET;

/* tagHTTP_S_PROXY_PARAM with its password encrypted. */
typedef struct tagHTTP_S_ENCRYPTED_PROXY_PARAM {
    char ip[YOM_HTTP_NAME_LEN];
    uint32_t port;
    char username[YOM_HTTP_NAME_LEN];
    tagHTTP_S_SECRET password;
} tagHTTP_S_ENCRYPTED_PROXY_PARAM;

/* tagHTTP_S_TLS_PARAM with its key password encrypted; skip_crl_check has
 * no place here. */
typedef struct tagHTTP_S_ENCRYPTED_TLS_PARAM {
    char ca_cert_path[YOM_HTTP_PATH_LEN];
    char client_cert_path[YOM_HTTP_PATH_LEN];
    char client_key_path[YOM_HTTP_PATH_LEN];
    tagHTTP_S_SECRET client_key_pwd;
    uint32_t tls_mode;
    uint32_t vertfy_server_mode;
} tagHTTP_S_ENCRYPTED_TLS_PARAM;

#if defined(__x86_64__)
#define YOM_HTTP_AT(type, field, off) \
    YOM_STATIC_ASSERT(offsetof(type, field) == (off), #type " layout: " #field)
#define YOM_HTTP_SIZE(type, size) YOM_STATIC_ASSERT(sizeof(type) == (size), #type " layout: size")

YOM_HTTP_SIZE(tagHTTP_S_HEADER, 1088);
YOM_HTTP_AT(tagHTTP_S_HEADER, name, 0);
YOM_HTTP_AT(tagHTTP_S_HEADER, value, 64);

YOM_HTTP_SIZE(tagHTTP_S_NAME_VALUE, 16);
YOM_HTTP_AT(tagHTTP_S_NAME_VALUE, name, 0);
YOM_HTTP_AT(tagHTTP_S_NAME_VALUE, value, 8);

YOM_HTTP_SIZE(tagHTTP_S_AUTH_INFO, 516);
YOM_HTTP_AT(tagHTTP_S_AUTH_INFO, username, 0);
YOM_HTTP_AT(tagHTTP_S_AUTH_INFO, password, 256);
YOM_HTTP_AT(tagHTTP_S_AUTH_INFO, mode, 512);

YOM_HTTP_SIZE(tagHTTP_S_TLS_PARAM, 1804);
YOM_HTTP_AT(tagHTTP_S_TLS_PARAM, ca_cert_path, 0);
YOM_HTTP_AT(tagHTTP_S_TLS_PARAM, client_cert_path, 512);
YOM_HTTP_AT(tagHTTP_S_TLS_PARAM, client_key_path, 1024);
YOM_HTTP_AT(tagHTTP_S_TLS_PARAM, client_key_pwd, 1536);
YOM_HTTP_AT(tagHTTP_S_TLS_PARAM, tls_mode, 1792);
YOM_HTTP_AT(tagHTTP_S_TLS_PARAM, vertfy_server_mode, 1796);
YOM_HTTP_AT(tagHTTP_S_TLS_PARAM, skip_crl_check, 1800);

YOM_HTTP_SIZE(tagHTTP_S_PROXY_PARAM, 772);
YOM_HTTP_AT(tagHTTP_S_PROXY_PARAM, ip, 0);
YOM_HTTP_AT(tagHTTP_S_PROXY_PARAM, port, 256);
YOM_HTTP_AT(tagHTTP_S_PROXY_PARAM, username, 260);
YOM_HTTP_AT(tagHTTP_S_PROXY_PARAM, password, 516);

YOM_HTTP_SIZE(tagHTTP_S_CIPHER_LIST, 260);
YOM_HTTP_AT(tagHTTP_S_CIPHER_LIST, cipher_num, 0);
YOM_HTTP_AT(tagHTTP_S_CIPHER_LIST, cipher_id, 4);

YOM_HTTP_SIZE(tagHTTP_S_CONFIG_PARAM, 40);
YOM_HTTP_AT(tagHTTP_S_CONFIG_PARAM, tls_param, 0);
YOM_HTTP_AT(tagHTTP_S_CONFIG_PARAM, cipherlist, 8);
YOM_HTTP_AT(tagHTTP_S_CONFIG_PARAM, proxy_param, 16);
YOM_HTTP_AT(tagHTTP_S_CONFIG_PARAM, tcp_timeout, 24);
YOM_HTTP_AT(tagHTTP_S_CONFIG_PARAM, req_timeout, 28);
YOM_HTTP_AT(tagHTTP_S_CONFIG_PARAM, low_speed_limit, 32);
YOM_HTTP_AT(tagHTTP_S_CONFIG_PARAM, low_speed_time, 36);

YOM_HTTP_SIZE(tagHTTP_S_REQ_PARAM, 2208);
YOM_HTTP_AT(tagHTTP_S_REQ_PARAM, url, 0);
YOM_HTTP_AT(tagHTTP_S_REQ_PARAM, type, 2048);
YOM_HTTP_AT(tagHTTP_S_REQ_PARAM, body, 2056);
YOM_HTTP_AT(tagHTTP_S_REQ_PARAM, body_len, 2064);
YOM_HTTP_AT(tagHTTP_S_REQ_PARAM, header, 2072);
YOM_HTTP_AT(tagHTTP_S_REQ_PARAM, header_num, 2080);
YOM_HTTP_AT(tagHTTP_S_REQ_PARAM, extra_header, 2088);
YOM_HTTP_AT(tagHTTP_S_REQ_PARAM, extra_header_num, 2096);
YOM_HTTP_AT(tagHTTP_S_REQ_PARAM, authorization, 2104);
YOM_HTTP_AT(tagHTTP_S_REQ_PARAM, auth_info, 2112);
YOM_HTTP_AT(tagHTTP_S_REQ_PARAM, request_id, 2120);
YOM_HTTP_AT(tagHTTP_S_REQ_PARAM, use_request_id, 2156);
YOM_HTTP_AT(tagHTTP_S_REQ_PARAM, no_analysis_log, 2160);
YOM_HTTP_AT(tagHTTP_S_REQ_PARAM, config_param, 2168);

YOM_HTTP_SIZE(tagHTTP_S_SYN_REQ_PARAM, 6720);
YOM_HTTP_AT(tagHTTP_S_SYN_REQ_PARAM, req_param, 0);
YOM_HTTP_AT(tagHTTP_S_SYN_REQ_PARAM, recv_body, 2208);
YOM_HTTP_AT(tagHTTP_S_SYN_REQ_PARAM, resp_code, 2216);
YOM_HTTP_AT(tagHTTP_S_SYN_REQ_PARAM, out_header, 2224);
YOM_HTTP_AT(tagHTTP_S_SYN_REQ_PARAM, out_header_num, 2232);
YOM_HTTP_AT(tagHTTP_S_SYN_REQ_PARAM, out_real_auth_name, 2236);
YOM_HTTP_AT(tagHTTP_S_SYN_REQ_PARAM, out_location, 2492);
YOM_HTTP_AT(tagHTTP_S_SYN_REQ_PARAM, reserved, 4540);
YOM_HTTP_AT(tagHTTP_S_SYN_REQ_PARAM, local_ip, 6592);
YOM_HTTP_AT(tagHTTP_S_SYN_REQ_PARAM, remote_ip, 6656);

YOM_HTTP_SIZE(tagHTTP_S_ASYN_REQ_PARAM, 2224);
YOM_HTTP_AT(tagHTTP_S_ASYN_REQ_PARAM, req_param, 0);
YOM_HTTP_AT(tagHTTP_S_ASYN_REQ_PARAM, rsp_notify, 2208);
YOM_HTTP_AT(tagHTTP_S_ASYN_REQ_PARAM, user_data, 2216);

YOM_HTTP_SIZE(tagHTTP_S_DOWNLOAD_PARAM, 176);
YOM_HTTP_AT(tagHTTP_S_DOWNLOAD_PARAM, url, 0);
YOM_HTTP_AT(tagHTTP_S_DOWNLOAD_PARAM, auth_info, 8);
YOM_HTTP_AT(tagHTTP_S_DOWNLOAD_PARAM, config_param, 16);
YOM_HTTP_AT(tagHTTP_S_DOWNLOAD_PARAM, file_path, 56);
YOM_HTTP_AT(tagHTTP_S_DOWNLOAD_PARAM, keep_download, 64);
YOM_HTTP_AT(tagHTTP_S_DOWNLOAD_PARAM, present_length, 72);
YOM_HTTP_AT(tagHTTP_S_DOWNLOAD_PARAM, reuse_handle, 80);
YOM_HTTP_AT(tagHTTP_S_DOWNLOAD_PARAM, rsp_notify, 88);
YOM_HTTP_AT(tagHTTP_S_DOWNLOAD_PARAM, progress_notify, 96);
YOM_HTTP_AT(tagHTTP_S_DOWNLOAD_PARAM, user_data, 104);
YOM_HTTP_AT(tagHTTP_S_DOWNLOAD_PARAM, body, 112);
YOM_HTTP_AT(tagHTTP_S_DOWNLOAD_PARAM, body_len, 120);
YOM_HTTP_AT(tagHTTP_S_DOWNLOAD_PARAM, header, 128);
YOM_HTTP_AT(tagHTTP_S_DOWNLOAD_PARAM, header_num, 136);
YOM_HTTP_AT(tagHTTP_S_DOWNLOAD_PARAM, request_id, 140);

YOM_HTTP_SIZE(tagHTTP_S_MULTI_DOWNLOAD_PARAM, 152);
YOM_HTTP_AT(tagHTTP_S_MULTI_DOWNLOAD_PARAM, url, 0);
YOM_HTTP_AT(tagHTTP_S_MULTI_DOWNLOAD_PARAM, auth_info, 8);
YOM_HTTP_AT(tagHTTP_S_MULTI_DOWNLOAD_PARAM, config_param, 16);
YOM_HTTP_AT(tagHTTP_S_MULTI_DOWNLOAD_PARAM, file_path, 56);
YOM_HTTP_AT(tagHTTP_S_MULTI_DOWNLOAD_PARAM, part_num, 64);
YOM_HTTP_AT(tagHTTP_S_MULTI_DOWNLOAD_PARAM, part_size, 72);
YOM_HTTP_AT(tagHTTP_S_MULTI_DOWNLOAD_PARAM, begin_offset, 80);
YOM_HTTP_AT(tagHTTP_S_MULTI_DOWNLOAD_PARAM, end_offset, 88);
YOM_HTTP_AT(tagHTTP_S_MULTI_DOWNLOAD_PARAM, multi_notify, 96);
YOM_HTTP_AT(tagHTTP_S_MULTI_DOWNLOAD_PARAM, user_data, 104);
YOM_HTTP_AT(tagHTTP_S_MULTI_DOWNLOAD_PARAM, request_id, 112);

YOM_HTTP_SIZE(tagHTTP_S_UPLOAD_PARAM, 192);
YOM_HTTP_AT(tagHTTP_S_UPLOAD_PARAM, url, 0);
YOM_HTTP_AT(tagHTTP_S_UPLOAD_PARAM, req_type, 8);
YOM_HTTP_AT(tagHTTP_S_UPLOAD_PARAM, auth_info, 16);
YOM_HTTP_AT(tagHTTP_S_UPLOAD_PARAM, config_param, 24);
YOM_HTTP_AT(tagHTTP_S_UPLOAD_PARAM, mult_part, 64);
YOM_HTTP_AT(tagHTTP_S_UPLOAD_PARAM, file_path, 80);
YOM_HTTP_AT(tagHTTP_S_UPLOAD_PARAM, file_form_key, 88);
YOM_HTTP_AT(tagHTTP_S_UPLOAD_PARAM, header, 96);
YOM_HTTP_AT(tagHTTP_S_UPLOAD_PARAM, header_num, 104);
YOM_HTTP_AT(tagHTTP_S_UPLOAD_PARAM, rsp_notify, 112);
YOM_HTTP_AT(tagHTTP_S_UPLOAD_PARAM, progress_notify, 120);
YOM_HTTP_AT(tagHTTP_S_UPLOAD_PARAM, user_data, 128);
YOM_HTTP_AT(tagHTTP_S_UPLOAD_PARAM, request_id, 136);
YOM_HTTP_AT(tagHTTP_S_UPLOAD_PARAM, form_options, 176);
YOM_HTTP_AT(tagHTTP_S_UPLOAD_PARAM, form_options_num, 184);

YOM_HTTP_SIZE(tagHTTP_S_REMOTE_INFO_PARAM, 96);
YOM_HTTP_AT(tagHTTP_S_REMOTE_INFO_PARAM, url, 0);
YOM_HTTP_AT(tagHTTP_S_REMOTE_INFO_PARAM, auth_info, 8);
YOM_HTTP_AT(tagHTTP_S_REMOTE_INFO_PARAM, config_param, 16);
YOM_HTTP_AT(tagHTTP_S_REMOTE_INFO_PARAM, request_id, 56);

YOM_HTTP_SIZE(tagHTTP_S_SECRET, 352);
YOM_HTTP_AT(tagHTTP_S_SECRET, aucCipher, 0);
YOM_HTTP_AT(tagHTTP_S_SECRET, uiCipherLen, 300);
YOM_HTTP_AT(tagHTTP_S_SECRET, aucKey, 304);
YOM_HTTP_AT(tagHTTP_S_SECRET, aucIv, 336);

YOM_HTTP_SIZE(tagHTTP_S_ENCRYPTED_PROXY_PARAM, 868);
YOM_HTTP_AT(tagHTTP_S_ENCRYPTED_PROXY_PARAM, ip, 0);
YOM_HTTP_AT(tagHTTP_S_ENCRYPTED_PROXY_PARAM, port, 256);
YOM_HTTP_AT(tagHTTP_S_ENCRYPTED_PROXY_PARAM, username, 260);
YOM_HTTP_AT(tagHTTP_S_ENCRYPTED_PROXY_PARAM, password, 516);

YOM_HTTP_SIZE(tagHTTP_S_ENCRYPTED_TLS_PARAM, 1896);
YOM_HTTP_AT(tagHTTP_S_ENCRYPTED_TLS_PARAM, ca_cert_path, 0);
YOM_HTTP_AT(tagHTTP_S_ENCRYPTED_TLS_PARAM, client_cert_path, 512);
YOM_HTTP_AT(tagHTTP_S_ENCRYPTED_TLS_PARAM, client_key_path, 1024);
YOM_HTTP_AT(tagHTTP_S_ENCRYPTED_TLS_PARAM, client_key_pwd, 1536);
YOM_HTTP_AT(tagHTTP_S_ENCRYPTED_TLS_PARAM, tls_mode, 1888);
YOM_HTTP_AT(tagHTTP_S_ENCRYPTED_TLS_PARAM, vertfy_server_mode, 1892);

#undef YOM_HTTP_AT
#undef YOM_HTTP_SIZE
#endif

#endif /* YOM_HTTP_RECORD_TYPES_H */
