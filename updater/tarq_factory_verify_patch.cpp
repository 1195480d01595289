// TARQFactoryVerifyPatch: check what the boot-loader update wrote onto the
// mounted factory partition against the lists it carries.
#include "updater/boot_loader.h"

#include <string>

#include "storage/boot_lock.h"
#include "storage/cksum.h"
#include "updater/boot.h"
#include "vlibc/log.h"

int TARQFactoryVerifyPatch(int flags)
{
    // Zero selects no check, so it is refused instead of being reported as a pass.
    if (flags == 0) {
        VLIBC_LOG_ERR("%s(%d): invalid parameters.", __func__, __LINE__);
        return -1;
    }
    // Bit 0 checks the boot-loader folder: EFI/boot on boards UPDTIsTarqdenBoard accepts,
    // boot/grub otherwise.
    if (flags & 1) {
        const std::string dir =
            std::string(TARQ_BOOT_MOUNT_POINT "/") + (UPDTIsTarqdenBoard() ? "EFI/boot/" : "boot/grub/");
        if (cksum_check_dir(dir.c_str()) != 0) {
            VLIBC_LOG_ERR("%s(%d): fail to verify checksum.", __func__, __LINE__);
            return -1;
        }
    }
    // Any value above 1 also checks the partition root. For example, 3 runs both checks and 2 runs
    // only the root check.
    if (flags > 1 && cksum_check_dir(TARQ_BOOT_MOUNT_POINT) != 0) {
        VLIBC_LOG_ERR("%s(%d): fail to verify checksum.", __func__, __LINE__);
        return -1;
    }
    return 0;
}
