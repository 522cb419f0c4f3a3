// The WebSocket test server proven with python3-websockets' client
// (wsclient.py beside this file) and a hand-written upgrade request.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "ws_peers.h"

using namespace yom_test;

namespace {

// Each test starts a WsServer with a JSON script, runs the Python client against it as a separate
// process and compares two records: what the client logged and what the server logged. runClient
// joins URL, steps and options into one command and returns the parsed log as a ClientRun, which
// the tests query by event type. The server's log can trail behind the client's exit, so tests
// wait through waitFor before they read records written late in a connection. The parameterised
// tests run once per engine; those after them look at single frames, TLS failures and the server's
// stand-alone echo mode.
std::string sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string hex;
  // Two hex digits and the terminating NUL fill the three bytes. The zero padding in %02x matters:
  // byte 0x0a must give "0a", so that 32 digest bytes become 64 characters and match the client's
  // own hex digest.
  char buf[3];
  for (unsigned char c : md) {
    snprintf(buf, sizeof buf, "%02x", c);
    hex += buf;
  }
  return hex;
}

// What the client saw, in order.
struct ClientRun {
  // Stays -1 until runClient stores the result of runCommand.
  int rc = -1;
  std::string output;
  // Kept in log order, so index 0 of a filtered list is the earliest event of its type and back()
  // the latest.
  std::vector<WsEvent> events;

  // Copies the matches, so the result does not depend on the run staying alive. No match gives an
  // empty vector, which is why callers assert the size or has() before indexing, or use at(0),
  // which throws.
  std::vector<WsEvent> all(const std::string& type) const {
    std::vector<WsEvent> out;
    for (auto& e : events)
      if (e.type == type) out.push_back(e);
    return out;
  }
  bool has(const std::string& type) const { return !all(type).empty(); }
  // Payloads in order of arrival, so one comparison against a literal vector checks count, order
  // and content together.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (auto& e : all("recv")) out.push_back(e.text("payload"));
    return out;
  }
  // Text for failed assertions: the process output shows a Python error, and the event count tells
  // a client that logged nothing from one that logged something unexpected.
  std::string describe() const { return output + "\n" + std::to_string(events.size()) + " client events"; }
};

// Blocks for the whole client session. The log lies in a temporary directory local to this call,
// so it is parsed into the result before the function returns.
ClientRun runClient(const std::string& url, const std::string& steps, std::vector<std::string> extra = {}) {
  TempDir dir("yomwsclient");
  // The -B switch keeps Python from writing bytecode files beside the script. The test CA is
  // passed on each run, also for plain ws URLs.
  std::vector<std::string> argv = {YOM_PYTHON, "-B", YOM_WS_CLIENT, "--url", url, "--log", dir.file("client.log"),
                                   "--ca", Pki::get().rootCa(), "--steps", steps};
  // Options of a single test, such as --raw-upgrade or --open-timeout, go behind the fixed ones.
  argv.insert(argv.end(), extra.begin(), extra.end());
  ClientRun run;
  run.rc = runCommand(argv, &run.output);
  run.events = parseWsEvents(readFile(dir.file("client.log")));
  return run;
}

// Takes the last "closed" event. The word "none" stands for a missing one, so a comparison with
// "1000" fails with readable text, where back() on an empty vector would be undefined behaviour.
std::string closedCode(const ClientRun& run) {
  auto closed = run.all("closed");
  return closed.empty() ? "none" : std::to_string(closed.back().number("code"));
}

// A condition for waitFor. It tests for at least n ended connections, so one more than expected
// does not turn the wait into a timeout.
bool endedAll(const WsServer& s, size_t n) { return s.ends().size() >= n; }

// ---------------------------------------------------------------- both engines

class WsPeerEngine : public ::testing::TestWithParam<const char*> {
 protected:
  // GetParam is valid only while a parameterised test runs, so the options are built inside each
  // test body.
  WsServerOptions options() const {
    WsServerOptions o;
    o.engine = GetParam();
    return o;
  }
};

