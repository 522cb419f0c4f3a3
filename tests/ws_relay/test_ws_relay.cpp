// The loopback CONNECT relay with real clients: a raw socket client that
// sends libwebsockets' CONNECT (plain bytes to an echo target, TLS and a
// WebSocket upgrade to the test server through the tunnel) and libwebsockets
// itself, through the NTLM proxy fixture. What it accepts and refuses, its
// bounds, and its start and stop.
#include "relay_util.h"

#include "ws_proxy.h"
#include "ws_relay.h"
#include "ws_service.h"

#include "ws_peers.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <regex>

using namespace ws_relay_test;
using yom_test::NtlmProxy;

namespace {

// A registration as a vhost would get it, split into its pieces.
struct Registration {
    // Starts as a failure, so a Registration that was never filled in cannot pass a check for
    // result 0.
    uint32_t result = 1;
    std::string text;  // "user:password@127.0.0.1:port"
    std::string user;
    std::string password;
    int port = 0;
};

// Encrypts a proxy at proxyPort, registers it and cuts the returned text into its pieces. When the
// registration is refused only result is set, so text, user and password stay empty and port stays
// 0; callers that need the pieces check result first.
Registration Register(uint32_t adapter, int32_t type, int proxyPort, uint32_t lwsWaitSec = 0)
{
    tagHTTP_S_ENCRYPTED_PROXY_PARAM stored = EncryptedProxy(proxyPort);
    char text[WS_RELAY_TEXT_LEN];
    Registration reg;
    reg.result = WsRelay_Register(adapter, type, &stored, lwsWaitSec, text, sizeof(text));
    if (reg.result != 0) {
        return reg;
    }
    reg.text = text;
    size_t colon = reg.text.find(':');
    size_t at = reg.text.find('@');
    reg.user = reg.text.substr(0, colon);
    reg.password = reg.text.substr(colon + 1, at - colon - 1);
    reg.port = std::atoi(reg.text.substr(reg.text.rfind(':') + 1).c_str());
    return reg;
}

// The CONNECT libwebsockets 4.1.6 writes, with an authorization line of
// the caller's ("" for none).
std::string LwsConnect(const std::string &host, int port, const std::string &authLine)
{
    // The same host:port goes into the request line and the Host header. The relay compares this
    // host with the one given to WsRelay_SetTarget, so a test has to use the same name in both
    // places.
    std::string hostPort = host + ":" + std::to_string(port);
    std::string out = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\nUser-agent: lws\r\n";
    if (!authLine.empty()) {
        out += authLine + "\r\n";
    }
    return out + "\r\n";
}

// The credentials travel as Base64 of "user:password", the Basic scheme's form. The refusal tests
// build their own variants of this line.
std::string BasicLine(const Registration &reg)
{
    return "Proxy-authorization: basic " + yom_test::base64Encode(reg.user + ":" + reg.password);
}

// A client connection to the relay that has sent its CONNECT; *answer is
// what one recv brought back.
int OpenTunnel(const std::string &request, std::string *answer)
{
    // The port is asked for at each call, because a relay started later may listen on another one.
    // When the connection fails, *answer is left as it was.
    int fd = ConnectTo(WsRelay_Port());
    if (fd < 0) {
        return -1;
    }
    EXPECT_TRUE(SendAll(fd, request));
    *answer = RecvOnce(fd);
    // The socket is returned open even after a refusal, so that the caller can check that the
    // relay closes its side. The caller owns it and usually hands it to an Fd.
    return fd;
}

// Tests compare this with the result of a single recv, so an answer that came in two pieces, or
// with extra bytes behind it, would fail them.
const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";

// Closes a socket at the end of its scope, also when an ASSERT leaves the test early. A copy would
// close the same descriptor twice, so it is built in place or held through a unique_ptr. A
// negative fd, from a failed connection, is skipped.
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

}  // namespace

// The relay is one per process and outlives a test body, so the fixture has to end it; otherwise
// registrations, port and threads of one test would show up in the next.
class RelayTest : public LogTest {
protected:
    // Runs after a failed ASSERT too. The relay is stopped before the log fixture is taken down,
    // as its threads may still be logging until then.
    void TearDown() override
    {
        WsRelay_Stop();
        LogTest::TearDown();
    }
    // Nothing of a registration's credentials in the log.
    void ExpectNoSecretLogged(const Registration &reg)
    {
        // Looks for both plain parts and for the Base64 token as the client sent it, since logging
        // the raw header line would give the credentials away just as well.
        EXPECT_FALSE(LogHas(reg.password));
        EXPECT_FALSE(LogHas(reg.user));
        EXPECT_FALSE(LogHas(yom_test::base64Encode(reg.user + ":" + reg.password)));
    }
};

