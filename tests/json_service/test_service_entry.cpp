// Entry points, dispatch, answer framing, error answers, routing between the
// asynchronous road and HttpTransCallCmd, queue limits, concurrency and the
// service life cycle.
#include "service_harness.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

using namespace svc_test;

namespace {

// Command 5 with a handle that does not exist: a quick framed answer that
// needs no engine.
Json::Value ReleaseRequest(uint32_t sno) { return Request(5, sno, Json::Value(Json::objectValue)); }

}  // namespace

// The return value is the sleep just chosen: mode 0 gives 5, modes 1 and 3 give 200. SetRunMode is
// a second name that must behave the same, and the last call leaves the short sleep in place.
TEST(JsonServiceEntry, RunModeChoosesTheIdleSleep)
{
    EXPECT_EQ(HttpTrSetRunMode(3), 200u);
    EXPECT_EQ(SetRunMode(0), 5u);
    EXPECT_EQ(HttpTrSetRunMode(1), 200u);
    EXPECT_EQ(HttpTrSetRunMode(0), 5u);
}

// Depends on each case being its own process: a service object left by another case would take the
// text and wipe the buffer.
TEST(JsonServiceEntry, WithoutServiceObjectImportAndExportDoNothing)
{
    std::string text = Write(ReleaseRequest(1));
    std::vector<char> buf(text.begin(), text.end());
    HttpTransRecvMsgImport(buf.data(), static_cast<uint32_t>(buf.size()));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), text) << "buffer must stay as it was";
    char* msg = nullptr;
    EXPECT_FALSE(HttpTransSendMsgExport(&msg));
    EXPECT_FALSE(SendMsgExport(&msg));
    // Must accept null, as a caller may pass on a pointer that an export never filled.
    HttpTransFreeMsg(nullptr);
    // Shutdown without a thread returns at once with the join's error.
    EXPECT_NE(HttpTransServiceShutDown(), 0u);
}

TEST(JsonServiceEntry, ImportWipesTheCallersBufferAndTheThreadAnswers)
{
    ASSERT_EQ(HttpTransServiceStartup(), 0u);
    EXPECT_EQ(ServiceStartup(), 0u) << "second startup only clears the stop flag";
    std::string text = Write(ReleaseRequest(7));
    std::vector<char> buf(text.begin(), text.end());
    RecvMsgImport(buf.data(), static_cast<uint32_t>(buf.size()));
    // The whole length is compared with zero bytes, so a wipe of only a part of the text would be
    // noticed.
    EXPECT_EQ(std::string(buf.size(), '\0'), std::string(buf.begin(), buf.end()));
    Outbox out;
    Json::Value answer;
    ASSERT_TRUE(out.Answer(7, &answer));
    EXPECT_EQ(answer["description"].asString(), "yom_http_release_handle");
    EXPECT_EQ(answer["rsp"].asUInt(), 5u);
    // The request names no handle, so the release fails. The other members show that a failed
    // command still gets a fully framed answer.
    EXPECT_NE(answer["result"].asInt(), 0);
    // The first shutdown joins the thread and returns 0; the one after it finds nothing to join
    // and must return an error, not hang.
    EXPECT_EQ(HttpTransServiceShutDown(), 0u);
    EXPECT_NE(ServiceShutDown(), 0u) << "no thread left to join";
}

// Texts that get no answer at all; a valid request after them proves the
// thread went on and answers only that one.
TEST(JsonServiceEntry, TextsWithoutAnswer)
{
    ASSERT_EQ(HttpTransServiceStartup(), 0u);
    // Covers text that is no JSON, JSON that is no object, a missing "cmd", numbers just outside 1
    // to 10, a cut-off object and 2000 nested arrays. 65536 is 0x10000: its low 16 bits are 0,
    // which is no command either.
    const std::vector<std::string> texts = {
        "not json at all",
        "[1, 2, 3]",
        "\"a string\"",
        "42",
        "{\"sno\": 1}",
        "{\"cmd\": 0, \"sno\": 2}",
        "{\"cmd\": 11, \"sno\": 3}",
        "{\"cmd\": 65536, \"sno\": 4}",
        "{\"cmd\": 5, \"sno\": 5",
        std::string(2000, '[') + std::string(2000, ']'),
    };
    for (const std::string& text : texts) {
        Import(text);
    }
    // Texts are handled in the order of import, so once 100 is answered the texts before it have
    // been dealt with. An answer to one of them would be in the outbox by then.
    Import(ReleaseRequest(100));
    Outbox out;
    Json::Value answer;
    ASSERT_TRUE(out.Answer(100, &answer));
    out.Drain(100);
    // front() is read only when the check fails, because gtest evaluates the message just then;
    // the vector is not empty in that case.
    EXPECT_TRUE(out.seen().empty()) << Write(out.seen().front());
    HttpTransServiceShutDown();
}

