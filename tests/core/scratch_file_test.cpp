// Fixed-name files in a world-writable folder: whatever another user plants
// at the name is never written through, and the child output hand-over.
// Plants are made by a real other user (uid 65534) in a sticky folder, as
// in "/tmp".
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scratch.h"
#include "vlibc/error.h"
#include "vlibc/proc.h"
#include "vlibc/scratch_file.h"

namespace {

using tarq::test::ReadFile;

constexpr uid_t kOther = 65534;  // the user who plants things
constexpr uid_t kCaller = 65533; // an unprivileged caller of the helper
constexpr const char *kSecret = "root only\n";

// Runs fn in a child process under uid (when not 0) and returns its exit
// status; a child that hangs is killed by its alarm and counts as failure.
template <class F>
int AsUser(uid_t uid, F fn)
{
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(100);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

class ScratchFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to plant files as another user";
        ASSERT_FALSE(dir_.path().empty());
        // A folder like "/tmp": everyone may create, the sticky bit guards entries.
        ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
        victim_ = dir_.path() + "/victim";
        std::ofstream(victim_) << kSecret;
        ASSERT_EQ(chmod(victim_.c_str(), 0600), 0);
        name_ = dir_.path() + "/fixed.tmp";
    }

    // Content and identity of the victim are what SetUp left.
    void ExpectVictimUntouched()
    {
        EXPECT_EQ(ReadFile(victim_), kSecret);
        struct stat st;
        ASSERT_EQ(stat(victim_.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }

    // The descriptor is a new, empty regular file of ours at the name.
    void ExpectFreshAtName(int fd, mode_t mode)
    {
        struct stat byFd, byName;
        ASSERT_EQ(fstat(fd, &byFd), 0);
        ASSERT_EQ(lstat(name_.c_str(), &byName), 0);
        EXPECT_TRUE(S_ISREG(byFd.st_mode));
        EXPECT_EQ(byFd.st_ino, byName.st_ino);
        EXPECT_EQ(byFd.st_uid, geteuid());
        EXPECT_EQ(byFd.st_nlink, 1u);
        EXPECT_EQ(byFd.st_size, 0);
        EXPECT_EQ(byFd.st_mode & 07777, mode);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    }

    tarq::test::ScratchDir dir_{"scratchfile"};
    std::string victim_;
    std::string name_;
};

struct Plant {
    const char *what;
    // Creates the object at `name` (as the other user unless asRoot).
    int (*make)(const std::string &name, const std::string &victim);
    bool asRoot;
};

const Plant kPlants[] = {
    {"link to a root file", [](const std::string &n, const std::string &v) { return symlink(v.c_str(), n.c_str()); },
     false},
    {"dangling link",
     [](const std::string &n, const std::string &v) { return symlink((v + ".new").c_str(), n.c_str()); }, false},
    {"FIFO without reader", [](const std::string &n, const std::string &) { return mkfifo(n.c_str(), 0666); }, false},
    {"file of another user",
     [](const std::string &n, const std::string &) {
         const int fd = open(n.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         return fd < 0 ? -1 : (write(fd, "planted", 7) == 7 ? close(fd) : -1);
     },
     false},
    {"empty folder", [](const std::string &n, const std::string &) { return mkdir(n.c_str(), 0777); }, false},
    {"socket",
     [](const std::string &n, const std::string &) {
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         snprintf(a.sun_path, sizeof a.sun_path, "%s", n.c_str());
         return bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
     },
     false},
    // Our own uid but a second name: writing would change the victim.
    {"hard link to a root file", [](const std::string &n, const std::string &v) { return link(v.c_str(), n.c_str()); },
     true},
};

TEST_F(ScratchFileTest, ReplacesWhateverIsPlantedWithAFreshFile)
{
    for (const int flags : {0, VLIBC_SCRATCH_KEEP}) {
        for (const Plant &p : kPlants) {
            SCOPED_TRACE(std::string(p.what) + (flags ? " (keep)" : ""));
            const std::string name = name_, victim = victim_;
            ASSERT_EQ(AsUser(p.asRoot ? 0 : kOther, [&] { return p.make(name, victim) == 0 ? 0 : 1; }), 0);
            alarm(20); // a FIFO opened for writing would hang here
            const int fd = VLIBCScratchFileOpen(name_.c_str(), flags, 0644);
            alarm(0);
            ASSERT_GE(fd, 0) << strerror(errno);
            ExpectFreshAtName(fd, 0644);
            ASSERT_EQ(write(fd, "ours\n", 5), 5);
            close(fd);
            EXPECT_EQ(ReadFile(name_), "ours\n");
            ExpectVictimUntouched();
            EXPECT_FALSE(std::filesystem::exists(victim_ + ".new"));
            ASSERT_EQ(unlink(name_.c_str()), 0);
        }
    }
}

TEST_F(ScratchFileTest, KeepOpensOurOwnFileAsItIsAndPlainModeEmptiesIt)
{
    std::ofstream(name_) << "C:40:      ";
    struct stat before;
    ASSERT_EQ(stat(name_.c_str(), &before), 0);

    int fd = VLIBCScratchFileOpen(name_.c_str(), VLIBC_SCRATCH_KEEP, 0644);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_ino, before.st_ino); // the same file, so locks others hold on it still count
    EXPECT_EQ(ReadFile(name_), "C:40:      ");
    close(fd);

    fd = VLIBCScratchFileOpen(name_.c_str(), 0, 0600);
    ASSERT_GE(fd, 0);
    ExpectFreshAtName(fd, 0600);
    close(fd);
}

TEST_F(ScratchFileTest, RefusesUnsafeFoldersAndLeavesThemAlone)
{
    const std::string outside = dir_.path() + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    const std::string open = dir_.path() + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0); // writable by all, no sticky bit
    const std::string foreign = dir_.path() + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0755), 0);
    ASSERT_EQ(chown(foreign.c_str(), kOther, kOther), 0);
    ASSERT_EQ(symlink(outside.c_str(), (dir_.path() + "/via").c_str()), 0);
    const std::string full = dir_.path() + "/full";
    ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
    std::ofstream(full + "/keep") << "x";

    const struct {
        std::string path;
        int err;
    } cases[] = {
        {dir_.path() + "/via/f", ENOTDIR}, // a link on the way
        {open + "/f", EPERM},              // others could rename our file away
        {foreign + "/f", EPERM},           // another user's folder
        {full, ENOTEMPTY},                 // a folder with content at the name
        {dir_.path() + "/", EINVAL},       // no file name
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        EXPECT_EQ(VLIBCScratchFileOpen(c.path.c_str(), 0, 0644), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_NE(VLIBCErrGet(), 0u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_TRUE(std::filesystem::is_empty(open));
    EXPECT_TRUE(std::filesystem::is_empty(foreign));
    EXPECT_EQ(ReadFile(full + "/keep"), "x");
}

// A user who cannot remove the plant (not root, sticky folder) gets a clean
// refusal, never a write through it.
TEST_F(ScratchFileTest, UnprivilegedCallerFailsCleanlyOnAnotherUsersPlant)
{
    ASSERT_EQ(chmod(victim_.c_str(), 0666), 0); // even a victim the caller could write
    const std::string name = name_, victim = victim_;
    ASSERT_EQ(AsUser(kOther, [&] { return symlink(victim.c_str(), name.c_str()); }), 0);
    EXPECT_EQ(AsUser(kCaller,
                     [&] {
                         const int fd = VLIBCScratchFileOpen(name.c_str(), 0, 0644);
                         return fd < 0 && errno == EPERM ? 0 : 1;
                     }),
              0);
    EXPECT_EQ(ReadFile(victim_), kSecret);
    struct stat st;
    ASSERT_EQ(lstat(name_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Another user re-plants a link or a FIFO at the name as fast as it can while
// the helper runs: every call either gives a fresh file of ours or fails, and
// the victim never changes.
TEST_F(ScratchFileTest, RacingReplanterNeverGetsAWriteThrough)
{
    for (const uid_t caller : {uid_t{0}, kCaller}) {
        SCOPED_TRACE(caller == 0 ? "root caller" : "unprivileged caller");
        const std::string name = name_, victim = victim_;
        const pid_t planter = fork();
        if (planter == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
                setresuid(kOther, kOther, kOther) != 0)
                _exit(100);
            for (unsigned i = 0;; ++i) {
                if (i % 2)
                    symlink(victim.c_str(), name.c_str());
                else
                    mkfifo(name.c_str(), 0666);
                unlink(name.c_str()); // own plants only: the sticky bit protects ours
            }
        }
        const int rc = AsUser(caller, [&] {
            int fresh = 0;
            for (int i = 0; i < 3000; ++i) {
                const int fd = VLIBCScratchFileOpen(name.c_str(), 0, 0644);
                if (fd < 0) {
                    if (errno != EEXIST && errno != EPERM)
                        return 2;
                    continue;
                }
                struct stat st;
                if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
                    st.st_size != 0)
                    return 3;
                if (write(fd, "x", 1) != 1)
                    return 4;
                close(fd);
                ++fresh;
                unlink(name.c_str());
            }
            // Root always wins the name sooner or later.
            return geteuid() == 0 && fresh == 0 ? 5 : 0;
        });
        kill(planter, SIGKILL);
        waitpid(planter, nullptr, 0);
        EXPECT_EQ(rc, 0);
        ExpectVictimUntouched();
        unlink(name_.c_str());
    }
}

TEST(ExecOutTest, ChildWritesToTheGivenDescriptorInOrder)
{
    tarq::test::ScratchDir dir("execout");
    const std::string path = dir.path() + "/out";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Descriptors from 3 up are closed on request: the child must still get
    // the output, and nothing else of ours.
    constexpr int kClosing = VLIBC_FORK_DEFAULT | VLIBC_FORK_CLOSE_FDS;
    EXPECT_EQ(VLIBCExecOut("/bin/echo", VLIBC_FORK_DEFAULT, fd, "-n", "one ", nullptr), 0);
    EXPECT_EQ(VLIBCExecOut("/bin/ls", kClosing, fd, "/proc/self/fd", nullptr), 0);
    // The fork path (a nice value the spawn path cannot reset) behaves alike.
    const pid_t pid = fork();
    if (pid == 0) {
        if (nice(3) < 0)
            _exit(9);
        _exit(VLIBCExecOut("/bin/echo", kClosing, fd, "forked", nullptr));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(VLIBCExecOut("/bin/sh", 0, fd, "-c", "exit 3", nullptr), 3);
    // ls had stdin, stdout, stderr and its own listing of the folder, nothing of ours.
    EXPECT_EQ(ReadFile(path), "one 0\n1\n2\n3\nforked\n");
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0); // still open in the caller
    close(fd);
    EXPECT_EQ(VLIBCExecOut("/bin/true", 0, fd, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), static_cast<uint32_t>(VLIBC_ERR_BAD_PARAM));
}

} // namespace
