// The response header and body callbacks on a block of the test's own:
// the input is cut into header lines (at each LF) and body pieces, as
// libcurl hands them over, for a block with server authentication set so
// that challenges are answered too.
#include "httpmanager.h"
#include "httplist.h"

#include <curl/curl.h>

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    (void)curl_global_init(CURL_GLOBAL_DEFAULT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    HttpSessionCB *pstCB = static_cast<HttpSessionCB *>(calloc(1, sizeof(HttpSessionCB)));
    if (pstCB == nullptr) {
        return 0;
    }
    pstCB->uiHandle = 3;
    pstCB->enState = EN_HTTP_SESSION_RUNNING;
    pstCB->uiTlsMode = data[0] & 1u;
    pstCB->enAuthMode = (data[0] >> 1) % 5u;
    pstCB->pEasyCurl = curl_easy_init();
    char acUser[] = "user";
    char acPwd[] = "secret";
    char acHostStr[] = "example.test:8080";
    if ((data[0] & 0x10u) != 0) {
        pstCB->pcAuthUser = acUser;
        pstCB->pcAuthPwd = acPwd;
        pstCB->pcHostStr = acHostStr;
        pstCB->pstHeadList = curl_slist_append(nullptr, "Authorization: Basic old");
    }

    // Header lines up to the first empty line, then body pieces.
    const char *pc = reinterpret_cast<const char *>(data) + 1;
    const char *pcEnd = reinterpret_cast<const char *>(data) + size;
    bool bBody = false;
    while (pc < pcEnd) {
        if (!bBody) {
            const char *pcLf = static_cast<const char *>(memchr(pc, '\n', (size_t)(pcEnd - pc)));
            size_t ulLen = (pcLf != nullptr) ? (size_t)(pcLf - pc) + 1 : (size_t)(pcEnd - pc);
            std::vector<char> line(pc, pc + ulLen);  // exact size: overreads show
            if (http_RspCallBackWriteHead(line.data(), 1, line.size(), pstCB) != line.size()) {
                bBody = true;
            }
            if (ulLen <= 2 && line[0] != 'H') {
                bBody = true;
            }
            pc += ulLen;
        } else {
            size_t ulLen = (size_t)(pcEnd - pc);
            size_t ulPiece = (ulLen > 7) ? 7 : ulLen;
            std::vector<char> piece(pc, pc + ulPiece);
            (void)http_RspCallBackWriteBody(piece.data(), 1, piece.size(), &pstCB->stRspData);
            pc += ulPiece;
        }
    }
    HttpHeadField field = {};
    uint32_t uiStatus = 0;
    std::string whole(reinterpret_cast<const char *>(data), size);
    if (http_GetHeadTypeAndHeadValue(whole.data(), whole.size(), &uiStatus, &field) == 0 &&
        field.pcName != nullptr) {
        // name and value point into the line
        const char *pcLineEnd = whole.data() + whole.size();
        if (field.pcName < whole.data() || field.pcName + field.ulNameLen > pcLineEnd ||
            (field.pcValue != nullptr && field.pcValue + field.ulValueLen > pcLineEnd)) {
            __builtin_trap();
        }
    }

    if (pstCB->pstHeadList != nullptr) {
        curl_slist_free_all(pstCB->pstHeadList);
    }
    pstCB->pstHeadList = nullptr;
    pstCB->pcAuthUser = nullptr;
    pstCB->pcAuthPwd = nullptr;
    pstCB->pcHostStr = nullptr;
    http_FreeSessionCBRespData(&pstCB->stRspData);
    curl_easy_cleanup(pstCB->pEasyCurl);
    free(pstCB);
    return 0;
}
