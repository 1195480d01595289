// UPDTUpgrade: the normal update. Phases in order, each ending the update
// with a result code or letting it go on:
//
//   Prepare        stage A   directory, trust in the patch (signed manifest,
//                            when keys are installed), analysis or
//                            small-update identity, virtualization cluster,
//                            patch utility
//   BootPhase      stage P   obsolete archives, boot-loader script, boot
//                            images (backup, 5 install-verify attempts),
//                            factory partition, BIOS
//   ExpansionUnits (same)    firmware of attached SAS expansion units
//   PostActions    stage C   migration copy, staging, firmware download,
//                            SAS tool of a small update
//   Complete       R or S    database dump, success lines
//
// A failure that comes after the boot images were replaced rolls them back
// (unless the boot phase was skipped or the update is a group update):
// restore the backup, remove the staged files. Every path ends in Finish:
// remove the backup folder (success and rollback paths), return to the
// start directory, report.
//
// Sections, in the order above: constants and model answers; the boot
// partition mount guard and the Update class; one section per phase;
// Complete, Rollback, Finish and Report; Update::Run, the list of phases.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ha/ccc.h"
#include "ha/ha.h"
#include "storage/boot_lock.h"
#include "updater/analyze.h"
#include "updater/bios.h"
#include "updater/boot.h"
#include "updater/boot_image.h"
#include "updater/boot_loader.h"
#include "updater/enclosure_fw.h"
#include "updater/patch_trust.h"
#include "updater/report.h"
#include "updater/sequence.h"
#include "updater/settings.h"
#include "updater/staging.h"
#include "updater/updt_exec.h"
#include "updater/version.h"
#include "vlibc/error.h"
#include "vlibc/fd.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/shell_quote.h"

namespace {

// ---- constants, result codes, model answers ---------------------------------

constexpr const char *kModelConf = "/etc.defaults/tarqinfo.conf";
constexpr const char *kSystemVersion = "/etc.defaults/VERSION";
constexpr const char *kNoFlashMarker = "noflashupdate";
constexpr const char *kFactoryMarker = ".update_tarqboot1";
constexpr const char *kPatchUtility = "updater_manutil";
constexpr const char *kFirmwareTool = "tarqfwupgrade";
constexpr const char *kSasTool = "sas_fw_upgrade_tool";
constexpr const char *kExpFwDir = "tarq_sas_exp_fw";
constexpr const char *kSgVpd = "/usr/tarq/sbin/sg_vpd";
constexpr const char *kExpFwTag = "tarq_exp_fw_updated";
constexpr const char *kSuccessText =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
constexpr const char *kObsoleteArchives[] = {"i211Tools.tgz", "i211-tools.txz", "realtek-r8168-pg-tools.txz"};
constexpr const char *kResetBuild = "7135";
constexpr int kInstallAttempts = 5;
constexpr unsigned kVerifyWaitSeconds = 5;
constexpr unsigned kBiosWaitSeconds = 5;

// Result codes of this sequence.
enum : int {
    kCurDirFailed = 1,
    kReturnFailed = 2,
    kPatchDirFailed = 3,
    kSmallMismatch = 12,
    kBackupFailed = 15,
    kInstallFailed = 16,
    kPlanFailed = 19,
    kFlashFailed = 21,
    kStageFailed = 26,
    kMigrationFailed = 61,
    kExpansionFailed = 66,
};

// How a phase ended.
enum class Next {
    kGoOn,     // the next phase runs
    kEnd,      // failure without rollback: Finish from the return step
    kRollback, // failure with rollback
};

bool ModelKey(const char *key)
{
    char value[8] = "";
    return VLIBCFileGetKeyValue(kModelConf, key, value, sizeof value, 0) > 0 && strcasecmp(value, "yes") == 0;
}

// Model answers hold for the rest of the run.
bool SupportsSas()
{
    static const bool answer = ModelKey("supportsas");
    return answer;
}

bool IsUsbStation()
{
    static const bool answer = ModelKey("usbstation");
    return answer;
}

bool Exists(const char *path) { return access(path, F_OK) == 0; }
// Markers and tools of the patch (the working directory) count only as
// regular files: a folder or a link with such a name is not one.
bool PatchFile(const char *name) { return VLIBCFileIsRegularNoLink(name) == 1; }

// ---- the boot partition mount guard and the Update sequence -----------------

// The boot partition mount of the boot phase. Every way out of the phase
// unmounts through this one guard: a failure path logs first and returns,
// and the guard unmounts as the phase's scope ends, so the log order of
// "message, then unmount" is kept. The success path checks its unmount with
// Unmount().
class BootMountGuard {
public:
    BootMountGuard() = default;
    BootMountGuard(const BootMountGuard &) = delete;
    BootMountGuard &operator=(const BootMountGuard &) = delete;
    ~BootMountGuard()
    {
        if (mounted_)
            (void)TARQBootUmount(); // a failure path: its own error is what gets reported
    }

