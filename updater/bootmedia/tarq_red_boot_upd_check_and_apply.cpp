// TARQRedBootUpdCheckAndApply: the patch may carry a script that decides by
// itself whether the boot loader of this board needs an update and applies
// it. Its exit status is its own business; only a shell that cannot start
// stops the update.
#include <unistd.h>

#include "updater/boot.h"
#include "updater/boot_loader.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

namespace {
constexpr const char *kScript = "uboot_do_upd.sh";
}

int TARQRedBootUpdCheckAndApply(bool groupUpdate)
{
    if (VLIBCFileIsRegularNoLink(kScript) != 1) {
        VLIBC_LOG_ERR("%s(%d): Skip bootloader update, no %s exists", __func__, __LINE__, kScript);
        return 0;
    }
    // Fixed names only: the script is run from the patch directory.
    const char *cmd = groupUpdate ? "/bin/sh uboot_do_upd.sh -g" : "/bin/sh uboot_do_upd.sh";
    if (UPDTShellRaw(cmd) == -1) {
        VLIBC_LOG_ERR("%s(%d):Execute %s Error", __func__, __LINE__, cmd);
        return -1;
    }
    return 0;
}
