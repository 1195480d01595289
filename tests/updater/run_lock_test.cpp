// The run lock on its real path ("/run" is a private tmpfs of this test
// process). The lock belongs to a process, so every taker is a child of its
// own: one that holds it, one refused beside it, one after the holder was
// killed; and the places the lock must not be taken from.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "private_mounts.h"
#include "updater/sequence.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *kLock = "/run/tarqupdate.lock";

std::string ReadText(const char *path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// UPDTRunLockTake in a child: its result, or -1 when the child did not exit.
// With `hold`, a child that took the lock stays (holding it) and its pid goes
// to *holder.
int TakeInChild(bool hold = false, pid_t *holder = nullptr)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const char rc = static_cast<char>(UPDTRunLockTake());
        if (write(ready[1], &rc, 1) != 1)
            _exit(99);
        if (hold && rc == 0)
            pause();
        _exit(rc);
    }
    close(ready[1]);
    char rc = -1;
    const bool got = read(ready[0], &rc, 1) == 1;
    close(ready[0]);
    if (hold && got && rc == 0) {
        *holder = pid;
        return 0;
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return got && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class RunLock : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        if (!tarq::test::EnterPrivateMountNamespace(&why) || !tarq::test::MakeScratch("/run", &why))
            skip_ = why;
    }
    void SetUp() override
    {
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
        fs::remove(kLock);
        ASSERT_EQ(chmod("/run", 0755), 0);
    }
    static inline std::string skip_;
};

TEST_F(RunLock, OneHolderAtATimeAndNoneAfterItsDeath)
{
    pid_t holder = 0;
    ASSERT_EQ(TakeInChild(true, &holder), 0);
    char pid[32];
    snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(holder));
    EXPECT_EQ(ReadText(kLock), pid);
    EXPECT_EQ(TakeInChild(), kUPDTAnotherUpdateRunning);
    EXPECT_EQ(TakeInChild(), kUPDTAnotherUpdateRunning);

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(ReadText(kLock), pid); // the dead holder's pid stays until the next taker
    pid_t next = 0;
    ASSERT_EQ(TakeInChild(true, &next), 0);
    snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(next));
    EXPECT_EQ(ReadText(kLock), pid);
    kill(next, SIGKILL);
    waitpid(next, nullptr, 0);
}

// Places a lock cannot be trusted in: refused (31), with nothing written
// through what was found there.
TEST_F(RunLock, UnsafePlacesAreRefused)
{
    struct Case {
        const char *what;
        mode_t folderMode;
        const char *linkTarget; // a symbolic link at the lock's name (nullptr: none)
    } cases[] = {
        {"folder writable by everyone", 01777, nullptr},
        {"folder writable by its group", 0775, nullptr},
        {"link at the lock's name", 0755, "/run/elsewhere"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(kLock);
        fs::remove("/run/elsewhere");
        ASSERT_EQ(chmod("/run", c.folderMode), 0);
        if (c.linkTarget)
            fs::create_symlink(c.linkTarget, kLock);
        EXPECT_EQ(TakeInChild(), kUPDTAnotherUpdateRunning);
        EXPECT_FALSE(fs::exists("/run/elsewhere"));
        EXPECT_EQ(fs::exists(fs::symlink_status(kLock)), c.linkTarget != nullptr);
    }
    fs::remove(kLock);
    ASSERT_EQ(chmod("/run", 0755), 0);
    EXPECT_EQ(TakeInChild(), 0); // and the sound place works
}

// flock needs only a descriptor, which read permission gives: a lock file
// another user can open is one they can hold forever, and every update after
// it is refused. Made 0600, and a wider one left by an older version is
// narrowed; another user (uid 65534) can then not even open it.
TEST_F(RunLock, OnlyRootCanOpenTheLockFile)
{
    struct Case {
        const char *what;
        int existingMode; // -1: no file yet
    } cases[] = {
        {"made by the run", -1},
        {"left readable by everyone", 0644},
        {"left writable by everyone", 0666},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(kLock);
        if (c.existingMode >= 0) {
            std::ofstream(kLock) << "     12345\n";
            ASSERT_EQ(chmod(kLock, static_cast<mode_t>(c.existingMode)), 0);
        }
        EXPECT_EQ(TakeInChild(), 0);
        struct stat st {};
        ASSERT_EQ(stat(kLock, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);

        const pid_t pid = fork();
        if (pid == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            const int fd = open(kLock, O_RDONLY | O_CLOEXEC);
            _exit(fd < 0 && errno == EACCES ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user opened the lock file";
    }
}

} // namespace
