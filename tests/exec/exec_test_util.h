// Engine fixture and small helpers shared by the request-execution tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpmanager_exec.h"
#include "peers.h"
#include "yom_commonlib.h"

namespace exec_test {

// Polls until the predicate holds or the time is up.
inline bool WaitFor(const std::function<bool()>& fnDone, int iMs = 20000)
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    while (!fnDone()) {
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline EN_HTTP_SESSION_STATE StateOf(uint32_t uiHandle)
{
    HttpSessionLock stLock;
    HttpSessionCB* pstCB = http_GetSessionCB(uiHandle);
    return (pstCB != nullptr) ? pstCB->enState : EN_HTTP_SESSION_IDLE;
}

// What the response callbacks of a test saw.
struct Calls {
    struct One {
        uint32_t uiHandle;
        uint32_t uiCode;
        uint32_t uiStatus;
        std::string body;
        std::string location;
        std::string thread;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<One> calls;
    // Runs inside the callback (worker thread, session mutex held).
    std::function<void(uint32_t, uint32_t)> onCall;

    bool WaitCount(size_t n, int iMs = 20000)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::milliseconds(iMs), [&] { return calls.size() >= n; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lk(m);
        return calls.size();
    }
    One At(size_t i)
    {
        std::lock_guard<std::mutex> lk(m);
        return calls.at(i);
    }
};

// Response callback; the user data is a Calls.
inline uint32_t RecordRsp(uint32_t uiHandle, uint32_t uiCode, HttpRespData* pstRsp, void* pvUser)
{
    Calls* pstCalls = static_cast<Calls*>(pvUser);
    Calls::One stOne{uiHandle, uiCode, 0, "", "", ""};
    if (pstRsp != nullptr) {
        stOne.uiStatus = pstRsp->ulStatusCode;
        if (pstRsp->pcBody != nullptr) {
            stOne.body.assign(pstRsp->pcBody, pstRsp->ulBodyLen);
        }
        if (pstRsp->pcLocation != nullptr) {
            stOne.location = pstRsp->pcLocation;
        }
    }
    char acName[32] = {0};
    (void)pthread_getname_np(pthread_self(), acName, sizeof(acName));
    stOne.thread = acName;
    if (pstCalls->onCall) {
        pstCalls->onCall(uiHandle, uiCode);
    }
    {
        std::lock_guard<std::mutex> lk(pstCalls->m);
        pstCalls->calls.push_back(stOne);
        // notified under the lock: a waiter that sees this may destroy us next
        pstCalls->cv.notify_all();
    }
    return 0;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_log = m_dir.file("support.txt");
        (void)UpdateLogConfig("support", m_log.c_str(), 1, 3);
        ASSERT_EQ(HTTP_ManagerInit(m_uiCount), 0u);
    }

    void TearDown() override
    {
        (void)HTTP_ManagerUnInit();
        // Workers that still run free the tables when they end.
        EXPECT_TRUE(WaitFor([] { return HTTP_GetInitStatus() == HTTP_INIT_STATUS_NONE; }));
        (void)UpdateLogConfig("support", "", 1, 3);
    }

    uint32_t NewHandle(const std::string& url, void* pvUser = nullptr, uint32_t uiTimeOut = 30,
                       uint32_t uiConnect = 5, uint32_t uiLowLimit = 0, uint32_t uiLowTime = 0)
    {
        uint32_t uiHandle = UINT32_MAX;
        EXPECT_EQ(HTTP_AllocSessionCB(pvUser, uiTimeOut, uiConnect, uiLowLimit, uiLowTime, &uiHandle), 0u);
        EXPECT_EQ(HTTP_SessionCBDupUrl(uiHandle, url.c_str()), 0u);
        return uiHandle;
    }

    std::string Log() const { return yom_test::readFile(m_log); }

    uint32_t m_uiCount = 16;
    yom_test::TempDir m_dir{"yomexec"};
    std::string m_log;
};

}  // namespace exec_test
