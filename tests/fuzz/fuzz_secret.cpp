// Decryption of the secret records: the input is the encrypted proxy or
// TLS record as a caller could hand it over (any cipher length, key, IV
// and bytes), then the buffer helper on its own.
#include "httpcommon.h"
#include "httptrans/yom_http_secret.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t which = data[0];
    const uint8_t *puc = data + 1;
    size_t ul = size - 1;
    if ((which & 1u) == 0) {
        tagHTTP_S_ENCRYPTED_PROXY_PARAM stEnc;
        memset(&stEnc, (which & 2u) ? 0 : 'x', sizeof(stEnc));
        memcpy(&stEnc, puc, (ul < sizeof(stEnc)) ? ul : sizeof(stEnc));
        tagHTTP_S_PROXY_PARAM stPlain;
        memset(&stPlain, 'p', sizeof(stPlain));
        if (yom_http_decrypt_proxy_param(&stEnc, &stPlain) == 0 &&
            memchr(stPlain.password, '\0', sizeof(stPlain.password)) == nullptr) {
            __builtin_trap();  // a success always leaves a terminated password
        }
    } else {
        tagHTTP_S_ENCRYPTED_TLS_PARAM stEnc;
        memset(&stEnc, (which & 2u) ? 0 : 'x', sizeof(stEnc));
        memcpy(&stEnc, puc, (ul < sizeof(stEnc)) ? ul : sizeof(stEnc));
        tagHTTP_S_TLS_PARAM stPlain;
        memset(&stPlain, 't', sizeof(stPlain));
        (void)yom_http_decrypt_tls_param(&stEnc, &stPlain);
    }

    // The buffer helper: key (32), IV (16), then cipher text.
    if (ul >= 48) {
        unsigned char aucOut[512];
        uint32_t uiOutLen = sizeof(aucOut);
        (void)http_decrypt_buf(puc + 48, static_cast<uint32_t>(ul - 48), puc, 32, puc + 32, 16, aucOut, &uiOutLen,
                               sizeof(aucOut));
    }
    return 0;
}
