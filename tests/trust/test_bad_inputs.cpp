// Bad input through every exported function, as a caller sees the library:
// NULL pointers, unterminated and oversized fields, huge lengths, invalid,
// busy and released handles, calls before the engine starts and after it
// stops. Each case's result code is asserted; none may crash or hang.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <yom_httptrans.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bad_input_table.h"
#include "callback_recorder.h"
#include "peers.h"

namespace {

using bad_input::Case;
using bad_input::NullPointer;
using bad_input::Returns;
using bad_input::RunTable;

// The highest 32-bit value, used in two ways. As an argument it is a handle outside the table, and
// as a result it is what the multi-download call leaves in its output when it refuses a request,
// which one of the range cases below checks.
const uint32_t kInvalid = 0xFFFFFFFFu;
// A plain number well past the table rather than an extreme one. The engine refuses to start with
// 501 handles, so 9999 lies outside any table that StartEngine can create, and calls given it must
// fail on the range check instead of on the handle's state.
const uint32_t kOutside = 9999u;

// The three callbacks exist to be non-NULL, so that a call which demands one gets past that check
// and fails, or not, for the reason under test. They ignore their arguments and touch no shared
// data, so it does not matter which thread runs them or when, including for the slow request that
// is still running while its handle is tested.
uint32_t NoRsp(uint32_t, uint32_t, HttpRespData*, void*) { return 0; }
void NoProgress(uint32_t, uint64_t, uint64_t, void*) {}
uint32_t NoMulti(uint32_t, void*, uint32_t) { return 0; }

// Hands back the start's code instead of asserting it, because the tables also use it for starts
// that must fail. The same count can give different answers: 0 handles is refused with 3 on a
// stopped engine but accepted with 0 on a running one, where the count no longer decides anything.
uint32_t StartEngine(uint32_t uiNum = 8)
{
    tagHTTP_S_INIT_PARAM stInit = {};
    stInit.uiHandleNum = uiNum;
    return HTTPAPI_Init(&stInit);
}

// A configuration that HTTPAPI_CreateHandle accepts as it stands. Cases take a fresh copy and
// spoil a single field, so the code they get back belongs to that field. Keep it acceptable: if a
// default here became invalid, the refusal cases could pass for the wrong reason.
tagHTTP_S_HANDLE_CONFIG PlainConfig()
{
    tagHTTP_S_HANDLE_CONFIG stConfig = {};
    stConfig.stProxy.uiProxyFlag = 5;
    stConfig.uiTimeOut = 20;
    stConfig.uiTryConnectTimeout = 5;
    return stConfig;
}

// Records with every field a call needs, pointing at a port where nothing
// listens (no case reaches the wire with them).
struct Records {
    // The records below keep raw pointers into url and path. Changing either string, or copying or
    // moving the whole object, could leave those pointers aimed at old storage, so Records is
    // passed by reference. Where a call does get as far as connecting to port 1, the expected code
    // is 107, which is 100 plus libcurl's 7, could not connect.
    std::string url = "http://127.0.0.1:1/x";
    std::string path;
    tagHTTP_S_SYN_REQ_PARAM syn = {};
    tagHTTP_S_ASYN_REQ_PARAM asyn = {};
    tagHTTP_S_DOWNLOAD_PARAM download = {};
    tagHTTP_S_MULTI_DOWNLOAD_PARAM multi = {};
    tagHTTP_S_UPLOAD_PARAM upload = {};
    tagHTTP_S_REMOTE_INFO_PARAM remote = {};
    tagHTTP_S_PROXY_PARAM proxy = {};
    tagHTTP_S_ENCRYPTED_PROXY_PARAM encProxy = {};
    tagHTTP_S_TLS_PARAM tls = {};
    tagHTTP_S_ENCRYPTED_TLS_PARAM encTls = {};

    // The directory must already exist and must stay until the last call that uses the path, so
    // each test declares its TempDir before its Records. Locals are destroyed in reverse order,
    // which removes the records first and the directory after them.
    explicit Records(const std::string& dir)
    {
        path = dir + "/file.bin";
        // The upload cases need a path that really opens, otherwise they could be refused for the
        // file instead of for the engine's state or the field under test.
        yom_test::writeFile(path, "data");
        // Here the URL is copied into a fixed array inside the record, and snprintf ends it with a
        // NUL. The download, upload and remote records instead point at the shared string, so the
        // two kinds fail in different ways: an array can lack its NUL, a pointer can be NULL.
        snprintf(syn.req_param.url, sizeof(syn.req_param.url), "%s", url.c_str());
        syn.req_param.type = YOM_HTTP_REQ_GET;
        // A copy by value, so it has to follow the two lines that set the URL and the method.
        // Later changes to syn do not reach asyn.
        asyn.req_param = syn.req_param;
        asyn.rsp_notify = NoRsp;
        // Taking the address of the first character gives the non-const pointer the record wants
        // without a cast. It stays good as long as the string is not resized or replaced.
        download.url = &url[0];
        download.file_path = &path[0];
        download.rsp_notify = NoRsp;
        multi.url = &url[0];
        multi.file_path = &path[0];
        // The four numbers fit together exactly: 2 parts of 10 bytes make 20 bytes, and the
        // offsets 0 to 19 are inclusive, which is also 20 bytes. The range cases change one or
        // more of them to break that balance, so adjust them only as a set.
        multi.part_num = 2;
        multi.part_size = 10;
        multi.begin_offset = 0;
        multi.end_offset = 19;
        multi.multi_notify = NoMulti;
        upload.url = &url[0];
        upload.file_path = &path[0];
        upload.rsp_notify = NoRsp;
        remote.url = &url[0];
        // The address and password are both terminated inside their arrays. The password case
        // overwrites its own copy of this record, which leaves the password array as the only
        // thing wrong with it.
        snprintf(proxy.ip, sizeof(proxy.ip), "127.0.0.1");
        snprintf(proxy.password, sizeof(proxy.password), "pw");
    }
};

// Every exported call with arguments that pass its own checks, for a
// stopped engine: before the first start and after the last stop. The
// expected codes are what a caller gets then.
std::vector<Case> StoppedEngineCases(Records& r)
{
    // The cases are called after this function has returned, so what their lambdas point to must
    // not be a local. Statics solve that and can be named without being captured. The outputs are
    // shared by all cases and by both tests that build this list, so no case may rely on their
    // content.
    static tagHTTP_S_HANDLE_CONFIG s_stConfig;
    // Assigned on every call instead of in the static's initialiser, which would run only the
    // first time. The second list built in a process therefore starts from a fresh configuration,
    // whatever the calls did to the previous one.
    s_stConfig = PlainConfig();
    static tagHTTP_S_REQUEST_LINE s_stLine = {"GET", "http://127.0.0.1:1/"};
    // The length counts the three letters and not the NUL behind them.
    static tagHTTP_S_BODY s_stBody = {"abc", 3};
    static tagHTTP_S_PART_INFO s_stPart = {1, 4, 4};
    static tagHTTP_S_HANDLE_PROXY s_stProxy = {"127.0.0.1", 3128, 0, nullptr, nullptr};
    static tagHTTP_S_NAME_VALUE s_stForm = {const_cast<char*>("k"), const_cast<char*>("v")};
    static HttpTraceInfo s_stTrace;
    static uint64_t s_ullA, s_ullB;
    static uint32_t s_uiOut;
    static char s_acTime[64];
    // The lambdas that need the path copy this string, so they own what they pass. Those that
    // capture r hold a reference instead, which means the returned list must not be used after the
    // Records object is gone.
    const std::string path = r.path;
    // Handle 0 and NULL outputs are deliberate: the stopped state has to be noticed before either
    // is looked at. HTTPAPI_MultiGetHandle shows the order, since with the same arguments its
    // engine counterpart answers 8 here but 15 on a running engine. HTTPAPI_GetTraceInfo is the
    // exception, because trace records can be read while the engine is stopped, so it gets a
    // handle outside the table and answers 4.
    return {
        // handle interface
        {"HTTPAPI_CreateHandle", [] { return HTTPAPI_CreateHandle(&s_stConfig, nullptr, &s_uiOut); }, 2},
        {"HTTPAPI_CreateHandleByHandle", [] { return HTTPAPI_CreateHandleByHandle(&s_stConfig, nullptr, 1); }, 2},
        {"HTTPAPI_CreateMultiHandle", [] { uint32_t h = 0; return HTTPAPI_CreateMultiHandle(1, &h, nullptr, nullptr, &s_uiOut); }, 2},
        {"HTTPAPI_MultiGetHandle", [] { return HTTPAPI_MultiGetHandle(0, nullptr, nullptr, nullptr, nullptr); }, 8},
        {"HTTPAPI_ReleaseHandle", [] { return HTTPAPI_ReleaseHandle(0); }, 2},
        {"HTTPAPI_ReleaseMultiHandle", [] { return HTTPAPI_ReleaseMultiHandle(0); }, 2},
        {"HTTPAPI_Cancel", [] { return HTTPAPI_Cancel(0); }, 2},
        {"HTTPAPI_RestoreToReuse", [] { return HTTPAPI_RestoreToReuse(0); }, 2},
        {"HTTPAPI_SetRequestLine", [] { return HTTPAPI_SetRequestLine(0, &s_stLine); }, 2},
        {"HTTPAPI_AddHead", [] { return HTTPAPI_AddHead(0, "X-A", "b"); }, 2},
        {"HTTPAPI_SetBody", [] { return HTTPAPI_SetBody(0, &s_stBody); }, 2},
        {"HTTPAPI_ReqSynSend", [] { HttpRespData* p = nullptr; return HTTPAPI_ReqSynSend(0, &p, nullptr, 0, nullptr, 0); }, 2},
        {"HTTPAPI_ReqAsynSend", [] { return HTTPAPI_ReqAsynSend(0, NoRsp); }, 2},
        {"HTTPAPI_DownloadFile", [path] { return HTTPAPI_DownloadFile(0, path.c_str(), NoProgress, NoRsp); }, 2},
        {"HTTPAPI_UploadFile", [path] { return HTTPAPI_UploadFile(0, path.c_str(), "file", NoProgress, NoRsp); }, 2},
        {"HTTPAPI_UploadFilePart", [path] { return HTTPAPI_UploadFilePart(0, path.c_str(), &s_stPart, NoProgress, NoRsp); }, 2},
        {"HTTPAPI_GetFiletransInfo", [] { return HTTPAPI_GetFiletransInfo(0, &s_ullA, &s_ullB); }, 2},
        {"HTTPAPI_SetFileMode", [] { return HTTPAPI_SetFileMode(0, "wb"); }, 2},
        {"HTTPAPI_SetDownloadMode", [] { return HTTPAPI_SetDownloadMode(0, 1); }, 2},
        {"HTTPAPI_SetPartFileLength", [] { return HTTPAPI_SetPartFileLength(0, 1); }, 2},
        {"HTTPAPI_SetPartDownloadInfo", [] { return HTTPAPI_SetPartDownloadInfo(0, 1, 2); }, 2},
        {"HTTPAPI_SetCurlNotRepoint", [] { return HTTPAPI_SetCurlNotRepoint(0, 1); }, 2},
        {"HTTPAPI_SetStartCurlLog", [] { return HTTPAPI_SetStartCurlLog(0, 1); }, 2},
        {"HTTPAPI_SetBeUseZymFile", [] { return HTTPAPI_SetBeUseZymFile(0, 1); }, 2},
        {"HTTPAPI_GetTraceInfo", [] { return HTTPAPI_GetTraceInfo(kOutside, &s_stTrace); }, 4},
        // engine calls exported as such
        {"HTTP_GetSessionCBUserInfo", NullPointer([] { return HTTP_GetSessionCBUserInfo(0); }), 0},
        {"HTTP_MultiSessionCBGetHandle", [] { return HTTP_MultiSessionCBGetHandle(0, nullptr, nullptr, nullptr, nullptr); }, 8},
        {"HTTP_SessionCBDupProxy", [] { return HTTP_SessionCBDupProxy(0, &s_stProxy); }, 2},
        {"HTTP_SessionCBDupReverseProxy", [] { return HTTP_SessionCBDupReverseProxy(0, "127.0.0.1", 80); }, 2},
        {"HTTP_SessionCBGetFiletransInfo", [] { return HTTP_SessionCBGetFiletransInfo(0, &s_ullA, &s_ullB); }, 2},
        {"HTTP_SessionCBSetBeUseZymFile", [] { return HTTP_SessionCBSetBeUseZymFile(0, 1); }, 2},
        {"HTTP_SessionCBSetMultiPart", [] { return HTTP_SessionCBSetMultiPart(0, "n", "c"); }, 2},
        {"HTTP_SessionCBSetFormOptions", [] { return HTTP_SessionCBSetFormOptions(0, &s_stForm, 1); }, 2},
        {"HTTP_SessionCBSetQos", [] { return HTTP_SessionCBSetQos(0, 1); }, 2},
        {"HTTP_SessionCBRestoreToReuse", [] { return HTTP_SessionCBRestoreToReuse(0); }, 2},
        {"HTTP_SessionCBDownloadFile", [path] { return HTTP_SessionCBDownloadFile(0, path.c_str(), NoProgress, NoRsp); }, 2},
        {"HTTP_SessionCBDownloadFileAdapt", [path] { return HTTP_SessionCBDownloadFileAdapt(0, path.c_str(), NoProgress, NoRsp); }, 2},
        {"HTTP_SessionCBSetBeUseZymFileAdapt", [] { return HTTP_SessionCBSetBeUseZymFileAdapt(0, 1); }, 2},
        // record interface
        {"yom_http_create_handle", [&r] { return yom_http_create_handle(&r.syn.req_param, 0, &s_uiOut); }, 2},
        {"yom_http_syn_send_with_handle", [&r] { return yom_http_syn_send_with_handle(0, &r.syn); }, 2},
        {"yom_http_syn_send_ex", [&r] { return yom_http_syn_send_ex(&r.syn, 0); }, 2},
        {"yom_http_asyn_send", [&r] { return yom_http_asyn_send(&r.asyn, &s_uiOut); }, 2},
        {"yom_http_cancel", [] { return yom_http_cancel(0); }, 2},
        {"yom_http_release_handle", [] { return yom_http_release_handle(0); }, 2},
        {"yom_http_release_multi_handle", [] { return yom_http_release_multi_handle(0); }, 2},
        {"yom_http_download_file", [&r] { return yom_http_download_file(&r.download, &s_uiOut); }, 2},
        {"yom_http_multi_download", [&r] { return yom_http_multi_download(&r.multi, &s_uiOut); }, 2},
        {"yom_http_multi_transinfo", [] { return yom_http_multi_transinfo(0, &s_ullA); }, 8},
        {"yom_http_upload_file", [&r] { return yom_http_upload_file(&r.upload, &s_uiOut); }, 2},
        {"yom_http_get_remote_info", [&r] { return yom_http_get_remote_info(&r.remote, &s_uiOut, s_acTime, sizeof(s_acTime)); }, 2},
    };
}

}  // namespace

