// Several server processes, each on its own connection, on the streams of
// one file: nothing written is lost and no read mixes two writers' records.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "stream_fixture.h"

using stream_test::StreamShare;

namespace {

constexpr int kProcs = 8;
constexpr auto kRunTime = std::chrono::milliseconds(1500);
constexpr int kMinRounds = 20; // every process does at least this much, however slow

// A record: 16-byte header "w<writer> r<round>" padded, then a body whose
// bytes all derive from writer and round, so any mix of two records shows.
std::string Record(int writer, int round, size_t size)
{
    std::string r(size, '\0');
    snprintf(r.data(), 16, "w%02d r%08d", writer, round);
    for (size_t i = 16; i < size; ++i)
        r[i] = static_cast<char>('A' + (writer * 7 + round + static_cast<int>(i)) % 26);
    return r;
}

// Parses the record's header; true when the record is exactly Record(w, r, size).
bool WholeRecord(const std::string &got, size_t size, int *writer, int *round)
{
    if (got.size() != size || sscanf(got.c_str(), "w%02d r%08d", writer, round) != 2)
        return false;
    return got == Record(*writer, *round, size);
}

class StreamConcurrency : public StreamShare {
protected:
    void SetUp() override
    {
        StreamShare::SetUp();
        Connect();
        MakeFile("shared.bin", "base");
    }

    // Runs body(i, conn) in kProcs child processes, each with a connection
    // of its own; expects each to exit with 0.
    template <typename Body> void RunProcs(Body body)
    {
        std::vector<pid_t> pids;
        for (int i = 0; i < kProcs; ++i) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                TALLOC_CTX *frame = talloc_stackframe();
                struct smbd_share_config cfg;
                smbd_share_config_init(&cfg);
                cfg.path = share_.c_str();
                cfg.modules = "tarqvfs_stream";
                cfg.module_path = TARQ_STREAM_MODDIR;
                connection_struct *conn = nullptr;
                char err[256];
                if (smbd_conn_open(frame, &cfg, &conn, err, sizeof err) != 0)
                    _exit(90);
                const int rc = body(i, conn, frame);
                smbd_conn_close(conn);
                _exit(rc);
            }
            pids.push_back(pid);
        }
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            ASSERT_TRUE(WIFEXITED(status)) << "child died";
            EXPECT_EQ(0, WEXITSTATUS(status)) << "child reported a fault";
        }
    }
};

// Writes rec at 0 through an open of stream; reads it back whole. 0 or an exit code.
int WriteRecord(connection_struct *conn, TALLOC_CTX *ctx, const char *stream, const std::string &rec)
{
    struct smb_filename *f = synthetic_smb_fname(ctx, "shared.bin", stream, nullptr);
    files_struct *fsp = nullptr;
    if (smbd_file_open(ctx, conn, f, O_RDWR | O_CREAT, 0644, &fsp) != 0)
        return 10;
    const ssize_t n = SMB_VFS_PWRITE(fsp, rec.data(), rec.size(), 0);
    smbd_file_close(fsp);
    return n == static_cast<ssize_t>(rec.size()) ? 0 : 11;
}

int ReadStream(connection_struct *conn, TALLOC_CTX *ctx, const char *stream, size_t size,
               std::string *out)
{
    struct smb_filename *f = synthetic_smb_fname(ctx, "shared.bin", stream, nullptr);
    files_struct *fsp = nullptr;
    if (smbd_file_open(ctx, conn, f, O_RDONLY, 0, &fsp) != 0)
        return 20;
    out->assign(size + 1, '\0');
    const ssize_t n = SMB_VFS_PREAD(fsp, out->data(), size + 1, 0);
    smbd_file_close(fsp);
    if (n < 0)
        return 21;
    out->resize(static_cast<size_t>(n));
    return 0;
}

TEST_F(StreamConcurrency, DifferentStreamsOfOneFileLoseNothing)
{
    RunProcs([](int me, connection_struct *conn, TALLOC_CTX *ctx) {
        const std::string stream = ":s" + std::to_string(me) + ":$DATA";
        const size_t size = 3000 + static_cast<size_t>(me) * 1000;
        const auto end = std::chrono::steady_clock::now() + kRunTime;
        for (int round = 0; round < kMinRounds || std::chrono::steady_clock::now() < end; ++round) {
            TALLOC_CTX *req = talloc_stackframe();
            const std::string rec = Record(me, round, size);
            int rc = WriteRecord(conn, ctx, stream.c_str(), rec);
            std::string got;
            if (rc == 0)
                rc = ReadStream(conn, ctx, stream.c_str(), size, &got);
            if (rc == 0 && got != rec)
                rc = 30; // our own last write must be what we read
            TALLOC_FREE(req);
            if (rc != 0)
                return rc;
        }
        // The last round's record stays: leave the round count for the parent.
        return 0;
    });
    // Every stream is there, each holding a whole record of its own writer.
    auto listing = List("shared.bin");
    ASSERT_EQ(static_cast<size_t>(kProcs + 1), listing.size());
    for (int i = 0; i < kProcs; ++i) {
        const std::string stream = ":s" + std::to_string(i) + ":$DATA";
        const size_t size = 3000 + static_cast<size_t>(i) * 1000;
        int w = -1, r = -1;
        EXPECT_TRUE(WholeRecord(Get("shared.bin", stream.c_str()), size, &w, &r)) << stream;
        EXPECT_EQ(i, w);
        EXPECT_GE(r, kMinRounds - 1);
    }
}

TEST_F(StreamConcurrency, WritersOfOneStreamNeverMix)
{
    constexpr size_t kSize = 20000;
    ASSERT_EQ(static_cast<ssize_t>(kSize), Put("shared.bin", ":one:$DATA", Record(99, 0, kSize)));
    RunProcs([](int me, connection_struct *conn, TALLOC_CTX *ctx) {
        const auto end = std::chrono::steady_clock::now() + kRunTime;
        for (int round = 1; round < kMinRounds || std::chrono::steady_clock::now() < end; ++round) {
            TALLOC_CTX *req = talloc_stackframe();
            int rc = WriteRecord(conn, ctx, ":one:$DATA", Record(me, round, kSize));
            std::string got;
            if (rc == 0)
                rc = ReadStream(conn, ctx, ":one:$DATA", kSize, &got);
            int w = -1, r = -1;
            if (rc == 0 && !WholeRecord(got, kSize, &w, &r))
                rc = 40; // a torn or mixed record
            TALLOC_FREE(req);
            if (rc != 0)
                return rc;
        }
        return 0;
    });
    int w = -1, r = -1;
    EXPECT_TRUE(WholeRecord(Get("shared.bin", ":one:$DATA"), kSize, &w, &r));
    EXPECT_GE(w, 0);
    EXPECT_LT(w, kProcs);
}

} // namespace
