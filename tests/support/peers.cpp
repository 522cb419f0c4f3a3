#include "peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace yom_test {

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kStartAttempts = 5;

std::string fixture(const std::string& name) { return std::string(YOM_FIXTURES_DIR) + "/" + name; }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Keeps the end of a long log, where the reason for a failure usually stands. A cut text starts
// with "...", so the result can be three characters longer than max.
std::string tail(const std::string& text, size_t max = 4000) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

// Marked noreturn so that functions returning a value may end in a call to it.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

void mkdirs(const std::string& dir) {
  if (dir.empty()) return;
  std::string cur;
  std::stringstream ss(dir);
  std::string part;
  if (dir[0] == '/') cur = "";
  // Creates every prefix in turn: "/tmp/a/b" gives mkdir of /tmp, /tmp/a and /tmp/a/b. Empty parts
  // from doubled slashes are skipped.
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    cur += "/" + part;
    // EEXIST is fine, because the upper levels normally exist and another process may create the
    // same one at the same moment.
    if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + cur + ": " + strerror(errno));
  }
}

// Waits until every port accepts; false when the child ended or time ran out.
bool waitForPorts(const std::vector<int>& ports, ChildProcess& child) {
  for (int waited = 0; waited < kStartTimeoutMs; waited += 20) {
    bool all = true;
    // Once one port refuses, the && skips the probes of the remaining ports for this round.
    for (int p : ports) all = all && portAccepts(p);
    if (all) return true;
    if (!child.running()) return false;
    sleepMs(20);
  }
  return false;
}

std::string decodeField(const std::string& v) { return base64Decode(v); }

// Folds the text into 64 bits: XOR a byte in, then multiply, with overflow wrapping modulo 2^64.
// It serves only to put a fingerprint of the PKI script into the cache's name. Reading the bytes
// as unsigned char keeps values above 127 from being sign-extended into the upper bits.
uint64_t fnv1a(const std::string& data) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Accepts a cache only if it is a real directory of this user with a readable pki.stamp. lstat is
// used so that a symbolic link with the expected name is not followed and fails the directory
// test.
bool ownDirWithStamp(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  return access((dir + "/pki.stamp").c_str(), R_OK) == 0;
}

// Caches of this user left by other script versions or earlier days; only
// ones untouched for two days go, so no running test loses its files.
void removeStalePkiCaches(const std::string& keep) {
  // The dash after the user id matters: without it the prefix of user 100 would also match the
  // caches of user 1000.
  const std::string prefix = "yom-pki-" + std::to_string(geteuid()) + "-";
  DIR* d = opendir("/tmp");
  if (!d) return;
  const time_t cutoff = time(nullptr) - 2 * 24 * 3600;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    std::string path = "/tmp/" + name;
    // rfind with start position 0 can match only at the beginning of the name, so this is a prefix
    // test. The cache about to be used is skipped whatever its age.
    if (name.rfind(prefix, 0) != 0 || path == keep) continue;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && st.st_mtime < cutoff)
      removeTree(path);
  }
  closedir(d);
}

}  // namespace

// ---------------------------------------------------------------- helpers

