// The disk compatibility database refresh from the patch's archive and the
// drive firmware note built on it, with real sysfs drive attributes,
// /bin/tar and /bin/mv in the appliance.
#include <gtest/gtest.h>

#include <map>

#include "precheck_fixture.h"

namespace {

using namespace precheck::test;

// Every database text starts with this header, so the good and the damaged databases below differ
// only in their rows and in the END line.
const std::string kHead = "TARQ-DISK-COMPAT 1\n";
// Covers the own-brand drive sda (model HAT5300-4T, firmware S6C1) from build 42000 on.
const std::string kCovers = kHead + "HAT5300-4T\tS6C1\t42000\t*\nEND 1\n";
// The only row names a model that no drive from Drives() has, so with this database installed sda
// stays uncovered and the drive note is expected.
const std::string kCoversNothing = kHead + "HAT9999\t*\t1\t*\nEND 1\n";
// The trailing slash lets file names be appended directly, both when installing files and when
// reading them back.
const std::string kInstalled = "/var/lib/disk-compatibility/";
// The reason expected in the report when a drive is uncovered: the value Drives() gives the
// firmware warning key, followed by "<br>".
const std::string kDriveNote = "Drive firmware must be updated.<br>";

// Writes the three attributes a sysfs drive entry shows, each ending in a newline, so the check
// reads them as it would on a real appliance.
void Drive(Fixture &fx, const std::string &dev, const std::string &vendor, const std::string &model,
           const std::string &rev)
{
    fx.File("/sys/block/" + dev + "/device/vendor", vendor + "\n");
    fx.File("/sys/block/" + dev + "/device/model", model + "\n");
    fx.File("/sys/block/" + dev + "/device/rev", rev + "\n");
}

// Own-brand sda, plus a foreign drive that no database covers.
Fixture Drives()
{
    Fixture fx = Appliance();
    // The model keeps its trailing spaces as padded in sysfs, yet the cases expect kCovers to
    // cover it as "HAT5300-4T".
    Drive(fx, "sda", "TARQUELL", "HAT5300-4T      ", "S6C1");
    // A foreign drive that no database lists; no case expects a note from it.
    Drive(fx, "sdb", "ATA     ", "WDC WD40EFRX-68N32N0", "82.00A82");
    // A block entry with none of the three attribute files.
    fx.Dir("/sys/block/loop0");
    // Only the two keys the report needs: the leading note text and the firmware warning that
    // becomes kDriveNote.
    Texts(fx, {{"must_read_description_short", "Note"},
               {"fwupgrade_upgrade_nvx_warning", "Drive firmware must be updated."}});
    return fx;
}

// Files staged under /stage/disk-compatibility/ are packed into the patch's
// archive by the returned commands, before the check runs.
std::string PackArchive(Fixture &fx, const std::map<std::string, std::string> &files)
{
    // The folder is made even when files is empty, so the archive always holds a
    // disk-compatibility folder.
    fx.Dir("/stage/disk-compatibility");
    for (const auto &[name, content] : files)
        fx.File("/stage/disk-compatibility/" + name, content);
    // Only returned, not run: RunCheck runs it before the probe. Removing /stage leaves the
    // archive as the only copy of the staged files.
    return "/bin/tar -cf /patch/DiskCompatibilityDB.tar -C /stage disk-compatibility && rm -rf /stage";
}

// Each case starts from a fresh fixture, installs its files, packs its archive, then compares the
// report and the exact set of installed files afterwards.
TEST(DiskDatabaseRefresh, VersionsDecideWhatIsInstalled)
{
    SANDBOX_OR_SKIP();
    const struct Case {
        const char *name;
        std::map<std::string, std::string> installed, archive, after; // after: installed files afterwards
        // Only whether this is null matters: non-null expects kDriveNote as the reason.
        const char *note;
    } cases[] = {
        {"same version stays",
         {{"disk.version", "7\n"}, {"disk.db", kCoversNothing}},
         {{"disk.version", "7\n"}, {"disk.db", kCovers}},
         {{"disk.version", "7\n"}, {"disk.db", kCoversNothing}},
         "warn"},
        {"newer version replaces both files",
         {{"disk.version", "7\n"}, {"disk.db", kCoversNothing}},
         {{"disk.version", "8 built today\n"}, {"disk.db", kCovers}},
         {{"disk.version", "8 built today\n"}, {"disk.db", kCovers}},
         nullptr},
        {"older version stays",
         {{"disk.version", "9\n"}, {"disk.db", kCoversNothing}},
         {{"disk.version", "8\n"}, {"disk.db", kCovers}},
         {{"disk.version", "9\n"}, {"disk.db", kCoversNothing}},
         "warn"},
        {"new database is installed",
         {},
         {{"disk.version", "1\n"}, {"disk.db", kCovers}},
         {{"disk.version", "1\n"}, {"disk.db", kCovers}},
         nullptr},
        {"version file without a number is skipped, the others go on",
         {{"a.version", "3\n"}, {"a.db", kCoversNothing}, {"b.version", "3\n"}, {"b.db", kCoversNothing}},
         {{"a.version", "v4\n"}, {"a.db", kCovers}, {"b.version", "4\n"}, {"b.db", kCovers}},
         {{"a.version", "3\n"}, {"a.db", kCoversNothing}, {"b.version", "4\n"}, {"b.db", kCovers}},
         nullptr},
        {"damaged database never counts as compatible",
         {{"disk.version", "7\n"}, {"disk.db", kHead + "HAT5300-4T\tS6C1\t42000\t*\n"}}, // cut before END
         {{"disk.version", "7\n"}, {"disk.db", kCovers}},
         {{"disk.version", "7\n"}, {"disk.db", kHead + "HAT5300-4T\tS6C1\t42000\t*\n"}},
         "warn"},
    };
    for (const auto &k : cases) {
        Fixture fx = Drives();
        for (const auto &[name, content] : k.installed)
            fx.File(kInstalled + name, content);
        const std::string pack = PackArchive(fx, k.archive);
        auto c = RunCheck(fx, pack);
        ASSERT_BUILT(c.run);
        EXPECT_EQ(c.Report(), Advisory("Note", k.note ? kDriveNote : "")) << k.name << c.Log();
        // Comparing the count catches extra files that the per-file reads below would miss;
        // value_or counts a missing folder as empty.
        EXPECT_EQ(c.run.result.ListDir(kInstalled).value_or(std::vector<std::string>{}).size(), k.after.size())
            << k.name;
        for (const auto &[name, content] : k.after)
            EXPECT_EQ(c.run.result.ReadFile(kInstalled + name), content) << k.name << " " << name;
    }
}

// Without a before string, RunCheck runs the probe directly, so no archive exists. Even though the
// installed database covers nothing, the result is "0", no reason is given, and the database is
// untouched.
TEST(DiskDatabaseRefresh, NoArchiveMeansNoDriveNote)
{
    SANDBOX_OR_SKIP();
    Fixture fx = Drives();
    fx.File(kInstalled + "disk.version", "7\n");
    fx.File(kInstalled + "disk.db", kCoversNothing);
    auto c = RunCheck(fx);
    ASSERT_BUILT(c.run);
    EXPECT_EQ(c.Result(), "0");
    EXPECT_EQ(c.Report(), Advisory("Note", ""));
    EXPECT_EQ(c.run.result.ReadFile(kInstalled + "disk.db"), kCoversNothing);
    EXPECT_TRUE(c.Logged("/patch/DiskCompatibilityDB.tar does not exist")) << c.Log();
}

// The archive has no version file to compare, so the installed files stay. The drives are still
// checked against the installed kCoversNothing, which yields the note and a result of "62" rather
// than the "0" of the no-archive case.
TEST(DiskDatabaseRefresh, ArchiveWithoutVersionFilesStillChecksTheDrives)
{
    SANDBOX_OR_SKIP();
    Fixture fx = Drives();
    fx.File(kInstalled + "disk.version", "7\n");
    fx.File(kInstalled + "disk.db", kCoversNothing);
    const std::string pack = PackArchive(fx, {{"README", "nothing here\n"}});
    auto c = RunCheck(fx, pack);
    ASSERT_BUILT(c.run);
    EXPECT_EQ(c.Result(), "62");
    EXPECT_EQ(c.Report(), Advisory("Note", kDriveNote));
    // Unpacked into a private folder of its own, not into the patch.
    EXPECT_TRUE(c.Logged("fail to glob /tmp/diskdb.")) << c.Log();
    EXPECT_TRUE(c.Logged("/disk-compatibility/*.version")) << c.Log();
    ASSERT_TRUE(c.run.result.ListDir("/patch").has_value());
    EXPECT_FALSE(c.run.result.ListDir("/patch/disk-compatibility").has_value());
}

// Only kCovers is installed, from the archive. In the first case sda is covered and sdb is
// ignored, so the reason is empty. In the second, sdaa has vendor ATA, but the brand in its model
// makes it checked, and HAS5300-8T is in no row.
TEST(DiskDatabaseRefresh, EveryOwnBrandDriveIsAskedForeignOnesNever)
{
    SANDBOX_OR_SKIP();
    const struct Case {
        const char *name;
        bool secondOwnDrive;
        const char *note;
    } cases[] = {
        {"covered own drive, uncovered foreign drive", false, ""},
        {"second own drive (brand in the model) uncovered", true, "Drive firmware must be updated.<br>"},
    };
    for (const auto &k : cases) {
        Fixture fx = Drives();
        if (k.secondOwnDrive)
            Drive(fx, "sdaa", "ATA     ", "Tarquell HAS5300-8T", "S1");
        const std::string pack = PackArchive(fx, {{"disk.version", "1\n"}, {"disk.db", kCovers}});
        auto c = RunCheck(fx, pack);
        ASSERT_BUILT(c.run);
        EXPECT_EQ(c.Report(), Advisory("Note", k.note)) << k.name << c.Log();
    }
}

} // namespace

