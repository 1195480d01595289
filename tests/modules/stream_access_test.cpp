// Streams of files in a folder that several users write, through the module
// as the server runs it for each user (its effective ids switched per
// request): each user keeps streams on their own files whoever came first,
// and a stream is never more open than its file, at every open.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "smbd/security.h"
#include "stream_fixture.h"

using stream_test::StreamShare;

namespace {

constexpr uid_t kUserA = 2347;
constexpr uid_t kUserB = 2348;

class StreamAccess : public StreamShare {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to serve two users";
        StreamShare::SetUp();
        ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
        ASSERT_EQ(chmod(share_.c_str(), 0777), 0);
        Connect();
    }
    void UserFile(const std::string &name, uid_t uid, mode_t mode)
    {
        MakeFile(name);
        ASSERT_EQ(chown(Path(name).c_str(), uid, uid), 0);
        ASSERT_EQ(chmod(Path(name).c_str(), mode), 0);
    }
    // Runs `step` in a child serving `uid` (as the server switches ids for
    // a client's request); its exit status.
    int As(uid_t uid, const std::function<int()> &step)
    {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(smbd_set_user_ids(uid, uid) == 0 ? step() : 100);
        int st = 0;
        if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
            return -1;
        return WEXITSTATUS(st);
    }
};

const char *const kStreams[] = {":note:$DATA", ":AFP_Resource:$DATA"};

// Two users of a folder open to all, in either order: each writes and reads
// back streams of their own file; the store's folders are the file owners'.
TEST_F(StreamAccess, EachUserKeepsStreamsOfTheirOwnFiles)
{
    for (const bool aFirst : {true, false}) {
        SCOPED_TRACE(aFirst ? "a first" : "b first");
        std::filesystem::remove_all(Path("d"));
        std::filesystem::create_directory(Path("d"));
        ASSERT_EQ(chmod(Path("d").c_str(), 0777), 0);
        UserFile("d/a.txt", kUserA, 0644);
        UserFile("d/b.txt", kUserB, 0644);
        for (const uid_t uid : aFirst ? std::vector<uid_t>{kUserA, kUserB} : std::vector<uid_t>{kUserB, kUserA}) {
            const std::string file = uid == kUserA ? "d/a.txt" : "d/b.txt";
            for (const char *s : kStreams) {
                SCOPED_TRACE(s);
                EXPECT_EQ(As(uid,
                             [&] {
                                 if (Put(file, s, "data of " + file) != ssize_t(file.size() + 8))
                                     return 1;
                                 return Get(file, s) == "data of " + file ? 0 : 2;
                             }),
                          0);
            }
        }
        // The store's refusals of the user's own try (the user may not make
        // "@eaDir" in root's folder) are not reported as failures: the open
        // went on as root and succeeded.
        EXPECT_EQ(log_->Text().find("failed"), std::string::npos) << log_->Text();
        struct stat st;
        ASSERT_EQ(lstat(Path("d/@eaDir").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 01777u);
        for (const auto &[file, uid] : {std::pair{"a.txt", kUserA}, std::pair{"b.txt", kUserB}}) {
            ASSERT_EQ(lstat(Path(std::string("d/@eaDir/") + file).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, uid) << file;
        }
    }
}

// Another user reads a stream of a file they may read, and may not change
// it; once the owner makes the file private (chmod 600) the very next open
// fails, for reading and for writing, although the store's own files still
// carry the older mode.
TEST_F(StreamAccess, StreamIsNeverMoreOpenThanItsFile)
{
    UserFile("f.txt", kUserA, 0644);
    for (const char *s : kStreams)
        ASSERT_EQ(As(kUserA, [&] { return Put("f.txt", s, "secret") == 6 ? 0 : 1; }), 0) << s;
    const auto otherUser = [&](const char *s) {
        return As(kUserB, [&] {
            errno = 0;
            files_struct *w = Open("f.txt", s, O_RDWR | O_CREAT);
            const int writeErr = w == nullptr ? errno : 0;
            if (w != nullptr)
                smbd_file_close(w);
            if (writeErr != EACCES)
                return 10;
            return Get("f.txt", s) == "secret" ? 0 : errno == EACCES ? 1 : 11;
        });
    };
    for (const char *s : kStreams) {
        SCOPED_TRACE(s);
        EXPECT_EQ(otherUser(s), 0) << "readable file: the stream reads, writing is refused";
    }
    ASSERT_EQ(chmod(Path("f.txt").c_str(), 0600), 0);
    for (const char *s : kStreams) {
        SCOPED_TRACE(s);
        EXPECT_EQ(otherUser(s), 1) << "private file: its streams are closed to others at once";
        EXPECT_EQ(As(kUserA, [&] { return Get("f.txt", s) == "secret" ? 0 : 1; }), 0);
    }
}

} // namespace
