// The BIOS update in the appliance, with doubles of the vendor tools written
// into the patch directory (/patch, the probe's working directory):
//   - the AMI tool reports the board's version (/s) from /tmp/bios/board and
//     the image's version (<image> /u) from the image file itself, and for
//     <image> /p /b /n /x appends the image's content to /tmp/bios/flashed;
//     /tmp/bios/fail_<s|u|p> holds how many runs of that kind fail first.
//     Every run appends "<tool> <args> [<driver link>]" to /tmp/bios/calls.
//   - the Insyde tool records its arguments and the device node it needs,
//     and exits with the status in /tmp/bios/insyde_status;
//   - insmod and rmmod append their arguments to /tmp/bios/modules.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <syslog.h>
#include <vector>

#include "probe_run.h"

namespace {

using tarq::sandbox::Fixture;
using updt::test::ProbeRun;
using updt::test::RunScript;

// Shell double of the AMI tool. It records the link amifldrv_mod.o names and, when that target is
// itself a link, appends ">" and the second target. "ha-flag" is added while /tmp/aha/bios_upgrade
// exists, and "ha-locked" while another process holds the upgrade lock. fail() decrements
// fail_<kind> and exits 1 while the count is above zero, so a count of 3 fails the first three
// runs of that kind. Arguments not listed exit 2.
constexpr const char *kAmiTool = R"sh(#!/bin/sh
d=/tmp/bios
drv=$(readlink amifldrv_mod.o)
[ -L "$drv" ] && drv="$drv>$(readlink "$drv")"
extra=
[ -e /tmp/aha/bios_upgrade ] && extra=" ha-flag"
if [ -e /tmp/aha/.aha.lock.upgrade.bios ] && ! flock -n /tmp/aha/.aha.lock.upgrade.bios true; then
  extra="$extra ha-locked"
fi
echo "${0##*/} $* [$drv]$extra" >> $d/calls
fail() {
  n=$(cat $d/fail_$1 2>/dev/null || echo 0)
  if [ "$n" -gt 0 ]; then echo $((n - 1)) > $d/fail_$1; exit 1; fi
}
case "$*" in
  "/s") fail s; echo "Board report"; echo "System ROM ID=\"$(cat $d/board)\"" ;;
  "bios.ROM /u") fail u; echo "Image report"; echo "ROM File ROM ID=\"$(cat bios.ROM)\"" ;;
  "bios.ROM /p /b /n /x") fail p; cat bios.ROM >> $d/flashed ;;
  *) exit 2 ;;
esac
)sh";

// Shell double of the Insyde tool. stat prints /dev/isfl as its file type, its major and minor in
// hex, and its octal mode, so a run logs what node the routine left there.
constexpr const char *kInsydeTool = R"sh(#!/bin/sh
echo "${0##*/} $* isfl=$(stat -c '%F %t:%T %a' /dev/isfl)" >> /tmp/bios/calls
exit $(cat /tmp/bios/insyde_status)
)sh";

// Both insmod and rmmod run this script, so the basename starts each line with the command's own
// name. A nonzero insmod_status fails rmmod as well.
constexpr const char *kModuleTool = R"sh(#!/bin/sh
echo "${0##*/} $*" >> /tmp/bios/modules
exit $(cat /tmp/bios/insmod_status 2>/dev/null || echo 0)
)sh";

// One AMI driver build per supported kernel release, plus the 32-bit build;
// ToolAndDriverFollowMachineAndKernelRelease shows which release selects which build.
constexpr const char *kAmiDrivers[] = {"amifldrv_mod64_2_6_32.o",  "amifldrv_mod64_3_2_11.o",
                                       "amifldrv_mod64_3_2_40.o",  "amifldrv_mod64_3_10_35.o",
                                       "amifldrv_mod64_3_10_77.o", "amifldrv_mod32.o"};

// An AMI board and its patch. Every driver build and both tools are there
// unless a case leaves one out.
struct Ami {
    const char *machine = "x86_64";
    const char *release = "3.2.40-custom";
    // The default board 210 is older than the default image 212, so a default run flashes.
    const char *board = "210";      // the board's BIOS version
    const char *image = "212";      // bios.ROM (its content is its version); nullptr: none
    const char *image100 = nullptr; // bios100.ROM
    // How many of the first /s, /u and flash runs fail; Patch writes only the nonzero ones, and
    // the tool reads a missing file as 0.
    int failS = 0, failU = 0, failP = 0;
    std::vector<std::string> missing = {}; // patch files left out
    bool fallbackDriver = false;           // the patch carries amifldrv_mod64.o
    bool installedDriver = false;          // /lib/modules/amifldrv_mod.o
};

