// Throttled progress of file transfers and the per-handle settings.
#include "exec_test_util.h"

#include <string.h>

using namespace exec_test;

namespace {

// One call of the progress callback, with the numbers as the user gets them.
struct Report {
    uint64_t ullTotal;
    uint64_t ullNow;
};

void RecordProgress(uint32_t, uint64_t ullTotal, uint64_t ullNow, void* pvUser)
{
    // The user data is the address of the fixture's vector, handed over when the handle was
    // allocated.
    static_cast<std::vector<Report>*>(pvUser)->push_back({ullTotal, ullNow});
}

class ProgressTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(HTTP_AllocSessionCB(&m_reports, 30, 5, 0, 0, &m_uiHandle), 0u);
        // SetType below locks the mutex again on the same thread, which works because the lock
        // nests.
        HttpSessionLock stLock;
        // The tests keep this pointer to read and change the block directly. It is good only as
        // long as the engine's table exists.
        m_pstCB = http_GetSessionCB(m_uiHandle);
        m_pstCB->pfnProgress = RecordProgress;
        // A download with status 200 is a transfer that may report, so each test starts from a
        // block where only the percent and the time decide.
        SetType(HTTP_TRANS_TYPE_DOWNLOAD, 200);
    }

    void SetType(uint32_t uiType, uint32_t uiStatus)
    {
        HttpSessionLock stLock;
        m_pstCB->uiTransType = uiType;
        m_pstCB->stRspData.ulStatusCode = uiStatus;
    }

    // One progress call as libcurl makes it: the download or the upload pair.
    uint32_t Call(uint64_t ullTotal, uint64_t ullNow)
    {
        HttpSessionLock stLock;
        if (m_pstCB->uiTransType == HTTP_TRANS_TYPE_DOWNLOAD) {
            return http_FileTransProgressReport(m_pstCB, ullTotal, ullNow, 0, 0);
        }
        return http_FileTransProgressReport(m_pstCB, 0, 0, ullTotal, ullNow);
    }

    // Makes the last report look a while ago (the second-long throttle).
    void Age(uint64_t ullMs)
    {
        HttpSessionLock stLock;
        // Moving the stored time back replaces a real wait: after Age(2000) the last report seems
        // two seconds old.
        m_pstCB->ullLastReportMs = http_ProgressNowMs() - ullMs;
    }

    // Sets the last report to this moment, so that time can't be the reason for the next report
    // and only a new percent counts.
    void Fresh()
    {
        HttpSessionLock stLock;
        m_pstCB->ullLastReportMs = http_ProgressNowMs();
    }

    std::vector<Report> m_reports;
    uint32_t m_uiHandle = 0;
    HttpSessionCB* m_pstCB = nullptr;
};

TEST_F(ProgressTest, NewWholePercentReportsAndTheEndReportsOnce)
{
    EXPECT_EQ(Call(1000, 50), 1u);  // 5 %
    Fresh();
    // 55 of 1000 is 5.5 %, which is cut to 5, the percent already reported.
    EXPECT_EQ(Call(1000, 55), 0u);  // still 5 %
    EXPECT_EQ(Call(1000, 60), 1u);  // 6 %
    EXPECT_EQ(Call(1000, 1000), 1u);
    // Even a last report five seconds old brings no second report of the end.
    Age(5000);
    EXPECT_EQ(Call(1000, 1000), 0u);
    ASSERT_EQ(m_reports.size(), 3u);
    EXPECT_EQ(m_reports[0].ullNow, 50u);
    EXPECT_EQ(m_reports[1].ullNow, 60u);
    EXPECT_EQ(m_reports[2].ullNow, 1000u);
    uint64_t ullTotal = 0, ullNow = 0;
    EXPECT_EQ(HTTP_SessionCBGetFiletransInfo(m_uiHandle, &ullTotal, &ullNow), 0u);
    // The query gives the latest numbers, here the same as in the final report.
    EXPECT_EQ(ullTotal, 1000u);
    EXPECT_EQ(ullNow, 1000u);
}

