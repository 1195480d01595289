// The run lock on its real path ("/run" is a private tmpfs of this test
// process). The lock belongs to a process, so every taker is a child of its
// own: one that holds it, one refused beside it, one after the holder was
// killed; and the places the lock must not be taken from.
#include <gtest/gtest.h>

#include <csignal>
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

} // namespace
