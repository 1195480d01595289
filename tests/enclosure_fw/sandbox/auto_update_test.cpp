// The automatic update of all units, end to end in the appliance sandbox:
// sysfs fixture, sg_vpd double, a patch firmware folder, and expanders
// emulated behind the wrapped ioctl that keep every command they receive.
#include "enc_fixture.h"

#include <algorithm>

namespace {

using namespace enc::test;

// Enclosure identifiers of the three units; each expander address is its enclosure's identifier
// plus one or two, so A's two expanders sit at A + 1 and A + 2.
constexpr uint64_t A = 0x5001000000000a00, B = 0x5001000000000b00, J = 0x5001000000000c00;
// One folder per product below /fw, each holding the firmware image and the configuration image
// unit.bin.
const char *const kProducts[] = {"EU2410A", "EU2410B", "EU1210", "EJ0402"};

// The product name is followed by 300 filler bytes, so the length depends on the product:
// "EU2410A" gives 12 + 7 + 300 = 319 bytes.
std::string Firmware(const std::string &product) { return "FW image of " + product + std::string(300, '\x5a'); }

// The fill byte comes from the product name's length, so products of different length get
// different images: "EU1210" (6 chars) fills with 0x26, "EU2410A" with 0x27.
std::string Config(const std::string &product) { return GenericConfig(static_cast<char>(0x20 + product.size())); }

// host -> A (EU2410A sg1 + EU2410B sg2) -> B (EU1210 sg3) -> J (EJ0402 sg4, type 14).
Fixture Units(const char *rev = "0208")
{
    Fixture fx;
    fx.Conf("sas_enclosure_max", "8");
    AddVpdTool(fx);
    AddEnclosure(fx, "0:0:0:0", A, "EU2410");
    AddEnclosure(fx, "0:0:1:0", B, "EU1210");
    AddEnclosure(fx, "0:0:2:0", J, "EJ0402");
    AddExpander(fx, {"expander-0:0", A + 1, A, "EU2410A", rev, "sg1", kHost});
    AddExpander(fx, {"expander-0:1", A + 2, A, "EU2410B", rev, "sg2", kHost});
    AddExpander(fx, {"expander-0:2", B + 1, B, "EU1210", rev, "sg3", A + 1});
    // J's expander hangs off B's expander, so the chain is three units long; sg4 gets no serial
    // number file below, and the test checks that the VPD tool never runs for it.
    AddExpander(fx, {"expander-0:3", J + 1, J, "EJ0402", rev, "sg4", B + 1});
    fx.File("/emu/sg1.sn", "SNA0000000001\n")
        .File("/emu/sg2.sn", "SNA0000000002\n")
        .File("/emu/sg3.sn", "SNB0000000003\n");
    // Every product gets both images; the failed-unit test removes one afterwards.
    for (const char *p : kProducts) {
        fx.File(std::string("/fw/") + p + "/sas3xfw.fw", Firmware(p));
        fx.File(std::string("/fw/") + p + "/unit.bin", Config(p));
    }
    return fx;
}

// Builds the hex text the emulated expander logs for each command, with the buffer id in the third
// byte and the length in six hex digits, e.g. Cdb(0, 319) gives "3b0e0000000000013f00".
std::string Cdb(int bufferId, size_t length)
{
    char hex[32];
    snprintf(hex, sizeof hex, "3b0e%02x000000%06zx00", bufferId, length);
    return hex;
}

// Firmware first, then the configuration: exactly these two commands.
void ExpectSent(const ProbeRun &run, const std::string &sg, const std::string &fw, const std::string &config)
{
    SCOPED_TRACE(sg);
    // Each log line holds the command, the byte count received and the answer; ReadFile yields no
    // value when the expander got nothing.
    auto log = run.result.ReadFile("/emu/" + sg + ".log");
    ASSERT_TRUE(log.has_value()) << "nothing sent\n" << run.result.LogDump();
    EXPECT_EQ(*log, Cdb(0, fw.size()) + " " + std::to_string(fw.size()) + " good\n" + Cdb(1, config.size()) + " " +
                        std::to_string(config.size()) + " good\n");
    // Payloads are kept per command in arrival order, .1 for the first and .2 for the second, so
    // these checks also fix the order.
    EXPECT_TRUE(run.result.ReadFile("/emu/" + sg + ".1.data") == fw);
    EXPECT_TRUE(run.result.ReadFile("/emu/" + sg + ".2.data") == config);
}

TEST_F(EncSandboxTest, EveryExpanderGetsFirmwareThenItsPersonalisedConfiguration)
{
    // Steps run in order in one probe process, so fail-exist and the record read see the state the
    // update left behind.
    auto run = RunProbe(Units(), {"auto:/fw", "fail-exist", "cat:/usr/tarq/etc/encFWUpdateRecord"});
    ASSERT_EQ(run.Step("auto:/fw"), "0") << run.result.LogDump();
    // The expected configuration has the expander's own SAS address and serial number written in,
    // with both checksum bytes adjusted by Personalised.
    ExpectSent(run, "sg1", Firmware("EU2410A"), Personalised(Config("EU2410A"), A + 1, "SNA0000000001"));
    ExpectSent(run, "sg2", Firmware("EU2410B"), Personalised(Config("EU2410B"), A + 2, "SNA0000000002"));
    ExpectSent(run, "sg3", Firmware("EU1210"), Personalised(Config("EU1210"), B + 1, "SNB0000000003"));
    // Type 14: the generic image as shipped, and no serial number read.
    ExpectSent(run, "sg4", Firmware("EJ0402"), Config("EJ0402"));
    // The VPD tool double writes vpdcount on every run, so a missing file proves it was never
    // started for sg4.
    EXPECT_FALSE(run.result.ReadFile("/emu/sg4.vpdcount").has_value());
    EXPECT_TRUE(run.result.LogContains("TARQ    -EJ0402 no need to modify binary"));
    EXPECT_EQ(run.Step("fail-exist"), "0");
    // There is one record section per enclosure, not per expander: A's two expanders share one
    // section, and each section counts one update.
    EXPECT_EQ(run.Step("cat:/usr/tarq/etc/encFWUpdateRecord"),
              "[" + Hex(A) +
                  "]|update_target_version=412|update_times=1|update_times_total=1|"
                  "[" +
                  Hex(B) +
                  "]|update_target_version=209|update_times=1|update_times_total=1|"
                  "[" +
                  Hex(J) + "]|update_target_version=209|update_times=1|update_times_total=1|");
    // The folder exists, so personalised copies were written there, and it must be empty after the
    // run.
    auto left = run.result.ListDir("/run/tarqsas");
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->empty()) << "personalised copies removed";
}

