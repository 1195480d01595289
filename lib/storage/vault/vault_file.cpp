// The vault file: reading it whole and its sealed format (header, nonce, tag).
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/vault.h"
#include "vault_internal.h"
#include "vlibc/log.h"
#include "vlibc/fd.h"

namespace vault {

std::optional<std::string> ReadVaultFile()
{
    // O_NOFOLLOW makes open fail when the vault path is a symbolic link.
    const vlibc::Fd fd(open(TARQ_PKI_VAULT_PATH, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
        VLIBC_LOG_ERR("cannot open %s [%s]", TARQ_PKI_VAULT_PATH, strerror(errno));
        return std::nullopt;
    }
    struct stat st;
    // The size from fstat refuses files above kMaxFile (1 MiB) before anything is read; S_ISREG
    // refuses devices and pipes.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxFile)) {
        VLIBC_LOG_ERR("%s is not a vault file", TARQ_PKI_VAULT_PATH);
        return std::nullopt;
    }
    std::string data;
    char chunk[4096];
    for (;;) {
        const ssize_t n = vlibc::ReadSome(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            VLIBC_LOG_ERR("cannot read %s [%s]", TARQ_PKI_VAULT_PATH, strerror(errno));
            return std::nullopt;
        }
        // Reading stops at end of file, or before the text would pass kMaxFile, and returns what
        // was read so far.
        if (n == 0 || data.size() + static_cast<size_t>(n) > kMaxFile)
            break;
        data.append(chunk, static_cast<size_t>(n));
    }
    return data;
}

bool Open(const std::string &file, int version, Key &key, unsigned char **payload, size_t *len)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(file.data());
    // The smallest accepted file is 12 + 24 + 16 = 52 bytes. Byte 8 must equal the requested
    // version, and bytes 9..11 must be zero.
    if (file.size() < kHeaderLen + kNonceLen + kTagLen || memcmp(bytes, kMagic, sizeof kMagic) != 0 ||
        bytes[8] != version || bytes[9] != 0 || bytes[10] != 0 || bytes[11] != 0)
        return false;
    const size_t sealedLen = file.size() - kHeaderLen - kNonceLen;
    // A 100-byte file gives sealedLen 64 and plainLen 48.
    const size_t plainLen = sealedLen - kTagLen;
    // An empty payload still asks sodium_malloc for 1 byte, so a null result means only out of
    // memory.
    auto *plain = static_cast<unsigned char *>(sodium_malloc(plainLen > 0 ? plainLen : 1));
    if (plain == nullptr)
        return false;
    unsigned long long outLen = 0;
    // The 12 header bytes are the associated data and the nonce lies at offset 12, the same as the
    // seal in TARQPKIVaultFlush.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &outLen, nullptr, bytes + kHeaderLen + kNonceLen, sealedLen,
                                                   bytes, kHeaderLen, bytes + kHeaderLen, key.data()) != 0) {
        sodium_free(plain);
        return false;
    }
    *payload = plain;
    *len = static_cast<size_t>(outLen);
    return true;
}

StoredResult OpenStored(const TARQPKIVault &vault, int version, unsigned char **payload, size_t *len)
{
    if (!vault.mounted)
        return StoredResult::Unavailable;
    const auto file = ReadVaultFile();
    if (!file)
        return StoredResult::Unavailable;
    // The key is loaded only after the file was read.
    Key key;
    if (!LoadKey(version, &key))
        return StoredResult::Unavailable;
    return Open(*file, version, key, payload, len) ? StoredResult::Opened : StoredResult::Refused;
}

} // namespace vault
