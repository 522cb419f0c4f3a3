/* URL splitting, heap copies, the buffer cipher pair and the IPv4 test. */
#include "helpers_test_util.h"

#include "httpcommon.h"

#include <stdlib.h>
#include <string.h>

#include <ostream>

#include <vector>

/* HTTP_ParseUrl: the outputs point into the text. pcHost is the text from
 * the host output on, pcPath the text from the path output on. */
struct UrlCase {
    const char *pcName;
    const char *pcUrl;
    const char *pcHost;
    const char *pcPath;
};

void PrintTo(const UrlCase &c, std::ostream *os)
{
    *os << c.pcName;
}

class HelpersParseUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(HelpersParseUrlTest, Splits)
{
    const UrlCase &c = GetParam();
    const char *pcScheme = nullptr;
    const char *pcHost = nullptr;
    const char *pcPath = nullptr;
    // Refused arguments return 0 as well, so the return value says nothing about success; only the
    // outputs do.
    EXPECT_EQ(HTTP_ParseUrl(c.pcUrl, &pcScheme, &pcHost, &pcPath), 0u);
    // The scheme output is the start of the text even when there is no scheme.
    EXPECT_EQ(pcScheme, c.pcUrl);
    // The range is checked before the text is read through the pointer. The end itself is allowed,
    // since an empty host or path points at the closing NUL.
    ASSERT_GE(pcHost, c.pcUrl);
    ASSERT_LE(pcHost, c.pcUrl + strlen(c.pcUrl));
    EXPECT_STREQ(pcHost, c.pcHost);
    ASSERT_GE(pcPath, pcHost);
    ASSERT_LE(pcPath, c.pcUrl + strlen(c.pcUrl));
    EXPECT_STREQ(pcPath, c.pcPath);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, HelpersParseUrlTest,
    ::testing::Values(
        UrlCase{"SchemeHostPortPath", "http://example.com:8080/p?q=1", "example.com:8080/p?q=1", "/p?q=1"},
        UrlCase{"NoPathGivesEmptyPath", "https://example.com:443", "example.com:443", ""},
        UrlCase{"NoSchemeHostAtStart", "example.com/p", "example.com/p", "/p"},
        UrlCase{"UpperCaseScheme", "HTTPS://Example.COM/x", "Example.COM/x", "/x"},
        UrlCase{"SchemeWithPlusDotMinus", "a+b.c-d://h/x", "h/x", "/x"},
        UrlCase{"SchemeInQueryGivesNoHost", "h/p?u=http://evil/x", "h/p?u=http://evil/x", "/p?u=http://evil/x"},
        UrlCase{"SchemeInPathGivesNoHost", "/r/http://evil/x", "/r/http://evil/x", "/r/http://evil/x"},
        UrlCase{"SchemeMustStartWithLetter", "1http://h/x", "1http://h/x", "//h/x"},
        UrlCase{"SchemeWithBlankIsNone", "ht tp://h/x", "ht tp://h/x", "//h/x"},
        UrlCase{"SingleSlashIsNoAuthority", "http:/h/x", "http:/h/x", "/h/x"},
        UrlCase{"SchemeOnly", "http://", "", ""},
        UrlCase{"Empty", "", "", ""}),
    [](const ::testing::TestParamInfo<UrlCase> &info) { return std::string(info.param.pcName); });

TEST(HelpersParseUrl, NullArgumentsAreRefused)
{
    const char *a = nullptr;
    const char *b = nullptr;
    const char *c = nullptr;
    EXPECT_EQ(HTTP_ParseUrl(nullptr, &a, &b, &c), 0u);
    // Here the URL is good and two outputs are usable, yet they must stay null: the arguments are
    // all checked before anything is written.
    EXPECT_EQ(HTTP_ParseUrl("http://h/", nullptr, &b, &c), 0u);
    EXPECT_EQ(HTTP_ParseUrl("http://h/", &a, nullptr, &c), 0u);
    EXPECT_EQ(HTTP_ParseUrl("http://h/", &a, &b, nullptr), 0u);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(c, nullptr);
}

TEST(HelpersUrlSchemeLen, CountsSchemeAndSeparator)
{
    EXPECT_EQ(http_UrlSchemeLen("http://h"), 7u);
    EXPECT_EQ(http_UrlSchemeLen("HTTPS://h"), 8u);
    EXPECT_EQ(http_UrlSchemeLen("http:h"), 0u);
    EXPECT_EQ(http_UrlSchemeLen("://h"), 0u);
    EXPECT_EQ(http_UrlSchemeLen(""), 0u);
    EXPECT_EQ(http_UrlSchemeLen(nullptr), 0u);
}

