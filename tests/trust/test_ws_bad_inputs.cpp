// Bad input through every exported WebSocket function and class member, as
// a caller sees the library (the umbrella header, the shared library):
// NULL pointers, unterminated fields of the creation and proxy records,
// connection types out of range, invalid and stale link ids, calls before
// init and after uninit, init and startup twice, shutdown of a link never
// opened. Each case's result code is asserted; none may crash or hang.
#include <gtest/gtest.h>
#include <yom_cfg.h>
#include <yom_httptrans.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bad_input_table.h"
#include "callback_recorder.h"
#include "peers.h"
#include "ws_peers.h"

namespace {

using yom_test::Pki;
using yom_test::WaitFor;
using yom_test::WsServer;

using bad_input::Returns;
using bad_input::RunTable;

// A negative value, a small one past the two known types and the largest signed 32-bit value, so
// that a check of only the lower or only the upper bound would let at least one of them through.
const tagWs_Type kBadTypes[] = {static_cast<tagWs_Type>(-1), static_cast<tagWs_Type>(2),
                                static_cast<tagWs_Type>(0x7fffffff)};

// ------------------------------------------------------- what the caller sees

struct Seen {
    // The tests filter on this text by exact comparison, so it has to match the literals passed by
    // OnRecv, OnClose and OnEstablished.
    std::string kind; // "established", "recv", "close"
    // 0 when the callback got a NULL info. Count uses 0 as its wildcard, so such an entry can't be
    // counted on its own.
    uint32_t linkId;
    std::string text;
};
// Guards g_seen, which the callbacks append to while the test body polls it. Every reader and
// writer takes it for its whole pass over the vector.
std::mutex g_seenMutex;
// Shared by all tests of the process and emptied by SetUp, so counts are per test. Within one test
// entries are never removed: a second connection on the same id adds a second "established".
std::vector<Seen> g_seen;

// Common end of the three callbacks. It accepts NULL for info and text, so an unexpected NULL from
// the library becomes a recorded entry instead of a crash inside the callback.
void Add(const char *kind, const tagWS_BASIC_INFO *info, const char *text)
{
    std::lock_guard<std::mutex> lock(g_seenMutex);
    // The text is copied into the entry, so it stays readable after the callback has returned,
    // whatever the library then does with its buffer.
    g_seen.push_back({kind, info != nullptr ? info->uiLinkId : 0u, text != nullptr ? text : ""});
}
void OnRecv(const tagWS_BASIC_INFO *info, const char *msg)
{
    Add("recv", info, msg);
}
// The numeric close code is ignored; the tests only look at whether a close was reported and for
// which link.
void OnClose(const tagWS_BASIC_INFO *info, uint32_t, const char *text)
{
    Add("close", info, text);
}
void OnEstablished(const tagWS_BASIC_INFO *info)
{
    Add("established", info, nullptr);
}
// Counts entries of one kind, for one link or, with the default 0, for all links of both adapters.
// The two adapters give out separate id ranges (1000 and up, 2000 and up), so an id alone tells
// whose link it was.
size_t Count(const std::string &kind, uint32_t linkId = 0)
{
    std::lock_guard<std::mutex> lock(g_seenMutex);
    size_t n = 0;
    for (const Seen &s : g_seen) {
        // The conditional operator binds more loosely than == and &&, so the whole test selects 1
        // or 0, and that is then added to n.
        n += s.kind == kind && (linkId == 0 || s.linkId == linkId) ? 1 : 0;
    }
    return n;
}
// Counts entries of every kind on every link, which is what the checks for silence need: one
// unexpected callback of any sort changes it.
size_t Total()
{
    std::lock_guard<std::mutex> lock(g_seenMutex);
    return g_seen.size();
}
// Waits for a "recv" entry with exactly this id and text. Old entries stay in g_seen, so a text
// already echoed on the same link would match at once; each check on a link therefore needs a text
// of its own.
bool Echoed(uint32_t linkId, const std::string &text)
{
    return WaitFor(
        [&] {
            // The lock is taken inside the polled function and released after each look. Held
            // around the whole wait, it would block Add and the awaited entry could never arrive.
            std::lock_guard<std::mutex> lock(g_seenMutex);
            for (const Seen &s : g_seen) {
                if (s.kind == "recv" && s.linkId == linkId && s.text == text) {
                    return true;
                }
            }
            return false;
        },
        20000);
}

// Builds the valid record that the tests start from. Cases then spoil one thing at a time, so a
// refusal can be put down to that one change.
tagWS_CREATE_INFO Record(tagWs_Type type, int port)
{
    tagWS_CREATE_INFO info;
    // Zeroing terminates every text field and leaves the ones not set below, such as acRequestId
    // and acSpare, empty and jwtToken NULL.
    memset(&info, 0, sizeof(info));
    info.uiPort = static_cast<uint32_t>(port);
    strcpy(info.acServer, "127.0.0.1");
    strcpy(info.acPath, "/ws");
    strcpy(info.acToken, "token");
    strcpy(info.acUserAgent, "yom-test/1.0");
    strcpy(info.acDeviceId, "device");
    strcpy(info.acUserAgentExt, "ext");
    info.wssType = type;
    // All three callbacks feed g_seen, so anything the library reports for a link made from this
    // record is visible to Count, Total and Echoed.
    info.onRecv = OnRecv;
    info.onClose = OnClose;
    info.onEstablished = OnEstablished;
    return info;
}

YomWsMsgString Msg(const std::string &text)
{
    // The length excludes the terminator, so Msg("") has length 0. The tests build the message
    // inside the call's argument list, which keeps the temporary string alive until the send
    // returns.
    return YomWsMsgString(text.c_str(), text.size());
}

// An all-zero record, with empty address and port 0, stands for a direct connection. The proxy
// test relies on this to undo a refused proxy.
tagHTTP_S_PROXY_PARAM NoProxy()
{
    tagHTTP_S_PROXY_PARAM proxy;
    memset(&proxy, 0, sizeof(proxy));
    return proxy;
}

// Every creation record a startup must refuse: each text field without its
// terminator, each text that reaches the handshake with CR or LF.
std::vector<std::pair<std::string, tagWS_CREATE_INFO>> BrokenRecords(tagWs_Type type, int port)
{
    // Holds 30 records in the end: 8 fields unterminated, 7 of them also with 3 kinds of line
    // break (21), and one for jwtToken.
    std::vector<std::pair<std::string, tagWS_CREATE_INFO>> out;
    // Offset and size let one loop spoil any field through a char pointer. The flag wire marks
    // texts that reach the handshake and so also get the line break cases.
    struct Field {
        const char *name;
        size_t offset;
        size_t size;
        bool wire;
    };
    const Field fields[] = {
        {"acServer", offsetof(tagWS_CREATE_INFO, acServer), YOM_WS_SERVER_LEN, true},
        {"acPath", offsetof(tagWS_CREATE_INFO, acPath), YOM_WS_PATH_LEN, true},
        {"acToken", offsetof(tagWS_CREATE_INFO, acToken), YOM_WS_TOKEN_LEN, true},
        {"acUserAgent", offsetof(tagWS_CREATE_INFO, acUserAgent), YOM_WS_USER_AGENT_LEN, true},
        {"acDeviceId", offsetof(tagWS_CREATE_INFO, acDeviceId), YOM_WS_DEVICE_ID_LEN, true},
        {"acRequestId", offsetof(tagWS_CREATE_INFO, acRequestId), YOM_WS_REQUEST_ID_LEN, true},
        {"acUserAgentExt", offsetof(tagWS_CREATE_INFO, acUserAgentExt), YOM_WS_USER_AGENT_EXT_LEN, true},
        {"acSpare", offsetof(tagWS_CREATE_INFO, acSpare), YOM_WS_SPARE_LEN, false},
    };
    for (const Field &f : fields) {
        // Starts from a fresh valid record for every case, so faults don't pile up from one field
        // to the next.
        tagWS_CREATE_INFO info = Record(type, port);
        // Fills the field to its last byte, leaving no terminator inside it. The size constant has
        // to equal the array's real size: too small leaves a zero at the end, too large spills
        // into the next member.
        memset(reinterpret_cast<char *>(&info) + f.offset, 'a', f.size);
        out.emplace_back(std::string(f.name) + " unterminated", info);
        if (f.wire) {
            // A lone CR, a lone LF and a full CRLF followed by a header line. The single
            // characters are there because a check for the pair alone would pass them.
            for (const char *brk : {"\r", "\n", "\r\nX-Injected: 1"}) {
                info = Record(type, port);
                char *field = reinterpret_cast<char *>(&info) + f.offset;
                // Clears the default text first, so nothing of it remains behind the new
                // terminator and the line break is the only thing wrong with the field.
                memset(field, 0, f.size);
                snprintf(field, f.size, "a%s", brk);
                out.emplace_back(std::string(f.name) + " with a line break", info);
            }
        }
    }
    // Static because jwtToken is a pointer, not an array: the returned records are used after this
    // function has ended, when a local array would be gone.
    static const char kJwt[] = "jwt\r\nX-Injected: 1";
    tagWS_CREATE_INFO info = Record(type, port);
    info.jwtToken = kJwt;
    out.emplace_back("jwtToken with a line break", info);
    return out;
}

// Trusts the test CA through setting 53; every adapter type is uninitialised
// at the end.
class WsBadInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Settings are global to the process, and one test below turns the independent thread on.
        // Left set, it would make the facade pick the current adapter in tests that expect the
        // older one.
        for (uint32_t id : {CFG_ID_WS_TLS_INFO, CFG_ID_ENABLE_WSS_INDEPENDENT_THREAD}) {
            YomClearGlobalCfg(id);
        }
        caDir_ = dir_.file("ca");
        mkdir(caDir_.c_str(), 0755);
        // The directory gets both the root and the intermediate certificate, each in its own file.
        yom_test::writeFile(caDir_ + "/root.pem", yom_test::readFile(Pki::get().rootCa()));
        yom_test::writeFile(caDir_ + "/intermediate.pem", yom_test::readFile(Pki::get().intermediateCa()));
        tagWS_TLS_INFO tls;
        memset(&tls, 0, sizeof(tls));
        // Copies at most one byte less than the field holds; together with the memset above this
        // keeps the path terminated even if it is cut.
        strncpy(tls.caPath, caDir_.c_str(), sizeof(tls.caPath) - 1);
        tls.IsVerify = 1;
        // A failure here ends SetUp, and googletest then skips the test body but still runs
        // TearDown.
        ASSERT_EQ(0, YomSetGlobalCfg(CFG_ID_WS_TLS_INFO, &tls, sizeof(tls)));
        // The list can be emptied here because the previous test's TearDown has already
        // uninitialised both adapters.
        std::lock_guard<std::mutex> lock(g_seenMutex);
        g_seen.clear();
    }
    void TearDown() override
    {
        // Covers both types in both adapters whatever the test had started. This depends on uninit
        // accepting a type that was never initialised or is already down, which the tables below
        // check too.
        for (tagWs_Type t : {WSS_PVX, WSS_CTRL}) {
            cur_.yom_websocket_uninit(t);
            old_.yom_websocket_uninit(t);
        }
    }
    // No callback arrives any more: the count stays put for a while.
    static bool Quiet(size_t before)
    {
        // The wait shows only that nothing arrived within 300 ms. A longer time makes the check
        // stricter and each test using it slower.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return Total() == before;
    }

    // Declared ahead of the adapters and so destroyed after them, since members are destroyed in
    // reverse order.
    yom_test::TempDir dir_{"yomwsbad"};
    std::string caDir_;
    WebsocketAdapt cur_;
    WebsocketAdaptOld old_;
};

