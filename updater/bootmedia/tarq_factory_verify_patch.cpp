// TARQFactoryVerifyPatch: check what the boot-loader update wrote onto the
// mounted factory partition against the lists it carries.
#include "updater/boot_loader.h"

#include <string>

#include "storage/boot_lock.h"
#include "storage/cksum.h"
#include "updater/boot.h"
#include "vlibc/log.h"

// This operation's lines read "TARQFactoryVerifyPatch(<line>): <text>" with
// nothing in front; VLIBC_LOG_ERR would put its "file:line " head before that
// one, so they go to syslog directly.
#define FACTORY_VERIFY_ERR(fmt) syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__)

int TARQFactoryVerifyPatch(int flags)
{
    if (flags == 0) {
        FACTORY_VERIFY_ERR("invalid parameters.");
        return -1;
    }
    if (flags & 1) {
        const std::string dir =
            std::string(TARQ_BOOT_MOUNT_POINT "/") + (UPDTIsTarqdenBoard() ? "EFI/boot/" : "boot/grub/");
        if (cksum_check_dir(dir.c_str()) != 0) {
            FACTORY_VERIFY_ERR("fail to verify checksum.");
            return -1;
        }
    }
    if (flags > 1 && cksum_check_dir(TARQ_BOOT_MOUNT_POINT) != 0) {
        FACTORY_VERIFY_ERR("fail to verify checksum.");
        return -1;
    }
    return 0;
}
