/*
 * Checks that the tool at TARQ_CKSUM_BIN prints the same standard output as /usr/bin/cksum. It
 * covers random files of many sizes, several files with one missing between them, and standard
 * input with and without "-". It also checks that the tool rejects the "-o" values it does not
 * support. The CksumPeer fixture gives each test a fresh mkdtemp folder, Write puts the files in
 * it, and TearDown deletes it. The last test calls the library directly: PosixCrcUpdate on a
 * stream cut at any point must give the same result as PosixCrcUpdateTable on the whole stream.
 */
#include "posix_crc.h"
#include "tool_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using tarq::test::RunTool;

// The same n and seed always give the same bytes, so a failing size can be reproduced; each byte
// is the low 8 bits of one mt19937 output.
std::vector<unsigned char> Bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto &b : v)
        b = static_cast<unsigned char>(gen());
    return v;
}

class CksumPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the six X's in place, so the template must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/tarq-cksum-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { RunTool("rm -rf " + dir_); }
    std::string Write(const std::string &name, const std::vector<unsigned char> &data)
    {
        std::string path = dir_ + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path goes to a tool.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
        return path;
    }
    std::string dir_;
};

// Sizes around the 16- and 64-byte folding blocks, the 128-byte switch to
// the carry-less path, odd sizes, and one larger than the read buffer.
TEST_F(CksumPeer, OutputEqualsGnuCksum)
{
    const size_t sizes[] = {0,
                            1,
                            3,
                            15,
                            16,
                            17,
                            63,
                            64,
                            65,
                            127,
                            128,
                            129,
                            255,
                            1000,
                            4097,
                            65536 + 7,
                            256 * 1024 + 1,
                            3 * 1024 * 1024 + 13};
    for (size_t n : sizes) {
        SCOPED_TRACE("size " + std::to_string(n));
        // The seed is the size, so files of different sizes do not share a prefix.
        std::string path = Write("f" + std::to_string(n), Bytes(n, unsigned(n)));
        auto peer = RunTool("/usr/bin/cksum " + path);
        ASSERT_EQ(peer.status, 0);
        // Both forms must print what the peer prints, but the exit status is checked only for the
        // form with the option.
        auto withOpt = RunTool(std::string(TARQ_CKSUM_BIN) + " -o 3 " + path);
        auto plain = RunTool(std::string(TARQ_CKSUM_BIN) + " " + path);
        EXPECT_EQ(withOpt.status, 0);
        EXPECT_EQ(withOpt.out, peer.out);
        EXPECT_EQ(plain.out, peer.out);
    }
}

TEST_F(CksumPeer, SeveralFilesStdinAndMissingFiles)
{
    std::string a = Write("a", Bytes(10, 1)), b = Write("b", Bytes(300, 2));
    std::string missing = dir_ + "/missing";
    // Standard error is thrown away so that only the result lines are compared; the missing file
    // sits between a and b, so b must still be summed and the run must end with status 1.
    auto peer = RunTool("/usr/bin/cksum " + a + " " + missing + " " + b + " 2>/dev/null");
    auto ours = RunTool(std::string(TARQ_CKSUM_BIN) + " -o3 " + a + " " + missing + " " + b + " 2>/dev/null");
    EXPECT_EQ(ours.out, peer.out);
    EXPECT_EQ(peer.status, 1);
    EXPECT_EQ(ours.status, 1);

    auto peerIn = RunTool("/usr/bin/cksum < " + b);
    auto oursIn = RunTool(std::string(TARQ_CKSUM_BIN) + " -o 3 < " + b);
    EXPECT_EQ(oursIn.out, peerIn.out);
    auto peerDash = RunTool("/usr/bin/cksum - < " + b);
    auto oursDash = RunTool(std::string(TARQ_CKSUM_BIN) + " - < " + b);
    EXPECT_EQ(oursDash.out, peerDash.out);
}

TEST_F(CksumPeer, OtherAlgorithmsAreRefused)
{
    std::string a = Write("a", Bytes(10, 1));
    // "-o" alone has no argument and "-x" is unknown, so each of the four must fail without
    // printing anything to standard output.
    for (const char *opt : {"-o 1", "-o 2", "-o", "-x"}) {
        SCOPED_TRACE(opt);
        auto r = RunTool(std::string(TARQ_CKSUM_BIN) + " " + opt + " " + a + " 2>/dev/null");
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
    }
}

// The fast path must agree with the table path for any split of a stream,
// including a running register entering the fold and unaligned starts.
TEST(PosixCrc, FastPathMatchesTableAcrossSplits)
{
    auto data = Bytes(5000, 7);
    for (size_t split : {size_t(0), size_t(1), size_t(64), size_t(129), size_t(777), size_t(4871)}) {
        for (size_t start : {size_t(0), size_t(3)}) {
            SCOPED_TRACE("split " + std::to_string(split) + " start " + std::to_string(start));
            const unsigned char *p = data.data() + start;
            size_t len = data.size() - start;
            // A start of 3 moves the pointer off its alignment; the table result over the whole
            // range is the reference for every split.
            uint32_t table = tarq::tools::PosixCrcUpdateTable(0, p, len);
            uint32_t fast = tarq::tools::PosixCrcUpdate(0, p, split);
            fast = tarq::tools::PosixCrcUpdate(fast, p + split, len - split);
            EXPECT_EQ(fast, table);
        }
    }
    // The check value of this CRC over "123456789" (with length and complement).
    const unsigned char check[] = "123456789";
    // The finish step takes the byte count (9), so the length is folded in before the expected
    // value is compared.
    EXPECT_EQ(tarq::tools::PosixCrcFinish(tarq::tools::PosixCrcUpdate(0, check, 9), 9), 930766865u);
}

} // namespace