// Builds the sandbox for an AMI board: config and version files, the board's DMI product name, the
// tool state under /tmp/bios, and the patch directory. Patch files are first gathered in a map by
// name, so that missing can drop any of them before they are written.
Fixture Patch(const Ami &a)
{
    Fixture fx;
    fx.Conf("unique", "tarquell_x86_test").Version("majorversion", "6").Version("minorversion", "0");
    fx.Version("buildphase", "0").Version("buildnumber", "5000");
    fx.File("/sys/class/dmi/id/product_name", "DS1000\n").Dir("/usr/lib/modules");
    fx.Dir("/tmp/bios").File("/tmp/bios/board", a.board);
    // Only nonzero counts are written, because the tool treats an absent fail file as no failures.
    for (const auto &[kind, n] : {std::pair{"s", a.failS}, {"u", a.failU}, {"p", a.failP}})
        if (n)
            fx.File(std::string("/tmp/bios/fail_") + kind, std::to_string(n));
    std::map<std::string, std::pair<std::string, mode_t>> files;
    for (const char *tool : {"afulnx_26_64", "afulnx_26_32"})
        files[tool] = {kAmiTool, 0755};
    for (const char *driver : kAmiDrivers)
        files[driver] = {std::string("driver ") + driver + "\n", 0644};
    if (a.fallbackDriver)
        files["amifldrv_mod64.o"] = {"driver amifldrv_mod64.o\n", 0644};
    if (a.image)
        files["bios.ROM"] = {a.image, 0644};
    if (a.image100)
        files["bios100.ROM"] = {a.image100, 0644};
    for (const auto &name : a.missing)
        files.erase(name);
    fx.Dir("/patch");
    for (const auto &[name, file] : files)
        fx.File("/patch/" + name, file.first, file.second);
    // The installed driver goes outside the patch directory, so PatchNames and AfterLinking never
    // list it.
    if (a.installedDriver)
        fx.File("/usr/lib/modules/amifldrv_mod.o", "installed driver\n");
    return fx;
}

// The patch directory as it was before the run (file names).
std::vector<std::string> PatchNames(const Fixture &fx)
{
    // Fixture paths under /patch/ are reduced to bare names by dropping those 7 characters, then
    // sorted so the order in which Patch added them does not matter.
    std::vector<std::string> names;
    for (const auto &f : fx.files)
        if (f.location.rfind("/patch/", 0) == 0)
            names.push_back(f.location.substr(7));
    std::sort(names.begin(), names.end());
    return names;
}

