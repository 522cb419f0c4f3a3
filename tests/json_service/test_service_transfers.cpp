// Commands 4 and 9 against nginx: uploads, downloads, downloads in parts,
// with their progress and response notifications; restarts with transfers
// in flight.
#include "service_harness.h"

#include <peers.h>

using namespace svc_test;

namespace {

// Runs uploads and downloads through the command service against local HTTP servers and checks the
// answers, the notifications and the bytes that arrive. To follow a transfer, a test sends a
// request, takes the handle from its answer and waits for the notification carrying that handle
// before it looks at files or server logs. The large files are filled with one repeatable pattern,
// so that a lost or misplaced piece shows up in a plain string comparison. The last test starts
// and stops the service itself while transfers may still be running.
std::string Pattern(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // The i / 13 term moves the letters on by one every 13 bytes, so the text repeats after
        // 169 bytes and not after 26. Byte 0 is 'a', byte 1 is 'h' (7), byte 13 is 'o' (91 + 1 =
        // 92, 92 % 26 = 14). 25000 is not a multiple of 169, so two swapped parts of that size
        // would differ from the source.
        data[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    }
    return data;
}

class JsonServiceTransfers : public ServiceTest {
 protected:
    // Waits for the response notification of the handle and collects the
    // progress notifications that came before it.
    Json::Value WaitEnd(uint32_t handle, std::vector<Json::Value>* progress)
    {
        Json::Value note;
        // EXPECT and not ASSERT, because a fatal assertion cannot return from a function with a
        // result. This check has to report the time-out: a note left null reads as ret 0 in the
        // callers.
        EXPECT_TRUE(out.Wait(IsNotify("HTTP_TRANS_RESPONSE_NOTIFY", handle), &note, 60000));
        Json::Value p;
        // With a wait of 0 this takes only what has already arrived and ends at the first miss. It
        // runs after the response has been seen, so the list then holds the progress of the whole
        // transfer.
        while (out.Wait(IsNotify("HTTP_TRANS_PROGRESS_NOTIFY", handle), &p, 0)) {
            progress->push_back(p);
        }
        return note;
    }
};

}  // namespace

TEST_F(JsonServiceTransfers, UploadPutWithProgressAndResponse)
{
    yom_test::Nginx nginx;
    yom_test::TempDir dir;
    const std::string data = Pattern(300000);
    yom_test::writeFile(dir.file("up.bin"), data);
    InitEngine();
    Json::Value param(Json::objectValue);
    param["url"] = nginx.url("/up/put.bin");
    param["file_path"] = dir.file("up.bin");
    param["req_type"] = 2;
    Import(Request(4, 30, param));
    Json::Value answer;
    ASSERT_TRUE(out.Answer(30, &answer));
    EXPECT_EQ(answer["description"].asString(), "yom_http_upload_file");
    EXPECT_EQ(answer["rsp"].asInt(), 1376260);
    // The handle is used only after a result of 0; a refused request answers with 0xFFFFFFFF, and
    // waiting for that would just run into the time-out.
    ASSERT_EQ(answer["result"].asInt(), 0) << Write(answer);
    // An upload answers with the handle at the top level, while a download puts it under param.
    const uint32_t handle = answer["handle"].asUInt();
    std::vector<Json::Value> progress;
    Json::Value note = WaitEnd(handle, &progress);
    EXPECT_EQ(note["param"]["ret"].asInt(), 0);
    const uint32_t status = note["param"]["rsp_body"]["rsp_code"].asUInt();
    // A PUT answers 201 when it created the file and 204 when it replaced one, so both count as
    // success.
    EXPECT_TRUE(status == 201 || status == 204) << status;
    EXPECT_EQ(yom_test::readFile(nginx.docroot() + "/up/put.bin"), data);
    ASSERT_FALSE(progress.empty());
    for (const Json::Value& p : progress) {
        EXPECT_EQ(p["notify"].asInt(), 1376290);
        // A total of 0 gives nothing to compare with, so the limit becomes UINT32_MAX and the
        // check passes; with a total of 300000, now may be at most 300000.
        EXPECT_LE(p["param"]["now"].asUInt(), p["param"]["total"].asUInt() == 0 ? UINT32_MAX
                                                                                 : p["param"]["total"].asUInt());
    }
}