// The parameter becomes the end of the test name, as in
// Engines/WsPeerEngine.EchoesTextAndBinaryInOrder/raw. A further engine name must be unique and
// made of letters, digits or underscores, or gtest rejects it.
INSTANTIATE_TEST_SUITE_P(Engines, WsPeerEngine, ::testing::Values("raw", "websockets"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(WsPeerEngine, HandshakeRequestIsRecordedWhole) {
  WsServer server("{}", options());
  // An empty step list still opens and closes a connection, which is enough to have the upgrade
  // request recorded.
  ClientRun run = runClient(server.url("/ws/path?q=1"), "[]",
                            {"--header", "X-Auth-Token: tok123", "--subprotocol", "yom_service_protocol"});
  ASSERT_TRUE(run.has("open")) << run.describe();
  EXPECT_EQ(run.all("open")[0].text("subprotocol"), "yom_service_protocol");

  auto hs = server.handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].conn, 1);
  EXPECT_EQ(hs[0].method, "GET");
  EXPECT_EQ(hs[0].target, "/ws/path?q=1");
  EXPECT_EQ(hs[0].version, "HTTP/1.1");
  EXPECT_EQ(hs[0].status, 101);
  // rfind with start position 0 can match only at index 0, so this is a prefix test on the
  // recorded request.
  EXPECT_EQ(hs[0].head.rfind("GET /ws/path?q=1 HTTP/1.1\r\n", 0), 0u) << hs[0].head;
  // The recorded head includes the blank line that ends the request, hence two line ends in a row.
  EXPECT_EQ(hs[0].head.substr(hs[0].head.size() - 4), "\r\n\r\n");
  // The line ends on both sides make this match a whole header line, not a part of a longer name
  // or value.
  EXPECT_NE(hs[0].head.find("\r\nX-Auth-Token: tok123\r\n"), std::string::npos) << hs[0].head;
  // Asked for in lower case although it was sent as X-Auth-Token: the lookup ignores case, as HTTP
  // header names require.
  EXPECT_EQ(hs[0].header("x-auth-token"), "tok123");
  EXPECT_EQ(hs[0].header("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(hs[0].header("Sec-WebSocket-Protocol"), "yom_service_protocol");
  EXPECT_EQ(hs[0].headerCount("Sec-WebSocket-Key"), 1u);
  EXPECT_EQ(hs[0].header("Host"), "localhost:" + std::to_string(server.port()));
}

TEST_P(WsPeerEngine, EchoesTextAndBinaryInOrder) {
  WsServer server("{}", options());
  // The base64 text stands for the bytes 00 01 02 ff: a NUL and a byte that is not valid UTF-8,
  // neither of which may be changed on the way through the echo.
  ClientRun run = runClient(server.url(), R"([{"send":"one"},{"send_b64":"AAEC/w==","binary":true},{"send":"three"},{"recv":3}])");
  auto recv = run.all("recv");
  ASSERT_EQ(recv.size(), 3u) << run.describe();
  EXPECT_EQ(recv[0].text("payload"), "one");
  EXPECT_EQ(recv[0].number("opcode"), 1);
  // The explicit length 4 is needed: built from the literal alone, the string would end at its
  // first byte, which is NUL.
  EXPECT_EQ(recv[1].text("payload"), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(recv[1].number("opcode"), 2);
  EXPECT_EQ(recv[2].text("payload"), "three");
  EXPECT_EQ(closedCode(run), "1000");

  // The end record is written after the close exchange, so waiting for it makes sure that the
  // three messages and both close codes are in the log.
  ASSERT_TRUE(server.waitFor([](const WsServer& s) { return endedAll(s, 1); })) << server.log();
  auto msgs = server.messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].opcode, 2);
  EXPECT_EQ(msgs[1].length, 4u);
  auto ends = server.ends();
  EXPECT_EQ(ends[0].how, "client-close");
  EXPECT_EQ(ends[0].codeIn, 1000);
  EXPECT_EQ(ends[0].codeOut, 1000);
}

TEST_P(WsPeerEngine, LargeMessagesArriveByteExactBothWays) {
  // 65535 is the largest payload a 16-bit frame length can carry and 65536 the first that needs
  // the 64-bit form. The last size is 16777217, one byte over 16 MiB.
  const size_t kSizes[] = {65535, 65536, 200000, (16u << 20) + 1};
  std::string actions;
  // The comma is added before each entry but the first, giving
  // {"send_size":65535},{"send_size":65536} and so on. The trailing comma a simpler loop would
  // leave is not valid JSON.
  for (size_t n : kSizes) actions += std::string(actions.empty() ? "" : ",") + R"({"send_size":)" + std::to_string(n) + "}";
  WsServer server(R"({"echo":true,"actions":[)" + actions + "]}", options());
  // The client takes the server's four messages first and sends its own afterwards, so index 4 is
  // certain to be the echo.
  ClientRun run = runClient(server.url(), R"([{"recv":4},{"send_size":200000,"pattern":"xyz"},{"recv":1}])");
  auto recv = run.all("recv");
  ASSERT_EQ(recv.size(), 5u) << run.describe();
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<size_t>(recv[i].number("len")), kSizes[i]);
    // The digest covers each size in full; the payload itself is compared only for the first
    // message and the echo.
    EXPECT_EQ(recv[i].text("sha256"), sha256Hex(wsPattern(kSizes[i]))) << kSizes[i];
  }
  EXPECT_EQ(recv[0].text("payload"), wsPattern(65535));
  const std::string sent = wsPattern(200000, "xyz");
  EXPECT_EQ(recv[4].text("payload"), sent);

  ASSERT_TRUE(server.waitFor([](const WsServer& s) { return !s.messages().empty(); })) << server.log();
  auto msgs = server.messages();
  EXPECT_EQ(msgs[0].length, 200000u);
  EXPECT_EQ(msgs[0].payload, sent);
  EXPECT_EQ(msgs[0].sha256, sha256Hex(sent));
}

