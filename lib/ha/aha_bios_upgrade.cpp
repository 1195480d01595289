// Notifications to the dual-controller manager around a BIOS flash.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ha/ha.h"
#include "ha_internal.h"
#include "vlibc/file.h"
#include "vlibc/proc.h"
#include "vlibc/scratch_file.h"
#include "vlibc/trusted_path.h"
#include "vlibc/fd.h"

namespace {

constexpr const char *kChroot = "/usr/sbin/chroot";
constexpr const char *kKillall = "/usr/bin/killall";
constexpr const char *kAhaTool = "/usr/tarq/tarqaha/bin/tarqaha";
constexpr const char *kAhaMgr = "/usr/tarq/tarqaha/bin/tarq_aha_mgr_daemon";
constexpr int kLastOldRelease = 599;

// Release as majorversion * 100 + minorversion; -1 when unreadable.
int SystemRelease(const char *op)
{
    char major[8], minor[8];
    if (VLIBCFileGetKeyValue(ha::kVersionFile, "majorversion", major, sizeof major, 0) <= 0) {
        AHA_ERR(op, "Failed to read major version from %s", ha::kVersionFile);
        AHA_ERR(op, "Failed to get system version");
        return -1;
    }
    if (VLIBCFileGetKeyValue(ha::kVersionFile, "minorversion", minor, sizeof minor, 0) <= 0) {
        AHA_ERR(op, "Failed to read minor version from %s", ha::kVersionFile);
        AHA_ERR(op, "Failed to get system version");
        return -1;
    }
    return static_cast<int>(strtol(major, nullptr, 10) * 100 + strtol(minor, nullptr, 10));
}

bool HasDualGlibc()
{
    struct stat st;
    return stat(ha::kDualGlibc, &st) == 0 && S_ISDIR(st.st_mode);
}

bool LocalRoleActive()
{
    // The controller manager's store in "/tmp/aha" counts only as root made it.
    const vlibc::Fd fd(VLIBCTrustedOpen(ha::kAhaStatus, VLIBC_TRUSTED_FILE));
    if (!fd.ok())
        return false;
    char path[64];
    // 64 bytes always hold "/proc/self/fd/<int>": the call cannot fail here.
    (void)VLIBCTrustedFdPath(fd.get(), path, sizeof path);
    char role[16];
    return VLIBCFileGetKeyValue(path, ha::kAhaRoleKey, role, sizeof role, 0) > 0 && strtol(role, nullptr, 10) == 1;
}

// Every tool must exit with 0.
template <class... Args>
bool Run(const char *path, Args... args)
{
    return VLIBCExecl(path, 0xBB, args..., static_cast<const char *>(nullptr)) == 0;
}

// Takes the BIOS lock with one attempt; the open file stays in the context.
bool TakeBiosLock(TARQAHABiosLockCtx *ctx)
{
    // The lock file lives in "/tmp/aha": a sound one of ours is opened as it
    // is (others lock that very file), anything else at the name is replaced.
    vlibc::Fd fd(VLIBCScratchFileOpen(ha::kBiosLock, VLIBC_SCRATCH_KEEP, 0644));
    if (!fd.ok())
        return false;
    FILE *fp = fdopen(fd.get(), "w");
    if (!fp)
        return false;
    (void)fd.release(); // the stream owns the descriptor now
    if (flock(fileno(fp), LOCK_EX | LOCK_NB) != 0) {
        fclose(fp);
        ctx->lockFile = nullptr;
        return false;
    }
    ctx->lockFile = fp;
    return true;
}

void ReleaseBiosLock(TARQAHABiosLockCtx *ctx, const char *op)
{
    if (flock(fileno(ctx->lockFile), LOCK_UN) != 0)
        AHA_ERR(op, "failed to unlock, file pointer:%lx errno=%m", reinterpret_cast<unsigned long>(ctx->lockFile));
    fclose(ctx->lockFile);
    ctx->lockFile = nullptr;
}

// Removes the flag from "/tmp/aha" only when that is root's folder: through a
// folder of another user (or a link at its name) the removal would reach
// wherever they chose.
bool RemoveBiosFlag()
{
    // The trusted open is the root-made check itself; unlinkat below works
    // on that descriptor, never on the name again.
    const vlibc::Fd dfd(VLIBCTrustedOpen("/tmp/aha", VLIBC_TRUSTED_DIR));
    return dfd.ok() && unlinkat(dfd.get(), "bios_upgrade", 0) == 0;
}

int LocalStart(const char *op)
{
    bool ok = true;
    if (!ha::TouchMarker(ha::kBiosFlag)) {
        AHA_ERR(op, "Failed to create bios upgrade flag");
        ok = false;
    } else if (!Run(kAhaTool, "--set_all_expander_HB_timer", "600")) {
        AHA_ERR(op, "Failed to prolong expander HB");
        ok = false;
    }
    if (!ok) {
        AHA_ERR(op, "Failed to do bios upgrade start procedure");
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int TARQAHABiosUpgradeStart(TARQAHABiosLockCtx *ctx)
{
    const char *const op = __func__;
    if (!ctx) {
        AHA_ERR(op, "Error parameter");
        return -1;
    }
    if (!support_dual_head()) {
        AHA_ERR(op, "Advanced HA is not supported on this model");
        return -1;
    }
    const int release = SystemRelease(op);
    if (release < 0)
        return -1;
    if (HasDualGlibc()) {
        if (release <= kLastOldRelease) {
            if (!Run(kKillall, "tarq_aha_mgr_daemon") || !Run(kKillall, "tarq_aha_comm_to_remote_daemon")) {
                AHA_ERR(op, "Failed to stop ha mgr");
                return -1;
            }
            if (!Run(kChroot, ha::kDualGlibc, kAhaTool, "--set_all_expander_HB_timer", "600")) {
                AHA_ERR(op, "Failed to prolong expander HB timeout to %s", "600");
                return -1;
            }
        } else if (!Run(kChroot, ha::kDualGlibc, kAhaTool, "--bios-upgrade-start")) {
            AHA_ERR(op, "Failed to do bios upgrade start procedure");
            return -1;
        }
        return 0;
    }
    if (release <= kLastOldRelease) {
        if (LocalRoleActive())
            return 0;
        return LocalStart(op);
    }
    if (!TakeBiosLock(ctx)) {
        AHA_ERR(op, "Failed to get lock, bios upgrade is in processing");
        return -1;
    }
    return LocalStart(op);
}

extern "C" int TARQAHABiosUpgradeEnd(TARQAHABiosLockCtx *ctx)
{
    const char *const op = __func__;
    int result = 0;
    if (!support_dual_head()) {
        AHA_ERR(op, "Advanced HA is not supported on this model");
        result = -1;
    } else if (!ctx) {
        AHA_ERR(op, "Error parameter");
        return -1;
    } else if (const int release = SystemRelease(op); release < 0) {
        result = -1;
    } else if (HasDualGlibc()) {
        if (release <= kLastOldRelease) {
            if (!Run(kChroot, ha::kDualGlibc, kAhaMgr, "junior_stage")) {
                AHA_ERR(op, "Failed to start ha mgr");
                result = -1;
            }
        } else if (!Run(kChroot, ha::kDualGlibc, kAhaTool, "--bios-upgrade-end")) {
            AHA_ERR(op, "Failed to do bios upgrade end procedure");
            result = -1;
        }
    } else if (release <= kLastOldRelease && LocalRoleActive()) {
        AHA_ERR(op, "Local role is active, should not be here");
        result = -1;
    } else if (!RemoveBiosFlag()) {
        AHA_ERR(op, "Failed to do bios upgrade end procedure");
        result = -1;
    }
    // The lock taken by the start call is given back whatever happened above.
    if (ctx && ctx->lockFile)
        ReleaseBiosLock(ctx, op);
    return result;
}
