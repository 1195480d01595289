// Enumeration of enclosures and expanders from a sysfs tree, the chain order
// along the cabling, and the firmware version test of an enclosure.
#include "enc_fixture.h"

namespace {

using namespace enc::test;

// Three cabled units, listed in another order than they are cabled:
//   host -> A (0:0:1:0, two expanders) -> B (0:0:0:0) -> D (0:0:3:0)
// and C (0:0:2:0) whose expander's input port is not cabled, plus E
// (0:0:4:0) with no expander at all.
constexpr uint64_t A = 0x5001000000000a00, B = 0x5001000000000b00, C = 0x5001000000000c00, D = 0x5001000000000d00,
                   E = 0x5001000000000e00;

// Folder names and expander names are chosen so that sorting by them gives a different order from
// the cabling.
Fixture Cabled()
{
    Fixture fx;
    AddEnclosure(fx, "0:0:0:0", B, "EU1210");
    AddEnclosure(fx, "0:0:1:0", A, "EU2410");
    AddEnclosure(fx, "0:0:2:0", C, "EU0401");
    AddEnclosure(fx, "0:0:3:0", D, "EU1610");
    // E gets no expander, which sets its noExpander mark.
    AddEnclosure(fx, "0:0:4:0", E, "EU0501");
    // This expander is added before expander-0:2 yet is expected after it, since names are
    // compared as versions.
    AddExpander(fx, {"expander-0:10", A + 2, A, "EU2410B", "0209", "sg12", kHost});
    AddExpander(fx, {"expander-0:2", A + 1, A, "EU2410A", "0208", "sg2", kHost});
    AddExpander(fx, {"expander-0:3", B + 1, B, "EU1210", "0209", "sg3", A + 1});
    // An upstream of 0 leaves out the upstream file, so C is not cabled.
    AddExpander(fx, {"expander-0:4", C + 1, C, "EU0401", "0001", "sg4", 0});
    // D's revision is written with an extra line feed, so its file ends in two.
    AddExpander(fx, {"expander-0:5", D + 1, D, "EU1610", "0209\n", "sg5", B + 1});
    return fx;
}

TEST_F(EncSandboxTest, EnclosuresWithTheirExpandersAndTheCablingOrder)
{
    // The last revision step asks for an expander folder that doesn't exist.
    auto run = RunProbe(Cabled(), {"enum", "chain", "rev:expander-0:2", "rev:expander-0:10", "rev:expander-0:99"});
    // List order: enclosure folder names; expanders in version order of
    // their names (0:2 before 0:10); type codes from the model table.
    EXPECT_EQ(run.Step("enum"), Hex(B) + "|TARQ    -EU1210|0|" + Hex(B + 1) + "/sg3/8/expander-0:3,;" + Hex(A) +
                                    "|TARQ    -EU2410|0|" + Hex(A + 1) + "/sg2/10/expander-0:2," + Hex(A + 2) +
                                    "/sg12/11/expander-0:10,;" + Hex(C) + "|TARQ    -EU0401|0|" + Hex(C + 1) +
                                    "/sg4/1/expander-0:4,;" + Hex(D) + "|TARQ    -EU1610|0|" + Hex(D + 1) +
                                    "/sg5/9/expander-0:5,;" + Hex(E) + "|TARQ    -EU0501|1|;")
        << run.result.LogDump();
    // The chain follows upstream addresses from the host: A, then B, whose expander hangs off A's,
    // then D; C and E are left out.
    EXPECT_EQ(run.Step("chain"), Hex(A) + "," + Hex(B) + "," + Hex(D));
    EXPECT_EQ(run.Step("rev:expander-0:2"), "0 208");
    EXPECT_EQ(run.Step("rev:expander-0:10"), "0 209");
    // A missing folder gives -1 and leaves the revision at 0.
    EXPECT_EQ(run.Step("rev:expander-0:99"), "-1 0");
}

TEST_F(EncSandboxTest, ChainWithoutCablingOrWithAnUnreadablePortHasNoHead)
{
    Fixture loose;
    AddEnclosure(loose, "0:0:0:0", C, "EU0401");
    AddExpander(loose, {"expander-0:4", C + 1, C, "EU0401", "0001", "sg4", 0});
    Fixture garbled = Cabled();
    // Only A's first expander gets an unparsable upstream address, yet the whole chain loses its
    // head.
    garbled.File("/sys/class/sas_expander/expander-0:2/upstream_sas_address", "cable?\n");
    Fixture empty;
    // /sys/class exists but holds no enclosure or expander classes.
    empty.Dir("/sys/class");
    struct Case {
        const char *name;
        Fixture fx;
        const char *chain;
    } cases[] = {{"not cabled", loose, "none"}, {"garbled port", garbled, "none"}, {"no sysfs classes", empty, "none"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto run = RunProbe(c.fx, {"chain"});
        EXPECT_EQ(run.Step("chain"), c.chain);
    }
}

TEST_F(EncSandboxTest, FirmwareUpToDateFollowsTheTargetOfEachExpanderType)
{
    auto run =
        RunProbe(Cabled(), {"uptodate:" + Hex(A), "uptodate:" + Hex(B), "uptodate:" + Hex(C), "uptodate:" + Hex(E),
                            "uptodate:" + Hex(0x77), "spec:10", "spec:1", "spec:0", "spec:24"});
    // A's flag is 0 because one of its two expanders is below target.
    EXPECT_EQ(run.Step("uptodate:" + Hex(A)), "0 0") << "0208 against target 209";
    EXPECT_EQ(run.Step("uptodate:" + Hex(B)), "0 1") << "0209 is 0x209";
    EXPECT_EQ(run.Step("uptodate:" + Hex(C)), "0 1") << "target 0 is never out of date";
    EXPECT_EQ(run.Step("uptodate:" + Hex(E)), "0 1") << "the no-expander mark";
    EXPECT_EQ(run.Step("uptodate:" + Hex(0x77)), "0 none");
    // Type 10 is EU2410A's type in the enum result; type 1 (C's type) has target 0.
    EXPECT_EQ(run.Step("spec:10"), "0 209");
    EXPECT_EQ(run.Step("spec:1"), "0 0");
    // Types 0 and 24 both give -1 and leave the target at 0.
    EXPECT_EQ(run.Step("spec:0"), "-1 0");
    EXPECT_EQ(run.Step("spec:24"), "-1 0");
}

TEST_F(EncSandboxTest, UnknownModelOrUnreadableRevisionFailsTheVersionTest)
{
    Fixture fx = Cabled();
    // An unknown product id gets type 0, whose spec lookup fails, as the log line shows.
    fx.File("/sys/class/sas_expander/expander-0:3/product_id", "XQ9999\n");
    // A revision that isn't hex makes the version read of D fail.
    fx.File("/sys/class/sas_expander/expander-0:5/product_rev", "zz\n");
    auto run = RunProbe(fx, {"uptodate:" + Hex(B), "uptodate:" + Hex(D)});
    EXPECT_EQ(run.Step("uptodate:" + Hex(B)), "-1 -1");
    EXPECT_TRUE(run.result.LogContains("Failed to get model spec: 0")) << run.result.LogDump();
    EXPECT_EQ(run.Step("uptodate:" + Hex(D)), "-1 -1");
    EXPECT_TRUE(run.result.LogContains("Failed to get firmware version from sysfs " + Hex(D + 1)));
}

TEST_F(EncSandboxTest, SerialNumberFromTheVpdTool)
{
    Fixture fx = Cabled();
    AddVpdTool(fx);
    // sg3 gets no serial number file, so the double prints the serial number line with nothing
    // after the colon.
    fx.File("/emu/sg2.sn", "P7N1111111111\n");
    auto run = RunProbe(fx, {"sn:sg2", "sn:sg3"});
    EXPECT_EQ(run.Step("sn:sg2"), "0 P7N1111111111");
    EXPECT_EQ(run.Step("sn:sg3"), "-1 ") << "no serial number line";
    EXPECT_TRUE(run.result.LogContains("Can't find the module sn. Command = /usr/tarq/sbin/sg_vpd --page sn /dev/sg3"))
        << run.result.LogDump();
}

TEST_F(EncSandboxTest, SerialNumberLineMustHaveExactlyTwoLeadingSpaces)
{
    struct Case {
        const char *line;
        const char *result;
    } cases[] = {
        {"  Unit serial number: ABC123", "0 ABC123"},
        {"   Unit serial number: ABC123", "-1 "},
        {" Unit serial number: ABC123", "-1 "},
        {"Unit serial number: ABC123", "-1 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Fixture fx;
        // A bare script that ignores its arguments and prints a heading and the case's line; only
        // a line with exactly two leading spaces is accepted.
        fx.File("/usr/tarq/sbin/sg_vpd", std::string("#!/bin/sh\necho 'VPD page'\necho '") + c.line + "'\n", 0755);
        auto run = RunProbe(fx, {"sn:sg9"});
        EXPECT_EQ(run.Step("sn:sg9"), c.result);
    }
}

} // namespace
