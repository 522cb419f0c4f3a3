/* The process-wide trusted CA table. Each case runs in its own process, so
 * every one starts with an empty table. */
#include "tls_test_util.h"

#include <stdlib.h>

#include <vector>

namespace {

using yom_test::Pki;

// Reads the table back through the public getter, so the cases check the order a caller sees as
// well as the raw count in g_stCATable.
class CaTableTest : public TlsLogTest {
protected:
    /* The texts HTTP_GetCACerts hands out, newest first. */
    static std::vector<std::string> Texts()
    {
        // The getter hands over ownership of the array and of each text in it, so both levels are
        // released with free() once the texts are copied.
        char **ppcCerts = NULL;
        uint32_t uiCount = 0;
        std::vector<std::string> texts;
        // A failed call yields an empty vector, which then fails a comparison with a non-empty
        // expectation.
        if (HTTP_GetCACerts(&ppcCerts, &uiCount) != HTTP_OK) {
            return texts;
        }
        for (uint32_t i = 0; i < uiCount; i++) {
            texts.push_back(ppcCerts[i]);
            free(ppcCerts[i]);
        }
        free(ppcCerts);
        return texts;
    }
};

TEST_F(CaTableTest, AddsNewestFirstSkippingEmptyAndDuplicates)
{
    // Of the five entries the empty text, the repeated "ca one" and the NULL add nothing, which
    // leaves two. The second call meets "ca two" again and puts only "ca three" in front, so the
    // count ends at 3.
    const char *apcFirst[] = {"ca one", "", "ca two", "ca one", NULL};
    EXPECT_EQ(HTTP_OK, HTTP_SetSystemTrustCAs(apcFirst, 5));
    EXPECT_TRUE(LogHas("Duplicate items"));
    const char *apcSecond[] = {"ca two", "ca three"};
    EXPECT_EQ(HTTP_OK, HTTP_SetSystemTrustCAs(apcSecond, 2));
    EXPECT_EQ((std::vector<std::string>{"ca three", "ca two", "ca one"}), Texts());
    EXPECT_EQ(3, g_stCATable.iCount);
}

TEST_F(CaTableTest, Refusals)
{
    EXPECT_EQ(HTTP_ERR_PARAM, HTTP_SetSystemTrustCAs(NULL, 1));
    EXPECT_TRUE(LogHas("ppazSystemTrustcas is NULL !"));
    const char *apcOne[] = {"ca one"};
    // A count of zero or below is accepted and adds nothing, unlike a NULL array, which is
    // refused.
    EXPECT_EQ(HTTP_OK, HTTP_SetSystemTrustCAs(apcOne, 0));
    EXPECT_EQ(HTTP_OK, HTTP_SetSystemTrustCAs(apcOne, -3));
    EXPECT_EQ(0, g_stCATable.iCount);
}

TEST_F(CaTableTest, HoldsAtMost1024Texts)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 1030; i++) {
        texts.push_back("ca " + std::to_string(i));
    }
    // The pointers are taken only after texts is complete, because growth of that vector can move
    // the strings and leave earlier c_str() results dangling.
    std::vector<const char *> ptrs;
    for (const std::string &t : texts) {
        ptrs.push_back(t.c_str());
    }
    // The first 1024 texts fill the table exactly. The other six start at "ca 1024" and are
    // refused without changing the count.
    EXPECT_EQ(HTTP_OK, HTTP_SetSystemTrustCAs(ptrs.data(), 1024));
    EXPECT_EQ(1024, g_stCATable.iCount);
    // the 1025th distinct text
    EXPECT_EQ(HTTP_ERR_CA_TABLE, HTTP_SetSystemTrustCAs(ptrs.data() + 1024, 6));
    EXPECT_TRUE(LogHas("Over the range !"));
    EXPECT_TRUE(LogHas("Add CA Session Fail!"));
    EXPECT_EQ(1024, g_stCATable.iCount);
    std::vector<std::string> got = Texts();
    ASSERT_EQ(1024u, got.size());
    EXPECT_EQ("ca 1023", got.front());
    EXPECT_EQ("ca 0", got.back());
}

TEST_F(CaTableTest, TableTextsGoIntoAContextStore)
{
    std::string pem = yom_test::readFile(Pki::get().rootCa());
    std::string der = yom_test::readFile(Pki::get().rootCaDer());
    SslCtxHolder stCtx;
    // This function returns 1 when it succeeds and 0 when it fails, the reverse of the file
    // loaders http_AddCertToSslctxByFile and http_AddCertToSslctxByDir.
    EXPECT_EQ(1u, HTTP_Cert_AddCertToSslctx(stCtx.ctx, pem.data(), (uint32_t)pem.size()));
    EXPECT_EQ(1u, HTTP_Cert_AddCertToSslctx(stCtx.ctx, der.data(), (uint32_t)der.size()));
    EXPECT_EQ(0u, HTTP_Cert_AddCertToSslctx(stCtx.ctx, "junk", 4));
    EXPECT_TRUE(LogHas("HTTP_Cert_X509_CreateFromBuffer: not pem or der format!"));
    EXPECT_EQ(0u, HTTP_Cert_AddCertToSslctx(stCtx.ctx, pem.data(), 0));
    // the same certificate twice is one store entry
    EXPECT_EQ(std::multiset<std::string>{kRootCn}, StoreNames(stCtx.ctx));

    std::string client = yom_test::readFile(Pki::get().clientCa());
    const char *apcCas[] = {client.c_str(), pem.c_str()};
    ASSERT_EQ(HTTP_OK, HTTP_SetSystemTrustCAs(apcCas, 2));
    // A fresh context, so names found in its store can only have come from the table.
    SslCtxHolder stAll;
    HTTP_Android_AddTrustCAs(stAll.ctx);
    EXPECT_EQ((std::multiset<std::string>{kRootCn, kClientCaCn}), StoreNames(stAll.ctx));
    EXPECT_TRUE(LogHas("HTTP_Android_AddTrustCAs: add sdk ca certs ok"));
}

TEST(TlsSmallHelpers, Base64)
{
    // The last input holds a zero byte, hence the explicit length of 3. Its bits ff 00 fe split
    // into 63, 48, 3 and 62, which encode as "/wD+".
    struct {
        std::string in, out;
    } aCases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                  {std::string("\xff\x00\xfe", 3), "/wD+"}};
    for (const auto &c : aCases) {
        char *pcOut = http_Base64EncodeAlloc((const unsigned char *)c.in.data(), c.in.size());
        // Empty input still gives an allocated empty string, so nullptr is kept for failure.
        ASSERT_NE(nullptr, pcOut);
        EXPECT_EQ(c.out, pcOut);
        free(pcOut);
    }
    EXPECT_EQ(nullptr, http_Base64EncodeAlloc(NULL, 3));
}

}  // namespace
