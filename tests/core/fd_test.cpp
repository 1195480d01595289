// The descriptor owner and the read-all / write-all helpers, driven through
// the system-call seam: interrupted calls, calls that move a few bytes only,
// calls that fail, and closes that fail or clobber errno.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/fd.h"
#include "vlibc/sys_seam.h"

namespace {

// Scripted behaviour of the seam's read, write and close: each call takes the
// next step (EINTR, a short count, an error); past the script calls are plain.
struct Step {
    int err = 0;     // > 0: fail with this errno
    size_t most = 0; // with err == 0: move at most this many bytes
};
std::vector<Step> g_script;
size_t g_next = 0;
int g_closes = 0;

bool NextStep(Step &s)
{
    if (g_next >= g_script.size())
        return false;
    s = g_script[g_next++];
    return true;
}

class FdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_script.clear();
        g_next = 0;
        g_closes = 0;
        VLIBCSysSeamReset();
        vlibcSys.read = [](int fd, void *b, size_t n) -> ssize_t {
            Step s;
            if (NextStep(s)) {
                if (s.err) {
                    errno = s.err;
                    return -1;
                }
                n = std::min(n, s.most);
            }
            return read(fd, b, n);
        };
        vlibcSys.write = [](int fd, const void *b, size_t n) -> ssize_t {
            Step s;
            if (NextStep(s)) {
                if (s.err) {
                    errno = s.err;
                    return -1;
                }
                if (s.most == 0)
                    return 0;
                n = std::min(n, s.most);
            }
            return write(fd, b, n);
        };
        // A close that releases the descriptor but clobbers errno, as a
        // failing or interrupted close may; scripted failures report EIO.
        vlibcSys.close = [](int fd) {
            ++g_closes;
            int rc = close(fd);
            Step s;
            if (NextStep(s) && s.err) {
                errno = s.err;
                return -1;
            }
            errno = EBADMSG;
            return rc;
        };
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        rd_ = p[0];
        wr_ = p[1];
    }
    void TearDown() override
    {
        VLIBCSysSeamReset();
        if (rd_ >= 0)
            close(rd_);
        if (wr_ >= 0)
            close(wr_);
    }
    static bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

    int rd_ = -1;
    int wr_ = -1;
};