// A file that was never written yields no lines, so "no tool ran" compares equal to an empty
// vector.
std::vector<std::string> Lines(const std::optional<std::string> &text)
{
    std::vector<std::string> lines;
    if (!text)
        return lines;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

int CountLog(const ProbeRun &run, const std::string &needle, int severity)
{
    int n = 0;
    for (const auto &line : run.result.Log())
        n += line.text.find(needle) != std::string::npos && line.severity == severity;
    return n;
}

// Runs the probe steps from the patch directory; the device node /dev/mem is
// described afterwards as "mem <type> <major>:<minor> <mode>", and the two
// driver links as "links <amifldrv_mod.o target> <amifldrv_mod64.o target>"
// ("-" where that name is not a link).
ProbeRun RunBios(const Fixture &fx, const std::string &steps)
{
    // stat's error goes to stdout through 2>&1, so a missing /dev/mem shows in the mem line
    // instead of leaving it empty. readlink fails on a name that is not a link, and that failure
    // prints "-".
    return RunScript(fx,
                     "cd /patch && /probe " + steps +
                         "; echo \"mem $(stat -c '%F %t:%T %a' /dev/mem 2>&1)\"; "
                         "echo \"links $(readlink amifldrv_mod.o || echo -) $(readlink amifldrv_mod64.o || echo -)\"");
}

// The patch directory after an AMI run that got as far as linking its driver:
// what was there less the two reports (the only names the end step removes),
// the driver link, and (on other kernels with an installed driver) the link
// named like the generic build.
std::vector<std::string> AfterLinking(const Fixture &fx, bool fallbackLink = false)
{
    std::vector<std::string> names = PatchNames(fx);
    std::erase(names, "old_bios_ver");
    std::erase(names, "new_bios_ver");
    names.push_back("amifldrv_mod.o");
    // The generic-named link is added only when the patch did not already carry that file; when it
    // did, the name was already listed.
    if (fallbackLink && std::find(names.begin(), names.end(), "amifldrv_mod64.o") == names.end())
        names.push_back("amifldrv_mod64.o");
    std::sort(names.begin(), names.end());
    return names;
}

// The three tool runs of an update that flashes, through the given tool and driver link.
std::vector<std::string> FlashCalls(const std::string &tool, const std::string &driver)
{
    // In run order: board report, image report, flash. VersionAndFamilyRules compares a prefix of
    // this list to show how far a run got.
    return {tool + " /s [" + driver + "]", tool + " bios.ROM /u [" + driver + "]",
            tool + " bios.ROM /p /b /n /x [" + driver + "]"};
}

TEST(AmiBiosUpgrade, ToolAndDriverFollowMachineAndKernelRelease)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *machine, *release;
        bool fallbackDriver, installedDriver;
        const char *tool, *driver; // the tool run and the driver its link names
    };
    // Each listed release maps to its own driver build, and the "-custom" and "+" suffixes are
    // ignored. A 4.4.59 kernel has no matching build, so the run falls back to the installed
    // driver, then to the patch's generic build; i686 always uses the 32-bit tool and driver.
    const Case cases[] = {
        {"x86_64", "2.6.32", false, false, "afulnx_26_64", "amifldrv_mod64_2_6_32.o"},
        {"x86_64", "3.2.11", false, false, "afulnx_26_64", "amifldrv_mod64_3_2_11.o"},
        {"x86_64", "3.2.40-custom", false, false, "afulnx_26_64", "amifldrv_mod64_3_2_40.o"},
        {"x86_64", "3.10.35", false, false, "afulnx_26_64", "amifldrv_mod64_3_10_35.o"},
        {"x86_64", "3.10.77+", false, false, "afulnx_26_64", "amifldrv_mod64_3_10_77.o"},
        // Other kernels: the installed driver, reached through a link named
        // like the patch's generic build, wins over that build.
        {"x86_64", "4.4.59", false, true, "afulnx_26_64", "amifldrv_mod64.o>/lib/modules/amifldrv_mod.o"},
        {"x86_64", "4.4.59", true, false, "afulnx_26_64", "amifldrv_mod64.o"},
        {"i686", "3.2.40", false, false, "afulnx_26_32", "amifldrv_mod32.o"},
    };
    for (const auto &c : cases) {
        const std::string name = std::string(c.machine) + " " + c.release;
        Fixture fx = Patch({.machine = c.machine,
                            .release = c.release,
                            .fallbackDriver = c.fallbackDriver,
                            .installedDriver = c.installedDriver});
        auto run = RunBios(fx, std::string("uname:") + c.machine + ":" + c.release + " bios");
        ASSERT_BUILT(run);
        // "1" means the image was flashed; the flashed file below must then hold the image content
        // "212".
        EXPECT_EQ(run.Step("bios"), "1") << name << run.result.LogDump();
        EXPECT_EQ(Lines(run.result.ReadFile("/tmp/bios/calls")), FlashCalls(c.tool, c.driver)) << name;
        EXPECT_EQ(run.result.ReadFile("/tmp/bios/flashed"), "212") << name;
        EXPECT_TRUE(run.result.LogContains("BIOS upgrade finished!")) << name;
        // The kernel version is expected in the log only on x86_64 runs.
        EXPECT_EQ(run.result.LogContains(std::string("Kernel Version: ") + c.release),
                  std::string(c.machine) == "x86_64")
            << name;
        // The reports are gone; the driver links stay beside the drivers (the
        // patch's own generic build is not replaced when no driver is installed).
        EXPECT_EQ(run.result.ListDir("/patch"), AfterLinking(fx, c.installedDriver)) << name;
        const std::string driver = c.driver;
        const size_t arrow = driver.find('>');
        // For "amifldrv_mod64.o>/lib/modules/amifldrv_mod.o" this expects "amifldrv_mod64.o
        // /lib/modules/amifldrv_mod.o". Without '>', substr up to npos takes the whole string and
        // the second link is "-".
        EXPECT_EQ(run.Step("links"),
                  driver.substr(0, arrow) + " " + (arrow == std::string::npos ? "-" : driver.substr(arrow + 1)))
            << name;
        // When the patch carries the generic build and nothing is installed, the file must keep
        // its own content rather than be turned into a link.
        if (c.fallbackDriver && !c.installedDriver) {
            EXPECT_EQ(run.result.ReadFile("/patch/amifldrv_mod64.o"), "driver amifldrv_mod64.o\n") << name;
        }
        // stat prints the major and minor in hex, and the mode 640 is the node's permission bits.
        EXPECT_EQ(run.Step("mem"), "character special file 1:1 640") << name;
    }
}

