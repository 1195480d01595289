// Fork flags, synchronous execution and the child-termination disposition,
// all with real child processes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scratch.h"
#include "vlibc/error.h"
#include "vlibc/proc.h"

// Declared here because ChildCheck walks the whole environment array rather than looking up single
// names.
extern char **environ;

namespace {

// Typed as char * so that each variadic call below ends its argument list with a pointer of the
// type the callee reads.
constexpr char *kEnd = nullptr;

using tarq::test::ReadFile;

// Polls for the file up to 500 times, 10 ms apart, so it waits about five seconds in total before
// giving up and returning false.
bool WaitForFile(const std::string &path)
{
    for (int i = 0; i < 500; ++i) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

using ProcTest = tarq::test::ScratchCwdTest;

// ---------------------------------------------------------------------------
// Fork flags. The child checks every property that a flag controls: changed
// when the flag is set, inherited when it is not, and reports the failed
// properties as bits of its exit status.

enum Property {
    // Each property is a separate bit, so a child can report several failures at once in its exit
    // status. All six together make 63, which fits in the 0 to 255 range of an exit status.
    kNice = 1,
    kEnv = 2,
    kStdio = 4,
    kFds = 8,
    kSession = 16,
    kCwd = 32,
};

// The parent puts this descriptor on /dev/null with dup2, which leaves it open across exec, so the
// child can tell whether the close-descriptors flag removed it.
constexpr int kInheritedFd = 47;
// The niceness the parent sets before forking. The child expects to see this value whenever the
// reset flag is clear.
constexpr int kParentNice = 5;

// Compares the descriptor's device number with that of /dev/null, so a closed descriptor or any
// other file gives false.
bool IsDevNull(int fd)
{
    struct stat st {
    }, null{};
    return fstat(fd, &st) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
}

// Runs in the child and returns the OR of the Property bits that did not match the flags, so 0
// means every property matched. The exec test passes the parent's niceness explicitly, because the
// re-executed program cannot see it any other way.
int ChildCheck(int flags, const std::string &parentDir, const std::string &parentPath, int parentNice = kParentNice)
{
    int failed = 0;
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    // For example, with the reset bit set the child must run at 0; with it clear it must run at 5,
    // as the parent does.
    if (nice != ((flags & VLIBC_FORK_RESET_NICE) ? 0 : parentNice))
        failed |= kNice;

    int count = 0;
    bool pathOk = false, markerSeen = false;
    // One pass over the environment counts its entries and looks for two things: an exact PATH
    // entry with the parent's value, and the marker the test set.
    for (char **e = environ; *e; ++e) {
        ++count;
        if (std::string(*e) == "PATH=" + parentPath)
            pathOk = true;
        if (std::strncmp(*e, "VLIBC_PROC_MARK=", 16) == 0)
            markerSeen = true;
    }
    // A clean environment must hold exactly one entry, PATH with the parent's value. If a single
    // extra variable is left, count becomes 2 and the check fails.
    if (flags & VLIBC_FORK_CLEAN_ENV) {
        if (count != 1 || !pathOk || std::getenv("PATH") == nullptr)
            failed |= kEnv;
    } else if (!markerSeen || !pathOk) {
        failed |= kEnv;
    }

    if (flags & VLIBC_FORK_NULL_STDIO) {
        // Besides all three descriptors being /dev/null, descriptor 0 must also be open for both
        // reading and writing.
        if (!IsDevNull(0) || !IsDevNull(1) || !IsDevNull(2) || (fcntl(0, F_GETFL) & O_ACCMODE) != O_RDWR)
            failed |= kStdio;
    }

    const bool fdOpen = fcntl(kInheritedFd, F_GETFD) != -1;
    const bool stdioOpen = fcntl(0, F_GETFD) != -1 && fcntl(1, F_GETFD) != -1 && fcntl(2, F_GETFD) != -1;
    // Descriptor 47 must be closed exactly when the flag is set, and descriptors 0 to 2 must stay
    // open in every case. For example, if the flag is set but 47 is still open, fdOpen equals the
    // flag and the bit is reported.
    if (fdOpen == bool(flags & VLIBC_FORK_CLOSE_FDS) || !stdioOpen)
        failed |= kFds;

    // A process leads its own session exactly when getsid returns its own pid, and this must hold
    // exactly when the setsid flag is given.
    if ((getsid(0) == getpid()) != bool(flags & VLIBC_FORK_SETSID))
        failed |= kSession;

    char cwd[4096] = "";
    // A failed getcwd also counts as a cwd failure.
    if (!getcwd(cwd, sizeof cwd) || std::string(cwd) != ((flags & VLIBC_FORK_CHDIR_ROOT) ? "/" : parentDir))
        failed |= kCwd;
    return failed;
}

TEST_F(ProcTest, ForkFlagsChangeExactlyWhatTheySay)
{
    // Both flag tests use the same list, so results after fork and after exec can be compared
    // entry by entry.
    const int flagSets[] = {0, 0x01, 0x04, 0x08, 0x10, 0x20, 0x80, 0xAB, 0xB3, 0xBB, 0x11, 0xBF};
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ASSERT_FALSE(path.empty());
    // The next three lines set up the inherited state the child checks: the marker variable,
    // descriptor 47 and niceness 5.
    ASSERT_EQ(setenv("VLIBC_PROC_MARK", "1", 1), 0);
    ASSERT_EQ(dup2(open("/dev/null", O_RDONLY), kInheritedFd), kInheritedFd);
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, kParentNice), 0);