TEST_F(JsonServiceTransfers, UploadFormWithOptionsAndCommandResults)
{
    yom_test::PyHttpServer server(R"({"*": {"status": 200, "body": "ok"}})");
    yom_test::TempDir dir;
    yom_test::writeFile(dir.file("form.txt"), "form file body");
    InitEngine();
    Json::Value param(Json::objectValue);
    param["url"] = server.url("/form");
    param["file_path"] = dir.file("form.txt");
    param["req_type"] = 0;
    param["file_form_key"] = "upfile";
    param["mult_part"]["key"] = "extra";
    param["mult_part"]["content"] = "extra value";
    Json::Value opt1(Json::objectValue), opt2(Json::objectValue), opt3(Json::objectValue);
    opt1["key"] = "first";
    opt1["content"] = "1st";
    opt2["key"] = "broken";
    // This option has a key but no content. It must be left out of the form without failing the
    // upload or disturbing the options around it.
    opt3["key"] = "second";
    opt3["content"] = "2nd";
    param["form_options"].append(opt1);
    param["form_options"].append(opt2);
    param["form_options"].append(opt3);
    Json::Value answer = Call(Request(4, 1, param));
    ASSERT_EQ(answer["result"].asInt(), 0) << Write(answer);
    Json::Value note;
    // Once the response notification is here the server has handled the request, so its record of
    // requests can be read.
    ASSERT_TRUE(out.Wait(IsNotify("HTTP_TRANS_RESPONSE_NOTIFY", answer["handle"].asUInt()), &note, 60000));
    EXPECT_EQ(note["param"]["rsp_body"]["rsp_msg"].asString(), "ok");
    auto reqs = server.requests();
    // Fatal, because the next lines index the first request.
    ASSERT_EQ(reqs.size(), 1u);
    const std::string& body = reqs[0].body;
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_NE(body.find("name=\"upfile\""), std::string::npos);
    EXPECT_NE(body.find("form file body"), std::string::npos);
    EXPECT_NE(body.find("extra value"), std::string::npos);
    // The contents are unique in the body, so their positions give the order of the options: the
    // first one appended has to be sent first.
    const size_t first = body.find("1st"), second = body.find("2nd");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_EQ(body.find("name=\"broken\""), std::string::npos);

    struct Case {
        const char* name;
        const char* drop;  // member removed
        int result;
    };
    // Each case removes one member from a copy of the parameters that just worked, so the missing
    // member is the only possible cause of result 3.
    for (const Case& c : {Case{"no url", "url", 3}, Case{"no file path", "file_path", 3},
                          Case{"no method", "req_type", 3}}) {
        SCOPED_TRACE(c.name);
        Json::Value p = param;
        p.removeMember(c.drop);
        Json::Value a = Call(Request(4, 2, p));
        EXPECT_EQ(a["result"].asInt(), c.result);
        EXPECT_EQ(a["handle"].asUInt(), 0xFFFFFFFFu);
    }
    Json::Value p = param;
    p["file_path"] = dir.file("missing.txt");
    Json::Value a = Call(Request(4, 3, p));
    // All members are present here and only the file is absent. The test asks for some failure and
    // the invalid handle, not for a particular code.
    EXPECT_NE(a["result"].asInt(), 0);
    EXPECT_EQ(a["handle"].asUInt(), 0xFFFFFFFFu);
}

TEST_F(JsonServiceTransfers, DownloadWithProgressAndResume)
{
    yom_test::Nginx nginx;
    yom_test::TempDir dir;
    const std::string data = Pattern(500000);
    nginx.putFile("down/file.bin", data);
    InitEngine();
    Json::Value param(Json::objectValue);
    param["url"] = nginx.url("/down/file.bin");
    param["file_path"] = dir.file("file.bin");
    param["keep_download"] = 1;  // file missing: from the start
    Import(Request(9, 40, param));
    Json::Value answer;
    ASSERT_TRUE(out.Answer(40, &answer));
    EXPECT_EQ(answer["description"].asString(), "yom_http_download_file");
    ASSERT_EQ(answer["result"].asInt(), 0) << Write(answer);
    // The answer carries either handle or multi_handle, depending on whether the request had
    // part_download_info; the parts test checks the opposite case.
    EXPECT_FALSE(answer["param"].isMember("multi_handle"));
    const uint32_t handle = answer["param"]["handle"].asUInt();
    std::vector<Json::Value> progress;
    Json::Value note = WaitEnd(handle, &progress);
    EXPECT_EQ(note["param"]["ret"].asInt(), 0);
    EXPECT_EQ(yom_test::readFile(dir.file("file.bin")), data);
    ASSERT_FALSE(progress.empty());
    // The last progress note has to reach the full size; stopping short of 500000 would mean that
    // the final step was not reported.
    EXPECT_EQ(progress.back()["param"]["now"].asUInt(), 500000u);

    // Resume: the first 200000 bytes are there, the rest is asked for.
    yom_test::writeFile(dir.file("part.bin"), data.substr(0, 200000));
    // keep_download is still 1 in param, so this request differs from the first only in its
    // target, which now holds 200000 of the 500000 bytes.
    param["file_path"] = dir.file("part.bin");
    answer = Call(Request(9, 41, param));
    ASSERT_EQ(answer["result"].asInt(), 0);
    progress.clear();
    note = WaitEnd(answer["param"]["handle"].asUInt(), &progress);
    EXPECT_EQ(note["param"]["ret"].asInt(), 0);
    EXPECT_EQ(yom_test::readFile(dir.file("part.bin")), data);
    // The file comparison would also pass if everything had been fetched again. Status 206
    // (Partial Content) in the server's log shows that a range was asked for and served.
    EXPECT_NE(nginx.accessLog().find(" 206 "), std::string::npos);

    param.removeMember("file_path");
    answer = Call(Request(9, 42, param));
    EXPECT_EQ(answer["result"].asInt(), 3);
    EXPECT_EQ(answer["param"]["handle"].asUInt(), 0xFFFFFFFFu);
}

