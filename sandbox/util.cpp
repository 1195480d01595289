// Small helpers of the sandbox: errors, commands, whole files and folders.
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarq::sandbox::detail {

// Appends the text for the current errno, so it must be called before anything else that could
// change errno.
std::string Errno(const std::string &what) { return what + ": " + strerror(errno); }

// Runs argv with stdin from /dev/null. When output is non-null, stdout and stderr both go into the
// pipe and are appended to *output; otherwise they go to /dev/null. Returns the exit status, 127
// if exec failed, and -1 when the pipe, fork or wait fails or the child dies from a signal.
int RunCommand(const std::vector<std::string> &argv, std::string *output)
{
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return -1;
    }
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        int outFd = output ? pipefd[1] : devnull;
        // dup2 clears O_CLOEXEC on the new descriptors, so fds 1 and 2 survive exec while the
        // original pipe ends close.
        dup2(outFd, 1);
        dup2(outFd, 2);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // execvp searches only these folders for a bare command name.
        setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its write end, or read would never see end of file and the loop would
    // block.
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    // Draining the pipe before waitpid keeps a chatty child from stalling on a full pipe; EINTR
    // just retries.
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && output)
            output->append(buf, size_t(n));
    close(pipefd[0]);
    int st;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool WriteWholeFile(const std::string &path, const std::string &content, mode_t mode, std::string *error)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = Errno("cannot create " + path);
        return false;
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = Errno("cannot write " + path);
            close(fd);
            return false;
        }
        done += size_t(n);
    }
    // The mode given to open is masked by the umask and only applies to a new file, so it is set
    // again here.
    fchmod(fd, mode); // the umask must not change what the fixture asked for
    return close(fd) == 0 || (*error = Errno("cannot close " + path), false);
}

// Returns true only when reading reached end of file; no message is set, and a failed read can
// leave partial content.
bool ReadWholeFile(const std::string &path, std::string *content)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    content->clear();
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            content->append(buf, size_t(n));
    close(fd);
    return n == 0;
}

bool MakeDirs(const std::string &path, mode_t mode, std::string *error)
{
    // Creates each prefix that ends before a '/' and then the whole path; starting at 1 skips the
    // empty prefix of an absolute path, so "/a/b" makes "/a" then "/a/b". Existing entries
    // (EEXIST) are accepted.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            *error = Errno("cannot create folder " + part);
            return false;
        }
    }
    return true;
}

} // namespace tarq::sandbox::detail