/* ---- a stopped engine ---- */

TEST(BadInputs, EveryCallBeforeTheEngineStartsAnswersItsCode)
{
    // No start comes before the table, so the expected codes hold for an engine that has not been
    // started in this process. Building the list makes no library call; the calls happen one by
    // one inside RunTable.
    yom_test::TempDir stDir;
    Records r(stDir.path());
    RunTable(StoppedEngineCases(r));
}

// Runs the same list as the test before it, now after one complete start and stop, so that state
// left behind by a used engine cannot change an answer. A handle is created and left unreleased on
// purpose, which also shows that a normal stop accepts an open handle.
TEST(BadInputs, EveryCallAfterTheEngineStoppedAnswersItsCode)
{
    yom_test::TempDir stDir;
    Records r(stDir.path());
    ASSERT_EQ(StartEngine(), 0u);
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    uint32_t uiHandle = 0;
    ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiHandle), 0u);
    // The shared cases all use handle 0. This makes sure that 0 was a live handle before the stop,
    // so the codes below are answers about a handle that did exist, and the trace case reads the
    // record of that very handle.
    ASSERT_EQ(uiHandle, 0u);
    ASSERT_EQ(HTTPAPI_UnInit(), 0u);
    std::vector<Case> cases = StoppedEngineCases(r);
    // The handle's trace record outlives the stop.
    cases.push_back({"HTTPAPI_GetTraceInfo of a handle of the stopped engine", [] {
                         // The trace call needs a real output here, since NULL would be refused
                         // with 3. Only the code is checked, not what the record contains.
                         HttpTraceInfo stTrace;
                         return HTTPAPI_GetTraceInfo(0, &stTrace);
                     }, 0});
    RunTable(cases);
}

// After a forced stop the record interface's request calls answer 1, and neither yom_http_init nor
// a normal stop reopens them. Other tests in this suite expect 3 or 107 from the same calls, so a
// run that puts several tests in one process must not carry this closed state over to them.
TEST(BadInputs, RecordCallsAfterAForcedStopAnswer1ForGood)
{
    yom_test::TempDir stDir;
    Records r(stDir.path());
    ASSERT_EQ(yom_http_init(), 0u);
    ASSERT_EQ(yom_http_forced_uninit(), 0u);
    uint32_t uiOut = 0;
    uint64_t ullOut = 0;
    char acTime[64];
    // The rows run from top to bottom, and the first four are a sequence: start, stop, forced
    // stop, start. The engine is therefore running again when the request rows begin. That is what
    // makes their code telling: 1 means closed for good, whereas a merely stopped engine gives 2,
    // or 8 for yom_http_multi_transinfo.
    RunTable({
        // The engine itself may start and stop again; the request calls stay closed.
        {"yom_http_init", [] { return yom_http_init(); }, 0},
        {"yom_http_uninit", [] { return yom_http_uninit(); }, 0},
        {"yom_http_forced_uninit", [] { return yom_http_forced_uninit(); }, 0},
        {"yom_http_init again", [] { return yom_http_init(); }, 0},
        {"yom_http_create_handle", [&] { return yom_http_create_handle(&r.syn.req_param, 0, &uiOut); }, 1},
        {"yom_http_syn_send_ex", [&] { return yom_http_syn_send_ex(&r.syn, 0); }, 1},
        {"yom_http_asyn_send", [&] { return yom_http_asyn_send(&r.asyn, &uiOut); }, 1},
        {"yom_http_download_file", [&] { return yom_http_download_file(&r.download, &uiOut); }, 1},
        {"yom_http_multi_download", [&] { return yom_http_multi_download(&r.multi, &uiOut); }, 1},
        {"yom_http_multi_transinfo", [&] { return yom_http_multi_transinfo(0, &ullOut); }, 1},
        {"yom_http_upload_file", [&] { return yom_http_upload_file(&r.upload, &uiOut); }, 1},
        {"yom_http_get_remote_info", [&] { return yom_http_get_remote_info(&r.remote, &uiOut, acTime, sizeof(acTime)); }, 1},
    });
}

