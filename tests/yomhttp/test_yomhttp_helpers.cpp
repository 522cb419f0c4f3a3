// URL splitting, retry advice and log settings of the record interface.
#include "yomhttp_test_util.h"

#include <peers.h>

using namespace yomhttp_test;
using yom_test::PyHttpServer;
using yom_test::TempDir;

namespace {

TEST(YomParseUrl, SplitsSchemeHostAndRest)
{
    const std::string kUnset = "<unset>";
    struct Case {
        const char* pcUrl;
        const char* pcScheme;
        const char* pcHost;
        const char* pcRest;
    } astCases[] = {
        {"http://example.com:8080/a/b", "http://", "example.com", ":8080/a/b"},
        {"https://example.com/a:b", "https://", "example.com", "/a:b"},
        {"https://[::1]:443/p", "https://", "[::1]", ":443/p"},
        {"https://[::1]/p", "https://", "[::1]", "/p"},
        {"HTTP://host:1", "HTTP://", "host", ":1"},
        {"http://host", "http://", "<unset>", "<unset>"},
        {"http://host?q=a:b", "http://", "host", "?q=a:b"},
        {"http://u:pw@host/x", "http://", "u:pw@host", "/x"},
        {"http://u:pw@host:81/x", "http://", "u:pw@host", ":81/x"},
        // A "://" that is not at the start supplies nothing.
        {"host/path?u=http://x:1", "<unset>", "<unset>", "<unset>"},
        {"1http://host:1/", "<unset>", "<unset>", "<unset>"},
    };
    for (const Case& stCase : astCases) {
        SCOPED_TRACE(stCase.pcUrl);
        std::string strScheme = kUnset, strHost = kUnset, strRest = kUnset;
        // A text without a usable scheme still returns HTTP_OK, so a caller learns of it from the
        // untouched outputs, not from the result.
        EXPECT_EQ(yom_http_parse_url(stCase.pcUrl, &strScheme, &strHost, &strRest), HTTP_OK);
        EXPECT_EQ(strScheme, stCase.pcScheme);
        EXPECT_EQ(strHost, stCase.pcHost);
        EXPECT_EQ(strRest, stCase.pcRest);
    }
    std::string s;
    EXPECT_EQ(yom_http_parse_url(nullptr, &s, &s, &s), HTTP_ERR_FAILED);
}

TEST(YomNeedRetry, OnlyTheTransientResults)
{
    // 107 is also what a refused connection returns in the send tests.
    for (uint32_t uiCode : {106u, 107u, 128u, 135u, 156u, 300u, 503u}) {
        EXPECT_EQ(yom_http_need_retry(uiCode), 1u) << uiCode;
    }
    // Neighbours matter here: 503 is worth a retry but 502 is not, and 160, a failed certificate
    // check, would fail again.
    for (uint32_t uiCode : {0u, 1u, 3u, 157u, 160u, 200u, 404u, 502u}) {
        EXPECT_EQ(yom_http_need_retry(uiCode), 0u) << uiCode;
    }
}

TEST(YomCipherString, AnswersByItsArguments)
{
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(yom_http_get_cipher_string(&a, &b, &c), 0u);
    EXPECT_EQ(yom_http_get_cipher_string(nullptr, &b, &c), 1u);
    EXPECT_EQ(yom_http_get_cipher_string(&a, &b, nullptr), 1u);
}

TEST(YomSetLog, WritesSupportTxtInTheDirectoryWithoutSecretsOfUrls)
{
    EXPECT_EQ(yom_http_setlog(2, 3, nullptr), HTTP_ERR_PARAM);
    EXPECT_EQ(yom_http_setlog(2, 3, ""), HTTP_ERR_PARAM);
    EXPECT_EQ(yom_http_setlog(4, 3, std::string(300, 'd').c_str()), HTTP_ERR_PARAM);

    TempDir stDir("yomlog");
    for (const std::string& strDir : {stDir.path(), stDir.path() + "/"}) {
        SCOPED_TRACE(strDir);
        // The directory is set before the init, and the second round repeats it with a trailing
        // slash.
        ASSERT_EQ(yom_http_setlog(4, 3, strDir.c_str()), HTTP_OK);
        ASSERT_EQ(yom_http_init(), HTTP_OK);
        PyHttpServer stServer(R"({"*": {"body": "x"}})");
        std::string strUrl = stServer.url("/path?token=QUERYSECRET");
        strUrl.replace(0, 7, "http://someone:PWSECRET@");
        tagHTTP_S_SYN_REQ_PARAM* pstSyn = NewSyn(YOM_HTTP_REQ_GET, strUrl);
        EXPECT_EQ(yom_http_syn_send_ex(pstSyn, 0), HTTP_OK);
        FreeSyn(pstSyn);
        (void)HTTPAPI_ForcedUnInit();
        std::string strLog = yom_test::readFile(stDir.file("support.txt"));
        // Finding the host proves that the URL was logged; without this, the two checks below
        // would also pass on an empty log.
        EXPECT_NE(strLog.find("url = http://127.0.0.1"), std::string::npos);
        EXPECT_EQ(strLog.find("QUERYSECRET"), std::string::npos);
        EXPECT_EQ(strLog.find("PWSECRET"), std::string::npos);
    }
}

}  // namespace
