// Flat key/value files: the reading rules, the writers (which must keep every
// other line, the owner and the mode) and the string helpers behind them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "file_test_util.h"
#include "log_capture.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/szlist.h"

using filetest::ReadFile;
using filetest::WriteFile;

namespace {

// Uses the temporary directory from TempDirTest: Path builds a name inside it, and dir_ is checked
// for stray files.
class FlatFile : public filetest::TempDirTest {};

struct GetCase {
    const char *name;
    std::string content;
    const char *key;
    int flags;
    // The size passed to the reader; the test buffer is one byte longer and holds a guard byte.
    int size;
    // On success this is the value length plus one for the terminator, for example 4 for "a b".
    int rc;
    const char *value; // expected value when rc > 0
    uint32_t code;     // expected record when rc <= 0
};

TEST_F(FlatFile, GetKeyValueReadingRules)
{
    // Read with size 100001 it returns 100001: 100000 characters plus the terminator.
    const std::string longValue(100000, 'x'); // spans several reader buffers
    // Nine characters need a tenth byte for the terminator, so size 9 fails with -1. With the
    // last-match flag, only the last value has to fit: an earlier long value does no harm, but a
    // long last value does.
    const GetCase cases[] = {
        {"quoted value with spaces", "key = \"a b\" \n", "key", 0, 64, 4, "a b", 0},
        {"two quotes are the empty value", "key=\"\"\n", "key", 0, 64, 1, "", 0},
        {"only the outer quote pair goes", "key=\"a\"b\"\n", "key", 0, 64, 4, "a\"b", 0},
        {"single quote stays", "key=\"\n", "key", 0, 64, 2, "\"", 0},
        {"split at the first equals sign", "key=a=b\n", "key", 0, 64, 4, "a=b", 0},
        {"quoted key", "\"key\"=v\n", "key", 0, 64, 2, "v", 0},
        {"CR LF line end", "a=1\r\nkey=v\r\n", "key", 0, 64, 2, "v", 0},
        {"last line without line feed", "a=1\nkey=v", "key", 0, 64, 2, "v", 0},
        {"tab around quotes", "key=\t\" x \"\t\n", "key", 0, 64, 4, " x ", 0},
        {"hash comment skipped", "#key=v\nkey=w\n", "key", 0, 64, 2, "w", 0},
        {"semicolon comment skipped", ";key=v\n", "key", 0, 64, 0, nullptr, 0x2000},
        {"indented hash is a key", " #key=v\n", "#key", 0, 64, 2, "v", 0},
        {"indented hash is not the plain key", " #key=v\n", "key", 0, 64, 0, nullptr, 0x2000},
        {"line without equals sign", "key\n", "key", 0, 64, 0, nullptr, 0x2000},
        {"keys are case-sensitive", "KEY=v\n", "key", 0, 64, 0, nullptr, 0x2000},
        {"first match wins", "k=1\nk=22\n", "k", 0, 64, 2, "1", 0},
        {"last match with flag", "k=1\nk=22\n", "k", VLIBC_KV_FLAG_LAST_MATCH, 64, 3, "22", 0},
        {"9 characters into 9 bytes", "k=123456789\n", "k", 0, 9, -1, nullptr, 0x0100},
        {"9 characters into 10 bytes", "k=123456789\n", "k", 0, 10, 10, "123456789", 0},
        {"last match fits after a long one", "k=123456789\nk=1\n", "k", VLIBC_KV_FLAG_LAST_MATCH, 4, 2, "1", 0},
        {"last match too long after a short one", "k=1\nk=123456789\n", "k", VLIBC_KV_FLAG_LAST_MATCH, 4, -1, nullptr,
         0x0100},
        {"very long line", "a=1\nk=" + longValue + "\n", "k", 0, 100001, 100001, longValue.c_str(), 0},
        {"empty file", "", "k", 0, 64, 0, nullptr, 0x2000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path("f"), c.content);
        // The byte at index size is a guard set to 0x7f, so a write past the allowed size changes
        // it.
        std::string buf(static_cast<size_t>(c.size) + 1, '\x7f');
        // The record is cleared so that a zero code after success stays visible and a failure code
        // comes from this call.
        VLIBCErrSet(0, nullptr, 0);
        int rc = VLIBCFileGetKeyValue(Path("f").c_str(), c.key, buf.data(), c.size, c.flags);
        EXPECT_EQ(rc, c.rc);
        if (rc > 0) {
            EXPECT_STREQ(buf.c_str(), c.value);
            EXPECT_EQ(buf[static_cast<size_t>(c.size)], '\x7f') << "wrote past the buffer";
        } else {
            EXPECT_EQ(VLIBCErrGet(), c.code);
        }
        // The reader of texts in memory applies the same rules (first match;
        // it has no buffer that could be too small). The text is copied into a
        // buffer of its exact size, so a read past its end shows under ASan.
        if (c.flags == 0) {
            const std::unique_ptr<char[]> text(new char[c.content.size()]);
            std::memcpy(text.get(), c.content.data(), c.content.size());
            const char *value = nullptr;
            size_t len = 0;
            const int found = VLIBCTextGetKeyValue(text.get(), c.content.size(), c.key, &value, &len);
            // Only not-found cases, the ones expecting 0x2000, give 0. Cases where the file
            // reader's buffer was too small still count as found here.
            EXPECT_EQ(found, c.code == 0x2000 ? 0 : 1);
            // Values are compared only when the file reader also succeeded, because the too-small
            // cases have no expected value.
            if (found == 1 && rc > 0) {
                EXPECT_EQ(std::string(value, len), c.value);
            }
        }
    }
}

TEST(TextKeyValue, ZeroBytesAndArguments)
{
    // A value ends at a zero byte, as the file reader's C string does.
    const std::string text("a=1\nkey=\"ab\0cd\"\n", 16);
    const char *value = nullptr;
    size_t len = 0;
    // The zero byte ends the value before the closing quote, so there is no outer quote pair and
    // the leading quote stays.
    ASSERT_EQ(VLIBCTextGetKeyValue(text.data(), text.size(), "key", &value, &len), 1);
    EXPECT_EQ(std::string(value, len), "\"ab");
    // A null text of length zero is simply empty: the key is not found. With length 1 it is a bad
    // argument.
    EXPECT_EQ(VLIBCTextGetKeyValue(nullptr, 0, "key", &value, &len), 0);
    EXPECT_EQ(VLIBCErrGet(), 0x2000u);
    EXPECT_EQ(VLIBCTextGetKeyValue(nullptr, 1, "key", &value, &len), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00u);
    EXPECT_EQ(VLIBCTextGetKeyValue(text.data(), text.size(), nullptr, &value, &len), -1);
}

TEST_F(FlatFile, GetKeyValueArgumentsAndMissingFile)
{
    WriteFile(Path("f"), "k=v\n");
    const std::string p = Path("f");
    char buf[16];
    struct {
        const char *path;
        const char *key;
        char *value;
        int size;
        int flags;
        int rc;
        uint32_t code;
    } const cases[] = {
        {nullptr, "k", buf, 16, 0, -1, 0x0D00},
        {p.c_str(), nullptr, buf, 16, 0, -1, 0x0D00},
        {p.c_str(), "k", buf, 16, -1, -1, 0x0D00},
        {p.c_str(), "k", nullptr, 16, 0, -1, 0x0D00},
        // No buffer and no size: only tells whether the key is there.
        {p.c_str(), "k", nullptr, 0, 0, -1, 0x0100},
        {p.c_str(), "x", nullptr, 0, 0, 0, 0x2000},
        {"/nonexistent/f", "k", buf, 16, 0, -1, 0x0900},
    };
    for (const auto &c : cases) {
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCFileGetKeyValue(c.path, c.key, c.value, c.size, c.flags), c.rc);
        // Each case expects its own code: 0x0D00 for bad arguments, 0x0100 for a present key with
        // no room for its value, 0x2000 for an absent key, and 0x0900 for a missing file.
        EXPECT_EQ(VLIBCErrGet(), c.code);
    }
}

