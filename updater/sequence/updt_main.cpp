// UPDTMain: the start-up record, the options and the choice of the run mode.
//
// Options take effect in the order given. -b, -f and -h end the program
// where the parser meets them, so options before them have taken effect and
// options after them are never read.
//
// A volume option (-v, -r) whose value does not fit the setting is refused as
// a bad option, as is -p with a program path that does not fit: the run
// writes below that path, and a cut name would be another folder. -d, -a and
// -l only read from theirs and keep the cut. The run modes that change
// anything take the run lock before their first step.
#include "updater/sequence.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <libgen.h>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "updater/bios.h"
#include "updater/boot.h"
#include "updater/boot_loader.h"
#include "updater/precheck.h"
#include "updater/hooks.h"
#include "updater/patch_trust.h"
#include "updater/report.h"
#include "updater/settings.h"
#include "updater/updt_exec.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

namespace {

constexpr const char *kModelConf = "/etc.defaults/tarqinfo.conf";
constexpr const char *kNcqScript = "/usr/tarq/etc/rc.d/J30DisableNCQ.sh";
constexpr const char *kInitrd = "/initrd";
constexpr int kBadOption = -1;
constexpr int kBadOptionProgress = -21;
constexpr int kChdirFailed = 3;
constexpr int kBiosFailed = 21;

// Copies `src` into a fixed buffer, cutting what does not fit.
template <std::size_t N>
void CopyCut(char (&dst)[N], const char *src)
{
    std::snprintf(dst, N, "%s", src ? src : "");
}

bool EmmcBoot()
{
    char value[5] = "";
    return VLIBCFileGetKeyValue(kModelConf, "support_emmc_boot", value, sizeof value, 0) > 0 &&
           strcasecmp(value, "yes") == 0;
}

// -b and -f: the run lock, then the directory given with them, from which
// both run the patch's own tools as root: a folder only root can change and,
// with trusted patch keys installed, a patch that verifies (as the normal
// update requires). 0, or the result code to end with.
int StartTask(const char *dir)
{
    if (const int locked = UPDTRunLockTake(); locked != 0)
        return locked;
    if (!dir || chdir(dir) != 0) {
        const int err = dir ? errno : ENOENT;
        VLIBC_LOG_ERR("fail to chdir, errno = %d, %s", err, strerror(err));
        return kChdirFailed;
    }
    if (UPDTCheckPatchDir(".") != 0)
        return kChdirFailed;
    char here[PATH_MAX];
    if (!getcwd(here, sizeof here)) {
        VLIBC_LOG_ERR("fail to getcwd, errno = %d, %s", errno, strerror(errno));
        return kPatchNotVerified;
    }
    return UPDTCheckPatchTrust(here);
}

// -p: the check reads the patch's texts and unpacks its database archive, so
// with trusted keys installed the patch is verified first, as the update
// would (the folder of the program path, resolved: the trust check wants a
// path without links).
int CompatibilityCheck()
{
    char copy[UpdateSettings::kProgramPathMax + 1];
    std::snprintf(copy, sizeof copy, "%s", gUpdateSettings.programPath);
    const char *dir = dirname(copy);
    char real[PATH_MAX];
    if (const int code = UPDTCheckPatchTrust(realpath(dir, real) ? real : dir); code != 0)
        return code;
    return UPDTPreCheck();
}

int BiosOnly(const char *dir)
{
    if (const int code = StartTask(dir); code != 0)
        return code;
    if (UPDTUpgradeBios() == -1) {
        VLIBC_LOG_ERR("fail to upgrade BIOS");
        return kBiosFailed;
    }
    return 0;
}

int FactoryOnly(const char *dir)
{
    if (const int code = StartTask(dir); code != 0)
        return code;
    int stop = 0; // not used by this task
    return UPDTUpdateFactoryPartition(&stop);
}

void DisableNcq()
{
    if (access(kNcqScript, F_OK) != 0)
        return;
    // The script belongs to the installed system; only its exit status counts.
    if (UPDTShellRaw((std::string("/bin/sh ") + kNcqScript).c_str()) == 0)
        VLIBC_LOG_ERR("Disable NCQ done");
}

int OptionError()
{
    writeProgress('A', kBadOptionProgress);
    return kBadOption;
}

// The run modes that change the appliance and so take the run lock. The
// checks (-d, -a, -p) do not: the user interface runs them before and beside
// an update. (-p may refresh the disk compatibility databases and -d mounts
// the system partition at "/tmpRoot", which the update's migration copy also
// uses: changes of their own, left outside the lock for now.)
bool ChangesTheAppliance(UPDTRunMode mode)
{
    return mode == UPDTRunMode::kNormalUpdate || mode == UPDTRunMode::kPreHookRun || mode == UPDTRunMode::kPostHookRun;
}

int RunMode(UPDTRunMode mode, const UpdateRunFlags &flags)
{
    switch (mode) {
    case UPDTRunMode::kDiskVersionCheck:
        if (!gUpdateSettings.networkInstall) {
            VLIBC_LOG_ERR("Bad parameters: is network install: %d", 0);
            return -1;
        }
        return UPDTCheckDiskVersion();
    case UPDTRunMode::kRecoverPatchCheck:
        return UPDTVerifyRecoverPatch(flags.recoverRoot);
    case UPDTRunMode::kCompatibilityCheck:
        return CompatibilityCheck();
    case UPDTRunMode::kPreHookRun:
        return UPDTRunHooks(UPDT_HOOK_PRE);
    case UPDTRunMode::kPostHookRun:
        return UPDTRunHooks(UPDT_HOOK_POST);
    case UPDTRunMode::kNormalUpdate:
        break;
    }
    return UPDTUpgrade(flags);
}

} // namespace