/* ---- NULL pointers ---- */

TEST(BadInputs, NullPointersAreRefusedWithTheirCode)
{
    yom_test::TempDir stDir;
    Records r(stDir.path());
    // Both interfaces are started, one after the other, and the second start answers 0 although
    // the engine already runs. The end of the test mirrors this with a forced stop for each of
    // them.
    ASSERT_EQ(StartEngine(), 0u);
    ASSERT_EQ(yom_http_init(), 0u);
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    uint32_t h = 0;
    // A live, idle handle, so that the NULL argument is the only thing wrong in the rows that use
    // it. With a bad handle these rows could get a handle code and say nothing about the pointer.
    ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &h), 0u);
    uint32_t uiOut = 0;
    char acOut[64];
    tagHTTP_S_PART_INFO stPart = {1, 4, 4};
    const std::string path = r.path;
    // The codes follow a pattern. The handle interface answers 3 for a NULL pointer and 14 for a
    // NULL file path, and the record interface answers 1 when the record or its output is NULL.
    // Not every NULL is an error: the cipher list, multipart and form option calls accept it and
    // answer 0. HTTP_MultiSessionCBGetHandle answers 15, because multi handle 0 does not exist and
    // that is found before the NULL outputs.
    RunTable({
        {"HTTPAPI_Init", [] { return HTTPAPI_Init(nullptr); }, 3},
        {"HTTPAPI_CreateHandle config", [&] { return HTTPAPI_CreateHandle(nullptr, nullptr, &uiOut); }, 3},
        {"HTTPAPI_CreateHandle handle out", [&] { return HTTPAPI_CreateHandle(&stConfig, nullptr, nullptr); }, 3},
        {"HTTPAPI_CreateHandleByHandle", [] { return HTTPAPI_CreateHandleByHandle(nullptr, nullptr, 1); }, 3},
        {"HTTPAPI_CreateMultiHandle list", [&] { return HTTPAPI_CreateMultiHandle(1, nullptr, nullptr, nullptr, &uiOut); }, 3},
        {"HTTPAPI_CreateMultiHandle out", [&] { return HTTPAPI_CreateMultiHandle(1, &h, nullptr, nullptr, nullptr); }, 3},
        {"HTTPAPI_SetRequestLine", [&] { return HTTPAPI_SetRequestLine(h, nullptr); }, 3},
        {"HTTPAPI_SetRequestLine NULL url", [&] {
             // The line structure itself is present here, so the refusal has to come from a check
             // of its members. The next row does the same for the method.
             tagHTTP_S_REQUEST_LINE stLine = {"GET", nullptr};
             return HTTPAPI_SetRequestLine(h, &stLine);
         }, 3},
        {"HTTPAPI_SetRequestLine NULL method", [&] {
             tagHTTP_S_REQUEST_LINE stLine = {nullptr, "http://127.0.0.1:1/"};
             return HTTPAPI_SetRequestLine(h, &stLine);
         }, 3},
        {"HTTPAPI_AddHead name", [&] { return HTTPAPI_AddHead(h, nullptr, "v"); }, 3},
        {"HTTPAPI_AddHead value", [&] { return HTTPAPI_AddHead(h, "X-A", nullptr); }, 3},
        {"HTTPAPI_SetBody", [&] { return HTTPAPI_SetBody(h, nullptr); }, 3},
        {"HTTPAPI_SetBody NULL bytes", [&] {
             // A NULL pointer with a length of 5 promises bytes that are not there. The refusal
             // must come before anything is copied.
             tagHTTP_S_BODY stBody = {nullptr, 5};
             return HTTPAPI_SetBody(h, &stBody);
         }, 3},
        {"HTTPAPI_ReqSynSend", [&] { return HTTPAPI_ReqSynSend(h, nullptr, nullptr, 0, nullptr, 0); }, 3},
        {"HTTPAPI_ReqAsynSend", [&] { return HTTPAPI_ReqAsynSend(h, nullptr); }, 3},
        {"HTTPAPI_DownloadFile path", [&] { return HTTPAPI_DownloadFile(h, nullptr, NoProgress, NoRsp); }, 14},
        {"HTTPAPI_DownloadFile callback", [&] { return HTTPAPI_DownloadFile(h, path.c_str(), NoProgress, nullptr); }, 3},
        {"HTTPAPI_UploadFile path", [&] { return HTTPAPI_UploadFile(h, nullptr, "file", NoProgress, NoRsp); }, 14},
        {"HTTPAPI_UploadFilePart info", [&] { return HTTPAPI_UploadFilePart(h, path.c_str(), nullptr, NoProgress, NoRsp); }, 3},
        {"HTTPAPI_UploadFilePart path", [&] { return HTTPAPI_UploadFilePart(h, nullptr, &stPart, NoProgress, NoRsp); }, 14},
        {"HTTPAPI_GetFiletransInfo", [&] { return HTTPAPI_GetFiletransInfo(h, nullptr, nullptr); }, 3},
        {"HTTPAPI_SetFileMode", [&] { return HTTPAPI_SetFileMode(h, nullptr); }, 3},
        {"HTTPAPI_GetTraceInfo", [&] { return HTTPAPI_GetTraceInfo(h, nullptr); }, 3},
        {"HTTPAPI_ReleaseSynRsp", [] { return HTTPAPI_ReleaseSynRsp(nullptr); }, 3},
        {"HTTPAPI_RegisterVerifyCallback", [] { return HTTPAPI_RegisterVerifyCallback(nullptr); }, 3},
        {"HTTPAPI_SetSystemTrustCAsAdapt", [] { return HTTPAPI_SetSystemTrustCAsAdapt(nullptr, 1); }, 3},
        {"HTTPAPI_setOfflineCipherList", [] { return HTTPAPI_setOfflineCipherList(nullptr); }, 0},
        {"HTTPAPI_AddCrlCheckUrl", Returns([] { HTTPAPI_AddCrlCheckUrl(nullptr); }), 0},
        {"HTTP_MutexFree", Returns([] { HTTP_MutexFree(0); }), 0},
        {"HTTP_MutexLock", [] { return HTTP_MutexLock(0); }, 17},
        {"HTTP_MutexUnlock", [] { return HTTP_MutexUnlock(0); }, 18},
        {"HTTP_MultiSessionCBGetHandle outputs", [&] { return HTTP_MultiSessionCBGetHandle(0, nullptr, nullptr, nullptr, nullptr); }, 15},
        {"HTTP_RegisterVerifyCallback", [] { return HTTP_RegisterVerifyCallback(nullptr); }, 3},
        {"HTTP_GetCACerts", [] { return HTTP_GetCACerts(nullptr, nullptr); }, 3},
        {"HTTP_SessionCBDupProxy", [&] { return HTTP_SessionCBDupProxy(h, nullptr); }, 3},
        {"HTTP_SessionCBDupReverseProxy", [&] { return HTTP_SessionCBDupReverseProxy(h, nullptr, 80); }, 3},
        {"HTTP_SessionCBGetFiletransInfo", [&] { return HTTP_SessionCBGetFiletransInfo(h, nullptr, nullptr); }, 3},
        {"HTTPMGR_setOfflineCipherList", [] { return HTTPMGR_setOfflineCipherList(nullptr); }, 0},
        {"HTTP_SessionCBSetMultiPart", [&] { return HTTP_SessionCBSetMultiPart(h, nullptr, nullptr); }, 0},
        {"HTTP_SessionCBSetFormOptions", [&] { return HTTP_SessionCBSetFormOptions(h, nullptr, 5); }, 0},
        {"HTTP_SessionCBDownloadFile", [&] { return HTTP_SessionCBDownloadFile(h, nullptr, NoProgress, NoRsp); }, 3},
        {"HTTP_FilePathExists", [] { return HTTP_FilePathExists(nullptr); }, 0},
        {"HTTP_strdup", NullPointer([] { return HTTP_strdup(nullptr); }), 0},
        {"HTTP_ThreadCreate", [] { return (uint32_t)HTTP_ThreadCreate(nullptr, nullptr); }, 0},
        {"HTTP_ThreadCloseHandle", Returns([] { HTTP_ThreadCloseHandle(nullptr); }), 0},
        {"HTTP_SetSystemTrustCAs", [] { return HTTP_SetSystemTrustCAs(nullptr, 1); }, 3},
        {"printfCertInfo", Returns([] { printfCertInfo(nullptr); }), 0},
        {"HTTPAPI_FileFopen", NullPointer([] { return HTTPAPI_FileFopen(nullptr, nullptr); }), 0},
        {"HTTPAPI_FileFclose", [] { return HTTPAPI_FileFclose(nullptr); }, 3},
        {"HTTPAPI_FileFread", [] { return HTTPAPI_FileFread(nullptr, 1, 1, nullptr); }, 1},
        {"HTTPAPI_FileFwrite", [] { return HTTPAPI_FileFwrite(nullptr, 1, 1, nullptr); }, 1},
        {"HTTPAPI_FileFseek", [] { return HTTPAPI_FileFseek(nullptr, 0, 0); }, 1},
        {"HTTPAPI_FileFstat", [] { return HTTPAPI_FileFstat(nullptr, nullptr); }, 1},
        {"HTTPAPI_FileFtell", [] { return HTTPAPI_FileFtell(nullptr); }, 1},
        {"HTTPAPI_FileFaccess", [] { return HTTPAPI_FileFaccess(nullptr, 0); }, 1},
        {"HTTP_FileFopenAdapt", NullPointer([] { return HTTP_FileFopenAdapt(nullptr, nullptr); }), 0},
        {"HTTP_FileFcloseAdapt", [] { return HTTP_FileFcloseAdapt(nullptr); }, 3},
        {"HTTP_FileFreadAdapt", [] { return HTTP_FileFreadAdapt(nullptr, 1, 1, nullptr); }, 1},
        {"HTTP_FileFwriteAdapt", [] { return HTTP_FileFwriteAdapt(nullptr, 1, 1, nullptr); }, 1},
        {"HTTP_FileFseekAdapt", [] { return HTTP_FileFseekAdapt(nullptr, 0, 0); }, 1},
        {"HTTP_FileFstatAdapt", [] { return HTTP_FileFstatAdapt(nullptr, nullptr); }, 1},
        {"HTTP_FileFtellAdapt", [] { return HTTP_FileFtellAdapt(nullptr); }, 1},
        {"HTTP_FileFaccessAdapt", [] { return HTTP_FileFaccessAdapt(nullptr, 0); }, 1},
        {"HTTP_SessionCBDownloadFileAdapt", [&] { return HTTP_SessionCBDownloadFileAdapt(h, nullptr, NoProgress, NoRsp); }, 3},
        {"HTTP_setOfflineCipherListAdapt", [] { return HTTP_setOfflineCipherListAdapt(nullptr); }, 0},
        // record interface
        {"yom_http_create_handle record", [&] { return yom_http_create_handle(nullptr, 0, &uiOut); }, 1},
        {"yom_http_create_handle out", [&] { return yom_http_create_handle(&r.syn.req_param, 0, nullptr); }, 1},
        {"yom_http_syn_send_with_handle", [&] { return yom_http_syn_send_with_handle(h, nullptr); }, 1},
        {"yom_http_syn_send_ex", [] { return yom_http_syn_send_ex(nullptr, 0); }, 1},
        {"yom_http_asyn_send record", [&] { return yom_http_asyn_send(nullptr, &uiOut); }, 1},
        {"yom_http_asyn_send out", [&] { return yom_http_asyn_send(&r.asyn, nullptr); }, 1},
        {"yom_http_asyn_send callback", [&] {
             // The row works on a copy, because later rows still need r.asyn with its callback.
             // The answer is 3 and not 1: the record and the output are both present, so the call
             // gets past those checks and fails on a member.
             tagHTTP_S_ASYN_REQ_PARAM stAsyn = r.asyn;
             stAsyn.rsp_notify = nullptr;
             return yom_http_asyn_send(&stAsyn, &uiOut);
         }, 3},
        {"yom_http_download_file record", [&] { return yom_http_download_file(nullptr, &uiOut); }, 1},
        {"yom_http_download_file out", [&] { return yom_http_download_file(&r.download, nullptr); }, 1},
        {"yom_http_download_file url", [&] {
             // Together with the next row this separates the two pointers inside a download
             // record. A NULL address gives 3, a NULL path gives 14, the same split as in the
             // handle interface.
             tagHTTP_S_DOWNLOAD_PARAM stDown = r.download;
             stDown.url = nullptr;
             return yom_http_download_file(&stDown, &uiOut);
         }, 3},
        {"yom_http_download_file path", [&] {
             tagHTTP_S_DOWNLOAD_PARAM stDown = r.download;
             stDown.file_path = nullptr;
             return yom_http_download_file(&stDown, &uiOut);
         }, 14},
        {"yom_http_multi_download record", [&] { return yom_http_multi_download(nullptr, &uiOut); }, 1},
        {"yom_http_multi_download out", [&] { return yom_http_multi_download(&r.multi, nullptr); }, 1},
        {"yom_http_multi_transinfo", [] { return yom_http_multi_transinfo(0, nullptr); }, 3},
        {"yom_http_upload_file record", [&] { return yom_http_upload_file(nullptr, &uiOut); }, 1},
        {"yom_http_upload_file out", [&] { return yom_http_upload_file(&r.upload, nullptr); }, 1},
        {"yom_http_get_remote_info record", [&] { return yom_http_get_remote_info(nullptr, &uiOut, acOut, sizeof(acOut)); }, 1},
        {"yom_http_get_remote_info size out", [&] { return yom_http_get_remote_info(&r.remote, nullptr, acOut, sizeof(acOut)); }, 1},
        {"yom_http_get_remote_info time out", [&] { return yom_http_get_remote_info(&r.remote, &uiOut, nullptr, 64); }, 1},
        {"yom_http_setlog", [] { return yom_http_setlog(1, 1, nullptr); }, 3},
        {"yom_http_get_cipher_string", [] { return yom_http_get_cipher_string(nullptr, nullptr, nullptr); }, 1},
        {"yom_http_parse_url", [] { return yom_http_parse_url(nullptr, nullptr, nullptr, nullptr); }, 1},
        {"yom_http_update_config_file_path", Returns([] { yom_http_update_config_file_path(nullptr, nullptr); }), 0},
        {"http_get_crl_abs_path", Returns([] { http_get_crl_abs_path(0, 0, nullptr, 100); }), 0},
        {"yom_http_download_crl_cert", [] { return yom_http_download_crl_cert(nullptr, 0); }, 1},
        {"yom_http_add_crl_check_url", Returns([] { yom_http_add_crl_check_url(nullptr); }), 0},
        {"HTTP_AddCrlCheckUrl", Returns([] { HTTP_AddCrlCheckUrl(nullptr); }), 0},
        {"yom_http_encrypt_proxy_param plain", [&] { return yom_http_encrypt_proxy_param(nullptr, &r.encProxy); }, 1},
        {"yom_http_encrypt_proxy_param out", [&] { return yom_http_encrypt_proxy_param(&r.proxy, nullptr); }, 1},
        {"yom_http_decrypt_proxy_param", [&] { return yom_http_decrypt_proxy_param(nullptr, &r.proxy); }, 1},
        {"yom_http_decrypt_proxy_param out", [&] { return yom_http_decrypt_proxy_param(&r.encProxy, nullptr); }, 1},
        {"yom_http_encrypt_tls_param", [&] { return yom_http_encrypt_tls_param(nullptr, &r.encTls); }, 1},
        {"yom_http_encrypt_tls_param out", [&] { return yom_http_encrypt_tls_param(&r.tls, nullptr); }, 1},
        {"yom_http_decrypt_tls_param", [&] { return yom_http_decrypt_tls_param(nullptr, &r.tls); }, 1},
        {"yom_http_decrypt_tls_param out", [&] { return yom_http_decrypt_tls_param(&r.encTls, nullptr); }, 1},
        // command service
        {"HttpTransRecvMsgImport", Returns([] { HttpTransRecvMsgImport(nullptr, 10); }), 0},
        {"RecvMsgImport", Returns([] { RecvMsgImport(nullptr, 10); }), 0},
        {"HttpTransSendMsgExport", [] { return HttpTransSendMsgExport(nullptr) ? 1u : 0u; }, 0},
        {"SendMsgExport", [] { return SendMsgExport(nullptr) ? 1u : 0u; }, 0},
        {"HttpTransFreeMsg", Returns([] { HttpTransFreeMsg(nullptr); }), 0},
        {"HttpTransSendCmd", Returns([] { HttpTransSendCmd(nullptr); }), 0},
        {"ProcessRecvMsg", Returns([] { ProcessRecvMsg(nullptr); }), 0},
        {"HttpTransCallCmd", NullPointer([] { return HttpTransCallCmd(nullptr); }), 0},
        {"SyncCmdCall", NullPointer([] { return SyncCmdCall(nullptr); }), 0},
    });
    // Without a service thread this call answers non-zero, as a later test shows, so 0 means that
    // one was running by the end of the table. It is stopped before the engine is.
    EXPECT_EQ(HttpTransServiceShutDown(), 0u);
    // Two starts need two stops here, one for each interface. Both must answer 0 even though the
    // handle made above has not been released.
    EXPECT_EQ(yom_http_forced_uninit(), 0u);
    EXPECT_EQ(HTTPAPI_ForcedUnInit(), 0u);
}

