// UPDTUpgradeBiosInsyde: BIOS flash on Tarqden (EFI) boards with the Insyde
// tool, which talks to the firmware through the isfl and lfdd kernel drivers
// and the /dev/isfl node. Drivers installed with the system are used as they
// are; otherwise the patch's builds are copied into /lib/modules first.
#include "updater/bios.h"

#include <cstdio>
#include <cstring>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bios_tools.h"
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/sys_seam.h"

namespace {

using namespace updt::bios;

constexpr const char *kIsflDriver = "/lib/modules/isfl_drv_x64.ko";
constexpr const char *kLfddDriver = "/lib/modules/lfdd_drv.ko";
constexpr const char *kFlashCmd = "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N";

// Exit statuses of the Insyde tool that mean the image was written.
bool FlashSucceeded(int status) { return status == 0 || status == 5 || status == 7; }

// Copies one driver of the patch to its installed path. A failed copy
// removes what it may have half-written there: a partial module would pass
// for an installed driver in every later run.
bool CopyDriver(const char *from, const char *to)
{
    if (VLIBCExecl("/bin/cp", 0xAB, "--", from, to, static_cast<char *>(nullptr)) == 0)
        return true;
    unlink(to);
    return false;
}

int FlashInsyde()
{
    if (!PatchFileExists(kImage)) {
        VLIBC_LOG_ERR("No image provided, skip BIOS updating. System updating sequence continue...\n");
        return 0;
    }
    struct utsname uts;
    if (vlibcSys.uname(&uts) != 0) {
        VLIBC_LOG_ERR("fail to get architecture type");
        return -1;
    }
    if (!PatchFileExists(kIsflDriver) || !PatchFileExists(kLfddDriver)) {
        const char *isfl = "isfl_drv_x64_3_2_40.ko";
        const char *lfdd = "lfdd_drv_3_2_40.ko";
        if (!strstr(uts.release, "3.2.40")) {
            VLIBC_LOG_ERR("Can't find correct isfl and lfdd driver, insert current isfl and lfdd");
            isfl = "isfl_drv_x64.ko";
            lfdd = "lfdd_drv.ko";
        }
        if (!CopyDriver(isfl, kIsflDriver) || !CopyDriver(lfdd, kLfddDriver)) {
            VLIBC_LOG_ERR("driver module copy fail");
            return -1;
        }
    }
    if (!PatchFileExists("platform.ini") || !PatchFileExists("H2OFFT-Lx64") || !PatchFileExists(kIsflDriver) ||
        !PatchFileExists(kLfddDriver)) {
        VLIBC_LOG_ERR("Bios upgrade needed file is not exist");
        return -1;
    }
    if (const int err = MakeCharDevice("/dev/mem", 1, 1); err != 0) {
        VLIBC_LOG_ERR("fail to mknod /dev/mem, errno=%d", err);
        return -1;
    }
    if (const int err = MakeCharDevice("/dev/isfl", 100, 0); err != 0) {
        VLIBC_LOG_ERR("fail to mknod /dev/isfl, errno=%d", err);
        return -1;
    }
    for (const char *driver : {kIsflDriver, kLfddDriver}) {
        if (VLIBCExecl("/sbin/insmod", VLIBC_FORK_DEFAULT, driver, static_cast<char *>(nullptr)) != 0) {
            VLIBC_LOG_ERR("insert module failed!");
            return -1;
        }
    }
    if (!FlashSucceeded(RunShell(kFlashCmd))) {
        VLIBC_SET_ERR(VLIBC_ERR_EXEC);
        VLIBC_LOG_ERR("%s failed!", kFlashCmd);
        return -1;
    }
    return 0;
}

} // namespace

int UPDTUpgradeBiosInsyde()
{
    const int result = FlashInsyde();
    // Unloaded whatever happened, also when this run never loaded them: a
    // driver left loaded keeps the flash interface open to anyone.
    VLIBCExecl("/sbin/rmmod", VLIBC_FORK_DEFAULT, "isfl_drv", static_cast<char *>(nullptr));
    VLIBCExecl("/sbin/rmmod", VLIBC_FORK_DEFAULT, "lfdd_drv", static_cast<char *>(nullptr));
    return result;
}
