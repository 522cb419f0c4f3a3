/* What the C translation unit reports back to the C++ tests. */
#ifndef RECORDS_C_H
#define RECORDS_C_H

#include <stddef.h>
#include <stdint.h>

/* Every exported record and every field of it. */
#define RECORDS_TYPES(Y) \
    Y(tagHTTP_S_HEADER) \
    Y(tagHTTP_S_NAME_VALUE) \
    Y(tagHTTP_S_AUTH_INFO) \
    Y(tagHTTP_S_TLS_PARAM) \
    Y(tagHTTP_S_PROXY_PARAM) \
    Y(tagHTTP_S_CIPHER_LIST) \
    Y(tagHTTP_S_CONFIG_PARAM) \
    Y(tagHTTP_S_REQ_PARAM) \
    Y(tagHTTP_S_SYN_REQ_PARAM) \
    Y(tagHTTP_S_ASYN_REQ_PARAM) \
    Y(tagHTTP_S_DOWNLOAD_PARAM) \
    Y(tagHTTP_S_MULTI_DOWNLOAD_PARAM) \
    Y(tagHTTP_S_UPLOAD_PARAM) \
    Y(tagHTTP_S_REMOTE_INFO_PARAM) \
    Y(tagHTTP_S_SECRET) \
    Y(tagHTTP_S_ENCRYPTED_PROXY_PARAM) \
    Y(tagHTTP_S_ENCRYPTED_TLS_PARAM)

/* Applies the macro passed as X to each pair of record and field. Nothing separates the
   expansions, so X has to bring its own comma or semicolon. With an X that yields a name and an
   offsetof, the line for tagHTTP_S_PROXY_PARAM and port becomes an entry called
   "tagHTTP_S_PROXY_PARAM.port". Names must be spelled as in the record, vertfy_server_mode
   included. A field that was renamed or removed then stops the build, but one that was added goes
   unnoticed until it gets a line here. Every line except the last needs its closing backslash. */
