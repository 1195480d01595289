// Unit records (ENC_FW_UPDATE_INFO), their lists, and the conversion of one
// record to and from a section of a unit list file.
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "enclosure_fw_internal.h"
#include "updater/enclosure_fw.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

using tarq::encfw::ParseInt;
using tarq::encfw::ParseUnsigned;

// Manages singly linked lists of ENC_FW_UPDATE_INFO records joined through next. It converts a
// record to a hash of four keys (encID, modelName, fwTarVer, recordState) and back from a list
// file section named by the unit's unique value in hex. EncFwInfoAlloc creates a record; append,
// remove and reverse change a list in place through a pointer to its head, and EncFwInfoListFree
// frees every node. EncFwInfoToHash and EncFwInfoFromSection use the same bases, decimal for encID
// and recordState and hex for fwTarVer, so written values parse back.
extern "C" ENC_FW_UPDATE_INFO *EncFwInfoAlloc(void)
{
    auto *info = static_cast<ENC_FW_UPDATE_INFO *>(calloc(1, sizeof(ENC_FW_UPDATE_INFO)));
    if (!info) {
        VLIBC_LOG_ERR("Fail to alloc enc fw update info");
        return nullptr;
    }
    // calloc leaves next null and every number zero; only the state gets a nonzero starting value.
    info->recordState = ENC_FW_RECORD_UNKNOWN;
    return info;
}

extern "C" int EncFwInfoListAppend(ENC_FW_UPDATE_INFO **list, ENC_FW_UPDATE_INFO *info)
{
    if (!list || !info) {
        VLIBC_LOG_ERR("Bad parameter");
        return -1;
    }
    ENC_FW_UPDATE_INFO **tail = list;
    // Each append walks the whole list to its tail, so the cost grows with the list's length.
    while (*tail)
        tail = &(*tail)->next;
    *tail = info;
    return 0;
}

extern "C" void EncFwInfoListFree(ENC_FW_UPDATE_INFO *list)
{
    while (list) {
        ENC_FW_UPDATE_INFO *next = list->next;
        free(list);
        list = next;
    }
}

extern "C" int EncFwInfoListReverse(ENC_FW_UPDATE_INFO **list)
{
    // An empty list is refused as a bad parameter rather than treated as already reversed.
    if (!list || !*list) {
        VLIBC_LOG_ERR("Bad Parameter");
        return -1;
    }
    ENC_FW_UPDATE_INFO *reversed = nullptr;
    for (ENC_FW_UPDATE_INFO *cur = *list; cur;) {
        ENC_FW_UPDATE_INFO *next = cur->next;
        cur->next = reversed;
        reversed = cur;
        cur = next;
    }
    *list = reversed;
    return 0;
}

extern "C" int EncFwInfoListRemove(ENC_FW_UPDATE_INFO **list, ENC_FW_UPDATE_INFO *info)
{
    if (!list || !*list || !info) {
        VLIBC_LOG_ERR("Error parameter for TARQEnclosureListRemove()");
        return -1;
    }
    // Walking links rather than nodes removes the head and inner nodes alike; a record that is not
    // in the list leaves it unchanged and still returns 0.
    for (ENC_FW_UPDATE_INFO **link = list; *link; link = &(*link)->next) {
        if (*link == info) {
            *link = info->next;
            // The removed node is detached, so the caller can free it on its own.
            info->next = nullptr;
            break;
        }
    }
    return 0;
}

extern "C" SzHash *EncFwInfoToHash(const ENC_FW_UPDATE_INFO *info)
{
    if (!info) {
        VLIBC_LOG_ERR("Bad parameter");
        return nullptr;
    }
    SzHash *hash = VLIBCSzHashCreate(512);
    if (!hash) {
        VLIBC_LOG_ERR("Failed to allocate hash");
        return nullptr;
    }
    char value[32];
    snprintf(value, sizeof value, "%d", info->encID);
    if (VLIBCSzHashSetValue(&hash, "encID", value) < 0) {
        VLIBC_LOG_ERR("Set encID hash value fail");
        VLIBCSzHashFree(hash);
        return nullptr;
    }
    if (VLIBCSzHashSetValue(&hash, "modelName", info->modelName) < 0) {
        VLIBC_LOG_ERR("Set model name hash value fail");
        VLIBCSzHashFree(hash);
        return nullptr;
    }
    snprintf(value, sizeof value, "%lx", static_cast<unsigned long>(info->fwTarVer));
    if (VLIBCSzHashSetValue(&hash, "fwTarVer", value) < 0) {
        VLIBC_LOG_ERR("Set %s hash value fail", "fwTarVer");
        VLIBCSzHashFree(hash);
        return nullptr;
    }
    snprintf(value, sizeof value, "%d", info->recordState);
    if (VLIBCSzHashSetValue(&hash, "recordState", value) < 0) {
        VLIBC_LOG_ERR("Set %s hash value fail", "recordState");
        VLIBCSzHashFree(hash);
        return nullptr;
    }
    return hash;
}

extern "C" ENC_FW_UPDATE_INFO *EncFwInfoFromSection(const char *section, const char *path)
{
    if (!section || !path) {
        VLIBC_LOG_ERR("Bad parameter");
        return nullptr;
    }
    if (!VLIBCFileIsRegular(path)) {
        VLIBC_LOG_ERR("File not existed: %s", path);
        return nullptr;
    }
    SzHash *hash = VLIBCSzHashCreate(512);
    if (!hash) {
        VLIBC_LOG_ERR("Failed to allocate hash");
        return nullptr;
    }
    if (VLIBCFileGetSection(path, section, &hash) < 0) {
        VLIBC_LOG_ERR("Failed to get section hash: %s", section);
        VLIBCSzHashFree(hash);
        return nullptr;
    }
    ENC_FW_UPDATE_INFO *info = EncFwInfoAlloc();
    if (!info) {
        VLIBC_LOG_ERR("Failed to init enc fw update info");
        VLIBCSzHashFree(hash);
        return nullptr;
    }
    // A section name that is not a unit identifier cannot name a unit.
    auto unique = ParseUnsigned(section, 16);
    const char *failedKey = nullptr;
    if (!unique) {
        failedKey = "unique";
    } else {
        info->unique = *unique;
        auto encId = ParseInt(VLIBCSzHashGetValue(hash, "encID"), 10);
        const char *model = VLIBCSzHashGetValue(hash, "modelName");
        auto target = ParseUnsigned(VLIBCSzHashGetValue(hash, "fwTarVer"), 16);
        auto state = ParseInt(VLIBCSzHashGetValue(hash, "recordState"), 10);
        // The first missing or unparsable key, in this order, is the one logged; the record is
        // filled only when all four parse.
        if (!encId)
            failedKey = "encID";
        else if (!model)
            failedKey = "modelName";
        else if (!target)
            failedKey = "fwTarVer";
        else if (!state)
            failedKey = "recordState";
        else {
            info->encID = *encId;
            // snprintf cuts a longer stored model name to the field's size and always terminates
            // it.
            snprintf(info->modelName, sizeof info->modelName, "%s", model);
            info->fwTarVer = *target;
            info->recordState = *state;
        }
    }
    VLIBCSzHashFree(hash);
    if (failedKey) {
        VLIBC_LOG_ERR("Failed to get value of %s", failedKey);
        free(info);
        return nullptr;
    }
    return info;
}
