// Streams as a client sees them, through the server's chain with the module
// loaded from its shared library: the three kinds of stream, the AfpInfo
// window, names, inodes, share types and the data operations' edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "stream_fixture.h"
#include "tarq/adouble.h"
#include "tarq/eastore.h"

using stream_test::AfpInfo;
using stream_test::StreamShare;

namespace {

using Listing = std::vector<std::pair<std::string, off_t>>;

const std::string kFinder = "TEXTttxt" + std::string(8, '\x11') + std::string(16, 'f');

class StreamOps : public StreamShare {
protected:
    void SetUp() override
    {
        StreamShare::SetUp();
        Connect();
        MakeFile("f.txt", "hello");
    }
};

// Every kind of stream: what is written reads back, shows in stat and in the
// listing with its size, and is gone after unlink.
struct KindCase {
    const char *stream;   // as the client names it
    const char *listed;   // as the listing names it
    std::string written;  // written at offset 0
    std::string readback; // what a read of the whole stream returns
};

TEST_F(StreamOps, EachKindWritesReadsListsStatsAndUnlinks)
{
    const KindCase cases[] = {
        {":note:$DATA", ":note:$DATA", "stream data", "stream data"},
        {":AFP_Resource:$DATA", ":AFP_Resource:$DATA", std::string(5000, 'r'), std::string(5000, 'r')},
        {":AFP_AfpInfo:$DATA", ":AFP_AfpInfo:$DATA", AfpInfo(kFinder), AfpInfo(kFinder)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stream);
        ASSERT_EQ(static_cast<ssize_t>(c.written.size()), Put("f.txt", c.stream, c.written));
        EXPECT_EQ(c.readback, Get("f.txt", c.stream));

        SMB_STRUCT_STAT st;
        ASSERT_EQ(0, Stat("f.txt", c.stream, &st));
        EXPECT_EQ(static_cast<off_t>(c.readback.size()), st.st_ex_size);
        EXPECT_TRUE(S_ISREG(st.st_ex_mode));
        EXPECT_EQ(0777u, st.st_ex_mode & 0777u);
        EXPECT_EQ(st.st_ex_size / 512 + 1, st.st_ex_blocks);

        const Listing l = List("f.txt");
        EXPECT_NE(
            std::find(l.begin(), l.end(), std::make_pair(std::string(c.listed), static_cast<off_t>(c.readback.size()))),
            l.end());
        EXPECT_EQ(std::make_pair(std::string("::$DATA"), off_t{5}), l.back()) << "file's own stream last";

        ASSERT_EQ(0, SMB_VFS_UNLINK(conn_, Name("f.txt", c.stream)));
        errno = 0;
        EXPECT_EQ(-1, Stat("f.txt", c.stream));
        EXPECT_EQ(ENOENT, errno);
        for (const auto &[name, size] : List("f.txt"))
            EXPECT_NE(c.listed, name);
    }
    EXPECT_EQ("hello", smbd_test::ReadFile(Path("f.txt"))) << "the file's data is untouched";
}

TEST_F(StreamOps, ListingOrderIsFinderInfoResourceThenContainerThenFile)
{
    ASSERT_EQ(3, Put("f.txt", ":zeta:$DATA", "zzz"));
    ASSERT_EQ(1, Put("f.txt", ":alpha:$DATA", "a"));
    ASSERT_EQ(2, Put("f.txt", ":AFP_Resource:$DATA", "rr"));
    ASSERT_EQ(60, Put("f.txt", ":AFP_AfpInfo:$DATA", AfpInfo(kFinder)));
    EXPECT_EQ((Listing{{":AFP_AfpInfo:$DATA", 60},
                       {":AFP_Resource:$DATA", 2},
                       {":zeta:$DATA", 3},
                       {":alpha:$DATA", 1},
                       {"::$DATA", 5}}),
              List("f.txt"));
}

TEST_F(StreamOps, TruncateByKind)
{
    struct Case {
        const char *stream;
        off_t len;
        std::string after; // "<absent>" when the stream is gone
    };
    const Case cases[] = {
        {":note:$DATA", 4, "0123"},
        {":note2:$DATA", 12, std::string("0123456789\0\0", 12)},
        {":AFP_Resource:$DATA", 3, "012"},
        {":AFP_AfpInfo:$DATA", 60, "<absent>"}, // any length removes Finder information
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stream);
        const std::string data = strstr(c.stream, "AfpInfo") ? AfpInfo(kFinder) : std::string("0123456789");
        ASSERT_EQ(static_cast<ssize_t>(data.size()), Put("f.txt", c.stream, data));
        files_struct *fsp = Open("f.txt", c.stream, O_RDWR);
        ASSERT_NE(nullptr, fsp);
        EXPECT_EQ(0, SMB_VFS_FTRUNCATE(fsp, c.len));
        EXPECT_EQ(0, smbd_file_close(fsp));
        if (c.after == "<absent>") {
            EXPECT_EQ(-1, Stat("f.txt", c.stream));
            for (const auto &[name, size] : List("f.txt"))
                EXPECT_NE(std::string(c.stream), name);
        } else {
            EXPECT_EQ(c.after, Get("f.txt", c.stream));
            SMB_STRUCT_STAT st;
            ASSERT_EQ(0, Stat("f.txt", c.stream, &st));
            EXPECT_EQ(c.len, st.st_ex_size);
        }
    }
}

