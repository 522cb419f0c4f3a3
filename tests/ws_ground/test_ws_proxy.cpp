// Proxies of the WebSocket types: the forms libwebsockets gets, the limits it
// takes, per-type change detection, and what a real CONNECT proxy sees when a
// connection is opened on a type's vhost (at creation and on a live vhost).
#include "websocket_adapt_internal.h"
#include "websocket_adapt_old_internal.h"
#include "ws_proxy.h"

#include "httptrans/yom_http_secret.h"

#include "ws_ground_util.h"
#include "ws_ground_vhost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

using namespace ws_ground;
using yom_test::ConnectProxy;

// A TCP listener on 127.0.0.1 that counts the connections it accepts.
class Listener {
public:
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(fd_, 16);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) {
                    return;
                }
                accepted_.fetch_add(1);
                close(c);
            }
        });
    }
    ~Listener()
    {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

namespace {

struct Seen {
    bool viaProxy = false;
    std::string proxyAuth;  // Proxy-Authorization as the proxy got it
    bool direct = false;    // the target got the upgrade request
};

// Connects on the vhost and reports how the target was reached.
Seen Reach(bool old, tagWs_Type type, ConnectProxy &proxy, Listener &target)
{
    auto connects = [&] {
        std::vector<yom_test::RecordedRequest> out;
        for (const auto &r : proxy.requests()) {
            if (r.method == "CONNECT" && r.target == "127.0.0.1:" + std::to_string(target.port())) {
                out.push_back(r);
            }
        }
        return out;
    };
    Seen seen;
    int accepted = target.accepted();
    size_t earlier = connects().size();
    EXPECT_TRUE(ConnectOnVhost(old, type, target.port()));
    WaitFor([&] { return target.accepted() > accepted; }, 5000);
    // The proxy records a CONNECT by the time it opens the tunnel; give its
    // log a moment all the same.
    WaitFor([&] { return connects().size() > earlier; }, 300);
    std::vector<yom_test::RecordedRequest> now = connects();
    seen.viaProxy = now.size() > earlier;
    if (seen.viaProxy) {
        seen.proxyAuth = now.back().header("Proxy-Authorization");
    }
    seen.direct = target.accepted() > accepted && !seen.viaProxy;
    return seen;
}

std::string Basic(const std::string &credentials)
{
    return "basic " + yom_test::base64Encode(credentials);
}

struct Adapter {
    bool old;
    void Set(const tagHTTP_S_PROXY_PARAM *p, tagWs_Type t)
    {
        if (old) {
            oldAdapt.yom_websocket_set_create_info(p, 0, nullptr, t);
        } else {
            cur.yom_websocket_set_create_info(p, 0, nullptr, t);
        }
    }
    uint32_t Init(tagWs_Type t) { return old ? oldAdapt.yom_websocket_init(t) : cur.yom_websocket_init(t); }
    void Uninit(tagWs_Type t)
    {
        if (old) {
            oldAdapt.yom_websocket_uninit(t);
        } else {
            cur.yom_websocket_uninit(t);
        }
    }
    bool Refused(tagWs_Type t) const { return old ? WSClient_ProxyRefused_old(t) : WSClient_ProxyRefused(t); }
    WebsocketAdapt cur;
    WebsocketAdaptOld oldAdapt;
};

class WsProxyTest : public WsGroundTest, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override
    {
        adapter_.Uninit(WSS_PVX);
        adapter_.Uninit(WSS_CTRL);
        WsGroundTest::TearDown();
    }
    Adapter &A()
    {
        adapter_.old = GetParam();
        return adapter_;
    }
    Adapter adapter_;
    ConnectProxy proxy_;
    Listener target_;
};

}  // namespace

TEST_P(WsProxyTest, ProxySetBeforeInitReachesTheContextInEachForm)
{
    struct Case {
        const char *user;
        const char *password;
        int mode;  // setting 20, -1 unset (4)
        const char *auth;  // Basic credentials the proxy must see; "" the relay's CONNECT (NTLM)
    } cases[] = {
        {"", "", -1, ""},
        {"alice", "s3cret", -1, "alice:s3cret"},
        {"", "onlypass", 1, ":onlypass"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("user '") + c.user + "' mode " + std::to_string(c.mode));
        if (c.mode >= 0) {
            ASSERT_EQ(0, YomSetGlobalInt32Cfg(CFG_ID_PROXY_AUTH_MODE, c.mode));
        } else {
            YomClearGlobalCfg(CFG_ID_PROXY_AUTH_MODE);
        }
        tagHTTP_S_PROXY_PARAM p = Proxy("127.0.0.1", static_cast<uint32_t>(proxy_.port()), c.user, c.password);
        A().Set(&p, WSS_CTRL);
        ASSERT_EQ(0u, A().Init(WSS_CTRL));
        Seen seen = Reach(GetParam(), WSS_CTRL, proxy_, target_);
        EXPECT_TRUE(seen.viaProxy);
        if (c.auth[0] != '\0') {
            EXPECT_EQ(Basic(c.auth), seen.proxyAuth);
        } else {
            // The connect routine's CONNECT, made by the relay: NTLM with an
            // empty user, never libwebsockets' own without credentials.
            EXPECT_EQ(0u, seen.proxyAuth.rfind("NTLM ", 0)) << seen.proxyAuth;
        }
        A().Uninit(WSS_CTRL);
        // Neither the password nor its encoded form reaches the log.
        if (c.password[0] != '\0') {
            EXPECT_FALSE(LogHas(c.password));
            EXPECT_FALSE(LogHas(yom_test::base64Encode(c.auth)));
        }
    }
}

