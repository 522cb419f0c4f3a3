// The shared link event handlers, driven by a libwebsockets client context of
// the test's own: its protocol callback finds the test's one link by its
// connection, takes the test's lock and hands every event to
// WsEvent_Dispatch, as an adapter does. The peer is the scriptable TLS
// WebSocket server, which records what reaches the wire.
#include <gtest/gtest.h>
#include <libwebsockets.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "ws_events.h"
#include "ws_peers.h"

using namespace yom_test;

namespace {

// ------------------------------------------------------ what the caller sees

struct Seen {
  std::string kind;  // "established", "recv", "close"
  uint32_t linkId = 0;
  uint32_t reason = 0;
  std::string text;  // message, or close text ("<null>" for none)
  std::string requestId;
};

// Collects what the link callbacks report. The loop thread adds while the test thread reads, so
// the mutex guards each access, and readers get copies that stay valid while more events arrive.
class Recorder {
 public:
  void add(Seen s) {
    std::lock_guard<std::mutex> g(m_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::vector<Seen> of(const std::string& kind) const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Seen> out;
    for (const Seen& s : seen_)
      if (s.kind == kind) out.push_back(s);
    return out;
  }
  size_t count(const std::string& kind) const { return of(kind).size(); }
  // Returns false if fewer than n events of the kind came in time. The predicate counts by itself
  // because m_ is already held, and calling count() here would lock it a second time. More than n
  // also passes, so tests that need an exact number check it again after a pause.
  bool waitCount(const std::string& kind, size_t n, int timeoutMs = 30000) const {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
      size_t c = 0;
      for (const Seen& s : seen_) c += s.kind == kind;
      return c >= n;
    });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// Shared by the clients of a process and not emptied between them. Tests with several clients
// compare with a count taken before, while tests that expect absolute numbers need a process to
// themselves.
Recorder g_seen;
// Runs inside a link callback (kind as in Seen), under the client's lock.
std::function<void(const std::string& kind)> g_hook;

void onRecv(const tagWS_BASIC_INFO* b, const char* msg) {
  // The values are stored before the hook runs, because a hook may release the link they belong
  // to.
  g_seen.add({"recv", b->uiLinkId, 0, msg, b->acRequestId});
  if (g_hook) g_hook("recv");
}
void onClose(const tagWS_BASIC_INFO* b, uint32_t reason, const char* text) {
  g_seen.add({"close", b->uiLinkId, reason, text != nullptr ? text : "<null>", b->acRequestId});
  if (g_hook) g_hook("close");
}
void onEstablished(const tagWS_BASIC_INFO* b) {
  g_seen.add({"established", b->uiLinkId, 0, "", b->acRequestId});
  if (g_hook) g_hook("established");
}

// ------------------------------------------------------------ the test client

class Client;
// The protocol callback reaches the test's state through this pointer, so only one Client may
// exist at a time.
Client* g_client = nullptr;
int clientCallback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);

// Each connection gets 4 bytes of user data and a receive buffer of 65536 bytes, so longer
// messages arrive in several callbacks. libwebsockets needs the empty entry to find the end of the
// list.
const struct lws_protocols kProtocols[] = {
    {"yom_service_protocol", clientCallback, 4, 65536, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

std::vector<std::pair<int32_t, uint32_t>> g_noted;  // last-closed notes, under the client's lock
void noteClosed(int32_t type, uint32_t id) { g_noted.emplace_back(type, id); }

class Client {
 public:
  explicit Client(bool serverCloseOnly = false) {
    // With no proxy address given, libwebsockets takes one from the environment, which would send
    // the connections to the local server elsewhere.
    unsetenv("http_proxy");
    unsetenv("https_proxy");
    lws_set_log_level(LLL_ERR, nullptr);
    env_.pPending = &pending_;
    env_.pfnNoteClosed = noteClosed;
    env_.bServerCloseOnly = serverCloseOnly;
    caFile_ = Pki::get().rootCa();
    struct lws_context_creation_info ci;
    memset(&ci, 0, sizeof(ci));
    ci.port = CONTEXT_PORT_NO_LISTEN;
    ci.protocols = kProtocols;
    ci.gid = -1;
    ci.uid = -1;
    // With explicit vhosts the context creates none of its own, so the one made below from the
    // same settings plus the CA file is the one connections use.
    ci.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
    ci.pt_serv_buf_size = 12288;
    ci.http_proxy_address = nullptr;
    // Set before the context is created, since libwebsockets may already call back during
    // creation.
    g_client = this;
    ctx_ = lws_create_context(&ci);
    if (ctx_ == nullptr) throw std::runtime_error("lws_create_context");
    ci.vhost_name = "WSS_TEST";
    ci.client_ssl_ca_filepath = caFile_.c_str();
    vhost_ = lws_create_vhost(ctx_, &ci);
    if (vhost_ == nullptr) throw std::runtime_error("lws_create_vhost");
    // The thread starts last because run() uses the context at once.
    loop_ = std::thread([this] { run(); });
  }

  ~Client() {
    stop_ = true;
    // The loop must have ended before the context is destroyed, or another thread could still be
    // inside lws_service.
    loop_.join();
    {
      std::lock_guard<std::recursive_mutex> g(mu_);
      // The link is released after the context, so close events raised by the destruction still
      // find it. A Client can therefore report a close while it is being destroyed.
      lws_context_destroy(ctx_);
      WsLink_Release(&link_);
    }
    // Cleared after the context is gone, because its last callbacks still go through this pointer.
    g_client = nullptr;
    g_hook = nullptr;
  }

  template <class F>
  auto locked(F f) {
    // Wakes a service call that may hold the lock. libwebsockets allows this call from another
    // thread, so it can come before the lock is taken.
    lws_cancel_service(ctx_);
    std::lock_guard<std::recursive_mutex> g(mu_);
    return f();
  }

  // Reserve, fill and connect, as a startup does.
  bool connect(tagWS_CREATE_INFO info, const WsServer& server, const char* path = "/ws") {
    return connectToPort(info, server.port(), path);
  }
  bool connectToPort(tagWS_CREATE_INFO info, int port, const char* path = "/ws") {
    info.uiPort = static_cast<uint32_t>(port);
    return locked([&] {
      if (WsLink_CheckCreateInfo(&info) != 0) return false;
      if (WsLink_Reserve(&link_, 2000 + static_cast<uint32_t>(info.wssType)) != 0) return false;
      if (WsLink_Fill(&link_, &info, nullptr) != 0) return false;
      struct lws_client_connect_info cc;
      memset(&cc, 0, sizeof(cc));
      cc.context = ctx_;
      cc.vhost = vhost_;
      cc.address = "localhost";
      cc.port = port;
      cc.ssl_connection = LCCSCF_USE_SSL;
      cc.path = path;
      cc.host = "localhost";
      cc.origin = "localhost";
      cc.protocol = kProtocols[0].name;
      cc.ietf_version_or_minus_one = -1;
      struct lws* wsi = lws_client_connect_via_info(&cc);
      if (wsi == nullptr) {
        WsLink_Release(&link_);
        return false;
      }
      link_.wsi = wsi;
      return true;
    });
  }

  void send(const std::string& text) {
    // Only queues the text under the link's current id. It goes out later from the loop thread.
    locked([&] { link_.sendBufferList.push_back(tagWS_MSG_ENTRY{WsMsgString(text.c_str(), text.size()), 0, link_.uiLinkId}); });
  }
  void shutdown() {
    // Releases the link but leaves its connection alone. The connection is closed when its next
    // event finds no link.
    locked([&] { WsLink_Release(&link_); });
  }

  // Public so that tests can look at it and change it, through locked() while the loop runs.
  tagWS_LINK_INFO link_;
  // Messages waiting for a link that may not exist yet; env_ points here.
  WsMsgList pending_;
  std::recursive_mutex mu_;
  tagWS_EVENT_ENV env_;

 private:
  // Services the context in short passes. The sleep is outside the lock, since without it the loop
  // would take the lock again at once and could keep locked() waiting.
  void run() {
    while (!stop_) {
      {
        std::lock_guard<std::recursive_mutex> g(mu_);
        (void)lws_service(ctx_, -1);  // returns at once
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string caFile_;
  struct lws_context* ctx_ = nullptr;
  struct lws_vhost* vhost_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// Runs mostly on the loop thread, but also on the test thread for events raised inside a connect
// call or while the context is destroyed. The return value goes back to libwebsockets, where a
// value other than 0 generally ends the connection.
int clientCallback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
  (void)user;
  Client* c = g_client;
  // The two certificate events are not events of a link, so they are answered before the lock and
  // the lookup. Returning 0 adds no refusal of the test's own.
  if (c == nullptr || reason == LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS ||
      reason == LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION)
    return 0;
  std::lock_guard<std::recursive_mutex> g(c->mu_);
  // The record must be in use and hold this very connection. Once it is released or taken by a new
  // link, events of the old connection get no link and go to WsEvent_NoLink.
  tagWS_LINK_INFO* link = (wsi != nullptr && c->link_.bUsed == 1 && c->link_.wsi == wsi) ? &c->link_ : nullptr;
  if (link == nullptr) return WsEvent_NoLink(wsi, static_cast<int>(reason), false);
  return WsEvent_Dispatch(link, wsi, static_cast<int>(reason), in, len, &c->env_);
}

// A complete set of values with all three callbacks. The memset leaves the remaining fields at
// zero, so heartbeat timeouts are not acted on and there is no JWT unless a test sets them.
tagWS_CREATE_INFO createInfo(tagWs_Type type, uint32_t heartbeat = 0) {
  tagWS_CREATE_INFO info;
  memset(&info, 0, sizeof(info));
  info.uiHeartBeatInterval = heartbeat;
  strcpy(info.acServer, "localhost");
  strcpy(info.acPath, "/ws");
  strcpy(info.acToken, "token-abc");
  strcpy(info.acUserAgent, "yom-test/1.0");
  strcpy(info.acDeviceId, "device-42");
  strcpy(info.acUserAgentExt, "ext-7");
  info.wssType = type;
  info.uiConnectionType = 2;
  info.onRecv = onRecv;
  info.onClose = onClose;
  info.onEstablished = onEstablished;
  return info;
}

std::vector<std::string> texts(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const Seen& s : seen) out.push_back(s.text);
  return out;
}

// Waits until the server saw every connection end.
bool serverEnded(const WsServer& server, size_t n = 1) {
  return server.waitFor([n](const WsServer& s) { return s.ends().size() >= n; });
}

// ---------------------------------------------------------------- handshake

TEST(WsEventsHandshake, HeaderLinesOfBothTypesReachTheServerExactly) {
  WsServer server;
  // The lines are searched as one block, so their order counts and no other header may stand
  // between them. The placeholder takes the request id, which is known only after the link reports
  // it.
  struct Case {
    tagWs_Type type;
    const char* lines;
  } cases[] = {
      {WSS_PVX,
       "X-Auth-Token: token-abc\r\nX-Request-ID: %s\r\nUser-Agent: yom-test/1.0\r\nX-Device-Id: device-42\r\n"
       "X-JWT-Authorization: jwt.abc.def\r\nx-request-unified-link: 1\r\n"},
      {WSS_CTRL,
       "Authorization: token-abc\r\nX-Request-ID: %s\r\nUser-Agent: yom-test/1.0\r\nX-Device-Id: device-42\r\n"
       "X-Connection-Type: 2\r\nX-JWT-Authorization: jwt.abc.def\r\nUser-Agent-Ext: ext-7\r\n"},
  };
  // The server is shared by both rows, so the expected numbers of handshakes and established
  // events grow by one with each row.
  int conn = 0;
  for (const Case& c : cases) {
    ++conn;
    Client client;
    tagWS_CREATE_INFO info = createInfo(c.type);
    info.jwtToken = "jwt.abc.def";
    // Set only to prove that it does not appear anywhere in the request head.
    info.ttsToken = "TTS-SECRET-NEVER-SENT";
    ASSERT_TRUE(client.connect(info, server));
    ASSERT_TRUE(g_seen.waitCount("established", static_cast<size_t>(conn)));
    std::string requestId = g_seen.of("established").back().requestId;
    ASSERT_EQ(8u, requestId.size());
    std::vector<RecordedRequest> hs = server.handshakes();
    ASSERT_EQ(static_cast<size_t>(conn), hs.size());
    char expected[1024];
    snprintf(expected, sizeof(expected), c.lines, requestId.c_str());
    EXPECT_NE(std::string::npos, hs.back().head.find(expected)) << hs.back().head;
    EXPECT_EQ(std::string::npos, hs.back().head.find("TTS-SECRET")) << hs.back().head;
    EXPECT_EQ("/ws", hs.back().target);
  }
}

TEST(WsEventsHandshake, MissingUserAgentFailsTheConnectionOnce) {
  WsServer server;
  Client client;
  tagWS_CREATE_INFO info = createInfo(WSS_PVX);
  info.acUserAgent[0] = '\0';
  // The connect call itself still succeeds. The failure comes while the upgrade request is being
  // built, so the link reports a close and the server sees no handshake.
  ASSERT_TRUE(client.connect(info, server));
  ASSERT_TRUE(g_seen.waitCount("close", 1));
  // Leaves time for a wrong second report to arrive before the count is checked. The pauses in the
  // other tests serve the same purpose.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(1u, g_seen.count("close"));
  EXPECT_EQ(0u, g_seen.count("established"));
  EXPECT_EQ(0u, server.handshakes().size());
}

// ------------------------------------------------------------ send, receive

TEST(WsEventsMessages, MessagesGoOutAsTextFramesAndEchoesComeBackWhole) {
  WsServer server;
  Client client;
  ASSERT_TRUE(client.connect(createInfo(WSS_CTRL), server));
  ASSERT_TRUE(g_seen.waitCount("established", 1));
  client.send("hello");
  client.send("");  // dropped: nothing on the wire
  client.send("world");
  // Three texts were queued but two echoes are expected, since the empty one is not sent.
  ASSERT_TRUE(g_seen.waitCount("recv", 2));
  EXPECT_EQ((std::vector<std::string>{"hello", "world"}), texts(g_seen.of("recv")));
  std::vector<WsMessage> got = server.messages();
  ASSERT_EQ(2u, got.size());
  // Opcode 1 is a text frame, and one frame means that the message was not split.
  EXPECT_EQ(1, got[0].opcode);
  EXPECT_EQ(1, got[0].frames);
  EXPECT_EQ("hello", got[0].payload);
  EXPECT_EQ(2000u + WSS_CTRL, g_seen.of("recv")[0].linkId);
}

TEST(WsEventsMessages, FragmentsAssembleAndAnEmptyFinalFragmentEndsAMessage) {
  WsServer server(R"({"actions": [
      {"fragments": ["abc", ""]},
      {"send": "xyz"},
      {"fragments": ["", ""]},
      {"fragments": ["a", "b", "c"]},
      {"send": "last"}]})");
  Client client;
  ASSERT_TRUE(client.connect(createInfo(WSS_PVX), server));
  ASSERT_TRUE(g_seen.waitCount("recv", 4));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The second pair of fragments is empty as a whole and is not delivered, so four of the five
  // messages arrive. The fourth action's a, b and c join to the second "abc", which shows that
  // nothing was left over from the messages before.
  EXPECT_EQ((std::vector<std::string>{"abc", "xyz", "abc", "last"}), texts(g_seen.of("recv")));
  EXPECT_EQ(4u, client.locked([&] { return client.link_.uiRecvCount; }));
}

TEST(WsEventsMessages, LargeMessagesArriveAndLeaveByteExact) {
  // 65535 is the largest length that fits the 16-bit length field of a frame, and 65536 needs the
  // 64-bit one. 200000 is larger than the receive buffer and so has to be put together from
  // several callbacks.
  const size_t sizes[] = {65535, 65536, 200000};
  std::string actions;
  for (size_t n : sizes) actions += std::string(actions.empty() ? "" : ",") + "{\"send_size\": " + std::to_string(n) + "}";
  WsServer server("{\"echo\": false, \"actions\": [" + actions + "]}");
  Client client;
  ASSERT_TRUE(client.connect(createInfo(WSS_PVX), server));
  ASSERT_TRUE(g_seen.waitCount("recv", 3));
  std::vector<Seen> got = g_seen.of("recv");
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sizes[i], got[i].text.size());
    EXPECT_TRUE(got[i].text == wsPattern(sizes[i])) << sizes[i];
  }
  // 262144 is the smallest power of two that holds 200000 bytes, as 131072 is too small. The
  // buffer keeps this size after the message was delivered.
  EXPECT_EQ(262144u, client.locked([&] { return client.link_.uiRecvBufSize; }));
  for (size_t n : sizes) client.send(wsPattern(n, "0123456789abcdef"));
  ASSERT_TRUE(server.waitFor([](const WsServer& s) { return s.messages().size() >= 3; }));
  std::vector<WsMessage> in = server.messages();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sizes[i], in[i].length);
    EXPECT_TRUE(in[i].payload == wsPattern(sizes[i], "0123456789abcdef")) << sizes[i];
  }
}

