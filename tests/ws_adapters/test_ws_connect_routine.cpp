// The connect-routine form of a type's proxy (an address, no user, setting
// 20 at 4) on both adapters and through the facade: libwebsockets' CONNECT
// goes to the library's loopback relay, which makes the real one through an
// NTLM proxy (the fixture of peers.h) and carries the link end to end. What
// the proxy, the WebSocket server and strangers at the relay's port see, and
// what is left running afterwards.
#include "ws_adapters_util.h"

#include "../ws_ground/ws_ground_vhost.h"
#include "../ws_relay/relay_util.h"
#include "ws_relay.h"

#include <sys/resource.h>

#include <regex>

using namespace ws_adapters;
using yom_test::NtlmProxy;
using yom_test::WaitFor;

namespace {

using ws_relay_test::kRelayThread;

// The NTLM message type of a Proxy-Authorization value ("NTLM <base64>"),
// 0 when it carries none.
int NtlmType(const std::string &auth)
{
    if (auth.compare(0, 5, "NTLM ") != 0) {
        return 0;
    }
    std::string raw = yom_test::base64Decode(auth.substr(5));
    if (raw.size() < 12 || raw.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0) {
        return 0;
    }
    return static_cast<unsigned char>(raw[8]);
}

// The CONNECT requests a proxy got for one target.
std::vector<yom_test::RecordedRequest> ConnectsTo(const std::vector<yom_test::RecordedRequest> &requests,
                                                   const std::string &target)
{
    std::vector<yom_test::RecordedRequest> out;
    for (const auto &r : requests) {
        if (r.method == "CONNECT" && r.target == target) {
            out.push_back(r);
        }
    }
    return out;
}

// A text message of that size (no NUL, never beginning with '{', which the
// server's heartbeat answers do).
std::string Message(size_t size, char first)
{
    std::string text = yom_test::wsPattern(size, "relay-carried-bytes-0123456789");
    text[0] = first;
    return text;
}

// Sends a request to the relay's port and reads until the peer closes:
// what came, and whether it closed.
std::pair<std::string, bool> Exchange(int port, const std::string &request)
{
    int fd = ws_relay_test::ConnectTo(port);
    if (fd < 0) {
        return {"", false};
    }
    (void)ws_relay_test::SendAll(fd, request);
    std::string answer;
    bool closed = ws_relay_test::ClosedByPeer(fd, 10000, &answer);
    close(fd);
    return {answer, closed};
}

// libwebsockets' CONNECT, with an authorization line of the caller's.
std::string LwsConnect(const std::string &hostPort, const std::string &authLine)
{
    std::string out = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\nUser-agent: lws\r\n";
    return out + (authLine.empty() ? "" : authLine + "\r\n") + "\r\n";
}

class WsConnectRoutineTest : public WsAdaptersTest {
protected:
    // The proxy in the connect-routine form for a type.
    void RoutineProxy(int port, tagWs_Type type)
    {
        const tagHTTP_S_PROXY_PARAM proxy = Proxy("127.0.0.1", static_cast<uint32_t>(port));
        SetCreateInfo(&proxy, type);
    }
    uint32_t Adapter() const { return Old() ? WS_RELAY_OLD : WS_RELAY_CURRENT; }
    // The texts a link received, the server's heartbeat answers left out.
    static std::vector<std::string> Received(uint32_t id)
    {
        std::vector<std::string> out;
        for (const Seen &s : Calls().Of("recv")) {
            if (s.linkId == id && (s.text.empty() || s.text[0] != '{')) {
                out.push_back(s.text);
            }
        }
        return out;
    }
    static std::vector<Seen> ClosesOf(uint32_t id)
    {
        std::vector<Seen> out;
        for (const Seen &s : Calls().Of("close")) {
            if (s.linkId == id) {
                out.push_back(s);
            }
        }
        return out;
    }
    // Nothing of the relay's credentials, plain or encoded, in the log.
    void ExpectNoRelayCredentialsLogged()
    {
        const std::string log = Log();
        EXPECT_FALSE(std::regex_search(log, std::regex("[0-9A-Za-z]{16}:[0-9A-Za-z]{32}")));
        EXPECT_FALSE(std::regex_search(log, std::regex("[Bb]asic +[A-Za-z0-9+/]{60,}")));
    }
    // The relay is gone: nothing listens on its former port, no thread of
    // it is left.
    void ExpectRelayGone(int port)
    {
        EXPECT_FALSE(WsRelay_Running());
        EXPECT_EQ(0, WsRelay_Port());
        EXPECT_FALSE(yom_test::portAccepts(port));
        EXPECT_EQ(0, ws_ground::ThreadCount(kRelayThread));
    }
};

}  // namespace

