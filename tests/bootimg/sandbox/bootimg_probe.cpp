// Probe run inside the appliance sandbox: calls the boot image routines one
// step at a time on the real boot partition. Every argument is one step and
// prints "<step>\t<result>\n":
//   cd:<dir>        enter the patch folder (also sets the patch folder setting)
//   volume:<dir>    the work volume setting      emmc   the eMMC boot setting
//   boot-mount boot-umount   init (result, then the present flags, e.g. "0 11010010")
//   backup install install-small restore migrate
//   verify:<dir>    TARQBootVerifyPatch          check:<dir>  cksum_check_dir code (hex)
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

#include "storage/boot_lock.h"
#include "storage/cksum.h"
#include "updater/boot_image.h"
#include "updater/settings.h"

namespace {

TARQBootImage g_table[kBootImageCount];

std::string Step(const std::string &step)
{
    const auto arg = [&](const char *prefix) { return step.substr(strlen(prefix)); };
    if (step.rfind("cd:", 0) == 0) {
        snprintf(gUpdateSettings.patchDir, sizeof gUpdateSettings.patchDir, "%s", arg("cd:").c_str());
        return std::to_string(chdir(gUpdateSettings.patchDir));
    }
    if (step.rfind("volume:", 0) == 0) {
        snprintf(gUpdateSettings.volume, sizeof gUpdateSettings.volume, "%s", arg("volume:").c_str());
        return "0";
    }
    if (step == "emmc") {
        gUpdateSettings.emmcBoot = true;
        return "0";
    }
    if (step == "boot-mount")
        return std::to_string(TARQBootMount());
    if (step == "boot-umount")
        return std::to_string(TARQBootUmount());
    if (step == "init") {
        const int rc = TARQBootInitPatch(g_table, kBootImageCount);
        std::string flags;
        for (const auto &e : g_table)
            flags += e.present == 1 ? '1' : '0';
        return std::to_string(rc) + " " + flags;
    }
    if (step == "backup")
        return std::to_string(TARQBootBackupPatch(g_table, kBootImageCount));
    if (step == "install" || step == "install-small")
        return std::to_string(TARQBootInstallPatch(g_table, kBootImageCount, step == "install-small"));
    if (step == "restore")
        return std::to_string(TARQBootRestorePatch(g_table, kBootImageCount));
    if (step == "migrate")
        return std::to_string(UPDTMigrationBackup());
    if (step.rfind("verify:", 0) == 0)
        return std::to_string(TARQBootVerifyPatch(arg("verify:").c_str()));
    if (step.rfind("check:", 0) == 0) {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%04X", cksum_check_dir(arg("check:").c_str()));
        return hex;
    }
    return "unknown-step";
}

} // namespace

int main(int argc, char **argv)
{
    TARQBootImageTableInit(g_table);
    for (int i = 1; i < argc; ++i)
        std::cout << argv[i] << '\t' << Step(argv[i]) << std::endl;
    return 0;
}