TEST(WsEventsMessages, AMessageOver16MiBClosesWith1009AndIsReportedOnce) {
  WsServer server(R"({"echo": false, "log_payload_max": 1024, "actions": [
      {"send_size": 16777216}, {"send_size": 16777217}, {"send": "never"}]})");
  Client client;
  // At the report the link keeps its connection (the rest of the frame must
  // still find it) and discards what follows.
  std::atomic<bool> keptHandle{false}, discarding{false};
  g_hook = [&](const std::string& kind) {
    if (kind != "close") return;
    keptHandle = client.link_.wsi != nullptr;
    discarding = client.link_.bDiscarding == 1;
  };
  ASSERT_TRUE(client.connect(createInfo(WSS_PVX), server));
  ASSERT_TRUE(g_seen.waitCount("close", 1, 60000));
  ASSERT_TRUE(serverEnded(server));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<Seen> recv = g_seen.of("recv");
  ASSERT_EQ(1u, recv.size());
  EXPECT_EQ(16777216u, recv[0].text.size());
  std::vector<Seen> closes = g_seen.of("close");
  ASSERT_EQ(1u, closes.size());
  EXPECT_EQ(1u, closes[0].reason);
  EXPECT_EQ("message too big", closes[0].text);
  EXPECT_TRUE(keptHandle);
  EXPECT_TRUE(discarding);
  g_hook = nullptr;
  std::vector<WsEnd> ends = server.ends();
  ASSERT_EQ(1u, ends.size());
  EXPECT_EQ(1009, ends[0].codeIn) << ends[0].how;
}

