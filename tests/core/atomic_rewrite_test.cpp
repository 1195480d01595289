// The atomic rewrite under failure: every writer that changes a file in
// place must leave the target byte-for-byte as it was, leave no temporary
// file, and record the code of the step that failed -- whether the failure
// is injected through the system-call seam, comes from a really full file
// system, or is a SIGKILL at a random moment.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fault_seam.h"
#include "file_test_util.h"
#include "log_capture.h"
#include "vlibc/atomic_rewrite.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/szlist.h"
#include "vlibc/sys_seam.h"

using filetest::OtherEntries;
using filetest::ReadFile;
using filetest::WriteFile;

namespace {

using tarq::test::InstallFaultSeam;
using tarq::test::Op;

// A file every writer below changes: a section, a key, and enough lines
// that a rewrite takes several writes and reads.
std::string BigContent()
{
    std::string s = "# config\n[sec]\nk=old\n[other]\n";
    for (int i = 0; i < 8000; ++i)
        s += "line" + std::to_string(i) + "=old value\n";
    return s;
}

struct Writer {
    const char *name;
    int (*run)(const char *path, const SzHash *hash);
    int okResult;
};

const Writer kWriters[] = {
    {"SetKeyValue", [](const char *p, const SzHash *) { return VLIBCFileSetKeyValue(p, "k", "new", nullptr); }, 1},
    {"ReplaceSubStr", [](const char *p, const SzHash *) { return VLIBCFileReplaceSubStr(p, "old", "new"); }, 8001},
    {"SetSection", [](const char *p, const SzHash *h) { return VLIBCFileSetSection(p, "sec", nullptr, h, nullptr); },
     1},
    {"SetPair", [](const char *p, const SzHash *h) { return VLIBCFileSetPair(p, h, nullptr); }, 0},
};

class AtomicFaults : public filetest::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        hash_ = VLIBCSzHashCreate(512);
        ASSERT_NE(hash_, nullptr);
        for (int i = 0; i < 3000; ++i)
            ASSERT_GE(VLIBCSzHashSetValue(&hash_, ("key" + std::to_string(i)).c_str(), "some value"), 0);
        content_ = BigContent();
    }
    void TearDown() override
    {
        VLIBCSzHashFree(hash_);
        TempDirTest::TearDown();
    }
    SzHash *hash_ = nullptr;
    std::string content_;
};

struct FaultCase {
    const char *name;
    Op op;
    int nth;
    int err;
    // Expected code per writer, in kWriters order; 0 = this writer does not
    // reach that call, so the fault cannot fire and it must succeed.
    uint32_t code[4];
};

