// Commands 1 to 3 and 5 to 8 and 10 against the python test server, nginx
// and the TLS server: answer members, result codes, notifications.
#include "service_harness.h"

#include <peers.h>

#include <fstream>
#include <sstream>

using namespace svc_test;
using yom_test::jsonQuote;

namespace {

// The type is a plain number in the request. The tests below show 0 arriving at the server as POST
// and 3 as GET.
Json::Value ReqParam(const std::string& url, int type)
{
    Json::Value req(Json::objectValue);
    req["url"] = url;
    req["type"] = type;
    return req;
}

// Leaves "config_param" out altogether when no config is given, so these requests also cover the
// defaults used without it.
Json::Value SynRequest(uint32_t sno, const Json::Value& reqParam, const Json::Value& config = Json::Value())
{
    Json::Value param(Json::objectValue);
    param["req_param"] = reqParam;
    if (!config.isNull()) {
        param["config_param"] = config;
    }
    return Request(7, sno, param);
}

Json::Value Header(const std::string& name, const std::string& value)
{
    Json::Value h(Json::objectValue);
    h["name"] = name;
    h["value"] = value;
    return h;
}

// Paths such as "/post" and "/x" have no entry of their own and rely on the "*" route.
const char* kRoutes = R"({
  "/hello": {"status": 200, "body": "hello body", "headers": [["X-Test", "one"], ["X-Second", "two"]]},
  "/empty": {"status": 204},
  "/slow": {"status": 200, "body": "late", "delay_ms": 300},
  "*": {"status": 201, "body": "echo"}
})";

}  // namespace

class JsonServiceCommands : public ServiceTest {};

TEST_F(JsonServiceCommands, SynchronousRequestAnswerMembers)
{
    yom_test::PyHttpServer server(kRoutes);
    InitEngine();
    Json::Value req = ReqParam(server.url("/hello"), 3);
    req["header"].append(Header("X-Mine", "m1"));
    // Takes the asynchronous road, so this answer is made by the service thread; most other
    // synchronous requests here go through HttpTransCallCmd.
    Import(SynRequest(10, req));
    Json::Value answer;
    ASSERT_TRUE(out.Answer(10, &answer));
    EXPECT_EQ(answer["description"].asString(), "yom_http_syn_send");
    EXPECT_EQ(answer["rsp"].asInt(), 1376263);
    EXPECT_EQ(answer["result"].asInt(), 0);
    const Json::Value& p = answer["param"];
    EXPECT_EQ(p["resp_code"].asInt(), 200);
    EXPECT_EQ(p["recv_body"].asString(), "hello body");
    // Compared with the array's own size and not with a fixed number, because the server may send
    // headers beyond the two of the route.
    EXPECT_EQ(p["out_header_num"].asUInt(), p["out_header"].size());
    // Searches by name, as the place of a header in the array is not part of what is tested.
    bool sawTest = false;
    for (const Json::Value& h : p["out_header"]) {
        if (h["header_name"].asString() == "X-Test") {
            sawTest = h["header_value"].asString() == "one";
        }
    }
    EXPECT_TRUE(sawTest) << Write(p);
    EXPECT_TRUE(p.isMember("out_real_auth_name"));
    auto reqs = server.requests();
    // Has to be an ASSERT: the lines after it index the first request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].header("X-Mine"), "m1");
    // The request did not set this header, so a value here shows that one is added on the way out.
    EXPECT_FALSE(reqs[0].header("X-Request-ID").empty());
}

