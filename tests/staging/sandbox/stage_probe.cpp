// A probe that runs inside the appliance sandbox and calls the staging,
// boot-loader and factory-partition routines one by one.
//
// Every argument is one step; each step prints "<step>\t<result>\n":
//   patchdir:<dir>   sets the patch directory and enters it
//   volume:<path>    sets the data volume
//   group:<0|1>      sets the group-update flag
//   stage:<extract>:<extractKiB>:<pkgKiB>:<indexKiB>:<hdpackKiB>
//   stage-free:<delta>  stages without extractArchive, the four sizes summing
//                    to the volume's free KiB minus 10240 plus delta
//   stage-null       stages without a record
//   remove-staged    patchfiles:<dir>:<slots> ("<ret> <count> <names,...>")
//   move:<source>:<target>  syncroot  synccmd:<dump>
//   bootloader  factory ("<ret> <stop>")  factory-verify:<flags>
//   factory-mount  factory-umount  check-dir:<dir>  bootmnt
//   cat:<path>  exists:<path>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "mount_table.h"
#include "storage/boot_lock.h"
#include "storage/cksum.h"
#include "updater/boot_loader.h"
#include "updater/settings.h"
#include "updater/staging.h"

namespace {

using tarq::test::IsMountPoint;

// Splits at every separator; getline drops a trailing empty field, so "a:b:" gives two parts,
// while "a::b" keeps the empty middle part and "" gives none.
std::vector<std::string> Split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, sep))
        parts.push_back(part);
    return parts;
}

