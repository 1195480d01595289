// The devices of the boot partitions and of the system partition, by model.
#include <cstdio>
#include <cstring>

#include "storage/boot_lock.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

namespace {
constexpr const char *kModelConf = "/etc.defaults/tarqinfo.conf";
} // namespace

extern "C" int TARQIsAliNvx(void)
{
    // Exactly "yes": the model layout must not change on a sloppy value.
    static const int answer = [] {
        char value[16];
        // At least one character must be read and the value must equal "yes".
        return VLIBCFileGetKeyValue(kModelConf, "ali_nvx", value, sizeof value, 0) > 0 && !strcmp(value, "yes") ? 1 : 0;
    }();
    return answer;
}

extern "C" const char *TARQFactoryDevice(void) { return TARQIsAliNvx() ? "/dev/sda1" : "/dev/tarqboot1"; }

extern "C" const char *TARQBootDevice(void) { return TARQIsAliNvx() ? "/dev/sda2" : "/dev/tarqboot2"; }

extern "C" int disk_sys_device_path_get(char *buffer, int size)
{
    if (!buffer || size <= 0) {
        VLIBC_LOG_ERR("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    // supportraid is tested first, so it wins over supportsas.
    if (VLIBCFileCheckKeyValue(kModelConf, "supportraid", "yes", 0) == 1) {
        snprintf(buffer, static_cast<size_t>(size), "%s", "/dev/md0");
        return 0;
    }
    if (VLIBCFileCheckKeyValue(kModelConf, "supportsas", "yes", 0) != 1) {
        // Gives "/dev/sda5" on the ali_nvx layout, otherwise "/dev/sda1".
        snprintf(buffer, static_cast<size_t>(size), TARQIsAliNvx() ? "%s/%sa5" : "%s/%sa1", "/dev", "sd");
        return 0;
    }
    // A model with supportsas set and supportraid not set fails here, leaving the buffer
    // untouched.
    VLIBC_LOG_ERR("SAS model should goes here ! Please check tarqinfo.conf or implement 1 bay sas logic here");
    return -1;
}
