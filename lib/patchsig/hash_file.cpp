// SHA-256 of one file of a patch, read once through a descriptor.
#include <memory>

#include <fcntl.h>
#include <sodium.h>

#include "patchsig_internal.h"

namespace patchsig {

using namespace detail;

namespace {
// Large reads keep the system-call count low next to the hashing itself
// (boot images and archives are tens to hundreds of MiB).
constexpr size_t kReadBlock = 1u << 20;
} // namespace

int HashFile(int dirFd, std::string_view name, Sha256 *out, int *keepFd, std::string *why)
{
    if (!SodiumReady(why))
        return -1;
    std::string reason;
    Fd fd(OpenRegularAt(dirFd, name, &reason));
    if (!fd.ok()) {
        *why = std::string(name) + ": " + reason;
        return -1;
    }
    (void)posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadBlock]);
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    for (;;) {
        const ssize_t n = ReadSome(fd.get(), buf.get(), kReadBlock);
        if (n < 0) {
            *why = std::string(name) + ": cannot read: " + strerror(errno);
            return -1;
        }
        if (n == 0)
            break;
        crypto_hash_sha256_update(&st, buf.get(), static_cast<unsigned long long>(n));
    }
    crypto_hash_sha256_final(&st, out->data());
    if (keepFd != nullptr)
        *keepFd = fd.release();
    return 0;
}

} // namespace patchsig