TEST_P(WsProxyTest, ProxySetOnALiveVhostIsUsedByTheNextConnection)
{
    ASSERT_EQ(0u, A().Init(WSS_PVX));
    Seen before = Reach(GetParam(), WSS_PVX, proxy_, target_);
    EXPECT_TRUE(before.direct);
    tagHTTP_S_PROXY_PARAM p = Proxy("127.0.0.1", static_cast<uint32_t>(proxy_.port()), "bob", "pw");
    A().Set(&p, WSS_PVX);
    EXPECT_TRUE(LogHas("setProxyRet = 0"));
    Seen after = Reach(GetParam(), WSS_PVX, proxy_, target_);
    EXPECT_TRUE(after.viaProxy);
    EXPECT_EQ(Basic("bob:pw"), after.proxyAuth);
    // Back to no proxy: direct again.
    tagHTTP_S_PROXY_PARAM none = Proxy("", 0);
    A().Set(&none, WSS_PVX);
    size_t connects = proxy_.requests().size();
    EXPECT_TRUE(Reach(GetParam(), WSS_PVX, proxy_, target_).direct);
    EXPECT_EQ(connects, proxy_.requests().size());
}

// The same record given for type 0 and then for type 1 reaches type 1's vhost:
// each type compares with its own copy.
TEST_P(WsProxyTest, ChangeDetectionIsPerType)
{
    ASSERT_EQ(0u, A().Init(WSS_PVX));
    ASSERT_EQ(0u, A().Init(WSS_CTRL));
    tagHTTP_S_PROXY_PARAM p = Proxy("127.0.0.1", static_cast<uint32_t>(proxy_.port()));
    A().Set(&p, WSS_PVX);
    A().Set(&p, WSS_CTRL);
    EXPECT_FALSE(LogHas("tls param not changed"));
    EXPECT_TRUE(Reach(GetParam(), WSS_CTRL, proxy_, target_).viaProxy);
    A().Set(&p, WSS_CTRL);
    EXPECT_EQ(1u, LogCount("tls param not changed"));
    // Only setting 20 changed: the record is applied again, now with the
    // credentials form (empty user and password).
    ASSERT_EQ(0, YomSetGlobalInt32Cfg(CFG_ID_PROXY_AUTH_MODE, 1));
    A().Set(&p, WSS_CTRL);
    EXPECT_TRUE(LogHas("authMode changed, from (4) to (1)"));
    EXPECT_EQ(1u, LogCount("tls param not changed"));
}

TEST_P(WsProxyTest, ProxyThatDoesNotFitIsRefusedAndStoresNothing)
{
    ASSERT_EQ(0u, A().Init(WSS_CTRL));
    tagHTTP_S_PROXY_PARAM good = Proxy("127.0.0.1", static_cast<uint32_t>(proxy_.port()), "u", "p");
    A().Set(&good, WSS_CTRL);
    EXPECT_FALSE(A().Refused(WSS_CTRL));
    ConnectProxy other;
    tagHTTP_S_PROXY_PARAM tooLong =
        Proxy("127.0.0.1", static_cast<uint32_t>(other.port()), std::string(60, 'u'), std::string(40, 'p'));
    A().Set(&tooLong, WSS_CTRL);
    EXPECT_TRUE(LogHas("proxy refused: the proxy credentials are longer than libwebsockets takes"));
    EXPECT_TRUE(A().Refused(WSS_CTRL));
    // The live vhost keeps the proxy that fits; the refused one is not used.
    Seen seen = Reach(GetParam(), WSS_CTRL, proxy_, target_);
    EXPECT_TRUE(seen.viaProxy);
    EXPECT_EQ(Basic("u:p"), seen.proxyAuth);
    EXPECT_TRUE(other.requests().empty());
    A().Set(&good, WSS_CTRL);
    EXPECT_FALSE(A().Refused(WSS_CTRL));
}