// Reads of the AfpInfo record: (offset, length) -> bytes returned.
TEST_F(StreamOps, FinderInfoReadWindow)
{
    ASSERT_EQ(60, Put("f.txt", ":AFP_AfpInfo:$DATA", AfpInfo(kFinder)));
    const std::string rec = AfpInfo(kFinder);
    struct Case {
        off_t off;
        size_t len;
        std::string want;
    };
    const Case cases[] = {
        {0, 60, rec},
        {16, 32, kFinder},
        {0, 100, rec},
        {50, 20, rec.substr(50)},
        {60, 10, ""},
        {61, 10, ""},
        {12, 4, std::string("\0\0\0\x80", 4)},
    };
    files_struct *fsp = Open("f.txt", ":AFP_AfpInfo:$DATA", O_RDONLY);
    ASSERT_NE(nullptr, fsp);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "off " << c.off << " len " << c.len);
        std::string buf(c.len, '\xAA');
        const ssize_t n = SMB_VFS_PREAD(fsp, buf.data(), c.len, c.off);
        ASSERT_EQ(static_cast<ssize_t>(c.want.size()), n);
        EXPECT_EQ(c.want, buf.substr(0, static_cast<size_t>(n)));
        EXPECT_EQ(std::string(c.len - static_cast<size_t>(n), '\0'), buf.substr(static_cast<size_t>(n)))
            << "the rest of the caller's buffer is cleared";
    }
    EXPECT_EQ(0, smbd_file_close(fsp));
}

// A container stream read leaves the caller's buffer cleared past what it
// read, also for reads at or past the end, across a hole and on failure. Two
// rounds: the first on a fresh open, the second once the open has served
// enough requests to read without the lock.
TEST_F(StreamOps, ContainerReadClearsTheRestOfTheBuffer)
{
    files_struct *fsp = Open("f.txt", ":c:$DATA", O_RDWR | O_CREAT);
    ASSERT_NE(nullptr, fsp);
    ASSERT_EQ(3, SMB_VFS_PWRITE(fsp, "abc", 3, 0));
    ASSERT_EQ(3, SMB_VFS_PWRITE(fsp, "xyz", 3, 10));
    const std::string all = std::string("abc") + std::string(7, '\0') + "xyz";
    struct Case {
        off_t off;
        size_t len;
        ssize_t want; // bytes read, or -1
    };
    const Case cases[] = {
        {0, 20, 13}, {2, 10, 10}, {11, 8, 2}, {13, 5, 0}, {40, 4, 0}, {-1, 6, -1},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "round " << round << " off " << c.off << " len " << c.len);
            std::string buf(c.len, '\xAA');
            ASSERT_EQ(c.want, SMB_VFS_PREAD(fsp, buf.data(), c.len, c.off));
            const size_t got = c.want > 0 ? static_cast<size_t>(c.want) : 0;
            if (got > 0) {
                EXPECT_EQ(all.substr(static_cast<size_t>(c.off), got), buf.substr(0, got));
            }
            EXPECT_EQ(std::string(c.len - got, '\0'), buf.substr(got)) << "the rest is cleared";
        }
    }
    // The stream removed under the open: the read fails and leaves zeros.
    ASSERT_EQ(0, SMB_VFS_UNLINK(conn_, Name("f.txt", ":c:$DATA")));
    std::string buf(8, '\xAA');
    EXPECT_EQ(-1, SMB_VFS_PREAD(fsp, buf.data(), buf.size(), 0));
    EXPECT_EQ(std::string(8, '\0'), buf);
    EXPECT_EQ(0, smbd_file_close(fsp));
}

// Writes into the AfpInfo record store only what falls on bytes 16 to 47.
TEST_F(StreamOps, FinderInfoWriteWindow)
{
    struct Case {
        off_t off;
        std::string data;
        std::string finder_after; // starting from 32 zero bytes
    };
    const std::string z32(32, '\0');
    std::string at28 = z32;
    at28.replace(28, 4, "WXYZ");
    std::string at0 = z32;
    at0.replace(0, 4, "abcd");
    std::string head4 = z32;
    head4.replace(0, 4, "WXYZ");
    const Case cases[] = {
        {0, AfpInfo(kFinder), kFinder},
        {0, "0123456789abcdefWXYZ", head4}, // ends inside the window: only its tail is stored
        {0, std::string(10, 'q'), z32},     // nothing stored: the fresh header's zeros
        {44, "WXYZwxyz", at28},
        {12, "----abcd", at0},
        {48, "tail", z32},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "off " << c.off);
        const std::string file = "w" + std::to_string(i++);
        MakeFile(file);
        files_struct *fsp = Open(file, ":AFP_AfpInfo:$DATA", O_RDWR | O_CREAT);
        ASSERT_NE(nullptr, fsp);
        EXPECT_EQ(static_cast<ssize_t>(c.data.size()), SMB_VFS_PWRITE(fsp, c.data.data(), c.data.size(), c.off))
            << "the whole length is reported written";
        EXPECT_EQ(0, smbd_file_close(fsp));
        EXPECT_EQ(AfpInfo(c.finder_after), Get(file, ":AFP_AfpInfo:$DATA"));
    }
}