TEST_F(FlatFile, SuccessDoesNotClearTheRecordOfAnEarlierMiss)
{
    WriteFile(Path("f"), "a=1\n");
    char buf[8];
    // This miss sets the record, and the success on the next line leaves it in place.
    EXPECT_EQ(VLIBCFileGetKeyValue(Path("f").c_str(), "b", buf, sizeof buf, 0), 0);
    EXPECT_EQ(VLIBCFileGetKeyValue(Path("f").c_str(), "a", buf, sizeof buf, 0), 2);
    // The record is only meaningful after a failing return; a success does not reset it.
    EXPECT_EQ(VLIBCErrGet(), 0x2000u);
    EXPECT_STREQ(VLIBCErrorGetFile(), "file_get_key_value.cpp");
}

TEST_F(FlatFile, CheckKeyValue)
{
    // "Yes" matches "yes", which shows the comparison ignores case. The 600-character value is too
    // long for the 512-byte buffer used in the check.
    WriteFile(Path("f"), "on=Yes\noff=no\nlong=" + std::string(600, 'y') + "\n");
    const std::string p = Path("f");
    struct {
        const char *path;
        const char *key;
        int rc;
    } const cases[] = {
        {p.c_str(), "on", 1},        // case is ignored
        {p.c_str(), "off", 0},       //
        {p.c_str(), "absent", 7},    // the default
        {p.c_str(), "long", 0},      // does not fit 512 bytes: a read error
        {"/nonexistent/f", "on", 0}, // unreadable file
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(VLIBCFileCheckKeyValue(c.path, c.key, "yes", 7), c.rc);
    }

    // The capture shows that a failure is logged once at debug level, with the failing call, the
    // path and the formatted record.
    tarq::test::LogCapture log;
    EXPECT_EQ(VLIBCFileCheckKeyValue("/nonexistent/f", "on", "yes", 1), 0);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << log.Dump();
    EXPECT_EQ(lines[0].priority & LOG_PRIMASK, LOG_DEBUG);
    EXPECT_NE(lines[0].text.find("VLIBCFileGetKeyValue(/nonexistent/f) failed [0x0900 file_get_key_value.cpp:"),
              std::string::npos)
        << lines[0].text;
}

