/*
 * Exercises the bounded string and memory functions at the edges of their size arguments. A table
 * of small lambdas makes calls that have to fail, and one loop checks that each reported the
 * failure and left its destination empty. The remaining tests cover copies that fit exactly,
 * destinations that must not be touched, truncation, clearing and scanning.
 */
#include "yom_os_adapter.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Variadic front for the four-argument vsnprintf_s, which takes a va_list. The attribute numbers
// tell the compiler that the format is parameter 3 and its values start at 4, so calls are checked
// against their literals.
__attribute__((format(printf, 3, 4))) int CallV(char *dest, rsize_t destsz, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf_s(dest, destsz, format, ap);
    va_end(ap);
    return n;
}

// Front for the five-argument form, where count limits the text apart from destsz. The two are
// kept separate because they differ on text that is too long: the other form empties the
// destination, this one keeps the part that fits and returns -1.
__attribute__((format(printf, 4, 5))) int CallVCount(char *dest, rsize_t destsz, rsize_t count,
                                                     const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf_s(dest, destsz, count, format, ap);
    va_end(ap);
    return n;
}

/* Each case runs one bounded call on a pre-filled destination and answers
 * whether the call reported failure and whether the destination is empty. */
struct Outcome {
    // A non-zero return from the copy functions, a negative one from the print functions.
    bool reported;
    // For strings a NUL in first place is enough; the memcpy_s cases demand that every byte is
    // zero.
    bool empty;
};

struct BoundedCase {
    const char *name;
    // std::function lets lambdas with buffers of different sizes and character types share one
    // vector.
    std::function<Outcome()> run;
};

// With its NUL the array takes 17 bytes, so sizeof(kLong) is 17.
const char kLong[] = "0123456789abcdef"; /* 16 characters */

// Taking the array by reference deduces N. No NUL is left in the buffer, so an empty result must
// have been written by the call under test.
template <size_t N> void Fill(char (&buf)[N])
{
    memset(buf, 'X', N);
}

// memset sets single bytes and cannot store L'X', so the wide form assigns element by element.
template <size_t N> void Fill(wchar_t (&buf)[N])
{
    for (size_t i = 0; i < N; ++i) {
        buf[i] = L'X';
    }
}

