// TARQEnclosureFirmwareUpdate / TARQEnclosureConfigUpdate: sends a firmware
// or configuration image to one expander.
#include <cstdio>

#include "storage/enclosure.h"
#include "vlibc/error.h"
#include "vlibc/log.h"

namespace {

int SendImage(const TARQ_EXPANDER_INFO *expander, const char *imagePath, int kind)
{
    // An empty devName means the expander has no device to write to, so the call fails before any
    // path is built.
    if (!expander || !imagePath || !expander->devName[0]) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    char device[64];
    // For example, devName "sg3" gives "/dev/sg3".
    snprintf(device, sizeof device, "/dev/%s", expander->devName);
    // kind is passed through as the buffer ID of the write; TARQSESFirmwareUpdate refuses anything
    // but 0 and 1.
    if (TARQSESFirmwareUpdate(device, imagePath, kind) == -1) {
        VLIBC_LOG_ERR("TARQSESFirmwareUpdate() failed. " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int TARQEnclosureFirmwareUpdate(const TARQ_EXPANDER_INFO *expander, const char *imagePath)
{
    return SendImage(expander, imagePath, TARQ_SES_FW_KIND_FIRMWARE);
}

extern "C" int TARQEnclosureConfigUpdate(const TARQ_EXPANDER_INFO *expander, const char *imagePath)
{
    return SendImage(expander, imagePath, TARQ_SES_FW_KIND_CONFIG);
}