class HelpersUrlLogTest : public ScratchDirTest {};

TEST_F(HelpersUrlLogTest, MissingPathIsLogged)
{
    const char *a = nullptr;
    const char *b = nullptr;
    const char *c = nullptr;
    (void)HTTP_ParseUrl("http://h:1", &a, &b, &c);
    EXPECT_NE(Log().find("url not contain absolute path !"), std::string::npos);
}

TEST(HelpersMemDup, ZeroBytesGiveOneNul)
{
    // Even zero bytes give an allocated, terminated buffer, so null is left to mean failure.
    char *p = HTTP_memdup("abc", 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], '\0');
    free(p);
}

TEST(HelpersMemDup, CopiesBytesAndAddsNul)
{
    // The NUL in the middle shows that the copy goes by length. Three bytes are copied and the
    // added NUL lands at index 3.
    const char acSrc[] = {'a', '\0', 'b'};
    char *p = HTTP_memdup(acSrc, sizeof(acSrc));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, acSrc, sizeof(acSrc)), 0);
    EXPECT_EQ(p[3], '\0');
    free(p);
}

TEST(HelpersMemDup, RefusesNullAndLengthThatWouldWrap)
{
    EXPECT_EQ(HTTP_memdup(nullptr, 1), nullptr);
    // One byte is added for the NUL, and SIZE_MAX + 1 wraps to 0. Without the refusal a tiny block
    // would be followed by a huge copy.
    EXPECT_EQ(HTTP_memdup("a", SIZE_MAX), nullptr);
}

TEST(HelpersStrDup, CopiesText)
{
    EXPECT_EQ(HTTP_strdup(nullptr), nullptr);
    const char *pcSrc = "héllo";
    char *p = HTTP_strdup(pcSrc);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, pcSrc);
    EXPECT_STREQ(p, pcSrc);
    free(p);
    p = HTTP_strdup("");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "");
    free(p);
}

namespace {

// Tells whether a buffer still holds its fill pattern. Zero bytes count as a match.
bool AllBytesAre(const unsigned char *p, size_t n, unsigned char v)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != v) {
            return false;
        }
    }
    return true;
}

}  // namespace

class HelpersEncryptRoundTrip : public ::testing::TestWithParam<uint32_t> {};

TEST_P(HelpersEncryptRoundTrip, DecryptsToPlainText)
{
    uint32_t uiPlainLen = GetParam();
    // The extra element keeps data() a real pointer when the plain length is 0.
    std::vector<unsigned char> plain(uiPlainLen + 1);
    for (uint32_t i = 0; i < uiPlainLen; ++i) {
        plain[i] = static_cast<unsigned char>('A' + i % 26);
    }
    // The encrypt call fills the key and the IV, and the decrypt call must be given the same two
    // buffers.
    unsigned char aucKey[32] = {0};
    unsigned char aucIv[16] = {0};
    unsigned char aucCipher[512] = {0};
    // Carries the room on entry and the number of bytes written on return.
    uint32_t uiCipherLen = sizeof(aucCipher);
    ASSERT_EQ(http_encrypt_buf(plain.data(), uiPlainLen, aucKey, sizeof(aucKey), aucIv, sizeof(aucIv), aucCipher,
                               &uiCipherLen, sizeof(aucCipher)),
              0u);
    // Padding adds 1 to 16 bytes, so a full last block gets another one: 0 and 15 give 16, 16 and
    // 17 give 32, and 495 gives 496, which still fits in 512.
    EXPECT_EQ(uiCipherLen, (uiPlainLen / 16 + 1) * 16);

    unsigned char aucPlain[512] = {0};
    uint32_t uiOutLen = sizeof(aucPlain);
    ASSERT_EQ(http_decrypt_buf(aucCipher, uiCipherLen, aucKey, sizeof(aucKey), aucIv, sizeof(aucIv), aucPlain,
                               &uiOutLen, sizeof(aucPlain)),
              0u);
    // The padding is gone again, so the length equals the original one and not the cipher length.
    ASSERT_EQ(uiOutLen, uiPlainLen);
    EXPECT_EQ(memcmp(aucPlain, plain.data(), uiPlainLen), 0);
}

// The lengths lie around the 16-byte block edge, where a mistake in the padding would show first.
INSTANTIATE_TEST_SUITE_P(Lengths, HelpersEncryptRoundTrip, ::testing::Values(0u, 1u, 15u, 16u, 17u, 100u, 495u));

