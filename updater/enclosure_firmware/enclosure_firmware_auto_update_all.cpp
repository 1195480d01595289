// The automatic firmware update of every expansion unit that is out of date.
//
// Per expander: firmware image first, then the configuration image, which is
// a per-expander copy of the release's generic image personalised with the
// expander's SAS address and its module's serial number. A unit stops at its
// first failing expander; a failed unit goes to the fail list and the next
// unit is still updated.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "updater/enclosure_fw.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

namespace {

// Updates every out-of-date expansion unit. TARQEnclosureFirmwareAutoUpdateAll takes the scan's
// list of units, finds each unit's enclosure in a fresh enumeration, records the attempt in the
// update record file, and hands the enclosure to TARQEnclosureFirmwareUnitUpdate. That function
// walks the enclosure's expanders in list order and finds the image and configuration files under
// the firmware folder by product name. It copies the configuration into the run folder and, unless
// the type sends the generic image, personalises the copy through Personalise before flashing.
// RecordFailedUnit writes a failing unit into the fail list, and kSnAttempts bounds how often the
// serial number is requested.
constexpr int kSnAttempts = 10;

// Types whose configuration image carries no per-unit identity: 14, 15,
// 16, 18, 19 and 20.
bool SendsGenericConfig(int type) { return ((static_cast<unsigned>(type) - 14u) & ~4u) <= 2u; }

// The product folder name must stay one path element inside the firmware
// folder: it comes from the device, not from the release.
bool IsPlainName(const char *name)
{
    // Rejects the empty name, any name containing '/', and the names "." and "..", so the built
    // path always names a folder directly inside the firmware folder.
    return name[0] && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

int PrepareConfigCopy(const char *config, const char *copy)
{
    if (TARQEnclosureRunFolderCreate() != 0)
        return -1;
    // "--" ends cp's options, so a path that begins with '-' is still taken as a file; any nonzero
    // result from cp counts as failure.
    if (VLIBCExecl("/bin/cp", VLIBC_FORK_DEFAULT, "--", config, copy, static_cast<const char *>(nullptr)) != 0) {
        VLIBC_LOG_ERR("Failed to copy config binary to %s", TARQ_ENCLOSURE_RUN_FOLDER);
        return -1;
    }
    return 0;
}

int Personalise(const TARQ_EXPANDER_INFO *e, const char *copy)
{
    // Replaces the default SAS address placeholder in the copy with this expander's address; the
    // serial number is fetched only after this succeeds.
    if (TARQFirmwareFileLsiSasAddrModify(ENC_FW_DEFAULT_SAS_ADDR, e->sasAddr, copy) != 0) {
        VLIBC_LOG_ERR("Failed to Modify the SAS address");
        return -1;
    }
    char sn[64];
    bool haveSn = false;
    // Makes up to kSnAttempts (10) reads and stops at the first one that returns 0; the buffer is
    // zeroed before each read, so a failed read leaves no partial text for the next.
    for (int i = 0; i < kSnAttempts && !haveSn; ++i) {
        memset(sn, 0, sizeof sn);
        haveSn = TARQEnclosureModuleSNGet(e->devName, sn, sizeof sn) == 0;
    }
    if (!haveSn) {
        VLIBC_LOG_ERR("Failed to get module SN of %llx", static_cast<unsigned long long>(e->sasAddr));
        return -1;
    }
    if (TARQFirmwareFileLsiSnModify(ENC_FW_DEFAULT_SN, sn, copy) != 0) {
        VLIBC_LOG_ERR("Failed to Modify the SN");
        return -1;
    }
    return 0;
}

void RecordFailedUnit(ENC_FW_UPDATE_INFO *unit)
{
    // The state is set before the conversion, so the stored section carries ENC_FW_RECORD_FAILED.
    unit->recordState = ENC_FW_RECORD_FAILED;
    bool ok = false;
    if (SzHash *hash = EncFwInfoToHash(unit)) {
        char section[36];
        // The section is named by the unit's unique value in hex, the same naming that the record
        // file and the need-update list use.
        snprintf(section, sizeof section, "%llx", static_cast<unsigned long long>(unit->unique));
        // A result of 0 is followed by VLIBCFileSetSection on the same section; only -1 from
        // either call counts as failure.
        int rc = VLIBCFileAddSection(ENC_FW_FAIL_LIST, section, hash, nullptr);
        if (rc == -1) {
            VLIBC_LOG_ERR("Failed to add section");
        } else if (rc == 0) {
            rc = VLIBCFileSetSection(ENC_FW_FAIL_LIST, section, nullptr, hash, nullptr);
            if (rc == -1)
                VLIBC_LOG_ERR("Failed to set section");
        }
        ok = rc != -1;
        VLIBCSzHashFree(hash);
    } else {
        VLIBC_LOG_ERR("Failed to convert ENC_FW_UPDATE_INFO to hash");
    }
    if (!ok)
        VLIBC_LOG_ERR("Failed to add update fail enclosure of %llx into file",
                      static_cast<unsigned long long>(unit->unique));
}

} // namespace

extern "C" int TARQEnclosureFirmwareUnitUpdate(const TARQ_ENCLOSURE_INFO *enc, const char *firmwareFolder)
{
    if (!enc || !firmwareFolder) {
        VLIBC_LOG_ERR("Bad Parameter");
        return -1;
    }
    // Each expander is checked and flashed in turn, so an earlier expander may already be updated
    // when a later one's binary turns out to be missing; any failure returns at once.
    for (const TARQ_EXPANDER_INFO *e = enc->expanderInfoList; e; e = e->next) {
        // The product folder is the model name after its first nine characters; a name of nine
        // characters or fewer yields "", which IsPlainName then rejects.
        const char *product = strlen(e->modelName) > 9 ? e->modelName + 9 : "";
        char image[4096], config[4096], copy[4096];
        snprintf(image, sizeof image, "%s/%s/%s", firmwareFolder, product, ENC_FW_IMAGE_NAME);
        snprintf(config, sizeof config, "%s/%s/%s", firmwareFolder, product, ENC_FW_CONFIG_NAME);
        if (!IsPlainName(product) || !VLIBCFileIsRegular(image)) {
            VLIBC_LOG_ERR("Firmaware binary of %s doesn't exist", product);
            VLIBC_LOG_ERR("Failed to find required binary");
            return -1;
        }
        if (!VLIBCFileIsRegular(config)) {
            VLIBC_LOG_ERR("Configuration binary of %s doesn't exist", product);
            VLIBC_LOG_ERR("Failed to find required binary");
            return -1;
        }
        // The copy name joins the run folder, the SAS address in hex and the config file name, so
        // expanders of one unit never share a copy.
        snprintf(copy, sizeof copy, "%s%llx_%s", TARQ_ENCLOSURE_RUN_FOLDER, static_cast<unsigned long long>(e->sasAddr),
                 ENC_FW_CONFIG_NAME);
        if (PrepareConfigCopy(config, copy) != 0) {
            VLIBC_LOG_ERR("Failed to prepare individual config binary of %llx",
                          static_cast<unsigned long long>(e->sasAddr));
            return -1;
        }
        // For generic types the copy is flashed unchanged.
        if (SendsGenericConfig(e->type)) {
            VLIBC_LOG_ERR("%s no need to modify binary", e->modelName);
        } else if (Personalise(e, copy) != 0) {
            VLIBC_LOG_ERR("Failed to prepare individual config binary of %llx",
                          static_cast<unsigned long long>(e->sasAddr));
            return -1;
        }
        VLIBC_LOG_ERR("Updating FW of %llx, using %s", static_cast<unsigned long long>(e->sasAddr), image);
        // Firmware goes first and the configuration second; a failure in either step stops this
        // unit.
        if (TARQEnclosureFirmwareUpdate(e, image) == -1) {
            VLIBC_LOG_ERR("Failed to update fw of %llx", static_cast<unsigned long long>(e->sasAddr));
            return -1;
        }
        VLIBC_LOG_ERR("Updating config of %llx, using %s", static_cast<unsigned long long>(e->sasAddr), copy);
        if (TARQEnclosureConfigUpdate(e, copy) == -1) {
            VLIBC_LOG_ERR("Failed to update config of %llx", static_cast<unsigned long long>(e->sasAddr));
            return -1;
        }
        // The copy is removed only after both updates succeed.
        unlink(copy);
    }
    return 0;
}

extern "C" int TARQEnclosureFirmwareAutoUpdateAll(const char *firmwareFolder)
{
    if (!firmwareFolder) {
        VLIBC_LOG_ERR("Bad Parameter");
        return -1;
    }
    ENC_FW_UPDATE_INFO *units = nullptr;
    if (TARQEnclosureFirmwareNeedUpdateScan(&units) != 0) {
        VLIBC_LOG_ERR("Failed to get list of enclosure needed to be update");
        return -1;
    }
    if (!units)
        return 0;
    TARQ_ENCLOSURE_LIST *enclosures = nullptr;
    if (TARQEnclosureListEnum(&enclosures) != 0) {
        VLIBC_LOG_ERR("Fail to TARQEnclosureListEnum().");
        EncFwInfoListFree(units);
        return -1;
    }
    // The attempt is recorded before the update, so it counts even when the update fails; units
    // missing from the enumeration go straight to the fail list.
    for (ENC_FW_UPDATE_INFO *unit = units; unit; unit = unit->next) {
        TARQ_ENCLOSURE_INFO *enc = nullptr;
        if (TARQEnclosureGet(enclosures, &enc, unit->unique) != 0) {
            VLIBC_LOG_ERR("TARQEnclosureGet() failed. unique:%llx\n", static_cast<unsigned long long>(unit->unique));
            RecordFailedUnit(unit);
            continue;
        }
        if (TARQEnclosureFirmwareRecordSet(unit) != 0)
            VLIBC_LOG_ERR("Failed to record update operation into file");
        if (TARQEnclosureFirmwareUnitUpdate(enc, firmwareFolder) == -1)
            RecordFailedUnit(unit);
    }
    TARQEnclosureListFree(enclosures);
    EncFwInfoListFree(units);
    // Failed units do not change the result: 0 is returned once the list is processed, and
    // failures show only in the fail list.
    return 0;
}
