// The engine's set-up, options and response callbacks against real loopback
// peers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "peers.h"
#include "yom_cfg.h"
#include "yom_commonlib.h"

using engine_test::EngineTest;
using engine_test::Result;
using engine_test::runTransfer;
using engine_test::setUrl;
using namespace yom_test;

namespace {

std::string headerOf(const Result& r, const std::string& name) {
  for (const auto& h : r.headers) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  }
  return "";
}

// Waits until the server has logged n requests; false after about 20 s.
bool waitForRequests(const PyHttpServer& server, size_t n) {
  for (int i = 0; i < 2000; i++) {
    if (server.requests().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class Wire : public EngineTest {};

TEST_F(Wire, RequestCarriesTheWireDefaultsAndTheResponseFillsTheRecord) {
  PyHttpServer server(R"({"/hello": {"headers": [["X-Test", "yes"]], "body": "hi there"}})");
  uint32_t h = alloc();
  ASSERT_EQ(HTTP_OK, setUrl(h, server.url("/hello?x=1")));
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBAddHead(h, "X-Mine", "1"));
  Result r = runTransfer(h);
  EXPECT_EQ(HTTP_OK, r.code);
  EXPECT_EQ(200u, r.status);
  EXPECT_EQ("hi there", r.body);
  EXPECT_EQ("yes", headerOf(r, "X-Test"));
  EXPECT_EQ("8", headerOf(r, "Content-Length"));

  auto reqs = server.requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("GET", reqs[0].method);
  EXPECT_EQ("/hello?x=1", reqs[0].target);
  EXPECT_EQ("HTTP/1.1", reqs[0].version);
  EXPECT_EQ("Norvik-desktop", reqs[0].header("user-agent"));
  EXPECT_EQ("identity", reqs[0].header("Accept-Encoding"));
  EXPECT_EQ("1", reqs[0].header("X-Mine"));
}

TEST_F(Wire, BodyIsPostedFromTheBlocksCopy) {
  PyHttpServer server(R"({"POST /in": {"status": 201, "body": ""}})");
  uint32_t h = alloc();
  ASSERT_EQ(HTTP_OK, setUrl(h, server.url("/in")));
  std::string payload = "a=1&b=2";
  tagHTTP_S_BODY body = {payload.c_str(), (uint32_t)payload.size()};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupBody(h, &body));
  payload.assign(payload.size(), 'X');  // the caller's buffer may change
  Result r = runTransfer(h);
  EXPECT_EQ(HTTP_OK, r.code);
  EXPECT_EQ(201u, r.status);
  auto reqs = server.requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("a=1&b=2", reqs[0].body);
}

TEST_F(Wire, OnlyA302LocationIsRecorded) {
  PyHttpServer server(R"({"/r302": {"status": 302, "headers": [["Location", "/there"]]},
                          "/r301": {"status": 301, "headers": [["Location", "/moved"]]}})");
  struct Case {
    const char* path;
    uint32_t status;
    const char* location;
  } cases[] = {{"/r302", 302, "/there"}, {"/r301", 301, ""}};
  for (const Case& c : cases) {
    uint32_t h = alloc();
    ASSERT_EQ(HTTP_OK, setUrl(h, server.url(c.path)));
    Result r = runTransfer(h);
    EXPECT_EQ(HTTP_OK, r.code);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.location, r.location) << c.path;
    HTTP_FreeSessionCB(h);
  }
}

TEST_F(Wire, BadStatusLineAbortsTheTransfer) {
  PyHttpServer server(R"({"/bad": {"raw": "HTTP/1.1 999 Nope\r\nContent-Length: 0\r\n\r\n"}})");
  uint32_t h = alloc();
  ASSERT_EQ(HTTP_OK, setUrl(h, server.url("/bad")));
  Result r = runTransfer(h);
  EXPECT_EQ(HTTP_ERR_CURL_BASE + CURLE_WRITE_ERROR, r.code);
}

