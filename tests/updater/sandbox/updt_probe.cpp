// A probe that runs inside the appliance sandbox and calls the update
// program's boot-partition and high-availability routines one by one, so
// that tests can drive them on real devices, semaphores and kernel files.
//
// Every argument is one step; each step prints "<step>\t<result>\n":
//   ha-running ha-active ha-passive dual-head
//   bios-start bios-end        (one lock context shared by the steps)
//   lock unlock boot-mount boot-umount factory-mount factory-umount
//   boot-mount-retry boot-umount-retry sys-dev tarqden
//   mount-root:<device>  remove:<name>  touch:<path>  wait-for:<path>
//   patchdir:<dir> analyze analyze-network check-sys:<KiB> resizable:<sectors> pkgsize:<KiB>
//   sleep:<ms>  exists:<path>  cat:<path>  bootmnt (1 when /tmp/bootmnt is a mount point)
//   semval (value of the boot lock semaphore)
//   hold-lock:<s> (takes the boot lock's semaphore and keeps it <s> seconds,
//                  as any local user may; prints its pid first)
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/sem.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ha/ha.h"
#include "updater/analyze.h"
#include "updater/settings.h"
#include "mount_table.h"
#include "storage/boot_lock.h"
#include "updater/boot.h"
#include "vlibc/file.h"

namespace {

using tarq::test::IsMountPoint;

std::string Step(const std::string &step, TARQAHABiosLockCtx &ctx)
{
    const auto arg = [&](const char *prefix) { return step.substr(strlen(prefix)); };
    if (step == "ha-running")
        return std::to_string(HAIsRunning());
    if (step == "ha-active")
        return std::to_string(HAIsActiveNode());
    if (step == "ha-passive")
        return std::to_string(HAHasPassiveServer());
    if (step == "dual-head")
        return std::to_string(support_dual_head());
    if (step == "bios-start")
        return std::to_string(TARQAHABiosUpgradeStart(&ctx));
    if (step == "bios-end")
        return std::to_string(TARQAHABiosUpgradeEnd(&ctx));
    if (step == "lock")
        return std::to_string(TARQBootLock());
    if (step == "unlock")
        return std::to_string(TARQBootUnlock());
    if (step == "boot-mount")
        return std::to_string(TARQBootMount());
    if (step == "boot-umount")
        return std::to_string(TARQBootUmount());
    if (step == "factory-mount")
        return std::to_string(TARQFactoryMount());
    if (step == "factory-umount")
        return std::to_string(TARQFactoryUmount());
    if (step == "boot-mount-retry")
        return std::to_string(TARQBootMountRetry());
    if (step == "boot-umount-retry")
        return std::to_string(TARQBootUmountRetry());
    if (step == "tarqden")
        return std::to_string(UPDTIsTarqdenBoard());
    if (step == "semval") {
        int semId = -1;
        return TARQBootSemGet(&semId) ? std::to_string(semctl(semId, 0, GETVAL)) : "none";
    }
    if (step.rfind("hold-lock:", 0) == 0) {
        int semId = -1;
        struct sembuf take = {0, -1, SEM_UNDO};
        if (!TARQBootSemGet(&semId) || semop(semId, &take, 1) != 0)
            return std::string("failed: ") + strerror(errno);
        std::cout << "holder\t" << getpid() << std::endl;
        std::this_thread::sleep_for(std::chrono::seconds(std::stoi(arg("hold-lock:"))));
        return "0";
    }
    if (step == "bootmnt")
        return IsMountPoint(TARQ_BOOT_MOUNT_POINT) ? "1" : "0";
    if (step == "sys-dev") {
        char dev[32] = "";
        const int r = disk_sys_device_path_get(dev, sizeof dev);
        return r == 0 ? std::string(dev) : std::to_string(r);
    }
    if (step.rfind("patchdir:", 0) == 0) {
        snprintf(gUpdateSettings.patchDir, sizeof gUpdateSettings.patchDir, "%s", arg("patchdir:").c_str());
        return "0";
    }
    if (step == "analyze" || step == "analyze-network") {
        gUpdateSettings.networkInstall = step == "analyze-network";
        PatchVersionInfo patch{};
        return std::to_string(UPDTAnalyze(gUpdateSettings.networkInstall, &patch));
    }
    if (step.rfind("check-sys:", 0) == 0)
        return UPDTCheckSystemPartition(std::stoll(arg("check-sys:"))) ? "1" : "0";
    if (step.rfind("resizable:", 0) == 0)
        return UPDTIsSystemPartitionResizable(std::stoull(arg("resizable:"))) ? "1" : "0";
    if (step.rfind("pkgsize:", 0) == 0)
        return std::to_string(CheckPackageSize(std::stoll(arg("pkgsize:"))));
    if (step.rfind("mount-root:", 0) == 0)
        return std::to_string(UPDTMountRoot(arg("mount-root:").c_str()));
    if (step.rfind("remove:", 0) == 0)
        return std::to_string(TARQBootRemoveFile(arg("remove:").c_str()));
    if (step.rfind("touch:", 0) == 0)
        return std::to_string(VLIBCFileTouch(arg("touch:").c_str()));
    if (step.rfind("exists:", 0) == 0)
        return access(arg("exists:").c_str(), F_OK) == 0 ? "1" : "0";
    if (step.rfind("cat:", 0) == 0) {
        std::ifstream in(arg("cat:"));
        std::stringstream ss;
        ss << in.rdbuf();
        std::string s = ss.str();
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s;
    }
    if (step.rfind("sleep:", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg("sleep:"))));
        return "0";
    }
    if (step.rfind("wait-for:", 0) == 0) {
        // Bounded: a test that never creates the file fails instead of hanging.
        for (int i = 0; i < 3000; ++i) {
            if (access(arg("wait-for:").c_str(), F_OK) == 0)
                return "0";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return "timeout";
    }
    return "unknown-step";
}

} // namespace

int main(int argc, char **argv)
{
    TARQAHABiosLockCtx ctx{};
    for (int i = 1; i < argc; ++i) {
        const std::string result = Step(argv[i], ctx);
        std::cout << argv[i] << '\t' << result << std::endl;
        if (result == "unknown-step")
            return 2;
    }
    return 0;
}
