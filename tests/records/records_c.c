/* A C caller of the records and the secret functions. */
#include <yom_httptrans.h>

#include <string.h>

#include "records_c.h"

#define RECORDS_C_SIZE(type) {#type, sizeof(type)},
/* Adjacent literals join into one key, such as "tagHTTP_S_PROXY_PARAM.port". */
#define RECORDS_C_FIELD(type, field) {#type "." #field, offsetof(type, field)},

/* The trailing comma in both macros lets their expansions stand side by side: all sizes first,
   then all offsets. */
static const RecordsCLayout s_astLayout[] = {RECORDS_TYPES(RECORDS_C_SIZE) RECORDS_FIELDS(RECORDS_C_FIELD)};

const RecordsCLayout *records_c_layout(uint32_t *puiCount)
{
    *puiCount = (uint32_t)(sizeof(s_astLayout) / sizeof(s_astLayout[0]));
    /* The table has static storage, so the pointer stays valid and must not be freed. */
    return s_astLayout;
}

uint32_t records_c_proxy_round_trip(void)
{
    tagHTTP_S_PROXY_PARAM stPlain;
    tagHTTP_S_ENCRYPTED_PROXY_PARAM stEncrypted;
    tagHTTP_S_PROXY_PARAM stBack;
    memset(&stPlain, 0, sizeof(stPlain));
    memset(&stEncrypted, 0, sizeof(stEncrypted));
    memset(&stBack, 0, sizeof(stBack));
    strcpy(stPlain.ip, "127.0.0.1");
    stPlain.port = 3128;
    strcpy(stPlain.username, "c-user");
    strcpy(stPlain.password, "c-password");

    /* The results 1, 2 and 3 tell the caller whether encrypting, decrypting or comparing went
       wrong. */
    if (yom_http_encrypt_proxy_param(&stPlain, &stEncrypted) != HTTP_OK) {
        return 1;
    }
    if (yom_http_decrypt_proxy_param(&stEncrypted, &stBack) != HTTP_OK) {
        return 2;
    }
    if (strcmp(stBack.ip, stPlain.ip) != 0 || stBack.port != stPlain.port ||
        strcmp(stBack.username, stPlain.username) != 0 || strcmp(stBack.password, stPlain.password) != 0) {
        return 3;
    }
    return 0;
}
