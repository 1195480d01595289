// VLIBCPopen / VLIBCPopenl / VLIBCPclose: a program connected to the caller
// by one pipe, in either direction.
//
// Every open pipe stream is kept in a process-wide list together with its
// child's id and descriptor. A new child closes the descriptors of all other
// listed streams, so that a program reading from one of our pipes sees end of
// file when we close our end, even though our ends are not close-on-exec.
//
// The list is guarded by a spin lock. It is held across fork() and until the
// new stream is in the list: a concurrent fork then always sees every stream
// whose descriptor has lost close-on-exec. Without that, two threads running
// writers at once could each leak its write end into the other's child, and
// both would wait for an end of file that never comes.
//
// The child is started with posix_spawn (a vfork-style clone in glibc: the
// caller's page tables are not copied, and nothing is copied on write
// afterwards), with file actions that wire the pipe, /dev/null and the
// closing of the other streams exactly as the forked child does. Whatever
// spawn cannot do, or any failure of it, goes through fork, so a program that
// cannot be run still gives a child that exits with 127.
//
// Sections of this file, in order:
//   - the stream list and its lock (StreamNode, ListLock);
//   - the mode letters (Mode, ParseMode);
//   - starting the child: the forked child (RunChild) and the spawn path
//     (SpawnChild) tried first;
//   - the public calls: VLIBCPopen, VLIBCPopenl (argument list form),
//     VLIBCPclose.
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "proc_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <unistd.h>

extern char **environ;

namespace {

struct StreamNode {
    FILE *stream;
    pid_t pid;
    int fd; // kept so the child can close it without touching stdio
    StreamNode *next;
};

StreamNode *g_streams = nullptr;
std::atomic<bool> g_streamsBusy{false};

class ListLock {
public:
    ListLock()
    {
        unsigned tries = 0;
        while (g_streamsBusy.exchange(true, std::memory_order_acquire)) {
            if (++tries % 65536 == 0)
                sched_yield();
        }
    }
    ~ListLock() { Release(); }
    void Release()
    {
        if (held_) {
            g_streamsBusy.store(false, std::memory_order_release);
            held_ = false;
        }
    }
    ListLock(const ListLock &) = delete;
    ListLock &operator=(const ListLock &) = delete;

private:
    bool held_ = true;
};

struct Mode {
    bool read = false;        // r: we read the child's output
    bool write = false;       // w: we write the child's input
    bool keepCloexec = false; // e
    bool both = false;        // B: stdout and stderr into the pipe
    bool errOnly = false;     // E: only stderr into the pipe
};

bool ParseMode(const char *text, Mode &m)
{
    for (const char *c = text; *c; ++c) {
        switch (*c) {
        case 'r':
            m.read = true;
            break;
        case 'w':
            m.write = true;
            break;
        case 'e':
            m.keepCloexec = true;
            break;
        case 'B':
            m.both = true;
            break;
        case 'E':
            m.errOnly = true;
            break;
        default:
            return false;
        }
    }
    if (m.read == m.write)
        return false;
    // B and E say where the child's output goes, so they need r, and exclude
    // each other.
    if ((m.both || m.errOnly) && !m.read)
        return false;
    return !(m.both && m.errOnly);
}

// Keeps a descriptor clear of 0..2 so that dup2() onto the standard streams
// never hits it. The copy is close-on-exec. Async-signal-safe.
int AboveStdio(int fd) { return fd > 2 ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 3); }

