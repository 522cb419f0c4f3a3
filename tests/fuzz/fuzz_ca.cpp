// The CA loaders: a CA text handed over in memory (PEM or DER), the same
// bytes as a CA file, and a CA directory holding that file.
#include "httpmanager_tls.h"

#include <openssl/ssl.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "fuzz_scratch.h"

namespace {
std::string g_dir;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *pcDir = FuzzScratchDir().c_str();
    g_dir = pcDir;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    SSL_CTX *pstCtx = SSL_CTX_new(TLS_client_method());
    if (pstCtx == nullptr) {
        return 0;
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    (void)HTTP_Cert_AddCertToSslctx(pstCtx, text.c_str(), static_cast<uint32_t>(size));

    std::string strFile = g_dir + "/ca.pem";
    FILE *pFile = fopen(strFile.c_str(), "wb");
    if (pFile != nullptr) {
        if (size != 0) {
            (void)fwrite(data, 1, size, pFile);
        }
        (void)fclose(pFile);
        (void)http_AddCertToSslctxByFile(pstCtx, strFile.c_str());
        (void)http_AddCertToSslctxByDir(pstCtx, g_dir.c_str());
    }
    SSL_CTX_free(pstCtx);
    return 0;
}
