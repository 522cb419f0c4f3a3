/*
 * Runs the fixture script wsserver.py as a child process and turns the event log it writes into
 * typed records that tests can query. The constructor puts the script file in a temporary
 * directory, starts the child and learns its port from the port file. Every query then reads the
 * log file again, parses it into WsEvent values and filters or converts those, so results are
 * snapshots and nothing is cached. The script file and the log are the only channels to the
 * running server.
 */
#include "ws_peers.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <thread>

namespace yom_test {

namespace {

std::string fixture(const std::string& name) { return std::string(YOM_FIXTURES_DIR) + "/" + name; }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A wanted value of 0 matches every connection; real connections are told apart by their nonzero
// number.
bool inConn(int wanted, int conn) { return wanted == 0 || wanted == conn; }

WsFrame frameOf(const WsEvent& e) {
  WsFrame f;
  f.seq = e.seq;
  f.conn = e.conn;
  f.ms = e.ms;
  f.in = e.text("dir") == "in";
  f.opcode = static_cast<int>(e.number("opcode", 0));
  f.fin = e.number("fin", 0) == 1;
  f.rsv = static_cast<int>(e.number("rsv", 0));
  f.masked = e.number("masked", 0) == 1;
  f.length = static_cast<uint64_t>(e.number("len", 0));
  f.logged = e.number("logged", 0) == 1;
  f.payload = e.text("payload");
  f.sha256 = e.text("sha256");
  f.closeCode = static_cast<int>(e.number("close_code", -1));
  f.closeReason = e.text("close_reason");
  return f;
}

WsMessage messageOf(const WsEvent& e) {
  WsMessage m;
  m.seq = e.seq;
  m.conn = e.conn;
  m.ms = e.ms;
  m.opcode = static_cast<int>(e.number("opcode", 0));
  m.length = static_cast<uint64_t>(e.number("len", 0));
  m.frames = static_cast<int>(e.number("frames", 0));
  m.heartbeat = e.number("heartbeat", 0) == 1;
  m.logged = e.number("logged", 0) == 1;
  m.payload = e.text("payload");
  m.sha256 = e.text("sha256");
  return m;
}

bool isIn(const WsEvent& e) { return e.text("dir") == "in"; }
bool isOut(const WsEvent& e) { return e.text("dir") == "out"; }
bool isHeartbeat(const WsEvent& e) { return e.number("heartbeat", 0) == 1; }
bool isMessage(const WsEvent& e) { return !isHeartbeat(e); }

// The events of one type and connection (0: all) that `keep` accepts,
// converted.
template <typename Convert>
auto collect(const std::vector<WsEvent>& events, int conn, const char* type, bool (*keep)(const WsEvent&),
             Convert convert) {
  // The element type comes from what convert returns, WsFrame or WsMessage here. decltype does not
  // evaluate its operand, so no call is made for it.
  std::vector<decltype(convert(WsEvent()))> out;
  for (const WsEvent& e : events)
    if (e.type == type && inConn(conn, e.conn) && keep(e)) out.push_back(convert(e));
  return out;
}

}  // namespace

const char* const kWsDefaultPattern = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string wsPattern(size_t size, const std::string& pattern) {
  std::string out;
  // An empty pattern would add nothing on each pass and the loop below would never end. Otherwise
  // the last copy is cut to fit: size 5 with "abc" appends 3 bytes, then 2, giving "abcab".
  if (pattern.empty()) return out;
  out.reserve(size);
  while (out.size() < size) out.append(pattern, 0, std::min(pattern.size(), size - out.size()));
  return out;
}

// ---------------------------------------------------------------- event log

std::string WsEvent::text(const std::string& key) const {
  auto it = raw.find(key);
  return it == raw.end() ? "" : base64Decode(it->second);
}

// Reads the raw value as decimal, without the base64 step of text(). A missing or empty value
// gives absent, but text with no leading digits gives 0, as strtoll does.
long long WsEvent::number(const std::string& key, long long absent) const {
  auto it = raw.find(key);
  if (it == raw.end() || it->second.empty()) return absent;
  return std::strtoll(it->second.c_str(), nullptr, 10);
}

std::vector<WsEvent> parseWsEvents(const std::string& log) {
  std::vector<WsEvent> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    WsEvent e;
    std::istringstream tokens(line);
    std::string tok;
    while (tokens >> tok) {
      // Split at the first '=' only, since base64 padding may put more in the value:
      // "payload=YWI=" gives key "payload" and value "YWI=", which text() decodes to "ab".
      auto eq = tok.find('=');
      if (eq == std::string::npos) continue;
      std::string key = tok.substr(0, eq), val = tok.substr(eq + 1);
      // h can occur several times in a line, so the pairs go to a list that keeps order and
      // duplicates; in raw a later one would replace the earlier. A colon is not a base64
      // character, so the first one ends the name.
      if (key == "h") {
        auto colon = val.find(':');
        if (colon != std::string::npos)
          e.headers.emplace_back(base64Decode(val.substr(0, colon)), base64Decode(val.substr(colon + 1)));
      } else {
        e.raw[key] = val;
      }
    }
    // These fields are read back out of raw, so they can be filled only after all tokens of the
    // line are stored.
    e.seq = static_cast<int>(e.number("seq", 0));
    e.conn = static_cast<int>(e.number("conn", 0));
    e.ms = e.number("ms", 0);
    e.type = e.text("ev");
    out.push_back(std::move(e));
  }
  return out;
}

