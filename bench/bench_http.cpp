// bench_http: libyom_httptrans against plain libcurl doing the same work,
// every figure against one nginx this program starts on 127.0.0.1.
//
//   (a) N sequential GETs of a 1 KiB file through yom_http_syn_send_ex,
//       against a libcurl loop doing the same wire work (a fresh easy handle
//       per request, the same request headers, HTTP/1.1, identity coding, no
//       signals, the header lines and the body kept in memory).
//       Ratio: our time over libcurl's. Goal: at most 1.10.
//   (b) A download of S MiB into a file (in /dev/shm unless --out-dir says
//       otherwise) through yom_http_download_file,
//       against libcurl in this process writing the same file and against
//       "curl -s -o FILE URL". Ratio: our throughput over the faster peer's.
//       Goal: at least 0.95.
//   (c) N requests of command 7 through HttpTransCallCmd against the direct
//       yom_http_syn_send_ex of the same GET. Ratio: time of the command
//       path over the direct call; the overhead per request in µs.
//       Goal: at most 30 µs.
//   (d) 200 concurrent yom_http_asyn_send requests to a location that waits
//       100 ms per answer, against a libcurl multi loop doing the same 200
//       transfers. Ratio: wall time over the loop's. Goal: at most 1.25.
//   (e) A 4-part yom_http_multi_download of S MiB against the single
//       yom_http_download_file. Ratio: the part download's throughput over
//       the single one's. Goal: at least 1.0.
//
// Each figure runs K rounds, the two sides alternating in order (ours, peer,
// peer, ours, ...); it prints the median of the per-round ratios with their
// minimum and maximum, and ends with one line per figure:
//   figure (a) median R min R max R
// Instructions per request of (a) are counted with perf_event_open where the
// machine has the counter; elsewhere run the program under callgrind with
// --callgrind (see usage()).
//
// nginx runs four workers; (d) needs its echo module (nginx-light brings it).
//
// Not a test: it prints figures and asserts nothing about them. It exits
// non-zero only when a transfer fails or the peers cannot be started.
#include "yom_httptrans.h"
#include "yom_os_adapter.h"

#include <curl/curl.h>
#include <json/json.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// Decides which body runCallgrind gets. With 0 the --callgrind switch is still accepted, but the
// run ends in die() once nginx and the library have been started.
#define BENCH_HAVE_CALLGRIND 1
#else
#define BENCH_HAVE_CALLGRIND 0
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Both the length of small.txt and the body length that oursGet and curlGet insist on. commandGet
// only asks for an answer longer than this, since its answer wraps the body in JSON.
constexpr size_t kSmallSize = 1024;
constexpr int kWarmup = 20;
// With 1000 requests per round each side gets 100 turns of 10. A count that is no multiple, say
// 25, ends with a turn of 5.
constexpr int kChunk = 10;  // GETs of one side before the other's turn
constexpr int kConcurrent = 200;
constexpr int kSlowMs = 100;
constexpr uint32_t kParts = 4;
constexpr uint32_t kHandles = 256;  // room for the 200 requests of (d)
constexpr uint32_t kConnectTimeoutS = 5;
constexpr uint32_t kMaxTimeoutS = 3600;  // the library's ceiling
const char kEchoModule[] = "/usr/lib/nginx/modules/ngx_http_echo_module.so";
// What the library puts on the wire beside the request id headers.
const char kUserAgent[] = "user-agent: Norvik-desktop";

[[noreturn]] void die(const std::string& why);

// ------------------------------------------------------------ clean-up
// Paths to remove and the nginx pid, kept in plain storage so that the
// signal handler can clean up without allocating.

constexpr int kMaxPaths = 24;
// Directories are registered before what lies in them, so walking the array backwards empties a
// directory before its rmdir. Keep that order when you add a path.
char g_paths[kMaxPaths][PATH_MAX];  // removed last-registered first
int g_pathCount = 0;
// Set by tryStartNginx after the fork and put back to -1 once the child is reaped or being
// stopped. Users test for a value above 0 before kill(), because 0 and -1 would address whole
// groups of processes.
volatile pid_t g_nginxPid = -1;

void registerPath(const std::string& path) {
  // The size test leaves room for the terminator: a path of PATH_MAX - 1 characters still fits,
  // one of PATH_MAX does not. die() here still removes the paths registered so far.
  if (g_pathCount >= kMaxPaths || path.size() >= PATH_MAX) die("too many temporary paths");
  std::memcpy(g_paths[g_pathCount], path.c_str(), path.size() + 1);
  ++g_pathCount;
}

