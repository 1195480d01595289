/*
 * Checks that TARQ_SFDISK_BIN prints the same start, end, size and type that the system sfdisk
 * reports for disk images. The system sfdisk partitions each image from a script, and PeerDump
 * reads its `sfdisk -d` output back. Each test is skipped when there is no executable sfdisk in
 * /usr/sbin or /sbin. The expected line is "<image><n> start end size type", with end = start +
 * size - 1. The second test checks that each rejected use exits with status 1 and writes a
 * "sfdisk: " message to standard error, and that the same table still answers for its existing
 * partition.
 */
#include "tool_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using tarq::test::RunTool;

// Start and size are in sectors, as `sfdisk -d` prints them; type holds the hexadecimal partition
// ID.
struct Part {
    unsigned long long start, size;
    unsigned type;
};

// Partition layouts written by Debian's sfdisk (the peer); the stand-in must
// report what the peer's own dump says about the same image.
struct Layout {
    const char *name;
    const char *script;
};

// The second layout starts one partition at sector 63 and has a type-5 extended partition; the
// entries after it lie inside it and are listed from number 5 upward.
const Layout kLayouts[] = {
    {"primaries", "label: dos\n"
                  "start=2048, size=530082, type=fd\n"
                  "start=532480, size=4096, type=82\n"
                  "start=4980480, size=100000, type=83\n"},
    {"logicals", "label: dos\n"
                 "start=63, size=1000, type=83\n"
                 "start=2048, size=8192, type=83\n"
                 "start=16384, size=200000, type=5\n"
                 "start=18432, size=4096, type=fd\n"
                 "start=24576, size=8192, type=83\n"
                 "start=34816, size=16384, type=fd\n"},
};

class SfdiskPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access("/usr/sbin/sfdisk", X_OK) != 0 && access("/sbin/sfdisk", X_OK) != 0)
            GTEST_SKIP() << "Debian's sfdisk (package fdisk) is not installed";
        char tmpl[] = "/tmp/tarq-sfdisk-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // dir_ stays empty when SetUp skipped before mkdtemp, so there is nothing to remove.
        if (!dir_.empty())
            RunTool("rm -rf " + dir_);
    }
    // Parses "<img>N : start=S, size=Z, type=T" lines of `sfdisk -d`.
    static std::map<int, Part> PeerDump(const std::string &img)
    {
        std::map<int, Part> parts;
        std::istringstream in(RunTool("sfdisk -d " + img).out);
        std::string line;
        while (std::getline(in, line)) {
            // rfind(img, 0) tests for a prefix, so header lines and the label line are skipped.
            if (line.rfind(img, 0) != 0)
                continue;
            // stoi reads the digits right after the path and stops at the space before ':'.
            int num = std::stoi(line.substr(img.size()));
            Part p{};
            // Part{} starts at zero, so a line that sscanf cannot fully read leaves zero fields;
            // %x matches hexadecimal IDs such as "fd".
            sscanf(line.c_str() + line.find("start="), "start=%llu, size=%llu, type=%x", &p.start, &p.size, &p.type);
            parts[num] = p;
        }
        return parts;
    }
    std::string dir_;
};

TEST_F(SfdiskPeer, ReportsStartEndSizeAndTypeAsThePeerWroteThem)
{
    for (const auto &layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        std::string img = dir_ + "/" + layout.name + ".img";
        std::ofstream(img).close();
        // The shift is done in long long because 3 << 30 would overflow an int; truncate extends
        // the empty file with holes, so no disk space is written.
        ASSERT_EQ(truncate(img.c_str(), 3ll << 30), 0); // sparse 3 GiB disk
        std::ofstream(dir_ + "/script") << layout.script;
        ASSERT_EQ(RunTool("sfdisk -q " + img + " < " + dir_ + "/script >/dev/null 2>&1").status, 0);

        auto peer = PeerDump(img);
        // Requiring at least three entries catches a script that sfdisk applied only in part.
        ASSERT_GE(peer.size(), 3u);
        for (const auto &[num, p] : peer) {
            SCOPED_TRACE("partition " + std::to_string(num));
            auto r = RunTool(std::string(TARQ_SFDISK_BIN) + " -l -uS -N" + std::to_string(num) + " " + img);
            ASSERT_EQ(r.status, 0);
            char expect[256];
            // For example, start 2048 and size 530082 give end 532129, and type 0xfd prints as
            // "fd".
            snprintf(expect, sizeof expect, "%s%d %llu %llu %llu %x\n", img.c_str(), num, p.start, p.start + p.size - 1,
                     p.size, p.type);
            EXPECT_EQ(r.out, expect);
        }
    }
}

TEST_F(SfdiskPeer, FailsClearlyOnEmptySlotsBadTablesAndOtherUses)
{
    std::string img = dir_ + "/d.img";
    std::ofstream(img).close();
    // 64 << 20 is 67108864 bytes, which still fits in an int.
    ASSERT_EQ(truncate(img.c_str(), 64 << 20), 0);
    std::ofstream(dir_ + "/script") << "label: dos\nstart=2048, size=8192, type=83\n";
    std::string bin = TARQ_SFDISK_BIN;
    const struct {
        std::string args;
        bool withTable;
    } cases[] = {
        {"-l -uS -N2 " + img, true},  // empty primary slot
        {"-l -uS -N5 " + img, true},  // no extended partition
        {"-l -uS -N1 " + img, false}, // no signature at all
        {"-l -N1 " + img, true},      // not in sectors
        {"-l -uS " + img, true},      // no partition number
        {"-uS -N1 " + img, true},     // not a listing
        {"-l -uS -N1 " + dir_ + "/none", true},
        {"--delete " + img + " 1", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        // The table is written again before each case because the no-signature case zeroes the
        // first sector (conv=notrunc keeps the image size), and later cases need the table back.
        if (c.withTable)
            ASSERT_EQ(RunTool("sfdisk -q " + img + " < " + dir_ + "/script >/dev/null 2>&1").status, 0);
        else
            ASSERT_EQ(RunTool("dd if=/dev/zero of=" + img + " bs=512 count=1 conv=notrunc 2>/dev/null").status, 0);
        // The redirections apply left to right: standard error goes to the pipe and standard
        // output to /dev/null, so r.out holds only the messages.
        auto r = RunTool(bin + " " + c.args + " 2>&1 >/dev/null");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("sfdisk: "), std::string::npos) << "no message on stderr";
    }
    // The same table answers for the partition that exists.
    auto ok = RunTool(bin + " -l -uS -N1 " + img);
    // 2048 + 8192 - 1 = 10239 is the last sector of the single partition.
    EXPECT_EQ(ok.out, img + "1 2048 10239 8192 83\n");
}

} // namespace