#define RECORDS_FIELDS(X) \
    X(tagHTTP_S_HEADER, name) \
    X(tagHTTP_S_HEADER, value) \
    X(tagHTTP_S_NAME_VALUE, name) \
    X(tagHTTP_S_NAME_VALUE, value) \
    X(tagHTTP_S_AUTH_INFO, username) \
    X(tagHTTP_S_AUTH_INFO, password) \
    X(tagHTTP_S_AUTH_INFO, mode) \
    X(tagHTTP_S_TLS_PARAM, ca_cert_path) \
    X(tagHTTP_S_TLS_PARAM, client_cert_path) \
    X(tagHTTP_S_TLS_PARAM, client_key_path) \
    X(tagHTTP_S_TLS_PARAM, client_key_pwd) \
    X(tagHTTP_S_TLS_PARAM, tls_mode) \
    X(tagHTTP_S_TLS_PARAM, vertfy_server_mode) \
    X(tagHTTP_S_TLS_PARAM, skip_crl_check) \
    X(tagHTTP_S_PROXY_PARAM, ip) \
    X(tagHTTP_S_PROXY_PARAM, port) \
    X(tagHTTP_S_PROXY_PARAM, username) \
    X(tagHTTP_S_PROXY_PARAM, password) \
    X(tagHTTP_S_CIPHER_LIST, cipher_num) \
    X(tagHTTP_S_CIPHER_LIST, cipher_id) \
    X(tagHTTP_S_CONFIG_PARAM, tls_param) \
    X(tagHTTP_S_CONFIG_PARAM, cipherlist) \
    X(tagHTTP_S_CONFIG_PARAM, proxy_param) \
    X(tagHTTP_S_CONFIG_PARAM, tcp_timeout) \
    X(tagHTTP_S_CONFIG_PARAM, req_timeout) \
    X(tagHTTP_S_CONFIG_PARAM, low_speed_limit) \
    X(tagHTTP_S_CONFIG_PARAM, low_speed_time) \
    X(tagHTTP_S_REQ_PARAM, url) \
    X(tagHTTP_S_REQ_PARAM, type) \
    X(tagHTTP_S_REQ_PARAM, body) \
    X(tagHTTP_S_REQ_PARAM, body_len) \
    X(tagHTTP_S_REQ_PARAM, header) \
    X(tagHTTP_S_REQ_PARAM, header_num) \
    X(tagHTTP_S_REQ_PARAM, extra_header) \
    X(tagHTTP_S_REQ_PARAM, extra_header_num) \
    X(tagHTTP_S_REQ_PARAM, authorization) \
    X(tagHTTP_S_REQ_PARAM, auth_info) \
    X(tagHTTP_S_REQ_PARAM, request_id) \
    X(tagHTTP_S_REQ_PARAM, use_request_id) \
    X(tagHTTP_S_REQ_PARAM, no_analysis_log) \
    X(tagHTTP_S_REQ_PARAM, config_param) \
    X(tagHTTP_S_SYN_REQ_PARAM, req_param) \
    X(tagHTTP_S_SYN_REQ_PARAM, recv_body) \
    X(tagHTTP_S_SYN_REQ_PARAM, resp_code) \
    X(tagHTTP_S_SYN_REQ_PARAM, out_header) \
    X(tagHTTP_S_SYN_REQ_PARAM, out_header_num) \
    X(tagHTTP_S_SYN_REQ_PARAM, out_real_auth_name) \
    X(tagHTTP_S_SYN_REQ_PARAM, out_location) \
    X(tagHTTP_S_SYN_REQ_PARAM, reserved) \
    X(tagHTTP_S_SYN_REQ_PARAM, local_ip) \
    X(tagHTTP_S_SYN_REQ_PARAM, remote_ip) \
    X(tagHTTP_S_ASYN_REQ_PARAM, req_param) \
    X(tagHTTP_S_ASYN_REQ_PARAM, rsp_notify) \
    X(tagHTTP_S_ASYN_REQ_PARAM, user_data) \
    X(tagHTTP_S_DOWNLOAD_PARAM, url) \
    X(tagHTTP_S_DOWNLOAD_PARAM, auth_info) \
    X(tagHTTP_S_DOWNLOAD_PARAM, config_param) \
    X(tagHTTP_S_DOWNLOAD_PARAM, file_path) \
    X(tagHTTP_S_DOWNLOAD_PARAM, keep_download) \
    X(tagHTTP_S_DOWNLOAD_PARAM, present_length) \
    X(tagHTTP_S_DOWNLOAD_PARAM, reuse_handle) \
    X(tagHTTP_S_DOWNLOAD_PARAM, rsp_notify) \
    X(tagHTTP_S_DOWNLOAD_PARAM, progress_notify) \
    X(tagHTTP_S_DOWNLOAD_PARAM, user_data) \
    X(tagHTTP_S_DOWNLOAD_PARAM, body) \
    X(tagHTTP_S_DOWNLOAD_PARAM, body_len) \
    X(tagHTTP_S_DOWNLOAD_PARAM, header) \
    X(tagHTTP_S_DOWNLOAD_PARAM, header_num) \
    X(tagHTTP_S_DOWNLOAD_PARAM, request_id) \
    X(tagHTTP_S_MULTI_DOWNLOAD_PARAM, url) \
    X(tagHTTP_S_MULTI_DOWNLOAD_PARAM, auth_info) \
    X(tagHTTP_S_MULTI_DOWNLOAD_PARAM, config_param) \
    X(tagHTTP_S_MULTI_DOWNLOAD_PARAM, file_path) \
    X(tagHTTP_S_MULTI_DOWNLOAD_PARAM, part_num) \
    X(tagHTTP_S_MULTI_DOWNLOAD_PARAM, part_size) \
    X(tagHTTP_S_MULTI_DOWNLOAD_PARAM, begin_offset) \
    X(tagHTTP_S_MULTI_DOWNLOAD_PARAM, end_offset) \
    X(tagHTTP_S_MULTI_DOWNLOAD_PARAM, multi_notify) \
    X(tagHTTP_S_MULTI_DOWNLOAD_PARAM, user_data) \
    X(tagHTTP_S_MULTI_DOWNLOAD_PARAM, request_id) \
    X(tagHTTP_S_UPLOAD_PARAM, url) \
    X(tagHTTP_S_UPLOAD_PARAM, req_type) \
    X(tagHTTP_S_UPLOAD_PARAM, auth_info) \
    X(tagHTTP_S_UPLOAD_PARAM, config_param) \
    X(tagHTTP_S_UPLOAD_PARAM, mult_part) \
    X(tagHTTP_S_UPLOAD_PARAM, file_path) \
    X(tagHTTP_S_UPLOAD_PARAM, file_form_key) \
    X(tagHTTP_S_UPLOAD_PARAM, header) \
    X(tagHTTP_S_UPLOAD_PARAM, header_num) \
    X(tagHTTP_S_UPLOAD_PARAM, rsp_notify) \
    X(tagHTTP_S_UPLOAD_PARAM, progress_notify) \
    X(tagHTTP_S_UPLOAD_PARAM, user_data) \
    X(tagHTTP_S_UPLOAD_PARAM, request_id) \
    X(tagHTTP_S_UPLOAD_PARAM, form_options) \
    X(tagHTTP_S_UPLOAD_PARAM, form_options_num) \
    X(tagHTTP_S_REMOTE_INFO_PARAM, url) \
    X(tagHTTP_S_REMOTE_INFO_PARAM, auth_info) \
    X(tagHTTP_S_REMOTE_INFO_PARAM, config_param) \
    X(tagHTTP_S_REMOTE_INFO_PARAM, request_id) \
    X(tagHTTP_S_SECRET, aucCipher) \
    X(tagHTTP_S_SECRET, uiCipherLen) \
    X(tagHTTP_S_SECRET, aucKey) \
    X(tagHTTP_S_SECRET, aucIv) \
    X(tagHTTP_S_ENCRYPTED_PROXY_PARAM, ip) \
    X(tagHTTP_S_ENCRYPTED_PROXY_PARAM, port) \
    X(tagHTTP_S_ENCRYPTED_PROXY_PARAM, username) \
    X(tagHTTP_S_ENCRYPTED_PROXY_PARAM, password) \
    X(tagHTTP_S_ENCRYPTED_TLS_PARAM, ca_cert_path) \
    X(tagHTTP_S_ENCRYPTED_TLS_PARAM, client_cert_path) \
    X(tagHTTP_S_ENCRYPTED_TLS_PARAM, client_key_path) \
    X(tagHTTP_S_ENCRYPTED_TLS_PARAM, client_key_pwd) \
    X(tagHTTP_S_ENCRYPTED_TLS_PARAM, tls_mode) \
    X(tagHTTP_S_ENCRYPTED_TLS_PARAM, vertfy_server_mode)

#ifdef __cplusplus
extern "C" {
#endif

/* One measured number under a text key, so that C++ code can look up the same record or field and
   compare its own value with the one from C. The table comes back as a pointer and a count and has
   no end marker, so a reader must stop after *puiCount entries. Sizes come before offsets, each in
   the order of the lists above; looking entries up by name avoids depending on that order. */
typedef struct {
    /* Points to a string literal made by the preprocessor, so it is not to be freed. Compare the
       text and not the pointer, since an equal literal in another source file may have a different
       address. */
    const char *pcName; /* "type.field", or "type" for its size */
    /* Counts bytes in both cases: the result of offsetof when the name has a dot, of sizeof when
       it has none. An offset of 0 is valid and belongs to the first field of a record. If C and
       C++ disagreed on a value, a record filled by one side would be read at the wrong place by
       the other. */
    size_t ulValue;
} RecordsCLayout;

/* The layout as the C compiler sees it; *puiCount receives the entry count. */
const RecordsCLayout *records_c_layout(uint32_t *puiCount);
/* A proxy record encrypted and decrypted by C code; 0 when the round trip
 * gave back every field. */
uint32_t records_c_proxy_round_trip(void);

#ifdef __cplusplus
}
#endif

#endif /* RECORDS_C_H */