// Asks with SIGTERM, polls 100 times at 50 ms, so for about 5 s, and then kills and reaps without
// a limit. Taking the pid out of the global first makes a second call return at once, and a pid
// that was already reaped is not signalled again.
void stopNginx() {
  pid_t pid = g_nginxPid;
  if (pid <= 0) return;
  g_nginxPid = -1;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    usleep(50 * 1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

// unlink fails on a directory, which is then tried with rmdir. Failures are ignored because
// several registered paths may not have been created yet, or are already gone. Setting the count
// to 0 makes a repeated call do nothing.
void removePaths() {
  for (int i = g_pathCount - 1; i >= 0; --i) {
    if (unlink(g_paths[i]) != 0) rmdir(g_paths[i]);
  }
  g_pathCount = 0;
}

void cleanUp() {
  // The server goes down first: it holds its log and pid file open in the directory that
  // removePaths takes away.
  stopNginx();
  removePaths();
}

// Repeats the removal loop instead of calling cleanUp, whose stopNginx may wait for seconds. What
// it uses, kill, unlink, rmdir and _exit, may be called from a signal handler by POSIX. The exit
// status follows the shell's convention: SIGINT, number 2, gives 130.
extern "C" void onSignal(int sig) {
  pid_t pid = g_nginxPid;
  if (pid > 0) kill(pid, SIGKILL);
  for (int i = g_pathCount - 1; i >= 0; --i) {
    if (unlink(g_paths[i]) != 0) rmdir(g_paths[i]);
  }
  _exit(128 + sig);
}

// The way out for a failure in this program. std::exit does not destroy the callers' local
// objects, so what has to disappear, nginx and the temporary paths, is reached through the globals
// instead. The message comes first because stopping nginx can take a while.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_http: %s\n", why.c_str());
  cleanUp();
  std::exit(1);
}

// ------------------------------------------------------------ helpers

std::string readFile(const std::string& path) {
  // A file that cannot be opened yields an empty string and no error. tryStartNginx counts on that
  // when it collects the output of a server that may have written nothing.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) die("cannot write " + path);
}

long long fileSize(const std::string& path) {
  struct stat sb;
  // The -1 for a missing file can't equal an expected size, which is at least 1 MiB, so the
  // callers' size check covers a file that was not created as well.
  return stat(path.c_str(), &sb) == 0 ? static_cast<long long>(sb.st_size) : -1;
}

// Binds to port 0, which the zeroed address holds, so that the kernel picks an unused port, and
// reads the choice back with getsockname. The port is free again after close, so another process
// may take it before nginx does; startNginx handles that by trying again.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    die("cannot find a free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A finished connect only needs a listening socket, so this tells that nginx has bound its port
  // without sending a request.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// "Name:   value" of /proc/self/status as a number (kB for sizes).
long procStatus(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t len = std::strlen(name);
  while (std::getline(in, line)) {
    // The colon must follow directly, so a key that merely begins with the same letters does not
    // match. strtol then skips the blanks and stops at the unit: "VmHWM:   5120 kB" gives 5120.
    if (line.compare(0, len, name) == 0 && line.size() > len && line[len] == ':') {
      return std::strtol(line.c_str() + len + 1, nullptr, 10);
    }
  }
  return -1;
}

// Peak RSS starts again from the present RSS.
void resetPeakRss() {
  // Writing 5 to clear_refs makes Linux reset VmHWM, which procStatus reads after the run. Where
  // the file can't be opened the function does nothing, and the figure then is the peak since an
  // earlier point of the process.
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  ssize_t w = write(fd, "5", 1);
  (void)w;
  close(fd);
}

// ------------------------------------------------------------ statistics

struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

// Takes its vector by value because it sorts it, which leaves the round order in Series untouched.
// An even count averages the middle two: 1, 2, 3, 10 gives 2.5. An empty vector gives three zeros,
// so a printed row of zeros means no values.
Spread spreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  s.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

// One figure's per-round values; printed as its median and spread.
struct Series {
  std::string what;
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  Spread spread() const { return spreadOf(values); }
};

void printSeries(const Series& s, const char* unit) {
  Spread p = s.spread();
  std::printf("    %-34s median %10.3f  min %10.3f  max %10.3f %s\n", s.what.c_str(), p.median, p.min, p.max, unit);
}

// What printSummary needs of one figure. ran is set at the end of the figure's block in main,
// after its last round; a figure that could not run keeps ran false and gives its reason in
// skipped.
struct Figure {
  char name;
  bool ran = false;
  std::string skipped;
  Series ratio;
  std::string goal;
  // Called with the median of ratio. (c) is judged by its overhead and not by its ratio, so main
  // replaces this function there with one that ignores the argument.
  std::function<bool(double)> met;
};

// Runs the two sides of a round in the order of the round: ours first in
// even rounds, the peer first in odd ones.
void alternate(int round, const std::function<void()>& ours, const std::function<void()>& peer) {
  if (round % 2 == 0) {
    ours();
    peer();
  } else {
    peer();
    ours();
  }
}

// ------------------------------------------------------------ instructions
// User-space instructions of this thread (and threads it starts), where the
// kernel lets us count them.

class InstructionCounter {
 public:
  // Opens a disabled hardware counter for the calling thread (pid 0) on whichever CPU it runs
  // (-1). Inheritance covers threads created after this point; threads that were already running
  // are not counted. Leaving the kernel out also lets the call succeed under settings that refuse
  // kernel counting to ordinary users.
  InstructionCounter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof(attr);
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    attr.inherit = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    // Keeps the reason while errno still belongs to the failed call; (a) prints it in place of the
    // instruction rows. The object stays usable: start() does nothing and stop() returns -1.
    if (fd_ < 0) why_ = std::strerror(errno);
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  InstructionCounter(const InstructionCounter&) = delete;
  InstructionCounter& operator=(const InstructionCounter&) = delete;

  bool available() const { return fd_ >= 0; }
  const std::string& why() const { return why_; }
  void start() {
    if (fd_ < 0) return;
    // Set back to zero before it is enabled, because one counter serves both sides in turn and
    // would otherwise carry the last chunk's count into this one.
    ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
  }
  // Instructions since start(); -1 without the counter.
  long long stop() {
    if (fd_ < 0) return -1;
    // Stopped before the read, so the work of fetching the value is not part of it.
    ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    long long count = 0;
    if (read(fd_, &count, sizeof(count)) != static_cast<ssize_t>(sizeof(count))) return -1;
    return count;
  }

 private:
  int fd_ = -1;
  std::string why_;
};

// ------------------------------------------------------------ nginx

struct Nginx {
  std::string dir;
  std::string docroot;
  int port = 0;
  bool slow = false;  // the echo module answers /slow after kSlowMs
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// One attempt: writes a configuration with a fresh port, forks nginx and waits until the port
// accepts a connection. On failure no child is left running and *why holds what nginx printed and
// logged, which startNginx searches for the cause.
bool tryStartNginx(const std::string& binary, Nginx* n, std::string* why) {
  n->port = freePort();
  const std::string& d = n->dir;
  std::ostringstream c;
  // load_module has to stand in the main context ahead of the events and http blocks. It is
  // written only when slow is set, since a module that can't be loaded would keep nginx from
  // starting at all.
  if (n->slow) c << "load_module " << kEchoModule << ";\n";
  // Four workers, so that the parts of (e) are not served by one process.
  c << "daemon off;\nworker_processes 4;\n"
    << "error_log " << d << "/error.log warn;\npid " << d << "/nginx.pid;\n"
    << "events { worker_connections 1024; }\n"
    << "http {\n  access_log off;\n";
  // Moves nginx's scratch directories out of the system locations, which an ordinary user may not
  // be able to write to. main registers the same five names for removal, so keep the two lists
  // alike.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    c << "  " << t << "_temp_path " << d << "/tmp/" << t << ";\n";
  c << "  default_type application/octet-stream;\n  sendfile on;\n  keepalive_timeout 30;\n"
    << "  server {\n    listen 127.0.0.1:" << n->port << " backlog=1024;\n    server_name localhost;\n"
    << "    root " << n->docroot << ";\n";
  if (n->slow) {
    // echo_sleep takes seconds. The division is by 1000.0, so 100 ms becomes 0.1; an integer
    // division would make it 0.
    c << "    location = /slow {\n      echo_sleep " << kSlowMs / 1000.0 << ";\n      echo \"slow answer\";\n    }\n";
  }
  c << "  }\n}\n";
  writeFile(d + "/nginx.conf", c.str());
  // Emptied for each attempt, so that an "Address already in use" of the attempt before can't be
  // mistaken for one of this attempt. The child truncates output.txt for the same effect.
  writeFile(d + "/error.log", "");

  // "daemon off" keeps nginx's master process as our direct child, so the pid from fork is the one
  // to signal and to reap.
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    int out = open((d + "/output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    std::string prefix = d + "/";
    std::string conf = d + "/nginx.conf";
    std::string log = d + "/error.log";
    // The -e option names the error log for messages from before the configuration is read;
    // without it they would go to the log path built into the binary.
    execl(binary.c_str(), binary.c_str(), "-p", prefix.c_str(), "-c", conf.c_str(), "-e", log.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends the child without running the parent's exit
    // handlers or flushing its copied output buffers.
    _exit(127);
  }
  g_nginxPid = pid;
  // Polls 100 times at 50 ms. The waitpid notices a child that has already ended, such as one
  // whose bind failed, so the loop does not sit out the 5 s. That child is reaped here, hence the
  // pid is cleared before stopNginx runs.
  for (int i = 0; i < 100; ++i) {
    if (accepts(n->port)) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      g_nginxPid = -1;
      break;
    }
    usleep(50 * 1000);
  }
  // Ends a server that runs but did not answer; after the break above it has nothing to do. The
  // logs are read afterwards, when nginx has written its last line.
  stopNginx();
  *why = readFile(d + "/output.txt") + readFile(d + "/error.log");
  return false;
}

void startNginx(const std::string& binary, Nginx* n) {
  std::string why;
  // The port may be taken between the probe and nginx's bind.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (tryStartNginx(binary, n, &why)) return;
    // Only a lost port is worth another try, as the next attempt picks a new one. A missing binary
    // or a bad configuration would fail the same way five times.
    if (why.find("Address already in use") == std::string::npos) break;
  }
  die("nginx did not come up:\n" + why);
}

// ------------------------------------------------------------ (a) GETs

bool oursGet(const std::string& url) {
  tagHTTP_S_SYN_REQ_PARAM syn;
  // Zeroes the whole parameter block, so fields that are not set below reach the library as 0 or
  // null.
  std::memset(&syn, 0, sizeof(syn));
  std::memcpy(syn.req_param.url, url.c_str(), url.size() + 1);
  syn.req_param.type = YOM_HTTP_REQ_GET;
  syn.req_param.no_analysis_log = 1;
  syn.req_param.config_param.tcp_timeout = kConnectTimeoutS;
  syn.req_param.config_param.req_timeout = 30;
  uint32_t ret = yom_http_syn_send_ex(&syn, 0);
  // The result is tested first, so the answer fields are looked at only after HTTP_OK. strlen can
  // stand for the body length because small.txt holds 1024 letters and no zero byte.
  bool ok = ret == HTTP_OK && syn.resp_code == 200 && syn.recv_body != nullptr &&
            std::strlen(syn.recv_body) == kSmallSize;
  // Frees both buffers after HTTP_OK even if the status or the length was wrong, and only after ok
  // has been worked out from them. Skipping it would leak two buffers per request over thousands
  // of requests.
  if (ret == HTTP_OK) {
    KWOS_MemFreeSetNullD(reinterpret_cast<void**>(&syn.recv_body), __LINE__, __FILE__);
    KWOS_MemFreeSetNullD(reinterpret_cast<void**>(&syn.out_header), __LINE__, __FILE__);
  } else {
    std::fprintf(stderr, "yom_http_syn_send_ex: result %u\n", ret);
  }
  return ok;
}

// libcurl may deliver one body in several calls, hence the append. The return value must be the
// full byte count; a smaller one makes libcurl abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* userData) {
  static_cast<std::string*>(userData)->append(data, size * count);
  return size * count;
}

// The response's header lines, as the library keeps them.
size_t keepHeader(char* data, size_t size, size_t count, void* userData) {
  // libcurl calls this once per complete header line, so each line becomes a string of its own.
  static_cast<std::vector<std::string>*>(userData)->emplace_back(data, size * count);
  return size * count;
}

// A request id of the library's form: 32 characters of [0-9a-zA-Z_].
void makeRequestId(char* out) {
  static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
  // The fixed seed repeats the same ids in each run of the program, while the static generator
  // still gives successive requests different ones.
  static std::minstd_rand rng(12345);
  // The modulus is 63, the characters without the terminator of the array. The caller's buffer
  // needs 33 bytes.
  for (int i = 0; i < 32; ++i) out[i] = kChars[rng() % (sizeof(kChars) - 1)];
  out[32] = '\0';
}

// The same wire work as yom_http_syn_send_ex: request id twice, the user
// agent, identity coding, HTTP/1.1, no signals, headers and body kept.
bool curlGet(const std::string& url) {
  // An easy handle owns its connection cache, so a new one per request means a new TCP connection
  // per GET. Reusing the handle would keep connections alive and change what is compared.
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  char id[33];
  makeRequestId(id);
  char idHeader[64];
  char traceHeader[64];
  // Fits in 64 bytes: 14 characters of name, colon and blank, 32 of id and the terminator make 47.
  std::snprintf(idHeader, sizeof(idHeader), "X-Request-ID: %s", id);
  std::snprintf(traceHeader, sizeof(traceHeader), "traceId: %s", id);
  curl_slist* headers = curl_slist_append(nullptr, idHeader);
  headers = curl_slist_append(headers, traceHeader);
  headers = curl_slist_append(headers, kUserAgent);
  std::string body;
  std::vector<std::string> lines;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "identity");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // libcurl keeps a pointer to the list and does not copy it, so the list is freed only after the
  // transfer and the handle's clean-up.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeoutS));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keepHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &lines);
  CURLcode res = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  if (res != CURLE_OK) std::fprintf(stderr, "curl_easy_perform: %s\n", curl_easy_strerror(res));
  return res == CURLE_OK && status == 200 && body.size() == kSmallSize && !lines.empty();
}

