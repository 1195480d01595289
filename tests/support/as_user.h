// Runs a step of a test as another local user: a child process that drops
// to the given ids (no supplementary groups) and exits with the step's
// result. For tests that must see what a user other than root may do.
#pragma once

#include <functional>

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarq::test {

// The step's exit status (0..255); 100 when the ids could not be taken, -1
// when the child did not exit normally. The umask is 0 in the child, as in
// the server.
inline int AsUser(uid_t uid, gid_t gid, const std::function<int()> &step)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(100);
        umask(0);
        _exit(step());
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

} // namespace tarq::test
