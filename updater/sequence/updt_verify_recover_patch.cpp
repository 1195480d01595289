// UPDTVerifyRecoverPatch: checks a recovery patch against its checksum list.
#include <string>

#include "updater/boot_image.h"
#include "updater/sequence.h"
#include "vlibc/log.h"

int UPDTVerifyRecoverPatch(const char *recoverRoot)
{
    const std::string path = std::string(recoverRoot ? recoverRoot : "") + "/.tarq/patch";
    if (TARQBootVerifyPatch(path.c_str()) != 0) {
        VLIBC_LOG_ERR("fail to verify recover patch at %s", path.c_str());
        return -1;
    }
    return 0;
}