    // TARQBootMount; 0 with the partition held, or -1 (nothing held).
    [[nodiscard]] int Mount()
    {
        if (mounted_)
            return 0;
        mounted_ = TARQBootMount() == 0;
        return mounted_ ? 0 : -1;
    }
    // Unmounts now (when held) and returns TARQBootUmount's status, 0 or -1;
    // the guard holds nothing afterwards. 0 when nothing was held.
    [[nodiscard]] int Unmount()
    {
        if (!mounted_)
            return 0;
        mounted_ = false;
        return TARQBootUmount();
    }

private:
    bool mounted_ = false;
};

class Update {
public:
    explicit Update(const UpdateRunFlags &flags) : flags_(flags) {}
    Update(const Update &) = delete;
    Update &operator=(const Update &) = delete;

    int Run();

private:
    Next Fail(int code, Next how)
    {
        resultCode_ = code;
        return how;
    }
    void Progress(char stage, int value) { writeProgress(stage, value); }

    Next EnterPatchDir(bool again);
    Next Prepare();
    Next CheckSmallUpdateIdentity();
    Next PrepareVirtualizationCluster();
    void RunPatchUtility();
    Next BootPhase();
    Next InstallAndVerify(BootMountGuard &boot);
    Next ExpansionUnits();
    Next PostActions();
    void DownloadFirmware();
    void CopySasTool();
    void Complete();
    void Rollback();
    int Finish(bool removeBackup);
    void Report();

    const UpdateRunFlags &flags_;
    int resultCode_ = 0;
    char stage_ = 'A';
    bool flashSkipped_ = false;
    vlibc::Fd dirFd_; // the start directory, returned to by Finish
    PatchVersionInfo patch_{};
    TARQBootImage table_[kBootImageCount]{};
};

// ---- Prepare ----------------------------------------------------------------

// Opens the current directory for the return, then derives and enters the
// patch directory and makes its path absolute. The second time (boot phase)
// the absolute path found the first time is entered: a relative command
// name would otherwise be resolved from inside the patch directory.
Next Update::EnterPatchDir(bool again)
{
    dirFd_.Reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd_.ok()) {
        const int err = errno;
        VLIBC_LOG_ERR("fail to open current directory. errno=%d, %s", err, strerror(err));
        return Fail(kCurDirFailed, Next::kEnd);
    }

    std::string dir = gUpdateSettings.patchDir;
    if (!again) {
        dir = flags_.commandName;
        const size_t slash = dir.rfind('/');
        if (slash == std::string::npos) {
            // Started by name: the folder is where the program really is,
            // never "<volume>/upd@te", which on an eMMC model with -g is
            // "/tmp/upd@te", a folder any user can make.
            char self[PATH_MAX];
            const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
            if (n <= 0) {
                const int err = errno;
                VLIBC_LOG_ERR("fail to chdir, errno = %d, %s", err, strerror(err));
                return Fail(kPatchDirFailed, Next::kEnd);
            }
            dir.assign(self, static_cast<size_t>(n));
            dir.resize(std::max<size_t>(dir.rfind('/'), 1));
        } else {
            dir.resize(slash == 0 ? 1 : slash); // "/updater" lives in "/"
        }
    }
    // A path cut to the field's size would name another directory.
    if (dir.size() > UpdateSettings::kPatchDirMax) {
        VLIBC_LOG_ERR("fail to chdir, errno = %d, %s", ENAMETOOLONG, strerror(ENAMETOOLONG));
        return Fail(kPatchDirFailed, Next::kEnd);
    }
    std::snprintf(gUpdateSettings.patchDir, sizeof gUpdateSettings.patchDir, "%s", dir.c_str());
    if (chdir(gUpdateSettings.patchDir) != 0) {
        const int err = errno;
        VLIBC_LOG_ERR("fail to chdir, errno = %d, %s", err, strerror(err));
        return Fail(kPatchDirFailed, Next::kEnd);
    }
    if (!getcwd(gUpdateSettings.patchDir, sizeof gUpdateSettings.patchDir)) {
        // A working directory whose absolute path does not fit cannot be
        // named to the tools that need it.
        const int err = errno;
        VLIBC_LOG_ERR("fail to chdir, errno = %d, %s", err, strerror(err));
        return Fail(kPatchDirFailed, Next::kEnd);
    }
    // The update runs the patch's programs as root from here.
    if (UPDTCheckPatchDir(gUpdateSettings.patchDir) != 0)
        return Fail(kPatchDirFailed, Next::kEnd);
    return Next::kGoOn;
}