TEST_F(JsonServiceCommands, SynchronousBodiesAndParameterResults)
{
    yom_test::PyHttpServer server(kRoutes);
    yom_test::TempDir dir;
    yom_test::writeFile(dir.file("body.bin"), "file content");
    yom_test::writeFile(dir.file("empty.bin"), "");
    InitEngine();

    // Body as text, then a file that replaces it.
    Json::Value post = ReqParam(server.url("/post"), 0);
    post["body"] = "text body";
    Json::Value answer = Call(SynRequest(1, post));
    EXPECT_EQ(answer["result"].asInt(), 0);
    // "body" is still set from the first request. The server must see "file content", which shows
    // that the file wins over the text.
    post["file_path"] = dir.file("body.bin");
    answer = Call(SynRequest(2, post));
    EXPECT_EQ(answer["result"].asInt(), 0);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, "text body");
    EXPECT_EQ(reqs[1].body, "file content");

    // One row for each refused request. The name goes into the trace, so a failure tells which row
    // it belongs to.
    struct Case {
        const char* name;
        Json::Value request;
        int result;
    };
    std::vector<Case> cases;
    Json::Value r = ReqParam(server.url("/x"), 3);
    // A number, but not a whole one; it must be refused and not cut down to 3, which would be a
    // valid type.
    r["type"] = 3.5;
    cases.push_back({"type 3.5", SynRequest(3, r), 3});
    cases.push_back({"url of 2048 characters", SynRequest(4, ReqParam("http://127.0.0.1/" + std::string(2031, 'a'), 3)), 3});
    r = ReqParam(server.url("/x"), 0);
    r["body"] = "b";
    // The text body "b" is set as well, so this row and the next show that a bad file is an error
    // and does not fall back to the text.
    r["file_path"] = dir.file("empty.bin");
    cases.push_back({"empty body file", SynRequest(5, r), 3});
    r["file_path"] = dir.file("missing.bin");
    cases.push_back({"missing body file", SynRequest(6, r), 3});
    r = ReqParam(server.url("/x"), 3);
    // Written out as it stands, the value would end its line and start a second header,
    // "Injected".
    r["header"].append(Header("X-Bad", "a\r\nInjected: 1"));
    cases.push_back({"line break in a header value", SynRequest(7, r), 3});
    r = ReqParam(server.url("/x"), 3);
    r["header"].append(Header(std::string(64, 'h'), "v"));
    cases.push_back({"header name of 64", SynRequest(8, r), 3});
    // The two rows differ in depth: here "param" is an empty object, in the next one "param"
    // itself is absent.
    cases.push_back({"no req_param", Request(7, 9, Json::Value(Json::objectValue)), 3});
    cases.push_back({"no param", Request(7, 10), 3});
    r = ReqParam(server.url("/x"), 3);
    r["url"] = 5;
    cases.push_back({"url a number", SynRequest(11, r), 3});
    r = ReqParam(server.url("/x"), 3);
    Json::Value config(Json::objectValue);
    config["proxy_param"]["ip"] = std::string(300, 'p');
    cases.push_back({"proxy address over 255", SynRequest(12, r, config), 3});
    r = ReqParam(server.url("/x"), 3);
    // The only row that expects 1 and not 3: a number stands where an object with a name and a
    // value belongs.
    r["header"].append(Json::Value(5));
    cases.push_back({"header entry not an object", SynRequest(13, r), 1});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value a = Call(c.request);
        EXPECT_EQ(a["result"].asInt(), c.result) << Write(a);
        if (c.result == 3) {
            EXPECT_EQ(a["rsp"].asInt(), 1376263);
        }
    }
    // The two are the POST requests from the start of the test. A higher count would mean that one
    // of the rows was sent.
    EXPECT_EQ(server.requests().size(), 2u) << "refused requests never reach the wire";
}

TEST_F(JsonServiceCommands, HttpsWithoutTlsParamIsVerified)
{
    yom_test::PyHttpsServer server(kRoutes);
    InitEngine();
    Json::Value answer = Call(SynRequest(1, ReqParam(server.url("/hello"), 3)));
    // Checks only that the result is not zero, since the exact code is not what matters here. The
    // same address succeeds below once the CA is given, so the failure comes from the missing
    // trust and not from the server.
    EXPECT_NE(answer["result"].asInt(), 0) << "the test CA is not in the system store";
    Json::Value config(Json::objectValue);
    // Only the root CA is filled in. The client certificate and key stay empty, so the server is
    // verified but no client certificate is offered.
    config["tls_param"]["ca_cert_path"] = yom_test::Pki::get().rootCa();
    config["tls_param"]["client_cert_path"] = "";
    config["tls_param"]["client_key_path"] = "";
    config["tls_param"]["tls_mode"] = 1;
    config["tls_param"]["vertfy_server_mode"] = 1;
    answer = Call(SynRequest(2, ReqParam(server.url("/hello"), 3), config));
    EXPECT_EQ(answer["result"].asInt(), 0) << Write(answer);
    EXPECT_EQ(answer["param"]["resp_code"].asInt(), 200);
}