// Seconds for count GETs; *instructions the user-space instructions, or -1.
template <typename Get>
double timeGets(Get get, const std::string& url, int count, const char* what, InstructionCounter* counter,
                long long* instructions) {
  // The counter is switched on before the clock starts and off after it has been read, so the
  // system calls of the counter stay out of the time. A failed GET ends the program, so a time
  // returned from here covers successful requests only.
  counter->start();
  Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!get(url)) die(std::string(what) + ": GET " + std::to_string(i) + " failed");
  }
  double s = seconds(Clock::now() - start);
  *instructions = counter->stop();
  return s;
}

// What one side of a round of GETs took.
struct SideTotal {
  double seconds = 0;
  // Once -1, it stays -1 for the round, as a sum over some of the chunks would pass for the whole.
  long long instructions = 0;  // -1 without the counter
};

// One round of count GETs of each side, in chunks of kChunk that take
// turns (the first one ours in even rounds, the peer's in odd ones), so
// that the machine's ups and downs within a round fall on both sides.
template <typename Ours, typename Peer>
void timeRound(int round, int count, const std::string& url, Ours ours, const char* oursWhat, Peer peer,
               const char* peerWhat, InstructionCounter* counter, SideTotal* oursTotal, SideTotal* peerTotal) {
  *oursTotal = SideTotal();
  *peerTotal = SideTotal();
  // Chunks of 500, -1 and 700 instructions give -1 and not 1200; the seconds are added up
  // regardless.
  auto add = [](SideTotal* t, double s, long long i) {
    t->seconds += s;
    t->instructions = (i < 0 || t->instructions < 0) ? -1 : t->instructions + i;
  };
  for (int done = 0; done < count; done += kChunk) {
    const int m = std::min(kChunk, count - done);
    // The round number, not the chunk number, chooses the order, so within one round the same side
    // leads each pair of chunks.
    alternate(
        round,
        [&] {
          long long i = -1;
          double s = timeGets(ours, url, m, oursWhat, counter, &i);
          add(oursTotal, s, i);
        },
        [&] {
          long long i = -1;
          double s = timeGets(peer, url, m, peerWhat, counter, &i);
          add(peerTotal, s, i);
        });
  }
}

// Sends 20 GETs that are not timed, so that one-time costs of a side's first requests do not land
// in round 0.
template <typename Get>
void warmUp(Get get, const std::string& url, const char* what) {
  for (int i = 0; i < kWarmup; ++i) {
    if (!get(url)) die(std::string(what) + ": warm-up GET failed");
  }
}

// -------------------------------------------------------- (b) download