TempDir::TempDir(const std::string& tag) {
  std::string tmpl = "/tmp/" + tag + ".XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, zero-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) fail("mkdtemp: " + std::string(strerror(errno)));
  path_ = buf.data();
  // mkdtemp makes the directory with mode 0700; this lets processes running as another user enter
  // it and read the files.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() { removeTree(path_); }

// Hands the directory to the caller. The swap leaves path_ empty, and removeTree does nothing for
// an empty path, so the destructor no longer deletes it.
std::string TempDir::release() {
  std::string p;
  p.swap(path_);
  return p;
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

// Writes a temporary file and renames it over the target, so a process reading the path at the
// same time finds either the old content or the new, not a half-written file. Missing parent
// directories are created first.
void writeFile(const std::string& path, const std::string& content) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdirs(path.substr(0, slash));
  // The temporary file sits beside the target because rename cannot cross file systems; the
  // process id keeps two processes from writing the same one.
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  {
    // The inner block closes the stream, and so flushes it, before the file is renamed into place.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) fail("cannot write " + tmp);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) fail("cannot write " + tmp);
  }
  // Sets the mode explicitly, so the result does not depend on the umask.
  chmod(tmp.c_str(), 0644);
  if (rename(tmp.c_str(), path.c_str()) != 0) fail("rename to " + path + ": " + strerror(errno));
}

// A file that cannot be opened reads as empty text. Callers depend on this: a port file or log
// that does not exist yet is simply "nothing so far".
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void removeTree(const std::string& path) {
  if (path.empty()) return;
  // FTW_DEPTH visits a directory after its contents, since remove() fails on a directory that
  // still has entries. FTW_PHYS reports symbolic links themselves, so the link is deleted and not
  // what it points to.
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        ::remove(p);
        // Zero continues the walk, even when an entry could not be removed.
        return 0;
      }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string base64Encode(const std::string& data) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // One byte left over: "M" is 77, so v is 77 << 16 and the two indexes are 19 and 16, giving
  // "TQ==". With two bytes left, "Ma" gives "TWE=".
  if (i + 1 == data.size()) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Collects six bits per character and emits a byte whenever eight are present. "TQ==" gives 19
// then 16, so acc is 1232 with 12 bits; shifting right by 4 yields 77, "M", and the four spare
// bits are dropped. Characters outside the alphabet, including '=' and line breaks, are skipped
// and not reported as errors.
std::string base64Decode(const std::string& text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string jsonQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket: " + std::string(strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose a free port, which getsockname then reads back.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    fail("bind 127.0.0.1:0: " + std::string(strerror(errno)));
  }
  // The port is reserved only while this socket is open, so the returned number is a good guess
  // and not a claim; Nginx and Tinyproxy try again with another one when their bind fails.
  close(fd);
  return ntohs(a.sin_port);
}

bool portAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // This is a real connection that the server also sees, closed again without sending anything.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool runningAsRoot() { return geteuid() == 0; }

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::string& outputFile,
                           const std::string& workDir)
    : outputFile_(outputFile) {
  std::vector<char*> args;
  // These pointers refer to the strings of the by-value argv, which therefore has to stay
  // unchanged until posix_spawn returns.
  for (auto& a : argv) args.push_back(&a[0]);
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they are added. Standard error is duplicated from descriptor 1,
  // so that must be opened first; the directory changes last, so a relative outputFile is still
  // resolved against the parent's directory.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Signal masks and ignored signals are inherited across a spawn. Clearing both means that a
  // SIGTERM blocked or ignored in the test process still ends the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 puts the child into a new process group whose id is its own pid, which is what lets
  // stop() signal the child and its descendants through -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  // Attributes take effect only when their flag is set here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn does not search PATH, so argv[0] has to be a path. It returns the error number
  // itself, hence strerror(rc) and not errno below.
  int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    fail("cannot start " + argv[0] + ": " + strerror(rc));
  }
}

ChildProcess::~ChildProcess() { stop(); }

// Asking also reaps: the first call after the child ends collects its exit status, and reaped_
// then keeps later calls from waiting on a pid the system may have given away. A child ended by a
// signal leaves status_ as it was.
bool ChildProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  // Reached for a waitpid error too; a child that cannot be waited for counts as ended.
  reaped_ = true;
  if (r == pid_ && WIFEXITED(st)) status_ = WEXITSTATUS(st);
  return false;
}

// Asks with SIGTERM, allows about five seconds, then uses SIGKILL. Calling it again is harmless,
// because pid_ is -1 afterwards and the first line returns.
void ChildProcess::stop() {
  if (pid_ <= 0) return;
  if (running()) {
    kill(-pid_, SIGTERM);
    for (int waited = 0; waited < 5000 && running(); waited += 10) sleepMs(10);
    if (running()) {
      kill(-pid_, SIGKILL);
      int st = 0;
      // A blocking wait is fine here, as SIGKILL cannot be caught or ignored.
      if (waitpid(pid_, &st, 0) == pid_ && WIFEXITED(st)) status_ = WEXITSTATUS(st);
      reaped_ = true;
    }
  }
  // Whatever the leader left behind in its group goes too.
  kill(-pid_, SIGKILL);
  pid_ = -1;
}