// ------------------------------------------------------------ before init

TEST_F(WsBadInput, CurrentAdapterBeforeInitAnswersEveryCallWithItsCode)
{
    tagWS_CREATE_INFO info = Record(WSS_PVX, 1);
    // 77 is an id neither adapter gives out in these tests, so any write to the output on a
    // refused startup shows up as a changed value.
    uint32_t id = 77;
    RunTable({
        {"startup: NULL record", [&] { return cur_.yom_websocket_startup(nullptr, &id); }, 1},
        {"startup: NULL id", [&] { return cur_.yom_websocket_startup(&info, nullptr); }, 1},
        {"startup: both NULL", [&] { return cur_.yom_websocket_startup(nullptr, nullptr); }, 1},
        {"startup: no context yet", [&] { return cur_.yom_websocket_startup(&info, &id); }, 1},
        {"send: no link", Returns([&] { cur_.yom_websocket_send_msg(Msg("x"), 2000, WSS_PVX); }), 0},
        {"send: empty text", Returns([&] { cur_.yom_websocket_send_msg(Msg(""), 2000, WSS_PVX); }), 0},
        {"shutdown: never opened", [&] { return cur_.yom_websocket_shutdown(WSS_PVX, 2000, 0); }, 0},
        {"shutdown by server: never opened", [&] { return cur_.yom_websocket_shutdown(WSS_CTRL, 2001, 1); }, 1},
        {"shutdown: id 0", [&] { return cur_.yom_websocket_shutdown(WSS_PVX, 0, 0); }, 0},
        {"uninit: never initialised", Returns([&] { cur_.yom_websocket_uninit(WSS_CTRL); }), 0},
        {"set_create_info: NULL proxy", Returns([&] { cur_.yom_websocket_set_create_info(nullptr, 0, nullptr, WSS_PVX); }), 0},
        {"reload trust: nothing running", Returns([] { WebsocketAdapt::yom_load_client_verify_certs(); }), 0},
        {"block timer 0", Returns([] { WebsocketAdapt::yom_start_lws_service_block_timer(0); }), 0},
        {"block timer max", Returns([] { WebsocketAdapt::yom_start_lws_service_block_timer(0xFFFFFFFFu); }), 0},
        {"block time 0", Returns([] { WebsocketAdapt::yom_update_block_time(0); }), 0},
        {"block time max", Returns([] { WebsocketAdapt::yom_update_block_time(UINT64_MAX); }), 0},
        {"block names", [] { return static_cast<uint32_t>(WebsocketAdapt::get_blocked_notify_check_name().size()); }, 2},
    });
    EXPECT_EQ(77u, id); // nothing written on a refusal
    // A refused startup must also not report anything through the callbacks in the record, not
    // even a close.
    EXPECT_EQ(0u, Total());
}