// Two registrations share one listener, so their ports are equal, while user and password are
// drawn for each of them. The second half feeds the pieces through the WsProxy functions and
// expects the registration's text back unchanged.
TEST_F(RelayTest, ProxyTextIsFreshRandomCredentialsAtTheRelaysLoopbackPort)
{
    // Checks that no earlier test left a relay running; the first registration below is what
    // starts it.
    ASSERT_FALSE(WsRelay_Running());
    Registration a = Register(WS_RELAY_CURRENT, 0, 3128);
    Registration b = Register(WS_RELAY_OLD, 1, 3128);
    ASSERT_EQ(0u, a.result);
    ASSERT_EQ(0u, b.result);
    EXPECT_TRUE(WsRelay_Running());
    // The user has 16 and the password 32 characters, letters and digits only, so nothing in them
    // can be mistaken for the separators ':' and '@'.
    const std::regex form("[0-9A-Za-z]{16}:[0-9A-Za-z]{32}@127\\.0\\.0\\.1:[0-9]+");
    EXPECT_TRUE(std::regex_match(a.text, form)) << a.text;
    EXPECT_TRUE(std::regex_match(b.text, form)) << b.text;
    EXPECT_EQ(WsRelay_Port(), a.port);
    EXPECT_EQ(a.port, b.port);
    EXPECT_NE(a.user, b.user);
    EXPECT_NE(a.password, b.password);

    // libwebsockets takes the text whole in its credentials form.
    tagHTTP_S_PROXY_PARAM plain;
    // Cleared first, so that the fields not set below hold zeros and not stack contents.
    memset(&plain, 0, sizeof(plain));
    strcpy(plain.ip, "127.0.0.1");
    plain.port = static_cast<uint32_t>(a.port);
    strcpy(plain.username, a.user.c_str());
    strcpy(plain.password, a.password.c_str());
    EXPECT_EQ(WS_PROXY_CREDENTIALS, WsProxy_Case(&plain, 4));
    EXPECT_EQ(nullptr, WsProxy_Refusal(&plain, 4));
    char text[WS_PROXY_TEXT_LEN];
    WsProxy_VhostText(&plain, 4, nullptr, text, sizeof(text));
    EXPECT_EQ(a.text, text);
}

TEST_F(RelayTest, GoodConnectIsAnsweredInOneWriteAndTunnelsBytesExactly)
{
    NtlmProxy proxy;
    EchoTarget target;
    Registration reg = Register(WS_RELAY_CURRENT, 0, proxy.port());
    ASSERT_EQ(0u, reg.result);
    // Credentials alone are not enough for a tunnel: without this target the relay would answer
    // the CONNECT below with 403.
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, "127.0.0.1", static_cast<uint32_t>(target.port())));

    std::string answer;
    Fd client{OpenTunnel(LwsConnect("127.0.0.1", target.port(), BasicLine(reg)), &answer)};
    ASSERT_EQ(kEstablished, answer) << Log();
    // Half a megabyte of random bytes needs many reads and writes in both directions, so lost,
    // repeated or reordered pieces show up in the comparison.
    const std::string data = RandomBytes(512 * 1024);
    EXPECT_EQ(data, EchoThrough(client.fd, data));
    EXPECT_EQ(1, target.accepted());

    // The real CONNECT went through the proxy with NTLM.
    auto reqs = proxy.requests();
    // The NTLM handshake takes two CONNECTs: the first is answered with a challenge, the second
    // carries the final message and gets the 200.
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("127.0.0.1:" + std::to_string(target.port()), reqs[1].target);
    EXPECT_EQ(200, reqs[1].status);
    // rfind with position 0 can only match at the start of the string, so a result of 0 means
    // "begins with". The same form is used for status lines throughout these tests.
    EXPECT_EQ(0u, reqs[1].header("Proxy-Authorization").rfind("NTLM ", 0));
    ExpectNoSecretLogged(reg);
}

// Ends one tunnel from each side in turn. Both use the same registration and target, so the second
// one also shows that the first left the relay usable.
TEST_F(RelayTest, TunnelEndsWithEitherSide)
{
    NtlmProxy proxy;
    EchoTarget target;
    Registration reg = Register(WS_RELAY_CURRENT, 1, proxy.port());
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_CURRENT, 1, "127.0.0.1", static_cast<uint32_t>(target.port())));
    std::string answer;

    // The client goes: the target's connection is ended.
    int first = OpenTunnel(LwsConnect("127.0.0.1", target.port(), BasicLine(reg)), &answer);
    // The socket is a plain int here because the test closes it itself; an Fd would close the
    // number a second time.
    ASSERT_EQ(kEstablished, answer);
    EXPECT_EQ("one", EchoThrough(first, "one"));
    close(first);
    // The relay notices the closed client on its own thread, so the target's count is polled and
    // not read once.
    EXPECT_TRUE(WaitFor([&] { return target.ended() == 1; }, 10000));

    // The target goes: the client's connection is closed.
    Fd second{OpenTunnel(LwsConnect("127.0.0.1", target.port(), BasicLine(reg)), &answer)};
    ASSERT_EQ(kEstablished, answer);
    EXPECT_EQ("two", EchoThrough(second.fd, "two"));
    // Ends the connection from the far side; the relay has to pass that on, or the client would
    // wait on a dead tunnel.
    target.closeAll();
    EXPECT_TRUE(ClosedByPeer(second.fd));
}