TEST_F(AtomicFaults, FailedStepLeavesTargetAndNoTemporary)
{
    const FaultCase cases[] = {
        {"stat EACCES", Op::Stat, 1, EACCES, {0x2700, 0x2700, 0x2700, 0x2700}},
        {"fstat EIO", Op::Fstat, 1, EIO, {0x2700, 0, 0x2700, 0}},
        {"mkstemp EMFILE", Op::Mkstemp, 1, EMFILE, {0x0900, 0x0900, 0x0900, 0x0900}},
        {"first write ENOSPC", Op::Write, 1, ENOSPC, {0x0B00, 0x0B00, 0x0B00, 0x0B00}},
        // SetPair hands its whole text over at once: one write only.
        {"second write EIO", Op::Write, 2, EIO, {0x0B00, 0x0B00, 0x0B00, 0}},
        {"write EDQUOT", Op::Write, 1, EDQUOT, {0x0B00, 0x0B00, 0x2400, 0x0B00}},
        {"second read EIO", Op::Read, 2, EIO, {0x0B00, 0x0A00, 0x0A00, 0}},
        {"fsync EIO", Op::Fsync, 1, EIO, {0x0B00, 0x0B00, 0x0B00, 0x0B00}},
        {"fsync EDQUOT", Op::Fsync, 1, EDQUOT, {0x0B00, 0x0B00, 0x2400, 0x0B00}},
        {"fchown EPERM", Op::Fchown, 1, EPERM, {0x0B00, 0x0B00, 0x0B00, 0x0B00}},
        {"fchmod EPERM", Op::Fchmod, 1, EPERM, {0x0B00, 0x0B00, 0x0B00, 0x0B00}},
        {"close EIO", Op::Close, 1, EIO, {0x0B00, 0x0B00, 0x0B00, 0x0B00}},
        {"rename EXDEV", Op::Rename, 1, EXDEV, {0x2800, 0x2800, 0x2800, 0x2800}},
        {"lstat EIO", Op::Lstat, 1, EIO, {0x2700, 0x2700, 0x2700, 0x2700}},
        // The sweep for stale temporaries and the temporary's own lock are
        // best effort: the rewrite goes on without them.
        {"opendir EMFILE", Op::Opendir, 1, EMFILE, {0, 0, 0, 0}},
        {"flock ENOLCK", Op::Flock, 1, ENOLCK, {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        for (int w = 0; w < 4; ++w) {
            const Writer &writer = kWriters[w];
            SCOPED_TRACE(std::string(c.name) + " / " + writer.name);
            WriteFile(Path("t"), content_);
            ASSERT_EQ(chmod(Path("t").c_str(), 0640), 0);
            InstallFaultSeam(c.op, c.nth, c.err);
            VLIBCErrSet(0, nullptr, 0);
            int rc = writer.run(Path("t").c_str(), hash_);
            VLIBCSysSeamReset();
            if (c.code[w] == 0) {
                EXPECT_EQ(rc, writer.okResult);
                EXPECT_NE(ReadFile(Path("t")), content_);
            } else {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(VLIBCErrGet(), c.code[w]);
                EXPECT_TRUE(ReadFile(Path("t")) == content_) << "target changed";
            }
            EXPECT_EQ(OtherEntries(dir_, {"t"}), std::vector<std::string>{});
        }
    }
}

TEST_F(AtomicFaults, WritersSucceedWithTheSameSeamWhenNothingFails)
{
    for (const Writer &writer : kWriters) {
        SCOPED_TRACE(writer.name);
        WriteFile(Path("t"), content_);
        InstallFaultSeam(Op::None, 1, 0);
        EXPECT_EQ(writer.run(Path("t").c_str(), hash_), writer.okResult);
        VLIBCSysSeamReset();
        EXPECT_NE(ReadFile(Path("t")), content_);
        EXPECT_EQ(OtherEntries(dir_, {"t"}), std::vector<std::string>{});
    }
}

// The helper's own contract: errno of the failing step survives cleanup,
// a discarding fill leaves the target alone, a write error sticks even when
// the fill ignores it, and a failing folder sync after the rename is only
// logged because the new content is already in place.
TEST_F(AtomicFaults, HelperContract)
{
    WriteFile(Path("t"), "old\n");
    auto writeNew = [](VLIBCAtomicFile *out, void *) { return VLIBCAtomicFileWriteStr(out, "new\n") == 0 ? 0 : -1; };

    InstallFaultSeam(Op::Rename, 1, EXDEV);
    EXPECT_EQ(VLIBCAtomicRewrite(Path("t").c_str(), writeNew, nullptr, 0, 0644), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(VLIBCErrGet(), 0x2800u);

    InstallFaultSeam(Op::Write, 1, EIO);
    auto ignoresErrors = [](VLIBCAtomicFile *out, void *) {
        std::string big(200000, 'x');
        // A fill that drops its write results: the first failure must stick
        // and fail the rewrite all the same.
        (void)VLIBCAtomicFileWrite(out, big.data(), big.size());
        (void)VLIBCAtomicFileWriteStr(out, "more");
        return 0;
    };
    EXPECT_EQ(VLIBCAtomicRewrite(Path("t").c_str(), ignoresErrors, nullptr, 0, 0644), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(VLIBCErrGet(), 0x0B00u);
    VLIBCSysSeamReset();

    auto discard = [](VLIBCAtomicFile *out, void *) {
        (void)VLIBCAtomicFileWriteStr(out, "junk"); // discarded below either way
        return 1;
    };
    EXPECT_EQ(VLIBCAtomicRewrite(Path("t").c_str(), discard, nullptr, 0, 0644), 0);
    EXPECT_EQ(ReadFile(Path("t")), "old\n");
    EXPECT_EQ(OtherEntries(dir_, {"t"}), std::vector<std::string>{});

    {
        tarq::test::LogCapture log;
        InstallFaultSeam(Op::Fsync, 2, EIO); // 1: the temporary file, 2: the folder
        EXPECT_EQ(VLIBCAtomicRewrite(Path("t").c_str(), writeNew, nullptr, 0, 0644), 1);
        VLIBCSysSeamReset();
        EXPECT_EQ(ReadFile(Path("t")), "new\n");
        EXPECT_TRUE(log.Contains("fsync(" + dir_ + ") failed, errno=Input/output error")) << log.Dump();
    }

    // A new target gets exactly the requested mode, umask or not.
    mode_t old = umask(077);
    EXPECT_EQ(VLIBCAtomicRewriteWith(Path("n").c_str(), 0, 0644,
                                     [](VLIBCAtomicFile *out) { return VLIBCAtomicFileWriteStr(out, "{}\n"); }),
              1);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(Path("n").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFile(Path("n")), "{}\n");
    EXPECT_EQ(VLIBCAtomicRewrite(Path("m").c_str(), writeNew, nullptr, VLIBC_AR_MUST_EXIST, 0644), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x2700u);
}

// Creating a missing file writes in place; a failure must not leave a
// half-written new file behind either.
TEST_F(AtomicFaults, FailedCreationLeavesNoFile)
{
    InstallFaultSeam(Op::Write, 1, ENOSPC);
    EXPECT_EQ(VLIBCFileSetKeyValue(Path("new").c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0B00u);
    InstallFaultSeam(Op::Fsync, 1, EIO);
    EXPECT_EQ(VLIBCFileSetPair(Path("new").c_str(), hash_, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0B00u);
    VLIBCSysSeamReset();
    EXPECT_EQ(OtherEntries(dir_, {}), std::vector<std::string>{});
}

// Appending a section writes in place; a failed append is cut off again.
TEST_F(AtomicFaults, FailedAppendIsCutOff)
{
    WriteFile(Path("t"), content_);
    InstallFaultSeam(Op::Fsync, 1, EIO);
    EXPECT_EQ(VLIBCFileAddSection(Path("t").c_str(), "added", hash_, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0B00u);
    VLIBCSysSeamReset();
    EXPECT_TRUE(ReadFile(Path("t")) == content_);
}

// ---- SIGKILL at random moments ---------------------------------------------

// Version n of the file: fixed body lines around one key whose value encodes
// n, long enough that a rewrite needs several writes.
std::string ExpectedValue(long n) { return std::string(70000, static_cast<char>('0' + n % 10)) + std::to_string(n); }

// Returns n when the file is exactly some whole version n, else -1.
long ParseVersion(const std::string &text, const std::string &body)
{
    const std::string head = "#crash test\ncounter=";
    if (text.compare(0, head.size(), head) != 0)
        return -1;
    size_t eol = text.find('\n', head.size());
    if (eol == std::string::npos || text.compare(eol + 1, std::string::npos, body) != 0)
        return -1;
    std::string value = text.substr(head.size(), eol - head.size());
    if (value.size() <= 70000)
        return -1;
    long n = std::strtol(value.c_str() + 70000, nullptr, 10);
    return value == ExpectedValue(n) ? n : -1;
}

TEST_F(AtomicFaults, SigkillNeverLeavesAMixture)
{
    std::string body;
    for (int i = 0; i < 2000; ++i)
        body += "filler" + std::to_string(i) + "=\"value " + std::to_string(i) + "\"\n";
    // A SIGKILL leaves the page cache intact, so this tests the order of the
    // steps, not durability: run it on /dev/shm when there is one, where
    // fsync costs nothing and the writer completes many versions between
    // kills; fall back to the test folder otherwise.
    std::string crashDir = dir_;
    char shmTmpl[] = "/dev/shm/filetest.XXXXXX";
    if (mkdtemp(shmTmpl))
        crashDir = shmTmpl;
    struct ShmCleanup {
        std::string d;
        std::string keep;
        ~ShmCleanup()
        {
            if (d != keep)
                std::filesystem::remove_all(d);
        }
    } cleanup{crashDir, dir_};
    const std::string path = crashDir + "/crash.conf";
    WriteFile(path, "#crash test\ncounter=" + ExpectedValue(0) + "\n" + body);

    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delayUs(0, 4000);
    // A kill that lands in fsync waits for it to finish, so bound the time
    // as well as the count; a slow disk still gets a hundred kills.
    constexpr int kKills = 300;
    constexpr int kMinKills = 100;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    int kills = 0;
    long next = 1;
    long lastSeen = 0;
    int killsWithLeftover = 0;
    for (int k = 0; k < kKills && (k < kMinKills || std::chrono::steady_clock::now() < deadline); ++k) {
        ++kills;
        size_t leftoversBefore = OtherEntries(crashDir, {"crash.conf"}).size();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (long n = next;; ++n)
                if (VLIBCFileSetKeyValue(path.c_str(), "counter", ExpectedValue(n).c_str(), nullptr) != 1)
                    _exit(3);
        }
        usleep(static_cast<useconds_t>(delayUs(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own, status " << status;

        long seen = ParseVersion(ReadFile(path), body);
        ASSERT_GE(seen, lastSeen) << "kill " << k << ": the file is not one whole version";
        lastSeen = seen;
        next = seen + 1;
        if (OtherEntries(crashDir, {"crash.conf"}).size() > leftoversBefore)
            ++killsWithLeftover;
    }
    // Leftover temporary files do not trip later calls, and once they are
    // old enough to be surely abandoned the next rewrite removes them all.
    std::vector<std::string> leftovers = OtherEntries(crashDir, {"crash.conf"});
    for (const auto &name : leftovers) {
        EXPECT_EQ(name.rfind("crash.conf.", 0), 0u) << name;
        const struct timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (crashDir + "/" + name).c_str(), old, 0), 0);
    }
    ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "counter", ExpectedValue(next).c_str(), nullptr), 1);
    EXPECT_EQ(ParseVersion(ReadFile(path), body), next);
    EXPECT_EQ(OtherEntries(crashDir, {"crash.conf"}), std::vector<std::string>{});
    // Evidence that kills landed inside rewrites, not only between them.
    EXPECT_GT(killsWithLeftover, 0);
    std::printf("%d kills, last version %ld, %d kills left a temporary file\n", kills, lastSeen, killsWithLeftover);
}

// ---- a really full file system ------------------------------------------------

// In a child with its own mount namespace, a 64 KiB tmpfs fills up during
// the rewrite. The child reports what went wrong as text.
TEST_F(AtomicFaults, RealEnospcOnTinyTmpfs)
{
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        std::string problems;
        auto check = [&](bool ok, const std::string &what) {
            if (!ok)
                problems += what + "\n";
        };
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") != 0) {
            problems = std::string("SKIP ") + strerror(errno);
        } else {
            const std::string p = dir_ + "/small.conf";
            const std::string original = "a=1\nk=old\n" + std::string(20000, '#') + "\n";
            WriteFile(p, original);
            const std::string big(60000, 'v');
            int rc = VLIBCFileSetKeyValue(p.c_str(), "k", big.c_str(), nullptr);
            check(rc == -1, "SetKeyValue rc " + std::to_string(rc));
            check(VLIBCErrGet() == 0x0B00, "SetKeyValue code " + std::to_string(VLIBCErrGet()));
            check(ReadFile(p) == original, "SetKeyValue changed the target");
            check(OtherEntries(dir_, {"small.conf"}).empty(), "SetKeyValue left a temporary file");

            SzHash *h = VLIBCSzHashCreate(512);
            for (int i = 0; i < 2000; ++i)
                check(VLIBCSzHashSetValue(&h, ("key" + std::to_string(i)).c_str(), "0123456789012345678901234567890") >=
                          0,
                      "hash set");
            WriteFile(p, "[s]\nx=1\n");
            rc = VLIBCFileSetSection(p.c_str(), "s", nullptr, h, nullptr);
            check(rc == -1, "SetSection rc " + std::to_string(rc));
            check(VLIBCErrGet() == 0x0B00, "SetSection code " + std::to_string(VLIBCErrGet()));
            check(ReadFile(p) == "[s]\nx=1\n", "SetSection changed the target");
            check(OtherEntries(dir_, {"small.conf"}).empty(), "SetSection left a temporary file");

            rc = VLIBCFileAddSection(p.c_str(), "t", h, nullptr);
            check(rc == -1, "AddSection rc " + std::to_string(rc));
            check(ReadFile(p) == "[s]\nx=1\n", "AddSection left half a section");
            VLIBCSzHashFree(h);
            // With room again, the same call works.
            check(VLIBCFileSetKeyValue(p.c_str(), "k", "small", nullptr) == 1, "small set failed");
        }
        ssize_t unused = write(pipefd[1], problems.data(), problems.size());
        (void)unused;
        _exit(0);
    }
    close(pipefd[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        report.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child crashed, status " << status;
    if (report.rfind("SKIP", 0) == 0)
        GTEST_SKIP() << "no private tmpfs: " << report;
    EXPECT_EQ(report, "");
}

// ---- symbolic links and leftovers of killed writers ------------------------

class AtomicLinks : public filetest::TempDirTest {
protected:
    static int Fill(VLIBCAtomicFile *out) { return VLIBCAtomicFileWriteStr(out, "new=\"1\"\n"); }
    int Rewrite(const std::string &path, int flags = 0)
    {
        return VLIBCAtomicRewriteWith(path.c_str(), flags, 0640, [](VLIBCAtomicFile *out) { return Fill(out); });
    }
};

// The link stays a link and its target gets the new content, with the
// target's own mode; no temporary file is left in either folder.
TEST_F(AtomicLinks, WritesThroughLinksToTheirTarget)
{
    ASSERT_EQ(mkdir(Path("real").c_str(), 0755), 0);
    const struct {
        const char *what;
        std::vector<std::pair<std::string, std::string>> links; // name -> link text, made in order
        std::string written;                                    // the file that must hold the new content
        bool existed;
    } cases[] = {
        {"link in the same folder", {{"a.conf", "a.real"}}, "a.real", true},
        {"chain of relative links", {{"b.conf", "b.mid"}, {"b.mid", "real/b.real"}}, "real/b.real", true},
        {"absolute link to another folder", {{"c.conf", Path("real/c.real")}}, "real/c.real", true},
        {"dangling link: the target is created", {{"d.conf", "real/d.real"}}, "real/d.real", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.existed) {
            WriteFile(Path(c.written), "old=\"0\"\n");
            ASSERT_EQ(chmod(Path(c.written).c_str(), 0604), 0);
        }
        for (const auto &[name, text] : c.links)
            ASSERT_EQ(symlink(text.c_str(), Path(name).c_str()), 0);
        const std::string link = Path(c.links.front().first);
        ASSERT_EQ(Rewrite(link), 1);
        struct stat st;
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(ReadFile(Path(c.written)), "new=\"1\"\n");
        ASSERT_EQ(stat(Path(c.written).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.existed ? 0604u : 0640u);
    }
    for (const auto &folder : {dir_, Path("real")}) {
        for (const auto &e : std::filesystem::directory_iterator(folder)) {
            EXPECT_EQ(e.path().filename().string().find(".real."), std::string::npos) << e.path();
        }
    }
    // A loop of links is refused and changes nothing.
    ASSERT_EQ(symlink("loop2", Path("loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", Path("loop2").c_str()), 0);
    EXPECT_EQ(Rewrite(Path("loop1")), -1);
    EXPECT_EQ(errno, ELOOP);
}

// In a sticky folder everyone writes (like "/tmp"), another user's link is
// refused, as the kernel refuses to follow it; a link of ours is followed.
TEST_F(AtomicLinks, RefusesAnotherUsersLinkInAStickyFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a link of another user";
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
    WriteFile(Path("victim"), "secret=\"1\"\n");
    ASSERT_EQ(symlink(Path("victim").c_str(), Path("theirs.conf").c_str()), 0);
    ASSERT_EQ(lchown(Path("theirs.conf").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(Path("victim").c_str(), Path("ours.conf").c_str()), 0);

    EXPECT_EQ(Rewrite(Path("theirs.conf")), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(VLIBCErrGet(), static_cast<uint32_t>(VLIBC_ERR_STAT));
    EXPECT_EQ(ReadFile(Path("victim")), "secret=\"1\"\n");
    struct stat st;
    ASSERT_EQ(lstat(Path("theirs.conf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    EXPECT_EQ(Rewrite(Path("ours.conf")), 1);
    EXPECT_EQ(ReadFile(Path("victim")), "new=\"1\"\n");
}

// Only abandoned temporary files of ours go: unlocked, unchanged for a while,
// named exactly as mkstemp names them, regular, ours.
TEST_F(AtomicLinks, NextRewriteRemovesOnlyAbandonedTemporaries)
{
    const std::string target = Path("t.conf");
    WriteFile(target, "old=\"0\"\n");
    const auto age = [&](const std::string &name) {
        const struct timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        return utimensat(AT_FDCWD, Path(name).c_str(), old, AT_SYMLINK_NOFOLLOW);
    };
    struct Entry {
        const char *name;
        bool removed;
    };
    const Entry entries[] = {
        {"t.conf.AbC123", true},                             // left by a killed writer
        {"t.conf.zz9ZZ9", true},                             // another one
        {"t.conf.Live01", false},                            // a writer still at work holds it locked
        {"t.conf.Young1", false},                            // just created: its writer may not have locked it yet
        {"t.conf.ABCDEFG", false},                           // not a name mkstemp gives
        {"t.conf.bak", false},     {"t.conf.Fifo01", false}, // not a regular file (and opening it must not block)
        {"t.conf.Link01", false},                            // a link: never followed nor removed
        {"u.conf.AbC123", false},                            // another target's
    };
    for (const auto &e : entries) {
        const std::string name = e.name;
        if (name == "t.conf.Fifo01") {
            ASSERT_EQ(mkfifo(Path(name).c_str(), 0600), 0);
        } else if (name == "t.conf.Link01") {
            ASSERT_EQ(symlink(Path("t.conf.AbC123").c_str(), Path(name).c_str()), 0);
        } else {
            WriteFile(Path(name), "partial");
        }
        if (name != "t.conf.Young1") {
            ASSERT_EQ(age(name), 0) << name;
        }
    }
    // The live writer: another process holding the lock.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        const int fd = open(Path("t.conf.Live01").c_str(), O_RDWR);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            _exit(1);
        if (write(ready[1], "x", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    alarm(20);
    EXPECT_EQ(Rewrite(target), 1);
    alarm(0);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    close(ready[0]);
    close(ready[1]);

    EXPECT_EQ(ReadFile(target), "new=\"1\"\n");
    for (const auto &e : entries) {
        struct stat st;
        EXPECT_EQ(lstat(Path(e.name).c_str(), &st) != 0, e.removed) << e.name;
    }
}

// Link resolution fails as a whole when a link cannot be read: nothing is
// written, neither through the link nor in its place.
TEST_F(AtomicLinks, UnreadableLinkChangesNothing)
{
    WriteFile(Path("a.real"), "old=\"0\"\n");
    ASSERT_EQ(symlink("a.real", Path("a.conf").c_str()), 0);
    InstallFaultSeam(Op::Readlink, 1, EIO);
    EXPECT_EQ(Rewrite(Path("a.conf")), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(VLIBCErrGet(), static_cast<uint32_t>(VLIBC_ERR_STAT));
    VLIBCSysSeamReset();
    EXPECT_EQ(ReadFile(Path("a.real")), "old=\"0\"\n");
    struct stat st;
    ASSERT_EQ(lstat(Path("a.conf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(OtherEntries(dir_, {"a.real", "a.conf"}), std::vector<std::string>{});
}

// The sweep removes an abandoned temporary only when it could list the
// folder and take the file's lock; when either fails, the file stays and the
// rewrite itself still succeeds.
TEST_F(AtomicLinks, SweepKeepsAbandonedTemporaryWhenItCannotCheckIt)
{
    const struct {
        const char *what;
        Op op;
        int err;
        bool removed;
    } cases[] = {
        {"nothing fails", Op::None, 0, true},
        {"folder cannot be listed", Op::Opendir, EMFILE, false},
        {"lock cannot be taken", Op::Flock, EWOULDBLOCK, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(Path("t.conf"), "old=\"0\"\n");
        WriteFile(Path("t.conf.AbC123"), "partial");
        const struct timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, Path("t.conf.AbC123").c_str(), old, 0), 0);
        InstallFaultSeam(c.op, 1, c.err); // flock 1: the sweep's, before the rewrite's own
        EXPECT_EQ(Rewrite(Path("t.conf")), 1);
        VLIBCSysSeamReset();
        EXPECT_EQ(ReadFile(Path("t.conf")), "new=\"1\"\n");
        struct stat st;
        EXPECT_EQ(lstat(Path("t.conf.AbC123").c_str(), &st) != 0, c.removed);
        unlink(Path("t.conf.AbC123").c_str());
    }
}

} // namespace
