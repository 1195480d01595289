// The advisory half of the compatibility check in the appliance: package
// tables, volume space, office package, virtualization cluster, expansion
// units and the fixed order in which their notes are joined.
#include <gtest/gtest.h>

#include "precheck_fixture.h"

namespace {

using namespace precheck::test;

// The opening tag each package name is wrapped in on the package-table notes; every expected
// reason below is built from it, so a change in its markup shows in every case at once.
const std::string kLi = "<li style=\"list-style-position: inside;\">";

TEST(PrecheckAdvisory, NothingFound)
{
    SANDBOX_OR_SKIP();
    Fixture fx = Appliance();
    Texts(fx, {{"must_read_description_short", "<p>Read first.</p>"}});
    // With only the leading note in the texts file and nothing found, the result stays "0", the
    // report carries the note with an empty reason, and the log lacks the line that
    // NotesJoinInFixedOrder expects once anything is found.
    auto c = RunCheck(fx);
    ASSERT_BUILT(c.run);
    EXPECT_EQ(c.Result(), "0");
    EXPECT_EQ(c.Report(), Advisory("<p>Read first.</p>", ""));
    EXPECT_FALSE(c.Logged("Inform user or block update flow"));
}

TEST(PrecheckAdvisory, PackageTables)
{
    SANDBOX_OR_SKIP();
    // Each case enables a set of packages. The expected reason groups them per table:
    // "Incompatible:" and its packages, then "Never:" and its packages, each group closed by
    // "<br>". A table with no enabled package adds nothing. The names shown differ from the folder
    // names, e.g. EraKeeper becomes "Era Keeper".
    const struct Case {
        std::vector<std::string> enabled;
        std::string reason;
    } cases[] = {
        {{"EraKeeper"}, "Never:" + kLi + "Era Keeper</li><br>"},
        {{"yNimbus"}, "Incompatible:" + kLi + "yNimbus</li><br>"},
        // Table order, whatever order the packages were installed in.
        {{"BreachGuard", "PebbleBin", "SkyDepotBackup"},
         "Incompatible:" + kLi + "PebbleBin</li><br>Never:" + kLi + "SkyDepot Backup</li>" + kLi +
             "Breach Guard</li><br>"},
    };
    for (const auto &k : cases) {
        Fixture fx = Appliance();
        // Only the existence of the empty "enabled" file marks a package as enabled.
        for (const auto &pkg : k.enabled)
            fx.File("/var/packages/" + pkg + "/enabled", "");
        // A package folder without the "enabled" file does not count.
        fx.File("/var/packages/Switchyard/INFO", "version=\"1.0\"\n");
        Texts(fx, {{"incompatible_desc", "Incompatible:"}, {"never_support_desc", "Never:"}});
        auto c = RunCheck(fx);
        ASSERT_BUILT(c.run);
        EXPECT_EQ(c.Result(), "62");
        // Without must_read_description_short the leading note is empty, yet the reason is still
        // reported, so a missing text does not stop the advisory checks.
        EXPECT_EQ(c.Report(), Advisory("", k.reason)) << k.reason;
        EXPECT_TRUE(c.Logged("Failed to find key [0x2000")) << c.Log(); // the leading note is missing
    }
}

TEST(PrecheckAdvisory, OfficePackageBefore3)
{
    SANDBOX_OR_SKIP();
    // A note appears only for the versions "2.3.1-0123", "2.0" and "1": "3.0.2" is new enough, and
    // "0.9" and the unparsable "beta" give no note either. When SyncHall is also installed, the
    // note switches to the text about replacing the cloud app.
    const struct Case {
        const char *version;
        bool fileSync;
        const char *reason;
    } cases[] = {
        {"2.3.1-0123", false, "Office 3 needed.<br>"},
        {"2.0", true, "Office 3 replaces the cloud app.<br>"},
        {"1", false, "Office 3 needed.<br>"},
        {"3.0.2", true, ""},
        {"0.9", false, ""},
        {"beta", false, ""},
    };
    for (const auto &k : cases) {
        Fixture fx = Appliance();
        fx.File("/var/packages/Spreadsheet/INFO", std::string("version=\"") + k.version + "\"\n");
        if (k.fileSync)
            fx.File("/var/packages/SyncHall/INFO", "version=\"2.0\"\n");
        Texts(fx, {{"must_read_description_short", "Note"},
                   {"update_to_office3", "Office 3 needed."},
                   {"update_to_office3_and_replace_cloud", "Office 3 replaces the cloud app."}});
        auto c = RunCheck(fx);
        ASSERT_BUILT(c.run);
        // The result follows the reason: "62" whenever a note is expected and "0" when the reason
        // is empty.
        EXPECT_EQ(c.Result(), k.reason[0] ? "62" : "0") << k.version;
        EXPECT_EQ(c.Report(), Advisory("Note", k.reason)) << k.version;
    }
}

TEST(PrecheckAdvisory, DataVolumeNeedsTwiceThePackageSetWithoutMessageFile)
{
    SANDBOX_OR_SKIP();
    // A 64 MiB volume holds twice 20000 KiB but not twice 40000 KiB.
    const struct Case {
        long long packageKiB;
        bool full;
    } cases[] = {{20000, false}, {40000, true}};
    for (const auto &k : cases) {
        // The fourth argument is the package set in KiB. Twice 40000 KiB is 80000 KiB, more than
        // the 65536 KiB of the volume, while twice 20000 KiB is 40000 KiB, which fits.
        Fixture fx = Appliance("42000", "7", "0", k.packageKiB);
        fx.Volume("/volume1", 64);
        Texts(fx, {{"must_read_description_short", "Note"}, {"full_volume_desc", "Free some space."}});
        auto c = RunCheck(fx);
        ASSERT_BUILT(c.run);
        EXPECT_EQ(c.Report(), Advisory("Note", k.full ? "Free some space.<br>" : "")) << k.packageKiB;
        // No /tmp/update.message exists before or after the run. The log shows only the
        // full-volume form of the size check, with err -1 when full and 0 otherwise, and never the
        // plain CheckPackageSize line.
        EXPECT_EQ(c.run.result.ReadFile("/tmp/update.message"), std::nullopt);
        EXPECT_TRUE(c.Logged(std::string("CheckPackageSizeFullVolume, err=") + (k.full ? "-1" : "0"))) << c.Log();
        EXPECT_FALSE(c.Logged("CheckPackageSize, err=")) << c.Log();
    }
}

TEST(PrecheckAdvisory, VirtualizationSoftCheck)
{
    SANDBOX_OR_SKIP();
    // A cluster of three hosts gets the note and a single host gets none. For 255 the soft check
    // ends in an error that is only logged and adds no note. The hard-check value stays at 0 in
    // every case.
    const struct Case {
        int clusterSize;
        const char *reason, *logged;
    } cases[] = {
        {3, "Cluster becomes incompatible.<br>", nullptr},
        {1, "", nullptr},                                 // single host
        {255, "", "VMM precheck softcheck error: [-1]."}, // old package
    };
    for (const auto &k : cases) {
        Fixture fx = Appliance("20000");
        VirtualizationCluster(fx, k.clusterSize, 0);
        Texts(fx, {{"must_read_description_short", "Note"},
                   {"vmm_will_enter_incompatible_after_update_desc", "Cluster becomes incompatible."}});
        auto c = RunCheck(fx);
        ASSERT_BUILT(c.run);
        EXPECT_EQ(c.Report(), Advisory("Note", k.reason)) << k.clusterSize << c.Log();
        if (k.logged) {
            EXPECT_TRUE(c.Logged(k.logged)) << c.Log();
        }
    }
}

TEST(PrecheckAdvisory, ExpansionUnitsAskedOnlyOnSasModels)
{
    SANDBOX_OR_SKIP();
    // Without supportsas the enclosure list is never asked for. With it, the lookup fails and is
    // only logged, so the result stays "0" and no "Units" note appears either way.
    for (const bool sas : {false, true}) {
        Fixture fx = Appliance();
        if (sas)
            fx.Conf("supportsas", "yes"); // no sas_enclosure_max: the scan fails
        Texts(fx, {{"must_read_description_short", "Note"}, {"exp_fw_need_update_softcheck_desc", "Units"}});
        auto c = RunCheck(fx);
        ASSERT_BUILT(c.run);
        EXPECT_EQ(c.Result(), "0");
        EXPECT_EQ(c.Report(), Advisory("Note", ""));
        EXPECT_EQ(c.Logged("Failed to get list of enclosure needed to be update"), sas) << c.Log();
    }
}

// One expansion unit cabled to the host whose expander (type EU1210,
// target firmware 0209) still runs 0208, in the sysfs layout the storage
// library enumerates.
void OutdatedExpansionUnit(Fixture &fx)
{
    // Unlike ExpansionUnitsAskedOnlyOnSasModels, sas_enclosure_max is set here, so the enclosure
    // scan can run.
    fx.Conf("supportsas", "yes").Conf("sas_enclosure_max", "1");
    const std::string enc = "/sys/class/enclosure/0:0:0:0";
    // The enclosure id matches the expander's enclosure_identifier below, which pairs the two;
    // vendor and model carry the trailing padding seen in sysfs files.
    fx.File(enc + "/id", "0x5001132f00100000\n");
    fx.File(enc + "/device/vendor", "TARQ    \n");
    fx.File(enc + "/device/model", "EU1210          \n");
    const std::string exp = "/sys/class/sas_expander/expander-0:0";
    fx.File(exp + "/vendor_id", "TARQ\n");
    fx.File(exp + "/product_id", "EU1210\n");
    fx.File(exp + "/product_rev", "0208\n");
    fx.File(exp + "/sas_address", "0x5001132f00100001\n");
    fx.File(exp + "/enclosure_identifier", "0x5001132f00100000\n");
    fx.File(exp + "/upstream_sas_address", "0x500605b000000001\n");
    // The expander's scsi_generic entry names sg1, and /dev/sg1 exists for it.
    fx.Dir(exp + "/scsi_generic/sg1");
    fx.File("/dev/sg1", "");
}

TEST(PrecheckAdvisory, NotesJoinInFixedOrder)
{
    SANDBOX_OR_SKIP();
    // Every advisory check finds something: expansion units come first
    // although they are evaluated last, then packages, volume, office,
    // drive firmware and the virtualization cluster.
    Fixture fx = Appliance("20000", "7", "0", 40000);
    fx.Volume("/volume1", 64);
    fx.File("/var/packages/EraKeeper/enabled", "");
    fx.File("/var/packages/Spreadsheet/INFO", "version=\"2.1\"\n");
    VirtualizationCluster(fx, 3, 0);
    OutdatedExpansionUnit(fx);
    // Drive sda reports firmware S6C1 for model HAT5300-4T, while the database lists S6C0 for that
    // model; this pair yields the "Drive" note.
    fx.File("/sys/block/sda/device/vendor", "TARQUELL\n");
    fx.File("/sys/block/sda/device/model", "HAT5300-4T\n");
    fx.File("/sys/block/sda/device/rev", "S6C1\n");
    fx.File("/stage/disk-compatibility/disk.version", "1\n");
    fx.File("/stage/disk-compatibility/disk.db", "TARQ-DISK-COMPAT 1\nHAT5300-4T\tS6C0\t1\t*\nEND 1\n");
    Texts(fx, {{"must_read_description_short", "Note"},
               {"never_support_desc", "Never:"},
               {"full_volume_desc", "Volume"},
               {"update_to_office3", "Office"},
               {"fwupgrade_upgrade_nvx_warning", "Drive"},
               {"vmm_will_enter_incompatible_after_update_desc", "Cluster"},
               {"exp_fw_need_update_softcheck_desc", "Units"}});
    // The extra shell step runs in the sandbox before the check and packs the staged database
    // folder into /patch/DiskCompatibilityDB.tar.
    auto c = RunCheck(fx, "/bin/tar -cf /patch/DiskCompatibilityDB.tar -C /stage disk-compatibility");
    ASSERT_BUILT(c.run);
    EXPECT_EQ(c.Result(), "62");
    EXPECT_EQ(c.Report(), Advisory("Note", "Units<br>Never:" + kLi +
                                               "Era Keeper</li><br>Volume<br>Office<br>"
                                               "Drive<br>Cluster<br>"))
        << c.Log();
    EXPECT_TRUE(c.Logged("Inform user or block update flow"));
}

} // namespace