TEST_F(EncSandboxTest, NothingOutOfDateTouchesNothing)
{
    // Every expander is at 0209 and none is out of date, so the update sends nothing and writes no
    // record.
    auto run = RunProbe(Units("0209"), {"auto:/fw", "fail-exist"});
    EXPECT_EQ(run.Step("auto:/fw"), "0");
    EXPECT_EQ(run.Step("fail-exist"), "0");
    EXPECT_FALSE(run.result.ReadFile("/usr/tarq/etc/encFWUpdateRecord").has_value());
    // No personalisation folder is created at all when nothing is updated.
    EXPECT_FALSE(run.result.ListDir("/run/tarqsas").has_value());
    for (const char *sg : {"sg1", "sg2", "sg3", "sg4"})
        EXPECT_FALSE(run.result.ReadFile(std::string("/emu/") + sg + ".log").has_value()) << sg;
}

TEST_F(EncSandboxTest, FailedUnitIsListedOnceAcrossRunsAndTheNextUnitIsStillUpdated)
{
    // Dropping EU2410A's configuration image makes unit A fail before anything is sent to it.
    Fixture fx = Units();
    for (auto it = fx.files.begin(); it != fx.files.end(); ++it)
        if (it->location == "/fw/EU2410A/unit.bin") {
            // The loop breaks right after erase, because the iterator is no longer valid.
            fx.files.erase(it);
            break;
        }
    // A section left for A by an earlier system, and one for a unit long gone.
    fx.File("/var/encFWUpdateFailList", "[" + Hex(A) +
                                            "]\nencID=9\nmodelName=old\nfwTarVer=1\nrecordState=0\n"
                                            "[beef]\nencID=7\nmodelName=gone\nfwTarVer=1\nrecordState=0\n");
    // Two update runs happen in one process; Step's second argument picks the nth result of a
    // repeated step.
    auto run = RunProbe(
        fx, {"auto:/fw", "auto:/fw", "fail-list", "failed-list", "record-get:" + Hex(A), "record-get:" + Hex(B)});
    EXPECT_EQ(run.Step("auto:/fw", 0), "0");
    EXPECT_EQ(run.Step("auto:/fw", 1), "0");
    EXPECT_TRUE(run.result.LogContains("Configuration binary of EU2410A doesn't exist")) << run.result.LogDump();
    // A appears once with fresh values (encID 0, target 412, state 2), even though it failed twice
    // and had an old section; beef keeps its old fields.
    EXPECT_EQ(run.Step("fail-list"), "0 0/" + Hex(A) + "/EU2410/412/2;7/beef/gone/1/0;");
    // failed-list returns only A here, the entry whose recordState is 2, and leaves beef out.
    EXPECT_EQ(run.Step("failed-list"), "0 0/" + Hex(A) + "/EU2410/412/2;");
    EXPECT_EQ(run.Step("record-get:" + Hex(A)), "1 2 2 412") << "each failed attempt is counted";
    // B is counted on each run too, since it was updated in both.
    EXPECT_EQ(run.Step("record-get:" + Hex(B)), "1 2 2 209");
    EXPECT_FALSE(run.result.ReadFile("/emu/sg1.log").has_value());
    EXPECT_FALSE(run.result.ReadFile("/emu/sg2.log").has_value()) << "the unit stops at its first expander";
    auto sg3 = run.result.ReadFile("/emu/sg3.log");
    ASSERT_TRUE(sg3.has_value());
    // Two commands per run (firmware and configuration) over two runs give four log lines.
    EXPECT_EQ(std::count(sg3->begin(), sg3->end(), '\n'), 4) << "B updated in both runs";
}