TEST_F(ProgressTest, StalledDownloadReportsOnceStalledUploadEverySecond)
{
    // 400 of 1000 is 40 %. The download stays there, so its later calls are silent even when two
    // seconds have passed.
    EXPECT_EQ(Call(1000, 400), 1u);
    Age(2000);
    EXPECT_EQ(Call(1000, 400), 0u);
    Age(2000);
    EXPECT_EQ(Call(1000, 400), 0u);

    SetType(HTTP_TRANS_TYPE_PUT, 0);
    {
        HttpSessionLock stLock;
        // The restore forgets the 40 % already reported, and it also clears the type and the
        // callback, so both have to be set after it and not before.
        http_SessionCBRestoreToReuse(m_pstCB);
        m_pstCB->uiTransType = HTTP_TRANS_TYPE_PUT;
        m_pstCB->pfnProgress = RecordProgress;
    }
    // Drops the download's report, so the size checked at the end counts uploads only.
    m_reports.clear();
    EXPECT_EQ(Call(1000, 400), 1u);
    Fresh();
    EXPECT_EQ(Call(1000, 400), 0u);
    // For an upload the elapsed time is enough: the same 40 % is reported again after two seconds,
    // though not directly after the last report.
    Age(2000);
    EXPECT_EQ(Call(1000, 400), 1u);
    ASSERT_EQ(m_reports.size(), 2u);
    EXPECT_EQ(m_reports[1].ullNow, 400u);
}

TEST_F(ProgressTest, ResumedDownloadAddsThePresentLength)
{
    ASSERT_EQ(HTTP_SessionCBSetDownloadMode(m_uiHandle, 1), 0u);
    // 600 bytes are already in the file, and the server sends only the remaining 400.
    ASSERT_EQ(HTTP_SessionCBSetPartFileLength(m_uiHandle, 600), 0u);
    // The percent comes from this transfer, 100 of 400, while the reported numbers include the
    // part already there: 600 + 100 = 700 of 600 + 400 = 1000.
    EXPECT_EQ(Call(400, 100), 1u);  // 25 % of this transfer
    EXPECT_EQ(Call(400, 400), 1u);
    ASSERT_EQ(m_reports.size(), 2u);
    EXPECT_EQ(m_reports[0].ullTotal, 1000u);
    EXPECT_EQ(m_reports[0].ullNow, 700u);
    EXPECT_EQ(m_reports[1].ullNow, 1000u);
    HttpSessionLock stLock;
    // 400 of 400 is 100 %, again without the 600 bytes.
    EXPECT_EQ(m_pstCB->iLastPercent, 100);
}

TEST_F(ProgressTest, NoReportsOutsideA2xxFileBody)
{
    // Each row breaks one condition: a redirect or error body is not the wanted file, a total of 0
    // gives no percent, and a plain request is not a file transfer.
    struct Case {
        uint32_t uiType;
        uint32_t uiStatus;
        uint64_t ullTotal;
    } aCases[] = {
        {HTTP_TRANS_TYPE_DOWNLOAD, 302, 1000}, {HTTP_TRANS_TYPE_DOWNLOAD, 404, 1000},
        {HTTP_TRANS_TYPE_DOWNLOAD, 200, 0},    {HTTP_TRANS_TYPE_REQUEST, 200, 1000},
        {HTTP_TRANS_TYPE_FORM, 0, 0},
    };
    for (const Case& c : aCases) {
        SetType(c.uiType, c.uiStatus);
        // Half of the total would be 50 %, a new percent, so the rows with a total are silent
        // because of their type or status and not because of the throttle.
        EXPECT_EQ(Call(c.ullTotal, c.ullTotal / 2), 0u) << c.uiType << " " << c.uiStatus;
    }
    EXPECT_TRUE(m_reports.empty());
    // 206, the status of a partial answer, counts as a file body too. The report also shows that
    // the refused calls left nothing behind that blocks later ones.
    SetType(HTTP_TRANS_TYPE_DOWNLOAD, 206);
    EXPECT_EQ(Call(1000, 10), 1u);
}

