// The disk compatibility database: what an intact file says, and that any
// damage makes the whole file count for nothing instead of half of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk_compat_internal.h"
#include "storage/disk_compat.h"
#include "vlibc/error.h"

namespace {

using tarq::storage::DiskCompatRow;
using tarq::storage::DiskCompatRowsMatch;
using tarq::storage::ParseDiskCompatDb;

// A version header, then a comment line and a blank line that produce no row, then tab-separated
// rows of model, firmware, first build and last build, then an END line whose number equals the
// row count (3 here).
const std::string kIntact = "TARQ-DISK-COMPAT 1\n"
                            "# drives qualified for the 7.x line\n"
                            "\n"
                            "TQ-HD5300-4T\tS6C1\t42000\t42999\n"
                            "TQ-HD5300-4T\t*\t50000\t*\n"
                            "TQ SSD 960\tB1\t1\t1\n"
                            "END 3\n";

TEST(DiskCompatDb, IntactFileAnswersByModelFirmwareAndBuildRange)
{
    std::vector<DiskCompatRow> rows;
    std::string why;
    ASSERT_TRUE(ParseDiskCompatDb(kIntact, &rows, &why)) << why;
    ASSERT_EQ(rows.size(), 3u);
    struct Case {
        const char *model, *firmware;
        long build;
        bool match;
    };
    // The first row covers builds 42000 to 42999 inclusive, and the second row has "*" firmware
    // with no upper build bound from 50000 on. Build 43000 falls between the two rows, so it
    // matches neither.
    const Case cases[] = {
        {"TQ-HD5300-4T", "S6C1", 42000, true},  // first build included
        {"TQ-HD5300-4T", "S6C1", 42999, true},  // last build included
        {"TQ-HD5300-4T", "S6C1", 43000, false}, // past the range, no wildcard row yet
        {"TQ-HD5300-4T", "S6C0", 42500, false}, // other firmware
        {"TQ-HD5300-4T", "ANY", 50000, true},   // "*" firmware, open upper bound
        {"TQ-HD5300-4T", "ANY", 999999999, true},
        {"tq-hd5300-4t", "S6C1", 42500, false}, // model compared exactly
        {"TQ SSD 960", "B1", 1, true},          // blanks inside a model
        {"TQ SSD 960", "", 1, false},           // no revision only matches "*"
    };
    // Each case names itself on failure, since the loop alone would not show which one broke.
    for (const auto &c : cases)
        EXPECT_EQ(DiskCompatRowsMatch(rows, c.model, c.firmware, c.build), c.match)
            << c.model << " " << c.firmware << " " << c.build;
}

TEST(DiskCompatDb, AnyDamageRejectsTheWholeFile)
{
    // Every damaged file is built from this valid row and header, so the only difference from an
    // accepted file is the defect named in its case.
    const std::string row = "TQ-HD5300-4T\tS6C1\t42000\t42999\n";
    const std::string head = "TARQ-DISK-COMPAT 1\n";
    // The "zero byte" case passes an explicit length so the string keeps its embedded zero byte,
    // which the pointer-only constructor would stop at. "line too long" has 1024 model bytes, one
    // more than the longest line accepted in the next test.
    const struct Case {
        const char *name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"other header", "TARQ-DISK-COMPAT 2\n" + row + "END 1\n"},
        {"cut before END", head + row},
        {"cut inside the last line", head + row + "END 1"},
        {"cut inside a row", head + "TQ-HD5300-4T\tS6C1\t420"},
        {"END count too high", head + row + "END 2\n"},
        {"END count not a number", head + row + "END one\n"},
        {"three fields", head + "TQ-HD5300-4T\tS6C1\t42000\nEND 1\n"},
        {"five fields", head + "TQ-HD5300-4T\tS6C1\t42000\t42999\tx\nEND 1\n"},
        {"empty model", head + "\tS6C1\t42000\t42999\nEND 1\n"},
        {"build not a number", head + "TQ-HD5300-4T\tS6C1\t42k\t42999\nEND 1\n"},
        {"negative build", head + "TQ-HD5300-4T\tS6C1\t-1\t42999\nEND 1\n"},
        {"ten-digit build", head + "TQ-HD5300-4T\tS6C1\t1\t1234567890\nEND 1\n"},
        {"first above last", head + "TQ-HD5300-4T\tS6C1\t43000\t42999\nEND 1\n"},
        {"zero byte", head + std::string("TQ-HD5300-4T\0\tS6C1\t1\t2\n", 24) + "END 1\n"},
        {"line too long", head + std::string(1024, 'M') + "\tS6C1\t1\t2\nEND 1\n"},
        {"row after END", head + row + "END 1\n" + row},
        {"second END", head + row + "END 1\nEND 1\n"},
        {"random bytes", "\x7f"
                         "ELF\x02\x01\x01\n"},
    };
    for (const auto &c : cases) {
        // The output starts with a stale row, so an empty result proves that rejection clears what
        // was there before instead of just adding nothing.
        std::vector<DiskCompatRow> rows = {{"stale", "*", 0, -1}};
        std::string why;
        EXPECT_FALSE(ParseDiskCompatDb(c.text, &rows, &why)) << c.name;
        EXPECT_TRUE(rows.empty()) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

TEST(DiskCompatDb, LongestAcceptedLineAndEmptyDatabase)
{
    std::vector<DiskCompatRow> rows;
    std::string why;
    // The model is 1023 - 6 = 1017 bytes, so the row line without its newline is exactly 1023
    // bytes long.
    const std::string model(1023 - std::string("\t*\t1\t*").size(), 'M');
    EXPECT_TRUE(ParseDiskCompatDb("TARQ-DISK-COMPAT 1\n" + model + "\t*\t1\t*\nEND 1\n", &rows, &why)) << why;
    // "*" firmware and an open last build accept any firmware, here "X", at any build from 1 on,
    // here 7.
    EXPECT_TRUE(DiskCompatRowsMatch(rows, model, "X", 7));
    // A database may list nothing: intact, and it matches no drive.
    EXPECT_TRUE(ParseDiskCompatDb("TARQ-DISK-COMPAT 1\nEND 0\n", &rows, &why)) << why;
    EXPECT_TRUE(rows.empty());
}

TEST(DiskCompatQuery, DeviceNamesThatWouldLeaveSysBlockAreRefused)
{
    // Refused before any path is built, so "../" cannot reach another
    // folder's "device/model".
    for (const char *name : {"", ".", "..", "../../etc", "sda/../../x"}) {
        // The error is reset to a non-parameter value before each call, so the check below proves
        // this call set it.
        VLIBCErrSet(0, "none", 0);
        EXPECT_EQ(TARQDiskCompatibilityCheck(name, 42000), -1) << name;
        EXPECT_EQ(VLIBCErrGet(), static_cast<uint32_t>(VLIBC_ERR_BAD_PARAM)) << name;
    }
    // The null pointer gets its own call because the loop only takes string names.
    EXPECT_EQ(TARQDiskCompatibilityCheck(nullptr, 42000), -1);
    EXPECT_EQ(TARQDiskOwnBrandEnum(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), static_cast<uint32_t>(VLIBC_ERR_BAD_PARAM));
}

} // namespace
