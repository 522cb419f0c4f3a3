// Synchronous and asynchronous sends of the record interface against real
// loopback servers.
#include "yomhttp_test_util.h"

#include <peers.h>

#include <memory>

using namespace yomhttp_test;
using yom_test::Pki;
using yom_test::PyHttpServer;
using yom_test::PyHttpsServer;

namespace {

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class YomSendTest : public YomHttpTest {};

// One POST fills the optional parts of the record, then both ends are compared: the outputs
// written into the record and the request as the server saw it.
TEST_F(YomSendTest, SynSendCarriesTheRecordAndCopiesTheResponseBack)
{
    PyHttpServer stServer(R"({"POST /api": {"status": 201, "body": "made it",
                              "headers": [["X-Test", "yes"], ["X-Other", "two"]]}})");
    // Records that completed a send go to FreeSyn, which takes the outputs too; the tests use a
    // plain delete where no body was handed out.
    tagHTTP_S_SYN_REQ_PARAM* pstSyn = NewSyn(YOM_HTTP_REQ_POST, stServer.url("/api"));
    // Zeroed, so the middle entry has an empty name. header_num counts array slots, not named
    // entries: it must be 3 here, or "X-Three" would be missed.
    tagHTTP_S_HEADER astHead[3] = {};
    strcpy(astHead[0].name, "X-One");
    strcpy(astHead[0].value, "1");
    strcpy(astHead[2].name, "X-Three");  // the entry between has no name: skipped
    strcpy(astHead[2].value, "3");
    char acName[] = "X-Extra";
    char acValue[] = "e";
    // This record holds two pointers to the arrays above, which therefore have to live until the
    // send returns.
    tagHTTP_S_NAME_VALUE stExtra = {acName, acValue};
    char acAuth[] = "Bearer abc";
    char acBody[] = "k=v&x=y";
    tagHTTP_S_REQ_PARAM& stReq = pstSyn->req_param;
    stReq.header = astHead;
    stReq.header_num = 3;
    stReq.extra_header = &stExtra;
    stReq.extra_header_num = 1;
    stReq.authorization = acAuth;
    stReq.body = acBody;
    // "k=v&x=y" is 7 characters; the closing NUL is not part of the length.
    stReq.body_len = 7;

    ASSERT_EQ(yom_http_syn_send_ex(pstSyn, 0), HTTP_OK);
    EXPECT_EQ(pstSyn->resp_code, 201u);
    ASSERT_NE(pstSyn->recv_body, nullptr);
    EXPECT_STREQ(pstSyn->recv_body, "made it");
    EXPECT_EQ(OutHeader(pstSyn, "X-Test"), "yes");
    EXPECT_EQ(OutHeader(pstSyn, "X-Other"), "two");
    EXPECT_STREQ(pstSyn->local_ip, "127.0.0.1");
    EXPECT_STREQ(pstSyn->remote_ip, "127.0.0.1");
    // The test sets no request id, so the send makes one of 32 characters and writes it into the
    // caller's record. The same id must reach the server under both header names checked below.
    EXPECT_EQ(strlen(stReq.request_id), 32u);

    auto vReqs = stServer.requests();
    ASSERT_EQ(vReqs.size(), 1u);
    EXPECT_EQ(vReqs[0].method, "POST");
    EXPECT_EQ(vReqs[0].body, "k=v&x=y");
    EXPECT_EQ(vReqs[0].header("X-One"), "1");
    EXPECT_EQ(vReqs[0].header("X-Three"), "3");
    EXPECT_EQ(vReqs[0].header("X-Extra"), "e");
    EXPECT_EQ(vReqs[0].header("Authorization"), "Bearer abc");
    EXPECT_EQ(vReqs[0].header("X-Request-ID"), stReq.request_id);
    EXPECT_EQ(vReqs[0].header("traceId"), stReq.request_id);
    FreeSyn(pstSyn);
}

