// An https URL is never sent as http, and a reused handle takes the new
// request's connection settings: TLS record, server authentication, proxy.
#include "security_test_util.h"

#include <yom_httptrans.h>

#include <string.h>

using yom_test::ConnectProxy;
using yom_test::Pki;
using yom_test::PyHttpServer;
using yom_test::PyHttpsServer;
using yom_test::TempDir;

namespace {

// One callback reduced to plain numbers, so a test can compare it after the callback has returned.
// A status of 0 stands for a callback that came without a response, and the pair UINT32_MAX, 0 is
// used further down for no callback seen.
struct Seen {
    uint32_t uiCode;
    uint32_t uiStatus;
};
struct Calls : yom_test::CallRecorder<Seen> {
    // Static so that it fits the engine's plain function pointer. The recorder arrives through
    // pvUser, so the user data of a handle that uses this callback must point to a Calls object.
    static uint32_t Notify(uint32_t, uint32_t uiCode, HttpRespData* pstRsp, void* pvUser)
    {
        static_cast<Calls*>(pvUser)->Add(Seen{uiCode, pstRsp != nullptr ? pstRsp->ulStatusCode : 0u});
        return 0;
    }
};

// A clear-text request that reaches a TLS port fails the server's handshake
// so (python's ssl names it).
bool ClearTextReached(const PyHttpServer& stServer)
{
    // Searches what the server has printed, so it says something only after the send under test
    // has come back.
    return stServer.output().find("HTTP_REQUEST") != std::string::npos;
}

class SchemeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_log = m_dir.file("support.txt");
        (void)UpdateLogConfig("support", m_log.c_str(), 1, 3);
        ASSERT_EQ(yom_http_init(), HTTP_OK);
    }
    // Members are destroyed after TearDown, so the engine is stopped while m_dir and, in derived
    // fixtures, the recorder that callbacks write to still exist.
    void TearDown() override
    {
        (void)HTTPAPI_ForcedUnInit();
        (void)UpdateLogConfig("support", "", 1, 3);
    }
    std::string Log() const { return yom_test::readFile(m_log); }

    TempDir m_dir{"yomsecscheme"};
    std::string m_log;
};

/* ---- a handle without TLS refuses an https URL ---- */

enum class Send { Sync, Async, Download };

// WithParamInterface supplies GetParam(), so one test body runs once for each way of sending while
// SchemeTest still does the setup and teardown.
class HttpsOnPlainHandleTest : public SchemeTest, public ::testing::WithParamInterface<Send> {};

TEST_P(HttpsOnPlainHandleTest, IsRefusedWith3BeforeAnythingIsSent)
{
    PyHttpsServer stServer(R"({"*": {"body": "over tls only"}})");
    Calls stCalls;
    tagHTTP_S_HANDLE_CONFIG stConfig = {};
    stConfig.stProxy.uiProxyFlag = 5;
    stConfig.enTlsMode = HTTP_TLS_MODE_NONE;
    stConfig.uiTimeOut = 20;
    stConfig.uiTryConnectTimeout = 5;
    // The handle starts as a value CreateHandle has to overwrite, and the ASSERT stops the test
    // before an unset one could be used.
    uint32_t uiHandle = UINT32_MAX;
    ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, &stCalls, &uiHandle), HTTP_OK);
    // The request line stores only the c_str() pointer, so the string needs a name of its own; a
    // temporary would be gone before SetRequestLine reads it.
    std::string strUrl = stServer.url("/s");
    tagHTTP_S_REQUEST_LINE stLine = {"GET", strUrl.c_str()};
    // Taking the https URL succeeds even without TLS. The refusal is expected from the send
    // itself, in the switch below.
    ASSERT_EQ(HTTPAPI_SetRequestLine(uiHandle, &stLine), HTTP_OK);
    std::string strPath = m_dir.file("s.bin");
    switch (GetParam()) {
        case Send::Sync: {
            HttpRespData* pstRsp = nullptr;
            EXPECT_EQ(HTTPAPI_ReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), HTTP_ERR_PARAM);
            // A refused send hands out no response, so this case has nothing to release.
            EXPECT_EQ(pstRsp, nullptr);
            break;
        }
        case Send::Async:
            EXPECT_EQ(HTTPAPI_ReqAsynSend(uiHandle, Calls::Notify), HTTP_ERR_PARAM);
            break;
        case Send::Download:
            EXPECT_EQ(HTTPAPI_DownloadFile(uiHandle, strPath.c_str(), nullptr, Calls::Notify), HTTP_ERR_PARAM);
            break;
    }
    // refused before a worker could start: no callback, no byte anywhere
    EXPECT_EQ(stCalls.Count(), 0u);
    // The two server checks cover different leaks: a request sent over TLS would be recorded here,
    // while one sent in clear breaks the handshake and shows up only in the server's output.
    EXPECT_TRUE(stServer.requests().empty());
    EXPECT_FALSE(ClearTextReached(stServer)) << stServer.output();
    EXPECT_EQ(yom_test::readFile(strPath), "");
    // The refusal leaves the handle with its owner, who still has to release it. A refused reuse
    // of a download handle behaves differently, as the last test shows.
    EXPECT_EQ(HTTPAPI_ReleaseHandle(uiHandle), HTTP_OK);
}