TEST_F(WsBadInput, OlderAdapterBeforeInitAnswersEveryCallWithItsCode)
{
    // The port is never dialled here: without an init there is no context to connect from, which
    // is the case under test.
    tagWS_CREATE_INFO info = Record(WSS_CTRL, 1);
    uint32_t id = 77;
    // Shutdown of an unopened link answers 0 when the caller asks (last argument 0) and 1 when it
    // is marked as coming from the server. Slot ids run from 1000 to 1009, so 1010 is the first id
    // beyond the table.
    RunTable({
        {"startup: NULL record", [&] { return old_.yom_websocket_startup(nullptr, &id); }, 1},
        {"startup: NULL id", [&] { return old_.yom_websocket_startup(&info, nullptr); }, 1},
        {"startup: no context yet", [&] { return old_.yom_websocket_startup(&info, &id); }, 1},
        {"send: no link", Returns([&] { old_.yom_websocket_send_msg(Msg("x"), 1000, WSS_CTRL); }), 0},
        {"shutdown: never opened", [&] { return old_.yom_websocket_shutdown(WSS_CTRL, 1000, 0); }, 0},
        {"shutdown: slot id out of the table", [&] { return old_.yom_websocket_shutdown(WSS_PVX, 1010, 0); }, 0},
        {"shutdown by server: never opened", [&] { return old_.yom_websocket_shutdown(WSS_PVX, 1000, 1); }, 1},
        {"uninit: never initialised", Returns([&] { old_.yom_websocket_uninit(WSS_PVX); }), 0},
        {"set_create_info: NULL proxy", Returns([&] { old_.yom_websocket_set_create_info(nullptr, 0, nullptr, WSS_CTRL); }), 0},
        {"reload trust: nothing running", Returns([] { WebsocketAdaptOld::yom_load_client_verify_certs(); }), 0},
        {"block timer 0", Returns([] { WebsocketAdaptOld::yom_start_lws_service_block_timer(0); }), 0},
        {"block timer max", Returns([] { WebsocketAdaptOld::yom_start_lws_service_block_timer(0xFFFFFFFFu); }), 0},
        {"block time max", Returns([] { WebsocketAdaptOld::yom_update_block_time(UINT64_MAX); }), 0},
    });
    EXPECT_EQ(77u, id);
    EXPECT_EQ(0u, Total());
}

