// yom_demo: uses libyom_httptrans the way an SDK module does.
//
//   yom_demo BASE_URL OUT_DIR [TEXT_PATH [FILE_PATH]]
//
// BASE_URL is the server, e.g. http://127.0.0.1:8080; TEXT_PATH (default
// /hello.txt) is fetched synchronously and asynchronously, FILE_PATH
// (default /payload.bin) is queried for its size and downloaded into
// OUT_DIR; TEXT_PATH is fetched once more through the JSON command service.
// The library's own log goes to OUT_DIR/support.txt (errors only).
// Exits 0 when every step worked.
#include "yom_httptrans.h"
#include "yom_os_adapter.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr uint32_t kConnectTimeoutS = 5;
constexpr uint32_t kRequestTimeoutS = 120;
// Longer than the connect and request time-outs together (5 + 120 = 125 s), which leaves the
// library time to report its own time-out before the demo gives up.
constexpr auto kCallbackWait = std::chrono::seconds(150);

void usage(const char* prog) {
  std::fprintf(stderr, "usage: %s BASE_URL OUT_DIR [TEXT_PATH [FILE_PATH]]\n", prog);
}

void setTimeouts(tagHTTP_S_CONFIG_PARAM* config) {
  config->tcp_timeout = kConnectTimeoutS;
  config->req_timeout = kRequestTimeoutS;
}

// Rejects a URL as long as the field, because the terminating zero needs a byte too. Nothing is
// copied then, so a URL is never sent cut short.
bool setUrl(tagHTTP_S_REQ_PARAM* req, const std::string& url) {
  if (url.size() >= sizeof(req->url)) {
    std::fprintf(stderr, "URL too long: %s\n", url.c_str());
    return false;
  }
  std::memcpy(req->url, url.c_str(), url.size() + 1);
  return true;
}

// Prints a body as it may go to a terminal: at most max bytes, each line
// indented, control characters other than newline shown as '.'.
void printBody(const char* body, size_t len, size_t max) {
  std::string out = "   | ";
  for (size_t i = 0; i < len && i < max; ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '\n') {
      // The prefix is added only if more text follows, so a body ending in a newline does not
      // print an empty indented line.
      if (i + 1 < len) out += "\n   | ";
    } else {
      // Bytes from 0x7f up become '.' as well, so a two-byte UTF-8 character shows as two dots.
      // Tabs and carriage returns are replaced too.
      out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
    }
  }
  if (len > max) out += "...";
  std::printf("%s\n", out.c_str());
}

// A one-shot signal from a library worker thread to main.
struct Waiter {
  // done is set and read under the mutex and never reset. A signal sent before wait() is therefore
  // not lost, but each Waiter serves for one event only.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  void signal() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // Checks done first and after each wake-up, so a spurious wake-up does not end the wait.
    // Returns false only if time ran out with done still unset.
    return cv.wait_for(lock, kCallbackWait, [this] { return done; });
  }
};

// ---------------------------------------------------------------- sync GET

bool syncGet(const std::string& url) {
  std::printf("== synchronous GET %s\n", url.c_str());
  tagHTTP_S_SYN_REQ_PARAM syn;
  // Zeroing the whole record leaves every option not set below at zero and the output pointers
  // null.
  std::memset(&syn, 0, sizeof(syn));
  if (!setUrl(&syn.req_param, url)) return false;
  syn.req_param.type = YOM_HTTP_REQ_GET;
  setTimeouts(&syn.req_param.config_param);

  uint32_t ret = yom_http_syn_send_ex(&syn, 0);
  // This result says whether the exchange worked; the HTTP status is a separate field, checked at
  // the end. Both must be good for the step to pass.
  if (ret != HTTP_OK) {
    std::printf("   failed: result %u (retry worth it: %s)\n", ret, yom_http_need_retry(ret) ? "yes" : "no");
    return false;
  }
  std::printf("   request id %s, status %u, %s -> %s\n", syn.req_param.request_id, syn.resp_code, syn.local_ip,
              syn.remote_ip);
  for (uint32_t i = 0; i < syn.out_header_num; ++i) {
    const tagHTTP_S_HEADER& h = syn.out_header[i];
    // Header names are case-insensitive in HTTP, so a server sending "content-type" is matched
    // too.
    if (strcasecmp(h.name, "Content-Type") == 0 || strcasecmp(h.name, "Content-Length") == 0 ||
        strcasecmp(h.name, "Last-Modified") == 0 || strcasecmp(h.name, "Server") == 0) {
      std::printf("   %s: %s\n", h.name, h.value);
    }
  }
  std::printf("   %u response headers; body:\n", syn.out_header_num);
  // The body is read as a zero-terminated string here, so printing stops at the first zero byte.
  printBody(syn.recv_body, std::strlen(syn.recv_body), 200);
  bool ok = syn.resp_code == 200;
  // Both outputs come from the library's allocator and go back to it.
  KWOS_MemFreeSetNullD(reinterpret_cast<void**>(&syn.recv_body), __LINE__, __FILE__);
  KWOS_MemFreeSetNullD(reinterpret_cast<void**>(&syn.out_header), __LINE__, __FILE__);
  return ok;
}

