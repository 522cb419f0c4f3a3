/* The libcurl call layer: header list lookup and replacement, the watchdog
 * record around a transfer, and the empty global hooks. */
#include "helpers_test_util.h"

#include "curlzymadapt.h"
#include "httpcommon.h"

#include <string.h>

#include <ostream>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

/* Owns a libcurl string list built from texts. */
class Slist {
public:
    // curl_slist_append returns the head of the list, so its result goes back into m_head each
    // time; the first call, on a null head, creates the list. libcurl copies each text, so nodes
    // can be changed without touching the literals. EXPECT is used because a fatal ASSERT does not
    // compile in a constructor.
    Slist(std::initializer_list<const char *> texts)
    {
        for (const char *t : texts) {
            curl_slist *n = curl_slist_append(m_head, t);
            EXPECT_NE(n, nullptr);
            m_head = n;
        }
    }
    ~Slist() { curl_slist_free_all(m_head); }
    // A copy would hold the same m_head, and both destructors would free it.
    Slist(const Slist &) = delete;
    Slist &operator=(const Slist &) = delete;

    curl_slist *Head() const { return m_head; }
    // Walks i links from the head. An index past the end gives null: with two entries At(1) is the
    // last node and At(2) is null.
    curl_slist *At(size_t i) const
    {
        curl_slist *n = m_head;
        while (i-- > 0 && n != nullptr) {
            n = n->next;
        }
        return n;
    }
    // Copies the entries in order so that a whole list can be compared in one expectation. A node
    // without text shows as "<null>", because a std::string cannot be built from a null pointer.
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> out;
        for (curl_slist *n = m_head; n != nullptr; n = n->next) {
            out.emplace_back(n->data != nullptr ? n->data : "<null>");
        }
        return out;
    }

private:
    curl_slist *m_head = nullptr;
};

}  // namespace

TEST(HelpersSlistGetHeaderValue, FindsNameInOtherCaseAndReturnsRestOfEntry)
{
    Slist list{"Accept: */*", "user-agent: UA/1.0", "User-Agent: second"};
    // The second entry must win although its case differs. Getting ": second" would mean that the
    // search compares case or runs on after a match.
    const char *p = Adapt_SlistGetHeaderValue(list.Head(), "User-Agent");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, ": UA/1.0");
    // The addresses are compared, not only the texts: the result points 10 bytes into the node's
    // own data. It is therefore valid only as long as the node's text, and the colon and blank are
    // still in front of the value.
    EXPECT_EQ(p, list.At(1)->data + strlen("User-Agent"));
}

TEST(HelpersSlistGetHeaderValue, NameOnlyLaterInAnEntryIsNotFound)
{
    // The name stands at offset 8 of the first entry, where a plain substring search would find
    // it. Only a match at the start of an entry counts.
    Slist list{"X-Note: User-Agent: hidden", "Accept: */*"};
    EXPECT_EQ(Adapt_SlistGetHeaderValue(list.Head(), "User-Agent"), nullptr);
}

TEST(HelpersSlistGetHeaderValue, NameLongerThanEntryIsNotFound)
{
    // "Host" is a prefix of the wanted name, so a comparison cut to the length of the entry would
    // take it for a match.
    Slist list{"Host", "Accept: */*"};
    EXPECT_EQ(Adapt_SlistGetHeaderValue(list.Head(), "Hostname"), nullptr);
}

TEST(HelpersSlistGetHeaderValue, SkipsEntriesWithoutTextAndRefusesNull)
{
    Slist list{"A: 1", "B: 2"};
    // The text pointer is kept and put back at the end, so that the destructor frees it with its
    // node.
    char *pcSaved = list.At(0)->data;
    list.At(0)->data = nullptr;
    EXPECT_STREQ(Adapt_SlistGetHeaderValue(list.Head(), "B"), ": 2");
    // The node is still linked but has no text left to match, so its former name is not found.
    EXPECT_EQ(Adapt_SlistGetHeaderValue(list.Head(), "A"), nullptr);
    list.At(0)->data = pcSaved;

    EXPECT_EQ(Adapt_SlistGetHeaderValue(nullptr, "A"), nullptr);
    EXPECT_EQ(Adapt_SlistGetHeaderValue(list.Head(), nullptr), nullptr);
}