struct Done {
  // Guards the three fields below, which the callbacks write and the benchmark's thread waits for.
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  uint32_t result = 0;
  uint32_t status = 0;
  // Has to be called before the request is issued. Called later, it could wipe out a callback that
  // has already arrived and leave waitFor waiting for its timeout.
  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    count = 0;
    result = 0;
    status = 0;
  }
  // Returns false on a timeout. The condition is tested before the first wait as well, so a
  // callback that came before this call is not missed.
  bool waitFor(int n, int seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return count >= n; });
  }
};

uint32_t onRspDone(uint32_t, uint32_t result, HttpRespData* rsp, void* userData) {
  Done* d = static_cast<Done*>(userData);
  std::lock_guard<std::mutex> lock(d->mutex);
  // Only a failure is stored, so one failed request among the 200 of (d) stays visible after later
  // successes. status, by contrast, is overwritten by each callback, and a missing response sets
  // it to 0, which the callers' test for 200 rejects.
  if (result != HTTP_OK) d->result = result;
  d->status = rsp != nullptr ? rsp->ulStatusCode : 0;
  ++d->count;
  d->cv.notify_all();
  return 0;
}

// Turns the asynchronous download into a timed, blocking one: submit, wait for onRspDone, stop the
// clock. Releasing the handle and checking the size come after the clock has stopped.
double oursDownload(const std::string& url, const std::string& path, long long expected) {
  static Done done;  // static: outlives a failed wait
  done.reset();
  tagHTTP_S_DOWNLOAD_PARAM dl;
  std::memset(&dl, 0, sizeof(dl));
  // The parameter block wants writable char pointers, so the strings are copied. The copies live
  // until the function returns, which is after the callback.
  std::string mutableUrl = url;
  std::string mutablePath = path;
  dl.url = &mutableUrl[0];
  dl.file_path = &mutablePath[0];
  dl.config_param.tcp_timeout = kConnectTimeoutS;
  dl.config_param.req_timeout = kMaxTimeoutS;
  dl.rsp_notify = onRspDone;
  dl.user_data = &done;
  uint32_t handle = YOM_HTTP_INVALID_HANDLE;

  Clock::time_point start = Clock::now();
  uint32_t ret = yom_http_download_file(&dl, &handle);
  if (ret != HTTP_OK) die("yom_http_download_file: result " + std::to_string(ret));
  // Waits 60 s longer than the request's own limit, 3660 s against 3600 s, so that a timeout
  // inside the library arrives as a result with its code and not as a missing callback.
  if (!done.waitFor(1, kMaxTimeoutS + 60)) die("yom_http_download_file: no callback");
  double s = seconds(Clock::now() - start);
  (void)yom_http_release_handle(handle);
  if (done.result != HTTP_OK || done.status != 200) {
    die("yom_http_download_file: result " + std::to_string(done.result) + ", status " +
        std::to_string(done.status));
  }
  long long got = fileSize(path);
  // A success code is not enough: a file of another length would make the time meaningless.
  if (got != expected) die("yom_http_download_file wrote " + std::to_string(got) + " bytes");
  return s;
}

size_t writeToFile(char* data, size_t size, size_t count, void* userData) {
  // fwrite returns whole items, so the product is the number of bytes stored. On a full disk it
  // falls short of what libcurl passed, and libcurl then ends the transfer with a write error.
  return std::fwrite(data, size, count, static_cast<FILE*>(userData)) * size;
}

double curlDownload(const std::string& url, const std::string& path, long long expected) {
  Clock::time_point start = Clock::now();
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (fp == nullptr) die("cannot create " + path);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) die("curl_easy_init failed");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeoutS));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, fp);
  CURLcode res = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // fclose writes out the last buffered bytes. It therefore lies inside the timed span, and its
  // failure counts as a failed download.
  bool closed = std::fclose(fp) == 0;
  double s = seconds(Clock::now() - start);
  if (res != CURLE_OK || status != 200 || !closed) {
    die(std::string("libcurl download: ") + curl_easy_strerror(res) + ", status " + std::to_string(status));
  }
  long long got = fileSize(path);
  if (got != expected) die("libcurl wrote " + std::to_string(got) + " bytes");
  return s;
}