TEST_F(Wire, BasicChallengeIsAnsweredWithTheLearntName) {
  PyHttpServer server(R"({"/secure": [
      {"status": 401, "headers": [["WWW-Authenticate", "Basic realm=\"r\", auth-name=\"alice2\""]]},
      {"status": 200, "body": "in"}]})");
  uint32_t h = alloc();
  tagHTTP_S_HANDLE_AUTH auth = {"alice", "s3cret", nullptr};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupAuth(h, 3, &auth));
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBAddHead(h, "Authorization", "stale"));
  ASSERT_EQ(HTTP_OK, setUrl(h, server.url("/secure")));
  Result r = runTransfer(h);
  EXPECT_EQ(HTTP_OK, r.code);
  EXPECT_EQ(200u, r.status);
  EXPECT_EQ("in", r.body);
  EXPECT_EQ(HTTP_SERVER_AUTH_BASIC, r.authMode);
  EXPECT_EQ("alice2", r.authName);
  EXPECT_STREQ("alice2", cb(h)->acAuthName);

  auto reqs = server.requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ("stale", reqs[0].header("Authorization"));
  EXPECT_EQ("Basic " + base64Encode("alice2:s3cret"), reqs[1].header("Authorization"));
  EXPECT_EQ(1u, reqs[1].headerCount("Authorization"));
}

TEST_F(Wire, ChallengeWithoutConfiguredUserIsOnlyRecorded) {
  PyHttpServer server(R"({"/secure": {"status": 401,
      "headers": [["WWW-Authenticate", "Basic realm=\"r\", auth-name=\"bob\""]]}})");
  uint32_t h = alloc();
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBAddHead(h, "Authorization", "mine"));
  ASSERT_EQ(HTTP_OK, setUrl(h, server.url("/secure")));
  Result r = runTransfer(h);
  EXPECT_EQ(HTTP_OK, r.code);
  EXPECT_EQ(401u, r.status);
  EXPECT_EQ("Basic realm=\"r\", auth-name=\"bob\"", headerOf(r, "WWW-Authenticate"));
  EXPECT_EQ(0u, r.authMode);
  EXPECT_EQ("", r.authName);
  EXPECT_STREQ("Authorization: mine", cb(h)->pstHeadList->data);
}

TEST_F(Wire, DigestChallengeIsLeftToLibcurl) {
  PyHttpServer server(R"({"/d": [
      {"status": 401, "headers": [["WWW-Authenticate", "Digest realm=\"r\", nonce=\"abc\", qop=\"auth\""]]},
      {"status": 200, "body": "ok"}]})");
  uint32_t h = alloc();
  tagHTTP_S_HANDLE_AUTH auth = {"alice", "s3cret", nullptr};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupAuth(h, 2, &auth));
  ASSERT_EQ(HTTP_OK, setUrl(h, server.url("/d")));
  Result r = runTransfer(h);
  EXPECT_EQ(HTTP_OK, r.code);
  EXPECT_EQ(200u, r.status);
  EXPECT_EQ(HTTP_SERVER_AUTH_DIGEST, r.authMode);
  auto reqs = server.requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ(0u, reqs[1].header("Authorization").rfind("Digest ", 0));
  EXPECT_NE(std::string::npos, reqs[1].header("Authorization").find("username=\"alice\""));
}

TEST_F(Wire, GatewayTicketGoesToLoginAuthOnTheAuthorityInUse) {
  PyHttpServer server(R"({"/start": {"status": 401,
      "headers": [["WWW-Authenticate", "Basic realm=\"gw\", isPvx=\"true\""]]},
      "/login/auth": {"status": 200, "body": "ticket"}})");
  // through the reverse proxy too: the redirect keeps the request's authority
  for (bool reverse : {false, true}) {
    uint32_t h = alloc();
    tagHTTP_S_HANDLE_AUTH auth = {"alice", "s3cret", nullptr};
    ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupAuth(h, 3, &auth));
    if (reverse) {
      ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupReverseProxy(h, "127.0.0.1", (uint32_t)server.port()));
      ASSERT_EQ(HTTP_OK, setUrl(h, "http://gateway.test/start"));
    } else {
      ASSERT_EQ(HTTP_OK, setUrl(h, server.url("/start")));
    }
    server.clearRequests();
    Result r = runTransfer(h);
    EXPECT_EQ(HTTP_OK, r.code);
    EXPECT_EQ(200u, r.status);
    EXPECT_EQ("ticket", r.body);
    auto reqs = server.requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("/login/auth", reqs[1].target);
    EXPECT_EQ(reverse ? "gateway.test" : "127.0.0.1:" + std::to_string(server.port()), reqs[1].header("Host"));
    HTTP_FreeSessionCB(h);
  }
}

