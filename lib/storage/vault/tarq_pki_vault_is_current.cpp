#include "storage/vault.h"
#include "vault_internal.h"

extern "C" int TARQPKIVaultIsCurrent(TARQPKIVault *vault)
{
    if (!vault->mounted)
        return 0;
    const auto file = vault::ReadVaultFile();
    if (!file)
        return 0;
    vault::Key key;
    if (!vault::LoadKey(TARQ_PKI_VAULT_CURRENT, &key))
        return 0;
    // Current means it opens with the current key, not just that its header
    // says so: a damaged current vault must not be reported as done.
    unsigned char *payload = nullptr;
    size_t len = 0;
    if (!vault::Open(*file, TARQ_PKI_VAULT_CURRENT, key, &payload, &len))
        return 0;
    sodium_free(payload);
    return 1;
}
