// Helpers shared by the process-execution units of the core library. Not a
// public header: nothing outside lib/core includes it.
#ifndef VLIBC_PROC_INTERNAL_H
#define VLIBC_PROC_INTERNAL_H

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <new>
#include <vector>

#include <sys/types.h>
#include <sys/wait.h>

namespace vlibc::proc {

// While a process ignores SIGCHLD or sets SA_NOCLDWAIT, the kernel reaps
// children itself and waitpid() can never report an exit status. The
// synchronous runners lift that for the duration of one call and put the
// caller's disposition back afterwards, exactly as it was.
class ChildReapGuard {
public:
    ChildReapGuard()
    {
        if (sigaction(SIGCHLD, nullptr, &saved_) != 0)
            return;
        const bool ignored = saved_.sa_handler == SIG_IGN && !(saved_.sa_flags & SA_SIGINFO);
        if (!ignored && !(saved_.sa_flags & SA_NOCLDWAIT))
            return;
        struct sigaction lifted = saved_;
        lifted.sa_flags &= ~SA_NOCLDWAIT;
        if (ignored)
            lifted.sa_handler = SIG_DFL;
        changed_ = sigaction(SIGCHLD, &lifted, nullptr) == 0;
    }
    ~ChildReapGuard()
    {
        if (changed_) {
            const int saved_errno = errno;
            sigaction(SIGCHLD, &saved_, nullptr);
            errno = saved_errno;
        }
    }
    ChildReapGuard(const ChildReapGuard &) = delete;
    ChildReapGuard &operator=(const ChildReapGuard &) = delete;

private:
    struct sigaction saved_ {};
    bool changed_ = false;
};

// waitpid() retried while interrupted by a signal.
inline pid_t WaitRetry(pid_t pid, int *status)
{
    pid_t r;
    do {
        r = waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Collects "path, arg..., NULL" into an execv vector whose first word is the
// program path. Built in the parent: after fork the child of a possibly
// multi-threaded process must not allocate. False when memory ran out (the
// caller records the failure, so the error record names the caller).
inline bool ArgvFromList(const char *path, va_list ap, std::vector<char *> *argv)
{
    try {
        argv->clear();
        argv->push_back(const_cast<char *>(path));
        while (const char *arg = va_arg(ap, const char *))
            argv->push_back(const_cast<char *>(arg));
        argv->push_back(nullptr);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Moves stdin, stdout and stderr onto "/dev/null" (opened read-write).
// Async-signal-safe; returns false when "/dev/null" cannot be opened.
bool NullStdio();

// Closes every descriptor from 3 up. Async-signal-safe.
void CloseFrom3();

} // namespace vlibc::proc

#endif