TEST_F(Wire, ReverseProxyServesUrlsWithAndWithoutPort) {
  PyHttpServer server(R"({"/x": {"body": "via reverse proxy"}})");
  for (const char* url : {"http://backend.test/x", "http://backend.test:8081/x"}) {
    uint32_t h = alloc();
    ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupReverseProxy(h, "127.0.0.1", (uint32_t)server.port()));
    ASSERT_EQ(HTTP_OK, setUrl(h, url));
    Result r = runTransfer(h);
    EXPECT_EQ(HTTP_OK, r.code) << url;
    EXPECT_EQ("via reverse proxy", r.body) << url;
    HTTP_FreeSessionCB(h);
  }
  auto reqs = server.requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ("backend.test", reqs[0].header("Host"));
  EXPECT_EQ("backend.test:8081", reqs[1].header("Host"));
}

TEST_F(Wire, NtlmFallsBackToBasicWithPercentEncodedCredentials) {
  const std::string user = "dom\\us er%", pwd = "p@ss:w%rd";
  ConnectProxy proxy("{\"require\": " + jsonQuote("Basic " + base64Encode(user + ":" + pwd)) + "}");
  PyHttpServer server(R"({"/p": {"body": "through"}})");
  uint32_t h = alloc();
  tagHTTP_S_HANDLE_PROXY cfg = {"127.0.0.1", (uint32_t)proxy.port(), 1, user.c_str(), pwd.c_str()};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupProxy(h, &cfg));
  ASSERT_EQ(HTTP_OK, setUrl(h, server.url("/p")));
  curl_easy_setopt(cb(h)->pEasyCurl, CURLOPT_HTTPPROXYTUNNEL, 1L);

  EXPECT_EQ(4u, g_proxyAuthMode.load());
  Result first = runTransfer(h);
  EXPECT_EQ(HTTP_ERR_PROXY_AUTH, first.code);  // NTLM refused: 56 after a 407
  {
    HttpSessionLock lock;
    http_ProxyAuthFallback(cb(h));
  }
  EXPECT_EQ(1u, g_proxyAuthMode.load());
  EXPECT_EQ(1, YomGetGlobalInt32CfgWithDefVal(CFG_ID_PROXY_AUTH_MODE, 0));
  Result second = runTransfer(h);
  EXPECT_EQ(HTTP_OK, second.code);
  EXPECT_EQ("through", second.body);

  auto reqs = proxy.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(0u, reqs.front().header("Proxy-Authorization").rfind("NTLM ", 0));
  EXPECT_EQ("Basic " + base64Encode(user + ":" + pwd), reqs.back().header("Proxy-Authorization"));
  EXPECT_EQ("Norvik-Desktop", reqs.back().header("User-Agent"));
}

TEST_F(Wire, BasicThroughTinyproxy) {
  Tinyproxy proxy;
  PyHttpServer server(R"({"/t": {"body": "proxied"}})");
  g_proxyAuthMode.store(1);
  uint32_t h = alloc();
  tagHTTP_S_HANDLE_PROXY cfg = {"127.0.0.1", (uint32_t)proxy.port(), 2, proxy.user().c_str(),
                                proxy.password().c_str()};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupProxy(h, &cfg));
  ASSERT_EQ(HTTP_OK, setUrl(h, server.url("/t")));
  Result r = runTransfer(h);
  EXPECT_EQ(HTTP_OK, r.code);
  EXPECT_EQ(200u, r.status);
  EXPECT_EQ("proxied", r.body);
  EXPECT_EQ(1u, server.requests().size());
}