TEST_F(ProgressTest, CallbackAbortsReleasedCancelledAndStoppingTransfers)
{
    // 0 lets the transfer go on and any other value makes libcurl abort it. 10 of 1000 is 1 %, so
    // this call also makes the only report of the test.
    EXPECT_EQ(http_FileTransProgressFun(m_pstCB, 1000, 10, 0, 0), 0);
    EXPECT_EQ(http_FileTransProgressFun(nullptr, 1000, 10, 0, 0), 1);
    {
        HttpSessionLock stLock;
        m_pstCB->bCancelled = 1;
    }
    // The bytes grow with every call, here to 2 %, so a report would be due. The single report at
    // the end shows that an aborting call makes none.
    EXPECT_EQ(http_FileTransProgressFun(m_pstCB, 1000, 20, 0, 0), 1);
    {
        HttpSessionLock stLock;
        m_pstCB->bCancelled = 0;
        m_pstCB->enState = EN_HTTP_SESSION_RELEASEREQ;
    }
    EXPECT_EQ(http_FileTransProgressFun(m_pstCB, 1000, 30, 0, 0), 1);
    {
        HttpSessionLock stLock;
        // Puts the block back in order, so that the engine's status is the only reason left for
        // the next abort.
        m_pstCB->enState = EN_HTTP_SESSION_PROCEEDING;
    }
    HTTP_SetInitStatus(HTTP_INIT_STATUS_UNINITIALISING);
    EXPECT_EQ(http_FileTransProgressFun(m_pstCB, 1000, 40, 0, 0), 1);
    // Has to be set back before the test ends, so that TearDown stops an engine that counts as
    // running.
    HTTP_SetInitStatus(HTTP_INIT_STATUS_RUNNING);
    EXPECT_EQ(m_reports.size(), 1u);
}

TEST_F(ProgressTest, RestoreStartsTheReportsAfresh)
{
    // Reports the end, which would silence all later calls if the restore did not clear it.
    EXPECT_EQ(Call(1000, 1000), 1u);
    ASSERT_EQ(HTTP_SessionCBRestoreToReuse(m_uiHandle), 0u);
    {
        HttpSessionLock stLock;
        EXPECT_EQ(m_pstCB->iLastPercent, -1);
        EXPECT_EQ(m_pstCB->bProgressDone, 0u);
        EXPECT_EQ(m_pstCB->pfnProgress, nullptr);
        EXPECT_EQ(m_pstCB->uiTransType, HTTP_TRANS_TYPE_NONE);
        m_pstCB->pfnProgress = RecordProgress;
        // For this type Call passes its numbers as the upload pair.
        m_pstCB->uiTransType = HTTP_TRANS_TYPE_FORM;
    }
    // With the time set to now, only the percent can cause the next report.
    Fresh();
    EXPECT_EQ(Call(500, 0), 1u);  // 0 % is above -1
    // One report of the end before the restore and one of the start after it.
    EXPECT_EQ(m_reports.size(), 2u);
}

/* ---- settings ---- */

class SettingsTest : public EngineTest {};

