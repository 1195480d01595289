// TARQPKIVaultIsCurrent: whether the vault opens with the current key.
#include "storage/vault.h"
#include "vault_internal.h"

extern "C" int TARQPKIVaultIsCurrent(TARQPKIVault *vault)
{
    // Current means it opens with the current key, not just that its header
    // says so: a damaged current vault must not be reported as done.
    unsigned char *payload = nullptr;
    size_t len = 0;
    if (vault::OpenStored(*vault, TARQ_PKI_VAULT_CURRENT, &payload, &len) != vault::StoredResult::Opened)
        return 0;
    sodium_free(payload);
    return 1;
}