// The relay sees only encrypted bytes here. Certificate and name are checked between client and
// server, so the handshake succeeds only if the tunnel leads to the real server and changes
// nothing on the way.
TEST_F(RelayTest, TlsThroughTheTunnelReachesTheWebSocketServerWithItsNameChecked)
{
    NtlmProxy proxy;
    yom_test::WsServer server;
    Registration reg = Register(WS_RELAY_OLD, 0, proxy.port());
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_OLD, 0, "localhost", static_cast<uint32_t>(server.port())));
    std::string answer;
    Fd client{OpenTunnel(LwsConnect("localhost", server.port(), BasicLine(reg)), &answer)};
    ASSERT_EQ(kEstablished, answer);

    // Blocking from here: OpenSSL on the tunnel's socket.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // Only the test root is loaded as a trust anchor, so the handshake can succeed only with a
    // certificate that chains to it.
    ASSERT_EQ(1, SSL_CTX_load_verify_locations(ctx.get(), yom_test::Pki::get().rootCa().c_str(), nullptr));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    // The SSL object does not take over the descriptor: client still closes it. As ssl is declared
    // later it is also freed earlier, while the socket is still open.
    SSL_set_fd(ssl.get(), client.fd);
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    // Makes verification compare the certificate's name as well. SSL_VERIFY_PEER alone checks the
    // chain, and the SNI name above only tells the server which host is wanted.
    SSL_set1_host(ssl.get(), "localhost");
    // Limits each receive to 10 seconds, so a stalled tunnel makes SSL_connect or SSL_read fail
    // and does not hang the test.
    timeval tv{10, 0};
    setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ASSERT_EQ(1, SSL_connect(ssl.get())) << ERR_error_string(ERR_get_error(), nullptr);
    EXPECT_EQ(X509_V_OK, SSL_get_verify_result(ssl.get()));

    std::string upgrade = "GET /ws HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(static_cast<int>(upgrade.size()), SSL_write(ssl.get(), upgrade.data(), static_cast<int>(upgrade.size())));
    std::string got;
    char buf[4096];
    // The response head may arrive in several TLS records, so it is read until its blank line. An
    // end of the connection or an error gives n <= 0 and fails the test, so the loop cannot spin.
    while (got.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl.get(), buf, sizeof(buf));
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(0u, got.rfind("HTTP/1.1 101", 0)) << got;
    // Removes the head and its 4-byte end mark only. Bytes of a frame that came in the same read
    // stay in got and count for the loop below.
    got.erase(0, got.find("\r\n\r\n") + 4);

    // One masked text frame, echoed back unmasked.
    const std::string payload = "through the relay";
    const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
    // 0x81 is a final text frame. The second byte is the mask bit with the length: 17 characters
    // give 0x80 | 17 = 0x91. Lengths up to 125 fit in this byte, so a longer payload would need
    // another header form.
    std::string frame = {'\x81', static_cast<char>(0x80 | payload.size())};
    frame.append(reinterpret_cast<const char *>(mask), 4);
    // A client has to mask its payload, each byte with the mask byte at its index modulo 4. The
    // first one is 't', 0x74 ^ 0x11 = 0x65.
    for (size_t i = 0; i < payload.size(); ++i) {
        frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    ASSERT_EQ(static_cast<int>(frame.size()), SSL_write(ssl.get(), frame.data(), static_cast<int>(frame.size())));
    // The echoed frame has no mask, so it is 2 header bytes and 17 payload bytes, 19 in all. They
    // may come in several reads.
    while (got.size() < 2 + payload.size()) {
        int n = SSL_read(ssl.get(), buf, sizeof(buf));
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(std::string("\x81") + static_cast<char>(payload.size()) + payload, got.substr(0, 2 + payload.size()));
    EXPECT_TRUE(server.waitFor([&](const yom_test::WsServer &s) { return !s.messages().empty(); }));
    ASSERT_EQ(1u, server.messages().size());
    EXPECT_EQ(payload, server.messages()[0].payload);
}

// The line is a function of the registration, because the credentials exist only once the test has
// registered.
struct RefusedCase {
    const char *what;
    std::function<std::string(const Registration &)> authLine;
};

// The target is a permitted one in each case, so only the authorization line can be the cause of
// the refusal.
TEST_F(RelayTest, ConnectWithoutTheTypesCredentialsIsRefusedWith407AndClosed)
{
    NtlmProxy proxy;
    EchoTarget target;
    Registration reg = Register(WS_RELAY_CURRENT, 0, proxy.port());
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, "127.0.0.1", static_cast<uint32_t>(target.port())));
    auto basic = [](const std::string &cred) {
        return "Proxy-authorization: basic " + yom_test::base64Encode(cred);
    };
    // The wrong password and the wrong user keep the right lengths of 32 and 16, so their content
    // has to be compared. The cut and the extended password differ only in length, by one
    // character. The Bearer and Authorization cases carry the right token under the wrong scheme
    // or header.
    const RefusedCase cases[] = {
        {"no authorization", [](const Registration &) { return std::string(); }},
        {"wrong password", [&](const Registration &r) { return basic(r.user + ":" + std::string(32, 'x')); }},
        {"wrong user", [&](const Registration &r) { return basic(std::string(16, 'x') + ":" + r.password); }},
        {"password cut short", [&](const Registration &r) { return basic(r.user + ":" + r.password.substr(1)); }},
        {"password with more", [&](const Registration &r) { return basic(r.user + ":" + r.password + "x"); }},
        {"user and password swapped", [&](const Registration &r) { return basic(r.password + ":" + r.user); }},
        {"another scheme", [&](const Registration &r) {
             return "Proxy-authorization: Bearer " + yom_test::base64Encode(r.user + ":" + r.password);
         }},
        {"not Base64", [](const Registration &) { return std::string("Proxy-authorization: basic !!!!"); }},
        {"empty token", [](const Registration &) { return std::string("Proxy-authorization: basic "); }},
        {"another header", [&](const Registration &r) {
             return "Authorization: basic " + yom_test::base64Encode(r.user + ":" + r.password);
         }},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer;
        Fd client{OpenTunnel(LwsConnect("127.0.0.1", target.port(), c.authLine(reg)), &answer)};
        EXPECT_EQ(0u, answer.rfind("HTTP/1.1 407 ", 0)) << answer;
        EXPECT_NE(std::string::npos, answer.find("Proxy-Authenticate: Basic"));
        EXPECT_TRUE(ClosedByPeer(client.fd));
    }
    // The credentials are checked before anything is sent on, so neither the proxy nor the target
    // heard of these attempts.
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(0, target.accepted());
    ExpectNoSecretLogged(reg);
}