// The 204 answer has no body, which makes the empty-text rule visible for four methods. A caller's
// own request id must pass through unchanged, even though at 19 characters it is shorter than a
// generated one.
TEST_F(YomSendTest, MethodsEmptyBodiesAndGivenRequestIds)
{
    PyHttpServer stServer(R"({"*": {"status": 204}, "/redir": {"status": 302, "headers": [["Location", "/else"]]}})");
    struct Case {
        uint32_t uiType;
        const char* pcMethod;
    } astCases[] = {{YOM_HTTP_REQ_DELETE, "DELETE"}, {YOM_HTTP_REQ_PUT, "PUT"}, {YOM_HTTP_REQ_GET, "GET"},
                    {YOM_HTTP_REQ_HEAD, "HEAD"}};
    for (const Case& stCase : astCases) {
        SCOPED_TRACE(stCase.pcMethod);
        // Empties the server's record of earlier rounds, so that exactly one request is expected
        // in each.
        stServer.clearRequests();
        tagHTTP_S_SYN_REQ_PARAM* pstSyn = NewSyn(stCase.uiType, stServer.url("/x"));
        strcpy(pstSyn->req_param.request_id, "given-id-0123456789");
        // Marks the id copied above as the one to send.
        pstSyn->req_param.use_request_id = 1;
        ASSERT_EQ(yom_http_syn_send_ex(pstSyn, 1), HTTP_OK);
        EXPECT_EQ(pstSyn->resp_code, 204u);
        // An empty body is an empty text, never NULL.
        ASSERT_NE(pstSyn->recv_body, nullptr);
        EXPECT_STREQ(pstSyn->recv_body, "");
        EXPECT_STREQ(pstSyn->req_param.request_id, "given-id-0123456789");
        auto vReqs = stServer.requests();
        ASSERT_EQ(vReqs.size(), 1u);
        EXPECT_EQ(vReqs[0].method, stCase.pcMethod);
        EXPECT_EQ(vReqs[0].header("X-Request-ID"), "given-id-0123456789");
        FreeSyn(pstSyn);
    }
    // The location of a redirect that is not followed comes back.
    tagHTTP_S_SYN_REQ_PARAM* pstSyn = NewSyn(YOM_HTTP_REQ_GET, stServer.url("/redir"));
    ASSERT_EQ(yom_http_syn_send_ex(pstSyn, 0), HTTP_OK);
    EXPECT_EQ(pstSyn->resp_code, 302u);
    // Searched for rather than compared, so a bare path and a full URL ending in it both pass.
    EXPECT_NE(std::string(pstSyn->out_location).find("/else"), std::string::npos);
    FreeSyn(pstSyn);
}

