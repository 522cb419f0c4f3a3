// Raw PUT, multipart POST and part uploads, received by nginx and by the
// scriptable server.
#include "files_test_util.h"

#include <fcntl.h>
#include <unistd.h>

using namespace files_test;
using yom_test::Nginx;
using yom_test::PyHttpServer;

namespace {

class UploadTest : public FileEngineTest {
protected:
    // Runs one upload to its callback; the handle is released after.
    Result Upload(const std::string& url, const char* pcMethod, const std::string& path, const char* pcFormKey,
                  const tagHTTP_S_PART_INFO* pstPart = nullptr,
                  const std::function<void(uint32_t)>& fnPrepare = nullptr)
    {
        // The handle is given this local's address, so the function may not return while a
        // callback could still arrive. The accepted path waits for one below before it frees the
        // handle.
        Calls stCalls;
        uint32_t uiHandle = NewHandle(url, &stCalls);
        EXPECT_EQ(HTTP_SessionCBSetMethod(uiHandle, pcMethod), 0u);
        // Runs after the method is set and before the upload starts, so a setting made here
        // applies to this upload.
        if (fnPrepare) {
            fnPrepare(uiHandle);
        }
        // A part selects the part call and pcFormKey is then ignored; without one the whole file
        // is sent.
        uint32_t uiRet = (pstPart != nullptr)
                             ? HTTP_SessionCBUploadFilePart(uiHandle, path.c_str(), pstPart, nullptr, RecordRsp)
                             : HTTP_SessionCBUploadFile(uiHandle, path.c_str(), pcFormKey, nullptr, RecordRsp);
        Result r;
        // A non-zero return means that no callback will come, so waiting would only time out.
        // UINT32_MAX cannot be mistaken for an HTTP status, which lets SetUpRefusals tell a
        // refusal from a failed transfer.
        if (uiRet != 0) {
            r.uiCode = uiRet;
            r.uiStatus = UINT32_MAX;  // refused by the set-up, no callback
            EXPECT_EQ(StateOf(uiHandle), EN_HTTP_SESSION_PROCEEDING);
        } else {
            EXPECT_TRUE(stCalls.WaitCount(1));
            r = stCalls.At(0);
            // Polled rather than read once, because the callback may be recorded before the state
            // has changed back.
            EXPECT_TRUE(WaitFor([&] { return StateOf(uiHandle) == EN_HTTP_SESSION_PROCEEDING; }));
        }
        HTTP_FreeSessionCB(uiHandle);
        return r;
    }
};

TEST_F(UploadTest, PutSendsTheFileAsItsBody)
{
    Nginx stNginx;
    struct {
        const char* name;
        std::string data;
    } aCases[] = {{"small", Pattern(5000)}, {"empty", ""}, {"two megabytes", Pattern(2 * 1024 * 1024 + 3, 5)}};
    int i = 0;
    for (auto& c : aCases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own name, put0.bin to put2.bin, so a file stored by an earlier case
        // cannot satisfy the Exists check.
        std::string name = "put" + std::to_string(i++) + ".bin";
        std::string path = m_dir.file(name);
        yom_test::writeFile(path, c.data);
        Result r = Upload(stNginx.url("/up/" + name), "PUT", path, nullptr);
        EXPECT_EQ(r.uiCode, 0u);
        // A WebDAV PUT answers 201 for a new file and 204 for a replaced one; either counts as
        // stored.
        EXPECT_TRUE(r.uiStatus == 201u || r.uiStatus == 204u) << r.uiStatus;
        std::string received = stNginx.docroot() + "/up/" + name;
        ASSERT_TRUE(Exists(received));
        // Comparing digests keeps a failure message short even for the 2 MiB case.
        EXPECT_EQ(Sha256(yom_test::readFile(received)), Sha256(c.data));
    }
}

TEST_F(UploadTest, PutWithoutExpectAndWithoutUserAgentOnParts)
{
    PyHttpServer stServer(R"({"*": {"status": 201}})");
    std::string path = m_dir.file("e.bin");
    yom_test::writeFile(path, Pattern(3000));
    Result r = Upload(stServer.url("/whole"), "PUT", path, nullptr);
    EXPECT_EQ(r.uiCode, 0u);
    // Part 2 of 1000-byte parts starts at (2 - 1) * 1000 = 1000, which is the window compared with
    // substr(1000, 1000) below.
    tagHTTP_S_PART_INFO stPart = {2, 1000, 1000};
    r = Upload(stServer.url("/part"), "PUT", path, nullptr, &stPart);
    EXPECT_EQ(r.uiCode, 0u);
    auto reqs = stServer.requests();
    // Upload returns only after its callback, so the order is fixed: the whole file is request 0
    // and the part is request 1.
    ASSERT_EQ(reqs.size(), 2u);
    for (auto& q : reqs) {
        EXPECT_EQ(q.method, "PUT");
        // libcurl can add "Expect: 100-continue" to an upload by itself, so its absence is checked
        // for both kinds of upload.
        EXPECT_FALSE(q.hasHeader("Expect"));
        EXPECT_FALSE(q.continueSent);
        EXPECT_TRUE(q.complete);
    }
    EXPECT_EQ(reqs[0].header("user-agent"), "Norvik-desktop");
    EXPECT_EQ(reqs[0].body, Pattern(3000));
    EXPECT_FALSE(reqs[1].hasHeader("user-agent"));
    EXPECT_EQ(reqs[1].header("Content-Length"), "1000");
    EXPECT_EQ(reqs[1].body, Pattern(3000).substr(1000, 1000));
}

// The parts of a multipart body, each as (head, content).
std::vector<std::pair<std::string, std::string>> SplitMultipart(const std::string& body, const std::string& boundary)
{
    std::vector<std::pair<std::string, std::string>> parts;
    // With boundary B and body "--B\r\nH\r\n\r\nhi\r\n--B--\r\n", pos becomes 5, headEnd is 6 and
    // next is 12. The head is "H", and the content is the 12 - 6 - 4 = 2 bytes "hi".
    const std::string delim = "--" + boundary;
    size_t pos = body.find(delim);
    while (pos != std::string::npos) {
        pos += delim.size();
        // Two dashes right after a delimiter mark the closing one, so no part follows.
        if (body.compare(pos, 2, "--") == 0) {
            break;
        }
        pos += 2;  // CRLF
        size_t headEnd = body.find("\r\n\r\n", pos);
        size_t next = body.find("\r\n" + delim, pos);
        // A cut-off part is dropped and the parts found so far are returned, so callers have to
        // check the count.
        if (headEnd == std::string::npos || next == std::string::npos) {
            break;
        }
        // The CRLF before the next delimiter belongs to that delimiter, not to the content. The
        // head is stored without its final CRLF.
        parts.emplace_back(body.substr(pos, headEnd - pos), body.substr(headEnd + 4, next - headEnd - 4));
        // Skips that CRLF so that pos stands on the delimiter again, as the top of the loop
        // expects.
        pos = next + 2;
    }
    return parts;
}

TEST_F(UploadTest, PostFormCarriesTheFileTheExtraPairAndTheOptions)
{
    PyHttpServer stServer(R"({"*": {"status": 200, "body": "stored"}})");
    std::string path = m_dir.file("form.bin");
    const std::string data = Pattern(4000, 9);
    yom_test::writeFile(path, data);
    Result r = Upload(stServer.url("/form"), "POST", path, "upfile", nullptr, [](uint32_t uiHandle) {
        EXPECT_EQ(HTTP_SessionCBSetMultiPart(uiHandle, "extra", "extra-value"), 0u);
        // The array ends with the lambda, before the upload starts; its strings are literals and
        // stay alive. The casts are there because the fields are not const.
        tagHTTP_S_NAME_VALUE aOpts[] = {{(char*)"opt1", (char*)"one"}, {(char*)"opt2", (char*)"two"}};
        EXPECT_EQ(HTTP_SessionCBSetFormOptions(uiHandle, aOpts, 2), 0u);
    });
    EXPECT_EQ(r.uiCode, 0u);
    EXPECT_EQ(r.uiStatus, 200u);
    EXPECT_EQ(r.body, "stored");

    auto reqs = stServer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& q = reqs[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_FALSE(q.hasHeader("Expect"));
    EXPECT_FALSE(q.continueSent);
    std::string type = q.header("Content-Type");
    size_t b = type.find("boundary=");
    // rfind with position 0 only matches at the start, so this is a prefix test.
    ASSERT_EQ(type.rfind("multipart/form-data;", 0), 0u) << type;
    ASSERT_NE(b, std::string::npos);
    // Skips the 9 characters of "boundary=" and takes everything after them, so the boundary has
    // to be the last parameter and unquoted.
    std::string boundary = type.substr(b + 9);
    auto parts = SplitMultipart(q.body, boundary);
    // The order is checked too: the file first, then the extra pair, then the options in array
    // order.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].first,
              "Content-Disposition: form-data; name=\"upfile\"; filename=\"form.bin\"\r\n"
              "Content-Type: application/octet-stream");
    EXPECT_EQ(Sha256(parts[0].second), Sha256(data));
    EXPECT_EQ(parts[1].first, "Content-Disposition: form-data; name=\"extra\"");
    EXPECT_EQ(parts[1].second, "extra-value");
    EXPECT_EQ(parts[2].first, "Content-Disposition: form-data; name=\"opt1\"");
    EXPECT_EQ(parts[2].second, "one");
    EXPECT_EQ(parts[3].first, "Content-Disposition: form-data; name=\"opt2\"");
    EXPECT_EQ(parts[3].second, "two");
    // The body ends with the closing delimiter.
    std::string tail = "\r\n--" + boundary + "--\r\n";
    // Without this, a body shorter than the tail would make the subtraction below wrap around.
    ASSERT_GE(q.body.size(), tail.size());
    EXPECT_EQ(q.body.substr(q.body.size() - tail.size()), tail);
}

TEST_F(UploadTest, PostFormWithoutExtraFieldsUsesTheDefaultKey)
{
    PyHttpServer stServer(R"({"*": {"status": 200}})");
    std::string path = m_dir.file("plain.txt");
    yom_test::writeFile(path, "hello form");
    Result r = Upload(stServer.url("/form"), "POST", path, nullptr);
    EXPECT_EQ(r.uiCode, 0u);
    auto reqs = stServer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::string type = reqs[0].header("Content-Type");
    auto parts = SplitMultipart(reqs[0].body, type.substr(type.find("boundary=") + 9));
    ASSERT_EQ(parts.size(), 1u);
    // Only the first line of the head is compared, which leaves the part's content type open.
    EXPECT_EQ(parts[0].first.substr(0, parts[0].first.find("\r\n")),
              "Content-Disposition: form-data; name=\"file\"; filename=\"plain.txt\"");
    EXPECT_EQ(parts[0].second, "hello form");
}

TEST_F(UploadTest, PartUploadsSendTheirWindowOfTheFile)
{
    Nginx stNginx;
    std::string path = m_dir.file("parts.bin");
    const std::string data = Pattern(5000, 13);
    yom_test::writeFile(path, data);
    // A part starts at (number - 1) * regular size, and its own size may be smaller. {3, 1000,
    // 500} covers bytes 2000 to 2499, while {5, 1000, 1001} would end at 5001 in a file of 5000
    // bytes. ulOffset is only read for accepted cases.
    struct {
        tagHTTP_S_PART_INFO part;
        uint32_t uiCode;
        size_t ulOffset;
    } aCases[] = {
        {{3, 1000, 500}, 0, 2000},
        {{1, 1000, 1000}, 0, 0},
        {{5, 1000, 1000}, 0, 4000},            // ends exactly at the end
        {{5, 1000, 1001}, HTTP_ERR_FILE, 0},   // one byte past it
        {{6, 1000, 500}, HTTP_ERR_FILE, 0},    // starts past it
        {{0, 1000, 500}, HTTP_ERR_PARAM, 0},   // parts start at 1
    };
    int i = 0;
    for (auto& c : aCases) {
        SCOPED_TRACE(i);
        std::string name = "part" + std::to_string(i++) + ".bin";
        Result r = Upload(stNginx.url("/parts/" + name), "PUT", path, nullptr, &c.part);
        EXPECT_EQ(r.uiCode, c.uiCode);
        std::string received = stNginx.docroot() + "/parts/" + name;
        if (c.uiCode == 0) {
            EXPECT_EQ(yom_test::readFile(received), data.substr(c.ulOffset, c.part.uiThisPartSize));
        } else {
            // A refused part must leave nothing on the server, not even an empty file.
            EXPECT_FALSE(Exists(received));
        }
    }
}

TEST_F(UploadTest, PartOffsetsBeyondFourGibibytesDoNotWrap)
{
    Nginx stNginx;
    std::string path = m_dir.file("sparse.bin");
    const uint64_t ullOffset = 4ull << 30;  // part 3 of 2 GiB parts
    const std::string marker = Pattern(100, 21);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Writing only at 4 GiB leaves a hole before the marker. An offset cut to 32 bits would be 0
    // and would send zero bytes from the hole instead of the marker.
    ASSERT_EQ(pwrite(fd, marker.data(), marker.size(), (off_t)ullOffset), (ssize_t)marker.size());
    close(fd);
    // (3 - 1) * 0x80000000 is 0x100000000, the first value that no longer fits in 32 bits.
    tagHTTP_S_PART_INFO stPart = {3, 0x80000000u, 100};
    Result r = Upload(stNginx.url("/big/part3"), "PUT", path, nullptr, &stPart);
    unlink(path.c_str());
    EXPECT_EQ(r.uiCode, 0u);
    EXPECT_EQ(yom_test::readFile(stNginx.docroot() + "/big/part3"), marker);
}

TEST_F(UploadTest, SetUpRefusals)
{
    std::string path = m_dir.file("r.bin");
    yom_test::writeFile(path, "abc");
    // No server is needed, because each case has to be refused before any connection is tried.
    const std::string url = "http://127.0.0.1:1/r";
    struct {
        const char* name;
        const char* method;
        std::string path;
        bool bZym;
        uint32_t uiCode;
    } aCases[] = {
        {"method neither PUT nor POST", "DELETE", path, false, HTTP_ERR_PARAM},
        {"PUT of a missing file", "PUT", m_dir.file("none.bin"), false, HTTP_ERR_FILE},
        {"PUT of a directory", "PUT", m_dir.path(), false, HTTP_ERR_FILE},
        {"PUT of a secure file", "PUT", path, true, HTTP_ERR_FILE},
    };
    for (auto& c : aCases) {
        SCOPED_TRACE(c.name);
        Result r = Upload(url, c.method, c.path, nullptr, nullptr, [&](uint32_t uiHandle) {
            EXPECT_EQ(HTTP_SessionCBSetBeUseZymFile(uiHandle, c.bZym ? 1 : 0), 0u);
        });
        EXPECT_EQ(r.uiCode, c.uiCode);
        // Shows that the set-up refused the upload, since a transfer that failed would have come
        // through the callback.
        EXPECT_EQ(r.uiStatus, UINT32_MAX);
    }
    tagHTTP_S_PART_INFO stPart = {1, 10, 3};
    Result r = Upload(url, "PUT", m_dir.file("none.bin"), nullptr, &stPart);
    EXPECT_EQ(r.uiCode, HTTP_ERR_FILE);
    // Upload cannot test a null part, because null there selects the whole-file call.
    Calls stCalls;
    uint32_t uiHandle = NewHandle(url, &stCalls);
    EXPECT_EQ(HTTP_SessionCBUploadFilePart(uiHandle, path.c_str(), nullptr, nullptr, RecordRsp), HTTP_ERR_PARAM);
    HTTP_FreeSessionCB(uiHandle);
}

TEST_F(UploadTest, AFileThatShrinksUnderThePutAbortsIt)
{
    PyHttpServer stServer(R"({"*": {"status": 201}})");
    std::string path = m_dir.file("shrink.bin");
    yom_test::writeFile(path, Pattern(100000));
    Calls stCalls;
    uint32_t uiHandle = NewHandle(stServer.url("/s"), &stCalls);
    ASSERT_EQ(HTTP_SessionCBSetMethod(uiHandle, "PUT"), 0u);
    {
        // The worker waits for the mutex: the file shrinks before any read.
        HttpSessionLock stLock;
        ASSERT_EQ(HTTP_SessionCBUploadFile(uiHandle, path.c_str(), nullptr, nullptr, RecordRsp), 0u);
        // Only 10 of the 100000 bytes present when the upload was accepted remain, so the body
        // cannot reach its full length.
        ASSERT_EQ(truncate(path.c_str(), 10), 0);
    }
    // The wait has to follow the block: while the lock is held the worker cannot run and no
    // callback would come.
    ASSERT_TRUE(stCalls.WaitCount(1));
    // Transfer errors are reported as 100 plus the curl code; this one is 42, giving 142.
    EXPECT_EQ(stCalls.At(0).uiCode, 100u + (uint32_t)CURLE_ABORTED_BY_CALLBACK);
    HTTP_FreeSessionCB(uiHandle);
}

TEST_F(UploadTest, ReadErrorAbortsInsteadOfEndingTheBody)
{
    PyHttpServer stServer(R"({"*": {"status": 201}})");
    std::string path = m_dir.file("wo.bin");
    yom_test::writeFile(path, Pattern(5000));
    // Opened for appending only, so every read of it fails.
    Result r = Upload(stServer.url("/wo"), "PUT", path, nullptr, nullptr,
                      [](uint32_t uiHandle) { EXPECT_EQ(HTTP_SessionCBSetFileMode(uiHandle, "ab"), 0u); });
    EXPECT_EQ(r.uiCode, 100u + (uint32_t)CURLE_ABORTED_BY_CALLBACK);
    // The list may be empty; any request that did arrive must not look like a finished upload.
    for (auto& q : stServer.requests()) {
        EXPECT_FALSE(q.complete);
    }
    // Append mode does not truncate, so the source file must be unchanged.
    EXPECT_EQ(yom_test::readFile(path), Pattern(5000));
    // A reader without a file gives nothing and stops the transfer.
    char acBuf[16];
    // Returning 0 would tell libcurl that the body had ended normally, so the abort value is
    // required.
    EXPECT_EQ(http_ReadFile(acBuf, 1, sizeof(acBuf), nullptr), (size_t)CURL_READFUNC_ABORT);
}

}  // namespace
