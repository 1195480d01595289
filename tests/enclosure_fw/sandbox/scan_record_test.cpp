// The need-update scan, the update record file and the need-update list,
// on a cabled sysfs fixture inside the appliance sandbox.
#include "enc_fixture.h"

namespace {

using namespace enc::test;

// host -> A (two expanders of target 209, both out of date) -> B -> D;
// B is up to date, D out of date. Small identifiers keep sections short.
constexpr uint64_t A = 0x5001000000000a00, B = 0x5001000000000b00, D = 0xd0;

// Builds the three-enclosure chain; a null max leaves sas_enclosure_max out of the configuration
// entirely, and the scan answers that with -1. Each expander's parent identifier links it into the
// cable order: A's two expanders hang off kHost, B's off A's first expander (A + 1) and D's off
// B's (B + 1), so A, B and D take positions 0, 1 and 2.
Fixture Chain(const char *max)
{
    Fixture fx;
    if (max)
        fx.Conf("sas_enclosure_max", max);
    // The record file that the record tests read back, /usr/tarq/etc/encFWUpdateRecord, sits in
    // this folder.
    fx.Dir("/usr/tarq/etc");
    AddEnclosure(fx, "0:0:0:0", A, "EU2410");
    AddEnclosure(fx, "0:0:1:0", B, "EU1210");
    AddEnclosure(fx, "0:0:2:0", D, "EU1610");
    AddExpander(fx, {"expander-0:0", A + 1, A, "EU2410A", "0208", "sg1", kHost});
    AddExpander(fx, {"expander-0:1", A + 2, A, "EU2410B", "0208", "sg2", kHost});
    AddExpander(fx, {"expander-0:2", B + 1, B, "EU1210", "0209", "sg3", A + 1});
    AddExpander(fx, {"expander-0:3", D + 1, D, "EU1610", "0101", "sg4", B + 1});
    return fx;
}

// Expected scan entries take the form "position/identifier/model/target/attempts;". The last field
// stays 0 until the record file holds the same target for that enclosure, as the record test
// shows.
const std::string kUnitA = "0/" + Hex(A) + "/EU2410/412/0;";
const std::string kUnitD = "2/" + Hex(D) + "/EU1610/209/0;";

TEST_F(EncSandboxTest, ScanStopsAfterTheHighestPosition)
{
    struct Case {
        const char *max;
        std::string result;
    } cases[] = {
        {nullptr, "-1 "},
        {"0", "-1 "},
        {"1", "0 " + kUnitA}, // head and one more (B, up to date)
        {"2", "0 " + kUnitA + kUnitD},
        {"64", "0 " + kUnitA + kUnitD},
    };
    // Worked cases: "1" covers positions 0 and 1, so A is listed and B, being up to date, is not;
    // "2" reaches D at position 2; "64" gives the same list as "2" because the chain ends at D.
    // Both null and "0" give -1 with no entries.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max ? c.max : "missing");
        // Each case builds a fresh fixture, so no record or list state passes from one case to the
        // next.
        auto run = RunProbe(Chain(c.max), {"max", "scan"});
        EXPECT_EQ(run.Step("scan"), c.result) << run.result.LogDump();
    }
}

TEST_F(EncSandboxTest, RecordCountsAttemptsPerTargetAndTotal)
{
    // Step(name, n) picks the nth run of a repeated step, counted from 0. Worked: setting A to 412
    // twice gives times 2 and total 2; setting it to 209 then restarts times at 1 while the total
    // goes on to 3.
    auto run =
        RunProbe(Chain("4"), {"record-get:" + Hex(A), "record-set:" + Hex(A) + ":412", "record-get:" + Hex(A), "scan",
                              "record-set:" + Hex(A) + ":412", "record-get:" + Hex(A), "record-set:" + Hex(A) + ":209",
                              "record-get:" + Hex(A), "scan", "record-set:" + Hex(D) + ":209",
                              "cat:"
                              "/usr/tarq/etc/encFWUpdateRecord"});
    EXPECT_EQ(run.Step("record-get:" + Hex(A), 0), "0 0 0 0") << "no record file";
    EXPECT_EQ(run.Step("record-get:" + Hex(A), 1), "1 1 1 412");
    // After one attempt at 412, the scan shows 1 in A's attempts field; D has no record yet and
    // still shows 0.
    EXPECT_EQ(run.Step("scan", 0), "0 0/" + Hex(A) + "/EU2410/412/1;" + kUnitD) << "same target recorded";
    EXPECT_EQ(run.Step("record-get:" + Hex(A), 2), "1 2 2 412");
    EXPECT_EQ(run.Step("record-get:" + Hex(A), 3), "1 1 3 209") << "target changed";
    // With 209 recorded, A's 412 target no longer matches the record, so its attempts field reads
    // 0 again.
    EXPECT_EQ(run.Step("scan", 1), "0 " + kUnitA + kUnitD) << "recorded target differs";
    // Section names are "%llx": no leading zeros for a small identifier;
    // pairs come in the string hash's slot order.
    EXPECT_EQ(run.Step("cat:"
                       "/usr/tarq/etc/encFWUpdateRecord"),
              "[" + Hex(A) +
                  "]|update_target_version=209|update_times=1|update_times_total=3|"
                  "[d0]|update_target_version=209|update_times=1|update_times_total=1|")
        << run.result.LogDump();
}