TEST_F(JsonServiceTransfers, DownloadInParts)
{
    yom_test::Nginx nginx;
    yom_test::TempDir dir;
    const std::string data = Pattern(100000);
    nginx.putFile("parts/file.bin", data);
    InitEngine();
    Json::Value param(Json::objectValue);
    param["url"] = nginx.url("/parts/file.bin");
    param["file_path"] = dir.file("parts.bin");
    // The parts have to add up to the range: 4 * 25000 = 100000 bytes, and offsets 0 to 99999 are
    // also 100000 because end_offset is inclusive.
    param["part_download_info"]["part_num"] = 4;
    param["part_download_info"]["part_size"] = 25000;
    param["part_download_info"]["begin_offset"] = 0;
    param["part_download_info"]["end_offset"] = 99999;
    Import(Request(9, 50, param));
    Json::Value answer;
    ASSERT_TRUE(out.Answer(50, &answer));
    ASSERT_EQ(answer["result"].asInt(), 0) << Write(answer);
    EXPECT_FALSE(answer["param"].isMember("handle"));
    const uint32_t multi = answer["param"]["multi_handle"].asUInt();
    EXPECT_NE(multi, 0xFFFFFFFFu);
    std::vector<int> states;
    Json::Value note;
    // Ends at the first ret other than 2, or after 60 seconds without a note. In the second case
    // the list of states is too short and the comparison below fails.
    while (out.Wait(IsNotify("HTTP_MULTI_TRANS_RESPONSE_NOTIFY", multi), &note, 60000)) {
        EXPECT_EQ(note["notify"].asInt(), 1376291);
        EXPECT_EQ(note["param"]["total"].asUInt64(), 100000u);
        EXPECT_LE(note["param"]["now"].asUInt64(), 100000u);
        states.push_back(note["param"]["ret"].asInt());
        // Value 2 comes with parts that finish while others are still open; any other value ends
        // the whole download, and by then now must equal total.
        if (states.back() != 2) {
            EXPECT_EQ(note["param"]["now"].asUInt64(), 100000u);
            break;
        }
    }
    // One note for each of the four parts: three say 2 and the last says 0.
    EXPECT_EQ(states, (std::vector<int>{2, 2, 2, 0}));
    EXPECT_EQ(yom_test::readFile(dir.file("parts.bin")), data);

    // Parts that cannot cover the range: refused, the invalid multi handle,
    // and the file this command created for the parts is gone again.
    param["file_path"] = dir.file("refused.bin");
    // Offsets 0 to 100001 are 100002 bytes, two more than the four parts of 25000 can hold.
    param["part_download_info"]["end_offset"] = 100001;
    answer = Call(Request(9, 51, param));
    EXPECT_EQ(answer["result"].asInt(), 3);
    EXPECT_EQ(answer["param"]["multi_handle"].asUInt(), 0xFFFFFFFFu);
    EXPECT_EQ(yom_test::readFile(dir.file("refused.bin")), "");
}