[[noreturn]] void RunChild(const char *path, char *const argv[], const Mode &m, int childEnd)
{
    const int pipeFd = AboveStdio(childEnd);
    const int nullFd = AboveStdio(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (pipeFd < 0 || nullFd < 0)
        _exit(127);

    if (m.write) {
        dup2(pipeFd, 0);
        dup2(nullFd, 1);
        dup2(nullFd, 2);
    } else {
        dup2(nullFd, 0);
        if (m.both) {
            dup2(pipeFd, 1);
            dup2(pipeFd, 2);
        } else if (m.errOnly) {
            dup2(nullFd, 1);
            dup2(pipeFd, 2);
        } else {
            dup2(pipeFd, 1);
            dup2(nullFd, 2);
        }
    }
    // The list is a consistent snapshot: the parent held the lock at fork.
    for (const StreamNode *n = g_streams; n; n = n->next) {
        if (n->fd > 2)
            close(n->fd);
    }
    execv(path, argv);
    _exit(127);
}

// Starts the child through posix_spawn; the caller holds the list lock.
// Returns the child's id, or -1 when spawn did not start the program (its
// own failed child, if any, is already reaped): the caller then forks.
pid_t SpawnChild(const char *path, char *const argv[], const Mode &m, int childEnd)
{
    // dup2 onto 0..2 and /dev/null opened at 0 or 1 must not hit the pipe.
    if (childEnd <= 2)
        return -1;
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0)
        return -1;
    int rc;
    if (m.write) {
        rc = posix_spawn_file_actions_adddup2(&fa, childEnd, 0);
        rc = rc ? rc : posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_RDWR, 0);
        rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else {
        rc = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDWR, 0);
        if (m.both) {
            rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, childEnd, 1);
            rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, childEnd, 2);
        } else if (m.errOnly) {
            rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, 0, 1);
            rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, childEnd, 2);
        } else {
            rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, childEnd, 1);
            rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, 0, 2);
        }
    }
    for (const StreamNode *n = g_streams; n && rc == 0; n = n->next) {
        if (n->fd > 2)
            rc = posix_spawn_file_actions_addclose(&fa, n->fd);
    }
    pid_t pid = -1;
    if (rc == 0 && posix_spawn(&pid, path, &fa, nullptr, argv, environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

} // namespace

extern "C" FILE *VLIBCPopen(const char *path, const char *mode, char *const argv[])
{
    Mode m;
    if (!path || !mode || !argv || !ParseMode(mode, m)) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return nullptr;
    }

    // Fork/exec plumbing: the pipe's ends are closed by hand at the points
    // the child's start needs (the child's end right after the start, ours
    // only on failure), so no descriptor owner is involved.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        VLIBC_SET_ERR(VLIBC_ERR_SYSCALL);
        return nullptr;
    }
    const int ourEnd = m.read ? fds[0] : fds[1];
    const int childEnd = m.read ? fds[1] : fds[0];

    std::unique_ptr<StreamNode> node(new (std::nothrow) StreamNode{});
    if (!node) {
        close(fds[0]);
        close(fds[1]);
        VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
        return nullptr;
    }

    fflush(nullptr); // outside the lock: flushing may block on a full pipe
    ListLock lock;
    pid_t pid = SpawnChild(path, argv, m, childEnd);
    if (pid < 0) {
        pid = fork();
        if (pid == 0)
            RunChild(path, argv, m, childEnd);
    }

    close(childEnd);
    if (pid < 0) {
        lock.Release();
        close(ourEnd);
        VLIBC_SET_ERR(VLIBC_ERR_FORK);
        return nullptr;
    }
    if (!m.keepCloexec && fcntl(ourEnd, F_SETFD, 0) != 0)
        VLIBC_LOG_ERR("fcntl failed, %m");
    FILE *stream = fdopen(ourEnd, m.read ? "r" : "w");
    if (!stream) {
        lock.Release();
        close(ourEnd);
        int status;
        vlibc::proc::WaitRetry(pid, &status);
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return nullptr;
    }
    node->stream = stream;
    node->pid = pid;
    node->fd = ourEnd;
    node->next = g_streams;
    g_streams = node.release();
    return stream;
}

extern "C" FILE *VLIBCPopenl(const char *path, const char *mode, ...)
{
    if (!path) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return nullptr;
    }
    std::vector<char *> argv;
    va_list ap;
    va_start(ap, mode);
    const bool collected = vlibc::proc::ArgvFromList(path, ap, &argv);
    va_end(ap);
    if (!collected) {
        VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
        return nullptr;
    }
    return VLIBCPopen(path, mode, argv.data());
}

extern "C" int VLIBCPclose(FILE *stream)
{
    std::unique_ptr<StreamNode> node;
    {
        ListLock lock;
        for (StreamNode **link = &g_streams; *link; link = &(*link)->next) {
            if ((*link)->stream == stream) {
                node.reset(*link);
                *link = node->next;
                break;
            }
        }
        // Unlisted from here on, so a new child would no longer close it:
        // make sure no program started from now on inherits it.
        if (node)
            fcntl(node->fd, F_SETFD, FD_CLOEXEC);
    }
    if (!node) {
        VLIBC_SET_ERR(VLIBC_ERR_CLOSE);
        return -1;
    }
    // Closed outside the lock: flushing a writer may wait for its reader.
    fclose(stream);

    int status = 0;
    if (vlibc::proc::WaitRetry(node->pid, &status) < 0) {
        if (errno == ECHILD)
            return 0;
        VLIBC_SET_ERR(VLIBC_ERR_CLOSE);
        return -1;
    }
    return status;
}