// --------------------------------------------------------------- async GET

struct AsyncResult {
  // The callback fills the other fields and signals last; main reads them only after wait()
  // succeeds. The waiter's mutex makes those writes visible to main.
  Waiter waiter;
  uint32_t result = 0;
  uint32_t status = 0;
  uint32_t headers = 0;
  std::string body;
};

// Runs on a library worker. The record belongs to the library: copy what
// is needed, then release the handle here, as the callback may.
uint32_t onAsyncResponse(uint32_t handle, uint32_t result, HttpRespData* rsp, void* userData) {
  AsyncResult* out = static_cast<AsyncResult*>(userData);
  out->result = result;
  // Without a response record, status, headers and body keep their initial values and only result
  // tells what happened.
  if (rsp != nullptr) {
    out->status = rsp->ulStatusCode;
    for (const HttpHeadlist* h = rsp->pstRspHeadList; h != nullptr; h = h->pstNext) ++out->headers;
    // Copied by length, so a body containing zero bytes is kept whole.
    if (rsp->pcBody != nullptr) out->body.assign(rsp->pcBody, rsp->ulBodyLen);
  }
  (void)yom_http_release_handle(handle);
  // Comes after all writes to the result, because main may read it as soon as this is called.
  out->waiter.signal();
  return 0;
}

// Starts the request, then blocks until onAsyncResponse signals, so the step's outcome is known on
// return. Call it once per run: the static result keeps its done flag, and a second call would not
// wait.
bool asyncGet(const std::string& url) {
  std::printf("== asynchronous GET %s\n", url.c_str());
  tagHTTP_S_ASYN_REQ_PARAM asyn;
  std::memset(&asyn, 0, sizeof(asyn));
  if (!setUrl(&asyn.req_param, url)) return false;
  asyn.req_param.type = YOM_HTTP_REQ_GET;
  setTimeouts(&asyn.req_param.config_param);
  // Static: a late callback after a time-out must still find it.
  static AsyncResult result;
  asyn.rsp_notify = onAsyncResponse;
  asyn.user_data = &result;

  uint32_t handle = YOM_HTTP_INVALID_HANDLE;
  // Taken before the send, so the time shown includes starting the request.
  auto start = std::chrono::steady_clock::now();
  uint32_t ret = yom_http_asyn_send(&asyn, &handle);
  if (ret != HTTP_OK) {
    std::printf("   not started: result %u\n", ret);
    return false;
  }
  std::printf("   started on handle %u, waiting for the callback\n", handle);
  if (!result.waiter.wait()) {
    (void)yom_http_cancel(handle);
    std::printf("   no callback in time\n");
    return false;
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("   callback after %.1f ms: result %u, status %u, %u headers, %zu body bytes\n", ms, result.result,
              result.status, result.headers, result.body.size());
  printBody(result.body.data(), result.body.size(), 200);
  return result.result == HTTP_OK && result.status == 200;
}

// ---------------------------------------------------------- remote info

bool remoteInfo(const std::string& url, uint32_t* size) {
  std::printf("== remote information (HEAD) %s\n", url.c_str());
  tagHTTP_S_REMOTE_INFO_PARAM info;
  std::memset(&info, 0, sizeof(info));
  // The url field takes a non-const pointer, so it gets a writable copy that lives until the call
  // has returned.
  std::string mutableUrl = url;
  info.url = &mutableUrl[0];
  setTimeouts(&info.config_param);
  // Filled in advance so that the line below has something to print if the call leaves the buffer
  // untouched.
  char modified[128] = "(none)";
  *size = 0;
  uint32_t ret = yom_http_get_remote_info(&info, size, modified, sizeof(modified));
  if (ret != HTTP_OK) {
    std::printf("   failed: result %u\n", ret);
    return false;
  }
  std::printf("   size %u bytes, last modified %s\n", *size, modified);
  return true;
}

// ------------------------------------------------------------ download

struct DownloadState {
  Waiter waiter;
  bool tty = false;
  // -1 means that nothing has been drawn yet. The quarter test in drawBar needs this: -1 / 25 is 0
  // in C++, the same as for 0 %, so without its check for lastShown >= 0 the first line would be
  // skipped.
  int lastShown = -1;
  uint32_t result = 0;
  uint32_t status = 0;
};

// Works in whole percent: 3 of 8 MiB is 37 %, which fills 37 * 40 / 100 = 14 of the 40 cells. An
// unknown total of 0 shows as 0 %.
void drawBar(DownloadState* st, uint64_t total, uint64_t now) {
  constexpr int kWidth = 40;
  int percent = total != 0 ? static_cast<int>(now * 100 / total) : 0;
  // Keeps filled within kWidth; otherwise kWidth - filled would turn negative and become a huge
  // length when cast to size_t.
  if (percent > 100) percent = 100;
  // Off a terminal a line per quarter is enough.
  if (!st->tty && percent / 25 == st->lastShown / 25 && st->lastShown >= 0) return;
  if (percent == st->lastShown) return;
  st->lastShown = percent;
  int filled = percent * kWidth / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '.');
  // On a terminal the carriage return redraws the same line; elsewhere each update gets a line of
  // its own.
  std::printf("%s   [%s] %3d%%  %.1f / %.1f MiB%s", st->tty ? "\r" : "", bar.c_str(), percent, now / 1048576.0,
              total / 1048576.0, st->tty ? "" : "\n");
  // The terminal form ends without a newline, so line-buffered output would hold it back without
  // this.
  std::fflush(stdout);
}