// Each row is refused twice, once by the plain create call and once by the combined send, with the
// same code. A line break in a header or authorization value would otherwise start a header line
// of its own on the wire.
TEST_F(YomSendTest, RefusalsReleaseTheHandleAndHandOutNone)
{
    PyHttpServer stServer(R"({"*": {"body": "x"}})");
    struct Case {
        const char* pcWhat;
        uint32_t uiType;
        const char* pcAuth;
        const char* pcHeaderValue;
        uint32_t uiExpect;
    } astCases[] = {
        {"method 7", 7, nullptr, nullptr, HTTP_ERR_PARAM},
        {"authorization with CRLF", YOM_HTTP_REQ_GET, "a\r\nX-Evil: 1", nullptr, HTTP_ERR_PARAM},
        {"header with LF", YOM_HTTP_REQ_GET, nullptr, "v\nX-Evil: 1", HTTP_ERR_PARAM},
    };
    for (const Case& stCase : astCases) {
        SCOPED_TRACE(stCase.pcWhat);
        tagHTTP_S_SYN_REQ_PARAM* pstSyn = NewSyn(stCase.uiType, stServer.url("/x"));
        // The record takes a writable char pointer, so the text is copied. The copy is declared
        // outside the condition to stay alive for both calls below.
        std::string strAuth = stCase.pcAuth != nullptr ? stCase.pcAuth : "";
        if (stCase.pcAuth != nullptr) {
            pstSyn->req_param.authorization = &strAuth[0];
        }
        tagHTTP_S_HEADER stHead = {};
        if (stCase.pcHeaderValue != nullptr) {
            strcpy(stHead.name, "X-Bad");
            strcpy(stHead.value, stCase.pcHeaderValue);
            pstSyn->req_param.header = &stHead;
            pstSyn->req_param.header_num = 1;
        }
        // Starts with a number of its own, so the check below shows that the refused call wrote
        // the output.
        uint32_t uiHandle = 7;
        EXPECT_EQ(yom_http_create_handle(&pstSyn->req_param, 0, &uiHandle), stCase.uiExpect);
        EXPECT_EQ(uiHandle, YOM_HTTP_INVALID_HANDLE);
        EXPECT_EQ(yom_http_syn_send_ex(pstSyn, 0), stCase.uiExpect);
        EXPECT_EQ(pstSyn->recv_body, nullptr);
        delete pstSyn;
    }
    // The refusals happen before anything is sent.
    EXPECT_TRUE(stServer.requests().empty());
    // No handle leaked: the whole pool of 50 can still be taken.
    std::vector<uint32_t> vHandles;
    for (int i = 0; i < 50; i++) {
        tagHTTP_S_SYN_REQ_PARAM* pstSyn = NewSyn(YOM_HTTP_REQ_GET, stServer.url("/x"));
        uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
        // The three rows made six refused calls. If a single one had kept its handle, 49 would be
        // left and the last round, i = 49, would fail.
        EXPECT_EQ(yom_http_create_handle(&pstSyn->req_param, 0, &uiHandle), HTTP_OK) << i;
        vHandles.push_back(uiHandle);
        // The record goes while its handle is still held; the release below needs only the number.
        delete pstSyn;
    }
    for (uint32_t uiHandle : vHandles) {
        EXPECT_EQ(yom_http_release_handle(uiHandle), HTTP_OK);
    }
    // A missing record gives HTTP_ERR_FAILED, unlike the HTTP_ERR_PARAM of a bad field. With
    // nowhere to store a handle the call must still return normally.
    EXPECT_EQ(yom_http_create_handle(nullptr, 0, nullptr), HTTP_ERR_FAILED);
    uint32_t uiHandle = 3;
    EXPECT_EQ(yom_http_create_handle(nullptr, 0, &uiHandle), HTTP_ERR_FAILED);
    EXPECT_EQ(uiHandle, YOM_HTTP_INVALID_HANDLE);
    EXPECT_EQ(yom_http_asyn_send(nullptr, &uiHandle), HTTP_ERR_FAILED);
    EXPECT_EQ(uiHandle, YOM_HTTP_INVALID_HANDLE);
}

