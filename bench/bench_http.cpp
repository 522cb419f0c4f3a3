// bench_http: libyom_httptrans against plain libcurl and the curl command,
// both against one nginx this program starts on 127.0.0.1.
//
//   (a) N sequential GETs of a 1 KiB file through yom_http_syn_send_ex,
//       against a libcurl loop doing the same work (a fresh easy handle per
//       request, HTTP/1.1, identity coding, no signals).
//       Goal: our time at most 1.10 times libcurl's.
//   (b) A download of S MiB into a file through yom_http_download_file,
//       against "curl -s -o FILE URL". Goal: at least 0.95 of curl's
//       throughput.
//
//   bench_http [--requests N] [--size-mib S] [--nginx PATH] [--log-dir DIR]
//
// Not a test: it prints figures and asserts nothing about them. It exits
// non-zero only when a transfer fails or the peers cannot be started.
#include "yom_httptrans.h"
#include "yom_os_adapter.h"

#include <curl/curl.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSmallSize = 1024;
constexpr int kWarmup = 20;
constexpr uint32_t kConnectTimeoutS = 5;
constexpr uint32_t kMaxTimeoutS = 3600;  // the library's ceiling

[[noreturn]] void die(const std::string& why);

// ------------------------------------------------------------ clean-up
// Paths to remove and the nginx pid, kept in plain storage so that the
// signal handler can clean up without allocating.

constexpr int kMaxPaths = 16;
char g_paths[kMaxPaths][PATH_MAX];  // removed last-registered first
int g_pathCount = 0;
volatile pid_t g_nginxPid = -1;

void registerPath(const std::string& path) {
  if (g_pathCount >= kMaxPaths || path.size() >= PATH_MAX) die("too many temporary paths");
  std::memcpy(g_paths[g_pathCount], path.c_str(), path.size() + 1);
  ++g_pathCount;
}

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

void removePaths() {
  for (int i = g_pathCount - 1; i >= 0; --i) {
    if (unlink(g_paths[i]) != 0) rmdir(g_paths[i]);
  }
  g_pathCount = 0;
}

void cleanUp() {
  stopNginx();
  removePaths();
}

extern "C" void onSignal(int sig) {
  pid_t pid = g_nginxPid;
  if (pid > 0) kill(pid, SIGKILL);
  for (int i = g_pathCount - 1; i >= 0; --i) {
    if (unlink(g_paths[i]) != 0) rmdir(g_paths[i]);
  }
  _exit(128 + sig);
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_http: %s\n", why.c_str());
  cleanUp();
  std::exit(1);
}

// ------------------------------------------------------------ helpers

std::string readFile(const std::string& path) {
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
  return stat(path.c_str(), &sb) == 0 ? static_cast<long long>(sb.st_size) : -1;
}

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
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ------------------------------------------------------------ nginx

struct Nginx {
  std::string dir;
  std::string docroot;
  int port = 0;
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

bool tryStartNginx(const std::string& binary, Nginx* n, std::string* why) {
  n->port = freePort();
  const std::string& d = n->dir;
  std::ostringstream c;
  c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
    << "error_log " << d << "/error.log warn;\npid " << d << "/nginx.pid;\n"
    << "events { worker_connections 256; }\n"
    << "http {\n  access_log off;\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    c << "  " << t << "_temp_path " << d << "/tmp/" << t << ";\n";
  c << "  default_type application/octet-stream;\n  sendfile on;\n  keepalive_timeout 30;\n"
    << "  server {\n    listen 127.0.0.1:" << n->port << ";\n    server_name localhost;\n"
    << "    root " << n->docroot << ";\n  }\n}\n";
  writeFile(d + "/nginx.conf", c.str());
  writeFile(d + "/error.log", "");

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
    execl(binary.c_str(), binary.c_str(), "-p", prefix.c_str(), "-c", conf.c_str(), "-e", log.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  g_nginxPid = pid;
  for (int i = 0; i < 100; ++i) {
    if (accepts(n->port)) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      g_nginxPid = -1;
      break;
    }
    usleep(50 * 1000);
  }
  stopNginx();
  *why = readFile(d + "/output.txt") + readFile(d + "/error.log");
  return false;
}

void startNginx(const std::string& binary, Nginx* n) {
  std::string why;
  // The port may be taken between the probe and nginx's bind.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (tryStartNginx(binary, n, &why)) return;
    if (why.find("Address already in use") == std::string::npos) break;
  }
  die("nginx did not come up:\n" + why);
}

// ------------------------------------------------------------ (a) GETs