TEST_P(WsPeerEngine, ServerCloseCodeReachesTheClient) {
  struct Case {
    // Pasted in right behind "close": in the script, so the first case can add a second member and
    // becomes {"close":4001,"reason":"going away now"}.
    const char* close;  // the action's code and reason
    // 1005 is reserved by the WebSocket protocol and does not travel in a frame; each side reports
    // it when a close arrives without a code.
    int code;           // what both sides see (1005: the close carried no code)
    const char* reason;
  } const cases[] = {{R"(4001,"reason":"going away now")", 4001, "going away now"}, {"null", 1005, ""}};
  for (const Case& c : cases) {
    WsServer server(std::string(R"({"actions":[{"send":"bye soon"},{"close":)") + c.close + "}]}", options());
    // Receiving before wait_closed shows that a message sent just ahead of the close is still
    // delivered.
    ClientRun run = runClient(server.url(), R"([{"recv":1},{"wait_closed":true}])");
    EXPECT_EQ(run.received(), std::vector<std::string>{"bye soon"}) << run.describe();
    auto closed = run.all("closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].number("code"), c.code);
    EXPECT_EQ(closed[0].text("reason"), c.reason);

    ASSERT_TRUE(server.waitFor([](const WsServer& s) { return endedAll(s, 1); })) << server.log();
    auto ends = server.ends();
    EXPECT_EQ(ends[0].how, "server-close");
    EXPECT_EQ(ends[0].codeOut, c.code);
    // The client answers with the code it was given, so incoming and outgoing codes agree: 4001
    // both ways, or 1005 both ways for the empty close.
    EXPECT_EQ(ends[0].codeIn, c.code);
  }
}

TEST_P(WsPeerEngine, BadActionIsLoggedAndTheNextOneRuns) {
  // The first action has an unknown name and the second a size that is not a number. Each must add
  // one error event without ending the connection, or "still here" would not arrive.
  WsServer server(R"({"actions":[{"bogus":1},{"send_size":"many"},{"send":"still here"}]})", options());
  ClientRun run = runClient(server.url(), R"([{"recv":1}])");
  EXPECT_EQ(run.received(), std::vector<std::string>{"still here"}) << run.describe();
  int errors = 0;
  // The comparison counts as 0 or 1, so the sum is the number of error events.
  for (auto& e : server.events()) errors += e.type == "error";
  EXPECT_EQ(errors, 2) << server.log();
}

TEST_P(WsPeerEngine, UpgradeRefusedWithStatus) {
  for (int status : {401, 403, 429}) {
    WsServer server(R"({"status":)" + std::to_string(status) + R"(,"headers":[["Retry-After","3"]],"body":"no"})",
                    options());
    // The step list holds a send that must not take place: after a refusal there is no connection,
    // and the empty message list below confirms it.
    ClientRun run = runClient(server.url("/refuse"), R"([{"send":"never sent"}])");
    auto refused = run.all("refused");
    ASSERT_EQ(refused.size(), 1u) << status << run.describe();
    EXPECT_EQ(refused[0].number("status"), status);
    bool retryAfter = false;
    // Name and value must match within the same header, so the loop tests both on each pair and
    // keeps an earlier hit.
    for (auto& h : refused[0].headers) retryAfter = retryAfter || (h.first == "Retry-After" && h.second == "3");
    EXPECT_TRUE(retryAfter);
    EXPECT_FALSE(run.has("open"));
    auto hs = server.handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].status, status);
    ASSERT_TRUE(server.waitFor([](const WsServer& s) { return endedAll(s, 1); })) << server.log();
    EXPECT_EQ(server.ends()[0].how, "refused");
    EXPECT_TRUE(server.messages().empty());
  }
}