// ------------------------------------------------------------------ closing

TEST(WsEventsClose, ClosesAreReportedOnceWithWhoClosed) {
  struct Case {
    const char* script;
    bool serverCloseOnly;
    const char* text;
  } cases[] = {
      {R"({"actions": [{"sleep_ms": 200}, {"close": 1000, "reason": "bye"}]})", false, "close by server"},
      {R"({"actions": [{"sleep_ms": 200}, {"drop": true}]})", false, "close by client"},
      {R"({"actions": [{"sleep_ms": 200}, {"drop": true}]})", true, "close by server"},
  };
  for (const Case& c : cases) {
    WsServer server(c.script);
    size_t before = g_seen.count("close");
    {
      Client client(c.serverCloseOnly);
      ASSERT_TRUE(client.connect(createInfo(WSS_CTRL), server));
      ASSERT_TRUE(g_seen.waitCount("close", before + 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The link lets go of the connection after the report, so no later event can reach it
      // through the old pointer.
      EXPECT_EQ(nullptr, client.locked([&] { return client.link_.wsi; }));
      EXPECT_EQ(1u, client.locked([&] { return client.link_.bUsed; }));  // kept for the caller's shutdown
    }
    std::vector<Seen> closes = g_seen.of("close");
    // Read after the Client was destroyed, so this also shows that the destruction adds no second
    // report for a link already closed.
    ASSERT_EQ(before + 1, closes.size()) << c.script;
    EXPECT_EQ(1u, closes.back().reason);
    EXPECT_EQ(c.text, closes.back().text) << c.script;
  }
  // One note for each of the three closes, holding the type and the link id: 1 and 2001 for
  // WSS_CTRL.
  ASSERT_EQ(3u, g_noted.size());
  EXPECT_EQ(std::make_pair(int32_t{1}, 2001u), g_noted[0]);
}

TEST(WsEventsClose, RefusedUpgradesGiveTheirReasonOnceAndNoSecondHandshake) {
  struct Case {
    const char* script;
    uint32_t reason;
    const char* text;
  } cases[] = {
      {R"({"status": 401})", 4, "HS: ws upgrade unauthorized"},
      {R"({"status": 403})", 4, "HS: ws upgrade response not 101"},
      {R"({"status": 429})", 5, "HS: ws upgrade response in 429"},
      // libwebsockets' text once the redirect is refused: tokens never follow it
      {R"({"status": 302, "location": "wss://localhost:1/elsewhere"})", 4, "HS: user code rejected redirect"},
      {R"({"status": 307, "location": "/ws2"})", 4, "HS: user code rejected redirect"},
  };
  for (const Case& c : cases) {
    WsServer server(c.script);
    size_t before = g_seen.count("close");
    {
      Client client;
      ASSERT_TRUE(client.connect(createInfo(WSS_PVX), server));
      ASSERT_TRUE(g_seen.waitCount("close", before + 1)) << c.script;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::vector<Seen> closes = g_seen.of("close");
    ASSERT_EQ(before + 1, closes.size()) << c.script;
    EXPECT_EQ(c.reason, closes.back().reason) << c.script << " " << closes.back().text;
    EXPECT_EQ(c.text, closes.back().text) << c.script;
    // Exactly one request means that neither a redirect was followed nor the upgrade tried again.
    EXPECT_EQ(1u, server.handshakes().size()) << c.script;
  }
  EXPECT_EQ(0u, g_seen.count("established"));
}

TEST(WsEventsClose, ARefusedPortIsAConnectionErrorReportedOnce) {
  int port;
  {
    // The inner scope ends the server, which leaves a port number that nobody listens on.
    WsServer gone;  // a port that was just served and is closed now
    port = gone.port();
  }
  Client client;
  tagWS_CREATE_INFO info = createInfo(WSS_CTRL);
  // The refusal can arrive inside the connect call or later from the loop, and both are valid.
  // Only the second has a link to report, with reason 0.
  bool started = client.connectToPort(info, port);
  if (started) {
    ASSERT_TRUE(g_seen.waitCount("close", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<Seen> closes = g_seen.of("close");
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(0u, closes[0].reason) << closes[0].text;
    EXPECT_EQ(nullptr, client.locked([&] { return client.link_.wsi; }));
  } else {
    EXPECT_EQ(0u, g_seen.count("close"));  // failed inside the connect call: no link to report
  }
  EXPECT_EQ(0u, g_seen.count("established"));
}

// ---------------------------------------------------------------- heartbeat

TEST(WsEventsHeartbeat, TextsOfBothTypesGoOutEveryHalfInterval) {
  WsServer server(R"({"heartbeat_reply": false})");
  for (tagWs_Type type : {WSS_PVX, WSS_CTRL}) {
    // Destroying the previous client can add a close report, so this client is compared with the
    // count at its own start.
    size_t closesBefore = g_seen.count("close");  // the previous client's end
    Client client;
    ASSERT_TRUE(client.connect(createInfo(type, 1), server));
    // The server counts connections from 1 and the loop opens WSS_PVX first, so type 0 is
    // connection 1 and type 1 is connection 2.
    int conn = static_cast<int>(type) + 1;
    ASSERT_TRUE(server.waitFor([conn](const WsServer& s) { return s.heartbeats(conn).size() >= 3; }));
    std::vector<WsMessage> hb = server.heartbeats(conn);
    std::vector<std::string> seqs;
    for (const WsMessage& m : hb) {
      EXPECT_EQ(1, m.opcode);
      if (type == WSS_PVX) {
        EXPECT_EQ("{\"action\":\"PING\"}", m.payload);
      } else {
        const std::string head = "{\"action\":\"HeartBeat\",\"sequence\":\"";
        ASSERT_EQ(0u, m.payload.rfind(head, 0)) << m.payload;
        // Behind the head come a sequence of 30 characters and the two closing characters, the
        // quote and the brace.
        ASSERT_EQ(head.size() + 30 + 2, m.payload.size()) << m.payload;
        seqs.push_back(m.payload.substr(head.size(), 30));
      }
    }
    // Each sequence is compared with the one before it, so a repeated value in a row would fail.
    for (size_t i = 1; i < seqs.size(); ++i) EXPECT_NE(seqs[i - 1], seqs[i]);
    EXPECT_EQ(closesBefore, g_seen.count("close"));
  }
  // The server keeps heartbeats apart from other messages, so none of them may be listed here.
  EXPECT_EQ(0u, server.messages().size());
}

TEST(WsEventsHeartbeat, SixUnansweredHeartbeatsCloseTheLinkOnceWithReason2) {
  WsServer server(R"({"silent": true})");
  Client client;
  tagWS_CREATE_INFO info = createInfo(WSS_CTRL, 1);
  // Without this flag the same silence does not close the link, as the next test shows.
  info.isHandleHeartBeatTimeOut = 1;
  ASSERT_TRUE(client.connect(info, server));
  ASSERT_TRUE(g_seen.waitCount("close", 1));
  ASSERT_TRUE(serverEnded(server));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<Seen> closes = g_seen.of("close");
  ASSERT_EQ(1u, closes.size());
  EXPECT_EQ(2u, closes[0].reason);
  EXPECT_EQ("heart no response", closes[0].text);
  // The sixth heartbeat is the last one. The close comes in place of a seventh.
  EXPECT_EQ(6u, server.heartbeats().size());
}

TEST(WsEventsHeartbeat, WithoutTheFlagUnansweredHeartbeatsGoOn) {
  WsServer server(R"({"silent": true})");
  Client client;
  ASSERT_TRUE(client.connect(createInfo(WSS_PVX, 1), server));
  // Nine heartbeats go well beyond the six at which a link with the flag set would have been
  // closed.
  ASSERT_TRUE(server.waitFor([](const WsServer& s) { return s.heartbeats().size() >= 9; }));
  EXPECT_EQ(0u, g_seen.count("close"));
  // Misses are still counted without the flag. The check asks for 8 instead of 9 because the
  // latest heartbeat may not count as missed yet.
  EXPECT_GE(client.locked([&] { return client.link_.uiHeartBeatMissCount; }), 8u);
}

TEST(WsEventsHeartbeat, AnswersKeepALinkWithoutOnRecvAlive) {
  WsServer server;  // answers every heartbeat
  Client client;
  tagWS_CREATE_INFO info = createInfo(WSS_CTRL, 1);
  info.isHandleHeartBeatTimeOut = 1;
  // Answers must be noticed even though there is no callback to pass them to. Otherwise the link
  // would close after six heartbeats, before the ten awaited below.
  info.onRecv = nullptr;
  ASSERT_TRUE(client.connect(info, server));
  ASSERT_TRUE(server.waitFor([](const WsServer& s) { return s.heartbeats().size() >= 10; }));
  EXPECT_EQ(0u, g_seen.count("close"));
}

// -------------------------------------------------------- outgoing specials

TEST(WsEventsSend, LeaveConfNotifyIsSentThenReportedWithoutCountingAsTheClose) {
  // The server closes only after the third message, so the first two can be checked while the link
  // is open.
  WsServer server(R"({"actions": [{"wait_messages": 3}, {"close": 1000}]})");
  Client client;
  ASSERT_TRUE(client.connect(createInfo(WSS_PVX), server));
  ASSERT_TRUE(g_seen.waitCount("established", 1));
  client.send("{\"type\":\"leaveconfnotify\"}");  // other letter case: nothing
  client.send("{\"type\":\"LeaveConfNotify\"}");
  ASSERT_TRUE(g_seen.waitCount("close", 1));
  // The echoes of both messages arrive although a close was reported, so the connection is still
  // in use after reason 3.
  ASSERT_TRUE(g_seen.waitCount("recv", 2));
  std::vector<Seen> closes = g_seen.of("close");
  ASSERT_EQ(1u, closes.size());
  EXPECT_EQ(3u, closes[0].reason);
  EXPECT_EQ("leave conf judgment", closes[0].text);
  EXPECT_EQ(2u, server.messages().size());

  client.send("still open");  // the third message: the server then closes
  ASSERT_TRUE(g_seen.waitCount("recv", 3));
  ASSERT_TRUE(g_seen.waitCount("close", 2));
  ASSERT_TRUE(serverEnded(server));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  closes = g_seen.of("close");
  ASSERT_EQ(2u, closes.size());
  // The real close is still reported with reason 1, so the earlier report did not use up the
  // single close report of the link.
  EXPECT_EQ(1u, closes[1].reason);
  EXPECT_EQ("close by server", closes[1].text);
}

TEST(WsEventsSend, APendingMessageGoesOnlyToTheLinkItWasSentForAndFirst) {
  WsServer server;
  Client client;
  // Both messages wait before any link exists. The first is meant for a WSS_CTRL link, the second
  // for the WSS_PVX link opened next, whose id is 2000.
  client.locked([&] {
    uint64_t now = WsLink_NowMs();
    client.pending_.push_back(tagWS_MSG_ENTRY{WsMsgString("for-2001"), now, 2001});
    client.pending_.push_back(tagWS_MSG_ENTRY{WsMsgString("for-2000"), now, 2000});
  });
  ASSERT_TRUE(client.connect(createInfo(WSS_PVX), server));
  client.send("own");
  ASSERT_TRUE(server.waitFor([](const WsServer& s) { return s.messages().size() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<WsMessage> got = server.messages();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("for-2000", got[0].payload);
  EXPECT_EQ("own", got[1].payload);
  // The message for 2001 stays in the list, neither sent nor removed by the other link.
  EXPECT_EQ(1u, client.locked([&] { return client.pending_.size(); }));
}

// ------------------------------------------------- link gone under the event

// A caller callback shuts the link down, or a new link takes its record
// (the older adapter's slots): the handler touches neither afterwards and
// the old connection is closed.
TEST(WsEventsLink, ALinkGoneInsideACallbackIsLeftAloneAndItsConnectionClosed) {
  struct Case {
    const char* callback;
    bool newLinkTakesTheRecord;
    const char* script;
    const char* send;  // sent once established ("" none)
  } cases[] = {
      {"established", false, "{}", ""},
      {"established", true, "{}", ""},
      {"recv", false, R"({"actions": [{"send": "one"}, {"send": "two"}]})", ""},
      {"recv", true, R"({"actions": [{"send": "one"}, {"send": "two"}]})", ""},
      {"close", false, "{}", "LeaveConfNotify"},
      {"close", true, "{}", "LeaveConfNotify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.callback) + (c.newLinkTakesTheRecord ? " + new link" : ""));
    WsServer server(c.script);
    Client client;
    size_t recvBefore = g_seen.count("recv");
    size_t estBefore = g_seen.count("established");
    // Set on the loop thread and read on the test thread, hence atomic.
    std::atomic<bool> fired{false};
    g_hook = [&](const std::string& kind) {
      // Acts only once, since a later event of the same kind would otherwise release the new link.
      if (kind != c.callback || fired) return;
      fired = true;
      WsLink_Release(&client.link_);  // the lock is held here
      if (c.newLinkTakesTheRecord) {
        // The new link gets the same id as the old one, so comparing ids cannot tell them apart.
        ASSERT_EQ(0u, WsLink_Reserve(&client.link_, 2000));
        // The stored bytes and the queued message are there to reveal a handler that goes on using
        // the record after the callback returns.
        ASSERT_EQ(WS_APPEND_STORED, WsLink_AppendMsg(&client.link_, "marker", 6, false));
        client.link_.sendBufferList.push_back(tagWS_MSG_ENTRY{WsMsgString("queued-for-new"), 0, 2000});
      }
    };
    ASSERT_TRUE(client.connect(createInfo(WSS_PVX), server));
    ASSERT_TRUE(g_seen.waitCount("established", estBefore + 1));
    if (*c.send) client.locked([&] {
      if (!fired) client.link_.sendBufferList.push_back(tagWS_MSG_ENTRY{WsMsgString(c.send), 0, 2000});
    });
    // Nobody asks for the connection to be closed, so its end must follow from its link being
    // gone.
    ASSERT_TRUE(serverEnded(server)) << server.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(fired);
    // The script sends "one" and "two". If the link goes away in the callback for the first, the
    // second must not be delivered.
    EXPECT_LE(g_seen.count("recv"), recvBefore + 1);  // nothing after the callback that gave the link up
    client.locked([&] {
      if (c.newLinkTakesTheRecord) {
        EXPECT_EQ(1u, client.link_.bUsed);
        EXPECT_EQ(6u, client.link_.uiRecvLen);
        EXPECT_EQ(0, memcmp("marker", client.link_.pcRecvBuf, 6));
        ASSERT_EQ(1u, client.link_.sendBufferList.size());
        // The new link has no connection of its own yet and must not have taken over the old one.
        EXPECT_EQ(nullptr, client.link_.wsi);
      } else {
        EXPECT_EQ(0u, client.link_.bUsed);
      }
    });
    // The new link's message must not leave through the connection of the old one.
    for (const WsMessage& m : server.messages()) EXPECT_NE("queued-for-new", m.payload);
    // The hook refers to variables of this loop pass, so it is removed before they go out of scope
    // and the Client's destruction can call back.
    g_hook = nullptr;
  }
}

TEST(WsEventsLink, ALateUpgradeAnswerAfterTheCloseReportBringsNoEstablished) {
  // The delay leaves a window in which the connection is accepted but the upgrade is not answered,
  // and the close is reported inside it.
  WsServer server(R"({"delay_ms": 1500})");
  Client client;
  ASSERT_TRUE(client.connect(createInfo(WSS_CTRL), server));
  ASSERT_TRUE(server.waitFor([](const WsServer& s) { return s.accepted() >= 1; }));
  // What the service loop's handshake limit does: one report, under the lock.
  client.locked([&] { (void)WsEvent_ReportClose(&client.link_, 1, "reach max wait rsp time", true, &client.env_); });
  ASSERT_TRUE(serverEnded(server));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The link is still in use when the answer is due, so it is the earlier report that has to hold
  // back the established callback.
  EXPECT_EQ(0u, g_seen.count("established"));
  std::vector<Seen> closes = g_seen.of("close");
  ASSERT_EQ(1u, closes.size());
  EXPECT_EQ("reach max wait rsp time", closes[0].text);
}

TEST(WsEventsLink, AConnectionWhoseLinkWasDeletedIsClosed) {
  struct Case {
    const char* script;
    bool afterEstablished;
  } cases[] = {
      {R"({"heartbeat_reply": false})", true},  // the next writable event finds no link
      {R"({"delay_ms": 1000})", false},          // the upgrade answer finds no link
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    WsServer server(c.script);
    Client client;
    // The heartbeat gives an idle connection further writable events, and the first row needs one
    // to notice that its link is gone.
    ASSERT_TRUE(client.connect(createInfo(WSS_PVX, 1), server));
    if (c.afterEstablished) {
      ASSERT_TRUE(g_seen.waitCount("established", 1));
    } else {
      ASSERT_TRUE(server.waitFor([](const WsServer& s) { return s.accepted() >= 1; }));
    }
    client.shutdown();
    ASSERT_TRUE(serverEnded(server));
  }
  // The single established event is from the first row. Both counts cover both rows, and a link
  // released by the caller is not reported as closed.
  EXPECT_EQ(1u, g_seen.count("established"));
  EXPECT_EQ(0u, g_seen.count("close"));
}

}  // namespace