TEST(AmiBiosUpgrade, MissingFilesFailBeforeAnyToolRuns)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *name;
        Ami ami;
        const char *log;
        const char *notLogged; // nullptr: nothing
    };
    // Every case fails with -1. The 32-bit message must not carry the " for <release>" suffix, and
    // a 4.4.59 kernel with neither an installed driver nor the generic build names the generic
    // build as missing.
    const Case cases[] = {
        {"no tool", {.missing = {"afulnx_26_64"}}, "Bios upgrade needed file is not exist for 3.2.40-custom", nullptr},
        {"no image", {.image = nullptr}, "Bios upgrade needed file is not exist for 3.2.40-custom", nullptr},
        {"no driver",
         {.missing = {"amifldrv_mod64_3_2_40.o"}},
         "Bios upgrade needed file is not exist for 3.2.40-custom",
         nullptr},
        {"32-bit without driver",
         {.machine = "i686", .missing = {"amifldrv_mod32.o"}},
         "Bios upgrade needed file is not exist",
         "not exist for"},
        {"other kernel, no driver at all",
         {.release = "4.4.59"},
         "Bios upgrade needed kernel module is not exist [amifldrv_mod64.o]",
         nullptr},
    };
    for (const auto &c : cases) {
        Fixture fx = Patch(c.ami);
        auto run = RunBios(fx, std::string("uname:") + c.ami.machine + ":" + c.ami.release + " bios");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("bios"), "-1") << c.name;
        EXPECT_TRUE(run.result.LogContains(c.log)) << c.name << run.result.LogDump();
        if (c.notLogged) {
            EXPECT_FALSE(run.result.LogContains(c.notLogged)) << c.name;
        }
        // No calls file means no tool ran at all.
        EXPECT_FALSE(run.result.ReadFile("/tmp/bios/calls")) << c.name;
        // The patch must be unchanged: no driver link and no report file were created.
        EXPECT_EQ(run.result.ListDir("/patch"), PatchNames(fx)) << c.name;
    }

    // A uname failure ends the run before any tool runs, on the default board.
    Fixture fx = Patch({});
    auto run = RunBios(fx, "uname-fail bios");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("bios"), "-1");
    EXPECT_TRUE(run.result.LogContains("fail to get architecture type"));
    EXPECT_FALSE(run.result.ReadFile("/tmp/bios/calls"));
}

// Report names are created anew: links left under them are replaced, never
// written through.
TEST(AmiBiosUpgrade, LinksUnderTheReportNamesAreNotFollowed)
{
    SANDBOX_OR_SKIP();
    Fixture fx = Patch({});
    // Both report names start as links to a file outside the patch; the run must not write through
    // them, and AfterLinking expects both names to be gone afterwards.
    fx.File("/etc/victim", "keep\n").Symlink("/patch/old_bios_ver", "/etc/victim");
    fx.Symlink("/patch/new_bios_ver", "/etc/victim");
    auto run = RunBios(fx, "uname:x86_64:3.2.40-custom bios");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("bios"), "1") << run.result.LogDump();
    EXPECT_EQ(run.result.ReadFile("/etc/victim"), "keep\n");
    EXPECT_EQ(run.result.ReadFile("/tmp/bios/flashed"), "212");
    EXPECT_EQ(run.result.ListDir("/patch"), AfterLinking(fx));
}

TEST(AmiBiosUpgrade, VersionAndFamilyRules)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *name;
        Ami ami;
        bool group;
        const char *result;
        // Used as a count of leading entries of FlashCalls: 1 means only /s ran, 2 means both
        // reports ran, 3 means the image was flashed.
        int toolRuns; // /s, /u, flash: how far the run got
        std::optional<std::string> flashed;
        const char *log;                       // nullptr: none expected
        std::optional<std::string> imageAfter; // bios.ROM afterwards
    };
    // Board 105 is in the 1xx family, so bios100.ROM (210) replaces bios.ROM; 105 and 210 are in
    // different families, so nothing is flashed and bios.ROM is left holding 210. An equal or
    // older image is not flashed unless the run is a group update. A 1xx board with no bios100.ROM
    // stops after the board report.
    const Case cases[] = {
        {"families 1 and 2",
         {.board = "105", .image = "250", .image100 = "210"},
         false,
         "0",
         2,
         std::nullopt,
         "Platform is not matched, don't upgrade BIOS!! old bios 105, new bios 210",
         "210"},
        {"same version", {.board = "212", .image = "212"}, false, "0", 2, std::nullopt, nullptr, "212"},
        {"older image", {.board = "212", .image = "211"}, false, "0", 2, std::nullopt, nullptr, "211"},
        {"same version, group update",
         {.board = "212", .image = "212"},
         true,
         "1",
         3,
         "212",
         "BIOS upgrade finished!",
         "212"},
        // The 1xx image takes the ordinary image's name before its version is read.
        {"1xx board takes bios100.ROM",
         {.board = "150", .image = "250", .image100 = "160"},
         false,
         "1",
         3,
         "160",
         "BIOS upgrade finished!",
         "160"},
        {"1xx board without bios100.ROM",
         {.board = "150", .image = "160"},
         false,
         "0",
         1,
         std::nullopt,
         "Bios upgrade needed file is not exist",
         "160"},
    };
    for (const auto &c : cases) {
        Fixture fx = Patch(c.ami);
        auto run = RunBios(fx, std::string(c.group ? "group " : "") + "uname:x86_64:3.2.40-custom bios");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("bios"), c.result) << c.name << run.result.LogDump();
        const auto all = FlashCalls("afulnx_26_64", "amifldrv_mod64_3_2_40.o");
        // all has three entries; toolRuns picks how many of them must have run, in order.
        EXPECT_EQ(Lines(run.result.ReadFile("/tmp/bios/calls")),
                  std::vector<std::string>(all.begin(), all.begin() + c.toolRuns))
            << c.name;
        EXPECT_EQ(run.result.ReadFile("/tmp/bios/flashed"), c.flashed) << c.name;
        if (c.log) {
            EXPECT_TRUE(run.result.LogContains(c.log)) << c.name << run.result.LogDump();
        }
        EXPECT_EQ(run.result.ReadFile("/patch/bios.ROM"), c.imageAfter) << c.name;
        // In every case that shipped bios100.ROM, the file is gone afterwards because it was
        // renamed.
        if (c.ami.image100) {
            EXPECT_FALSE(run.result.ReadFile("/patch/bios100.ROM")) << c.name;
        }
        // bios100.ROM, when there, took the image's name.
        std::vector<std::string> after = AfterLinking(fx);
        std::erase(after, "bios100.ROM");
        EXPECT_EQ(run.result.ListDir("/patch"), after) << c.name;
        EXPECT_EQ(run.Step("links"), "amifldrv_mod64_3_2_40.o -") << c.name;
    }
}

