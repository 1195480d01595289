// TARQPKIVaultOpen: mounts the partition that holds the vault.
#include "storage/boot_lock.h"
#include "storage/vault.h"

extern "C" int TARQPKIVaultOpen(TARQPKIVault *vault)
{
    vault->payload = nullptr;
    vault->payloadLen = 0;
    vault->mounted = TARQBootMountRetry() == 1 ? 1 : 0;
    return vault->mounted;
}
