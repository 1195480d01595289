// Small process helpers: finding processes by name, OOM score, signalling by
// pid file, existence, and the interrupted-call retry of read/write.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log_capture.h"
#include "scratch.h"
#include "vlibc/error.h"
#include "vlibc/proc.h"

namespace {

using tarq::test::ReadFile;

// Tracks every child it starts, so that TearDown can kill and reap any sleep an assertion left
// running.
class ProcHelpersTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }
    void TearDown() override
    {
        for (const pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string Path(const std::string &name) const { return scratch_.Path(name); }

    // Starts a long sleep under a program name no other process has.
    pid_t StartNamed(const std::string &program)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            // The program's path becomes its argv[0], and "30" gives sleep thirty seconds. If exec
            // fails, the child exits with 127.
            execl(program.c_str(), program.c_str(), "30", static_cast<char *>(nullptr));
            _exit(127);
        }
        children_.push_back(pid);
        // Wait until the exec has happened, so /proc shows the new name.
        const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        char real[4096] = "";
        // If the path cannot be resolved, the function returns at once without waiting for the
        // exec.
        if (!realpath(program.c_str(), real))
            return pid;
        // Waits at most 500 times 5 ms, about 2.5 seconds, for /proc/PID/exe to resolve to the
        // program.
        for (int i = 0; i < 500; ++i) {
            char target[4096];
            const ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, size_t(n)) == real)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pid;
    }
    void Reap(pid_t pid)
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // Removing the pid keeps TearDown from later signalling a number the system may have
        // reused.
        std::erase(children_, pid);
    }

    tarq::test::ScratchDir scratch_{"vlibc_helpers"};
    std::vector<pid_t> children_;
};

TEST_F(ProcHelpersTest, PsFindsProcessesByNameAndStopsWhenTheyEnd)
{
    // Adding this process's pid makes the name one that no other running process uses.
    const std::string name = "vlibcps" + std::to_string(getpid());
    const std::string program = Path(name);
    ASSERT_EQ(std::system(("cp /bin/sleep " + program).c_str()), 0);

    // With no array and a size of 0, the call still answers; here nothing runs under the name, so
    // it returns 0.
    EXPECT_EQ(VLIBCProcPs(name.c_str(), nullptr, 0), 0);
    EXPECT_EQ(VLIBCProcIsAlive(name.c_str()), 0);

    const pid_t first = StartNamed(program);
    const pid_t second = StartNamed(program);

    pid_t ids[4] = {};
    const int n = VLIBCProcPs(name.c_str(), ids, 4);
    ASSERT_EQ(n, 2);
    // The order of the two pids is not fixed.
    EXPECT_TRUE((ids[0] == first && ids[1] == second) || (ids[0] == second && ids[1] == first));
    // Two processes run under the name, but an array of one entry gets exactly one.
    EXPECT_EQ(VLIBCProcPs(name.c_str(), ids, 1), 1) << "stores no more than the array holds";
    // Without an array, the call reports 1 even though two such processes run.
    EXPECT_EQ(VLIBCProcPs(name.c_str(), nullptr, 0), 1);
    EXPECT_EQ(VLIBCProcIsAlive(name.c_str()), 1);

    Reap(first);
    Reap(second);
    EXPECT_EQ(VLIBCProcIsAlive(name.c_str()), 0);
}

TEST_F(ProcHelpersTest, PsRefusesBadParameters)
{
    pid_t ids[1];
    const struct {
        const char *name;
        pid_t *ids;
        int size;
    } cases[] = {{nullptr, nullptr, 0}, {"", nullptr, 0}, {"x", ids, 0}};
    for (const auto &c : cases) {
        tarq::test::LogCapture log;
        EXPECT_EQ(VLIBCProcPs(c.name, c.ids, c.size), -1);
        // The logged error names the source file the refusal came from.
        EXPECT_TRUE(log.Contains("proc_ps.cpp:")) << log.Dump();
        EXPECT_TRUE(log.Contains(" Bad parameters")) << log.Dump();
    }
}

