// UPDTResetUpgradeReason: build 7135 marks package services with the upgrade
// reason "nvx-upgrade" in their `custom` list before an update; when that
// update fails, the marks must go, or the packages would keep waiting for an
// upgrade that never came.
#include "updater/sequence.h"
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/service.h"
#include "vlibc/szlist.h"

namespace {

constexpr const char *kReason = "nvx-upgrade";
constexpr int kListBytes = 1024;

struct ListOwner {
    SzList *list = nullptr;
    ~ListOwner() { VLIBCSzListFree(list); }
};

} // namespace

void UPDTResetUpgradeReason(const char *build)
{
    VLIBC_LOG_ERR("Start reset reason for v.%s ", build ? build : "");
    ListOwner services, custom;
    services.list = VLIBCSzListAlloc(kListBytes);
    custom.list = VLIBCSzListAlloc(kListBytes);
    if (!services.list || !custom.list) {
        VLIBC_LOG_ERR("Failed to alloc list " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return;
    }
    if (VLIBCServiceEnum(&services.list) < 0) {
        VLIBC_LOG_ERR("Failed to enum service " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return;
    }
    for (int i = 0; i < services.list->count; ++i) {
        const char *service = VLIBCSzListGet(services.list, i);
        if (!service || VLIBCServiceIsPackage(service) != 1)
            continue;
        VLIBCSzListClear(custom.list);
        if (VLIBCServiceCfgConfigInfoGet(service, VLIBC_SVC_ITEM_CUSTOM, &custom.list) < 0) {
            VLIBC_LOG_ERR("Failed to get info of %s " VLIBC_ERR_FMT, service, VLIBC_ERR_ARGS);
            continue;
        }
        int at = VLIBCSzListFind(custom.list, kReason);
        if (at < 0)
            continue;
        // A list that names the reason twice would still carry it after
        // removing one entry.
        for (; at >= 0; at = VLIBCSzListFind(custom.list, kReason))
            VLIBCSzListRemove(custom.list, at);
        if (VLIBCServiceCfgConfigInfoSet(service, VLIBC_SVC_ITEM_CUSTOM, custom.list) < 0)
            VLIBC_LOG_ERR("Failed to reset %s " VLIBC_ERR_FMT, service, VLIBC_ERR_ARGS);
    }
}
