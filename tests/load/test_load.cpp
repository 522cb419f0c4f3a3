// Loading and unloading the library as a host process does: dlopen, use the
// services, stop them, dlclose; again and again.
#include "peers.h"
#include "ws_peers.h"
#include "yom_httptrans.h"
#include "yom_os_adapter.h"
#include "httptrans/yom_websocket.h"
#include "yom_cfg.h"

#include <curl/curl.h>
#include <json/json.h>
#include <dirent.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// libcurl's global set-up and clean-up as the loaded library calls them: these
// definitions in the executable come first in the lookup scope, count the
// call and hand it on to libcurl.
namespace {
// Loads the library at run time, uses it through looked-up symbols, unloads it and checks what
// remains: mappings, threads and the balance of libcurl's global calls. Looked-up symbols are
// valid only while the library is loaded, so rounds that start services stop them before closing
// it. WebSocket callbacks gather their events in one shared record under a mutex, where the test
// thread waits for them. The two counters belong to the whole process; the first test expects them
// to start at 0, and later tests that use them take a starting count.
std::atomic<int> g_curlInits{0};
std::atomic<int> g_curlCleanups{0};
}  // namespace

// Default visibility is needed so that the loaded library's call binds to this definition; if it
// were hidden, the call would go straight to libcurl and the counter would stay at 0.
extern "C" __attribute__((visibility("default"))) CURLcode curl_global_init(long flags)
{
    ++g_curlInits;
    using Fn = CURLcode (*)(long);
    // RTLD_NEXT looks past this executable. An ordinary lookup by name would find this very
    // function and recurse without end.
    auto next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "curl_global_init"));
    // When no further definition is found the caller gets an error code, so a load does not appear
    // to have set up libcurl.
    return next != nullptr ? next(flags) : CURLE_FAILED_INIT;
}

extern "C" __attribute__((visibility("default"))) void curl_global_cleanup(void)
{
    ++g_curlCleanups;
    using Fn = void (*)(void);
    auto next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "curl_global_cleanup"));
    if (next != nullptr) next();
}

namespace {

using namespace yom_test;

// Debian's libcurl pulls in Cyrus SASL (through libldap), which loses its
// global state (about 6 KiB) each time it is unloaded: kept loaded here so
// that the leak check speaks of this library and libcurl only.
const bool g_saslPinned = dlopen("libsasl2.so.2", RTLD_NOW | RTLD_NODELETE) != nullptr;

// A dlclose that returns 0 does not prove that the code is gone, since another reference can keep
// it loaded. The process's own memory map shows whether it really left.
bool libraryMapped()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libyom_httptrans.so") != std::string::npos) return true;
    }
    return false;
}

int threadCount()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            // The directory has one numeric entry for each thread; the test on the dot skips "."
            // and "..".
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