TEST(JsonServiceEntry, FramingEchoRules)
{
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const Json::Value&)> check;
    };
    // 196613 is 3 x 65536 + 5. It is handled as command 5, going by its low 16 bits, while "rsp"
    // gives back the whole number. 3000000000 does not fit a signed 32-bit value, so it would show
    // a wrong conversion.
    const std::vector<Case> cases = {
        {"description number gives the handler's name",
         "{\"cmd\":5,\"sno\":1,\"description\":5,\"param\":{}}",
         [](const Json::Value& a) { EXPECT_EQ(a["description"].asString(), "yom_http_release_handle"); }},
        {"description string is echoed", "{\"cmd\":5,\"sno\":2,\"description\":\"mine\",\"param\":{}}",
         [](const Json::Value& a) { EXPECT_EQ(a["description"].asString(), "mine"); }},
        {"whole 32-bit cmd as rsp", "{\"cmd\":196613,\"sno\":3,\"param\":{}}",
         [](const Json::Value& a) { EXPECT_EQ(a["rsp"].asUInt(), 196613u); }},
        {"sno above 2^31 echoed", "{\"cmd\":5,\"sno\":3000000000,\"param\":{}}",
         [](const Json::Value& a) { EXPECT_EQ(a["sno"].asUInt(), 3000000000u); }},
    };
    ASSERT_EQ(HttpTransServiceStartup(), 0u);
    Outbox out;
    // Runs in step with the cases above: entry i is the "sno" written in the text of case i. A new
    // case needs an entry here at the same place.
    const uint32_t snos[] = {1, 2, 3, 3000000000u};
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Import(cases[i].text);
        Json::Value answer;
        ASSERT_TRUE(out.Answer(snos[i], &answer));
        cases[i].check(answer);
        EXPECT_TRUE(answer.isMember("result"));
        EXPECT_FALSE(answer.isMember("param"));
    }
    // "sno" -1 and a string "sno": answered without "sno".
    Import("{\"cmd\":5,\"sno\":-1,\"description\":\"neg\",\"param\":{}}");
    Import("{\"cmd\":5,\"sno\":\"9\",\"description\":\"str\",\"param\":{}}");
    // Without a "sno" the answers cannot be found through Answer, so each request carries its own
    // description to be matched by.
    for (const char* description : {"neg", "str"}) {
        Json::Value answer;
        ASSERT_TRUE(out.Wait([&](const Json::Value& v) { return v["description"].asString() == description; },
                             &answer));
        EXPECT_FALSE(answer.isMember("sno")) << Write(answer);
    }
    HttpTransServiceShutDown();
}

TEST(JsonServiceEntry, AnswerTextIsStyledJsonWithSortedKeys)
{
    Json::Value answer;
    Json::Value request = ReleaseRequest(12);
    // Sets the one member that the answer would otherwise fill with the handler's name, so the
    // exact line searched for below is known.
    request["description"] = "d";
    char* text = HttpTransCallCmd(&request);
    ASSERT_NE(text, nullptr);
    const std::string raw = text;
    HttpTransFreeMsg(text);
    EXPECT_EQ(raw.back(), '\n');
    const size_t d = raw.find("\"description\""), r = raw.find("\"result\""), p = raw.find("\"rsp\""),
                 s = raw.find("\"sno\"");
    // Checking the last position is enough. A key that is not found gives npos, the largest value,
    // and then the chain of comparisons below fails as well.
    ASSERT_NE(s, std::string::npos);
    EXPECT_TRUE(d < r && r < p && p < s) << raw;
    // Pins the layout: one tab of indentation, a blank on both sides of the colon and one member
    // on each line.
    EXPECT_NE(raw.find("\n\t\"description\" : \"d\",\n"), std::string::npos) << raw;
    HttpTransServiceShutDown();
}