std::string ChildProcess::output() const { return readFile(outputFile_); }

std::unique_ptr<ChildProcess> startWithPortFile(std::vector<std::string> argv, const std::string& outputFile,
                                                const std::string& portFile, const std::string& what, int* port,
                                                size_t outputTail) {
  std::unique_ptr<ChildProcess> child(new ChildProcess(std::move(argv), outputFile));
  for (int waited = 0; waited < kStartTimeoutMs; waited += 20) {
    *port = std::atoi(readFile(portFile).c_str());
    if (*port > 0) return child;
    if (!child->running()) break;
    sleepMs(20);
  }
  std::string out = child->output();
  child->stop();
  fail(what + " did not come up:\n" + tail(out, outputTail));
}

int runCommand(const std::vector<std::string>& argv, std::string* output) {
  // Declared before the child so that it is destroyed after it: the output file exists for as long
  // as the command may write to it.
  TempDir dir("yomcmd");
  int status = -1;
  {
    ChildProcess child(argv, dir.file("out"));
    while (child.running()) sleepMs(5);
    // Read only after running() has returned false, which is the moment the status is collected.
    status = child.exitStatus();
    if (output) *output = child.output();
  }
  return status;
}

// ---------------------------------------------------------------- PKI

const Pki& Pki::get() {
  // The mutex covers the whole build, so threads that ask at the same time wait for one result. If
  // the build throws, pki stays empty and the next call tries again.
  static std::mutex mu;
  static std::unique_ptr<Pki> pki;
  static std::unique_ptr<TempDir> own;  // used when the shared cache cannot be
  std::lock_guard<std::mutex> lock(mu);
  if (pki) return *pki;

  const std::string script = fixture("make_pki.sh");
  char day[16];
  time_t now = time(nullptr);
  struct tm tmv;
  gmtime_r(&now, &tmv);
  strftime(day, sizeof day, "%Y%m%d", &tmv);
  char name[128];
  // User id, script hash and UTC day make up the name, so an edited script or a new day leads to a
  // fresh set and not to a stale one.
  snprintf(name, sizeof name, "/tmp/yom-pki-%u-%016llx-%s", static_cast<unsigned>(geteuid()),
           static_cast<unsigned long long>(fnv1a(readFile(script))), day);
  const std::string cache = name;
  removeStalePkiCaches(cache);
  if (ownDirWithStamp(cache)) {
    pki.reset(new Pki(cache));
    return *pki;
  }
  // Built under a private name and renamed when complete, so other processes do not meet a
  // half-filled cache. Both paths are in /tmp, which keeps the rename within one directory.
  auto build = std::make_unique<TempDir>("yom-pki-build");
  std::string out;
  int rc = runCommand({"/bin/bash", script, build->path()}, &out);
  if (rc != 0) fail("make_pki.sh failed (" + std::to_string(rc) + "):\n" + tail(out));
  if (rename(build->path().c_str(), cache.c_str()) == 0) {
    build->release();  // it is the cache now
    pki.reset(new Pki(cache));
    return *pki;
  }
  // Renaming onto a directory that has entries fails, so losing the race to another process ends
  // up here and its result is used.
  if (ownDirWithStamp(cache)) {  // another process was quicker
    pki.reset(new Pki(cache));
    return *pki;
  }
  // With no usable cache the private build serves this process. Being static, own keeps the files
  // until exit, when its destructor deletes them.
  own = std::move(build);
  pki.reset(new Pki(own->path()));
  return *pki;
}

std::string Pki::fullChain(const std::string& name) const {
  // A self-signed certificate has no issuers to append, so the certificate file alone is its
  // chain.
  if (name == "selfsigned") return cert(name);
  return file(name + "-fullchain.pem");
}

// ---------------------------------------------------------------- request log