TEST_P(WsPeerEngine, RedirectAnswerCarriesLocation) {
  for (int status : {301, 302}) {
    WsServer server(R"({"status":)" + std::to_string(status) + R"(,"location":"wss://localhost:1/elsewhere"})",
                    options());
    // With --raw-upgrade the client logs the answer itself, status and head, so the Location line
    // can be checked literally. The target on port 1 does not have to exist.
    ClientRun run = runClient(server.url("/moved"), "[]", {"--raw-upgrade"});
    auto answer = run.all("answer");
    ASSERT_EQ(answer.size(), 1u) << run.describe();
    EXPECT_EQ(answer[0].number("status"), status);
    const std::string head = answer[0].text("head");
    EXPECT_NE(head.find("\r\nLocation: wss://localhost:1/elsewhere\r\n"), std::string::npos) << head;
    EXPECT_EQ(server.handshakes().size(), 1u);
  }
}

TEST_P(WsPeerEngine, HeartbeatTextsAnsweredNotEchoedUntilSwitchedOff) {
  // The switch-off waits for two heartbeats, so the first two are answered and the third is not.
  // It is still recorded, which is why three heartbeats are expected below.
  WsServer server(R"({"actions":[{"wait_heartbeats":2},{"set":{"heartbeat_reply":false}}]})", options());
  // The 200 ms pause lets the server carry out the "set" action before the third heartbeat.
  // Without it that PING could still be answered, and the last recv would take a PONG instead of
  // "after".
  ClientRun run = runClient(server.url(), R"([
      {"send":"{\"action\":\"PING\"}"},{"recv":1},
      {"send":"{\"action\":\"HeartBeat\",\"sequence\":\"a1B2\"}"},{"recv":1},
      {"sleep_ms":200},
      {"send":"{\"action\":\"PING\"}"},{"send":"after"},{"recv":1}])");
  EXPECT_EQ(run.received(),
            (std::vector<std::string>{R"({"action":"PONG"})", R"({"action":"HeartBeatAck","sequence":"a1B2"})",
                                      "after"}))
      << run.describe();
  ASSERT_TRUE(server.waitFor([](const WsServer& s) { return endedAll(s, 1); })) << server.log();
  EXPECT_EQ(server.heartbeats().size(), 3u);
  ASSERT_EQ(server.messages().size(), 1u);
  EXPECT_EQ(server.messages()[0].payload, "after");
}