/* ---- unterminated, oversized and huge fields ---- */

TEST(BadInputs, UnterminatedOversizedAndHugeFieldsAreRefused)
{
    yom_test::TempDir stDir;
    Records r(stDir.path());
    ASSERT_EQ(StartEngine(), 0u);
    ASSERT_EQ(yom_http_init(), 0u);
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    uint32_t h = 0;
    // This handle is shared by all rows that take one. Most of them are refused, but the 5000-byte
    // header and the part range are accepted and stay on it, which does no harm because no row
    // sends a request with it.
    ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &h), 0u);
    uint32_t uiOut = 0;
    char acOut[64];
    // Longer than the directory that yom_http_setlog accepts, yet fine as a header value. The same
    // text is thus refused in one row and accepted in another, which shows that header values have
    // no such limit at this size.
    const std::string strLong(5000, 'a');

    // As before the rows run in order, and each one builds its own faulty copy inside its lambda.
    // The captured locals are only borrowed, which is fine because RunTable has finished with them
    // before the test returns.
    RunTable({
        {"HTTPAPI_Init 0 handles", [] { return StartEngine(0); }, 0},  // running: only counted
        {"HTTPAPI_CreateHandle request id without NUL", [&] {
             tagHTTP_S_HANDLE_CONFIG c = PlainConfig();
             // Filling the whole array removes the terminator, so a plain strlen would read on
             // into the next member. The call has to search within the array's size and refuse
             // when no NUL turns up.
             memset(c.acRequestId, 'r', sizeof(c.acRequestId));
             return HTTPAPI_CreateHandle(&c, nullptr, &uiOut);
         }, 3},
        {"HTTPAPI_CreateHandle TLS mode -1", [&] {
             tagHTTP_S_HANDLE_CONFIG c = PlainConfig();
             // Modes have codes of their own: a TLS mode out of range gives 9, and the
             // authentication mode in the next case gives 29. The negative value also catches a
             // check that tests only the upper bound.
             c.enTlsMode = -1;
             return HTTPAPI_CreateHandle(&c, nullptr, &uiOut);
         }, 9},
        {"HTTPAPI_CreateHandle auth mode 5", [&] {
             tagHTTP_S_HANDLE_CONFIG c = PlainConfig();
             c.enAuthMode = 5;
             return HTTPAPI_CreateHandle(&c, nullptr, &uiOut);
         }, 29},
        {"HTTPAPI_CreateHandle DSCP 64", [&] {
             tagHTTP_S_HANDLE_CONFIG c = PlainConfig();
             // DSCP is a six-bit field, so its values run from 0 to 63 and 64 is the first one
             // that does not fit.
             c.uiDscp = 64;
             return HTTPAPI_CreateHandle(&c, nullptr, &uiOut);
         }, 3},
        {"HTTPAPI_CreateHandle empty reverse proxy", [&] {
             tagHTTP_S_HANDLE_CONFIG c = PlainConfig();
             // An empty string is not the same as NULL. PlainConfig leaves this pointer NULL and
             // the handle is created without a reverse proxy, while a present but empty address is
             // refused.
             c.pcReverseProxyIp = "";
             return HTTPAPI_CreateHandle(&c, nullptr, &uiOut);
         }, 3},
        // too large to allocate: refused before the caller's array is read
        {"HTTPAPI_CreateMultiHandle 2^32-1 members", [&] { return HTTPAPI_CreateMultiHandle(0xFFFFFFFFu, &h, nullptr, nullptr, &uiOut); }, 7},
        {"HTTPAPI_SetRequestLine URL with CR LF", [&] {
             // In HTTP/1.1 a CR LF ends the request line, so what follows it would be sent as a
             // header of its own. The URL is refused as a whole instead of being cut or escaped.
             tagHTTP_S_REQUEST_LINE stLine = {"GET", "http://127.0.0.1:1/\r\nX: y"};
             return HTTPAPI_SetRequestLine(h, &stLine);
         }, 3},
        {"HTTPAPI_SetRequestLine method not a token", [&] {
             // A space separates the method from the target in the request line, so a method that
             // contains one would shift everything after it.
             tagHTTP_S_REQUEST_LINE stLine = {"GE T", "http://127.0.0.1:1/"};
             return HTTPAPI_SetRequestLine(h, &stLine);
         }, 3},
        {"HTTPAPI_AddHead name with colon", [&] { return HTTPAPI_AddHead(h, "X:A", "b"); }, 3},
        {"HTTPAPI_AddHead value with LF", [&] { return HTTPAPI_AddHead(h, "X-A", "b\nc"); }, 3},
        {"HTTPAPI_AddHead value of 5000 bytes", [&] { return HTTPAPI_AddHead(h, "X-A", strLong.c_str()); }, 0},
        {"HTTPAPI_SetPartDownloadInfo start after end", [&] { return HTTPAPI_SetPartDownloadInfo(h, 10, 5); }, 0},
        {"HTTPAPI_UploadFilePart part 0", [&] {
             // Part numbers start at 1. The other two values are the same as in the part used
             // elsewhere, so the 0 alone causes the refusal.
             tagHTTP_S_PART_INFO stPart = {0, 4, 4};
             return HTTPAPI_UploadFilePart(h, r.path.c_str(), &stPart, NoProgress, NoRsp);
         }, 3},
        {"HTTPAPI_SetSystemTrustCAsAdapt count 0", [] {
             // A real array with a count of 0 is accepted as nothing to add, whereas a NULL array
             // with a count of 1 is refused with 3 in the pointer test.
             const char* apc[] = {"x"};
             return HTTPAPI_SetSystemTrustCAsAdapt(apc, 0);
         }, 0},
        {"HTTPAPI_setOfflineCipherList of 1024 bytes", [] { return HTTPAPI_setOfflineCipherList(std::string(1024, 'c').c_str()); }, 3},
        {"HTTP_SessionCBDupReverseProxy empty", [&] { return HTTP_SessionCBDupReverseProxy(h, "", 80); }, 3},
        {"HTTP_SessionCBDupProxy host with CR", [&] {
             // The host ends in a CR, which is easy to overlook when it comes from a text file
             // with CR LF line ends. It is refused and not trimmed.
             tagHTTP_S_HANDLE_PROXY stProxy = {"127.0.0.1\r", 3128, 0, nullptr, nullptr};
             return HTTP_SessionCBDupProxy(h, &stProxy);
         }, 3},
        {"http_get_crl_abs_path level 2", Returns([&] { http_get_crl_abs_path(2, 0, acOut, sizeof(acOut)); }), 0},
        {"http_get_crl_abs_path size 0", Returns([&] { http_get_crl_abs_path(0, 0, acOut, 0); }), 0},
        {"yom_http_setlog directory of 5000 bytes", [&] { return yom_http_setlog(1, 1, strLong.c_str()); }, 3},
        {"yom_http_parse_url without scheme", [] {
             std::string a, b, c;
             return yom_http_parse_url("no-scheme", &a, &b, &c);
         }, 0},
        // records
        {"yom_http_syn_send_ex URL without NUL", [&] {
             // Each record case changes a copy of r.syn, which is complete and has a port where
             // nothing listens. If a check were lost, the request would go out and the row would
             // show a transfer code such as 107 in place of 3.
             tagHTTP_S_SYN_REQ_PARAM s = r.syn;
             memset(s.req_param.url, 'u', sizeof(s.req_param.url));
             return yom_http_syn_send_ex(&s, 0);
         }, 3},
        {"yom_http_syn_send_ex method 5", [&] {
             tagHTTP_S_SYN_REQ_PARAM s = r.syn;
             s.req_param.type = 5;
             return yom_http_syn_send_ex(&s, 0);
         }, 3},
        {"yom_http_syn_send_ex header without NUL", [&] {
             tagHTTP_S_SYN_REQ_PARAM s = r.syn;
             tagHTTP_S_HEADER stHead;
             // Name and value both lack a NUL. The header is a local of the lambda and the record
             // only points at it, which is enough because the synchronous call has returned before
             // the local goes away.
             memset(stHead.name, 'n', sizeof(stHead.name));
             memset(stHead.value, 'v', sizeof(stHead.value));
             s.req_param.header = &stHead;
             s.req_param.header_num = 1;
             return yom_http_syn_send_ex(&s, 0);
         }, 3},
        {"yom_http_syn_send_ex header count without headers", [&] {
             tagHTTP_S_SYN_REQ_PARAM s = r.syn;
             s.req_param.header = nullptr;
             s.req_param.header_num = 0xFFFFFFFFu;
             return yom_http_syn_send_ex(&s, 0);
         }, 107},  // no headers to read: the request goes out (nothing listens on port 1)
        {"yom_http_syn_send_ex request id without NUL", [&] {
             tagHTTP_S_SYN_REQ_PARAM s = r.syn;
             // The flag next to this array is set as well, so the case covers a record that asks
             // for its own request id and then supplies one without an end.
             memset(s.req_param.request_id, 'i', sizeof(s.req_param.request_id));
             s.req_param.use_request_id = 1;
             return yom_http_syn_send_ex(&s, 1);
         }, 3},
        {"yom_http_syn_send_ex user without NUL", [&] {
             tagHTTP_S_SYN_REQ_PARAM s = r.syn;
             tagHTTP_S_AUTH_INFO stAuth;
             // The order matters. The fill also overwrites the mode, so the mode is put back to 1
             // afterwards; otherwise its nonsense value could be what gets refused. The TLS case
             // further down restores its mode for the same reason.
             memset(&stAuth, 'x', sizeof(stAuth));
             stAuth.mode = 1;
             s.req_param.auth_info = &stAuth;
             return yom_http_syn_send_ex(&s, 0);
         }, 3},
        {"yom_http_syn_send_ex proxy address without NUL", [&] {
             tagHTTP_S_SYN_REQ_PARAM s = r.syn;
             tagHTTP_S_PROXY_PARAM stProxy;
             memset(&stProxy, 'p', sizeof(stProxy));
             s.req_param.config_param.proxy_param = &stProxy;
             return yom_http_syn_send_ex(&s, 0);
         }, 3},
        {"yom_http_syn_send_ex CA path without NUL", [&] {
             tagHTTP_S_SYN_REQ_PARAM s = r.syn;
             tagHTTP_S_TLS_PARAM stTls;
             memset(&stTls, 'c', sizeof(stTls));
             stTls.tls_mode = 1;
             s.req_param.config_param.tls_param = &stTls;
             return yom_http_syn_send_ex(&s, 0);
         }, 3},
        {"yom_http_upload_file method 3", [&] {
             tagHTTP_S_UPLOAD_PARAM u = r.upload;
             // An upload has its own method field and its own range, separate from the request
             // type used by the synchronous record above.
             u.req_type = 3;
             return yom_http_upload_file(&u, &uiOut);
         }, 3},
        {"yom_http_multi_download 0 parts", [&] {
             tagHTTP_S_MULTI_DOWNLOAD_PARAM m = r.multi;
             // Nothing can be split into no parts. A part size of 0, in the next case, fails in
             // the same way, since 2 parts of 0 bytes cover none of the 20.
             m.part_num = 0;
             return yom_http_multi_download(&m, &uiOut);
         }, 3},
        {"yom_http_multi_download part size 0", [&] {
             tagHTTP_S_MULTI_DOWNLOAD_PARAM m = r.multi;
             m.part_size = 0;
             return yom_http_multi_download(&m, &uiOut);
         }, 3},
        {"yom_http_multi_download reversed range", [&] {
             tagHTTP_S_MULTI_DOWNLOAD_PARAM m = r.multi;
             // The offsets are unsigned, so a length worked out as 10 - 20 + 1 would not be
             // negative but wrap to a huge number. The order has to be compared before the
             // subtraction.
             m.begin_offset = 20;
             m.end_offset = 10;
             return yom_http_multi_download(&m, &uiOut);
         }, 3},
        {"yom_http_multi_download parts that do not cover", [&] {
             tagHTTP_S_MULTI_DOWNLOAD_PARAM m = r.multi;
             // The range 0 to 1000 holds 1001 bytes, but 2 parts of 10 bytes reach only 20.
             // Accepting it would leave a file with most of the range not fetched.
             m.end_offset = 1000;
             return yom_http_multi_download(&m, &uiOut);
         }, 3},
        {"yom_http_multi_download range 0 to 2^64-1", [&] {
             tagHTTP_S_MULTI_DOWNLOAD_PARAM m = r.multi;
             m.part_num = 1;
             // An inclusive range from 0 to 2^64-1 holds 2^64 bytes, one more than 64 bits can
             // count, so end - begin + 1 wraps to 0. One part of 2^64-1 bytes is in truth a byte
             // short, but a check using the wrapped length would find that it covers everything.
             m.part_size = UINT64_MAX;
             m.begin_offset = 0;
             m.end_offset = UINT64_MAX;
             // Cleared first, so that the value found after the call was written by the call and
             // is not left over from an earlier row.
             uiOut = 0;
             uint32_t uiRet = yom_http_multi_download(&m, &uiOut);
             // Folds two checks into one code. The row passes only if the call answers 3 and has
             // also set the output to the invalid handle. If the output were anything else, the
             // result would be 1003, which still shows the code that was returned.
             return uiOut == kInvalid ? uiRet : 1000u + uiRet;
         }, 3},
        {"yom_http_multi_download 2^32-1 parts of a huge range", [&] {
             tagHTTP_S_MULTI_DOWNLOAD_PARAM m = r.multi;
             // Here there are far too many parts and not too few: the offsets 0 to 10 are 11
             // bytes, so 11 parts of one byte would do. The count must be refused before anything
             // is allocated for each part.
             m.part_num = 0xFFFFFFFFu;
             m.part_size = 1;
             m.end_offset = 10;
             return yom_http_multi_download(&m, &uiOut);
         }, 3},
        {"yom_http_get_remote_info time buffer of 0", [&] { return yom_http_get_remote_info(&r.remote, &uiOut, acOut, 0); }, 107},
        // secret records
        {"yom_http_encrypt_proxy_param password without NUL", [&] {
             tagHTTP_S_PROXY_PARAM p = r.proxy;
             // The password is the field to be encrypted, and its length has to be found first.
             // Without a NUL inside the array there is no length, so the call answers 1 and not an
             // encryption of whatever follows.
             memset(p.password, 'w', sizeof(p.password));
             return yom_http_encrypt_proxy_param(&p, &r.encProxy);
         }, 1},
        {"yom_http_decrypt_proxy_param cipher length 0", [&] {
             // The record says how many cipher bytes it holds, so this length has to be checked
             // before it is used. Zero means there is nothing to decrypt, and that is reported as
             // a failure, not as an empty password.
             tagHTTP_S_ENCRYPTED_PROXY_PARAM e = {};
             return yom_http_decrypt_proxy_param(&e, &r.proxy);
         }, 1},
        {"yom_http_decrypt_proxy_param cipher length 301", [&] {
             tagHTTP_S_ENCRYPTED_PROXY_PARAM e = {};
             e.password.uiCipherLen = 301;
             return yom_http_decrypt_proxy_param(&e, &r.proxy);
         }, 1},
        {"yom_http_decrypt_proxy_param cipher length 2^32-1", [&] {
             tagHTTP_S_ENCRYPTED_PROXY_PARAM e = {};
             // The largest length tells a real bounds check from one that first adds something to
             // it: in 32 bits, 2^32-1 plus 1 is 0, which would look small enough.
             e.password.uiCipherLen = 0xFFFFFFFFu;
             return yom_http_decrypt_proxy_param(&e, &r.proxy);
         }, 1},
        {"yom_http_decrypt_tls_param cipher length 2^32-1", [&] {
             tagHTTP_S_ENCRYPTED_TLS_PARAM e = {};
             // The TLS record carries its own encrypted key password, so the same length check is
             // needed again on this path.
             e.client_key_pwd.uiCipherLen = 0xFFFFFFFFu;
             return yom_http_decrypt_tls_param(&e, &r.tls);
         }, 1},
        {"yom_http_encrypt_tls_param key password without NUL", [&] {
             tagHTTP_S_TLS_PARAM t = {};
             memset(t.client_key_pwd, 'k', sizeof(t.client_key_pwd));
             return yom_http_encrypt_tls_param(&t, &r.encTls);
         }, 1},
        // secure files
        {"HTTPAPI_FileFread huge counts", [] {
             char acBuf[4];
             // The product of size and count must not be worked out in 32 bits. There 0xFFFFFFFF
             // times 0xFFFFFFFF wraps to 1, which would seem to fit the four-byte buffer, while
             // the true product is nearly 2^64.
             return HTTPAPI_FileFread(acBuf, 0xFFFFFFFFu, 0xFFFFFFFFu, acBuf);
         }, 1},
        // command service: lengths outside 1..104857599 are refused before the text is read
        {"HttpTransRecvMsgImport length 0", Returns([] {
             char acText[] = "{}";
             HttpTransRecvMsgImport(acText, 0);
         }), 0},
        {"HttpTransRecvMsgImport length of 100 MiB", Returns([] {
             // The text is three bytes with its NUL, so any read guided by the stated length would
             // leave the array. 104857600 is 100 times 1024 times 1024, exactly one above the
             // largest length that is accepted, which pins the limit from outside.
             char acText[] = "{}";
             HttpTransRecvMsgImport(acText, 104857600u);
         }), 0},
        {"HttpTransRecvMsgImport length 2^32-1", Returns([] {
             char acText[] = "{}";
             HttpTransRecvMsgImport(acText, 0xFFFFFFFFu);
         }), 0},
    });
    EXPECT_EQ(yom_http_forced_uninit(), 0u);
    EXPECT_EQ(HTTPAPI_ForcedUnInit(), 0u);
}

