// Personalisation of a configuration image: SAS address and serial number
// replaced in place, with the checksum byte of each field kept consistent.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "updater/enclosure_fw.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using tarq::test::LogCapture;

// The placeholder address as the image stores it, and a real one
// (0x5000c50012345678: high word 5000c500, low word 12345678, each LE).
const Bytes kPlaceholder = {0x2f, 0x13, 0x01, 0x50, 0xff, 0x37, 0x10, 0x00};
// kNewAddrValue as it is stored in the image: the high word 0x5000c500 and then the low word
// 0x12345678, each little-endian.
const Bytes kNewAddr = {0x00, 0xc5, 0x00, 0x50, 0x78, 0x56, 0x34, 0x12};
constexpr uint64_t kNewAddrValue = 0x5000c50012345678ULL;
// Byte sums 553 - 473 = 80.
constexpr unsigned char kAddrDiff = 80;

// Each test gets its own temporary directory. SetUp does not create unit.bin, so a test that never
// calls Write sees a missing file.
class Image : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tarq-img-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/unit.bin";
    }
    void TearDown() override { fs::remove_all(dir_); }

    void Write(const Bytes &b)
    {
        // The temporary ofstream is destroyed, and so flushed and closed, at the end of this
        // statement, so the file is complete before the function under test opens it. Write({})
        // leaves an empty file.
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), b.size());
    }
    Bytes Read() const
    {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Overwrites in place with no bounds check, so at plus the length of what must fit inside img.
    static void Put(Bytes &img, size_t at, const Bytes &what) { std::copy(what.begin(), what.end(), img.begin() + at); }
    static void Put(Bytes &img, size_t at, const std::string &what)
    {
        std::copy(what.begin(), what.end(), img.begin() + at);
    }
    // A filler that never matches either placeholder; checksum bytes are 0x10.
    static Bytes Blank(size_t n) { return Bytes(n, 0x10); }

    std::string dir_, path_;
};