// The parameter-error answer: result 1, reason, a scrubbed src_req.
TEST(JsonServiceEntry, ParameterErrorAnswers)
{
    // Each row holds one value of the wrong kind, or lacks a needed one, and must end in the same
    // form of answer.
    struct Case {
        const char* name;
        Json::Value request;
    };
    std::vector<Case> cases;
    {
        Json::Value r = Parse("{\"cmd\":\"7\",\"sno\":1,\"description\":5}");
        cases.push_back({"cmd as a string", r});
    }
    {
        Json::Value r = Request(10, 2, Json::Value(Json::objectValue));
        cases.push_back({"command 10 without url", r});
    }
    {
        Json::Value r = Request(6, 3, Parse("{\"log_level\":1,\"file_count\":1,\"log_path\":7}"));
        cases.push_back({"log path not a string", r});
    }
    {
        Json::Value r = Request(5, 4, Parse("{\"handle\":-3}"));
        cases.push_back({"negative handle", r});
    }
    {
        // The number as user name causes the error. The rest puts secrets where the scrubbing must
        // find them: two passwords, the key password and three headers, one of them written in
        // lower case.
        Json::Value r = Request(3, 5, Parse(R"({"req_param":{"url":"http://127.0.0.1:1/","type":3,
            "auth_info":{"username":12,"password":"hunter2"},
            "header":[{"name":"Authorization","value":"Bearer tok"},{"name":"cookie","value":"c=1"},
                      {"name":"Proxy-Authorization","value":"Basic x"},{"name":"X-Ok","value":"fine"}]},
            "config_param":{"tls_param":{"ca_cert_path":"/x","client_cert_path":"","client_key_path":"",
                            "client_key_pwd":"keypw","tls_mode":1,"vertfy_server_mode":1},
                            "proxy_param":{"ip":"127.0.0.1","port":1,"auth_info":{"username":"u","password":"pp"}}}})"));
        cases.push_back({"auth user name a number", r});
    }
    {
        Json::Value r = Request(9, 6, Parse(R"({"url":"http://127.0.0.1:1/f","file_path":"/tmp/x",
            "part_download_info":{"part_num":"two"}})"));
        cases.push_back({"part count a string", r});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value answer = Call(c.request);
        ASSERT_TRUE(answer.isObject());
        EXPECT_EQ(answer["result"].asInt(), 1);
        // rfind with position 0 tests for a prefix. The next check asks for more text after it, so
        // the fixed sentence alone is not enough.
        EXPECT_EQ(answer["reason"].asString().rfind("some param is not correct! ", 0), 0u)
            << answer["reason"].asString();
        EXPECT_GT(answer["reason"].asString().size(), strlen("some param is not correct! "));
        ASSERT_TRUE(answer["src_req"].isObject());
        const Json::Value& src = answer["src_req"];
        EXPECT_EQ(src["sno"].asUInt(), c.request["sno"].asUInt());
        EXPECT_FALSE(answer.isMember("description")) << "only a string description is echoed";
        const std::string text = Write(answer);
        // "pp" is searched for with its quotes, because the two bare letters could also turn up
        // inside a longer word.
        for (const char* secret : {"hunter2", "keypw", "\"pp\"", "Bearer tok", "c=1", "Basic x"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
        }
        // These extra checks hang on the row's name. Renaming the row without changing the string
        // here would skip them without a failure.
        if (std::string(c.name) == "auth user name a number") {
            const Json::Value& p = src["param"];
            // A secret is replaced by the number 0 and its member stays, so the shape of the
            // source request can still be read.
            EXPECT_EQ(p["req_param"]["auth_info"]["password"], Json::Value(0));
            EXPECT_EQ(p["config_param"]["tls_param"]["client_key_pwd"], Json::Value(0));
            EXPECT_EQ(p["config_param"]["proxy_param"]["auth_info"]["password"], Json::Value(0));
            // Index 3 is "X-Ok", the last header sent. It shows that entries keep their order and
            // that harmless values are left alone.
            EXPECT_EQ(p["req_param"]["header"][3]["value"].asString(), "fine");
            EXPECT_EQ(answer["rsp"].asUInt(), 3u);
        }
        if (std::string(c.name) == "cmd as a string") {
            // "rsp" repeats a numeric command; with "cmd" given as a string there is none to
            // repeat.
            EXPECT_FALSE(answer.isMember("rsp"));
        }
    }
    HttpTransServiceShutDown();
}

TEST(JsonServiceEntry, CallCmdEdgeValues)
{
    EXPECT_EQ(HttpTransCallCmd(nullptr), nullptr);
    std::vector<Json::Value> noAnswer = {Request(0, 1), Request(11, 2), Json::Value("text"), Json::Value(5),
                                        Json::Value(Json::arrayValue), Json::Value()};
    for (Json::Value& value : noAnswer) {
        // Written out before the call, because the call empties the value and the trace would then
        // show only null.
        SCOPED_TRACE(Write(value));
        EXPECT_EQ(SyncCmdCall(&value), nullptr);
        EXPECT_TRUE(value.isNull()) << "the request value is emptied";
    }
    Json::Value request = ReleaseRequest(3);
    char* answer = HttpTransCallCmd(&request);
    ASSERT_NE(answer, nullptr);
    // Parsed before the text is freed; the pointer must not be read after HttpTransFreeMsg.
    EXPECT_EQ(Parse(answer)["sno"].asUInt(), 3u);
    HttpTransFreeMsg(answer);
    EXPECT_TRUE(request.isNull());
    // The answer of a call never reaches the asynchronous road.
    Outbox out;
    out.Drain(100);
    EXPECT_TRUE(out.seen().empty());
    HttpTransServiceShutDown();
}

