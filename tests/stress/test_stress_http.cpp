// Stress of the HTTP engine and the command service as callers drive them,
// bounded in count and time: several threads run asynchronous requests,
// downloads and synchronous sends against nginx with random releases and
// cancels, releases and synchronous sends from inside callbacks, an uninit
// and re-init in the middle, then concurrent HttpTransCallCmd calls.
//
// What a caller relies on is asserted: every request either answers at once
// or calls back exactly once; no callback after a release returned; every
// finished download is byte-exact; a released download leaves no file; the
// engine works again after the re-init; every command answer reaches its
// own caller. Leaks are LeakSanitizer's to report at exit.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <yom_httptrans.h>
#include <yom_os_adapter.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "callback_recorder.h"
#include "peers.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kThreads = 6;
const int kOpsPerThread = 30;                     // per round
const auto kRoundBudget = std::chrono::seconds(60);  // a round stops starting work after this

std::string Pattern(size_t ulLen, unsigned uiSeed)
{
    std::string s(ulLen, '\0');
    uint32_t x = uiSeed;
    for (size_t i = 0; i < ulLen; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

enum class Kind { kAsyn, kDownload };

// One started request; the user data of its handle. Kept until the end.
struct Request {
    Kind kind = Kind::kAsyn;
    bool oldEngine = false;             // started on the engine that round 2 stops
    std::string url;
    std::string path;                   // downloads
    const std::string* expected = nullptr;  // served bytes
    uint32_t handle = 0xFFFFFFFFu;
    std::atomic<int> calls{0};
    std::atomic<uint32_t> code{0};
    std::atomic<bool> releaseClaimed{false};  // one release per handle, by whoever claims it
    std::atomic<bool> releaseReturned{false};
    std::atomic<bool> lateCall{false};        // a callback after the release returned
    std::atomic<bool> staleCall{false};       // a callback after its engine was stopped and restarted
    bool releaseInCallback = false;
    bool synInCallback = false;
    std::atomic<bool> synInCallbackOk{true};
};

struct Shared {
    std::atomic<bool> stopBegun{false};  // round 2: no new requests from here on
    std::atomic<bool> restarted{false};  // round 2: the engine runs again
    std::atomic<int> parked{0};          // round 2 threads that stopped starting requests
    std::string smallUrl;
    const std::string* smallData = nullptr;
};
Shared g_shared;

bool Claim(Request* r)
{
    bool bFalse = false;
    return r->releaseClaimed.compare_exchange_strong(bFalse, true);
}

void Release(Request* r)
{
    (void)yom_http_release_handle(r->handle);
    r->releaseReturned = true;
}

// A synchronous GET of the small file; true when it came back whole.
bool SynGetSmall()
{
    auto* pstSyn = new tagHTTP_S_SYN_REQ_PARAM();
    pstSyn->req_param.type = YOM_HTTP_REQ_GET;
    snprintf(pstSyn->req_param.url, sizeof(pstSyn->req_param.url), "%s", g_shared.smallUrl.c_str());
    pstSyn->req_param.config_param.req_timeout = 30;
    pstSyn->req_param.config_param.tcp_timeout = 5;
    uint32_t uiRet = yom_http_syn_send_ex(pstSyn, 0);
    bool bOk = uiRet != HTTP_OK ||  // a stop or a full table is an answer too
               (pstSyn->resp_code == 200 && pstSyn->recv_body != nullptr && *g_shared.smallData == pstSyn->recv_body);
    KWOS_MEM_FREE_SET_NULL(&pstSyn->recv_body);
    KWOS_MEM_FREE_SET_NULL(&pstSyn->out_header);
    delete pstSyn;
    return bOk;
}

uint32_t OnResponse(uint32_t uiHandle, uint32_t uiResult, HttpRespData*, void* pvUser)
{
    Request* r = static_cast<Request*>(pvUser);
    if (r->releaseReturned.load()) {
        r->lateCall = true;
    }
    if (r->oldEngine && g_shared.restarted.load()) {
        r->staleCall = true;
    }
    r->code = uiResult;
    if (r->synInCallback && !SynGetSmall()) {
        r->synInCallbackOk = false;
    }
    if (r->releaseInCallback && Claim(r)) {
        (void)uiHandle;
        Release(r);
    }
    r->calls++;  // last: the owner may release the handle once it sees this
    return 0;
}

uint32_t StartAsyn(Request* r)
{
    auto* pstAsyn = new tagHTTP_S_ASYN_REQ_PARAM();
    pstAsyn->req_param.type = YOM_HTTP_REQ_GET;
    snprintf(pstAsyn->req_param.url, sizeof(pstAsyn->req_param.url), "%s", r->url.c_str());
    pstAsyn->req_param.config_param.req_timeout = 30;
    pstAsyn->req_param.config_param.tcp_timeout = 5;
    pstAsyn->rsp_notify = OnResponse;
    pstAsyn->user_data = r;
    uint32_t uiRet = yom_http_asyn_send(pstAsyn, &r->handle);
    delete pstAsyn;
    return uiRet;
}

uint32_t StartDownload(Request* r)
{
    tagHTTP_S_DOWNLOAD_PARAM stDl = {};
    stDl.url = &r->url[0];
    stDl.file_path = &r->path[0];
    stDl.rsp_notify = OnResponse;
    stDl.user_data = r;
    stDl.config_param.req_timeout = 30;
    stDl.config_param.tcp_timeout = 5;
    return yom_http_download_file(&stDl, &r->handle);
}

struct Served {
    std::string small = std::string(700, 's');  // a text: synchronous answers carry it as one
    std::string medium = Pattern(300 * 1024, 2);
    std::string slow = Pattern(96 * 1024, 3);  // sent at 64 KiB/s
};

// Waits for the callbacks of a thread's requests (or their release, or the
// stop that ends them without one) and gives back the handles nobody
// released yet.
void Settle(std::vector<Request*>* mine)
{
    for (Request* r : *mine) {
        (void)yom_test::WaitFor(
            [r] { return r->calls.load() > 0 || r->releaseReturned.load() || (r->oldEngine && g_shared.stopBegun.load()); },
            60000);
        if (Claim(r)) {
            Release(r);
        }
    }
    mine->clear();
}

// One round on several threads; started requests go into *out. With
// bStopping the threads stop starting requests once the stop begins.
void RunRound(const yom_test::Nginx& nginx, const Served& served, const std::string& dir, int round, bool bStopping,
              std::vector<std::unique_ptr<Request>>* out, std::mutex* outMutex, std::atomic<int>* synFailures)
{
    const auto deadline = Clock::now() + kRoundBudget;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(1000u * (unsigned)round + (unsigned)t);
            std::vector<Request*> mine;
            for (int i = 0; i < kOpsPerThread && Clock::now() < deadline; i++) {
                if (bStopping && g_shared.stopBegun.load()) {
                    break;
                }
                if (mine.size() >= 6) {
                    Settle(&mine);  // a handful in flight per thread; the table holds 50
                }
                const int dice = (int)(rng() % 100);
                if (dice < 15) {
                    if (!SynGetSmall()) {
                        (*synFailures)++;
                    }
                    continue;
                }
                auto r = std::make_unique<Request>();
                const int which = (int)(rng() % 3);
                const char* name = which == 0 ? "small.bin" : (which == 1 ? "medium.bin" : "slow/slow.bin");
                r->expected = which == 0 ? &served.small : (which == 1 ? &served.medium : &served.slow);
                r->url = nginx.url(std::string("/") + name) + "?r=" + std::to_string(round) + "-" +
                         std::to_string(t) + "-" + std::to_string(i);
                r->kind = (dice < 55) ? Kind::kAsyn : Kind::kDownload;
                r->path = dir + "/r" + std::to_string(round) + "-" + std::to_string(t) + "-" + std::to_string(i);
                r->releaseInCallback = (rng() % 2) == 0;
                r->synInCallback = (rng() % 10) == 0;
                r->oldEngine = bStopping;  // every request of the stopping round runs on the engine it stops
                Request* raw = r.get();
                {
                    std::lock_guard<std::mutex> lk(*outMutex);
                    out->push_back(std::move(r));
                }
                uint32_t uiRet = (raw->kind == Kind::kAsyn) ? StartAsyn(raw) : StartDownload(raw);
                if (uiRet != HTTP_OK) {
                    raw->releaseClaimed = true;  // no handle: nothing to release
                    raw->code = 100000u + uiRet;  // answered at once
                    continue;
                }
                mine.push_back(raw);
                const int fate = (int)(rng() % 10);
                if (fate == 0) {
                    (void)yom_http_cancel(raw->handle);  // it still calls back once
                } else if (fate == 1 && Claim(raw)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
                    Release(raw);
                }
            }
            Settle(&mine);
            if (bStopping) {
                g_shared.parked++;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
}

// What every request of a finished round must show.
void CheckRound(const std::vector<std::unique_ptr<Request>>& requests, bool bStopped)
{
    for (const auto& r : requests) {
        SCOPED_TRACE(r->url);
        EXPECT_FALSE(r->lateCall.load()) << "callback after the release returned";
        EXPECT_FALSE(r->staleCall.load()) << "callback of a request of a stopped engine after the restart";
        EXPECT_TRUE(r->synInCallbackOk.load()) << "synchronous send from inside a callback";
        const int calls = r->calls.load();
        EXPECT_LE(calls, 1) << "more than one callback";
        if (r->code.load() >= 100000u) {
            EXPECT_EQ(calls, 0) << "refused at once, yet called back";
            continue;
        }
        if (!bStopped && !r->releaseReturned.load()) {
            EXPECT_EQ(calls, 1);
        }
        if (r->kind != Kind::kDownload) {
            continue;
        }
        if (calls == 0) {
            EXPECT_FALSE(FileExists(r->path)) << "a released or stopped download left its file";
        } else if (r->code.load() == HTTP_OK) {
            EXPECT_EQ(yom_test::readFile(r->path), *r->expected) << "finished download not byte-exact";
        }
    }
}

}  // namespace

TEST(Stress, RequestsDownloadsReleasesCancelsAndARestartKeepEveryPromise)
{
    yom_test::NginxOptions stOptions;
    stOptions.extraServerConf = "location /slow/ { limit_rate 64k; }";
    yom_test::Nginx stNginx(stOptions);
    Served served;
    stNginx.putFile("small.bin", served.small);
    stNginx.putFile("medium.bin", served.medium);
    stNginx.putFile("slow/slow.bin", served.slow);
    yom_test::TempDir stDir("yomstress");
    g_shared.smallUrl = stNginx.url("/small.bin");
    g_shared.smallData = &served.small;
    ASSERT_EQ(yom_http_init(), HTTP_OK);

    std::mutex outMutex;
    std::atomic<int> synFailures{0};

    // Round 1: the engine runs throughout.
    std::vector<std::unique_ptr<Request>> round1;
    auto t0 = Clock::now();
    RunRound(stNginx, served, stDir.path(), 1, false, &round1, &outMutex, &synFailures);
    CheckRound(round1, false);
    fprintf(stderr, "round 1: %zu requests, %lld ms\n", round1.size(),
            (long long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());

    // Round 2: the engine is stopped while slow requests are in flight and
    // started again; requests of the stopped engine call back at most once
    // and never after the restart.
    std::vector<std::unique_ptr<Request>> round2;
    std::thread load([&] { RunRound(stNginx, served, stDir.path(), 2, true, &round2, &outMutex, &synFailures); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_shared.stopBegun = true;
    EXPECT_EQ(yom_http_uninit(), HTTP_OK);
    // Every start and release call of the round has returned before the
    // engine starts again, so each request belongs to the stopped engine.
    EXPECT_TRUE(yom_test::WaitFor([] { return g_shared.parked.load() == kThreads; }, 120000));
    uint32_t uiRet = HTTP_ERR_FAILED;
    const auto restartBy = Clock::now() + std::chrono::seconds(60);
    while ((uiRet = yom_http_init()) != HTTP_OK && Clock::now() < restartBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    g_shared.restarted = true;
    load.join();
    ASSERT_EQ(uiRet, HTTP_OK) << "the engine never started again";
    fprintf(stderr, "round 2: %zu requests, %lld ms\n", round2.size(),
            (long long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    CheckRound(round2, true);

    // Round 3: the restarted engine keeps every promise again.
    std::vector<std::unique_ptr<Request>> round3;
    RunRound(stNginx, served, stDir.path(), 3, false, &round3, &outMutex, &synFailures);
    CheckRound(round3, false);
    fprintf(stderr, "round 3: %zu requests, %lld ms\n", round3.size(),
            (long long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    size_t ulDone = 0;
    for (const auto& r : round3) {
        ulDone += (r->calls.load() == 1 && r->code.load() == HTTP_OK) ? 1u : 0u;
    }
    EXPECT_GT(ulDone, 0u) << "nothing succeeded after the restart";
    EXPECT_EQ(synFailures.load(), 0) << "synchronous sends that came back wrong";

    // Nothing calls back once everything is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto* round : {&round1, &round2, &round3}) {
        for (const auto& r : *round) {
            EXPECT_FALSE(r->lateCall.load()) << r->url;
        }
    }
    EXPECT_EQ(yom_http_uninit(), HTTP_OK);
}

TEST(Stress, ConcurrentCommandCallsEachGetTheirOwnAnswer)
{
    yom_test::Nginx stNginx;
    stNginx.putFile("echo.txt", "echo body");
    ASSERT_EQ(yom_http_init(), HTTP_OK);
    const int kCalls = 25;
    std::atomic<int> wrong{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            Json::CharReaderBuilder builder;
            for (int i = 0; i < kCalls; i++) {
                const unsigned sno = 1000u * (unsigned)(t + 1) + (unsigned)i;
                Json::Value request(Json::objectValue);
                request["cmd"] = 7;
                request["sno"] = sno;
                request["description"] = "stress";
                request["param"]["req_param"]["url"] = stNginx.url("/echo.txt") + "?sno=" + std::to_string(sno);
                request["param"]["req_param"]["type"] = 3;
                char* text = HttpTransCallCmd(&request);
                if (text == nullptr) {
                    wrong++;
                    continue;
                }
                Json::Value answer;
                std::string errors;
                std::istringstream in(text);
                bool bParsed = Json::parseFromStream(builder, in, &answer, &errors);
                HttpTransFreeMsg(text);
                if (!bParsed || answer["sno"].asUInt() != sno || answer["result"].asInt() != 0 ||
                    answer["param"]["recv_body"].asString() != "echo body") {
                    wrong++;
                } else {
                    answered++;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(answered.load(), kThreads * kCalls);
    // Every request was logged by nginx once, with its own sno.
    const std::string log = stNginx.accessLog();
    for (int t = 0; t < kThreads; t++) {
        for (int i = 0; i < kCalls; i++) {
            const std::string needle = "sno=" + std::to_string(1000 * (t + 1) + i) + " ";
            EXPECT_NE(log.find(needle), std::string::npos) << needle;
        }
    }
    (void)HttpTransServiceShutDown();
    EXPECT_EQ(yom_http_uninit(), HTTP_OK);
}