/* ---- invalid, busy and released handles ---- */

TEST(BadInputs, InvalidBusyAndReleasedHandlesAnswerTheirCodes)
{
    // The answer is held back for three seconds, and that is the time the whole table of handle
    // calls has. If the request ended earlier, the handle would no longer be busy and the last
    // column would be wrong, so a slow step added to the loop needs a longer delay here.
    yom_test::PyHttpServer stServer(R"({"/slow": {"body": "late", "delay_ms": 3000}})");
    yom_test::TempDir stDir;
    Records r(stDir.path());
    ASSERT_EQ(StartEngine(8), 0u);
    tagHTTP_S_HANDLE_CONFIG stConfig = PlainConfig();
    uint32_t uiReleased = 0, uiBusy = 0;
    ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiReleased), 0u);
    ASSERT_EQ(HTTPAPI_ReleaseHandle(uiReleased), 0u);
    stConfig = PlainConfig();
    ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiBusy), 0u);
    // The handle just released must not be handed out again at once. If it were, the released and
    // busy columns would describe one and the same handle and contradict each other.
    ASSERT_NE(uiBusy, uiReleased);
    // The request line only points at the text, so the string needs a name and a life of its own;
    // a temporary would be gone before the next statement.
    std::string strSlow = stServer.url("/slow");
    tagHTTP_S_REQUEST_LINE stSlow = {"GET", strSlow.c_str()};
    ASSERT_EQ(HTTPAPI_SetRequestLine(uiBusy, &stSlow), 0u);
    ASSERT_EQ(HTTPAPI_ReqAsynSend(uiBusy, NoRsp), 0u);
    // A successful asynchronous send means only that the request was taken. Waiting until the
    // server has seen it makes sure that a transfer is really under way when the busy codes are
    // checked.
    ASSERT_TRUE(yom_test::WaitFor([&] { return !stServer.requests().empty(); }));

    static tagHTTP_S_REQUEST_LINE s_stLine = {"GET", "http://127.0.0.1:1/"};
    static tagHTTP_S_BODY s_stBody = {"abc", 3};
    static tagHTTP_S_PART_INFO s_stPart = {1, 4, 4};
    static tagHTTP_S_HANDLE_PROXY s_stProxy = {"127.0.0.1", 3128, 0, nullptr, nullptr};
    static uint64_t s_ullA, s_ullB;
    const std::string path = r.path;
    // One row is a call with the three codes it gives for three kinds of handle. The handle is a
    // parameter, so the same lambda serves all of them and the only difference between the checks
    // is the handle's state.
    struct HandleCall {
        const char* name;
        std::function<uint32_t(uint32_t)> fn;
        uint32_t outside;   // 9999 and 0xFFFFFFFF
        uint32_t released;  // a handle given back
        uint32_t busy;      // a handle whose request runs
    };
    // The released and busy columns show two families. Many handle interface calls answer 5 for
    // both states, while several engine calls tell them apart with 15 and 6. A busy code of 0
    // means that the call really acts on the running handle. Cancelling would end the request and
    // spoil the rows after it, so the two cancel rows call the library only for the outside
    // handles and just return 0 for the others.
    const HandleCall calls[] = {
        {"HTTPAPI_SetRequestLine", [](uint32_t h) { return HTTPAPI_SetRequestLine(h, &s_stLine); }, 4, 5, 5},
        {"HTTPAPI_AddHead", [](uint32_t h) { return HTTPAPI_AddHead(h, "X-A", "b"); }, 4, 5, 5},
        {"HTTPAPI_SetBody", [](uint32_t h) { return HTTPAPI_SetBody(h, &s_stBody); }, 4, 5, 5},
        {"HTTPAPI_ReqSynSend", [](uint32_t h) { HttpRespData* p = nullptr; return HTTPAPI_ReqSynSend(h, &p, nullptr, 0, nullptr, 0); }, 4, 5, 5},
        {"HTTPAPI_ReqAsynSend", [](uint32_t h) { return HTTPAPI_ReqAsynSend(h, NoRsp); }, 4, 5, 5},
        {"HTTPAPI_DownloadFile", [path](uint32_t h) { return HTTPAPI_DownloadFile(h, path.c_str(), NoProgress, NoRsp); }, 4, 5, 5},
        {"HTTPAPI_UploadFile", [path](uint32_t h) { return HTTPAPI_UploadFile(h, path.c_str(), "file", NoProgress, NoRsp); }, 4, 5, 5},
        {"HTTPAPI_UploadFilePart", [path](uint32_t h) { return HTTPAPI_UploadFilePart(h, path.c_str(), &s_stPart, NoProgress, NoRsp); }, 4, 5, 5},
        {"HTTPAPI_SetFileMode", [](uint32_t h) { return HTTPAPI_SetFileMode(h, "wb"); }, 4, 5, 5},
        {"HTTPAPI_SetPartFileLength", [](uint32_t h) { return HTTPAPI_SetPartFileLength(h, 1); }, 4, 5, 5},
        {"HTTPAPI_SetPartDownloadInfo", [](uint32_t h) { return HTTPAPI_SetPartDownloadInfo(h, 1, 2); }, 4, 5, 5},
        {"HTTPAPI_SetCurlNotRepoint", [](uint32_t h) { return HTTPAPI_SetCurlNotRepoint(h, 1); }, 4, 5, 5},
        {"HTTPAPI_SetStartCurlLog", [](uint32_t h) { return HTTPAPI_SetStartCurlLog(h, 1); }, 4, 5, 5},
        {"HTTPAPI_SetBeUseZymFile", [](uint32_t h) { return HTTPAPI_SetBeUseZymFile(h, 0); }, 4, 5, 5},
        {"HTTPAPI_SetDownloadMode", [](uint32_t h) { return HTTPAPI_SetDownloadMode(h, 0); }, 4, 15, 0},
        {"HTTPAPI_GetFiletransInfo", [](uint32_t h) { return HTTPAPI_GetFiletransInfo(h, &s_ullA, &s_ullB); }, 4, 15, 0},
        {"HTTPAPI_Cancel", [](uint32_t h) { return (h == 0xFFFFFFFFu || h == 9999u) ? HTTPAPI_Cancel(h) : 0u; }, 4, 0, 0},
        {"HTTPAPI_RestoreToReuse", [](uint32_t h) { return HTTPAPI_RestoreToReuse(h); }, 4, 15, 6},
        {"HTTP_SessionCBDupProxy", [](uint32_t h) { return HTTP_SessionCBDupProxy(h, &s_stProxy); }, 4, 15, 6},
        {"HTTP_SessionCBDupReverseProxy", [](uint32_t h) { return HTTP_SessionCBDupReverseProxy(h, "127.0.0.1", 80); }, 4, 15, 6},
        {"HTTP_SessionCBGetFiletransInfo", [](uint32_t h) { return HTTP_SessionCBGetFiletransInfo(h, &s_ullA, &s_ullB); }, 4, 15, 0},
        {"HTTP_SessionCBSetBeUseZymFile", [](uint32_t h) { return HTTP_SessionCBSetBeUseZymFile(h, 0); }, 4, 15, 0},
        {"HTTP_SessionCBSetMultiPart", [](uint32_t h) { return HTTP_SessionCBSetMultiPart(h, "n", "c"); }, 4, 15, 0},
        {"HTTP_SessionCBSetFormOptions", [](uint32_t h) { return HTTP_SessionCBSetFormOptions(h, nullptr, 0); }, 4, 15, 0},
        {"HTTP_SessionCBSetQos", [](uint32_t h) { return HTTP_SessionCBSetQos(h, 1); }, 4, 15, 0},
        {"HTTP_SessionCBRestoreToReuse", [](uint32_t h) { return HTTP_SessionCBRestoreToReuse(h); }, 4, 15, 6},
        {"HTTP_SessionCBDownloadFile", [path](uint32_t h) { return HTTP_SessionCBDownloadFile(h, path.c_str(), NoProgress, NoRsp); }, 4, 6, 6},
        {"HTTP_SessionCBDownloadFileAdapt", [path](uint32_t h) { return HTTP_SessionCBDownloadFileAdapt(h, path.c_str(), NoProgress, NoRsp); }, 4, 6, 6},
        {"HTTP_SessionCBSetBeUseZymFileAdapt", [](uint32_t h) { return HTTP_SessionCBSetBeUseZymFileAdapt(h, 0); }, 4, 15, 0},
        {"yom_http_syn_send_with_handle", [&r](uint32_t h) { return yom_http_syn_send_with_handle(h, &r.syn); }, 4, 5, 5},
        {"yom_http_cancel", [](uint32_t h) { return (h == 0xFFFFFFFFu || h == 9999u) ? yom_http_cancel(h) : 0u; }, 4, 0, 0},
        {"HTTPAPI_ReleaseHandle", [](uint32_t h) { return HTTPAPI_ReleaseHandle(h); }, 4, 0, 0},  // last: releases the busy one too
    };
    for (const HandleCall& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fn(kOutside), c.outside) << c.name << " 9999";
        EXPECT_EQ(c.fn(kInvalid), c.outside) << c.name << " 0xFFFFFFFF";
        EXPECT_EQ(c.fn(uiReleased), c.released) << c.name << " released";
        // The busy handle comes last in each row. This matters in the final row, where the release
        // takes the running request's handle away and nothing may expect it to be busy afterwards.
        EXPECT_EQ(c.fn(uiBusy), c.busy) << c.name << " busy";
    }
    // Multi handles: outside the table and given back.
    uint32_t uiMulti = 0;
    // A new handle is needed as the member, because the loop has ended with both earlier ones
    // released.
    uint32_t uiMember = 0;
    stConfig = PlainConfig();
    ASSERT_EQ(HTTPAPI_CreateHandle(&stConfig, nullptr, &uiMember), 0u);
    ASSERT_EQ(HTTPAPI_CreateMultiHandle(1, &uiMember, nullptr, nullptr, &uiMulti), 0u);
    // Once given back, the multi handle answers 15 to questions about it, but a second release
    // still answers 0. Releasing twice is therefore harmless to a caller, while an index outside
    // the table is refused with 4 even on release.
    ASSERT_EQ(HTTPAPI_ReleaseMultiHandle(uiMulti), 0u);
    uint32_t uiCount = 0;
    uint64_t ullSum = 0;
    RunTable({
        {"HTTPAPI_MultiGetHandle outside", [&] { return HTTPAPI_MultiGetHandle(kOutside, &uiCount, nullptr, nullptr, nullptr); }, 4},
        {"HTTPAPI_MultiGetHandle released", [&] { return HTTPAPI_MultiGetHandle(uiMulti, &uiCount, nullptr, nullptr, nullptr); }, 15},
        {"HTTP_MultiSessionCBGetHandle outside", [&] { return HTTP_MultiSessionCBGetHandle(kInvalid, &uiCount, nullptr, nullptr, nullptr); }, 4},
        {"HTTPAPI_ReleaseMultiHandle outside", [&] { return HTTPAPI_ReleaseMultiHandle(kOutside); }, 4},
        {"HTTPAPI_ReleaseMultiHandle released", [&] { return HTTPAPI_ReleaseMultiHandle(uiMulti); }, 0},
        {"yom_http_multi_transinfo released", [&] { return yom_http_multi_transinfo(uiMulti, &ullSum); }, 15},
        {"yom_http_release_multi_handle outside", [&] { return yom_http_release_multi_handle(kOutside); }, 4},
        {"HTTPAPI_GetTraceInfo outside", [&] {
             HttpTraceInfo stTrace;
             return HTTPAPI_GetTraceInfo(kOutside, &stTrace);
         }, 4},
        {"HTTP_GetSessionCBUserInfo outside", NullPointer([] { return HTTP_GetSessionCBUserInfo(kInvalid); }), 0},
    });
    // A forced stop is used because the slow request may still be waiting for the server even
    // though its handle has been released.
    EXPECT_EQ(HTTPAPI_ForcedUnInit(), 0u);
}