TEST_F(Wire, ProxyFlagFiveGoesDirect) {
  PyHttpServer server(R"({"/d": {"body": "direct"}})");
  uint32_t h = alloc();
  tagHTTP_S_HANDLE_PROXY cfg = {"127.0.0.1", 1, 5, nullptr, nullptr};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupProxy(h, &cfg));
  ASSERT_EQ(HTTP_OK, setUrl(h, server.url("/d")));
  Result r = runTransfer(h);
  EXPECT_EQ(HTTP_OK, r.code);
  EXPECT_EQ("direct", r.body);
}

TEST_F(Wire, TimeLimitsEndSilentAndTricklingTransfers) {
  PyHttpServer server(R"({"/silent": {"delay_ms": 8000, "body": "late"},
      "/trickle": {"body": "x", "repeat": 200, "trickle_bytes": 1, "trickle_ms": 400}})");
  struct Case {
    const char* path;
    uint32_t timeout, lowLimit, lowTime;
  } cases[] = {{"/silent", 1, 0, 0}, {"/trickle", 0, 1000, 1}};
  for (const Case& c : cases) {
    uint32_t h = UINT32_MAX;
    ASSERT_EQ(HTTP_OK, HTTP_AllocSessionCB(nullptr, c.timeout, 0, c.lowLimit, c.lowTime, &h));
    ASSERT_EQ(HTTP_OK, setUrl(h, server.url(c.path)));
    Result r = runTransfer(h);
    EXPECT_EQ(HTTP_ERR_CURL_BASE + CURLE_OPERATION_TIMEDOUT, r.code) << c.path;
    HTTP_FreeSessionCB(h);
  }
}

// Starts a transfer to a silent route on another thread, lets act() run once
// the server holds the request, and returns the transfer's result.
template <typename Act>
Result interruptTransfer(PyHttpServer& server, uint32_t h, Act act) {
  Result r;
  std::thread t([&] { r = runTransfer(h); });
  bool seen = waitForRequests(server, 1);
  EXPECT_TRUE(seen);
  act();
  t.join();
  return r;
}

TEST_F(Wire, CancelEndsARunningTransferAtOnce) {
  PyHttpServer server(R"({"/slow": {"delay_ms": 20000, "body": "late"}})");
  uint32_t h = alloc(nullptr, 60, 30);
  ASSERT_EQ(HTTP_OK, setUrl(h, server.url("/slow")));
  Result r = interruptTransfer(server, h, [&] { EXPECT_EQ(HTTP_OK, HTTP_SeesionCBCancel(h)); });
  EXPECT_EQ(HTTP_ERR_CURL_BASE + CURLE_OPERATION_TIMEDOUT, r.code);
  EXPECT_EQ(EN_HTTP_SESSION_PROCEEDING, cb(h)->enState);
  EXPECT_EQ(1u, cb(h)->uiTimeOut);

  // the mark belonged to that transfer: the next one runs, with 1 s limits
  server.setRoutes(R"({"/slow": {"body": "fast now"}})");
  Result next = runTransfer(h);
  EXPECT_EQ(HTTP_OK, next.code);
  EXPECT_EQ("fast now", next.body);
}

TEST_F(Wire, ReleaseDuringTheTransferAbortsItAndFreesTheBlock) {
  PyHttpServer server(R"({"/slow": {"delay_ms": 20000, "body": "late"}})");
  uint32_t h = alloc(nullptr, 60, 30);
  ASSERT_EQ(HTTP_OK, setUrl(h, server.url("/slow")));
  Result r = interruptTransfer(server, h, [&] { HTTP_FreeSessionCB(h); });
  EXPECT_EQ(HTTP_ERR_CURL_BASE + CURLE_ABORTED_BY_CALLBACK, r.code);
  EXPECT_EQ(EN_HTTP_SESSION_IDLE, cb(h)->enState);
  EXPECT_EQ(nullptr, cb(h)->pEasyCurl);
}