// The time includes fork, exec and the start of the curl process, a fixed cost that weighs more
// the smaller --size-mib is.
double curlCommandDownload(const std::string& url, const std::string& path, long long expected) {
  Clock::time_point start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    execlp("curl", "curl", "-s", "-o", path.c_str(), url.c_str(), static_cast<char*>(nullptr));
    // Reached when no curl is found in PATH; the parent then reports "curl exited with 127".
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt waitpid before the child has ended. Without the repetition status would
  // be read although nothing had been stored in it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  double s = seconds(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The -1 stands for a curl that was ended by a signal and so has no exit code.
    die("curl exited with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  long long got = fileSize(path);
  if (got != expected) die("curl wrote " + std::to_string(got) + " bytes");
  return s;
}

// ------------------------------------------------------ (c) command 7

// The request of command 7 for a GET of url, as the message layer parses it.
Json::Value commandRequest(const std::string& url, uint32_t sno) {
  // Carries the same values as oursGet, so (c) compares two ways to one GET; change both together.
  // The layout differs: here config_param lies beside req_param, while in the C structure it is a
  // member of it. Indexing a missing key creates it, which is how "param" comes into being.
  Json::Value root(Json::objectValue);
  root["cmd"] = 7;
  root["sno"] = sno;
  root["description"] = "bench";
  Json::Value& req = root["param"]["req_param"];
  req["url"] = url;
  req["type"] = YOM_HTTP_REQ_GET;
  req["no_analysis_log"] = 1;
  Json::Value& config = root["param"]["config_param"];
  config["tcp_timeout"] = kConnectTimeoutS;
  config["req_timeout"] = 30;
  return root;
}

bool commandGet(const std::string& url) {
  static uint32_t sno = 0;
  Json::Value request = commandRequest(url, ++sno);
  char* answer = HttpTransCallCmd(&request);
  // The answer is checked as text, including the blanks around the colon, so an answer formatted
  // in another way would count as a failure. The length test shows that the 1024 bytes of the body
  // are inside, which a bare result would not reach.
  bool ok = answer != nullptr && std::strstr(answer, "\"result\" : 0") != nullptr &&
            std::strlen(answer) > kSmallSize;
  if (!ok) std::fprintf(stderr, "HttpTransCallCmd: %s\n", answer != nullptr ? answer : "(no answer)");
  HttpTransFreeMsg(answer);
  return ok;
}

// -------------------------------------------------- (d) concurrency

// Peak thread count of the process while a sampler runs.
class ThreadSampler {
 public:
  // Reads the thread count before the sampling thread exists, as before_ is declared ahead of
  // thread_ and members are set in order of declaration.
  ThreadSampler() : before_(procStatus("Threads")), thread_([this] { run(); }) {}
  ~ThreadSampler() { stop(); }
  ThreadSampler(const ThreadSampler&) = delete;
  ThreadSampler& operator=(const ThreadSampler&) = delete;
  // The most threads seen beyond those before the sampler started.
  long stop() {
    // The join happens once, though stop() runs a second time from the destructor. Reading peak_
    // afterwards needs no lock, since the thread that writes it has ended.
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    // With 5 threads before and a peak of 10 the answer is 4.
    return peak_ - before_ - 1;  // the sampler itself
  }

 private:
  void run() {
    while (!stop_) {
      peak_ = std::max(peak_, procStatus("Threads"));
      // Samples about every 2 ms, so a thread that lives for less time than that can go unnoticed.
      usleep(2000);
    }
  }
  long before_;
  long peak_ = 0;
  std::atomic<bool> stop_{false};
  // Must stay the last member: the thread starts while the object is being constructed and uses
  // peak_ and stop_ at once.
  std::thread thread_;
};

struct Concurrency {
  double wall = 0;
  long threads = 0;
  long peakRssKb = 0;
  std::vector<double> submitUs;  // each yom_http_asyn_send call, ours only
};

// Submits all 200 requests and then waits for 200 callbacks, with the clock running from before
// the first submission. Truly parallel requests need little more than the 100 ms of one answer;
// one after the other they would take 20 s.
Concurrency oursConcurrent(const std::string& url) {
  static Done done;
  done.reset();
  resetPeakRss();
  ThreadSampler sampler;
  std::vector<uint32_t> handles(kConcurrent, YOM_HTTP_INVALID_HANDLE);
  std::vector<double> submitUs;
  submitUs.reserve(kConcurrent);
  Clock::time_point start = Clock::now();
  for (int i = 0; i < kConcurrent; ++i) {
    tagHTTP_S_ASYN_REQ_PARAM asyn;
    std::memset(&asyn, 0, sizeof(asyn));
    std::memcpy(asyn.req_param.url, url.c_str(), url.size() + 1);
    asyn.req_param.type = YOM_HTTP_REQ_GET;
    asyn.req_param.no_analysis_log = 1;
    asyn.req_param.config_param.tcp_timeout = kConnectTimeoutS;
    asyn.req_param.config_param.req_timeout = 60;
    asyn.rsp_notify = onRspDone;
    asyn.user_data = &done;
    Clock::time_point before = Clock::now();
    uint32_t ret = yom_http_asyn_send(&asyn, &handles[i]);
    // The time the caller is held up by one submission, in microseconds: 0.000025 s is stored as
    // 25.
    submitUs.push_back(seconds(Clock::now() - before) * 1e6);
    if (ret != HTTP_OK) die("yom_http_asyn_send " + std::to_string(i) + ": result " + std::to_string(ret));
  }
  // Twice the 60 s that each request is allowed, so slow requests should report their own timeout
  // before this one strikes.
  if (!done.waitFor(kConcurrent, 120)) die("yom_http_asyn_send: callbacks missing");
  Concurrency c;
  c.submitUs = std::move(submitUs);
  c.wall = seconds(Clock::now() - start);
  // Threads and peak memory are taken before the handles are released, so that they describe the
  // transfers and not the clean-up.
  c.threads = sampler.stop();
  c.peakRssKb = procStatus("VmHWM");
  for (uint32_t h : handles) (void)yom_http_release_handle(h);
  if (done.result != HTTP_OK || done.status != 200) {
    die("yom_http_asyn_send: result " + std::to_string(done.result) + ", status " + std::to_string(done.status));
  }
  return c;
}

Concurrency curlMultiConcurrent(const std::string& url) {
  resetPeakRss();
  ThreadSampler sampler;
  Clock::time_point start = Clock::now();
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) die("curl_multi_init failed");
  std::vector<CURL*> easies(kConcurrent);
  // Sized in advance because libcurl gets the address of each element. Growing the vector inside
  // the loop could move the strings while transfers still point to them.
  std::vector<std::string> bodies(kConcurrent);
  for (int i = 0; i < kConcurrent; ++i) {
    CURL* e = curl_easy_init();
    if (e == nullptr) die("curl_easy_init failed");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "identity");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeoutS));
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &bodies[i]);
    curl_multi_add_handle(multi, e);
    easies[i] = e;
  }
  int running = 0;
  int failed = 0;
  do {
    if (curl_multi_perform(multi, &running) != CURLM_OK) die("curl_multi_perform failed");
    int queued = 0;
    // Runs after each perform, including the one that brings running down to 0, so the messages of
    // the last transfers are read before the loop ends.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      long status = 0;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      if (msg->msg == CURLMSG_DONE && (msg->data.result != CURLE_OK || status != 200)) ++failed;
    }
    // Sleeps until a socket is ready, for 1 s at most, instead of spinning. It is skipped when
    // nothing runs any more, which would only add a needless wait to the wall time.
    if (running > 0 && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) die("curl_multi_poll failed");
  } while (running > 0);
  for (CURL* e : easies) {
    // libcurl wants an easy handle taken out of the multi handle before it is cleaned up, and the
    // multi handle cleaned up last.
    curl_multi_remove_handle(multi, e);
    curl_easy_cleanup(e);
  }
  curl_multi_cleanup(multi);
  Concurrency c;
  c.wall = seconds(Clock::now() - start);
  c.threads = sampler.stop();
  c.peakRssKb = procStatus("VmHWM");
  if (failed != 0) die("libcurl multi loop: " + std::to_string(failed) + " transfers failed");
  return c;
}

// -------------------------------------------------- (e) parts

uint32_t onMultiState(uint32_t, void* userData, uint32_t state) {
  Done* d = static_cast<Done*>(userData);
  std::lock_guard<std::mutex> lock(d->mutex);
  // Only states 0 and 1 end the wait, 1 being the failure; others pass without effect. count is
  // set and not raised, so a second final report changes nothing, and a failure is not undone by a
  // later 0.
  if (state == 0 || state == 1) {
    if (state == 1) d->result = 1;
    d->count = 1;
    d->cv.notify_all();
  }
  return 0;
}

// The counterpart of oursDownload for parts, with the same checks, so that (e) can divide one time
// by the other.
double oursMultiDownload(const std::string& url, const std::string& path, long long expected) {
  static Done done;
  done.reset();
  tagHTTP_S_MULTI_DOWNLOAD_PARAM md;
  std::memset(&md, 0, sizeof(md));
  std::string mutableUrl = url;
  std::string mutablePath = path;
  md.url = &mutableUrl[0];
  md.file_path = &mutablePath[0];
  md.config_param.tcp_timeout = kConnectTimeoutS;
  md.config_param.req_timeout = kMaxTimeoutS;
  md.part_num = kParts;
  // Sizes are whole MiB and so divide evenly by 4. For 1024 MiB each part has 268435456 bytes, and
  // since end_offset names the last byte, not the one after it, it is 1073741823.
  md.part_size = static_cast<uint64_t>(expected) / kParts;
  md.begin_offset = 0;
  md.end_offset = static_cast<uint64_t>(expected) - 1;
  md.multi_notify = onMultiState;
  md.user_data = &done;
  uint32_t multiHandle = YOM_HTTP_INVALID_HANDLE;
  Clock::time_point start = Clock::now();
  uint32_t ret = yom_http_multi_download(&md, &multiHandle);
  if (ret != HTTP_OK) die("yom_http_multi_download: result " + std::to_string(ret));
  if (!done.waitFor(1, kMaxTimeoutS + 60)) die("yom_http_multi_download: no final state");
  double s = seconds(Clock::now() - start);
  if (done.result != 0) die("yom_http_multi_download: a part failed");
  (void)yom_http_release_multi_handle(multiHandle);
  long long got = fileSize(path);
  if (got != expected) die("yom_http_multi_download wrote " + std::to_string(got) + " bytes");
  return s;
}

// ------------------------------------------------------------ main