bool oursGet(const std::string& url) {
  tagHTTP_S_SYN_REQ_PARAM syn;
  std::memset(&syn, 0, sizeof(syn));
  std::memcpy(syn.req_param.url, url.c_str(), url.size() + 1);
  syn.req_param.type = YOM_HTTP_REQ_GET;
  syn.req_param.no_analysis_log = 1;
  syn.req_param.config_param.tcp_timeout = kConnectTimeoutS;
  syn.req_param.config_param.req_timeout = 30;
  uint32_t ret = yom_http_syn_send_ex(&syn, 0);
  bool ok = ret == HTTP_OK && syn.resp_code == 200 && syn.recv_body != nullptr &&
            std::strlen(syn.recv_body) == kSmallSize;
  if (ret == HTTP_OK) {
    KWOS_MemFreeSetNullD(reinterpret_cast<void**>(&syn.recv_body), __LINE__, __FILE__);
    KWOS_MemFreeSetNullD(reinterpret_cast<void**>(&syn.out_header), __LINE__, __FILE__);
  } else {
    std::fprintf(stderr, "yom_http_syn_send_ex: result %u\n", ret);
  }
  return ok;
}

size_t appendBody(char* data, size_t size, size_t count, void* userData) {
  static_cast<std::string*>(userData)->append(data, size * count);
  return size * count;
}

bool curlGet(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "identity");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeoutS));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode res = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (res != CURLE_OK) std::fprintf(stderr, "curl_easy_perform: %s\n", curl_easy_strerror(res));
  return res == CURLE_OK && status == 200 && body.size() == kSmallSize;
}

template <typename Get>
double timeGets(Get get, const std::string& url, int count, const char* what) {
  for (int i = 0; i < kWarmup; ++i) {
    if (!get(url)) die(std::string(what) + ": warm-up GET failed");
  }
  Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!get(url)) die(std::string(what) + ": GET " + std::to_string(i) + " failed");
  }
  return seconds(Clock::now() - start);
}

// -------------------------------------------------------- (b) download

struct DownloadDone {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  uint32_t result = 0;
  uint32_t status = 0;
};

uint32_t onDownloadDone(uint32_t, uint32_t result, HttpRespData* rsp, void* userData) {
  DownloadDone* d = static_cast<DownloadDone*>(userData);
  std::lock_guard<std::mutex> lock(d->mutex);
  d->result = result;
  d->status = rsp != nullptr ? rsp->ulStatusCode : 0;
  d->done = true;
  d->cv.notify_all();
  return 0;
}

double oursDownload(const std::string& url, const std::string& path, long long expected) {
  static DownloadDone done;  // static: outlives a failed wait
  tagHTTP_S_DOWNLOAD_PARAM dl;
  std::memset(&dl, 0, sizeof(dl));
  std::string mutableUrl = url;
  std::string mutablePath = path;
  dl.url = &mutableUrl[0];
  dl.file_path = &mutablePath[0];
  dl.config_param.tcp_timeout = kConnectTimeoutS;
  dl.config_param.req_timeout = kMaxTimeoutS;
  dl.rsp_notify = onDownloadDone;
  dl.user_data = &done;
  uint32_t handle = YOM_HTTP_INVALID_HANDLE;

  Clock::time_point start = Clock::now();
  uint32_t ret = yom_http_download_file(&dl, &handle);
  if (ret != HTTP_OK) die("yom_http_download_file: result " + std::to_string(ret));
  {
    std::unique_lock<std::mutex> lock(done.mutex);
    if (!done.cv.wait_for(lock, std::chrono::seconds(kMaxTimeoutS + 60), [] { return done.done; })) {
      die("yom_http_download_file: no callback");
    }
  }
  double s = seconds(Clock::now() - start);
  (void)yom_http_release_handle(handle);
  if (done.result != HTTP_OK || done.status != 200) {
    die("yom_http_download_file: result " + std::to_string(done.result) + ", status " +
        std::to_string(done.status));
  }
  long long got = fileSize(path);
  if (got != expected) die("yom_http_download_file wrote " + std::to_string(got) + " bytes");
  return s;
}

