// Shared helpers of the record-interface tests.
#pragma once

#include <gtest/gtest.h>
#include <yom_httptrans.h>
#include <yom_commonlib.h>
#include <yom_os_adapter.h>

#include <string.h>

#include <functional>
#include <string>

#include "callback_recorder.h"

namespace yomhttp_test {

// Engine started for each case and force-stopped after it (each case runs
// in its own process, so the closed interface of one never leaks into
// another).
class YomHttpTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(yom_http_init(), HTTP_OK); }
    void TearDown() override { (void)HTTPAPI_ForcedUnInit(); }
};

inline void SetUrl(tagHTTP_S_REQ_PARAM* pstReq, const std::string& strUrl)
{
    ASSERT_LT(strUrl.size(), sizeof(pstReq->url));
    memcpy(pstReq->url, strUrl.c_str(), strUrl.size() + 1);
}

// A zeroed synchronous record for a method and URL with short time limits.
inline tagHTTP_S_SYN_REQ_PARAM* NewSyn(uint32_t uiType, const std::string& strUrl)
{
    auto* pstSyn = new tagHTTP_S_SYN_REQ_PARAM();
    pstSyn->req_param.type = uiType;
    SetUrl(&pstSyn->req_param, strUrl);
    pstSyn->req_param.config_param.req_timeout = 20;
    pstSyn->req_param.config_param.tcp_timeout = 5;
    return pstSyn;
}

// Releases what a successful synchronous send handed out, as a caller does.
inline void FreeSyn(tagHTTP_S_SYN_REQ_PARAM* pstSyn)
{
    KWOS_MEM_FREE_SET_NULL(&pstSyn->recv_body);
    KWOS_MEM_FREE_SET_NULL(&pstSyn->out_header);
    delete pstSyn;
}

inline std::string OutHeader(const tagHTTP_S_SYN_REQ_PARAM* pstSyn, const char* pcName)
{
    for (uint32_t i = 0; i < pstSyn->out_header_num; i++) {
        if (strcasecmp(pstSyn->out_header[i].name, pcName) == 0) {
            return pstSyn->out_header[i].value;
        }
    }
    return "";
}

// What the response callbacks saw; the user data of a handle is a Calls.
struct RspCall {
    uint32_t uiHandle;
    uint32_t uiCode;
    uint32_t uiStatus;
    std::string body;
    void* pvUser;
};
struct Calls : yom_test::CallRecorder<RspCall, 30000> {
    using One = RspCall;
    std::function<void(uint32_t)> onCall;  // runs inside the callback

    static uint32_t Notify(uint32_t uiHandle, uint32_t uiCode, HttpRespData* pstRsp, void* pvUser)
    {
        auto* pstCalls = static_cast<Calls*>(pvUser);
        One stOne{uiHandle, uiCode, pstRsp != nullptr ? pstRsp->ulStatusCode : 0u, "", pvUser};
        if (pstRsp != nullptr && pstRsp->pcBody != nullptr) {
            stOne.body.assign(pstRsp->pcBody, pstRsp->ulBodyLen);
        }
        if (pstCalls->onCall) {
            pstCalls->onCall(uiHandle);
        }
        pstCalls->Add(stOne);
        return 0;
    }
};

// A text of n bytes that differs at every position modulo 251, so a byte
// written at the wrong offset shows.
inline std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = static_cast<char>('!' + (i * 7 + i / 251) % 90);
    }
    return s;
}

}  // namespace yomhttp_test