// Threads that are not there any more may take a moment to leave the task
// list after they ended.
bool waitThreadCount(int expected)
{
    // Up to 200 looks 10 ms apart, about two seconds in all, and it returns as soon as the count
    // fits.
    for (int i = 0; i < 200; ++i) {
        // Fewer threads than expected also pass: a thread counted in the baseline may have ended
        // by itself meanwhile.
        if (threadCount() <= expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return threadCount() <= expected;
}

// Owns one dlopen handle. Copying is deleted because two owners would each call dlclose for a
// single load.
class Library {
public:
    // RTLD_NOW resolves functions at load time, so a missing symbol shows up in loaded() and not
    // in the middle of a test. RTLD_LOCAL keeps the library's symbols out of the lookups of later
    // loads.
    Library() : handle_(dlopen(YOM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() { close(); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // Can be called more than once: the handle is cleared after the first call, later calls return
    // 0, and the destructor then has nothing to do. Tests call it themselves to check the return
    // code and to look at the process afterwards.
    int close()
    {
        int rc = 0;
        if (handle_ != nullptr) rc = dlclose(handle_);
        handle_ = nullptr;
        return rc;
    }
    template <typename Fn>
    Fn *get(const char *name) const
    {
        // Gives null for an unknown name. Check loaded() first: with glibc a null handle means
        // RTLD_DEFAULT, so the search would run through the global scope and could find something
        // else. The pointer must not be called after close().
        return reinterpret_cast<Fn *>(dlsym(handle_, name));
    }

private:
    void *handle_;
};

// Takes the function's type from its header declaration and its name as text, so the two cannot
// drift apart. This fits functions exported under their plain C name; the C++ members further down
// need their mangled names.
#define YOM_SYM(lib, name) (lib).get<decltype(name)>(#name)

TEST(LoadTest, EachLoadInitialisesAndCleansUpLibcurlExactlyOnce)
{
    ASSERT_TRUE(g_saslPinned) << dlerror();
    // The library must not be there before the first load; if the executable had pulled it in
    // already, dlopen would only add a reference and the counts would say nothing.
    ASSERT_FALSE(libraryMapped());
    // Compares with the round number itself, so no earlier test in the process may have moved the
    // counters. After the load in round 2, for example, there are 2 set-ups and 1 clean-up; after
    // the close, 2 and 2.
    for (int round = 1; round <= 3; ++round) {
        {
            Library lib;
            ASSERT_TRUE(lib.loaded()) << dlerror();
            EXPECT_EQ(round, g_curlInits.load());
            EXPECT_EQ(round - 1, g_curlCleanups.load());
            ASSERT_EQ(0, lib.close());
        }
        EXPECT_EQ(round, g_curlInits.load());
        EXPECT_EQ(round, g_curlCleanups.load());
        EXPECT_FALSE(libraryMapped()) << "round " << round;
    }
}

TEST(LoadTest, LoadingStartsNoThreadAndUnloadingLeavesNone)
{
    const int before = threadCount();
    Library lib;
    ASSERT_TRUE(lib.loaded()) << dlerror();
    // No waiting here: a thread started during the load would already be in the list when dlopen
    // returns.
    EXPECT_EQ(before, threadCount());
    ASSERT_EQ(0, lib.close());
    EXPECT_TRUE(waitThreadCount(before));
    EXPECT_FALSE(libraryMapped());
}

// One synchronous GET through a freshly loaded library.
uint32_t syncGet(const Library &lib, const std::string &url, uint32_t *status, std::string *body)
{
    auto synSend = YOM_SYM(lib, yom_http_syn_send_ex);
    // A missing entry gives a value other than 0, so the caller's check for success fails.
    if (synSend == nullptr) return 0xFFFF;
    tagHTTP_S_SYN_REQ_PARAM syn;
    // Everything not set below stays zero, including the output pointers that are tested after the
    // call.
    std::memset(&syn, 0, sizeof syn);
    // One byte less than the array is copied, so the zero from memset always ends the string; a
    // longer URL would be cut.
    std::strncpy(syn.req_param.url, url.c_str(), sizeof syn.req_param.url - 1);
    syn.req_param.type = YOM_HTTP_REQ_GET;
    syn.req_param.config_param.tcp_timeout = 5;
    syn.req_param.config_param.req_timeout = 10;
    const uint32_t ret = synSend(&syn, 0);
    *status = syn.resp_code;
    // The text is copied out before the buffer is released. Without a body the caller's string
    // stays as it was.
    if (syn.recv_body != nullptr) body->assign(syn.recv_body);
    // The buffers come back in the caller's hands and are released with the library's memory call,
    // not with free().
    KWOS_MemFreeSetNullD(reinterpret_cast<void **>(&syn.recv_body), __LINE__, __FILE__);
    KWOS_MemFreeSetNullD(reinterpret_cast<void **>(&syn.out_header), __LINE__, __FILE__);
    return ret;
}

// A command 7 (synchronous send) through the command service's call entry.
std::string serviceGet(const Library &lib, const std::string &url)
{
    auto call = YOM_SYM(lib, HttpTransCallCmd);
    auto freeMsg = YOM_SYM(lib, HttpTransFreeMsg);
    if (call == nullptr || freeMsg == nullptr) return "";
    Json::Value req;
    req["cmd"] = 7;
    req["sno"] = 1;
    req["description"] = "load test";
    req["param"]["req_param"]["url"] = url;
    req["param"]["req_param"]["type"] = YOM_HTTP_REQ_GET;
    // The request goes in as the address of a Json::Value behind another pointer type, not as
    // text, so both sides have to agree on the layout of that class.
    char *answer = call(reinterpret_cast<HttpTransJsonValue *>(&req));
    // Copied before freeMsg takes the buffer back; no answer at all becomes an empty string, which
    // later fails to parse.
    std::string text = answer != nullptr ? answer : "";
    if (answer != nullptr) freeMsg(answer);
    return text;
}

TEST(LoadTest, RepeatedLoadsWithTheServicesStartedAndStoppedLeaveNothingBehind)
{
    PyHttpServer server(R"({"/hello": {"status": 200, "body": "hello"}})");
    // Counted once the server is up, so that any thread it needs in this process belongs to the
    // baseline.
    const int before = threadCount();
    const int initsBefore = g_curlInits.load();
    for (int round = 0; round < 4; ++round) {
        Library lib;
        ASSERT_TRUE(lib.loaded()) << dlerror();
        auto init = YOM_SYM(lib, yom_http_init);
        auto uninit = YOM_SYM(lib, yom_http_uninit);
        auto startup = YOM_SYM(lib, HttpTransServiceStartup);
        auto shutdown = YOM_SYM(lib, HttpTransServiceShutDown);
        ASSERT_NE(nullptr, init);
        ASSERT_NE(nullptr, uninit);
        ASSERT_NE(nullptr, startup);
        ASSERT_NE(nullptr, shutdown);

        // The engine is set up before the command service and taken down after it, so the service
        // never runs without the engine.
        ASSERT_EQ(0u, init());
        uint32_t status = 0;
        std::string body;
        EXPECT_EQ(0u, syncGet(lib, server.url("/hello"), &status, &body));
        EXPECT_EQ(200u, status);
        EXPECT_EQ("hello", body);

        ASSERT_EQ(0u, startup());
        const std::string answer = serviceGet(lib, server.url("/hello"));
        Json::Value parsed;
        std::string errs;
        std::istringstream in(answer);
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &parsed, &errs)) << answer;
        // The default of -1 makes an answer without a result fail here and not pass as 0.
        EXPECT_EQ(0, parsed.get("result", -1).asInt()) << answer;
        EXPECT_EQ(0u, shutdown());
        EXPECT_EQ(0u, uninit());

        // From here on the function pointers fetched above point into unmapped code; only the
        // process itself is looked at.
        ASSERT_EQ(0, lib.close());
        EXPECT_FALSE(libraryMapped()) << "round " << round;
        EXPECT_TRUE(waitThreadCount(before)) << "round " << round << ": " << threadCount() << " threads";
    }
    // Four rounds, one set-up each: starting the engine and the service must not add further
    // calls.
    EXPECT_EQ(initsBefore + 4, g_curlInits.load());
    EXPECT_EQ(g_curlInits.load(), g_curlCleanups.load());
}


// ---- WebSocket links through the facade of a freshly loaded library ----

// What the link callbacks saw, shared by every link of a test.
struct LinkEvents {
    // Guards the three containers below, which callbacks fill and the test thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::set<uint32_t> established;
    std::vector<std::pair<uint32_t, std::string>> received;
    std::vector<std::pair<uint32_t, uint32_t>> closed;

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        established.clear();
        received.clear();
        closed.clear();
    }
    template <typename Pred>
    bool waitFor(Pred pred, int timeoutMs = 30000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tried before the first wait, so events that came earlier are not
        // missed. It runs with the mutex held and must not lock it again. On time-out the result
        // is whatever the predicate says then.
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(*this); });
    }
};
// Global because the callbacks get no user pointer through which a test could pass its own record.
LinkEvents g_links;