TEST(HelpersSlistReplaceAuthorization, ReplacesSecondEntry)
{
    Slist list{"Accept: */*", "Authorization: old", "X-Other: 1"};
    // The new text has 25 characters and the old one 18, so it cannot simply be written over the
    // old bytes. The result is the node now in second place, and the old head still reaches all
    // three entries, so a caller keeps its head pointer.
    curl_slist *n = Adapt_SlistReplaceAuthorization(list.Head(), "Authorization: Basic bmV3");
    EXPECT_EQ(n, list.At(1));
    EXPECT_EQ(list.Texts(), (std::vector<std::string>{"Accept: */*", "Authorization: Basic bmV3", "X-Other: 1"}));
}

TEST(HelpersSlistReplaceAuthorization, OnlyFirstOfTwoIsReplaced)
{
    Slist list{"Authorization: one", "Authorization: two"};
    // The search stops at the first match. A second Authorization entry keeps its old value and
    // stays in the list.
    EXPECT_EQ(Adapt_SlistReplaceAuthorization(list.Head(), "Authorization: new"), list.At(0));
    EXPECT_EQ(list.Texts(), (std::vector<std::string>{"Authorization: new", "Authorization: two"}));
}

// One candidate entry and whether it counts as an Authorization header. pcName also becomes part
// of the test name, so it has to be unique and free of blanks and punctuation.
struct AuthEntryCase {
    const char *pcName;
    const char *pcEntry;
    bool bReplaced;
};

// googletest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const AuthEntryCase &c, std::ostream *os)
{
    *os << c.pcName;
}

class HelpersAuthEntryTest : public ::testing::TestWithParam<AuthEntryCase> {};

TEST_P(HelpersAuthEntryTest, MatchesOnlyTheAuthorizationHeaderName)
{
    const AuthEntryCase &c = GetParam();
    // The candidate stands second, so a hit also shows that the search went past an entry that
    // does not match.
    Slist list{"Accept: */*", c.pcEntry};
    curl_slist *n = Adapt_SlistReplaceAuthorization(list.Head(), "Authorization: new");
    if (c.bReplaced) {
        EXPECT_EQ(n, list.At(1));
        EXPECT_STREQ(list.At(1)->data, "Authorization: new");
    } else {
        // Null is the answer for "no such header", and the candidate must keep its text.
        EXPECT_EQ(n, nullptr);
        EXPECT_STREQ(list.At(1)->data, c.pcEntry);
    }
    EXPECT_STREQ(list.At(0)->data, "Accept: */*");
}

// The name must start the entry, in any case, and a colon must follow with at most blanks or tabs
// between. "Authorizations: z" fails at the "s", "Authorization old" because "o" comes where the
// colon is due, and the proxy header because its name starts differently.
INSTANTIATE_TEST_SUITE_P(
    Entries, HelpersAuthEntryTest,
    ::testing::Values(AuthEntryCase{"Exact", "Authorization: old", true},
                      AuthEntryCase{"OtherCase", "authorization: old", true},
                      AuthEntryCase{"BlankBeforeColon", "AUTHORIZATION \t: old", true},
                      AuthEntryCase{"Proxy", "Proxy-Authorization: p", false},
                      AuthEntryCase{"Prefixed", "X-Authorization: x", false},
                      AuthEntryCase{"LongerName", "Authorizations: z", false},
                      AuthEntryCase{"NoColon", "Authorization old", false},
                      AuthEntryCase{"InValue", "X-Note: Authorization: v", false}),
    [](const ::testing::TestParamInfo<AuthEntryCase> &info) { return std::string(info.param.pcName); });

TEST(HelpersSlistReplaceAuthorization, RefusesNullAndLineBreaks)
{
    Slist list{"Authorization: old"};
    EXPECT_EQ(Adapt_SlistReplaceAuthorization(nullptr, "Authorization: new"), nullptr);
    EXPECT_EQ(Adapt_SlistReplaceAuthorization(list.Head(), nullptr), nullptr);
    // CR LF inside the text would end the header and begin another one in the request. The whole
    // text is refused, not cut at the break, and the old entry survives all three refused calls.
    EXPECT_EQ(Adapt_SlistReplaceAuthorization(list.Head(), "Authorization: a\r\nX-Injected: 1"), nullptr);
    EXPECT_STREQ(list.At(0)->data, "Authorization: old");
}

TEST(HelpersSlistReplaceAuthorization, SkipsEntriesWithoutText)
{
    Slist list{"Authorization: first", "Authorization: second"};
    char *pcSaved = list.At(0)->data;
    // This entry would otherwise be the first match. Without text it is passed over, and the
    // replacement lands on the next one.
    list.At(0)->data = nullptr;
    EXPECT_EQ(Adapt_SlistReplaceAuthorization(list.Head(), "Authorization: new"), list.At(1));
    EXPECT_STREQ(list.At(1)->data, "Authorization: new");
    list.At(0)->data = pcSaved;
}

