// The update program itself: the start-up record, the command line, the
// run modes and the normal update with its phases, progress entries,
// rollback and report.
//
// Calling sequence: main() calls UPDTMain(argc, argv) once and returns its
// result as the exit status (the low 8 bits, so -1 is seen as 255).
// UPDTMain fills gUpdateSettings (updater/settings.h) and an UpdateRunFlags
// record, chooses one run mode and returns that mode's result:
//
//   disk version check   -d vol   installation environment only
//   recover-patch check  -a root
//   compatibility check  -p       installed system only (else not honoured)
//   pre / post hook run  -k ...   installed system only (else not honoured)
//   normal update                 otherwise (UPDTUpgrade)
//
// -b dir (BIOS only), -f dir (factory partition only) and -h (help) end the
// program where the option parser meets them.
//
// The run modes that change the appliance (normal update, -b, -f, -k) first
// take the run lock (UPDTRunLockTake); a run that finds it held ends at once
// with kUPDTAnotherUpdateRunning, writing nothing (no progress entry).
#pragma once

#include <cstddef>

// The option flags of one run, beside gUpdateSettings. They live only for
// the run and are read by the run modes and the normal update.
struct UpdateRunFlags {
    static constexpr std::size_t kRecoverRootMax = 31;

    char recoverRoot[kRecoverRootMax + 1] = ""; // -a
    bool checkDisk = false;                     // -d: disk version check
    bool verifyRecover = false;                 // -a: recover-patch check
    bool compatCheck = false;                   // -p: compatibility check
    bool preHook = false;                       // -k pre
    bool postHook = false;                      // -k post
    bool smallUpdate = false;                   // -r: boot images only, installed once
    bool setupMode = false;                     // -s: final progress letter S
    bool migrationBackup = false;               // -i: System Migration copy also for small updates
    bool extractArchive = false;                // -x: decompress hda1.tgz when staging
    // The command line's first word (the program's own path): the patch
    // directory is derived from it. Not cut: a cut path would name another
    // directory.
    const char *commandName = "";
};

enum class UPDTRunMode {
    kNormalUpdate,
    kDiskVersionCheck,
    kRecoverPatchCheck,
    kCompatibilityCheck,
    kPreHookRun,
    kPostHookRun,
};

// Option string of the command line.
inline constexpr const char *kUPDTOptions = "hgxspv:ir:d:a:f:b:k:l:";

// What the options ask for.
enum class UPDTOptionResult {
    kRun,         // choose a run mode (UPDTChooseRunMode)
    kHelp,        // -h met: print the help, exit 0
    kBiosOnly,    // -b met: BIOS update in *taskDir
    kFactoryOnly, // -f met: factory partition update in *taskDir
    kBadOption,   // unknown option or missing argument (*badChar: the parser's answer)
    kBadHookType, // -k with a value other than "pre" or "post"
    kTooLong,     // -v, -r or -p with a path longer than its setting (*badChar: the option)
};

// Reads the options in order into gUpdateSettings (emmcBoot must already be
// set) and *flags, stopping at -b, -f, -h or the first error. For -b and -f,
// *taskDir is the word after the option (which must come first).
UPDTOptionResult UPDTParseOptions(int argc, char **argv, UpdateRunFlags *flags, const char **taskDir, int *badChar);

// The whole program: start-up, options, one run mode. Returns the exit
// status (an update result code; -1 for bad options and refused modes).
[[nodiscard]] int UPDTMain(int argc, char **argv);

// The run mode for the parsed flags and the installation-environment flag
// (first match of the run-mode table wins). kDiskVersionCheck is returned
// whenever -d was given: on the installed system the caller refuses it.
UPDTRunMode UPDTChooseRunMode(const UpdateRunFlags &flags, bool networkInstall);

// Result of a run refused because another update holds the run lock (or the
// lock cannot be taken at all, which the log line tells apart).
inline constexpr int kUPDTAnotherUpdateRunning = 31;

// Takes the run lock: an exclusive flock on "/run/tarqupdate.lock", held until
// the process ends (the kernel drops it when the process exits or is killed;
// children that exec do not inherit it). The file gets this process's pid.
// 0 taken (or already held by this process); kUPDTAnotherUpdateRunning when
// another process holds it (logged with that process's pid) or the lock
// cannot be taken ("/run" not root's alone, open or flock failing; logged).
[[nodiscard]] int UPDTRunLockTake();

// Prints the usage text with the build date to standard output.
void UPDTPrintHelp();

// -d: the system on disk (mounted at /tmpRoot) against the patch record in
// gUpdateSettings.volume. 0 passed (also when the disk holds no readable
// system), 5 the system partition could not be mounted, or the code of the
// failing record read or gate.
[[nodiscard]] int UPDTCheckDiskVersion();

// -a: checks "<recoverRoot>/.tarq/patch" against its checksum list. 0 or -1.
[[nodiscard]] int UPDTVerifyRecoverPatch(const char *recoverRoot);

// Whether programs of the patch folder `dir` may be run as root: 0 when the
// folder is root's and writable by root only and every folder on the way to
// it is root's and, when others may write it, sticky; -1 with a log line
// ("patch folder <path> refused: <why> ...") otherwise. Callers end with 3.
[[nodiscard]] int UPDTCheckPatchDir(const char *dir);

// The normal update. Returns its result code; the progress file's last
// entry is the stage letter with the negated code.
[[nodiscard]] int UPDTUpgrade(const UpdateRunFlags &flags);

// Database dump before leaving a system older than build 5874: writes,
// runs and removes "/tmp/.@DDPGDUMP.sh". Failures are only logged.
void UPDTDumpPgsqlIfNeeded();

// The dump script's text (431 bytes, every line ending with a space).
extern const char kUPDTPgsqlDumpScript[];

// Removes "nvx-upgrade" from the `custom` list of every package service
// (leaving build `build` after a failed update). Failures are logged; one
// service's failure does not stop the others.
void UPDTResetUpgradeReason(const char *build);