TEST_F(Wire, StopsDuringATransferEndItAndTheLastEndingFreesTheTables) {
  for (bool forced : {false, true}) {
    if (g_pstSessionCBTable == nullptr) {
      ASSERT_EQ(HTTP_OK, HTTP_ManagerInit(4));
    }
    PyHttpServer server(R"({"/slow": {"delay_ms": 20000, "body": "late"}})");
    uint32_t h = alloc(nullptr, 60, 30);
    (void)alloc();
    ASSERT_EQ(HTTP_OK, setUrl(h, server.url("/slow")));
    Result r = interruptTransfer(server, h, [&] {
      if (forced) {
        EXPECT_EQ(HTTP_OK, HTTP_ManagerForcedUnInit());
      } else {
        EXPECT_EQ(HTTP_OK, HTTP_ManagerUnInit());
      }
    });
    EXPECT_NE(HTTP_OK, r.code);
    EXPECT_EQ(nullptr, g_pstSessionCBTable) << forced;
    EXPECT_EQ(HTTP_INIT_STATUS_NONE, HTTP_GetInitStatus());
    EXPECT_EQ(16u, g_max_session_cb.load());
  }
}

class ManyBlocks : public EngineTest {
 protected:
  uint32_t blockCount() const override { return 32; }
};

TEST_F(ManyBlocks, ConcurrentTransfersWithReleasesRacingTheirEnds) {
  PyHttpServer server(R"({"/c": {"delay_ms": 30, "body": "done"}})");
  constexpr int kCount = 24;
  uint32_t handles[kCount];
  std::atomic<bool> performing[kCount];
  Result results[kCount];
  std::vector<std::thread> threads;
  for (int i = 0; i < kCount; i++) {
    handles[i] = alloc(nullptr, 30, 10);
    performing[i] = false;
    ASSERT_EQ(HTTP_OK, setUrl(handles[i], server.url("/c")));
  }
  for (int i = 0; i < kCount; i++) {
    threads.emplace_back([&, i] { results[i] = runTransfer(handles[i], &performing[i]); });
  }
  // every other handle is released while or just after its transfer runs
  for (int i = 0; i < kCount; i += 2) {
    while (!performing[i].load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 3));
    HTTP_FreeSessionCB(handles[i]);
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCount; i++) {
    if (i % 2 == 0) {
      EXPECT_EQ(EN_HTTP_SESSION_IDLE, cb(handles[i])->enState) << i;
    } else {
      EXPECT_EQ(HTTP_OK, results[i].code) << i;
      EXPECT_EQ("done", results[i].body) << i;
      EXPECT_EQ(EN_HTTP_SESSION_PROCEEDING, cb(handles[i])->enState) << i;
    }
  }
}

TEST_F(Wire, SecretsNeverReachTheLog) {
  TempDir dir;
  const std::string logFile = dir.file("support.txt");
  ASSERT_EQ(0, UpdateLogConfig("support", logFile.c_str(), 1, 3));
  const std::string proxyPwd = "Pr0xyPwdSecret", authPwd = "AuthPwdSecret";
  ConnectProxy proxy;
  PyHttpServer server(R"({"/s": [
      {"status": 401, "headers": [["WWW-Authenticate", "Basic realm=\"r\", auth-name=\"carol\""]]},
      {"status": 200, "body": "ok"}]})");
  g_proxyAuthMode.store(1);
  uint32_t h = alloc();
  tagHTTP_S_HANDLE_PROXY cfg = {"127.0.0.1", (uint32_t)proxy.port(), 1, "puser", proxyPwd.c_str()};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupProxy(h, &cfg));
  tagHTTP_S_HANDLE_AUTH auth = {"carol", authPwd.c_str(), nullptr};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupAuth(h, 3, &auth));
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBAddHead(h, "Authorization", "x"));
  ASSERT_EQ(HTTP_OK, setUrl(h, "http://u:UrlPwdSecret@127.0.0.1:" + std::to_string(server.port()) + "/s"));
  Result r = runTransfer(h);
  EXPECT_EQ(HTTP_OK, r.code);
  EXPECT_EQ(200u, r.status);
  HTTP_FreeSessionCB(h);
  (void)UpdateLogConfig("support", "", 1, 3);

  const std::string log = readFile(logFile);
  ASSERT_FALSE(log.empty());
  for (const std::string& secret :
       {proxyPwd, authPwd, std::string("UrlPwdSecret"), base64Encode("carol:" + authPwd),
        base64Encode("puser:" + proxyPwd)}) {
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
  }
}