TEST_P(WsPeerEngine, SilentServerSendsNothingBack) {
  WsServer server(R"({"silent":true})", options());
  // Waits one second for an answer that must not come: neither the echo of the text nor the PONG.
  // The timeout is the expected result here.
  ClientRun run = runClient(server.url(), R"([{"send":"hello?"},{"send":"{\"action\":\"PING\"}"},{"recv":1,"timeout_ms":1000}])");
  EXPECT_TRUE(run.has("recv_timeout")) << run.describe();
  EXPECT_FALSE(run.has("recv"));
  // The heartbeat was sent last, so once it is recorded the text before it is recorded as well.
  ASSERT_TRUE(server.waitFor([](const WsServer& s) { return s.heartbeats().size() == 1; })) << server.log();
  EXPECT_EQ(server.messages().size(), 1u);
}

TEST_P(WsPeerEngine, DroppedConnectionHasNoCloseFrame) {
  // The 100 ms between send and drop give the message time to reach the client before the
  // connection breaks.
  WsServer server(R"({"actions":[{"send":"last"},{"sleep_ms":100},{"drop":true}]})", options());
  ClientRun run = runClient(server.url(), R"([{"recv":1},{"wait_closed":true}])");
  EXPECT_EQ(run.received(), std::vector<std::string>{"last"}) << run.describe();
  // 1006 is not sent by a peer; a client reports it itself when the connection ends without a
  // close frame. On the server's side, -1 marks that no code went out.
  EXPECT_EQ(closedCode(run), "1006");
  ASSERT_TRUE(server.waitFor([](const WsServer& s) { return endedAll(s, 1); })) << server.log();
  EXPECT_EQ(server.ends()[0].how, "drop");
  EXPECT_EQ(server.ends()[0].codeOut, -1);
}

TEST_P(WsPeerEngine, HandshakeDelayedOrNeverAnswered) {
  // A script given as a list serves connections in order: the first is left without an answer, the
  // second is answered after 300 ms.
  WsServer server(R"([{"no_answer":true},{"delay_ms":300,"actions":[{"send":"late hello"}]}])", options());
  // The client's own limit of three seconds ends this run, since the server will not.
  ClientRun never = runClient(server.url("/never"), "[]", {"--open-timeout", "3"});
  ASSERT_TRUE(never.has("error")) << never.describe();
  EXPECT_FALSE(never.has("open"));
  ASSERT_TRUE(server.waitFor([](const WsServer& s) { return endedAll(s, 1); })) << server.log();
  EXPECT_EQ(server.ends()[0].how, "no-answer");

  ClientRun late = runClient(server.url("/late"), R"([{"recv":1}])");
  EXPECT_EQ(late.received(), std::vector<std::string>{"late hello"}) << late.describe();
  auto hs = server.handshakes();
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0].target, "/never");
  EXPECT_EQ(hs[1].target, "/late");
  if (std::string(GetParam()) == "raw") {
    // The first frame after the 101 went out no earlier than the delay.
    long long asked = -1;
    for (auto& e : server.events())
      if (e.type == "handshake" && e.conn == 2) asked = e.ms;
    // Connections are numbered from 1, so 2 is the delayed one. The bound of 250 leaves 50 ms of
    // slack below the scripted 300 for timer and clock rounding.
    auto sent = server.sentFrames(2);
    ASSERT_FALSE(sent.empty());
    EXPECT_GE(sent[0].ms - asked, 250);
  }
}

