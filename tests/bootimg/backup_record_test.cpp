// The backup's record is what the restore deletes by: anything that is not
// a whole, well-formed record must be refused, never read as far as it goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/boot_backup_record.h"

namespace {

using updt::BootBackupEntry;
using State = BootBackupEntry::State;

// Formats four entries into text, compares the text exactly, then parses it back and expects every
// name, state and size unchanged, in the same order.
TEST(BackupRecord, WrittenRecordReadsBack)
{
    // Covers all three states. Only a saved entry carries a size, and a saved size of 0 is still
    // written as "0", as the expected text shows.
    const std::vector<BootBackupEntry> in = {{"zImage", State::kSaved, 600000},
                                             {"vendor", State::kAbsent, 0},
                                             {"hda1.tgz", State::kUnsaved, 0},
                                             {"checksum.tarq", State::kSaved, 0}};
    const std::string text = updt::BootBackupRecordFormat(in);
    EXPECT_EQ(text, "zImage saved 600000\nvendor absent\nhda1.tgz unsaved\nchecksum.tarq saved 0\nend\n");
    std::vector<BootBackupEntry> out;
    ASSERT_TRUE(updt::BootBackupRecordParse(text, &out));
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(out[i].name, in[i].name);
        EXPECT_EQ(out[i].state, in[i].state);
        EXPECT_EQ(out[i].size, in[i].size);
    }
    // A record with no entries is just the end line. `out` still holds the four parsed entries
    // here, so an empty result shows that the parse replaces the vector's contents instead of
    // appending to it.
    ASSERT_TRUE(updt::BootBackupRecordParse("end\n", &out));
    EXPECT_TRUE(out.empty());
}

// Each damaged text must make the parse return false, including a text that is well formed up to
// the point where it breaks.
TEST(BackupRecord, DamagedRecordsAreRefused)
{
    const struct {
        const char *what, *text;
    } cases[] = {
        {"empty", ""},
        {"cut before its end line", "zImage saved 10\nvendor absent\n"},
        {"end line without line feed", "vendor absent\nend"},
        {"cut inside a line", "zImage saved 10\nvend"},
        {"text after the end line", "vendor absent\nend\nzImage absent\n"},
        {"unknown state", "vendor gone\nend\n"},
        {"saved without size", "zImage saved\nend\n"},
        {"negative size", "zImage saved -1\nend\n"},
        {"signed size", "zImage saved +1\nend\n"},
        {"size with trailing text", "zImage saved 10k\nend\n"},
        {"size out of range", "zImage saved 99999999999999999999\nend\n"},
        {"absent with a size", "vendor absent 0\nend\n"},
        {"double blank", "vendor  absent\nend\n"},
        {"empty name", " absent\nend\n"},
        {"name twice", "vendor absent\nvendor saved 3\nend\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Pre-filled so the test can see that a refused parse also empties the output rather than
        // leaving earlier entries behind.
        std::vector<BootBackupEntry> out = {{"left over", State::kAbsent, 0}};
        EXPECT_FALSE(updt::BootBackupRecordParse(c.text, &out));
        EXPECT_TRUE(out.empty());
    }
}

} // namespace
