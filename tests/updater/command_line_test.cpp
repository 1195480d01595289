// The command line: options in order into the run settings, the options
// that end the parse, limits of the texts, and the run-mode table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/sequence.h"
#include "updater/settings.h"

namespace {

// Holds what one UPDTOptionResult call returns through its out-parameters; the settings it changes
// are read from gUpdateSettings after the call.
struct Parsed {
    UPDTOptionResult result;
    UpdateRunFlags flags;
    std::string taskDir;
    int badChar = 0;
};

// Resets the global settings so that each case starts from defaults, then puts the program path in
// front as argv[0].
Parsed Parse(std::vector<std::string> words, bool emmc = false, std::string program = "/volume1/upd@te/updater")
{
    gUpdateSettings = UpdateSettings{};
    gUpdateSettings.emmcBoot = emmc;
    // words is a by-value copy, so the caller's vector is unchanged; the argv pointers point into
    // this copy and are valid only until Parse returns.
    words.insert(words.begin(), program);
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    // argv ends with a null pointer, as the argv of main does.
    argv.push_back(nullptr);
    Parsed p{};
    const char *dir = nullptr;
    p.result = UPDTParseOptions(static_cast<int>(words.size()), argv.data(), &p.flags, &dir, &p.badChar);
    p.taskDir = dir ? dir : "";
    // commandName would point into words after the copy is destroyed, so it is cleared.
    p.flags.commandName = ""; // points into `words`
    return p;
}

TEST(CommandLine, SettingsFollowTheOptionsInOrder)
{
    // "/volume1/" is 9 characters, plus 31 gives 40; cutVolume keeps the first 31.
    const std::string longVolume = "/volume1/" + std::string(31, 'v'); // 40 characters
    const std::string cutVolume = longVolume.substr(0, 31);
    struct Case {
        const char *what;
        std::vector<std::string> words;
        bool emmc;
        const char *volume, *language;
        bool group;
    } cases[] = {
        {"defaults", {}, false, "/volume1", "enu", false},
        {"-g before -v on an eMMC model", {"-g", "-v", "/volume2"}, true, "/volume2", "enu", true},
        {"-v before -g on an eMMC model", {"-v", "/volume2", "-g"}, true, "/tmp", "enu", true},
        {"-v before -g on a disk model", {"-v", "/volume2", "-g"}, false, "/volume2", "enu", true},
        {"-l empty keeps the default", {"-l", ""}, false, "/volume1", "enu", false},
        {"-l longer than 7 characters is cut", {"-l", "abcdefghij"}, false, "/volume1", "abcdefg", false},
        // -d only reads from its volume: cut, as every other text.
        {"a 40-character -d volume is cut to 31", {"-d", longVolume}, false, cutVolume.c_str(), "enu", false},
        {"a 31-character volume is taken whole", {"-v", cutVolume}, false, cutVolume.c_str(), "enu", false},
        {"-r sets the volume", {"-r", "/volume3"}, false, "/volume3", "enu", false},
        {"-d sets the volume", {"-d", "/volume1/upd@te"}, false, "/volume1/upd@te", "enu", false},
    };
    // The eMMC rows show that order matters: "-g" after "-v" leaves the volume at "/tmp", while
    // "-v" after "-g" keeps "/volume2"; on a disk model "-g" does not change the volume.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Parsed p = Parse(c.words, c.emmc);
        EXPECT_EQ(p.result, UPDTOptionResult::kRun);
        EXPECT_STREQ(gUpdateSettings.volume, c.volume);
        EXPECT_STREQ(gUpdateSettings.language, c.language);
        EXPECT_EQ(gUpdateSettings.groupUpdate, c.group);
    }
}

TEST(CommandLine, FlagsOfTheRun)
{
    // preHook and checkDisk are expected to stay false with these options; "-k post" sets only the
    // post hook.
    Parsed p = Parse({"-x", "-s", "-i", "-r", "/volume3", "-k", "post", "-a", "/mnt/recover", "-p"});
    ASSERT_EQ(p.result, UPDTOptionResult::kRun);
    EXPECT_TRUE(p.flags.extractArchive && p.flags.setupMode && p.flags.migrationBackup && p.flags.smallUpdate);
    EXPECT_TRUE(p.flags.postHook && p.flags.verifyRecover && p.flags.compatCheck);
    EXPECT_FALSE(p.flags.preHook || p.flags.checkDisk);
    EXPECT_STREQ(p.flags.recoverRoot, "/mnt/recover");
    EXPECT_STREQ(gUpdateSettings.programPath, "/volume1/upd@te/updater");

    // A 41-character "-a" path keeps its first 31 characters: "/" followed by 30 r's.
    p = Parse({"-a", "/" + std::string(40, 'r')});
    EXPECT_EQ(std::string(p.flags.recoverRoot), "/" + std::string(30, 'r'));
}

