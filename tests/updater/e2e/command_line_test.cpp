// The updater's command line end to end in the appliance sandbox: help, the
// options that end the program, option errors, the run modes and the order
// of -g and -v on an eMMC-boot model. One test per row (CommandLine.<row>).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarq/sandbox.h"
#include "update_appliance.h"

namespace {

using tarq::test::UpdateAppliance;

constexpr const char *kUsage = "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
                               " -g: for group update\n"
                               " -v: specify an avaible volume for upgrade task.\n"
                               " -x: decompress hda1.tgz to TarqUpgrade.tar, default to mv hda1.tgz to "
                               "TarqUpgrade.tar.gz\n"
                               " -d: specify an upd@ter path and check version of system on disk.\n"
                               " -a: check the recover patch is available or not.\n"
                               " -k: execute pre/post hook\n"
                               " -f: update factory partition.\n"
                               " -b: update bios.\n";

struct Row {
    const char *name = "";
    std::vector<std::string> args{};
    std::string program{}; // run the updater through a link at this path (the command line's first word)
    std::string before{};  // shell commands run first in the appliance (then the updater, by exec)
    bool byName = false;   // started as "updater", found through PATH in the patch directory
    std::function<void(UpdateAppliance &)> setup{};
    int exitStatus = 0;
    bool help = false;           // the usage text is printed (and only then)
    std::string finalProgress{}; // "" : no progress file
    std::vector<std::string> logs{};
    std::vector<std::pair<std::string, std::optional<std::string>>>
        files{}; // location, content after the run (nullopt: absent)
};

void NoFlash(UpdateAppliance &a) { a.patch.files.push_back({"noflashupdate", ""}); }

// An eMMC-boot model whose patch utility records the arguments it was given
// (the patch directory and the volume).
void EmmcRecording(UpdateAppliance &a)
{
    NoFlash(a);
    a.fx.Conf("support_emmc_boot", "yes");
    a.patch.files.push_back({"updater_manutil", "#!/bin/sh\necho \"$@\" > /manutil.args\n"});
}

void InstallationEnvironment(UpdateAppliance &a) { a.installedSystem = false; }

const Row kRows[] = {
    {.name = "help", .args = {"-h"}, .help = true, .logs = {"Start of the updater..."}},
    {.name = "help_before_bios", .args = {"-v", "/volume2", "-h", "-b", tarq::test::kPatchDir}, .help = true},
    // The BIOS-only run (a patch without a BIOS image: nothing to flash) and
    // the help that follows it is never read.
    {.name = "bios_before_help", .args = {"-b", tarq::test::kPatchDir, "-h"}},
    {.name = "bios_only_missing_directory",
     .args = {"-b", "/nowhere"},
     .exitStatus = 3,
     .logs = {"fail to chdir, errno = 2, No such file or directory"}},
    {.name = "hook_type_is_case_sensitive",
     .args = {"-k", "PRE"},
     .exitStatus = 255,
     .finalProgress = "A:-21",
     .logs = {"updater: invalid option for -k [pre/post]"}},
    {.name = "unknown_option",
     .args = {"-v", "/volume1", "-z"},
     .exitStatus = 255,
     .finalProgress = "A:-21",
     .logs = {"updater: invalid option [?]"}},
    {.name = "missing_argument",
     .args = {"-v"},
     .exitStatus = 255,
     .finalProgress = "A:-21",
     .logs = {"updater: invalid option [?]"}},
    // A volume that does not fit the setting is refused, not cut to a folder
    // the user never named: nothing of the update runs.
    {.name = "volume_too_long",
     .args = {"-v", std::string(5000, 'v')},
     .exitStatus = 255,
     .finalProgress = "A:-21",
     .logs = {"updater: invalid option [v]: the volume may have at most 31 characters"},
     .files = {{"tarqboot2:/zImage", tarq::test::kOldKernel}, {"/volume1/TarqUpgrade.tar.gz", std::nullopt}}},
    {.name = "small_update_volume_too_long",
     .args = {"-r", "/volume1/" + std::string(23, 'r')},
     .exitStatus = 255,
     .finalProgress = "A:-21",
     .logs = {"updater: invalid option [r]: the volume may have at most 31 characters"},
     .files = {{"tarqboot2:/zImage", tarq::test::kOldKernel}}},
    {.name = "disk_check_refused_on_installed_system",
     .args = {"-d", "/volume1/upd@te"},
     .exitStatus = 255,
     .logs = {"Bad parameters: is network install: 0"}},
    {.name = "disk_check_empty_disk_passes", .args = {"-d", "/volume1/upd@te"}, .setup = InstallationEnvironment},
    {.name = "disk_check_newer_system_on_disk",
     .args = {"-d", "/volume1/upd@te"},
     .setup =
         [](UpdateAppliance &a) {
             InstallationEnvironment(a);
             a.fx.File("md0:/etc.defaults/tarqinfo.conf", "unique=\"tarq_x86_test\"\n");
             a.fx.File("md0:/etc.defaults/VERSION", "majorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                                                    "productversion=\"7.2\"\nbuildnumber=\"50000\"\n");
         },
     .exitStatus = 10},
    {.name = "recover_patch_missing",
     .args = {"-a", "/volume1"},
     .exitStatus = 255,
     .logs = {"fail to verify recover patch at /volume1/.tarq/patch"}},
    {.name = "factory_partition_only",
     .args = {"-f", tarq::test::kPatchDir},
     .files = {{"tarqboot1:/boot/grub/stage2", "new legacy loader of build 42218\n"},
               {"tarqboot1:/GRUB_VER", "GRUB_VERSION=5\n"}}},
    {.name = "factory_partition_only_missing_directory",
     .args = {"-f", "/nowhere"},
     .exitStatus = 3,
     .logs = {"fail to chdir, errno = 2, No such file or directory"},
     .files = {{"tarqboot1:/boot/grub/stage2", "old legacy loader\n"}}},
    {.name = "pre_hooks_run_on_installed_system", .args = {"-k", "pre"}},
    {.name = "pre_hook_failure_is_the_exit_status",
     // The virtualization hook refuses (its cluster preparation exits 2).
     .args = {"-k", "pre"},
     .setup =
         [](UpdateAppliance &a) {
             a.fx.File("/usr/tarq/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n");
             a.fx.File("/tmp/.ccc.force.incompatible.upgrade", "");
             a.fx.File("/usr/tarq/bin/tarqcccupgradeprepare", "#!/bin/sh\nexit 2\n", 0755);
         },
     .exitStatus = 56},
    // The compatibility check reads the texts of the patch found beside the
    // program, in the language of -l (default "enu").
    {.name = "compatibility_check_reads_the_patch_texts",
     .args = {"-p"},
     .exitStatus = 62,
     .logs = {"Failed to get strings! /volume1/upd@te/texts/enu/strings[0x"},
     .files = {{"/tmp/customized_reason", std::nullopt}}},
    {.name = "compatibility_check_finds_nothing",
     .args = {"-p"},
     .setup =
         [](UpdateAppliance &a) {
             // A package set that fits the volume twice: no advisory note.
             a.patch.version = UpdateAppliance::PatchVersion(tarq::test::kApplianceModel, 42218, 96);
             a.patch.files.push_back({"texts/enu/strings", "must_read_description_short=Read first.\n"});
         },
     .files = {{"/tmp/customized_reason", "leading_note=Read first.\ncan_continue=yes\nreason=\n"}}},
    {.name = "compatibility_check_in_the_chosen_language",
     .args = {"-l", "deu", "-p"},
     .setup =
         [](UpdateAppliance &a) {
             a.patch.files.push_back({"texts/enu/strings", "x=y\n"});
         },
     .exitStatus = 62,
     .logs = {"Failed to get strings! /volume1/upd@te/texts/deu/strings[0x"}},
    {.name = "compatibility_check_not_honoured_in_installation_environment",
     .args = {"-p", "-v", "/volume1"},
     .setup = InstallationEnvironment,
     .finalProgress = "R:0",
     .logs = {"==== Finish flash update ===="}},
    {.name = "post_hooks_run_on_installed_system", .args = {"-k", "post"}, .logs = {"Start of the updater..."}},
    {.name = "patch_directory_path_too_long",
     // The patch directory derived from the program path would not fit its
     // 255 characters: refused rather than cut to another directory.
     .args = {"-v", "/volume1"},
     .program = "/" + std::string(200, 'd') + "/" + std::string(100, 'e') + "/updater",
     .exitStatus = 3,
     .finalProgress = "A:-3",
     .logs = {"fail to chdir, errno = 36, File name too long"}},
    // The compatibility check unpacks the patch's database archive beside
    // the program: a program path over its 1023 characters is refused, not cut.
    {.name = "compatibility_check_program_path_too_long",
     .args = {"-p"},
     .program = "/" + std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(250, 'c') + "/" +
                std::string(250, 'd') + "/" + std::string(250, 'e') + "/updater",
     .exitStatus = 255,
     .finalProgress = "A:-21",
     .logs = {"updater: invalid option [p]: the program path may have at most 1023 characters"},
     .files = {{"/tmp/customized_reason", std::nullopt}}},
    {.name = "pre_hook_not_honoured_in_installation_environment",
     .args = {"-k", "pre", "-v", "/volume1"},
     .setup = InstallationEnvironment,
     .finalProgress = "R:0",
     .logs = {"==== Finish flash update ===="}},
    {.name = "group_then_volume_on_emmc_model",
     .args = {"-g", "-v", "/volume1"},
     .setup = EmmcRecording,
     .finalProgress = "R:0",
     .files = {{"/manutil.args", "/volume1/upd@te /volume1\n"}}},
    {.name = "volume_then_group_on_emmc_model",
     .args = {"-v", "/volume1", "-g"},
     .setup = EmmcRecording,
     .finalProgress = "R:0",
     .files = {{"/manutil.args", "/volume1/upd@te /tmp\n"}}},
    // Started by name on an eMMC model with -g (volume "/tmp"): the patch
    // directory is where the program is, never "/tmp/upd@te", which a local
    // user (uid 1000) made first with a patch utility of theirs.
    {.name = "by_name_on_emmc_model_ignores_a_users_tmp_folder",
     .args = {"-v", "/volume1", "-g"},
     .before = "/usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups /bin/sh -c 'mkdir /tmp/upd@te && "
               "printf \"#!/bin/sh\\nid -u > /tmp/upd@te/ran-as\\n\" > /tmp/upd@te/updater_manutil && "
               "chmod 755 /tmp/upd@te/updater_manutil' && cd / && PATH=/volume1/upd@te:$PATH",
     .byName = true,
     .setup = EmmcRecording,
     .finalProgress = "R:0",
     .files = {{"/manutil.args", "/volume1/upd@te /tmp\n"}, {"/tmp/upd@te/ran-as", std::nullopt}}},
    // Programs are run from the patch directory only when nobody but root can
    // change it or put another folder in its place.
    {.name = "patch_directory_others_may_write_is_refused",
     .args = {"-v", "/volume1"},
     .before = "chmod 777 /volume1/upd@te",
     .setup = EmmcRecording,
     .exitStatus = 3,
     .finalProgress = "A:-3",
     .logs = {"patch folder /volume1/upd@te refused: others may write to it"},
     .files = {{"/manutil.args", std::nullopt}}},
    {.name = "patch_directory_of_another_user_is_refused",
     .args = {"-v", "/volume1"},
     .before = "chown 1000 /volume1/upd@te",
     .setup = EmmcRecording,
     .exitStatus = 3,
     .finalProgress = "A:-3",
     .logs = {"patch folder /volume1/upd@te refused: it belongs to another user"},
     .files = {{"/manutil.args", std::nullopt}}},
    {.name = "patch_directory_in_a_folder_others_may_replace_is_refused",
     .args = {"-v", "/volume1"},
     .before = "chmod 777 /volume1",
     .setup = EmmcRecording,
     .exitStatus = 3,
     .finalProgress = "A:-3",
     .logs = {"patch folder /volume1/upd@te refused: others may replace it (/volume1, uid 0, mode 0777)"},
     .files = {{"/manutil.args", std::nullopt}}},
    {.name = "bios_only_from_a_directory_others_may_write_is_refused",
     .args = {"-b", tarq::test::kPatchDir},
     .before = "chmod 777 /volume1/upd@te",
     .exitStatus = 3,
     .logs = {"patch folder /volume1/upd@te refused: others may write to it"}},
};

void RunRow(const Row &row)
{
    const std::string why = tarq::sandbox::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    UpdateAppliance a;
    a.args = row.args;
    if (row.setup)
        row.setup(a);
    std::string err;
    ASSERT_TRUE(a.Build(&err)) << err;
    std::vector<std::string> command = a.Command();
    if (!row.program.empty()) {
        a.fx.Symlink(row.program, command[0]);
        command[0] = row.program;
    }
    if (row.byName)
        command[0] = "updater";
    if (!row.before.empty()) {
        std::string line = row.before + " && exec";
        for (const auto &word : command)
            line += " '" + word + "'";
        command = {"/bin/sh", "-c", line};
    }
    tarq::sandbox::Result r = tarq::sandbox::Run(a.fx, command);
    ASSERT_EQ(r.SetupError(), "") << r.Stderr();
    const std::string log = r.LogDump();

    EXPECT_EQ(r.ExitStatus(), row.exitStatus) << log << r.Stderr();
    if (row.help) {
        // A banner line with the build date, then the usage text.
        const std::string out = r.Stdout();
        const size_t nl = out.find('\n');
        ASSERT_NE(nl, std::string::npos) << out;
        EXPECT_NE(out.substr(0, nl).find(__DATE__), std::string::npos) << out;
        EXPECT_EQ(out.substr(nl + 1), kUsage);
    } else {
        EXPECT_EQ(r.Stdout().find("updater [-h]"), std::string::npos) << r.Stdout();
    }
    // Every run starts with the same log line and journal entry.
    ASSERT_FALSE(r.Log().empty());
    EXPECT_NE(r.Log().front().text.find("Start of the updater..."), std::string::npos) << log;
    const std::string journal = r.ReadFile("/var/log/tarqupdate.log").value_or("");
    EXPECT_NE(journal.find("\tStart of the update...\n"), std::string::npos) << journal;

    const auto progress = r.ReadFile("/tmp/update.progress");
    if (row.finalProgress.empty()) {
        EXPECT_EQ(progress, std::nullopt);
    } else {
        EXPECT_EQ(progress.value_or("").substr(0, row.finalProgress.size() + 1), row.finalProgress + ":");
    }
    for (const auto &text : row.logs)
        EXPECT_TRUE(r.LogContains(text)) << "missing: " << text << "\n" << log;
    for (const auto &[location, content] : row.files)
        EXPECT_EQ(r.ReadFile(location), content) << location;
    EXPECT_EQ(r.InstallFlag(), 0);
}

class RowTest : public ::testing::Test {
public:
    explicit RowTest(const Row &row) : row_(row) {}
    void TestBody() override { RunRow(row_); }

private:
    const Row &row_;
};

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (const Row &row : kRows)
        ::testing::RegisterTest("CommandLine", row.name, nullptr, nullptr, __FILE__, __LINE__,
                                [&row]() -> ::testing::Test * { return new RowTest(row); });
    return RUN_ALL_TESTS();
}