TEST_F(StreamOps, ZeroFinderInfoStatsButIsNotListed)
{
    ASSERT_EQ(60, Put("f.txt", ":AFP_AfpInfo:$DATA", AfpInfo(std::string(32, '\0'))));
    SMB_STRUCT_STAT st;
    ASSERT_EQ(0, Stat("f.txt", ":AFP_AfpInfo:$DATA", &st));
    EXPECT_EQ(60, st.st_ex_size);
    EXPECT_EQ((Listing{{"::$DATA", 5}}), List("f.txt"));
}

TEST_F(StreamOps, ZeroLengthAndMissingContainerStreams)
{
    files_struct *fsp = Open("f.txt", ":empty:$DATA", O_RDWR | O_CREAT);
    ASSERT_NE(nullptr, fsp);
    EXPECT_EQ(0, smbd_file_close(fsp));
    SMB_STRUCT_STAT st;
    ASSERT_EQ(0, Stat("f.txt", ":empty:$DATA", &st));
    EXPECT_EQ(0, st.st_ex_size);
    EXPECT_EQ(1, st.st_ex_blocks);
    EXPECT_EQ((Listing{{":empty:$DATA", 0}, {"::$DATA", 5}}), List("f.txt"));
    EXPECT_EQ("", Get("f.txt", ":empty:$DATA"));

    EXPECT_EQ(nullptr, Open("f.txt", ":missing:$DATA", O_RDONLY));
    EXPECT_EQ(nullptr, Open("f.txt", ":missing:$DATA", O_RDWR)) << "no O_CREAT: not created";
    errno = 0;
    EXPECT_EQ(-1, Stat("f.txt", ":missing:$DATA"));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(nullptr, Open("nofile", ":s:$DATA", O_RDWR | O_CREAT)) << "no streams without a file";
    EXPECT_FALSE(std::filesystem::exists(Path("@eaDir/nofile")));
}

TEST_F(StreamOps, ResourceForkAbsentStatFailsWithWarning)
{
    ASSERT_EQ(60, Put("f.txt", ":AFP_AfpInfo:$DATA", AfpInfo(kFinder))); // header, empty fork
    log_->Clear();
    errno = 0;
    EXPECT_EQ(-1, Stat("f.txt", ":AFP_Resource:$DATA"));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_NE(std::string::npos, log_->Text().find("stat warning"));
    EXPECT_NE(std::string::npos, log_->Text().find(", 3, class=24"));
}

TEST_F(StreamOps, NamesDifferingInCaseAreOneStreamWithOneInode)
{
    ASSERT_EQ(3, Put("f.txt", ":Note:$DATA", "one"));
    EXPECT_EQ("one", Get("f.txt", ":NOTE:$DATA"));
    ASSERT_EQ(60, Put("f.txt", ":afp_afpinfo:$DATA", AfpInfo(kFinder)));
    EXPECT_EQ(AfpInfo(kFinder), Get("f.txt", ":AFP_AFPINFO:$DATA"));
    ASSERT_EQ(3, Put("f.txt", ":other:$DATA", "two"));

    SMB_STRUCT_STAT a, b, other, base;
    ASSERT_EQ(0, Stat("f.txt", ":note:$DATA", &a));
    ASSERT_EQ(0, Stat("f.txt", ":NOTE:$DATA", &b));
    ASSERT_EQ(0, Stat("f.txt", ":other:$DATA", &other));
    ASSERT_EQ(0, Stat("f.txt", nullptr, &base));
    EXPECT_EQ(a.st_ex_ino, b.st_ex_ino);
    EXPECT_NE(a.st_ex_ino, other.st_ex_ino);
    EXPECT_NE(a.st_ex_ino, base.st_ex_ino);

    files_struct *fsp = Open("f.txt", ":nOtE:$DATA", O_RDONLY);
    ASSERT_NE(nullptr, fsp);
    SMB_STRUCT_STAT fst;
    ASSERT_EQ(0, SMB_VFS_FSTAT(fsp, &fst));
    EXPECT_EQ(a.st_ex_ino, fst.st_ex_ino) << "stat and fstat agree";
    EXPECT_EQ(3, fst.st_ex_size);
    EXPECT_EQ(0, smbd_file_close(fsp));
}