TEST_F(RelayTest, HeaderNameAndSchemeAreComparedWithoutRegardToCase)
{
    NtlmProxy proxy;
    EchoTarget target;
    Registration reg = Register(WS_RELAY_CURRENT, 0, proxy.port());
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, "127.0.0.1", static_cast<uint32_t>(target.port())));
    const std::string token = yom_test::base64Encode(reg.user + ":" + reg.password);
    // Besides upper and lower case the lines vary the blanks: none after the colon, two before the
    // token, one after it, and a tab in place of a space. The token itself is case-sensitive and
    // stays the same.
    for (const std::string &line : {"Proxy-authorization: basic " + token, "Proxy-Authorization: Basic " + token,
                                    "PROXY-AUTHORIZATION:BASIC  " + token + " ", "proxy-authorization:\tbAsIc " + token}) {
        SCOPED_TRACE(line);
        std::string answer;
        Fd client{OpenTunnel(LwsConnect("127.0.0.1", target.port(), line), &answer)};
        EXPECT_EQ(kEstablished, answer);
        EXPECT_EQ("hi", EchoThrough(client.fd, "hi"));
    }
}

// The credentials are right in each case, so these get past the 407 check. Targets belong to one
// adapter and type, and a CONNECT is matched against those of the registration whose credentials
// it carries.
TEST_F(RelayTest, ConnectToATargetNoLinkOfTheTypeIsConnectingToIsRefusedWith403)
{
    NtlmProxy proxy;
    EchoTarget target;
    EchoTarget other;
    Registration current = Register(WS_RELAY_CURRENT, 0, proxy.port());
    Registration old = Register(WS_RELAY_OLD, 1, proxy.port());
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, "127.0.0.1", static_cast<uint32_t>(target.port())));
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_OLD, 1, "127.0.0.1", static_cast<uint32_t>(other.port())));
    // The names are compared as text and not by address: "localhost" is refused though it reaches
    // the same host as the permitted 127.0.0.1. In the last case the target is permitted, but for
    // the other registration.
    struct Case {
        const char *what;
        const Registration *reg;
        std::string host;
        int port;
    } cases[] = {
        {"another port", &current, "127.0.0.1", other.port()},
        {"another name of the same host", &current, "localhost", target.port()},
        {"the target of another adapter's type", &old, "127.0.0.1", target.port()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer;
        Fd client{OpenTunnel(LwsConnect(c.host, c.port, BasicLine(*c.reg)), &answer)};
        EXPECT_EQ(0u, answer.rfind("HTTP/1.1 403 ", 0)) << answer;
        EXPECT_TRUE(ClosedByPeer(client.fd));
    }
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(0, target.accepted());
    EXPECT_EQ(0, other.accepted());
}

