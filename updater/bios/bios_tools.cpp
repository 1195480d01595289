// Helpers of the BIOS update: device nodes, shell commands and their status.
#include "bios_tools.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "updater/boot.h"
#include "vlibc/file.h"
#include "vlibc/proc.h"
#include "vlibc/sys_seam.h"

namespace updt::bios {

bool Exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

bool PatchFileExists(const char *name) { return VLIBCFileIsRegularNoLink(name) == 1; }

int MakeCharDevice(const char *path, unsigned major, unsigned minor)
{
    // An existing entry under the path counts as success without its type or numbers being
    // checked.
    if (vlibcSys.mknod(path, S_IFCHR | 0640, makedev(major, minor)) == 0 || errno == EEXIST)
        return 0;
    return errno;
}

namespace {

// A negative wait status, meaning the shell could not be run, or a signal death gives -1; a normal
// exit with code 3 gives 3.
int ExitStatus(int waitStatus) { return waitStatus >= 0 && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

} // namespace

int RunShell(const char *cmd) { return ExitStatus(UPDTShellRaw(cmd)); }

int RunShellTo(const char *cmd, const char *outName)
{
    // The old file must go first so that O_EXCL can create it; an absent file is no error.
    if (unlink(outName) != 0 && errno != ENOENT)
        return -1;
    const int fd = open(outName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    const pid_t pid = VLIBCProcFork(0);
    if (pid == 0) {
        // Our own standard output may have been closed, so that the report
        // got descriptor 1: it only needs to survive the exec then.
        if (fd == STDOUT_FILENO ? fcntl(fd, F_SETFD, 0) != 0 : dup2(fd, STDOUT_FILENO) < 0)
            _exit(127);
        execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent closes its copy whether or not the fork succeeded; the child keeps its own
    // through the exec.
    close(fd);
    if (pid < 0)
        return -1;
    int status = 0;
    // A signal interrupting the wait is retried so the child's status is not lost.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return ExitStatus(status);
}

bool ReadReportNumber(const char *report, const char *key, int *value)
{
    FILE *out = VLIBCPopenl("/bin/get_key_value", "r", report, key, static_cast<char *>(nullptr));
    if (!out)
        return false;
    // Holds at most 7 characters plus the terminator, so "12345678" reads as 1234567.
    char text[8] = "";
    if (!fgets(text, sizeof text, out))
        text[0] = '\0';
    VLIBCPclose(out);
    *value = static_cast<int>(strtol(text, nullptr, 10));
    return true;
}

} // namespace updt::bios
