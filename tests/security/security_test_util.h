// Engine fixture of the security tests: a log per case, the engine started
// and stopped, and small helpers for blocks and results.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "callback_recorder.h"
#include "httpmanager_exec.h"
#include "httptrans/http_tls.h"
#include "httpmanager_tls.h"
#include "peers.h"
#include "session_state.h"
#include "yom_commonlib.h"

namespace sec_test {

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_log = m_dir.file("support.txt");
        (void)UpdateLogConfig("support", m_log.c_str(), 1, 3);
        ASSERT_EQ(HTTP_ManagerInit(16), 0u);
    }

    void TearDown() override
    {
        (void)HTTP_ManagerUnInit();
        EXPECT_TRUE(yom_test::WaitFor([] { return HTTP_GetInitStatus() == HTTP_INIT_STATUS_NONE; }));
        (void)UpdateLogConfig("support", "", 1, 3);
    }

    // A block with short time limits; TLS (when asked for) before the URL,
    // since the URL's scheme follows the block's TLS mode.
    uint32_t NewHandle(const std::string& url, uint32_t uiTlsMode = HTTP_TLS_MODE_NONE,
                       const tagHTTP_S_HANDLE_TLS* pstTls = nullptr, void* pvUser = nullptr)
    {
        uint32_t uiHandle = UINT32_MAX;
        EXPECT_EQ(HTTP_AllocSessionCB(pvUser, 20, 5, 0, 0, &uiHandle), 0u);
        if (uiTlsMode != HTTP_TLS_MODE_NONE) {
            tagHTTP_S_HANDLE_TLS stNone = {};
            EXPECT_EQ(HTTP_SessionCBDupTLS(uiHandle, uiTlsMode, pstTls != nullptr ? pstTls : &stNone), 0u);
        }
        EXPECT_EQ(HTTP_SessionCBDupUrl(uiHandle, url.c_str()), 0u);
        return uiHandle;
    }

    // One synchronous send; the response record is released here. The
    // status and body of a success land in *puiStatus / *pstrBody.
    static uint32_t Send(uint32_t uiHandle, uint32_t* puiStatus = nullptr, std::string* pstrBody = nullptr)
    {
        HttpRespData* pstRsp = nullptr;
        uint32_t uiRet = HTTP_SessionCBReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0);
        if (pstRsp != nullptr) {
            if (puiStatus != nullptr) {
                *puiStatus = pstRsp->ulStatusCode;
            }
            if (pstrBody != nullptr && pstRsp->pcBody != nullptr) {
                pstrBody->assign(pstRsp->pcBody, pstRsp->ulBodyLen);
            }
            HTTP_FreeSynSendRespData(pstRsp);
        }
        return uiRet;
    }

    std::string Log() const { return yom_test::readFile(m_log); }

    yom_test::TempDir m_dir{"yomsec"};
    std::string m_log;
};

// A verifying TLS record trusting one CA file, without the CRL step.
inline tagHTTP_S_HANDLE_TLS VerifyingTls(const std::string& strCaFile)
{
    tagHTTP_S_HANDLE_TLS stTls = {};
    stTls.pcCaPath = strCaFile.c_str();
    stTls.bSkipCrl = 1;
    return stTls;
}

}  // namespace sec_test