Next Update::CheckSmallUpdateIdentity()
{
    bool ok = false;
    SystemVersionInfo system{};
    int code = 0;
    if (UPDTGetSystemInfo("/", &system, &code) == 0) {
        const std::string path = std::string(gUpdateSettings.patchDir) + "/VERSION";
        struct stat st {};
        char unique[129] = "";
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || !(st.st_mode & S_IRUSR)) {
            VLIBC_LOG_ERR("the file [%s] is not exist", path.c_str());
        } else if (VLIBCFileGetKeyValue(path.c_str(), "unique", unique, sizeof unique, 0) <= 0) {
            VLIBC_LOG_ERR("Fail to Read Patch Unique");
        } else if (std::strncmp(system.unique, unique, 128) != 0) {
            VLIBC_LOG_ERR("Org Unique = [%s], New Unique=[%s]", system.unique, unique);
        } else {
            ok = true;
        }
    }
    if (ok)
        return Next::kGoOn;
    VLIBC_LOG_ERR("fail to analyze smallupdate Unique");
    return Fail(kSmallMismatch, Next::kEnd);
}

Next Update::PrepareVirtualizationCluster()
{
    // A high-availability pair prepares its cluster through its own hooks.
    if (CCCIsRunning() != 1 || HAIsRunning() == 1)
        return Next::kGoOn;
    // 0 and 1 go on; 2 gives 56, 3 gives 58, anything else 57.
    const int code = CCCUpgradePrepareResultCode(CCCUpgradePrepare());
    if (code == 0)
        return Next::kGoOn;
    VLIBC_LOG_ERR("fail to analyze ccc, error = %d", code);
    return Fail(code, Next::kEnd);
}

void Update::RunPatchUtility()
{
    if (!PatchFile(kPatchUtility))
        return;
    VLIBC_LOG_ERR("%s exist, execute %s", kPatchUtility, kPatchUtility);
    const std::string tool = std::string(gUpdateSettings.patchDir) + "/" + kPatchUtility;
    if (VLIBCExecl(tool.c_str(), VLIBC_FORK_DEFAULT, gUpdateSettings.patchDir, gUpdateSettings.volume,
                   static_cast<char *>(nullptr)) != 0)
        VLIBC_LOG_ERR("Fail to execute %s", kPatchUtility);
}

Next Update::Prepare()
{
    if (Next n = EnterPatchDir(false); n != Next::kGoOn)
        return n;
    // Before the update reads or runs anything of the patch.
    if (const int code = UPDTCheckPatchTrust(gUpdateSettings.patchDir); code != 0)
        return Fail(code, Next::kEnd);
    if (!flags_.smallUpdate && !gUpdateSettings.groupUpdate) {
        const int code = UPDTAnalyze(gUpdateSettings.networkInstall, &patch_);
        if (code != 0) {
            const int err = errno;
            VLIBC_LOG_ERR("fail to analyze, error = %d, %s", code, strerror(err));
            return Fail(code, Next::kEnd);
        }
    }
    if (flags_.smallUpdate) {
        if (Next n = CheckSmallUpdateIdentity(); n != Next::kGoOn)
            return n;
    }
    if (Next n = PrepareVirtualizationCluster(); n != Next::kGoOn)
        return n;
    RunPatchUtility();
    return Next::kGoOn;
}

// ---- BootPhase --------------------------------------------------------------