// ---------------------------------------------------------------- server

WsServer::WsServer(const std::string& scriptJson, WsServerOptions options) : options_(std::move(options)) {
  // The script must be on disk before the child starts, because its path is passed on the command
  // line.
  setScript(scriptJson);
  std::vector<std::string> argv = {YOM_PYTHON, "-B", fixture("wsserver.py"), "--script", dir_.file("script.json"),
                                   "--log", dir_.file("events.log"), "--port-file", dir_.file("port"),
                                   "--engine", options_.engine};
  if (options_.tls) {
    const Pki& pki = Pki::get();
    argv.insert(argv.end(), {"--cert", pki.fullChain(options_.certName), "--key", pki.key(options_.certName)});
  }
  // The whole output when it does not come up.
  child_ = startWithPortFile(argv, dir_.file("output.txt"), dir_.file("port"), "wsserver.py", &port_,
                             std::string::npos);
}

// The child is stopped here, before the member dir_ is destroyed and removes the directory holding
// its log and output.
WsServer::~WsServer() {
  if (child_) child_->stop();
}

std::string WsServer::url(const std::string& path) const {
  return (options_.tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_) + path;
}

void WsServer::setScript(const std::string& scriptJson) { writeFile(dir_.file("script.json"), scriptJson); }

std::string WsServer::log() const { return readFile(dir_.file("events.log")); }

void WsServer::clearLog() {
  // Truncate in place: the server appends by opening the file each time.
  FILE* f = fopen(dir_.file("events.log").c_str(), "w");
  if (f) fclose(f);
}

std::string WsServer::output() const { return child_ ? child_->output() : ""; }

std::vector<WsEvent> WsServer::events() const { return parseWsEvents(log()); }

// A handshake has no body, so framing and completeness are fixed values, and body, trailers and
// clientCert keep their defaults.
std::vector<RecordedRequest> WsServer::handshakes() const {
  std::vector<RecordedRequest> out;
  for (const WsEvent& e : events()) {
    if (e.type != "handshake") continue;
    RecordedRequest r;
    r.seq = e.seq;
    r.conn = e.conn;
    r.method = e.text("method");
    r.target = e.text("target");
    r.version = e.text("version");
    r.head = e.text("head");
    r.headers = e.headers;
    r.status = static_cast<int>(e.number("status", 0));
    r.framing = "none";
    r.complete = true;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<WsFrame> WsServer::frames(int conn) const {
  return collect(events(), conn, "frame", isIn, frameOf);
}

std::vector<WsFrame> WsServer::sentFrames(int conn) const {
  return collect(events(), conn, "frame", isOut, frameOf);
}

// Together with heartbeats() this splits the "message" events in two: each event lands in exactly
// one of them. frames() makes no such distinction.
std::vector<WsMessage> WsServer::messages(int conn) const {
  return collect(events(), conn, "message", isMessage, messageOf);
}

std::vector<WsMessage> WsServer::heartbeats(int conn) const {
  return collect(events(), conn, "message", isHeartbeat, messageOf);
}

std::vector<WsEnd> WsServer::ends() const {
  std::vector<WsEnd> out;
  for (const WsEvent& e : events()) {
    if (e.type != "end") continue;
    WsEnd end;
    end.conn = e.conn;
    end.ms = e.ms;
    end.how = e.text("how");
    end.codeIn = static_cast<int>(e.number("code_in", -1));
    end.codeOut = static_cast<int>(e.number("code_out", -1));
    end.text = e.text("text");
    out.push_back(std::move(end));
  }
  return out;
}

// Counts what the log holds now, so clearLog() starts the count again.
int WsServer::accepted() const {
  int n = 0;
  for (const WsEvent& e : events()) n += e.type == "accept";
  return n;
}

bool WsServer::waitFor(const std::function<bool(const WsServer&)>& done, int timeoutMs) const {
  // Only the sleeps count towards the timeout, not the time spent in done. With timeoutMs 50 the
  // loop checks at 0, 20 and 40.
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    if (done(*this)) return true;
    sleepMs(20);
  }
  // One more check catches events logged during the last sleep, and makes a timeout of 0 a single
  // check.
  return done(*this);
}

}  // namespace yom_test
