// Request set-up on a block, option building and header-line parsing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine_test_util.h"
#include "httpcommon.h"

using engine_test::EngineTest;
using engine_test::setUrl;

namespace {

std::string fullUrl(HttpSessionCB* pcb, const char* url, uint32_t* ret) {
  char* out = nullptr;
  *ret = http_GetFullUrl(pcb, url, &out);
  std::string s = out ? out : "";
  free(out);
  return s;
}

TEST_F(EngineTest, FullUrlTakesItsSchemeFromTheTlsMode) {
  uint32_t h = alloc();
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupHost(h, "cfg.test", 8080));
  struct Case {
    uint32_t tls;
    const char* url;
    const char* want;
  } cases[] = {
      {0, "https://a.test/p?q=1", "http://a.test/p?q=1"},
      {1, "http://a.test:81/p", "https://a.test:81/p"},
      {2, "/only/path", "https://cfg.test:8080/only/path"},
      {0, "HTTPS://a.test/x", "http://a.test/x"},
      {0, "a.test/x", "http://a.test/x"},
      {0, "http://a.test", "http://a.test"},
      {0, "/p?next=http://evil.test/", "http://cfg.test:8080/p?next=http://evil.test/"},
  };
  for (const Case& c : cases) {
    cb(h)->uiTlsMode = c.tls;
    uint32_t ret = 99;
    EXPECT_EQ(c.want, fullUrl(cb(h), c.url, &ret)) << c.url;
    EXPECT_EQ(HTTP_OK, ret);
  }
}

TEST_F(EngineTest, UrlWithoutHostNeedsAConfiguredHost) {
  uint32_t h = alloc();
  EXPECT_EQ(HTTP_ERR_NO_HOST, setUrl(h, "/path"));
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupHost(h, "10.0.0.1", 0));
  uint32_t ret = 99;
  EXPECT_EQ("http://10.0.0.1:0/path", fullUrl(cb(h), "/path", &ret));
  EXPECT_EQ(HTTP_OK, setUrl(h, "/path"));
  EXPECT_STREQ("", cb(h)->pcHostStr);
  EXPECT_EQ(HTTP_OK, setUrl(h, "http://u:p@b.test:99/x"));
  EXPECT_STREQ("u:p@b.test:99", cb(h)->pcHostStr);
}

TEST_F(EngineTest, UrlWithALineBreakIsRefused) {
  uint32_t h = alloc();
  EXPECT_EQ(HTTP_ERR_PARAM, setUrl(h, "http://a.test/x\r\nX-Injected: 1"));
  EXPECT_EQ(HTTP_ERR_PARAM, setUrl(h, "http://a.test/x\n"));
  EXPECT_EQ(nullptr, cb(h)->pcHostStr);
  HTTP_FreeSessionCB(h);
  EXPECT_EQ(HTTP_ERR_HANDLE_RELEASED, setUrl(h, "http://a.test/"));
}

TEST(EngineText, PercentEncodingKeepsOnlyUnreservedCharacters) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a b@c", "a%20b%40c"},
      {"\xE4", "%E4"},
      {"AZaz09!'()*-._~", "AZaz09!'()*-._~"},
      {"%:/?#", "%25%3A%2F%3F%23"},
  };
  for (const Case& c : cases) {
    char out[512] = {0};
    httpEncodeUrl(c.in, out, sizeof(out));
    EXPECT_STREQ(c.want, out) << c.in;
  }
  char out[512];
  httpEncodeUrl(std::string(170, ' ').c_str(), out, sizeof(out));
  EXPECT_EQ(510u, strlen(out));  // 170 encoded bytes still fit
  httpEncodeUrl(std::string(171, ' ').c_str(), out, sizeof(out));
  EXPECT_EQ(510u, strlen(out));  // the 171st does not: cut there
  httpEncodeUrl(std::string(600, 'a').c_str(), out, sizeof(out));
  EXPECT_EQ(511u, strlen(out));
}

