// TARQPKIVaultLoadLegacy: loads the payload of a vault in the legacy form.
#include "storage/vault.h"
#include "vault_internal.h"
#include "vlibc/log.h"

extern "C" int TARQPKIVaultLoadLegacy(TARQPKIVault *vault)
{
    unsigned char *payload = nullptr;
    size_t len = 0;
    // Unavailable returns 0 with no message of its own. Refused means a header other than version
    // 1, or the legacy key failed authentication.
    switch (vault::OpenStored(*vault, TARQ_PKI_VAULT_LEGACY, &payload, &len)) {
    case vault::StoredResult::Unavailable:
        return 0;
    case vault::StoredResult::Refused:
        VLIBC_LOG_ERR("%s is not a legacy vault that opens with the legacy key", TARQ_PKI_VAULT_PATH);
        return 0;
    case vault::StoredResult::Opened:
        break;
    }
    // The old payload is freed only after the new one opened, so a failed load keeps what was
    // loaded before.
    if (vault->payload != nullptr)
        sodium_free(vault->payload);
    vault->payload = payload;
    vault->payloadLen = len;
    return 1;
}