TEST_F(ProcHelpersTest, OomScoreIsWrittenWithinRangeOnly)
{
    // The original value is kept so it can be written back at the end.
    const std::string original = ReadFile("/proc/self/oom_score_adj");
    ASSERT_FALSE(original.empty());

    EXPECT_EQ(VLIBCProcSetOomScore(321), 0);
    EXPECT_EQ(ReadFile("/proc/self/oom_score_adj"), "321\n");
    EXPECT_EQ(VLIBCProcSetOomScore(1000), 0);
    EXPECT_EQ(ReadFile("/proc/self/oom_score_adj"), "1000\n");

    // These two values lie just outside the range whose top, 1000, was accepted above.
    for (const int bad : {1001, -1001}) {
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCProcSetOomScore(bad), -1);
        EXPECT_EQ(VLIBCErrGet(), uint32_t(VLIBC_ERR_BAD_PARAM));
    }
    // The refused calls left the value as the last good call wrote it.
    EXPECT_EQ(ReadFile("/proc/self/oom_score_adj"), "1000\n");
    EXPECT_EQ(VLIBCProcSetOomScore(std::atoi(original.c_str())), 0);
}

TEST_F(ProcHelpersTest, SignalByPidFileSignalsTheNamedProcess)
{
    const pid_t pid = StartNamed("/bin/sleep");
    const std::string file = Path("daemon.pid");
    std::ofstream(file) << pid << "\n";

    EXPECT_EQ(VLIBCProcSignalByPidFile(file.c_str(), SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // This child has already been reaped, so it is removed and TearDown will not signal it.
    std::erase(children_, pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

    // The process is gone now: sending fails.
    VLIBCErrSet(0, nullptr, 0);
    // Signal 0 only tests whether the process can be signalled; with the process gone, the call
    // fails as a system call error.
    EXPECT_EQ(VLIBCProcSignalByPidFile(file.c_str(), 0), -1);
    EXPECT_EQ(VLIBCErrGet(), uint32_t(VLIBC_ERR_SYSCALL));
}

// Files that hold no usable process id. 0 and ids beyond the pid range would
// make kill() signal our process group or every process.
TEST_F(ProcHelpersTest, SignalByPidFileRefusesFilesWithoutAProcessId)
{
    const struct {
        const char *name;
        const char *content; // nullptr: no file at all
    } cases[] = {
        {"missing", nullptr},
        {"empty", ""},
        {"text", "abc\n"},
        {"zero", "0\n"},
        {"all ones", "4294967295\n"},
        {"negative int", "2147483648\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Path(std::string("pid-") + c.name);
        if (c.content)
            std::ofstream(file) << c.content;
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCProcSignalByPidFile(file.c_str(), 0), -1);
        // Every case, the missing file included, fails with the same open error.
        EXPECT_EQ(VLIBCErrGet(), uint32_t(VLIBC_ERR_OPEN));
    }
}

TEST_F(ProcHelpersTest, ExistsFollowsTheProcessLife)
{
    EXPECT_EQ(VLIBCProcExists(getpid()), 1);
    // pid 1 is expected to exist while the test runs.
    EXPECT_EQ(VLIBCProcExists(1), 1);
    const pid_t pid = StartNamed("/bin/sleep");
    EXPECT_EQ(VLIBCProcExists(pid), 1);
    Reap(pid);
    EXPECT_EQ(VLIBCProcExists(pid), 0);
    // 0 and -1 never count as existing processes.
    EXPECT_EQ(VLIBCProcExists(0), 0);
    EXPECT_EQ(VLIBCProcExists(-1), 0);
}

// An empty handler: the signal is there only to interrupt the blocked read.
void NoteSignal(int) {}

TEST_F(ProcHelpersTest, ReadRetriesWhenInterruptedAndKeepsErrno)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);

    // A handler without SA_RESTART makes a blocked read fail with EINTR.
    struct sigaction sa {
    }, old{};
    sa.sa_handler = NoteSignal;
    sigemptyset(&sa.sa_mask);
    // sa_flags stays zero, so SA_RESTART is absent and the kernel will not restart the read.
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    // The signal must hit this thread, because only this thread is blocked in the read.
    const pthread_t reader = pthread_self();
    // The signal arrives at about 100 ms and the data at about 200 ms. The read can only return 3
    // if it is retried after the interruption.
    std::thread helper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(VLIBCProcWrite(fds[1], "abc", 3), 3);
    });
    char buf[8] = {};
    errno = 0;
    EXPECT_EQ(VLIBCProcRead(fds[0], buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    helper.join();
    sigaction(SIGUSR1, &old, nullptr);
    close(fds[0]);
    close(fds[1]);

    // A failure leaves the caller's errno as it was.
    errno = 1234;
    EXPECT_EQ(VLIBCProcRead(-1, buf, sizeof buf), -1);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(VLIBCProcWrite(-1, buf, 1), -1);
    EXPECT_EQ(errno, 1234);
}

} // namespace
