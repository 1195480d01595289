// Which units need new expander firmware (the scan), and the unit list files
// (fail list, need-update list).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/enclosure_fw.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/fd.h"

// Builds and reads the lists of units. TARQEnclosureFirmwareNeedUpdateScan enumerates enclosures,
// skips those reported up to date, and gives each remaining one a record with its position, unique
// value, product name, summed target version and record state.
// TARQEnclosureFirmwareNeedUpdateListWrite writes that scan to a temporary file and renames it
// over the need-update list. TARQEnclosureFirmwareInfoListRead turns each section of a list file
// into a record; the list getters wrap it, and TARQEnclosureFirmwareFailedListGet keeps only the
// fail list records whose state is ENC_FW_RECORD_FAILED. The caller owns each returned list.
extern "C" int TARQEnclosureFirmwareInfoListRead(ENC_FW_UPDATE_INFO **list, const char *path)
{
    if (!list || !path) {
        VLIBC_LOG_ERR("Bad Parameter");
        return -1;
    }
    *list = nullptr;
    struct stat st;
    // A path that does not exist yields an empty list and 0; other stat errors fall through to the
    // section enumeration.
    if (stat(path, &st) != 0 && errno == ENOENT)
        return 0;
    SzList *sections = VLIBCSzListAlloc(512);
    if (!sections) {
        VLIBC_LOG_ERR("ERR_OUT_OF_MEMORY");
        return -1;
    }
    if (VLIBCFileEnumSection(path, &sections) < 0) {
        VLIBC_LOG_ERR("Failed to enum sections from %s", path);
        VLIBCSzListFree(sections);
        return -1;
    }
    ENC_FW_UPDATE_INFO *result = nullptr;
    for (int i = 0; i < sections->count; ++i) {
        // A section that cannot be read is skipped: one damaged unit must
        // not hide the others.
        ENC_FW_UPDATE_INFO *info = EncFwInfoFromSection(VLIBCSzListGet(sections, i), path);
        // A null record is skipped; an append failure frees that record, every record read so far
        // and the section list, then returns -1.
        if (info && EncFwInfoListAppend(&result, info) != 0) {
            free(info);
            EncFwInfoListFree(result);
            VLIBCSzListFree(sections);
            return -1;
        }
    }
    VLIBCSzListFree(sections);
    *list = result;
    return 0;
}

extern "C" int TARQEnclosureFirmwareFailListGet(ENC_FW_UPDATE_INFO **list)
{
    return TARQEnclosureFirmwareInfoListRead(list, ENC_FW_FAIL_LIST);
}

extern "C" int TARQEnclosureFirmwareNeedUpdateListGet(ENC_FW_UPDATE_INFO **list)
{
    return TARQEnclosureFirmwareInfoListRead(list, ENC_FW_NEED_UPDATE_LIST);
}

extern "C" int TARQEnclosureFirmwareFailedListGet(ENC_FW_UPDATE_INFO **list)
{
    if (TARQEnclosureFirmwareInfoListRead(list, ENC_FW_FAIL_LIST) != 0)
        return -1;
    // next is saved first because removing a node clears cur->next.
    for (ENC_FW_UPDATE_INFO *cur = *list; cur;) {
        ENC_FW_UPDATE_INFO *next = cur->next;
        if (cur->recordState != ENC_FW_RECORD_FAILED) {
            if (EncFwInfoListRemove(list, cur) != 0) {
                VLIBC_LOG_ERR("Failed to remove info from enc fw info list");
                EncFwInfoListFree(*list);
                *list = nullptr;
                return -1;
            }
            free(cur);
        }
        cur = next;
    }
    return 0;
}

extern "C" int TARQEnclosureFirmwareFailListExist(void)
{
    struct stat st;
    // Any existing entry at the path counts, whatever its type.
    return stat(ENC_FW_FAIL_LIST, &st) == 0 ? 1 : 0;
}

