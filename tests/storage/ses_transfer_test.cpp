// WRITE BUFFER of an image to an expander, checked byte for byte against an
// emulated device that answers the SG_IO ioctl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulated_expander.h"
#include "log_capture.h"
#include "storage/enclosure.h"

namespace {

namespace fs = std::filesystem;
using tarq::test::EmulatedCommands;
using tarq::test::LogCapture;

// Reads raw bytes; a missing file gives an empty string.
std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string &path, const std::string &bytes)
{
    // The unnamed stream is flushed and closed at the end of the statement, so the bytes are on
    // disk before the next line runs.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Image bytes that differ position by position, so a shifted or cut copy shows.
std::string Pattern(size_t n)
{
    // Byte i is (i*131 + i/251) & 0xFF: i=0 gives 0, i=1 gives 131, i=2 gives 6. The i/251 term
    // makes i=256 give 1 rather than 0, so a copy shifted by 256 bytes also shows.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return s;
}

class SesTransfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in tmpl itself, so dir_ is the created folder.
        char tmpl[] = "/tmp/tarq-ses-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The emulation reads TARQ_EMU_DIR on every command, so each test's device state stays in
        // its own folder.
        setenv("TARQ_EMU_DIR", dir_.c_str(), 1);
        device_ = dir_ + "/sg7";
        // An empty regular file stands in as the device, and SG_IO on a regular file is answered
        // by the emulation.
        WriteAll(device_, "");
        image_ = dir_ + "/image.bin";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A single word answers every command from then on, because the last word answers all later
    // commands.
    void Answer(const std::string &word) { WriteAll(dir_ + "/sg7.answer", word + "\n"); }

    std::string dir_, device_, image_;
};

// CDB of WRITE BUFFER: operation, mode, buffer ID, 3-byte offset, 3-byte
// parameter-list length, control.
std::string Cdb(int bufferId, size_t length)
{
    char hex[32];
    // For example, buffer ID 1 and length 4113 (0x1011) give "3b0e0100000000101100"; the mode 0x0e
    // and the zero offset are fixed.
    snprintf(hex, sizeof hex, "3b0e%02x000000%06zx00", bufferId, length);
    return hex;
}

TEST_F(SesTransfer, SendsTheWholeImageInOneCommandPerKind)
{
    struct Case {
        int kind;
        size_t size;
    } cases[] = {{0, 1}, {1, 4096 + 17}, {0, TARQ_SES_BUFFER_SIZE - 1}};
    int seq = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " size " + std::to_string(c.size));
        const std::string image = Pattern(c.size);
        WriteAll(image_, image);
        ASSERT_EQ(TARQSESFirmwareUpdate(device_.c_str(), image_.c_str(), c.kind), 0);
        // The log is never cleared between cases, so seq is both the expected command count and
        // the number of this command's data file.
        ++seq;
        auto cmds = EmulatedCommands(dir_, "sg7");
        ASSERT_EQ(cmds.size(), static_cast<size_t>(seq));
        EXPECT_EQ(cmds.back().cdbHex, Cdb(c.kind, c.size));
        EXPECT_EQ(cmds.back().answer, "good");
        EXPECT_TRUE(ReadAll(dir_ + "/sg7." + std::to_string(seq) + ".data") == image);
    }
}

TEST_F(SesTransfer, RefusesWithoutSendingWhenTheImageFillsTheBuffer)
{
    WriteAll(image_, Pattern(TARQ_SES_BUFFER_SIZE));
    LogCapture log;
    EXPECT_EQ(TARQSESFirmwareUpdate(device_.c_str(), image_.c_str(), 0), -1);
    // An image exactly the buffer size is refused before any command goes out, so the largest
    // accepted image is the one-byte-smaller case above.
    EXPECT_TRUE(log.Contains("firmware " + image_ + " size should smaller than 8388608[0x")) << log.Dump();
    EXPECT_TRUE(EmulatedCommands(dir_, "sg7").empty());
}

TEST_F(SesTransfer, EachSenseCategoryFailsWithItsMessageAndIsNotRetried)
{
    struct Case {
        const char *answer;
        const char *message;
    } cases[] = {
        {"not-ready", "Write buffer failed, device not ready, device:"},
        {"illegal-request", "bad field in Write buffer cdb, device:"},
        {"unit-attention", "Write buffer not done, unit attention, device:"},
        {"invalid-opcode", "Write buffer command not supported, device:"},
        {"aborted-command", "Write buffer, aborted command, device:"},
        {"medium-error", "Write buffer failed res=3, device:"},
    };
    WriteAll(image_, Pattern(512));
    size_t sent = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        // Each case rewrites the answer file with one word, so that word answers this case's only
        // command.
        Answer(c.answer);
        LogCapture log;
        EXPECT_EQ(TARQSESFirmwareUpdate(device_.c_str(), image_.c_str(), 1), -1);
        EXPECT_TRUE(log.Contains(std::string(c.message) + device_ + "[0x")) << log.Dump();
        auto cmds = EmulatedCommands(dir_, "sg7");
        // The log grows by exactly one line per case, so a retry would show up as a second line.
        ASSERT_EQ(cmds.size(), ++sent) << "one command, no retry";
        EXPECT_EQ(cmds.back().answer, c.answer);
    }
}

TEST_F(SesTransfer, BadArgumentsAndMissingFilesFailBeforeAnyCommand)
{
    WriteAll(image_, Pattern(64));
    struct Case {
        std::string device, image;
        int kind;
        const char *message;
    } cases[] = {
        {device_, image_, 2, "firmware type is not supported, device:"},
        {device_, dir_ + "/none.bin", 0, "failed to open firmware file:"},
        {dir_ + "/sg-missing", image_, 0, "failed to open device "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        EXPECT_EQ(TARQSESFirmwareUpdate(c.device.c_str(), c.image.c_str(), c.kind), -1);
        EXPECT_TRUE(log.Contains(c.message)) << log.Dump();
    }
    // No case may log a command, and with no log file the read-back is empty.
    EXPECT_TRUE(EmulatedCommands(dir_, "sg7").empty());
}

} // namespace