namespace {

// Members of the archive that are symbolic links (to files outside the patch)
// are refused with a log line: nothing outside the patch is moved into the
// installed databases, and the files linked to stay where they are.
TEST(DiskDatabaseRefresh, LinkMembersAreRefused)
{
    // Each case stores links in the archive; tar keeps them as links. The check must log its
    // refusal and install neither file.
    SANDBOX_OR_SKIP();
    const struct Case {
        const char *name;
        const char *stage; // shell commands making /stage/disk-compatibility
        const char *refused;
    } cases[] = {
        {"linked version and data files",
         "mkdir -p /stage/disk-compatibility && ln -s /etc/secret.version /stage/disk-compatibility/disk.version && "
         "ln -s /etc/secret.db /stage/disk-compatibility/disk.db",
         "/disk-compatibility/disk.version is not a regular file of the archive"},
        {"linked data file",
         "mkdir -p /stage/disk-compatibility && echo 9 > /stage/disk-compatibility/disk.version && "
         "ln -s /etc/secret.db /stage/disk-compatibility/disk.db",
         "/disk-compatibility/disk.db is not a regular file of the archive"},
        {"linked folder", "mkdir -p /stage && ln -s /etc/secretdir /stage/disk-compatibility",
         "/disk-compatibility is not a folder of the archive"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx = Drives();
        // The link targets hold a version and kCovers, so following a link would visibly install
        // them.
        fx.File("/etc/secret.version", "9\n", 0600).File("/etc/secret.db", kCovers, 0600);
        fx.File("/etc/secretdir/disk.version", "9\n", 0600).File("/etc/secretdir/disk.db", kCovers, 0600);
        auto check = RunCheck(fx, std::string(c.stage) +
                                      " && /bin/tar -cf /patch/DiskCompatibilityDB.tar -C /stage disk-compatibility");
        ASSERT_BUILT(check.run);
        EXPECT_TRUE(check.Logged(c.refused)) << check.Log();
        // Nothing is installed even in the second case, where the version file is a regular file
        // and only the data file is a link.
        EXPECT_FALSE(check.run.result.ReadFile(kInstalled + "disk.db").has_value());
        EXPECT_FALSE(check.run.result.ReadFile(kInstalled + "disk.version").has_value());
        // The files linked to keep their content, so nothing was moved out of /etc.
        EXPECT_EQ(check.run.result.ReadFile("/etc/secret.db"), kCovers);
        EXPECT_EQ(check.run.result.ReadFile("/etc/secretdir/disk.db"), kCovers);
    }
}

} // namespace
