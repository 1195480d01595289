// The rule for paths root keeps in "/tmp": what passes and what counts as
// absent, and the mount-point maker replacing what others planted. Objects of
// "another user" are made by root and handed to uid 1000 (the rule looks at
// owners and modes, not at who made them).
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log_capture.h"
#include "scratch.h"
#include "vlibc/trusted_path.h"

namespace {

// Fixture that gives each test a scratch folder with mode 01777, like "/tmp". Each test needs
// root, because objects of "another user" are made by root and then chowned to uid 1000.
class TrustedPath : public ::testing::Test {
public:
    void SetUp() override
    {
        // The test is skipped rather than failed, since chown to uid 1000 here and in the cases
        // needs root.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to give objects to another user";
        ASSERT_FALSE(dir_.path().empty());
        // With 01777 on the folder, others may create entries in it but may not rename or remove
        // root's entries. FoldersOnTheWayMustBeRootsAndSafe shows the rule accepts such a folder
        // on the way.
        ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0); // like "/tmp"
    }
    std::string Path(const std::string &name) const { return dir_.path() + "/" + name; }
    // Sets mode and owner explicitly after writing, so neither the umask nor the creating user
    // decides them. The owner value is also used as the group id.
    void File(const std::string &name, mode_t mode = 0644, uid_t owner = 0)
    {
        // The temporary stream is closed at the end of this statement, so the file exists before
        // chmod and chown run.
        std::ofstream(Path(name)) << "x=1\n";
        ASSERT_EQ(chmod(Path(name).c_str(), mode), 0);
        ASSERT_EQ(chown(Path(name).c_str(), owner, owner), 0);
    }
    tarq::test::ScratchDir dir_{"trusted"};
};