TEST(AmiBiosUpgrade, ToolFailuresAreRetriedThreeTimes)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *name;
        Ami ami;
        const char *result;
        int reportRuns, flashRuns; // runs of /s plus /u, runs of the flash
        const char *retryLine;
        int retries;
        const char *finalLine;
    };
    // With failP 2 the flash runs three times, logs two retries and succeeds. With failP 3 all
    // three flash runs fail, so three retries are logged and the result is -1. With failS 3 the
    // board report runs three times and nothing follows. With failU 1 there is one /s, two /u and
    // one flash: reportRuns 3 and flashRuns 1.
    const Case cases[] = {
        {"flash fails twice",
         {.failP = 2},
         "1",
         2,
         3,
         "retried to execute afulnx_26_64 bios.ROM",
         2,
         "BIOS upgrade finished!"},
        {"flash fails three times",
         {.failP = 3},
         "-1",
         2,
         3,
         "retried to execute afulnx_26_64 bios.ROM",
         3,
         "fail execute afulnx_26_64 bios.ROM"},
        {"board report fails three times",
         {.failS = 3},
         "-1",
         3,
         0,
         "retried to get old BIOS version",
         3,
         "failed to get old BIOS version"},
        {"image report fails once",
         {.failU = 1},
         "1",
         3,
         1,
         "retried to get new BIOS version",
         1,
         "BIOS upgrade finished!"},
    };
    for (const auto &c : cases) {
        Fixture fx = Patch(c.ami);
        auto run = RunBios(fx, "uname:x86_64:3.2.40-custom bios");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("bios"), c.result) << c.name << run.result.LogDump();
        int reports = 0, flashes = 0;
        for (const auto &call : Lines(run.result.ReadFile("/tmp/bios/calls")))
            (call.find("/p /b /n /x") != std::string::npos ? flashes : reports)++;
        EXPECT_EQ(reports, c.reportRuns) << c.name;
        EXPECT_EQ(flashes, c.flashRuns) << c.name;
        // Retries are counted only at LOG_INFO, while the final line is checked at LOG_ERR.
        EXPECT_EQ(CountLog(run, c.retryLine, LOG_INFO), c.retries) << c.name << run.result.LogDump();
        EXPECT_TRUE(run.result.LogContains(c.finalLine, LOG_ERR)) << c.name;
        // The image lands in flashed only when the run returned "1".
        EXPECT_EQ(run.result.ReadFile("/tmp/bios/flashed"),
                  std::string(c.result) == "1" ? std::optional<std::string>("212") : std::nullopt)
            << c.name;
        // Even failed runs here had already linked the driver, and their reports are removed too.
        EXPECT_EQ(run.result.ListDir("/patch"), AfterLinking(fx)) << c.name;
    }
}

