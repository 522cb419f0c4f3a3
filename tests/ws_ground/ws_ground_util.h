// Helpers of the WebSocket ground tests: a private log file, the threads of
// this process by name, polling, proxy records, and running code on a
// service thread.
#pragma once

#include "yom_cfg.h"
#include "yom_commonlib.h"

#include "httptrans/yom_http_types.h"

#include <gtest/gtest.h>

#include <iostream>
#include <libwebsockets.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "callback_recorder.h"
#include "peers.h"

namespace ws_ground {

// Names of this process's threads (/proc/self/task/*/comm).
inline std::vector<std::string> ThreadNames()
{
    std::vector<std::string> names;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return names;
    }
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

inline int ThreadCount(const std::string &name)
{
    int count = 0;
    for (const std::string &n : ThreadNames()) {
        count += n == name ? 1 : 0;
    }
    return count;
}

using yom_test::WaitFor;

// Lines the caller's log function of an adapter received.
inline yom_test::CallRecorder<std::string> &SdkLines()
{
    static yom_test::CallRecorder<std::string> lines;
    return lines;
}
inline void RecordSdkLine(const char *line)
{
    SdkLines().Add(line);
}
inline std::vector<std::string> SdkLineList()
{
    std::vector<std::string> out;
    for (size_t i = 0; i < SdkLines().Count(); ++i) {
        out.push_back(SdkLines().At(i));
    }
    return out;
}

// A proxy record (unset fields empty).
inline tagHTTP_S_PROXY_PARAM Proxy(const std::string &ip, uint32_t port, const std::string &user = "",
                                   const std::string &password = "")
{
    tagHTTP_S_PROXY_PARAM p;
    memset(&p, 0, sizeof(p));
    strncpy(p.ip, ip.c_str(), sizeof(p.ip) - 1);
    p.port = port;
    strncpy(p.username, user.c_str(), sizeof(p.username) - 1);
    strncpy(p.password, password.c_str(), sizeof(p.password) - 1);
    return p;
}

// Thread names of the service threads (15 bytes at most) and the timers.
constexpr const char *kPvxThread = "websocketWSS_PV";
constexpr const char *kCtrlThread = "websocketWSS_CT";
constexpr const char *kTimerThread = "StartLwsService";

// Every test gets its own log file and clean WebSocket settings.
class WsGroundTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_.reset(new yom_test::TempDir("yomwsg"));
        path_ = dir_->file("support.txt");
        ASSERT_EQ(0, UpdateLogConfig("support", path_.c_str(), 3, YOM_LOG_TRACE));
        for (uint32_t id : {CFG_ID_WS_TLS_INFO, CFG_ID_IGNORE_REVOCATION, CFG_ID_PROXY_AUTH_MODE, CFG_ID_WSS_TIMEOUT}) {
            YomClearGlobalCfg(id);
        }
    }
    void TearDown() override
    {
        if (getenv("YOM_WS_DUMP_LOG") != nullptr && (HasFailure() || getenv("YOM_WS_DUMP_LOG")[0] == '2')) {
            std::cerr << Log();
        }
        UpdateLogConfig("support", "", 1, YOM_LOG_TRACE);
    }

    std::string Log() const { return yom_test::readFile(path_); }
    bool LogHas(const std::string &text) const { return Log().find(text) != std::string::npos; }
    size_t LogCount(const std::string &text) const
    {
        std::string log = Log();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    }
    bool WaitLog(const std::string &text, int ms = 5000) const
    {
        return WaitFor([&] { return LogHas(text); }, ms);
    }
    const yom_test::TempDir &Dir() const { return *dir_; }

private:
    std::unique_ptr<yom_test::TempDir> dir_;
    std::string path_;
};

// Runs fn once on the thread that services ctx, inside lws_service. Schedule
// while holding the lock that guards ctx; fn runs when the loop gets to it.
class OnServiceThread {
public:
    explicit OnServiceThread(std::function<void()> fn) : fn_(std::move(fn)) {}
    void Schedule(lws_context *ctx) { lws_sul_schedule(ctx, 0, &sul_.sul, Run, 1); }
    bool Ran() const { return ran_.load(); }

private:
    struct Sul {
        lws_sorted_usec_list_t sul;  // first: Run finds the object from it
        OnServiceThread *self;
    };
    static void Run(lws_sorted_usec_list_t *sul)
    {
        OnServiceThread *self = reinterpret_cast<Sul *>(sul)->self;
        self->fn_();
        self->ran_.store(true);
    }
    std::function<void()> fn_;
    Sul sul_{{}, this};
    std::atomic<bool> ran_{false};
};

}  // namespace ws_ground