// Links of both types through the relay and an NTLM proxy: the proxy sees
// the routine's handshake, type 1 then type 3 on one connection, for the
// WebSocket server as libwebsockets names it; messages come back byte for
// byte and heartbeats flow. Uninitialising the last type stops the relay.
TEST_P(WsConnectRoutineTest, LinksOfBothTypesPassAnNtlmProxyThroughTheRelayByteExact)
{
    NtlmProxy proxy;
    WsServer server;
    RoutineProxy(proxy.port(), WSS_PVX);
    RoutineProxy(proxy.port(), WSS_CTRL);
    InitBoth();
    ASSERT_TRUE(WsRelay_Running());
    const int relayPort = WsRelay_Port();

    // libwebsockets writes the server into its CONNECT as it was given.
    tagWS_CREATE_INFO pvx = CreateInfo(WSS_PVX, server.port(), 1);
    tagWS_CREATE_INFO ctrl = CreateInfo(WSS_CTRL, server.port(), 1);
    strcpy(ctrl.acServer, "localhost");
    uint32_t ids[2] = {0, 0};
    ASSERT_EQ(0u, Startup(pvx, &ids[0]));
    ASSERT_EQ(0u, Startup(ctrl, &ids[1]));
    ASSERT_TRUE(Calls().WaitCount("established", 2)) << Log();
    EXPECT_EQ(3, ws_ground::ThreadCount(kRelayThread));  // the acceptor and one thread per tunnel

    const std::string port = std::to_string(server.port());
    const std::string targets[2] = {"127.0.0.1:" + port, "localhost:" + port};
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE(targets[t]);
        std::vector<yom_test::RecordedRequest> connects = ConnectsTo(proxy.requests(), targets[t]);
        ASSERT_EQ(2u, connects.size());
        EXPECT_EQ(1, NtlmType(connects[0].header("Proxy-Authorization")));
        EXPECT_EQ(407, connects[0].status);
        EXPECT_EQ(3, NtlmType(connects[1].header("Proxy-Authorization")));
        EXPECT_EQ(200, connects[1].status);
        EXPECT_EQ(connects[0].conn, connects[1].conn);
        EXPECT_EQ("HTTP/1.0", connects[0].version);
    }
    EXPECT_EQ(4u, proxy.requests().size());

    const std::vector<std::string> sent = {Message(1, 'a'), Message(64 * 1024, 'b'), Message(1024 * 1024, 'c')};
    for (const std::string &text : sent) {
        Send(text, ids[0], WSS_PVX);
        Send(text, ids[1], WSS_CTRL);
    }
    for (int t = 0; t < 2; ++t) {
        EXPECT_TRUE(WaitFor([&] { return Received(ids[t]).size() >= sent.size(); }, 30000)) << t;
        EXPECT_TRUE(Received(ids[t]) == sent) << "link of type " << t << " got its messages otherwise";
    }
    // Heartbeats pass the tunnel both ways (the server answers each).
    ASSERT_TRUE(server.waitFor([](const WsServer &s) {
        std::set<int> conns;
        for (const yom_test::WsMessage &m : s.heartbeats()) {
            conns.insert(m.conn);
        }
        return conns.size() == 2;
    }));
    EXPECT_EQ(0u, Calls().Count("close"));
    ExpectNoRelayCredentialsLogged();

    EXPECT_EQ(0u, Shutdown(WSS_PVX, ids[0], 0));
    EXPECT_EQ(0u, Shutdown(WSS_CTRL, ids[1], 0));
    Uninit(WSS_PVX);
    EXPECT_TRUE(WsRelay_Running());  // WSS_CTRL still uses it
    Uninit(WSS_CTRL);
    ExpectRelayGone(relayPort);
}