TEST_F(FdTest, WriteAllAndReadAllMoveEveryByteThroughInterruptsAndShortCounts)
{
    const std::string data = "0123456789abcdefghij";
    // write: EINTR, 3 bytes, EINTR, 1 byte, then the rest in one call.
    g_script = {{EINTR, 0}, {0, 3}, {EINTR, 0}, {0, 1}};
    ASSERT_TRUE(vlibc::WriteAll(wr_, data.data(), data.size()));
    EXPECT_EQ(g_next, g_script.size());
    close(wr_);
    wr_ = -1;

    // read: 2 bytes, EINTR, 5 bytes, then plain; asks for more than there is,
    // so the count stops at the end of the data.
    g_script = {{0, 2}, {EINTR, 0}, {0, 5}};
    g_next = 0;
    char buf[64] = {};
    ASSERT_EQ(vlibc::ReadAll(rd_, buf, sizeof buf), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(std::string(buf, data.size()), data);
}

TEST_F(FdTest, ReadSomeRetriesInterruptsButTakesOneShortCount)
{
    ASSERT_EQ(write(wr_, "abcdef", 6), 6);
    // EINTR twice, then a read of 2 bytes: that is the answer, no more reads.
    g_script = {{EINTR, 0}, {EINTR, 0}, {0, 2}};
    char buf[8] = {};
    ASSERT_EQ(vlibc::ReadSome(rd_, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_EQ(g_next, g_script.size());

    g_script = {{EIO, 0}};
    g_next = 0;
    errno = 0;
    EXPECT_EQ(vlibc::ReadSome(rd_, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EIO);

    close(wr_);
    wr_ = -1;
    ASSERT_EQ(vlibc::ReadSome(rd_, buf, sizeof buf), 4); // the rest, then the end
    EXPECT_EQ(vlibc::ReadSome(rd_, buf, sizeof buf), 0);
}

TEST_F(FdTest, FailuresReportTheirErrno)
{
    struct Case {
        const char *name;
        Step step;
        bool write;
        int wantErrno;
    };
    const Case cases[] = {
        {"write error", {EIO, 0}, true, EIO},
        {"write without progress", {0, 0}, true, ENOSPC},
        {"read error", {EIO, 0}, false, EIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_script = {{0, 1}, c.step}; // one byte moves, then the fault
        g_next = 0;
        errno = 0;
        char buf[8] = "abcdefg";
        if (c.write) {
            EXPECT_FALSE(vlibc::WriteAll(wr_, buf, sizeof buf));
        } else {
            ASSERT_EQ(write(wr_, buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
            EXPECT_EQ(vlibc::ReadAll(rd_, buf, sizeof buf), -1);
            char drain[8];
            (void)!read(rd_, drain, sizeof drain);
        }
        EXPECT_EQ(errno, c.wantErrno);
    }
    // Nothing to move is success without a call.
    g_script = {{EIO, 0}};
    g_next = 0;
    EXPECT_TRUE(vlibc::WriteAll(wr_, "", 0));
    EXPECT_EQ(vlibc::ReadAll(rd_, nullptr, 0), 0);
    EXPECT_EQ(g_next, 0u);
}

TEST_F(FdTest, ScopeExitAndResetCloseOnceAndKeepErrno)
{
    {
        vlibc::Fd fd(wr_);
        errno = ENOENT;
    }
    EXPECT_EQ(errno, ENOENT); // the close clobbered it; the owner put it back
    EXPECT_FALSE(IsOpen(wr_));
    wr_ = -1;

    vlibc::Fd fd(rd_);
    errno = EACCES;
    fd.Reset();
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(fd.ok());
    EXPECT_FALSE(IsOpen(rd_));
    rd_ = -1;
    EXPECT_EQ(g_closes, 2);
}

TEST_F(FdTest, CloseReportsItsResultAndEmptiesTheOwner)
{
    g_script = {{EIO, 0}};
    vlibc::Fd fd(wr_);
    EXPECT_EQ(fd.Close(), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(fd.ok());
    EXPECT_FALSE(IsOpen(wr_));
    wr_ = -1;
    EXPECT_EQ(fd.Close(), 0); // already closed: nothing more happens
    EXPECT_EQ(g_closes, 1);

    vlibc::Fd good(rd_);
    rd_ = -1;
    EXPECT_EQ(good.Close(), 0);
    EXPECT_EQ(g_closes, 2);
}

TEST_F(FdTest, ReleaseAndMoveHandOverWithoutClosing)
{
    vlibc::Fd a(wr_);
    vlibc::Fd b(std::move(a));
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(b.get(), wr_);

    vlibc::Fd c(rd_);
    c = std::move(b); // c's old descriptor (rd_) is closed, wr_ moves in
    EXPECT_FALSE(IsOpen(rd_));
    rd_ = -1;
    EXPECT_EQ(c.get(), wr_);
    EXPECT_EQ(g_closes, 1);

    EXPECT_EQ(c.release(), wr_);
    EXPECT_FALSE(c.ok());
    EXPECT_TRUE(IsOpen(wr_)); // TearDown closes it
    EXPECT_EQ(g_closes, 1);

    vlibc::Fd empty(-5);
    EXPECT_FALSE(empty.ok());
    EXPECT_EQ(empty.get(), -1);
}

} // namespace

// The positional helpers on a real file: they move every byte at the given
// offset, leave the file offset alone, and name why they stopped.
TEST(FdPositional, ReadAndWriteAtAnOffsetWithoutMovingTheFileOffset)
{
    char path[] = "/tmp/fd_test.XXXXXX";
    vlibc::Fd fd(mkstemp(path));
    ASSERT_TRUE(fd.ok()) << strerror(errno);
    unlink(path);

    const std::string data = "positional";
    ASSERT_TRUE(vlibc::PwriteAll(fd.get(), data.data(), data.size(), 4096));
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(4096 + data.size()));

    std::string back(data.size(), '\0');
    ASSERT_TRUE(vlibc::PreadAll(fd.get(), back.data(), back.size(), 4096));
    EXPECT_EQ(back, data);
    char hole[4] = {1, 1, 1, 1};
    ASSERT_TRUE(vlibc::PreadAll(fd.get(), hole, sizeof hole, 100));
    EXPECT_EQ(std::string(hole, sizeof hole), std::string(4, '\0'));
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);

    // A read that runs past the end fails with EIO: the bytes are not there.
    errno = 0;
    EXPECT_FALSE(vlibc::PreadAll(fd.get(), back.data(), back.size(), 4096 + 1));
    EXPECT_EQ(errno, EIO);
    // Nothing to move is success.
    EXPECT_TRUE(vlibc::PreadAll(fd.get(), nullptr, 0, 1 << 20));
    EXPECT_TRUE(vlibc::PwriteAll(fd.get(), nullptr, 0, 0));
}

TEST(FdPositional, FailuresReportTheSystemCallsErrno)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    vlibc::Fd rd(p[0]), wr(p[1]);
    char buf[4] = "abc";
    errno = 0;
    EXPECT_FALSE(vlibc::PwriteAll(wr.get(), buf, sizeof buf, 0));
    EXPECT_EQ(errno, ESPIPE);
    errno = 0;
    EXPECT_FALSE(vlibc::PreadAll(rd.get(), buf, sizeof buf, 0));
    EXPECT_EQ(errno, ESPIPE);
    errno = 0;
    EXPECT_FALSE(vlibc::PreadAll(-1, buf, sizeof buf, 0));
    EXPECT_EQ(errno, EBADF);
}