TEST_F(SettingsTest, SettersWriteTheBlockAndRestoreClearsFileSettings)
{
    uint32_t uiHandle = UINT32_MAX;
    ASSERT_EQ(HTTP_AllocSessionCB(nullptr, 30, 5, 0, 0, &uiHandle), 0u);
    EXPECT_EQ(HTTP_SessionCBSetFileMode(uiHandle, "wb"), 0u);
    // A null mode is accepted but changes nothing: the block still holds "wb" below.
    EXPECT_EQ(HTTP_SessionCBSetFileMode(uiHandle, nullptr), 0u);
    EXPECT_EQ(HTTP_SessionCBSetDownloadMode(uiHandle, 1), 0u);
    EXPECT_EQ(HTTP_SessionCBSetPartFileLength(uiHandle, 77), 0u);
    EXPECT_EQ(HTTP_SessionCBSetPartDownloadInfo(uiHandle, 10, 20), 0u);
    EXPECT_EQ(HTTP_SessionCBSetCurlNotRepoint(uiHandle, 1), 0u);
    EXPECT_EQ(HTTP_SessionCBSetBeUseZymFile(uiHandle, 1), 0u);
    EXPECT_EQ(HTTP_SessionCBSetQos(uiHandle, 46), 0u);
    // 0 differs from the value 1 that a restore sets, so both changes can be seen.
    EXPECT_EQ(HTTP_SessionCBStartCurlLog(uiHandle, 0), 0u);
    EXPECT_EQ(HTTP_SessionCBSetMultiPart(uiHandle, "name", nullptr), 0u);
    EXPECT_EQ(HTTP_SessionCBSetMethod(uiHandle, "PUT"), 0u);
    char acK[] = "k", acV[] = "v", acK2[] = "k2", acV2[] = "v2", acK3[] = "k3", acV3[] = "v3";
    tagHTTP_S_NAME_VALUE aPairs[] = {{acK, acV}, {acK2, acV2}, {acK3, acV3}};
    EXPECT_EQ(HTTP_SessionCBSetFormOptions(uiHandle, aPairs, 3), 0u);
    // The second call replaces the first list; the count below stays 3 and does not become 6.
    EXPECT_EQ(HTTP_SessionCBSetFormOptions(uiHandle, aPairs, 3), 0u);
    {
        HttpSessionLock stLock;
        HttpSessionCB* pstCB = http_GetSessionCB(uiHandle);
        EXPECT_STREQ(pstCB->pFileMode, "wb");
        EXPECT_EQ(pstCB->bKeepDownload, 1u);
        EXPECT_EQ(pstCB->ullPresentLength, 77u);
        EXPECT_EQ(pstCB->ullRangeStart, 10u);
        EXPECT_EQ(pstCB->ullRangeEnd, 20u);
        EXPECT_EQ(pstCB->bNotRepoint, 1u);
        EXPECT_EQ(pstCB->bUseZymFile, 1u);
        EXPECT_EQ(pstCB->uiQos, 46u);
        EXPECT_EQ(pstCB->bCurlLog, 0u);
        EXPECT_STREQ(pstCB->pcMultiPartName, "name");
        EXPECT_EQ(pstCB->pcMultiPartContents, nullptr);
        EXPECT_STREQ(pstCB->pcMethod, "PUT");
        ASSERT_EQ(pstCB->uiFormOptionNum, 3u);
        EXPECT_STREQ(pstCB->pstFormOptions[2].pcKey, "k3");
        EXPECT_STREQ(pstCB->pstFormOptions[2].pcValue, "v3");
    }
    ASSERT_EQ(HTTP_SessionCBRestoreToReuse(uiHandle), 0u);
    {
        HttpSessionLock stLock;
        HttpSessionCB* pstCB = http_GetSessionCB(uiHandle);
        EXPECT_EQ(pstCB->enState, EN_HTTP_SESSION_PROCEEDING);
        EXPECT_EQ(pstCB->pFileMode, nullptr);
        EXPECT_EQ(pstCB->pcMethod, nullptr);
        EXPECT_EQ(pstCB->bKeepDownload, 0u);
        EXPECT_EQ(pstCB->ullPresentLength, 0u);
        EXPECT_EQ(pstCB->ullRangeEnd, 0u);
        EXPECT_EQ(pstCB->bNotRepoint, 0u);
        EXPECT_EQ(pstCB->bUseZymFile, 0u);
        // The log switch goes back to 1, not to 0 like the other flags.
        EXPECT_EQ(pstCB->bCurlLog, 1u);
        EXPECT_EQ(pstCB->bRestored, 0u);
        // These survive a restore.
        EXPECT_STREQ(pstCB->pcMultiPartName, "name");
        EXPECT_EQ(pstCB->uiFormOptionNum, 3u);
        EXPECT_EQ(pstCB->uiQos, 46u);
    }
    // A count of 0 removes the list, even though an array is passed.
    EXPECT_EQ(HTTP_SessionCBSetFormOptions(uiHandle, aPairs, 0), 0u);
    {
        HttpSessionLock stLock;
        EXPECT_EQ(http_GetSessionCB(uiHandle)->uiFormOptionNum, 0u);
        EXPECT_EQ(http_GetSessionCB(uiHandle)->pstFormOptions, nullptr);
    }
    HTTP_FreeSessionCB(uiHandle);
}

