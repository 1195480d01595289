// Journal and progress file on their real paths ("/var/log", "/tmp" are
// private tmpfs folders of this test process).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include "private_mounts.h"
#include "scratch.h"
#include "updater/report.h"

namespace fs = std::filesystem;

namespace {

using tarq::test::ReadFile;

class ReportFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        if (!tarq::test::EnterPrivateMountNamespace(&why) || !tarq::test::MakeScratch("/tmp", &why) ||
            !tarq::test::MakeScratch("/var/log", &why))
            skip_ = why;
    }
    void SetUp() override
    {
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
        fs::remove(updt::kProgressPath);
        fs::remove(updt::kJournalPath);
    }
    static inline std::string skip_;
};

TEST_F(ReportFiles, ProgressEntriesOverwriteInPlace)
{
    struct Step {
        char stage;
        int value;
        const char *fileStart; // what the file begins with afterwards
    };
    const Step steps[] = {
        {'A', 10, "A:10:      "},   {'P', 250, "P:100:      "}, {'C', 0, "C:0:      "},
        {'P', -21, "P:-21:      "}, {'R', 0, "R:0:      "},
    };
    for (const auto &s : steps) {
        ASSERT_EQ(writeProgress(s.stage, s.value), 0);
        const std::string content = ReadFile(updt::kProgressPath);
        EXPECT_EQ(content.substr(0, strlen(s.fileStart)), s.fileStart) << s.stage << s.value;
    }
    // Never truncated: the longest entry's length stays, with spaces behind
    // the last entry's second colon.
    EXPECT_EQ(ReadFile(updt::kProgressPath), "R:0:        ");
}

TEST_F(ReportFiles, ProgressGivesUpWhenTheReaderHoldsTheLock)
{
    ASSERT_EQ(writeProgress('P', 5), 0);
    // Another open file description holding the lock stands for the user
    // interface's reader.
    const int reader = open(updt::kProgressPath, O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(flock(reader, LOCK_EX), 0);
    EXPECT_EQ(writeProgress('P', 50), -2);
    EXPECT_EQ(ReadFile(updt::kProgressPath), "P:5:      ");
    close(reader);
    EXPECT_EQ(writeProgress('P', 50), 0);
    EXPECT_EQ(ReadFile(updt::kProgressPath), "P:50:      ");
}

TEST_F(ReportFiles, ProgressThatCannotBeCreatedIsDropped)
{
    // Root ignores modes; a read-only /tmp makes creation fail for anyone.
    ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(writeProgress('A', 1), -1);
    ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT, nullptr), 0);
    EXPECT_EQ(writeProgress('A', 1), 0);
}

TEST_F(ReportFiles, JournalLinesAreDatedAndAppended)
{
    writeJournal("first event");
    writeJournal(nullptr);
    writeJournal("second\tevent");
    const std::string journal = ReadFile(updt::kJournalPath);
    const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\t(.*)\n)");
    std::sregex_iterator it(journal.begin(), journal.end(), line), end;
    std::vector<std::string> messages;
    size_t covered = 0;
    for (; it != end; ++it) {
        messages.push_back((*it)[1]);
        covered += it->length();
    }
    EXPECT_EQ(covered, journal.size()) << journal;
    EXPECT_EQ(messages, (std::vector<std::string>{"first event", "second\tevent"}));
}

} // namespace
