/*
 * The PKI key vault on boot partition 2 ("/tmp/bootmnt/Sone.9").
 *
 * The vault is one small sealed file (format in docs/design-notes.md, "Key
 * vault"): a header naming the form (legacy 1 or current 2) and a payload
 * sealed with XChaCha20-Poly1305 under the key of that form. Re-keying moves a
 * legacy vault to the current form. The two keys come from a root-only key
 * file whose path is the value of `pki_vault_key_file` in /etc/tarqinfo.conf;
 * no key is built in and no key or payload byte is ever logged.
 *
 * Calling sequence (each call returns 1 on success, 0 on failure):
 *
 *     TARQPKIVault v = {0};
 *     if (!TARQPKIVaultOpen(&v)) ...            // boot partition not mounted
 *     if (!TARQPKIVaultIsCurrent(&v)) {
 *         TARQPKIVaultLoadLegacy(&v) && TARQPKIVaultFlush(&v);
 *     }
 *     TARQPKIVaultClose(&v);                    // after every successful open
 *
 * libsodium must be initialised (sodium_init) before the first call.
 * Open mounts the boot partition under the boot lock; Close unmounts it,
 * releases the lock and wipes the loaded payload. Flush writes the whole new
 * vault to a temporary file beside it, syncs it and renames it over the old
 * one, so a run killed at any point leaves the old vault or the new one.
 */
#ifndef TARQ_STORAGE_VAULT_H
#define TARQ_STORAGE_VAULT_H

#include <stddef.h>
#include "vlibc/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARQ_PKI_VAULT_PATH        "/tmp/bootmnt/Sone.9"
#define TARQ_PKI_VAULT_KEY_SETTING "pki_vault_key_file"

#define TARQ_PKI_VAULT_LEGACY  1
#define TARQ_PKI_VAULT_CURRENT 2

typedef struct TARQPKIVault {
    int mounted;            /* Open succeeded and Close has not run yet */
    unsigned char *payload; /* loaded plaintext (guarded memory), or NULL */
    size_t payloadLen;
} TARQPKIVault;

/* Mounts the boot partition that holds the vault (up to five tries;
 * vault->mounted then 1).
 * 1, or 0 when it could not be mounted (nothing held). */
VLIBC_NODISCARD int TARQPKIVaultOpen(TARQPKIVault *vault);
/* 1 when the vault is in the current form and opens with the current key. */
VLIBC_NODISCARD int TARQPKIVaultIsCurrent(TARQPKIVault *vault);
/* Reads and opens a legacy vault with the legacy key. */
VLIBC_NODISCARD int TARQPKIVaultLoadLegacy(TARQPKIVault *vault);
/* Writes the loaded payload back in the current form under the current key. */
VLIBC_NODISCARD int TARQPKIVaultFlush(TARQPKIVault *vault);
VLIBC_NODISCARD int TARQPKIVaultClose(TARQPKIVault *vault);

#ifdef __cplusplus
}
#endif

#endif
