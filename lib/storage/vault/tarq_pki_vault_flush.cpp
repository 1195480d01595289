// TARQPKIVaultFlush: writes the loaded payload back in the current form.
#include <cstring>
#include <vector>

#include "storage/vault.h"
#include "vault_internal.h"
#include "vlibc/atomic_rewrite.h"
#include "vlibc/log.h"

extern "C" int TARQPKIVaultFlush(TARQPKIVault *vault)
{
    if (!vault->mounted || vault->payload == nullptr)
        return 0;
    vault::Key key;
    if (!vault::LoadKey(TARQ_PKI_VAULT_CURRENT, &key))
        return 0;
    std::vector<unsigned char> out(vault::kHeaderLen + vault::kNonceLen + vault->payloadLen + vault::kTagLen);
    memcpy(out.data(), vault::kMagic, sizeof vault::kMagic);
    out[8] = TARQ_PKI_VAULT_CURRENT;
    // A fresh random nonce for every seal: 24 bytes make a repeat negligible.
    randombytes_buf(out.data() + vault::kHeaderLen, vault::kNonceLen);
    unsigned long long sealedLen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + vault::kHeaderLen + vault::kNonceLen, &sealedLen,
                                               vault->payload, vault->payloadLen, out.data(), vault::kHeaderLen,
                                               nullptr, out.data() + vault::kHeaderLen, key.data());
    // Temporary file beside the vault, synced, renamed over it: the boot
    // partition holds the old vault or the new one, whole, at every moment.
    const int rc = VLIBCAtomicRewriteWith(TARQ_PKI_VAULT_PATH, VLIBC_AR_MUST_EXIST, 0600, [&](VLIBCAtomicFile *f) {
        return VLIBCAtomicFileWrite(f, out.data(), out.size()) == 0 ? 0 : -1;
    });
    if (rc != 1) {
        VLIBC_LOG_ERR("cannot write %s", TARQ_PKI_VAULT_PATH);
        return 0;
    }
    return 1;
}
