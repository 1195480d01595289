// SHA-256 of one file of a patch, read once through a descriptor.
#include <memory>

#include <fcntl.h>

#include "patchsig_internal.h"

namespace patchsig {

using namespace detail;

namespace {
// Large reads keep the system-call count low next to the hashing itself
// (boot images and archives are tens to hundreds of MiB).
constexpr size_t kReadBlock = 1u << 20;
} // namespace

int HashFile(int dirFd, std::string_view name, Sha256 *out, int *keepFd, std::string *why, ReadTap *tap)
{
    Sha256Ctx sha;
    std::string reason;
    if (!sha.Init(&reason)) {
        *why = std::string(name) + ": " + reason;
        return -1;
    }
    Fd fd(OpenRegularAt(dirFd, name, &reason));
    if (!fd.ok()) {
        *why = std::string(name) + ": " + reason;
        return -1;
    }
    (void)posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (tap != nullptr && !tap->Begin(name, fd.get()))
        tap = nullptr;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadBlock]);
    for (;;) {
        const ssize_t n = read(fd.get(), buf.get(), kReadBlock);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *why = std::string(name) + ": cannot read: " + strerror(errno);
            if (tap != nullptr)
                tap->End(false);
            return -1;
        }
        if (n == 0)
            break;
        if (!sha.Update(buf.get(), static_cast<size_t>(n), &reason)) {
            *why = std::string(name) + ": " + reason;
            if (tap != nullptr)
                tap->End(false);
            return -1;
        }
        if (tap != nullptr)
            tap->Data(std::span<const uint8_t>(buf.get(), static_cast<size_t>(n)));
    }
    if (tap != nullptr)
        tap->End(true);
    if (!sha.Final(out, &reason)) {
        *why = std::string(name) + ": " + reason;
        return -1;
    }
    if (keepFd != nullptr)
        *keepFd = fd.release();
    return 0;
}

} // namespace patchsig