TEST_F(JsonServiceCommands, AsynchronousRequestAndItsNotification)
{
    yom_test::PyHttpServer server(kRoutes);
    InitEngine();
    Json::Value req = ReqParam(server.url("/hello"), 3);
    Json::Value param(Json::objectValue);
    param["req_param"] = req;
    Import(Request(3, 20, param));
    Json::Value answer;
    ASSERT_TRUE(out.Answer(20, &answer));
    EXPECT_EQ(answer["description"].asString(), "yom_http_asyn_send");
    EXPECT_EQ(answer["rsp"].asInt(), 1376259);
    EXPECT_EQ(answer["result"].asInt(), 0);
    // The handle is the link between the answer and the later notification, which carries no
    // "sno". The outbox keeps texts that do not match, so the test would also hold if the
    // notification were exported first.
    const uint32_t handle = answer["handle"].asUInt();
    EXPECT_NE(handle, 0xFFFFFFFFu);
    Json::Value note;
    ASSERT_TRUE(out.Wait(IsNotify("HTTP_TRANS_RESPONSE_NOTIFY", handle), &note));
    EXPECT_EQ(note["notify"].asInt(), 1376289);
    EXPECT_EQ(note["param"]["ret"].asInt(), 0);
    // A reference into note. The second Wait below overwrites note, so nothing may read body after
    // that.
    const Json::Value& body = note["param"]["rsp_body"];
    EXPECT_EQ(body["rsp_code"].asUInt(), 200u);
    EXPECT_EQ(body["rsp_msg"].asString(), "hello body");
    ASSERT_TRUE(body["header"].isArray());
    EXPECT_EQ(body["header"][0]["name"].asString().empty(), false);

    // Empty body and no headers beyond the server's own: no "rsp_msg".
    param["req_param"]["url"] = server.url("/empty");
    Import(Request(3, 21, param));
    ASSERT_TRUE(out.Answer(21, &answer));
    ASSERT_TRUE(out.Wait(IsNotify("HTTP_TRANS_RESPONSE_NOTIFY", answer["handle"].asUInt()), &note));
    EXPECT_EQ(note["param"]["rsp_body"]["rsp_code"].asUInt(), 204u);
    EXPECT_FALSE(note["param"]["rsp_body"].isMember("rsp_msg"));
}

TEST_F(JsonServiceCommands, AsynchronousFailureAnswersTheInvalidHandle)
{
    InitEngine();
    Json::Value param(Json::objectValue);
    param["req_param"] = ReqParam("http://127.0.0.1:1/", 9);  // no such method
    Json::Value answer = Call(Request(3, 1, param));
    EXPECT_NE(answer["result"].asInt(), 0);
    // The failed answer still has a "handle" member at its top level, set to 0xFFFFFFFF, so a
    // caller can tell it from a real handle without looking at "result".
    EXPECT_EQ(answer["handle"].asUInt(), 0xFFFFFFFFu);
    // A string in place of a number gives result 3, where the unknown number 9 above is only known
    // to give some error.
    param["req_param"]["type"] = "3";
    answer = Call(Request(3, 2, param));
    EXPECT_EQ(answer["result"].asInt(), 3);
    EXPECT_EQ(answer["handle"].asUInt(), 0xFFFFFFFFu);
}

// Notifications go to the service that command 1 registered; after command
// 2 they stop, while the request still runs and its handle is released.
TEST_F(JsonServiceCommands, NotificationsOnlyWhileRegistered)
{
    yom_test::PyHttpServer server(kRoutes);
    InitEngine();
    Json::Value again = Call(Request(1, 2));  // second engine reference
    EXPECT_EQ(again["result"].asInt(), 0);
    // Gives back one of the two references, 1 + 1 - 1 = 1. The engine stays up, so the request
    // below can still run, but the service is no longer registered for notifications.
    Json::Value uninit = Call(Request(2, 3));
    EXPECT_EQ(uninit["result"].asInt(), 0);
    EXPECT_EQ(uninit["description"].asString(), "yom_http_uninit");
    Json::Value param(Json::objectValue);
    param["req_param"] = ReqParam(server.url("/hello"), 3);
    Import(Request(3, 4, param));
    Json::Value answer;
    ASSERT_TRUE(out.Answer(4, &answer));
    ASSERT_EQ(answer["result"].asInt(), 0);
    // With notifications off, the server's own record is the only sign that the request ran. Waits
    // at most 400 x 10 ms, about 4 seconds.
    for (int i = 0; i < 400 && server.requests().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server.requests().size(), 1u);
    // Gives an unwanted notification half a second to show up. Without the wait above, an empty
    // outbox could simply mean that the request had not run yet.
    out.Drain(500);
    for (const Json::Value& v : out.seen()) {
        EXPECT_FALSE(v.isMember("notify")) << Write(v);
    }
    // Registered again: notifications flow.
    InitEngine();
    Import(Request(3, 5, param));
    ASSERT_TRUE(out.Answer(5, &answer));
    Json::Value note;
    EXPECT_TRUE(out.Wait(IsNotify("HTTP_TRANS_RESPONSE_NOTIFY", answer["handle"].asUInt()), &note));
}