struct Options {
  int requests = 1000;
  // An odd count makes the median a value that was really measured. Of 11 rounds, 6 begin with our
  // side and 5 with the peer.
  int rounds = 11;
  long long sizeMib = 1024;
  std::string figures = "abcde";
  std::string nginx = "/usr/sbin/nginx";
  std::string logDir;
  std::string outDir;  // empty: /dev/shm where it can be written, else the temporary directory
  bool callgrind = false;
};

void usage(const char* prog) {
  std::fprintf(stderr,
               "usage: %s [--rounds K] [--requests N] [--size-mib S] [--figures abcde] [--nginx PATH]\n"
               "          [--log-dir DIR] [--out-dir DIR] [--callgrind]\n"
               "  --rounds K     rounds of each figure, sides alternating (default 11)\n"
               "  --requests N   sequential 1 KiB GETs per side and round in (a) and (c) (default 1000)\n"
               "  --size-mib S   size of the downloads of (b) and (e) in MiB (default 1024)\n"
               "  --figures F    the figures to run, e.g. \"ac\" (default abcde)\n"
               "  --nginx PATH   the nginx binary (default /usr/sbin/nginx)\n"
               "  --log-dir DIR  the library logs its errors into DIR/support.txt\n"
               "  --out-dir DIR  the downloads of (b) and (e) go into DIR (default /dev/shm, else\n"
               "                 the temporary directory)\n"
               "  --callgrind    instead of the figures: N GETs of each side of (a) and (c), each\n"
               "                 side one callgrind dump; run as\n"
               "                   valgrind --tool=callgrind --collect-atstart=no %s --callgrind --requests 200\n"
               "                 then callgrind_annotate each callgrind.out.PID.N: its total over N is\n"
               "                 the instructions per request of that side\n",
               prog, prog);
}

// Accepts a decimal number from 1 to max that fills the whole text: "0", "12x" and an empty text
// are refused, and *out is then left as it was. errno is cleared first because strtoll sets it on
// overflow but does not reset it on success. In main a refusal falls through to usage().
bool parseCount(const char* text, long long max, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > max) return false;
  *out = v;
  return true;
}

bool wants(const Options& o, char figure) { return o.figures.find(figure) != std::string::npos; }

// --callgrind: one dump per side, collection on only around the loop.
void runCallgrind(const std::string& url, int n) {
#if BENCH_HAVE_CALLGRIND
  if (!RUNNING_ON_VALGRIND) std::printf("(not running under valgrind: the dumps are not written)\n");
  struct Side {
    const char* name;
    bool (*get)(const std::string&);
  } sides[] = {{"ours_syn_send", oursGet}, {"peer_libcurl", curlGet}, {"ours_command7", commandGet}};
  for (const Side& s : sides) {
    warmUp(s.get, url, s.name);
    // Discards what was gathered so far, so the dump holds the n requests alone and its total can
    // be divided by n.
    CALLGRIND_ZERO_STATS;
    // A toggle, not a switch to "on". It starts the collection only because valgrind is run with
    // --collect-atstart=no; the second toggle after the loop turns it off again for the next
    // side's warm-up.
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < n; ++i) {
      if (!s.get(url)) die(std::string(s.name) + ": GET failed");
    }
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(s.name);
    std::printf("callgrind dump \"%s\": %d requests\n", s.name, n);
  }
#else
  (void)url;
  (void)n;
  die("built without valgrind/callgrind.h");
#endif
}

// Goes over the figures three times, so that verdicts, skipped figures and the plain result lines
// form separate blocks. The "figure (x)" lines come last, where a script can find them.
void printSummary(const std::vector<Figure>& figures) {
  std::printf("\n");
  for (const Figure& f : figures) {
    if (!f.ran) continue;
    Spread s = f.ratio.spread();
    std::printf("    (%c) %s: %s\n", f.name, f.goal.c_str(), f.met(s.median) ? "goal met" : "goal missed");
  }
  for (const Figure& f : figures) {
    if (!f.skipped.empty()) std::printf("    (%c) skipped: %s\n", f.name, f.skipped.c_str());
  }
  std::printf("\n");
  for (const Figure& f : figures) {
    if (!f.ran) continue;
    Spread s = f.ratio.spread();
    std::printf("figure (%c) median %.3f min %.3f max %.3f\n", f.name, s.median, s.min, s.max);
  }
}

}  // namespace

