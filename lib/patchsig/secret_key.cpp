// minisign secret key files: parse (unencrypted or scrypt-protected) and make
// new key pairs.
//
// Layout of the base64 line (158 bytes):
//   sig_alg "Ed" | kdf_alg "Sc" or "\0\0" | chk_alg "B2" | salt[32] |
//   opslimit[8 LE] | memlimit[8 LE] | key id[8] | sk[64] | chk[32]
// chk = BLAKE2b-256(sig_alg | key id | sk). For "Sc" the last 104 bytes are
// XORed with crypto_pwhash_scryptsalsa208sha256(password, salt, ops, mem).
// minisign writes an all-zero chk for unencrypted keys (and never checks it
// there), so for those we accept zero or the right checksum, and check
// instead that the public half of sk is the one its seed gives.
#include <algorithm>

#include <sodium.h>

#include "patchsig_internal.h"

namespace patchsig {

using namespace detail;

namespace {

constexpr size_t kSecretRawBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
constexpr size_t kKeyBlockOffset = 2 + 2 + 2 + 32 + 8 + 8;
constexpr size_t kKeyBlockBytes = 8 + 64 + 32;
constexpr std::string_view kSecretComment = "minisign encrypted secret key";

// Wipes a buffer of secret material when it goes out of scope.
template <size_t N>
struct Wiped {
    uint8_t b[N];
    ~Wiped() { sodium_memzero(b, N); }
};

void Checksum(const uint8_t *sigAlg, const uint8_t *keyId, const uint8_t *sk, uint8_t out[32])
{
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, 32);
    crypto_generichash_update(&st, sigAlg, 2);
    crypto_generichash_update(&st, keyId, 8);
    crypto_generichash_update(&st, sk, 64);
    crypto_generichash_final(&st, out, 32);
    sodium_memzero(&st, sizeof st);
}

// Decodes the key line into raw (kSecretRawBytes) and checks the fixed fields.
// Result: 1 protected, 0 unencrypted, -1 with *why.
int DecodeSecret(std::string_view text, uint8_t *raw, std::string *why)
{
    std::vector<std::string_view> lines;
    if (text.size() > kMaxKeyFileBytes || !SplitLines(text, &lines) || lines.size() != 2) {
        *why = "not a minisign secret key: expected a comment line and a key line";
        return -1;
    }
    if (!StartsWith(lines[0], kUntrustedPrefix) || lines[0].size() > kMaxCommentBytes) {
        *why = "not a minisign secret key: the first line must be an \"untrusted comment: \" line";
        return -1;
    }
    if (!DecodeBase64Exact(lines[1], raw, kSecretRawBytes)) {
        *why = "not a minisign secret key: the key line is not the base64 of a secret key";
        return -1;
    }
    if (raw[0] != 'E' || raw[1] != 'd') {
        *why = "secret key: unsupported signature algorithm";
        return -1;
    }
    if (raw[4] != 'B' || raw[5] != '2') {
        *why = "secret key: unsupported checksum function";
        return -1;
    }
    if (raw[2] == 'S' && raw[3] == 'c')
        return 1;
    if (raw[2] == 0 && raw[3] == 0)
        return 0;
    *why = "secret key: unsupported key derivation function";
    return -1;
}

} // namespace

SecretKey::~SecretKey() { sodium_memzero(sk.data(), sk.size()); }

int SecretKeyNeedsPassword(std::string_view text, std::string *why)
{
    Wiped<kSecretRawBytes> raw;
    return DecodeSecret(text, raw.b, why);
}

