// Real loopback peers for the tests: the scriptable python HTTP(S) server,
// the recording CONNECT proxy, nginx, tinyproxy, and the test PKI.
//
// Every peer is a child process in its own process group, started in its
// constructor (which waits until the port accepts connections and throws
// std::runtime_error with the child's output when it does not come up) and
// killed in its destructor, so an ASSERT that leaves the test body still
// stops it. Everything listens on 127.0.0.1 only.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace yom_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------- helpers

// A directory under /tmp, mode 0755 (readable by nginx workers and by a test
// run as another user), removed with its content in the destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "yomtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Keeps the directory: the destructor no longer removes it.
  std::string release();

 private:
  std::string path_;
};

// Small file and text helpers. writeFile creates parent directories (0755)
// and writes the file 0644 (through a temporary name and rename).
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);  // "" when it cannot be read
void removeTree(const std::string& path);
std::string base64Encode(const std::string& data);
std::string base64Decode(const std::string& text);  // skips invalid chars
// A JSON string literal (with quotes) for building routes in tests.
std::string jsonQuote(const std::string& text);
// A port on 127.0.0.1 that was free a moment ago (bind port 0, close).
int freePort();
// True when something accepts TCP connections on 127.0.0.1:port.
bool portAccepts(int port);
bool runningAsRoot();

// One child process in a process group of its own, stdout and stderr into
// a file. stop() sends SIGTERM to the group, waits up to 5 s, then SIGKILL.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, const std::string& outputFile,
               const std::string& workDir = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t pid() const { return pid_; }
  bool running();
  // -1 while running or when killed by a signal
  int exitStatus() const { return status_; }
  void stop();
  std::string output() const;  // what the child wrote so far

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string outputFile_;
};

// Starts argv as a child (stdout and stderr into outputFile) that writes the
// port it listens on into portFile, and waits for that port (*port). The
// fixture scripts listen before they write the file and no probe connection
// is made, so a test's first connection is the peer's connection 1. When the
// child ends or 10 s pass first, it is stopped and std::runtime_error says
// "<what> did not come up:" with the last outputTail bytes of its output.
std::unique_ptr<ChildProcess> startWithPortFile(std::vector<std::string> argv, const std::string& outputFile,
                                                const std::string& portFile, const std::string& what, int* port,
                                                size_t outputTail = 4000);

// Runs a command to its end; returns its exit status (-1 when it could not
// run or died of a signal) and its stdout+stderr in *output.
int runCommand(const std::vector<std::string>& argv, std::string* output);

// ---------------------------------------------------------------- PKI