    for (const int flags : flagSets) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags);
        const pid_t pid = VLIBCProcFork(flags);
        // The child leaves through _exit, so GoogleTest and atexit handlers in the copied process
        // never run. The parent reads the failure mask back from the exit status.
        if (pid == 0)
            _exit(ChildCheck(flags, dir_, path));
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed properties (nice=1 env=2 stdio=4 fds=8 sid=16 cwd=32)";
    }

    // Puts back the niceness, the descriptor and the marker, so later tests do not inherit them.
    EXPECT_EQ(setpriority(PRIO_PROCESS, 0, 0), 0);
    close(kInheritedFd);
    unsetenv("VLIBC_PROC_MARK");
}

// The same checks after exec: VLIBCExecl starts this test program again with
// "--child-check FLAGS DIR PATH NICE", and the checker below answers before
// GoogleTest starts. Run once at nice 0 and once at nice 5, since the two
// take different ways of starting the program.
constexpr char kCheckArg[] = "--child-check";

// Runs before main, and so before GoogleTest parses the arguments. It reads its own argument list
// from /proc and does nothing unless it finds exactly six words with kCheckArg second; otherwise
// the normal test run goes ahead.
[[gnu::constructor]] void AnswerChildCheck()
{
    char buf[8192];
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return;
    // Terminates the buffer so the last word always ends in a NUL, even when the read filled the
    // buffer.
    buf[n] = '\0';
    std::vector<std::string> words;
    // The words in cmdline are separated by NUL bytes, so each word starts just past the previous
    // one's end. For example, "sh\0-c\0" gives words at offsets 0 and 3.
    for (ssize_t i = 0; i < n; i += ssize_t(std::strlen(buf + i)) + 1)
        words.emplace_back(buf + i);
    if (words.size() != 6 || words[1] != kCheckArg)
        return;
    // The failure mask becomes the exit status that VLIBCExecl hands back to the parent.
    _exit(ChildCheck(std::stoi(words[2]), words[3], words[4], std::stoi(words[5])));
}

TEST_F(ProcTest, ExeclGivesTheProgramWhatTheFlagsSay)
{
    const int flagSets[] = {0, 0x01, 0x04, 0x08, 0x10, 0x20, 0x80, 0xAB, 0xB3, 0xBB, 0x11, 0xBF};
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ASSERT_EQ(setenv("VLIBC_PROC_MARK", "1", 1), 0);
    ASSERT_EQ(dup2(open("/dev/null", O_RDONLY), kInheritedFd), kInheritedFd);
    char self[4096];
    // The absolute path of this test binary, so that the checker can be started again as a new
    // program.
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    self[len] = '\0';

    for (const int nice : {0, kParentNice}) {
        ASSERT_EQ(setpriority(PRIO_PROCESS, 0, nice), 0);
        for (const int flags : flagSets) {
            SCOPED_TRACE(testing::Message() << "nice " << nice << " flags 0x" << std::hex << flags);
            // The arguments after kCheckArg arrive as words[2] to words[5] in AnswerChildCheck.
            // Since VLIBCExecl returns the program's exit status, 0 means no property failed.
            EXPECT_EQ(VLIBCExecl(self, flags, kCheckArg, std::to_string(flags).c_str(), dir_.c_str(), path.c_str(),
                                 std::to_string(nice).c_str(), kEnd),
                      0)
                << "failed properties (nice=1 env=2 stdio=4 fds=8 sid=16 cwd=32)";
        }
    }
    EXPECT_EQ(setpriority(PRIO_PROCESS, 0, 0), 0);
    close(kInheritedFd);
    unsetenv("VLIBC_PROC_MARK");
}

