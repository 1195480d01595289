// Section files: headers, the pairs of one section, and the writers that add,
// replace or rewrite sections while keeping everything else. Also the plain
// file helpers of the same family.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "file_test_util.h"
#include "log_capture.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/szlist.h"

using filetest::ReadFile;
using filetest::WriteFile;

namespace {

// The sample mixes cases the readers must tell apart: a header with trailing blanks, lines that
// yield no pair ("garbage line", "=novalue"), a '#' line, a header followed by text, a section
// with no pairs and a second [disk 1] that readers of the first one never reach.
const char kSample[] = "# appliance cards\n"
                       "[general]\n"
                       "name = \"box\"\n"
                       "mode=1\n"
                       "mode=2\n"
                       "[disk 1]   \n"
                       "size=10\n"
                       "  slot = \"3\"\n"
                       "garbage line\n"
                       "=novalue\n"
                       "#note=kept\n"
                       "[disk 1]x\n"
                       "outside=1\n"
                       "[empty]\n"
                       "; only a comment\n"
                       "\n"
                       "[disk 1]\n"
                       "size=99\n";

class SectionFile : public filetest::TempDirTest {
protected:
    // Each test starts from a fresh copy of kSample and empty containers of 512 bytes, which some
    // tests outgrow on purpose.
    void SetUp() override
    {
        TempDirTest::SetUp();
        WriteFile(Path("s"), kSample);
        hash_ = VLIBCSzHashCreate(512);
        list_ = VLIBCSzListAlloc(512);
        ASSERT_NE(hash_, nullptr);
        ASSERT_NE(list_, nullptr);
    }
    // The containers are freed before the base TearDown, which deletes the temporary folder.
    void TearDown() override
    {
        VLIBCSzHashFree(hash_);
        VLIBCSzListFree(list_);
        TempDirTest::TearDown();
    }
    // A missing key becomes "<absent>" so comparisons stay string compares and a failure prints
    // readably.
    std::string Get(const char *key) const
    {
        const char *v = VLIBCSzHashGetValue(hash_, key);
        return v ? v : "<absent>";
    }
    SzHash *hash_ = nullptr;
    SzList *list_ = nullptr;
};

TEST_F(SectionFile, EnumSectionListsHeadersInFileOrder)
{
    // Of these lines only [a], [b] with trailing blanks, [], [ sp ], [[x]] and [last] (with no
    // final line feed) count as headers; text after the bracket, a leading blank or a '[' inside a
    // pair rule a line out, and the inner text is kept as is, blanks and brackets included.
    WriteFile(Path("h"), "[a]\n[b]  \t\n[c]x\n [d]\n[]\n[ sp ]\n[[x]]\nkey=[v]\n[last]");
    ASSERT_EQ(VLIBCSzListPush(&list_, "earlier"), 0);
    // Names are appended after what the list held, and the result, 7, counts the entry pushed
    // before as well.
    ASSERT_EQ(VLIBCFileEnumSection(Path("h").c_str(), &list_), 7);
    const char *expected[] = {"earlier", "a", "b", "", " sp ", "[x]", "last"};
    for (int i = 0; i < 7; ++i)
        EXPECT_STREQ(VLIBCSzListGet(list_, i), expected[i]) << i;
}

TEST_F(SectionFile, EnumSectionHeaderLengthBound)
{
    const std::string name1021(1021, 'n'); // "[" + 1021 + "]" = 1023 characters
    WriteFile(Path("h"), "[" + name1021 + "]\n");
    EXPECT_EQ(VLIBCFileEnumSection(Path("h").c_str(), &list_), 1);
    EXPECT_EQ(VLIBCSzListGet(list_, 0), name1021);

    // One more character makes the header 1024 long, and the whole call fails with -1 though [a]
    // and [b] are fine.
    WriteFile(Path("h"), "[a]\n[" + name1021 + "n]\n[b]\n");
    EXPECT_EQ(VLIBCFileEnumSection(Path("h").c_str(), &list_), -1);

    EXPECT_EQ(VLIBCFileEnumSection(Path("missing").c_str(), &list_), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0900u);
}

TEST_F(SectionFile, GetSectionReadsTheFirstSectionOfThatName)
{
    // Section files know no comments when reading: "#note=kept" is a pair.
    EXPECT_EQ(VLIBCFileGetSection(Path("s").c_str(), "disk 1", &hash_), 3);
    // Three pairs come from the first [disk 1]: size, slot and #note; "garbage line" and
    // "=novalue" give none.
    EXPECT_EQ(Get("size"), "10");
    EXPECT_EQ(Get("slot"), "3");
    EXPECT_EQ(Get("#note"), "kept");
    EXPECT_EQ(Get("outside"), "<absent>"); // after "[disk 1]x", which ends the section

    SzHash *general = VLIBCSzHashCreate(512);
    // Two, not three: the repeated key mode counts once.
    EXPECT_EQ(VLIBCFileGetSection(Path("s").c_str(), "general", &general), 2);
    EXPECT_STREQ(VLIBCSzHashGetValue(general, "name"), "box");
    EXPECT_STREQ(VLIBCSzHashGetValue(general, "mode"), "2"); // later duplicate wins
    VLIBCSzHashFree(general);
}

TEST_F(SectionFile, GetSectionAbsentLeavesHashAlone)
{
    ASSERT_GE(VLIBCSzHashSetValue(&hash_, "pre", "1"), 0);
    // An absent section is not an error: the call returns 1 and the earlier pair stays.
    EXPECT_EQ(VLIBCFileGetSection(Path("s").c_str(), "nosuch", &hash_), 1);
    EXPECT_EQ(Get("pre"), "1");
    EXPECT_EQ(VLIBCFileGetSection(Path("s").c_str(), "disk", &hash_), 1); // names match whole
    EXPECT_EQ(VLIBCFileGetSection(Path("missing").c_str(), "general", &hash_), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0900u);
}

// 300 pairs of about 48 bytes each far exceed the 512 bytes the hash starts with, so GetSection
// must grow it, which is why it takes the hash by address.
TEST_F(SectionFile, GetSectionGrowsTheHash)
{
    std::string text = "[big]\n";
    for (int i = 0; i < 300; ++i)
        text += "key" + std::to_string(i) + "=" + std::string(40, 'v') + std::to_string(i) + "\n";
    WriteFile(Path("big"), text);
    EXPECT_EQ(VLIBCFileGetSection(Path("big").c_str(), "big", &hash_), 300);
    EXPECT_EQ(Get("key299"), std::string(40, 'v') + "299");
}

// With size n at most n-1 characters and the terminator are written: size 3 gives "bo", size 1 an
// empty string, and size 0 is refused.
TEST_F(SectionFile, GetSectionValue)
{
    struct {
        const char *section;
        const char *key;
        int size;
        int rc;
        const char *value;
        uint32_t code;
    } const cases[] = {
        {"general", "name", 16, 0, "box", 0},
        {"general", "mode", 16, 0, "2", 0},
        {"disk 1", "slot", 16, 0, "3", 0},
        {"general", "name", 3, 0, "bo", 0}, // cut to the buffer
        {"general", "name", 1, 0, "", 0},
        {"general", "size", 16, -1, nullptr, 0x2000},
        {"nosuch", "name", 16, -1, nullptr, 0x2200},
        {"empty", "x", 16, -1, nullptr, 0x2200},
        {"general", "name", 0, -1, nullptr, 0x0D00},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key + "/" + std::to_string(c.size));
        char buf[16];
        // Filling with 0x7f lets the check below see a byte written just past the given size.
        memset(buf, 0x7f, sizeof buf);
        // The code is cleared so that a code checked later can only come from this call.
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCFileGetSectionValue(Path("s").c_str(), c.section, c.key, buf, c.size), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(buf, c.value);
            // Only a size below 16 leaves a byte of buf beyond the region to inspect.
            if (c.size < 16) {
                EXPECT_EQ(buf[c.size], 0x7f) << "wrote past the buffer";
            }
        } else {
            EXPECT_EQ(VLIBCErrGet(), c.code);
        }
    }
}