TEST_F(RelayTest, TargetsAreCountedAndAClearedOneIsRefused)
{
    NtlmProxy proxy;
    EchoTarget target;
    Registration reg = Register(WS_RELAY_CURRENT, 0, proxy.port());
    const uint32_t port = static_cast<uint32_t>(target.port());
    // Both spellings count as one target, now held twice. The first clear below leaves one holder
    // and the second leaves none.
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, "LocalHost", port));
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, "localhost", port));
    // Opens a new connection at each call, so it shows what the relay permits at that moment. The
    // 13 characters are the length of "HTTP/1.1 200 "; an established tunnel is closed again on
    // return.
    auto answerFor = [&] {
        std::string answer;
        Fd client{OpenTunnel(LwsConnect("localhost", target.port(), BasicLine(reg)), &answer)};
        return answer.substr(0, 13);
    };
    WsRelay_ClearTarget(WS_RELAY_CURRENT, 0, "localhost", port);
    EXPECT_EQ("HTTP/1.1 200 ", answerFor());  // the host compared without regard to case, one left
    WsRelay_ClearTarget(WS_RELAY_CURRENT, 0, "LOCALHOST", port);
    EXPECT_EQ("HTTP/1.1 403 ", answerFor());
    WsRelay_ClearTarget(WS_RELAY_CURRENT, 0, "localhost", port);  // never set: ignored
}

TEST_F(RelayTest, ReRegisteringGivesFreshCredentialsAndTheOldOnesStopWorking)
{
    NtlmProxy proxy;
    EchoTarget target;
    Registration first = Register(WS_RELAY_CURRENT, 0, proxy.port());
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, "127.0.0.1", static_cast<uint32_t>(target.port())));
    // The same adapter and type again: the earlier credentials are replaced while the listener
    // keeps its port.
    Registration second = Register(WS_RELAY_CURRENT, 0, proxy.port());
    ASSERT_EQ(0u, second.result);
    EXPECT_NE(first.password, second.password);
    EXPECT_EQ(first.port, second.port);
    std::string answer;
    Fd old{OpenTunnel(LwsConnect("127.0.0.1", target.port(), BasicLine(first)), &answer)};
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 407 ", 0));
    Fd fresh{OpenTunnel(LwsConnect("127.0.0.1", target.port(), BasicLine(second)), &answer)};
    EXPECT_EQ(kEstablished, answer);  // the target was kept
}

TEST_F(RelayTest, RequestThatIsNotAConnectIsRefusedWith400)
{
    NtlmProxy proxy;
    Registration reg = Register(WS_RELAY_CURRENT, 0, proxy.port());
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, "127.0.0.1", 443));
    const std::string auth = BasicLine(reg) + "\r\n\r\n";
    // Apart from the last, each request carries the right authorization, so its first line is what
    // gets it refused. The string with the NUL needs an explicit length, or it would end there.
    // The last one is 32 characters of request line and 4096 - 32 of filler, 4096 in all, with no
    // blank line.
    for (const std::string &request :
         {"GET http://127.0.0.1:443/ HTTP/1.1\r\n" + auth, "CONNECT 127.0.0.1:443 HTTP/2\r\n" + auth,
          "CONNECT 127.0.0.1 HTTP/1.1\r\n" + auth, "CONNECT 127.0.0.1:0 HTTP/1.1\r\n" + auth,
          "CONNECT 127.0.0.1:99999 HTTP/1.1\r\n" + auth, std::string("CONNECT 127.0.0.1:443\0 HTTP/1.1\r\n", 34) + auth,
          // a head that fills the relay's buffer without ending
          "CONNECT 127.0.0.1:443 HTTP/1.1\r\n" + std::string(4096 - 32, 'x')}) {
        SCOPED_TRACE(request.substr(0, 40));
        std::string answer;
        Fd client{OpenTunnel(request, &answer)};
        EXPECT_EQ(0u, answer.rfind("HTTP/1.1 400 ", 0)) << answer;
        EXPECT_TRUE(ClosedByPeer(client.fd));
    }
    EXPECT_TRUE(proxy.requests().empty());
}

// The client gets a 502 and not the proxy's own 407, which would read as a refusal of the relay's
// credentials. The proxy's status is found only in the log.
TEST_F(RelayTest, RefusingProxyGivesANon200AnswerAndTheTargetSeesNoConnection)
{
    NtlmProxy proxy(NtlmProxy::Mode::Refuse);
    EchoTarget target;
    Registration reg = Register(WS_RELAY_OLD, 1, proxy.port());
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_OLD, 1, "127.0.0.1", static_cast<uint32_t>(target.port())));
    std::string answer;
    Fd client{OpenTunnel(LwsConnect("127.0.0.1", target.port(), BasicLine(reg)), &answer)};
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 502 ", 0)) << answer;
    EXPECT_TRUE(ClosedByPeer(client.fd));
    EXPECT_FALSE(proxy.requests().empty());
    EXPECT_EQ(0, target.accepted());
    EXPECT_TRUE(LogHas("CONNECT for adapter 1 type 1 failed: result 3, proxy status 407")) << Log();
    ExpectNoSecretLogged(reg);
}