TEST_F(JsonServiceCommands, RemoteInformation)
{
    yom_test::Nginx nginx;
    nginx.putFile("info/file.bin", std::string(700, 'x'));
    InitEngine();
    Json::Value param(Json::objectValue);
    param["url"] = nginx.url("/info/file.bin");
    Json::Value answer = Call(Request(10, 1, param));
    EXPECT_EQ(answer["description"].asString(), "yom_http_get_remote_info");
    EXPECT_EQ(answer["result"].asInt(), 0) << Write(answer);
    EXPECT_EQ(answer["param"]["file_size"].asUInt(), 700u);
    // Looks only for the zone mark of an HTTP date, since the time itself depends on when the file
    // was made.
    EXPECT_NE(answer["param"]["modify_time"].asString().find("GMT"), std::string::npos);
    param["url"] = nginx.url("/info/missing.bin");
    answer = Call(Request(10, 2, param));
    // For a missing file the answer carries an error code, and "file_size" reads as 0.
    EXPECT_EQ(answer["result"].asInt(), 178);
    EXPECT_EQ(answer["param"]["file_size"].asUInt(), 0u);
}

TEST_F(JsonServiceCommands, LogLinesCarryNoQueryNoPasswordNoBodyPath)
{
    yom_test::PyHttpServer server(kRoutes);
    yom_test::TempDir logDir;
    // The directory name is one of the words searched for in the log at the end, so it must not be
    // a part of other log lines.
    yom_test::TempDir bodyDir("yomsecretdir");
    yom_test::writeFile(bodyDir.file("body.bin"), "b");
    InitEngine();
    Json::Value log(Json::objectValue);
    log["log_level"] = 4;
    log["file_count"] = 1;
    log["log_path"] = logDir.path();
    // Comes before the requests, because the log file read at the end has to contain their lines.
    Json::Value answer = Call(Request(6, 1, log));
    EXPECT_EQ(answer["description"].asString(), "yom_http_set_log_params");
    ASSERT_EQ(answer["result"].asInt(), 0);

    Json::Value req = ReqParam(server.url("/hello?token=querysecret"), 3);
    req["auth_info"]["username"] = "user";
    req["auth_info"]["password"] = "pwsecret";
    req["auth_info"]["mode"] = 1;
    Json::Value param(Json::objectValue);
    param["req_param"] = req;
    answer = Call(Request(3, 2, param));
    ASSERT_EQ(answer["result"].asInt(), 0);
    Json::Value note;
    // Waits for the notification before going on, since the log is later searched for the line of
    // the notify step.
    ASSERT_TRUE(out.Wait(IsNotify("HTTP_TRANS_RESPONSE_NOTIFY", answer["handle"].asUInt()), &note));
    answer = Call(SynRequest(3, ReqParam(server.url("/hello?token=querysecret"), 3)));
    EXPECT_EQ(answer["result"].asInt(), 0);
    Json::Value bad = ReqParam(server.url("/x"), 0);
    // The file does not exist, which forces the error line about loading a body. That line is the
    // one that could give away the directory.
    bad["file_path"] = bodyDir.file("nothere.bin");
    param["req_param"] = bad;
    answer = Call(Request(3, 4, param));
    EXPECT_EQ(answer["result"].asInt(), 3);

    const std::string text = yom_test::readFile(logDir.file("support.txt"));
    // An empty log would pass the search for secrets without proving a thing. This check and the
    // three searches after it show that the summary, notify and file error lines were really
    // written.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find("[reqid:"), std::string::npos) << "the summary line is written";
    EXPECT_NE(text.find("[asyn:httpRspNotify]"), std::string::npos);
    EXPECT_NE(text.find("bodyLoadFromFile err file"), std::string::npos);
    for (const char* secret : {"querysecret", "pwsecret", "yomsecretdir"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST_F(JsonServiceCommands, ForcedUninitClosesTheRequestCalls)
{
    yom_test::PyHttpServer server(kRoutes);
    InitEngine();
    Json::Value answer = Call(Request(8, 1));
    EXPECT_EQ(answer["description"].asString(), "yom_http_forced_uninit");
    EXPECT_EQ(answer["result"].asInt(), 0);
    answer = Call(SynRequest(2, ReqParam(server.url("/hello"), 3)));
    // The same kind of request that succeeds in the tests above now answers 1, and the server's
    // empty record shows that it was refused before sending.
    EXPECT_EQ(answer["result"].asInt(), 1);
    EXPECT_TRUE(server.requests().empty());
}

// Uses TEST and not the fixture, so neither the service thread nor the engine was started.
// HttpTransCallCmd still answers, and taking down an engine that is not there counts as success.
TEST(JsonServiceEngine, UninitCommandsAnswerZeroWithoutEngine)
{
    Json::Value answer = Call(Request(2, 1));
    EXPECT_EQ(answer["result"].asInt(), 0);
    EXPECT_EQ(answer["rsp"].asUInt(), 2u);
    answer = Call(Request(8, 2));
    EXPECT_EQ(answer["result"].asInt(), 0);
    HttpTransServiceShutDown();
}
