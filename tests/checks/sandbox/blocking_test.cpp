// The blocking half of the compatibility check in the appliance: each check
// with the tools, markers and files it reads, and the report byte for byte.
#include <gtest/gtest.h>

#include "precheck_fixture.h"

namespace {

using namespace precheck::test;

// Leading note for most cases here, so a run that finds nothing ends in Advisory("Read first.",
// "").
const Keys kNote = {{"must_read_description_short", "Read first."}};

// Returns a copy of `keys` with `more` appended, by default the leading note; the given keys come
// first and duplicates are kept.
Keys With(Keys keys, const Keys &more = kNote)
{
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
}

TEST(PrecheckEntry, PassiveNodeLeavesEverythingAlone)
{
    SANDBOX_OR_SKIP();
    Fixture fx = Appliance("7000", "6", "0"); // would block if checked
    Texts(fx, {{"not_enough_version", "Install %s first."}});
    // The .ha.running marker without ha_role_active (compare ActiveNode) marks a passive node. The
    // check then returns "0", leaves the earlier report exactly as it was, and creates no
    // disaster-recovery marker.
    fx.File("/tmp/.ha.running", "");
    fx.File(kReport, "can_continue=no\nreason=from an earlier run\n");
    auto c = RunCheck(fx);
    ASSERT_BUILT(c.run);
    EXPECT_EQ(c.Result(), "0");
    EXPECT_EQ(c.Report(), "can_continue=no\nreason=from an earlier run\n");
    EXPECT_EQ(c.run.result.ReadFile("/tmp/.systemdr.not.running"), std::nullopt);
}

TEST(PrecheckEntry, MissingTextsFileRemovesTheOldReportAndFails)
{
    SANDBOX_OR_SKIP();
    Fixture fx = Appliance();
    fx.File(kReport, "can_continue=yes\nreason=\n");
    // Without a texts file, the stale "can_continue=yes" report is removed instead of being left
    // in place. The result is "62", and the log names the texts path it could not read.
    auto c = RunCheck(fx);
    ASSERT_BUILT(c.run);
    EXPECT_EQ(c.Result(), "62");
    EXPECT_EQ(c.Report(), std::nullopt);
    EXPECT_TRUE(c.Logged("Failed to get strings! /patch/texts/enu/strings[0x")) << c.Log();
}

TEST(PrecheckEntry, PlantedLinkAtTheReportIsNeverWrittenThrough)
{
    SANDBOX_OR_SKIP();
    Fixture fx = Appliance();
    Texts(fx, kNote);
    fx.File("/etc/victim", "root only\n", 0600);
    // The report path is a symbolic link to a root-only file. That file must keep its content, and
    // reading the report path back gives the normal report, so the link was replaced and not
    // followed.
    fx.Symlink(kReport, "/etc/victim");
    auto c = RunCheck(fx);
    ASSERT_BUILT(c.run);
    EXPECT_EQ(c.Result(), "0");
    EXPECT_EQ(c.run.result.ReadFile("/etc/victim"), "root only\n");
    EXPECT_EQ(c.Report(), Advisory("Read first.", ""));
}

TEST(PrecheckReleaseLine, TooOldSystemsNameTheReleaseToInstallFirst)
{
    SANDBOX_OR_SKIP();
    // The release to install depends on major.minor and build. 6.0 build 7000, 5.2 build 5565 and
    // 6.2 build 7320 all name "NVX 6.0-7321", 5.2 build 5500 names "NVX 5.2-5565", 4.2 names "NVX
    // 4.3", and 2.0 names "NVX 2.1".
    const struct Case {
        const char *major, *minor, *build, *release;
    } cases[] = {
        {"6", "0", "7000", "NVX 6.0-7321"}, {"5", "2", "5500", "NVX 5.2-5565"}, {"5", "2", "5565", "NVX 6.0-7321"},
        {"4", "2", "3000", "NVX 4.3"},      {"2", "0", "1000", "NVX 2.1"},      {"6", "2", "7320", "NVX 6.0-7321"},
    };
    for (const auto &k : cases) {
        Fixture fx = Appliance(k.build, k.major, k.minor);
        Texts(fx, {{"not_enough_version", "Please install %s first."}});
        auto c = RunCheck(fx);
        ASSERT_BUILT(c.run);
        EXPECT_EQ(c.Result(), "62") << k.build;
        EXPECT_EQ(c.Report(), Blocking(std::string("Please install ") + k.release + " first.")) << k.build;
        EXPECT_TRUE(c.Logged("Version not enough")) << c.Log();
    }
}

TEST(PrecheckReleaseLine, TemplateConversionsOtherThanPercentSStayAsText)
{
    SANDBOX_OR_SKIP();
    Fixture fx = Appliance("7000", "6", "0");
    // Only one value is supplied: the first %s takes the release, the second has none and stays,
    // %% becomes %, and %n, %d and %x stay as text.
    Texts(fx, {{"not_enough_version", "%n%d %s %s %x 100%%"}});
    auto c = RunCheck(fx);
    ASSERT_BUILT(c.run);
    EXPECT_EQ(c.Result(), "62");
    EXPECT_EQ(c.Report(), Blocking("%n%d NVX 6.0-7321 %s %x 100%"));
}

TEST(PrecheckReleaseLine, MissingTextLetsTheChecksGoOn)
{
    SANDBOX_OR_SKIP();
    Fixture fx = Appliance("7000", "6", "0");
    Texts(fx, kNote);
    auto c = RunCheck(fx);
    ASSERT_BUILT(c.run);
    // The empty finding was written, then the advisory half took the report over.
    EXPECT_EQ(c.Result(), "0");
    EXPECT_EQ(c.Report(), "can_continue=yes\nreason=\nleading_note=Read first.\n");
    // The missing not_enough_version key is logged with the same prefix as other missing texts,
    // and the run goes on.
    EXPECT_TRUE(c.Logged("Failed to find key [0x2000 ")) << c.Log();
}

TEST(PrecheckLunVolume, FreeSpaceBoundIsInclusive)
{
    SANDBOX_OR_SKIP();
    // Fills /volume1 until exactly `target` bytes are free for users, then
    // runs the check. Space comes in blocks, so "just above" is one block.
    const std::string fill = "fill() {\n"
                             "  i=0\n"
                             "  while :; do\n"
                             "    f=$(( $(stat -f -c %a /volume1) * $(stat -f -c %S /volume1) ))\n"
                             "    [ $f -le $1 ] && break\n"
                             "    d=$((f - $1)); [ $d -gt 2097152 ] && d=$((d - 1048576))\n"
                             "    fallocate -l $d /volume1/fill$i || exit 1\n"
                             "    i=$((i + 1))\n"
                             "  done\n"
                             "  echo \"free $f\"\n"
                             "}\n";
    for (const bool above : {false, true}) {
        Fixture fx = Appliance();
        fx.Volume("/volume1", 160);
        fx.File("/volume1/@iSCSI/LUN/iscsi_lun.conf", "[lun-1]\nname=\"lun\"\n");
        Texts(fx, With({{"full_volume_desc", "Volume full"}}));
        // The target is exactly 104857600 bytes (100 MiB) free, or that plus one block. The first
        // run must block and the second must pass, so exactly 100 MiB free still counts as full.
        auto c =
            RunCheck(fx, fill + "bs=$(stat -f -c %S /volume1)\nfill $((104857600 + " + (above ? "bs" : "0") + "))");
        ASSERT_BUILT(c.run);
        const std::string free = c.run.Step("free");
        if (!above) {
            ASSERT_EQ(free, "104857600") << c.run.result.Stderr();
            EXPECT_EQ(c.Result(), "62");
            EXPECT_EQ(c.Report(), Blocking("Volume full<br>[/volume1]"));
            EXPECT_TRUE(c.Logged("Out of free space for iSCSI LUN updater. root path: /volume1")) << c.Log();
        } else {
            // Block rounding may land above the target plus one block, so this case only needs
            // free space strictly above 100 MiB.
            ASSERT_GT(std::stoll(free), 104857600LL) << c.run.result.Stderr();
            EXPECT_EQ(c.Result(), "0") << free << c.Log();
            EXPECT_EQ(c.Report(), Advisory("Read first.", ""));
        }
    }
}

TEST(PrecheckLunVolume, OnlyConfigurationsWithSectionsCount)
{
    SANDBOX_OR_SKIP();
    // A configuration under @iSCSITrg counts like one under @iSCSI/LUN, but a file with no
    // [section] line does not. On a 64 MiB volume only the first case blocks.
    const struct Case {
        const char *name, *location, *content;
        bool blocks;
    } cases[] = {
        {"target configuration", "/volume1/@iSCSITrg/iscsi_lun.conf", "[lun-1]\n", true},
        {"no section", "/volume1/@iSCSI/LUN/iscsi_lun.conf", "name=lun\n", false},
    };
    for (const auto &k : cases) {
        Fixture fx = Appliance();
        fx.Volume("/volume1", 64); // well below 100 MiB free
        fx.File(k.location, k.content);
        Texts(fx, With({{"full_volume_desc", "Volume full"}}));
        auto c = RunCheck(fx);
        ASSERT_BUILT(c.run);
        EXPECT_EQ(c.Result(), k.blocks ? "62" : "0") << k.name << c.Log();
        // The blocking reason names the full volume in brackets after the text.
        EXPECT_EQ(c.Report(), k.blocks ? Blocking("Volume full<br>[/volume1]") : Advisory("Read first.", "")) << k.name;
    }
}

// An active node of a high-availability pair.
void ActiveNode(Fixture &fx)
{
    // Both markers are needed; .ha.running alone is a passive node, which
    // PassiveNodeLeavesEverythingAlone shows skips every check.
    fx.File("/tmp/.ha.running", "");
    fx.File("/tmp/ha_role_active", "");
}

TEST(PrecheckCluster, LdapServerOnOldBuildsBlocksEvenWithoutItsText)
{
    SANDBOX_OR_SKIP();
    // On an active node the LDAP server blocks when auto_start is "yes" on build 15016, or when
    // the override file sets it to "yes" on 15000. Build 15017, a disabled server, and a system
    // with no cluster all pass.
    const struct Case {
        const char *name, *build, *autoStart, *overrideAutoStart;
        bool ha, blocks;
    } cases[] = {
        {"enabled on 15016", "15016", "yes", nullptr, true, true},
        {"enabled by the administrator", "15000", "no", "yes", true, true},
        {"enabled on 15017", "15017", "yes", nullptr, true, false},
        {"disabled", "15000", "no", nullptr, true, false},
        {"no cluster", "15000", "yes", nullptr, false, false},
    };
    for (const auto &k : cases) {
        Fixture fx = Appliance(k.build);
        if (k.ha)
            ActiveNode(fx);
        fx.File("/usr/tarq/etc/tarqservice.d/ldap-server.cfg",
                std::string("{\"auto_start\": \"") + k.autoStart +
                    "\", \"init_job_map\": {\"upstart\": [\"ldap-server\"]}}\n");
        if (k.overrideAutoStart)
            fx.File("/usr/tarq/etc/tarqservice.override/ldap-server.cfg",
                    std::string("{\"auto_start\": \"") + k.overrideAutoStart + "\"}\n");
        Texts(fx, kNote); // no ldap_with_jha_desc
        auto c = RunCheck(fx);
        ASSERT_BUILT(c.run);
        EXPECT_EQ(c.Result(), k.blocks ? "62" : "0") << k.name << c.Log();
        // With ldap_with_jha_desc absent the blocking reason is just "<br>", but the run still
        // blocks.
        EXPECT_EQ(c.Report(), k.blocks ? Blocking("<br>") : Advisory("Read first.", "")) << k.name;
    }
}

TEST(PrecheckCluster, UnsupportedPackageAskedOnlyInACluster)
{
    SANDBOX_OR_SKIP();
    for (const bool ha : {true, false}) {
        Fixture fx = Appliance();
        if (ha)
            ActiveNode(fx);
        // The tool double exits 0 and records each call's arguments in /tmp/tarqpkg.calls. That
        // file shows that only a cluster asks for VastPool's version, and that a system without a
        // cluster never runs the tool at all.
        ToolDouble(fx, "/usr/tarq/bin/tarqpkg", "tarqpkg", 0);
        Texts(fx, With({{"not_supported_pkg_for_jha", "Remove %s first."}}));
        auto c = RunCheck(fx);
        ASSERT_BUILT(c.run);
        if (ha) {
            EXPECT_EQ(c.Result(), "62");
            EXPECT_EQ(c.Report(), Blocking("Remove VastPool first."));
            EXPECT_EQ(c.run.result.ReadFile("/tmp/tarqpkg.calls"), "version VastPool\n");
        } else {
            EXPECT_EQ(c.Result(), "0");
            EXPECT_EQ(c.Report(), Advisory("Read first.", ""));
            EXPECT_EQ(c.run.result.ReadFile("/tmp/tarqpkg.calls"), std::nullopt);
        }
    }
}

TEST(PrecheckCluster, VirtualizationHardCheck)
{
    SANDBOX_OR_SKIP();
    // Values 1 and 2 block with the stop-VMs text and are logged with their number. 0, 255 and 7
    // pass the hard check, 7 with an unknown-error log line. Those three fall through to the soft
    // check, whose note for the three-host cluster keeps the result at "62".
    const struct Case {
        int vmStop;
        bool blocks;
        const char *logged;
    } cases[] = {
        {1, true, "vmm related check fail 1."},
        {2, true, "vmm related check fail 2."},
        {0, false, nullptr},
        {255, false, nullptr},
        {7, false, "Unknown error -1 when precheck"},
    };
    for (const auto &k : cases) {
        Fixture fx = Appliance("20000");
        VirtualizationCluster(fx, 3, k.vmStop);
        Texts(fx, With({{"vmm_incompatible_upgrade_suggest", "Stop the VMs."},
                        {"vmm_will_enter_incompatible_after_update_desc", "Cluster becomes incompatible."}}));
        auto c = RunCheck(fx);
        ASSERT_BUILT(c.run);
        EXPECT_EQ(c.Result(), "62") << k.vmStop;
        EXPECT_EQ(c.Report(),
                  k.blocks ? Blocking("Stop the VMs.") : Advisory("Read first.", "Cluster becomes incompatible.<br>"))
            << k.vmStop << c.Log();
        if (k.logged) {
            EXPECT_TRUE(c.Logged(k.logged)) << c.Log();
        }
    }
}

TEST(PrecheckDisasterRecovery, MarkersSettingAndSkipFile)
{
    SANDBOX_OR_SKIP();
    // A running marker blocks unless the skip file exists. With no marker, runsystemdr decides and
    // the run creates the matching empty marker. A not-running marker that already exists wins
    // over runsystemdr=yes.
    const struct Case {
        const char *name;
        const char *marker;  // present before the run
        const char *setting; // runsystemdr
        bool skip, blocks;
        const char *created; // marker the run creates
    } cases[] = {
        {"running marker", "/tmp/.systemdr.running", nullptr, false, true, nullptr},
        {"running marker, skip file", "/tmp/.systemdr.running", nullptr, true, false, nullptr},
        {"setting yes", nullptr, "yes", false, true, "/tmp/.systemdr.running"},
        {"setting no", nullptr, "no", false, false, "/tmp/.systemdr.not.running"},
        {"not-running marker wins", "/tmp/.systemdr.not.running", "yes", false, false, nullptr},
    };
    for (const auto &k : cases) {
        Fixture fx = Appliance();
        if (k.marker)
            fx.File(k.marker, "");
        if (k.setting)
            fx.Setting("runsystemdr", k.setting);
        if (k.skip)
            fx.File("/tmp/.skip_dr_upgrade_check", "");
        Texts(fx, With({{"block_new_nvx_dr_desc", "Disaster recovery runs."}}));
        auto c = RunCheck(fx);
        ASSERT_BUILT(c.run);
        EXPECT_EQ(c.Result(), k.blocks ? "62" : "0") << k.name;
        EXPECT_EQ(c.Report(), k.blocks ? Blocking("Disaster recovery runs.<br>") : Advisory("Read first.", ""))
            << k.name;
        if (k.created) {
            EXPECT_EQ(c.run.result.ReadFile(k.created), "") << k.name;
        }
    }
}

TEST(PrecheckContainer, ContainerisedSystemBlocks)
{
    SANDBOX_OR_SKIP();
    // The tool is asked with --check-dnvx-exist. Exit code 0 blocks with the removal text, and 1
    // lets the update go on.
    for (const int code : {0, 1}) {
        Fixture fx = Appliance();
        ToolDouble(fx, "/var/packages/Docker/target/tool/dnvxctl", "dnvxctl", code);
        Texts(fx, With({{"NVX7_not_support_dnvx", "<b>Remove the containerised system.</b>"}}));
        auto c = RunCheck(fx);
        ASSERT_BUILT(c.run);
        EXPECT_EQ(c.Result(), code == 0 ? "62" : "0");
        EXPECT_EQ(c.Report(),
                  code == 0 ? Blocking("<b>Remove the containerised system.</b>") : Advisory("Read first.", ""));
        EXPECT_EQ(c.run.result.ReadFile("/tmp/dnvxctl.calls"), "--check-dnvx-exist\n");
    }
}

TEST(PrecheckVideoPackage, BuildAfterTheDashDecides)
{
    SANDBOX_OR_SKIP();
    // Only the part after the dash is read as the build: 1554 blocks and 1555 passes. A version
    // without a build part or with a non-numeric one blocks too. A bare "-" fails inside the
    // check, which then leaves no report.
    const struct Case {
        const char *version;
        const char *result;
        bool blocks, reported;
    } cases[] = {
        {"2.5.0-1554", "62", true, true}, {"2.5.0-1555", "0", false, true},
        {"2.5.0", "62", true, true},      // no build part
        {"2.5.0-beta", "62", true, true}, // not a number: 0
        {"-", "62", false, false},        // nothing to parse: internal failure, no report
    };
    for (const auto &k : cases) {
        Fixture fx = Appliance();
        fx.File("/var/packages/ReelHall/INFO", std::string("version=\"") + k.version + "\"\n");
        // The template has three %s but only two values, both "NVX", so the third stays as text in
        // the blocking reason.
        Texts(fx, With({{"update_to_new_reelhall", "Update ReelHall for %s; %s %s needs it."}}));
        auto c = RunCheck(fx);
        ASSERT_BUILT(c.run);
        EXPECT_EQ(c.Result(), k.result) << k.version;
        if (!k.reported)
            EXPECT_EQ(c.Report(), std::nullopt) << k.version;
        else
            EXPECT_EQ(c.Report(),
                      k.blocks ? Blocking("Update ReelHall for NVX; NVX %s needs it.") : Advisory("Read first.", ""))
                << k.version;
    }
}

} // namespace