TEST_F(WsBadInput, FacadeWithoutAChoiceRefusesStartupAndShutdownAndChoosesOnSend)
{
    // A new facade has made no choice: m_useNewWssAdapt is 0, and becomes 1 for the current
    // adapter or 2 for the older one.
    WebsocketAdaptCompatibility facade;
    tagWS_CREATE_INFO info = Record(WSS_PVX, 1);
    uint32_t id = 77;
    // The order of rows matters. The send sets the choice, so the refusals without a choice and
    // the "still no choice" row have to come before it. Unlike the adapters themselves, the facade
    // answers 1 to a caller's shutdown while nothing is chosen.
    RunTable({
        {"startup: NULL record", [&] { return facade.yom_websocket_startup(nullptr, &id); }, 1},
        {"startup: NULL id", [&] { return facade.yom_websocket_startup(&info, nullptr); }, 1},
        {"startup: no adapter chosen", [&] { return facade.yom_websocket_startup(&info, &id); }, 1},
        {"shutdown: no adapter chosen", [&] { return facade.yom_websocket_shutdown(WSS_PVX, 2000, 0); }, 1},
        {"shutdown by server: no adapter chosen", [&] { return facade.yom_websocket_shutdown(WSS_CTRL, 1000, 1); }, 1},
        {"uninit: no adapter chosen", Returns([&] { facade.yom_websocket_uninit(WSS_PVX); }), 0},
        {"set_create_info: NULL proxy", Returns([&] { facade.yom_websocket_set_create_info(nullptr, 0, nullptr, WSS_PVX); }), 0},
        {"still no choice", [&] { return facade.m_useNewWssAdapt; }, 0},
        {"send chooses the older adapter (setting 143 absent)",
         [&] {
             facade.yom_websocket_send_msg(Msg("x"), 1000, WSS_PVX);
             return facade.m_useNewWssAdapt;
         },
         2},
        {"startup: chosen, no context", [&] { return facade.yom_websocket_startup(&info, &id); }, 1},
    });
    // Checked once at the end for all startups in the table, including the one made after the
    // choice, where the reason for the refusal is the absent context.
    EXPECT_EQ(77u, id);
}

// ---------------------------------------------------- types out of range

TEST_F(WsBadInput, ConnectionTypesOutOfRangeAreRefusedByEveryCall)
{
    WebsocketAdaptCompatibility facade;
    // A valid type is initialised in each adapter first, so the later refusals come from the bad
    // type and not from an adapter that has nothing running.
    ASSERT_EQ(0u, cur_.yom_websocket_init(WSS_PVX));
    ASSERT_EQ(0u, old_.yom_websocket_init(WSS_PVX));
    tagHTTP_S_PROXY_PARAM proxy = NoProxy();
    for (tagWs_Type bad : kBadTypes) {
        // Adds the type's numeric value to any failure message, since the row labels are the same
        // in all three rounds.
        SCOPED_TRACE(static_cast<int32_t>(bad));
        tagWS_CREATE_INFO info = Record(bad, 1);
        uint32_t id = 77;
        RunTable({
            {"current init", [&] { return cur_.yom_websocket_init(bad); }, 1},
            {"current startup", [&] { return cur_.yom_websocket_startup(&info, &id); }, 1},
            {"current send", Returns([&] { cur_.yom_websocket_send_msg(Msg("x"), 2000, bad); }), 0},
            {"current shutdown", [&] { return cur_.yom_websocket_shutdown(bad, 2000, 0); }, 1},
            {"current shutdown by server", [&] { return cur_.yom_websocket_shutdown(bad, 2000, 1); }, 1},
            {"current set_create_info", Returns([&] { cur_.yom_websocket_set_create_info(&proxy, 0, nullptr, bad); }), 0},
            {"current uninit", Returns([&] { cur_.yom_websocket_uninit(bad); }), 0},
            {"older init", [&] { return old_.yom_websocket_init(bad); }, 1},
            {"older startup", [&] { return old_.yom_websocket_startup(&info, &id); }, 1},
            {"older send", Returns([&] { old_.yom_websocket_send_msg(Msg("x"), 1000, bad); }), 0},
            // The older shutdown uses the type as a map key only: no link
            // with that id, nothing deleted.
            {"older shutdown", [&] { return old_.yom_websocket_shutdown(bad, 1005, 0); }, 0},
            {"older shutdown by server", [&] { return old_.yom_websocket_shutdown(bad, 1000, 1); }, 1},
            {"older set_create_info", Returns([&] { old_.yom_websocket_set_create_info(&proxy, 0, nullptr, bad); }), 0},
            {"older uninit", Returns([&] { old_.yom_websocket_uninit(bad); }), 0},
            {"facade choose", Returns([&] { facade.yom_websocket_choose_wss_type(bad); }), 0},
            {"facade init", [&] { return facade.yom_websocket_init(bad); }, 1},
            {"facade startup", [&] { return facade.yom_websocket_startup(&info, &id); }, 1},
            {"facade send", Returns([&] { facade.yom_websocket_send_msg(Msg("x"), 1000, bad); }), 0},
            {"facade shutdown by server", [&] { return facade.yom_websocket_shutdown(bad, 1000, 1); }, 1},
            {"facade set_create_info", Returns([&] { facade.yom_websocket_set_create_info(&proxy, 0, nullptr, bad); }), 0},
            {"facade uninit", Returns([&] { facade.yom_websocket_uninit(bad); }), 0},
        });
        EXPECT_EQ(77u, id);
    }
    // The types in range are untouched: both still serve.
    WsServer server;
    // Round 0 uses the current adapter, round 1 the older one, both with the same type and the
    // same server.
    for (int adapter = 0; adapter < 2; ++adapter) {
        tagWS_CREATE_INFO info = Record(WSS_PVX, server.port());
        uint32_t id = 0;
        uint32_t rc = adapter == 0 ? cur_.yom_websocket_startup(&info, &id) : old_.yom_websocket_startup(&info, &id);
        ASSERT_EQ(0u, rc);
        // The current adapter derives the id from the type, 2000 for WSS_PVX and 2001 for
        // WSS_CTRL. The older one hands out the first free slot from 1000, whatever the type.
        EXPECT_EQ(adapter == 0 ? 2000u : 1000u, id);
        ASSERT_TRUE(WaitFor([&] { return Count("established", id) == 1; }));
        if (adapter == 0) {
            cur_.yom_websocket_send_msg(Msg("still here"), id, WSS_PVX);
        } else {
            old_.yom_websocket_send_msg(Msg("still here"), id, WSS_PVX);
        }
        EXPECT_TRUE(Echoed(id, "still here"));
    }
}

