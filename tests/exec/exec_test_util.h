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

#include "callback_recorder.h"
#include "httpmanager_exec.h"
#include "peers.h"
#include "session_state.h"
#include "yom_commonlib.h"

namespace exec_test {

using yom_test::StateOf;
using yom_test::WaitFor;

// What the response callbacks of a test saw.
struct RspCall {
    uint32_t uiHandle;
    uint32_t uiCode;
    uint32_t uiStatus;
    std::string body;
    std::string location;
    std::string thread;
};
struct Calls : yom_test::CallRecorder<RspCall> {
    using One = RspCall;
    // Runs inside the callback (worker thread, session mutex held).
    std::function<void(uint32_t, uint32_t)> onCall;
};

// Response callback; the user data is a Calls.
inline uint32_t RecordRsp(uint32_t uiHandle, uint32_t uiCode, HttpRespData* pstRsp, void* pvUser)
{
    Calls* pstCalls = static_cast<Calls*>(pvUser);
    // The status starts at 0 and the texts start empty, so a callback without a response still
    // leaves a complete record that tests can compare.
    Calls::One stOne{uiHandle, uiCode, 0, "", "", ""};
    if (pstRsp != nullptr) {
        stOne.uiStatus = pstRsp->ulStatusCode;
        if (pstRsp->pcBody != nullptr) {
            // The body is taken by its length and not as a C string, so zero bytes inside it are
            // kept.
            stOne.body.assign(pstRsp->pcBody, pstRsp->ulBodyLen);
        }
        if (pstRsp->pcLocation != nullptr) {
            stOne.location = pstRsp->pcLocation;
        }
    }
    char acName[32] = {0};
    (void)pthread_getname_np(pthread_self(), acName, sizeof(acName));
    stOne.thread = acName;
    // The hook runs before the record is added. Inside it Count() leaves out the present call, and
    // a test woken by WaitCount knows that the hook for that record has ended.
    if (pstCalls->onCall) {
        pstCalls->onCall(uiHandle, uiCode);
    }
    pstCalls->Add(stOne);
    return 0;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_log = m_dir.file("support.txt");
        (void)UpdateLogConfig("support", m_log.c_str(), 1, 3);
        // The table size is read here, so a fixture that needs another size must set m_uiCount in
        // its constructor.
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
        // The start value lies outside the table, so it can't be mistaken for entry 0 if the
        // allocation fails.
        uint32_t uiHandle = UINT32_MAX;
        EXPECT_EQ(HTTP_AllocSessionCB(pvUser, uiTimeOut, uiConnect, uiLowLimit, uiLowTime, &uiHandle), 0u);
        EXPECT_EQ(HTTP_SessionCBDupUrl(uiHandle, url.c_str()), 0u);
        return uiHandle;
    }

    std::string Log() const { return yom_test::readFile(m_log); }

    // Number of session blocks; handles from this number upwards are refused as invalid.
    uint32_t m_uiCount = 16;
    yom_test::TempDir m_dir{"yomexec"};
    // Path of the log file inside m_dir, set by SetUp before logging is turned on.
    std::string m_log;
};

}  // namespace exec_test
