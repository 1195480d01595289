// Room for the patch: the kind of volume and its free space against what the
// update needs.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "updater/analyze.h"
#include "updater/report.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/fs.h"
#include "vlibc/log.h"

// Matches each prefix in turn and then requires only decimal digits up to the next '/' or the end.
// For example, "/volumeUSB2/share" gives 4, "/volume12" gives 1, and "/volume" or "/volumeabc"
// gives 0. A matched prefix followed by non-digits returns 0 at once, without trying the later
// prefixes.
int UPDTVolumeKind(const char *mountPoint)
{
    if (!mountPoint)
        return 0;
    // Longer prefixes first, so "/volume" only takes what the others left.
    static constexpr struct {
        std::string_view prefix;
        int kind;
    } kKinds[] = {{"/volumeX", 2}, {"/volumeUSB", 4}, {"/volumeSATA", 8}, {"/volumeGluster", 64}, {"/volume", 1}};
    const std::string_view path(mountPoint);
    for (const auto &k : kKinds) {
        if (path.substr(0, k.prefix.size()) != k.prefix)
            continue;
        std::string_view number = path.substr(k.prefix.size());
        number = number.substr(0, number.find('/'));
        if (number.empty())
            return 0;
        for (char ch : number)
            if (!isdigit(static_cast<unsigned char>(ch)))
                return 0;
        return k.kind;
    }
    return 0;
}

int CheckPackageSize(int64_t neededKiB) { return UPDTCheckDataVolumeSpace(neededKiB, "CheckPackageSize", true); }

// Passes when some kind-1 volume has more free space than needed, or when no listed volume is kind
// 1. An empty list passes too, because external and count are both 0.
int UPDTCheckDataVolumeSpace(int64_t neededKiB, const char *logName, bool withMessage)
{
    SzList *list = VLIBCSzListAlloc(1024);
    if (!list)
        return -1;
    int result = -1;
    if (VLIBCFSEnumRwVolumes(&list) < 0) {
        VLIBC_LOG_ERR("Failed to enumerate file system path, errno=%d \n", VLIBCErrGet());
        VLIBCSzListFree(list);
        VLIBC_LOG_ERR("%s, err=%d", logName, -1);
        return -1;
    }
    int external = 0;
    bool passed = false;
    // The loop stops at the first volume with enough space, so external counts only the volumes
    // before it.
    for (int i = 0; i < list->count && !passed; ++i) {
        const char *volume = VLIBCSzListGet(list, i);
        if (UPDTVolumeKind(volume) != 1) {
            ++external;
            continue;
        }
        uint64_t freeBytes = 0;
        // Free bytes are truncated to whole KiB and must be strictly greater. For example, exactly
        // 2,097,152 free bytes is 2048 KiB, which does not satisfy a need of 2048.
        if (VLIBCFSFreeBytes(volume, &freeBytes) == 0 && static_cast<int64_t>(freeBytes / 1024) > neededKiB)
            passed = true;
    }
    if (passed || external == list->count) {
        result = 0;
    }
    // Nothing is logged when the check passed only because there are no internal volumes.
    if (passed || result != 0)
        VLIBC_LOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", logName, list->count, external);
    if (result != 0 && withMessage) {
        char message[256];
        // Integer division plus one: 3000 KiB is shown as 3.00 MB, and 2048 KiB also as 3.00 MB.
        snprintf(message, sizeof message,
                 "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
                 static_cast<double>(neededKiB / 1024 + 1));
        if (writeMessage(message) < 0)
            VLIBC_LOG_ERR("Failed to VLIBCFileSetKeyValue" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    }
    VLIBCSzListFree(list);
    VLIBC_LOG_ERR("%s, err=%d", logName, result);
    return result;
}