// ------------------------------------------------- broken creation records

TEST_F(WsBadInput, CreationRecordsWithUnterminatedFieldsOrLineBreaksAreRefused)
{
    // A live server on the port of every record makes the later check meaningful: a record wrongly
    // accepted would have something to connect to.
    WsServer server;
    WebsocketAdaptCompatibility facade;
    ASSERT_EQ(0u, cur_.yom_websocket_init(WSS_CTRL));
    ASSERT_EQ(0u, old_.yom_websocket_init(WSS_CTRL));
    // With the setting cleared in SetUp the facade picks the older adapter, where this type is
    // already running through old_, so this is a repeated init and still answers 0.
    ASSERT_EQ(0u, facade.yom_websocket_init(WSS_CTRL)); // the older adapter's running type
    for (const auto &c : BrokenRecords(WSS_CTRL, server.port())) {
        SCOPED_TRACE(c.first);
        uint32_t id = 77;
        EXPECT_EQ(1u, cur_.yom_websocket_startup(&c.second, &id));
        EXPECT_EQ(1u, old_.yom_websocket_startup(&c.second, &id));
        EXPECT_EQ(1u, facade.yom_websocket_startup(&c.second, &id));
        EXPECT_EQ(77u, id);
    }
    EXPECT_EQ(0, server.accepted()); // nothing reached the wire
    // Every link stayed free: the first ids are given out next.
    tagWS_CREATE_INFO info = Record(WSS_CTRL, server.port());
    uint32_t id = 0;
    ASSERT_EQ(0u, cur_.yom_websocket_startup(&info, &id));
    EXPECT_EQ(2001u, id);
    ASSERT_EQ(0u, old_.yom_websocket_startup(&info, &id));
    // The older adapter saw 60 refused startups, 30 directly and 30 through the facade, against a
    // table of ten slots. Getting 1000 shows that none of them kept a slot.
    EXPECT_EQ(1000u, id);
    EXPECT_TRUE(WaitFor([] { return Count("established") == 2; }));
    EXPECT_EQ(0u, Count("close"));
}