// A proxy that answers 407 to everything: the routine gives up, the relay
// answers libwebsockets with a refusal, the link gets exactly one close
// report, and the WebSocket server never sees a connection.
TEST_P(WsConnectRoutineTest, ProxyThatRefusesGivesOneCloseReportAndTheServerSeesNothing)
{
    NtlmProxy proxy(NtlmProxy::Mode::Refuse);
    WsServer server;
    RoutineProxy(proxy.port(), WSS_PVX);
    uint32_t id = Start(CreateInfo(WSS_PVX, server.port()));
    ASSERT_TRUE(Calls().WaitCount("close", 1));
    Settle();
    std::vector<Seen> closes = ClosesOf(id);
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(0u, closes[0].reason);
    EXPECT_EQ(1u, Calls().Count("close"));
    EXPECT_EQ(0u, Calls().Count("established"));
    EXPECT_EQ(0, server.accepted());
    EXPECT_TRUE(LogHas("proxy status 407"));
    for (const auto &r : proxy.requests()) {
        EXPECT_EQ(407, r.status);
    }
    // A closed link like any other; the next one takes the same way.
    EXPECT_EQ(0u, Shutdown(WSS_PVX, id, 1));
    EXPECT_FALSE(LinkInUse(WSS_PVX, id));
    const int relayPort = WsRelay_Port();
    Uninit(WSS_PVX);
    ExpectRelayGone(relayPort);
}

// libwebsockets waits 2 s for the proxy's answer here (setting 131 on
// WSS_CTRL), the proxy holds each answer 3 s: the routine gives up first,
// the link gets one close report, the proxy finds the tunnel's client gone,
// and after uninit nothing of the relay is left running.
TEST_P(WsConnectRoutineTest, ProxyAnsweringAfterLibwebsocketsWaitGivesOneCloseReportAndLeavesNothing)
{
    ASSERT_EQ(0, YomSetGlobalInt32Cfg(CFG_ID_WSS_TIMEOUT, 2));
    NtlmProxy proxy(NtlmProxy::Mode::Handshake, 3000);
    WsServer server;
    RoutineProxy(proxy.port(), WSS_CTRL);
    uint32_t id = Start(CreateInfo(WSS_CTRL, server.port()));
    ASSERT_TRUE(Calls().WaitCount("close", 1));
    EXPECT_TRUE(WaitLog("relay: CONNECT for adapter " + std::to_string(Adapter()) + " type 1 failed"));
    ASSERT_TRUE(WaitFor([&] { return !proxy.requests().empty(); }, 20000));
    EXPECT_EQ(0, proxy.requests()[0].status);  // its client had gone
    Settle();
    EXPECT_EQ(1u, ClosesOf(id).size());
    EXPECT_EQ(1u, Calls().Count("close"));
    EXPECT_EQ(0, server.accepted());
    EXPECT_EQ(0u, Shutdown(WSS_CTRL, id, 1));
    const int relayPort = WsRelay_Port();
    Uninit(WSS_CTRL);
    ExpectRelayGone(relayPort);
}

