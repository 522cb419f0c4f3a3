// Each fixture proven with real requests through libcurl.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <string>
#include <vector>

#include "peers.h"

using namespace yom_test;

namespace {

// One HTTP exchange as a test wants it. An empty string or a false flag means that perform leaves
// the matching libcurl option alone, so a test sets just the fields it cares about. A Request can
// be sent again after changing a field, since perform takes it by const reference and keeps
// nothing from it.
struct Request {
  std::string url;
  std::string method;      // "" = GET, or POST when a body is given
  std::string body;
  bool chunkedUpload = false;
  std::vector<std::string> headers;
  std::string proxy;       // "" = no proxy, also not from the environment
  std::string proxyUserPwd;
  bool proxyNtlm = false;  // offer NTLM only to the proxy
  bool tunnel = false;
  std::string caInfo, caPath, crlFile;
  std::string cert, key, keyPass;
  std::string range;
};

// What came back. Transport result and HTTP status are separate: a 404 or 417 still has rc
// CURLE_OK when the transfer itself worked, while a refused certificate shows up in rc and error
// and leaves status at 0.
struct Reply {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
  std::string error;
};

// Write callback used for both body and headers. The data has no terminating NUL, so the length
// comes from size * n. Returning any other number would make libcurl abort the transfer with a
// write error.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Read cursor over a body that stays owned by the Request, so that Request must outlive the
// transfer. pos never passes the size of data.
struct Upload {
  const std::string* data;
  size_t pos;
};

// Read callback for uploads. It hands out the next slice and returns 0 once the body is used up,
// which libcurl takes as the end of the upload. A body of 100000 bytes read into room for 65536
// goes out as 65536, then 34464, then 0.
size_t feed(char* p, size_t size, size_t n, void* in) {
  auto* up = static_cast<Upload*>(in);
  size_t len = std::min(size * n, up->data->size() - up->pos);
  memcpy(p, up->data->data() + up->pos, len);
  up->pos += len;
  return len;
}

// Runs one request on a fresh easy handle, so no connection, credentials or TLS session carry over
// from an earlier call. A test that expects two requests on one connection must get both out of a
// single perform.
Reply perform(const Request& r) {
  // A function-local static is initialized once, on the first call, so the global setup of libcurl
  // happens before the first handle exists and is not repeated.
  static const bool inited = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
  (void)inited;
  Reply out;
  CURL* h = curl_easy_init();
  // Starts empty so that error is a valid empty string when libcurl reports nothing. libcurl
  // writes into this buffer during the transfer, so it has to live as long as the handle uses it.
  char err[CURL_ERROR_SIZE] = "";
  curl_slist* hdrs = nullptr;
  Upload up{&r.body, 0};
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  // HTTP/1.1 is pinned because the tests compare raw request lines and chunked framing, neither of
  // which exists in HTTP/2.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole transfer to 20 seconds, so a peer that hangs ends in a failed check and not
  // in a blocked test run.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_PROXY, r.proxy.c_str());
  // An empty list overrides a no_proxy variable from the environment. Without this, a setting that
  // names localhost would send requests around the proxy under test.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (!r.proxyUserPwd.empty()) curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, r.proxyUserPwd.c_str());
  if (r.proxyNtlm) curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NTLM));
  // Forces CONNECT for plain http URLs too. An https URL through an HTTP proxy is tunneled without
  // it.
  if (r.tunnel) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect);
  // Header lines of all responses in one perform pile up in this string, including the proxy's
  // replies to CONNECT. The NTLM test relies on that to find the challenge of a refused tunnel.
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.headers);
  // PUT is tested first, so chunkedUpload has no effect on it. The body length is announced up
  // front, which gives the request a Content-Length.
  if (r.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, feed);
    curl_easy_setopt(h, CURLOPT_READDATA, &up);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  } else if (r.chunkedUpload) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, feed);
    curl_easy_setopt(h, CURLOPT_READDATA, &up);
    // No size is set in this branch. The header tells libcurl to send the body in chunks until
    // feed returns 0.
    hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
  } else if (!r.body.empty() || r.method == "POST") {
    // libcurl does not copy this data, which works because r outlives the transfer. The explicit
    // size on the next line keeps embedded NUL bytes: "x\0y=1" goes out as 5 bytes, where a strlen
    // would stop after 1. An empty body with method POST sends a length of 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }
  // Replaces just the verb on the request line; how the body is sent was settled above. PUT and
  // POST are left out because the options there already produce those verbs.
  if (!r.method.empty() && r.method != "PUT" && r.method != "POST")
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  // Headers are appended in the given order and without merging, so two entries with the same name
  // reach the peer as two lines.
  for (auto& x : r.headers) hdrs = curl_slist_append(hdrs, x.c_str());
  // libcurl keeps a pointer to the list, so it is freed after the transfer, further down.
  if (hdrs) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  if (!r.caInfo.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, r.caInfo.c_str());
  if (!r.caPath.empty()) {
    // Drops the CA bundle, whether libcurl's default or one from caInfo, so that a successful
    // check proves that the directory alone is enough.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, r.caPath.c_str());
  }
  if (!r.crlFile.empty()) curl_easy_setopt(h, CURLOPT_CRLFILE, r.crlFile.c_str());
  if (!r.cert.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, r.cert.c_str());
  if (!r.key.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, r.key.c_str());
  if (!r.keyPass.empty()) curl_easy_setopt(h, CURLOPT_KEYPASSWD, r.keyPass.c_str());
  if (!r.range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, r.range.c_str());
  out.rc = curl_easy_perform(h);
  // Stays 0 when no HTTP response arrived, for example after a failed TLS handshake.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  out.error = err;
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return out;
}

Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