TEST_F(EncSandboxTest, SerialNumberIsReadUpToTenTimes)
{
    // fails is the number of runs the VPD double fails before answering; failList is the expected
    // fail list, used only when sent is true.
    struct Case {
        const char *fails;
        const char *failList;
        bool sent;
    } cases[] = {{"9", "0 ", true}, {"10", nullptr, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("failures ") + c.fails);
        Fixture fx = Units();
        // With 9 failures the tenth read succeeds; with 10 every read fails and no eleventh read
        // is made, so both cases end with vpdcount 10.
        fx.File("/emu/sg1.vpdfail", std::string(c.fails) + "\n");
        auto run = RunProbe(fx, {"auto:/fw", "fail-list"});
        EXPECT_EQ(run.Step("auto:/fw"), "0");
        EXPECT_EQ(run.result.ReadFile("/emu/sg1.vpdcount"), std::optional<std::string>("10\n"));
        if (c.sent) {
            ExpectSent(run, "sg1", Firmware("EU2410A"), Personalised(Config("EU2410A"), A + 1, "SNA0000000001"));
            EXPECT_EQ(run.Step("fail-list"), c.failList);
        } else {
            EXPECT_FALSE(run.result.ReadFile("/emu/sg1.log").has_value());
            EXPECT_TRUE(run.result.LogContains("Failed to get module SN of " + Hex(A + 1))) << run.result.LogDump();
            // A serial number that can't be read fails unit A, and it is recorded the same way as
            // a missing configuration.
            EXPECT_EQ(run.Step("fail-list"), "0 0/" + Hex(A) + "/EU2410/412/2;");
        }
    }
}

