// Shared helpers of the handle-interface tests.
#pragma once

#include <gtest/gtest.h>
#include <yom_httptrans.h>

#include <functional>
#include <string>

#include "callback_recorder.h"

namespace httpapi_test {

inline uint32_t Init(uint32_t uiHandleNum)
{
    tagHTTP_S_INIT_PARAM stInit = {};
    stInit.uiHandleNum = uiHandleNum;
    return HTTPAPI_Init(&stInit);
}

// A configuration that makes a plain-HTTP handle with short time limits.
inline tagHTTP_S_HANDLE_CONFIG PlainConfig()
{
    tagHTTP_S_HANDLE_CONFIG stConfig = {};
    stConfig.stProxy.uiProxyFlag = 5;  // no proxy
    stConfig.uiTimeOut = 20;
    stConfig.uiTryConnectTimeout = 5;
    return stConfig;
}

// Engine started for each case and force-stopped after it, so a failing
// case leaves nothing running for the next assertion.
class HttpApiTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Init(HandleNum()), HTTP_OK); }
    void TearDown() override { (void)HTTPAPI_ForcedUnInit(); }
    virtual uint32_t HandleNum() const { return 8; }

    uint32_t NewHandle(void* pvUser = nullptr)
    {
        tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
        uint32_t uiHandle = 0xFFFFFFFFu;
        EXPECT_EQ(HTTPAPI_CreateHandle(&stConfig, pvUser, &uiHandle), HTTP_OK);
        return uiHandle;
    }
    // A handle with its request line set.
    uint32_t NewRequest(const std::string& strMethod, const std::string& strUrl, void* pvUser = nullptr)
    {
        uint32_t uiHandle = NewHandle(pvUser);
        tagHTTP_S_REQUEST_LINE stLine = {strMethod.c_str(), strUrl.c_str()};
        EXPECT_EQ(HTTPAPI_SetRequestLine(uiHandle, &stLine), HTTP_OK);
        return uiHandle;
    }
};

// What the response callbacks saw; the user data of the handle is a Calls.
struct RspCall {
    uint32_t uiHandle;
    uint32_t uiCode;
    uint32_t uiStatus;
    std::string body;
};
struct Calls : yom_test::CallRecorder<RspCall> {
    using One = RspCall;
    std::function<void(uint32_t)> onCall;  // runs inside the callback
};

inline uint32_t RecordRsp(uint32_t uiHandle, uint32_t uiCode, HttpRespData* pstRsp, void* pvUser)
{
    Calls* pstCalls = static_cast<Calls*>(pvUser);
    Calls::One stOne{uiHandle, uiCode, 0, ""};
    if (pstRsp != nullptr) {
        stOne.uiStatus = pstRsp->ulStatusCode;
        if (pstRsp->pcBody != nullptr) {
            stOne.body.assign(pstRsp->pcBody, pstRsp->ulBodyLen);
        }
    }
    if (pstCalls->onCall) {
        pstCalls->onCall(uiHandle);
    }
    pstCalls->Add(stOne);
    return 0;
}

}  // namespace httpapi_test
