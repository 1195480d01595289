// A share served with the stream module loaded from its shared library, and
// small helpers that go through the whole chain as the server would.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "smbd_fixture.h"
#include "smbd/conn.h"
#include "smbd/includes.h"

namespace stream_test {

using smbd_test::DebugLogFile;

// Each test gets a fresh temporary root with the share folder inside it. conn_ stays null until
// Connect, and every name, open and listing is allocated on frame_, which lives until TearDown.
class StreamShare : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = smbd_test::MakeTempDir("stream");
        // The share is a subfolder so tests can check that nothing appears in root_ above it.
        share_ = root_ + "/share";
        std::filesystem::create_directory(share_);
        frame_ = talloc_stackframe();
        log_ = std::make_unique<DebugLogFile>(root_);
        // VFS logging is raised to level 3 so that the module's warnings, which tests search for,
        // reach the log file.
        debuglevel_set_class(DBGC_VFS, 3);
    }
    void TearDown() override
    {
        // The connection is closed before frame_ is freed, because it was opened on frame_.
        if (conn_ != nullptr)
            smbd_conn_close(conn_);
        // Debug level and POSIX pathnames are global, so they are reset for the next test.
        debuglevel_set_class(DBGC_VFS, -1);
        lp_set_posix_pathnames(false);
        TALLOC_FREE(frame_);
        log_.reset();
        // The working directory is moved out of root_ before root_ is deleted.
        std::filesystem::current_path("/");
        std::filesystem::remove_all(root_);
    }
    void Connect(int fstype = -1, bool posix = false)
    {
        // Connect may be called again with another share type; the old connection is closed first.
        if (conn_ != nullptr)
            smbd_conn_close(conn_);
        struct smbd_share_config cfg;
        smbd_share_config_init(&cfg);
        cfg.path = share_.c_str();
        cfg.modules = "tarqvfs_stream";
        cfg.module_path = TARQ_STREAM_MODDIR;
        cfg.veto_files = SMBD_STREAM_SHARE_VETO;
        cfg.fstype = fstype;
        cfg.posix_pathnames = posix;
        char err[512] = "";
        // On failure err is printed. The ASSERT only returns from Connect, so the calling test
        // goes on with conn_ null.
        ASSERT_EQ(0, smbd_conn_open(frame_, &cfg, &conn_, err, sizeof err)) << err;
    }
    std::string Path(const std::string &rel) const { return share_ + "/" + rel; }
    void MakeFile(const std::string &rel, const std::string &data = "base") { smbd_test::WriteFile(Path(rel), data); }

    struct smb_filename *Name(const std::string &base, const char *stream = nullptr)
    {
        return synthetic_smb_fname(frame_, base.c_str(), stream, nullptr);
    }
    files_struct *Open(const std::string &base, const char *stream, int flags)
    {
        files_struct *fsp = nullptr;
        if (smbd_file_open(frame_, conn_, Name(base, stream), flags, 0644, &fsp) != 0)
            return nullptr;
        return fsp;
    }
    // Writes data at off through an open with O_CREAT; the write's result.
    ssize_t Put(const std::string &base, const char *stream, const std::string &data, off_t off = 0)
    {
        files_struct *fsp = Open(base, stream, O_RDWR | O_CREAT);
        // -2 tells a failed open apart from a failed write, which gives -1.
        if (fsp == nullptr)
            return -2;
        ssize_t n = SMB_VFS_PWRITE(fsp, data.data(), data.size(), off);
        // The close result is only checked; the write count is returned either way.
        EXPECT_EQ(0, smbd_file_close(fsp));
        return n;
    }
    // Reads up to len bytes at off through a read-only open; nullopt-like "<open failed>".
    std::string Get(const std::string &base, const char *stream, size_t len = 65536, off_t off = 0)
    {
        files_struct *fsp = Open(base, stream, O_RDONLY);
        if (fsp == nullptr)
            return "<open failed>";
        // The buffer is cut to the bytes read: a default 65536-byte read of "memo" returns n=4 and
        // yields "memo".
        std::string buf(len, '\0');
        ssize_t n = SMB_VFS_PREAD(fsp, buf.data(), len, off);
        EXPECT_EQ(0, smbd_file_close(fsp));
        if (n < 0)
            return "<read failed>";
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    // name -> size of every listed stream, in order.
    std::vector<std::pair<std::string, off_t>> List(const std::string &base)
    {
        unsigned int n = 0;
        struct stream_struct *streams = nullptr;
        // No open file is passed, so the streams are looked up by base name alone.
        EXPECT_EQ(0u, SMB_VFS_STREAMINFO(conn_, nullptr, base.c_str(), frame_, &n, &streams));
        std::vector<std::pair<std::string, off_t>> out;
        for (unsigned i = 0; i < n; ++i)
            out.emplace_back(streams[i].name, streams[i].size);
        return out;
    }
    // stat result; st filled on success.
    int Stat(const std::string &base, const char *stream, SMB_STRUCT_STAT *st = nullptr)
    {
        struct smb_filename *f = Name(base, stream);
        int rc = SMB_VFS_STAT(conn_, f);
        // f->st is copied only on success, so st is left as it was when stat fails.
        if (rc == 0 && st != nullptr)
            *st = f->st;
        return rc;
    }

    std::string root_, share_;
    TALLOC_CTX *frame_ = nullptr;
    connection_struct *conn_ = nullptr;
    std::unique_ptr<DebugLogFile> log_;
};

// The 60-byte AfpInfo record with the given 32 bytes of Finder information.
inline std::string AfpInfo(const std::string &fi)
{
    // The length 16 is given because the header holds NUL bytes. With 32 bytes of Finder
    // information and 12 zeros, the record is 16+32+12=60 bytes.
    std::string rec("AFP\0\0\0\1\0\0\0\0\0\0\0\0\x80", 16);
    rec += fi;
    rec.append(12, '\0');
    return rec;
}

} // namespace stream_test