void OnEstablished(const tagWS_BASIC_INFO *info)
{
    std::lock_guard<std::mutex> lock(g_links.mutex);
    g_links.established.insert(info->uiLinkId);
    g_links.changed.notify_all();
}

void OnRecv(const tagWS_BASIC_INFO *info, const char *msg)
{
    std::lock_guard<std::mutex> lock(g_links.mutex);
    // The text is copied into a string, so nothing depends on how long msg lives; a null message
    // is recorded as empty.
    g_links.received.emplace_back(info->uiLinkId, msg != nullptr ? msg : "");
    g_links.changed.notify_all();
}

void OnClose(const tagWS_BASIC_INFO *info, uint32_t reason, const char *)
{
    std::lock_guard<std::mutex> lock(g_links.mutex);
    g_links.closed.emplace_back(info->uiLinkId, reason);
    g_links.changed.notify_all();
}

// The facade's methods as the loaded library exports them; a member
// function is called with its object as the first argument.
struct Facade {
    using Ctor = void (*)(WebsocketAdaptCompatibility *);
    using Init = uint32_t (*)(WebsocketAdaptCompatibility *, tagWs_Type);
    using Startup = uint32_t (*)(WebsocketAdaptCompatibility *, const tagWS_CREATE_INFO *, uint32_t *);
    using Send = void (*)(WebsocketAdaptCompatibility *, const YomWsMsgString &, uint32_t, tagWs_Type);
    using Shutdown = uint32_t (*)(WebsocketAdaptCompatibility *, tagWs_Type, uint32_t, uint32_t);
    using Uninit = void (*)(WebsocketAdaptCompatibility *, tagWs_Type);
    using SetInt = int32_t (*)(uint32_t, int32_t);
    using SetRecord = int32_t (*)(uint32_t, const void *, uint32_t);
    using Period = void (*)(unsigned int);
    using LogConfig = int (*)(const char *, const char *, uint32_t, uint32_t);
    using SetProxy = void (*)(WebsocketAdaptCompatibility *, const tagHTTP_S_PROXY_PARAM *, unsigned int, char *,
                              tagWs_Type);

