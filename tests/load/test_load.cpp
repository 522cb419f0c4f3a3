// Loading and unloading the library as a host process does: dlopen, use the
// services, stop them, dlclose; again and again.
#include "peers.h"
#include "yom_httptrans.h"
#include "yom_os_adapter.h"

#include <curl/curl.h>
#include <json/json.h>
#include <dirent.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

// libcurl's global set-up and clean-up as the loaded library calls them: these
// definitions in the executable come first in the lookup scope, count the
// call and hand it on to libcurl.
namespace {
std::atomic<int> g_curlInits{0};
std::atomic<int> g_curlCleanups{0};
}  // namespace

extern "C" __attribute__((visibility("default"))) CURLcode curl_global_init(long flags)
{
    ++g_curlInits;
    using Fn = CURLcode (*)(long);
    auto next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "curl_global_init"));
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
    for (int i = 0; i < 200; ++i) {
        if (threadCount() <= expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return threadCount() <= expected;
}

class Library {
public:
    Library() : handle_(dlopen(YOM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() { close(); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    bool loaded() const { return handle_ != nullptr; }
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
        return reinterpret_cast<Fn *>(dlsym(handle_, name));
    }

private:
    void *handle_;
};

#define YOM_SYM(lib, name) (lib).get<decltype(name)>(#name)

TEST(LoadTest, EachLoadInitialisesAndCleansUpLibcurlExactlyOnce)
{
    ASSERT_TRUE(g_saslPinned) << dlerror();
    ASSERT_FALSE(libraryMapped());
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
    EXPECT_EQ(before, threadCount());
    ASSERT_EQ(0, lib.close());
    EXPECT_TRUE(waitThreadCount(before));
    EXPECT_FALSE(libraryMapped());
}

// One synchronous GET through a freshly loaded library.
uint32_t syncGet(const Library &lib, const std::string &url, uint32_t *status, std::string *body)
{
    auto synSend = YOM_SYM(lib, yom_http_syn_send_ex);
    if (synSend == nullptr) return 0xFFFF;
    tagHTTP_S_SYN_REQ_PARAM syn;
    std::memset(&syn, 0, sizeof syn);
    std::strncpy(syn.req_param.url, url.c_str(), sizeof syn.req_param.url - 1);
    syn.req_param.type = YOM_HTTP_REQ_GET;
    syn.req_param.config_param.tcp_timeout = 5;
    syn.req_param.config_param.req_timeout = 10;
    const uint32_t ret = synSend(&syn, 0);
    *status = syn.resp_code;
    if (syn.recv_body != nullptr) body->assign(syn.recv_body);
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
    char *answer = call(reinterpret_cast<HttpTransJsonValue *>(&req));
    std::string text = answer != nullptr ? answer : "";
    if (answer != nullptr) freeMsg(answer);
    return text;
}

TEST(LoadTest, RepeatedLoadsWithTheServicesStartedAndStoppedLeaveNothingBehind)
{
    PyHttpServer server(R"({"/hello": {"status": 200, "body": "hello"}})");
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
        EXPECT_EQ(0, parsed.get("result", -1).asInt()) << answer;
        EXPECT_EQ(0u, shutdown());
        EXPECT_EQ(0u, uninit());

        ASSERT_EQ(0, lib.close());
        EXPECT_FALSE(libraryMapped()) << "round " << round;
        EXPECT_TRUE(waitThreadCount(before)) << "round " << round << ": " << threadCount() << " threads";
    }
    EXPECT_EQ(initsBefore + 4, g_curlInits.load());
    EXPECT_EQ(g_curlInits.load(), g_curlCleanups.load());
}

}  // namespace