double curlCommandDownload(const std::string& url, const std::string& path, long long expected) {
  Clock::time_point start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    execlp("curl", "curl", "-s", "-o", path.c_str(), url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  double s = seconds(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("curl exited with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  long long got = fileSize(path);
  if (got != expected) die("curl wrote " + std::to_string(got) + " bytes");
  return s;
}

// ------------------------------------------------------------ main

void usage(const char* prog) {
  std::fprintf(stderr,
               "usage: %s [--requests N] [--size-mib S] [--nginx PATH] [--log-dir DIR]\n"
               "  --requests N   sequential 1 KiB GETs per client (default 2000)\n"
               "  --size-mib S   size of the download in MiB (default 1024)\n"
               "  --nginx PATH   the nginx binary (default /usr/sbin/nginx)\n"
               "  --log-dir DIR  the library logs its errors into DIR/support.txt\n",
               prog);
}

bool parseCount(const char* text, long long max, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > max) return false;
  *out = v;
  return true;
}

const char* verdict(bool met) { return met ? "goal met" : "goal missed"; }

}  // namespace

int main(int argc, char** argv) {
  long long requests = 2000;
  long long sizeMib = 1024;
  std::string nginxBinary = "/usr/sbin/nginx";
  std::string logDir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--requests" && hasValue && parseCount(argv[i + 1], 10000000, &requests)) {
      ++i;
    } else if (arg == "--size-mib" && hasValue && parseCount(argv[i + 1], 1024 * 1024, &sizeMib)) {
      ++i;
    } else if (arg == "--nginx" && hasValue) {
      nginxBinary = argv[++i];
    } else if (arg == "--log-dir" && hasValue) {
      logDir = argv[++i];
    } else {
      usage(argv[0]);
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

  char dirTemplate[] = "/tmp/yom_bench.XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) die("mkdtemp failed");
  Nginx nginx;
  nginx.dir = dirTemplate;
  nginx.docroot = nginx.dir + "/html";
  registerPath(nginx.dir);
  for (const char* sub : {"/html", "/tmp"}) {
    std::string p = nginx.dir + sub;
    if (mkdir(p.c_str(), 0755) != 0) die("mkdir " + p + " failed");
    registerPath(p);
  }
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    registerPath(nginx.dir + "/tmp/" + t);  // nginx creates them
  }
  for (const char* f : {"/nginx.conf", "/error.log", "/output.txt", "/nginx.pid"}) registerPath(nginx.dir + f);

  const std::string small = nginx.docroot + "/small.txt";
  const std::string big = nginx.docroot + "/big.bin";
  const std::string oursFile = nginx.dir + "/ours.bin";
  const std::string curlFile = nginx.dir + "/curl.bin";
  for (const std::string& p : {small, big, oursFile, curlFile}) registerPath(p);

  // Text, so the library's NUL-terminated body tells its length.
  writeFile(small, std::string(kSmallSize, 'y'));
  // A sparse file: no disk for the source, the same bytes for both clients.
  const long long bigSize = sizeMib * 1024 * 1024;
  int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bigSize)) != 0) die("cannot create " + big);
  close(fd);

  startNginx(nginxBinary, &nginx);
  std::printf("nginx on 127.0.0.1:%d (%s)\n", nginx.port, nginx.dir.c_str());

  if (!logDir.empty() && yom_http_setlog(1, 1, logDir.c_str()) != HTTP_OK) die("cannot log into " + logDir);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) die("curl_global_init failed");
  uint32_t ret = yom_http_init();
  if (ret != HTTP_OK) die("yom_http_init: result " + std::to_string(ret));

  // (a)
  const int n = static_cast<int>(requests);
  const std::string smallUrl = nginx.url("/small.txt");
  std::printf("\n(a) %d sequential GETs of 1 KiB (after %d warm-up GETs each)\n", n, kWarmup);
  double oursA = timeGets(oursGet, smallUrl, n, "yom_http_syn_send_ex");
  double curlA = timeGets(curlGet, smallUrl, n, "libcurl");
  double ratioA = oursA / curlA;
  std::printf("    yom_http_syn_send_ex  %8.3f s  %9.1f requests/s\n", oursA, n / oursA);
  std::printf("    libcurl easy loop     %8.3f s  %9.1f requests/s\n", curlA, n / curlA);
  std::printf("    time ratio ours/libcurl %.3f (goal <= 1.10): %s\n", ratioA, verdict(ratioA <= 1.10));

  // (b) curl first; each file is removed before the next transfer so its
  // dirty pages do not weigh on the other.
  const std::string bigUrl = nginx.url("/big.bin");
  std::printf("\n(b) download of %lld MiB into a file\n", sizeMib);
  double curlB = curlCommandDownload(bigUrl, curlFile, bigSize);
  unlink(curlFile.c_str());
  double oursB = oursDownload(bigUrl, oursFile, bigSize);
  unlink(oursFile.c_str());
  double mbOurs = bigSize / 1e6 / oursB;
  double mbCurl = bigSize / 1e6 / curlB;
  double ratioB = mbOurs / mbCurl;
  std::printf("    yom_http_download_file %8.3f s  %9.1f MB/s\n", oursB, mbOurs);
  std::printf("    curl -s -o FILE URL    %8.3f s  %9.1f MB/s\n", curlB, mbCurl);
  std::printf("    throughput ratio ours/curl %.3f (goal >= 0.95): %s\n", ratioB, verdict(ratioB >= 0.95));
  std::printf("\n(MB = 10^6 bytes)\n");

  ret = yom_http_uninit();
  if (ret != HTTP_OK) std::fprintf(stderr, "yom_http_uninit: result %u\n", ret);
  curl_global_cleanup();
  cleanUp();
  return 0;
}