    Ctor ctor = nullptr;
    Ctor dtor = nullptr;
    Init init = nullptr;
    Startup startup = nullptr;
    Send send = nullptr;
    Shutdown shutdown = nullptr;
    Uninit uninit = nullptr;
    SetInt setInt = nullptr;
    SetRecord setRecord = nullptr;
    Period periodNew = nullptr;
    Period periodOld = nullptr;
    LogConfig logConfig = nullptr;
    SetProxy setProxy = nullptr;

    explicit Facade(const Library &lib)
    {
        ctor = lib.get<void(WebsocketAdaptCompatibility *)>("_ZN27WebsocketAdaptCompatibilityC1Ev");
        dtor = lib.get<void(WebsocketAdaptCompatibility *)>("_ZN27WebsocketAdaptCompatibilityD1Ev");
        init = lib.get<uint32_t(WebsocketAdaptCompatibility *, tagWs_Type)>(
            "_ZN27WebsocketAdaptCompatibility18yom_websocket_initE10tagWs_Type");
        startup = lib.get<uint32_t(WebsocketAdaptCompatibility *, const tagWS_CREATE_INFO *, uint32_t *)>(
            "_ZN27WebsocketAdaptCompatibility21yom_websocket_startupEPK17tagWS_CREATE_INFOPj");
        send = lib.get<void(WebsocketAdaptCompatibility *, const YomWsMsgString &, uint32_t, tagWs_Type)>(
            "_ZN27WebsocketAdaptCompatibility22yom_websocket_send_msgERKNSt7__cxx1112basic_stringIcSt11char_"
            "traitsIcEN4Json15SecureAllocatorIcEEEEj10tagWs_Type");
        shutdown = lib.get<uint32_t(WebsocketAdaptCompatibility *, tagWs_Type, uint32_t, uint32_t)>(
            "_ZN27WebsocketAdaptCompatibility22yom_websocket_shutdownE10tagWs_Typejj");
        uninit = lib.get<void(WebsocketAdaptCompatibility *, tagWs_Type)>(
            "_ZN27WebsocketAdaptCompatibility20yom_websocket_uninitE10tagWs_Type");
        // The settings and log services the library was loaded with.
        setInt = lib.get<int32_t(uint32_t, int32_t)>("YomSetGlobalInt32Cfg");
        setRecord = lib.get<int32_t(uint32_t, const void *, uint32_t)>("YomSetGlobalCfg");
        periodNew = lib.get<void(unsigned int)>("_ZN14WebsocketAdapt33yom_start_lws_service_block_timerEj");
        periodOld = lib.get<void(unsigned int)>("_ZN17WebsocketAdaptOld33yom_start_lws_service_block_timerEj");
        logConfig = lib.get<int(const char *, const char *, uint32_t, uint32_t)>("UpdateLogConfig");
        setProxy = lib.get<void(WebsocketAdaptCompatibility *, const tagHTTP_S_PROXY_PARAM *, unsigned int, char *,
                                tagWs_Type)>(
            "_ZN27WebsocketAdaptCompatibility29yom_websocket_set_create_infoEPK21tagHTTP_S_PROXY_PARAMjPc10tagWs_Type");
    }
    bool complete() const
    {
        return ctor != nullptr && dtor != nullptr && init != nullptr && startup != nullptr && send != nullptr &&
               shutdown != nullptr && uninit != nullptr && setInt != nullptr && setRecord != nullptr &&
               periodNew != nullptr && periodOld != nullptr && logConfig != nullptr && setProxy != nullptr;
    }
};

