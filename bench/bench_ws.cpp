// bench_ws: WebSocket round trips through libyom_httptrans against a plain
// libwebsockets client loop doing the same work, both against one TLS echo
// server (tests/fixtures/wsserver.py on Debian's python3-websockets) that
// this program starts on 127.0.0.1 with a certificate made at start.
//
//   (f) N text messages of 64 bytes sent one after another on one link, each
//       sent once the echo of the one before arrived: through
//       WebsocketAdaptCompatibility (setting 143 = 1, the current adapter),
//       against one libwebsockets context serviced in a loop of this
//       thread, writing from its writable event. Latency per message is
//       from the send call to the echo's receive callback; messages per
//       second are N over the round's wall time.
//       Ratio: our p50 latency over the plain loop's.
//
// The library services each context in turns of one non-blocking
// lws_service and a 5 ms sleep, so a round trip waits for up to one turn to
// be written and up to one to be read: the figure says how close it comes
// to that bound and to the loop that services without sleeping.
//
// K rounds, the two sides alternating in order (ours, plain, plain, ours,
// ...); prints each side's p50, p99 and rate as median and spread over the
// rounds, and ends with:
//   figure (f) median R min R max R
//
// Not a test: it asserts nothing about the figures. It exits non-zero only
// when a link fails or the server cannot be started.
#include "yom_httptrans.h"
#include "yom_cfg.h"

#include <libwebsockets.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Both sides send messages of this length. messageText needs at most 21 characters for its text,
// even at index 999999, so padding to 64 never cuts the index off.
constexpr size_t kMessageSize = 64;
// Longest wait for a link to open and for each single echo. When it runs out, the open or the
// round fails instead of hanging.
constexpr auto kEchoWait = std::chrono::seconds(10);

// Measured on the steady clock, so a change of the system time during a round cannot distort a
// latency.
double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The index makes each message of a round different, so an echo of an earlier one cannot pass for
// the one awaited. For i = 7 the text "bench message 7 " has 16 characters and 48 'x' follow.
std::string messageText(int i) {
  std::string text = "bench message " + std::to_string(i) + " ";
  text.resize(kMessageSize, 'x');
  return text;
}

// ------------------------------------------------------------ statistics

struct Spread {
  // All three stay 0 when spreadOf is given no values.
  double median = 0;
  double min = 0;
  double max = 0;
};

// Takes its argument by value because it sorts: the caller's series keeps its round order.
Spread spreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  // An even count has no middle value, so the two around the middle are averaged: {1, 2, 3, 10}
  // gives (2 + 3) / 2 = 2.5.
  s.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

// Picks a measured sample rather than interpolating, and returns 0 for an empty list. The vector
// is a copy, so sorting it leaves the caller's latencies in sending order.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Adding 0.5 before the cast rounds to the nearest index. With 300 samples, p = 0.99 gives
  // 296.01 and so index 296, while p = 0.5 gives 149.5 and so index 150, the upper of the two
  // middle samples.
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One line of the final table, holding one value per completed round.
struct Series {
  std::string what;
  std::vector<double> values;
};

void printSeries(const Series& s, const char* unit) {
  Spread p = spreadOf(s.values);
  std::printf("    %-28s median %9.3f  min %9.3f  max %9.3f %s\n", s.what.c_str(), p.median, p.min, p.max, unit);
}

// One side's round: latencies in ms and the round's wall time.
struct RoundResult {
  // Cleared by the first message whose echo does not arrive. That also ends the round, so
  // latencies may then be short and its last entry is no real round trip; main drops such a round.
  bool ok = true;
  std::vector<double> latencies;
  double wallMs = 0;
};