// The first matching test wins, and no prefix tested here starts another one ("stage-free:" does
// not start with "stage:"). A non-numeric size or count throws from std::stoll or std::stoul,
// which nothing here catches, so the process ends there.
std::string Step(const std::string &step)
{
    // arg is the text after the prefix; has uses rfind at position 0, which can only match at the
    // start, so it is a prefix test.
    const auto arg = [&](const char *prefix) { return step.substr(strlen(prefix)); };
    const auto has = [&](const char *prefix) { return step.rfind(prefix, 0) == 0; };
    if (has("patchdir:")) {
        // snprintf cuts the path to the buffer and still ends it with a zero byte; chdir returns 0
        // or -1, so later relative paths resolve inside the patch directory.
        snprintf(gUpdateSettings.patchDir, sizeof gUpdateSettings.patchDir, "%s", arg("patchdir:").c_str());
        return std::to_string(chdir(gUpdateSettings.patchDir));
    }
    if (has("volume:")) {
        snprintf(gUpdateSettings.volume, sizeof gUpdateSettings.volume, "%s", arg("volume:").c_str());
        return "0";
    }
    if (has("group:")) {
        // Only exactly "1" sets the flag; "0", "true" or an empty value all clear it.
        gUpdateSettings.groupUpdate = arg("group:") == "1";
        return "0";
    }
    if (has("stage:")) {
        // Field 0 is the extract flag, compared with "1"; fields 1 to 4 are sizes in KiB. For
        // "stage:1:100:20:30:40" the sizes are 100, 20, 30 and 40 and extraction is on.
        const auto f = Split(arg("stage:"), ':');
        if (f.size() != 5)
            return "bad-step";
        // Value-initialised, so every field not set here is zero.
        PatchVersionInfo info{};
        info.extractSize = std::stoll(f[1]);
        info.packageExtractSize = std::stoll(f[2]);
        info.indexdbExtractSize = std::stoll(f[3]);
        info.hdpackImgExtractSize = std::stoll(f[4]);
        return std::to_string(UPDTStagePatch(&info, f[0] == "1"));
    }
    if (has("stage-free:")) {
        struct statfs sfs;
        if (statfs(gUpdateSettings.volume, &sfs) != 0)
            return "statfs-failed";
        // f_bsize times f_bavail is the byte count free to unprivileged users, divided down to
        // KiB. For example, 4096 * 25000 = 102400000 bytes, or 100000 KiB, and with delta 0 the
        // sum is 89760.
        const long long freeKiB = static_cast<long long>(sfs.f_bsize) * static_cast<long long>(sfs.f_bavail) / 1024;
        const long long sum = freeKiB - 10240 + std::stoll(arg("stage-free:"));
        PatchVersionInfo info{};
        // Spread over all four sizes: the rule adds them up.
        info.extractSize = sum - 3;
        // The three 1s plus sum - 3 add up to exactly sum, so a delta of 0 hits the boundary and
        // +1 or -1 fall on either side of it.
        info.packageExtractSize = info.indexdbExtractSize = info.hdpackImgExtractSize = 1;
        return std::to_string(UPDTStagePatch(&info, false));
    }
    if (step == "stage-null")
        return std::to_string(UPDTStagePatch(nullptr, true));
    if (step == "remove-staged") {
        UPDTRemoveStagedFiles();
        return "0";
    }
    if (has("patchfiles:")) {
        const auto f = Split(arg("patchfiles:"), ':');
        const size_t slots = std::stoul(f.at(1));
        // Each name takes kPatchFileSlot bytes. count starts at -1, so a callee that never writes
        // it shows as "-1" with no names.
        std::vector<char> buf(slots * kPatchFileSlot);
        int count = -1;
        const int ret = UPDTGetSystemPatchFiles(f[0].c_str(), buf.data(), buf.size(), &count);
        std::string names;
        // Each name is read from its fixed slot up to its first zero byte; a count of 0 or -1
        // leaves names empty.
        for (int i = 0; i < count; ++i)
            names += (i ? "," : "") + std::string(buf.data() + i * kPatchFileSlot);
        return std::to_string(ret) + " " + std::to_string(count) + " " + names;
    }
    if (has("move:")) {
        const auto f = Split(arg("move:"), ':');
        // Paths are split at ':', so a path containing one is cut. f.at throws when the target is
        // missing.
        return std::to_string(UPDTMoveFile(f.at(0).c_str(), f.at(1).c_str()));
    }
    if (step == "syncroot")
        return std::to_string(UPDTSyncRootFs());
    if (has("synccmd:"))
        return std::to_string(TARQSyncCmd(std::stoi(arg("synccmd:"))));
    if (step == "bootloader")
        return std::to_string(UPDTUpdateBootLoader());
    if (step == "factory") {
        // The -1 preset shows whether the callee writes the stop value at all.
        int stop = -1;
        const int ret = UPDTUpdateFactoryPartition(&stop);
        return std::to_string(ret) + " " + std::to_string(stop);
    }
    if (step == "factory-null")
        return std::to_string(UPDTUpdateFactoryPartition(nullptr));
    if (has("factory-verify:"))
        return std::to_string(TARQFactoryVerifyPatch(std::stoi(arg("factory-verify:"))));
    if (step == "factory-mount")
        return std::to_string(TARQFactoryMount());
    if (step == "factory-umount")
        return std::to_string(TARQFactoryUmount());
    if (has("check-dir:"))
        return std::to_string(cksum_check_dir(arg("check-dir:").c_str()));
    if (step == "bootmnt")
        return IsMountPoint(TARQ_BOOT_MOUNT_POINT) ? "1" : "0";
    if (has("exists:"))
        return access(arg("exists:").c_str(), F_OK) == 0 ? "1" : "0";
    if (has("cat:")) {
        std::ifstream in(arg("cat:"));
        std::stringstream ss;
        ss << in.rdbuf();
        std::string s = ss.str();
        // Trailing newlines and blanks are dropped so the result fits on one output line; tabs and
        // inner newlines are kept, and an unreadable file gives empty text.
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s;
    }
    return "unknown-step";
}

} // namespace

int main(int argc, char **argv)
{
    // Steps run in argument order and share gUpdateSettings, so patchdir: and volume: must come
    // before the steps that rely on them.
    for (int i = 1; i < argc; ++i) {
        const std::string result = Step(argv[i]);
        // endl flushes after every line, so if a later step crashes, the results already printed
        // are still there.
        std::cout << argv[i] << '\t' << result << std::endl;
        // Only an unknown or malformed step stops the run, with exit code 2; a failing routine is
        // just reported and the run continues.
        if (result == "unknown-step" || result == "bad-step")
            return 2;
    }
    return 0;
}