struct SetCase {
    const char *name;
    bool exists;
    std::string before;
    const char *key;
    const char *value;
    const char *format;
    std::string after;
};

TEST_F(FlatFile, SetKeyValueRewritesOnlyTheKey)
{
    // Every line whose trimmed, unquoted key matches is dropped except the first, which is
    // rewritten. The original text before the '=' is kept. The new line ends in a plain line feed,
    // while other lines keep their own endings. A missing key is appended, with a line feed added
    // first if the file lacks one. A null format writes key=value and a line feed. Percent signs
    // in the value are written literally.
    const SetCase cases[] = {
        {"three lines of the key", true, "a=1\nk=1\nb=2\nk=2\n k =3\n", "k", "new", nullptr, "a=1\nk=new\nb=2\n"},
        {"key spelling kept", true, " \"k\" = old\nz=9\n", "k", "v", nullptr, " \"k\" =v\nz=9\n"},
        {"missing line feed added", true, "a=1", "k", "v", nullptr, "a=1\nk=v\n"},
        {"empty file", true, "", "k", "v", nullptr, "k=v\n"},
        {"missing file created", false, "", "k", "v", nullptr, "k=v\n"},
        {"comments kept", true, "#k=1\n;k=2\nk=3\n", "k", "v", nullptr, "#k=1\n;k=2\nk=v\n"},
        {"indented hash is another key", true, " #k=1\n", "k", "v", nullptr, " #k=1\nk=v\n"},
        {"line without equals sign kept", true, "k\n", "k", "v", nullptr, "k\nk=v\n"},
        {"other line ends kept", true, "a=1\r\nk=2\r\nb", "k", "v", nullptr, "a=1\r\nk=v\nb"},
        {"quoted format", true, "k=1\n", "k", "v w", "%s=\"%s\"\n", "k=\"v w\"\n"},
        {"literal percent in format", true, "", "k", "v", "%%%s=%s\n", "%k=v\n"},
        {"value with percent signs", true, "", "k", "%s%n", nullptr, "k=%s%n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The file is removed first, so the case with exists false starts without a file and the
        // writer must create it.
        unlink(Path("f").c_str());
        if (c.exists)
            WriteFile(Path("f"), c.before);
        ASSERT_EQ(VLIBCFileSetKeyValue(Path("f").c_str(), c.key, c.value, c.format), 1);
        EXPECT_EQ(ReadFile(Path("f")), c.after);
        // Only "f" may remain, so no temporary file from the rewrite is left behind.
        EXPECT_TRUE(filetest::OtherEntries(dir_, {"f"}).empty());
    }
}

TEST_F(FlatFile, SetThenGetRoundTrips)
{
    const char *values[] = {"plain", "with space", "", "a\"b", "=x="};
    for (const char *v : values) {
        SCOPED_TRACE(v);
        // The quoted format lets an empty value, or one with spaces, quotes or equals signs, read
        // back exactly. This relies on the reader dropping only the outer quotes and splitting at
        // the first '='.
        ASSERT_EQ(VLIBCFileSetKeyValue(Path("f").c_str(), "key", v, "%s=\"%s\"\n"), 1);
        char buf[64];
        EXPECT_EQ(VLIBCFileGetKeyValue(Path("f").c_str(), "key", buf, sizeof buf, 0), static_cast<int>(strlen(v)) + 1);
        EXPECT_STREQ(buf, v);
    }
}

TEST_F(FlatFile, SetKeyValueKeepsOwnerAndMode)
{
    WriteFile(Path("f"), "a=1\n");
    ASSERT_EQ(chown(Path("f").c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(Path("f").c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(stat(Path("f").c_str(), &before), 0);

    ASSERT_EQ(VLIBCFileSetKeyValue(Path("f").c_str(), "a", "2", nullptr), 1);
    struct stat after {};
    ASSERT_EQ(stat(Path("f").c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 5678u);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    // A changed inode shows the content was written to a new file and renamed over the target.
    // That is why the owner and mode must be copied over.
    EXPECT_NE(after.st_ino, before.st_ino) << "expected a rename over the target, not an in-place write";
    EXPECT_EQ(ReadFile(Path("f")), "a=2\n");
}

TEST_F(FlatFile, PairFormatsAreChecked)
{
    struct {
        const char *format;
        bool ok;
    } const cases[] = {
        {"%s=%s\n", true},    {"%s=\"%s\"\n", true}, {" %s = %s \n", true}, {"%s:%s\n", false},
        {"%s=%s", false},     {"%s%s=\n", false},    {"=%s%s\n", false},    {"%s=%d\n", false},
        {"%s=%s%n\n", false}, {"%s=%s\n%s", false},  {"", false},           {"%s=%s\n%", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        WriteFile(Path("f"), "k=old\n");
        VLIBCErrSet(0, nullptr, 0);
        int rc = VLIBCFileSetKeyValue(Path("f").c_str(), "k", "v", c.format);
        if (c.ok) {
            EXPECT_EQ(rc, 1);
        } else {
            EXPECT_EQ(rc, -1);
            // A rejected format gives 0x4000 and leaves the file as it was.
            EXPECT_EQ(VLIBCErrGet(), 0x4000u);
            EXPECT_EQ(ReadFile(Path("f")), "k=old\n");
        }
    }
}

TEST_F(FlatFile, SetKeyValueRefusals)
{
    ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
    const std::string p = Path("f");
    struct {
        const char *path;
        const char *key;
        const char *value;
        uint32_t code;
    } const cases[] = {
        {nullptr, "k", "v", 0x0D00},
        {p.c_str(), nullptr, "v", 0x0D00},
        {p.c_str(), "k", nullptr, 0x0D00},
        {"/nonexistent/dir/f", "k", "v", 0x0900}, // cannot be created
    };
    for (const auto &c : cases) {
        EXPECT_EQ(VLIBCFileSetKeyValue(c.path, c.key, c.value, nullptr), -1);
        EXPECT_EQ(VLIBCErrGet(), c.code);
    }
    // A directory as the target fails to open, and the failed attempt leaves no stray file beside
    // it.
    EXPECT_EQ(VLIBCFileSetKeyValue(Path("d").c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0900u);
    EXPECT_TRUE(filetest::OtherEntries(dir_, {"d"}).empty());
}

TEST_F(FlatFile, ReplaceSubStr)
{
    struct {
        const char *name;
        std::string before;
        const char *oldText;
        const char *newText;
        int rc;
        std::string after;
    } const cases[] = {
        {"every occurrence", "abcabc\nxabc\nnone\n", "abc", "Z", 3, "ZZ\nxZ\nnone\n"},
        {"new text contains old", "aaa", "a", "aa", 3, "aaaaaa"},
        {"removal", "k=\"v\"\n", "\"", "", 2, "k=v\n"},
        {"line feed at end of line", "a\nb\n", "a\n", "c ", 1, "c b\n"},
        {"never across lines", "a\nb\n", "a\nb", "x", 0, "a\nb\n"},
        {"not found", "abc\n", "zz", "y", 0, "abc\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path("f"), c.before);
        struct stat before {};
        ASSERT_EQ(stat(Path("f").c_str(), &before), 0);
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCFileReplaceSubStr(Path("f").c_str(), c.oldText, c.newText), c.rc);
        EXPECT_EQ(ReadFile(Path("f")), c.after);
        struct stat after {};
        ASSERT_EQ(stat(Path("f").c_str(), &after), 0);
        if (c.rc == 0) {
            EXPECT_EQ(VLIBCErrGet(), 0x2000u);
            // With nothing replaced the inode stays the same, so the file was not rewritten, and
            // the record is 0x2000.
            EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged file must not be rewritten";
        }
        EXPECT_TRUE(filetest::OtherEntries(dir_, {"f"}).empty());
    }
    // An empty old text is a bad argument.
    EXPECT_EQ(VLIBCFileReplaceSubStr(Path("f").c_str(), "", "x"), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00u);
    EXPECT_EQ(VLIBCFileReplaceSubStr(Path("missing").c_str(), "a", "x"), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0900u);
}

TEST(StrHelpers, TrimSpace)
{
    struct {
        const char *in;
        const char *out;
    } const cases[] = {
        {"  \"a b\" \t\r\n", "a b"}, {"\"\"", ""},     {"\"", "\""},
        {"\"a\"b\"", "a\"b"},        {" 'x' ", "'x'"}, {"\" x \"", " x "},
        {"\"\"a\"\"", "\"a\""},      {" \v ", "\v"},   {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string inPlace = c.in;
        EXPECT_EQ(VLIBCStrTrimSpace(inPlace.data(), nullptr), static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(inPlace.c_str(), c.out);
        std::string src = c.in;
        char dest[32];
        EXPECT_EQ(VLIBCStrTrimSpace(src.data(), dest), static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(dest, c.out);
        // With a destination the result is written there and the source is left untouched.
        EXPECT_EQ(src, c.in) << "source changed when a destination was given";
    }
}

TEST(StrHelpers, SepPair)
{
    struct {
        const char *line;
        int rc;
        const char *key;
        const char *value;
    } const cases[] = {
        {" k = v \n", 0, "k", "v"},       {"k=", 0, "k", ""},
        {"\"k\"=\"a=b\"", 0, "k", "a=b"}, {" = v", -1, nullptr, nullptr},
        {"\"\"=v", -1, nullptr, nullptr}, {"novalue", -1, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        SzList *list = VLIBCSzListAlloc(512);
        ASSERT_NE(list, nullptr);
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCStrSepPair(c.line, &list), c.rc);
        if (c.rc == 0) {
            ASSERT_EQ(list->count, 2);
            EXPECT_STREQ(VLIBCSzListGet(list, 0), c.key);
            EXPECT_STREQ(VLIBCSzListGet(list, 1), c.value);
        } else {
            // A rejected line adds nothing to the list and sets the record to 0x0D00.
            EXPECT_EQ(list->count, 0);
            EXPECT_EQ(VLIBCErrGet(), 0x0D00u);
        }
        VLIBCSzListFree(list);
    }
}

} // namespace