TEST_P(WsPeerEngine, ScriptListAndPathsPickTheAnswer) {
  // Three kinds of key: an exact path with a list of answers used one after another, a prefix
  // ending in a star, and a lone star for whatever else is asked.
  WsServer server(R"({"paths":{"/first":[{"status":401},{}],"/forbidden*":{"status":403},"*":{"actions":[{"send":"star"}]}}})",
                  options());
  EXPECT_EQ(runClient(server.url("/first"), "[]").all("refused").at(0).number("status"), 401);
  EXPECT_TRUE(runClient(server.url("/first"), "[]").has("open"));
  EXPECT_TRUE(runClient(server.url("/first"), "[]").has("open"));  // the last entry repeats
  EXPECT_EQ(runClient(server.url("/forbidden/x"), "[]").all("refused").at(0).number("status"), 403);
  EXPECT_EQ(runClient(server.url("/other"), R"([{"recv":1}])").received(), std::vector<std::string>{"star"});
  // A changed script starts the counters again.
  server.setScript(R"({"paths":{"/first":[{"status":429},{}]}})");
  // With the old counter kept, this fourth request for /first would get the last entry and open; a
  // 429 shows that counting began again.
  EXPECT_EQ(runClient(server.url("/first"), "[]").all("refused").at(0).number("status"), 429);
  // Three requests for /first, one each for /forbidden/x and /other, and one after the change make
  // six, so setScript leaves this count alone.
  EXPECT_EQ(server.accepted(), 6);
}

// ---------------------------------------------------------------- raw engine: frames

TEST(WsPeerRaw, SendsFragmentsWithAnEmptyFinalFragment) {
  WsServer server(R"({"actions":[{"fragments":["abc",""]},{"send":"xyz"},{"send_size":10,"fragment_size":4}]})");
  ClientRun run = runClient(server.url(), R"([{"recv":3}])");
  EXPECT_EQ(run.received(), (std::vector<std::string>{"abc", "xyz", wsPattern(10)})) << run.describe();

  struct Want {
    int opcode;
    bool fin;
    // A message's first frame carries opcode 1 and its continuations 0, with fin set on the last.
    // Ten bytes cut at four give "0123", "4567" and "89"; the empty last fragment must still go
    // out, as it carries the fin bit.
    std::string payload;
  } const want[] = {{1, false, "abc"}, {0, true, ""},    {1, true, "xyz"},
                    {1, false, "0123"}, {0, false, "4567"}, {0, true, "89"}};
  auto sent = server.sentFrames();
  // At least six, because a close frame may follow the data frames in the record.
  ASSERT_GE(sent.size(), 6u) << server.log();
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(sent[i].opcode, want[i].opcode) << i;
    EXPECT_EQ(sent[i].fin, want[i].fin) << i;
    EXPECT_EQ(sent[i].payload, want[i].payload) << i;
    // WebSocket masks frames from client to server only, so a masked one here would break the
    // protocol.
    EXPECT_FALSE(sent[i].masked);
  }
}

TEST(WsPeerRaw, RecordsClientFramesOneByOne) {
  WsServer server("{}");
  // The ping follows the received echo, which fixes the order of the frames checked below.
  ClientRun run = runClient(server.url(), R"([{"fragments":["ab","cd"]},{"recv":1},{"ping":"p1"}])");
  EXPECT_EQ(run.received(), std::vector<std::string>{"abcd"}) << run.describe();
  EXPECT_TRUE(run.has("pong"));
  ASSERT_TRUE(server.waitFor([](const WsServer& s) { return endedAll(s, 1); })) << server.log();

  auto in = server.frames();
  ASSERT_EQ(in.size(), 5u) << server.log();  // three data frames, the ping, the close
  EXPECT_EQ(in[0].opcode, 1);
  EXPECT_FALSE(in[0].fin);
  EXPECT_EQ(in[0].payload, "ab");
  EXPECT_EQ(in[1].opcode, 0);
  EXPECT_FALSE(in[1].fin);
  EXPECT_EQ(in[2].opcode, 0);
  EXPECT_TRUE(in[2].fin);
  EXPECT_EQ(in[2].length, 0u);  // python3-websockets ends a fragmented message with an empty frame
  EXPECT_EQ(in[3].opcode, 9);
  EXPECT_EQ(in[3].payload, "p1");
  EXPECT_EQ(in[4].opcode, 8);
  EXPECT_EQ(in[4].closeCode, 1000);
  for (auto& f : in) EXPECT_TRUE(f.masked);
  auto msgs = server.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].payload, "abcd");
  // The empty closing frame counts too: "ab", "cd" and "" make three frames for one message.
  EXPECT_EQ(msgs[0].frames, 3);
}