// Text fields of the caller's records are fixed arrays: one filled to its
// end without a NUL is refused with 3 before anything reads it as a text
// (a proxy host must never run on into the password that follows it).
TEST_F(YomSendTest, FieldsWithoutTheirNulAreRefusedBeforeUse)
{
    PyHttpServer stServer(R"({"*": {"body": "x"}})");
    struct Case {
        const char* pcWhat;
        bool bHttps;
        // Fills one array completely, leaving no room for a NUL. The lambdas capture nothing,
        // which lets them convert to this plain function pointer.
        void (*pfnSpoil)(tagHTTP_S_PROXY_PARAM*, tagHTTP_S_AUTH_INFO*, tagHTTP_S_TLS_PARAM*);
    } astCases[] = {
        {"proxy ip", false, [](tagHTTP_S_PROXY_PARAM* p, tagHTTP_S_AUTH_INFO*, tagHTTP_S_TLS_PARAM*) {
             memset(p->ip, 'i', sizeof(p->ip));
         }},
        {"proxy user", false, [](tagHTTP_S_PROXY_PARAM* p, tagHTTP_S_AUTH_INFO*, tagHTTP_S_TLS_PARAM*) {
             memset(p->username, 'u', sizeof(p->username));
         }},
        {"proxy password", false, [](tagHTTP_S_PROXY_PARAM* p, tagHTTP_S_AUTH_INFO*, tagHTTP_S_TLS_PARAM*) {
             memset(p->password, 'p', sizeof(p->password));
         }},
        {"auth user", false, [](tagHTTP_S_PROXY_PARAM*, tagHTTP_S_AUTH_INFO* a, tagHTTP_S_TLS_PARAM*) {
             memset(a->username, 'u', sizeof(a->username));
         }},
        {"auth password", false, [](tagHTTP_S_PROXY_PARAM*, tagHTTP_S_AUTH_INFO* a, tagHTTP_S_TLS_PARAM*) {
             memset(a->password, 'p', sizeof(a->password));
         }},
        {"ca path", true, [](tagHTTP_S_PROXY_PARAM*, tagHTTP_S_AUTH_INFO*, tagHTTP_S_TLS_PARAM* t) {
             memset(t->ca_cert_path, 'c', sizeof(t->ca_cert_path));
         }},
        {"client key password", true, [](tagHTTP_S_PROXY_PARAM*, tagHTTP_S_AUTH_INFO*, tagHTTP_S_TLS_PARAM* t) {
             memset(t->client_key_pwd, 'k', sizeof(t->client_key_pwd));
         }},
    };
    yom_test::TempDir stDir("yomfields");
    const std::string strFile = stDir.file("never.bin");
    for (const Case& stCase : astCases) {
        SCOPED_TRACE(stCase.pcWhat);
        // Records of their exact size on the heap: a read past the last
        // field is caught under the address sanitizer.
        std::unique_ptr<tagHTTP_S_PROXY_PARAM> pstProxy(new tagHTTP_S_PROXY_PARAM());
        strcpy(pstProxy->ip, "127.0.0.1");
        // The proxy is the test server itself, so a request that slipped through the proxy would
        // show up in its list as well.
        pstProxy->port = (uint32_t)stServer.port();
        strcpy(pstProxy->username, "puser");
        strcpy(pstProxy->password, "ppass");
        std::unique_ptr<tagHTTP_S_AUTH_INFO> pstAuth(new tagHTTP_S_AUTH_INFO());
        strcpy(pstAuth->username, "user");
        strcpy(pstAuth->password, "pass");
        pstAuth->mode = 1;
        std::unique_ptr<tagHTTP_S_TLS_PARAM> pstTls(new tagHTTP_S_TLS_PARAM());
        strcpy(pstTls->ca_cert_path, Pki::get().rootCa().c_str());
        pstTls->tls_mode = 1;
        pstTls->skip_crl_check = 1;
        // Spoiled last, after the records were filled with usable values, so the one overfilled
        // field is the reason for the refusal.
        stCase.pfnSpoil(pstProxy.get(), pstAuth.get(), pstTls.get());
        // The HTTPS rows need only the scheme, which brings the TLS record into play; no server
        // has to listen, as the call must fail before connecting.
        const std::string strUrl = stCase.bHttps ? "https://127.0.0.1:1/x" : stServer.url("/x");

        tagHTTP_S_SYN_REQ_PARAM* pstSyn = NewSyn(YOM_HTTP_REQ_GET, strUrl);
        pstSyn->req_param.auth_info = pstAuth.get();
        // A row attaches either the proxy or the TLS record, while the auth record is attached in
        // both cases.
        pstSyn->req_param.config_param.proxy_param = stCase.bHttps ? nullptr : pstProxy.get();
        pstSyn->req_param.config_param.tls_param = stCase.bHttps ? pstTls.get() : nullptr;
        uint32_t uiHandle = 7;
        EXPECT_EQ(yom_http_create_handle(&pstSyn->req_param, 0, &uiHandle), HTTP_ERR_PARAM);
        EXPECT_EQ(uiHandle, YOM_HTTP_INVALID_HANDLE);

        tagHTTP_S_ASYN_REQ_PARAM stAsyn = {};
        // The copied record points to the same auth, proxy and TLS records, so the spoiled field
        // reaches this call too.
        stAsyn.req_param = pstSyn->req_param;
        // A callback has to be set: a missing one is refused with the same HTTP_ERR_PARAM and
        // would hide whether the field was checked.
        stAsyn.rsp_notify = [](uint32_t, uint32_t, HttpRespData*, void*) -> uint32_t { return 0; };
        uiHandle = 7;
        EXPECT_EQ(yom_http_asyn_send(&stAsyn, &uiHandle), HTTP_ERR_PARAM);
        EXPECT_EQ(uiHandle, YOM_HTTP_INVALID_HANDLE);

        tagHTTP_S_DOWNLOAD_PARAM stDl = {};
        std::string strDlUrl = strUrl;
        std::string strPath = strFile;
        stDl.url = &strDlUrl[0];
        stDl.auth_info = pstAuth.get();
        // The download has its own record type but shares the proxy and TLS settings, so it must
        // apply the same field checks.
        stDl.config_param = pstSyn->req_param.config_param;
        stDl.file_path = &strPath[0];
        stDl.rsp_notify = stAsyn.rsp_notify;
        uiHandle = 7;
        EXPECT_EQ(yom_http_download_file(&stDl, &uiHandle), HTTP_ERR_PARAM);
        EXPECT_EQ(uiHandle, YOM_HTTP_INVALID_HANDLE);
        delete pstSyn;
    }
    // The plain HTTP rows aimed at a live server, so an empty list shows that none of the three
    // calls sent anything.
    EXPECT_TRUE(stServer.requests().empty());
}