TEST(HelpersEncrypt, FreshKeyAndIvOnEveryCall)
{
    const unsigned char aucPlain[] = "password";
    unsigned char aucKey1[32], aucKey2[32], aucIv1[16], aucIv2[16];
    unsigned char aucCipher[512];
    uint32_t uiLen = sizeof(aucCipher);
    ASSERT_EQ(http_encrypt_buf(aucPlain, 8, aucKey1, 32, aucIv1, 16, aucCipher, &uiLen, sizeof(aucCipher)), 0u);
    // The first call replaced the room with its result, 16 for 8 plain bytes, so it is set again.
    uiLen = sizeof(aucCipher);
    ASSERT_EQ(http_encrypt_buf(aucPlain, 8, aucKey2, 32, aucIv2, 16, aucCipher, &uiLen, sizeof(aucCipher)), 0u);
    EXPECT_NE(memcmp(aucKey1, aucKey2, 32), 0);
    EXPECT_NE(memcmp(aucIv1, aucIv2, 16), 0);
}

TEST(HelpersEncrypt, TooLittleRoomGivesOneAfterNewKeyAndIv)
{
    const unsigned char aucPlain[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                        '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    unsigned char aucKey[32];
    unsigned char aucIv[16];
    // A known pattern, so that a later change proves that the call wrote new values.
    memset(aucKey, 0xAA, sizeof(aucKey));
    memset(aucIv, 0xAA, sizeof(aucIv));
    unsigned char aucCipher[512];
    // 16 plain bytes need 32, so this is one byte short. The room given here decides, although the
    // buffer itself has 512.
    uint32_t uiLen = 31;
    EXPECT_EQ(http_encrypt_buf(aucPlain, sizeof(aucPlain), aucKey, sizeof(aucKey), aucIv, sizeof(aucIv), aucCipher,
                               &uiLen, sizeof(aucCipher)),
              1u);
    // The key and IV are replaced even when the call fails. A caller that reuses the buffers of an
    // earlier encryption can then no longer decrypt that earlier result.
    EXPECT_FALSE(AllBytesAre(aucKey, sizeof(aucKey), 0xAA));
    EXPECT_FALSE(AllBytesAre(aucIv, sizeof(aucIv), 0xAA));

    uiLen = 32;
    EXPECT_EQ(http_encrypt_buf(aucPlain, sizeof(aucPlain), aucKey, sizeof(aucKey), aucIv, sizeof(aucIv), aucCipher,
                               &uiLen, sizeof(aucCipher)),
              0u);
    EXPECT_EQ(uiLen, 32u);
}

TEST(HelpersEncrypt, PlainLengthNearFourGiBDoesNotWrapTheRoomTest)
{
    // Only one byte stands behind the claimed length, so the call has to refuse before it reads
    // the plain text.
    unsigned char aucByte = 0;
    unsigned char aucKey[32];
    unsigned char aucIv[16];
    unsigned char aucCipher[16];
    uint32_t uiLen = sizeof(aucCipher);
    /* (0xFFFFFFFF / 16 + 1) * 16 is 2^32: as a 32-bit value it would be 0. */
    EXPECT_EQ(http_encrypt_buf(&aucByte, 0xFFFFFFFFu, aucKey, sizeof(aucKey), aucIv, sizeof(aucIv), aucCipher, &uiLen,
                               sizeof(aucCipher)),
              1u);
}

struct Ipv4Case {
    const char *pcText;
    uint32_t uiExpected;
};

// A null text is printed as a word, because a null char pointer must not be written to a stream.
void PrintTo(const Ipv4Case &c, std::ostream *os)
{
    *os << (c.pcText != nullptr ? c.pcText : "(null)");
}

class HelpersIpv4Test : public ::testing::TestWithParam<Ipv4Case> {};

TEST_P(HelpersIpv4Test, Recognises)
{
    EXPECT_EQ(HTTP_IsIpV4Address(GetParam().pcText), GetParam().uiExpected) << GetParam().pcText;
}

INSTANTIATE_TEST_SUITE_P(Texts, HelpersIpv4Test,
                         ::testing::Values(Ipv4Case{"127.0.0.1", 1}, Ipv4Case{"0.0.0.0", 1},
                                           Ipv4Case{"255.255.255.255", 1}, Ipv4Case{"256.0.0.1", 0},
                                           Ipv4Case{"1.2.3", 0}, Ipv4Case{"1.2.3.4.5", 0}, Ipv4Case{"1.2.3.4 ", 0},
                                           Ipv4Case{"1..2.3", 0}, Ipv4Case{"a.b.c.d", 0}, Ipv4Case{"", 0},
                                           Ipv4Case{"1.2.3.0004", 0}, Ipv4Case{nullptr, 0}));
