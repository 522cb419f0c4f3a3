// Shared helpers of the engine tests: a started engine per test, and a
// transfer run the way the engine runs one (set-up under the session mutex,
// perform without it).
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "httpmanager.h"
#include "httplist.h"

namespace engine_test {

class EngineTest : public ::testing::Test {
 protected:
  virtual uint32_t blockCount() const { return 8; }
  void SetUp() override { ASSERT_EQ(HTTP_OK, HTTP_ManagerInit(blockCount())); }
  void TearDown() override {
    if (g_pstSessionCBTable != nullptr) {
      (void)HTTP_ManagerForcedUnInit();
    }
  }

  uint32_t alloc(void* user = nullptr, uint32_t timeout = 10, uint32_t connect = 5) {
    uint32_t handle = UINT32_MAX;
    EXPECT_EQ(HTTP_OK, HTTP_AllocSessionCB(user, timeout, connect, 0, 0, &handle));
    return handle;
  }

  // The block of a handle; only for reading and setting fields in tests.
  static HttpSessionCB* cb(uint32_t handle) { return &g_pstSessionCBTable[handle]; }
};

struct Result {
  uint32_t code = 0;
  uint32_t status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string location;
  std::string authName;
  uint32_t authMode = 0;
};

// Applies the engine's option set-up to a PROCEEDING block, performs the
// transfer with the session mutex released and ends it as a request ends:
// a block released meanwhile is freed, any other goes back to PROCEEDING
// with its response record moved into the result.
// *performing turns true just before the perform.
inline Result runTransfer(uint32_t handle, std::atomic<bool>* performing = nullptr) {
  Result r;
  HttpSessionCB* pcb = nullptr;
  CURL* curl = nullptr;
  {
    HttpSessionLock lock;
    EXPECT_EQ(HTTP_OK, http_GetAllocatedSessionCB(handle, &pcb));
    if (pcb == nullptr) {
      r.code = HTTP_ERR_HANDLE_RELEASED;
      return r;
    }
    (void)http_SetCurlAuthInfo(pcb);
    (void)http_SetConnectInfo(pcb);
    http_SetCurlTimeOut(pcb);
    http_SetDefaultUserAgent(pcb);
    if (pcb->pstHeadList != nullptr) {
      curl_easy_setopt(pcb->pEasyCurl, CURLOPT_HTTPHEADER, pcb->pstHeadList);
    }
    http_SetCurlRspCallbacks(pcb);
    http_SetCurlWireOptions(pcb);
    http_SetCurlTransferGuards(pcb);
    if (http_SetCurlProxyInfo(pcb) != HTTP_OK) {
      r.code = HTTP_ERR_FAILED;
      return r;
    }
    if (pcb->pcReverseProxyIp != nullptr && pcb->pcReverseProxyIp[0] != '\0') {
      (void)http_SetCurlReverseProxyInfo(pcb);
    }
    if (pcb->enState == EN_HTTP_SESSION_PROCEEDING) {
      pcb->enState = EN_HTTP_SESSION_RUNNING;
    }
    curl = pcb->pEasyCurl;
  }
  if (performing != nullptr) performing->store(true);
  CURLcode res = curl_easy_perform(curl);
  HttpSessionLock lock;
  r.code = http_TransferResultCode(pcb, res);
  HttpRespData* rsp = &pcb->stRspData;
  r.status = rsp->ulStatusCode;
  if (rsp->pcBody != nullptr) r.body.assign(rsp->pcBody, rsp->ulBodyLen);
  for (HttpHeadlist* h = rsp->pstRspHeadList; h != nullptr; h = h->pstNext) {
    r.headers.emplace_back(h->pcName, h->pcValue);
  }
  if (rsp->pcLocation != nullptr) r.location = rsp->pcLocation;
  if (rsp->pcAuthName != nullptr) r.authName = rsp->pcAuthName;
  r.authMode = rsp->enServerAuthMode;
  if (pcb->enState == EN_HTTP_SESSION_RELEASEREQ) {
    http_FreeSessionCBContent(pcb);
    lock.Unlock();
    http_ReleaseAllResources();
  } else {
    http_FreeSessionCBRespData(rsp);
    pcb->enState = EN_HTTP_SESSION_PROCEEDING;
  }
  return r;
}

inline uint32_t setUrl(uint32_t handle, const std::string& url) {
  return HTTP_SessionCBDupUrl(handle, url.c_str());
}

}  // namespace engine_test