// HttpTransSendCmd makes the object without a thread: imported texts queue
// up unprocessed, 2048 of them; the next one is refused (its buffer still
// wiped). Once the thread runs, the 2048 answers fill the outbound queue,
// which takes no more.
TEST(JsonServiceEntry, QueueLimitsOf2048)
{
    HttpTransSendCmd("[]");
    Outbox out;
    out.Drain(20);
    ASSERT_TRUE(out.seen().empty());
    // Fills the inbound queue exactly. No thread takes texts out yet, so the count is exact and
    // does not depend on timing.
    for (uint32_t sno = 1; sno <= 2048; ++sno) {
        Import(ReleaseRequest(sno));
    }
    std::string text = Write(ReleaseRequest(2049));
    std::vector<char> buf(text.begin(), text.end());
    HttpTransRecvMsgImport(buf.data(), static_cast<uint32_t>(buf.size()));
    // A wiped buffer is therefore no proof that a text was queued; here 2049 is wiped and still
    // dropped.
    EXPECT_EQ(std::string(buf.size(), '\0'), std::string(buf.begin(), buf.end()));

    ASSERT_EQ(HttpTransServiceStartup(), 0u);
    // Once the thread has answered the 2048 texts the outbound queue is
    // full: an answer made now is dropped. (Generous wait; if the thread had
    // not finished, one of the 2048 would be missing below instead.)
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The answer is made in this call and meets an outbound queue that already holds 2048 texts.
    HttpTransSendCmd(Write(ReleaseRequest(5000)).c_str());
    std::vector<uint32_t> snos;
    Json::Value answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The time limit turns a missing answer into a failed count below, where the loop would
    // otherwise run for ever.
    while (snos.size() < 2048 && std::chrono::steady_clock::now() < deadline) {
        if (ExportOne(&answer)) {
            snos.push_back(answer["sno"].asUInt());
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ASSERT_EQ(snos.size(), 2048u);
    for (uint32_t i = 0; i < 2048; ++i) {
        // Number 1 must come first and 2048 last. This also shows that the full queue dropped the
        // newest answer and not the oldest.
        ASSERT_EQ(snos[i], i + 1) << "answers come in import order";
    }
    Outbox out2;
    out2.Drain(50);
    // Neither 2049, refused on the way in, nor 5000, dropped on the way out, may turn up here.
    EXPECT_TRUE(out2.seen().empty()) << "the answer beyond 2048 was dropped";
    HttpTransSendCmd(Write(ReleaseRequest(5001)).c_str());
    Json::Value again;
    EXPECT_TRUE(out2.Answer(5001, &again)) << "room again after the export";
    HttpTransServiceShutDown();
}

TEST(JsonServiceEntry, OversizedAndEmptyTextsAreRefusedUntouched)
{
    ASSERT_EQ(HttpTransServiceStartup(), 0u);
    const std::string valid = Write(ReleaseRequest(1));
    // 104857600 is 100 x 1024 x 1024, the first size that is refused. The start holds a valid
    // request and the rest is blanks, so the size is the only reason to refuse it.
    std::vector<char> big(104857600u, ' ');
    std::copy(valid.begin(), valid.end(), big.begin());
    HttpTransRecvMsgImport(big.data(), static_cast<uint32_t>(big.size()));
    EXPECT_EQ(std::string(big.data(), valid.size()), valid) << "an oversized text is not taken";
    std::vector<char> zero(valid.begin(), valid.end());
    // The buffer is valid but the length is 0, and the null pointer below has a length of 10; both
    // have to return without reading or writing.
    HttpTransRecvMsgImport(zero.data(), 0);
    EXPECT_EQ(std::string(zero.begin(), zero.end()), valid);
    HttpTransRecvMsgImport(nullptr, 10);
    // The largest text is taken (and answered: trailing blanks are JSON).
    HttpTransRecvMsgImport(big.data(), 104857599u);
    // One byte less than the refused size, 104857599, is accepted, and the wipe shows it. The
    // buffer could be used again because the first import left it as it was.
    EXPECT_EQ(big[0], '\0');
    Outbox out;
    Json::Value answer;
    // Allows a minute, since the parser has to go through about 100 MiB of blanks.
    ASSERT_TRUE(out.Answer(1, &answer, 60000));
    out.Drain(50);
    // Just one answer may exist for the four imports; a second one would mean that a refused text
    // was queued after all.
    EXPECT_TRUE(out.seen().empty());
    HttpTransServiceShutDown();
}

// Eight threads at once: four synchronous calls (each must get its own
// answer) and four HttpTransSendCmd callers whose answers all arrive on the
// asynchronous road.
TEST(JsonServiceEntry, EightThreadsSendCommandsAtOnce)
{
    ASSERT_EQ(HttpTransServiceStartup(), 0u);
    // Four sending threads make 4 x 200 = 800 answers. That stays below the queue limit of 2048,
    // so none is dropped even if the consumer falls behind.
    constexpr int kPerThread = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < kPerThread; ++i) {
                // Puts the thread into the number: thread 3 in round 7 sends 300007, and dividing
                // by 100000 gives 3 again. Even threads make synchronous calls, odd ones use
                // HttpTransSendCmd.
                const uint32_t sno = static_cast<uint32_t>(t * 100000 + i);
                if (t % 2 == 0) {
                    Json::Value answer = Call(ReleaseRequest(sno));
                    if (!answer.isObject() || answer["sno"].asUInt() != sno) {
                        ++wrong;
                    }
                } else {
                    HttpTransSendCmd(Write(ReleaseRequest(sno)).c_str());
                }
            }
        });
    }
    std::vector<uint32_t> asyncSnos;
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        Json::Value answer;
        // Goes on until the senders are done and 800 answers are in, but gives up once they are
        // done and the queue is empty. A lost answer thus ends in a failed count and not in a
        // hang.
        while (!done || asyncSnos.size() < 4 * kPerThread) {
            if (ExportOne(&answer)) {
                asyncSnos.push_back(answer["sno"].asUInt());
            } else if (done) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    for (std::thread& th : threads) {
        th.join();
    }
    // Set only after the senders are joined, because the consumer takes an empty queue after this
    // point as the end. The vector needs no lock: it is read here only once the consumer is joined
    // too.
    done = true;
    consumer.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_EQ(asyncSnos.size(), 4u * kPerThread);
    std::sort(asyncSnos.begin(), asyncSnos.end());
    for (uint32_t sno : asyncSnos) {
        // An odd thread number means the answer belongs to HttpTransSendCmd; an even one would
        // come from a call that had to get its answer directly.
        EXPECT_EQ((sno / 100000) % 2, 1u) << "a synchronous answer reached the asynchronous road";
    }
    HttpTransServiceShutDown();
}