std::string RecordedRequest::header(const std::string& name) const {
  // Names are compared without regard to case, and the first match wins. An absent header and an
  // empty one both give ""; hasHeader() tells them apart.
  for (auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const { return headerCount(name) > 0; }

size_t RecordedRequest::headerCount(const std::string& name) const {
  size_t n = 0;
  for (auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) ++n;
  return n;
}

// Turns each non-empty line into one request made of key=value tokens separated by blanks. Text
// values are base64, so blanks or line breaks inside a header or body cannot split a token:
// "method=R0VU" yields GET. Unknown keys are ignored, and keys that are absent leave the field's
// default.
std::vector<RecordedRequest> parseRequestLog(const std::string& text) {
  std::vector<RecordedRequest> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    RecordedRequest r;
    std::istringstream tokens(line);
    std::string tok;
    while (tokens >> tok) {
      // Splits at the first '=' only, because padding may follow: "body=TQ==" has the value
      // "TQ==", which decodes to "M".
      auto eq = tok.find('=');
      if (eq == std::string::npos) continue;
      std::string key = tok.substr(0, eq), val = tok.substr(eq + 1);
      if (key == "h" || key == "t") {
        // ':' is not a base64 character, so the first one always separates the encoded name from
        // the encoded value.
        auto colon = val.find(':');
        if (colon == std::string::npos) continue;
        auto pair = std::make_pair(decodeField(val.substr(0, colon)), decodeField(val.substr(colon + 1)));
        (key == "h" ? r.headers : r.trailers).push_back(pair);
      } else if (key == "seq") r.seq = std::atoi(val.c_str());
      else if (key == "conn") r.conn = std::atoi(val.c_str());
      else if (key == "status") r.status = std::atoi(val.c_str());
      else if (key == "complete") r.complete = val == "1";
      else if (key == "continue") r.continueSent = val == "1";
      else if (key == "method") r.method = decodeField(val);
      else if (key == "target") r.target = decodeField(val);
      else if (key == "version") r.version = decodeField(val);
      else if (key == "head") r.head = decodeField(val);
      else if (key == "body") r.body = decodeField(val);
      else if (key == "framing") r.framing = decodeField(val);
      else if (key == "cert") r.clientCert = decodeField(val);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// ---------------------------------------------------------------- python server

PyHttpServer::PyHttpServer(const std::string& routesJson) { start(routesJson, nullptr); }

PyHttpServer::PyHttpServer(const std::string& routesJson, const TlsOptions* tls) { start(routesJson, tls); }

PyHttpServer::~PyHttpServer() {
  // Runs before any member is destroyed, so the server is gone before dir_ deletes the files it
  // uses.
  if (child_) child_->stop();
}

void PyHttpServer::start(const std::string& routesJson, const TlsOptions* tls) {
  setRoutes(routesJson);
  std::vector<std::string> argv = {YOM_PYTHON,         "-B",
                                   fixture("httpserver.py"), "--routes",
                                   dir_.file("routes.json"), "--log",
                                   dir_.file("requests.log"), "--port-file",
                                   dir_.file("port")};
  if (tls) {
    const Pki& pki = Pki::get();
    argv.insert(argv.end(), {"--cert", pki.fullChain(tls->certName), "--key", pki.key(tls->certName),
                             "--ciphers", tls->ciphers});
    if (tls->requireClientCert) argv.insert(argv.end(), {"--client-ca", pki.clientCa()});
    if (tls->tls12Max) argv.insert(argv.end(), {"--tls-max", "1.2"});
  }
  child_ = startWithPortFile(argv, dir_.file("output.txt"), dir_.file("port"), "httpserver.py", &port_);
}

std::string PyHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// May be called while the server runs; the replacement is by rename, so a reader does not see a
// partial file.
void PyHttpServer::setRoutes(const std::string& routesJson) { writeFile(dir_.file("routes.json"), routesJson); }

std::vector<RecordedRequest> PyHttpServer::requests() const {
  return parseRequestLog(readFile(dir_.file("requests.log")));
}

void PyHttpServer::clearRequests() {
  // Truncate in place: the server appends by opening the file each time.
  FILE* f = fopen(dir_.file("requests.log").c_str(), "w");
  if (f) fclose(f);
}

// The pointer to the local options is used only while start() runs and is not kept.
PyHttpsServer::PyHttpsServer(const std::string& routesJson, TlsOptions tls) : PyHttpServer(routesJson, &tls) {}

std::string PyHttpsServer::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port()) + path;
}

// Differs from url() only in the host, which is the name a client checks the certificate against.
std::string PyHttpsServer::ipUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port()) + path;
}

