#include "storage/vault.h"
#include "vault_internal.h"
#include "vlibc/log.h"

extern "C" int TARQPKIVaultLoadLegacy(TARQPKIVault *vault)
{
    if (!vault->mounted)
        return 0;
    const auto file = vault::ReadVaultFile();
    if (!file)
        return 0;
    vault::Key key;
    if (!vault::LoadKey(TARQ_PKI_VAULT_LEGACY, &key))
        return 0;
    unsigned char *payload = nullptr;
    size_t len = 0;
    if (!vault::Open(*file, TARQ_PKI_VAULT_LEGACY, key, &payload, &len)) {
        VLIBC_LOG_ERR("%s is not a legacy vault that opens with the legacy key", TARQ_PKI_VAULT_PATH);
        return 0;
    }
    if (vault->payload != nullptr)
        sodium_free(vault->payload);
    vault->payload = payload;
    vault->payloadLen = len;
    return 1;
}
