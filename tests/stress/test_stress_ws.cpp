// The stress test of the WebSocket client as callers drive it through the
// shared library, against the echoing TLS WebSocket test server. Bounded in
// count and time. Within the design's rules: initialisations of one adapter
// never overlap (the test serialises them per adapter), and calls on one
// facade object come one at a time (each facade belongs to one thread;
// callbacks send through adapter objects of their own).
//
// Four threads: two on the current adapter (one through a facade, one
// through its own object, a connection type each) and two on the older
// adapter (one through a facade, one through its own object, a connection
// type each, several links at once). Each opens links, sends messages of
// random sizes (from its own thread and from inside onEstablished and
// onRecv), waits for their echoes or shuts the link down at a random point,
// lets the server close some links, and uninitialises its type with links
// open in the middle of the run. Asserted: every echo is byte-exact and
// belongs to the link it came back on, a link that waited for its echoes
// got every one, at most one close report per link, no callback after the
// shutdown or uninit that ended its link returned. Leaks: the sanitizer
// build's leak check at exit.
#include <gtest/gtest.h>
#include <yom_cfg.h>
#include <yom_httptrans.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "callback_recorder.h"
#include "peers.h"
#include "ws_peers.h"

namespace {

using yom_test::Pki;
using yom_test::WaitFor;
using yom_test::WsServer;

using Clock = std::chrono::steady_clock;

// Every link the test opened, found by the request id it was given.
struct LinkState {
    std::string requestId;
    tagWs_Type type = WSS_PVX;
    bool older = false;   // the older adapter's link
    std::atomic<uint32_t> linkId{0}; // set once startup returned
    std::atomic<bool> ended{false};  // shutdown or uninit returned for it
    std::atomic<bool> established{false};
    std::atomic<uint32_t> closes{0}; // close reports (reason 3 aside)
    std::atomic<uint32_t> cbSends{0}; // messages still to send from onRecv
    // Under g_mutex:
    std::multiset<std::string> outstanding; // sent, echo not seen yet
    uint32_t echoed = 0;
    uint32_t seq = 0;
};

std::mutex g_mutex;
std::map<std::string, std::shared_ptr<LinkState>> g_links;
std::vector<std::string> g_violations;
std::atomic<uint32_t> g_echoes{0};
std::atomic<uint32_t> g_ridCounter{0};

// Callbacks send through objects no thread of the test calls otherwise.
WebsocketAdapt g_cbCurrent;
WebsocketAdaptOld g_cbOlder;

void Violation(const std::string &what)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_violations.size() < 50) {
        g_violations.push_back(what);
    }
}

std::shared_ptr<LinkState> Find(const tagWS_BASIC_INFO *info, const char *callback)
{
    if (info == nullptr) {
        Violation(std::string(callback) + " without a basic info");
        return nullptr;
    }
    std::shared_ptr<LinkState> link;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_links.find(info->acRequestId);
        if (it != g_links.end()) {
            link = it->second;
        }
    }
    if (link == nullptr) {
        Violation(std::string(callback) + " for an unknown request id " + info->acRequestId);
        return nullptr;
    }
    if (link->ended.load()) {
        Violation(std::string(callback) + " after the link's shutdown or uninit returned, link " +
                  std::to_string(info->uiLinkId));
    }
    if (link->linkId.load() != 0 && link->linkId.load() != info->uiLinkId) {
        Violation(std::string(callback) + ": link id " + std::to_string(info->uiLinkId) + " for the link " +
                  std::to_string(link->linkId.load()));
    }
    if (info->wssType != link->type) {
        Violation(std::string(callback) + ": wrong connection type");
    }
    return link;
}