std::string decryptProxyPwd(const HttpSessionCB* pcb) {
  unsigned char plain[512] = {0};
  uint32_t len = 511;
  EXPECT_EQ(0u, http_decrypt_buf(pcb->pucProxyPwdCipher, pcb->uiProxyPwdCipherLen, pcb->aucProxyPwdKey, 32,
                                 pcb->aucProxyPwdIv, 16, plain, &len, 511));
  return std::string(reinterpret_cast<char*>(plain), len);
}

TEST_F(EngineTest, ProxyPasswordIsKeptEncodedAndEncrypted) {
  uint32_t h = alloc();
  tagHTTP_S_HANDLE_PROXY proxy = {"127.0.0.1", 3128, 1, "dom\\us er", "p@ss w%rd"};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupProxy(h, &proxy));
  EXPECT_STREQ("127.0.0.1", cb(h)->pcProxyHost);
  EXPECT_EQ(3128u, cb(h)->uiProxyPort);
  EXPECT_STREQ("dom%5Cus%20er", cb(h)->pcProxyUser);
  ASSERT_NE(nullptr, cb(h)->pucProxyPwdCipher);
  EXPECT_EQ(16u, cb(h)->uiProxyPwdCipherLen);
  EXPECT_EQ(nullptr, memmem(cb(h)->pucProxyPwdCipher, 512, "p@ss", 4));
  EXPECT_EQ("p%40ss%20w%25rd", decryptProxyPwd(cb(h)));

  // each encryption draws a fresh key
  unsigned char firstKey[32];
  memcpy(firstKey, cb(h)->aucProxyPwdKey, 32);
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupProxy(h, &proxy));
  EXPECT_NE(0, memcmp(firstKey, cb(h)->aucProxyPwdKey, 32));
  EXPECT_EQ("p%40ss%20w%25rd", decryptProxyPwd(cb(h)));
}

TEST_F(EngineTest, ProxyFlagDecidesWhatIsStored) {
  uint32_t h0 = alloc();
  tagHTTP_S_HANDLE_PROXY noCreds = {"proxy.test", 8080, 0, "user", "pwd"};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupProxy(h0, &noCreds));
  EXPECT_STREQ("proxy.test", cb(h0)->pcProxyHost);
  EXPECT_EQ(nullptr, cb(h0)->pcProxyUser);
  EXPECT_EQ(nullptr, cb(h0)->pucProxyPwdCipher);

  uint32_t h1 = alloc();
  tagHTTP_S_HANDLE_PROXY emptyPwd = {"proxy.test", 8080, 1, "user", ""};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupProxy(h1, &emptyPwd));
  EXPECT_STREQ("user", cb(h1)->pcProxyUser);
  EXPECT_EQ(nullptr, cb(h1)->pucProxyPwdCipher);

  uint32_t h2 = alloc();
  tagHTTP_S_HANDLE_PROXY noHost = {"", 8080, 1, "user", "pwd"};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupProxy(h2, &noHost));
  EXPECT_EQ(nullptr, cb(h2)->pcProxyHost);
  EXPECT_EQ(HTTP_ERR_PARAM, HTTP_SessionCBDupProxy(h2, nullptr));
  EXPECT_EQ(HTTP_ERR_HANDLE_INVALID, HTTP_SessionCBDupProxy(blockCount(), &noHost));
}

TEST_F(EngineTest, UndecryptableProxyPasswordEndsTheSetUp) {
  uint32_t h = alloc();
  tagHTTP_S_HANDLE_PROXY proxy = {"127.0.0.1", 3128, 1, "user", "secret"};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupProxy(h, &proxy));
  HttpSessionLock lock;
  EXPECT_EQ(HTTP_OK, http_SetCurlProxyInfo(cb(h)));
  cb(h)->aucProxyPwdKey[0] ^= 0xFF;
  cb(h)->aucProxyPwdIv[3] ^= 0x55;
  EXPECT_EQ(HTTP_ERR_FAILED, http_SetCurlProxyInfo(cb(h)));
  cb(h)->uiProxyPwdCipherLen = 4096;  // a length past the buffer is never read
  EXPECT_EQ(HTTP_ERR_FAILED, http_SetCurlProxyInfo(cb(h)));
}