// Trusts the test root. Plain get on an https URL falls back to libcurl's default trust store,
// which the first TLS test uses to show a refusal.
Request tlsGet(const std::string& url) {
  Request r = get(url);
  r.caInfo = Pki::get().rootCa();
  return r;
}

}  // namespace

// ---------------------------------------------------------------- python HTTP server

TEST(PeersPyHttp, AnswersRouteAndRecordsRawRequest) {
  // The route key carries a method and a path. The request below asks for /a?q=1 and still
  // matches, so the query takes no part in the lookup.
  PyHttpServer server(R"({"POST /a": {"status": 201, "headers": [["X-Dup", "1"], ["X-Dup", "2"]],
                                       "body": "created"}})");
  Request r = get(server.url("/a?q=1"));
  // The length of 5 is needed because the std::string constructor without it would stop at the
  // NUL. A non-empty body also turns the request into a POST.
  r.body = std::string("x\0y=1", 5);
  r.headers = {"X-Test: one", "x-test: two"};
  Reply rep = perform(r);
  ASSERT_EQ(rep.rc, CURLE_OK) << rep.error;
  EXPECT_EQ(rep.status, 201);
  EXPECT_EQ(rep.body, "created");
  // Both lines have to come back, in order and not folded into one, so a test can rely on
  // duplicate headers in a reply.
  EXPECT_NE(rep.headers.find("X-Dup: 1\r\nX-Dup: 2\r\n"), std::string::npos) << rep.headers;

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.conn, 1);
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/a?q=1");
  EXPECT_EQ(q.version, "HTTP/1.1");
  EXPECT_EQ(q.body, std::string("x\0y=1", 5));
  EXPECT_EQ(q.framing, "length");
  EXPECT_TRUE(q.complete);
  EXPECT_EQ(q.header("content-length"), "5");
  // The two headers differ in case but count as the same name here, while the raw head checked
  // below keeps their spelling and order.
  EXPECT_EQ(q.headerCount("X-Test"), 2u);
  // rfind with position 0 can match nowhere but at the start, so this is a starts-with test.
  EXPECT_EQ(q.head.rfind("POST /a?q=1 HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(q.head.find("\r\nX-Test: one\r\nx-test: two\r\n"), std::string::npos);
  EXPECT_EQ(q.status, 201);
}

TEST(PeersPyHttp, ChunkedUploadWithExpectContinue) {
  PyHttpServer server(R"({"/up": {"body": "ok"}})");
  // The route names no method and still answers this POST.
  Request r = get(server.url("/up"));
  r.chunkedUpload = true;
  r.body = std::string(100000, 'u');
  // Asking for 100-continue makes libcurl hold the body back until the server replies or a short
  // wait runs out. That is what lets the second half of the test observe a body that was never
  // read.
  r.headers = {"Expect: 100-continue"};
  Reply rep = perform(r);
  ASSERT_EQ(rep.rc, CURLE_OK) << rep.error;
  EXPECT_EQ(rep.status, 200);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].framing, "chunked");
  EXPECT_TRUE(reqs[0].continueSent);
  EXPECT_EQ(reqs[0].body, r.body);

  // A final answer instead of "100 Continue": the body is never read.
  server.setRoutes(R"({"/up": {"status": 417, "continue": false}})");
  // The record survives a change of routes, so it is emptied here for the size check below to
  // count just the new exchange.
  server.clearRequests();
  rep = perform(r);
  EXPECT_EQ(rep.status, 417);
  reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].continueSent);
  EXPECT_EQ(reqs[0].framing, "unread");
}