TEST_F(ProcTest, DetachedChildRunsAsGrandchildAndParentGetsOne)
{
    const std::string out = Path("grandchild");
    const pid_t r = VLIBCProcFork(VLIBC_FORK_DETACH);
    if (r == 0) {
        // Writing to a temporary name and then renaming means WaitForFile can never see the file
        // half written.
        FILE *f = std::fopen((out + ".tmp").c_str(), "w");
        if (f) {
            std::fprintf(f, "%d %d\n", getpid(), getppid());
            std::fclose(f);
            rename((out + ".tmp").c_str(), out.c_str());
        }
        _exit(0);
    }
    // As the test name says, the parent gets 1 rather than a pid.
    EXPECT_EQ(r, 1);
    ASSERT_TRUE(WaitForFile(out));
    int child = 0, parent = 0;
    std::istringstream(ReadFile(out)) >> child >> parent;
    EXPECT_GT(child, 0);
    // The program's parent must not be this process.
    EXPECT_NE(parent, getpid());
    // Not ours to wait for: the intermediate child was reaped, the grandchild
    // belongs to init (or a subreaper).
    int status;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcTest, ForkCloseIoGivesChildNullStdio)
{
    const pid_t pid = VLIBCProcForkCloseIO();
    if (pid == 0)
        _exit(IsDevNull(0) && IsDevNull(1) && IsDevNull(2) ? 0 : 1);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---------------------------------------------------------------------------
// Exit statuses.

struct ExecCase {
    const char *name;
    const char *program;
    const char *script;
    // The expected return value: the shell's exit code, 255 when the program cannot be started,
    // and -1 when the child is killed by a signal.
    int result;
    uint32_t code; // error record after the call; 0 = left untouched
};

// Each row is run through both VLIBCExecl and VLIBCExecv, so the two calls must agree on every
// row.
const ExecCase kExecCases[] = {
    {"exit0", "/bin/sh", "exit 0", 0, 0},
    {"exit3", "/bin/sh", "exit 3", 3, 0},
    {"missing program", "/nonexistent/program", "", 255, 0},
    {"no PATH search", "sh", "exit 0", 255, 0},
    {"killed by signal", "/bin/sh", "kill -KILL $$", -1, VLIBC_ERR_EXEC},
};

TEST_F(ProcTest, ExeclReturnsExitStatusOrMinusOne)
{
    for (const ExecCase &c : kExecCases) {
        SCOPED_TRACE(c.name);
        // Clears the error record so that the check after the call sees only what that call
        // stored.
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCExecl(c.program, VLIBC_FORK_DEFAULT, "-c", c.script, kEnd), c.result);
        EXPECT_EQ(VLIBCErrGet(), c.code);
    }
}

TEST_F(ProcTest, ExecvWaitsForStatusLikeExecl)
{
    for (const ExecCase &c : kExecCases) {
        SCOPED_TRACE(c.name);
        // argv[0] is given explicitly here. The third argument to VLIBCExecv is 1, which means
        // wait for the status, unlike the 0 used in the detached test below.
        char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(c.script), nullptr};
        EXPECT_EQ(VLIBCExecv(c.program, argv, 1), c.result);
    }
}

TEST_F(ProcTest, ExecPassesUpToFourArgumentsAndStopsAtTheFirstNull)
{
    // sh -c SCRIPT NAME ARGS...: $# counts the words after NAME.
    EXPECT_EQ(VLIBCExec("/bin/sh", "-c", "exit $#", "name", nullptr), 0);
    // The word "one" after the name makes $# equal 1.
    EXPECT_EQ(VLIBCExec("/bin/sh", "-c", "exit $#", "name", "one"), 1);
    // The null in the third slot ends the argument list, so "ignored" never reaches the shell and
    // $# is 0.
    EXPECT_EQ(VLIBCExec("/bin/sh", "-c", "exit $#", nullptr, "ignored"), 0);
}

TEST_F(ProcTest, RelativePathsWorkWithAbButNotWithBb)
{
    std::ofstream(Path("src.txt")) << "payload";
    // The relative names are resolved against the scratch directory, which the fixture makes the
    // working directory.
    EXPECT_EQ(VLIBCExecl("/bin/cp", 0xAB, "src.txt", "ab.txt", kEnd), 0);
    EXPECT_EQ(ReadFile(Path("ab.txt")), "payload");

    // 0xBB runs in "/", where there is no src.txt.
    EXPECT_NE(VLIBCExecl("/bin/cp", 0xBB, "src.txt", "bb.txt", kEnd), 0);
    // cp failed, so nothing named bb.txt may have appeared in the scratch directory.
    EXPECT_NE(access(Path("bb.txt").c_str(), F_OK), 0);

    EXPECT_EQ(VLIBCExecl("/bin/sh", 0xBB, "-c", ("pwd > " + Path("pwd.bb")).c_str(), kEnd), 0);
    // The pwd outputs prove the working directory itself: "/" with 0xBB, and the scratch directory
    // with 0xAB.
    EXPECT_EQ(ReadFile(Path("pwd.bb")), "/\n");
    EXPECT_EQ(VLIBCExecl("/bin/sh", 0xAB, "-c", ("pwd > " + Path("pwd.ab")).c_str(), kEnd), 0);
    EXPECT_EQ(ReadFile(Path("pwd.ab")), dir_ + "\n");
}

