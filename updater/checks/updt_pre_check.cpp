// UPDTPreCheck: the entry of the compatibility check and its blocking half.
// The blocking checks run in a fixed order and stop at the first finding,
// which becomes the whole report (`can_continue` "no"); when none finds
// anything the advisory half decides the result.
//
// Sections: helpers (findings, markers, services, LUN volumes); the blocking
// checks, one function each, and their table kHardChecks; the entry.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <memory>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "ha/ccc.h"
#include "ha/ha.h"
#include "precheck_internal.h"
#include "updater/analyze.h"
#include "updater/precheck.h"
#include "updater/settings.h"
#include "updater/version.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/fs.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/scratch_file.h"
#include "vlibc/service.h"
#include "vlibc/trusted_path.h"
#include "vlibc/fd.h"

namespace updt::precheck {

namespace {

constexpr int kLastBuildNeedingIntermediate = 7320;
constexpr uint64_t kLunVolumeMinFree = 104857600; // bytes, inclusive
constexpr int kLastBuildLdapBlocks = 15016;
constexpr int kLastReelHallBuildBlocks = 1554;

constexpr const char *kPkgTool = "/usr/tarq/bin/tarqpkg";
constexpr const char *kDnvxTool = "/var/packages/Docker/target/tool/dnvxctl";
constexpr const char *kReelHallInfo = "/var/packages/ReelHall/INFO";
constexpr const char *kSkipDrCheck = "/tmp/.skip_dr_upgrade_check";
constexpr const char *kDrRunning = "/tmp/.systemdr.running";
constexpr const char *kDrNotRunning = "/tmp/.systemdr.not.running";
constexpr const char *kSettingsConf = "/etc/tarqinfo.conf";

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;
struct ListDeleter {
    void operator()(SzList *l) const { VLIBCSzListFree(l); }
};
using ListPtr = std::unique_ptr<SzList, ListDeleter>;

// ---- helpers: findings, markers, services, LUN volumes ----------------------

// A blocking finding: the report holds `can_continue` "no" and the reason.
int Block(const char *reason)
{
    ReportSet("can_continue", "no");
    ReportSet("reason", reason);
    return kReportResult;
}

// The release to install first, by the ladder of the upgrade path gate.
const char *IntermediateRelease(const SystemVersionInfo &sys)
{
    if (sys.versionNumber <= 200)
        return "2.1";
    if (sys.versionNumber <= 402)
        return "4.3";
    if (sys.versionNumber <= 499)
        return "5.0";
    return sys.buildNumber > 5564 ? "6.0-7321" : "5.2-5565";
}

// Marker files sit in the world-writable /tmp: claimed with the fixed-name
// file helper, so a planted link is never followed.
bool TouchMarker(const char *path) { return vlibc::Fd(VLIBCScratchFileOpen(path, 0, 0644)).ok(); }

// The disaster-recovery markers and the skip file sit in "/tmp": only files
// root made count (one of another user's could block an update or lift a
// block).
bool SystemDrRunning()
{
    if (VLIBCTrustedPresent(kDrRunning))
        return true;
    if (VLIBCTrustedPresent(kDrNotRunning))
        return false;
    char value[16] = "";
    const bool running =
        VLIBCFileGetKeyValue(kSettingsConf, "runsystemdr", value, sizeof value, 0) > 0 && strcasecmp(value, "yes") == 0;
    const char *marker = running ? kDrRunning : kDrNotRunning;
    if (!TouchMarker(marker))
        VLIBC_LOG_ERR("Failed to touch '%s'", marker);
    return running;
}

// A service counts as enabled when its combined configuration starts it
// automatically.
bool ServiceEnabled(const char *service)
{
    char value[16] = "";
    return VLIBCServiceCfgStringValueGet(service, "auto_start", value, sizeof value) > 0 &&
           strcasecmp(value, "yes") == 0;
}

// 1 a finding was reported (62 returned), 0 pass, -1 internal failure (62, no report).
int CheckLunVolumes(const char *texts)
{
    ListPtr volumes(VLIBCSzListAlloc(512));
    if (!volumes) {
        VLIBC_LOG_ERR("Failed to allocate memory for list. " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return -1;
    }
    SzList *raw = volumes.release();
    const int enumerated = VLIBCFSEnumRwVolumes(&raw);
    volumes.reset(raw);
    if (enumerated < 0) {
        // Without a volume list no LUN can be found; the update itself
        // checks the space again.
        VLIBC_LOG_ERR("Failed to enumerate volumes " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return 0;
    }
    for (int i = 0; i < volumes->count; ++i) {
        const char *volume = VLIBCSzListGet(volumes.get(), i);
        if (UPDTVolumeKind(volume) != 1)
            continue;
        uint64_t freeBytes = 0;
        if (VLIBCFSFreeBytes(volume, &freeBytes) != 0 || freeBytes > kLunVolumeMinFree)
            continue;
        bool hasLun = false;
        for (const char *conf : {"/@iSCSITrg/iscsi_lun.conf", "/@iSCSI/LUN/iscsi_lun.conf"}) {
            char path[PATH_MAX];
            snprintf(path, sizeof path, "%s%s", volume, conf);
            if (!VLIBCFileIsRegular(path))
                continue;
            ListPtr sections(VLIBCSzListAlloc(512));
            if (!sections) {
                VLIBC_LOG_ERR("Failed to allocate memory for list. " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
                return -1;
            }
            SzList *s = sections.release();
            const int n = VLIBCFileEnumSection(path, &s);
            sections.reset(s);
            if (n > 0 && sections->count > 0) {
                hasLun = true;
                break;
            }
        }
        if (!hasLun)
            continue;
        VLIBC_LOG_ERR("Out of free space for iSCSI LUN updater. root path: %s", volume);
        char desc[512];
        TextGet(texts, "full_volume_desc", desc, sizeof desc);
        char shortPath[32];
        snprintf(shortPath, sizeof shortPath, "%s", volume);
        char reason[1024];
        Concat(reason, sizeof reason, {desc, "<br>[", shortPath, "]"});
        Block(reason);
        return 1;
    }
    return 0;
}

// ---- the blocking checks ----------------------------------------------------
//
// Each returns 0 when it finds nothing (the next check runs) or
// kReportResult after recording its finding (or on an internal failure);
// HardCheck runs them in the order of kHardChecks.

// 1. Virtualization cluster.
int CheckVirtualizationCluster(const char *texts)
{
    if (CCCIsRunning()) {
        const int vmm = CCCPreHardCheck();
        if (vmm == 1 || vmm == 2) {
            char reason[8192];
            TextGet(texts, "vmm_incompatible_upgrade_suggest", reason, sizeof reason);
            Block(reason);
            VLIBC_LOG_ERR("vmm related check fail %d.", vmm);
            return kReportResult;
        }
        if (vmm != 0)
            VLIBC_LOG_ERR("Unknown error %d when precheck", vmm);
    }
    return 0;
}

// 2. Release line.
int CheckReleaseLine(const char *texts)
{
    SystemVersionInfo sys{};
    int errorNum = 0;
    if (UPDTGetSystemInfo("/", &sys, &errorNum) < 0) {
        VLIBC_LOG_ERR("Failed to get system info, errorNum = %d", errorNum);
        VLIBC_LOG_ERR("Failed to parse version to update");
        return kReportResult;
    }
    if (sys.buildNumber <= kLastBuildNeedingIntermediate) {
        VLIBC_LOG_ERR("orgNVXVersion=%d", sys.versionNumber);
        char release[128];
        snprintf(release, sizeof release, "%s %s", sys.osName, IntermediateRelease(sys));
        char templ[512];
        TextGet(texts, "not_enough_version", templ, sizeof templ);
        char reason[8192];
        TemplateFill(reason, sizeof reason, templ, {release});
        Block(reason);
        if (reason[0]) {
            VLIBC_LOG_ERR("Version not enough");
            return kReportResult;
        }
    }
    return 0;
}

// 3. iSCSI LUNs on a full volume.
int CheckLunVolumeSpace(const char *texts)
{
    const int lun = CheckLunVolumes(texts);
    if (lun != 0) {
        VLIBC_LOG_ERR("Failed to pass free volume space hard check for iSCSI LUN updater.");
        return kReportResult;
    }
    return 0;
}

// 4. LDAP server in a high-availability cluster (run only in one).
int CheckHaLdapServer(const char *texts)
{
    SystemVersionInfo again{};
    int errorNum = 0;
    if (UPDTGetSystemInfo("/", &again, &errorNum) < 0) {
        VLIBC_LOG_ERR("Failed to get system info, errorNum = %d", errorNum);
        VLIBC_LOG_ERR("Failed to check ldap server enable state.");
        return kReportResult;
    }
    if (again.buildNumber <= kLastBuildLdapBlocks && ServiceEnabled("ldap-server")) {
        char desc[512];
        TextGet(texts, "ldap_with_jha_desc", desc, sizeof desc);
        char reason[1024];
        Concat(reason, sizeof reason, {desc, "<br>"});
        Block(reason);
        VLIBC_LOG_ERR("Failed to check ldap server enable state.");
        return kReportResult;
    }
    return 0;
}

// 5. Packages a high-availability cluster does not support (run only in one).
int CheckHaPackages(const char *texts)
{
    std::string packages;
    for (const char *pkg : {"VastPool"}) {
        if (VLIBCExecl(kPkgTool, VLIBC_FORK_DEFAULT, "version", pkg, static_cast<char *>(nullptr)) != 0)
            continue;
        if (!packages.empty())
            packages += ", ";
        packages += pkg;
    }
    if (!packages.empty()) {
        char templ[512];
        TextGet(texts, "not_supported_pkg_for_jha", templ, sizeof templ);
        char reason[1024];
        TemplateFill(reason, sizeof reason, templ, {packages.c_str()});
        Block(reason);
        VLIBC_LOG_ERR("Failed to check if any conflict pkg exists.");
        return kReportResult;
    }
    return 0;
}

// 6. Disaster-recovery service.
int CheckDisasterRecovery(const char *texts)
{
    if (SystemDrRunning() && !VLIBCTrustedPresent(kSkipDrCheck)) {
        char desc[512];
        TextGet(texts, "block_new_nvx_dr_desc", desc, sizeof desc);
        char reason[1024];
        Concat(reason, sizeof reason, {desc, "<br>"});
        Block(reason);
        VLIBC_LOG_ERR("Failed to upgrade due to some reason in K7DR.");
        return kReportResult;
    }
    return 0;
}

// 7. Containerised edition.
int CheckContainerEdition(const char *texts)
{
    if (VLIBCFileIsRegular(kDnvxTool) &&
        VLIBCExecl(kDnvxTool, VLIBC_FORK_DEFAULT, "--check-dnvx-exist", static_cast<char *>(nullptr)) == 0) {
        char reason[1024];
        TextGet(texts, "NVX7_not_support_dnvx", reason, sizeof reason);
        Block(reason);
        VLIBC_LOG_ERR("Failed to upgrade because DNVX exists.");
        return kReportResult;
    }
    return 0;
}

// 8. Video package. Without its information file there is nothing to check.
int CheckVideoPackage(const char *texts)
{
    if (access(kReelHallInfo, F_OK) != 0) {
        VLIBC_LOG_ERR("ReelHall INFO access failed");
        return 0;
    }
    char version[32] = "";
    if (VLIBCFileGetKeyValue(kReelHallInfo, "version", version, sizeof version, 0) <= 0) {
        VLIBC_LOG_ERR("Failed to get ReelHall's version " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        VLIBC_LOG_ERR("Failed to parse version to update");
        return kReportResult;
    }
    ListPtr tokens(VLIBCSzListAlloc(512));
    int count = -1;
    if (tokens) {
        SzList *t = tokens.release();
        count = SplitToList(version, '-', &t);
        tokens.reset(t);
    }
    if (count < 0) {
        VLIBC_LOG_ERR("Failed to get ReelHall token from %s. " VLIBC_ERR_FMT, version, VLIBC_ERR_ARGS);
        VLIBC_LOG_ERR("Failed to parse version to update");
        return kReportResult;
    }
    if (count == 0) {
        VLIBC_LOG_ERR("Failed to get ReelHall version from %s", version);
        VLIBC_LOG_ERR("Failed to parse version to update");
        return kReportResult;
    }
    if (count < 2 || atoi(VLIBCSzListGet(tokens.get(), 1)) <= kLastReelHallBuildBlocks) {
        SystemVersionInfo info{};
        int errorNum = 0;
        if (UPDTGetSystemInfo("/", &info, &errorNum) < 0)
            VLIBC_LOG_ERR("Failed to get system info, errorNum = %d. ", errorNum);
        char templ[512];
        TextGet(texts, "update_to_new_reelhall", templ, sizeof templ);
        char reason[1024];
        TemplateFill(reason, sizeof reason, templ, {info.osName, info.osName});
        Block(reason);
        VLIBC_LOG_ERR("Version not enough: ReelHall");
        return kReportResult;
    }
    return 0;
}

// The blocking checks in the order they run; the first finding ends the run.
struct HardCheckEntry {
    int (*run)(const char *texts);
    bool clusterOnly; // runs only while the high-availability cluster runs
};
constexpr HardCheckEntry kHardChecks[] = {
    {CheckVirtualizationCluster, false}, {CheckReleaseLine, false},  {CheckLunVolumeSpace, false},
    {CheckHaLdapServer, true},           {CheckHaPackages, true},    {CheckDisasterRecovery, false},
    {CheckContainerEdition, false},      {CheckVideoPackage, false},
};

// The blocking checks; 62 on a finding or an internal failure, 0 when all pass.
int HardCheck(const char *texts)
{
    // Asked once, when the first cluster-only check is reached.
    int haRunning = -1;
    for (const HardCheckEntry &check : kHardChecks) {
        if (check.clusterOnly) {
            if (haRunning < 0)
                haRunning = HAIsRunning() ? 1 : 0;
            if (!haRunning)
                continue;
        }
        if (const int rc = check.run(texts); rc != 0)
            return rc;
    }
    return 0;
}

} // namespace

} // namespace updt::precheck

// ---- the entry --------------------------------------------------------------

int UPDTPreCheck()
{
    using namespace updt::precheck;
    if (HAIsRunning() && !HAIsActiveNode())
        return 0;

    CString forDir(strdup(gUpdateSettings.programPath));
    if (!forDir) {
        VLIBC_LOG_ERR("Failed to strdup, err=%m");
        return kReportResult;
    }
    char texts[PATH_MAX];
    snprintf(texts, sizeof texts, "%s/texts/%s/strings", dirname(forDir.get()), gUpdateSettings.language);
    ReportRemove();
    if (!VLIBCFileIsRegular(texts)) {
        VLIBC_LOG_ERR("Failed to get strings! %s" VLIBC_ERR_FMT, texts, VLIBC_ERR_ARGS);
        return kReportResult;
    }
    const int hard = HardCheck(texts);
    if (hard != 0)
        return hard;
    return SoftCheck(texts);
}
