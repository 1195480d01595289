// The store in folders that other users may write: what another local user
// can do there (make "@eaDir" first, plant an EA folder for a file that does
// not exist yet, swap a file's EA folder for a copy of their own) never gives
// the file's owner the attacker's streams. The attacker is a real process
// with its own user id; the victim's opens run as root, as the server's do.
#include "as_user.h"
#include "eas_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

using namespace eastest;

namespace {

constexpr uid_t kVictim = 2345;
constexpr uid_t kAttacker = 2346;

int AsUser(uid_t uid, const std::function<int()> &step) { return tarq::test::AsUser(uid, uid, step); }

// A stream container holding tag = content, as bytes any user can copy.
std::string Container(const std::string &scratch, const std::string &content)
{
    const std::string path = scratch + "/container";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    TARQEAS *h = TARQEASOpen(fd, TARQEAS_LOCK_WRITE);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(TARQEASWrite(h, "tag", content.data(), content.size(), 0, TARQEAS_WRITE_DATA), ssize_t(content.size()));
    EXPECT_EQ(TARQEASClose(h), 0);
    close(fd);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The victim's stream "tag" of file, read as the server would; "<none>"
// when the file has no such stream.
std::string ReadTag(const std::string &file)
{
    const int fd = TARQEAOpen(1, file.c_str(), TARQEA_NAME_STREAM, O_RDONLY, TARQEA_FLAVOUR_PLAIN);
    if (fd < 0)
        return errno == ENOENT ? "<none>" : std::string("<error ") + strerror(errno) + ">";
    std::string s;
    const bool found = ReadEntry(fd, "tag", s);
    close(fd);
    return found ? s : "<none>";
}

void WriteTag(const std::string &file, const std::string &content)
{
    const int fd = TARQEAOpen(1, file.c_str(), TARQEA_NAME_STREAM, O_RDWR | O_CREAT, TARQEA_FLAVOUR_PLAIN);
    ASSERT_GE(fd, 0) << strerror(errno);
    TARQEAS *h = TARQEASOpen(fd, TARQEAS_LOCK_WRITE);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(TARQEASWrite(h, "tag", content.data(), content.size(), 0, TARQEAS_WRITE_DATA), ssize_t(content.size()));
    ASSERT_EQ(TARQEASClose(h), 0);
    close(fd);
}

// What a local attacker does to get `name`'s streams read from a copy of
// their own: make "@eaDir" (open to all) when it is missing; move the real
// EA folder away, or failing that the whole "@eaDir"; put a folder with
// `evil` in its place. Each step only as far as the attacker's rights go.
int Attack(const std::string &folder, const std::string &name, const std::string &evil)
{
    const std::string ea = folder + "/@eaDir";
    if (mkdir(ea.c_str(), 0777) == 0)
        (void)chmod(ea.c_str(), 0777);
    if (rename((ea + "/" + name).c_str(), (ea + "/" + name + ".old").c_str()) != 0 && errno != ENOENT) {
        if (rename(ea.c_str(), (folder + "/moved").c_str()) == 0 && mkdir(ea.c_str(), 0777) == 0)
            (void)chmod(ea.c_str(), 0777);
    }
    if (mkdir((ea + "/" + name).c_str(), 0777) != 0)
        return 1;
    std::ofstream((ea + "/" + name + "/" TARQEA_NAME_STREAM), std::ios::binary) << evil;
    return 0;
}

class EaTrust : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to act as two users";
        // The attacker must reach the folder, as on a share.
        ASSERT_EQ(chmod(d_.path().c_str(), 0755), 0);
        folder_ = d_ / "share";
        ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
        evil_ = Container(d_.path(), "EVIL");
    }
    void VictimFile(const std::string &name)
    {
        const std::string p = folder_ + "/" + name;
        Touch(p);
        ASSERT_EQ(chown(p.c_str(), kVictim, kVictim), 0);
        ASSERT_EQ(chmod(p.c_str(), 0644), 0);
    }
    TempDir d_;
    std::string folder_;
    std::string evil_;
};