// ---------------------------------------------------------------- CONNECT proxy

ConnectProxy::ConnectProxy(const std::string& configJson) {
  setConfig(configJson);
  child_ = startWithPortFile({YOM_PYTHON, "-B", fixture("connectproxy.py"), "--config", dir_.file("config.json"),
                              "--log", dir_.file("requests.log"), "--port-file", dir_.file("port")},
                             dir_.file("output.txt"), dir_.file("port"), "connectproxy.py", &port_);
}

ConnectProxy::~ConnectProxy() {
  if (child_) child_->stop();
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ConnectProxy::setConfig(const std::string& configJson) { writeFile(dir_.file("config.json"), configJson); }

std::vector<RecordedRequest> ConnectProxy::requests() const {
  return parseRequestLog(readFile(dir_.file("requests.log")));
}

std::string ConnectProxy::output() const { return child_ ? child_->output() : ""; }

// ---------------------------------------------------------------- nginx

Nginx::Nginx(NginxOptions options) {
  docroot_ = dir_.file("html");
  mkdirs(docroot_);
  // Parent of the five *_temp_path directories named in the configuration.
  mkdirs(dir_.file("tmp"));
  std::string why;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (tryStart(options, &why)) return;
    // A port taken between freePort() and nginx's bind: try other ports.
    if (why.find("Address already in use") == std::string::npos) break;
  }
  fail("nginx did not come up:\n" + tail(why));
}

bool Nginx::tryStart(const NginxOptions& o, std::string* why) {
  port_ = freePort();
  // Port 0 means that this listener is switched off; the server blocks and the port probes below
  // test for it.
  tlsPort_ = o.tls ? freePort() : 0;
  clientCertPort_ = o.clientCert ? freePort() : 0;
  const std::string d = dir_.path();
  std::ostringstream c;
  // Without a daemon or master process, nginx stays the very process that was spawned, so
  // running() and stop() act on the server itself.
  c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
    << "error_log " << d << "/error.log info;\npid " << d << "/nginx.pid;\n"
    << "events { worker_connections 256; }\n"
    << "http {\n"
    << "  access_log " << d << "/access.log;\n";
  // Moves nginx's scratch directories away from its built-in locations, which an ordinary user may
  // be unable to write.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    c << "  " << t << "_temp_path " << d << "/tmp/" << t << ";\n";
  c << "  types { text/plain txt; text/html html; application/json json; }\n"
    << "  default_type application/octet-stream;\n"
    << "  keepalive_timeout 30;\n"
    << o.extraHttpConf << "\n";
  // Appends one server block to the configuration; the listeners share the document root and the
  // extra server text, and differ only in TLS and client certificate settings.
  auto server = [&](int port, bool tls, bool clientCert) {
    c << "  server {\n    listen 127.0.0.1:" << port << (tls ? " ssl" : "") << ";\n"
      << "    server_name localhost;\n    root " << docroot_ << ";\n    client_max_body_size 0;\n";
    if (tls) {
      const Pki& pki = Pki::get();
      c << "    ssl_certificate " << pki.fullChain(o.certName) << ";\n"
        << "    ssl_certificate_key " << pki.key(o.certName) << ";\n"
        << "    ssl_protocols " << o.sslProtocols << ";\n"
        << "    ssl_ciphers " << o.sslCiphers << ";\n";
      if (clientCert)
        c << "    ssl_verify_client on;\n    ssl_verify_depth 2;\n"
          << "    ssl_client_certificate " << pki.clientCa() << ";\n";
    }
    // Lets tests upload with PUT and remove with DELETE; create_full_put_path makes missing
    // directories in between.
    c << "    location / {\n      dav_methods PUT DELETE;\n      create_full_put_path on;\n"
      << "      dav_access user:rw group:r all:r;\n    }\n"
      << o.extraServerConf << "\n  }\n";
  };
  server(port_, false, false);
  if (tlsPort_) server(tlsPort_, true, false);
  if (clientCertPort_) server(clientCertPort_, true, true);
  c << "}\n";
  writeFile(dir_.file("nginx.conf"), c.str());
  // A fresh error log per attempt, so *why holds this attempt's reason.
  writeFile(dir_.file("error.log"), "");

  // -e names the error log on the command line, so messages from before the configuration is read
  // land in the same file.
  child_.reset(new ChildProcess({"/usr/sbin/nginx", "-p", d + "/", "-c", dir_.file("nginx.conf"), "-e",
                                 dir_.file("error.log")},
                                dir_.file("output.txt")));
  std::vector<int> ports = {port_};
  if (tlsPort_) ports.push_back(tlsPort_);
  if (clientCertPort_) ports.push_back(clientCertPort_);
  if (waitForPorts(ports, *child_)) return true;
  // Stopped first, so that the output and log read next are complete.
  child_->stop();
  *why = child_->output() + readFile(dir_.file("error.log"));
  child_.reset();
  return false;
}