TEST_F(SettingsTest, ReleasedOrUnknownHandlesAreRefused)
{
    uint32_t uiHandle = UINT32_MAX;
    ASSERT_EQ(HTTP_AllocSessionCB(nullptr, 30, 5, 0, 0, &uiHandle), 0u);
    HTTP_FreeSessionCB(uiHandle);
    char acK[] = "k", acV[] = "v";
    tagHTTP_S_NAME_VALUE stPair = {acK, acV};
    std::vector<std::function<uint32_t(uint32_t)>> vSetters = {
        [](uint32_t h) { return HTTP_SessionCBSetFileMode(h, "wb"); },
        [](uint32_t h) { return HTTP_SessionCBSetDownloadMode(h, 1); },
        [](uint32_t h) { return HTTP_SessionCBSetPartFileLength(h, 1); },
        [](uint32_t h) { return HTTP_SessionCBSetPartDownloadInfo(h, 1, 2); },
        [](uint32_t h) { return HTTP_SessionCBSetCurlNotRepoint(h, 1); },
        [](uint32_t h) { return HTTP_SessionCBSetBeUseZymFile(h, 1); },
        [](uint32_t h) { return HTTP_SessionCBSetMultiPart(h, "a", "b"); },
        [&](uint32_t h) { return HTTP_SessionCBSetFormOptions(h, &stPair, 1); },
        [](uint32_t h) { return HTTP_SessionCBSetMethod(h, "GET"); },
        [](uint32_t h) { return HTTP_SessionCBSetQos(h, 1); },
        [](uint32_t h) { return HTTP_SessionCBStartCurlLog(h, 1); },
        [](uint32_t h) { return HTTP_SessionCBRestoreToReuse(h); },
    };
    for (size_t i = 0; i < vSetters.size(); i++) {
        // The released handle still names a block of the table, so it gives RELEASED; 5000 is past
        // the 16 blocks and gives INVALID.
        EXPECT_EQ(vSetters[i](uiHandle), HTTP_ERR_HANDLE_RELEASED) << i;
        EXPECT_EQ(vSetters[i](5000), HTTP_ERR_HANDLE_INVALID) << i;
    }
    {
        // A free block stays empty.
        HttpSessionLock stLock;
        // The setters must refuse before they store anything; a text kept in a free block would
        // pass to the handle's next user.
        HttpSessionCB* pstCB = http_GetSessionCB(uiHandle);
        EXPECT_EQ(pstCB->pFileMode, nullptr);
        EXPECT_EQ(pstCB->pcMultiPartName, nullptr);
        EXPECT_EQ(pstCB->pstFormOptions, nullptr);
    }
    (void)HTTP_ManagerUnInit();
    ASSERT_TRUE(WaitFor([] { return HTTP_GetInitStatus() == HTTP_INIT_STATUS_NONE; }));
    for (size_t i = 0; i < vSetters.size(); i++) {
        // Handle 0 would lie inside the table, so this answer shows that the state of the engine
        // is checked before the handle.
        EXPECT_EQ(vSetters[i](0), HTTP_ERR_NOT_INIT) << i;
    }
}

}  // namespace