std::vector<BoundedCase> TooSmallCases()
{
    return {
        {"strcpy_s",
         [] {
             char b[8];
             Fill(b);
             // Braced initialisers are evaluated from left to right, so the call has finished
             // before b[0] is read. Keep the braces: arguments in round parentheses would not have
             // that order.
             return Outcome{strcpy_s(b, sizeof(b), kLong) != 0, b[0] == '\0'};
         }},
        {"strcpy_s exact length without room for NUL",
         [] {
             char b[16];
             Fill(b);
             // The 16 characters fill the buffer and the NUL would be the 17th byte.
             return Outcome{strcpy_s(b, sizeof(b), kLong) != 0, b[0] == '\0'};
         }},
        {"strcpy_s NULL source",
         [] {
             char b[8];
             Fill(b);
             return Outcome{strcpy_s(b, sizeof(b), nullptr) != 0, b[0] == '\0'};
         }},
        {"strncpy_s",
         [] {
             char b[8];
             Fill(b);
             return Outcome{strncpy_s(b, sizeof(b), kLong, 10) != 0, b[0] == '\0'};
         }},
        {"strncpy_s count equals size",
         [] {
             char b[8];
             Fill(b);
             // A count of 8 needs 9 bytes with the NUL, so it is refused rather than stored
             // unterminated.
             return Outcome{strncpy_s(b, sizeof(b), kLong, sizeof(b)) != 0, b[0] == '\0'};
         }},
        {"strcat_s",
         [] {
             char b[12] = "abcdef";
             // 6 characters present, 6 appended and the NUL make 13 bytes for 12. The old text is
             // given up as well.
             return Outcome{strcat_s(b, sizeof(b), "ghijkl") != 0, b[0] == '\0'};
         }},
        {"strcat_s unterminated destination",
         [] {
             char b[8];
             Fill(b);
             // There is no NUL within the 8 bytes, so the place to append at cannot be found
             // inside the buffer.
             return Outcome{strcat_s(b, sizeof(b), "a") != 0, b[0] == '\0'};
         }},
        {"memcpy_s count above size",
         [] {
             char b[8];
             Fill(b);
             bool zero = true;
             bool reported = memcpy_s(b, sizeof(b), kLong, sizeof(kLong)) != 0;
             for (char c : b) {
                 zero = zero && c == 0;
             }
             return Outcome{reported, zero};
         }},
        {"memcpy_s NULL source",
         [] {
             char b[8];
             Fill(b);
             bool zero = true;
             // Just 4 bytes are asked for, yet all 8 have to come back as zero: the clearing
             // follows the destination size, not the count.
             bool reported = memcpy_s(b, sizeof(b), nullptr, 4) != 0;
             for (char c : b) {
                 zero = zero && c == 0;
             }
             return Outcome{reported, zero};
         }},
        {"sprintf_s",
         [] {
             char b[8];
             Fill(b);
             // "0123456789abcdef-42" needs 20 bytes with its NUL; this form fails instead of
             // cutting the text.
             return Outcome{sprintf_s(b, sizeof(b), "%s-%d", kLong, 42) < 0, b[0] == '\0'};
         }},
        {"sprintf_s %n refused",
         [] {
             char b[32];
             Fill(b);
             int n = 0;
             // The 32 bytes have ample room, so %n alone is the cause of the refusal.
             return Outcome{sprintf_s(b, sizeof(b), "ab%n", &n) < 0, b[0] == '\0'};
         }},
        {"vsnprintf_s",
         [] {
             char b[8];
             Fill(b);
             return Outcome{CallV(b, sizeof(b), "%s", kLong) < 0, b[0] == '\0'};
         }},
        /* the counted form truncates instead (see its own test); a refused
         * format still leaves it empty */
        {"vsnprintf_s counted %n refused",
         [] {
             char b[8];
             Fill(b);
             int n = 0;
             return Outcome{CallVCount(b, sizeof(b), 4, "a%n", &n) < 0, b[0] == '\0'};
         }},
        {"wcscpy_s",
         [] {
             wchar_t b[8];
             Fill(b);
             // Sizes of the wide functions count characters, not bytes, hence 8 and not sizeof(b).
             return Outcome{wcscpy_s(b, 8, L"0123456789") != 0, b[0] == L'\0'};
         }},
        {"wcsncpy_s",
         [] {
             wchar_t b[8];
             Fill(b);
             return Outcome{wcsncpy_s(b, 8, L"0123456789", 9) != 0, b[0] == L'\0'};
         }},
    };
}

} // namespace

TEST(OsBounded, CopyThatDoesNotFitLeavesDestinationEmpty)
{
    for (const BoundedCase &c : TooSmallCases()) {
        SCOPED_TRACE(c.name);
        Outcome o = c.run();
        EXPECT_TRUE(o.reported);
        EXPECT_TRUE(o.empty);
    }
}

TEST(OsBounded, CopiesThatJustFit)
{
    char b[17];
    EXPECT_EQ(strcpy_s(b, sizeof(b), kLong), 0);
    EXPECT_STREQ(b, kLong);

    // The size passed is 5 although b is larger: 4 characters and the NUL fill it exactly.
    EXPECT_EQ(strncpy_s(b, 5, kLong, 4), 0);
    EXPECT_STREQ(b, "0123");
    /* the source may be shorter than count */
    EXPECT_EQ(strncpy_s(b, sizeof(b), "ab", 100), 0);
    EXPECT_STREQ(b, "ab");

    char c[8] = "abc";
    // 3 and 4 characters plus the NUL use all 8 bytes.
    EXPECT_EQ(strcat_s(c, sizeof(c), "defg"), 0);
    EXPECT_STREQ(c, "abcdefg");

    char m[4];
    EXPECT_EQ(memcpy_s(m, sizeof(m), "wxyz", 4), 0);
    EXPECT_EQ(memcmp(m, "wxyz", 4), 0);

    // The return value counts the 7 characters without the NUL, which takes the eighth byte.
    EXPECT_EQ(sprintf_s(b, 8, "%s%d", "abc", 1234), 7);
    EXPECT_STREQ(b, "abc1234");
    EXPECT_EQ(CallV(b, 8, "%d", 1234567), 7);
    EXPECT_STREQ(b, "1234567");

    wchar_t w[4];
    EXPECT_EQ(wcscpy_s(w, 4, L"abc"), 0);
    EXPECT_STREQ(w, L"abc");
    EXPECT_EQ(wcsncpy_s(w, 4, L"abcdef", 3), 0);
    EXPECT_STREQ(w, L"abc");
}

