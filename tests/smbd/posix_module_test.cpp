// The bottom module on a real share folder: every operation it provides,
// its paths relative to the share, and its answer for stream names.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "smbd_fixture.h"
#include "smbd/includes.h"

namespace fs = std::filesystem;
using smbd_test::ShareFixture;

namespace {

// Each test starts connected to a share folder that holds a ten-byte file "f" ("0123456789") and
// an empty directory "d". Open reports a failed open as a test failure and returns null.
class PosixModuleTest : public ShareFixture {
protected:
    void SetUp() override
    {
        ShareFixture::SetUp();
        Connect();
        smbd_test::WriteFile(Path("f"), "0123456789");
        fs::create_directory(Path("d"));
    }
    struct smb_filename *Name(const char *base, const char *stream = nullptr)
    {
        return synthetic_smb_fname(frame_, base, stream, nullptr);
    }
    files_struct *Open(const char *base, int flags, mode_t mode = 0644)
    {
        files_struct *fsp = nullptr;
        EXPECT_EQ(0, smbd_file_open(frame_, conn_, Name(base), flags, mode, &fsp)) << strerror(errno);
        return fsp;
    }
};

TEST_F(PosixModuleTest, PathsAreRelativeToTheShareFolder)
{
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // Connecting makes the share folder the working directory, which is why names relative to the
    // share resolve.
    EXPECT_EQ(fs::canonical(share_).string(), cwd);
    EXPECT_STREQ(cwd, conn_->connectpath);
    for (const char *self : {"", "."}) {
        struct smb_filename *f = Name(self);
        ASSERT_EQ(0, SMB_VFS_STAT(conn_, f)) << "[" << self << "]";
        EXPECT_TRUE(S_ISDIR(f->st.st_ex_mode));
    }
    // Another folder as working directory: activating the share returns to it.
    ASSERT_EQ(0, chdir("/"));
    // Activation must change back into the share folder, or the relative stat of "f" below would
    // look in the root folder.
    ASSERT_EQ(0, smbd_conn_activate(conn_));
    struct smb_filename *f = Name("f");
    ASSERT_EQ(0, SMB_VFS_STAT(conn_, f));
    EXPECT_EQ(10, f->st.st_ex_size);
}

TEST_F(PosixModuleTest, ReadWriteSeekTruncateOnAnOpenFile)
{
    // pread and pwrite leave the position at 0, so read gets "01" and write puts "XY" at offset 2.
    // After the pwrite the file is "01234567abc", 11 bytes, so SEEK_END -2 gives 9, and truncating
    // to 6 leaves "01XY45".
    files_struct *fsp = Open("f", O_RDWR);
    ASSERT_NE(nullptr, fsp);
    char buf[16] = {};
    EXPECT_EQ(4, SMB_VFS_PREAD(fsp, buf, 4, 3));
    EXPECT_EQ(0, memcmp(buf, "3456", 4));
    EXPECT_EQ(3, SMB_VFS_PWRITE(fsp, "abc", 3, 8)); // grows the file to 11 bytes
    EXPECT_EQ(2, SMB_VFS_READ(fsp, buf, 2));        // read/write use the file position
    EXPECT_EQ(0, memcmp(buf, "01", 2));
    EXPECT_EQ(2, SMB_VFS_WRITE(fsp, "XY", 2));
    EXPECT_EQ(9, SMB_VFS_LSEEK(fsp, -2, SEEK_END));
    EXPECT_EQ(0, SMB_VFS_FTRUNCATE(fsp, 6));
    EXPECT_EQ(0, SMB_VFS_FSYNC(fsp));
    SMB_STRUCT_STAT st;
    ASSERT_EQ(0, SMB_VFS_FSTAT(fsp, &st));
    EXPECT_EQ(6, st.st_ex_size);
    EXPECT_TRUE(S_ISREG(st.st_ex_mode));
    ASSERT_EQ(0, smbd_file_close(fsp));
    EXPECT_EQ("01XY45", smbd_test::ReadFile(Path("f")));
}

TEST_F(PosixModuleTest, OpenHonoursFlagsAndMode)
{
    files_struct *fsp = nullptr;
    errno = 0;
    // O_EXCL on an existing file fails, and so does a missing file without O_CREAT; each returns
    // -1, sets errno and leaves fsp null.
    EXPECT_EQ(-1, smbd_file_open(frame_, conn_, Name("f"), O_RDWR | O_CREAT | O_EXCL, 0600, &fsp));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(-1, smbd_file_open(frame_, conn_, Name("missing"), O_RDONLY, 0, &fsp));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(nullptr, fsp);

    // Umask 022 removes no bits from 0640, so the check shows the requested mode reaches the file
    // as given.
    umask(022);
    fsp = Open("new", O_WRONLY | O_CREAT, 0640);
    ASSERT_NE(nullptr, fsp);
    EXPECT_EQ(0, smbd_file_close(fsp));
    EXPECT_EQ(0640u, static_cast<unsigned>(fs::status(Path("new")).permissions()));
}

TEST_F(PosixModuleTest, StatFollowsLinksAndLstatDoesNot)
{
    fs::create_symlink("f", Path("link"));
    // Two records name the same link: stat reports the ten-byte target, and lstat reports the link
    // itself.
    struct smb_filename *a = Name("link"), *b = Name("link");
    ASSERT_EQ(0, SMB_VFS_STAT(conn_, a));
    ASSERT_EQ(0, SMB_VFS_LSTAT(conn_, b));
    EXPECT_TRUE(S_ISREG(a->st.st_ex_mode));
    EXPECT_EQ(10, a->st.st_ex_size);
    EXPECT_TRUE(S_ISLNK(b->st.st_ex_mode));
    struct stat raw;
    ASSERT_EQ(0, stat(Path("f").c_str(), &raw));
    EXPECT_EQ(raw.st_ino, a->st.st_ex_ino);
    EXPECT_EQ(raw.st_dev, a->st.st_ex_dev);
    EXPECT_EQ(raw.st_blocks, a->st.st_ex_blocks);
    EXPECT_EQ(raw.st_mtim.tv_nsec, a->st.st_ex_mtime.tv_nsec);
}

TEST_F(PosixModuleTest, RenameUnlinkMkdirRmdir)
{
    ASSERT_EQ(0, SMB_VFS_RENAME(conn_, Name("f"), Name("d/g")));
    EXPECT_FALSE(fs::exists(Path("f")));
    EXPECT_EQ("0123456789", smbd_test::ReadFile(Path("d/g")));

    errno = 0;
    // rmdir takes a plain path string and fails with ENOTEMPTY while d/g is still inside the
    // folder.
    EXPECT_EQ(-1, SMB_VFS_RMDIR(conn_, "d"));
    EXPECT_EQ(ENOTEMPTY, errno);
    ASSERT_EQ(0, SMB_VFS_UNLINK(conn_, Name("d/g")));
    EXPECT_EQ(-1, SMB_VFS_UNLINK(conn_, Name("d/g")));
    EXPECT_EQ(ENOENT, errno);
    ASSERT_EQ(0, SMB_VFS_RMDIR(conn_, "d"));
    EXPECT_FALSE(fs::exists(Path("d")));
    ASSERT_EQ(0, SMB_VFS_MKDIR(conn_, "d2", 0755));
    EXPECT_TRUE(fs::is_directory(Path("d2")));
}

TEST_F(PosixModuleTest, NtimesSetsNanosecondsAndLeavesOmittedTimes)
{
    struct stat before;
    ASSERT_EQ(0, stat(Path("f").c_str(), &before));
    struct smb_file_time ft;
    // Omitted atime, ctime and create time keep their values, so only mtime changes, down to the
    // nanosecond.
    ft.atime = make_omit_timespec();
    ft.ctime = ft.create_time = make_omit_timespec();
    ft.mtime = {1234567890, 123456789};
    ASSERT_EQ(0, SMB_VFS_NTIMES(conn_, Name("f"), &ft));
    struct stat after;
    ASSERT_EQ(0, stat(Path("f").c_str(), &after));
    EXPECT_EQ(1234567890, after.st_mtim.tv_sec);
    EXPECT_EQ(123456789, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_atim.tv_sec, after.st_atim.tv_sec);
    EXPECT_EQ(before.st_atim.tv_nsec, after.st_atim.tv_nsec);

    ft.mtime = {0, 0}; // the zero time is "not given" as well
    ft.atime = {1000, 0};
    ASSERT_EQ(0, SMB_VFS_NTIMES(conn_, Name("f"), &ft));
    ASSERT_EQ(0, stat(Path("f").c_str(), &after));
    // Since mtime {0, 0} counts as not given, mtime keeps 1234567890 while atime becomes 1000.
    EXPECT_EQ(1234567890, after.st_mtim.tv_sec);
    EXPECT_EQ(1000, after.st_atim.tv_sec);
}

TEST_F(PosixModuleTest, RecvfileWritesExactlyCountBytesAtTheOffset)
{
    int p[2];
    ASSERT_EQ(0, pipe(p));
    ASSERT_EQ(7, write(p[1], "ABCDEFGtail", 7));
    files_struct *fsp = Open("f", O_RDWR);
    ASSERT_NE(nullptr, fsp);
    // The five bytes "ABCDE" land at offsets 2 to 6, giving "01ABCDE789" and leaving "FG" in the
    // pipe.
    EXPECT_EQ(5, SMB_VFS_RECVFILE(p[0], fsp, 2, 5));
    // Only 2 bytes are left in the pipe and the sender is gone.
    close(p[1]);
    errno = 0;
    // The pipe yields only "FG" before end of file, so the call writes those 2 bytes at offset 0
    // and then fails with EPIPE, which turns the file into "FGABCDE789".
    EXPECT_EQ(-1, SMB_VFS_RECVFILE(p[0], fsp, 0, 3));
    EXPECT_EQ(EPIPE, errno);
    close(p[0]);
    ASSERT_EQ(0, smbd_file_close(fsp));
    // The failed call still wrote the 2 bytes it got.
    EXPECT_EQ("FGABCDE789", smbd_test::ReadFile(Path("f")));
}

TEST_F(PosixModuleTest, StreaminfoListsTheDataStreamOfFilesOnly)
{
    // The list starts with one entry, as a module above would leave it; the bottom module appends
    // its own entry and keeps the existing ones.
    unsigned int n = 1;
    auto *list = talloc_array(frame_, struct stream_struct, 1);
    list[0] = {3, 4096, talloc_strdup(list, ":above:$DATA")}; // from a module above
    ASSERT_EQ(NT_STATUS_OK, SMB_VFS_STREAMINFO(conn_, nullptr, "f", frame_, &n, &list));
    ASSERT_EQ(2u, n);
    EXPECT_STREQ(":above:$DATA", list[0].name);
    EXPECT_STREQ("::$DATA", list[1].name);
    // The appended "::$DATA" entry carries the file size, 10, an allocation size rounded to 4096
    // on this connection, and a name owned by the list array.
    EXPECT_EQ(10, list[1].size);
    EXPECT_EQ(4096, list[1].alloc_size);
    EXPECT_EQ(list, talloc_parent(list[1].name));

    // The same through an open file.
    files_struct *fsp = Open("f", O_RDONLY);
    ASSERT_EQ(NT_STATUS_OK, SMB_VFS_STREAMINFO(conn_, fsp, nullptr, frame_, &n, &list));
    // The list from the first call is passed in again, so the entry is appended a second time and
    // n goes from 2 to 3.
    EXPECT_EQ(3u, n);
    smbd_file_close(fsp);

    unsigned int m = 0;
    struct stream_struct *none = nullptr;
    // A directory gets no data-stream entry and m stays 0, while a missing name fails with
    // NT_STATUS_OBJECT_NAME_NOT_FOUND.
    ASSERT_EQ(NT_STATUS_OK, SMB_VFS_STREAMINFO(conn_, nullptr, "d", frame_, &m, &none));
    EXPECT_EQ(0u, m);
    EXPECT_EQ(NT_STATUS_OBJECT_NAME_NOT_FOUND, SMB_VFS_STREAMINFO(conn_, nullptr, "missing", frame_, &m, &none));
}

TEST_F(PosixModuleTest, NamedStreamsDoNotExistButTheDefaultStreamIsTheFile)
{
    // Every operation on a named stream fails with ENOENT, and none falls through to the base
    // file: after the unlink and rename, "f" still exists.
    struct smb_filename *s = Name("f", ":x:$DATA");
    errno = 0;
    EXPECT_EQ(-1, SMB_VFS_STAT(conn_, s));
    EXPECT_EQ(ENOENT, errno);
    errno = 0;
    EXPECT_EQ(-1, SMB_VFS_LSTAT(conn_, s));
    EXPECT_EQ(ENOENT, errno);
    errno = 0;
    EXPECT_EQ(-1, SMB_VFS_UNLINK(conn_, s));
    EXPECT_EQ(ENOENT, errno);
    errno = 0;
    EXPECT_EQ(-1, SMB_VFS_RENAME(conn_, s, Name("f", ":y:$DATA")));
    EXPECT_EQ(ENOENT, errno);
    struct smb_file_time ft = {};
    errno = 0;
    EXPECT_EQ(-1, SMB_VFS_NTIMES(conn_, s, &ft));
    EXPECT_EQ(ENOENT, errno);
    files_struct *fsp = nullptr;
    EXPECT_EQ(-1, smbd_file_open(frame_, conn_, s, O_RDONLY, 0, &fsp));
    EXPECT_TRUE(fs::exists(Path("f")));

    // The default stream, matched in any case, stands for the file itself and stats as its ten
    // bytes.
    struct smb_filename *def = Name("f", "::$data");
    ASSERT_EQ(0, SMB_VFS_STAT(conn_, def));
    EXPECT_EQ(10, def->st.st_ex_size);
}

TEST_F(PosixModuleTest, CapabilitiesHaveNoNamedStreams)
{
    enum timestamp_set_resolution res = TIMESTAMP_SET_SECONDS;
    uint32_t caps = SMB_VFS_FS_CAPABILITIES(conn_, &res);
    EXPECT_EQ(0u, caps & FILE_NAMED_STREAMS);
    EXPECT_NE(0u, caps & FILE_CASE_PRESERVED_NAMES);
    EXPECT_EQ(TIMESTAMP_SET_NT_OR_BETTER, res);
}

// Share parameters: each connection has its own number and type code.
TEST_F(ShareFixture, ShareParametersPerConnection)
{
    // The second argument to Connect becomes this connection's type code, which lp_tarq_fstype
    // reads back below.
    Connect(nullptr, 18);
    struct smbd_share_config cfg;
    smbd_share_config_init(&cfg);
    cfg.path = share_.c_str();
    cfg.fstype = 0;
    cfg.posix_pathnames = true;
    // A roundup size of 0 turns rounding off for this connection, so smb_roundup(fat, 5) stays 5,
    // while conn_ rounds 5 up to 4096.
    cfg.allocation_roundup_size = 0;
    connection_struct *fat = nullptr;
    ASSERT_EQ(0, smbd_conn_open(frame_, &cfg, &fat, nullptr, 0));
    EXPECT_NE(SNUM(conn_), SNUM(fat));
    EXPECT_EQ(18, lp_tarq_fstype(SNUM(conn_)));
    EXPECT_EQ(0, lp_tarq_fstype(SNUM(fat)));
    EXPECT_EQ(-1, lp_tarq_fstype(-1));
    EXPECT_EQ(-1, lp_tarq_fstype(9999));

    // The active connection decides lp_posix_pathnames and smb_roundup.
    EXPECT_TRUE(lp_posix_pathnames());
    EXPECT_EQ(5u, smb_roundup(fat, 5));
    EXPECT_EQ(4096u, smb_roundup(conn_, 5));
    // Opening fat left its POSIX path names in force; activating conn_ switches lp_posix_pathnames
    // to conn_'s setting and makes conn_ current.
    ASSERT_EQ(0, smbd_conn_activate(conn_));
    EXPECT_FALSE(lp_posix_pathnames());
    EXPECT_EQ(conn_, smbd_conn_current());

    int fat_snum = SNUM(fat);
    // Closing fat releases its number, so its type code reads as -1 afterwards, while conn_ keeps
    // 18.
    smbd_conn_close(fat);
    EXPECT_EQ(-1, lp_tarq_fstype(fat_snum));
    EXPECT_EQ(18, lp_tarq_fstype(SNUM(conn_)));
}

} // namespace