// At the relay's port: a CONNECT without the library's credentials, or with
// others, gets 407 and is closed, even for the target a link is connecting
// to; libwebsockets itself, with the right credentials, to a target no link
// is connecting to, gets 403: that target and the proxy see nothing of it.
TEST_P(WsConnectRoutineTest, TheRelayTakesOnlyItsOwnCredentialsAndTheTargetsOfItsLinks)
{
    NtlmProxy proxy;
    WsServer server(R"({"no_answer": true})");  // the link stays connecting
    ws_relay_test::EchoTarget other;
    RoutineProxy(proxy.port(), WSS_PVX);
    uint32_t id = Start(CreateInfo(WSS_PVX, server.port()));
    ASSERT_TRUE(server.waitFor([](const WsServer &s) { return !s.handshakes().empty(); }));
    const int relayPort = WsRelay_Port();
    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    const size_t proxyRequests = proxy.requests().size();

    struct Case {
        const char *name;
        std::string authLine;
    } cases[] = {
        {"no credentials", ""},
        {"credentials of a stranger",
         "Proxy-authorization: basic " + yom_test::base64Encode("AbCdEfGh01234567:AbCdEfGh01234567AbCdEfGh01234567")},
        {"another scheme", "Proxy-Authorization: NTLM TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::pair<std::string, bool> got = Exchange(relayPort, LwsConnect(target, c.authLine));
        EXPECT_EQ(0u, got.first.rfind("HTTP/1.1 407 ", 0)) << got.first;
        EXPECT_TRUE(got.second);
    }
    EXPECT_EQ(3u, LogCount("relay: refused a CONNECT without valid credentials"));

    ASSERT_TRUE(ws_ground::ConnectOnVhost(Old(), WSS_PVX, other.port(), false, "127.0.0.1", false));
    EXPECT_TRUE(WaitLog("to a target none of its links is connecting to"));
    Settle();
    EXPECT_EQ(0, other.accepted());
    EXPECT_EQ(proxyRequests, proxy.requests().size());
    EXPECT_TRUE(ConnectsTo(proxy.requests(), "127.0.0.1:" + std::to_string(other.port())).empty());
    // The link itself was never disturbed.
    EXPECT_EQ(0u, Calls().Count("close"));
    EXPECT_TRUE(LinkInUse(WSS_PVX, id));
    ExpectNoRelayCredentialsLogged();
}

// A proxy changed on a live vhost: within the form the relay takes the new
// proxy; to the credentials form (tinyproxy with Basic) the relay goes and
// the credentials reach the proxy; to no proxy the link goes direct; back to
// the form the relay comes again. A link carried by the relay when its type
// leaves the form, the last to use it, is closed with one report.
TEST_P(WsConnectRoutineTest, ProxyChangedLiveMovesTheTypeIntoAndOutOfTheRelay)
{
    NtlmProxy refusing(NtlmProxy::Mode::Refuse);
    NtlmProxy ntlm;
    yom_test::Tinyproxy tiny;
    WsServer server;
    RoutineProxy(refusing.port(), WSS_PVX);
    ASSERT_EQ(0u, Init(WSS_PVX));
    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    auto startLink = [&](const char *step) {
        SCOPED_TRACE(step);
        Calls().Clear();
        uint32_t id = 0;
        EXPECT_EQ(0u, Startup(CreateInfo(WSS_PVX, server.port()), &id));
        EXPECT_TRUE(Calls().WaitCount("established", 1)) << Log();
        return id;
    };

    // Within the form: the relay's copy of the proxy changes, the vhost keeps
    // the relay.
    RoutineProxy(ntlm.port(), WSS_PVX);
    EXPECT_TRUE(LogHas("setProxyRet = 0"));
    uint32_t id = startLink("the other NTLM proxy");
    EXPECT_EQ(2u, ConnectsTo(ntlm.requests(), target).size());
    EXPECT_TRUE(refusing.requests().empty());
    const int firstRelayPort = WsRelay_Port();

    // To the credentials form, the link carried by the relay still open.
    const tagHTTP_S_PROXY_PARAM basic = Proxy("127.0.0.1", static_cast<uint32_t>(tiny.port()), tiny.user(),
                                              tiny.password());
    SetCreateInfo(&basic, WSS_PVX);
    ExpectRelayGone(firstRelayPort);
    EXPECT_TRUE(Calls().WaitCount("close", 1));
    Settle();
    EXPECT_EQ(1u, ClosesOf(id).size());
    EXPECT_EQ(0u, Shutdown(WSS_PVX, id, 1));
    id = startLink("credentials");
    EXPECT_NE(std::string::npos, tiny.log().find("CONNECT")) << tiny.log();
    EXPECT_EQ(2u, ConnectsTo(ntlm.requests(), target).size());
    EXPECT_EQ(0u, Shutdown(WSS_PVX, id, 0));

    // To no proxy: direct.
    const tagHTTP_S_PROXY_PARAM none = Proxy("", 0);
    SetCreateInfo(&none, WSS_PVX);
    const int acceptedBefore = server.accepted();
    id = startLink("no proxy");
    EXPECT_EQ(acceptedBefore + 1, server.accepted());
    EXPECT_FALSE(WsRelay_Running());
    EXPECT_EQ(2u, ConnectsTo(ntlm.requests(), target).size());
    EXPECT_EQ(0u, Shutdown(WSS_PVX, id, 0));

    // Back to the form: the relay again, with fresh credentials.
    RoutineProxy(ntlm.port(), WSS_PVX);
    ASSERT_TRUE(WsRelay_Running());
    id = startLink("back to the connect routine");
    EXPECT_EQ(4u, ConnectsTo(ntlm.requests(), target).size());
    EXPECT_EQ(0u, Shutdown(WSS_PVX, id, 0));
    EXPECT_FALSE(LogHas(tiny.password()));
    ExpectNoRelayCredentialsLogged();
    const int relayPort = WsRelay_Port();
    Uninit(WSS_PVX);
    ExpectRelayGone(relayPort);
}

// Gives a type the proxy while the process can open no descriptor. Plain
// calls only meanwhile: the sanitizers' checks of calls on objects with
// virtual functions open descriptors of their own.
static bool SetWithNoDescriptorLeft(WebsocketAdapt *cur, WebsocketAdaptOld *old, const tagHTTP_S_PROXY_PARAM &proxy,
                                    tagWs_Type type)
{
    rlimit saved{};
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0) {
        return false;
    }
    int lowestFree = dup(0);
    if (lowestFree < 0) {
        return false;
    }
    close(lowestFree);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) {
        return false;
    }
    if (cur != nullptr) {
        cur->yom_websocket_set_create_info(&proxy, 0, nullptr, type);
    } else {
        old->yom_websocket_set_create_info(&proxy, 0, nullptr, type);
    }
    return setrlimit(RLIMIT_NOFILE, &saved) == 0;
}