Nginx::~Nginx() {
  if (child_) child_->stop();
}

std::string Nginx::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

// Meaningful only when the options asked for TLS; otherwise the port in the address is 0. The same
// holds for clientCertUrl() and its option.
std::string Nginx::tlsUrl(const std::string& path) const {
  return "https://localhost:" + std::to_string(tlsPort_) + path;
}

std::string Nginx::clientCertUrl(const std::string& path) const {
  return "https://localhost:" + std::to_string(clientCertPort_) + path;
}

// Writes straight into the document root without a request, creating subdirectories as needed.
void Nginx::putFile(const std::string& relPath, const std::string& content) const {
  writeFile(docroot_ + "/" + relPath, content);
}

std::string Nginx::errorLog() const { return readFile(dir_.file("error.log")); }

std::string Nginx::accessLog() const { return readFile(dir_.file("access.log")); }

// ---------------------------------------------------------------- tinyproxy

Tinyproxy::Tinyproxy(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  std::string why;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = freePort();
    std::ostringstream c;
    c << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
      << "BasicAuth " << user_ << " " << password_ << "\n"
      << "LogFile \"" << dir_.file("tinyproxy.log") << "\"\nLogLevel Info\n"
      << "MaxClients 50\nDisableViaHeader Yes\n";
    writeFile(dir_.file("tinyproxy.conf"), c.str());
    writeFile(dir_.file("tinyproxy.log"), "");
    // -d keeps tinyproxy in the foreground, so the spawned process is the proxy itself.
    child_.reset(new ChildProcess({"/usr/bin/tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")},
                                  dir_.file("output.txt")));
    if (waitForPorts({port_}, *child_)) return;
    child_->stop();
    why = child_->output() + log();
    child_.reset();
    // Only a failed bind is worth another port; any other reason would repeat, so the loop ends
    // and the text is reported.
    if (why.find("in use") == std::string::npos && why.find("bind") == std::string::npos) break;
  }
  fail("tinyproxy did not come up:\n" + tail(why));
}

Tinyproxy::~Tinyproxy() {
  if (child_) child_->stop();
}

std::string Tinyproxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Tinyproxy::log() const { return readFile(dir_.file("tinyproxy.log")); }

// ---------------------------------------------------------------- unprivileged

std::string unprivilegedRunner() { return fixture("run_unprivileged.sh"); }

// ---------------------------------------------------------------- NTLM proxy

NtlmProxy::NtlmProxy(Mode mode, int delayMs) : proxy_(config(mode, delayMs)) {}

std::string NtlmProxy::config(Mode mode, int delayMs) {
  return std::string("{\"ntlm\": \"") + (mode == Mode::Handshake ? "handshake" : "refuse") +
         "\", \"delay_ms\": " + std::to_string(delayMs) + "}";
}

}  // namespace yom_test