INSTANTIATE_TEST_SUITE_P(Sends, HttpsOnPlainHandleTest, ::testing::Values(Send::Sync, Send::Async, Send::Download),
                         [](const ::testing::TestParamInfo<Send>& stInfo) {
                             // Names the runs by their kind, such as
                             // Sends/HttpsOnPlainHandleTest.IsRefusedWith3BeforeAnythingIsSent/Sync;
                             // without this function gtest would number them 0, 1 and 2.
                             return std::string(stInfo.param == Send::Sync    ? "Sync"
                                                : stInfo.param == Send::Async ? "Async"
                                                                              : "Download");
                         });

// One synchronous GET on a new handle of the TLS mode; the body of a success.
uint32_t SendOnNewHandle(int32_t iTlsMode, const std::string& strUrl, std::string* pstrBody)
{
    tagHTTP_S_HANDLE_CONFIG stConfig = {};
    stConfig.stProxy.uiProxyFlag = 5;
    stConfig.enTlsMode = iTlsMode;
    stConfig.uiTimeOut = 20;
    stConfig.uiTryConnectTimeout = 5;
    uint32_t uiHandle = UINT32_MAX;
    // EXPECT is used because an ASSERT returns without a value, which does not compile in a
    // function that returns uint32_t.
    EXPECT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), HTTP_OK);
    tagHTTP_S_REQUEST_LINE stLine = {"GET", strUrl.c_str()};
    EXPECT_EQ(HTTPAPI_SetRequestLine(uiHandle, &stLine), HTTP_OK);
    HttpRespData* pstRsp = nullptr;
    uint32_t uiRet = HTTPAPI_ReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0);
    // The response is released whenever one was handed out, whatever the result code says. Without
    // one, *pstrBody keeps what the caller had in it.
    if (pstRsp != nullptr) {
        pstrBody->assign(pstRsp->pcBody != nullptr ? pstRsp->pcBody : "", pstRsp->ulBodyLen);
        (void)HTTPAPI_ReleaseSynRsp(pstRsp);
    }
    EXPECT_EQ(HTTPAPI_ReleaseHandle(uiHandle), HTTP_OK);
    return uiRet;
}

TEST_F(SchemeTest, SchemeIsComparedWithoutRegardToCase)
{
    PyHttpsServer stServer(R"({"*": {"body": "over tls only"}})");
    std::string strUrl = stServer.url("/s");
    std::string strBody;
    EXPECT_EQ(SendOnNewHandle(HTTP_TLS_MODE_NONE, "HTTPS" + strUrl.substr(5), &strBody), HTTP_ERR_PARAM);
    EXPECT_TRUE(stServer.requests().empty());
    EXPECT_FALSE(ClearTextReached(stServer)) << stServer.output();
}