// Builds up in steps that rely on each other: options, signal handlers, directory and files,
// nginx, then libcurl and the library. The chosen figures run one after the other, and the
// teardown follows in reverse. Exit status is 0 after a complete run, even if a goal is missed, 1
// through die() and 2 for wrong arguments.
int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    long long v = 0;
    if (arg == "--requests" && hasValue && parseCount(argv[i + 1], 10000000, &v)) {
      o.requests = static_cast<int>(v);
      ++i;
    } else if (arg == "--rounds" && hasValue && parseCount(argv[i + 1], 1000, &v)) {
      o.rounds = static_cast<int>(v);
      ++i;
    } else if (arg == "--size-mib" && hasValue && parseCount(argv[i + 1], 1024 * 1024, &v)) {
      o.sizeMib = v;
      ++i;
    } else if (arg == "--figures" && hasValue &&
               std::string(argv[i + 1]).find_first_not_of("abcde") == std::string::npos && argv[i + 1][0] != '\0') {
      o.figures = argv[++i];
    } else if (arg == "--nginx" && hasValue) {
      o.nginx = argv[++i];
    } else if (arg == "--log-dir" && hasValue) {
      o.logDir = argv[++i];
    } else if (arg == "--out-dir" && hasValue) {
      o.outDir = argv[++i];
    } else if (arg == "--callgrind") {
      o.callgrind = true;
    } else {
      usage(argv[0]);
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  // Line buffering also holds when the output goes to a pipe or a file, where full buffering is
  // the default. onSignal leaves through _exit, which would drop the lines still in a buffer.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // Installed before the first temporary path exists, so an interrupt during the set-up removes
  // what has been made until then.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

  char dirTemplate[] = "/tmp/yom_bench.XXXXXX";
  // Readable by nginx's workers, which run as another user under root.
  if (mkdtemp(dirTemplate) == nullptr || chmod(dirTemplate, 0755) != 0) die("mkdtemp failed");
  Nginx nginx;
  nginx.dir = dirTemplate;
  nginx.docroot = nginx.dir + "/html";
  // Without the module nginx is configured without /slow, and the other figures still run. main
  // then reports (d) as skipped.
  nginx.slow = !o.callgrind && wants(o, 'd') && access(kEchoModule, R_OK) == 0;
  registerPath(nginx.dir);
  for (const char* sub : {"/html", "/tmp"}) {
    std::string p = nginx.dir + sub;
    if (mkdir(p.c_str(), 0755) != 0) die("mkdir " + p + " failed");
    registerPath(p);
  }
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    registerPath(nginx.dir + "/tmp/" + t);  // nginx creates them
  }
  // Registered before they exist, as nginx may fail at a point where only some of them have been
  // written.
  for (const char* f : {"/nginx.conf", "/error.log", "/output.txt", "/nginx.pid"}) registerPath(nginx.dir + f);

  const std::string small = nginx.docroot + "/small.txt";
  const std::string big = nginx.docroot + "/big.bin";
  // The downloads go to memory by default: a disk shared with other work
  // would put its own noise into (b) and (e).
  std::string outDir = o.outDir;
  if (outDir.empty()) outDir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nginx.dir;
  // The process id keeps two runs apart that share the directory, which is usually /dev/shm and
  // not our own temporary one.
  const std::string oursFile = outDir + "/yom_bench_" + std::to_string(getpid()) + "_ours.bin";
  const std::string peerFile = outDir + "/yom_bench_" + std::to_string(getpid()) + "_peer.bin";
  for (const std::string& p : {small, big, oursFile, peerFile}) registerPath(p);

  // Text, so the library's NUL-terminated body tells its length.
  writeFile(small, std::string(kSmallSize, 'y'));
  // A sparse file: no disk for the source, the same bytes for every client.
  const long long bigSize = o.sizeMib * 1024 * 1024;
  int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // ftruncate extends the empty file to its full length, and the part that was not written reads
  // as zeros. The default of 1024 MiB makes 1073741824 bytes.
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bigSize)) != 0) die("cannot create " + big);
  close(fd);

  startNginx(o.nginx, &nginx);
  std::printf("nginx on 127.0.0.1:%d (%s)\n", nginx.port, nginx.dir.c_str());

  if (!o.logDir.empty() && yom_http_setlog(1, 1, o.logDir.c_str()) != HTTP_OK) die("cannot log into " + o.logDir);
  // Called by hand while the program sets up, because curl_easy_init would otherwise do this on
  // first use, at a moment when other threads may be running.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) die("curl_global_init failed");
  // More handles than yom_http_init's own start gives, for (d); the
  // yom_http_init after it only counts.
  tagHTTP_S_INIT_PARAM init;
  std::memset(&init, 0, sizeof(init));
  init.uiHandleNum = kHandles;
  uint32_t ret = HTTPAPI_Init(&init);
  // Two starts need two ends: the teardown calls yom_http_uninit for this one and then
  // HTTPAPI_UnInit for the one above.
  if (ret == HTTP_OK) ret = yom_http_init();
  if (ret != HTTP_OK) die("yom_http_init: result " + std::to_string(ret));

  const int n = o.requests;
  const int k = o.rounds;
  const std::string smallUrl = nginx.url("/small.txt");
  const std::string bigUrl = nginx.url("/big.bin");

  if (o.callgrind) {
    runCallgrind(smallUrl, n);
    (void)HttpTransServiceShutDown();
    (void)yom_http_uninit();
    (void)HTTPAPI_UnInit();
    curl_global_cleanup();
    cleanUp();
    return 0;
  }

  std::vector<Figure> figures;
  // Adds a figure and hands out a reference to it, which the figure's block fills in as it runs.
  auto figure = [&](char name, const char* what, const char* goal, std::function<bool(double)> met) -> Figure& {
    figures.emplace_back();
    Figure& f = figures.back();
    f.name = name;
    f.ratio.what = what;
    f.goal = goal;
    f.met = std::move(met);
    return f;
  };
  // Room for all five figures, so that adding one does not move the others and leave an earlier
  // reference dangling. Raise it when you add a sixth.
  figures.reserve(5);
  std::printf("%d rounds of each figure, the sides alternating in order\n", k);

  // (a)
  if (wants(o, 'a')) {
    Figure& f = figure('a', "time ratio ours/libcurl", "median <= 1.10 against the fair libcurl loop",
                       [](double r) { return r <= 1.10; });
    std::printf("\n(a) %d sequential GETs of 1 KiB per side and round (after %d warm-up GETs each)\n", n, kWarmup);
    InstructionCounter counter;
    warmUp(oursGet, smallUrl, "yom_http_syn_send_ex");
    warmUp(curlGet, smallUrl, "libcurl");
    Series oursRate{"yom_http_syn_send_ex requests/s", {}};
    Series peerRate{"libcurl easy loop requests/s", {}};
    Series oursInstr{"yom_http_syn_send_ex instructions/req", {}};
    Series peerInstr{"libcurl easy loop instructions/req", {}};
    for (int r = 0; r < k; ++r) {
      SideTotal oursT, peerT;
      timeRound(r, n, smallUrl, oursGet, "yom_http_syn_send_ex", curlGet, "libcurl", &counter, &oursT, &peerT);
      const double oursS = oursT.seconds, peerS = peerT.seconds;
      const long long oursI = oursT.instructions, peerI = peerT.instructions;
      // Below 1 means that we are faster: 0.52 s against 0.50 s gives 1.04, within the goal of
      // 1.10.
      f.ratio.add(oursS / peerS);
      oursRate.add(n / oursS);
      peerRate.add(n / peerS);
      // Added in pairs or not at all, so both instruction rows cover the same rounds.
      if (oursI >= 0 && peerI >= 0) {
        oursInstr.add(static_cast<double>(oursI) / n);
        peerInstr.add(static_cast<double>(peerI) / n);
      }
    }
    printSeries(oursRate, "");
    printSeries(peerRate, "");
    printSeries(f.ratio, "");
    if (counter.available()) {
      printSeries(oursInstr, "");
      printSeries(peerInstr, "");
    } else {
      std::printf("    instructions per request: no counter here (perf_event_open: %s);\n"
                  "    count them with --callgrind under valgrind (see --help)\n",
                  counter.why().c_str());
    }
    f.ran = true;
  }

  // (b) each file is removed before the next transfer so its dirty pages
  // do not weigh on the other.
  if (wants(o, 'b')) {
    Figure& f = figure('b', "throughput ours/faster peer", "median >= 0.95 against both peers",
                       [](double r) { return r >= 0.95; });
    std::printf("\n(b) download of %lld MiB into a file in %s\n", o.sizeMib, outDir.c_str());
    Series oursRate{"yom_http_download_file MB/s", {}};
    Series libRate{"libcurl in process MB/s", {}};
    Series cmdRate{"curl -s -o FILE URL MB/s", {}};
    Series libRatio{"throughput ours/libcurl", {}};
    Series cmdRatio{"throughput ours/curl command", {}};
    // Sizes are given in MiB but rates in MB: 1024 MiB are about 1073.7 MB.
    const double mb = bigSize / 1e6;
    for (int r = 0; r < k; ++r) {
      double oursS = 0, libS = 0, cmdS = 0;
      auto ours = [&] {
        oursS = oursDownload(bigUrl, oursFile, bigSize);
        unlink(oursFile.c_str());
      };
      auto peers = [&] {
        auto lib = [&] {
          libS = curlDownload(bigUrl, peerFile, bigSize);
          unlink(peerFile.c_str());
        };
        auto cmd = [&] {
          cmdS = curlCommandDownload(bigUrl, peerFile, bigSize);
          unlink(peerFile.c_str());
        };
        // Using r / 2 swaps the two peers every second round, while r swaps us against both.
        // Rounds 0 to 3 run as ours, lib, cmd; lib, cmd, ours; ours, cmd, lib; cmd, lib, ours.
        alternate(r / 2, lib, cmd);
      };
      alternate(r, ours, peers);
      oursRate.add(mb / oursS);
      libRate.add(mb / libS);
      cmdRate.add(mb / cmdS);
      libRatio.add(libS / oursS);
      cmdRatio.add(cmdS / oursS);
      // The same bytes are moved by each side, so a ratio of throughputs is the inverse ratio of
      // times. The faster peer is the one with the smaller time: 0.9 s and 1.1 s against our 1.0 s
      // give 0.9.
      f.ratio.add(std::min(libS, cmdS) / oursS);
    }
    printSeries(oursRate, "");
    printSeries(libRate, "");
    printSeries(cmdRate, "");
    printSeries(libRatio, "");
    printSeries(cmdRatio, "");
    printSeries(f.ratio, "");
    std::printf("    (MB = 10^6 bytes)\n");
    f.ran = true;
  }

  // (c)
  if (wants(o, 'c')) {
    // The function passed here is a placeholder; it is replaced below once the overhead is known.
    Figure& f = figure('c', "time ratio command 7/direct", "overhead median <= 30 us per request",
                       [](double) { return true; });
    std::printf("\n(c) %d GETs of 1 KiB per side and round: command 7 through HttpTransCallCmd\n"
                "    against yom_http_syn_send_ex\n",
                n);
    warmUp(commandGet, smallUrl, "HttpTransCallCmd");
    warmUp(oursGet, smallUrl, "yom_http_syn_send_ex");
    InstructionCounter counter;
    Series overhead{"command path overhead us/request", {}};
    Series cmdInstr{"command 7 instructions/req", {}};
    Series directInstr{"yom_http_syn_send_ex instructions/req", {}};
    for (int r = 0; r < k; ++r) {
      SideTotal cmdT, directT;
      // commandGet takes the place of "ours" and the direct call that of the peer, so a ratio
      // above 1 is the price of the command path.
      timeRound(r, n, smallUrl, commandGet, "HttpTransCallCmd", oursGet, "yom_http_syn_send_ex", &counter, &cmdT,
                &directT);
      const double cmdS = cmdT.seconds, directS = directT.seconds;
      const long long cmdI = cmdT.instructions, directI = directT.instructions;
      f.ratio.add(cmdS / directS);
      // The difference of the two sums spread over the requests: 0.215 s against 0.200 s for 1000
      // GETs is 15 us. It can come out negative when noise outweighs the difference.
      overhead.add((cmdS - directS) / n * 1e6);
      if (cmdI >= 0 && directI >= 0) {
        cmdInstr.add(static_cast<double>(cmdI) / n);
        directInstr.add(static_cast<double>(directI) / n);
      }
    }
    printSeries(f.ratio, "");
    printSeries(overhead, "us");
    if (counter.available()) {
      printSeries(cmdInstr, "");
      printSeries(directInstr, "");
    }
    Spread s = overhead.spread();
    // Captures the spread by value, because overhead is local to this block and printSummary calls
    // the function after the block has ended.
    f.met = [s](double) { return s.median <= 30.0; };
    f.ran = true;
  }

  // (d)
  if (wants(o, 'd')) {
    Figure& f = figure('d', "wall time ours/libcurl multi", "median <= 1.25 of the libcurl multi loop",
                       [](double r) { return r <= 1.25; });
    if (!nginx.slow) {
      // The figure stays in the list with ran false, so the summary gives this reason and prints
      // no result line for it.
      f.skipped = std::string("needs nginx's echo module ") + kEchoModule + " (libnginx-mod-http-echo)";
    } else {
      std::printf("\n(d) %d concurrent GETs of a location that answers after %d ms\n", kConcurrent, kSlowMs);
      const std::string slowUrl = nginx.url("/slow");
      Series oursWall{"yom_http_asyn_send wall s", {}};
      Series peerWall{"libcurl multi loop wall s", {}};
      Series oursThreads{"yom_http_asyn_send peak threads", {}};
      Series peerThreads{"libcurl multi loop peak threads", {}};
      Series oursRss{"yom_http_asyn_send peak RSS MiB", {}};
      Series peerRss{"libcurl multi loop peak RSS MiB", {}};
      Series submit{"yom_http_asyn_send call us", {}};
      Series submitMax{"slowest yom_http_asyn_send call us", {}};
      for (int r = 0; r < k; ++r) {
        Concurrency ours, peer;
        alternate(
            r, [&] { ours = oursConcurrent(slowUrl); }, [&] { peer = curlMultiConcurrent(slowUrl); });
        f.ratio.add(ours.wall / peer.wall);
        oursWall.add(ours.wall);
        peerWall.add(peer.wall);
        oursThreads.add(static_cast<double>(ours.threads));
        peerThreads.add(static_cast<double>(peer.threads));
        oursRss.add(ours.peakRssKb / 1024.0);
        peerRss.add(peer.peakRssKb / 1024.0);
        // Pools the single calls of all rounds, 2200 values for 11 rounds, whereas the other
        // series hold one value per round. The slowest call of each round goes into submitMax,
        // since a median over the pool would hide it.
        submit.values.insert(submit.values.end(), ours.submitUs.begin(), ours.submitUs.end());
        submitMax.add(*std::max_element(ours.submitUs.begin(), ours.submitUs.end()));
      }
      for (const Series* s : {&oursWall, &peerWall, &f.ratio, &oursThreads, &peerThreads, &oursRss, &peerRss, &submit,
                              &submitMax}) {
        printSeries(*s, "");
      }
      std::printf("    (threads beyond those before the run; RSS high-water mark of the process; the\n"
                  "    submit calls of all rounds, and the slowest of each round)\n");
      f.ran = true;
    }
  }

  // (e)
  if (wants(o, 'e')) {
    Figure& f = figure('e', "throughput parts/single", "median >= 1.0 of the single download",
                       [](double r) { return r >= 1.0; });
    std::printf("\n(e) download of %lld MiB in %u parts against one download, into %s\n", o.sizeMib, kParts,
                outDir.c_str());
    Series multiRate{"yom_http_multi_download MB/s", {}};
    Series singleRate{"yom_http_download_file MB/s", {}};
    const double mb = bigSize / 1e6;
    for (int r = 0; r < k; ++r) {
      double multiS = 0, singleS = 0;
      alternate(
          r,
          [&] {
            multiS = oursMultiDownload(bigUrl, oursFile, bigSize);
            unlink(oursFile.c_str());
          },
          [&] {
            singleS = oursDownload(bigUrl, peerFile, bigSize);
            unlink(peerFile.c_str());
          });
      multiRate.add(mb / multiS);
      singleRate.add(mb / singleS);
      // Time of the single download over that of the parts, so above 1 means that the parts are
      // faster: 1.2 s against 1.0 s gives 1.2.
      f.ratio.add(singleS / multiS);
    }
    printSeries(multiRate, "");
    printSeries(singleRate, "");
    printSeries(f.ratio, "");
    f.ran = true;
  }

  // Printed before the teardown, so the results are out even if shutting down the library stalls.
  printSummary(figures);

  (void)HttpTransServiceShutDown();
  ret = yom_http_uninit();
  // Undoes HTTPAPI_Init only if the first step succeeded. A failure here is reported but leaves
  // the exit status at 0, since the figures have already been measured.
  if (ret == HTTP_OK) ret = HTTPAPI_UnInit();
  if (ret != HTTP_OK) std::fprintf(stderr, "yom_http_uninit: result %u\n", ret);
  curl_global_cleanup();
  cleanUp();
  return 0;
}