TEST_F(RelayTest, ProxyThatCannotBeDecryptedIsNeverContacted)
{
    NtlmProxy proxy;
    Registration reg = Register(WS_RELAY_CURRENT, 0, proxy.port());
    tagHTTP_S_ENCRYPTED_PROXY_PARAM broken = EncryptedProxy(proxy.port());
    // The damaged cipher length is accepted by WsRelay_SetProxy and comes to light only when a
    // CONNECT needs the proxy. The credentials from Register stay valid after the change, so the
    // answer is 502 and not 407.
    broken.password.uiCipherLen = 5;
    ASSERT_EQ(0u, WsRelay_SetProxy(WS_RELAY_CURRENT, 0, &broken));
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, "127.0.0.1", 443));
    std::string answer;
    Fd client{OpenTunnel(LwsConnect("127.0.0.1", 443, BasicLine(reg)), &answer)};
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 502 ", 0)) << answer;
    EXPECT_TRUE(LogHas("cannot be decrypted"));
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(RelayTest, SlowProxyPastTheTimeOutGivesANon200AnswerAndLeavesNothingRunning)
{
    NtlmProxy proxy(NtlmProxy::Mode::Handshake, 3000);
    EchoTarget target;
    // Counted after the fixtures have started and before the relay exists, so the count at the end
    // has to come back to exactly this.
    const int threadsWithPeers = AllThreads();
    // libwebsockets waits 2 s here: the real CONNECT gets 1 s.
    Registration reg = Register(WS_RELAY_CURRENT, 1, proxy.port(), 2);
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_CURRENT, 1, "127.0.0.1", static_cast<uint32_t>(target.port())));
    std::string answer;
    Fd client{OpenTunnel(LwsConnect("127.0.0.1", target.port(), BasicLine(reg)), &answer)};
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 502 ", 0)) << answer;
    EXPECT_TRUE(ClosedByPeer(client.fd));
    EXPECT_TRUE(LogHas("proxy status 0")) << Log();
    // The proxy finds the relay gone when its answer is due.
    ASSERT_TRUE(WaitFor([&] { return !proxy.requests().empty(); }, 20000));
    // Status 0 is the fixture's record of an answer it could not deliver. The relay had given up
    // after 1 s, while the proxy holds its answer for 3 s.
    EXPECT_EQ(0, proxy.requests()[0].status);
    EXPECT_EQ(0, target.accepted());

    WsRelay_Unregister(WS_RELAY_CURRENT, 1);
    EXPECT_FALSE(WsRelay_Running());
    EXPECT_EQ(0, ThreadCount(kRelayThread));
    // Polled, because threads outside the relay may still be ending; the relay's own are already
    // gone when WsRelay_Unregister returns, as the line above checks.
    EXPECT_TRUE(WaitFor([&] { return AllThreads() == threadsWithPeers; }, 10000));
}

TEST_F(RelayTest, ClientThatSendsNoWholeConnectIsClosedAfterTheLimit)
{
    NtlmProxy proxy;
    Registration reg = Register(WS_RELAY_CURRENT, 0, proxy.port());
    // One client sends nothing, the other a head without its closing blank line. Neither gets as
    // far as the credentials, so no target is set.
    Fd silent{ConnectTo(WsRelay_Port())};
    Fd partial{ConnectTo(WsRelay_Port())};
    ASSERT_TRUE(SendAll(partial.fd, "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n"));
    std::string rest;
    EXPECT_TRUE(ClosedByPeer(silent.fd, 20000, &rest));
    EXPECT_TRUE(ClosedByPeer(partial.fd, 20000, &rest));
    // The relay closes such connections without an answer, unlike a complete request that it
    // refuses.
    EXPECT_EQ("", rest);
    EXPECT_TRUE(LogHas("connection closed before a whole CONNECT (time-out)"));
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(RelayTest, AtMostTwelveConnectionsAtOnce)
{
    NtlmProxy proxy;
    EchoTarget target;
    Registration reg = Register(WS_RELAY_CURRENT, 0, proxy.port());
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, "127.0.0.1", static_cast<uint32_t>(target.port())));
    const std::string request = LwsConnect("127.0.0.1", target.port(), BasicLine(reg));
    // Held through pointers, so that a growing vector moves the pointers and no Fd is copied or
    // destroyed, which would close a live tunnel.
    std::vector<std::unique_ptr<Fd>> tunnels;
    for (uint32_t i = 0; i < WS_RELAY_CONNECTIONS_MAX; ++i) {
        std::string answer;
        tunnels.emplace_back(new Fd{OpenTunnel(request, &answer)});
        ASSERT_EQ(kEstablished, answer) << i;
    }
    {
        // One connection above the limit is closed without a byte of answer. The request may hit
        // an already closed socket, so the result of sending it is ignored.
        Fd more{ConnectTo(WsRelay_Port())};
        std::string rest;
        (void)SendAll(more.fd, request);
        EXPECT_TRUE(ClosedByPeer(more.fd, 10000, &rest));
        EXPECT_EQ("", rest);
    }
    // One tunnel ends: a new one is taken again.
    tunnels.pop_back();
    // The place becomes free only when the relay has noticed the closed tunnel, so early attempts
    // may be turned away. Each failed attempt is popped, which closes its socket; the successful
    // one stays and fills the relay again.
    EXPECT_TRUE(WaitFor([&] {
        std::string answer;
        tunnels.emplace_back(new Fd{OpenTunnel(request, &answer)});
        if (answer == kEstablished) {
            return true;
        }
        tunnels.pop_back();
        return false;
    }, 10000));
    for (auto &t : tunnels) {
        EXPECT_EQ("still", EchoThrough(t->fd, "still"));
    }
}

