// yom_ws_demo: a short WebSocket session through WebsocketAdaptCompatibility,
// the class an SDK module holds.
//
//   yom_ws_demo HOST PORT CA_DIR OUT_DIR [ADAPTER]
//
// Connects to wss://HOST:PORT/demo, trusting the "*.pem" CA files of CA_DIR
// (the server's certificate is verified, host name included), sends a few
// messages and waits for each echo and for one heartbeat answer, then shuts
// the link down and uninitialises. ADAPTER is the value of setting 143:
// 1 (default) the current adapter, 0 the older one. The library's own log
// goes to OUT_DIR/support.txt (errors only). Exits 0 when every step worked.
#include "yom_httptrans.h"
#include "yom_cfg.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr auto kWait = std::chrono::seconds(20);
constexpr tagWs_Type kType = static_cast<tagWs_Type>(1);  // "WSS_CTRL"

// What the link callbacks report, printed by main as it waits.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  bool established = false;
  bool closed = false;
  std::vector<std::string> received;
};
Events g_events;

void onEstablished(const tagWS_BASIC_INFO* info) {
  std::lock_guard<std::mutex> lock(g_events.mutex);
  std::printf("   link %u established with %s\n", info->uiLinkId, info->acServer);
  g_events.established = true;
  g_events.changed.notify_all();
}

void onRecv(const tagWS_BASIC_INFO* info, const char* msg) {
  std::lock_guard<std::mutex> lock(g_events.mutex);
  std::printf("   link %u received: %s\n", info->uiLinkId, msg);
  g_events.received.emplace_back(msg);
  g_events.changed.notify_all();
}

void onClose(const tagWS_BASIC_INFO* info, uint32_t reason, const char* text) {
  std::lock_guard<std::mutex> lock(g_events.mutex);
  std::printf("   link %u closed: reason %u (%s)\n", info->uiLinkId, reason, text != nullptr ? text : "");
  g_events.closed = true;
  g_events.changed.notify_all();
}

template <typename Pred>
bool waitFor(Pred pred) {
  std::unique_lock<std::mutex> lock(g_events.mutex);
  return g_events.changed.wait_for(lock, kWait, pred);
}

bool copyText(char* dst, size_t size, const std::string& text) {
  if (text.size() >= size) return false;
  std::memcpy(dst, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: %s HOST PORT CA_DIR OUT_DIR [ADAPTER]\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1];
  const uint32_t port = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const std::string caDir = argv[3];
  const std::string outDir = argv[4];
  const int32_t adapter = argc > 5 ? std::atoi(argv[5]) : 1;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  if (yom_http_setlog(1, 1, outDir.c_str()) != HTTP_OK) {
    std::fprintf(stderr, "cannot log into %s\n", outDir.c_str());
    return 2;
  }
  // Trust: the CA directory, verification on (setting 53).
  tagWS_TLS_INFO tls;
  std::memset(&tls, 0, sizeof tls);
  tls.IsVerify = 1;
  tagWS_CREATE_INFO info;
  std::memset(&info, 0, sizeof info);
  if (!copyText(tls.caPath, sizeof tls.caPath, caDir) || !copyText(info.acServer, sizeof info.acServer, host)) {
    std::fprintf(stderr, "CA directory or host name too long\n");
    return 2;
  }
  YomSetGlobalCfg(CFG_ID_WS_TLS_INFO, &tls, sizeof tls);
  YomSetGlobalInt32Cfg(CFG_ID_ENABLE_WSS_INDEPENDENT_THREAD, adapter);
  std::printf("%s adapter (setting 143 = %d), wss://%s:%u/demo, CA files of %s\n",
              adapter != 0 ? "current" : "older", adapter, host.c_str(), port, caDir.c_str());

  WebsocketAdaptCompatibility ws;
  int failures = 0;
  uint32_t ret = ws.yom_websocket_init(kType);
  std::printf("yom_websocket_init(WSS_CTRL): %u\n", ret);
  if (ret != 0) return 1;

  info.uiPort = port;
  info.uiHeartBeatInterval = 2;  // one heartbeat a second
  info.wssType = kType;
  copyText(info.acPath, sizeof info.acPath, "/demo");
  copyText(info.acToken, sizeof info.acToken, "demo-token");
  copyText(info.acUserAgent, sizeof info.acUserAgent, "yom_ws_demo");
  copyText(info.acDeviceId, sizeof info.acDeviceId, "demo-device");
  info.onRecv = onRecv;
  info.onClose = onClose;
  info.onEstablished = onEstablished;
  uint32_t linkId = 0;
  ret = ws.yom_websocket_startup(&info, &linkId);
  std::printf("yom_websocket_startup: %u, link id %u\n", ret, linkId);
  if (ret != 0) {
    ++failures;
  } else if (!waitFor([] { return g_events.established || g_events.closed; }) || !g_events.established) {
    std::printf("   the link was not established\n");
    ++failures;
  } else {
    const char* texts[] = {"hello", "from the yom_httptrans demo", "{\"n\":3}"};
    for (const char* text : texts) {
      std::printf("yom_websocket_send_msg: %s\n", text);
      ws.yom_websocket_send_msg(YomWsMsgString(text), linkId, kType);
      const std::string want = text;
      if (!waitFor([&] {
            for (const auto& r : g_events.received) {
              if (r == want) return true;
            }
            return g_events.closed;
          }) ||
          g_events.closed) {
        std::printf("   no echo of %s\n", text);
        ++failures;
      }
    }
    // The link sends its first heartbeat as soon as it is up: its answer
    // may be in already.
    if (!waitFor([] {
          for (const auto& r : g_events.received) {
            if (r.find("HeartBeatAck") != std::string::npos) return true;
          }
          return g_events.closed;
        }) ||
        g_events.closed) {
      std::printf("   no heartbeat answer\n");
      ++failures;
    } else {
      std::printf("heartbeat: answered by the server\n");
    }
  }
  if (linkId != 0) {
    ret = ws.yom_websocket_shutdown(kType, linkId, 0);
    std::printf("yom_websocket_shutdown: %u\n", ret);
    if (ret != 0) ++failures;
  }
  ws.yom_websocket_uninit(kType);
  std::printf("yom_websocket_uninit(WSS_CTRL) done\n");
  std::printf("%s\n", failures == 0 ? "ws demo: all steps succeeded" : "ws demo: some steps failed");
  return failures == 0 ? 0 : 1;
}