TEST_F(SchemeTest, HttpUrlOnATlsHandleStillGoesOutAsHttps)
{
    PyHttpsServer stServer(R"({"*": {"body": "over tls only"}})");
    std::string strUrl = stServer.url("/s");
    std::string strBody;
    // Here the five letters are replaced by "http", while the port stays the TLS server's. The
    // send can succeed only if the handle's TLS mode overrules the scheme.
    EXPECT_EQ(SendOnNewHandle(HTTP_TLS_MODE_NO_VERIFY, "http" + strUrl.substr(5), &strBody), HTTP_OK);
    EXPECT_EQ(strBody, "over tls only");
    // Exactly one recorded request, together with no clear-text trace, rules out a first try in
    // clear followed by a second one over TLS.
    EXPECT_EQ(stServer.requests().size(), 1u);
    EXPECT_FALSE(ClearTextReached(stServer)) << stServer.output();
}

TEST_F(SchemeTest, HttpsUrlGivenBeforeTheTlsModeIsRefusedNotSentInClear)
{
    PyHttpsServer stServer(R"({"*": {"body": "over tls only"}})");
    uint32_t uiHandle = UINT32_MAX;
    // The order of the next calls is the point of the test: the URL is stored while the block has
    // no TLS mode yet, and the mode is set afterwards. Setting the mode does not make the earlier
    // URL usable.
    ASSERT_EQ(HTTP_AllocSessionCB(nullptr, 20, 5, 0, 0, &uiHandle), 0u);
    ASSERT_EQ(HTTP_SessionCBDupUrl(uiHandle, stServer.url("/s").c_str()), 0u);
    tagHTTP_S_HANDLE_TLS stTls = {};
    ASSERT_EQ(HTTP_SessionCBDupTLS(uiHandle, HTTP_TLS_MODE_NO_VERIFY, &stTls), 0u);
    HttpRespData* pstRsp = nullptr;
    EXPECT_EQ(HTTP_SessionCBReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), HTTP_ERR_PARAM);
    EXPECT_EQ(pstRsp, nullptr);
    // given again under the TLS mode, it goes out
    ASSERT_EQ(HTTP_SessionCBDupUrl(uiHandle, stServer.url("/s").c_str()), 0u);
    EXPECT_EQ(HTTP_SessionCBReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), HTTP_OK);
    HTTP_FreeSynSendRespData(pstRsp);
    // The count covers both sends, so the single request is the second one and the refused send
    // left none.
    EXPECT_EQ(stServer.requests().size(), 1u);
    EXPECT_FALSE(ClearTextReached(stServer)) << stServer.output();
    HTTP_FreeSessionCB(uiHandle);
}

/* ---- a reused download handle ---- */

const char kUser[] = "alice";
const char kPwd[] = "Wonderl4ndPwd";

// Each test makes one FirstDownload and then one Reuse of its handle. Both report to m_calls, so
// index 0 is the first download's callback and index 1 the reused one's.
class ReusedDownloadTest : public SchemeTest {
protected:
    // The record takes char pointers into both strings, hence the non-const references. The caller
    // must keep the strings alive and unchanged for as long as the record is in use.
    tagHTTP_S_DOWNLOAD_PARAM Record(std::string& strUrl, std::string& strPath)
    {
        tagHTTP_S_DOWNLOAD_PARAM stDl = {};
        stDl.url = &strUrl[0];
        stDl.file_path = &strPath[0];
        stDl.config_param.req_timeout = 20;
        stDl.config_param.tcp_timeout = 5;
        stDl.rsp_notify = Calls::Notify;
        stDl.user_data = &m_calls;
        return stDl;
    }

    // The first download: plain http to 127.0.0.1 with Basic server
    // authentication, through the proxy when one is given.
    uint32_t FirstDownload(const PyHttpServer& stFirst, const ConnectProxy* pstProxy = nullptr)
    {
        std::string strUrl = stFirst.url("/one");
        std::string strPath = m_dir.file("one.bin");
        tagHTTP_S_DOWNLOAD_PARAM stDl = Record(strUrl, strPath);
        tagHTTP_S_AUTH_INFO stAuth = {};
        strcpy(stAuth.username, kUser);
        strcpy(stAuth.password, kPwd);
        // Mode 1 makes the request carry a Basic Authorization header, which the first reuse test
        // checks on the server's side.
        stAuth.mode = 1;
        stDl.auth_info = &stAuth;
        tagHTTP_S_PROXY_PARAM stProxy = {};
        // Without a proxy, proxy_param stays null from the zeroed record.
        if (pstProxy != nullptr) {
            strcpy(stProxy.ip, "127.0.0.1");
            stProxy.port = (uint32_t)pstProxy->port();
            stDl.config_param.proxy_param = &stProxy;
        }
        uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
        EXPECT_EQ(yom_http_download_file(&stDl, &uiHandle), HTTP_OK);
        // Waiting here means the file is read after the download has reported. It also keeps the
        // strings, stAuth and stProxy, all locals of this method, alive until then, and lets the
        // caller reuse a handle whose transfer has reported.
        EXPECT_TRUE(m_calls.WaitCount(1));
        EXPECT_EQ(m_calls.At(0).uiCode, HTTP_OK);
        EXPECT_EQ(yom_test::readFile(strPath), "first");
        return uiHandle;
    }

