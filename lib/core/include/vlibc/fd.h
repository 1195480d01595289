/*
 * One owner for a file descriptor, and reads and writes that move every byte
 * (at the file offset, or at a given position).
 *
 * Calling sequence
 *     vlibc::Fd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
 *     if (!fd.ok()) ... errno from open
 *     if (!vlibc::WriteAll(fd.get(), data, len)) ... errno from write
 *     if (fd.Close() != 0) ... errno from close: the data may not be on disk
 *     (any return before this point closes the descriptor and keeps errno)
 *
 * Rules
 *   - An Fd owns at most one descriptor and is move-only: the descriptor is
 *     closed exactly once, by whoever holds it last.
 *   - Closing on scope exit (the destructor, Reset()) keeps errno, so a
 *     failure path can close and still report why it failed. Its close
 *     result is dropped: only code that wrote nothing it cares about may let
 *     a descriptor close that way.
 *   - Close() is the checked release: it closes now and returns the close
 *     result. After Close() or release() the owner is empty and its
 *     destructor does nothing (closing an empty owner returns 0).
 *   - release() hands the descriptor over (to a C caller, a child process
 *     or another owner) without closing it.
 *
 * Closes, reads and writes go through the system-call seam (vlibc/sys_seam.h),
 * so a test can make any of them fail, return EINTR or move fewer bytes; the
 * positional ones call pread(2)/pwrite(2) directly (the seam has no entry
 * for them).
 */
#ifndef VLIBC_FD_H
#define VLIBC_FD_H

#include <sys/types.h>

#include <cstddef>

namespace vlibc {

class Fd {
public:
    Fd() noexcept = default;
    // Takes ownership of `fd`; a negative value makes an empty owner (so the
    // result of open() can be passed in before it is checked).
    explicit Fd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other)
            Reset(other.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { Reset(); }

    // The descriptor, or -1 when empty. Ownership stays here.
    int get() const noexcept { return fd_; }
    // True when a descriptor is held.
    bool ok() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it; returns it (-1 when
    // empty). The owner is empty afterwards.
    [[nodiscard]] int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes now. Returns 0, or -1 with errno from close(2) (the descriptor
    // is gone either way: a failed close is never retried). 0 when empty.
    [[nodiscard]] int Close() noexcept;

    // Closes the held descriptor, if any, keeping errno and dropping the
    // close result, then takes ownership of `fd` (-1: stays empty).
    void Reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Reads until `len` bytes are in `buf` or the file ends, retrying EINTR and
// short counts. Returns the number of bytes read (less than `len` only at
// the end of the file), or -1 with errno from read(2); bytes read before an
// error are in `buf` but not counted.
[[nodiscard]] ssize_t ReadAll(int fd, void *buf, size_t len) noexcept;

// One read(2) of at most `len` bytes, retried while it is interrupted:
// what the plain call returns otherwise (a count, 0 at the end, or -1 with
// errno). For readers that take what is there, a buffer at a time.
[[nodiscard]] ssize_t ReadSome(int fd, void *buf, size_t len) noexcept;

// Writes all `len` bytes of `data`, retrying EINTR and short counts. Returns
// true when every byte was written; false with errno from write(2), or
// ENOSPC when write returned 0 (no progress). On false an unknown prefix of
// `data` may have been written.
[[nodiscard]] bool WriteAll(int fd, const void *data, size_t len) noexcept;

// Reads exactly `len` bytes at offset `off` (the file offset is not moved),
// retrying EINTR and short counts. Returns true when all were read; false
// with errno from pread(2), or EIO when the file ends first.
[[nodiscard]] bool PreadAll(int fd, void *buf, size_t len, off_t off) noexcept;

// Writes all `len` bytes of `data` at offset `off` (the file offset is not
// moved), retrying EINTR and short counts. Returns true when every byte was
// written; false with errno from pwrite(2), or ENOSPC when pwrite returned 0.
[[nodiscard]] bool PwriteAll(int fd, const void *data, size_t len, off_t off) noexcept;

} // namespace vlibc

#endif