/* ---- the remaining calls at their edges ---- */

TEST(BadInputs, TheRemainingCallsAtTheirEdgesAnswerTheirCodes)
{
    // The first mutex row fills this in and the following ones use it, so those rows depend on
    // their order. The variable is captured by reference, so that each lambda reads the value at
    // the time of its call and not the 0 it has while the table is built.
    HTTP_MUTEX_HANDLE hMutex = 0;
    char** ppcCerts = nullptr;
    uint32_t uiCount = 0;
    const std::string strLong(1024, 'c');
    // The engine is not running during this table: both starts in it, with 501 and with 0 handles,
    // are refused. The service rows form a chain in which stopping without a thread fails,
    // starting works, starting again while running also answers 0, and one stop then succeeds. The
    // row that expects no CA certificates needs a process in which none have been set.
    RunTable({
        // life cycle out of order
        {"HTTPAPI_UnInit before any start", [] { return HTTPAPI_UnInit(); }, 0},
        {"HTTPAPI_ForcedUnInit before any start", [] { return HTTPAPI_ForcedUnInit(); }, 0},
        {"yom_http_uninit before any start", [] { return yom_http_uninit(); }, 0},
        {"HTTPAPI_Init 501 handles", [] { return StartEngine(501); }, 3},
        {"HTTPAPI_Init 0 handles", [] { return StartEngine(0); }, 3},
        {"HttpTransServiceShutDown without a thread", [] { return HttpTransServiceShutDown() != 0 ? 1u : 0u; }, 1},
        {"ServiceShutDown without a thread", [] { return ServiceShutDown() != 0 ? 1u : 0u; }, 1},
        {"HttpTransServiceStartup", [] { return HttpTransServiceStartup(); }, 0},
        {"ServiceStartup while running", [] { return ServiceStartup(); }, 0},
        {"HttpTransServiceShutDown", [] { return HttpTransServiceShutDown(); }, 0},
        {"HttpTrSetRunMode 2^32-1", [] { return HttpTrSetRunMode(0xFFFFFFFFu); }, 200},
        {"SetRunMode 0", [] { return SetRunMode(0); }, 5},
        // process-wide settings
        {"HTTP_MutexCreate", [&] { hMutex = HTTP_MutexCreate(); return hMutex != 0 ? 0u : 1u; }, 0},
        {"HTTP_MutexUnlock of a mutex not held", [&] { return HTTP_MutexUnlock(hMutex); }, 18},
        {"HTTP_MutexLock", [&] { return HTTP_MutexLock(hMutex); }, 0},
        {"HTTP_MutexUnlock", [&] { return HTTP_MutexUnlock(hMutex); }, 0},
        {"HTTP_MutexFree", Returns([&] { HTTP_MutexFree(hMutex); }), 0},
        {"HTTP_GetCACerts of an empty table", [&] { return HTTP_GetCACerts(&ppcCerts, &uiCount); }, 504},
        {"HTTP_SetSystemTrustCAs negative count", [] {
             const char* apc[] = {"x"};
             // A negative count is treated like 0: nothing is taken and the call succeeds. Read as
             // unsigned, -5 would be more than four billion entries from an array that has one.
             return HTTP_SetSystemTrustCAs(apc, -5);
         }, 0},
        {"HTTP_SetSystemVerify 2^32-1", [] { return HTTP_SetSystemVerify(0xFFFFFFFFu); }, 0},
        {"HTTPAPI_SetSystemVerify 0", [] { return HTTPAPI_SetSystemVerify(0); }, 0},
        {"HTTPMGR_setOfflineCipherList of 1024 bytes", [&] { return HTTPMGR_setOfflineCipherList(strLong.c_str()); }, 3},
        {"HTTP_setOfflineCipherListAdapt of 1024 bytes", [&] { return HTTP_setOfflineCipherListAdapt(strLong.c_str()); }, 3},
        {"HTTPAPI_CheckBeUseZymFile", [] { return HTTPAPI_CheckBeUseZymFile(); }, 0},
        {"HTTPAPI_FileFgeterrno", [] { return HTTPAPI_FileFgeterrno(); }, 1},
        {"HTTP_FileFgeterrnoAdapt", [] { return HTTP_FileFgeterrnoAdapt(); }, 1},
        {"yom_http_need_retry 2^32-1", [] { return yom_http_need_retry(0xFFFFFFFFu); }, 0},
        {"yom_http_need_retry 107", [] { return yom_http_need_retry(107); }, 1},
        {"yom_http_get_cipher_string", [] { return yom_http_get_cipher_string("a", "b", "c"); }, 0},
        {"yom_http_download_crl_cert without a TLS record", [] {
             // All members are zero, so the TLS pointer is NULL although the configuration itself
             // is not. The call must check the inner pointer too and answer 1.
             tagHTTP_S_CONFIG_PARAM stConfig = {};
             return yom_http_download_crl_cert(&stConfig, 1);
         }, 1},
        {"yom_http_add_crl_check_url without a host", Returns([] { yom_http_add_crl_check_url("http://"); }), 0},
        {"yom_http_update_config_file_path of 5000 bytes", Returns([&] {
             std::string strDir(5000, 'd');
             // The call returns nothing, so the row shows only that it comes back. Both arguments
             // are the same oversized text, which tests whichever of the two is handled first as
             // well as the second.
             yom_http_update_config_file_path(strDir.c_str(), strDir.c_str());
         }), 0},
        {"http_get_crl_abs_path into a buffer of 1", Returns([] {
             // One byte has room for the terminating NUL and nothing else, the smallest size that
             // is not 0. A call that keeps a byte for the NUL and subtracts it from the size is
             // left with 0 here.
             char ac[1];
             http_get_crl_abs_path(1, 1, ac, sizeof(ac));
         }), 0},
    });
}