    // The same handle for another URL with a verifying record that trusts
    // strCa: the call's result; *pstSeen is the callback of a started one.
    uint32_t Reuse(uint32_t uiHandle, std::string strUrl, std::string strPath, const std::string& strCa,
                   Seen* pstSeen)
    {
        tagHTTP_S_DOWNLOAD_PARAM stDl = Record(strUrl, strPath);
        tagHTTP_S_TLS_PARAM stTls = {};
        strcpy(stTls.ca_cert_path, strCa.c_str());
        stTls.tls_mode = 1;
        stTls.skip_crl_check = 1;
        stDl.config_param.tls_param = &stTls;
        stDl.reuse_handle = 1;
        // The handle is both input and output of the call, so a copy is passed: after a refusal
        // the copy is invalid while the caller can still ask for the state of the old number.
        uint32_t uiSame = uiHandle;
        uint32_t uiRet = yom_http_download_file(&stDl, &uiSame);
        // A refused reuse starts no transfer, so there is no callback to wait for and *pstSeen
        // stays as the caller set it.
        if (uiRet != HTTP_OK) {
            EXPECT_EQ(uiSame, YOM_HTTP_INVALID_HANDLE);
            return uiRet;
        }
        EXPECT_EQ(uiSame, uiHandle);
        // The count runs on from FirstDownload, so 2 means that one's callback plus this one's. A
        // second Reuse in the same test would find the count already reached and read the old
        // entry.
        EXPECT_TRUE(m_calls.WaitCount(2));
        *pstSeen = m_calls.Count() >= 2 ? m_calls.At(1) : Seen{UINT32_MAX, 0};
        return uiRet;
    }

    // The same handle for https://localhost:... trusting the test root CA.
    Seen ReusedDownload(uint32_t uiHandle, const PyHttpsServer& stSecond, const std::string& strPath)
    {
        Seen stSeen{UINT32_MAX, 0};
        EXPECT_EQ(Reuse(uiHandle, stSecond.url("/two"), strPath, Pki::get().rootCa(), &stSeen), HTTP_OK);
        return stSeen;
    }

    static void ExpectNoCredentials(const yom_test::RecordedRequest& stReq)
    {
        EXPECT_FALSE(stReq.hasHeader("Authorization")) << stReq.head;
        // The encoded pair and the bare password are searched for in the whole head, which also
        // catches them under another header name or in the request target.
        EXPECT_EQ(stReq.head.find(yom_test::base64Encode(std::string(kUser) + ":" + kPwd)), std::string::npos);
        EXPECT_EQ(stReq.head.find(kPwd), std::string::npos);
    }

    Calls m_calls;
};

TEST_F(ReusedDownloadTest, HttpsUrlOfAnotherHostGoesOutVerifiedWithoutTheFirstCredentials)
{
    PyHttpServer stFirst(R"({"*": {"body": "first"}})");
    PyHttpsServer stSecond(R"({"*": {"body": "second"}})");
    uint32_t uiHandle = FirstDownload(stFirst);
    auto vFirst = stFirst.requests();
    ASSERT_EQ(vFirst.size(), 1u);
    // Proves that the credentials really went out the first time; otherwise their absence from the
    // second request would show nothing.
    ASSERT_EQ(vFirst[0].header("Authorization"), "Basic " + yom_test::base64Encode(std::string(kUser) + ":" + kPwd));

    std::string strPath = m_dir.file("two.bin");
    Seen stSeen = ReusedDownload(uiHandle, stSecond, strPath);
    EXPECT_EQ(stSeen.uiCode, HTTP_OK);
    EXPECT_EQ(stSeen.uiStatus, 200u);
    EXPECT_EQ(yom_test::readFile(strPath), "second");
    auto vSecond = stSecond.requests();
    ASSERT_EQ(vSecond.size(), 1u);
    ExpectNoCredentials(vSecond[0]);
    EXPECT_FALSE(ClearTextReached(stSecond)) << stSecond.output();
    // Still one: the reused handle did not go back to the first server.
    EXPECT_EQ(stFirst.requests().size(), 1u);
    EXPECT_EQ(yom_http_release_handle(uiHandle), HTTP_OK);
}

