/*
 * Checks the per-thread error record (code, source file name and line), its print format and the
 * appender that adds lines to a log file, then the log macro that prefixes messages. A record is
 * set either directly with VLIBCErrSet or by the macro, which fills in the file and line of the
 * call. Reads go through VLIBCErrGet, VLIBCErrorGetFile and VLIBCErrorGetLine. A fresh thread sees
 * an empty record, and each thread keeps its own record under concurrent failures. The log-file
 * tests run in a private temporary directory per test.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "scratch.h"
#include "vlibc/error.h"

namespace {

using tarq::test::ReadFile;

TEST(ErrorRecord, SetOverwritesAllThreeFieldsAndMacroRecordsThisFile)
{
    // Every field is first filled with different values, so the checks below show that the macro
    // overwrote all three.
    VLIBCErrSet(0x2000, "other.cpp", 7);
    // The macro is on the next line, so this is the line the record should name.
    const int line = __LINE__ + 1;
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00u);
    // The expected name is the bare file name, without the tests/core directory prefix.
    EXPECT_STREQ(VLIBCErrorGetFile(), "error_state_test.cpp");
    EXPECT_EQ(VLIBCErrorGetLine(), line);

    char text[128];
    // The format and its arguments print the code as four hex digits, then file:line, all inside
    // square brackets.
    std::snprintf(text, sizeof text, VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    EXPECT_EQ(std::string(text), "[0x0D00 error_state_test.cpp:" + std::to_string(line) + "]");
}

TEST(ErrorRecord, NewThreadStartsEmpty)
{
    VLIBC_SET_ERR(VLIBC_ERR_FORK);
    uint32_t code = 1;
    const char *file = "x";
    int lineSeen = -1;
    // Capturing by reference is fine because join finishes before the values are read.
    std::thread([&] {
        code = VLIBCErrGet();
        file = VLIBCErrorGetFile();
        lineSeen = VLIBCErrorGetLine();
    }).join();
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(lineSeen, 0);
    EXPECT_EQ(VLIBCErrGet(), 0x9700u);
}

// Many threads fail at the same moment and each must read back its own
// failure, not a neighbour's.
TEST(ErrorRecord, ConcurrentFailuresStayPerThread)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    // Each round uses two barrier waits. The first lines up the writes. The second makes sure
    // every thread has written before any reads, so a shared record would be overwritten by a
    // neighbour before the check.
    std::barrier sync(kThreads);
    // Each thread counts into its own slot, so the counters need no locking.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            static const char *names[kThreads] = {"a.cpp", "b.cpp", "c.cpp", "d.cpp",
                                                  "e.cpp", "f.cpp", "g.cpp", "h.cpp"};
            for (int r = 0; r < kRounds; ++r) {
                sync.arrive_and_wait();
                // Codes are (t + 1) << 8, for example 0x0100 for thread 0 and 0x0800 for thread 7.
                // The + 1 keeps them all nonzero.
                VLIBCErrSet(static_cast<uint32_t>((t + 1) << 8), names[t], r);
                sync.arrive_and_wait();
                // The file is compared by pointer, so the record must hand back the very pointer
                // that was stored.
                if (VLIBCErrGet() != static_cast<uint32_t>((t + 1) << 8) || VLIBCErrorGetFile() != names[t] ||
                    VLIBCErrorGetLine() != r)
                    ++mismatches[t];
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

class ErrorLogSet : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, giving each test its own directory.
        char tmpl[] = "/tmp/errlogXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/log";
    }
    void TearDown() override
    {
        // The log file is removed first, because rmdir only removes an empty directory.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, path_;
};

TEST_F(ErrorLogSet, AppendsLinesAndCreatesFile)
{
    ASSERT_EQ(VLIBCErrorLogSet(path_.c_str(), "first"), 0);
    // An empty text still appends a line feed, which shows up as the blank line in the expected
    // content.
    ASSERT_EQ(VLIBCErrorLogSet(path_.c_str(), ""), 0);
    ASSERT_EQ(VLIBCErrorLogSet(path_.c_str(), "third"), 0);
    EXPECT_EQ(ReadFile(path_), "first\n\nthird\n");
}

TEST_F(ErrorLogSet, FailuresSetTheRecord)
{
    struct Case {
        const char *path;
        const char *text;
        uint32_t code;
    };
    // The parent directory is missing, so the open fails. The directory itself is also not
    // openable as a log file.
    const std::string inDir = dir_ + "/missing/log";
    const Case cases[] = {
        {nullptr, "x", VLIBC_ERR_BAD_PARAM},
        {path_.c_str(), nullptr, VLIBC_ERR_BAD_PARAM},
        {inDir.c_str(), "x", VLIBC_ERR_OPEN},
        {dir_.c_str(), "x", VLIBC_ERR_OPEN},
    };
    for (const auto &c : cases) {
        // The record is cleared so that the code checked afterwards can only come from this call.
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCErrorLogSet(c.path, c.text), -1);
        EXPECT_EQ(VLIBCErrGet(), c.code);
        // The record names the library's own source file, not this test file.
        EXPECT_STREQ(VLIBCErrorGetFile(), "error_log_set.cpp");
    }
}

TEST_F(ErrorLogSet, FullDeviceIsAWriteFailure)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "/dev/full not available";
    // The record is cleared so that the write failure checked below is known to come from this
    // call.
    VLIBCErrSet(0, nullptr, 0);
    // A short text stays in the stdio buffer, so the failure shows at flush.
    EXPECT_EQ(VLIBCErrorLogSet("/dev/full", "text"), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_WRITE);
}

} // namespace

#include "log_capture.h"
#include "vlibc/log.h"

namespace {
TEST(LogMacro, PrefixesBaseNameAndLineAndKeepsPriority)
{
    tarq::test::LogCapture cap;
    // errno is set before the call so that %m expands to its message text.
    errno = ENOENT;
    const int line = __LINE__ + 1;
    VLIBC_LOG_INFO("hello %d %m", 5);
    VLIBC_LOG_ERR("plain");
    const auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, LOG_INFO);
    // The prefix is the base name and line followed by a space, and %m has become the message for
    // ENOENT.
    EXPECT_EQ(lines[0].text, "error_state_test.cpp:" + std::to_string(line) + " hello 5 No such file or directory");
    EXPECT_EQ(lines[1].priority, LOG_ERR);
    EXPECT_EQ(lines[1].text, "error_state_test.cpp:" + std::to_string(line + 1) + " plain");
}
} // namespace