TEST_F(EncSandboxTest, EverySenseCategoryFailsItsUnitOnly)
{
    // A chain of one-expander units; each device answers its second command
    // (the configuration) with one category; the last one refuses already
    // the firmware, so its configuration is never sent.
    const std::vector<std::pair<std::string, std::string>> answers = {
        {"good\nnot-ready\n", "Write buffer failed, device not ready, device:/dev/sg1["},
        {"good\nillegal-request\n", "bad field in Write buffer cdb, device:/dev/sg2["},
        {"good\nunit-attention\n", "Write buffer not done, unit attention, device:/dev/sg3["},
        {"good\ninvalid-opcode\n", "Write buffer command not supported, device:/dev/sg4["},
        {"good\naborted-command\n", "Write buffer, aborted command, device:/dev/sg5["},
        {"good\nmedium-error\n", "Write buffer failed res=3, device:/dev/sg6["},
        {"not-ready\n", "Failed to update fw of "},
        {"good\n", ""},
    };
    // A bare fixture with only the EU1210 images and one EU1210 unit per answer.
    Fixture fx;
    // 16 leaves room above the eight enclosures added below.
    fx.Conf("sas_enclosure_max", "16");
    AddVpdTool(fx);
    fx.File("/fw/EU1210/sas3xfw.fw", Firmware("EU1210")).File("/fw/EU1210/unit.bin", Config("EU1210"));
    uint64_t upstream = kHost;
    std::string expectedFails = "0 ";
    for (size_t i = 0; i < answers.size(); ++i) {
        // Identifiers step by 0x100; e.g. i = 2 gives ...1200, with its expander at ...1201 on
        // sg3.
        const uint64_t id = 0x5001000000001000ULL + 0x100 * i;
        const std::string sg = "sg" + std::to_string(i + 1);
        AddEnclosure(fx, "0:0:" + std::to_string(i) + ":0", id, "EU1210");
        // Each expander's upstream is the previous unit's expander, so the units form one chain
        // from the host in index order.
        AddExpander(fx, {"expander-0:" + std::to_string(i), id + 1, id, "EU1210", "0208", sg, upstream});
        fx.File("/emu/" + sg + ".sn", "SNC000000000" + std::to_string(i) + "\n");
        // The answer file gives the reply to each command in turn.
        fx.File("/emu/" + sg + ".answer", answers[i].first);
        upstream = id + 1;
        // In the fail list, encID is the unit's index, and every failing unit has target 209 and
        // state 2.
        if (!answers[i].second.empty())
            expectedFails += std::to_string(i) + "/" + Hex(id) + "/EU1210/209/2;";
    }
    auto run = RunProbe(fx, {"auto:/fw", "fail-list"});
    EXPECT_EQ(run.Step("auto:/fw"), "0");
    EXPECT_EQ(run.Step("fail-list"), expectedFails) << run.result.LogDump();
    for (size_t i = 0; i < answers.size(); ++i) {
        const std::string sg = "sg" + std::to_string(i + 1);
        SCOPED_TRACE(sg);
        if (!answers[i].second.empty()) {
            // Each category leaves its own log message naming the device.
            EXPECT_TRUE(run.result.LogContains(answers[i].second));
        }
        auto log = run.result.ReadFile("/emu/" + sg + ".log");
        ASSERT_TRUE(log.has_value());
        const size_t commands = std::count(log->begin(), log->end(), '\n');
        // Index 6 refused the firmware, so its log has one line; every other unit, the all-good
        // last one included, got two.
        EXPECT_EQ(commands, answers[i].first == "not-ready\n" ? 1u : 2u)
            << "no retry, no configuration after a failed firmware";
    }
}

} // namespace
