// UPDTUmount: unmount a mount point through umount(8).
#include "updater/updt_exec.h"

#include "updater/settings.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/shell_quote.h"

#include <string>

int UPDTUmount(const char *mountPoint)
{
    if (!mountPoint)
        return -1;
    // Callers pass mount points built from options and patch contents; the
    // quoting keeps a hostile name a single argument of umount.
    // In the installation environment nothing else uses the mounts and a
    // busy one must still go; on the installed system take submounts along.
    const std::string cmd =
        VLIBCShellFormat(gUpdateSettings.networkInstall ? "/bin/umount -f %q" : "/bin/umount -R %q", {mountPoint});
    if (cmd.empty()) {
        VLIBC_LOG_ERR("bad mount point");
        return -1;
    }
    return VLIBCExecl("/bin/sh", 0, "-c", cmd.c_str(), static_cast<char *>(nullptr));
}