// Startup and shutdown from several threads at once, with imports and
// calls in between: nothing hangs, nothing touches a dropped object (ASan).
TEST(JsonServiceEntry, ConcurrentStartupShutdownCycles)
{
    std::atomic<bool> stop{false};
    std::thread importer([&] {
        uint32_t sno = 1;
        // The service may be gone at any moment here, so neither the import nor the export result
        // is checked. What counts is that both return.
        while (!stop) {
            Import(ReleaseRequest(sno++));
            Json::Value ignored;
            (void)ExportOne(&ignored);
        }
    });
    std::thread caller([&] {
        uint32_t sno = 1;
        while (!stop) {
            Json::Value ignored = Call(ReleaseRequest(sno++));
            HttpTransSendCmd("{\"cmd\":5,\"sno\":1,\"param\":{}}");
        }
    });
    std::vector<std::thread> cyclers;
    // Three threads with 30 rounds each make 90 pairs of startup and shutdown, which overlap and
    // may stop a service that another thread has just started.
    for (int t = 0; t < 3; ++t) {
        cyclers.emplace_back([] {
            for (int i = 0; i < 30; ++i) {
                (void)HttpTransServiceStartup();
                (void)HttpTransServiceShutDown();
            }
        });
    }
    for (std::thread& th : cyclers) {
        th.join();
    }
    // Comes after the cyclers are joined, so that imports and calls keep running through all of
    // the cycles.
    stop = true;
    importer.join();
    caller.join();
    (void)HttpTransServiceShutDown();
    // A restart after all that gives a working service.
    ASSERT_EQ(HttpTransServiceStartup(), 0u);
    Import(ReleaseRequest(77));
    Outbox out;
    Json::Value answer;
    // An answer to 77 needs a running thread and working queues, which shows that the cycles left
    // no stop flag or half-closed state behind.
    EXPECT_TRUE(out.Answer(77, &answer));
    HttpTransServiceShutDown();
}