TEST_F(YomSendTest, FailedTransferKeepsTheOutputsAndReleasesTheHandle)
{
    int iPort = yom_test::freePort();  // nobody listens there
    tagHTTP_S_SYN_REQ_PARAM* pstSyn = NewSyn(YOM_HTTP_REQ_GET, "http://127.0.0.1:" + std::to_string(iPort) + "/");
    // A value that no answer here could give, to show that a failed transfer does not overwrite
    // the status.
    pstSyn->resp_code = 77;
    uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
    // Created and sent in two steps instead of by yom_http_syn_send_ex, so the test knows the
    // handle number and can try it again afterwards.
    ASSERT_EQ(yom_http_create_handle(&pstSyn->req_param, 0, &uiHandle), HTTP_OK);
    // This call releases the handle on failure too, so the caller must not release it again.
    uint32_t uiRet = yom_http_syn_send_with_handle(uiHandle, pstSyn);
    EXPECT_EQ(uiRet, 107u);  // connection refused
    EXPECT_EQ(yom_http_need_retry(uiRet), 1u);
    EXPECT_EQ(pstSyn->resp_code, 77u);
    EXPECT_EQ(pstSyn->recv_body, nullptr);
    // The handle is gone: it is no longer between requests.
    HttpRespData* pstRsp = nullptr;
    EXPECT_NE(HTTPAPI_ReqSynSend(uiHandle, &pstRsp, nullptr, 0, nullptr, 0), HTTP_OK);
    delete pstSyn;
}

TEST_F(YomSendTest, AsyncSendCallsBackWithTheUserData)
{
    PyHttpServer stServer(R"({"/a": {"status": 202, "body": "async body"}})");
    Calls stCalls;
    // On the heap, so that it can be deleted as soon as the start returns; a later read of it by
    // the transfer would be a use after free.
    auto* pstAsyn = new tagHTTP_S_ASYN_REQ_PARAM();
    pstAsyn->req_param.type = YOM_HTTP_REQ_GET;
    SetUrl(&pstAsyn->req_param, stServer.url("/a"));
    pstAsyn->rsp_notify = Calls::Notify;
    pstAsyn->user_data = &stCalls;
    uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
    ASSERT_EQ(yom_http_asyn_send(pstAsyn, &uiHandle), HTTP_OK);
    EXPECT_NE(uiHandle, YOM_HTTP_INVALID_HANDLE);
    // The start wrote the id into the record; it is copied out before the record goes, for
    // comparison with the server's header below.
    std::string strId = pstAsyn->req_param.request_id;
    delete pstAsyn;  // the record is only read during the call
    // The callback comes after the start has returned control, so the results may be read only
    // after this wait.
    ASSERT_TRUE(stCalls.WaitCount(1));
    Calls::One stOne = stCalls.At(0);
    EXPECT_EQ(stOne.uiHandle, uiHandle);
    EXPECT_EQ(stOne.uiCode, HTTP_OK);
    EXPECT_EQ(stOne.uiStatus, 202u);
    EXPECT_EQ(stOne.body, "async body");
    EXPECT_EQ(stOne.pvUser, &stCalls);
    EXPECT_EQ(stServer.requests().at(0).header("X-Request-ID"), strId);
    // The finished callback does not release the handle; that remains the caller's task.
    EXPECT_EQ(yom_http_release_handle(uiHandle), HTTP_OK);

    // A start that is refused hands no handle out.
    auto* pstBad = new tagHTTP_S_ASYN_REQ_PARAM();
    pstBad->req_param.type = YOM_HTTP_REQ_GET;
    SetUrl(&pstBad->req_param, stServer.url("/a"));
    // The type and URL are the same as in the successful start, so the missing callback alone
    // causes the refusal.
    pstBad->user_data = &stCalls;  // no callback
    uiHandle = 5;
    EXPECT_EQ(yom_http_asyn_send(pstBad, &uiHandle), HTTP_ERR_PARAM);
    EXPECT_EQ(uiHandle, YOM_HTTP_INVALID_HANDLE);
    delete pstBad;
}