TEST_F(WsBadInput, ProxyRecordsThatDoNotFitAreRefusedAndStartupsAnswer1UntilOneFits)
{
    WsServer server;
    ASSERT_EQ(0u, cur_.yom_websocket_init(WSS_PVX));
    ASSERT_EQ(0u, old_.yom_websocket_init(WSS_PVX));
    std::vector<std::pair<std::string, tagHTTP_S_PROXY_PARAM>> bad;
    // Reset to the empty record before nearly every case, so each proxy has a single fault.
    tagHTTP_S_PROXY_PARAM p = NoProxy();
    memset(p.ip, 'i', sizeof(p.ip));
    bad.emplace_back("ip unterminated", p);
    p = NoProxy();
    strcpy(p.ip, "127.0.0.1");
    p.port = 3128;
    memset(p.username, 'u', sizeof(p.username));
    bad.emplace_back("username unterminated", p);
    p = NoProxy();
    strcpy(p.ip, "127.0.0.1");
    p.port = 3128;
    strcpy(p.username, "u");
    memset(p.password, 'p', sizeof(p.password));
    bad.emplace_back("password unterminated", p);
    p = NoProxy();
    strcpy(p.ip, "127.0.0.1");
    p.port = 0xFFFFFFFFu;
    bad.emplace_back("port huge", p);
    // Changes only the port of the previous case and keeps the address. Port 0 is refused when an
    // address is given, while in the all-zero record it simply belongs to "no proxy".
    p.port = 0;
    bad.emplace_back("port 0", p);
    p = NoProxy();
    // The rest of the zeroed field terminates the text after 200 characters, so this case is about
    // length and not about the terminator. It needs the field to be larger than 200 bytes.
    memset(p.ip, 'h', 200);
    p.port = 3128;
    bad.emplace_back("address longer than libwebsockets keeps", p);
    for (const auto &c : bad) {
        SCOPED_TRACE(c.first);
        cur_.yom_websocket_set_create_info(&c.second, 0xFFFFFFFFu, nullptr, WSS_PVX);
        old_.yom_websocket_set_create_info(&c.second, 0xFFFFFFFFu, nullptr, WSS_PVX);
        // The creation record itself is valid, so the answer 1 can only come from the proxy set
        // just before.
        tagWS_CREATE_INFO info = Record(WSS_PVX, server.port());
        uint32_t id = 77;
        EXPECT_EQ(1u, cur_.yom_websocket_startup(&info, &id));
        EXPECT_EQ(1u, old_.yom_websocket_startup(&info, &id));
        EXPECT_EQ(77u, id);
    }
    // Falling back to a direct connection after a bad proxy would show here as an accepted
    // connection, because the server is reachable without one.
    EXPECT_EQ(0, server.accepted()); // never went direct instead
    // Setting an acceptable record lifts the refusal without another init: the same startups now
    // succeed.
    tagHTTP_S_PROXY_PARAM none = NoProxy();
    cur_.yom_websocket_set_create_info(&none, 0, nullptr, WSS_PVX);
    old_.yom_websocket_set_create_info(&none, 0, nullptr, WSS_PVX);
    tagWS_CREATE_INFO info = Record(WSS_PVX, server.port());
    uint32_t id = 0;
    EXPECT_EQ(0u, cur_.yom_websocket_startup(&info, &id));
    EXPECT_EQ(0u, old_.yom_websocket_startup(&info, &id));
    EXPECT_TRUE(WaitFor([] { return Count("established") == 2; }));
}

// --------------------------------------------------------- ids and twice

TEST_F(WsBadInput, InitTwiceAndStartupOfABusyTypeAnswerTheirCodes)
{
    WsServer server;
    // Each init is directly followed by its repeat, which answers 0 like the first. The adapters
    // get different types here, WSS_PVX and WSS_CTRL.
    RunTable({
        {"current init", [&] { return cur_.yom_websocket_init(WSS_PVX); }, 0},
        {"current init again", [&] { return cur_.yom_websocket_init(WSS_PVX); }, 0},
        {"older init", [&] { return old_.yom_websocket_init(WSS_CTRL); }, 0},
        {"older init again", [&] { return old_.yom_websocket_init(WSS_CTRL); }, 0},
    });
    tagWS_CREATE_INFO pvx = Record(WSS_PVX, server.port());
    uint32_t id = 0;
    ASSERT_EQ(0u, cur_.yom_websocket_startup(&pvx, &id));
    ASSERT_EQ(2000u, id);
    ASSERT_TRUE(WaitFor([] { return Count("established", 2000) == 1; }));
    uint32_t second = 77;
    // The current adapter has one link per type, so a second startup is refused while the first is
    // open, even with an identical record.
    EXPECT_EQ(1u, cur_.yom_websocket_startup(&pvx, &second)); // the type's one link is in use
    EXPECT_EQ(77u, second);
    // Ten slots in the older adapter, then none.
    tagWS_CREATE_INFO ctrl = Record(WSS_CTRL, server.port());
    // Slots are filled in order without waiting for the links to be established, so a slot counts
    // as taken from the moment startup returns: ids 1000 to 1009.
    for (uint32_t slot = 0; slot < 10; ++slot) {
        uint32_t slotId = 0;
        ASSERT_EQ(0u, old_.yom_websocket_startup(&ctrl, &slotId)) << slot;
        EXPECT_EQ(1000u + slot, slotId);
    }
    uint32_t eleventh = 77;
    EXPECT_EQ(1u, old_.yom_websocket_startup(&ctrl, &eleventh));
    EXPECT_EQ(77u, eleventh);
    // The first links are untouched.
    cur_.yom_websocket_send_msg(Msg("first"), 2000, WSS_PVX);
    EXPECT_TRUE(Echoed(2000, "first"));
    // One link of the current adapter plus ten of the older one. Waiting for all of them ensures
    // that slot 9 is established before the send on it.
    ASSERT_TRUE(WaitFor([] { return Count("established") == 11; }));
    old_.yom_websocket_send_msg(Msg("slot 9"), 1009, WSS_CTRL);
    EXPECT_TRUE(Echoed(1009, "slot 9"));
    EXPECT_EQ(0u, Count("close"));
}