// A link tells the relay its target before it connects and takes it away
// when it is deleted: libwebsockets' own CONNECT to that server on the
// type's vhost is taken while the link lives and refused (403) after.
TEST_P(WsConnectRoutineTest, TheRelayTakesALinksTargetOnlyWhileTheLinkLives)
{
    NtlmProxy proxy;
    WsServer server;
    RoutineProxy(proxy.port(), WSS_CTRL);
    uint32_t id = Start(CreateInfo(WSS_CTRL, server.port()));
    ASSERT_TRUE(Calls().WaitCount("established", 1));
    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(2u, ConnectsTo(proxy.requests(), target).size());
    // The same target while the link lives: the relay calls the proxy again.
    ASSERT_TRUE(ws_ground::ConnectOnVhost(Old(), WSS_CTRL, server.port(), true, "127.0.0.1", false));
    EXPECT_TRUE(WaitFor([&] { return ConnectsTo(proxy.requests(), target).size() == 4; }, 10000));
    EXPECT_EQ(0u, Shutdown(WSS_CTRL, id, 0));
    ASSERT_TRUE(ws_ground::ConnectOnVhost(Old(), WSS_CTRL, server.port(), true, "127.0.0.1", false));
    EXPECT_TRUE(WaitLog("to a target none of its links is connecting to"));
    Settle();
    EXPECT_EQ(4u, ConnectsTo(proxy.requests(), target).size());
}

