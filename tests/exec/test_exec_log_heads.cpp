// The head of a log line names the function and file it is logged from;
// where a shared step logs for its caller, it names the caller.
#include "exec_test_util.h"
#include "httpmanager_file.h"

#include <sstream>

using namespace exec_test;

namespace {

const uint32_t kOutside = 4242;  // past the fixture's 16 blocks

// The fixture adds two helpers to the engine's: one reads a function and file name back out of the
// log, the other builds a handle that fails while its transfer is being set up. Each test provokes
// an error and compares the head with the name it expects.
class LogHeadTest : public EngineTest {
protected:
    // The head of the last log line that ends with text: "func(file",
    // without the line number; "" when no line ends with it.
    std::string HeadOf(const std::string& text) const
    {
        std::istringstream stLog(Log());
        std::string line;
        std::string head;
        while (std::getline(stLog, line)) {
            // The length test has to come first, since for a shorter line the unsigned subtraction
            // would wrap round.
            if (line.size() < text.size() + 1 || line.compare(line.size() - text.size(), text.size(), text) != 0) {
                continue;
            }
            // The search runs backwards from where text begins, so a colon or bracket in the
            // message itself is not taken for part of the head. A line ending in " f(a.cpp:12)
            // text" gives "f(a.cpp": the closing bracket leads to the colon, then to the opening
            // bracket and the space before f.
            size_t ulClose = line.rfind(") ", line.size() - text.size());
            size_t ulColon = line.rfind(':', ulClose);
            size_t ulStart = line.rfind(' ', line.rfind('(', ulClose));
            if (ulClose != std::string::npos && ulColon != std::string::npos && ulStart != std::string::npos) {
                // Later matches overwrite earlier ones, so the newest line wins.
                head = line.substr(ulStart + 1, ulColon - ulStart - 1);
            }
        }
        return head;
    }

    // A handle whose proxy password can no longer be decrypted.
    uint32_t HandleWithBrokenProxyPassword(void* pvUser)
    {
        uint32_t uiHandle = NewHandle("http://127.0.0.1:1/none", pvUser);
        tagHTTP_S_HANDLE_PROXY stProxy = {"127.0.0.1", 1, 1, "user", "secret"};
        EXPECT_EQ(HTTP_SessionCBDupProxy(uiHandle, &stProxy), 0u);
        HttpSessionLock stLock;
        // The key byte is changed only after HTTP_SessionCBDupProxy has succeeded, and under the
        // session lock because the table is shared. The failure therefore shows up when the
        // transfer is set up, not here.
        g_pstSessionCBTable[uiHandle].aucProxyPwdKey[0] ^= 0xFF;
        return uiHandle;
    }
};

TEST_F(LogHeadTest, RefusedHandleIsLoggedUnderTheFunctionThatLookedItUp)
{
    struct Case {
        const char* pcHead;
        std::function<void()> fnCall;
    } astCases[] = {
        {"http_GetAllocatedSessionCB(httpmanager.cpp",
         [] { EXPECT_EQ(HTTP_SessionCBDupUrl(kOutside, "http://127.0.0.1:1/"), HTTP_ERR_HANDLE_INVALID); }},
        {"http_FreeSessionCBOnly(httpmanager.cpp", [] { HTTP_FreeSessionCB(kOutside); }},
        {"http_SessionCBReqAsynSend(httpmanager_exec.cpp",
         [] { EXPECT_EQ(HTTP_SessionCBReqAsynSend(kOutside, RecordRsp), HTTP_ERR_HANDLE_INVALID); }},
    };
    for (const Case& stCase : astCases) {
        SCOPED_TRACE(stCase.pcHead);
        stCase.fnCall();
        // The three cases search for the same text but expect different heads, so a call that
        // logged nothing would give the former case's head or "" and fail.
        EXPECT_EQ(HeadOf("handle invalid, handle: 4242!"), stCase.pcHead);
    }
}

TEST_F(LogHeadTest, ResponseCallbackWithoutUserDataIsLoggedUnderItsOwnName)
{
    char acData[] = "HTTP/1.1 200 OK\r\n";
    // The length is 17, without the terminating NUL. Returning 0 for a non-empty piece is how a
    // callback tells libcurl to abort the transfer.
    EXPECT_EQ(http_RspCallBackWriteBody(acData, 1, sizeof(acData) - 1, nullptr), 0u);
    EXPECT_EQ(HeadOf("NULL == usrData !"), "http_RspCallBackWriteBody(httpmanager_recv.cpp");
    EXPECT_EQ(http_RspCallBackWriteHead(acData, 1, sizeof(acData) - 1, nullptr), 0u);
    EXPECT_EQ(HeadOf("NULL == usrData !"), "http_RspCallBackWriteHead(httpmanager_recv.cpp");
}

TEST_F(LogHeadTest, UndecryptableProxyPasswordIsLoggedUnderTheSetUpOfTheTransfer)
{
    Calls stCalls;
    uint32_t uiHandle = HandleWithBrokenProxyPassword(&stCalls);
    HttpRespData* pstRsp = nullptr;
    EXPECT_EQ(HTTP_SessionCBReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), HTTP_ERR_FAILED);
    EXPECT_EQ(pstRsp, nullptr);
    std::string text = "proxy set-up failed, request not sent, handle=" + std::to_string(uiHandle);
    EXPECT_EQ(HeadOf(text), "http_SetUpRequestTail(httpmanager_exec.cpp");
    HTTP_FreeSessionCB(uiHandle);

    uiHandle = HandleWithBrokenProxyPassword(&stCalls);
    EXPECT_EQ(HTTP_SessionCBDownloadFile(uiHandle, m_dir.file("got.bin").c_str(), nullptr, RecordRsp),
              HTTP_ERR_FAILED);
    text = "proxy set-up failed, transfer not started, handle=" + std::to_string(uiHandle);
    EXPECT_EQ(HeadOf(text), "http_FileTransSetUpTail(httpmanager_file.cpp");
    // RecordRsp has not been called: the refused download is reported by its return value alone.
    EXPECT_EQ(stCalls.Count(), 0u);
    HTTP_FreeSessionCB(uiHandle);
}

}  // namespace