TEST(AmiBiosUpgrade, OldBuildsOfTwoModelsAreNotFlashedFromTheInstaller)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *model, *build;
        bool network;
        Ami ami;
        const char *result;
    };
    // Models mk-70 and mk-90 at build 2378 are skipped only in a network install; build 2379,
    // another model, or a non-network run is flashed. A 1xx board is flashed even in the skipped
    // combination.
    const Case cases[] = {
        {"tarquell_zevuroro_mk-70", "2378", true, {}, "0"},
        {"tarquell_zevuroro_mk-90", "2378", true, {}, "0"},
        {"tarquell_zevuroro_mk-70", "2379", true, {}, "1"},
        {"tarquell_zevuroro_mk-90", "2379", true, {}, "1"},
        {"tarquell_zevuroro_mk-80", "2000", true, {}, "1"},
        {"tarquell_zevuroro_mk-70", "2378", false, {}, "1"},
        // Boards of the 1xx family are flashed whatever the model.
        {"tarquell_zevuroro_mk-70", "2378", true, {.board = "150", .image100 = "160"}, "1"},
    };
    for (const auto &c : cases) {
        const std::string name = std::string(c.model) + " " + c.build + (c.network ? " installer" : "");
        Fixture fx = Patch(c.ami);
        // Patch's config and version entries are cleared so that this case's model and build are
        // the only ones written.
        fx.conf.clear();
        fx.version.clear();
        fx.Conf("unique", c.model).Version("majorversion", "6").Version("minorversion", "0");
        fx.Version("buildphase", "0").Version("buildnumber", c.build);
        auto run = RunBios(fx, std::string(c.network ? "network " : "") + "uname:x86_64:3.2.40-custom bios");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("bios"), c.result) << name << run.result.LogDump();
        // In these cases a "0" result arises only from the skip, so skipped follows the result.
        const bool skipped = std::string(c.result) == "0";
        EXPECT_EQ(run.result.LogContains("Skip BIOS upgrade, this version will cause Beaconer timeout"), skipped)
            << name;
        EXPECT_EQ(run.result.ReadFile("/tmp/bios/flashed").has_value(), !skipped) << name;
        std::vector<std::string> after = AfterLinking(fx);
        if (c.ami.image100)
            std::erase(after, "bios100.ROM"); // took the image's name
        EXPECT_EQ(run.result.ListDir("/patch"), after) << name;
    }
}

// A Tarqden board: the Insyde tool, its drivers and its device node.
struct Insyde {
    const char *release = "4.4.59";
    const char *status = "0"; // the tool's exit status
    // Written to insmod_status, which rmmod reads as well.
    const char *insmodStatus = "0";
    bool image = true;
    // installed puts both drivers in /usr/lib/modules; installedIsfl puts only the isfl one there.
    bool installed = true;                 // both drivers already in /lib/modules
    bool installedIsfl = false;            // only the isfl driver installed
    // The nodes are empty regular files, so the tool's stat shows whether the routine replaced
    // them.
    bool nodesThere = false;               // /dev/mem and /dev/isfl exist (as plain files)
    std::vector<std::string> missing = {}; // patch files left out
};

Fixture InsydePatch(const Insyde &i)
{
    Fixture fx;
    fx.Conf("unique", "tarquell_x86_test").Version("majorversion", "6").Version("minorversion", "0");
    fx.File("/sys/class/dmi/id/product_name", "Tarqden\n");
    fx.Dir("/tmp/bios").File("/tmp/bios/insyde_status", i.status).File("/tmp/bios/insmod_status", i.insmodStatus);
    fx.File("/usr/sbin/insmod", kModuleTool, 0755).File("/usr/sbin/rmmod", kModuleTool, 0755);
    fx.Dir("/usr/lib/modules");
    if (i.nodesThere)
        fx.File("/dev/mem", "").File("/dev/isfl", "");
    if (i.installed || i.installedIsfl)
        fx.File("/usr/lib/modules/isfl_drv_x64.ko", "installed isfl\n");
    if (i.installed)
        fx.File("/usr/lib/modules/lfdd_drv.ko", "installed lfdd\n");
    std::map<std::string, std::pair<std::string, mode_t>> files = {
        {"H2OFFT-Lx64", {kInsydeTool, 0755}},
        {"platform.ini", {"[platform]\n", 0644}},
        {"isfl_drv_x64.ko", {"patch isfl\n", 0644}},
        {"lfdd_drv.ko", {"patch lfdd\n", 0644}},
        {"isfl_drv_x64_3_2_40.ko", {"patch isfl 3.2.40\n", 0644}},
        {"lfdd_drv_3_2_40.ko", {"patch lfdd 3.2.40\n", 0644}},
    };
    if (i.image)
        files["bios.ROM"] = {"insyde image\n", 0644};
    for (const auto &name : i.missing)
        files.erase(name);
    fx.Dir("/patch");
    for (const auto &[name, file] : files)
        fx.File("/patch/" + name, file.first, file.second);
    return fx;
}

// Runs UPDTUpgradeBios on the board, then prints the installed drivers as
// "drv-<name> <first line or absent>".
ProbeRun RunInsyde(const Fixture &fx, const std::string &steps)
{
    // head -n1 prints the first line of each installed driver, which is enough to tell the
    // installed, generic and 3.2.40 copies apart; a missing file prints "absent".
    return RunScript(fx, "cd /patch && /probe " + steps +
                             "; for f in isfl_drv_x64.ko lfdd_drv.ko; do "
                             "echo \"drv-$f $(head -n1 /lib/modules/$f 2>/dev/null || echo absent)\"; done");
}

// The modules log when nothing was loaded: both drivers are still unloaded.
const std::vector<std::string> kUnloadOnly = {"rmmod isfl_drv", "rmmod lfdd_drv"};
const std::vector<std::string> kLoadAndUnload = {"insmod /lib/modules/isfl_drv_x64.ko",
                                                 "insmod /lib/modules/lfdd_drv.ko", "rmmod isfl_drv", "rmmod lfdd_drv"};