tagWS_CREATE_INFO LinkInfo(const WsServer &server, tagWs_Type type)
{
    tagWS_CREATE_INFO info;
    // Leaves unset members at zero and ends each string, since the copies below stop one byte
    // before the end of their arrays.
    std::memset(&info, 0, sizeof info);
    info.uiPort = static_cast<uint32_t>(server.port());
    std::strncpy(info.acServer, "localhost", sizeof info.acServer - 1);
    std::strncpy(info.acPath, "/load", sizeof info.acPath - 1);
    std::strncpy(info.acToken, "load-token", sizeof info.acToken - 1);
    std::strncpy(info.acUserAgent, "yom-load-test", sizeof info.acUserAgent - 1);
    std::strncpy(info.acDeviceId, "device", sizeof info.acDeviceId - 1);
    info.wssType = type;
    info.onRecv = OnRecv;
    info.onClose = OnClose;
    info.onEstablished = OnEstablished;
    return info;
}

// The CA files of the test PKI in a directory of their own, as setting 53
// takes them.
std::string CaDir(const TempDir &dir)
{
    const std::string ca = dir.file("ca");
    writeFile(ca + "/root.pem", readFile(Pki::get().rootCa()));
    writeFile(ca + "/intermediate.pem", readFile(Pki::get().intermediateCa()));
    return ca;
}