// A fresh message for a link, registered as awaiting its echo; random
// printable bytes, now and then past the receive buffer's first size.
std::string NewMessage(LinkState &link, std::mt19937 &rng)
{
    static const size_t kSizes[] = {1, 17, 300, 4096, 4097, 20000, 65535, 65536, 70000, 150000};
    size_t size = std::uniform_int_distribution<size_t>(1, 2000)(rng);
    if (std::uniform_int_distribution<int>(0, 5)(rng) == 0) {
        size = kSizes[std::uniform_int_distribution<size_t>(0, 9)(rng)];
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string text = link.requestId + "|" + std::to_string(link.seq++) + "|";
    std::uniform_int_distribution<int> byte(32, 126);
    while (text.size() < size) {
        text.push_back(static_cast<char>(byte(rng)));
    }
    link.outstanding.insert(text);
    return text;
}

// From a callback the id is the one the callback names: it may run before
// startup has returned the id to the caller's thread.
void SendFor(LinkState &link, uint32_t linkId, const std::string &text, bool fromCallback,
             WebsocketAdaptCompatibility *facade, WebsocketAdapt *current, WebsocketAdaptOld *older)
{
    YomWsMsgString msg(text.c_str(), text.size());
    if (fromCallback) {
        if (link.older) {
            g_cbOlder.yom_websocket_send_msg(msg, linkId, link.type);
        } else {
            g_cbCurrent.yom_websocket_send_msg(msg, linkId, link.type);
        }
    } else if (facade != nullptr) {
        facade->yom_websocket_send_msg(msg, linkId, link.type);
    } else if (current != nullptr) {
        current->yom_websocket_send_msg(msg, linkId, link.type);
    } else {
        older->yom_websocket_send_msg(msg, linkId, link.type);
    }
}

thread_local std::mt19937 t_cbRng{12345};

void OnEstablished(const tagWS_BASIC_INFO *info)
{
    std::shared_ptr<LinkState> link = Find(info, "onEstablished");
    if (link == nullptr) {
        return;
    }
    link->established = true;
    if (link->cbSends.load() > 0) {
        link->cbSends--;
        SendFor(*link, info->uiLinkId, NewMessage(*link, t_cbRng), true, nullptr, nullptr, nullptr);
    }
}

void OnRecv(const tagWS_BASIC_INFO *info, const char *msg)
{
    std::shared_ptr<LinkState> link = Find(info, "onRecv");
    if (link == nullptr || msg == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = link->outstanding.find(msg);
        if (it == link->outstanding.end()) {
            if (g_violations.size() < 50) {
                g_violations.push_back("echo not sent on this link (or not byte-exact), " +
                                       std::to_string(strlen(msg)) + " bytes: " + std::string(msg).substr(0, 40));
            }
            return;
        }
        link->outstanding.erase(it);
        link->echoed++;
    }
    g_echoes++;
    if (link->cbSends.load() > 0) {
        link->cbSends--;
        SendFor(*link, info->uiLinkId, NewMessage(*link, t_cbRng), true, nullptr, nullptr, nullptr);
    }
}

void OnClose(const tagWS_BASIC_INFO *info, uint32_t reason, const char *)
{
    std::shared_ptr<LinkState> link = Find(info, "onClose");
    if (link == nullptr || reason == 3) {
        return;
    }
    if (++link->closes > 1) {
        Violation("a second close report for link " + std::to_string(info->uiLinkId));
    }
}

// Initialisations of one adapter never overlap.
std::mutex g_initCurrent;
std::mutex g_initOlder;

struct Totals {
    std::atomic<uint32_t> links{0};
    std::atomic<uint32_t> waited{0};    // links that waited for all their echoes
    std::atomic<uint32_t> serverClosed{0};
    std::atomic<uint32_t> uninits{0};
};
Totals g_totals;

// One caller thread: its adapter object (or facade), its connection type,
// how many links it keeps open at once.
class Caller {
public:
    Caller(int index, tagWs_Type type, bool older, WebsocketAdaptCompatibility *facade, int port, int maxOpen,
           Clock::time_point deadline, int maxLinks)
        : index_(index), type_(type), older_(older), facade_(facade), port_(port), maxOpen_(maxOpen),
          deadline_(deadline), maxLinks_(maxLinks), rng_(1000u + static_cast<unsigned>(index))
    {
    }

    void Run()
    {
        t_cbRng.seed(7000u + static_cast<unsigned>(index_));
        Init();
        int opened = 0;
        bool uninitDone = false;
        while (opened < maxLinks_ && Clock::now() < deadline_) {
            // Keep up to maxOpen_ links.
            while (static_cast<int>(open_.size()) < maxOpen_ && opened < maxLinks_) {
                if (!Open()) {
                    break;
                }
                ++opened;
            }
            if (open_.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            // Work on one of them.
            size_t pick = std::uniform_int_distribution<size_t>(0, open_.size() - 1)(rng_);
            std::shared_ptr<LinkState> link = open_[pick];
            int what = std::uniform_int_distribution<int>(0, 9)(rng_);
            if (what < 5) {
                SendAndWait(*link);
            } else if (what < 8) {
                SendAndShutDown(*link);
                open_.erase(open_.begin() + static_cast<long>(pick));
            } else {
                WaitServerCloseAndShutDown(*link);
                open_.erase(open_.begin() + static_cast<long>(pick));
            }
            // Once in the run: uninit with links open, then init again.
            if (!uninitDone && opened >= maxLinks_ / 2) {
                uninitDone = true;
                Uninit();
                Init();
            }
        }
        // The end: uninit with whatever is open.
        Uninit();
    }

private:
    void Init()
    {
        std::lock_guard<std::mutex> lock(older_ ? g_initOlder : g_initCurrent);
        uint32_t rc;
        if (facade_ != nullptr && !older_) {
            rc = facade_->yom_websocket_init(type_);
        } else if (facade_ != nullptr) {
            // Setting 143 is process-wide: this facade chose the older
            // adapter at the start, and a choosing call now would move it.
            rc = facade_->m_oldWssAdapt.yom_websocket_init(type_);
        } else if (older_) {
            rc = older.yom_websocket_init(type_);
        } else {
            rc = current.yom_websocket_init(type_);
        }
        if (rc != 0) {
            Violation("init answered " + std::to_string(rc));
        }
    }

    void Uninit()
    {
        if (facade_ != nullptr) {
            facade_->yom_websocket_uninit(type_);
        } else if (older_) {
            older.yom_websocket_uninit(type_);
        } else {
            current.yom_websocket_uninit(type_);
        }
        for (auto &link : open_) {
            link->ended = true;
        }
        open_.clear();
        g_totals.uninits++;
    }

    bool Open()
    {
        auto link = std::make_shared<LinkState>();
        char rid[16];
        snprintf(rid, sizeof(rid), "%08x", g_ridCounter.fetch_add(1) + 1);
        link->requestId = rid;
        link->type = type_;
        link->older = older_;
        link->cbSends = std::uniform_int_distribution<uint32_t>(0, 4)(rng_);
        bool serverCloses = std::uniform_int_distribution<int>(0, 4)(rng_) == 0;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_links[rid] = link;
        }
        tagWS_CREATE_INFO info;
        memset(&info, 0, sizeof(info));
        info.uiPort = static_cast<uint32_t>(port_);
        strcpy(info.acServer, "127.0.0.1");
        strcpy(info.acPath, serverCloses ? "/bye" : "/ws");
        strcpy(info.acToken, "token");
        strcpy(info.acUserAgent, "yom-stress/1.0");
        strcpy(info.acDeviceId, "device");
        strcpy(info.acRequestId, rid);
        info.wssType = type_;
        info.onRecv = OnRecv;
        info.onClose = OnClose;
        info.onEstablished = OnEstablished;
        uint32_t id = 0;
        uint32_t rc;
        // The callbacks may run before the id is known here: the link's id
        // is checked once it is set.
        if (facade_ != nullptr) {
            rc = facade_->yom_websocket_startup(&info, &id);
        } else if (older_) {
            rc = older.yom_websocket_startup(&info, &id);
        } else {
            rc = current.yom_websocket_startup(&info, &id);
        }
        if (rc != 0) {
            Violation("startup answered " + std::to_string(rc));
            link->ended = true;
            return false;
        }
        link->linkId = id;
        g_totals.links++;
        if (!WaitFor([&] { return link->established.load() || link->closes.load() > 0; }, 30000)) {
            Violation("link " + std::to_string(id) + " neither established nor closed");
        }
        open_.push_back(link);
        return true;
    }

    void Send(LinkState &link, int count)
    {
        for (int i = 0; i < count; ++i) {
            SendFor(link, link.linkId.load(), NewMessage(link, rng_), false, facade_, older_ ? nullptr : &current,
                    &older);
        }
    }

    uint32_t Shutdown(LinkState &link, uint32_t byServer)
    {
        if (facade_ != nullptr) {
            return facade_->yom_websocket_shutdown(type_, link.linkId.load(), byServer);
        }
        if (older_) {
            return older.yom_websocket_shutdown(type_, link.linkId.load(), byServer);
        }
        return current.yom_websocket_shutdown(type_, link.linkId.load(), byServer);
    }

    bool Outstanding(LinkState &link)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        return !link.outstanding.empty() || link.cbSends.load() > 0;
    }

    // Every echo comes back, then the link goes.
    void SendAndWait(LinkState &link)
    {
        if (link.closes.load() > 0) {
            return; // a server-closing link: its turn comes in the close step
        }
        Send(link, std::uniform_int_distribution<int>(1, 6)(rng_));
        if (!WaitFor([&] { return !Outstanding(link) || link.closes.load() > 0; }, 30000)) {
            std::string missing;
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                for (const std::string &m : link.outstanding) {
                    missing += " [" + m.substr(0, m.find('|', 9)) + ", " + std::to_string(m.size()) + " bytes]";
                }
            }
            Violation(std::string(older_ ? "older" : "current") + " link " + std::to_string(link.linkId.load()) +
                      ", request id " + link.requestId + ": echoes missing:" + missing);
        } else if (link.closes.load() == 0) {
            g_totals.waited++;
        }
    }

    // Messages sent, then the link shut down at once: echoes may be lost,
    // none may come after the shutdown returned.
    void SendAndShutDown(LinkState &link)
    {
        Send(link, std::uniform_int_distribution<int>(0, 4)(rng_));
        if (std::uniform_int_distribution<int>(0, 1)(rng_) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 30)(rng_)));
        }
        uint32_t rc = Shutdown(link, 0);
        link.ended = true;
        if (rc != 0) {
            Violation("shutdown answered " + std::to_string(rc));
        }
    }

    // Links on "/bye" are closed by the server: after onClose the caller
    // shuts the link down as closed by the server.
    void WaitServerCloseAndShutDown(LinkState &link)
    {
        if (WaitFor([&] { return link.closes.load() > 0; }, 300)) {
            g_totals.serverClosed++;
            uint32_t rc = Shutdown(link, 1);
            // The older adapter keeps one last-closed link per type: another
            // of this thread's links may have closed since. That answer
            // deletes nothing, so the plain shutdown follows.
            if (rc != 0) {
                if (!older_) {
                    Violation("shutdown by server answered " + std::to_string(rc));
                }
                rc = Shutdown(link, 0);
            }
            link.ended = true;
            if (rc != 0) {
                Violation("shutdown answered " + std::to_string(rc));
            }
            return;
        }
        SendAndShutDown(link);
    }

    int index_;
    tagWs_Type type_;
    bool older_;
    WebsocketAdaptCompatibility *facade_;
    int port_;
    int maxOpen_;
    Clock::time_point deadline_;
    int maxLinks_;
    std::mt19937 rng_;
    WebsocketAdapt current;
    WebsocketAdaptOld older;
    std::vector<std::shared_ptr<LinkState>> open_;
};