// A user name with a line break would reach the wire inside the Digest
// answer: it is refused and the request carries no answer at all.
TEST_F(Wire, DigestUserWithALineBreakNeverReachesTheWire) {
  PyHttpServer server(R"({"/d": [
      {"status": 401, "headers": [["WWW-Authenticate", "Digest realm=\"r\", nonce=\"abc\", qop=\"auth\""]]},
      {"status": 200, "body": "ok"}]})");
  uint32_t h = alloc();
  tagHTTP_S_HANDLE_AUTH auth = {"bob\r\nX-Inj: yes", "s3cret", nullptr};
  EXPECT_EQ(HTTP_ERR_PARAM, HTTP_SessionCBDupAuth(h, 2, &auth));
  ASSERT_EQ(HTTP_OK, setUrl(h, server.url("/d")));
  Result r = runTransfer(h);
  EXPECT_EQ(401u, r.status);
  auto reqs = server.requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
  EXPECT_FALSE(reqs[0].hasHeader("X-Inj"));
}

// The reverse proxy's entry must match the URL's real host: an '@' in the
// query is no user information, and a long host still fits the entry.
// Without the entry libcurl would try to resolve the name (no network).
TEST_F(Wire, ReverseProxyEntryMatchesQueriesWithAtSignsAndLongHosts) {
  PyHttpServer server(R"({"*": {"body": "via reverse proxy"}})");
  std::string longHost;
  for (int i = 0; i < 4; i++) longHost += std::string(60, 'a' + i) + ".";
  longHost += "test";
  struct Case {
    std::string url;
    std::string host;
    std::string target;
  };
  for (const Case& c : {Case{"http://backend.test?u=a@evil.example", "backend.test", "/?u=a@evil.example"},
                        Case{"http://backend.test/x?u=a@evil.example", "backend.test", "/x?u=a@evil.example"},
                        Case{"http://" + longHost + "/x", longHost, "/x"}}) {
    server.clearRequests();
    uint32_t h = alloc();
    ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupReverseProxy(h, "127.0.0.1", (uint32_t)server.port()));
    ASSERT_EQ(HTTP_OK, setUrl(h, c.url));
    Result r = runTransfer(h);
    EXPECT_EQ(HTTP_OK, r.code) << c.url;
    EXPECT_EQ("via reverse proxy", r.body) << c.url;
    auto reqs = server.requests();
    ASSERT_EQ(1u, reqs.size()) << c.url;
    EXPECT_EQ(c.host, reqs[0].header("Host"));
    EXPECT_EQ(c.target, reqs[0].target);
    HTTP_FreeSessionCB(h);
  }
}

// A block allocated again by handle must not abort a slow answer with the
// low-speed limit its previous user had.
TEST_F(Wire, ReallocatedBlockHasNoLowSpeedLimitOfThePreviousUser) {
  PyHttpServer server(R"({"/slow": {"body": "abcdefgh", "trickle_bytes": 1, "trickle_ms": 300}})");
  uint32_t h = UINT32_MAX;
  ASSERT_EQ(HTTP_OK, HTTP_AllocSessionCB(nullptr, 30, 5, 1000, 1, &h));
  HTTP_FreeSessionCB(h);
  ASSERT_EQ(HTTP_OK, HTTP_AllocSessionCBByHandle(nullptr, 30, 5, h));
  ASSERT_EQ(HTTP_OK, setUrl(h, server.url("/slow")));
  Result r = runTransfer(h);
  EXPECT_EQ(HTTP_OK, r.code);
  EXPECT_EQ("abcdefgh", r.body);
}

}  // namespace
