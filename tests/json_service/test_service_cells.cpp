// The user-data cells of downloads in parts: each is released exactly once,
// whether the download ends well, fails in a part or never starts.
#include "service_harness.h"

#include <peers.h>

#include "yom_os_adapter.h"
#include "yomHttpTransCmd.h"

using namespace svc_test;

namespace {

// Builds a command 9 request for two parts of 5000 bytes from offset 0. The end offset counts as
// the last byte: 9999 covers the 10000 bytes of the test file, exactly 2 x 5000, while 20000
// reaches past what two such parts hold.
Json::Value PartsRequest(uint32_t sno, const std::string& url, const std::string& path, uint32_t endOffset)
{
    Json::Value param(Json::objectValue);
    param["url"] = url;
    param["file_path"] = path;
    param["part_download_info"]["part_num"] = 2;
    param["part_download_info"]["part_size"] = 5000;
    param["part_download_info"]["begin_offset"] = 0;
    param["part_download_info"]["end_offset"] = endOffset;
    return Request(9, sno, param);
}

class JsonServiceCells : public ServiceTest {
 protected:
    // Reads a "ret" of 2 as "not finished yet" and waits on. Wait takes each matching text out of
    // the outbox, so the loop moves forward. The 60 seconds start anew with each notification; -1
    // means that none came within them.
    int WaitFinalState(uint32_t multi)
    {
        Json::Value note;
        while (out.Wait(IsNotify("HTTP_MULTI_TRANS_RESPONSE_NOTIFY", multi), &note, 60000)) {
            if (note["param"]["ret"].asInt() != 2) {
                return note["param"]["ret"].asInt();
            }
        }
        return -1;
    }
};

}  // namespace

TEST_F(JsonServiceCells, ReleasedOnceOnEveryEnd)
{
    yom_test::Nginx nginx;
    nginx.putFile("c.bin", std::string(10000, 'c'));
    yom_test::TempDir dir;
    InitEngine();
    // The later checks for zero only prove a release if the count starts at zero.
    ASSERT_EQ(YomHttpTransMultiCellCount(), 0u);

    Json::Value answer = Call(PartsRequest(1, nginx.url("/c.bin"), dir.file("ok.bin"), 9999));
    ASSERT_EQ(answer["result"].asInt(), 0);
    EXPECT_EQ(WaitFinalState(answer["param"]["multi_handle"].asUInt()), 0);
    // Read right after the final notification, without a pause: the cell must be gone by the time
    // that text can be exported.
    EXPECT_EQ(YomHttpTransMultiCellCount(), 0u);

    // Every part answered 404: one failure report, then nothing more.
    answer = Call(PartsRequest(2, nginx.url("/missing.bin"), dir.file("fail.bin"), 9999));
    ASSERT_EQ(answer["result"].asInt(), 0);
    const uint32_t failed = answer["param"]["multi_handle"].asUInt();
    EXPECT_EQ(WaitFinalState(failed), 1);
    // WaitFinalState has already taken the failure report out of the outbox, so a text for this
    // handle found after these 300 ms would be a second report.
    out.Drain(300);
    for (const Json::Value& v : out.seen()) {
        EXPECT_FALSE(IsNotify("HTTP_MULTI_TRANS_RESPONSE_NOTIFY", failed)(v)) << Write(v);
    }
    EXPECT_EQ(YomHttpTransMultiCellCount(), 0u);

    // Refused at the start.
    answer = Call(PartsRequest(3, nginx.url("/c.bin"), dir.file("no.bin"), 20000));
    // The refusal comes in the answer itself, so there is no notification to wait for before
    // counting the cells.
    EXPECT_EQ(answer["result"].asInt(), 3);
    EXPECT_EQ(YomHttpTransMultiCellCount(), 0u);
}

TEST(JsonServiceCellRegistry, StaleCellsFindNothing)
{
    void* cell = YomHttpTransNewMultiCell(42);
    ASSERT_NE(cell, nullptr);
    uint64_t total = 0;
    EXPECT_TRUE(YomHttpTransMultiCellTotal(cell, &total));
    EXPECT_EQ(total, 42u);
    EXPECT_TRUE(YomHttpTransReleaseMultiCell(cell));
    // The old value is used only as a key to look up. A second release has to report false instead
    // of touching what the first one gave up.
    EXPECT_FALSE(YomHttpTransReleaseMultiCell(cell));
    EXPECT_FALSE(YomHttpTransMultiCellTotal(cell, &total));
    // A report about a released cell (or without one) does nothing.
    EXPECT_EQ(HttpTransMultiRspNotify(7, cell, 0), 0u);
    EXPECT_EQ(HttpTransMultiRspNotify(7, nullptr, 1), 0u);
    // Were a value handed out again, a late report with the old cell would hit the new download.
    void* next = YomHttpTransNewMultiCell(1);
    EXPECT_NE(next, cell) << "numbers are not reused";
    EXPECT_TRUE(YomHttpTransReleaseMultiCell(next));
}