UPDTRunMode UPDTChooseRunMode(const UpdateRunFlags &flags, bool networkInstall)
{
    if (flags.checkDisk)
        return UPDTRunMode::kDiskVersionCheck;
    if (flags.verifyRecover)
        return UPDTRunMode::kRecoverPatchCheck;
    // The installation environment does not honour these: without another
    // mode, the normal update runs.
    if (!networkInstall) {
        if (flags.compatCheck)
            return UPDTRunMode::kCompatibilityCheck;
        if (flags.preHook)
            return UPDTRunMode::kPreHookRun;
        if (flags.postHook)
            return UPDTRunMode::kPostHookRun;
    }
    return UPDTRunMode::kNormalUpdate;
}

UPDTOptionResult UPDTParseOptions(int argc, char **argv, UpdateRunFlags *flags, const char **taskDir, int *badChar)
{
    flags->commandName = argc > 0 && argv[0] ? argv[0] : "";
    opterr = 1; // the parser prints its own diagnostic on standard error
    optind = 0; // glibc: a full restart of the parser (also after an earlier parse)
    int c;
    while ((c = getopt(argc, argv, kUPDTOptions)) != -1) {
        switch (c) {
        case 'a':
            CopyCut(flags->recoverRoot, optarg);
            flags->verifyRecover = true;
            break;
        case 'b':
        case 'f':
            // The directory is the word after the option, which comes first.
            *taskDir = argc > 2 ? argv[2] : optarg;
            CopyCut(gUpdateSettings.patchDir, *taskDir);
            return c == 'b' ? UPDTOptionResult::kBiosOnly : UPDTOptionResult::kFactoryOnly;
        case 'd':
            CopyCut(gUpdateSettings.volume, optarg);
            flags->checkDisk = true;
            break;
        case 'g':
            gUpdateSettings.groupUpdate = true;
            if (gUpdateSettings.emmcBoot)
                CopyCut(gUpdateSettings.volume, "/tmp");
            break;
        case 'h':
            return UPDTOptionResult::kHelp;
        case 'i':
            flags->migrationBackup = true;
            break;
        case 'k':
            if (std::strcmp(optarg, "pre") == 0)
                flags->preHook = true;
            else if (std::strcmp(optarg, "post") == 0)
                flags->postHook = true;
            else
                return UPDTOptionResult::kBadHookType;
            break;
        case 'l':
            if (optarg[0] != '\0')
                CopyCut(gUpdateSettings.language, optarg);
            break;
        case 'p':
            // The check unpacks the patch's database archive into the folder
            // of this path: cut, it would name another folder.
            if (std::strlen(flags->commandName) > UpdateSettings::kProgramPathMax) {
                *badChar = c;
                return UPDTOptionResult::kTooLong;
            }
            CopyCut(gUpdateSettings.programPath, flags->commandName);
            flags->compatCheck = true;
            break;
        case 'r':
            if (std::strlen(optarg) > UpdateSettings::kVolumeMax) {
                *badChar = c;
                return UPDTOptionResult::kTooLong;
            }
            CopyCut(gUpdateSettings.volume, optarg);
            flags->smallUpdate = true;
            break;
        case 's':
            flags->setupMode = true;
            break;
        case 'v':
            if (std::strlen(optarg) > UpdateSettings::kVolumeMax) {
                *badChar = c;
                return UPDTOptionResult::kTooLong;
            }
            CopyCut(gUpdateSettings.volume, optarg);
            break;
        case 'x':
            flags->extractArchive = true;
            break;
        default:
            *badChar = c;
            return UPDTOptionResult::kBadOption;
        }
    }
    return UPDTOptionResult::kRun;
}

int UPDTMain(int argc, char **argv)
{
    gUpdateSettings = UpdateSettings{};
    gUpdateSettings.emmcBoot = EmmcBoot();
    VLIBC_LOG_ERR("Start of the updater...");
    writeJournal("Start of the update...");

    UpdateRunFlags flags;
    const char *taskDir = nullptr;
    int badChar = '?';
    switch (UPDTParseOptions(argc, argv, &flags, &taskDir, &badChar)) {
    case UPDTOptionResult::kHelp:
        UPDTPrintHelp();
        return 0;
    case UPDTOptionResult::kBiosOnly:
        return BiosOnly(taskDir);
    case UPDTOptionResult::kFactoryOnly:
        return FactoryOnly(taskDir);
    case UPDTOptionResult::kTooLong:
        if (badChar == 'p')
            VLIBC_LOG_ERR("updater: invalid option [p]: the program path may have at most %zu characters",
                          UpdateSettings::kProgramPathMax);
        else
            VLIBC_LOG_ERR("updater: invalid option [%c]: the volume may have at most %zu characters", badChar,
                          UpdateSettings::kVolumeMax);
        return OptionError();
    case UPDTOptionResult::kBadOption:
        VLIBC_LOG_ERR("updater: invalid option [%c]", badChar);
        return OptionError();
    case UPDTOptionResult::kBadHookType:
        VLIBC_LOG_ERR("updater: invalid option for -k [pre/post]");
        return OptionError();
    case UPDTOptionResult::kRun:
        break;
    }

    gUpdateSettings.networkInstall = access(kInitrd, F_OK) != 0;
    const UPDTRunMode mode = UPDTChooseRunMode(flags, gUpdateSettings.networkInstall);
    if (ChangesTheAppliance(mode)) {
        if (const int locked = UPDTRunLockTake(); locked != 0)
            return locked;
    }
    if (gUpdateSettings.networkInstall)
        DisableNcq();
    return RunMode(mode, flags);
}