TEST_F(EngineTest, ReverseProxyNeedsAnAddress) {
  uint32_t h = alloc();
  EXPECT_EQ(HTTP_ERR_PARAM, HTTP_SessionCBDupReverseProxy(h, "", 1));
  EXPECT_EQ(HTTP_ERR_PARAM, HTTP_SessionCBDupReverseProxy(h, nullptr, 1));
  EXPECT_EQ(HTTP_OK, HTTP_SessionCBDupReverseProxy(h, "10.1.1.1", 8443));
  EXPECT_STREQ("10.1.1.1", cb(h)->pcReverseProxyIp);
  EXPECT_EQ(8443u, cb(h)->uiReverseProxyPort);
}

TEST_F(EngineTest, ConnectToEntryAlwaysHasFourFields) {
  struct Case {
    uint32_t tls;
    const char* url;
    const char* ip;
    uint32_t port;
    const char* want;
  } cases[] = {
      {0, "http://a.test/x", "10.0.0.9", 8080, "a.test:80:10.0.0.9:8080"},
      {1, "https://a.test/x", "10.0.0.9", 8443, "a.test:443:10.0.0.9:8443"},
      {0, "http://a.test:81/x", "10.0.0.9", 0, "a.test:81:10.0.0.9:0"},
      {0, "http://u:p@a.test:82/x", "10.0.0.9", 1, "a.test:82:10.0.0.9:1"},
      {1, "https://[::1]:9443/x", "::2", 443, "[::1]:9443:[::2]:443"},
      {0, "http://[fe80::1]/x", "[::2]", 80, "[fe80::1]:80:[::2]:80"},
      {0, "/path/only", "10.0.0.9", 7, "cfg.test:8000:10.0.0.9:7"},
  };
  for (const Case& c : cases) {
    uint32_t h = alloc();
    cb(h)->uiTlsMode = c.tls;
    ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupHost(h, "cfg.test", 8000));
    ASSERT_EQ(HTTP_OK, setUrl(h, c.url)) << c.url;
    ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupReverseProxy(h, c.ip, c.port));
    HttpSessionLock lock;
    ASSERT_EQ(HTTP_OK, http_SetConnectInfo(cb(h)));
    ASSERT_NE(nullptr, cb(h)->pstConnectTo);
    EXPECT_STREQ(c.want, cb(h)->pstConnectTo->data) << c.url;
    EXPECT_EQ(nullptr, cb(h)->pstConnectTo->next);
    lock.Unlock();
    HTTP_FreeSessionCB(h);
  }
  uint32_t h = alloc();
  HttpSessionLock lock;
  EXPECT_EQ(HTTP_ERR_PARAM, http_SetConnectInfo(cb(h)));
}

TEST_F(EngineTest, AuthCopyStoresUserPasswordAndHexCnonce) {
  uint32_t h = alloc();
  EXPECT_EQ(HTTP_OK, HTTP_SessionCBDupAuth(h, 0, nullptr));
  EXPECT_EQ(0u, cb(h)->enAuthMode);
  tagHTTP_S_HANDLE_AUTH auth = {"alice", "secret", "Az\x01"};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupAuth(h, 2, &auth));
  EXPECT_EQ(2u, cb(h)->enAuthMode);
  EXPECT_STREQ("alice", cb(h)->pcAuthUser);
  EXPECT_STREQ("secret", cb(h)->pcAuthPwd);
  EXPECT_STREQ("417a01", cb(h)->pcCnonceHex);
  tagHTTP_S_HANDLE_AUTH noUser = {nullptr, "secret", nullptr};
  EXPECT_EQ(HTTP_ERR_MEMORY, HTTP_SessionCBDupAuth(h, 1, &noUser));
  EXPECT_STREQ("alice", cb(h)->pcAuthUser);
}