TEST_F(ProcTest, ExeclDetachedReturnsAtOnceAndProgramRuns)
{
    const std::string out = Path("detached");
    const std::string script = "sleep 0.2; echo ran > " + out;
    // The script sleeps 0.2 s before writing, so a call that waited would find the file already
    // present at the next line.
    EXPECT_EQ(VLIBCExecl("/bin/sh", 0xFB, "-c", script.c_str(), kEnd), 0);
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "call waited for the program";
    ASSERT_TRUE(WaitForFile(out));
}

TEST_F(ProcTest, ExecvWithoutWaitStartsDetachedWithNullStdio)
{
    const std::string out = Path("execv");
    // The shell's own descriptors 0 and 1 must be "/dev/null".
    const std::string script = "sleep 0.2; a=$(readlink /proc/$$/fd/0 /proc/$$/fd/1); echo \"$a\" > " + out +
                               ".tmp; mv " + out + ".tmp " + out;
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(script.c_str()), nullptr};
    EXPECT_EQ(VLIBCExecv("/bin/sh", argv, 0), 0);
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "call waited for the program";
    int status;
    // Nothing is left for this process to reap, so waitpid fails.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "left a child to reap";
    ASSERT_TRUE(WaitForFile(out));
    // readlink prints one line for each descriptor, and both must point to /dev/null.
    EXPECT_EQ(ReadFile(out), "/dev/null\n/dev/null\n");
}

TEST_F(ProcTest, BadArgumentsAreRefused)
{
    // A null program is refused before anything is started, and the error record says why.
    EXPECT_EQ(VLIBCExecl(nullptr, 0, kEnd), -1);
    EXPECT_EQ(VLIBCErrGet(), uint32_t(VLIBC_ERR_BAD_PARAM));
    EXPECT_EQ(VLIBCExecv("/bin/true", nullptr, 1), -1);
}

// ---------------------------------------------------------------------------
// A process that has children discarded (SIGCHLD ignored, or SA_NOCLDWAIT)
// still gets exit statuses, and keeps its setting afterwards.

struct Disposition {
    const char *name;
    void (*handler)(int);
    int flags;
};

// The two ways the kernel can be told to reap children itself: ignoring SIGCHLD, or keeping the
// default handler with SA_NOCLDWAIT.
const Disposition kDiscarding[] = {
    {"SIG_IGN", SIG_IGN, 0},
    {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
};

TEST_F(ProcTest, DiscardingChildrenIsLiftedForTheCallAndRestored)
{
    using Runner = int (*)();
    const std::pair<const char *, Runner> runners[] = {
        {"VLIBCExecl", [] { return VLIBCExecl("/bin/sh", 0, "-c", "exit 3", kEnd); }},
        {"VLIBCExecv",
         [] {
             char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>("exit 3"), nullptr};
             return VLIBCExecv("/bin/sh", argv, 1);
         }},
    };
    // The disposition in force before the test, restored at the end.
    struct sigaction original {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &original), 0);

    for (const Disposition &d : kDiscarding) {
        for (const auto &[runnerName, run] : runners) {
            SCOPED_TRACE(std::string(d.name) + " " + runnerName);
            struct sigaction set {};
            set.sa_handler = d.handler;
            set.sa_flags = d.flags;
            sigemptyset(&set.sa_mask);
            ASSERT_EQ(sigaction(SIGCHLD, &set, nullptr), 0);

            // The status 3 must still come back while children are being discarded.
            EXPECT_EQ(run(), 3);

            struct sigaction after {};
            ASSERT_EQ(sigaction(SIGCHLD, nullptr, &after), 0);
            // The call must leave both the handler and the SA_NOCLDWAIT bit exactly as the test
            // set them.
            EXPECT_EQ(after.sa_handler, d.handler);
            EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, d.flags & SA_NOCLDWAIT);

            // And it is in force again: the kernel reaps a new child itself.
            const pid_t pid = fork();
            if (pid == 0)
                _exit(0);
            int status;
            // The kernel reaped the child already, so waitpid has nothing to collect and fails.
            EXPECT_EQ(waitpid(pid, &status, 0), -1);
            EXPECT_EQ(errno, ECHILD);
        }
    }
    sigaction(SIGCHLD, &original, nullptr);
}

} // namespace
