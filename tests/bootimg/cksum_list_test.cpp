// Checksum lists: the sample rule, the writer of a list line and the folder
// check, in-process on temporary folders (stand-in cksum, private /tmp).
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "log_capture.h"
#include "patch_builder.h"
#include "standin_env.h"
#include "storage/cksum.h"
#include "updater/cksum_line.h"
#include "vlibc/error.h"

namespace fs = std::filesystem;

namespace {

// Set once by the global environment before any test runs. While false, every CksumList test skips
// and reports g_why.
bool g_ready = false;
std::string g_why;

class Env : public ::testing::Environment {
public:
    // Runs once for the whole test binary, before the first fixture's SetUp, so g_ready is final
    // by the time any test reads it.
    void SetUp() override { g_ready = tarq::test::UseStandinCksum(TARQ_CKSUM_STANDIN, &g_why); }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Creates missing parent folders and replaces any earlier content. The file is written in binary
// mode, so bytes such as 0xff reach the disk as given.
void Put(const fs::path &p, const std::string &content)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Runs the system cksum from inside the folder with the bare name, so its output names the file
// the same way the writer's line does. The trailing line feed is dropped, and the result is empty
// if popen fails.
std::string Cksum(const std::string &dir, const std::string &name)
{
    std::string out;
    const std::string cmd = "cd '" + dir + "' && /usr/bin/cksum -o 3 '" + name + "'";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        pclose(p);
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The writer's line for a file of the folder.
std::string Line(const std::string &dir, const std::string &name)
{
    // The writer takes a name relative to the current folder, so the test enters the folder and
    // then goes back. EXPECT rather than ASSERT keeps the return to the old folder running even
    // when a step fails.
    char cwd[4096];
    EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(chdir(dir.c_str()), 0);
    std::string line;
    EXPECT_EQ(TARQCksumLineGet("/usr/bin/cksum", name.c_str(), &line), 0) << name;
    EXPECT_EQ(chdir(cwd), 0);
    return line;
}

// Splits on any run of whitespace, so tabs and repeated blanks count as a single separator.
std::vector<std::string> Fields(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> f;
    std::string w;
    while (in >> w)
        f.push_back(w);
    return f;
}

class CksumList : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_ready)
            GTEST_SKIP() << g_why;
        // Each test gets its own folder, /tmp/ck-<test name>. Slashes in the name become '_'
        // except the two at indexes 0 and 4, which belong to "/tmp/". For example, "/tmp/ck-A/B"
        // becomes "/tmp/ck-A_B".
        dir_ = "/tmp/ck-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        for (char &c : dir_)
            if (c == '/' && &c != &dir_[0] && &c != &dir_[4])
                c = '_';
        // Emptied on every run, so files left by an earlier run cannot change a result.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // Replaces the folder's list with exactly `text`, which may be malformed on purpose.
    void List(const std::string &text) { Put(fs::path(dir_) / "checksum.tarq", text); }
    std::string dir_;
};

TEST_F(CksumList, SampleRuleOffsetsAndSums)
{
    // Bytes 0..9 are 10, 11, ..., 19: a sample of four bytes at offset o sums to 4*(10+o)+6.
    std::string ten;
    for (int i = 0; i < 10; ++i)
        ten += static_cast<char>(10 + i);
    Put(fs::path(dir_) / "ten", ten);
    Put(fs::path(dir_) / "three", std::string("\x01\x02\xff", 3));
    Put(fs::path(dir_) / "five", "ABCDE");
    struct Case {
        const char *name;
        long long key;
        int rc;
        long long offset, sum;
    } cases[] = {
        {"ten", 10, 0, 0, 46}, // offset 0
        {"ten", 16, 0, 6, 70}, // offset 6: exactly four bytes left
        {"ten", 17, 0, 3, 58}, // 7 + 3 >= 10 and 7 > 3: back by four
        {"ten", 19, 0, 5, 66}, // 9 -> 5
        {"ten", 9, CKSUM_ERR_NEG_OFFSET, 0, 0},
        {"ten", 110, CKSUM_ERR_READ, 0, 0},       // 100 -> 96: nothing there
        {"three", 3, 0, 0, 1 + 2 + 255},          // a 3-byte file: offset 0, all bytes
        {"three", 6, 0, 0, 1 + 2 + 255},          // offset 3 <= 3 -> 0 (size below 4)
        {"three", 8, CKSUM_ERR_READ, 0, 0},       // offset 5 -> 1: only two bytes left
        {"five", 8, 0, 1, 'B' + 'C' + 'D' + 'E'}, // offset 3 <= 3 -> size - 4
        {"missing", 0, CKSUM_ERR_STAT, 0, 0},
    };
    // The offset starts as key minus file size. For key 19 on "ten" that is 9, which the rule
    // moves back by four to 5, so the sample is bytes 15, 16, 17 and 18, which sum to 66. Key 9
    // gives -1, a negative offset.
    for (const auto &c : cases) {
        TARQCksumSampleInfo s{};
        const int rc = TARQCksumSample((dir_ + "/" + c.name).c_str(), c.key, &s);
        EXPECT_EQ(rc, c.rc) << c.name << " key " << c.key;
        // Offset and sum are compared only when both the expected and the actual call succeeded; a
        // wrong return code is already reported above. The reported size must equal the size on
        // disk.
        if (rc == 0 && c.rc == 0) {
            EXPECT_EQ(s.offset, c.offset) << c.name << " key " << c.key;
            EXPECT_EQ(s.sum, c.sum) << c.name << " key " << c.key;
            EXPECT_EQ(s.size, static_cast<long long>(fs::file_size(dir_ + "/" + c.name)));
        }
    }
}

// The FIFO, the devices and the empty file give the same listed values whatever their key, even
// -1. The link's size is 12, the length of its target text "target-of-12", and its key 20 gives
// offset 8 by the usual key-minus-size rule.
TEST_F(CksumList, SpecialFilesCarryFixedValues)
{
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mknod((dir_ + "/cdev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(mknod((dir_ + "/bdev").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    Put(fs::path(dir_) / "empty", "");
    ASSERT_EQ(symlink("target-of-12", (dir_ + "/link").c_str()), 0);
    struct Case {
        const char *name;
        long long key;
        TARQCksumSampleInfo want;
    } cases[] = {
        {"fifo", 999, {0, 51, 1824}}, {"cdev", -1, {0, 130, 1814}}, {"bdev", 0, {0, 117, 2552}},
        {"empty", 77, {0, 0, 2767}},  {"link", 20, {12, 8, 8}},
    };
    for (const auto &c : cases) {
        TARQCksumSampleInfo s{};
        ASSERT_EQ(TARQCksumSample((dir_ + "/" + c.name).c_str(), c.key, &s), 0) << c.name;
        EXPECT_EQ(s.size, c.want.size) << c.name;
        EXPECT_EQ(s.offset, c.want.offset) << c.name;
        EXPECT_EQ(s.sum, c.want.sum) << c.name;
    }
    TARQCksumSampleInfo s{};
    // Only the link follows the key rule: key 11 minus size 12 is -1, which is refused as a
    // negative offset.
    EXPECT_EQ(TARQCksumSample((dir_ + "/link").c_str(), 11, &s), CKSUM_ERR_NEG_OFFSET);
}

// A writer's line (random offset) always passes the check, for every size
// around the four-byte window, and carries cksum's own first three fields.
TEST_F(CksumList, WriterLinesPassTheCheck)
{
    // Sizes 1 to 9 cover files smaller than, equal to and larger than the four-byte sample. The
    // folder is emptied before each size so that only one file is present.
    for (int size = 1; size <= 9; ++size) {
        fs::remove_all(dir_);
        const std::string name = "f" + std::to_string(size);
        Put(fs::path(dir_) / name, std::string(static_cast<size_t>(size), 'x').replace(0, 1, "A"));
        // Eight rounds per size because the writer picks a new offset on each call.
        for (int round = 0; round < 8; ++round) {
            const std::string line = Line(dir_, name);
            const auto f = Fields(line);
            ASSERT_EQ(f.size(), 5u) << line;
            EXPECT_EQ(f[0] + " " + f[1] + " " + f[2], Cksum(dir_, name));
            // The fourth field is the key, so key minus size gives the offset. The offset must lie
            // inside the file, and for files of four bytes or more the whole sample must fit, so
            // offset + 3 must stay below the size.
            const long long offset = std::stoll(f[3]) - size;
            EXPECT_GE(offset, 0) << line;
            EXPECT_LT(offset + (size < 4 ? 0 : 3), size) << line;
            List(line);
            // The writer's single line becomes the whole list, and the check must accept it.
            EXPECT_EQ(cksum_check_dir(dir_.c_str()), 0) << line;
        }
    }
}

// The writer works in the current folder. It must replace a stale two-line list with a single line
// naming the tar file in its third field.
TEST_F(CksumList, FileWriterWritesOneLineInTheCurrentFolder)
{
    Put(fs::path(dir_) / "TarqUpgrade.tar", std::string(100000, 'q'));
    List("stale line\nanother\n");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    const int rc = UPDTCksumFileWrite("TarqUpgrade.tar");
    // The log capture starts only here, so the failure message below must come from the call on a
    // file that does not exist.
    tarq::test::LogCapture log;
    const int missing = UPDTCksumFileWrite("nothing-here");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rc, 0);
    std::ifstream in(dir_ + "/checksum.tarq");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Exactly one line feed shows that the stale lines were removed, not kept with the new line
    // appended after them.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
    EXPECT_EQ(Fields(all).at(2), "TarqUpgrade.tar");
    EXPECT_EQ(cksum_check_dir(dir_.c_str()), 0);
    EXPECT_EQ(missing, -1);
    EXPECT_TRUE(log.Contains("Failed to calculate checksum of nothing-here")) << log.Dump();
}

// The folder check against hand-made lists. Files: "abc" (CRC 1219131554,
// 3 bytes, sum 294), "hello" (3287646509, 5 bytes), a FIFO, a link.
TEST_F(CksumList, FolderCheckTable)
{
    Put(fs::path(dir_) / "abc", "abc");
    Put(fs::path(dir_) / "hello", "hello");
    Put(fs::path(dir_) / "sub/x", "abc");
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mknod((dir_ + "/cdev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(symlink("abc", (dir_ + "/link").c_str()), 0);
    // "out" resolves to a file outside the folder; "link" resolves to "abc" inside it.
    ASSERT_EQ(symlink("/etc/hostname", (dir_ + "/out").c_str()), 0);
    // A sibling whose name starts with the folder's name.
    Put(fs::path(dir_ + "2") / "x", "abc");

    // "abc" with key 3 gives offset 0, and its three bytes sum to 97+98+99 = 294. A trailer totals
    // the lines above it: "8 8 715" is sizes 3+5, keys 3+5 and sums 294+421.
    const std::string abc = "1219131554 3 abc 3 294\n";
    // "hello": key 5 -> offset 0 -> "hell" = 104+101+108+108.
    const std::string hello = "3287646509 5 hello 5 421\n";
    struct Case {
        const char *what;
        std::string list;
        int rc;
        const char *log;
    } cases[] = {
        {"two files", abc + hello, 0, nullptr},
        {"last line without line feed", abc + "3287646509 5 hello 5 421", 0, nullptr},
        {"fifo whatever its key", "0 0 fifo 123456 1824\n", 0, nullptr},
        {"fifo wrong sum", "0 0 fifo 51 1825\n", CKSUM_ERR_MISMATCH, nullptr},
        {"character device", "0 0 cdev 130 1814\n", 0, nullptr},
        {"link inside", "0 3 link 4 1\n", 0, nullptr},
        {"link with its target's CRC", "1219131554 3 link 4 1\n", CKSUM_ERR_MISMATCH, nullptr},
        {"trailer right", abc + hello + "# Tarqcksum 8 8 715\n", 0, nullptr},
        {"trailer without blank", abc + "#Tarqcksum 3 3 294\n", 0, nullptr},
        {"trailer size off by one", abc + hello + "# Tarqcksum 9 8 715\n", CKSUM_ERR_MISMATCH, nullptr},
        {"trailer key off by one", abc + hello + "# Tarqcksum 8 7 715\n", CKSUM_ERR_MISMATCH, nullptr},
        {"trailer sum off by one", abc + hello + "# Tarqcksum 8 8 716\n", CKSUM_ERR_MISMATCH, nullptr},
        {"trailer missing a total", abc + "# Tarqcksum 3 3\n", CKSUM_ERR_MISMATCH, nullptr},
        {"trailer wrong word", abc + "# tarqcksum 3 3 294\n", CKSUM_ERR_MISMATCH, nullptr},
        {"lines after the trailer are not read", abc + "# Tarqcksum 3 3 294\ngarbage\n", 0, nullptr},
        {"only a trailer", "# Tarqcksum 0 0 0\n", CKSUM_ERR_MISMATCH, nullptr},
        {"empty list", "", CKSUM_ERR_MISMATCH, nullptr},
        {"empty line first", "\n" + abc, CKSUM_ERR_MISMATCH, nullptr},
        {"empty line between", abc + "\n" + hello, CKSUM_ERR_MISMATCH, nullptr},
        {"CRC 0-padded", "01219131554 3 abc 3 294\n", CKSUM_ERR_MISMATCH, nullptr},
        {"size 0-padded", "1219131554 03 abc 3 294\n", CKSUM_ERR_MISMATCH, nullptr},
        {"wrong sample sum", "1219131554 3 abc 3 295\n", CKSUM_ERR_MISMATCH, nullptr},
        {"key below the size", "1219131554 3 abc 2 294\n", CKSUM_ERR_NEG_OFFSET, nullptr},
        {"four fields", "1219131554 3 abc 3\n", CKSUM_ERR_MISMATCH, nullptr},
        {"tabs and leading blanks", " \t1219131554\t3  abc\t3 294\n", 0, nullptr},
        {"name in a subfolder", "1219131554 3 sub/x 3 294\n", 0, nullptr},
        {"dot-dot out", "1219131554 3 ../ck-x 3 294\n", CKSUM_ERR_MISMATCH, "Failed to get realpath[0x"},
        {"dot-dot into a sibling", "1219131554 3 ../ck-FolderCheckTable2/x 3 294\n", CKSUM_ERR_MISMATCH,
         "Realpath is not compatible with input path"},
        {"absolute name stays inside", "1219131554 3 /abc 3 294\n", 0, nullptr},
        {"link leading out", "0 13 out 13 0\n", CKSUM_ERR_MISMATCH, "Realpath is not compatible with input path"},
        {"missing file", "1219131554 3 gone 3 294\n", CKSUM_ERR_MISMATCH, "Failed to get realpath[0x"},
    };
    // Each case rewrites the list and checks the folder with a fresh log capture. The log text is
    // compared only where a case gives one.
    for (const auto &c : cases) {
        List(c.list);
        tarq::test::LogCapture log;
        EXPECT_EQ(cksum_check_dir(dir_.c_str()), c.rc) << c.what;
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << c.what << "\n" << log.Dump();
        }
    }
}

// After the writer's line passes once, the file is changed in three ways, and each change must be
// refused.
TEST_F(CksumList, FolderCheckSeesChangedFiles)
{
    Put(fs::path(dir_) / "img", std::string(4096, 'k'));
    List(Line(dir_, "img"));
    ASSERT_EQ(cksum_check_dir(dir_.c_str()), 0);

    // Grown by one byte at the end: the sample bytes stay 'k', the size differs.
    {
        std::ofstream(dir_ + "/img", std::ios::app) << 'k';
    }
    EXPECT_EQ(cksum_check_dir(dir_.c_str()), CKSUM_ERR_MISMATCH);

    // Same size, one byte changed far from the sample: only the CRC sees it.
    Put(fs::path(dir_) / "img", std::string(4096, 'k'));
    List(Line(dir_, "img"));
    const auto f = Fields(tarq::test::ReadListLines(dir_).at(0));
    // The key minus 4096 gives the sample's offset. The changed byte goes to 0 when the offset is
    // above 2048 and to 4095 otherwise, so it always lies outside the four sampled bytes and only
    // the CRC can catch it. For example, offset 100 puts the change at 4095.
    const long long offset = std::stoll(f[3]) - 4096;
    {
        std::fstream io(dir_ + "/img", std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(offset > 2048 ? 0 : 4095);
        io.put('K');
    }
    EXPECT_EQ(cksum_check_dir(dir_.c_str()), CKSUM_ERR_MISMATCH);

    // A listed file that is gone is reported as a mismatch.
    fs::remove(dir_ + "/img");
    EXPECT_EQ(cksum_check_dir(dir_.c_str()), CKSUM_ERR_MISMATCH);
}

TEST_F(CksumList, FolderCheckArgumentsAndList)
{
    // A null or empty folder name is refused before any file is opened. A folder without a list
    // fails to open, and that code is also left for VLIBCErrGet.
    EXPECT_EQ(cksum_check_dir(nullptr), CKSUM_ERR_NO_DIR);
    EXPECT_EQ(cksum_check_dir(""), CKSUM_ERR_NO_DIR);
    EXPECT_EQ(cksum_check_dir(dir_.c_str()), CKSUM_ERR_OPEN); // no list
    EXPECT_EQ(VLIBCErrGet(), static_cast<uint32_t>(CKSUM_ERR_OPEN));
    // A folder name too long for the list path is not cut to another file.
    const std::string deep = dir_ + "/" + std::string(200, 'd') + "/" + std::string(40, 'e');
    Put(fs::path(deep) / "abc", "abc");
    Put(fs::path(deep) / "checksum.tarq", "1219131554 3 abc 3 294\n");
    EXPECT_EQ(cksum_check_dir(deep.c_str()), CKSUM_ERR_OPEN);
    // Whatever another user planted at the fixed output path (in a "/tmp"
    // everyone writes) is replaced, never written through, and a FIFO there
    // cannot make the check hang.
    Put(fs::path(dir_) / "abc", "abc");
    List("1219131554 3 abc 3 294\n");
    Put(fs::path(dir_) / "victim", "keep");
    const struct {
        const char *what;
        int (*plant)(const std::string &victim);
    } plants[] = {
        {"link", [](const std::string &v) { return symlink(v.c_str(), TARQ_CKSUM_TMP); }},
        {"FIFO", [](const std::string &) { return mkfifo(TARQ_CKSUM_TMP, 0666); }},
    };
    // Each kind of plant starts from an empty output path. alarm(20) ends the process with SIGALRM
    // if the check blocks on the FIFO, and alarm(0) cancels it once the check returns.
    for (const auto &p : plants) {
        SCOPED_TRACE(p.what);
        fs::remove(TARQ_CKSUM_TMP);
        ASSERT_EQ(p.plant(dir_ + "/victim"), 0);
        alarm(20);
        EXPECT_EQ(cksum_check_dir(dir_.c_str()), 0);
        alarm(0);
        std::ifstream victim(dir_ + "/victim");
        std::string kept;
        victim >> kept;
        EXPECT_EQ(kept, "keep");
        struct stat st;
        ASSERT_EQ(lstat(TARQ_CKSUM_TMP, &st), 0);
        // The output path must hold a regular file whose first word is abc's CRC, while the linked
        // victim keeps "keep".
        EXPECT_TRUE(S_ISREG(st.st_mode));
        std::ifstream out(TARQ_CKSUM_TMP);
        std::string crc;
        out >> crc;
        EXPECT_EQ(crc, "1219131554");
    }
    fs::remove(TARQ_CKSUM_TMP);
    // With nothing at the output path beforehand, the check still passes.
    EXPECT_EQ(cksum_check_dir(dir_.c_str()), 0);
}

} // namespace