// The files of tests/fixtures/make_pki.sh. Built once per process (and reused
// between the test processes of one user through a cache under /tmp keyed by
// the script's content and the day). Treat the files as read-only.
class Pki {
 public:
  static const Pki& get();
  const std::string& dir() const { return dir_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  std::string rootCa() const { return file("root-ca.pem"); }
  std::string rootCaDer() const { return file("root-ca.der"); }
  std::string intermediateCa() const { return file("intermediate-ca.pem"); }
  std::string chain() const { return file("chain.pem"); }  // intermediate + root
  std::string caDir() const { return file("cadir"); }      // hashed CA directory
  // Server certificates by name: "server", "other", "expired", "revoked",
  // "selfsigned".
  std::string cert(const std::string& name) const { return file(name + ".pem"); }
  std::string key(const std::string& name) const { return file(name + ".key"); }
  // leaf + intermediate ("selfsigned" has no chain: its own pem)
  std::string fullChain(const std::string& name) const;
  std::string rootCrlDer() const { return file("root.crl"); }
  std::string rootCrlPem() const { return file("root-crl.pem"); }
  std::string intermediateCrlDer() const { return file("intermediate.crl"); }
  std::string intermediateCrlPem() const { return file("intermediate-crl.pem"); }
  std::string expiredCrlDer() const { return file("intermediate-expired.crl"); }
  std::string expiredCrlPem() const { return file("intermediate-expired-crl.pem"); }
  // Root CRL then intermediate CRL: what CURLOPT_CRLFILE needs, since
  // libcurl checks every level of the chain once a CRL file is set.
  std::string crlChain() const { return file("crl-chain.pem"); }
  std::string expiredCrlChain() const { return file("crl-chain-expired.pem"); }
  std::string clientCa() const { return file("client-ca.pem"); }
  std::string clientCert() const { return file("client.pem"); }
  std::string clientKey() const { return file("client.key"); }
  std::string clientKeyEncrypted() const { return file("client-enc.key"); }
  std::string clientKeyPassFile() const { return file("client-pass.txt"); }
  static const char* clientKeyPass() { return "clientpass"; }

 private:
  explicit Pki(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// ---------------------------------------------------------------- python server

// One request as the server or proxy received it.
struct RecordedRequest {
  int seq = 0;
  int conn = 0;            // connection number, 1 for the first one accepted
  std::string method;
  std::string target;      // as on the request line
  std::string version;     // "HTTP/1.1"
  std::string head;        // request line and headers, raw, with the blank line
  HeaderList headers;      // in order, duplicates kept, values trimmed
  HeaderList trailers;     // of a chunked body
  std::string body;        // decoded (de-chunked) body bytes
  std::string framing;     // "length", "chunked", "none", "unread", "broken"
  bool complete = false;   // the whole body arrived
  bool continueSent = false;  // the server answered "100 Continue"
  std::string clientCert;  // subject of the client certificate, if any
  int status = 0;          // status the peer meant to answer

  // First value of a header (name caseless); "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  size_t headerCount(const std::string& name) const;
};

std::vector<RecordedRequest> parseRequestLog(const std::string& text);

struct TlsOptions {
  std::string certName = "server";  // a Pki::cert name
  bool requireClientCert = false;   // client certificates from Pki::clientCa
  std::string ciphers = "DEFAULT";  // OpenSSL cipher list of the server
  bool tls12Max = false;            // offer TLS 1.2 at most
};

// tests/fixtures/httpserver.py; routes format: see the top of that script.
class PyHttpServer {
 public:
  explicit PyHttpServer(const std::string& routesJson = "{}");
  virtual ~PyHttpServer();
  PyHttpServer(const PyHttpServer&) = delete;
  PyHttpServer& operator=(const PyHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https://localhost:PORT for TLS)
  virtual std::string url(const std::string& path = "/") const;
  // Replaces the routes atomically; the next request sees them.
  void setRoutes(const std::string& routesJson);
  std::vector<RecordedRequest> requests() const;
  void clearRequests();
  std::string output() const { return child_ ? child_->output() : ""; }
  const std::string& dir() const { return dir_.path(); }

 protected:
  PyHttpServer(const std::string& routesJson, const TlsOptions* tls);

 private:
  void start(const std::string& routesJson, const TlsOptions* tls);
  TempDir dir_{"yompy"};
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

class PyHttpsServer : public PyHttpServer {
 public:
  explicit PyHttpsServer(const std::string& routesJson = "{}", TlsOptions tls = {});
  std::string url(const std::string& path = "/") const override;
  // The same with 127.0.0.1 as host (the certificates carry that IP too).
  std::string ipUrl(const std::string& path = "/") const;
};

// ---------------------------------------------------------------- CONNECT proxy

// tests/fixtures/connectproxy.py: records CONNECT and absolute-URI requests,
// answers what its config says (see that script), tunnels/forwards to
// loopback targets only.
class ConnectProxy {
 public:
  explicit ConnectProxy(const std::string& configJson = "{}");
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  void setConfig(const std::string& configJson);
  std::vector<RecordedRequest> requests() const;
  std::string output() const;

 private:
  TempDir dir_{"yomproxy"};
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

// ---------------------------------------------------------------- nginx

struct NginxOptions {
  bool tls = false;         // TLS listener (certificate: certName)
  bool clientCert = false;  // TLS listener that requires a client certificate
  std::string certName = "server";  // Pki::cert name both TLS listeners use
  std::string sslCiphers = "HIGH:!aNULL:!MD5";
  std::string sslProtocols = "TLSv1.2 TLSv1.3";
  std::string extraHttpConf;    // added inside http { }
  std::string extraServerConf;  // added inside every server { }
};

// /usr/sbin/nginx in the foreground with master_process off (so it runs as
// whoever starts it, root or not). Every listener serves the same docroot:
// GET/HEAD with ranges, PUT and DELETE (dav) anywhere below it, parent
// directories created as needed. extraServerConf adds locations.
class Nginx {
 public:
  explicit Nginx(NginxOptions options = {});
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }              // 0 when not asked for
  int clientCertPort() const { return clientCertPort_; }  // 0 when not asked for
  std::string url(const std::string& path = "/") const;      // http://127.0.0.1
  std::string tlsUrl(const std::string& path = "/") const;   // https://localhost
  std::string clientCertUrl(const std::string& path = "/") const;
  const std::string& docroot() const { return docroot_; }
  // Writes a file below the docroot (0644).
  void putFile(const std::string& relPath, const std::string& content) const;
  std::string errorLog() const;
  std::string accessLog() const;

 private:
  bool tryStart(const NginxOptions& options, std::string* why);
  TempDir dir_{"yomnginx"};
  std::string docroot_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0, tlsPort_ = 0, clientCertPort_ = 0;
};

// ---------------------------------------------------------------- tinyproxy

// /usr/bin/tinyproxy -d with Basic authentication (user(), password()),
// Allow 127.0.0.1, no ConnectPort limit, log in its temp dir.
class Tinyproxy {
 public:
  explicit Tinyproxy(std::string user = "proxyuser", std::string password = "proxypass");
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  std::string log() const;

 private:
  TempDir dir_{"yomtinyproxy"};
  std::string user_, password_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

// ---------------------------------------------------------------- unprivileged

// tests/fixtures/run_unprivileged.sh
std::string unprivilegedRunner();

// ---------------------------------------------------------------- NTLM proxy

// tests/fixtures/connectproxy.py asking for NTLM (its "ntlm" and "delay_ms"
// keys). Handshake: a request without an NTLM message gets 407 "NTLM", a
// negotiate message 407 with a fixed challenge, an authenticate message on
// the connection that got the challenge 200 and the tunnel. Refuse: 407
// "NTLM" to everything. delayMs holds every answer that long.
class NtlmProxy {
 public:
  enum class Mode { Handshake, Refuse };
  explicit NtlmProxy(Mode mode = Mode::Handshake, int delayMs = 0);
  int port() const { return proxy_.port(); }
  std::string url() const { return proxy_.url(); }  // "http://127.0.0.1:PORT"
  std::vector<RecordedRequest> requests() const { return proxy_.requests(); }
  std::string output() const { return proxy_.output(); }

 private:
  static std::string config(Mode mode, int delayMs);
  ConnectProxy proxy_;
};

}  // namespace yom_test