TEST(WsPeerRaw, PingsUnansweredWhenTold) {
  // The first connection gets no pongs and the second gets the default behaviour, so the same ping
  // is tried both ways on one server.
  WsServer server(R"([{"pong":false},{}])");
  ClientRun quiet = runClient(server.url(), R"([{"ping":"anyone","timeout_ms":1000}])");
  EXPECT_TRUE(quiet.has("ping_timeout")) << quiet.describe();
  ClientRun answered = runClient(server.url(), R"([{"ping":"anyone"}])");
  EXPECT_TRUE(answered.has("pong")) << answered.describe();
}

TEST(WsPeerRaw, ClientCloseAnsweredWithItsCode) {
  WsServer server("{}");
  ClientRun run = runClient(server.url(), R"([{"close":4100,"reason":"done here"}])");
  EXPECT_EQ(closedCode(run), "4100") << run.describe();
  ASSERT_TRUE(server.waitFor([](const WsServer& s) { return endedAll(s, 1); })) << server.log();
  auto in = server.frames();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].closeCode, 4100);
  EXPECT_EQ(in[0].closeReason, "done here");
  EXPECT_EQ(server.ends()[0].how, "client-close");
  EXPECT_EQ(server.ends()[0].codeOut, 4100);
}

TEST(WsPeerRaw, ClientFramesThatBreakTheProtocolAreRecordedAndClosed) {
  struct Case {
    const char* what;
    // Raw frames: 0x81 is fin plus text and 0xc1 adds the first RSV bit, while a second byte of
    // 0x81 means masked with length 1. The zero mask leaves payloads unchanged. Explicit string
    // lengths are needed because of the NUL bytes inside.
    std::string bytes;
    const char* violation;
    // 1002 is the protocol-error code and 1007 the one for data that does not fit its type. In the
    // 1007 case 0xc3 opens a two-byte character, but 0x28 cannot continue it.
    int code;
  } const cases[] = {
      {"unmasked", std::string("\x81\x01x", 3), "unmasked client frame", 1002},
      {"rsv", std::string("\xc1\x81\0\0\0\0x", 7), "RSV bits 4 without an extension", 1002},
      {"bad utf-8", std::string("\x81\x82\0\0\0\0\xc3\x28", 8), "text message is not UTF-8", 1007},
      {"continuation", std::string("\x80\x81\0\0\0\0x", 7), "continuation without a message", 1002},
  };
  for (const Case& c : cases) {
    WsServer server("{}");
    // The frame bytes travel as base64 inside the JSON steps, since JSON text cannot carry
    // arbitrary bytes.
    ClientRun run = runClient(server.url(), R"([{"raw_b64":)" + jsonQuote(base64Encode(c.bytes)) +
                                                R"(},{"wait_closed":true}])");
    EXPECT_EQ(closedCode(run), std::to_string(c.code)) << c.what << run.describe();
    ASSERT_TRUE(server.waitFor([](const WsServer& s) { return endedAll(s, 1); })) << server.log();
    std::string violation;
    for (auto& e : server.events())
      if (e.type == "violation") violation = e.text("text");
    EXPECT_EQ(violation, c.violation) << c.what;
    EXPECT_EQ(server.ends()[0].how, "violation");
    EXPECT_TRUE(server.messages().empty()) << c.what;
  }
}

