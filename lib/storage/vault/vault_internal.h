// Pieces shared by the vault operations: the file layout and the keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sodium.h>
#include <string>
#include <string_view>

#include "storage/vault.h"

namespace vault {

// File layout: magic (8) | version (1) | reserved, zero (3) | nonce (24) |
// sealed payload (payload + 16-byte tag). The 12 header bytes are the
// associated data, so a changed version or magic fails authentication.
inline constexpr unsigned char kMagic[8] = {'T', 'Q', 'P', 'K', 'I', 'V', 'L', 'T'};
inline constexpr size_t kHeaderLen = 12;
inline constexpr size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
inline constexpr size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;
inline constexpr size_t kKeyLen = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
inline constexpr size_t kMaxFile = 1 << 20; // a vault holds a few keys; refuse anything huge

// A key in guarded memory, wiped and freed with the object.
class Key {
public:
    Key();
    ~Key();
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    unsigned char *data() { return data_; }
    bool valid() const { return data_ != nullptr; }

private:
    unsigned char *data_;
};

// Loads the key of `version` (TARQ_PKI_VAULT_LEGACY or _CURRENT) from the key
// file named in the settings. The key file must be a regular file owned by
// root with no group or other permission bits. false (logged without any key
// material) otherwise.
bool LoadKey(int version, Key *key);

// The key named `name` ("legacy_key", "current_key") in the key file's text,
// decoded into `key` (kKeyLen bytes). false when the text holds no valid one.
// The parser of LoadKey, open to the fuzz target.
bool DecodeKeyText(std::string_view text, std::string_view name, unsigned char *key);

// Reads the whole vault file. nullopt when missing, unreadable or too big.
std::optional<std::string> ReadVaultFile();

// Opens `file` of the given version with `key` into guarded memory
// (*payload, *len). false when the header or the authentication fails.
bool Open(const std::string &file, int version, Key &key, unsigned char **payload, size_t *len);

enum class StoredResult { Unavailable, Refused, Opened };

// The vault on the mounted partition opened with the key of `version`:
// Unavailable when the partition is not mounted or the file or the key cannot
// be had, Refused when the file does not open with that key, Opened with the
// payload in guarded memory (*payload, *len).
StoredResult OpenStored(const TARQPKIVault &vault, int version, unsigned char **payload, size_t *len);

} // namespace vault