int ParseSecretKey(std::string_view text, const char *password, SecretKey *out, std::string *why)
{
    if (!SodiumReady(why))
        return -1;
    Wiped<kSecretRawBytes> raw;
    const int prot = DecodeSecret(text, raw.b, why);
    if (prot < 0)
        return -1;
    uint8_t *block = raw.b + kKeyBlockOffset;
    if (prot == 1) {
        if (password == nullptr) {
            *why = "password needed";
            return -1;
        }
        const uint64_t ops = Le64Load(raw.b + 38);
        const uint64_t mem = Le64Load(raw.b + 46);
        // A key file is outside data: refuse limits beyond what minisign
        // itself ever writes before spending memory and time on them.
        if (ops > crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE ||
            mem > crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE) {
            *why = "secret key: scrypt limits larger than minisign uses";
            return -1;
        }
        Wiped<kKeyBlockBytes> stream;
        if (crypto_pwhash_scryptsalsa208sha256(stream.b, sizeof stream.b, password, strlen(password), raw.b + 6, ops,
                                               mem) != 0) {
            *why = "secret key: cannot derive the key from the password (out of memory?)";
            return -1;
        }
        for (size_t i = 0; i < kKeyBlockBytes; i++)
            block[i] ^= stream.b[i];
    }
    uint8_t chk[32];
    Checksum(raw.b, block, block + 8, chk);
    const bool chkOk = sodium_memcmp(chk, block + 72, 32) == 0;
    sodium_memzero(chk, sizeof chk);
    if (!chkOk && (prot == 1 || !sodium_is_zero(block + 72, 32))) {
        *why = prot == 1 ? "wrong password for that key" : "secret key checksum does not match";
        return -1;
    }
    // The public half stored in sk must be the one its seed gives; otherwise
    // every signature made with it would fail against the published key.
    Wiped<64> derivedSk;
    uint8_t derivedPk[32];
    crypto_sign_seed_keypair(derivedPk, derivedSk.b, block + 8);
    if (sodium_memcmp(derivedPk, block + 8 + 32, 32) != 0) {
        *why = "secret key: damaged (its public half does not match its seed)";
        return -1;
    }
    std::copy(block, block + 8, out->keyId.begin());
    std::copy(block + 8, block + 72, out->sk.begin());
    return 0;
}

int Keygen(const char *password, std::string *publicText, std::string *secretText, std::string *why)
{
    if (!SodiumReady(why))
        return -1;
    Wiped<kSecretRawBytes> raw;
    memset(raw.b, 0, sizeof raw.b);
    uint8_t *block = raw.b + kKeyBlockOffset;
    raw.b[0] = 'E';
    raw.b[1] = 'd';
    raw.b[4] = 'B';
    raw.b[5] = '2';
    randombytes_buf(block, 8);
    uint8_t pk[32];
    crypto_sign_keypair(pk, block + 8);
    Checksum(raw.b, block, block + 8, block + 72);

    uint8_t pub[2 + 8 + 32] = {'E', 'd'};
    std::copy(block, block + 8, pub + 2);
    std::copy(pk, pk + 32, pub + 10);

    if (password != nullptr) {
        raw.b[2] = 'S';
        raw.b[3] = 'c';
        randombytes_buf(raw.b + 6, 32);
        const uint64_t ops = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE;
        const uint64_t mem = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;
        Le64Store(raw.b + 38, ops);
        Le64Store(raw.b + 46, mem);
        Wiped<kKeyBlockBytes> stream;
        if (crypto_pwhash_scryptsalsa208sha256(stream.b, sizeof stream.b, password, strlen(password), raw.b + 6, ops,
                                               mem) != 0) {
            *why = "cannot derive a key from the password (out of memory?)";
            return -1;
        }
        for (size_t i = 0; i < kKeyBlockBytes; i++)
            block[i] ^= stream.b[i];
    }
    KeyId id;
    std::copy(pub + 2, pub + 10, id.begin());
    *publicText =
        std::string(kUntrustedPrefix) + "minisign public key " + KeyIdHex(id) + "\n" + EncodeBase64(pub) + "\n";
    std::string b64 = EncodeBase64(std::span<const uint8_t>(raw.b, sizeof raw.b));
    *secretText = std::string(kUntrustedPrefix) + std::string(kSecretComment) + "\n" + b64 + "\n";
    sodium_memzero(b64.data(), b64.size());
    return 0;
}

} // namespace patchsig