// The expected tool line when the routine created /dev/isfl as a character device with this major,
// minor and mode.
constexpr const char *kInsydeRun = "H2OFFT-Lx64 bios.ROM -BIOS -ALL -N isfl=character special file 64:0 640";

TEST(InsydeBiosUpgrade, ToolStatusesAndFailures)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *name;
        Insyde board;
        std::string steps;
        const char *result;
        std::vector<std::string> toolRuns, modules;
        const char *log; // nullptr: none expected
    };
    // Exit statuses 0, 5 and 7 count as success and 1 as failure. With no image the update is
    // skipped with result 0, yet both drivers are still unloaded. A failed insmod stops after the
    // first driver. Existing nodes are left as they are, so the tool sees a regular empty file. A
    // refused mknod of /dev/isfl fails with errno 1, which the probe's mknod-fail step sets.
    const Case cases[] = {
        {"status 0", {.status = "0"}, "bios", "0", {kInsydeRun}, kLoadAndUnload, nullptr},
        {"status 5", {.status = "5"}, "bios", "0", {kInsydeRun}, kLoadAndUnload, nullptr},
        {"status 7", {.status = "7"}, "bios", "0", {kInsydeRun}, kLoadAndUnload, nullptr},
        {"status 1",
         {.status = "1"},
         "bios",
         "-1",
         {kInsydeRun},
         kLoadAndUnload,
         "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed!"},
        {"no image",
         {.image = false},
         "bios",
         "0",
         {},
         kUnloadOnly,
         "No image provided, skip BIOS updating. System updating sequence continue..."},
        {"no platform.ini",
         {.missing = {"platform.ini"}},
         "bios",
         "-1",
         {},
         kUnloadOnly,
         "Bios upgrade needed file is not exist"},
        {"insmod fails",
         {.insmodStatus = "1"},
         "bios",
         "-1",
         {},
         {"insmod /lib/modules/isfl_drv_x64.ko", "rmmod isfl_drv", "rmmod lfdd_drv"},
         "insert module failed!"},
        {"nodes already there",
         {.nodesThere = true},
         "bios",
         "0",
         {"H2OFFT-Lx64 bios.ROM -BIOS -ALL -N isfl=regular empty file 0:0 644"},
         kLoadAndUnload,
         nullptr},
        {"device node refused",
         {},
         "mknod-fail:/dev/isfl bios",
         "-1",
         {},
         kUnloadOnly,
         "fail to mknod /dev/isfl, errno=1"},
        {"uname fails",
         {.installed = false},
         "uname-fail bios-insyde",
         "-1",
         {},
         kUnloadOnly,
         "fail to get architecture type"},
    };
    for (const auto &c : cases) {
        Fixture fx = InsydePatch(c.board);
        auto run = RunInsyde(fx, c.steps + " err");
        ASSERT_BUILT(run);
        // The routine's step is the last word of steps, e.g. "mknod-fail:/dev/isfl bios" gives
        // "bios".
        const std::string step = c.steps.substr(c.steps.rfind(' ') + 1);
        EXPECT_EQ(run.Step(step), c.result) << c.name << run.result.LogDump();
        EXPECT_EQ(Lines(run.result.ReadFile("/tmp/bios/calls")), c.toolRuns) << c.name;
        EXPECT_EQ(Lines(run.result.ReadFile("/tmp/bios/modules")), c.modules) << c.name;
        if (c.log) {
            EXPECT_TRUE(run.result.LogContains(c.log)) << c.name << run.result.LogDump();
        }
        // Only a tool that ran and failed is recorded as a failed program.
        EXPECT_EQ(run.Step("err") == "0x2A00 updt_upgrade_bios_insyde.cpp", std::string(c.name) == "status 1")
            << c.name << " " << run.Step("err");
        // The Insyde path leaves the patch directory unchanged in every case.
        EXPECT_EQ(run.result.ListDir("/patch"), PatchNames(fx)) << c.name;
    }
}

