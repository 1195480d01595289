// File name records, stream-name predicates, printable names, time and
// size helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "smbd/includes.h"

namespace {

// Gives each test a talloc frame, and in TearDown turns POSIX path names off again, because
// lp_set_posix_pathnames changes a setting that outlives a single test.
class NamesTest : public ::testing::Test {
protected:
    void SetUp() override { frame_ = talloc_stackframe(); }
    void TearDown() override
    {
        lp_set_posix_pathnames(false);
        TALLOC_FREE(frame_);
    }
    TALLOC_CTX *frame_ = nullptr;
};

TEST_F(NamesTest, StreamPredicates)
{
    struct {
        const char *stream;
        bool posix;
        bool is_stream, is_default;
    } cases[] = {
        {nullptr, false, false, false},  {":AFP_AfpInfo:$DATA", false, true, false}, {"::$DATA", false, true, true},
        {"::$data", false, true, true},  {":x:$DATA", true, false, false}, // POSIX path names: nothing is a stream
        {"::$DATA", true, false, false},
    };
    for (const auto &c : cases) {
        // The setting is read when the predicates run, so it is set before each case; with it on,
        // even "::$DATA" is not a stream.
        lp_set_posix_pathnames(c.posix);
        struct smb_filename *f = synthetic_smb_fname(frame_, "file", c.stream, nullptr);
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(c.is_stream, is_ntfs_stream_smb_fname(f)) << (c.stream ? c.stream : "(none)") << c.posix;
        EXPECT_EQ(c.is_default, is_ntfs_default_stream_smb_fname(f)) << (c.stream ? c.stream : "(none)") << c.posix;
    }
    EXPECT_FALSE(is_ntfs_stream_smb_fname(nullptr));
    EXPECT_FALSE(is_ntfs_default_stream_smb_fname(nullptr));
}

TEST_F(NamesTest, CopiesAreDeepAndPrintableNamesJoinBothParts)
{
    SMB_STRUCT_STAT st = {};
    st.st_ex_size = 77;
    struct smb_filename *f = synthetic_smb_fname(frame_, "dir/file", ":s:$DATA", &st);
    struct smb_filename *c = cp_smb_filename(frame_, f);
    ASSERT_NE(nullptr, c);
    EXPECT_NE(f->base_name, c->base_name);
    // The copy owns its strings: its stream name is a talloc child of the copy, and freeing it
    // leaves the original's stream name intact.
    EXPECT_EQ(c, talloc_parent(c->stream_name));
    EXPECT_EQ(77, c->st.st_ex_size);
    TALLOC_FREE(c->stream_name);
    EXPECT_STREQ(":s:$DATA", f->stream_name);

    EXPECT_STREQ("dir/file:s:$DATA", TARQSmbSzFileName(f));
    EXPECT_STREQ("dir/file", TARQSmbSzFileName(c));
    EXPECT_STREQ("(null)", TARQSmbSzFileName(nullptr));
    EXPECT_STREQ("(null)", TARQSmbSzFsp(nullptr));
    files_struct fsp = {};
    fsp.fsp_name = f;
    // TARQSmbSzFsp must leave errno as it found it, so a caller can print a name between a failing
    // call and reading that call's errno.
    errno = EXDEV;
    EXPECT_STREQ("dir/file:s:$DATA", TARQSmbSzFsp(&fsp));
    EXPECT_EQ(EXDEV, errno);
    // Printable names live on the request's frame.
    EXPECT_EQ(talloc_tos(), talloc_parent(TARQSmbSzFsp(&fsp)));
}

TEST(TimeTest, TimespecToUnixTimeRoundsToNearest)
{
    // Nanoseconds round to the nearest second, so 100.5 s gives 101, and an omitted time gives 0.
    struct {
        struct timespec ts;
        time_t want;
    } cases[] = {
        {{100, 0}, 100}, {{100, 499999999}, 100}, {{100, 500000000}, 101}, {{100, 999999999}, 101},
        {{0, 0}, 0},     {{100, UTIME_OMIT}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, convert_timespec_to_time_t(c.ts)) << c.ts.tv_sec << "." << c.ts.tv_nsec;
    struct timespec omit = make_omit_timespec();
    EXPECT_TRUE(is_omit_timespec(&omit));
}

TEST(RoundupTest, DefaultUnitWithoutAConnection)
{
    struct {
        uint64_t in, out;
    } cases[] = {{0, 0}, {1, 4096}, {4096, 4096}, {4097, 8192}, {UINT64_C(1) << 40, UINT64_C(1) << 40}};
    for (const auto &c : cases)
        EXPECT_EQ(c.out, smb_roundup(nullptr, c.in)) << c.in;
}

TEST(StatusTest, ErrnoMapping)
{
    EXPECT_EQ(NT_STATUS_OBJECT_NAME_NOT_FOUND, map_nt_error_from_unix(ENOENT));
    EXPECT_EQ(NT_STATUS_NO_MEMORY, map_nt_error_from_unix(ENOMEM));
    EXPECT_EQ(NT_STATUS_UNSUCCESSFUL, map_nt_error_from_unix(ETXTBSY));
    EXPECT_EQ(ENOENT, map_errno_from_nt_status(NT_STATUS_OBJECT_NAME_NOT_FOUND));
    // A status with no errno mapping falls back to EIO, and its printed name to NT_STATUS_UNKNOWN.
    EXPECT_EQ(EIO, map_errno_from_nt_status(0xC0FFEE00));
    EXPECT_STREQ("NT_STATUS_OK", nt_errstr(NT_STATUS_OK));
    EXPECT_STREQ("NT_STATUS_UNKNOWN", nt_errstr(0xC0FFEE00));
}

void on_signal(int) {}

TEST(SysReadTest, RetriesAfterASignalAndReportsErrors)
{
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_signal; // no SA_RESTART: read(2) itself returns EINTR
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    int p[2];
    ASSERT_EQ(0, pipe(p));
    pthread_t reader = pthread_self();
    // The helper thread signals the reader while it is blocked in sys_read and only writes
    // afterwards, so the 3 bytes arrive only if sys_read retried after EINTR instead of returning
    // -1.
    std::thread t([&] {
        usleep(50000);
        pthread_kill(reader, SIGUSR1); // interrupts the blocked read
        usleep(50000);
        (void)write(p[1], "abc", 3);
    });
    char buf[8];
    ssize_t n = sys_read(p[0], buf, sizeof buf);
    t.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(3, n);
    close(p[1]);
    // Once the write end is closed, the empty pipe reads as 0; a read on the closed descriptor
    // then gives -1 with errno EBADF.
    EXPECT_EQ(0, sys_read(p[0], buf, sizeof buf));
    close(p[0]);
    EXPECT_EQ(-1, sys_read(p[0], buf, sizeof buf));
    EXPECT_EQ(EBADF, errno);
}

} // namespace