TEST_F(RelayTest, LastUnregistrationStopsTheRelayJoiningItsThreadsAndClosingItsSockets)
{
    NtlmProxy proxy;
    EchoTarget target;
    const int threadsBefore = AllThreads();
    Registration a = Register(WS_RELAY_CURRENT, 0, proxy.port());
    Registration b = Register(WS_RELAY_OLD, 0, proxy.port());
    const int port = WsRelay_Port();
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_OLD, 0, "127.0.0.1", static_cast<uint32_t>(target.port())));
    std::string answer;
    Fd tunnel{OpenTunnel(LwsConnect("127.0.0.1", target.port(), BasicLine(b)), &answer)};
    ASSERT_EQ(kEstablished, answer);
    Fd silent{ConnectTo(port)};
    // The three threads are the acceptor, the tunnel and the silent connection. Waiting for them
    // makes sure that the stop below has both kinds of connection to end.
    EXPECT_TRUE(WaitFor([] { return ThreadCount(kRelayThread) == 3; }, 5000));

    // The other registration still holds the relay, so it keeps running and its tunnel still
    // carries data.
    WsRelay_Unregister(WS_RELAY_CURRENT, 0);
    EXPECT_TRUE(WsRelay_Running());
    EXPECT_EQ("kept", EchoThrough(tunnel.fd, "kept"));
    WsRelay_Unregister(WS_RELAY_OLD, 0);
    EXPECT_FALSE(WsRelay_Running());
    EXPECT_EQ(0, WsRelay_Port());
    // Read once and not polled: the relay's threads have to be joined by the time
    // WsRelay_Unregister returns.
    EXPECT_EQ(0, ThreadCount(kRelayThread));
    EXPECT_TRUE(ClosedByPeer(tunnel.fd));
    EXPECT_TRUE(ClosedByPeer(silent.fd));
    EXPECT_FALSE(yom_test::portAccepts(port));
    EXPECT_TRUE(WaitFor([&] { return target.ended() == 1; }, 10000));
    EXPECT_TRUE(WaitFor([&] { return AllThreads() == threadsBefore; }, 10000));

    // Started again by the next registration; WsRelay_Stop ends it whatever
    // is registered.
    Registration again = Register(WS_RELAY_CURRENT, 1, proxy.port());
    ASSERT_EQ(0u, again.result);
    EXPECT_TRUE(WsRelay_Running());
    WsRelay_Stop();
    EXPECT_FALSE(WsRelay_Running());
    EXPECT_EQ(0, ThreadCount(kRelayThread));
    // Stopping also drops the registrations, so the pair registered above can no longer be given a
    // target.
    EXPECT_EQ(1u, WsRelay_SetTarget(WS_RELAY_CURRENT, 1, "127.0.0.1", 443));
}

