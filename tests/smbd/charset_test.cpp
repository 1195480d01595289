// Case-insensitive comparison, search and upper-casing of UTF-8 names.
#include <gtest/gtest.h>

#include <string>

#include "smbd/charset.h"
#include "smbd/talloc_stack.h"

namespace {

// Reduces a comparison result to -1, 0 or 1, because strcasecmp_m promises only a sign and not a
// magnitude.
int Sign(int v) { return (v > 0) - (v < 0); }

struct CompareCase {
    const char *a, *b;
    int sign; // of strcasecmp_m(a, b)
    const char *what;
};

// Each row is checked in both argument orders and again against upper-casing, so it must hold in
// all three readings; a sign of 0 means the two upper-cased forms are the same bytes.
const CompareCase kCompare[] = {
    {"abc", "ABC", 0, "ASCII"},
    {"abc", "abd", -1, "ASCII order"},
    {"a", "B", -1, "order ignores case (a byte compare says 'a' > 'B')"},
    {"", "", 0, "empty"},
    {"a", "", 1, "longer after shorter"},
    {"Straße", "STRAßE", 0, "sharp s against itself"},
    {"straße", "STRASSE", 1, "sharp s is not SS (one code point against two)"},
    {"ß", "ẞ", -1, "capital sharp s is its own upper case"},
    {"ı", "I", 0, "dotless i upper-cases to I"},
    {"ı", "i", 0, "dotless i and i share the upper case I"},
    {"İ", "i", 1, "dotted capital I has no simple mapping to i"},
    {"ς", "Σ", 0, "final sigma"},
    {"σ", "ς", 0, "sigma forms"},
    {"ΟΔΟΣ", "οδος", 0, "Greek word"},
    {"привет", "ПРИВЕТ", 0, "Cyrillic"},
    {"ａｂ", "ＡＢ", 0, "fullwidth Latin"},
    {"日本語", "日本語", 0, "CJK equal"},
    {"日本", "日本語", -1, "CJK prefix"},
    {"\xff", "\xff", 0, "stray byte equals itself"},
    {"\xff", "\xfe", 1, "stray bytes order by value"},
    {"a\xff", "A\xff", 0, "case ignored around stray bytes"},
    {"\xc3", "\xc3\xa4", 1, "truncated sequence sorts after every character"},
    {"\xe2\x82", "\xe2\x82", 0, "truncated three-byte sequence"},
    {"\xed\xa0\x80", "\xed\xa0\x81", -1, "encoded surrogates are bytes"},
    {"\xc0\xaf", "/", 1, "overlong form is not '/'"},
    {"\xf4\x90\x80\x80", "\xf4\x90\x80\x80", 0, "above U+10FFFF"},
};

TEST(CharsetTest, CompareIgnoringCase)
{
    for (const auto &c : kCompare) {
        EXPECT_EQ(c.sign, Sign(strcasecmp_m(c.a, c.b))) << c.what;
        // Swapping the arguments must negate the sign: "a" against "" gives 1, and "" against "a"
        // gives -1.
        EXPECT_EQ(-c.sign, Sign(strcasecmp_m(c.b, c.a))) << c.what << " (swapped)";
    }
    // Null compares equal to null and sorts before every string, the empty one included.
    EXPECT_EQ(0, strcasecmp_m(nullptr, nullptr));
    EXPECT_GT(0, strcasecmp_m(nullptr, ""));
    EXPECT_LT(0, strcasecmp_m("", nullptr));
}

TEST(CharsetTest, UpperCasingAgreesWithComparison)
{
    // Every copy made in the loop hangs off this frame, so the one TALLOC_FREE at the end releases
    // them all.
    TALLOC_CTX *frame = talloc_stackframe();
    for (const auto &c : kCompare) {
        char *ua = strupper_talloc(frame, c.a);
        char *ub = talloc_strdup_upper(frame, c.b);
        ASSERT_NE(nullptr, ua);
        ASSERT_NE(nullptr, ub);
        // Only equality is tied to the upper-cased bytes; the order of unequal rows is not
        // compared here.
        EXPECT_EQ(c.sign == 0, std::string(ua) == ub) << c.what;
    }
    TALLOC_FREE(frame);
}

TEST(CharsetTest, UpperCase)
{
    // Output can be shorter than input: "ıi" is 3 bytes and "II" is 2. Bytes outside a valid
    // sequence are copied unchanged.
    struct {
        const char *in, *out;
    } cases[] = {
        {"afp_AfpInfo", "AFP_AFPINFO"},
        {"straße", "STRAßE"},
        {"ıi", "II"}, // 3 bytes in, 2 out
        {"ςσ", "ΣΣ"},
        {"ǆ", "Ǆ"},
        {"日本", "日本"},
        {"a\xff"
         "b\xc3",
         "A\xff"
         "B\xc3"},
        {"", ""},
    };
    TALLOC_CTX *frame = talloc_stackframe();
    for (const auto &c : cases)
        EXPECT_STREQ(c.out, talloc_strdup_upper(frame, c.in)) << c.in;
    EXPECT_EQ(nullptr, talloc_strdup_upper(frame, nullptr));
    TALLOC_FREE(frame);
}

TEST(CharsetTest, CompareAtMostNCharacters)
{
    // n counts characters, not bytes. With n = 2, "äbc" and "ÄBX" match on ä and b. With n = 3, c
    // meets X and the result is -1. With n = 0 the texts compare equal.
    struct {
        const char *a, *b;
        size_t n;
        int sign;
    } cases[] = {
        {"a", "AFP_AfpInfo", 1, 0},
        {"afp_afpinfo", "AFP_AfpInfo", 11, 0},
        {"afp_afpinfo", ":AFP_AfpInfo:$DATA", 11, 1},
        {"äbc", "ÄBX", 2, 0}, // characters, not bytes
        {"äbc", "ÄBX", 3, -1},
        {"ıx", "Iy", 1, 0},
        {"abc", "xyz", 0, 0},
        {"ab", "AB", 10, 0},
        {"\xff"
         "a",
         "\xff"
         "b",
         1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.sign, Sign(strncasecmp_m(c.a, c.b, c.n))) << c.a << " " << c.b << " " << c.n;
}

TEST(CharsetTest, FindCharacter)
{
    const char *s = "日本:x";
    // Each CJK character takes three bytes, so ':' sits at offset 6 and the terminator at offset
    // 8, which a search for '\0' returns.
    EXPECT_EQ(s + 6, strchr_m(s, ':'));
    EXPECT_EQ(nullptr, strchr_m("abc", ':'));
    EXPECT_EQ(s + 8, strchr_m(s, '\0'));
    // A byte of a valid character is not a match; a stray byte is.
    const char *t = "\xef\x80\xa2"
                    "a\xa2";
    // The 0xa2 at offset 2 belongs to a multi-byte character and is skipped, so the match is the
    // stray byte at offset 4, just after 'a'.
    EXPECT_EQ(t + 4, strchr_m(t, static_cast<char>(0xa2)));
    EXPECT_EQ(nullptr, strchr_m("\xef\x80\xa2", static_cast<char>(0xa2)));
    EXPECT_EQ(nullptr, strchr_m(nullptr, 'a'));
}

} // namespace