// Boot phase steps 11: install, then (unless small) remount after a pause
// and verify against the partition's own list, up to five times. Returns
// with the partition mounted on success; on failure `boot` unmounts when the
// boot phase returns.
Next Update::InstallAndVerify(BootMountGuard &boot)
{
    for (int attempt = 0; attempt < kInstallAttempts; ++attempt) {
        if (TARQBootInstallPatch(table_, kBootImageCount, flags_.smallUpdate) != 0) {
            VLIBC_LOG_ERR("failed to install images");
            if (!gUpdateSettings.groupUpdate)
                TARQBootRestorePatch(table_, kBootImageCount);
            return Fail(kInstallFailed, Next::kEnd);
        }
        Progress('P', 60);
        if (flags_.smallUpdate)
            return Next::kGoOn;

        // Reading back through a fresh mount shows what reached the device,
        // not what the page cache of this mount holds.
        (void)boot.Unmount(); // a failed unmount shows in the mount below
        sleep(kVerifyWaitSeconds);
        if (boot.Mount() != 0) {
            // The text is the appliance's own: the partition failed to mount.
            VLIBC_LOG_ERR("fail to unlock boot partition");
            return Fail(kFlashFailed, Next::kEnd);
        }
        if (TARQBootVerifyPatch(TARQ_BOOT_MOUNT_POINT) == 0)
            return Next::kGoOn;
        VLIBC_LOG_ERR("failed to verify images, retry %d", attempt);
        if (gUpdateSettings.groupUpdate)
            break;
    }
    return Fail(kFlashFailed, Next::kRollback);
}

Next Update::BootPhase()
{
    if (PatchFile(kNoFlashMarker)) {
        VLIBC_LOG_ERR("==== Skip flash update ====");
        flashSkipped_ = true;
        return Next::kGoOn;
    }
    VLIBC_LOG_ERR("==== Start flash update ====");
    VLIBC_LOG_ERR("This is X86 platform");

    for (const char *archive : kObsoleteArchives) {
        if (TARQBootRemoveFile(archive) == -1) {
            // TARQBootRemoveFile has logged that the partition did not mount.
            return Fail(kFlashFailed, Next::kEnd);
        }
    }

    TARQBootImageTableInit(table_);
    VLIBC_LOG_ERR("The TarqBoot partitions exist.");

    if (Next n = EnterPatchDir(true); n != Next::kGoOn)
        return n;
    Progress('A', 10);
    stage_ = 'P';
    Progress('P', 0);

    if (TARQRedBootUpdCheckAndApply(gUpdateSettings.groupUpdate) != 0) {
        VLIBC_LOG_ERR("fail to check if the uboot update is needed");
        return Fail(kPlanFailed, Next::kEnd);
    }

    BootMountGuard boot;
    if (boot.Mount() != 0) {
        // "unlock" is the appliance's word for mounting: this reports a failed mount.
        VLIBC_LOG_ERR("fail to unlock boot partition");
        return Fail(kFlashFailed, Next::kEnd);
    }
    Progress('P', 10);
    if (TARQBootInitPatch(table_, kBootImageCount) != 0) {
        VLIBC_LOG_ERR("fail to initialize patch info");
        return Fail(kPlanFailed, Next::kEnd);
    }
    Progress('P', 30);
    if (!gUpdateSettings.groupUpdate && TARQBootBackupPatch(table_, kBootImageCount) != 0) {
        VLIBC_LOG_ERR("failed to backup images");
        return Fail(kBackupFailed, Next::kEnd);
    }
    Progress('P', 40);
    if (Next n = InstallAndVerify(boot); n != Next::kGoOn)
        return n;

    Progress('P', 70);
    if (boot.Unmount() != 0)
        VLIBC_LOG_ERR("fail to lock boot partition"); // ...and "lock" for unmounting
    Progress('P', 80);

    int stop = 0;
    const int factory = UPDTUpdateFactoryPartition(&stop);
    if (stop)
        return Fail(factory, Next::kEnd);
    if (factory != 0) {
        // The appliance's text for a failed boot-loader update (see boot_loader.h).
        VLIBC_LOG_ERR("fail to upgrade factory partition");
        return Fail(kFlashFailed, Next::kRollback);
    }

    if (gUpdateSettings.groupUpdate && PatchFile(kFactoryMarker) && UPDTSpecialUpdateFactoryPartition() != 0)
        return Fail(kFlashFailed, Next::kEnd); // a group update is never rolled back

    const int bios = UPDTUpgradeBios();
    if (bios == -1) {
        VLIBC_LOG_ERR("fail to upgrade BIOS");
        return Fail(kFlashFailed, Next::kRollback);
    }
    if (bios == 1) {
        // The user interface shows the flash for a moment before the phase ends.
        Progress('P', 90);
        sleep(kBiosWaitSeconds);
    }

    Progress('P', 100);
    VLIBC_LOG_ERR("==== Finish flash update ====");
    return Next::kGoOn;
}