// Sixty sends exceed the pool of 50, so the test passes only if handles released inside the
// callback become usable again. Without those releases the start at i = 50 would find no handle.
TEST_F(YomSendTest, SixtySequentialAsyncSendsReleasedInTheirCallbacks)
{
    PyHttpServer stServer(R"({"*": {"body": "ok"}})");
    Calls stCalls;
    // The only release in this test; it runs within the callback of the very handle it gives back.
    stCalls.onCall = [](uint32_t uiHandle) { EXPECT_EQ(yom_http_release_handle(uiHandle), HTTP_OK); };
    for (int i = 0; i < 60; i++) {
        // Zeroed anew in each round, so a request id written by the previous start is not carried
        // over.
        tagHTTP_S_ASYN_REQ_PARAM stAsyn = {};
        stAsyn.req_param.type = YOM_HTTP_REQ_GET;
        SetUrl(&stAsyn.req_param, stServer.url("/n" + std::to_string(i)));
        stAsyn.rsp_notify = Calls::Notify;
        stAsyn.user_data = &stCalls;
        uint32_t uiHandle = YOM_HTTP_INVALID_HANDLE;
        ASSERT_EQ(yom_http_asyn_send(&stAsyn, &uiHandle), HTTP_OK) << i;
        // The count runs over the whole test: round i = 9 waits for 10 callbacks. Waiting here
        // keeps the sends one after another.
        ASSERT_TRUE(stCalls.WaitCount(i + 1)) << i;
    }
    for (size_t i = 0; i < 60; i++) {
        EXPECT_EQ(stCalls.At(i).uiCode, HTTP_OK) << i;
        EXPECT_EQ(stCalls.At(i).body, "ok") << i;
    }
    EXPECT_EQ(stServer.requests().size(), 60u);
}

// The certificate check is covered from both sides: the chain file lets the test server pass, and
// a record with tls_mode 0 succeeds without naming any CA.
TEST_F(YomSendTest, HttpsWithATlsRecordVerifiesAgainstItsCa)
{
    PyHttpsServer stServer(R"({"/s": {"body": "secure"}})");
    tagHTTP_S_TLS_PARAM stTls = {};
    strcpy(stTls.ca_cert_path, Pki::get().chain().c_str());
    stTls.tls_mode = 1;  // server verification
    stTls.vertfy_server_mode = 1;
    stTls.skip_crl_check = 1;
    for (const char* pcScheme : {"https://", "HTTPS://"}) {
        SCOPED_TRACE(pcScheme);
        std::string strUrl = stServer.url("/s");
        strUrl.replace(0, 8, pcScheme);
        tagHTTP_S_SYN_REQ_PARAM* pstSyn = NewSyn(YOM_HTTP_REQ_GET, strUrl);
        pstSyn->req_param.config_param.tls_param = &stTls;
        ASSERT_EQ(yom_http_syn_send_ex(pstSyn, 0), HTTP_OK);
        EXPECT_EQ(pstSyn->resp_code, 200u);
        EXPECT_STREQ(pstSyn->recv_body, "secure");
        FreeSyn(pstSyn);
    }
    // A record that asks for no verification keeps that meaning.
    tagHTTP_S_TLS_PARAM stNoVerify = {};
    stNoVerify.tls_mode = 0;
    tagHTTP_S_SYN_REQ_PARAM* pstSyn = NewSyn(YOM_HTTP_REQ_GET, stServer.url("/s"));
    pstSyn->req_param.config_param.tls_param = &stNoVerify;
    // Success here depends on tls_mode 0 being honoured, since no CA was given and the system
    // store does not know this server.
    EXPECT_EQ(yom_http_syn_send_ex(pstSyn, 0), HTTP_OK);
    FreeSyn(pstSyn);
}