// Two spellings are one stream (one container entry) exactly when they have
// one inode number, for names outside ASCII too.
TEST_F(StreamOps, NonAsciiNamesAreOneStreamExactlyWhenTheyShareAnInode)
{
    struct Case {
        const char *a, *b;
        bool same;
    } cases[] = {
        {":\xC3\xA9t\xC3\xA9:$DATA", ":\xC3\x89T\xC3\x89:$DATA", true}, // été / ÉTÉ
        {":\xCF\x82:$DATA", ":\xCE\xA3:$DATA", true},                   // final sigma / capital
        {":\xCF\x83:$DATA", ":\xCF\x82:$DATA", true},                   // sigma / final sigma
        {":\xC3\x9F:$DATA", ":SS:$DATA", false},                        // ß is not SS
        {":\xC3\x9F:$DATA", ":ss:$DATA", false},
        {":x\xFF"
         "y:$DATA",
         ":X\xFF"
         "Y:$DATA",
         true}, // invalid byte kept
        {":x\xFF:$DATA", ":x\xFE:$DATA", false},
        {":\xE9:$DATA", ":\xC9:$DATA", false}, // Latin-1 bytes are not letters
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string file = "u" + std::to_string(n++);
        MakeFile(file);
        ASSERT_EQ(1, Put(file, c.a, "A")) << c.a;
        ASSERT_EQ(1, Put(file, c.b, "B")) << c.b;
        SMB_STRUCT_STAT sa{}, sb{};
        ASSERT_EQ(0, Stat(file, c.a, &sa));
        ASSERT_EQ(0, Stat(file, c.b, &sb));
        EXPECT_EQ(c.same, sa.st_ex_ino == sb.st_ex_ino) << c.a << " / " << c.b;
        EXPECT_EQ(c.same ? "B" : "A", Get(file, c.a)) << c.a << " / " << c.b;
        EXPECT_EQ(c.same ? 2u : 3u, List(file).size()) << c.a << " / " << c.b;
    }
}

// A container change that fails part-way is dropped as a whole: here the
// file size limit makes the data write of a rename or a write fail after
// earlier steps of the same session (removing the old target) succeeded.
TEST_F(StreamOps, ChangesFailingPartWayLeaveStreamsAsTheyWere)
{
    const std::string big(256 * 1024, 'b');
    ASSERT_EQ(static_cast<ssize_t>(big.size()), Put("f.txt", ":a:$DATA", big));
    ASSERT_EQ(6, Put("f.txt", ":b:$DATA", "target"));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        char ea[4096];
        if (TARQEAPath(TARQEA_KIND_STREAM, Path("f.txt").c_str(), TARQEA_NAME_STREAM, ea, sizeof ea, 0) != 0)
            _exit(2);
        struct stat st;
        if (stat(ea, &st) != 0)
            _exit(3);
        struct rlimit rl {};
        rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(st.st_size + 100);
        setrlimit(RLIMIT_FSIZE, &rl);
        if (SMB_VFS_RENAME(conn_, Name("f.txt", ":a:$DATA"), Name("f.txt", ":b:$DATA")) != -1)
            _exit(4);
        files_struct *fsp = Open("f.txt", ":b:$DATA", O_RDWR);
        if (fsp == nullptr || SMB_VFS_PWRITE(fsp, big.data(), big.size(), 3) != -1)
            _exit(5);
        smbd_file_close(fsp);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(big == Get("f.txt", ":a:$DATA", big.size()));
    EXPECT_EQ("target", Get("f.txt", ":b:$DATA"));
    EXPECT_EQ((Listing{{":a:$DATA", static_cast<off_t>(big.size())}, {":b:$DATA", 6}, {"::$DATA", 5}}), List("f.txt"));
}

// Reads the stored names of f.txt's container straight from the store.
std::vector<std::string> StoredNames(const std::string &path)
{
    std::vector<std::string> out;
    int fd = TARQEAOpen(TARQEA_KIND_STREAM, path.c_str(), TARQEA_NAME_STREAM, O_RDONLY, 0);
    if (fd < 0)
        return out;
    TARQEAS *h = TARQEASOpen(fd, TARQEAS_LOCK_READ);
    for (unsigned i = 0; h != nullptr && i < h->entryCount; ++i)
        out.emplace_back(h->entries[i].name);
    (void)TARQEASClose(h);
    close(fd);
    return out;
}

TEST_F(StreamOps, PrivateUseColonIsStoredAsColonAndListedBack)
{
    ASSERT_EQ(2, Put("f.txt",
                     ":a\xEF\x80\xA2"
                     "b:$DATA",
                     "xy"));
    EXPECT_EQ((std::vector<std::string>{"a:b"}), StoredNames(Path("f.txt")));
    EXPECT_EQ((Listing{{":a\xEF\x80\xA2"
                        "b:$DATA",
                        2},
                       {"::$DATA", 5}}),
              List("f.txt"));
    EXPECT_EQ("xy", Get("f.txt", ":a\xEF\x80\xA2"
                                 "b:$DATA"));

    // An entry whose stored name holds the bytes itself cannot be listed
    // unambiguously and is left out.
    int fd = TARQEAOpen(TARQEA_KIND_STREAM, Path("f.txt").c_str(), TARQEA_NAME_STREAM, O_RDWR, 0);
    ASSERT_GE(fd, 0);
    TARQEAS *h = TARQEASOpen(fd, TARQEAS_LOCK_WRITE);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(1, TARQEASWrite(h, "bad\xEF\x80\xA2name", "z", 1, 0, TARQEAS_WRITE_DATA));
    ASSERT_EQ(0, TARQEASClose(h));
    close(fd);
    log_->Clear();
    EXPECT_EQ((Listing{{":a\xEF\x80\xA2"
                        "b:$DATA",
                        2},
                       {"::$DATA", 5}}),
              List("f.txt"));
    EXPECT_NE(std::string::npos, log_->Text().find("convert stream name for output failed."));
}

