// Hook: moves the PKI vault from the legacy form to the current key.
#include <sodium.h>
#include <unistd.h>

#include "storage/vault.h"
#include "updater/hooks.h"
#include "vlibc/log.h"

namespace {

// Packages carry their own copies of the PKI library, which only read the
// legacy vault; they must load the system's library once the vault is current.
constexpr const char *kPackageCopies[] = {
    "/var/packages/Docker/target/lib/libtarqpki.so",
    "/var/packages/Docker/target/lib/libtarqpki.so.6",
    "/var/packages/Virtualization/target/lib/libtarqpki.so",
    "/var/packages/Virtualization/target/lib/libtarqpki.so.6",
    "/var/packages/PostRoom-Server/target/lib/libtarqpki.so",
    "/var/packages/PostRoom-Server/target/lib/libtarqpki.so.6",
    "/var/packages/SwiftShare/target/lib/libtarqpki.so",
    "/var/packages/SwiftShare/target/lib/libtarqpki.so.6",
};

int Rekey(TARQPKIVault *vault)
{
    if (TARQPKIVaultIsCurrent(vault)) {
        VLIBC_LOG_ERR("new vault, skip update");
        return 0;
    }
    if (!TARQPKIVaultLoadLegacy(vault)) {
        VLIBC_LOG_ERR("UpdateTarqPKIVaultKey fail (load)");
        return -1;
    }
    if (!TARQPKIVaultFlush(vault)) {
        VLIBC_LOG_ERR("UpdateTarqPKIVaultKey fail (flush)");
        return -1;
    }
    for (const char *path : kPackageCopies)
        unlink(path); // a package that is not installed has none
    return 0;
}

} // namespace

int32_t HookUpdatePKIVaultKey()
{
    if (sodium_init() < 0)
        return -1;
    TARQPKIVault vault = {};
    if (!TARQPKIVaultOpen(&vault)) {
        VLIBC_LOG_ERR("UpdateTarqPKIVaultKey fail (open)");
        return -1;
    }
    const int result = Rekey(&vault);
    if (!TARQPKIVaultClose(&vault))
        VLIBC_LOG_ERR("UpdateTarqPKIVaultKey fail (close)");
    return result;
}