TEST_P(WsProxyTest, NoProxyStaysDirectWithHttpProxyInTheEnvironment)
{
    setenv("http_proxy", proxy_.url().c_str(), 1);
    ASSERT_EQ(0u, A().Init(WSS_PVX));
    Seen seen = Reach(GetParam(), WSS_PVX, proxy_, target_);
    EXPECT_TRUE(seen.direct);
    EXPECT_TRUE(proxy_.requests().empty());
    unsetenv("http_proxy");
}

// tinyproxy with Basic authentication takes libwebsockets' CONNECT with the
// credentials form, and refuses it with a wrong password.
TEST_P(WsProxyTest, TinyproxyWithBasicAuthenticationTunnelsOnlyWithTheRightPassword)
{
    yom_test::Tinyproxy tiny;
    ASSERT_EQ(0u, A().Init(WSS_CTRL));
    struct Case {
        const char *password;
        bool reached;
    } cases[] = {{"wrong", false}, {nullptr, true}};
    for (const Case &c : cases) {
        std::string password = c.password != nullptr ? c.password : tiny.password();
        SCOPED_TRACE(password);
        tagHTTP_S_PROXY_PARAM p = Proxy("127.0.0.1", static_cast<uint32_t>(tiny.port()), tiny.user(), password);
        A().Set(&p, WSS_CTRL);
        int before = target_.accepted();
        ASSERT_TRUE(ConnectOnVhost(GetParam(), WSS_CTRL, target_.port()));
        EXPECT_EQ(c.reached, WaitFor([&] { return target_.accepted() > before; }, c.reached ? 5000 : 1500));
    }
    EXPECT_FALSE(LogHas(tiny.password()));
}

INSTANTIATE_TEST_SUITE_P(Adapters, WsProxyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Older" : "Current");
                         });

TEST_F(WsGroundTest, OlderAdapterStoresAProxyOfAnyTypeWithoutAVhost)
{
    WebsocketAdaptOld a;
    ASSERT_EQ(0u, a.yom_websocket_init(WSS_PVX));
    tagHTTP_S_PROXY_PARAM p = Proxy("127.0.0.1", 3128);
    a.yom_websocket_set_create_info(&p, 0, nullptr, static_cast<tagWs_Type>(5));
    EXPECT_TRUE(LogHas("setProxyRet = -1"));
    {
        WsMutexGuard lock(g_wsMutex_old.get());
        EXPECT_EQ(1u, g_wsAdaptConfigMap_old.count(5));
    }
    a.yom_websocket_uninit(WSS_PVX);
}

TEST_F(WsGroundTest, CurrentAdapterRefusesATypeOutsideTheTwoAndANullRecord)
{
    WebsocketAdapt a;
    tagHTTP_S_PROXY_PARAM p = Proxy("127.0.0.1", 3128);
    a.yom_websocket_set_create_info(&p, 0, nullptr, static_cast<tagWs_Type>(2));
    a.yom_websocket_set_create_info(nullptr, 0, nullptr, WSS_PVX);
    EXPECT_EQ(2u, LogCount("param is invalid. wssType:"));
    tagHTTP_S_PROXY_PARAM plain;
    EXPECT_EQ(0u, WsProxy_Decrypt(&a.stProxyParam, &plain));
    EXPECT_EQ('\0', plain.ip[0]);
    EXPECT_EQ(4u, a.authMode);
}

// ---- forms and limits on records of the test's own

TEST(WsProxyForms, TextsOfTheThreeForms)
{
    // The connect-routine form gets the relay's text, as the relay wrote it.
    const char *const kRelay = "AbCdEfGh01234567:AbCdEfGh01234567AbCdEfGh01234567@127.0.0.1:40000";
    struct Case {
        tagHTTP_S_PROXY_PARAM proxy;
        uint32_t mode;
        WsProxyCase form;
        const char *vhostText;
        const char *creationAddress;
        unsigned creationPort;
    } cases[] = {
        {Proxy("", 0), 4, WS_PROXY_NONE, ":0", "", 0},
        {Proxy("", 0, "u", "p"), 1, WS_PROXY_NONE, ":0", "", 0},
        {Proxy("10.1.2.3", 8080), 4, WS_PROXY_CONNECT_ROUTINE, kRelay, kRelay, 0},
        {Proxy("proxy.example", 3128, "user", "pa@ss"), 4, WS_PROXY_CREDENTIALS, "user:pa@ss@proxy.example:3128",
         "user:pa@ss@proxy.example:3128", 0},
        {Proxy("10.1.2.3", 8080, "", "pw"), 2, WS_PROXY_CREDENTIALS, ":pw@10.1.2.3:8080", ":pw@10.1.2.3:8080", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vhostText);
        char buf[WS_PROXY_TEXT_LEN];
        EXPECT_EQ(c.form, WsProxy_VhostText(&c.proxy, c.mode, kRelay, buf, sizeof(buf)));
        EXPECT_STREQ(c.vhostText, buf);
        lws_context_creation_info info;
        memset(&info, 0, sizeof(info));
        char text[WS_PROXY_TEXT_LEN];
        WSClinet_ChangeProxyParam(&info, &c.proxy, c.mode, kRelay, text, sizeof(text));
        ASSERT_NE(nullptr, info.http_proxy_address);
        EXPECT_STREQ(c.creationAddress, info.http_proxy_address);
        EXPECT_EQ(c.creationPort, info.http_proxy_port);
    }
    // Without the relay's text the connect-routine form has no proxy at all
    // (the type's startups are refused), never the proxy without its routine.
    lws_context_creation_info info;
    memset(&info, 0, sizeof(info));
    char text[WS_PROXY_TEXT_LEN];
    WSClinet_ChangeProxyParam(&info, &cases[2].proxy, 4, nullptr, text, sizeof(text));
    EXPECT_STREQ("", info.http_proxy_address);
    EXPECT_EQ(0, info.http_proxy_port);
}

