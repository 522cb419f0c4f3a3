// Engine fixture and helpers shared by the file-transfer tests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "callback_recorder.h"
#include "httpmanager_exec.h" /* the per-handle settings */
#include "httpmanager_file.h"
#include "peers.h"
#include "session_state.h"
#include "yom_commonlib.h"

namespace files_test {

using yom_test::StateOf;
using yom_test::WaitFor;

// Returns the digest as 64 lower-case hex digits, so two contents can be compared as short
// strings.
inline std::string Sha256(const std::string& data)
{
    unsigned char aucMd[EVP_MAX_MD_SIZE];
    unsigned int uiLen = 0;
    EVP_Digest(data.data(), data.size(), aucMd, &uiLen, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < uiLen; i++) {
        // The high half of the byte goes first: 0x3f becomes "3f".
        out += kHex[aucMd[i] >> 4];
        out += kHex[aucMd[i] & 15];
    }
    return out;
}

// Deterministic bytes of every value, so offsets are visible in a mismatch.
inline std::string Pattern(size_t ulLen, unsigned uiSeed = 7)
{
    // The generator wraps modulo 2^32 and depends only on the seed, so a shorter pattern is a
    // prefix of a longer one with the same seed. Bits 16 to 23 are used because the low bits of
    // such a generator repeat quickly. With seed 7 the first x is 3429651764 and the first byte
    // 0x6C.
    std::string s(ulLen, '\0');
    uint32_t x = uiSeed;
    for (size_t i = 0; i < ulLen; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

// Directories count as well, and a failing stat for whatever reason reads as absent.
inline bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct Result {
    uint32_t uiCode = 0;
    uint32_t uiStatus = 0;
    std::string body;
    std::string location;
};

// What the response callbacks saw; the user data of the handle.
struct Calls : yom_test::CallRecorder<Result, 30000> {
    std::vector<uint64_t> progressNow;  // under m, like the results
};

// The handle's user data must be a Calls object. Body and location are copied into strings, so the
// record stays usable after the callback returns; the body is taken by length and may hold NUL
// bytes. Without a response the status stays 0.
inline uint32_t RecordRsp(uint32_t, uint32_t uiCode, HttpRespData* pstRsp, void* pvUser)
{
    Calls* pstCalls = static_cast<Calls*>(pvUser);
    Result r;
    r.uiCode = uiCode;
    if (pstRsp != nullptr) {
        r.uiStatus = pstRsp->ulStatusCode;
        if (pstRsp->pcBody != nullptr) {
            r.body.assign(pstRsp->pcBody, pstRsp->ulBodyLen);
        }
        if (pstRsp->pcLocation != nullptr) {
            r.location = pstRsp->pcLocation;
        }
    }
    pstCalls->Add(r);
    return 0;
}

inline void RecordProgress(uint32_t, uint64_t, uint64_t ullNow, void* pvUser)
{
    Calls* pstCalls = static_cast<Calls*>(pvUser);
    std::lock_guard<std::mutex> lk(pstCalls->m);
    pstCalls->progressNow.push_back(ullNow);
}

class FileEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log is directed into the test's own directory before the engine starts, so that
        // start-up lines land there too.
        m_log = m_dir.file("support.txt");
        (void)UpdateLogConfig("support", m_log.c_str(), 1, 3);
        ASSERT_EQ(HTTP_ManagerInit(16), 0u);
    }

    void TearDown() override
    {
        (void)HTTP_ManagerUnInit();
        // Waiting for the status to return to NONE keeps a shutdown still in progress from running
        // into the next test's HTTP_ManagerInit.
        EXPECT_TRUE(WaitFor([] { return HTTP_GetInitStatus() == HTTP_INIT_STATUS_NONE; }));
        (void)UpdateLogConfig("support", "", 1, 3);
    }

    uint32_t NewHandle(const std::string& url, void* pvUser)
    {
        // Preset so that an allocation that fails without writing the handle does not leave 0,
        // which could be taken for a real one.
        uint32_t uiHandle = UINT32_MAX;
        EXPECT_EQ(HTTP_AllocSessionCB(pvUser, 30, 5, 0, 0, &uiHandle), 0u);
        EXPECT_EQ(HTTP_SessionCBDupUrl(uiHandle, url.c_str()), 0u);
        return uiHandle;
    }

    // Runs one download to its callback; the handle is released after.
    Result Download(const std::string& url, const std::string& path, uint64_t ullStart = 0, uint64_t ullEnd = 0,
                    const char* pcMode = nullptr, uint32_t bNotRepoint = 0)
    {
        // Lives on this stack frame while both callbacks write to it through the user data, so the
        // waits below must come before the return.
        Calls stCalls;
        uint32_t uiHandle = NewHandle(url, &stCalls);
        EXPECT_EQ(HTTP_SessionCBSetPartDownloadInfo(uiHandle, ullStart, ullEnd), 0u);
        if (pcMode != nullptr) {
            EXPECT_EQ(HTTP_SessionCBSetFileMode(uiHandle, pcMode), 0u);
        }
        EXPECT_EQ(HTTP_SessionCBSetCurlNotRepoint(uiHandle, bNotRepoint), 0u);
        EXPECT_EQ(HTTP_SessionCBDownloadFile(uiHandle, path.c_str(), RecordProgress, RecordRsp), 0u);
        EXPECT_TRUE(stCalls.WaitCount(1));
        // The callback's arrival alone does not show that the engine is done with the handle, so
        // the state is awaited before the handle is freed.
        EXPECT_TRUE(WaitFor([&] { return StateOf(uiHandle) == EN_HTTP_SESSION_PROCEEDING; }));
        HTTP_FreeSessionCB(uiHandle);
        // If the wait timed out, the expectation above has already failed and an empty Result
        // avoids reading a missing entry.
        return stCalls.Count() > 0 ? stCalls.At(0) : Result{};
    }

    // Reads the file anew on each call, so it shows what has been written so far.
    std::string Log() const { return yom_test::readFile(m_log); }

    yom_test::TempDir m_dir{"yomfiles"};
    std::string m_log;
};

}  // namespace files_test