// ------------------------------------------------------------ the peer

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A CA and a localhost certificate made with the openssl command.
bool makePki(const std::string& dir) {
  // Silences openssl's progress output and its errors; main prints one message of its own if any
  // command fails.
  const std::string q = " 2>/dev/null";
  // The chain stops at the first failing command, and the order matters: signing the server
  // certificate needs the CA pair, the request and the extension file to exist already. The CA
  // certificate gets a subdirectory because Ours is given the directory and Plain the file. The
  // certificate names localhost, the host both clients connect to.
  return run("mkdir -p " + dir + "/ca") &&
         run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN=bench CA' -addext "
             "'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' -keyout " +
             dir + "/ca.key -out " + dir + "/ca/ca.pem" + q) &&
         run("openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout " + dir + "/server.key -out " +
             dir + "/server.csr" + q) &&
         run("printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > " + dir + "/server.ext") &&
         run("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca/ca.pem -CAkey " + dir +
             "/ca.key -CAcreateserial -days 1 -extfile " + dir + "/server.ext -out " + dir + "/server.pem" + q);
}

// Owns the server's child process from construction to destruction. The constructor blocks until
// the server has written its port or the wait runs out; port() is 0 if it never came up. Copying
// is deleted because two owners would both signal and reap the same process.
class EchoServer {
 public:
  explicit EchoServer(const std::string& dir) {
    const std::string portFile = dir + "/ws.port";
    pid_ = fork();
    if (pid_ == 0) {
      const std::string script = std::string(YOM_SOURCE_DIR) + "/tests/fixtures/wsserver.py";
      const std::string cert = dir + "/server.pem";
      const std::string key = dir + "/server.key";
      // On success this does not return: the child becomes the Python process.
      execl("/usr/bin/python3", "python3", script.c_str(), "--echo", "--engine", "websockets", "--cert",
            cert.c_str(), "--key", key.c_str(), "--port-file", portFile.c_str(), static_cast<char*>(nullptr));
      // Reached only when exec failed. _exit ends the child at once, without running exit handlers
      // or flushing output buffers copied from the parent.
      _exit(127);
    }
    // Polls for up to 200 * 50 ms = 10 s, and not at all when fork failed and left pid_ at -1.
    for (int i = 0; i < 200 && pid_ > 0 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // The file is opened anew on each pass. While it is missing or empty the read fails and
      // port_ stays 0, which keeps the loop going.
      std::ifstream in(portFile);
      in >> port_;
    }
  }
  ~EchoServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits until the child is really gone, so no zombie remains and main removes the directory
      // only after the server has stopped using it.
      waitpid(pid_, nullptr, 0);
    }
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// ------------------------------------------------------------ ours

struct OursState {
  // Guards every field below: the callbacks write them and the benchmark thread waits on them.
  // closed is never reset, so once the link is lost any later wait ends at once.
  std::mutex mutex;
  std::condition_variable changed;
  bool established = false;
  bool closed = false;
  std::string expected;
  bool echoed = false;
};
// Global because the callbacks are plain functions and ignore the link information they are
// passed. This allows for one Ours link at a time.
OursState g_ours;

void oursEstablished(const tagWS_BASIC_INFO*) {
  std::lock_guard<std::mutex> lock(g_ours.mutex);
  g_ours.established = true;
  g_ours.changed.notify_all();
}

// A message other than the expected one still wakes the waiter, but echoed stays false, so the
// waiter's predicate sends it back to sleep.
void oursRecv(const tagWS_BASIC_INFO*, const char* msg) {
  std::lock_guard<std::mutex> lock(g_ours.mutex);
  if (g_ours.expected == msg) g_ours.echoed = true;
  g_ours.changed.notify_all();
}

void oursClose(const tagWS_BASIC_INFO*, uint32_t reason, const char* text) {
  std::lock_guard<std::mutex> lock(g_ours.mutex);
  std::fprintf(stderr, "bench_ws: our link closed: %u %s\n", reason, text != nullptr ? text : "");
  g_ours.closed = true;
  g_ours.changed.notify_all();
}

// The same type must be used for init, startup, sending, shutdown and uninit, since it is passed
// to each of them.
constexpr tagWs_Type kType = static_cast<tagWs_Type>(1);