TEST_F(EngineTest, BodyCopyIsTheBlocksOwnAndReplaceable) {
  uint32_t h = alloc();
  char data[] = {'a', '\0', 'b'};
  tagHTTP_S_BODY body = {data, 3};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupBody(h, &body));
  EXPECT_NE(data, cb(h)->pcBody);
  EXPECT_EQ(3u, cb(h)->ulBodyLen);
  EXPECT_EQ(0, memcmp(data, cb(h)->pcBody, 3));
  EXPECT_EQ('\0', cb(h)->pcBody[3]);
  tagHTTP_S_BODY second = {"xy", 2};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupBody(h, &second));
  EXPECT_STREQ("xy", cb(h)->pcBody);
  EXPECT_EQ(2u, cb(h)->ulBodyLen);
  EXPECT_EQ(HTTP_ERR_PARAM, HTTP_SessionCBDupBody(h, nullptr));
}

TEST_F(EngineTest, DefaultUserAgentNeverDoublesOrOverrides) {
  uint32_t h = alloc();
  HttpSessionLock lock;
  http_SetDefaultUserAgent(cb(h));
  http_SetDefaultUserAgent(cb(h));
  ASSERT_NE(nullptr, cb(h)->pstHeadList);
  EXPECT_STREQ("user-agent: Norvik-desktop", cb(h)->pstHeadList->data);
  EXPECT_EQ(nullptr, cb(h)->pstHeadList->next);
  lock.Unlock();

  uint32_t own = alloc();
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBAddHead(own, "USER-AGENT", "mine"));
  HttpSessionLock lock2;
  http_SetDefaultUserAgent(cb(own));
  EXPECT_STREQ("USER-AGENT: mine", cb(own)->pstHeadList->data);
  EXPECT_EQ(nullptr, cb(own)->pstHeadList->next);
  http_SetDefaultUserAgent(nullptr);
}

TEST_F(EngineTest, FiletransInfoReportsTheLastCounts) {
  uint32_t h = alloc();
  uint64_t total = 1, now = 1;
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBGetFiletransInfo(h, &total, &now));
  EXPECT_EQ(0u, total);
  cb(h)->ullLastTotal = 1000;
  cb(h)->ullLastNow = 600;
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBGetFiletransInfo(h, &total, &now));
  EXPECT_EQ(1000u, total);
  EXPECT_EQ(600u, now);
  // a new transfer starts its counts at what is already present
  cb(h)->ullPresentLength = 250;
  {
    HttpSessionLock lock;
    http_SetCurlTransferGuards(cb(h));
  }
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBGetFiletransInfo(h, &total, &now));
  EXPECT_EQ(0u, total);
  EXPECT_EQ(250u, now);
  EXPECT_EQ(HTTP_ERR_PARAM, HTTP_SessionCBGetFiletransInfo(h, nullptr, &now));
  HTTP_FreeSessionCB(h);
  EXPECT_EQ(HTTP_ERR_HANDLE_RELEASED, HTTP_SessionCBGetFiletransInfo(h, &total, &now));
}

TEST(EngineText, HeadStrJoinsNameAndValue) {
  char* s = http_GetHeadStr("Name", "v");
  EXPECT_STREQ("Name: v", s);
  free(s);
  s = http_GetHeadStr("Name", nullptr);
  EXPECT_STREQ("Name: ", s);
  free(s);
  EXPECT_EQ(nullptr, http_GetHeadStr(nullptr, "v"));
}

TEST(EngineText, TokensAndLineBreaks) {
  struct Case {
    const char* text;
    uint32_t token;
  } cases[] = {{"GET", 1},  {"X-Custom_1.a~!#$%&'*+^`|", 1}, {"", 0}, {"GE T", 0},
               {"GET\r", 0}, {"A:b", 0}, {"(x)", 0}, {"\xC3\xA4", 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.token, http_IsHttpToken(c.text)) << (c.text ? c.text : "(null)");
  }
  EXPECT_EQ(1u, http_HasLineBreak("a\rb"));
  EXPECT_EQ(1u, http_HasLineBreak("a\n"));
  EXPECT_EQ(0u, http_HasLineBreak("a\tb"));
  EXPECT_EQ(0u, http_HasLineBreak(nullptr));
}