// The relay cannot be started (no descriptor left for its socket) when a
// live type takes the form: the type's startups answer 1 instead of going
// anywhere, until the proxy is given again and the relay takes it.
TEST_P(WsConnectRoutineTest, RelayThatCannotStartRefusesTheTypesStartupsUntilTheProxyIsTakenAgain)
{
    NtlmProxy proxy;
    WsServer server;
    ASSERT_EQ(0u, Init(WSS_PVX));
    const tagHTTP_S_PROXY_PARAM routine = Proxy("127.0.0.1", static_cast<uint32_t>(proxy.port()));
    ASSERT_TRUE(SetWithNoDescriptorLeft(Old() ? nullptr : &a_, Old() ? &o_ : nullptr, routine, WSS_PVX));
    EXPECT_FALSE(WsRelay_Running());
    EXPECT_TRUE(LogHas("proxy refused: no relay for the connect routine. wssType:0"));
    uint32_t id = 0;
    EXPECT_EQ(1u, Startup(CreateInfo(WSS_PVX, server.port()), &id));
    Settle();
    EXPECT_EQ(0, server.accepted());
    EXPECT_TRUE(proxy.requests().empty());
    // The same proxy again: now the relay takes the type.
    RoutineProxy(proxy.port(), WSS_PVX);
    ASSERT_TRUE(WsRelay_Running());
    ASSERT_EQ(0u, Startup(CreateInfo(WSS_PVX, server.port()), &id));
    EXPECT_TRUE(Calls().WaitCount("established", 1));
    EXPECT_EQ(2u, proxy.requests().size());
}

INSTANTIATE_TEST_SUITE_P(Adapters, WsConnectRoutineTest, ::testing::ValuesIn(kAdapters), AdapterName);

using WsConnectRoutineFacadeTest = ws_ground::WsGroundTest;

// Through the facade, whichever adapter setting 143 chooses: the proxy given
// once reaches both adapters, and a link of each type passes the NTLM proxy.
TEST_F(WsConnectRoutineFacadeTest, FacadeCarriesLinksThroughTheRelayWithEitherAdapter)
{
    const std::string caDir = Dir().file("ca");
    ws_old::FreshLinkSettings(caDir);
    NtlmProxy proxy;
    WsServer server;
    for (int32_t choice : {1, 0}) {
        SCOPED_TRACE("setting 143 = " + std::to_string(choice));
        Calls().Clear();
        ASSERT_EQ(0, YomSetGlobalInt32Cfg(CFG_ID_ENABLE_WSS_INDEPENDENT_THREAD, choice));
        WebsocketAdaptCompatibility facade;
        const tagHTTP_S_PROXY_PARAM routine = Proxy("127.0.0.1", static_cast<uint32_t>(proxy.port()));
        uint32_t ids[2] = {0, 0};
        for (tagWs_Type type : {WSS_PVX, WSS_CTRL}) {
            facade.yom_websocket_set_create_info(&routine, 0, nullptr, type);
            ASSERT_EQ(0u, facade.yom_websocket_init(type));
            tagWS_CREATE_INFO info = CreateInfo(type, server.port());
            ASSERT_EQ(0u, facade.yom_websocket_startup(&info, &ids[type]));
        }
        ASSERT_TRUE(Calls().WaitCount("established", 2)) << Log();
        for (tagWs_Type type : {WSS_PVX, WSS_CTRL}) {
            facade.yom_websocket_send_msg(YomWsMsgString("through the relay"), ids[type], type);
        }
        EXPECT_TRUE(Calls().WaitCount("recv", 2));
        for (const Seen &s : Calls().Of("recv")) {
            EXPECT_EQ("through the relay", s.text);
        }
        for (tagWs_Type type : {WSS_PVX, WSS_CTRL}) {
            EXPECT_EQ(0u, facade.yom_websocket_shutdown(type, ids[type], 0));
            facade.yom_websocket_uninit(type);
        }
        EXPECT_FALSE(WsRelay_Running());
        EXPECT_EQ(0, ws_ground::ThreadCount(kRelayThread));
    }
    EXPECT_EQ(8u, ConnectsTo(proxy.requests(), "127.0.0.1:" + std::to_string(server.port())).size());
    YomClearGlobalCfg(CFG_ID_ENABLE_WSS_INDEPENDENT_THREAD);
}