class Ours {
 public:
  // Applies the global settings, initialises the type, starts the link and then blocks until a
  // callback reports the outcome. A zero return from startup is not enough, because only
  // oursEstablished shows that the link is up.
  bool open(int port, const std::string& caDir) {
    tagWS_TLS_INFO tls;
    std::memset(&tls, 0, sizeof tls);
    std::snprintf(tls.caPath, sizeof tls.caPath, "%s", caDir.c_str());
    tls.IsVerify = 1;
    YomSetGlobalCfg(CFG_ID_WS_TLS_INFO, &tls, sizeof tls);
    YomSetGlobalInt32Cfg(CFG_ID_ENABLE_WSS_INDEPENDENT_THREAD, 1);
    if (ws_.yom_websocket_init(kType) != 0) return false;
    // Remembered separately from linkId_ so that the destructor also undoes the init when the
    // startup after it fails.
    inited_ = true;
    tagWS_CREATE_INFO info;
    std::memset(&info, 0, sizeof info);
    info.uiPort = static_cast<uint32_t>(port);
    std::snprintf(info.acServer, sizeof info.acServer, "localhost");
    std::snprintf(info.acPath, sizeof info.acPath, "/bench");
    std::snprintf(info.acToken, sizeof info.acToken, "bench-token");
    std::snprintf(info.acUserAgent, sizeof info.acUserAgent, "bench_ws");
    info.wssType = kType;
    info.onRecv = oursRecv;
    info.onClose = oursClose;
    info.onEstablished = oursEstablished;
    if (ws_.yom_websocket_startup(&info, &linkId_) != 0) return false;
    std::unique_lock<std::mutex> lock(g_ours.mutex);
    // The wait also ends when the link closes, so a refused connection fails without using up the
    // whole time limit. The second test then tells the two outcomes apart.
    return g_ours.changed.wait_for(lock, kEchoWait, [] { return g_ours.established || g_ours.closed; }) &&
           g_ours.established;
  }
  // Undoes open in reverse, the link before its type, and skips what was never reached. A linkId_
  // of 0 stands for no link.
  ~Ours() {
    if (linkId_ != 0) ws_.yom_websocket_shutdown(kType, linkId_, 0);
    if (inited_) ws_.yom_websocket_uninit(kType);
  }
  RoundResult round(int n) {
    RoundResult r;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < n && r.ok; ++i) {
      // Built before the clock is read, so formatting the text does not count towards the latency.
      YomWsMsgString text(messageText(i).c_str());
      {
        std::lock_guard<std::mutex> lock(g_ours.mutex);
        // Set before sending, because the echo may be handled by oursRecv on another thread before
        // this one starts to wait.
        g_ours.expected = text.c_str();
        g_ours.echoed = false;
      }
      const Clock::time_point t0 = Clock::now();
      // Sent without holding the mutex, which the receive callback needs in order to report the
      // echo.
      ws_.yom_websocket_send_msg(text, linkId_, kType);
      std::unique_lock<std::mutex> lock(g_ours.mutex);
      // The predicate is checked before sleeping, so an echo that arrived already is not missed. A
      // closed link or a time-out leaves echoed false and ends the round.
      r.ok = g_ours.changed.wait_for(lock, kEchoWait, [] { return g_ours.echoed || g_ours.closed; }) &&
             g_ours.echoed;
      r.latencies.push_back(msSince(t0));
    }
    r.wallMs = msSince(start);
    return r;
  }

 private:
  WebsocketAdaptCompatibility ws_;
  bool inited_ = false;
  uint32_t linkId_ = 0;
};

// ------------------------------------------------------------ plain loop

struct PlainState {
  // Needs no lock, unlike OursState: plainCallback runs inside lws_service, on the same thread
  // that sets and checks these fields.
  bool established = false;
  bool closed = false;
  std::string pending;  // to be written at the next writable event
  std::string expected;
  std::string partial;
  bool echoed = false;
};
PlainState g_plain;