void onProgress(uint32_t, uint64_t total, uint64_t now, void* userData) {
  drawBar(static_cast<DownloadState*>(userData), total, now);
}

// Unlike onAsyncResponse it leaves the handle alone; download() releases it after the wait. The
// signal again comes last, after the fields main reads.
uint32_t onDownloadDone(uint32_t, uint32_t result, HttpRespData* rsp, void* userData) {
  DownloadState* st = static_cast<DownloadState*>(userData);
  st->result = result;
  st->status = rsp != nullptr ? rsp->ulStatusCode : 0;
  st->waiter.signal();
  return 0;
}

// Passes only if the transfer succeeded, the status was 200 and the file on disk has the size
// remoteInfo reported.
bool download(const std::string& url, const std::string& path, uint32_t expected) {
  std::printf("== download %s\n   into %s\n", url.c_str(), path.c_str());
  tagHTTP_S_DOWNLOAD_PARAM dl;
  std::memset(&dl, 0, sizeof(dl));
  std::string mutableUrl = url;
  std::string mutablePath = path;
  dl.url = &mutableUrl[0];
  dl.file_path = &mutablePath[0];
  setTimeouts(&dl.config_param);
  // Static so that a callback arriving after a time-out still finds it. As its waiter and
  // lastShown are not reset, it serves one download per run.
  static DownloadState st;
  st.tty = isatty(STDOUT_FILENO) != 0;
  dl.rsp_notify = onDownloadDone;
  dl.progress_notify = onProgress;
  dl.user_data = &st;

  uint32_t handle = YOM_HTTP_INVALID_HANDLE;
  auto start = std::chrono::steady_clock::now();
  uint32_t ret = yom_http_download_file(&dl, &handle);
  if (ret != HTTP_OK) {
    std::printf("   not started: result %u\n", ret);
    return false;
  }
  if (!st.waiter.wait()) {
    (void)yom_http_cancel(handle);
    std::printf("\n   no callback in time\n");
    return false;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)yom_http_release_handle(handle);
  if (st.tty) std::printf("\n");

  struct stat sb;
  // A file that cannot be examined counts as -1, which matches no expected size. Comparing as long
  // long keeps it negative instead of turning it into a large unsigned number.
  long long onDisk = stat(path.c_str(), &sb) == 0 ? static_cast<long long>(sb.st_size) : -1;
  std::printf("   request id %s, result %u, status %u, %lld bytes on disk in %.3f s\n", dl.request_id, st.result,
              st.status, onDisk, s);
  if (st.result != HTTP_OK || st.status != 200) return false;
  if (onDisk != static_cast<long long>(expected)) {
    std::printf("   size differs from the remote information (%u bytes)\n", expected);
    return false;
  }
  std::printf("   size matches the remote information\n");
  return true;
}

