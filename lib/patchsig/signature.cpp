// minisign signature files: parse, check against trusted keys, make.
//
//   untrusted comment: <text>
//   base64(sig_alg "Ed"|"ED" | key id[8] | sig[64])
//   trusted comment: <text>
//   base64(global_sig[64])
// sig covers the file ("Ed") or its BLAKE2b-512 ("ED"); global_sig covers
// sig | trusted comment text, so the trusted comment cannot be changed or
// moved to another signature without the secret key.
#include <ctime>

#include <sodium.h>

#include "patchsig_internal.h"

namespace patchsig {

using namespace detail;

namespace {

constexpr std::string_view kDefaultUntrusted = "signature from minisign secret key";

// What the first signature covers: the file itself, or its BLAKE2b-512.
void SignedMessage(std::span<const uint8_t> message, bool prehashed, std::array<uint8_t, 64> *hash,
                   std::span<const uint8_t> *signedPart)
{
    if (!prehashed) {
        *signedPart = message;
        return;
    }
    crypto_generichash(hash->data(), hash->size(), message.data(), message.size(), nullptr, 0);
    *signedPart = *hash;
}

std::vector<uint8_t> GlobalMessage(const std::array<uint8_t, 64> &sig, std::string_view trusted)
{
    std::vector<uint8_t> m(sig.begin(), sig.end());
    m.insert(m.end(), trusted.begin(), trusted.end());
    return m;
}

bool IsOneLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

} // namespace

int ParseSignature(std::string_view text, Signature *out, std::string *why)
{
    std::vector<std::string_view> lines;
    if (text.size() > kMaxSignatureFileBytes || !SplitLines(text, &lines) || lines.size() != 4) {
        *why = "not a minisign signature: expected four lines";
        return -1;
    }
    if (!StartsWith(lines[0], kUntrustedPrefix) || lines[0].size() > kMaxCommentBytes) {
        *why = "not a minisign signature: the first line must be an \"untrusted comment: \" line";
        return -1;
    }
    uint8_t raw[2 + 8 + 64];
    if (!DecodeBase64Exact(lines[1], raw, sizeof raw)) {
        *why = "not a minisign signature: line 2 is not the base64 of a signature";
        return -1;
    }
    if (raw[0] == 'E' && raw[1] == 'd') {
        out->prehashed = false;
    } else if (raw[0] == 'E' && raw[1] == 'D') {
        out->prehashed = true;
    } else {
        *why = "signature: unsupported signature algorithm";
        return -1;
    }
    if (!StartsWith(lines[2], kTrustedPrefix) || lines[2].size() - kTrustedPrefix.size() > kMaxTrustedCommentBytes) {
        *why = "not a minisign signature: line 3 must be a \"trusted comment: \" line";
        return -1;
    }
    if (!DecodeBase64Exact(lines[3], out->globalSig.data(), out->globalSig.size())) {
        *why = "not a minisign signature: line 4 is not the base64 of the trusted comment signature";
        return -1;
    }
    std::copy(raw + 2, raw + 10, out->keyId.begin());
    std::copy(raw + 10, raw + 74, out->sig.begin());
    out->untrustedComment = lines[0].substr(kUntrustedPrefix.size());
    out->trustedComment = lines[2].substr(kTrustedPrefix.size());
    return 0;
}

int CheckSignature(const Signature &sig, std::span<const uint8_t> message, const std::vector<PublicKey> &keys,
                   std::string *keyFile, std::string *why)
{
    if (!SodiumReady(why))
        return -1;
    std::array<uint8_t, 64> hash;
    std::span<const uint8_t> signedPart;
    SignedMessage(message, sig.prehashed, &hash, &signedPart);
    const std::vector<uint8_t> global = GlobalMessage(sig.sig, sig.trustedComment);
    bool known = false;
    std::string reason;
    // Several trusted files may carry the same key id (a key installed
    // twice); each is tried, and the first that verifies both signatures wins.
    for (const PublicKey &k : keys) {
        if (k.keyId != sig.keyId)
            continue;
        known = true;
        if (crypto_sign_verify_detached(sig.sig.data(), signedPart.data(), signedPart.size(), k.pk.data()) != 0) {
            reason = "signature does not match";
            continue;
        }
        if (crypto_sign_verify_detached(sig.globalSig.data(), global.data(), global.size(), k.pk.data()) != 0) {
            reason = "trusted comment signature does not match";
            continue;
        }
        if (keyFile != nullptr)
            *keyFile = k.file;
        return 0;
    }
    *why = known ? reason : "signed by an unknown key (key id " + KeyIdHex(sig.keyId) + ")";
    return -1;
}

int Sign(std::span<const uint8_t> message, const SecretKey &key, bool legacy, std::string_view fileName,
         std::string_view trustedComment, std::string_view untrustedComment, std::string *sigText, std::string *why)
{
    if (!SodiumReady(why))
        return -1;
    std::string trusted(trustedComment);
    if (trusted.empty()) {
        trusted = "timestamp:" + std::to_string(static_cast<unsigned long>(time(nullptr))) +
                  "\tfile:" + std::string(fileName) + (legacy ? "" : "\thashed");
    }
    const std::string untrusted(untrustedComment.empty() ? kDefaultUntrusted : untrustedComment);
    // minisign reads the trusted comment line, prefix and line feed included,
    // into a buffer of kMaxTrustedCommentBytes with its final NUL: a longer
    // comment would be cut there and its signature fail.
    const size_t maxTrusted = kMaxTrustedCommentBytes - kTrustedPrefix.size() - 2;
    if (!IsOneLine(trusted) || trusted.size() > maxTrusted) {
        *why = "the trusted comment must be one line of at most " + std::to_string(maxTrusted) + " bytes";
        return -1;
    }
    if (!IsOneLine(untrusted) || kUntrustedPrefix.size() + untrusted.size() > kMaxCommentBytes) {
        *why = "the untrusted comment must be one line of at most " +
               std::to_string(kMaxCommentBytes - kUntrustedPrefix.size()) + " bytes";
        return -1;
    }
    Signature s;
    s.prehashed = !legacy;
    s.keyId = key.keyId;
    std::array<uint8_t, 64> hash;
    std::span<const uint8_t> signedPart;
    SignedMessage(message, s.prehashed, &hash, &signedPart);
    crypto_sign_detached(s.sig.data(), nullptr, signedPart.data(), signedPart.size(), key.sk.data());
    const std::vector<uint8_t> global = GlobalMessage(s.sig, trusted);
    crypto_sign_detached(s.globalSig.data(), nullptr, global.data(), global.size(), key.sk.data());

    uint8_t raw[2 + 8 + 64] = {'E', static_cast<uint8_t>(legacy ? 'd' : 'D')};
    std::copy(s.keyId.begin(), s.keyId.end(), raw + 2);
    std::copy(s.sig.begin(), s.sig.end(), raw + 10);
    *sigText = std::string(kUntrustedPrefix) + untrusted + "\n" + EncodeBase64(raw) + "\n" +
               std::string(kTrustedPrefix) + trusted + "\n" + EncodeBase64(s.globalSig) + "\n";
    return 0;
}

} // namespace patchsig