// ---- ExpansionUnits and PostActions -----------------------------------------

Next Update::ExpansionUnits()
{
    if (!SupportsSas() || flags_.smallUpdate)
        return Next::kGoOn;
    const std::string fwDir = std::string(gUpdateSettings.patchDir) + "/" + kExpFwDir;
    if (VLIBCFileIsRegular(kSgVpd) != 1) {
        const std::string source = fwDir + "/sg_vpd";
        if (VLIBCExecl("/bin/cp", VLIBC_FORK_DEFAULT, "-f", "--", source.c_str(), kSgVpd,
                       static_cast<char *>(nullptr)) != 0) {
            VLIBC_LOG_ERR("Failed to copy %s to %s", source.c_str(), kSgVpd);
            return Fail(kExpansionFailed, Next::kRollback);
        }
    }
    if (TARQEnclosureFirmwareAutoUpdateAll(fwDir.c_str()) != 0) {
        VLIBC_LOG_ERR("Internal function error when updating enclosure's firmware");
        return Fail(kExpansionFailed, Next::kRollback);
    }
    ENC_FW_UPDATE_INFO *failed = nullptr;
    const int got = TARQEnclosureFirmwareFailListGet(&failed);
    std::unique_ptr<ENC_FW_UPDATE_INFO, void (*)(ENC_FW_UPDATE_INFO *)> owner(failed, EncFwInfoListFree);
    if (got != 0) {
        VLIBC_LOG_ERR("Failed to get list of update failed expansions");
        return Fail(kExpansionFailed, Next::kRollback);
    }
    if (failed) {
        VLIBC_LOG_ERR("List of update failed expansions is found");
        return Fail(kExpansionFailed, Next::kRollback);
    }
    const std::string tag = std::string(gUpdateSettings.volume) + "/" + kExpFwTag;
    VLIBC_LOG_ERR("Create a file tag: %s", tag.c_str());
    if (VLIBCFileTouch(tag.c_str()) != 0) {
        VLIBC_LOG_ERR("Fail to touch file for indicating firmware has been updated");
        return Fail(kExpansionFailed, Next::kRollback);
    }
    return Next::kGoOn;
}

void Update::DownloadFirmware()
{
    char device[32] = "";
    int ret = disk_sys_device_path_get(device, sizeof device);
    if (ret == 0)
        ret = UPDTMountRoot(device);
    if (ret != 0) {
        VLIBC_LOG_ERR("fail to mount root partition at /tmpRoot, ret=%d", ret);
        VLIBC_LOG_ERR("Failed to download firmwares");
        return;
    }
    if (PatchFile(kFirmwareTool)) {
        const std::string tool = std::string(gUpdateSettings.patchDir) + "/" + kFirmwareTool;
        const std::string cmd =
            VLIBCShellFormat("%q --download-fw-with-timeout %q %q", {tool, gUpdateSettings.patchDir, kTmpRoot});
        if (UPDTExecute(cmd.c_str()) != 0) {
            VLIBC_LOG_ERR("%s fail.", cmd.c_str());
            VLIBC_LOG_ERR("Failed to download firmwares");
        }
    }
    ret = UPDTUmount(kTmpRoot);
    if (ret != 0)
        VLIBC_LOG_ERR("fail to umount /tmpRoot, ret=%d", ret);
}

void Update::CopySasTool()
{
    if (!Exists(kSasTool))
        return;
    const std::string target = std::string(gUpdateSettings.volume) + "/" + kSasTool;
    if (Exists(target.c_str()) &&
        VLIBCExecl("/bin/rm", VLIBC_FORK_DEFAULT, "-rf", "--", target.c_str(), static_cast<char *>(nullptr)) != 0)
        VLIBC_LOG_ERR("remove %s fail [%m]", target.c_str());
    const std::string cmd = VLIBCShellFormat("/bin/cp -rf -- %q/sas_fw_upgrade_tool %q/sas_fw_upgrade_tool",
                                             {gUpdateSettings.patchDir, gUpdateSettings.volume});
    if (UPDTExecute(cmd.c_str()) != 0)
        VLIBC_LOG_ERR("%s fail.", cmd.c_str());
}

