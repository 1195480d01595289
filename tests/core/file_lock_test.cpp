// Lock files: exclusive locks keep other processes out, shared locks
// coexist, and the time-out decides how long a caller keeps trying.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "file_test_util.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

namespace {

using Clock = std::chrono::steady_clock;

// A child process that takes a lock on the file, says so through a pipe,
// and holds it until it is told to let go (or for holdMs when given).
class Holder {
public:
    // The parent blocks in the constructor until the child has made its one lock attempt and
    // written 'y' or 'n', so locked() is settled, and any lock is already held, before the test
    // makes its own calls.
    Holder(const std::string &path, bool exclusive, int holdMs = -1)
    {
        int ready[2], release[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(release), 0);
        // Both pipes exist before the fork, so parent and child share them; each side then closes
        // the ends it does not use, which lets a close in one process show up as end of file in
        // the other.
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            int fd = -1;
            // Time-out 0 makes a single try, so the child always answers, even when another
            // process holds a conflicting lock, as the writer in SharedLocksCoexist does.
            char ok = VLIBCFileLockByFile(path.c_str(), exclusive, 0, &fd) == 1 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1)
                _exit(2);
            if (holdMs >= 0) {
                usleep(static_cast<useconds_t>(holdMs) * 1000);
            } else {
                char c;
                // Loops only while read fails; it returns once a byte arrives or at end of file,
                // which Release causes by closing release_.
                while (read(release[0], &c, 1) < 0) {
                }
            }
            _exit(VLIBCFileUnlockByFile(fd) == 1 ? 0 : 1);
        }
        // Closing the parent's copy of ready[1] means a child that dies before writing gives end
        // of file here instead of a hang; c then stays 0 and locked() is false.
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        locked_ = c == 'y';
    }
    ~Holder() { Release(); }
    bool locked() const { return locked_; }
    void Release()
    {
        // pid_ becomes -1 after reaping, so the destructor that follows an explicit Release does
        // nothing.
        if (pid_ <= 0)
            return;
        close(release_);
        int status = 0;
        // Waiting for the child means its unlock has finished before the test tries the lock
        // again.
        waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "holder could not unlock";
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

class LockFile : public filetest::TempDirTest {};

TEST_F(LockFile, ExclusiveKeepsOthersOutAndTimeoutZeroTriesOnce)
{
    const std::string lock = Path("lock");
    Holder holder(lock, true);
    ASSERT_TRUE(holder.locked());

    // A shared request must fail against the exclusive holder just as an exclusive one does.
    for (int exclusive : {1, 0}) {
        SCOPED_TRACE(exclusive);
        int fd = -1;
        auto start = Clock::now();
        EXPECT_EQ(VLIBCFileLockByFile(lock.c_str(), exclusive, 0, &fd), 0);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(45)) << "time-out 0 must not wait";
        EXPECT_EQ(VLIBCErrGet(), 0x0400u);
        ASSERT_GE(fd, 0) << "the descriptor stays for the caller to release";
        EXPECT_EQ(VLIBCFileUnlockByFile(fd), 1);
    }

    int fd = -1;
    auto start = Clock::now();
    // The time-out counts in seconds: 1 must keep trying for about a second, hence the 950 ms
    // floor.
    EXPECT_EQ(VLIBCFileLockByFile(lock.c_str(), 1, 1, &fd), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(950)) << "a 1 s time-out gave up early";
    EXPECT_EQ(VLIBCFileUnlockByFile(fd), 1);

    holder.Release();
    EXPECT_EQ(VLIBCFileLockByFile(lock.c_str(), 1, 0, &fd), 1);
    EXPECT_EQ(VLIBCFileUnlockByFile(fd), 1);
}

TEST_F(LockFile, SharedLocksCoexist)
{
    const std::string lock = Path("lock");
    Holder reader(lock, false);
    ASSERT_TRUE(reader.locked());
    int fd = -1;
    EXPECT_EQ(VLIBCFileLockByFile(lock.c_str(), 0, 0, &fd), 1);
    Holder writer(lock, true);
    EXPECT_FALSE(writer.locked()) << "exclusive lock granted beside shared ones";
    EXPECT_EQ(VLIBCFileUnlockByFile(fd), 1);
}

TEST_F(LockFile, WaitingCallerGetsTheLockWhenReleased)
{
    const std::string lock = Path("lock");
    // The holder lets go on its own after 300 ms, so both the 3 s limit and -1 must end in
    // success.
    for (int timeout : {3, -1}) {
        SCOPED_TRACE(timeout);
        Holder holder(lock, true, 300);
        ASSERT_TRUE(holder.locked());
        int fd = -1;
        EXPECT_EQ(VLIBCFileLockByFile(lock.c_str(), 1, timeout, &fd), 1);
        EXPECT_EQ(VLIBCFileUnlockByFile(fd), 1);
    }
}

TEST_F(LockFile, Failures)
{
    // fd starts at 123 so the test sees a failed open overwrite it with a negative value.
    int fd = 123;
    EXPECT_EQ(VLIBCFileLockByFile("/nonexistent/dir/lock", 1, 0, &fd), 0);
    EXPECT_EQ(VLIBCErrGet(), 0x0900u);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(VLIBCFileLockByFile(nullptr, 1, 0, &fd), 0);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00u);

    ASSERT_EQ(VLIBCFileLockByFile(Path("lock").c_str(), 1, 0, &fd), 1);
    EXPECT_EQ(VLIBCFileUnlockByFile(fd), 1);
    EXPECT_EQ(VLIBCFileUnlockByFile(fd), 0); // already closed
    EXPECT_EQ(VLIBCErrGet(), 0x0500u);
}

} // namespace