TEST_F(RelayTest, CallsWithArgumentsItCannotUseChangeNothing)
{
    tagHTTP_S_ENCRYPTED_PROXY_PARAM stored = EncryptedProxy(3128);
    char text[WS_RELAY_TEXT_LEN];
    EXPECT_EQ(1u, WsRelay_Register(2, 0, &stored, 0, text, sizeof(text)));
    EXPECT_EQ(1u, WsRelay_Register(WS_RELAY_CURRENT, 2, &stored, 0, text, sizeof(text)));
    EXPECT_EQ(1u, WsRelay_Register(WS_RELAY_CURRENT, -1, &stored, 0, text, sizeof(text)));
    EXPECT_EQ(1u, WsRelay_Register(WS_RELAY_CURRENT, 0, nullptr, 0, text, sizeof(text)));
    EXPECT_EQ(1u, WsRelay_Register(WS_RELAY_CURRENT, 0, &stored, 0, nullptr, sizeof(text)));
    // The longest text is 16 + 1 + 32 + 1 + 9 + 1 + 5 = 65 characters and a NUL, which 64 bytes
    // cannot hold.
    EXPECT_EQ(1u, WsRelay_Register(WS_RELAY_CURRENT, 0, &stored, 0, text, 64));
    // A refused registration must not leave a relay running that nobody would unregister.
    EXPECT_FALSE(WsRelay_Running());
    EXPECT_EQ(1u, WsRelay_SetProxy(WS_RELAY_CURRENT, 0, &stored));  // not registered
    EXPECT_EQ(1u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, "127.0.0.1", 443));
    WsRelay_Unregister(WS_RELAY_CURRENT, 0);
    WsRelay_Unregister(7, 9);

    // From here on the pair is registered, so the refusals below come from the arguments
    // themselves and not from a missing registration.
    ASSERT_EQ(0u, Register(WS_RELAY_CURRENT, 0, 3128).result);
    EXPECT_EQ(1u, WsRelay_SetProxy(WS_RELAY_CURRENT, 0, nullptr));
    // The cast gives the list one element type; a bare nullptr next to string literals would not
    // compile.
    for (const char *host : {static_cast<const char *>(nullptr), "", "a b", "a\r\nb"}) {
        EXPECT_EQ(1u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, host, 443));
    }
    EXPECT_EQ(1u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, std::string(256, 'a').c_str(), 443));
    EXPECT_EQ(1u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, "127.0.0.1", 0));
    EXPECT_EQ(1u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, "127.0.0.1", 65536));
    // Fills the list with different ports. One more is then refused, but port 1000 is still
    // accepted, because it only raises the count of an entry already there.
    for (uint32_t i = 0; i < WS_RELAY_TARGETS_MAX; ++i) {
        EXPECT_EQ(0u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, "127.0.0.1", 1000 + i));
    }
    EXPECT_EQ(1u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, "127.0.0.1", 2000));
    EXPECT_EQ(0u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, "127.0.0.1", 1000));  // one already held
    WsRelay_ClearTarget(WS_RELAY_CURRENT, 0, nullptr, 443);
    EXPECT_TRUE(WsRelay_Running());
}

// A release never waits for a connection: the port stops listening at once
// and a new registration gets a new relay while the old one's connection,
// held in the real CONNECT, is still running; WsRelay_Join then leaves only
// the new relay's thread.
TEST_F(RelayTest, ReleaseStopsListeningAtOnceAndJoinWaitsForWhatItLeftRunning)
{
    NtlmProxy slow(NtlmProxy::Mode::Handshake, 3000);
    EchoTarget target;
    Registration reg = Register(WS_RELAY_CURRENT, 0, slow.port());
    ASSERT_EQ(0u, reg.result);
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_CURRENT, 0, "127.0.0.1", static_cast<uint32_t>(target.port())));
    // Connects without OpenTunnel, which would wait for an answer that is not due until the proxy
    // call has ended.
    Fd held{ConnectTo(reg.port)};
    ASSERT_TRUE(SendAll(held.fd, LwsConnect("127.0.0.1", target.port(), BasicLine(reg))));
    // Makes sure the connection is inside its proxy call before the release. Released earlier, it
    // might end without ever being the leftover that WsRelay_Join has to wait for.
    ASSERT_TRUE(WaitLog("relay: CONNECT of adapter 0 type 0 taken, calling the proxy"));

    WsRelay_Release(WS_RELAY_CURRENT, 0);
    EXPECT_FALSE(WsRelay_Running());
    EXPECT_FALSE(yom_test::portAccepts(reg.port));

    NtlmProxy proxy;
    Registration again = Register(WS_RELAY_OLD, 1, proxy.port());
    ASSERT_EQ(0u, again.result);
    // The old relay's connection is still running, yet the new registration gets its own listener
    // on another port.
    EXPECT_NE(reg.port, again.port);
    ASSERT_EQ(0u, WsRelay_SetTarget(WS_RELAY_OLD, 1, "127.0.0.1", static_cast<uint32_t>(target.port())));
    std::string answer;
    Fd tunnel{OpenTunnel(LwsConnect("127.0.0.1", target.port(), BasicLine(again)), &answer)};
    ASSERT_EQ(kEstablished, answer);
    EXPECT_EQ("new relay", EchoThrough(tunnel.fd, "new relay"));

    // The held connection ends with its real CONNECT's time-out.
    WsRelay_Join();
    std::string rest;
    EXPECT_TRUE(ClosedByPeer(held.fd, 10000, &rest));
    // The released relay's connection still finished its work in order: its client got the 502 and
    // then the close, not just a dropped socket.
    EXPECT_EQ(0u, rest.rfind("HTTP/1.1 502 ", 0)) << rest;
    EXPECT_TRUE(WsRelay_Running());
    // The new relay's acceptor and its one tunnel.
    EXPECT_EQ(2, ThreadCount(kRelayThread));
    WsRelay_Unregister(WS_RELAY_OLD, 1);
    EXPECT_EQ(0, ThreadCount(kRelayThread));
}