/* ---- the command service's texts ---- */

TEST(BadInputs, CommandTextsThatCannotRunAreAnsweredOrDropped)
{
    // Texts the service cannot parse get no answer; parsed requests that
    // cannot run are answered with their "result".
    ASSERT_EQ(yom_http_init(), 0u);
    // The texts fail in different ways: nothing at all, no JSON, JSON that ends too soon, and JSON
    // whose top level is an array or a string and not an object. The last one is well formed, but
    // 1e999 is beyond the largest double, about 1.8e308.
    const char* dropped[] = {"", "not json", "[1,2]", "{\"cmd\":", "\"text\"", "{\"cmd\":1e999}"};
    for (const char* text : dropped) {
        SCOPED_TRACE(text);
        HttpTransSendCmd(text);
        // Set to NULL for each text, because no message is expected and the pointer is used
        // afterwards either way: in the failure text, and in the free call, which accepts NULL.
        char* msg = nullptr;
        bool bGot = HttpTransSendMsgExport(&msg);
        EXPECT_FALSE(bGot) << (msg != nullptr ? msg : "");
        HttpTransFreeMsg(msg);
    }
    // These requests are valid JSON objects with a command and a number, so they get past the
    // parser. They fail later, on empty parameters, on a URL that is a number and not a string,
    // and on a method out of range, and a caller can learn that only from the answer.
    struct {
        const char* text;
        int result;
    } answered[] = {
        {R"({"cmd":7,"sno":1,"param":{}})", 3},
        {R"({"cmd":7,"sno":2,"param":{"req_param":{"url":5,"type":3}}})", 3},
        {R"({"cmd":3,"sno":3,"param":{"req_param":{"url":"http://127.0.0.1:1/","type":9}}})", 3},
    };
    for (const auto& c : answered) {
        SCOPED_TRACE(c.text);
        Json::Value request;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(c.text);
        // The call takes a parsed value, so the text is parsed here first. Stopping on a parse
        // error keeps a typing mistake in the table from looking like a refusal by the service.
        ASSERT_TRUE(Json::parseFromStream(builder, in, &request, &errors));
        // The caller owns the returned text and has to give it back through HttpTransFreeMsg. The
        // stream below makes its own copy, and the last use of the text itself is the failure
        // message of the parse check, so it can be freed right after that.
        char* msg = HttpTransCallCmd(&request);
        ASSERT_NE(msg, nullptr);
        Json::Value answer;
        std::istringstream answerIn(msg);
        EXPECT_TRUE(Json::parseFromStream(builder, answerIn, &answer, &errors)) << msg;
        HttpTransFreeMsg(msg);
        // If the answer had no result, JsonCpp would give a null value here, which reads as 0.
        // That differs from the expected 3, so the row fails with the whole answer printed and
        // does not throw.
        EXPECT_EQ(answer["result"].asInt(), c.result) << answer.toStyledString();
    }
    // A value that is not an object is refused without an answer.
    Json::Value notObject(5);
    // There is no command to look up in a bare number and no number to answer to, so the caller
    // gets NULL. Code that uses this call must be ready for that before it reads or prints the
    // text.
    EXPECT_EQ(HttpTransCallCmd(&notObject), nullptr);
    (void)HttpTransServiceShutDown();
    EXPECT_EQ(yom_http_forced_uninit(), 0u);
}

/* ---- what the dynamic symbol table offers ---- */

TEST(BadInputs, TheTlsSetUpOfABlockIsNotExported)
{
    // Only the handle interface calls it; a caller outside could hand it a
    // block that another thread is transferring with.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "HTTP_SessionCBDupTLS"), nullptr);
    // The counterpart that gives the check above its meaning. If the library were not visible to
    // this lookup at all, both names would come back NULL; finding this one shows that the other
    // is really hidden.
    EXPECT_NE(dlsym(RTLD_DEFAULT, "HTTP_SessionCBDupProxy"), nullptr);
}