TEST_F(EncSandboxTest, DamagedRecordCountsAsAbsent)
{
    struct Case {
        const char *name;
        std::string section;
    } cases[] = {
        {"missing key", "update_times=4\nupdate_target_version=412\n"},
        {"out of range", "update_times=99999999999\nupdate_times_total=5\nupdate_target_version=412\n"},
        {"not a number", "update_times=four\nupdate_times_total=5\nupdate_target_version=412\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx = Chain("4");
        // Each case writes one damaged section for A before the probe runs.
        fx.File("/usr/tarq/etc/encFWUpdateRecord", "[" + Hex(A) + "]\n" + c.section);
        auto run = RunProbe(fx, {"record-get:" + Hex(A), "record-set:" + Hex(A) + ":412", "record-get:" + Hex(A)});
        // A damaged section reads as no record (first field 0), so the set that follows starts
        // both counters at 1 rather than adding to the stored 4 or 5.
        EXPECT_EQ(run.Step("record-get:" + Hex(A), 0), "0 -7 -7 77") << "output left unchanged";
        EXPECT_EQ(run.Step("record-get:" + Hex(A), 1), "1 1 1 412") << "counters restart";
    }
}

TEST_F(EncSandboxTest, NeedUpdateListReplacedWhole)
{
    Fixture fx = Chain("4");
    // This is a stale section that the scan would never produce; its absence afterwards shows the
    // file is written whole, not merged.
    fx.File("/run/tarqsas/encFWNeedUpdateList", "[feed]\nencID=7\nmodelName=old\nfwTarVer=1\nrecordState=0\n");
    auto run = RunProbe(fx, {"need-write", "need-list", "cat:/run/tarqsas/encFWNeedUpdateList"});
    EXPECT_EQ(run.Step("need-write"), "0") << run.result.LogDump();
    EXPECT_EQ(run.Step("need-list"), "0 " + kUnitA + kUnitD);
    const std::string text = run.Step("cat:/run/tarqsas/encFWNeedUpdateList");
    EXPECT_EQ(text.find("[feed]"), std::string::npos);
    EXPECT_NE(text.find("[d0]|"), std::string::npos) << text;
    auto names = run.result.ListDir("/run/tarqsas");
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, std::vector<std::string>{"encFWNeedUpdateList"}) << "no temporary file left";
}

TEST_F(EncSandboxTest, NeedUpdateListNeverWritesThroughAPlantedLink)
{
    Fixture fx = Chain("4");
    fx.Dir("/run/tarqsas");
    fx.File("/victim", "keep\n");
    // After plant:/victim, the write still returns 0, /victim keeps its one line (cat shows each
    // newline as "|"), and the list reads back in full.
    auto run = RunProbe(fx, {"plant:/victim", "need-write", "cat:/victim", "need-list"});
    ASSERT_EQ(run.Step("plant:/victim"), "0");
    EXPECT_EQ(run.Step("need-write"), "0") << run.result.LogDump();
    EXPECT_EQ(run.Step("cat:/victim"), "keep|");
    EXPECT_EQ(run.Step("need-list"), "0 " + kUnitA + kUnitD);
}

TEST_F(EncSandboxTest, NeedUpdateListKeptWhenTheScanFails)
{
    // Without sas_enclosure_max the scan fails, as in the first test, so need-write returns -1,
    // and the old list must survive byte for byte with no second file beside it.
    Fixture fx = Chain(nullptr);
    const std::string old = "[feed]\nencID=7\nmodelName=old\nfwTarVer=1\nrecordState=0\n";
    fx.File("/run/tarqsas/encFWNeedUpdateList", old);
    auto run = RunProbe(fx, {"need-write", "cat:/run/tarqsas/encFWNeedUpdateList"});
    EXPECT_EQ(run.Step("need-write"), "-1");
    EXPECT_TRUE(run.result.LogContains("Failed to get list of enclosure needed to be update"));
    EXPECT_EQ(run.Step("cat:/run/tarqsas/encFWNeedUpdateList"),
              "[feed]|encID=7|modelName=old|fwTarVer=1|recordState=0|");
    auto names = run.result.ListDir("/run/tarqsas");
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, std::vector<std::string>{"encFWNeedUpdateList"});
}

} // namespace