int plainCallback(struct lws* wsi, enum lws_callback_reasons reason, void*, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      g_plain.established = true;
      break;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      std::fprintf(stderr, "bench_ws: plain connection error: %s\n",
                   in != nullptr ? static_cast<const char*>(in) : "");
      // Setting closed ends the service loop in open or round on its next check.
      g_plain.closed = true;
      break;
    case LWS_CALLBACK_CLIENT_CLOSED:
      g_plain.closed = true;
      break;
    case LWS_CALLBACK_CLIENT_RECEIVE:
      // One message may be delivered in several pieces, so they are collected and compared only
      // when the last one is in. Clearing partial then starts the next message empty.
      g_plain.partial.append(static_cast<const char*>(in), len);
      if (lws_is_final_fragment(wsi)) {
        if (g_plain.partial == g_plain.expected) g_plain.echoed = true;
        g_plain.partial.clear();
      }
      break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      // A writable event can come with nothing queued, as pending is filled only by Plain::round;
      // nothing is written then.
      if (!g_plain.pending.empty()) {
        // lws_write puts the frame header in front of the payload, so LWS_PRE writable bytes must
        // precede the address it is given.
        std::vector<unsigned char> buf(LWS_PRE + g_plain.pending.size());
        std::memcpy(buf.data() + LWS_PRE, g_plain.pending.data(), g_plain.pending.size());
        const int n = lws_write(wsi, buf.data() + LWS_PRE, g_plain.pending.size(), LWS_WRITE_TEXT);
        g_plain.pending.clear();
        // A negative return tells libwebsockets to close the connection.
        if (n < 0) return -1;
      }
      break;
    default:
      break;
  }
  return 0;
}

