// yom_http_proxy_connect against real proxies: the tunnel through an NTLM
// proxy with an empty user, what its CONNECT carries, refusals with the
// proxy's status, a proxy that answers too late, the environment's no_proxy,
// and arguments it refuses before connecting anywhere.
#include "relay_util.h"

#include "httpmanager.h"

#include <stdlib.h>

using namespace ws_relay_test;
using yom_test::ConnectProxy;
using yom_test::NtlmProxy;

namespace {

// Starts with -1 in each field, so a value such as status 0 in a check was written by the call and
// is not a leftover.
struct Outcome {
    int result = -1;
    int fd = -1;
    int status = -1;
};

// Calls yom_http_proxy_connect directly, with no relay in between. On success the caller owns
// out.fd; the tests pass it to an FdCloser before their first ASSERT, so that an early return does
// not leak it.
Outcome Connect(int proxyPort, int targetPort, uint32_t timeoutMs = 5000, const char *proxyHost = "127.0.0.1",
                const char *targetHost = "127.0.0.1")
{
    Outcome out;
    out.result = yom_http_proxy_connect(proxyHost, static_cast<uint32_t>(proxyPort), targetHost,
                                        static_cast<uint32_t>(targetPort), timeoutMs, &out.fd, &out.status);
    return out;
}

// Closes the tunnel's socket at the end of a test.
struct FdCloser {
    // May be -1 after a failed connect, in which case there is nothing to close.
    int fd;
    ~FdCloser()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

}  // namespace

class ProxyConnectTest : public LogTest {};

TEST_F(ProxyConnectTest, TunnelThroughAnNtlmProxyCarriesBytesBothWaysExactly)
{
    NtlmProxy proxy;
    EchoTarget target;
    Outcome out = Connect(proxy.port(), target.port());
    FdCloser closer{out.fd};
    ASSERT_EQ(YOM_PROXY_CONNECT_OK, out.result) << proxy.output();
    EXPECT_EQ(200, out.status);
    ASSERT_GE(out.fd, 0);
    // The tunnel is handed over non-blocking and close-on-exec: its user has to wait for
    // readiness, and a child process started by exec does not inherit it.
    EXPECT_NE(0, fcntl(out.fd, F_GETFL) & O_NONBLOCK);
    EXPECT_NE(0, fcntl(out.fd, F_GETFD) & FD_CLOEXEC);

    const std::string data = RandomBytes(256 * 1024);
    EXPECT_EQ(data, EchoThrough(out.fd, data));
    EXPECT_EQ(1, target.accepted());
}

TEST_F(ProxyConnectTest, ConnectIsHttp10WithTheEnginesUserAgentAndNtlmOnOneConnection)
{
    NtlmProxy proxy;
    EchoTarget target;
    Outcome out = Connect(proxy.port(), target.port());
    FdCloser closer{out.fd};
    ASSERT_EQ(YOM_PROXY_CONNECT_OK, out.result) << proxy.output();

    auto reqs = proxy.requests();
    // Exactly one challenge round: the first CONNECT is answered with 407, the second with 200.
    ASSERT_EQ(2u, reqs.size());
    for (const auto &r : reqs) {
        EXPECT_EQ("CONNECT", r.method);
        EXPECT_EQ("127.0.0.1:" + std::to_string(target.port()), r.target);
        EXPECT_EQ("HTTP/1.0", r.version);
        EXPECT_EQ(HTTP_PROXY_USER_AGENT, r.header("User-Agent"));
        // Exactly one such header for each request, so a second scheme cannot hide next to the
        // NTLM one.
        EXPECT_EQ(1u, r.headerCount("Proxy-Authorization"));
    }
    // The negotiate message first, then the authenticate message on the
    // same connection: no Basic, no other scheme is ever offered.
    EXPECT_EQ(0u, reqs[0].header("Proxy-Authorization").rfind("NTLM TlRMTVNTUAAB", 0));
    EXPECT_EQ(407, reqs[0].status);
    EXPECT_EQ(0u, reqs[1].header("Proxy-Authorization").rfind("NTLM TlRMTVNTUAAD", 0));
    EXPECT_EQ(200, reqs[1].status);
    // NTLM authenticates the connection and not the single request, so a second CONNECT on a new
    // connection would have to start the handshake again.
    EXPECT_EQ(reqs[0].conn, reqs[1].conn);
}

TEST_F(ProxyConnectTest, RefusalGivesTheProxysStatusAndLogsTheSchemesItOffered)
{
    NtlmProxy proxy(NtlmProxy::Mode::Refuse);
    EchoTarget target;
    Outcome out = Connect(proxy.port(), target.port());
    FdCloser closer{out.fd};
    EXPECT_EQ(YOM_PROXY_CONNECT_REFUSED, out.result);
    EXPECT_EQ(407, out.status);
    EXPECT_EQ(-1, out.fd);
    EXPECT_EQ(0, target.accepted());
    EXPECT_TRUE(LogHas("refused the CONNECT: status 407, schemes offered: NTLM")) << Log();
    // The process-wide proxy authentication mode is left alone.
    EXPECT_EQ(-7, YomGetGlobalInt32CfgWithDefVal(CFG_ID_PROXY_AUTH_MODE, -7));
}

// An answer other than 200 is no tunnel, even one libcurl would take.
TEST_F(ProxyConnectTest, OnlyAnAnswerOf200MakesATunnel)
{
    EchoTarget target;
    for (int status : {403, 204, 502}) {
        SCOPED_TRACE(status);
        // Each status gets a proxy of its own that is scripted to give this one answer. 204 is the
        // telling case, since it is a success code and still must not give a tunnel.
        ConnectProxy proxy("{\"sequence\": [{\"status\": " + std::to_string(status) + "}]}");
        Outcome out = Connect(proxy.port(), target.port());
        FdCloser closer{out.fd};
        EXPECT_EQ(YOM_PROXY_CONNECT_REFUSED, out.result);
        EXPECT_EQ(status, out.status);
        EXPECT_EQ(-1, out.fd);
        EXPECT_TRUE(LogHas("answered the CONNECT with status " + std::to_string(status))) << Log();
    }
    EXPECT_EQ(0, target.accepted());
}

TEST_F(ProxyConnectTest, ProxyThatHoldsItsAnswerFailsWithinTheTimeOut)
{
    // Were the time-out not kept, the held answers would come and the tunnel
    // would be made.
    NtlmProxy proxy(NtlmProxy::Mode::Handshake, 6000);
    EchoTarget target;
    // The limit is 500 ms and the proxy holds its answers for 6000 ms, so a result other than a
    // failure would mean that the limit was ignored.
    Outcome out = Connect(proxy.port(), target.port(), 500);
    FdCloser closer{out.fd};
    EXPECT_EQ(YOM_PROXY_CONNECT_FAILED, out.result);
    EXPECT_EQ(0, out.status);
    EXPECT_EQ(-1, out.fd);
    // The proxy finds the connection gone when its answer is due and never
    // reaches the target.
    ASSERT_TRUE(WaitFor([&] { return !proxy.requests().empty(); }, 20000));
    // The fixture records status 0 for an answer it could not deliver. Its request appears only
    // after the hold, hence the long wait above.
    EXPECT_EQ(0, proxy.requests()[0].status);
    EXPECT_EQ(0, target.accepted());
}

TEST_F(ProxyConnectTest, ProxyThatIsNotListeningFailsWithoutAStatus)
{
    EchoTarget target;
    // Nothing listens on the port, so no HTTP answer exists and the status is 0, which tells this
    // failure from a refusal by a proxy.
    Outcome out = Connect(yom_test::freePort(), target.port());
    EXPECT_EQ(YOM_PROXY_CONNECT_FAILED, out.result);
    EXPECT_EQ(0, out.status);
    EXPECT_EQ(-1, out.fd);
    EXPECT_EQ(0, target.accepted());
}

// One environment variable and its value. Both spellings are covered, as either could make an HTTP
// library go around a proxy.
struct NoProxyCase {
    const char *name;
    const char *value;
};
// GoogleTest finds this by its name and argument type and prints the parameter with it, in place
// of a dump of the struct's bytes.
void PrintTo(const NoProxyCase &c, std::ostream *os)
{
    *os << c.name << "=" << c.value;
}

class ProxyConnectNoProxyTest : public ProxyConnectTest, public ::testing::WithParamInterface<NoProxyCase> {};

TEST_P(ProxyConnectNoProxyTest, NoProxyInTheEnvironmentNeverMakesItConnectDirectly)
{
    // Set before the call, as the variable has to be in place when the connection is made.
    ASSERT_EQ(0, setenv(GetParam().name, GetParam().value, 1));
    NtlmProxy proxy;
    EchoTarget target;
    Outcome out = Connect(proxy.port(), target.port());
    FdCloser closer{out.fd};
    // Removed before the first ASSERT on the outcome, as a return from there would leave the
    // variable set for the tests that follow.
    unsetenv(GetParam().name);
    ASSERT_EQ(YOM_PROXY_CONNECT_OK, out.result);
    // The two CONNECTs prove the way taken. The echo alone would not, because a direct connection
    // to the target would echo as well.
    EXPECT_EQ(2u, proxy.requests().size());
    EXPECT_EQ("ping", EchoThrough(out.fd, "ping"));
}

INSTANTIATE_TEST_SUITE_P(Table, ProxyConnectNoProxyTest,
                         ::testing::Values(NoProxyCase{"no_proxy", "*"}, NoProxyCase{"NO_PROXY", "*"},
                                           NoProxyCase{"no_proxy", "127.0.0.1"},
                                           NoProxyCase{"NO_PROXY", "127.0.0.1,localhost"}),
                         [](const ::testing::TestParamInfo<NoProxyCase> &info) {
                             // Test names may hold only letters, digits and underscores, so values
                             // such as "*" are left out. The index keeps repeated variables apart:
                             // no_proxy_0 and no_proxy_2.
                             return std::string(info.param.name) + "_" + std::to_string(info.index);
                         });

TEST_F(ProxyConnectTest, ArgumentsItCannotUseAreRefusedBeforeAnyConnection)
{
    NtlmProxy proxy;
    const uint32_t p = static_cast<uint32_t>(proxy.port());
    int fd = 0;
    int status = 0;
    // Each row has one bad argument and is otherwise usable. Port 65536 + p is chosen because cut
    // to 16 bits it is p again, so without a range check the call would reach the running proxy
    // and be seen.
    struct Case {
        const char *what;
        const char *proxyHost;
        uint32_t proxyPort;
        const char *targetHost;
        uint32_t targetPort;
        uint32_t timeoutMs;
    } cases[] = {
        {"no proxy host", nullptr, p, "127.0.0.1", 443, 1000},
        {"empty proxy host", "", p, "127.0.0.1", 443, 1000},
        {"proxy host with user information", "user:pw@127.0.0.1", p, "127.0.0.1", 443, 1000},
        {"proxy host with a scheme", "socks5://127.0.0.1", p, "127.0.0.1", 443, 1000},
        {"proxy port 0", "127.0.0.1", 0, "127.0.0.1", 443, 1000},
        {"proxy port above 65535", "127.0.0.1", 65536 + p, "127.0.0.1", 443, 1000},
        {"no target host", "127.0.0.1", p, nullptr, 443, 1000},
        {"target host with a path", "127.0.0.1", p, "example.com/x", 443, 1000},
        {"target host with CR LF", "127.0.0.1", p, "a\r\nX-Injected: 1", 443, 1000},
        {"target host with a blank", "127.0.0.1", p, "a b", 443, 1000},
        {"bad IPv6 target", "127.0.0.1", p, "[::g]", 443, 1000},
        {"target port 0", "127.0.0.1", p, "127.0.0.1", 0, 1000},
        {"time-out 0", "127.0.0.1", p, "127.0.0.1", 443, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both are set to something other than the expected result, so the checks show that the
        // call itself writes -1 and 0 even when it refuses its arguments.
        fd = 0;
        status = -1;
        EXPECT_EQ(YOM_PROXY_CONNECT_PARAM,
                  yom_http_proxy_connect(c.proxyHost, c.proxyPort, c.targetHost, c.targetPort, c.timeoutMs, &fd, &status));
        EXPECT_EQ(-1, fd);
        EXPECT_EQ(0, status);
    }
    // Without a place for the socket or for the status the call is refused as well; the other
    // arguments are good ones.
    EXPECT_EQ(YOM_PROXY_CONNECT_PARAM, yom_http_proxy_connect("127.0.0.1", p, "127.0.0.1", 443, 1000, nullptr, &status));
    EXPECT_EQ(YOM_PROXY_CONNECT_PARAM, yom_http_proxy_connect("127.0.0.1", p, "127.0.0.1", 443, 1000, &fd, nullptr));
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(ProxyConnectTest, AnIpv6TargetIsSentInBrackets)
{
    NtlmProxy proxy;
    // The address is accepted bare and already bracketed. Both have to reach the proxy as
    // [::1]:443, since without brackets the port could not be told from the address.
    for (const char *host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        Outcome out = Connect(proxy.port(), 443, 5000, "127.0.0.1", host);
        FdCloser closer{out.fd};
        // The fixture reaches IPv4 loopback targets only: 502 after the
        // handshake, on the CONNECT libcurl sent.
        EXPECT_EQ(YOM_PROXY_CONNECT_REFUSED, out.result);
        EXPECT_EQ(502, out.status);
    }
    auto reqs = proxy.requests();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(reqs.empty());
    for (const auto &r : reqs) {
        EXPECT_EQ("[::1]:443", r.target);
    }
}
