// UPDTMountRoot: mounts the system partition at /tmpRoot (or finds it there).
#include <mntent.h>
#include <string>
#include <sys/wait.h>

#include "updater/boot.h"
#include "vlibc/log.h"
#include "vlibc/shell_quote.h"

namespace {

// Device of the mount-table entry for `dir` (the last one wins: it is the
// visible mount), or empty.
std::string MountedDevice(const char *dir)
{
    std::string device;
    FILE *fp = setmntent("/proc/mounts", "re");
    if (!fp)
        return device;
    while (struct mntent *ent = getmntent(fp)) {
        if (std::string(ent->mnt_dir) == dir)
            device = ent->mnt_fsname;
    }
    endmntent(fp);
    return device;
}

int ExitStatus(int raw) { return raw >= 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : (raw < 0 ? -1 : 128 + WTERMSIG(raw)); }

} // namespace

int UPDTMountRoot(const char *device)
{
    if (!device)
        return -1;
    int status = ExitStatus(UPDTShellRaw(VLIBCShellFormat("/bin/mkdir -p %q > /dev/null 2>&1", {kTmpRoot}).c_str()));
    if (status != 0) {
        VLIBC_LOG_ERR("fail to make directory :%s", kTmpRoot);
        return status;
    }
    if (MountedDevice(kTmpRoot) == device) {
        VLIBC_LOG_ERR("already mounted. dev=%s, path=%s", device, kTmpRoot);
        return 0;
    }
    status = ExitStatus(UPDTShellRaw(VLIBCShellFormat("/bin/mount %q %q", {device, kTmpRoot}).c_str()));
    if (status != 0)
        VLIBC_LOG_ERR("mount root partition failed. devPath=%s, path=%s", device, kTmpRoot);
    return status;
}