TEST(HelpersCurlLayer, GlobalHooksDoNothing)
{
    EXPECT_EQ(Adapt_GlobalInit(), 0);
    Adapt_GlobalCleanup();
    // Init succeeds again after a cleanup, so the pair can be called repeatedly and in turn.
    EXPECT_EQ(Adapt_GlobalInit(), 0);
}

TEST(HelpersCurlLayer, VersionIsLibcurls)
{
    const char *pcVersion = Adapt_Version();
    ASSERT_NE(pcVersion, nullptr);
    // Only the 8 characters of the prefix are compared, which keeps the test independent of the
    // installed libcurl release.
    EXPECT_EQ(strncmp(pcVersion, "libcurl/", 8), 0) << pcVersion;
    EXPECT_STREQ(pcVersion, curl_version());
}

namespace {

// libcurl calls this from inside curl_easy_perform, the one moment at which the watchdog record
// can be seen open. The count leaves through userdata. Returning the full byte count tells libcurl
// that the data was taken; a smaller number would make the transfer fail.
size_t CountStuckWhileReceiving(char *, size_t size, size_t nmemb, void *userdata)
{
    *static_cast<uint32_t *>(userdata) = YomWatchdogStuckCount("curl_easy_perform");
    return size * nmemb;
}

}  // namespace

class HelpersPerformTest : public ScratchDirTest {};

/* A local file URL: the transfer stays inside the process. */
TEST_F(HelpersPerformTest, WatchdogRecordIsOpenOnlyDuringTransfer)
{
    std::string file = m_dir + "/body.txt";
    WriteFile(file, "body");
    // m_dir has to begin with a slash, so that the URL has an empty host part and then the
    // absolute path.
    std::string url = "file://" + file;

    CURL *h = Adapt_InitHandle();
    ASSERT_NE(h, nullptr);
    // Starts at 0, so the 1 expected later also proves that the callback ran. libcurl keeps the
    // address, so the variable must live as long as transfers use it.
    uint32_t uiDuring = 0;
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CountStuckWhileReceiving), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &uiDuring), CURLE_OK);

    // The count is taken before, during and after the transfer and must read 0, 1, 0.
    EXPECT_EQ(YomWatchdogStuckCount("curl_easy_perform"), 0u);
    EXPECT_EQ(Adapt_Perform(h), CURLE_OK);
    EXPECT_EQ(uiDuring, 1u);
    EXPECT_EQ(YomWatchdogStuckCount("curl_easy_perform"), 0u);
    EXPECT_NE(Log().find("Perform, iRet:0"), std::string::npos);

    // The same handle now fails to open its file. The record must be closed on this path too, or
    // the count would stay at 1 and report a stuck call that has long returned.
    std::string missing = "file://" + m_dir + "/missing.txt";
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_URL, missing.c_str()), CURLE_OK);
    EXPECT_EQ(Adapt_Perform(h), CURLE_FILE_COULDNT_READ_FILE);
    EXPECT_EQ(YomWatchdogStuckCount("curl_easy_perform"), 0u);
    Adapt_CleanupHandle(h);
}

TEST(HelpersCurlLayer, ResetForgetsOptions)
{
    CURL *h = Adapt_InitHandle();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_URL, "file:///nonexistent-yom"), CURLE_OK);
    Adapt_RestHandle(h);
    // With the URL still set, the missing file would give a read error. CURLE_URL_MALFORMAT is
    // libcurl's answer when no URL is set, so it proves that the option is gone.
    EXPECT_EQ(Adapt_Perform(h), CURLE_URL_MALFORMAT);
    Adapt_CleanupHandle(h);
    Adapt_RestHandle(nullptr);
    Adapt_CleanupHandle(nullptr);
}

TEST(HelpersCurlLayer, SlistAppendAndFree)
{
    curl_slist *l = Adapt_SlistAppend(nullptr, "A: 1");
    ASSERT_NE(l, nullptr);
    curl_slist *l2 = Adapt_SlistAppend(l, "B: 2");
    // Only the append to a null list makes a new head. The second call returns the same head, so
    // one free through l releases both nodes.
    ASSERT_EQ(l2, l);
    EXPECT_STREQ(l->next->data, "B: 2");
    Adapt_SlistFree(l);
    Adapt_SlistFree(nullptr);
    Adapt_FormFree(nullptr);
}
