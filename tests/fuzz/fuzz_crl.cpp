// The CRL loaders and the chain rebuild: the input becomes the two levels'
// CRL files (DER or PEM, as the bits of the first byte say) in a CRL directory of the
// target's own, then every level is checked and the chain is rebuilt.
#include "http_tls_crt_cert.h"
#include "httptrans/yom_http_crl.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fuzz_scratch.h"

namespace {

std::string g_dir;

void WriteFile(const char *pcPath, const uint8_t *data, size_t size)
{
    FILE *pFile = fopen(pcPath, "wb");
    if (pFile == nullptr) {
        return;
    }
    if (size != 0) {
        (void)fwrite(data, 1, size, pFile);
    }
    (void)fclose(pFile);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *pcDir = FuzzScratchDir().c_str();
    g_dir = pcDir;
    yom_http_update_config_file_path(g_dir.c_str(), g_dir.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    const uint8_t flags = data[0];
    // then the length of the first level's file (16 bits), then both files
    size_t ulRest = size - 3;
    size_t ulCut = ((size_t)data[1] << 8) | data[2];
    if (ulCut > ulRest) {
        ulCut = ulRest;
    }
    const uint8_t *pucA = data + 3;
    const uint8_t *pucB = data + 3 + ulCut;
    size_t ulA = ulCut;
    size_t ulB = ulRest - ulCut;

    char acPath[1024];
    for (uint32_t uiLevel = 0; uiLevel < 2; uiLevel++) {
        const uint32_t bPem = (flags >> uiLevel) & 1u;
        const uint8_t *puc = (uiLevel == 0) ? pucA : pucB;
        size_t ul = (uiLevel == 0) ? ulA : ulB;
        http_get_crl_abs_path(uiLevel, bPem, acPath, sizeof(acPath));
        if (acPath[0] == '\0') {
            abort();
        }
        WriteFile(acPath, puc, ul);
        http_set_crl_read_flag(bPem, uiLevel, 0);  // read the file again
        (void)http_is_crl_cert_valid(uiLevel, bPem);
    }
    (void)http_is_pem_chain_valid();
    (void)http_update_crl_pem_file();
    (void)http_crl_basic_check();

    // The DER converter on its own, into scratch files.
    std::string strCrl = g_dir + "/conv.crl";
    std::string strPem = g_dir + "/conv.pem";
    std::string strChain = g_dir + "/conv-chain.pem";
    WriteFile(strCrl.c_str(), pucA, ulA);
    (void)http_cert_format_convert_cer2pem((flags >> 2) & 1u, strCrl.c_str(), strPem.c_str(), strChain.c_str());

    // Nothing of this input may decide the next one.
    for (uint32_t uiLevel = 0; uiLevel < 2; uiLevel++) {
        for (uint32_t bPem = 0; bPem < 2; bPem++) {
            http_get_crl_abs_path(uiLevel, bPem, acPath, sizeof(acPath));
            (void)unlink(acPath);
            http_set_crl_read_flag(bPem, uiLevel, 0);
        }
    }
    http_get_crl_pem_abs_path(acPath, sizeof(acPath));
    (void)unlink(acPath);
    return 0;
}