// One request through the JSON command service, as the SDK's message layer
// drives it: start the service, import a request text, export its answer.
bool commandService(const std::string& url) {
  std::printf("== command service: cmd 7 (synchronous request) for %s\n", url.c_str());
  uint32_t ret = HttpTransServiceStartup();
  if (ret != 0) {
    std::printf("   HttpTransServiceStartup: %u\n", ret);
    return false;
  }
  std::string request = "{\"cmd\": 7, \"sno\": 1, \"description\": \"demo\", \"param\": "
                        "{\"req_param\": {\"url\": \"" + url + "\", \"type\": 3}}}";
  // The service wipes the buffer it is given, so hand it a copy.
  std::string buffer = request;
  // The length passed leaves out the terminating zero.
  HttpTransRecvMsgImport(&buffer[0], static_cast<uint32_t>(buffer.size()));
  std::printf("   imported: %s\n", request.c_str());

  char* answer = nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The answer is polled for every 10 ms, for at most 30 s. If none comes, answer stays null and
  // the step fails.
  while (!HttpTransSendMsgExport(&answer) && std::chrono::steady_clock::now() < deadline) {
    usleep(10 * 1000);
  }
  // Looks for this exact text, including the spaces around the colon, so it depends on how the
  // service lays out its JSON.
  bool ok = answer != nullptr && std::strstr(answer, "\"result\" : 0") != nullptr;
  std::printf("   exported:\n%s\n", answer != nullptr ? answer : "(no answer)");
  // The answer is given back only after the check and the printing above, which both read it.
  HttpTransFreeMsg(answer);
  (void)HttpTransServiceShutDown();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    usage(argv[0]);
    return 2;
  }
  std::string base = argv[1];
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string outDir = argv[2];
  const std::string textPath = argc > 3 ? argv[3] : "/hello.txt";
  const std::string filePath = argc > 4 ? argv[4] : "/payload.bin";
  // "/payload.bin" gives "payload.bin". With no slash, rfind returns npos and adding 1 wraps to 0,
  // which keeps the whole name. A path ending in a slash leaves nothing to name the local file and
  // is refused below.
  const std::string fileName = filePath.substr(filePath.rfind('/') + 1);
  if (fileName.empty()) {
    usage(argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Logging is set up before yom_http_init, so an unusable output directory ends the demo before
  // the library is initialised.
  if (yom_http_setlog(1, 1, outDir.c_str()) != HTTP_OK) {
    std::fprintf(stderr, "cannot log into %s\n", outDir.c_str());
    return 2;
  }
  uint32_t ret = yom_http_init();
  std::printf("yom_http_init: %u\n", ret);
  if (ret != HTTP_OK) return 1;

  // Each step adds at most 1 and the later ones still run after a failure, so one run shows
  // everything that is broken.
  int failures = 0;
  failures += syncGet(base + textPath) ? 0 : 1;
  failures += asyncGet(base + textPath) ? 0 : 1;
  uint32_t size = 0;
  bool haveSize = remoteInfo(base + filePath, &size);
  failures += haveSize ? 0 : 1;
  // The download needs the size for its final check, so it is skipped without one and still
  // counted as failed: a failing remote query adds 2 in all.
  failures += (haveSize && download(base + filePath, outDir + "/" + fileName, size)) ? 0 : 1;
  failures += commandService(base + textPath) ? 0 : 1;

  ret = yom_http_uninit();
  std::printf("yom_http_uninit: %u\n", ret);
  // A failed shutdown also makes the demo fail, even if all steps before it worked.
  if (ret != HTTP_OK) ++failures;
  std::printf("%s\n", failures == 0 ? "demo: all steps succeeded" : "demo: some steps failed");
  return failures == 0 ? 0 : 1;
}