TEST(OsBounded, InvalidDestinationIsRefusedWithoutWriting)
{
    // This text is a marker. When the size itself is invalid the destination may not even be
    // emptied, unlike in the too-small cases, so the last check expects it unchanged.
    char b[4] = "abc";
    EXPECT_NE(strcpy_s(nullptr, 4, "a"), 0);
    EXPECT_NE(strcpy_s(b, 0, "a"), 0);
    EXPECT_NE(strcpy_s(b, RSIZE_MAX + 1, "a"), 0);
    EXPECT_NE(memcpy_s(b, 0, "a", 1), 0);
    EXPECT_NE(memset_s(nullptr, 4, 0, 4), 0);
    EXPECT_LT(sprintf_s(b, 0, "%d", 1), 0);
    EXPECT_STREQ(b, "abc");
}

TEST(OsBounded, CountedVsnprintfTruncatesAndKeepsText)
{
    // The text kept is limited by the smaller of count and destsz - 1. For {6, 100} that is 5,
    // which leaves "hello" and returns -1; "hello world" has 11 characters and fits a destsz of
    // 12. The largest rsize_t as count leaves destsz as the sole limit.
    struct Case {
        rsize_t destsz;
        rsize_t count;
        int result;
        const char *text;
    } cases[] = {
        {64, 5, -1, "hello"},                      /* count cuts */
        {6, 100, -1, "hello"},                     /* size cuts */
        {64, 11, 11, "hello world"},               /* exactly count */
        {12, (rsize_t)-1, 11, "hello world"},      /* fits exactly */
        {64, 0, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.destsz) + "/" + std::to_string(c.count));
        char b[64];
        memset(b, 'X', sizeof(b));
        EXPECT_EQ(CallVCount(b, c.destsz, c.count, "%s %s", "hello", "world"), c.result);
        EXPECT_STREQ(b, c.text);
    }
}

TEST(OsBounded, MemsetReallyClears)
{
    unsigned char b[32];
    memset(b, 0xA5, sizeof(b));
    EXPECT_EQ(memset_s(b, sizeof(b), 0, sizeof(b)), 0);
    for (unsigned char c : b) {
        EXPECT_EQ(c, 0);
    }

    /* count above size: clears the whole destination and no further */
    unsigned char guard[40];
    // The array has 40 bytes but the call is told 32, so the last 8 show whether it wrote past the
    // stated size.
    memset(guard, 0x5A, sizeof(guard));
    EXPECT_NE(memset_s(guard, 32, 0, 40), 0);
    for (size_t i = 0; i < sizeof(guard); ++i) {
        EXPECT_EQ(guard[i], i < 32 ? 0 : 0x5A) << i;
    }

    /* a secret about to be released: the bytes are cleared before free */
    const size_t n = 64;
    char *secret = static_cast<char *>(malloc(n));
    ASSERT_NE(secret, nullptr);
    memset(secret, 'S', n);
    EXPECT_EQ(memset_s(secret, n, 0, n), 0);
    // Reading through a pointer to volatile makes the compiler perform each load. The count is
    // taken before free, since the block may not be read afterwards.
    volatile const char *view = secret;
    size_t nonZero = 0;
    for (size_t i = 0; i < n; ++i) {
        nonZero += view[i] != 0;
    }
    free(secret);
    EXPECT_EQ(nonZero, 0u);
}

TEST(OsBounded, SscanfForwardsNumericFormats)
{
    int a = 0;
    unsigned x = 0;
    EXPECT_EQ(sscanf_s("12 ff", "%d %x", &a, &x), 2);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(x, 0xffu);

    int b = 0;
    // %*s reads "name" without storing or counting it, so it needs no buffer, is accepted, and the
    // result is 1.
    EXPECT_EQ(sscanf_s("name 7", "%*s %d", &b), 1);
    EXPECT_EQ(b, 7);

    /* %s needs the Annex K size argument, which is not translated */
    char s[8];
    EXPECT_EQ(sscanf_s("abc", "%s", s, static_cast<unsigned>(sizeof(s))), EOF);
    // A width in the format does not help: the scan set is refused just like %s.
    EXPECT_EQ(sscanf_s("abc", "%7[a-z]", s, static_cast<unsigned>(sizeof(s))), EOF);
    EXPECT_EQ(sscanf_s(nullptr, "%d", &a), EOF);
}
