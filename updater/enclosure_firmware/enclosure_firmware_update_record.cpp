// The update record file: per unit, how often its update was attempted for
// the current target version and in all.
#include <cstdio>
#include <sys/stat.h>

#include "enclosure_fw_internal.h"
#include "updater/enclosure_fw.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

using tarq::encfw::ParseInt;
using tarq::encfw::ParseUnsigned;

// Keeps three counters per unit, in a section named by the unit's unique value in hex: attempts
// for the current target version, attempts in all, and that target version.
// TARQEnclosureFirmwareRecordGet reads a section, TARQEnclosureFirmwareRecordStatusGet compares
// the stored target with a unit's target to set its record state, and
// TARQEnclosureFirmwareRecordSet reads, advances and writes back the counters. Get returns 1 only
// for a complete, parsable record. A missing file or section yields 0 with a zeroed record, while
// other failures return 0 and leave the record untouched.
extern "C" int TARQEnclosureFirmwareRecordGet(const char *section, ENC_FW_UPDATE_RECORD *record)
{
    if (!section || !record) {
        VLIBC_LOG_ERR("Bad Parameter");
        return 0;
    }
    if (!VLIBCFileIsRegular(ENC_FW_RECORD_FILE)) {
        *record = {0, 0, 0};
        return 0;
    }
    SzHash *hash = VLIBCSzHashCreate(512);
    if (!hash) {
        VLIBC_LOG_ERR("Failed to allocate hash" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return 0;
    }
    // A result of 0 is handled like a missing file, giving a zeroed record and 0; a negative
    // result is a read failure.
    const int rc = VLIBCFileGetSection(ENC_FW_RECORD_FILE, section, &hash);
    if (rc == 0) {
        VLIBCSzHashFree(hash);
        *record = {0, 0, 0};
        return 0;
    }
    if (rc < 0) {
        VLIBC_LOG_ERR("Failed to get section hash: %s", section);
        VLIBCSzHashFree(hash);
        return 0;
    }
    static const char *const kKeys[] = {"update_times", "update_times_total", "update_target_version"};
    const char *values[3];
    for (int i = 0; i < 3; ++i) {
        values[i] = VLIBCSzHashGetValue(hash, kKeys[i]);
        if (!values[i]) {
            VLIBC_LOG_ERR("Failed to get value of %s", kKeys[i]);
            VLIBCSzHashFree(hash);
            return 0;
        }
    }
    // The counters are read as decimal and the version as hex, the same bases RecordSet writes
    // them in.
    auto times = ParseInt(values[0], 10);
    auto total = ParseInt(values[1], 10);
    auto target = ParseUnsigned(values[2], 16);
    // Picks the first value, in key order, that fails to parse, so the log names it.
    const char *bad = !times ? values[0] : !total ? values[1] : !target ? values[2] : nullptr;
    if (bad) {
        VLIBC_LOG_ERR("Failed to covert %s to int", bad);
        VLIBCSzHashFree(hash);
        return 0;
    }
    *record = {*times, *total, *target};
    VLIBCSzHashFree(hash);
    return 1;
}

extern "C" int TARQEnclosureFirmwareRecordStatusGet(ENC_FW_UPDATE_INFO *info)
{
    if (!info) {
        VLIBC_LOG_ERR("Bad Parameter");
        return -1;
    }
    char section[36];
    snprintf(section, sizeof section, "%llx", static_cast<unsigned long long>(info->unique));
    ENC_FW_UPDATE_RECORD record = {0, 0, 0};
    // Anything short of a full record, and a record for another target, both give
    // ENC_FW_RECORD_NONE.
    if (TARQEnclosureFirmwareRecordGet(section, &record) != 1)
        info->recordState = ENC_FW_RECORD_NONE;
    else
        info->recordState = record.target == info->fwTarVer ? ENC_FW_RECORD_EXIST : ENC_FW_RECORD_NONE;
    return 0;
}

extern "C" int TARQEnclosureFirmwareRecordSet(const ENC_FW_UPDATE_INFO *info)
{
    if (!info) {
        VLIBC_LOG_ERR("Bad Parameter");
        return -1;
    }
    char section[36];
    snprintf(section, sizeof section, "%llx", static_cast<unsigned long long>(info->unique));
    // A record that cannot be read counts as absent: the counters restart.
    ENC_FW_UPDATE_RECORD record = {0, 0, 0};
    if (TARQEnclosureFirmwareRecordGet(section, &record) != 1)
        record = {0, 0, 0};
    // total grows on every call, while times counts only calls for the same target. Example:
    // stored {times 2, total 5, target 0x30} with fwTarVer 0x30 becomes {3, 6, 0x30}; with
    // fwTarVer 0x31 it becomes {1, 6, 0x31}.
    record.total += 1;
    if (record.target == info->fwTarVer) {
        record.times += 1;
    } else {
        record.times = 1;
        record.target = info->fwTarVer;
    }

    SzHash *hash = VLIBCSzHashCreate(512);
    if (!hash) {
        VLIBC_LOG_ERR("Failed to allocate hash" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        VLIBC_LOG_ERR("Failed to set enclosure firmware record into file");
        return -1;
    }
    char times[64], total[64], target[64];
    snprintf(times, sizeof times, "%d", record.times);
    snprintf(total, sizeof total, "%d", record.total);
    snprintf(target, sizeof target, "%lx", static_cast<unsigned long>(record.target));
    const char *const pairs[3][2] = {
        {"update_times", times}, {"update_times_total", total}, {"update_target_version", target}};
    for (const auto &pair : pairs) {
        if (VLIBCSzHashSetValue(&hash, pair[0], pair[1]) < 0) {
            VLIBC_LOG_ERR("Set %s hash value fail", pair[0]);
            VLIBC_LOG_ERR("Failed to set enclosure firmware record into file");
            VLIBCSzHashFree(hash);
            return -1;
        }
    }
    // As with the fail list, a result of 0 from adding leads to VLIBCFileSetSection on the
    // section; only -1 counts as failure.
    int rc = VLIBCFileAddSection(ENC_FW_RECORD_FILE, section, hash, nullptr);
    if (rc == -1) {
        VLIBC_LOG_ERR("Failed to add section");
    } else if (rc == 0) {
        rc = VLIBCFileSetSection(ENC_FW_RECORD_FILE, section, nullptr, hash, nullptr);
        if (rc == -1)
            VLIBC_LOG_ERR("Failed to set section");
    }
    VLIBCSzHashFree(hash);
    if (rc == -1) {
        VLIBC_LOG_ERR("Failed to set enclosure firmware record into file");
        return -1;
    }
    return 0;
}