TEST(WsPeerRaw, BadAcceptKeyFailsTheClient) {
  WsServer server(R"({"accept":"bad"})");
  // A client must compare Sec-WebSocket-Accept with the value derived from its own key, so the
  // connection has to fail although the server answered the upgrade.
  ClientRun run = runClient(server.url(), "[]");
  ASSERT_TRUE(run.has("error")) << run.describe();
  EXPECT_NE(run.all("error")[0].text("text").find("Sec-WebSocket-Accept"), std::string::npos)
      << run.all("error")[0].text("text");
}

TEST(WsPeerRaw, RequestThatIsNoUpgradeGets400) {
  // A plain HTTPS GET reaches the raw server as a broken upgrade.
  WsServer server("{}");
  TempDir dir("yomwscurl");
  std::string out;
  // The body goes to a file and -w prints the status, so the captured output is exactly "400".
  // Without -f curl exits with 0 on an HTTP error, so rc tests the transfer and not the status.
  int rc = runCommand({"/usr/bin/curl", "-sS", "-o", dir.file("body"), "-w", "%{http_code}", "--cacert",
                       Pki::get().rootCa(), "https://localhost:" + std::to_string(server.port()) + "/"},
                      &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "400");
  EXPECT_EQ(readFile(dir.file("body")), "no Upgrade: websocket\n");
  ASSERT_EQ(server.handshakes().size(), 1u);
  EXPECT_EQ(server.handshakes()[0].status, 400);
}

// ---------------------------------------------------------------- TLS and modes

TEST(WsPeerTls, CertificateNotForLocalhostIsRefusedByTheClient) {
  WsServerOptions o;
  o.certName = "other";
  WsServer server("{}", o);
  ClientRun run = runClient(server.url(), "[]");
  ASSERT_TRUE(run.has("error")) << run.describe();
  EXPECT_NE(run.all("error")[0].text("text").find("CERTIFICATE_VERIFY_FAILED"), std::string::npos)
      << run.all("error")[0].text("text");
  // The client breaks off during the TLS handshake, before sending any HTTP. The server therefore
  // logs a tls_error and no upgrade request.
  ASSERT_TRUE(server.waitFor([](const WsServer& s) {
    for (auto& e : s.events())
      if (e.type == "tls_error") return true;
    return false;
  })) << server.log();
  EXPECT_TRUE(server.handshakes().empty());
}

TEST(WsPeerTls, PlainServerEchoes) {
  WsServerOptions o;
  o.tls = false;
  WsServer server("{}", o);
  EXPECT_EQ(server.url("/x").rfind("ws://127.0.0.1:", 0), 0u);
  ClientRun run = runClient(server.url("/x"), R"([{"send":"plain"},{"recv":1}])");
  EXPECT_EQ(run.received(), std::vector<std::string>{"plain"}) << run.describe();
}

TEST(WsPeerTls, EchoModeServesWithoutAScript) {
  for (const char* engine : {"raw", "websockets"}) {
    TempDir dir("yomwsecho");
    const Pki& pki = Pki::get();
    int port = 0;
    std::unique_ptr<ChildProcess> child =
        startWithPortFile({YOM_PYTHON, "-B", std::string(YOM_FIXTURES_DIR) + "/wsserver.py", "--echo", "--engine",
                           engine, "--cert", pki.fullChain("server"), "--key", pki.key("server"), "--port-file",
                           dir.file("port")},
                          dir.file("out"), dir.file("port"), "wsserver.py --echo", &port);
    ClientRun run = runClient("wss://localhost:" + std::to_string(port) + "/demo",
                              R"([{"send":"echo me"},{"send":"{\"action\":\"PING\"}"},{"recv":2}])");
    EXPECT_EQ(run.received(), (std::vector<std::string>{"echo me", R"({"action":"PONG"})"})) << engine << run.describe();
  }
}

}  // namespace