// The markers and the skip file live in "/tmp": files another user (uid 1000)
// makes there count as absent, with a log line, so they can neither block an
// update nor lift a block.
TEST(PrecheckDisasterRecovery, MarkersOfAnotherUserDoNotCount)
{
    SANDBOX_OR_SKIP();
    // Each case plants, as uid 1000, the one file that would flip the outcome that root's files
    // give: a running marker against runsystemdr=no, a not-running marker against yes, and a skip
    // file beside root's running marker.
    const struct Case {
        const char *name;
        const char *rootMarker; // made by root in the fixture
        const char *setting;    // runsystemdr
        const char *userPlants; // made by the other user before the run
        bool blocks;
    } cases[] = {
        {"user's running marker", nullptr, "no", "/tmp/.systemdr.running", false},
        {"user's not-running marker", nullptr, "yes", "/tmp/.systemdr.not.running", true},
        {"user's skip file", "/tmp/.systemdr.running", nullptr, "/tmp/.skip_dr_upgrade_check", true},
    };
    for (const auto &k : cases) {
        // Labels every failure in this iteration with the case name.
        SCOPED_TRACE(k.name);
        Fixture fx = Appliance();
        if (k.rootMarker)
            fx.File(k.rootMarker, "");
        if (k.setting)
            fx.Setting("runsystemdr", k.setting);
        Texts(fx, With({{"block_new_nvx_dr_desc", "Disaster recovery runs."}}));
        auto c = RunCheck(fx, std::string("/usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups touch ") +
                                  k.userPlants + " || echo 'plant failed'");
        ASSERT_BUILT(c.run);
        EXPECT_EQ(c.Result(), k.blocks ? "62" : "0") << c.Log();
        EXPECT_EQ(c.Report(), k.blocks ? Blocking("Disaster recovery runs.<br>") : Advisory("Read first.", ""));
        EXPECT_TRUE(c.Logged(std::string(k.userPlants) + " is not used: it belongs to uid 1000, not root")) << c.Log();
        EXPECT_EQ(c.run.Step("plant"), "<not run>");
    }
}