TEST(CommandLine, OptionsThatEndTheParse)
{
    struct Case {
        const char *what;
        std::vector<std::string> words;
        UPDTOptionResult result;
        const char *taskDir;
        const char *volume; // shows which options took effect before
        int badChar;
        // An empty program keeps the default path that Parse uses.
        std::string program = ""; // the command line's first word ("": the usual one)
    } cases[] = {
        {"-h before -b", {"-v", "/volume2", "-h", "-b", "/patch"}, UPDTOptionResult::kHelp, "", "/volume2", 0},
        {"-b before -h", {"-b", "/patch", "-h"}, UPDTOptionResult::kBiosOnly, "/patch", "/volume1", 0},
        {"-f with its directory",
         {"-f", "/patch", "-v", "/volume2"},
         UPDTOptionResult::kFactoryOnly,
         "/patch",
         "/volume1",
         0},
        {"-k is case-sensitive", {"-k", "PRE"}, UPDTOptionResult::kBadHookType, "", "/volume1", 0},
        {"-k other word",
         {"-v", "/volume2", "-k", "both", "-v", "/volume3"},
         UPDTOptionResult::kBadHookType,
         "",
         "/volume2",
         0},
        {"unknown letter", {"-z"}, UPDTOptionResult::kBadOption, "", "/volume1", '?'},
        {"missing argument", {"-s", "-v"}, UPDTOptionResult::kBadOption, "", "/volume1", '?'},
        // Volumes written into are refused rather than cut to another folder.
        {"-v of 32 characters",
         {"-v", "/volume2", "-v", "/" + std::string(31, 'v')},
         UPDTOptionResult::kTooLong,
         "",
         "/volume2",
         'v'},
        {"-v of 5000 characters", {"-v", std::string(5000, 'v')}, UPDTOptionResult::kTooLong, "", "/volume1", 'v'},
        {"-r of 32 characters", {"-r", "/" + std::string(31, 'r')}, UPDTOptionResult::kTooLong, "", "/volume1", 'r'},
        // -p unpacks into the folder of the program path (1023 characters).
        {"-p with a program path of 1024 characters",
         {"-v", "/volume2", "-p"},
         UPDTOptionResult::kTooLong,
         "",
         "/volume2",
         'p',
         "/" + std::string(1015, 'p') + "/updater"},
        {"-p with a program path of 1023 characters",
         {"-p"},
         UPDTOptionResult::kRun,
         "",
         "/volume1",
         0,
         "/" + std::string(1014, 'p') + "/updater"},
    };
    // The volume column shows where the parse stopped. In "-h before -b" the earlier "-v" took
    // effect and "-b" gave no task directory; in "-f with its directory" the "-v" after "-f" never
    // ran. badChar is '?' for an unknown option or a missing argument, and the option's own letter
    // for a text that is too long.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // "/" + 1015 characters + "/updater" is 1024 characters and is refused; with 1014
        // characters the path is 1023 characters and the parse still runs.
        const Parsed p = Parse(c.words, false, c.program.empty() ? "/volume1/upd@te/updater" : c.program);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.taskDir, c.taskDir);
        EXPECT_STREQ(gUpdateSettings.volume, c.volume);
        EXPECT_EQ(p.badChar, c.badChar);
        // Only the -b and -f results copy the task directory into patchDir.
        if (c.result == UPDTOptionResult::kBiosOnly || c.result == UPDTOptionResult::kFactoryOnly) {
            EXPECT_STREQ(gUpdateSettings.patchDir, c.taskDir);
        }
    }
}

TEST(CommandLine, RunModeTable)
{
    // Each set of flags pairs one mode's own flag with the flag of the next mode down, so every
    // row tests one step of the precedence: checkDisk, then verifyRecover, compatCheck, preHook,
    // postHook.
    auto flags = [](auto set) {
        UpdateRunFlags f;
        set(f);
        return f;
    };
    const UpdateRunFlags none, disk = flags([](UpdateRunFlags &f) { f.checkDisk = f.verifyRecover = true; }),
                               recover = flags([](UpdateRunFlags &f) { f.verifyRecover = f.compatCheck = true; }),
                               compat = flags([](UpdateRunFlags &f) { f.compatCheck = f.preHook = true; }),
                               pre = flags([](UpdateRunFlags &f) { f.preHook = f.postHook = true; }),
                               post = flags([](UpdateRunFlags &f) { f.postHook = true; });
    struct Case {
        const char *what;
        // A reference is enough because the named flag objects above outlive the array.
        const UpdateRunFlags &flags;
        UPDTRunMode installed, network;
    } cases[] = {
        {"nothing", none, UPDTRunMode::kNormalUpdate, UPDTRunMode::kNormalUpdate},
        {"-d wins", disk, UPDTRunMode::kDiskVersionCheck, UPDTRunMode::kDiskVersionCheck},
        {"-a before -p", recover, UPDTRunMode::kRecoverPatchCheck, UPDTRunMode::kRecoverPatchCheck},
        {"-p before -k", compat, UPDTRunMode::kCompatibilityCheck, UPDTRunMode::kNormalUpdate},
        {"pre before post", pre, UPDTRunMode::kPreHookRun, UPDTRunMode::kNormalUpdate},
        {"post", post, UPDTRunMode::kPostHookRun, UPDTRunMode::kNormalUpdate},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // With true, only the checkDisk and verifyRecover rows keep their mode; the compatibility
        // and hook rows fall back to kNormalUpdate.
        EXPECT_EQ(UPDTChooseRunMode(c.flags, false), c.installed);
        EXPECT_EQ(UPDTChooseRunMode(c.flags, true), c.network);
    }
}

} // namespace