TEST(PeersPyHttp, StartFailureReportsTheServerOutput) {
  TlsOptions tls;
  tls.certName = "no-such-cert";
  try {
    // The constructor itself must throw. FAIL records the failure and returns from the test, so it
    // does not end up in the catch block.
    PyHttpsServer server("{}", tls);
    FAIL() << "started without a certificate";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("did not come up"), std::string::npos) << e.what();
    // The operating system's message comes from the server process, so finding it in the exception
    // shows that the process output is passed on and a broken setup can be diagnosed from the test
    // log.
    EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
  }
}

TEST(PeersPyHttp, SequenceThenChangedRoutes) {
  // A list as route value gives one answer per request in turn: 401 first, then 200.
  PyHttpServer server(R"({"/s": [{"status": 401, "headers": [["WWW-Authenticate", "Basic realm=\"t\""]]},
                                  {"status": 200, "body": "second"}]})");
  Reply first = perform(get(server.url("/s")));
  Reply second = perform(get(server.url("/s")));
  Reply third = perform(get(server.url("/s")));
  EXPECT_EQ(first.status, 401);
  EXPECT_NE(first.headers.find("WWW-Authenticate: Basic realm=\"t\""), std::string::npos);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "second");
  EXPECT_EQ(third.body, "second");  // the last answer repeats

  // Replaces the whole table while the server runs. The old sequence for /s is gone, and the
  // trailing star matches any deeper path, here /p/deep/x.
  server.setRoutes(R"({"/s": {"status": 202, "body": "new"}, "/p/*": {"body": "prefix"}})");
  EXPECT_EQ(perform(get(server.url("/s"))).status, 202);
  EXPECT_EQ(perform(get(server.url("/p/deep/x"))).body, "prefix");
  EXPECT_EQ(perform(get(server.url("/none"))).status, 404);
  // Three requests before the change and three after it. The one answered with 404 is recorded as
  // well.
  EXPECT_EQ(server.requests().size(), 6u);
  server.clearRequests();
  EXPECT_TRUE(server.requests().empty());
}

// One row of the fault table: the JSON answer the server is told to give and the result libcurl
// must report for it. name becomes part of the test name, so it may hold just letters, digits and
// underscores.
struct BrokenReplyCase {
  const char* name;
  const char* answer;
  CURLcode expected;
};

// Lets GoogleTest print the row's name in its messages in place of a dump of the struct's bytes.
void PrintTo(const BrokenReplyCase& c, std::ostream* os) { *os << c.name; }

class PeersPyHttpBroken : public ::testing::TestWithParam<BrokenReplyCase> {};

TEST_P(PeersPyHttpBroken, CurlSeesTheFault) {
  // Wraps the row into a full route table, so answer must be a complete JSON object: {"drop":
  // "body"} becomes {"/x": {"drop": "body"}}.
  PyHttpServer server(std::string(R"({"/x": )") + GetParam().answer + "}");
  Reply rep = perform(get(server.url("/x")));
  EXPECT_EQ(rep.rc, GetParam().expected) << rep.error;
  // The fault must hit a request that really reached the server, and libcurl must not have retried
  // it.
  EXPECT_EQ(server.requests().size(), 1u);
}

// The rows separate faults that look alike. Ten bytes promised and three sent, or a close after
// part of a ten-byte body, is a partial file. The same cut with a reset is a receive error. A
// close before any reply byte is "got nothing", and a reply without a valid status line is an
// unsupported protocol.
INSTANTIATE_TEST_SUITE_P(
    Table, PeersPyHttpBroken,
    ::testing::Values(
        BrokenReplyCase{"RawShortBody", R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"})",
                        CURLE_PARTIAL_FILE},
        BrokenReplyCase{"RawNotHttp", R"({"raw": "NOT HTTP AT ALL\r\n\r\n"})", CURLE_UNSUPPORTED_PROTOCOL},
        BrokenReplyCase{"RawBadStatus", R"({"raw": "HTTP/1.1 2x0 OK\r\n\r\n"})", CURLE_UNSUPPORTED_PROTOCOL},
        BrokenReplyCase{"DropAfterHead", R"({"drop": "request"})", CURLE_GOT_NOTHING},
        BrokenReplyCase{"DropAfterRequest", R"({"drop": "body"})", CURLE_GOT_NOTHING},
        BrokenReplyCase{"DropInsideBody", R"({"body": "0123456789", "drop": 4})", CURLE_PARTIAL_FILE},
        BrokenReplyCase{"ResetInsideBody", R"({"body": "0123456789", "drop": 4, "reset": true})",
                        CURLE_RECV_ERROR}),
    [](const ::testing::TestParamInfo<BrokenReplyCase>& i) { return std::string(i.param.name); });

TEST(PeersPyHttp, TrickledChunkedBodyArrivesWhole) {
  // Ten letters repeated 3 times make 30 bytes. That is no multiple of the 7-byte step, so the
  // pieces do not line up with the repeats and a lost or doubled piece would show in the body.
  PyHttpServer server(
      R"({"/t": {"body": "abcdefghij", "repeat": 3, "chunked": true, "trickle_bytes": 7, "trickle_ms": 10,
                "delay_ms": 20}})");
  Reply rep = perform(get(server.url("/t")));
  ASSERT_EQ(rep.rc, CURLE_OK) << rep.error;
  EXPECT_EQ(rep.body, "abcdefghijabcdefghijabcdefghij");
  EXPECT_NE(rep.headers.find("Transfer-Encoding: chunked"), std::string::npos);
}

// ---------------------------------------------------------------- TLS (python server, PKI)

TEST(PeersTls, ServerChainVerifiesAgainstRoot) {
  PyHttpsServer server(R"({"/": {"body": "secure"}})");
  // The same certificate has to pass libcurl's host check for the name and for the IP address, so
  // it must cover both.
  for (const std::string& url : {server.url("/"), server.ipUrl("/")}) {
    Reply rep = perform(tlsGet(url));
    ASSERT_EQ(rep.rc, CURLE_OK) << url << ": " << rep.error;
    EXPECT_EQ(rep.body, "secure");
  }
  // Built with get and not tlsGet, so caInfo is empty and the CA directory is the sole source of
  // trust.
  Request viaDir = get(server.url("/"));
  viaDir.caPath = Pki::get().caDir();
  EXPECT_EQ(perform(viaDir).rc, CURLE_OK);
  // The bundle of the system trust store does not know our root.
  EXPECT_EQ(perform(get(server.url("/"))).rc, CURLE_PEER_FAILED_VERIFICATION);
}

class PeersTlsRefused : public ::testing::TestWithParam<std::string> {};

// The client trusts the test root as in the passing tests, so the certificate served is what
// causes the refusal.
TEST_P(PeersTlsRefused, CertificateIsRefused) {
  TlsOptions tls;
  tls.certName = GetParam();
  PyHttpsServer server(R"({"/": {"body": "x"}})", tls);
  Reply rep = perform(tlsGet(server.url("/")));
  EXPECT_EQ(rep.rc, CURLE_PEER_FAILED_VERIFICATION) << rep.error;
  // The refusal falls in the handshake, before libcurl sends the HTTP request, so the server has
  // nothing to record.
  EXPECT_TRUE(server.requests().empty());
}

// Each string is both the certName handed to the server and the suffix of the test name, so it
// must fit the rules for both.
INSTANTIATE_TEST_SUITE_P(Table, PeersTlsRefused, ::testing::Values("expired", "other", "selfsigned"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

TEST(PeersTls, RevokedCertificateRefusedWithCrlChain) {
  TlsOptions tls;
  tls.certName = "revoked";
  PyHttpsServer revoked(R"({"/": {"body": "x"}})", tls);
  PyHttpsServer good(R"({"/": {"body": "x"}})");
  const Pki& pki = Pki::get();
  EXPECT_EQ(perform(tlsGet(revoked.url())).rc, CURLE_OK);  // no CRL, no check

  Request r = tlsGet(revoked.url());
  // This file joins the CRLs of the root and the intermediate. With a CRL file set, a list is
  // needed for each issuer in the chain, not just for the one that signed the server certificate.
  r.crlFile = pki.crlChain();
  Reply rep = perform(r);
  EXPECT_EQ(rep.rc, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_NE(rep.error.find("revoked"), std::string::npos) << rep.error;
  // Same request, other server: with the CRLs still loaded, a certificate that is not revoked
  // passes. The refusal above therefore comes from the revocation and not from the lists
  // themselves.
  r.url = good.url();
  EXPECT_EQ(perform(r).rc, CURLE_OK);

  // The intermediate's CRL alone leaves the root level without one.
  r.crlFile = pki.intermediateCrlPem();
  rep = perform(r);
  EXPECT_EQ(rep.rc, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_NE(rep.error.find("unable to get certificate CRL"), std::string::npos) << rep.error;
}

// The server certificate is the default one that passes elsewhere, so an outdated list is enough
// to refuse it.
TEST(PeersTls, ExpiredCrlIsRefused) {
  PyHttpsServer good(R"({"/": {"body": "x"}})");
  Request r = tlsGet(good.url());
  r.crlFile = Pki::get().expiredCrlChain();
  Reply rep = perform(r);
  EXPECT_EQ(rep.rc, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_NE(rep.error.find("CRL has expired"), std::string::npos) << rep.error;
}

TEST(PeersTls, ClientCertificateRequired) {
  TlsOptions tls;
  tls.requireClientCert = true;
  // In TLS 1.3 a client can finish its handshake before the server has looked at the client
  // certificate, and a refusal surfaces later. With TLS 1.2 the refusal is part of the handshake.
  tls.tls12Max = true;
  PyHttpsServer server(R"({"/": {"body": "hello client"}})", tls);
  const Pki& pki = Pki::get();
  Reply without = perform(tlsGet(server.url()));
  // Any failure will do, because the exact code depends on how the TLS library reports the
  // server's abort.
  EXPECT_NE(without.rc, CURLE_OK);

  Request r = tlsGet(server.url());
  r.cert = pki.clientCert();
  r.key = pki.clientKeyEncrypted();
  r.keyPass = Pki::clientKeyPass();
  // The file must hold the passphrase alone. A trailing newline would already break this
  // comparison.
  EXPECT_EQ(readFile(pki.clientKeyPassFile()), Pki::clientKeyPass());
  Reply with = perform(r);
  ASSERT_EQ(with.rc, CURLE_OK) << with.error;
  EXPECT_EQ(with.body, "hello client");
  auto reqs = server.requests();
  // The attempt without a certificate ended before any HTTP request, so one entry remains.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].clientCert.find("yom test client"), std::string::npos) << reqs[0].clientCert;

  r.key = pki.clientKey();
  // Emptied so that perform sets no passphrase at all for the unencrypted key.
  r.keyPass.clear();
  EXPECT_EQ(perform(r).rc, CURLE_OK);
}

// ---------------------------------------------------------------- nginx

TEST(PeersNginx, PlainRangeAndPut) {
  Nginx nginx;
  nginx.putFile("data/file.txt", "0123456789abcdef");
  Reply whole = perform(get(nginx.url("/data/file.txt")));
  ASSERT_EQ(whole.rc, CURLE_OK) << whole.error;
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789abcdef");

  Request ranged = get(nginx.url("/data/file.txt"));
  // Both ends are included: offsets 4 to 9 are 6 of the 16 bytes, "456789", and the total appears
  // after the slash in Content-Range.
  ranged.range = "4-9";
  Reply part = perform(ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "456789");
  EXPECT_NE(part.headers.find("Content-Range: bytes 4-9/16"), std::string::npos);

  // Neither directory was created by the test, so the server has to make them for the upload to
  // succeed with 201.
  Request put = get(nginx.url("/new/dir/up.bin"));
  put.method = "PUT";
  put.body = std::string("up\0loaded", 9);
  EXPECT_EQ(perform(put).status, 201);
  // Compared on disk first and then through a GET, so a wrong upload can be told apart from a
  // wrong download. The NUL in the body shows that both paths keep binary data.
  EXPECT_EQ(readFile(nginx.docroot() + "/new/dir/up.bin"), put.body);
  EXPECT_EQ(perform(get(nginx.url("/new/dir/up.bin"))).body, put.body);
  EXPECT_EQ(perform(get(nginx.url("/missing"))).status, 404);
}

TEST(PeersNginx, TlsAndClientCertificates) {
  NginxOptions o;
  o.tls = true;
  o.clientCert = true;
  // The doubled backslash leaves \n in the nginx configuration, where nginx itself turns it into a
  // line feed. That is why the body is compared with a real newline.
  o.extraServerConf = "    location = /hello { return 200 \"hi\\n\"; }";
  Nginx nginx(o);
  Reply tls = perform(tlsGet(nginx.tlsUrl("/hello")));
  ASSERT_EQ(tls.rc, CURLE_OK) << tls.error;
  EXPECT_EQ(tls.body, "hi\n");

  Reply noCert = perform(tlsGet(nginx.clientCertUrl("/hello")));
  // Unlike the Python server above, nginx completes the handshake without a certificate and
  // refuses at the HTTP level, so the check is on the status and not on rc.
  EXPECT_EQ(noCert.status, 400);  // nginx: no required SSL certificate was sent

  const Pki& pki = Pki::get();
  Request r = tlsGet(nginx.clientCertUrl("/hello"));
  r.cert = pki.clientCert();
  r.key = pki.clientKeyEncrypted();
  r.keyPass = Pki::clientKeyPass();
  Reply withCert = perform(r);
  ASSERT_EQ(withCert.rc, CURLE_OK) << withCert.error;
  EXPECT_EQ(withCert.status, 200);
  EXPECT_EQ(withCert.body, "hi\n");
}

// ---------------------------------------------------------------- proxies

TEST(PeersProxy, TinyproxyBasicAuth) {
  PyHttpServer origin(R"({"/o": {"body": "origin"}})");
  Tinyproxy proxy;
  Request r = get(origin.url("/o"));
  r.proxy = proxy.url();
  // A plain http request is not tunneled, so the proxy's 407 comes back as an ordinary response
  // with its status and headers.
  Reply refused = perform(r);
  EXPECT_EQ(refused.status, 407);
  EXPECT_NE(refused.headers.find("Proxy-Authenticate: Basic"), std::string::npos);

  // libcurl uses Basic for proxies by default and sends it with the first request, so no extra 407
  // round trip takes place.
  r.proxyUserPwd = proxy.user() + ":" + proxy.password();
  Reply through = perform(r);
  ASSERT_EQ(through.rc, CURLE_OK) << through.error;
  EXPECT_EQ(through.status, 200);
  EXPECT_EQ(through.body, "origin");

  r.tunnel = true;
  Reply tunneled = perform(r);
  ASSERT_EQ(tunneled.rc, CURLE_OK) << tunneled.error << "\n" << proxy.log();
  EXPECT_EQ(tunneled.body, "origin");
  // One forwarded and one tunneled request. The refused one must never have reached the origin.
  EXPECT_EQ(origin.requests().size(), 2u);
}

TEST(PeersProxy, ConnectProxyChallengesRecordsAndTunnels) {
  PyHttpsServer origin(R"({"/o": {"body": "via tunnel"}})");
  // require is compared with the Proxy-Authorization value, and the two challenges go out as
  // separate headers. NTLM is listed as well, yet libcurl answers with Basic because perform
  // offers nothing else unless proxyNtlm is set.
  ConnectProxy proxy(R"({"require": "Basic dTpw",
                         "challenge": [["Proxy-Authenticate", "NTLM"],
                                       ["Proxy-Authenticate", "Basic realm=\"p\""]]})");
  Request r = tlsGet(origin.url("/o"));
  r.proxy = proxy.url();
  Reply refused = perform(r);
  EXPECT_EQ(refused.rc, CURLE_RECV_ERROR);  // libcurl's answer to a final 407 on CONNECT

  r.proxyUserPwd = "u:p";
  Reply through = perform(r);
  ASSERT_EQ(through.rc, CURLE_OK) << through.error << proxy.output();
  EXPECT_EQ(through.body, "via tunnel");

  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "CONNECT");
  // A CONNECT names host and port, without scheme or path. The path /o travels inside the tunnel,
  // where the proxy cannot see it.
  EXPECT_EQ(reqs[0].target, "localhost:" + std::to_string(origin.port()));
  EXPECT_FALSE(reqs[0].hasHeader("Proxy-Authorization"));
  EXPECT_EQ(reqs[0].status, 407);
  EXPECT_EQ(reqs[1].header("Proxy-Authorization"), "Basic dTpw");
  EXPECT_EQ(reqs[1].status, 200);
  EXPECT_EQ(origin.requests().size(), 1u);
}

TEST(PeersProxy, ConnectProxySequenceAndForwarding) {
  PyHttpServer origin(R"({"/o": {"body": "forwarded"}})");
  // The sequence has one entry, so it answers the first request. Once it is used up, the proxy
  // forwards.
  ConnectProxy proxy(R"({"sequence": [{"status": 407, "headers": [["Proxy-Authenticate", "Basic realm=\"s\""]],
                                       "body": "no"}]})");
  Request r = get(origin.url("/o?x=1"));
  r.proxy = proxy.url();
  Reply first = perform(r);
  EXPECT_EQ(first.status, 407);
  EXPECT_EQ(first.body, "no");
  EXPECT_NE(first.headers.find("Proxy-Authenticate: Basic realm=\"s\""), std::string::npos);
  Reply second = perform(r);
  ASSERT_EQ(second.rc, CURLE_OK) << second.error;
  EXPECT_EQ(second.body, "forwarded");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A forwarding proxy receives the absolute URL, while the origin gets just path and query, as
  // checked below. The query must survive the rewrite.
  EXPECT_EQ(reqs[1].target, origin.url("/o?x=1"));
  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/o?x=1");
}

// ---------------------------------------------------------------- PKI and unprivileged runs

TEST(PeersProxy, NtlmProxyTunnelsAfterNegotiateAndAuthenticateOnOneConnection) {
  PyHttpServer origin(R"({"/o": {"body": "through ntlm"}})");
  NtlmProxy proxy;
  Request r = get(origin.url("/o"));
  r.proxy = proxy.url();
  r.tunnel = true;
  Reply bare = perform(r);
  EXPECT_EQ(bare.rc, CURLE_RECV_ERROR);
  // The challenge comes from the reply to CONNECT. It is visible because perform collects those
  // headers too.
  EXPECT_NE(bare.headers.find("Proxy-Authenticate: NTLM"), std::string::npos);

  r.proxyUserPwd = ":";  // libcurl's NTLM with an empty user and password
  // With NTLM as the sole choice libcurl opens with its first NTLM message at once and does not
  // wait for a plain refusal. That makes 3 recorded requests: the bare one and the two NTLM
  // messages.
  r.proxyNtlm = true;
  Reply through = perform(r);
  ASSERT_EQ(through.rc, CURLE_OK) << through.error << proxy.output();
  EXPECT_EQ(through.body, "through ntlm");

  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].hasHeader("Proxy-Authorization"));
  EXPECT_EQ(reqs[0].status, 407);
  EXPECT_EQ(reqs[1].header("Proxy-Authorization").rfind("NTLM TlRMTVNTUAAB", 0), 0u);  // type 1
  EXPECT_EQ(reqs[1].status, 407);
  EXPECT_EQ(reqs[2].header("Proxy-Authorization").rfind("NTLM TlRMTVNTUAAD", 0), 0u);  // type 3
  EXPECT_EQ(reqs[2].status, 200);
  // NTLM authenticates a connection and not a single request, so the last message must follow on
  // the connection that carried the challenge.
  EXPECT_EQ(reqs[2].conn, reqs[1].conn);
  EXPECT_EQ(reqs[2].target, "127.0.0.1:" + std::to_string(origin.port()));
}

TEST(PeersProxy, NtlmProxyInRefuseModeAnswers407ToEveryMessage) {
  PyHttpServer origin(R"({"/o": {"body": "never"}})");
  NtlmProxy proxy(NtlmProxy::Mode::Refuse);
  Request r = get(origin.url("/o"));
  r.proxy = proxy.url();
  r.tunnel = true;
  r.proxyUserPwd = ":";
  r.proxyNtlm = true;
  Reply refused = perform(r);
  EXPECT_EQ(refused.rc, CURLE_RECV_ERROR);
  auto reqs = proxy.requests();
  // The number of attempts is left open, but with none recorded the loop below would pass without
  // checking anything.
  ASSERT_FALSE(reqs.empty());
  for (const auto& q : reqs) EXPECT_EQ(q.status, 407);
  EXPECT_TRUE(origin.requests().empty());
}

// Test programs may run under another user, so the files, private keys included, must be readable
// by everyone.
TEST(PeersPki, FilesAreReadableByOthers) {
  const Pki& pki = Pki::get();
  for (const std::string& f :
       {pki.rootCa(), pki.rootCaDer(), pki.chain(), pki.fullChain("server"), pki.key("server"),
        pki.rootCrlDer(), pki.rootCrlPem(), pki.intermediateCrlDer(), pki.intermediateCrlPem(), pki.crlChain(),
        pki.clientCert(), pki.clientKey(), pki.clientKeyEncrypted(), pki.clientKeyPassFile()}) {
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    // The mask drops the file type bits and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << f;
  }
  // The order matters for an exact match: root list first, then the intermediate's, with nothing
  // in between.
  EXPECT_EQ(readFile(pki.crlChain()), readFile(pki.rootCrlPem()) + readFile(pki.intermediateCrlPem()));
}

TEST(PeersUnprivileged, RunnerDropsRoot) {
  std::string out;
  ASSERT_EQ(runCommand({unprivilegedRunner(), "id", "-u"}, &out), 0) << out;
  // Started as root, the runner must switch to uid 65534. Without root it cannot change user, so
  // the current one is expected.
  const unsigned expected = runningAsRoot() ? 65534u : static_cast<unsigned>(geteuid());
  EXPECT_EQ(out, std::to_string(expected) + "\n");

  TempDir dir;
  struct stat st;
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  // Others may enter and list the directory, so a failed read below is due to the mode of the file
  // and not to its parent.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  writeFile(dir.file("private"), "x");
  chmod(dir.file("private").c_str(), 0600);
  int rc = runCommand({unprivilegedRunner(), "/bin/cat", dir.file("private")}, &out);
  // As root the file belongs to root and the runner is someone else, so 0600 keeps it out.
  // Otherwise owner and reader are the same user and the read must work.
  if (runningAsRoot())
    EXPECT_NE(rc, 0) << "nobody read a 0600 file of root";
  else
    EXPECT_EQ(rc, 0);
}