// "@eaDir" made first by another user, who then swaps the victim's EA
// folder for a copy of their own; and the same swap tried on a store the
// store made itself. The victim never reads the attacker's data; where the
// folder is sticky, nobody can move the store away and the victim's own
// data stays.
TEST_F(EaTrust, SwappedEaFolderIsNeverRead)
{
    struct Case {
        const char *what;
        mode_t folderMode;
        bool attackerFirst; // the attacker makes "@eaDir" before any stream exists
    } const cases[] = {
        {"attacker's @eaDir, folder 0777", 0777, true},
        {"attacker's @eaDir, folder 01777", 01777, true},
        {"store's @eaDir, folder 0777", 0777, false},
        {"store's @eaDir, folder 01777", 01777, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder_);
        ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
        ASSERT_EQ(chmod(folder_.c_str(), c.folderMode), 0);
        VictimFile("report.txt");
        if (c.attackerFirst) {
            ASSERT_EQ(AsUser(kAttacker, [&] { return mkdir((folder_ + "/@eaDir").c_str(), 0777); }), 0);
        }
        WriteTag(folder_ + "/report.txt", "GOOD");
        ASSERT_EQ(ReadTag(folder_ + "/report.txt"), "GOOD");

        // The attack itself may or may not get somewhere; the victim's
        // reading is what counts.
        (void)AsUser(kAttacker, [&] { return Attack(folder_, "report.txt", evil_); });
        const std::string got = ReadTag(folder_ + "/report.txt");
        EXPECT_NE(got, "EVIL");
        if (c.folderMode & S_ISVTX) {
            EXPECT_EQ(got, "GOOD");
        } else {
            EXPECT_TRUE(got == "GOOD" || got == "<none>") << got;
        }
        // What the store keeps now is root's, sticky and open to all.
        struct stat st;
        ASSERT_EQ(lstat((folder_ + "/@eaDir").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 01777u);
        // And the victim goes on writing their streams.
        WriteTag(folder_ + "/report.txt", "AGAIN");
        EXPECT_EQ(ReadTag(folder_ + "/report.txt"), "AGAIN");
    }
}

// An EA folder planted for a file that does not exist yet: the file made
// later shows none of it, and gets a store of its own.
TEST_F(EaTrust, PlantedFolderForAFutureFileIsSetAside)
{
    for (bool storeFirst : {false, true}) {
        SCOPED_TRACE(storeFirst ? "the store made @eaDir" : "no @eaDir yet");
        std::filesystem::remove_all(folder_);
        ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
        ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
        if (storeFirst) {
            VictimFile("other.txt");
            WriteTag(folder_ + "/other.txt", "other");
        }
        const int planted = AsUser(kAttacker, [&] { return Attack(folder_, "future.txt", evil_); });
        EXPECT_EQ(planted, 0) << "a folder open to all lets anyone make an EA folder";
        VictimFile("future.txt");
        EXPECT_EQ(ReadTag(folder_ + "/future.txt"), "<none>");
        WriteTag(folder_ + "/future.txt", "GOOD");
        EXPECT_EQ(ReadTag(folder_ + "/future.txt"), "GOOD");
        struct stat st;
        ASSERT_EQ(lstat((folder_ + "/@eaDir/future.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kVictim);
        if (storeFirst) {
            EXPECT_EQ(ReadTag(folder_ + "/other.txt"), "other");
        }
        // The planted data is kept aside inside the store, out of clients'
        // sight, for an administrator to look at.
        int aside = 0;
        for (const auto &e : std::filesystem::recursive_directory_iterator(folder_ + "/@eaDir"))
            aside += e.path().filename().string().rfind("@eaDir.aside.", 0) == 0;
        EXPECT_EQ(aside, 1);
    }
}

// A store judged trusted in one folder is not trusted in another: a user
// moves the "@eaDir" of their own folder (just used by this thread) into a
// folder open to all, where it is theirs and not the folder owner's. The
// victim's streams made there afterwards must not live in it, or its owner
// could swap them around.
TEST_F(EaTrust, EaDirMovedInFromAnotherFolderIsJudgedAgain)
{
    const std::string own = d_ / "own";
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(chown(own.c_str(), kAttacker, kAttacker), 0);
    Touch(own + "/x.txt");
    ASSERT_EQ(chown((own + "/x.txt").c_str(), kAttacker, kAttacker), 0);
    WriteTag(own + "/x.txt", "attacker's own");
    ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
    VictimFile("f1.txt");
    VictimFile("f2.txt");
    ASSERT_EQ(AsUser(kAttacker,
                     [&] { return rename((own + "/@eaDir").c_str(), (folder_ + "/@eaDir").c_str()) == 0 ? 0 : 1; }),
              0);
    WriteTag(folder_ + "/f1.txt", "GOOD");
    WriteTag(folder_ + "/f2.txt", "OTHER");
    // The owner of an "@eaDir" may rename anything in it, sticky or not.
    (void)AsUser(kAttacker, [&] {
        const std::string ea = folder_ + "/@eaDir/";
        return renameat2(AT_FDCWD, (ea + "f1.txt").c_str(), AT_FDCWD, (ea + "f2.txt").c_str(), RENAME_EXCHANGE);
    });
    EXPECT_EQ(ReadTag(folder_ + "/f1.txt"), "GOOD");
    EXPECT_EQ(ReadTag(folder_ + "/f2.txt"), "OTHER");
    struct stat st;
    ASSERT_EQ(lstat((folder_ + "/@eaDir").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

// Two users of a folder open to all, in either order, each keep streams on
// their own files; neither can make or reach EA data of the other's file
// by hand, and a user who is neither root nor the folder's owner never
// leaves an "@eaDir" that others would not trust.
TEST_F(EaTrust, UsersOfAFolderOpenToAll)
{
    ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
    for (const char *name : {"a.txt", "b.txt"}) {
        VictimFile(name);
    }
    ASSERT_EQ(chown((folder_ + "/b.txt").c_str(), kAttacker, kAttacker), 0);
    // A plain user making the first stream of the folder by hand cannot
    // make a trusted "@eaDir": refused, and nothing is left behind.
    EXPECT_EQ(AsUser(kAttacker,
                     [&] {
                         const int fd = TARQEAOpen(1, (folder_ + "/b.txt").c_str(), TARQEA_NAME_STREAM,
                                                   O_RDWR | O_CREAT, TARQEA_FLAVOUR_PLAIN);
                         return fd < 0 && errno == EACCES ? 0 : 1;
                     }),
              0);
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/@eaDir"));
    WriteTag(folder_ + "/a.txt", "A");
    // With the store's "@eaDir" there, the other user makes streams of
    // their own file without root, and cannot open the first user's.
    EXPECT_EQ(AsUser(kAttacker,
                     [&] {
                         const int fd = TARQEAOpen(1, (folder_ + "/b.txt").c_str(), TARQEA_NAME_STREAM,
                                                   O_RDWR | O_CREAT, TARQEA_FLAVOUR_PLAIN);
                         if (fd < 0)
                             return 1;
                         close(fd);
                         const int other = TARQEAOpen(1, (folder_ + "/a.txt").c_str(), TARQEA_NAME_STREAM, O_RDWR,
                                                      TARQEA_FLAVOUR_PLAIN);
                         return other < 0 ? 0 : 2;
                     }),
              0);
    struct stat st;
    ASSERT_EQ(lstat((folder_ + "/@eaDir/b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kAttacker);
    EXPECT_EQ(ReadTag(folder_ + "/a.txt"), "A");
}

} // namespace