// An existing section of the same name is left alone and the call returns 0; otherwise the section
// goes to the end, with a line feed added first when the file lacks one.
TEST_F(SectionFile, AddSectionAppends)
{
    ASSERT_GE(VLIBCSzHashSetValue(&hash_, "k", "v w"), 0);
    struct {
        const char *name;
        bool exists;
        std::string before;
        const char *section;
        int rc;
        std::string after;
    } const cases[] = {
        {"new file", false, "", "new", 1, "[new]\nk=\"v w\"\n"},
        {"after last line feed", true, "a=1\n", "new", 1, "a=1\n[new]\nk=\"v w\"\n"},
        {"missing line feed", true, "[a]\nx=1", "new", 1, "[a]\nx=1\n[new]\nk=\"v w\"\n"},
        {"already there", true, "[new]  \nx=1", "new", 0, "[new]  \nx=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins with no file, so the first one shows AddSection creating it.
        unlink(Path("a").c_str());
        if (c.exists)
            WriteFile(Path("a"), c.before);
        EXPECT_EQ(VLIBCFileAddSection(Path("a").c_str(), c.section, hash_, "%s=\"%s\"\n"), c.rc);
        EXPECT_EQ(ReadFile(Path("a")), c.after);
    }
    // A format of "%s;%s\n" is refused with -1, and so is a null hash, each with its own code.
    EXPECT_EQ(VLIBCFileAddSection(Path("a").c_str(), "x", hash_, "%s;%s\n"), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x4000u);
    EXPECT_EQ(VLIBCFileAddSection(Path("a").c_str(), "x", nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00u);
}

TEST_F(SectionFile, AddedSectionReadsBackWithAllPairs)
{
    for (int i = 0; i < 40; ++i)
        ASSERT_GE(VLIBCSzHashSetValue(&hash_, ("k" + std::to_string(i)).c_str(), std::to_string(i * 7).c_str()), 0);
    // A null format is used; in SetPairReplacesTheWholeFile it writes key=value, and here
    // GetSection must read back the same 40 values.
    ASSERT_EQ(VLIBCFileAddSection(Path("s").c_str(), "added", hash_, nullptr), 1);
    SzHash *back = VLIBCSzHashCreate(512);
    EXPECT_EQ(VLIBCFileGetSection(Path("s").c_str(), "added", &back), 40);
    for (int i = 0; i < 40; ++i)
        EXPECT_STREQ(VLIBCSzHashGetValue(back, ("k" + std::to_string(i)).c_str()), std::to_string(i * 7).c_str());
    VLIBCSzHashFree(back);
    // The file must still start with kSample byte for byte; sizeof minus 1 leaves out the
    // terminating zero.
    EXPECT_EQ(ReadFile(Path("s")).substr(0, sizeof kSample - 1), kSample);
}

// A zero byte inside a pair line ends the key or value (they are C strings);
// blanks in front of it are trimmed like any trailing blanks, so a section
// read, written back and read again gives the same pairs.
TEST_F(SectionFile, ZeroByteCutsBeforeTrimmingSoRewritesReadBackTheSame)
{
    // Traced: "abc\t" before the zero trims to abc, the key "key " trims to key, and ' "a b" '
    // trims and loses its quotes to a b.
    static const char kText[] = "[u]\nmodel=abc\t\0xyz\nkey \0junk=v\nq= \"a b\" \0\"\n";
    // Built with an explicit length so the zero bytes reach the file.
    const std::string text(kText, sizeof kText - 1);
    WriteFile(Path("z"), text);
    ASSERT_EQ(VLIBCFileGetSection(Path("z").c_str(), "u", &hash_), 3);
    EXPECT_EQ(Get("model"), "abc");
    EXPECT_EQ(Get("key"), "v");
    EXPECT_EQ(Get("q"), "a b");
    char value[32];
    ASSERT_EQ(VLIBCFileGetSectionValue(Path("z").c_str(), "u", "model", value, sizeof value), 0);
    EXPECT_STREQ(value, "abc");

    ASSERT_EQ(VLIBCFileAddSection(Path("w").c_str(), "u", hash_, nullptr), 1);
    SzHash *back = VLIBCSzHashCreate(512);
    ASSERT_EQ(VLIBCFileGetSection(Path("w").c_str(), "u", &back), 3);
    for (const char *key : {"model", "key", "q"})
        EXPECT_STREQ(VLIBCSzHashGetValue(back, key), VLIBCSzHashGetValue(hash_, key)) << key;
    VLIBCSzHashFree(back);
}

TEST_F(SectionFile, SetSectionReplacesOnlyTheFirstSectionOfThatName)
{
    ASSERT_GE(VLIBCSzHashSetValue(&hash_, "size", "20"), 0);
    // Owner and mode are set to unusual values so the checks after the rewrite show the replaced
    // file keeps them.
    ASSERT_EQ(chown(Path("s").c_str(), 4321, 8765), 0);
    ASSERT_EQ(chmod(Path("s").c_str(), 0604), 0);
    // Only the first [disk 1], up to "[disk 1]x", is rewritten: its header loses the trailing
    // blanks, size takes the new value, slot and the lines that give no pair are dropped, yet
    // "#note=kept" stays, so the writer keeps '#' lines the reader counts as pairs; the last [disk
    // 1] is untouched.
    EXPECT_EQ(VLIBCFileSetSection(Path("s").c_str(), "disk 1", nullptr, hash_, nullptr), 1);
    EXPECT_EQ(ReadFile(Path("s")), "# appliance cards\n"
                                   "[general]\n"
                                   "name = \"box\"\n"
                                   "mode=1\n"
                                   "mode=2\n"
                                   "[disk 1]\n"
                                   "size=20\n"
                                   "#note=kept\n"
                                   "[disk 1]x\n"
                                   "outside=1\n"
                                   "[empty]\n"
                                   "; only a comment\n"
                                   "\n"
                                   "[disk 1]\n"
                                   "size=99\n");
    struct stat st {};
    ASSERT_EQ(stat(Path("s").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST_F(SectionFile, SetSectionRenamesAndCanEmpty)
{
    WriteFile(Path("r"), "[a]\nx=1\n[b]\ny=2");
    // hash_ is still empty here, so b is renamed to c with no pairs, and the header ends in a line
    // feed though y=2 had none.
    EXPECT_EQ(VLIBCFileSetSection(Path("r").c_str(), "b", "c", hash_, nullptr), 1);
    EXPECT_EQ(ReadFile(Path("r")), "[a]\nx=1\n[c]\n");
    // A null hash with no new name keeps the header and drops every pair.
    EXPECT_EQ(VLIBCFileSetSection(Path("r").c_str(), "a", nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(ReadFile(Path("r")), "[a]\n[c]\n");
}

TEST_F(SectionFile, SetSectionMissingKeepsContentOwnerAndMode)
{
    ASSERT_EQ(chown(Path("s").c_str(), 4321, 8765), 0);
    ASSERT_EQ(chmod(Path("s").c_str(), 0600), 0);
    VLIBCErrSet(0, nullptr, 0);
    // A missing section returns 0 with a code and must leave content, owner, mode and the folder
    // unchanged, with no extra entry beside s.
    EXPECT_EQ(VLIBCFileSetSection(Path("s").c_str(), "nosuch", nullptr, hash_, nullptr), 0);
    EXPECT_EQ(VLIBCErrGet(), 0x2000u);
    EXPECT_EQ(ReadFile(Path("s")), kSample);
    struct stat st {};
    ASSERT_EQ(stat(Path("s").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(filetest::OtherEntries(dir_, {"s"}).empty());

    struct {
        const char *path;
        const char *section;
        const char *format;
        uint32_t code;
    } const refusals[] = {
        {nullptr, "a", nullptr, 0x0D00},
        {"/nonexistent/s", "a", nullptr, 0x0900},
        {dir_.c_str(), "a", nullptr, 0x0900},
    };
    // A null path, a path in a missing folder and a folder itself are each refused with -1.
    for (const auto &r : refusals) {
        EXPECT_EQ(VLIBCFileSetSection(r.path, r.section, nullptr, hash_, r.format), -1);
        EXPECT_EQ(VLIBCErrGet(), r.code);
    }
    // A refused format fails before anything is written: the file still matches kSample.
    EXPECT_EQ(VLIBCFileSetSection(Path("s").c_str(), "general", nullptr, hash_, "%s %s\n"), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x4000u);
    EXPECT_EQ(ReadFile(Path("s")), kSample);
}

TEST_F(SectionFile, SetPairReplacesTheWholeFile)
{
    ASSERT_GE(VLIBCSzHashSetValue(&hash_, "only", "1"), 0);
    ASSERT_EQ(chown(Path("s").c_str(), 4321, 8765), 0);
    ASSERT_EQ(chmod(Path("s").c_str(), 0640), 0);
    // SetPair writes the pairs alone, with no header, returns 0 rather than 1 on success, and
    // keeps owner and mode.
    EXPECT_EQ(VLIBCFileSetPair(Path("s").c_str(), hash_, "%s=\"%s\"\n"), 0);
    EXPECT_EQ(ReadFile(Path("s")), "only=\"1\"\n");
    struct stat st {};
    ASSERT_EQ(stat(Path("s").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Without a format the value is written bare, with no quotes.
    EXPECT_EQ(VLIBCFileSetPair(Path("new").c_str(), hash_, nullptr), 0);
    EXPECT_EQ(ReadFile(Path("new")), "only=1\n");
    EXPECT_EQ(VLIBCFileSetPair(Path("new").c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00u);
    EXPECT_EQ(VLIBCFileSetPair(Path("new").c_str(), hash_, "%s\n"), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x4000u);
    EXPECT_EQ(ReadFile(Path("new")), "only=1\n");
}

TEST_F(SectionFile, ReadLinesSplitsLongLines)
{
    const std::string l1500(1500, 'a'), l1023(1023, 'b');
    // Traced: the 1500-byte line splits into 1023 bytes and the other 477 plus the line feed; the
    // 1023-byte line with its line feed is 1024 bytes, so its line feed comes alone; the empty
    // line gives "\n" and "last" keeps no line feed.
    WriteFile(Path("l"), "short\n" + l1500 + "\n" + l1023 + "\n\nlast");
    ASSERT_EQ(VLIBCSzListPush(&list_, "earlier"), 0);
    // Pieces are appended after "earlier"; success is 0, so the total of 8 is read from count.
    ASSERT_EQ(VLIBCFileReadLines(Path("l").c_str(), &list_), 0);
    const std::string expected[] = {"earlier", "short\n", l1500.substr(0, 1023), l1500.substr(1023) + "\n", l1023, "\n",
                                    "\n",      "last"};
    ASSERT_EQ(list_->count, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(VLIBCSzListGet(list_, i), expected[i]) << i;
    EXPECT_EQ(VLIBCFileReadLines(Path("missing").c_str(), &list_), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0900u);
}

TEST_F(SectionFile, IsRegularAndTouch)
{
    ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
    struct {
        std::string path;
        int regular;
    } const kinds[] = {{Path("s"), 1}, {Path("d"), 0}, {Path("missing"), 0}, {"/dev/null", 0}};
    for (const auto &k : kinds)
        EXPECT_EQ(VLIBCFileIsRegular(k.path.c_str()), k.regular) << k.path;
    EXPECT_EQ(VLIBCFileIsRegular(nullptr), 0);

    // Touch on an existing file leaves its content, and on a new path creates an empty regular
    // file.
    EXPECT_EQ(VLIBCFileTouch(Path("s").c_str()), 0);
    EXPECT_EQ(ReadFile(Path("s")), kSample) << "touch must not truncate";
    EXPECT_EQ(VLIBCFileTouch(Path("t").c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular(Path("t").c_str()), 1);
    EXPECT_EQ(ReadFile(Path("t")), "");

    // LogCapture collects what the calls log, so the messages for a folder and a null path can be
    // checked, along with the source name and the parameter error text.
    tarq::test::LogCapture log;
    EXPECT_EQ(VLIBCFileTouch(Path("d").c_str()), -1);
    EXPECT_TRUE(log.Contains("file exist: " + Path("d") + ", errno=Is a directory")) << log.Dump();
    EXPECT_EQ(VLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00u);
    EXPECT_TRUE(log.Contains("file_touch.cpp:")) << log.Dump();
    EXPECT_TRUE(log.Contains(" Bad parameters")) << log.Dump();
}

} // namespace