TEST(EngineText, LogUrlDropsUserInfoAndQuery) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://user:pw@a.test:8/p/q?token=1#f", "http://a.test:8/p/q"},
      {"https://a.test?x=@y", "https://a.test"},
      {"/path?secret=1", "/path"},
      {"a.test/p#frag", "a.test/p"},
      {"https://[::1]:9/x", "https://[::1]:9/x"},
  };
  for (const Case& c : cases) {
    char out[256];
    http_GetLogUrl(c.url, out, sizeof(out));
    EXPECT_STREQ(c.want, out) << c.url;
  }
}

struct HeadCase {
  std::string line;
  uint32_t ret;
  uint32_t status;  // 0: unchanged
  const char* name;
  const char* value;
};

TEST(EngineText, HeaderLineParsing) {
  const HeadCase cases[] = {
      {"HTTP/1.1 200 OK\r\n", HTTP_OK, 200, nullptr, nullptr},
      {"HTTP/1.1 401 \r\n", HTTP_OK, 401, nullptr, nullptr},
      {"HTTP/1.1 600 X\r\n", HTTP_ERR_PARAM, 0, nullptr, nullptr},
      {"HTTP/1.1 099 X\r\n", HTTP_ERR_PARAM, 0, nullptr, nullptr},
      {"HTTP/1.1 20", HTTP_OK, 0, nullptr, nullptr},  // too short for a status line, no colon
      {"\r\n", HTTP_OK, 0, nullptr, nullptr},
      {"no colon here\r\n", HTTP_OK, 0, nullptr, nullptr},
      {": value\r\n", HTTP_ERR_PARAM, 0, nullptr, nullptr},
      {"Name:\r\n", HTTP_OK, 0, "Name", ""},
      {"Name  :   v a l \t\r\n", HTTP_OK, 0, "Name", "v a l \t"},
      {"Name: value", HTTP_OK, 0, "Name", "value"},  // no line end: nothing cut
      {"Name:x", HTTP_OK, 0, "Name", "x"},
      {"Content-Length: 2\n", HTTP_OK, 0, "Content-Length", "2"},  // a bare LF ends a line too
      {"Name: v\r\r\n", HTTP_OK, 0, "Name", "v\r"},
      {"Name: v\r", HTTP_OK, 0, "Name", "v\r"},  // a lone CR is no line end
      {"\n", HTTP_OK, 0, nullptr, nullptr},
      {"HTTP/1.1 204 No Content\n", HTTP_OK, 204, nullptr, nullptr},
      {"Location: http://a/b:c\r\n", HTTP_OK, 0, "Location", "http://a/b:c"},
      {std::string("Bin: a\0b\r\n", 10), HTTP_OK, 0, "Bin", "a"},
  };
  for (const HeadCase& c : cases) {
    uint32_t status = 0;
    HttpHeadField field;
    EXPECT_EQ(c.ret, http_GetHeadTypeAndHeadValue(c.line.data(), c.line.size(), &status, &field)) << c.line;
    EXPECT_EQ(c.status, status) << c.line;
    if (c.name == nullptr) {
      EXPECT_EQ(nullptr, field.pcName) << c.line;
    } else {
      ASSERT_NE(nullptr, field.pcName) << c.line;
      EXPECT_EQ(c.name, std::string(field.pcName, field.ulNameLen));
      // as the list node keeps it: up to the first NUL
      EXPECT_STREQ(c.value, std::string(field.pcValue, field.ulValueLen).c_str());
    }
  }
}