TEST_F(ReusedDownloadTest, UntrustedServerOfTheReusedHandleFailsTheRecordsVerification)
{
    PyHttpServer stFirst(R"({"*": {"body": "first"}})");
    yom_test::TlsOptions stUntrusted;
    // The reuse trusts the test root CA, and a self-signed certificate does not chain to it.
    stUntrusted.certName = "selfsigned";
    PyHttpsServer stSecond(R"({"*": {"body": "forged"}})", stUntrusted);
    uint32_t uiHandle = FirstDownload(stFirst);

    std::string strPath = m_dir.file("two.bin");
    Seen stSeen = ReusedDownload(uiHandle, stSecond, strPath);
    // The reuse itself is accepted and the failure comes later through the callback, as libcurl's
    // code added to the engine's base for such errors.
    EXPECT_EQ(stSeen.uiCode, HTTP_ERR_CURL_BASE + (uint32_t)CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(yom_test::readFile(strPath), "");
    // Verification fails during the handshake, before a request is sent, so the server records
    // none.
    EXPECT_TRUE(stSecond.requests().empty());
    EXPECT_FALSE(ClearTextReached(stSecond)) << stSecond.output();
    EXPECT_EQ(yom_http_release_handle(uiHandle), HTTP_OK);
}

TEST_F(ReusedDownloadTest, ProxyOfTheFirstRequestIsNotUsedByOneWithout)
{
    PyHttpServer stFirst(R"({"*": {"body": "first"}})");
    PyHttpsServer stSecond(R"({"*": {"body": "second"}})");
    ConnectProxy stProxy;
    uint32_t uiHandle = FirstDownload(stFirst, &stProxy);
    // Shows that the first download did pass through the proxy. The same count after the second
    // one then means that it went direct.
    ASSERT_EQ(stProxy.requests().size(), 1u);

    std::string strPath = m_dir.file("two.bin");
    Seen stSeen = ReusedDownload(uiHandle, stSecond, strPath);
    EXPECT_EQ(stSeen.uiCode, HTTP_OK);
    EXPECT_EQ(yom_test::readFile(strPath), "second");
    EXPECT_EQ(stProxy.requests().size(), 1u);
    auto vSecond = stSecond.requests();
    ASSERT_EQ(vSecond.size(), 1u);
    ExpectNoCredentials(vSecond[0]);
    EXPECT_EQ(yom_http_release_handle(uiHandle), HTTP_OK);
}

TEST_F(ReusedDownloadTest, ConnectionSettingsThatCannotBeTakenRefuseTheReuseWith3)
{
    PyHttpServer stFirst(R"({"*": {"body": "first"}})");
    uint32_t uiHandle = FirstDownload(stFirst);
    Seen stSeen{UINT32_MAX, 0};
    // The CA file does not exist, and the answer is a parameter error from the call itself, not a
    // connection error through the callback. That is why no server is needed behind this URL.
    EXPECT_EQ(Reuse(uiHandle, "https://localhost:1/two", m_dir.file("two.bin"), m_dir.file("no-such-ca.pem"), &stSeen),
              HTTP_ERR_PARAM);
    // released with the refusal, as every failed reuse is
    EXPECT_EQ(yom_test::StateOf(uiHandle), EN_HTTP_SESSION_IDLE);
    // Only the first download's callback was recorded. The test makes no release call, because the
    // refusal has already given the handle back.
    EXPECT_EQ(m_calls.Count(), 1u);
}

}  // namespace