// The cases show the rules: an occurrence is replaced only if it starts on an 8-byte boundary and
// ends within the first 1024 bytes (0x3f8 + 8 = 0x400). An unaligned occurrence, or one starting
// at 0x400, is left alone, and the call returns -1 when nothing was replaced.
TEST_F(Image, SasAddressReplacedAtEveryAlignedOccurrenceInTheFirst1024Bytes)
{
    struct Case {
        const char *name;
        size_t size;
        std::vector<size_t> placed;   // where the placeholder is put
        std::vector<size_t> replaced; // which of them must be replaced
        int result;
    } cases[] = {
        {"two aligned", 0x400, {0x100, 0x200}, {0x100, 0x200}, 0},
        {"last aligned slot", 0x600, {0x3f8}, {0x3f8}, 0},
        {"unaligned only", 0x400, {0x104}, {}, -1},
        {"past 1024 bytes", 0x600, {0x400}, {}, -1},
        {"aligned and beyond", 0x600, {0x200, 0x408}, {0x200}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes img = Blank(c.size);
        for (size_t at : c.placed)
            Put(img, at, kPlaceholder);
        Write(img);
        Bytes want = img;
        for (size_t at : c.replaced) {
            Put(want, at, kNewAddr);
            // The checksum byte sits 7 bytes before the address and rises by the byte-sum
            // difference: filler 0x10 + 80 = 0x60, which is the "cksum:60" that the log shows.
            want[at - 7] = static_cast<unsigned char>(0x10 + kAddrDiff);
        }
        LogCapture log;
        EXPECT_EQ(TARQFirmwareFileLsiSasAddrModify(ENC_FW_DEFAULT_SAS_ADDR, kNewAddrValue, path_.c_str()), c.result);
        EXPECT_TRUE(Read() == want);
        // The log prints the low word and then the high word in hex, and the offset in decimal.
        for (size_t at : c.replaced)
            EXPECT_TRUE(log.Contains("pattern become 12345678"
                                     "5000c500, cksum:60 @ " +
                                     std::to_string(at)))
                << log.Dump();
    }
}

// One less than the placeholder changes only the first byte of its little-endian low word (0xff to
// 0xfe at +4). The byte sum drops by 1, so the checksum byte at 0x100 - 7 = 0xF9 wraps from 0x00
// to 0xff, showing the arithmetic is modulo 256.
TEST_F(Image, ChecksumWrapsWhenTheAddressDropsByOne)
{
    Bytes img = Blank(0x200);
    Put(img, 0x100, kPlaceholder);
    img[0xF9] = 0x00;
    Write(img);
    ASSERT_EQ(TARQFirmwareFileLsiSasAddrModify(ENC_FW_DEFAULT_SAS_ADDR, ENC_FW_DEFAULT_SAS_ADDR - 1, path_.c_str()), 0);
    Bytes want = img;
    want[0x100 + 4] = 0xfe;
    want[0xF9] = 0xff;
    EXPECT_TRUE(Read() == want);
}

TEST_F(Image, SasAddressRefusedWhenItsChecksumByteWouldLieBeforeTheFile)
{
    // Offset 0 has no byte 7 before it: nothing is written, even for the
    // aligned occurrence that does have room.
    Bytes img = Blank(0x200);
    Put(img, 0, kPlaceholder);
    Put(img, 0x100, kPlaceholder);
    Write(img);
    LogCapture log;
    EXPECT_EQ(TARQFirmwareFileLsiSasAddrModify(ENC_FW_DEFAULT_SAS_ADDR, kNewAddrValue, path_.c_str()), -1);
    // The whole image is compared byte for byte with the original, proving that the refusal wrote
    // nothing.
    EXPECT_TRUE(Read() == img);
    EXPECT_TRUE(log.Contains("has no checksum byte")) << log.Dump();
}

// Three failures in a row: a file that does not exist yet, a zero-length file and a null path.
// Only the first has its log message checked.
TEST_F(Image, SasAddressFailsOnMissingOrEmptyFile)
{
    LogCapture log;
    EXPECT_EQ(TARQFirmwareFileLsiSasAddrModify(ENC_FW_DEFAULT_SAS_ADDR, kNewAddrValue, path_.c_str()), -1);
    EXPECT_TRUE(log.Contains("Failed to open file " + path_ + ".")) << log.Dump();
    Write({});
    EXPECT_EQ(TARQFirmwareFileLsiSasAddrModify(ENC_FW_DEFAULT_SAS_ADDR, kNewAddrValue, path_.c_str()), -1);
    EXPECT_EQ(TARQFirmwareFileLsiSasAddrModify(ENC_FW_DEFAULT_SAS_ADDR, kNewAddrValue, nullptr), -1);
}

TEST_F(Image, SerialNumberReplacedAtTheFirstOccurrenceWithItsChecksum)
{
    // "Q7N0123765489" differs from the placeholder by +1 in its first byte.
    Bytes img = Blank(0x300);
    Put(img, 40, std::string(ENC_FW_DEFAULT_SN));
    Put(img, 0x200, std::string(ENC_FW_DEFAULT_SN));
    // The checksum byte is 11 bytes before the first occurrence (40 - 11 = 29). Set to 0xff, it
    // wraps to 0x00 on +1, while the copy at 0x200 stays untouched.
    img[29] = 0xff;
    Write(img);
    ASSERT_EQ(TARQFirmwareFileLsiSnModify(ENC_FW_DEFAULT_SN, "Q7N0123765489", path_.c_str()), 0);
    Bytes want = img;
    Put(want, 40, std::string("Q7N0123765489"));
    want[29] = 0x00;
    EXPECT_TRUE(Read() == want) << "only the first occurrence, checksum 11 bytes before it wraps";
}

// Only 13 characters are accepted. A placeholder starting at 1018 runs past byte 1024, and one cut
// off at the end of a 47-byte file is incomplete, so neither is found. A placeholder at 10 would
// need its checksum at offset -1.
TEST_F(Image, SerialNumberRefusals)
{
    struct Case {
        const char *name;
        size_t size;
        long at; // -1: no placeholder
        const char *newSn;
        const char *message;
    } cases[] = {
        {"12 characters", 0x100, 40, "ABCDEFGHIJKL", "Incorrect SN length"},
        {"14 characters", 0x100, 40, "ABCDEFGHIJKLMN", "Incorrect SN length"},
        {"crosses the end of the bytes read", 0x500, 1024 - 6, "ABCDEFGHIJKLM", "Can't find default SN in "},
        {"cut by the end of a short file", 40 + 7, 40, "ABCDEFGHIJKLM", "Can't find default SN in "},
        {"no placeholder", 0x100, -1, "ABCDEFGHIJKLM", "Can't find default SN in "},
        {"within the first 11 bytes", 0x100, 10, "ABCDEFGHIJKLM", "has no checksum byte"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes img = Blank(c.size);
        if (c.at >= 0) {
            const std::string sn = ENC_FW_DEFAULT_SN;
            // Writes only the part of the placeholder that fits before the end of the file.
            for (size_t i = 0; i < sn.size() && c.at + i < c.size; ++i)
                img[c.at + i] = static_cast<unsigned char>(sn[i]);
        }
        Write(img);
        LogCapture log;
        EXPECT_EQ(TARQFirmwareFileLsiSnModify(ENC_FW_DEFAULT_SN, c.newSn, path_.c_str()), -1);
        EXPECT_TRUE(Read() == img);
        EXPECT_TRUE(log.Contains(c.message)) << log.Dump();
    }
}

// A short new serial on a missing file logs only the length error, which shows the length check
// comes before the open. A null placeholder is rejected as "Bad Parameter".
TEST_F(Image, SerialNumberLengthCheckedBeforeTheFileIsOpened)
{
    LogCapture log;
    EXPECT_EQ(TARQFirmwareFileLsiSnModify(ENC_FW_DEFAULT_SN, "SHORT", (dir_ + "/absent").c_str()), -1);
    EXPECT_TRUE(log.Contains("Incorrect SN length"));
    EXPECT_FALSE(log.Contains("Failed to open file")) << log.Dump();
    EXPECT_EQ(TARQFirmwareFileLsiSnModify(nullptr, "ABCDEFGHIJKLM", path_.c_str()), -1);
    EXPECT_TRUE(log.Contains("Bad Parameter"));
}

} // namespace
