// The whole check of a patch folder: signature by a trusted key, strict
// manifest, every listed file read once and compared.
#include <algorithm>

#include "patchsig_internal.h"

namespace patchsig {

using namespace detail;

// A binary search that needs entries sorted ascending by name. It returns null when the name is
// not listed.
const ManifestEntry *Verified::Find(std::string_view name) const
{
    auto it = std::lower_bound(entries.begin(), entries.end(), name,
                               [](const ManifestEntry &e, std::string_view n) { return e.name < n; });
    return it != entries.end() && it->name == name ? &*it : nullptr;
}

// errno is kept so that a caller's error survives destruction. Setting fd to -1 makes a second
// call close nothing twice.
void Verified::CloseDescriptors()
{
    for (ManifestEntry &e : entries) {
        if (e.fd >= 0) {
            const int saved = errno;
            ::close(e.fd);
            errno = saved;
            e.fd = -1;
        }
    }
}

Verified::Verified(Verified &&other) noexcept
    : entries(std::move(other.entries)), keyFile(std::move(other.keyFile)),
      trustedComment(std::move(other.trustedComment))
{
    // A moved-from vector's contents are unspecified; clearing it keeps other's destructor away
    // from descriptors that now belong to this object.
    other.entries.clear();
}

Verified &Verified::operator=(Verified &&other) noexcept
{
    if (this != &other) {
        CloseDescriptors();
        entries = std::move(other.entries);
        keyFile = std::move(other.keyFile);
        trustedComment = std::move(other.trustedComment);
        other.entries.clear();
    }
    return *this;
}

Verified::~Verified() { CloseDescriptors(); }

// out is reset first, so on any failure it holds no entries. On an early return, v's destructor
// closes every descriptor kept so far.
int VerifyPatch(int dirFd, const std::vector<PublicKey> &keys, Verified *out, std::string *why, unsigned flags,
                ReadTap *tap)
{
    *out = Verified();
    if (keys.empty()) {
        *why = "no trusted keys";
        return -1;
    }
    std::string reason;
    std::string sigText;
    if (ReadSmallFileAt(dirFd, kSignatureName, kMaxSignatureFileBytes, &sigText, &reason) != 0) {
        *why = std::string(kSignatureName) + ": " + reason;
        return -1;
    }
    std::string manifest;
    if (ReadSmallFileAt(dirFd, kManifestName, kMaxManifestBytes, &manifest, &reason) != 0) {
        *why = std::string(kManifestName) + ": " + reason;
        return -1;
    }
    Signature sig;
    if (ParseSignature(sigText, &sig, &reason) != 0) {
        *why = std::string(kSignatureName) + ": " + reason;
        return -1;
    }
    // The signature is checked before the manifest is parsed: text that no
    // trusted key signed is never interpreted.
    Verified v;
    const auto *bytes = reinterpret_cast<const uint8_t *>(manifest.data());
    if (CheckSignature(sig, std::span<const uint8_t>(bytes, manifest.size()), keys, &v.keyFile, &reason) != 0) {
        *why = std::string(kSignatureName) + ": " + reason;
        return -1;
    }
    v.trustedComment = sig.trustedComment;
    if (ParseManifest(manifest, &v.entries, &reason) != 0) {
        *why = std::string(kManifestName) + ": " + reason;
        return -1;
    }
    for (size_t i = 0; i < v.entries.size(); i++) {
        ManifestEntry &e = v.entries[i];
        Sha256 got;
        int fd = -1;
        // Only with kKeepDescriptors does HashFile hand back the open descriptor, which the entry
        // then keeps for the caller.
        if (HashFile(dirFd, e.name, &got, (flags & kKeepDescriptors) != 0 ? &fd : nullptr, &reason, tap) != 0) {
            *why = reason + " (manifest line " + std::to_string(i + 1) + ")";
            return -1;
        }
        // The descriptor is stored before the comparison, so a mismatching file is still closed by
        // v.
        e.fd = fd;
        if (got != e.sha256) {
            *why = e.name + ": content does not match its manifest line " + std::to_string(i + 1);
            return -1;
        }
    }
    *out = std::move(v);
    return 0;
}

} // namespace patchsig