TEST_F(JsonServiceTransfers, DownloadInPartsOfASubrangeIntoAnExistingFile)
{
    yom_test::Nginx nginx;
    yom_test::TempDir dir;
    const std::string data = Pattern(60000);
    nginx.putFile("parts/file.bin", data);
    // The file already holds other bytes: no part truncates it.
    std::string existing(60000, '#');
    yom_test::writeFile(dir.file("sub.bin"), existing);
    InitEngine();
    Json::Value param(Json::objectValue);
    param["url"] = nginx.url("/parts/file.bin");
    param["file_path"] = dir.file("sub.bin");
    // Offsets 20000 to 49999 are 30000 bytes, that is three parts of 10000. The total in the notes
    // counts this range and not the 60000 bytes of the file.
    param["part_download_info"]["part_num"] = 3;
    param["part_download_info"]["part_size"] = 10000;
    param["part_download_info"]["begin_offset"] = 20000;
    param["part_download_info"]["end_offset"] = 49999;
    Json::Value answer = Call(Request(9, 1, param));
    ASSERT_EQ(answer["result"].asInt(), 0) << Write(answer);
    const uint32_t multi = answer["param"]["multi_handle"].asUInt();
    Json::Value note;
    // Starts at a value other than 0, so that the check after the loop fails if no note arrives at
    // all.
    int last = -1;
    while (out.Wait(IsNotify("HTTP_MULTI_TRANS_RESPONSE_NOTIFY", multi), &note, 60000)) {
        EXPECT_EQ(note["param"]["total"].asUInt64(), 30000u);
        last = note["param"]["ret"].asInt();
        if (last != 2) {
            break;
        }
    }
    EXPECT_EQ(last, 0);
    const std::string got = yom_test::readFile(dir.file("sub.bin"));
    // Fatal, because substr throws when its start lies beyond the end of a shorter file.
    ASSERT_EQ(got.size(), 60000u);
    EXPECT_EQ(got.substr(0, 20000), existing.substr(0, 20000));
    // Parts are written at their offset in the source, not from the start of the target: bytes
    // 20000 to 49999 are new, and the '#' bytes on both sides have to survive.
    EXPECT_EQ(got.substr(20000, 30000), data.substr(20000, 30000));
    EXPECT_EQ(got.substr(50000), existing.substr(50000));
}

// Shutdown and restart while asynchronous requests and downloads are still
// running: their notifications find no service or a new one, never a
// dropped one (ASan build).
TEST(JsonServiceLifecycle, RestartCyclesWithRequestsInFlight)
{
    // The delay keeps answers outstanding at shutdown: the waits below run from 0 to 150 ms in
    // steps of 30, so cycles stop at different stages of the requests.
    yom_test::PyHttpServer server(R"({"*": {"status": 200, "body": "late", "delay_ms": 150}})");
    yom_test::Nginx nginx;
    nginx.putFile("f.bin", Pattern(200000));
    yom_test::TempDir dir;
    for (int cycle = 0; cycle < 6; ++cycle) {
        ASSERT_EQ(HttpTransServiceStartup(), 0u);
        Import(Request(1, 1));
        for (uint32_t i = 0; i < 4; ++i) {
            Json::Value param(Json::objectValue);
            param["req_param"]["url"] = server.url("/r");
            param["req_param"]["type"] = 3;
            Import(Request(3, 10 + i, param));
        }
        Json::Value down(Json::objectValue);
        down["url"] = nginx.url("/f.bin");
        // Each cycle has target files of its own, so a transfer that is still ending cannot write
        // into the file of the next cycle.
        down["file_path"] = dir.file("f" + std::to_string(cycle) + ".bin");
        Import(Request(9, 20, down));
        Json::Value parts = down;
        parts["file_path"] = dir.file("p" + std::to_string(cycle) + ".bin");
        parts["part_download_info"]["part_num"] = 2;
        parts["part_download_info"]["part_size"] = 100000;
        parts["part_download_info"]["begin_offset"] = 0;
        parts["part_download_info"]["end_offset"] = 199999;
        Import(Request(9, 21, parts));
        std::this_thread::sleep_for(std::chrono::milliseconds(30 * cycle));
        Json::Value ignored;
        // Takes out whatever is ready without judging it; how much has arrived depends on the
        // timing of the cycle.
        while (ExportOne(&ignored)) {
        }
        EXPECT_EQ(HttpTransServiceShutDown(), 0u);
    }
    // Let the last transfers end without a service, then a fresh service
    // still works end to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(HttpTransServiceStartup(), 0u);
    Json::Value param(Json::objectValue);
    param["req_param"]["url"] = server.url("/r");
    param["req_param"]["type"] = 3;
    // Uses the synchronous command, so the answer itself holds the body and no notification has to
    // be matched.
    Json::Value answer = Call(Request(7, 99, param));
    EXPECT_EQ(answer["result"].asInt(), 0);
    EXPECT_EQ(answer["param"]["recv_body"].asString(), "late");
    (void)Call(Request(8, 100));
    HttpTransServiceShutDown();
}
