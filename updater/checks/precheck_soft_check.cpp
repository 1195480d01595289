// The advisory half of the compatibility check: every check may add one
// HTML fragment; all are evaluated, then joined in a fixed order under
// `can_continue` "yes".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <memory>
#include <unistd.h>

#include "ha/ccc.h"
#include "precheck_internal.h"
#include "storage/disk_compat.h"
#include "updater/analyze.h"
#include "updater/enclosure_fw.h"
#include "updater/settings.h"
#include "updater/version.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

namespace updt::precheck {

namespace {

struct Package {
    const char *id;
    const char *displayName;
};

constexpr Package kIncompatible[] = {
    {"PebbleBin", "PebbleBin"},
    {"yNimbus", "yNimbus"},
};

constexpr Package kNeverSupported[] = {
    {"Switchyard", "Switchyard"},          {"FlowSplitter", "FlowSplitter"}, {"EraKeeper", "Era Keeper"},
    {"SkyDepotBackup", "SkyDepot Backup"}, {"BreachGuard", "Breach Guard"},
};

constexpr const char *kOfficeInfo = "/var/packages/Spreadsheet/INFO";
constexpr const char *kFileSyncInfo = "/var/packages/SyncHall/INFO";
constexpr const char *kModelConf = "/etc.defaults/tarqinfo.conf";

struct ListDeleter {
    void operator()(SzList *l) const { VLIBCSzListFree(l); }
};
using ListPtr = std::unique_ptr<SzList, ListDeleter>;

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

int Failed()
{
    VLIBC_LOG_ERR("soft check failed");
    return kReportResult;
}

void AddPresent(const Package *table, std::size_t n, SzList **list)
{
    for (std::size_t i = 0; i < n; ++i) {
        char enabled[256];
        snprintf(enabled, sizeof enabled, "/var/packages/%s/enabled", table[i].id);
        if (!VLIBCFileIsRegular(enabled))
            continue;
        char item[256];
        Concat(item, sizeof item, {"<li style=\"list-style-position: inside;\">", table[i].displayName, "</li>"});
        if (VLIBCSzListPush(list, item) < 0)
            VLIBC_LOG_ERR("Failed to append %s to list", item);
    }
}

// "%s<br>" of one text of the texts file.
void TextFragment(const char *texts, const char *key, char *out, std::size_t size)
{
    char text[1024];
    TextGet(texts, key, text, size < sizeof text ? size : sizeof text);
    Concat(out, size, {text, "<br>"});
}

void PackageFragment(const char *texts, const SzList *incompatible, const SzList *never, char *out, std::size_t size)
{
    out[0] = '\0';
    if (incompatible->count == 0 && never->count == 0)
        return;
    char incompatibleDesc[512], neverDesc[512];
    TextGet(texts, "incompatible_desc", incompatibleDesc, sizeof incompatibleDesc);
    TextGet(texts, "never_support_desc", neverDesc, sizeof neverDesc);
    char incompatibleItems[2048] = "", neverItems[2048] = "";
    if (VLIBCSzListDump2Str(incompatible, "", incompatibleItems, sizeof incompatibleItems) < 0)
        VLIBC_LOG_ERR("Failed to dump incompatible list to string");
    if (VLIBCSzListDump2Str(never, "", neverItems, sizeof neverItems) < 0)
        VLIBC_LOG_ERR("Failed to dump never_support list to string");
    if (incompatible->count > 0 && never->count > 0)
        Concat(out, size, {incompatibleDesc, incompatibleItems, "<br>", neverDesc, neverItems, "<br>"});
    else if (incompatible->count > 0)
        Concat(out, size, {incompatibleDesc, incompatibleItems, "<br>"});
    else
        Concat(out, size, {neverDesc, neverItems, "<br>"});
}

void OfficeFragment(const char *texts, char *out, std::size_t size)
{
    out[0] = '\0';
    if (access(kOfficeInfo, F_OK) != 0)
        return;
    char version[32] = "";
    if (VLIBCFileGetKeyValue(kOfficeInfo, "version", version, sizeof version, 0) <= 0) {
        VLIBC_LOG_ERR("Failed to get Office version " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return;
    }
    ListPtr tokens(VLIBCSzListAlloc(512));
    if (!tokens) {
        VLIBC_LOG_ERR("Failed to allocate memory " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return;
    }
    SzList *t = tokens.release();
    const int count = SplitToList(version, '.', &t);
    tokens.reset(t);
    if (count < 0) {
        VLIBC_LOG_ERR("Failed to get Office token from %s. " VLIBC_ERR_FMT, version, VLIBC_ERR_ARGS);
        return;
    }
    if (count == 0) {
        VLIBC_LOG_ERR("Failed to get Office version from %s", version);
        return;
    }
    const int major = atoi(VLIBCSzListGet(tokens.get(), 0));
    if (major < 1 || major > 2)
        return;
    TextFragment(texts, VLIBCFileIsRegular(kFileSyncInfo) ? "update_to_office3_and_replace_cloud" : "update_to_office3",
                 out, size);
}

void DriveFragment(const char *texts, int buildNumber, char *out, std::size_t size)
{
    out[0] = '\0';
    ListPtr drives(VLIBCSzListAlloc(512));
    int enumerated = -1;
    if (drives) {
        SzList *d = drives.release();
        enumerated = TARQDiskOwnBrandEnum(&d);
        drives.reset(d);
    }
    if (enumerated < 0) {
        VLIBC_LOG_ERR("Fail to enum Tarquell drive");
        return;
    }
    for (int i = 0; i < drives->count; ++i) {
        if (TARQDiskCompatibilityCheck(VLIBCSzListGet(drives.get(), i), buildNumber) != 1) {
            TextFragment(texts, "fwupgrade_upgrade_nvx_warning", out, size);
            return;
        }
    }
}

void EnclosureFragment(const char *texts, char *out, std::size_t size)
{
    out[0] = '\0';
    if (VLIBCFileCheckKeyValue(kModelConf, "supportsas", "yes", 0) != 1)
        return;
    ENC_FW_UPDATE_INFO *units = nullptr;
    if (TARQEnclosureFirmwareNeedUpdateScan(&units) != 0)
        VLIBC_LOG_ERR("Failed to get list of enclosure needed to be update");
    else if (units)
        TextFragment(texts, "exp_fw_need_update_softcheck_desc", out, size);
    EncFwInfoListFree(units);
}

} // namespace

int SoftCheck(const char *texts)
{
    // 1. Package lists.
    ListPtr incompatible(VLIBCSzListAlloc(512));
    ListPtr never(VLIBCSzListAlloc(512));
    if (!incompatible || !never) {
        VLIBC_LOG_ERR("Failed to allocate list");
        return Failed();
    }
    {
        SzList *a = incompatible.release();
        SzList *b = never.release();
        AddPresent(kIncompatible, std::size(kIncompatible), &a);
        AddPresent(kNeverSupported, std::size(kNeverSupported), &b);
        incompatible.reset(a);
        never.reset(b);
    }
    char packages[8192];
    PackageFragment(texts, incompatible.get(), never.get(), packages, sizeof packages);

    // 2. Patch record.
    std::unique_ptr<char, FreeDeleter> forDir(strdup(gUpdateSettings.programPath));
    if (!forDir) {
        VLIBC_LOG_ERR("Failed to strdup, err=%m");
        return Failed();
    }
    const char *patchDir = dirname(forDir.get());
    PatchVersionInfo patch{};
    int errorNum = 0;
    if (UPDTGetPatchInfo(patchDir, &patch, &errorNum) < 0) {
        VLIBC_LOG_ERR("Failed to get patch info, errorNum = %d", errorNum);
        return Failed();
    }

    // 3. Data volume space: room for the package set twice over.
    char volume[512] = "";
    if (UPDTCheckDataVolumeSpace(patch.packageExtractSize * 2, "CheckPackageSizeFullVolume", false) != 0)
        TextFragment(texts, "full_volume_desc", volume, sizeof volume);

    // 4. Office package.
    char office[512];
    OfficeFragment(texts, office, sizeof office);

    // 5. Virtualization cluster.
    char vmm[512] = "";
    if (CCCIsRunning()) {
        const int soft = CCCPreSoftCheck();
        if (soft == 1)
            TextFragment(texts, "vmm_will_enter_incompatible_after_update_desc", vmm, sizeof vmm);
        else if (soft != 0)
            VLIBC_LOG_ERR("VMM precheck softcheck error: [%d].", soft);
    }

    // 6 and 7. Database refresh, then the drives against it.
    char drive[1024] = "";
    if (DiskCompatibilityDBRefresh(patchDir))
        DriveFragment(texts, patch.buildNumber, drive, sizeof drive);

    // 8. Expansion units.
    char enclosure[1024];
    EnclosureFragment(texts, enclosure, sizeof enclosure);

    char report[8192];
    Concat(report, sizeof report, {enclosure, packages, volume, office, drive, vmm});

    char note[1024];
    TextGet(texts, "must_read_description_short", note, sizeof note);
    ReportSet("leading_note", note);
    ReportSet("can_continue", "yes");
    ReportSet("reason", report);
    if (report[0]) {
        VLIBC_LOG_ERR("Inform user or block update flow");
        return kReportResult;
    }
    return 0;
}

} // namespace updt::precheck
