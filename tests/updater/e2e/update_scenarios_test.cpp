// The real updater program in the appliance sandbox: one row per story, each
// a fixture change plus what the run must leave behind (exit status, final
// progress entry, the progress entries seen on the way, journal tail, log
// lines, boot partition 2, the staged files on the volume). Every row is its
// own CTest entry, so the slow rows (real 5-second waits) run in parallel.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarq/sandbox.h"
#include "update_appliance.h"

namespace {

using tarq::sandbox::Result;
using tarq::test::kOldGrubCksum;
using tarq::test::kOldKernel;
using tarq::test::kOldRamdisk;
using tarq::test::SplitLines;
using tarq::test::UpdateAppliance;

// Text the updater writes to both the journal and the system log when an update ends well. Rows
// whose run fails afterwards still expect it: start_directory_removed and
// patch_directory_removed_after_flash list it just before Failed(2) in their journal tail.
constexpr const char *kSuccess = "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
// RunScenario checks that this is the first journal message in every row, failing rows included.
// So the journal is written from the very start of a run, before any analysis can refuse it.
constexpr const char *kStart = "Start of the update...";

// Every entry the progress file may show in a normal update, in order.
const std::vector<std::string> kProgressOrder = {"A:10", "P:0",  "P:10",  "P:30", "P:40",  "P:60", "P:70",
                                                 "P:80", "P:90", "P:100", "C:0",  "C:10",  "C:20", "C:30",
                                                 "C:40", "C:50", "C:60",  "C:70", "C:100", "R:0",  "S:0"};

// What RunScenario demands of boot partition 2. kUntouched means the old kernel, ramdisk, grub
// checksum and list, byte for byte. kNew means the patch's three images and a three-line list
// whose lines all come from the patch's list. kNewImagesOldList means the patch's images but the
// old list; the small-update rows expect this.
enum class Boot { kUntouched, kNew, kNewImagesOldList };
// What the volume must hold after the run. kCompressed is TarqUpgrade.tar.gz and kDecompressed is
// TarqUpgrade.tar, which must have exactly hda1UnpackedSize bytes. Either one also requires
// TarqUpgradePackages, the two .txz files and a /volume1/checksum.tarq line naming the archive;
// kNone requires all of these to be absent.
enum class Staged { kNone, kCompressed, kDecompressed };

// One row of the table. Its defaults describe a normal update that succeeds: exit 0, P entries
// allowed, new images on boot partition 2, compressed archive staged, no SAS tool and no message
// file. That is why each row in kScenarios sets only the fields where its story differs.
struct Scenario {
    // Becomes the test name UpdateScenario.<name> in main, and RunScenario compares it to choose
    // the one row-specific check at its end.
    const char *name = "";
    // Runs on a fresh UpdateAppliance before Build, so it can change the patch, the arguments, the
    // fixture or the afterSign hooks. When empty, the row uses the default appliance.
    std::function<void(UpdateAppliance &)> setup{};
    // A shell line run in the background beside the updater (empty: none).
    std::string helper{};
    // Compared with the sandbox's exit status. WrappedCommand ends its script with `wait $pid`, so
    // this is the updater's own status rather than the watcher's.
    int exitStatus = 0;
    // Failing rows use the letter of the phase that failed with the negated code, e.g. "P:-21" or
    // "A:-66".
    std::string finalProgress{};            // e.g. "R:0"; the file starts with it and a colon
    std::vector<std::string> journalTail{}; // last journal messages, without their time (the first is always kStart)
    std::vector<std::string> logs{};        // system-log texts that must appear
    // Texts the system log must not contain. Rows use them to show that a step was skipped or
    // stopped in time, e.g. no "retry 5" after five verify attempts.
    std::vector<std::string> absentLogs{};
    std::vector<std::string> seenProgress{}; // entries that last long enough to be seen
    bool anyP = true;                        // false: no P entry may appear
    // Default kNew: a normal update replaces boot partition 2's images and list.
    Boot boot = Boot::kNew;
    // Default kCompressed: a normal update without -x leaves the archive gzipped on the volume.
    Staged staged = Staged::kCompressed;
    bool sasToolCopied = false; // the SAS tool of a small update is on the volume
    // RunScenario compares /tmp/update.message with extramsg="<message>" and a newline; when this
    // is empty, the file must not exist.
    std::string message{};      // expected extramsg, empty: no message file
    // Other files after the run: location and content (nullopt: absent).
    std::vector<std::pair<std::string, std::optional<std::string>>> files{};
};

// Line ending a failed run in both journal and log. Rows pass the same code as their exitStatus,
// so Failed(66) goes with exit 66 and "A:-66" or "P:-66".
std::string Failed(int code) { return "Failed to accomplish the update! (errno = " + std::to_string(code) + ")"; }

// Patch edits used by several rows.
void NoFlash(UpdateAppliance &a) { a.patch.files.push_back({"noflashupdate", ""}); }
// With SAS support switched on but no expansion-firmware tool in the patch, the run fails with 66
// after logging "Failed to copy". The failure lands at A when no flash update runs, and at P
// otherwise.
void SasModelWithoutTool(UpdateAppliance &a)
{
    a.fx.Conf("supportsas", "yes"); // the patch has no tarq_sas_exp_fw/sg_vpd
}
// A model with expansion-unit support whose patch carries the firmware
// folder (no unit is attached, so none needs new firmware).
void SasModel(UpdateAppliance &a)
{
    // Conf returns the fixture, so settings chain; the enclosure limit joins the support flag.
    a.fx.Conf("supportsas", "yes").Conf("sas_enclosure_max", "4");
    // The tool exits 0, so no attached unit reports a need for new firmware, and the run leaves
    // the tag file /volume1/tarq_exp_fw_updated.
    a.patch.files.push_back({"tarq_sas_exp_fw/sg_vpd", "#!/bin/sh\nexit 0\n"});
}
// Row verify_fails_five_times expects the kernel check to fail on every try, logging retries 0
// through 4 and ending with 21 at P.
void BadKernel(UpdateAppliance &a) { a.BreakKernel(); }
void KernelFixedByHelper(UpdateAppliance &a)
{
    // Breaks the kernel first; the good copy below comes from a.patch.zImage, which
    // verify_fails_once still expects on boot partition 2 under Boot::kNew.
    BadKernel(a);
    // A good kernel outside the patch folder, which the row's helper copies over the broken one
    // once P:60 shows.
    a.fx.File("/good-zImage", *a.patch.zImage);
}
// Two services are marked as packages and one is not. Row leaving_build_7135_after_failure uses
// the difference when the reset of reasons runs after a refused update.
void PackageServices(UpdateAppliance &a)
{
    // Package definition: auto start, one upstart job and the package mark.
    const std::string def = "{\"auto_start\":\"yes\",\"init_job_map\":{\"upstart\":[\"job\"]},\"is_package\":\"yes\"}";
    // Same as def without the package mark, so sysC counts as a system service.
    const std::string sys = "{\"auto_start\":\"yes\",\"init_job_map\":{\"upstart\":[\"job\"]}}";
    a.fx.File("/usr/tarq/etc/tarqservice.d/pkgA.cfg", def).File("/usr/tarq/etc/tarqservice.d/pkgB.cfg", def);
    a.fx.File("/usr/tarq/etc/tarqservice.d/sysC.cfg", sys);
    // The running reason lists carry "nvx-upgrade" between two other entries. Afterwards
    // RunScenario wants pkgA and pkgB reduced to ["keep","other"], while sysC keeps it.
    const std::string custom = "{\"custom\":[\"keep\",\"nvx-upgrade\",\"other\"]}";
    a.fx.File("/run/tarqservice/service/pkgA.cfg", custom).File("/run/tarqservice/service/pkgB.cfg", custom);
    a.fx.File("/run/tarqservice/service/sysC.cfg", custom);
}
// A database service script and dump tool that record what they were asked.
void OldDatabase(UpdateAppliance &a)
{
    // The database folder on the volume and a link to it from /var/services/pgsql; the first
    // argument of Symlink is the link's own path.
    a.fx.Dir("/volume1/@database/pgsql").Symlink("/var/services/pgsql", "/volume1/@database/pgsql");
    // Appends each action it is asked for, so a row can require exactly "start" then "stop".
    a.fx.File("/usr/tarq/etc.defaults/rc.sysv/pgsql.sh", "#!/bin/sh\necho \"$1\" >> /tmp/pgsql.calls\n", 0755);
    // Records its arguments and writes "-- dump" to the file named after -f. That lets a row check
    // both the command line and that the dump file was made.
    a.fx.File("/usr/bin/pg_dumpall",
              "#!/bin/sh\necho \"$@\" > /tmp/pg_dumpall.args\n"
              "while [ $# -gt 0 ]; do [ \"$1\" = -f ] && echo '-- dump' > \"$2\"; shift; done\n",
              0755);
}

// The board's BIOS (210) is older than the patch's image (212).
void OldBios(UpdateAppliance &a, int flashFailures = 0)
{
    // Older than the patch's 212, so a normal update must flash; bios_flashed expects
    // /tmp/bios/flashed to read "212".
    a.biosBoardVersion = "210";
    // Number of flash attempts that fail. bios_flash_fails sets 3 and expects 21 at P, with
    // nothing flashed and boot partition 2 untouched.
    a.biosFlashFailures = flashFailures;
}

// A running virtualization cluster that the patch's release does not fit;
// its preparation program exits with `status`.
void IncompatibleCluster(UpdateAppliance &a, int status)
{
    // Marks the cluster as running, so the analysis consults the preparation program.
    a.fx.File("/usr/tarq/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n");
    a.fx.File("/tmp/.ccc.force.incompatible.upgrade", "");
    // The rows map the program's status to the updater's code: 2 gives 56, 3 gives 58, and 9, as
    // any other failure, gives 57.
    a.fx.File("/usr/tarq/bin/tarqcccupgradeprepare", "#!/bin/sh\nexit " + std::to_string(status) + "\n", 0755);
}

// Replaces the default arguments with -r, so the flags of other rows must be pushed after this
// call.
void SmallUpdate(UpdateAppliance &a)
{
    a.args = {"-r", "/volume1"};
    // Row small_update expects this file copied to /volume1/sas_fw_upgrade_tool with the same
    // content.
    a.patch.files.push_back({"sas_fw_upgrade_tool/sas_tool", "#!/bin/sh\nexit 0\n"});
}

// One test per element; designated initializers must follow Scenario's field order, and each row
// leaves out what matches the defaults.
const Scenario kScenarios[] = {
    {.name = "success_installed_system",
     .finalProgress = "R:0",
     .journalTail = {kSuccess},
     .logs = {"==== Start flash update ====", "This is X86 platform", "The TarqBoot partitions exist.",
              "==== Finish flash update ====", "successfully backup image for System Migration",
              "==== Finish updater post-action ====", kSuccess},
     .absentLogs = {"failed to verify images", "fail to analyze"},
     .seenProgress = {"P:60"},
     .files = {{"/tmp/bios/flashed", std::nullopt}}}, // the board has the patch's BIOS
    {.name = "success_installation_environment",
     .setup = [](UpdateAppliance &a) { a.installedSystem = false; },
     .finalProgress = "R:0",
     .journalTail = {kSuccess},
     .logs = {"==== Finish flash update ====", kSuccess},
     .absentLogs = {"fail to analyze"},
     .seenProgress = {"P:60"}},
    {.name = "setup_mode",
     .setup = [](UpdateAppliance &a) { a.args.push_back("-s"); },
     .finalProgress = "S:0",
     .journalTail = {kSuccess},
     .logs = {kSuccess},
     .seenProgress = {"P:60"}},
    {.name = "extract_archive",
     .setup = [](UpdateAppliance &a) { a.args.push_back("-x"); },
     .finalProgress = "R:0",
     .journalTail = {kSuccess},
     .logs = {"Decompress hda1.tgz to TarqUpgrade.tar", kSuccess},
     .seenProgress = {"P:60"},
     .staged = Staged::kDecompressed},
    {.name = "no_flash_update",
     .setup = NoFlash,
     .finalProgress = "R:0",
     .journalTail = {kSuccess},
     .logs = {"==== Skip flash update ====", kSuccess},
     .absentLogs = {"==== Start flash update ===="},
     .anyP = false,
     .boot = Boot::kUntouched},
    {.name = "no_flash_update_then_expansion_failure",
     .setup =
         [](UpdateAppliance &a) {
             // Without a flash update there is no P phase, so the SAS failure below ends at
             // "A:-66" instead of "P:-66".
             NoFlash(a);
             // Supplies the failure itself: SAS support switched on, but no expansion-firmware
             // tool in the patch.
             SasModelWithoutTool(a);
         },
     .exitStatus = 66,
     .finalProgress = "A:-66",
     .journalTail = {Failed(66)},
     .logs = {"Failed to copy", Failed(66)},
     .absentLogs = {"rollback"},
     .anyP = false,
     .boot = Boot::kUntouched,
     .staged = Staged::kNone},
    {.name = "group_update",
     .setup =
         [](UpdateAppliance &a) {
             // Replaces the arguments: -g comes before -v for the group update.
             a.args = {"-g", "-v", "/volume1"};
             // No analysis runs: even a patch for another model goes on.
             a.patch.version = UpdateAppliance::PatchVersion("tarq_x86_other");
         },
     .finalProgress = "R:0",
     .journalTail = {kSuccess},
     .logs = {kSuccess},
     .absentLogs = {"fail to analyze", "backup"},
     .seenProgress = {"P:60", "P:90"},
     .staged = Staged::kNone,
     // A group update flashes the image also at the same version.
     .files = {{"/tmp/bios/flashed", "212"}, {"tarqboot1:/zImage", std::nullopt}}},
    {.name = "group_update_with_factory_copy",
     .setup =
         [](UpdateAppliance &a) {
             // Same group update as above; with the marker the factory partition tarqboot1 gets
             // the patch's kernel, ramdisk and grub.conf.
             a.args = {"-g", "-v", "/volume1"};
             // An empty regular file named .update_tarqboot1 in the patch is the marker.
             a.patch.files.push_back({".update_tarqboot1", ""});
         },
     .finalProgress = "R:0",
     .journalTail = {kSuccess},
     .logs = {kSuccess},
     .absentLogs = {"specially"},
     .seenProgress = {"P:60", "P:90"},
     .staged = Staged::kNone,
     .files = {{"tarqboot1:/zImage", std::string(256 * 1024, 'K') + "new kernel of build 42218\n"},
               {"tarqboot1:/rd.gz", std::string(128 * 1024, 'R') + "new ramdisk of build 42218\n"},
               {"tarqboot1:/boot/grub/grub.conf", "default 0\ntimeout 3\n"}}},
    {.name = "group_update_folder_named_like_the_factory_marker",
     // Only a regular file is the marker: a folder of that name (here in a
     // patch without keys, where nothing else would stop it) is not.
     .setup =
         [](UpdateAppliance &a) {
             // Group update again, this time with a folder of the marker's name in the patch.
             a.args = {"-g", "-v", "/volume1"};
             // Putting a file inside makes .update_tarqboot1 a directory, which the updater logs
             // and ignores; tarqboot1 keeps no kernel.
             a.patch.files.push_back({".update_tarqboot1/readme", "a folder, not the marker\n"});
         },
     .finalProgress = "R:0",
     .journalTail = {kSuccess},
     .logs = {".update_tarqboot1 is not a regular file: not taken as one", kSuccess},
     .absentLogs = {"specially"},
     .seenProgress = {"P:60", "P:90"},
     .staged = Staged::kNone,
     .files = {{"tarqboot1:/zImage", std::nullopt}}},
    {.name = "group_update_factory_copy_fails",
     .setup =
         [](UpdateAppliance &a) {
             // Group update whose factory copy must fail.
             a.args = {"-g", "-v", "/volume1"};
             // Asks for the factory copy.
             a.patch.files.push_back({".update_tarqboot1", ""});
             // Removing grub.conf from the patch makes each copy attempt fail, up to "retry 4",
             // and the run ends with 21 at P and no rollback.
             std::erase_if(a.patch.files, [](const auto &f) { return f.first == "grub.conf"; });
         },
     .exitStatus = 21,
     .finalProgress = "P:-21",
     .journalTail = {Failed(21)},
     .logs = {"Failed to update grub.conf on tarqboot1", "failed to specially update factory partition, retry 4",
              "fail to specially upgrade factory partition"},
     .absentLogs = {"retry 5", "rollback"},
     .seenProgress = {"P:60"},
     .staged = Staged::kNone},
    {.name = "small_update",
     .setup = SmallUpdate,
     .finalProgress = "R:0",
     .journalTail = {kSuccess},
     .logs = {kSuccess},
     .absentLogs = {"fail to analyze", "failed to verify", "System Migration"},
     .boot = Boot::kNewImagesOldList,
     .staged = Staged::kNone,
     .sasToolCopied = true},
    {.name = "database_dump_before_build_5874",
     .setup =
         [](UpdateAppliance &a) {
             // Build 5000 is below 5874, so the run must stop the database, dump it with
             // pg_dumpall to pgsql-32bit.sql and start it again.
             SmallUpdate(a); // no upgrade path gate: any old build goes
             a.SetSystemBuild("5000");
             OldDatabase(a);
         },
     .finalProgress = "R:0",
     .journalTail = {kSuccess},
     .absentLogs = {"Failed to dump pgsql database.", "failed to dump database"},
     .boot = Boot::kNewImagesOldList,
     .staged = Staged::kNone,
     .sasToolCopied = true,
     .files = {{"/tmp/pgsql.calls", "start\nstop\n"},
               {"/volume1/@database/pgsql/pgsql-32bit.sql", "-- dump\n"},
               {"/tmp/pg_dumpall.args", "-U postgres --disable-triggers -f /volume1/@database/pgsql/pgsql-32bit.sql\n"},
               {"/tmp/.@DDPGDUMP.sh", std::nullopt}}},
    {.name = "database_dump_script_replaces_a_planted_link",
     .setup =
         [](UpdateAppliance &a) {
             SmallUpdate(a);
             a.SetSystemBuild("5000");
             OldDatabase(a);
             // A link planted at the dump script's path, pointing to a 0600 file. The row expects
             // keep.conf unchanged and no script left at the link's path after the run.
             a.fx.File("/etc/keep.conf", "not a script\n", 0600).Symlink("/tmp/.@DDPGDUMP.sh", "/etc/keep.conf");
         },
     .finalProgress = "R:0",
     .journalTail = {kSuccess},
     .absentLogs = {"Failed to dump pgsql database."},
     .boot = Boot::kNewImagesOldList,
     .staged = Staged::kNone,
     .sasToolCopied = true,
     .files = {{"/etc/keep.conf", "not a script\n"},
               {"/tmp/pgsql.calls", "start\nstop\n"},
               {"/tmp/.@DDPGDUMP.sh", std::nullopt}}},
    {.name = "no_database_dump_from_build_5874",
     .setup =
         [](UpdateAppliance &a) {
             SmallUpdate(a);
             // Exactly 5874: no dump, so the service script is never called.
             a.SetSystemBuild("5874");
             OldDatabase(a);
         },
     .finalProgress = "R:0",
     .journalTail = {kSuccess},
     .boot = Boot::kNewImagesOldList,
     .staged = Staged::kNone,
     .sasToolCopied = true,
     .files = {{"/tmp/pgsql.calls", std::nullopt}, {"/tmp/.@DDPGDUMP.sh", std::nullopt}}},
    {.name = "small_update_with_migration_copy",
     .setup =
         [](UpdateAppliance &a) {
             SmallUpdate(a);
             // -i adds the System Migration copy to a small update.
             a.args.push_back("-i");
         },
     .finalProgress = "R:0",
     .journalTail = {kSuccess},
     .logs = {"successfully backup image for System Migration", kSuccess},
     .boot = Boot::kNewImagesOldList,
     .staged = Staged::kNone,
     .sasToolCopied = true},
    {.name = "small_update_other_model",
     .setup =
         [](UpdateAppliance &a) {
             SmallUpdate(a);
             // Another model's patch: the small update's analysis refuses it with 12 before any P
             // entry.
             a.patch.version = UpdateAppliance::PatchVersion("tarq_x86_other");
         },
     .exitStatus = 12,
     .finalProgress = "A:-12",
     .journalTail = {Failed(12)},
     .logs = {"Org Unique = [tarq_x86_test], New Unique=[tarq_x86_other]", "fail to analyze smallupdate Unique",
              "No need to reset reason for v.25556 "},
     .anyP = false,
     .boot = Boot::kUntouched,
     .staged = Staged::kNone},
    {.name = "analysis_refuses_old_system",
     .setup = [](UpdateAppliance &a) { a.SetSystemBuild("7000"); },
     .exitStatus = 20,
     .finalProgress = "A:-20",
     .journalTail = {Failed(20)},
     .logs = {"fail to analyze, error = 20"},
     .anyP = false,
     .boot = Boot::kUntouched,
     .staged = Staged::kNone,
     .message = "Please upgrade to NVX 6.0-7321 first."},
    {.name = "cluster_refuses_56",
     .setup = [](UpdateAppliance &a) { IncompatibleCluster(a, 2); },
     .exitStatus = 56,
     .finalProgress = "A:-56",
     .journalTail = {Failed(56)},
     .logs = {"fail to analyze ccc, error = 56"},
     .anyP = false,
     .boot = Boot::kUntouched,
     .staged = Staged::kNone},
    {.name = "cluster_refuses_58",
     .setup = [](UpdateAppliance &a) { IncompatibleCluster(a, 3); },
     .exitStatus = 58,
     .finalProgress = "A:-58",
     .journalTail = {Failed(58)},
     .logs = {"fail to analyze ccc, error = 58"},
     .anyP = false,
     .boot = Boot::kUntouched,
     .staged = Staged::kNone},
    {.name = "cluster_preparation_fails_otherwise_57",
     .setup = [](UpdateAppliance &a) { IncompatibleCluster(a, 9); },
     .exitStatus = 57,
     .finalProgress = "A:-57",
     .journalTail = {Failed(57)},
     .logs = {"fail to analyze ccc, error = 57"},
     .anyP = false,
     .boot = Boot::kUntouched,
     .staged = Staged::kNone},
    {.name = "cluster_not_asked_in_a_high_availability_pair",
     .setup =
         [](UpdateAppliance &a) {
             IncompatibleCluster(a, 2);
             // With this marker present, the cluster preparation is never consulted, so even
             // status 2 lets the update finish.
             a.fx.File("/tmp/.ha.running", "");
         },
     .finalProgress = "R:0",
     .journalTail = {kSuccess},
     .logs = {kSuccess},
     .absentLogs = {"fail to analyze ccc", "CCC host upgrade preparing"},
     .seenProgress = {"P:60"}},
    {.name = "verify_fails_once",
     .setup = KernelFixedByHelper,
     // After the first install (P 60) the patch's kernel is put right; the
     // second install copies the good one.
     .helper = "while ! grep -q '^P:60:' /tmp/update.progress 2>/dev/null; do sleep 0.05; done; "
               "cp /good-zImage /volume1/upd@te/zImage",
     .finalProgress = "R:0",
     .journalTail = {kSuccess},
     .logs = {"failed to verify images, retry 0", kSuccess},
     .absentLogs = {"failed to verify images, retry 1"},
     .seenProgress = {"P:60"}},
    {.name = "verify_fails_five_times",
     .setup = BadKernel,
     .exitStatus = 21,
     .finalProgress = "P:-21",
     .journalTail = {Failed(21)},
     .logs = {"failed to verify images, retry 0", "failed to verify images, retry 4", Failed(21)},
     .absentLogs = {"failed to verify images, retry 5", "fail to rollback"},
     .seenProgress = {"P:60"},
     .boot = Boot::kUntouched,
     .staged = Staged::kNone},
    {.name = "staging_fails",
     .setup = [](UpdateAppliance &a) { a.BreakSystemArchive(); },
     .exitStatus = 26,
     .finalProgress = "C:-26",
     .journalTail = {Failed(26)},
     .logs = {"Fail to move/extract hda1 and packages!!", Failed(26)},
     .absentLogs = {"fail to rollback", "does not match its line"},
     .seenProgress = {"P:60"},
     .boot = Boot::kUntouched,
     .staged = Staged::kNone},
    {.name = "system_archive_cut",
     // Without trusted keys the archive is still checked against its line
     // in the patch's list before it is staged: a cut one is not staged.
     .setup =
         [](UpdateAppliance &a) {
             // Runs after the patch has been listed and signed, so the list keeps the full size of
             // the archive.
             a.afterSign.push_back([](const std::string &dir, std::string *why) {
                 std::error_code ec;
                 // On failure, ec is set; the check below reports only the result of resize_file.
                 const auto size = std::filesystem::file_size(dir + "/hda1.tgz", ec);
                 // Cutting 16 bytes makes the size differ from its list line, which the staging
                 // check reports and refuses with 26.
                 std::filesystem::resize_file(dir + "/hda1.tgz", size - 16, ec);
                 if (ec)
                     *why = "cannot cut hda1.tgz";
                 return !ec;
             });
         },
     .exitStatus = 26,
     .finalProgress = "C:-26",
     .journalTail = {Failed(26)},
     .logs = {"/volume1/upd@te/hda1.tgz does not match its line in /volume1/upd@te/checksum.tarq: size differs",
              "Fail to move/extract hda1 and packages!!", Failed(26)},
     .absentLogs = {"fail to rollback"},
     .seenProgress = {"P:60"},
     .boot = Boot::kUntouched,
     .staged = Staged::kNone},
    {.name = "signed_patch_without_trusted_keys",
     .setup =
         [](UpdateAppliance &a) {
             tarq::test::PatchKey key;
             std::string why;
             // The patch is signed with this key, but unlike SignAndTrust no trusted key is
             // installed, so the updater skips the signature check.
             if (tarq::test::MakePatchKey(&key, &why))
                 a.signingKey = key; // signed, but the appliance trusts no key
         },
     .finalProgress = "R:0",
     .journalTail = {kSuccess},
     .logs = {"no trusted patch key in /etc/tarq/patch-keys, the patch signature is not checked", kSuccess},
     .absentLogs = {"patch verified", "patch not verified"},
     .seenProgress = {"P:60"}},
    {.name = "signed_patch_with_trusted_keys",
     // The manifest and its signature describe the whole patch folder and
     // have no line in its "checksum.tarq": they are not copied for System
     // Migration, and the copy of the others fails nothing.
     .setup =
         [](UpdateAppliance &a) {
             std::string why;
             // Signs the patch and installs the matching key as trusted, so the run logs "patch
             // verified".
             a.SignAndTrust(&why);
         },
     .finalProgress = "R:0",
     .journalTail = {kSuccess},
     .logs = {"patch verified", "successfully backup image for System Migration", kSuccess},
     .absentLogs = {"failed to get checksum", "fail to back up image", "patch not verified"},
     .seenProgress = {"P:60"},
     .files = {{"md0:/.tarq/patch/zImage", std::string(256 * 1024, 'K') + "new kernel of build 42218\n"},
               {"md0:/.tarq/patch/sha256sums.tarq", std::nullopt},
               {"md0:/.tarq/patch/sha256sums.tarq.minisig", std::nullopt}}},
    {.name = "expansion_units_up_to_date",
     .setup = SasModel,
     .finalProgress = "R:0",
     .journalTail = {kSuccess},
     .logs = {"Create a file tag: /volume1/tarq_exp_fw_updated", kSuccess},
     .absentLogs = {"Failed to copy", "expansions"},
     .seenProgress = {"P:60"},
     .files = {{"/volume1/tarq_exp_fw_updated", ""}}},
    {.name = "expansion_unit_on_fail_list",
     .setup =
         [](UpdateAppliance &a) {
             SasModel(a);
             // One unit already recorded as failed makes the run stop with 66 at P before anything
             // is installed.
             a.fx.File("/var/encFWUpdateFailList",
                       "[5001132f00100000]\nencID=1\nmodelName=RX1217sas\nfwTarVer=3\nrecordState=2\n");
         },
     .exitStatus = 66,
     .finalProgress = "P:-66",
     .journalTail = {Failed(66)},
     .logs = {"List of update failed expansions is found", Failed(66)},
     .absentLogs = {"fail to rollback"},
     .seenProgress = {"P:60"},
     .boot = Boot::kUntouched,
     .staged = Staged::kNone,
     .files = {{"/volume1/tarq_exp_fw_updated", std::nullopt}}},
    {.name = "expansion_unit_failure",
     .setup = SasModelWithoutTool,
     .exitStatus = 66,
     .finalProgress = "P:-66",
     .journalTail = {Failed(66)},
     .logs = {"Failed to copy", Failed(66)},
     .absentLogs = {"fail to rollback"},
     .seenProgress = {"P:60"},
     .boot = Boot::kUntouched,
     .staged = Staged::kNone},
    {.name = "bios_flashed",
     .setup = [](UpdateAppliance &a) { OldBios(a); },
     .finalProgress = "R:0",
     .journalTail = {kSuccess},
     .logs = {kSuccess},
     .absentLogs = {"fail to upgrade BIOS"},
     .seenProgress = {"P:60", "P:90"},
     .files = {{"/tmp/bios/flashed", "212"}}},
    {.name = "bios_flash_fails",
     .setup = [](UpdateAppliance &a) { OldBios(a, 3); },
     .exitStatus = 21,
     .finalProgress = "P:-21",
     .journalTail = {Failed(21)},
     .logs = {"fail to upgrade BIOS", Failed(21)},
     .absentLogs = {"fail to rollback"},
     .seenProgress = {"P:60"},
     .boot = Boot::kUntouched,
     .staged = Staged::kNone,
     .files = {{"/tmp/bios/flashed", std::nullopt}}},
    {.name = "start_directory_removed",
     .setup =
         [](UpdateAppliance &a) {
             // No flash update, so no P entry appears and boot partition 2 stays as it was.
             NoFlash(a);
             // WrappedCommand starts the updater in /start, so this folder becomes its working
             // directory.
             a.fx.Dir("/start");
             // The patch's tool removes that working directory. The run still logs success, then
             // ends with 2 at R.
             a.patch.files.push_back({"updater_manutil", "#!/bin/sh\nrmdir /start\n"});
         },
     .exitStatus = 2,
     .finalProgress = "R:-2",
     .journalTail = {kSuccess, Failed(2)},
     .logs = {kSuccess, Failed(2)},
     .anyP = false,
     .boot = Boot::kUntouched},
    {.name = "patch_directory_removed_after_flash",
     .setup =
         [](UpdateAppliance &a) {
             // The firmware tool runs after the boot phase re-opened the
             // patch directory, and removes that directory.
             a.patch.files.push_back({"tarqfwupgrade", "#!/bin/sh\nrm -rf \"$2\"\n"});
         },
     .exitStatus = 2,
     .finalProgress = "R:-2",
     .journalTail = {kSuccess, Failed(2)},
     .logs = {kSuccess, Failed(2)},
     .seenProgress = {"P:60"}},
    {.name = "leaving_build_7135_after_failure",
     .setup =
         [](UpdateAppliance &a) {
             // Combines a refused small update (12 at A) with a system at build 7135 and package
             // services. This lets the reset of reasons after the failure be checked in
             // RunScenario.
             SmallUpdate(a);
             a.patch.version = UpdateAppliance::PatchVersion("tarq_x86_other");
             a.SetSystemBuild("7135");
             PackageServices(a);
         },
     .exitStatus = 12,
     .finalProgress = "A:-12",
     .journalTail = {Failed(12)},
     .logs = {"Start reset reason for v.7135 "},
     .absentLogs = {"Failed to reset", "Failed to get info"},
     .anyP = false,
     .boot = Boot::kUntouched,
     .staged = Staged::kNone},
};

// The updater in the background; a watcher records every progress entry it
// sees (letter and value) until the updater ends.
std::vector<std::string> WrappedCommand(const UpdateAppliance &a, const std::string &helper)
{
    // Joined command words, each in single quotes with a leading space; substr(1) below drops the
    // first space.
    std::string cmd;
    for (const auto &word : a.Command())
        cmd += " '" + word + "'";
    std::string script;
    // The helper runs in its own background subshell, so its loop does not hold up the updater's
    // start.
    if (!helper.empty())
        script += "( " + helper + " ) & ";
    // Polls every 20 ms while the updater lives. head takes the first 12 bytes and cut keeps
    // letter and value ("P:60:..." gives "P:60"). grep drops the empty lines written while the
    // file is missing, and uniq keeps one line per change. The final wait makes the updater's
    // status the script's.
    script += "cd /start 2>/dev/null; " + cmd.substr(1) +
              " & pid=$!; "
              "while kill -0 $pid 2>/dev/null; do "
              "head -c 12 /tmp/update.progress 2>/dev/null | cut -d: -f1,2; echo; sleep 0.02; done "
              "| grep . | uniq > /tmp/progress.trace; wait $pid";
    return {"/bin/sh", "-c", script};
}

// Journal messages without their time: each line's text after the first tab, or the whole line
// when it has none. A missing journal gives an empty vector.
std::vector<std::string> JournalMessages(const Result &r)
{
    std::vector<std::string> out;
    for (const auto &line : SplitLines(r.ReadFile("/var/log/tarqupdate.log").value_or(""))) {
        const size_t tab = line.find('\t');
        out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return out;
}

// True when `seen` keeps the order of kProgressOrder.
// The decompression reports "C:<n>" for any n from 0 to 70 as the archive
// grows; how many of them a run writes depends on the machine's speed. Such
// an entry stands in the order where the listed entry just below it stands.
std::string OrderKey(const std::string &entry)
{
    // Any entry other than a C entry with a non-negative number stays as it is. So "C:-26" and
    // "P:60" are returned unchanged.
    if (entry.rfind("C:", 0) != 0 || entry.size() < 3 || entry.find_first_not_of("0123456789", 2) != std::string::npos)
        return entry;
    const int n = std::stoi(entry.substr(2));
    // "C:100" is listed on its own, so it is not rounded.
    if (n > 70)
        return entry;
    // Rounds down to the tens: "C:47" gives "C:40" and "C:5" gives "C:0".
    return "C:" + std::to_string(n / 10 * 10);
}

// An empty trace passes. An entry missing from kProgressOrder, or lying before the previous one,
// fails.
bool InOrder(const std::vector<std::string> &seen)
{
    size_t at = 0;
    for (const auto &entry : seen) {
        // The search starts at the previous match, so a repeat passes. E.g. "C:47" then "C:40"
        // both map to index 14, while "C:40" then "P:90" fails.
        auto it = std::find(kProgressOrder.begin() + at, kProgressOrder.end(), OrderKey(entry));
        if (it == kProgressOrder.end())
            return false;
        at = it - kProgressOrder.begin();
    }
    return true;
}

void RunScenario(const Scenario &s)
{
    // Each row skips rather than fails when the sandbox cannot run here.
    const std::string why = tarq::sandbox::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    UpdateAppliance a;
    // Must come before Build, which turns the row's patch edits and afterSign hooks into the patch
    // folder.
    if (s.setup)
        s.setup(a);
    std::string err;
    ASSERT_TRUE(a.Build(&err)) << err;
    Result r = tarq::sandbox::Run(a.fx, WrappedCommand(a, s.helper));
    ASSERT_EQ(r.SetupError(), "") << r.Stderr();
    const std::string log = r.LogDump();

    EXPECT_EQ(r.ExitStatus(), s.exitStatus) << log << r.Stderr();
    const std::string progress = r.ReadFile("/tmp/update.progress").value_or("<none>");
    // Compares one more character than finalProgress, with a colon there. So "C:10" does not match
    // a file starting "C:100:", and "R:0" does not match "R:0X".
    EXPECT_EQ(progress.substr(0, s.finalProgress.size() + 1), s.finalProgress + ":") << progress;

    const auto journal = JournalMessages(r);
    // Every row sets a tail, so this also stops an empty journal before front() below.
    ASSERT_GE(journal.size(), s.journalTail.size());
    // Exact match of the last messages, e.g. {kSuccess, Failed(2)} for the rows whose run fails
    // after success.
    EXPECT_EQ(std::vector<std::string>(journal.end() - s.journalTail.size(), journal.end()), s.journalTail);
    EXPECT_EQ(journal.front(), kStart);

    for (const auto &text : s.logs)
        EXPECT_TRUE(r.LogContains(text)) << "missing: " << text << "\n" << log;
    for (const auto &text : s.absentLogs)
        EXPECT_FALSE(r.LogContains(text)) << "unexpected: " << text << "\n" << log;

    // The trace as polled; entries shorter-lived than the polling interval may be missing.
    const auto trace = SplitLines(r.ReadFile("/tmp/progress.trace").value_or(""));
    std::vector<std::string> seen;
    for (const auto &entry : trace)
        if (entry.find(":-") == std::string::npos) // the final failure entry is checked above
            seen.push_back(entry);
    EXPECT_TRUE(InOrder(seen)) << ::testing::PrintToString(trace);
    // Exact match against the trace: seenProgress lists only entries that last long enough to be
    // polled.
    for (const auto &entry : s.seenProgress)
        EXPECT_NE(std::find(trace.begin(), trace.end(), entry), trace.end()) << entry;
    if (!s.anyP) {
        // Checks the unfiltered trace, so a failure entry like "P:-66" also counts as a P entry.
        for (const auto &entry : trace)
            EXPECT_NE(entry[0], 'P') << ::testing::PrintToString(trace);
    }

    // Boot partition 2.
    const auto kernel = r.ReadFile("tarqboot2:/zImage");
    const auto list = r.ReadFile("tarqboot2:/checksum.tarq");
    switch (s.boot) {
    // Rows that fail before installing, or roll back, must leave every file of the partition as it
    // was.
    case Boot::kUntouched:
        // Byte for byte what was there (also after a rollback).
        EXPECT_EQ(kernel, kOldKernel);
        EXPECT_EQ(r.ReadFile("tarqboot2:/rd.gz"), kOldRamdisk);
        EXPECT_EQ(r.ReadFile("tarqboot2:/grub_cksum.tarq"), kOldGrubCksum);
        EXPECT_EQ(list, a.OldBootList());
        break;
    case Boot::kNew:
    case Boot::kNewImagesOldList:
        EXPECT_EQ(kernel, a.patch.zImage);
        EXPECT_EQ(r.ReadFile("tarqboot2:/rd.gz"), a.patch.rdGz);
        EXPECT_EQ(r.ReadFile("tarqboot2:/grub_cksum.tarq"), a.patch.grubCksum);
        if (s.boot == Boot::kNewImagesOldList) {
            EXPECT_EQ(list, a.OldBootList());
        } else {
            // Stops before the dereference when the partition has no list.
            ASSERT_TRUE(list);
            // The partition's list holds the patch's lines of its images.
            for (const auto &line : SplitLines(*list)) {
                // The lines of the host's patch list, which were made before the run.
                const auto patchLines = tarq::test::ReadListLines(a.HostPatchDir());
                EXPECT_NE(std::find(patchLines.begin(), patchLines.end(), line), patchLines.end()) << line;
            }
            // One line per image: kernel, ramdisk and grub checksum.
            EXPECT_EQ(SplitLines(*list).size(), 3u) << *list;
        }
        break;
    }
    // A nonzero flag means the run ended without releasing the boot lock.
    EXPECT_EQ(r.InstallFlag(), 0) << "boot lock left held";

    // The volume: staged files, backup folder, SAS tool.
    const auto volume = r.ListDir("/volume1").value_or(std::vector<std::string>{});
    auto has = [&](const std::string &name) { return std::find(volume.begin(), volume.end(), name) != volume.end(); };
    // No row, failing or not, may leave the backup folder on the volume.
    EXPECT_FALSE(has("tarqb@ckup")) << "backup folder left behind";
    const bool compressed = s.staged == Staged::kCompressed, decompressed = s.staged == Staged::kDecompressed;
    EXPECT_EQ(has("TarqUpgrade.tar.gz"), compressed);
    EXPECT_EQ(has("TarqUpgrade.tar"), decompressed);
    EXPECT_EQ(has("TarqUpgradePackages"), s.staged != Staged::kNone);
    EXPECT_EQ(has("TarqUpgradeIndexdb.txz"), s.staged != Staged::kNone);
    EXPECT_EQ(has("TarqUpgradeTarqhdpackImg.txz"), s.staged != Staged::kNone);
    if (s.staged != Staged::kNone) {
        const auto line = r.ReadFile("/volume1/checksum.tarq").value_or("");
        // The spaces around the name stop "TarqUpgrade.tar" from matching inside
        // "TarqUpgrade.tar.gz".
        EXPECT_NE(line.find(compressed ? " TarqUpgrade.tar.gz " : " TarqUpgrade.tar "), std::string::npos) << line;
        if (decompressed) {
            // -x must unpack the whole archive: its size is the one recorded when the patch was
            // built.
            EXPECT_EQ(r.ReadFile("/volume1/TarqUpgrade.tar").value_or("").size(), *a.patch.hda1UnpackedSize);
        }
    }
    // nullopt means the file must be absent after the run.
    for (const auto &[location, content] : s.files)
        EXPECT_EQ(r.ReadFile(location), content) << location;

    // A std::string, so the row name can be compared with == below.
    const std::string name = s.name;
    EXPECT_EQ(has("sas_fw_upgrade_tool"), s.sasToolCopied);
    if (s.sasToolCopied) {
        EXPECT_EQ(r.ReadFile("/volume1/sas_fw_upgrade_tool/sas_tool"), "#!/bin/sh\nexit 0\n");
        // A small update copies nothing out of the patch folder, so the system archive is still
        // there.
        EXPECT_TRUE(r.ReadFile("/volume1/upd@te/hda1.tgz")) << "a small update stages nothing";
    }

    const auto message = r.ReadFile("/tmp/update.message");
    if (s.message.empty()) {
        EXPECT_EQ(message, std::nullopt);
    } else {
        EXPECT_EQ(message, "extramsg=\"" + s.message + "\"\n");
    }

    if (name == "leaving_build_7135_after_failure") {
        // Package services lose the reason and keep the rest; others keep it.
        const std::string cleared = "[\"keep\",\"other\"]";
        // The reasons are compared with spaces and newlines removed, so the updater's JSON layout
        // does not matter.
        for (const char *svc : {"pkgA", "pkgB"}) {
            const auto cfg = r.ReadFile(std::string("/run/tarqservice/service/") + svc + ".cfg").value_or("");
            std::string compact;
            std::copy_if(cfg.begin(), cfg.end(), std::back_inserter(compact),
                         [](char c) { return c != ' ' && c != '\n'; });
            EXPECT_NE(compact.find(cleared), std::string::npos) << svc << ": " << cfg << "\n" << log;
        }
        // sysC has no package mark, so its "nvx-upgrade" entry must survive.
        EXPECT_NE(r.ReadFile("/run/tarqservice/service/sysC.cfg").value_or("").find("nvx-upgrade"), std::string::npos);
    }
}

// One test per row, named after it (UpdateScenario.<row>).
class ScenarioTest : public ::testing::Test {
public:
    // Keeps a reference to an element of kScenarios, which lives for the whole program.
    explicit ScenarioTest(const Scenario &s) : s_(s) {}
    void TestBody() override { RunScenario(s_); }

private:
    const Scenario &s_;
};

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Registration comes after InitGoogleTest and before RUN_ALL_TESTS, so --gtest_filter can pick
    // single rows by name.
    for (const Scenario &s : kScenarios)
        ::testing::RegisterTest("UpdateScenario", s.name, nullptr, nullptr, __FILE__, __LINE__,
                                [&s]() -> ::testing::Test * { return new ScenarioTest(s); });
    return RUN_ALL_TESTS();
}