TEST_F(StreamOps, EmptyOrDotBaseNameUsesTheShareFolder)
{
    ASSERT_EQ(5, Put(".", ":dir:$DATA", "share"));
    EXPECT_EQ("share", Get("", ":dir:$DATA"));
    EXPECT_EQ("share", Get(".", ":DIR:$DATA"));
    // The share folder's EA data stays inside the share, where only the
    // store reaches it, and nothing is made in the folder above the share.
    EXPECT_TRUE(std::filesystem::exists(share_ + "/@eaDir/@eaDir/TarqEAStream"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/@eaDir"));
    ASSERT_EQ(3, Put("", ":AFP_Resource:$DATA", "rsc"));
    EXPECT_EQ("rsc", Get(".", ":AFP_Resource:$DATA"));
    EXPECT_TRUE(std::filesystem::exists(share_ + "/@eaDir/@eaDir/TarqResource"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/@eaDir"));

    // Moving the share moves its streams with it.
    std::filesystem::rename(share_, root_ + "/moved");
    share_ = root_ + "/moved";
    Connect();
    EXPECT_EQ("share", Get(".", ":dir:$DATA"));
    EXPECT_EQ("rsc", Get("", ":AFP_Resource:$DATA"));
}

// Stream names end at 255 UTF-16 code units, counted as Windows counts them
// (a character above U+FFFF is two). A longer name is refused when it is
// opened (ENAMETOOLONG, which the server reports as an invalid name), not
// later by every read and write, and leaves no container behind.
TEST_F(StreamOps, NamesEndAt255CodeUnits)
{
    MakeFile("f.txt");
    std::string e255, g127;
    for (int i = 0; i < 255; ++i)
        e255 += "\xC3\xA9"; // U+00E9, one unit
    for (int i = 0; i < 127; ++i)
        g127 += "\xF0\x9F\x98\x80"; // U+1F600, two units
    struct Case {
        std::string name;
        bool fits;
    } const cases[] = {
        {std::string(255, 'n'), true},
        {std::string(256, 'n'), false},
        {std::string(1100, 'n'), false}, // past the store's own limit too
        {e255, true},
        {e255 + "x", false},
        {g127 + "x", true},   // 254 + 1
        {g127 + "xy", false}, // 254 + 2
        {g127 + "\xF0\x9F\x98\x80", false},
        {std::string(255, '\xFF'), true}, // stray bytes count one each
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name.size() << " bytes");
        const std::string stream = ":" + c.name + ":$DATA";
        errno = 0;
        files_struct *fsp = Open("f.txt", stream.c_str(), O_RDWR | O_CREAT);
        if (!c.fits) {
            EXPECT_EQ(nullptr, fsp);
            EXPECT_EQ(ENAMETOOLONG, errno);
            EXPECT_EQ(-1, Stat("f.txt", stream.c_str()));
            EXPECT_EQ(ENAMETOOLONG, errno);
            continue;
        }
        ASSERT_NE(nullptr, fsp);
        EXPECT_EQ(4, SMB_VFS_PWRITE(fsp, "data", 4, 0));
        EXPECT_EQ(0, smbd_file_close(fsp));
        EXPECT_EQ("data", Get("f.txt", stream.c_str()));
    }
    // Only the names that fit were stored (four, and the file's own data).
    EXPECT_EQ(5u, List("f.txt").size());
    // A rename to a name that does not fit is refused and changes nothing.
    const std::string longName = ":" + std::string(256, 'n') + ":$DATA";
    struct smb_filename *src = Name("f.txt", (":" + std::string(255, 'n') + ":$DATA").c_str());
    EXPECT_EQ(-1, SMB_VFS_RENAME(conn_, src, Name("f.txt", longName.c_str())));
    EXPECT_EQ("data", Get("f.txt", (":" + std::string(255, 'n') + ":$DATA").c_str()));
}

// Names from clients reach the log with control characters (and the
// backslash that introduces the escapes) written as \xHH: a name can
// neither end a log line nor forge the next one.
TEST_F(StreamOps, ControlCharactersInNamesAreEscapedInTheLog)
{
    const std::string stream = ":a\x1b[31m\r\n[2026/01/01 00:00:00.000000, 0] forged\x7f\\:$DATA";
    MakeFile("f\x01.txt");
    ASSERT_EQ(4, Put("f\x01.txt", stream.c_str(), "data"));
    files_struct *fsp = Open("f\x01.txt", stream.c_str(), O_RDONLY);
    ASSERT_NE(nullptr, fsp);
    log_->Clear();
    char buf[4];
    EXPECT_EQ(-1, SMB_VFS_PREAD(fsp, buf, sizeof buf, -1)); // logged with the file's name
    EXPECT_EQ(0, smbd_file_close(fsp));
    const std::string text = log_->Text();
    EXPECT_NE(std::string::npos, text.find("pread([f\\x01.txt:a\\x1b[31m\\x0d\\x0a[2026/01/01 00:00:00.000000, 0] "
                                           "forged\\x7f\\x5c:$DATA]"))
        << text;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        EXPECT_TRUE(u == '\n' || (u >= 0x20 && u != 0x7f)) << "raw byte " << int(u) << " in the log";
    }
    // Header and message: one line each, none forged.
    EXPECT_EQ(2, std::count(text.begin(), text.end(), '\n')) << text;
}

TEST_F(StreamOps, SeekIsRefusedAndPlainReadWriteWorkAtOffsetZero)
{
    ASSERT_EQ(10, Put("f.txt", ":s:$DATA", "0123456789"));
    files_struct *fsp = Open("f.txt", ":s:$DATA", O_RDWR);
    ASSERT_NE(nullptr, fsp);
    EXPECT_EQ(-1, SMB_VFS_LSEEK(fsp, 5, SEEK_SET));
    char buf[16];
    ASSERT_EQ(4, SMB_VFS_PREAD(fsp, buf, 4, 6));
    ASSERT_EQ(10, SMB_VFS_READ(fsp, buf, 10));
    EXPECT_EQ("0123456789", std::string(buf, 10)) << "no file position";
    ASSERT_EQ(3, SMB_VFS_WRITE(fsp, "abc", 3));
    EXPECT_EQ(0, smbd_file_close(fsp));
    EXPECT_EQ("abc3456789", Get("f.txt", ":s:$DATA"));

    files_struct *plain = Open("f.txt", nullptr, O_RDONLY);
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(2, SMB_VFS_LSEEK(plain, 2, SEEK_SET)) << "the file itself still seeks";
    EXPECT_EQ(0, smbd_file_close(plain));
}

TEST_F(StreamOps, RecvfileReadsTheWholeCountOrFails)
{
    int p[2];
    ASSERT_EQ(0, pipe(p));
    ASSERT_EQ(6, write(p[1], "abcdef", 6));
    files_struct *fsp = Open("f.txt", ":r:$DATA", O_RDWR | O_CREAT);
    ASSERT_NE(nullptr, fsp);
    EXPECT_EQ(0, SMB_VFS_RECVFILE(p[0], fsp, 0, 0)) << "zero bytes: nothing read";
    EXPECT_EQ(4, SMB_VFS_RECVFILE(p[0], fsp, 2, 4));
    close(p[1]); // two bytes left, then end of input
    EXPECT_EQ(-1, SMB_VFS_RECVFILE(p[0], fsp, 0, 4));
    close(p[0]);
    EXPECT_EQ(0, smbd_file_close(fsp));
    EXPECT_EQ(std::string("\0\0abcd", 6), Get("f.txt", ":r:$DATA"));
    EXPECT_NE(std::string::npos, log_->Text().find("recvfile(fd=["));
}

TEST_F(StreamOps, RenameWithinFileReplacesTargetAndAcrossFilesIsRefused)
{
    MakeFile("g.txt");
    ASSERT_EQ(3, Put("f.txt", ":a:$DATA", "AAA"));
    ASSERT_EQ(6, Put("f.txt", ":b:$DATA", "BBBBBB"));
    ASSERT_EQ(0, SMB_VFS_RENAME(conn_, Name("f.txt", ":a:$DATA"), Name("f.txt", ":b:$DATA")));
    EXPECT_EQ("AAA", Get("f.txt", ":b:$DATA"));
    EXPECT_EQ((Listing{{":b:$DATA", 3}, {"::$DATA", 5}}), List("f.txt"));

    EXPECT_EQ(-1, SMB_VFS_RENAME(conn_, Name("f.txt", ":b:$DATA"), Name("g.txt", ":b:$DATA")));
    EXPECT_EQ("AAA", Get("f.txt", ":b:$DATA"));
    EXPECT_EQ("<open failed>", Get("g.txt", ":b:$DATA"));

    // Only the case changes: the stream keeps its data and shows the new case.
    ASSERT_EQ(0, SMB_VFS_RENAME(conn_, Name("f.txt", ":b:$DATA"), Name("f.txt", ":B:$DATA")));
    EXPECT_EQ((Listing{{":B:$DATA", 3}, {"::$DATA", 5}}), List("f.txt"));
}

TEST_F(StreamOps, FailedStreamRenameIsReportedAndLosesNothing)
{
    ASSERT_EQ(2, Put("f.txt", ":a:$DATA", "aa"));
    log_->Clear();
    // No such entry, and the AppleDouble kinds are not container entries.
    EXPECT_EQ(-1, SMB_VFS_RENAME(conn_, Name("f.txt", ":zz:$DATA"), Name("f.txt", ":b:$DATA")));
    ASSERT_EQ(60, Put("f.txt", ":AFP_AfpInfo:$DATA", AfpInfo(kFinder)));
    EXPECT_EQ(-1, SMB_VFS_RENAME(conn_, Name("f.txt", ":AFP_AfpInfo:$DATA"), Name("f.txt", ":x:$DATA")));
    EXPECT_NE(std::string::npos, log_->Text().find("TARQREARename f.txt(:zz:$DATA => :b:$DATA) failed"));
    EXPECT_EQ("aa", Get("f.txt", ":a:$DATA"));
    EXPECT_EQ(AfpInfo(kFinder), Get("f.txt", ":AFP_AfpInfo:$DATA"));
}

// A rename between one of the two Apple streams and a stream of another kind
// cannot be a move within the container: it is refused and changes nothing.
TEST_F(StreamOps, RenameBetweenAppleAndOtherStreamKindsIsRefused)
{
    ASSERT_EQ(60, Put("f.txt", ":AFP_AfpInfo:$DATA", AfpInfo(kFinder)));
    ASSERT_EQ(4, Put("f.txt", ":AFP_Resource:$DATA", "rsrc"));
    ASSERT_EQ(60, Put("f.txt", ":x:$DATA", AfpInfo(std::string(32, 'X'))));
    const Listing before = List("f.txt");
    const struct {
        const char *from, *to;
    } cases[] = {
        {":x:$DATA", ":AFP_AfpInfo:$DATA"},
        {":x:$DATA", ":afp_resource:$DATA"},
        {":AFP_AfpInfo:$DATA", ":x:$DATA"},
        {":AFP_Resource:$DATA", ":y:$DATA"},
        {":AFP_AfpInfo:$DATA", ":AFP_Resource:$DATA"},
        {":AFP_Resource:$DATA", ":AFP_AfpInfo:$DATA"},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(-1, SMB_VFS_RENAME(conn_, Name("f.txt", c.from), Name("f.txt", c.to))) << c.from << " -> " << c.to;
        EXPECT_EQ(EINVAL, errno) << c.from << " -> " << c.to;
        EXPECT_EQ(before, List("f.txt")) << c.from << " -> " << c.to;
    }
    EXPECT_EQ(AfpInfo(kFinder), Get("f.txt", ":AFP_AfpInfo:$DATA"));
    EXPECT_EQ("rsrc", Get("f.txt", ":AFP_Resource:$DATA"));
    EXPECT_EQ(AfpInfo(std::string(32, 'X')), Get("f.txt", ":x:$DATA"));
}

// A write of 0 bytes past the end of the resource fork changes no length: the
// header must not point past the data (it would then fail to parse for good).
TEST_F(StreamOps, ZeroByteWritePastTheResourceForkChangesNothing)
{
    ASSERT_EQ(4, Put("f.txt", ":AFP_Resource:$DATA", "rsrc"));
    files_struct *fsp = Open("f.txt", ":AFP_Resource:$DATA", O_RDWR);
    ASSERT_NE(nullptr, fsp);
    EXPECT_EQ(0, SMB_VFS_PWRITE(fsp, "", 0, 65536));
    EXPECT_EQ(0, smbd_file_close(fsp));
    SMB_STRUCT_STAT st;
    ASSERT_EQ(0, Stat("f.txt", ":AFP_Resource:$DATA", &st));
    EXPECT_EQ(4, st.st_ex_size);
    EXPECT_EQ("rsrc", Get("f.txt", ":AFP_Resource:$DATA"));
    ASSERT_EQ(60, Put("f.txt", ":AFP_AfpInfo:$DATA", AfpInfo(kFinder)));
    EXPECT_EQ(AfpInfo(kFinder), Get("f.txt", ":AFP_AfpInfo:$DATA"));
}

TEST_F(StreamOps, ReadAtANegativeOffsetFailsWithEinval)
{
    ASSERT_EQ(4, Put("f.txt", ":s:$DATA", "data"));
    ASSERT_EQ(4, Put("f.txt", ":AFP_Resource:$DATA", "rsrc"));
    for (const char *stream : {":s:$DATA", ":AFP_Resource:$DATA", ":AFP_AfpInfo:$DATA"}) {
        files_struct *fsp = Open("f.txt", stream, O_RDONLY);
        ASSERT_NE(nullptr, fsp) << stream;
        char buf[8];
        errno = 0;
        EXPECT_EQ(-1, SMB_VFS_PREAD(fsp, buf, sizeof buf, -1)) << stream;
        EXPECT_EQ(EINVAL, errno) << stream;
        EXPECT_EQ(0, smbd_file_close(fsp));
    }
}

TEST_F(StreamOps, ContainerOffsetsPastFourGigabytesAreRefused)
{
    files_struct *fsp = Open("f.txt", ":big:$DATA", O_RDWR | O_CREAT);
    ASSERT_NE(nullptr, fsp);
    errno = 0;
    EXPECT_EQ(-1, SMB_VFS_PWRITE(fsp, "x", 1, off_t{1} << 32)) << "would wrap to offset 0";
    EXPECT_EQ(EFBIG, errno);
    EXPECT_EQ(-1, SMB_VFS_FTRUNCATE(fsp, (off_t{1} << 32) + 1));
    EXPECT_EQ(0, smbd_file_close(fsp));
    EXPECT_EQ("", Get("f.txt", ":big:$DATA"));
}

// Share type codes: named-streams capability, and the streams themselves on
// the adfs flavour (0, 5) as well as the plain one.
TEST_F(StreamOps, ShareTypes)
{
    struct Case {
        int fstype;
        bool named_streams;
    };
    const Case cases[] = {{0, false}, {5, false}, {18, false}, {2, true}, {-1, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fstype);
        Connect(c.fstype);
        enum timestamp_set_resolution res;
        const uint32_t caps = SMB_VFS_FS_CAPABILITIES(conn_, &res);
        EXPECT_EQ(c.named_streams, (caps & FILE_NAMED_STREAMS) != 0);
        EXPECT_NE(0u, caps & FILE_CASE_PRESERVED_NAMES) << "the next module's bits are kept";
        const std::string file = "t" + std::to_string(c.fstype + 1);
        MakeFile(file);
        ASSERT_EQ(4, Put(file, ":s:$DATA", "data"));
        ASSERT_EQ(4, Put(file, ":AFP_Resource:$DATA", "fork"));
        EXPECT_EQ("data", Get(file, ":s:$DATA"));
        EXPECT_EQ("fork", Get(file, ":AFP_Resource:$DATA"));
    }
}

// fstat of "._" files at the top of FAT and exFAT shares asks for the hidden
// attribute; this machine's file system lacks the requests, so only the
// failure line shows, and the stat result is unchanged.
TEST_F(StreamOps, DotUnderscoreFilesAreHiddenOnFatShares)
{
    std::filesystem::create_directory(Path("sub"));
    MakeFile("._top");
    MakeFile("sub/._deep");
    struct Case {
        int fstype;
        const char *file;
        const char *log; // nullptr: no attribute request
    };
    const Case cases[] = {
        {0, "._top", "Get file ._top FAT attributes failed"},
        {18, "._top", "Set file ._top exFAT hidden attributes failed"},
        {0, "sub/._deep", nullptr},
        {-1, "._top", nullptr},
        {5, "._top", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fstype << " " << c.file);
        Connect(c.fstype);
        log_->Clear();
        files_struct *fsp = Open(c.file, nullptr, O_RDONLY);
        ASSERT_NE(nullptr, fsp);
        SMB_STRUCT_STAT st;
        EXPECT_EQ(0, SMB_VFS_FSTAT(fsp, &st));
        EXPECT_EQ(4, st.st_ex_size);
        EXPECT_EQ(0, smbd_file_close(fsp));
        if (c.log != nullptr)
            EXPECT_NE(std::string::npos, log_->Text().find(c.log));
        else
            EXPECT_EQ(std::string::npos, log_->Text().find("attributes failed"));
    }
}

TEST_F(StreamOps, PosixPathNamesPassEverythingThrough)
{
    Connect(-1, true);
    files_struct *fsp = Open("a:b", nullptr, O_RDWR | O_CREAT);
    ASSERT_NE(nullptr, fsp);
    ASSERT_EQ(3, SMB_VFS_PWRITE(fsp, "abc", 3, 0));
    EXPECT_EQ(0, smbd_file_close(fsp));
    EXPECT_EQ("abc", smbd_test::ReadFile(Path("a:b")));
    EXPECT_FALSE(std::filesystem::exists(Path("@eaDir")));
    // A record that still carries a stream name reaches the next module
    // untouched: no stream inode, no stream size.
    SMB_STRUCT_STAT st, base;
    ASSERT_EQ(0, Stat("f.txt", ":s:$DATA", &st));
    ASSERT_EQ(0, Stat("f.txt", nullptr, &base));
    EXPECT_EQ(base.st_ex_ino, st.st_ex_ino);
    EXPECT_EQ(5, st.st_ex_size);
    EXPECT_FALSE(std::filesystem::exists(Path("@eaDir")));
}

TEST_F(StreamOps, FsyncWithAndWithoutHeldHandle)
{
    ASSERT_EQ(3, Put("f.txt", ":AFP_Resource:$DATA", "abc"));
    for (const char *stream : {":AFP_Resource:$DATA", ":x:$DATA"}) {
        files_struct *fsp = Open("f.txt", stream, O_RDWR | O_CREAT);
        ASSERT_NE(nullptr, fsp);
        EXPECT_EQ(0, SMB_VFS_FSYNC(fsp));
        EXPECT_EQ(0, smbd_file_close(fsp));
    }
    EXPECT_EQ("abc", Get("f.txt", ":AFP_Resource:$DATA"));
}

} // namespace
