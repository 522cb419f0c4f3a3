/*
 * Checks the text and memory helpers: decoding UTF-8 to wide characters, comparisons that accept
 * null, number conversions, error texts, and zeroed allocation. Most of it runs over tables of
 * inputs and expected results. Ownership matters throughout, since decoded text is released with
 * KWOS_MEM_FREE_D and a duplicated string with plain free.
 */
#include "yom_os_adapter.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

TEST(OsUtf8, DecodesToCodePoints)
{
    struct Case {
        const char *name;
        // Some literals are split, as in "\xE2\x82\xAC" "1", because a \x escape takes in every
        // hex digit that follows it.
        const char *utf8;
        // One element per code point. E2 82 AC carries the bits 2, 02 and 2C, which join to
        // 0x20AC; F0 9F 98 80 must arrive as the single value 0x1F600, so wchar_t has to be wider
        // than 16 bits here.
        std::vector<uint32_t> expect;
    } cases[] = {
        {"ascii", "abc", {'a', 'b', 'c'}},
        {"two bytes", "caf\xC3\xA9", {'c', 'a', 'f', 0xE9}},
        {"three bytes", "\xE2\x82\xAC" "1", {0x20AC, '1'}},
        {"four bytes", "\xF0\x9F\x98\x80", {0x1F600}},
        {"highest code point", "\xF4\x8F\xBF\xBF", {0x10FFFF}},
        {"path", "/tmp/\xE4\xB8\xAD.txt", {'/', 't', 'm', 'p', '/', 0x4E2D, '.', 't', 'x', 't'}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wchar_t *w = YOM_Utf8ToUnicodeW(c.utf8);
        // Fatal, because the loop below reads through w.
        ASSERT_NE(w, nullptr);
        std::vector<uint32_t> got;
        for (const wchar_t *p = w; *p != L'\0'; ++p) {
            got.push_back(static_cast<uint32_t>(*p));
        }
        EXPECT_EQ(got, c.expect);
        KWOS_MEM_FREE_D(w);
    }
}

TEST(OsUtf8, RefusesNullEmptyAndMalformed)
{
    // One bad sequence refuses the whole text, even after valid characters as in "ab\xFF". C0 AF
    // would decode to 0x2F, a second spelling of '/', ED A0 80 to the surrogate 0xD800, and F4 90
    // 80 80 to 0x110000, one past the highest code point.
    struct Case {
        const char *name;
        const char *utf8;
    } cases[] = {
        {"NULL", nullptr},
        {"empty", ""},
        {"truncated two-byte", "a\xC3"},
        {"truncated four-byte", "\xF0\x9F\x98"},
        {"stray continuation", "\x80" "abc"},
        {"overlong slash", "\xC0\xAF"},
        {"overlong three-byte", "\xE0\x80\xAF"},
        {"surrogate", "\xED\xA0\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"invalid byte", "ab\xFF"},
        {"continuation missing mid-text", "\xE2\x82" "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(YOM_Utf8ToUnicodeW(c.utf8), nullptr);
    }
}

TEST(OsStrings, NullSafeComparisons)
{
    EXPECT_EQ(KWOS_StrLen(nullptr), 0u);
    EXPECT_EQ(KWOS_StrCmp(nullptr, nullptr), 0);
    // Null sorts before the empty string, and the swapped call below must give the opposite sign.
    EXPECT_LT(KWOS_StrCmp(nullptr, ""), 0);
    EXPECT_GT(KWOS_StrCmp("", nullptr), 0);
    EXPECT_EQ(KWOS_StriCmp("Content-Type", "content-type"), 0);
    EXPECT_LT(KWOS_StriCmp(nullptr, "a"), 0);
    EXPECT_EQ(KWOS_StriNCmp("Host: x", "HOST", 4), 0);
    // "Hos" ends before the fourth character, so a shared prefix is not enough for a match.
    EXPECT_NE(KWOS_StriNCmp("Hos", "HOST", 4), 0);
    EXPECT_EQ(KWOS_StrStr(nullptr, "a"), nullptr);
    const char *text = "a=b&c=d";
    EXPECT_EQ(KWOS_StrStr(text, "c="), text + 4);
    EXPECT_EQ(KWOS_StrStr(text, "C="), nullptr);
    EXPECT_EQ(KWOS_StrChr(nullptr, 'a'), nullptr);
    EXPECT_EQ(KWOS_MemCmp(nullptr, nullptr, 4), 0);
    EXPECT_NE(KWOS_MemCmp("abcd", nullptr, 4), 0);
}

TEST(OsStrings, DupIsReleasedWithFree)
{
    char *copy = KWOS_StrDup("text");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "text");
    // Plain free has to work on the copy, so it must come from malloc.
    free(copy);
    EXPECT_EQ(KWOS_StrDup(nullptr), nullptr);
}

TEST(OsStrings, IntConversions)
{
    // Leading blanks are skipped, reading stops at the first other character, and values out of
    // range stop at the int32_t limits. Text without digits and null give 0, which a caller cannot
    // tell from a real "0".
    struct {
        const char *text;
        int32_t value;
    } toInt[] = {
        {"42", 42}, {"-17", -17}, {"  8x", 8}, {"abc", 0},
        {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}, {nullptr, 0},
    };
    for (const auto &c : toInt) {
        SCOPED_TRACE(c.text == nullptr ? "NULL" : c.text);
        EXPECT_EQ(KWOS_StrToInt(c.text), c.value);
    }

    struct {
        int32_t value;
        // "-999999999" takes 10 characters and the NUL, just 11 bytes; INT32_MIN has 11 characters
        // and would need 12.
        const char *text; /* NULL: does not fit 11 bytes */
    } toStr[] = {
        {0, "0"}, {-5, "-5"}, {INT32_MAX, "2147483647"}, {-999999999, "-999999999"},
        {INT32_MIN, nullptr},
    };
    for (const auto &c : toStr) {
        SCOPED_TRACE(c.value);
        char buf[11];
        memset(buf, 'X', sizeof(buf));
        // Non-zero means success here, the reverse of the functions that return 0 on success.
        uint32_t ok = KWOS_IntToStr(c.value, buf);
        if (c.text != nullptr) {
            EXPECT_NE(ok, 0u);
            EXPECT_STREQ(buf, c.text);
        } else {
            EXPECT_EQ(ok, 0u);
            EXPECT_STREQ(buf, "");
        }
    }
}

TEST(OsStrings, StrErrorGivesText)
{
    const char *t = KWOS_StrError(ENOENT);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, strerror(ENOENT));
    // An unknown error number must still give usable text, not null.
    ASSERT_NE(KWOS_StrError(123456), nullptr);
    EXPECT_GT(strlen(KWOS_StrError(123456)), 0u);
}

TEST(OsMemory, ZeroFilledAndFreeSetsNull)
{
    unsigned char *p = static_cast<unsigned char *>(KWOS_MEM_MALLOC_S(128));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < 128; ++i) {
        EXPECT_EQ(p[i], 0) << i;
    }
    // Takes the address of the pointer so that it can reset the caller's variable, which makes the
    // repeated call below harmless.
    KWOS_MEM_FREE_SET_NULL(&p);
    EXPECT_EQ(p, nullptr);
    KWOS_MEM_FREE_SET_NULL(&p); /* NULL-safe */
    KWOS_MemFreeSetNullD(nullptr, __LINE__, __FILE__);
    KWOS_MEM_FREE_D(nullptr);
}
