// The scriptable WebSocket test server, tests/fixtures/wsserver.py, as an
// RAII peer in the shape of those in peers.h: the constructor waits until it
// serves (std::runtime_error with the server's output when it does not), the
// destructor stops it. It listens on 127.0.0.1 only; TLS uses the test PKI.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peers.h"

namespace yom_test {

// One line of the server's event log (format: the top of wsserver.py).
struct WsEvent {
  int seq = 0;
  int conn = 0;
  long long ms = 0;  // milliseconds since the server started (monotonic)
  std::string type;  // "accept", "tls_error", "handshake", "frame", "message", "violation", "error", "end"
  std::map<std::string, std::string> raw;  // every key=value as logged (strings still base64)
  HeaderList headers;                      // h= pairs, decoded

  std::string text(const std::string& key) const;  // a base64 field, decoded; "" when absent
  long long number(const std::string& key, long long absent = -1) const;
  bool has(const std::string& key) const { return raw.count(key) != 0; }
};

std::vector<WsEvent> parseWsEvents(const std::string& log);

struct WsFrame {
  int seq = 0;
  int conn = 0;
  long long ms = 0;
  bool in = true;  // received from the client (false: sent by the server)
  int opcode = 0;
  bool fin = false;
  int rsv = 0;
  bool masked = false;
  uint64_t length = 0;
  std::string payload;      // whole when logged, else ""
  bool logged = false;      // payload logged whole (length <= log_payload_max)
  std::string sha256;       // hex of the whole payload
  int closeCode = -1;       // close frames: the code (1005 for an empty payload)
  std::string closeReason;  // close frames
};

struct WsMessage {
  int seq = 0;
  int conn = 0;
  long long ms = 0;
  int opcode = 0;  // 1 text, 2 binary
  uint64_t length = 0;
  int frames = 0;  // frames it came in (0 with the websockets engine)
  bool heartbeat = false;  // {"action":"PING"} or {"action":"HeartBeat",...}
  std::string payload;
  bool logged = false;
  std::string sha256;
};

// How a connection ended.
struct WsEnd {
  int conn = 0;
  long long ms = 0;
  std::string how;   // client-close, server-close, server-close-timeout, eof, drop,
                     // reset, violation, refused, no-answer, error
  int codeIn = -1;   // close code received from the client, -1 none
  int codeOut = -1;  // close code the server sent, -1 none
  std::string text;
};

struct WsServerOptions {
  bool tls = true;                  // false: plain ws://
  std::string certName = "server";  // a Pki::cert name ("other", "expired", "revoked", "selfsigned")
  std::string engine = "raw";       // "raw" (framing of its own) or "websockets" (python3-websockets)
};

// The bytes wsserver.py sends for {"send_size": size, "pattern": pattern}.
extern const char* const kWsDefaultPattern;
std::string wsPattern(size_t size, const std::string& pattern = kWsDefaultPattern);

class WsServer {
 public:
  // scriptJson: see the top of wsserver.py; "{}" echoes.
  explicit WsServer(const std::string& scriptJson = "{}", WsServerOptions options = {});
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  int port() const { return port_; }
  bool tls() const { return options_.tls; }
  // "wss://localhost:PORT" + path ("ws://127.0.0.1:PORT" + path when plain).
  std::string url(const std::string& path = "/") const;
  // Replaces the script atomically; the next handshake reads it.
  void setScript(const std::string& scriptJson);

  std::vector<WsEvent> events() const;
  // conn 0: every connection; otherwise that connection only.
  std::vector<RecordedRequest> handshakes() const;
  std::vector<WsFrame> frames(int conn = 0) const;      // received
  std::vector<WsFrame> sentFrames(int conn = 0) const;  // sent by the server
  std::vector<WsMessage> messages(int conn = 0) const;  // received, heartbeats excluded
  std::vector<WsMessage> heartbeats(int conn = 0) const;
  std::vector<WsEnd> ends() const;
  int accepted() const;  // TCP connections accepted so far
  // Polls the log until done(*this) holds or timeoutMs passed; the result of
  // the last call. Generous timeouts: this is a wait, not a timing check.
  bool waitFor(const std::function<bool(const WsServer&)>& done, int timeoutMs = 30000) const;

  std::string log() const;     // the raw event log
  void clearLog();
  std::string output() const;  // the server's stdout and stderr
  const std::string& dir() const { return dir_.path(); }

 private:
  WsServerOptions options_;
  TempDir dir_{"yomws"};
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace yom_test