TEST_F(WsBadInput, InvalidAndStaleLinkIdsAnswerTheirCodesAndLeaveTheLiveLinkAlone)
{
    WsServer server;
    ASSERT_EQ(0u, cur_.yom_websocket_init(WSS_PVX));
    ASSERT_EQ(0u, old_.yom_websocket_init(WSS_PVX));
    tagWS_CREATE_INFO info = Record(WSS_PVX, server.port());
    uint32_t curId = 0, oldId = 0;
    ASSERT_EQ(0u, cur_.yom_websocket_startup(&info, &curId));
    ASSERT_EQ(0u, old_.yom_websocket_startup(&info, &oldId));
    ASSERT_TRUE(WaitFor([] { return Count("established") == 2; }));
    // Run while both links are open. A wrong id is answered 0 and touches nothing; the right id
    // marked as from the server is answered 1, as no close was reported for it.
    RunTable({
        {"current shutdown: other id", [&] { return cur_.yom_websocket_shutdown(WSS_PVX, 2001, 0); }, 0},
        {"current shutdown: id max", [&] { return cur_.yom_websocket_shutdown(WSS_PVX, 0xFFFFFFFFu, 0); }, 0},
        {"current shutdown by server: not reported closed", [&] { return cur_.yom_websocket_shutdown(WSS_PVX, curId, 1); }, 1},
        {"current send: other id", Returns([&] { cur_.yom_websocket_send_msg(Msg("lost"), 9999, WSS_CTRL); }), 0},
        {"older shutdown: free slot id", [&] { return old_.yom_websocket_shutdown(WSS_PVX, 1001, 0); }, 0},
        {"older shutdown: id max", [&] { return old_.yom_websocket_shutdown(WSS_PVX, 0xFFFFFFFFu, 0); }, 0},
        {"older shutdown by server: not reported closed", [&] { return old_.yom_websocket_shutdown(WSS_PVX, oldId, 1); }, 1},
    });
    // The live links still echo.
    cur_.yom_websocket_send_msg(Msg("cur alive"), curId, WSS_PVX);
    old_.yom_websocket_send_msg(Msg("old alive"), oldId, WSS_PVX);
    EXPECT_TRUE(Echoed(curId, "cur alive"));
    EXPECT_TRUE(Echoed(oldId, "old alive"));
    // None of the calls in the table may have closed a link, which the two echoes alone would not
    // prove for the callbacks.
    EXPECT_EQ(0u, Count("close"));
    // Shut down, then the same id is stale.
    EXPECT_EQ(0u, cur_.yom_websocket_shutdown(WSS_PVX, curId, 0));
    EXPECT_EQ(0u, old_.yom_websocket_shutdown(WSS_PVX, oldId, 0));
    // Taken after both shutdowns have returned, so Quiet sees only callbacks that come later,
    // during the stale calls or the wait.
    size_t before = Total();
    // A link that was shut down answers exactly like one that was never opened: 0 to the caller's
    // shutdown, 1 to the server's.
    RunTable({
        {"current shutdown: stale id", [&] { return cur_.yom_websocket_shutdown(WSS_PVX, curId, 0); }, 0},
        {"current shutdown by server: stale id", [&] { return cur_.yom_websocket_shutdown(WSS_PVX, curId, 1); }, 1},
        {"current send: stale id", Returns([&] { cur_.yom_websocket_send_msg(Msg("stale"), curId, WSS_PVX); }), 0},
        {"older shutdown: stale id", [&] { return old_.yom_websocket_shutdown(WSS_PVX, oldId, 0); }, 0},
        {"older shutdown by server: stale id", [&] { return old_.yom_websocket_shutdown(WSS_PVX, oldId, 1); }, 1},
        {"older send: stale id", Returns([&] { old_.yom_websocket_send_msg(Msg("stale"), oldId, WSS_PVX); }), 0},
    });
    EXPECT_TRUE(Quiet(before)); // no callback for a link shut down
}

// ------------------------------------------------------------ after uninit