// Both types through one facade object with setting 143 at `choice`: the
// proxy when one is given, init, one link each, one message echoed on each,
// shutdown, uninit.
void RunBothTypes(const Facade &f, WebsocketAdaptCompatibility *facade, const WsServer &server, int32_t choice,
                  const std::function<void()> &whileOpen = nullptr, const tagHTTP_S_PROXY_PARAM *proxy = nullptr)
{
    ASSERT_EQ(0, f.setInt(CFG_ID_ENABLE_WSS_INDEPENDENT_THREAD, choice));
    g_links.clear();
    const tagWs_Type types[] = {static_cast<tagWs_Type>(0), static_cast<tagWs_Type>(1)};
    uint32_t ids[2] = {0, 0};
    for (int t = 0; t < 2; ++t) {
        if (proxy != nullptr) f.setProxy(facade, proxy, 0, nullptr, types[t]);
        ASSERT_EQ(0u, f.init(facade, types[t])) << "type " << t << ", setting 143 = " << choice;
    }
    EXPECT_EQ(choice != 0 ? 1u : 2u, facade->m_useNewWssAdapt);
    for (int t = 0; t < 2; ++t) {
        tagWS_CREATE_INFO info = LinkInfo(server, types[t]);
        ASSERT_EQ(0u, f.startup(facade, &info, &ids[t])) << "type " << t;
    }
    ASSERT_TRUE(g_links.waitFor([&](LinkEvents &e) { return e.established.count(ids[0]) && e.established.count(ids[1]); }))
        << "links " << ids[0] << " and " << ids[1] << " not established, setting 143 = " << choice;
    for (int t = 0; t < 2; ++t) {
        f.send(facade, YomWsMsgString("echo " + std::to_string(t)), ids[t], types[t]);
    }
    EXPECT_TRUE(g_links.waitFor([&](LinkEvents &e) { return e.received.size() >= 2; }));
    {
        std::lock_guard<std::mutex> lock(g_links.mutex);
        std::set<std::pair<uint32_t, std::string>> got(g_links.received.begin(), g_links.received.end());
        EXPECT_EQ((std::set<std::pair<uint32_t, std::string>>{{ids[0], "echo 0"}, {ids[1], "echo 1"}}), got);
    }
    if (whileOpen) whileOpen();
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(0u, f.shutdown(facade, types[t], ids[t], 0)) << "type " << t;
    }
    for (int t = 0; t < 2; ++t) {
        f.uninit(facade, types[t]);
    }
}

// One round: the HTTP engine, the command service and both types of both
// adapters started, used and stopped on a freshly loaded library.
void RunEverything(const Library &lib, const PyHttpServer &http, const WsServer &ws, const std::string &caDir,
                   const std::function<void(const Facade &)> &beforeInit = nullptr,
                   const std::function<void()> &whileOpen = nullptr, const tagHTTP_S_PROXY_PARAM *proxy = nullptr)
{
    auto init = YOM_SYM(lib, yom_http_init);
    auto uninit = YOM_SYM(lib, yom_http_uninit);
    auto startup = YOM_SYM(lib, HttpTransServiceStartup);
    auto shutdown = YOM_SYM(lib, HttpTransServiceShutDown);
    ASSERT_TRUE(init != nullptr && uninit != nullptr && startup != nullptr && shutdown != nullptr);
    Facade f(lib);
    ASSERT_TRUE(f.complete()) << dlerror();

    ASSERT_EQ(0u, init());
    ASSERT_EQ(0u, startup());
    uint32_t status = 0;
    std::string body;
    EXPECT_EQ(0u, syncGet(lib, http.url("/hello"), &status, &body));
    EXPECT_EQ(200u, status);
    EXPECT_NE(std::string::npos, serviceGet(lib, http.url("/hello")).find("\"result\""));

    tagWS_TLS_INFO tls;
    std::memset(&tls, 0, sizeof tls);
    std::strncpy(tls.caPath, caDir.c_str(), sizeof tls.caPath - 1);
    tls.IsVerify = 1;
    ASSERT_EQ(0, f.setRecord(CFG_ID_WS_TLS_INFO, &tls, sizeof tls));
    if (beforeInit) beforeInit(f);

    alignas(WebsocketAdaptCompatibility) unsigned char storage[sizeof(WebsocketAdaptCompatibility)];
    auto *facade = reinterpret_cast<WebsocketAdaptCompatibility *>(storage);
    f.ctor(facade);
    RunBothTypes(f, facade, ws, 1, whileOpen, proxy);
    RunBothTypes(f, facade, ws, 0, whileOpen, proxy);
    f.dtor(facade);

    EXPECT_EQ(0u, shutdown());
    EXPECT_EQ(0u, uninit());
}

