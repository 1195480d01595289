// TARQEnclosureFirmwareIsUpToDate: whether every expander of an enclosure
// runs the firmware the release carries.
#include "storage/enclosure.h"
#include "vlibc/error.h"
#include "vlibc/log.h"

// Sets *upToDate to 1 only when the enclosure has no expander or every listed expander's revision
// equals its model's fwTarVer; returns 0 with an answer, or -1 on a failed read with *upToDate
// left unwritten.
extern "C" int TARQEnclosureFirmwareIsUpToDate(const TARQ_ENCLOSURE_INFO *enc, int *upToDate)
{
    if (!enc || !upToDate) {
        VLIBC_LOG_ERR("Bad parameter");
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (enc->noExpander) {
        *upToDate = 1;
        return 0;
    }
    if (!enc->expanderInfoList) {
        VLIBC_LOG_ERR("There's no expanderInfoList: %llu", static_cast<unsigned long long>(enc->unique));
        return -1;
    }
    for (const TARQ_EXPANDER_INFO *e = enc->expanderInfoList; e; e = e->next) {
        uint64_t revision = 0;
        if (TARQEnclosureExpanderFirmwareVersionGet(e->sysfsName, &revision) != 0) {
            VLIBC_LOG_ERR("Failed to get firmware version from sysfs %llx",
                          static_cast<unsigned long long>(e->sasAddr));
            return -1;
        }
        TARQ_EXPANDER_SPEC spec;
        if (TARQEnclosureExpanderSpecGet(e->type, &spec) != 0) {
            VLIBC_LOG_ERR("Failed to get model spec: %d", e->type);
            return -1;
        }
        // A spec whose fwTarVer is 0 is not compared, so that expander never makes the answer 0;
        // the first mismatch ends the walk without reading later expanders.
        if (spec.fwTarVer != 0 && spec.fwTarVer != revision) {
            *upToDate = 0;
            return 0;
        }
    }
    *upToDate = 1;
    return 0;
}