// A missing TLS record must not mean a missing check. The default is to verify, and only an
// explicit record such as the one with tls_mode 0 above turns that off.
TEST_F(YomSendTest, HttpsWithoutATlsRecordIsVerifiedAgainstTheSystemStore)
{
    PyHttpsServer stServer(R"({"/s": {"body": "secure"}})");
    // The test PKI is in no system store: verification must refuse it.
    tagHTTP_S_SYN_REQ_PARAM* pstSyn = NewSyn(YOM_HTTP_REQ_GET, stServer.url("/s"));
    uint32_t uiRet = yom_http_syn_send_ex(pstSyn, 0);
    // The result is 100 above libcurl's own code 60, just as the refused connection's 107 is 100
    // above its code 7.
    EXPECT_EQ(uiRet, 160u);  // libcurl's peer verification failure
    EXPECT_EQ(pstSyn->recv_body, nullptr);
    delete pstSyn;
    // The refusal came from the certificate check: the request never arrived.
    EXPECT_TRUE(stServer.requests().empty());

    // A plain-HTTP URL that mentions https:// later gets no TLS at all.
    PyHttpServer stPlain(R"({"*": {"body": "plain"}})");
    pstSyn = NewSyn(YOM_HTTP_REQ_GET, stPlain.url("/p?next=https://example.invalid/"));
    ASSERT_EQ(yom_http_syn_send_ex(pstSyn, 0), HTTP_OK);
    EXPECT_STREQ(pstSyn->recv_body, "plain");
    FreeSyn(pstSyn);
}

// Unlike HTTPAPI_ForcedUnInit, after which the log test initialises again and sends, this call
// keeps the record interface shut even when the next init succeeds.
TEST_F(YomSendTest, ForcedUninitClosesTheRequestCallsForGood)
{
    PyHttpServer stServer(R"({"*": {"body": "x"}})");
    ASSERT_EQ(yom_http_forced_uninit(), HTTP_OK);
    ASSERT_EQ(yom_http_init(), HTTP_OK);
    tagHTTP_S_SYN_REQ_PARAM* pstSyn = NewSyn(YOM_HTTP_REQ_GET, stServer.url("/x"));
    uint32_t uiHandle = 0;
    // The record itself is valid, so the result is HTTP_ERR_FAILED rather than HTTP_ERR_PARAM, and
    // the handle output is still reset.
    EXPECT_EQ(yom_http_create_handle(&pstSyn->req_param, 0, &uiHandle), HTTP_ERR_FAILED);
    EXPECT_EQ(uiHandle, YOM_HTTP_INVALID_HANDLE);
    EXPECT_EQ(yom_http_syn_send_ex(pstSyn, 0), HTTP_ERR_FAILED);
    tagHTTP_S_ASYN_REQ_PARAM stAsyn = {};
    stAsyn.req_param = pstSyn->req_param;
    Calls stCalls;
    // Set so that the closed state, not a missing callback, is what refuses the start.
    stAsyn.rsp_notify = Calls::Notify;
    stAsyn.user_data = &stCalls;
    EXPECT_EQ(yom_http_asyn_send(&stAsyn, &uiHandle), HTTP_ERR_FAILED);
    EXPECT_EQ(uiHandle, YOM_HTTP_INVALID_HANDLE);
    uint64_t ullSum = 0;
    // The closed state also covers a call that takes no request record.
    EXPECT_EQ(yom_http_multi_transinfo(0, &ullSum), HTTP_ERR_FAILED);
    delete pstSyn;
    EXPECT_TRUE(stServer.requests().empty());
}

}  // namespace