TEST_F(EngineTest, TransferResultCodes) {
  uint32_t h = alloc();
  HttpSessionLock lock;
  EXPECT_EQ(HTTP_OK, http_TransferResultCode(cb(h), CURLE_OK));
  EXPECT_EQ(107u, http_TransferResultCode(cb(h), CURLE_COULDNT_CONNECT));
  EXPECT_EQ(156u, http_TransferResultCode(cb(h), CURLE_RECV_ERROR));
  // 304 needs the block's proxy refusing the CONNECT (tests/exec and
  // tests/security, against real proxies); an origin's 407 is not one
  cb(h)->stRspData.ulStatusCode = 407;
  EXPECT_EQ(156u, http_TransferResultCode(cb(h), CURLE_RECV_ERROR));
  cb(h)->stRspData.ulStatusCode = 0;
}

}  // namespace

namespace {

TEST_F(EngineTest, HostsWithALineBreakAreRefused) {
  uint32_t h = alloc();
  for (const char* host : {"a.test\r\nX-Inj: 1", "a.test\n", "\ra.test"}) {
    EXPECT_EQ(HTTP_ERR_PARAM, HTTP_SessionCBDupHost(h, host, 80)) << host;
    tagHTTP_S_HANDLE_PROXY proxy = {host, 3128, 0, nullptr, nullptr};
    EXPECT_EQ(HTTP_ERR_PARAM, HTTP_SessionCBDupProxy(h, &proxy)) << host;
  }
  EXPECT_EQ(nullptr, cb(h)->pcHost);
  EXPECT_EQ(nullptr, cb(h)->pcProxyHost);
}

TEST_F(EngineTest, ProxyWithoutPasswordDropsTheOldOne) {
  uint32_t h = alloc();
  tagHTTP_S_HANDLE_PROXY first = {"127.0.0.1", 3128, 1, "user", "secret"};
  ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupProxy(h, &first));
  ASSERT_NE(0u, cb(h)->uiProxyPwdCipherLen);
  for (const char* pwd : {"", static_cast<const char*>(nullptr)}) {
    ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupProxy(h, &first));
    tagHTTP_S_HANDLE_PROXY second = {"127.0.0.1", 3128, 1, "user", pwd};
    ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupProxy(h, &second));
    EXPECT_EQ(nullptr, cb(h)->pucProxyPwdCipher);
    EXPECT_EQ(0u, cb(h)->uiProxyPwdCipherLen);
  }
}

TEST_F(EngineTest, AuthUserOrPasswordWithALineBreakIsRefused) {
  struct Case {
    const char* user;
    const char* pwd;
  };
  for (const Case& c : {Case{"bob\r\nX-Inj: 1", "pw"}, Case{"bob\n", "pw"}, Case{"bob", "pw\r"}}) {
    uint32_t h = alloc();
    tagHTTP_S_HANDLE_AUTH auth = {c.user, c.pwd, nullptr};
    EXPECT_EQ(HTTP_ERR_PARAM, HTTP_SessionCBDupAuth(h, 2, &auth));
    EXPECT_EQ(0u, cb(h)->enAuthMode);
    EXPECT_EQ(nullptr, cb(h)->pcAuthUser);
    HTTP_FreeSessionCB(h);
  }
}

// The authority in use ends where the host part ends: an '@' in a query or
// fragment is no user information.
TEST_F(EngineTest, UsedAuthorityIgnoresAnAtSignAfterTheHost) {
  struct Case {
    const char* url;
    const char* authority;
  };
  for (const Case& c : {Case{"http://h.example?u=a@evil.example", "h.example"},
                        Case{"http://h.example#a@evil.example", "h.example"},
                        Case{"http://h.example:81/p?u=a@evil.example", "h.example:81"},
                        Case{"http://user:pw@h.example?u=a@evil.example", "h.example"},
                        Case{"http://user@h.example/x", "h.example"}}) {
    uint32_t h = alloc();
    ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupUrl(h, c.url)) << c.url;
    char out[256] = {0};
    http_GetUsedAuthority(cb(h), out, sizeof(out));
    EXPECT_STREQ(c.authority, out) << c.url;
    HTTP_FreeSessionCB(h);
  }
}

}  // namespace