// The empty second entry marks the end of the list for libwebsockets. The table must outlive the
// context that refers to it, hence its static storage.
const lws_protocols kPlainProtocols[] = {
    {"bench-plain", plainCallback, 0, 65536, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

class Plain {
 public:
  bool open(int port, const std::string& caFile) {
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    // This context is only a client, so it opens no listening port.
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = kPlainProtocols;
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.client_ssl_ca_filepath = caFile.c_str();
    ctx_ = lws_create_context(&info);
    if (ctx_ == nullptr) return false;
    lws_client_connect_info ci;
    std::memset(&ci, 0, sizeof ci);
    ci.context = ctx_;
    ci.address = "localhost";
    ci.port = port;
    ci.path = "/plain";
    ci.host = "localhost";
    ci.origin = "localhost";
    ci.ssl_connection = LCCSCF_USE_SSL;
    // Binds the connection to the first table entry, so its events go to plainCallback.
    ci.local_protocol_name = kPlainProtocols[0].name;
    wsi_ = lws_client_connect_via_info(&ci);
    if (wsi_ == nullptr) return false;
    const Clock::time_point t0 = Clock::now();
    while (!g_plain.established && !g_plain.closed && Clock::now() - t0 < kEchoWait) lws_service(ctx_, 0);
    return g_plain.established;
  }
  ~Plain() {
    // Destroying the context also closes its connections, so wsi_ is not released separately.
    if (ctx_ != nullptr) lws_context_destroy(ctx_);
  }
  RoundResult round(int n) {
    RoundResult r;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < n && r.ok; ++i) {
      g_plain.expected = messageText(i);
      g_plain.echoed = false;
      const Clock::time_point t0 = Clock::now();
      g_plain.pending = g_plain.expected;
      // Only asks for a writable event. The write itself happens in plainCallback while the loop
      // below services the context; without this request pending could stay unsent.
      lws_callback_on_writable(wsi_);
      while (!g_plain.echoed && !g_plain.closed && Clock::now() - t0 < kEchoWait) lws_service(ctx_, 0);
      r.ok = g_plain.echoed;
      r.latencies.push_back(msSince(t0));
    }
    r.wallMs = msSince(start);
    return r;
  }

 private:
  lws_context* ctx_ = nullptr;
  lws* wsi_ = nullptr;
};

// Accepts a whole decimal number from 1 to max and writes *out only on success. "12x" fails
// because text is left over, and a number too big for long is clamped by strtol, so the test
// against max rejects it.
bool parseCount(const char* text, long max, long* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // With an odd number of rounds each median is the value of one actual round, not an average of
  // two.
  long rounds = 11;
  long messages = 300;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    long v = 0;
    // The limits also keep the later casts of messages to int in range. An option with a missing
    // or bad value falls through to the usage text.
    if (arg == "--rounds" && hasValue && parseCount(argv[i + 1], 1000, &v)) {
      rounds = v;
      ++i;
    } else if (arg == "--messages" && hasValue && parseCount(argv[i + 1], 1000000, &v)) {
      messages = v;
      ++i;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--rounds K] [--messages N]\n"
                   "  --rounds K     rounds, sides alternating (default 11)\n"
                   "  --messages N   messages per side and round (default 300)\n",
                   argv[0]);
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  lws_set_log_level(LLL_ERR, nullptr);

  // mkdtemp replaces the X's in place, so this must be a writable array and not a string literal.
  char tmpl[] = "/tmp/bench_ws.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  // Stays 1 on each failing path and becomes 0 only after the figure is printed.
  int status = 1;
  if (!makePki(dir)) {
    std::fprintf(stderr, "bench_ws: openssl could not make the certificates\n");
  } else {
    // Declared before the two clients and so destroyed after them: the links close while the
    // server still runs.
    EchoServer server(dir);
    if (server.port() == 0) {
      std::fprintf(stderr, "bench_ws: the echo server did not come up\n");
    } else {
      Ours ours;
      Plain plain;
      if (!ours.open(server.port(), dir + "/ca")) {
        std::fprintf(stderr, "bench_ws: our link did not come up\n");
      } else if (!plain.open(server.port(), dir + "/ca/ca.pem")) {
        std::fprintf(stderr, "bench_ws: the plain link did not come up\n");
      } else {
        std::printf("bench_ws: %ld rounds of %ld messages of %zu bytes per side, echo server on port %d\n", rounds,
                    messages, kMessageSize, server.port());
        Series oursP50{"ours p50 latency", {}}, oursP99{"ours p99 latency", {}}, oursRate{"ours messages/s", {}};
        Series plainP50{"plain p50 latency", {}}, plainP99{"plain p99 latency", {}},
            plainRate{"plain messages/s", {}};
        Series ratio{"(f) our p50 / plain p50", {}};
        bool ok = true;
        for (long round = 0; round < rounds && ok; ++round) {
          RoundResult o;
          RoundResult p;
          auto runOurs = [&] { o = ours.round(static_cast<int>(messages)); };
          auto runPlain = [&] { p = plain.round(static_cast<int>(messages)); };
          // Swapping the order keeps a slow change in machine load from always falling on the same
          // side.
          if (round % 2 == 0) {
            runOurs();
            runPlain();
          } else {
            runPlain();
            runOurs();
          }
          // Checked before anything is stored, so each series holds values from the same rounds.
          ok = o.ok && p.ok;
          if (!ok) break;
          const double o50 = percentile(o.latencies, 0.5);
          const double p50 = percentile(p.latencies, 0.5);
          oursP50.values.push_back(o50);
          oursP99.values.push_back(percentile(o.latencies, 0.99));
          // 1000 turns milliseconds into seconds: 300 messages in 3000 ms are 100 per second.
          oursRate.values.push_back(1000.0 * static_cast<double>(messages) / o.wallMs);
          plainP50.values.push_back(p50);
          plainP99.values.push_back(percentile(p.latencies, 0.99));
          plainRate.values.push_back(1000.0 * static_cast<double>(messages) / p.wallMs);
          // The ratio is taken within each round and its median later, so both halves were
          // measured close together. That is not the same as dividing the two median latencies.
          ratio.values.push_back(p50 > 0 ? o50 / p50 : 0);
          std::printf("  round %2ld: ours p50 %.3f ms p99 %.3f ms, plain p50 %.3f ms p99 %.3f ms\n", round, o50,
                      oursP99.values.back(), p50, plainP99.values.back());
        }
        if (!ok) {
          std::fprintf(stderr, "bench_ws: a message was not echoed\n");
        } else {
          printSeries(oursP50, "ms");
          printSeries(oursP99, "ms");
          printSeries(oursRate, "/s");
          printSeries(plainP50, "ms");
          printSeries(plainP99, "ms");
          printSeries(plainRate, "/s");
          printSeries(ratio, "");
          const Spread s = spreadOf(ratio.values);
          std::printf("figure (f) median %.3f min %.3f max %.3f\n", s.median, s.min, s.max);
          status = 0;
        }
      }
    }
  }
  run("rm -rf " + dir);
  return status;
}