Next Update::PostActions()
{
    stage_ = 'C';
    Progress('C', 0);
    if (!gUpdateSettings.groupUpdate) {
        if ((flags_.migrationBackup || !flags_.smallUpdate) && !IsUsbStation() && UPDTMigrationBackup() != 0 &&
            support_dual_head() == 1) {
            VLIBC_LOG_ERR("Failed to backup image");
            return Fail(kMigrationFailed, Next::kRollback);
        }
        if (!flags_.smallUpdate && UPDTStagePatch(&patch_, flags_.extractArchive) < 0) {
            VLIBC_LOG_ERR("Fail to move/extract hda1 and packages!!");
            return Fail(kStageFailed, Next::kRollback);
        }
        DownloadFirmware();
    }
    if (flags_.smallUpdate)
        CopySasTool();
    return Next::kGoOn;
}

// ---- Complete, Rollback, Finish, Report -------------------------------------

void Update::Complete()
{
    Progress('C', 100);
    VLIBC_LOG_ERR("==== Finish updater post-action ====");
    UPDTDumpPgsqlIfNeeded();
    stage_ = flags_.setupMode ? 'S' : 'R';
    Progress(stage_, 0);
    VLIBC_LOG_ERR("%s", kSuccessText);
    writeJournal(kSuccessText);
}

// Restores the boot images saved before the install and removes what was
// staged, so that the next boot starts the old system with its old files.
void Update::Rollback()
{
    if (flashSkipped_ || gUpdateSettings.groupUpdate) {
        Finish(true);
        return;
    }
    if (TARQBootMount() != 0) {
        VLIBC_LOG_ERR("fail to rollback flash (mount)");
        Finish(false);
        return;
    }
    if (TARQBootRestorePatch(table_, kBootImageCount) != 0)
        VLIBC_LOG_ERR("fail to rollback flash (restore)");
    if (TARQBootUmount() != 0)
        VLIBC_LOG_ERR("fail to rollback flash (unmount)");
    UPDTRemoveStagedFiles();
    Finish(true);
}

int Update::Finish(bool removeBackup)
{
    if (removeBackup) {
        // Removed without following links: the volume name and whatever lies
        // in the backup folder must not send a recursive removal elsewhere.
        const int ret = TARQBootBackupRemove();
        if (ret != 0) {
            const std::string backup = std::string(gUpdateSettings.volume) + "/" + kBootBackupDir;
            VLIBC_LOG_ERR("fail to remove %s [%d]", backup.c_str(), ret);
        }
    }
    if (dirFd_.ok()) {
        // A directory removed meanwhile can still be entered through its
        // descriptor, but nothing is there to return to: count it as failed.
        struct stat st {};
        if (fchdir(dirFd_.get()) != 0 || fstat(dirFd_.get(), &st) != 0 || st.st_nlink == 0)
            resultCode_ = kReturnFailed;
        dirFd_.Reset();
    }
    Report();
    return resultCode_;
}

void Update::Report()
{
    if (resultCode_ != 0) {
        char build[16] = "";
        if (VLIBCFileGetKeyValue(kSystemVersion, "buildnumber", build, sizeof build, 0) <= 0)
            VLIBC_LOG_ERR("Failed to get build number " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        if (std::strcmp(build, kResetBuild) == 0)
            UPDTResetUpgradeReason(build);
        else
            VLIBC_LOG_ERR("No need to reset reason for v.%s ", build);
        char text[64];
        std::snprintf(text, sizeof text, "Failed to accomplish the update! (errno = %d)", resultCode_);
        VLIBC_LOG_ERR("%s", text);
        writeJournal(text);
    }
    if (UPDTSyncRootFs() != 0)
        VLIBC_LOG_ERR("Failed to flush root fs");
    Progress(stage_, -resultCode_);
}

// ---- the run: phases in order -----------------------------------------------

int Update::Run()
{
    Next n = Prepare();
    if (n == Next::kGoOn)
        n = BootPhase();
    if (n == Next::kGoOn)
        n = ExpansionUnits();
    if (n == Next::kGoOn)
        n = PostActions();
    switch (n) {
    case Next::kGoOn:
        Complete();
        return Finish(true);
    case Next::kRollback:
        Rollback();
        return resultCode_;
    case Next::kEnd:
        break;
    }
    return Finish(false);
}

} // namespace

int UPDTUpgrade(const UpdateRunFlags &flags)
{
    Update update(flags);
    return update.Run();
}