class WsStress : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (uint32_t id : {CFG_ID_WS_TLS_INFO, CFG_ID_ENABLE_WSS_INDEPENDENT_THREAD}) {
            YomClearGlobalCfg(id);
        }
        std::string caDir = dir_.file("ca");
        mkdir(caDir.c_str(), 0755);
        yom_test::writeFile(caDir + "/root.pem", yom_test::readFile(Pki::get().rootCa()));
        yom_test::writeFile(caDir + "/intermediate.pem", yom_test::readFile(Pki::get().intermediateCa()));
        tagWS_TLS_INFO tls;
        memset(&tls, 0, sizeof(tls));
        strncpy(tls.caPath, caDir.c_str(), sizeof(tls.caPath) - 1);
        tls.IsVerify = 1;
        ASSERT_EQ(0, YomSetGlobalCfg(CFG_ID_WS_TLS_INFO, &tls, sizeof(tls)));
    }
    yom_test::TempDir dir_{"yomwsstress"};
};

TEST_F(WsStress, LinksOfBothAdaptersUnderRandomShutdownsAndUninitsKeepEveryPromise)
{
    // "/bye" links are closed by the server a little after the upgrade.
    WsServer server(R"({"log_payload_max": 0,
                        "paths": {"/bye": {"log_payload_max": 0,
                                           "actions": [{"sleep_ms": 150}, {"close": 1000, "reason": "bye"}]},
                                  "*": {"log_payload_max": 0}}})");
    WebsocketAdaptCompatibility currentFacade;
    WebsocketAdaptCompatibility olderFacade;
    // The facades choose once, here, one after the other.
    ASSERT_EQ(0, YomSetGlobalInt32Cfg(CFG_ID_ENABLE_WSS_INDEPENDENT_THREAD, 0));
    olderFacade.yom_websocket_choose_wss_type(WSS_PVX);
    ASSERT_EQ(2u, olderFacade.m_useNewWssAdapt);
    ASSERT_EQ(0, YomSetGlobalInt32Cfg(CFG_ID_ENABLE_WSS_INDEPENDENT_THREAD, 1));
    currentFacade.yom_websocket_choose_wss_type(WSS_PVX);
    ASSERT_EQ(1u, currentFacade.m_useNewWssAdapt);

    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(25);
    const int kLinks = 20;
    std::vector<std::unique_ptr<Caller>> callers;
    callers.emplace_back(new Caller(0, WSS_PVX, false, &currentFacade, server.port(), 1, deadline, kLinks));
    callers.emplace_back(new Caller(1, WSS_CTRL, false, nullptr, server.port(), 1, deadline, kLinks));
    callers.emplace_back(new Caller(2, WSS_PVX, true, &olderFacade, server.port(), 3, deadline, kLinks));
    callers.emplace_back(new Caller(3, WSS_CTRL, true, nullptr, server.port(), 3, deadline, kLinks));
    std::vector<std::thread> threads;
    for (auto &caller : callers) {
        threads.emplace_back([&caller] { caller->Run(); });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    // Every type is uninitialised: nothing may call back any more.
    uint32_t echoes = g_echoes.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(echoes, g_echoes.load());
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const std::string &v : g_violations) {
            ADD_FAILURE() << v;
        }
        for (const auto &entry : g_links) {
            EXPECT_TRUE(entry.second->ended.load()) << entry.first;
            EXPECT_LE(entry.second->closes.load(), 1u) << entry.first;
        }
    }
    // The run did what it is for.
    EXPECT_GE(g_totals.links.load(), 16u);
    EXPECT_GE(g_totals.waited.load(), 4u);
    EXPECT_GT(g_echoes.load(), 20u);
    EXPECT_GE(g_totals.uninits.load(), 4u);
    std::cout << "links " << g_totals.links.load() << ", waited for their echoes " << g_totals.waited.load()
              << ", closed by the server " << g_totals.serverClosed.load() << ", echoes " << g_echoes.load()
              << std::endl;
}

} // namespace
