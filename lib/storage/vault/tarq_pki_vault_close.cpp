// TARQPKIVaultClose: wipes the loaded payload and unmounts the vault's partition.
#include "storage/boot_lock.h"
#include "storage/vault.h"
#include "vault_internal.h"

extern "C" int TARQPKIVaultClose(TARQPKIVault *vault)
{
    if (vault->payload != nullptr)
        sodium_free(vault->payload);
    vault->payload = nullptr;
    vault->payloadLen = 0;
    if (!vault->mounted)
        return 1;
    vault->mounted = 0;
    return TARQBootUmountRetry() == 1 ? 1 : 0;
}