TEST_F(TrustedPath, FilesPassOnlyWhenRootMadeThem)
{
    // Each case builds "m" its own way and expects a VLIBCTrustedPresent result. A refusal returns
    // 0, just like "nothing", and differs only by the logged reason; why set to nullptr means no
    // "is not used" line is expected.
    const struct Case {
        const char *what;
        std::function<void(TrustedPath &)> make; // makes "m"
        int present;
        const char *why; // in the log line, nullptr: no line
    } cases[] = {
        {"root's file", [](TrustedPath &t) { t.File("m"); }, 1, nullptr},
        {"nothing", [](TrustedPath &) {}, 0, nullptr},
        {"another user's file", [](TrustedPath &t) { t.File("m", 0644, 1000); }, 0, "belongs to uid 1000"},
        {"group may write", [](TrustedPath &t) { t.File("m", 0664); }, 0, "group or others may write it"},
        {"others may write", [](TrustedPath &t) { t.File("m", 0646); }, 0, "group or others may write it"},
        {"link to root's file",
         [](TrustedPath &t) {
             t.File("real");
             ASSERT_EQ(symlink(t.Path("real").c_str(), t.Path("m").c_str()), 0);
         },
         0, "it is a symbolic link"},
        {"second name of root's file",
         [](TrustedPath &t) {
             t.File("real");
             ASSERT_EQ(link(t.Path("real").c_str(), t.Path("m").c_str()), 0);
         },
         0, "it has 2 names"},
        {"FIFO", [](TrustedPath &t) { ASSERT_EQ(mkfifo(t.Path("m").c_str(), 0644), 0); }, 0,
         "it is not a regular file"},
        {"folder", [](TrustedPath &t) { ASSERT_EQ(mkdir(t.Path("m").c_str(), 0755), 0); }, 0,
         "it is not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both names are cleared so each case starts empty. A leftover "m" would make symlink,
        // link, mkfifo or mkdir fail with EEXIST.
        std::filesystem::remove_all(Path("m"));
        std::filesystem::remove_all(Path("real"));
        c.make(*this);
        // Capture begins after make, so only lines logged by the call under test are checked.
        tarq::test::LogCapture log;
        EXPECT_EQ(VLIBCTrustedPresent(Path("m").c_str()), c.present);
        if (c.why) {
            EXPECT_TRUE(log.Contains(Path("m") + " is not used: ")) << log.Dump();
            EXPECT_TRUE(log.Contains(c.why)) << log.Dump();
        } else {
            EXPECT_FALSE(log.Contains("is not used")) << log.Dump();
        }
    }
}

TEST_F(TrustedPath, FoldersOnTheWayMustBeRootsAndSafe)
{
    ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
    File("d/m");
    EXPECT_EQ(VLIBCTrustedPresent(Path("d/m").c_str()), 1);
    const int fd = VLIBCTrustedOpen(Path("d").c_str(), VLIBC_TRUSTED_DIR);
    EXPECT_GE(fd, 0);
    close(fd);

    // Without the sticky bit anyone may rename or unlink "m" inside d, so the same file is now
    // refused.
    ASSERT_EQ(chmod(Path("d").c_str(), 0777), 0); // others may rename "m" away
    EXPECT_EQ(VLIBCTrustedPresent(Path("d/m").c_str()), 0);
    ASSERT_EQ(chmod(Path("d").c_str(), 01777), 0); // sticky: they may not
    EXPECT_EQ(VLIBCTrustedPresent(Path("d/m").c_str()), 1);
    // A folder owned by uid 1000 is refused even at 0755, since its owner may still change its
    // entries.
    ASSERT_EQ(chown(Path("d").c_str(), 1000, 1000), 0);
    ASSERT_EQ(chmod(Path("d").c_str(), 0755), 0);
    EXPECT_EQ(VLIBCTrustedPresent(Path("d/m").c_str()), 0);

    // The link "l" points at d. Giving d back to root leaves the link as the only reason l/m is
    // refused.
    ASSERT_EQ(symlink(Path("d").c_str(), Path("l").c_str()), 0);
    ASSERT_EQ(chown(Path("d").c_str(), 0, 0), 0);
    EXPECT_EQ(VLIBCTrustedPresent(Path("l/m").c_str()), 0); // a link on the way
    // A missing folder on the way gives -1 with errno ENOENT, not a refusal.
    EXPECT_EQ(VLIBCTrustedOpen(Path("missing/m").c_str(), VLIBC_TRUSTED_FILE), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(TrustedPath, MountPointIsKeptOrMadeAnew)
{
    const struct Case {
        const char *what;
        std::function<void(TrustedPath &)> make; // makes "mp"
        // ok expects a descriptor from VLIBCTrustedDirMake; replaced expects the "removed ..." log
        // line. For example, the "file" case expects both: the file is removed and a folder is
        // made in its place.
        bool ok, replaced;
    } cases[] = {
        {"root's folder", [](TrustedPath &t) { ASSERT_EQ(mkdir(t.Path("mp").c_str(), 0700), 0); }, true, false},
        {"nothing", [](TrustedPath &) {}, true, false},
        {"link to a folder",
         [](TrustedPath &t) {
             ASSERT_EQ(mkdir(t.Path("elsewhere").c_str(), 0755), 0);
             ASSERT_EQ(symlink(t.Path("elsewhere").c_str(), t.Path("mp").c_str()), 0);
         },
         true, true},
        {"file", [](TrustedPath &t) { t.File("mp"); }, true, true},
        {"empty folder of another user",
         [](TrustedPath &t) {
             ASSERT_EQ(mkdir(t.Path("mp").c_str(), 0755), 0);
             ASSERT_EQ(chown(t.Path("mp").c_str(), 1000, 1000), 0);
         },
         true, true},
        {"folder of another user with content",
         [](TrustedPath &t) {
             ASSERT_EQ(mkdir(t.Path("mp").c_str(), 0755), 0);
             t.File("mp/theirs", 0644, 1000);
             ASSERT_EQ(chown(t.Path("mp").c_str(), 1000, 1000), 0);
         },
         false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Path("mp"));
        std::filesystem::remove_all(Path("elsewhere"));
        c.make(*this);
        tarq::test::LogCapture log;
        const int fd = VLIBCTrustedDirMake(Path("mp").c_str(), 0755);
        EXPECT_EQ(fd >= 0, c.ok) << log.Dump();
        struct stat st;
        // Something must be at "mp" in every case: either the kept or new folder, or the untouched
        // folder of uid 1000.
        ASSERT_EQ(lstat(Path("mp").c_str(), &st), 0);
        if (c.ok) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            // Neither group nor others may write the resulting folder, whatever stood there
            // before.
            EXPECT_EQ(st.st_mode & 022, 0u);
            struct stat byFd;
            ASSERT_EQ(fstat(fd, &byFd), 0);
            // Matching inodes show the descriptor refers to the folder now at "mp". In the link
            // case that is the new folder, not the link's target.
            EXPECT_EQ(byFd.st_ino, st.st_ino);
            close(fd);
        } else {
            // A non-empty folder of another user is neither emptied nor replaced, and the failure
            // is logged.
            EXPECT_EQ(st.st_uid, 1000u); // left as it was
            EXPECT_TRUE(log.Contains("cannot remove " + Path("mp"))) << log.Dump();
        }
        EXPECT_EQ(log.Contains("removed " + Path("mp") + ", which was not a folder of root's"), c.replaced)
            << log.Dump();
        EXPECT_FALSE(std::filesystem::exists(Path("elsewhere/theirs")));
    }
}

} // namespace