TEST_F(WsBadInput, CallsAfterUninitWithLinksOpenAnswerTheirCodesAndCallNothingBack)
{
    WsServer server;
    WebsocketAdaptCompatibility facade;
    // Has to be set before the facade's init, because that is where the choice is made; the
    // assertion on m_useNewWssAdapt confirms it.
    YomSetGlobalInt32Cfg(CFG_ID_ENABLE_WSS_INDEPENDENT_THREAD, 1);
    ASSERT_EQ(0u, facade.yom_websocket_init(WSS_CTRL)); // the current adapter
    ASSERT_EQ(1u, facade.m_useNewWssAdapt);
    // The older adapter runs the other type alongside, so the test has one open link in each
    // adapter when they are taken down.
    ASSERT_EQ(0u, old_.yom_websocket_init(WSS_PVX));
    tagWS_CREATE_INFO ctrl = Record(WSS_CTRL, server.port());
    tagWS_CREATE_INFO pvx = Record(WSS_PVX, server.port());
    uint32_t facadeId = 0, oldId = 0;
    ASSERT_EQ(0u, facade.yom_websocket_startup(&ctrl, &facadeId));
    ASSERT_EQ(0u, old_.yom_websocket_startup(&pvx, &oldId));
    ASSERT_TRUE(WaitFor([] { return Count("established") == 2; }));
    // Both links are still open here on purpose: uninit has to end them itself, without a shutdown
    // by the caller.
    facade.yom_websocket_uninit(WSS_CTRL);
    old_.yom_websocket_uninit(WSS_PVX);
    // Counted after both uninits, so whatever was reported before they returned is left out and
    // only later callbacks fail the check.
    size_t before = Total();
    uint32_t id = 77;
    // The facade's plain shutdown answers 0 here, not the 1 of a facade without a choice, so the
    // chosen adapter is kept across uninit.
    RunTable({
        {"facade startup", [&] { return facade.yom_websocket_startup(&ctrl, &id); }, 1},
        {"facade send", Returns([&] { facade.yom_websocket_send_msg(Msg("late"), facadeId, WSS_CTRL); }), 0},
        {"facade shutdown", [&] { return facade.yom_websocket_shutdown(WSS_CTRL, facadeId, 0); }, 0},
        {"facade shutdown by server", [&] { return facade.yom_websocket_shutdown(WSS_CTRL, facadeId, 1); }, 1},
        {"facade uninit again", Returns([&] { facade.yom_websocket_uninit(WSS_CTRL); }), 0},
        {"older startup", [&] { return old_.yom_websocket_startup(&pvx, &id); }, 1},
        {"older send", Returns([&] { old_.yom_websocket_send_msg(Msg("late"), oldId, WSS_PVX); }), 0},
        {"older shutdown", [&] { return old_.yom_websocket_shutdown(WSS_PVX, oldId, 0); }, 0},
        {"older shutdown by server", [&] { return old_.yom_websocket_shutdown(WSS_PVX, oldId, 1); }, 1},
        {"older uninit again", Returns([&] { old_.yom_websocket_uninit(WSS_PVX); }), 0},
        {"reload trust", Returns([] { WebsocketAdapt::yom_load_client_verify_certs(); }), 0},
        {"older reload trust", Returns([] { WebsocketAdaptOld::yom_load_client_verify_certs(); }), 0},
    });
    EXPECT_EQ(77u, id);
    EXPECT_TRUE(Quiet(before));
    // Both adapters start again.
    ASSERT_EQ(0u, facade.yom_websocket_init(WSS_CTRL));
    ASSERT_EQ(0u, facade.yom_websocket_startup(&ctrl, &id));
    EXPECT_EQ(2001u, id);
    // Waits for 2 because the id is the same as before, 2001, and the first link's entry is still
    // in g_seen. Waiting for 1 would succeed at once, before the new link is up.
    ASSERT_TRUE(WaitFor([&] { return Count("established", id) == 2; }));
    facade.yom_websocket_send_msg(Msg("again"), id, WSS_CTRL);
    EXPECT_TRUE(Echoed(id, "again"));
    facade.yom_websocket_uninit(WSS_CTRL);
}

// ------------------------------------------------ sequence and log functions

std::atomic<int> g_lines{0};
// Ignores the text and only counts. The counter is atomic, so a line logged from another thread is
// counted correctly as well.
void CountLine(const char *)
{
    g_lines++;
}

TEST(WsBadInputFree, SequenceAndLogRegistrationsTakeEveryArgument)
{
    char buf[64];
    // Filling with 'x' makes untouched bytes recognisable, which the size checks below use.
    memset(buf, 'x', sizeof(buf));
    RunTable({
        {"sequence: NULL buffer", [] { return yom_websocket_gen_sequence(nullptr, 31) != 0 ? 1u : 0u; }, 1},
        {"sequence: NULL buffer, size 0", [] { return yom_websocket_gen_sequence(nullptr, 0) != 0 ? 1u : 0u; }, 1},
        {"sequence: size 0", [&] { return yom_websocket_gen_sequence(buf, 0) != 0 ? 1u : 0u; }, 1},
        {"sequence: size 1 gives the empty text", [&] {
             uint32_t rc = yom_websocket_gen_sequence(buf, 1);
             return rc == 0 && buf[0] == '\0' ? 0u : 1u;
         }, 0},
        {"sequence: size 31 gives 30 characters", [&] {
             // Fills the buffer again because the row before wrote a terminator into it.
             memset(buf, 'x', sizeof(buf));
             uint32_t rc = yom_websocket_gen_sequence(buf, 31);
             // With size 31 the text takes indexes 0 to 29 and the terminator index 30, so index
             // 31 must still hold 'x'. The && chain calls strlen only after a successful return
             // code.
             return rc == 0 && strlen(buf) == 30 && buf[31] == 'x' ? 0u : 1u;
         }, 0},
        {"register NULL", Returns([] { yom_websocket_reg_log_fn(nullptr); }), 0},
        {"older register NULL", Returns([] { yom_websocket_reg_log_fn_old(nullptr); }), 0},
        {"unregister twice", Returns([] {
             yom_websocket_unreg_log_fn();
             yom_websocket_unreg_log_fn();
         }), 0},
        {"older unregister twice", Returns([] {
             yom_websocket_unreg_log_fn_old();
             yom_websocket_unreg_log_fn_old();
         }), 0},
    });
    // A registered function gets the lines of bad calls; after unregistering none.
    yom_websocket_reg_log_fn(CountLine);
    WebsocketAdapt cur;
    // Uninit with a type out of range changes nothing but writes a log line, which makes it a
    // simple way to trigger logging without an init or a server.
    cur.yom_websocket_uninit(static_cast<tagWs_Type>(2));
    // Asks for at least one line and not an exact number, so the library may log more per call
    // without breaking the test.
    EXPECT_GT(g_lines.load(), 0);
    yom_websocket_unreg_log_fn();
    // The count is read after unregistering and compared after the same call is repeated, so a
    // single further line would make the two differ.
    int lines = g_lines.load();
    cur.yom_websocket_uninit(static_cast<tagWs_Type>(2));
    EXPECT_EQ(lines, g_lines.load());
}

} // namespace