extern "C" int TARQEnclosureFirmwareNeedUpdateScan(ENC_FW_UPDATE_INFO **list)
{
    if (!list) {
        VLIBC_LOG_ERR("Bad Parameter");
        return -1;
    }
    *list = nullptr;
    const int max = TARQEnclosureMaxGet();
    // A maximum of zero or less ends the scan with -1 and no log entry.
    if (max <= 0)
        return -1;
    TARQ_ENCLOSURE_LIST *enclosures = nullptr;
    if (TARQEnclosureListEnum(&enclosures) != 0) {
        VLIBC_LOG_ERR("Failed to enum enclosure list");
        return -1;
    }
    ENC_FW_UPDATE_INFO *result = nullptr;
    TARQ_ENCLOSURE_LIST *head = TARQEnclosureListHeadGet(enclosures, 0);
    int position = 0;
    // position advances for every visited node, skipped ones included, so encID is the enclosure's
    // place in the enumeration order; the walk covers positions 0 to max.
    for (TARQ_ENCLOSURE_LIST *node = head; node && position <= max;
         node = TARQEnclosureListNextGet(enclosures, node, head), ++position) {
        const TARQ_ENCLOSURE_INFO *enc = &node->enc;
        int upToDate = 0;
        // A unit whose state cannot be checked is left out rather than failing the whole scan.
        if (TARQEnclosureFirmwareIsUpToDate(enc, &upToDate) != 0) {
            VLIBC_LOG_ERR("Failed to check is firmware up to date: %llx", static_cast<unsigned long long>(enc->unique));
            continue;
        }
        if (upToDate)
            continue;
        ENC_FW_UPDATE_INFO *info = EncFwInfoAlloc();
        if (!info) {
            VLIBC_LOG_ERR("Failed to init enc fw update info");
            continue;
        }
        // An enclosure with no expanders aborts the whole scan, and everything built so far is
        // freed.
        if (!enc->expanderInfoList) {
            VLIBC_LOG_ERR("There's no expanderInfoList: %llu", static_cast<unsigned long long>(enc->unique));
            free(info);
            EncFwInfoListFree(result);
            TARQEnclosureListFree(enclosures);
            return -1;
        }
        bool specOk = true;
        for (const TARQ_EXPANDER_INFO *e = enc->expanderInfoList; e; e = e->next) {
            TARQ_EXPANDER_SPEC spec;
            if (TARQEnclosureExpanderSpecGet(e->type, &spec) != 0) {
                VLIBC_LOG_ERR("Failed to get model spec: %d", e->type);
                specOk = false;
                break;
            }
            // The target version is the sum of each expander's spec version; for example,
            // expanders with 0x10 and 0x12 give 0x22, the value RecordStatusGet compares with the
            // record file.
            info->fwTarVer += spec.fwTarVer;
        }
        // One expander type without a spec drops only this unit.
        if (!specOk) {
            free(info);
            continue;
        }
        info->encID = position;
        info->unique = enc->unique;
        const size_t len = strlen(enc->modelName);
        // Uses the same product suffix as the update: the characters after the ninth, or "" for
        // shorter names.
        snprintf(info->modelName, sizeof info->modelName, "%s", len > 9 ? enc->modelName + 9 : "");
        if (TARQEnclosureFirmwareRecordStatusGet(info) != 0)
            VLIBC_LOG_ERR("Failed to get record status");
        // Both arguments are set here, the one case in which appending fails.
        (void)EncFwInfoListAppend(&result, info);
    }
    TARQEnclosureListFree(enclosures);
    *list = result;
    return 0;
}

extern "C" int TARQEnclosureFirmwareNeedUpdateListWrite(void)
{
    if (TARQEnclosureRunFolderCreate() != 0)
        return -1;
    char temp[256];
    // The process id keeps concurrent writers on separate temporary files.
    snprintf(temp, sizeof temp, "%s.%4d", ENC_FW_NEED_UPDATE_LIST, static_cast<int>(getpid()));
    // The temporary file is made anew: a file left by an earlier process of
    // the same number (or planted there) must not lend its content or, as a
    // link, redirect the write.
    if (unlink(temp) != 0 && errno != ENOENT) {
        VLIBC_LOG_ERR("Fail to touch %s", temp);
        return -1;
    }
    // With O_EXCL and O_NOFOLLOW the open fails if anything, a link included, occupies the name
    // after the unlink.
    if (!vlibc::Fd(open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)).ok()) {
        VLIBC_LOG_ERR("Fail to touch %s", temp);
        return -1;
    }
    ENC_FW_UPDATE_INFO *list = nullptr;
    if (TARQEnclosureFirmwareNeedUpdateScan(&list) != 0) {
        VLIBC_LOG_ERR("Failed to get list of enclosure needed to be update");
        unlink(temp);
        return -1;
    }
    // A unit that cannot be converted is left out, while a failed write aborts and removes the
    // temporary file.
    for (ENC_FW_UPDATE_INFO *cur = list; cur; cur = cur->next) {
        SzHash *hash = EncFwInfoToHash(cur);
        if (!hash) {
            VLIBC_LOG_ERR("Failed to convert ENC_FW_UPDATE_INFO to hash");
            continue;
        }
        char section[36];
        snprintf(section, sizeof section, "%llx", static_cast<unsigned long long>(cur->unique));
        const int rc = VLIBCFileAddSection(temp, section, hash, nullptr);
        VLIBCSzHashFree(hash);
        if (rc == -1) {
            VLIBC_LOG_ERR("Failed to add section");
            EncFwInfoListFree(list);
            unlink(temp);
            return -1;
        }
    }
    EncFwInfoListFree(list);
    // rename replaces the list in one step, so readers see either the old list or the new one,
    // never a partial file.
    if (rename(temp, ENC_FW_NEED_UPDATE_LIST) != 0) {
        VLIBC_LOG_ERR("Fail to rename %s to %s", temp, ENC_FW_NEED_UPDATE_LIST);
        unlink(temp);
        return -1;
    }
    return 0;
}