TEST(InsydeBiosUpgrade, DriversAreCopiedOnlyWhenNotInstalled)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *name;
        Insyde board;
        const char *result;
        const char *isfl, *lfdd; // installed drivers afterwards
        bool genericLog;
    };
    // Installed drivers are kept as they are. On a 3.2.40 kernel the 3.2.40 builds are copied; on
    // other kernels the generic builds are copied and the generic log line appears. When only isfl
    // is installed, both drivers are still replaced by the generic builds. A missing 3.2.40 lfdd
    // build copies isfl but leaves lfdd absent, and the result is -1.
    const Case cases[] = {
        {"installed drivers stay", {.release = "3.2.40-custom"}, "0", "installed isfl", "installed lfdd", false},
        {"3.2.40 kernel",
         {.release = "3.2.40-custom", .installed = false},
         "0",
         "patch isfl 3.2.40",
         "patch lfdd 3.2.40",
         false},
        {"other kernel", {.release = "4.4.59", .installed = false}, "0", "patch isfl", "patch lfdd", true},
        {"one installed",
         {.release = "4.4.59", .installed = false, .installedIsfl = true},
         "0",
         "patch isfl",
         "patch lfdd",
         true},
        // A copy that fails leaves no partial driver to be taken for an installed one.
        {"copy fails",
         {.release = "3.2.40", .installed = false, .missing = {"lfdd_drv_3_2_40.ko"}},
         "-1",
         "patch isfl 3.2.40",
         "absent",
         false},
    };
    for (const auto &c : cases) {
        Fixture fx = InsydePatch(c.board);
        auto run = RunInsyde(fx, std::string("uname:x86_64:") + c.board.release + " bios");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("bios"), c.result) << c.name << run.result.LogDump();
        EXPECT_EQ(run.Step("drv-isfl_drv_x64.ko"), c.isfl) << c.name;
        EXPECT_EQ(run.Step("drv-lfdd_drv.ko"), c.lfdd) << c.name;
        EXPECT_EQ(run.result.LogContains("Can't find correct isfl and lfdd driver, insert current isfl and lfdd"),
                  c.genericLog)
            << c.name;
        // A failed copy loads nothing; both drivers are only unloaded.
        if (std::string(c.result) == "-1") {
            EXPECT_TRUE(run.result.LogContains("driver module copy fail")) << c.name;
            EXPECT_EQ(Lines(run.result.ReadFile("/tmp/bios/modules")), kUnloadOnly) << c.name;
        }
    }
}

// Dual-controller models: the HA manager hears of the start before the tool
// runs and of the end on every path, with the same lock context.
TEST(BiosUpgradeHaNotices, EndNoticeFollowsEveryPath)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *name;
        Fixture fx;
        const char *result;
        std::vector<std::string> toolRuns;
        const char *log; // nullptr: no notice failure logged
    };
    // Turns a board into a dual-controller one: the dual-head config, the HA directory, and an HA
    // tool double that logs its arguments and exits with the given status.
    const auto dualHead = [](Fixture fx, const char *haToolStatus) {
        fx.Conf("support_dual_head", "yes").Dir("/tmp/aha");
        fx.File("/usr/tarq/tarqaha/bin/tarqaha",
                std::string("#!/bin/sh\necho \"$*\" >> /tmp/bios/tarqaha\nexit ") + haToolStatus + "\n", 0755);
        return fx;
    };
    // While a flash is underway every AMI tool run must see both the HA flag file and the held
    // upgrade lock.
    std::vector<std::string> flagged;
    for (const auto &call : FlashCalls("afulnx_26_64", "amifldrv_mod64_3_2_40.o"))
        flagged.push_back(call + " ha-flag ha-locked");
    // Flashing sends both notices. A missing tool fails before any run, yet its end notice must
    // not fail. A failed start notice stops the update before the tool runs.
    const Case cases[] = {
        {"flashed", dualHead(Patch({}), "0"), "1", flagged, nullptr},
        {"tool missing", dualHead(Patch({.missing = {"afulnx_26_64"}}), "0"), "-1", {}, nullptr},
        {"start notice fails", dualHead(Patch({}), "1"), "-1", {}, "Failed to notify ha mgr of bios upgrade start"},
        // The Insyde path sends the end notice only; with no start before it
        // the manager has no flag to clear, which is logged.
        {"insyde board",
         dualHead(InsydePatch({}), "0"),
         "0",
         {kInsydeRun},
         "Failed to notify ha mgr of bios upgrade end"},
    };
    for (const auto &c : cases) {
        // After the probe, the script reports whether the HA flag file still exists and whether
        // the upgrade lock can be taken at once; flock -n exits 0 only when the lock is free.
        auto run = RunScript(c.fx, "cd /patch && /probe uname:x86_64:3.2.40-custom bios; "
                                   "echo \"flag-after $(test -e /tmp/aha/bios_upgrade && echo 1 || echo 0)\"; "
                                   "flock -n /tmp/aha/.aha.lock.upgrade.bios true; echo \"lock-free $?\"");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("bios"), c.result) << c.name << run.result.LogDump();
        EXPECT_EQ(Lines(run.result.ReadFile("/tmp/bios/calls")), c.toolRuns) << c.name;
        EXPECT_EQ(run.Step("flag-after"), "0") << c.name;
        EXPECT_EQ(run.Step("lock-free"), "0") << c.name;
        if (c.log) {
            EXPECT_TRUE(run.result.LogContains(c.log)) << c.name << run.result.LogDump();
        } else {
            EXPECT_FALSE(run.result.LogContains("Failed to notify ha mgr")) << c.name << run.result.LogDump();
        }
        // The patch directory changes only when the run flashed; every other path leaves it as it
        // was.
        EXPECT_EQ(run.result.ListDir("/patch"), c.result == std::string("1") ? AfterLinking(c.fx) : PatchNames(c.fx))
            << c.name;
    }
}

} // namespace
