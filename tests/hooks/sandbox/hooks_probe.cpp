// A probe that runs inside the appliance sandbox and calls the version hooks,
// the virtualization cluster operations and the key vault one step at a time.
//
// Every argument is one step; each step prints "<step>\t<result>\n":
//   run-pre run-post                      UPDTRunHooks of a phase
//   hook:<name>                           one hook action, called in place
//   ccc-running ccc-incompat ccc-compat ccc-hard ccc-soft ccc-prepare ccc-rollback
//   drop:<id>                             effective gid and uid become <id> (real and saved stay 0)
//   drop-all:<id>                         real, effective and saved gid and uid become <id>
//   ids                                   "<euid>/<egid>"
//   vault-open vault-current vault-load vault-flush vault-close
//   fill:<path>                           write zeros to <path> until the disk is full
//   bootmnt (1 when /tmp/bootmnt is a mount point)  semval (boot lock semaphore)
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sodium.h>
#include <string>
#include <sys/sem.h>
#include <unistd.h>

#include "ha/ccc.h"
#include "mount_table.h"
#include "storage/boot_lock.h"
#include "storage/vault.h"
#include "updater/hooks.h"

namespace {

struct Named {
    const char *name;
    HookAction action;
};
constexpr Named kHooks[] = {
    {"HookVirtualizationPrepare", HookVirtualizationPrepare},
    {"HookPatchBuiltinHAHandler", HookPatchBuiltinHAHandler},
    {"HookPatchPackageHAHandler", HookPatchPackageHAHandler},
    {"HookSaveRemoteDiskInfo", HookSaveRemoteDiskInfo},
    {"HookUpdatePKIVaultKey", HookUpdatePKIVaultKey},
    {"HookSyncMitigationSetting", HookSyncMitigationSetting},
    {"HookVirtualizationRollbackPrepare", HookVirtualizationRollbackPrepare},
};

std::string Step(const std::string &step, TARQPKIVault &vault)
{
    if (step == "run-pre")
        return std::to_string(UPDTRunHooks(UPDT_HOOK_PRE));
    if (step == "run-post")
        return std::to_string(UPDTRunHooks(UPDT_HOOK_POST));
    if (step.rfind("hook:", 0) == 0) {
        for (const auto &h : kHooks)
            if (step.substr(5) == h.name)
                return std::to_string(h.action());
        return "unknown hook";
    }
    if (step == "ccc-running")
        return std::to_string(CCCIsRunning());
    if (step == "ccc-incompat")
        return std::to_string(CCCIsIncompatibleUpgrading());
    if (step == "ccc-compat")
        return std::to_string(CCCCheckCompatibleVersion());
    if (step == "ccc-hard")
        return std::to_string(CCCPreHardCheck());
    if (step == "ccc-soft")
        return std::to_string(CCCPreSoftCheck());
    if (step == "ccc-prepare")
        return std::to_string(CCCUpgradePrepare());
    if (step == "ccc-rollback")
        return std::to_string(CCCPrepareRollback());
    if (step.rfind("drop:", 0) == 0) {
        const int id = std::stoi(step.substr(5));
        return setegid(id) == 0 && seteuid(id) == 0 ? "0" : std::string(strerror(errno));
    }
    if (step.rfind("drop-all:", 0) == 0) {
        const int id = std::stoi(step.substr(9));
        return setresgid(id, id, id) == 0 && setresuid(id, id, id) == 0 ? "0" : std::string(strerror(errno));
    }
    if (step == "ids")
        return std::to_string(geteuid()) + "/" + std::to_string(getegid());
    if (step == "vault-open")
        return std::to_string(TARQPKIVaultOpen(&vault));
    if (step == "vault-current")
        return std::to_string(TARQPKIVaultIsCurrent(&vault));
    if (step == "vault-load")
        return std::to_string(TARQPKIVaultLoadLegacy(&vault));
    if (step == "vault-flush")
        return std::to_string(TARQPKIVaultFlush(&vault));
    if (step == "vault-close")
        return std::to_string(TARQPKIVaultClose(&vault));
    if (step.rfind("fill:", 0) == 0) {
        FILE *f = fopen(step.substr(5).c_str(), "w");
        if (f == nullptr)
            return "cannot open";
        static const char zeros[4096] = {};
        size_t total = 0;
        while (fwrite(zeros, 1, sizeof zeros, f) == sizeof zeros && fflush(f) == 0)
            total += sizeof zeros;
        fclose(f);
        return total > 0 ? "1" : "0";
    }
    if (step == "bootmnt")
        return tarq::test::IsMountPoint(TARQ_BOOT_MOUNT_POINT) ? "1" : "0";
    if (step == "semval") {
        int semId = -1;
        return TARQBootSemGet(&semId) ? std::to_string(semctl(semId, 0, GETVAL)) : "none";
    }
    return "unknown step";
}

} // namespace

int main(int argc, char **argv)
{
    if (sodium_init() < 0) {
        std::cout << "sodium\tfailed" << std::endl;
        return 1;
    }
    TARQPKIVault vault = {};
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const std::string result = Step(step, vault);
        std::cout << step << '\t' << result << std::endl;
    }
    return 0;
}