TEST(LoadTest, RepeatedLoadsWithWebSocketLinksOfBothAdaptersLeaveNothingBehind)
{
    ASSERT_TRUE(g_saslPinned) << dlerror();
    PyHttpServer http(R"({"/hello": {"status": 200, "body": "hello"}})");
    WsServer ws;
    TempDir dir("yomload");
    const std::string caDir = CaDir(dir);
    const int before = threadCount();
    const int initsBefore = g_curlInits.load();
    for (int round = 0; round < 3; ++round) {
        {
            Library lib;
            ASSERT_TRUE(lib.loaded()) << dlerror();
            RunEverything(lib, http, ws, caDir);
            ASSERT_EQ(0, lib.close());
        }
        EXPECT_FALSE(libraryMapped()) << "round " << round;
        EXPECT_TRUE(waitThreadCount(before)) << "round " << round << ": " << threadCount() << " threads";
        // One more set-up for each round, although the HTTP engine, the command service and both
        // adapters were used: after round 0 the count is initsBefore + 1.
        EXPECT_EQ(initsBefore + round + 1, g_curlInits.load());
        EXPECT_EQ(g_curlInits.load(), g_curlCleanups.load());
    }
}

// The same with a proxy in the connect-routine form (an address, no user):
// every link passes an NTLM proxy through the library's loopback relay, whose
// threads and socket are gone before each unload.
TEST(LoadTest, RepeatedLoadsWithWebSocketLinksThroughTheRelayLeaveNothingBehind)
{
    ASSERT_TRUE(g_saslPinned) << dlerror();
    PyHttpServer http(R"({"/hello": {"status": 200, "body": "hello"}})");
    WsServer ws;
    NtlmProxy ntlm;
    TempDir dir("yomload");
    const std::string caDir = CaDir(dir);
    tagHTTP_S_PROXY_PARAM proxy;
    std::memset(&proxy, 0, sizeof proxy);
    std::strncpy(proxy.ip, "127.0.0.1", sizeof proxy.ip - 1);
    proxy.port = static_cast<uint32_t>(ntlm.port());
    const int before = threadCount();
    for (int round = 0; round < 2; ++round) {
        {
            Library lib;
            ASSERT_TRUE(lib.loaded()) << dlerror();
            RunEverything(lib, http, ws, caDir, nullptr, nullptr, &proxy);
            ASSERT_EQ(0, lib.close());
        }
        EXPECT_FALSE(libraryMapped()) << "round " << round;
        EXPECT_TRUE(waitThreadCount(before)) << "round " << round << ": " << threadCount() << " threads";
        // Two types on two adapters: each link's CONNECT takes two requests.
        EXPECT_EQ(static_cast<size_t>(8 * (round + 1)), ntlm.requests().size()) << "round " << round;
    }
}

bool Mapped(const std::string &name)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(name) != std::string::npos) return true;
    }
    return false;
}