TEST(WsProxyForms, LimitsOfWhatLibwebsocketsTakes)
{
    std::string host120(120, 'h');
    struct Case {
        const char *name;
        tagHTTP_S_PROXY_PARAM proxy;
        uint32_t mode;
        bool fits;
    } cases[] = {
        {"no proxy", Proxy("", 0), 4, true},
        {"connect form", Proxy("127.0.0.1", 3128), 4, true},
        {"port 0 would go direct", Proxy("127.0.0.1", 0), 4, false},
        {"port above 65535", Proxy("127.0.0.1", 65536), 4, false},
        {"address with @", Proxy("a@127.0.0.1", 3128), 4, false},
        // libwebsockets reads the port from the first ':' of the address.
        {"IPv6 address without brackets", Proxy("fe80::1", 3128), 4, false},
        {"IPv6 address without brackets, credentials", Proxy("::1", 3128, "u", "p"), 0, false},
        {"bracketed IPv6 address", Proxy("[::1]", 3128), 4, true},
        {"bracketed IPv6 address, credentials", Proxy("[::1]", 3128, "u", "p"), 0, true},
        {"bracket not closed", Proxy("[::1", 3128), 4, false},
        {"text after the brackets", Proxy("[::1]x", 3128), 4, false},
        {"address with a scheme", Proxy("http://127.0.0.1", 3128), 4, false},
        // libwebsockets drops a leading "http://" of "user:password@...".
        {"credentials beginning http://", Proxy("127.0.0.1", 3128, "http", "//pw"), 0, false},
        {"user name http", Proxy("127.0.0.1", 3128, "http", "pw"), 0, true},
        {"address:port of 127 bytes", Proxy(std::string(121, 'h'), 12345), 4, true},
        {"address:port of 128 bytes", Proxy(std::string(122, 'h'), 12345), 4, false},
        {"credentials of 93 bytes", Proxy("127.0.0.1", 3128, std::string(46, 'u'), std::string(46, 'p')), 4, true},
        {"credentials whose Base64 overflows", Proxy("127.0.0.1", 3128, std::string(47, 'u'), std::string(46, 'p')),
         4, false},
        {"credentials over 95 bytes", Proxy("127.0.0.1", 3128, std::string(50, 'u'), std::string(46, 'p')), 4, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.fits, WsProxy_Refusal(&c.proxy, c.mode) == nullptr) << c.name;
    }
    tagHTTP_S_PROXY_PARAM unterminated = Proxy("127.0.0.1", 3128);
    memset(unterminated.username, 'u', sizeof(unterminated.username));
    EXPECT_STREQ("a proxy field has no terminator", WsProxy_Refusal(&unterminated, 4));
    memset(unterminated.ip, 'i', sizeof(unterminated.ip));
    EXPECT_STREQ("a proxy field has no terminator", WsProxy_Refusal(&unterminated, 4));
}

TEST(WsProxyForms, ComparisonIsByTextNotByBytesAfterTheTerminator)
{
    tagHTTP_S_PROXY_PARAM p = Proxy("127.0.0.1", 3128, "user", "pw");
    tagHTTP_S_ENCRYPTED_PROXY_PARAM stored;
    memset(&stored, 0, sizeof(stored));
    ASSERT_EQ(0u, yom_http_encrypt_proxy_param(&p, &stored));
    tagHTTP_S_PROXY_PARAM q = p;
    q.ip[sizeof(q.ip) - 1] = 'x';  // after the NUL: the same text
    q.password[10] = 'y';
    EXPECT_TRUE(WsProxy_SameAs(&stored, &q));
    q.port = 3129;
    EXPECT_FALSE(WsProxy_SameAs(&stored, &q));
    tagHTTP_S_PROXY_PARAM r = Proxy("127.0.0.1", 3128, "user", "pw2");
    EXPECT_FALSE(WsProxy_SameAs(&stored, &r));
}
