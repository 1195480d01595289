// Fault injection through the system-call seam (vlibc/sys_seam.h), shared by
// every test that drives a failure path of code behind the seam.
//
//     tarq::test::InstallFaultSeam(Op::Write, 2, ENOSPC); // the 2nd write fails
//     ... run the code under test ...
//     VLIBCSysSeamReset();
//
// Every entry of the table is replaced by a forward to libc that first asks
// Hit(): the nth call of the chosen kind fails with the chosen errno instead
// (close still releases the descriptor, as a failing close does). Calls of
// other kinds, and the ones before and after the nth, behave as libc does.
// unlink always clobbers errno afterwards, as cleanup in libc may, so that
// code which does not restore errno after its cleanup is caught.
#pragma once

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/sys_seam.h"

namespace tarq::test {

enum class Op {
    None,
    Stat,
    Fstat,
    Mkstemp,
    Read,
    Write,
    Fsync,
    Fchown,
    Fchmod,
    Close,
    Rename,
    Lstat,
    Readlink,
    Opendir,
    Flock
};

struct Fault {
    Op op = Op::None;
    int nth = 1; // which call of that kind fails (1 = the first)
    int err = 0;
    int seen = 0; // calls of that kind so far
};

inline Fault g_fault;

// True (with errno set) when this call of `op` is the one that must fail.
inline bool Hit(Op op)
{
    if (g_fault.op != op || ++g_fault.seen != g_fault.nth)
        return false;
    errno = g_fault.err;
    return true;
}

// Resets the table, then makes the `nth` call of `op` fail with `err`
// (Op::None: no call fails, but the table is the forwarding one).
inline void InstallFaultSeam(Op op, int nth, int err)
{
    g_fault = Fault{op, nth, err, 0};
    VLIBCSysSeamReset();
    vlibcSys.stat = [](const char *p, struct stat *st) { return Hit(Op::Stat) ? -1 : stat(p, st); };
    vlibcSys.fstat = [](int fd, struct stat *st) { return Hit(Op::Fstat) ? -1 : fstat(fd, st); };
    vlibcSys.mkstemp = [](char *t) { return Hit(Op::Mkstemp) ? -1 : mkostemp(t, O_CLOEXEC); };
    vlibcSys.read = [](int fd, void *b, size_t n) -> ssize_t { return Hit(Op::Read) ? -1 : read(fd, b, n); };
    vlibcSys.write = [](int fd, const void *b, size_t n) -> ssize_t { return Hit(Op::Write) ? -1 : write(fd, b, n); };
    vlibcSys.fsync = [](int fd) { return Hit(Op::Fsync) ? -1 : fsync(fd); };
    vlibcSys.fchown = [](int fd, uid_t u, gid_t g) { return Hit(Op::Fchown) ? -1 : fchown(fd, u, g); };
    vlibcSys.fchmod = [](int fd, mode_t m) { return Hit(Op::Fchmod) ? -1 : fchmod(fd, m); };
    vlibcSys.close = [](int fd) {
        int rc = close(fd); // a failing close still releases the descriptor
        if (Hit(Op::Close))
            return -1;
        return rc;
    };
    vlibcSys.rename = [](const char *a, const char *b) { return Hit(Op::Rename) ? -1 : rename(a, b); };
    vlibcSys.unlink = [](const char *p) {
        int rc = unlink(p);
        errno = ENOTEMPTY;
        return rc;
    };
    vlibcSys.lstat = [](const char *p, struct stat *st) { return Hit(Op::Lstat) ? -1 : lstat(p, st); };
    vlibcSys.readlink = [](const char *p, char *b, size_t n) -> ssize_t {
        return Hit(Op::Readlink) ? -1 : readlink(p, b, n);
    };
    vlibcSys.opendir = [](const char *p) -> DIR * { return Hit(Op::Opendir) ? nullptr : opendir(p); };
    vlibcSys.flock = [](int fd, int how) { return Hit(Op::Flock) ? -1 : flock(fd, how); };
}

} // namespace tarq::test
