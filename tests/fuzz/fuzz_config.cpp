// The configuration file parse: the input is the configuration file the CRL
// download prefix is read from.
#include "http_tls_crt_cert.h"
#include "httptrans/yom_http_crl.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "fuzz_scratch.h"

namespace {
std::string g_file;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *pcDir = FuzzScratchDir().c_str();
    g_file = std::string(pcDir) + "/config.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Opening with "wb" empties the file, so nothing of the previous input is left in it.
    FILE *pFile = fopen(g_file.c_str(), "wb");
    if (pFile == nullptr) {
        return 0;
    }
    // An empty input skips the write but is still parsed, as an empty file.
    if (size != 0) {
        (void)fwrite(data, 1, size, pFile);
    }
    (void)fclose(pFile);
    (void)http_get_crl_global_sign_url(g_file.c_str());
    char acPrefix[2048];
    // Runs after the parse, so the prefix and both levels' download URLs are built with this input
    // already read.
    http_get_crl_prefix(acPrefix, sizeof(acPrefix));
    char acUrl[2048];
    (void)http_get_crl_download_url(0, acUrl, sizeof(acUrl));
    (void)http_get_crl_download_url(1, acUrl, sizeof(acUrl));
    return 0;
}