// The block timer of the service loops feeds the watchdog, whose checker
// thread runs for the rest of the process: the code it runs must stay mapped
// after the library is unloaded, and loading again must not start a second.
TEST(LoadTest, WatchdogThreadStartedByTheBlockTimerNeverRunsUnmappedCode)
{
    ASSERT_TRUE(g_saslPinned) << dlerror();
    PyHttpServer http(R"({"/hello": {"status": 200, "body": "hello"}})");
    WsServer ws;
    TempDir dir("yomload");
    const std::string caDir = CaDir(dir);
    const int before = threadCount();
    // Thread count after round 0, which may include a watchdog thread that stays; round 1 is
    // measured against it.
    int afterFirst = -1;
    for (int round = 0; round < 2; ++round) {
        {
            Library lib;
            ASSERT_TRUE(lib.loaded()) << dlerror();
            // The log service may outlive the library: a file of its own
            // for each round.
            const std::string logFile = dir.file("yom" + std::to_string(round) + ".log");
            bool fired = false;
            // The shortest period the timers take: each loop's timer fires at
            // least once while the links are open.
            auto shortTimers = [&](const Facade &f) {
                f.logConfig("support", logFile.c_str(), 1, 3);
                f.periodNew(10000);
                f.periodOld(10000);
            };
            auto untilFired = [&] {
                // This is called once for each adapter setting, but the wait is needed only the
                // first time in a round.
                if (fired) return;
                fired = true;
                // Looks at the log every 100 ms for up to 60 seconds, with the links held open
                // meanwhile so that the service loops keep running.
                for (int i = 0; i < 600 && readFile(logFile).find("in m_blockTs") == std::string::npos; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                EXPECT_NE(std::string::npos, readFile(logFile).find("in m_blockTs")) << "the block timer never fired";
            };
            RunEverything(lib, http, ws, caDir, shortTimers, untilFired);
            ASSERT_EQ(0, lib.close());
        }
        EXPECT_FALSE(libraryMapped()) << "round " << round;
        if (round == 0) {
            // The result is ignored on purpose: a remaining thread is allowed here, and the call
            // only gives the others up to two seconds to leave.
            waitThreadCount(before);
            afterFirst = threadCount();
        } else {
            // A watchdog started again by the second load would make the count one higher than
            // after round 0.
            EXPECT_TRUE(waitThreadCount(afterFirst)) << threadCount() << " threads, " << afterFirst << " after round 0";
        }
        // Only a thread that really stayed needs its code. In that case the common library has to
        // be mapped still, although the main library is gone.
        if (threadCount() > before) {
            EXPECT_TRUE(Mapped("libyom_commonlib.so"))
                << "a thread of the watchdog outlives its unloaded code, round " << round;
        }
    }
}

// libwebsockets outlives the library here, as it does in a host that uses it
// itself: after the last uninit and the unload, its log calls go to its own
// sink, not into unmapped code of ours.
TEST(LoadTest, LibwebsocketsLogsToItsOwnSinkAfterTheLibraryIsUnloaded)
{
    ASSERT_TRUE(g_saslPinned) << dlerror();
    // This reference keeps libwebsockets, with its global log level and sink, in memory across the
    // rounds; otherwise it could leave together with the library and its state would start afresh.
    void *lws = dlopen("libwebsockets.so.17", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lws) << dlerror();
    constexpr int kLwsLogErr = 1;  // LLL_ERR
    using SetLevel = void (*)(int, void (*)(int, const char *));
    using Log = void (*)(int, const char *, ...);
    auto setLevel = reinterpret_cast<SetLevel>(dlsym(lws, "lws_set_log_level"));
    auto log = reinterpret_cast<Log>(dlsym(lws, "_lws_log"));
    ASSERT_TRUE(setLevel != nullptr && log != nullptr);

    PyHttpServer http(R"({"/hello": {"status": 200, "body": "hello"}})");
    WsServer ws;
    TempDir dir("yomload");
    const std::string caDir = CaDir(dir);
    for (int round = 0; round < 2; ++round) {
        Library lib;
        ASSERT_TRUE(lib.loaded()) << dlerror();
        RunEverything(lib, http, ws, caDir);
        ASSERT_EQ(0, lib.close());
        // Fatal, because with the library still mapped the log call below would prove nothing: a
        // leftover sink would still be callable.
        ASSERT_FALSE(libraryMapped());
        // Errors on, sink unchanged: a sink of ours left registered would be
        // called here and crash the test.
        setLevel(kLwsLogErr, nullptr);
        log(kLwsLogErr, "load test: libwebsockets' own sink after unload %d\n", round);
    }
    dlclose(lws);
}

}  // namespace
