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
