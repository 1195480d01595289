// Several server processes, each on its own connection, on the streams of
// one file: nothing written is lost and no read mixes two writers' records.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "stream_fixture.h"
#include "tarq/adouble.h"
#include "tarq/eastore.h"

using stream_test::AfpInfo;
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

    // A connection of a child process's own to the share, as a second server
    // process would have; a child that cannot connect ends with 90.
    connection_struct *ChildConnection(TALLOC_CTX *frame)
    {
        struct smbd_share_config cfg;
        smbd_share_config_init(&cfg);
        cfg.path = share_.c_str();
        cfg.modules = "tarqvfs_stream";
        cfg.module_path = TARQ_STREAM_MODDIR;
        cfg.veto_files = SMBD_STREAM_SHARE_VETO;
        connection_struct *conn = nullptr;
        char err[256];
        if (smbd_conn_open(frame, &cfg, &conn, err, sizeof err) != 0)
            _exit(90);
        return conn;
    }

    // Runs body(i, conn) in kProcs child processes, each with a connection
    // of its own; expects each to exit with 0.
    template <typename Body>
    void RunProcs(Body body)
    {
        std::vector<pid_t> pids;
        for (int i = 0; i < kProcs; ++i) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                TALLOC_CTX *frame = talloc_stackframe();
                connection_struct *conn = ChildConnection(frame);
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

int ReadStream(connection_struct *conn, TALLOC_CTX *ctx, const char *stream, size_t size, std::string *out)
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

// Finder information, resource-fork writes and truncations of one file from
// several server processes at once: every change of the AppleDouble header is
// one step, so none undoes another. Process 0 is the only writer of Finder
// information and must always read back what it wrote last; the others write
// and cut the fork. Afterwards the header parses, holds the last Finder
// information written, and its fork length is the fork data in the file.
TEST_F(StreamConcurrency, FinderInfoAndResourceForkChangesAreNotLost)
{
    ASSERT_EQ(60, Put("shared.bin", ":AFP_AfpInfo:$DATA", AfpInfo(std::string(32, '0'))));
    const std::string last_fi = root_ + "/last_fi";
    RunProcs([&last_fi](int me, connection_struct *conn, TALLOC_CTX *ctx) {
        std::mt19937 rng(static_cast<unsigned>(me) * 7919u + 1);
        const auto end = std::chrono::steady_clock::now() + kRunTime;
        for (int round = 0; round < kMinRounds || std::chrono::steady_clock::now() < end; ++round) {
            TALLOC_CTX *req = talloc_stackframe();
            int rc = 0;
            if (me == 0) {
                char fi[33];
                snprintf(fi, sizeof fi, "FI%030d", round);
                const std::string rec = AfpInfo(std::string(fi, 32));
                rc = WriteRecord(conn, ctx, ":AFP_AfpInfo:$DATA", rec);
                std::string got;
                if (rc == 0)
                    rc = ReadStream(conn, ctx, ":AFP_AfpInfo:$DATA", 60, &got);
                if (rc == 0 && got != rec)
                    rc = 50; // another process's header write undid ours
                if (rc == 0)
                    std::ofstream(last_fi, std::ios::trunc) << std::string(fi, 32);
            } else {
                struct smb_filename *f = synthetic_smb_fname(ctx, "shared.bin", ":AFP_Resource:$DATA", nullptr);
                files_struct *fsp = nullptr;
                if (smbd_file_open(ctx, conn, f, O_RDWR | O_CREAT, 0644, &fsp) != 0) {
                    rc = 60; // the header can no longer be read
                } else {
                    if (me % 2 == 1) {
                        const std::string data(std::uniform_int_distribution<size_t>(1, 3000)(rng), char('a' + me));
                        const off_t off = std::uniform_int_distribution<off_t>(0, 3000)(rng);
                        if (SMB_VFS_PWRITE(fsp, data.data(), data.size(), off) != static_cast<ssize_t>(data.size()))
                            rc = 61;
                    } else if (SMB_VFS_FTRUNCATE(fsp, std::uniform_int_distribution<off_t>(0, 2000)(rng)) != 0) {
                        rc = 62;
                    }
                    smbd_file_close(fsp);
                }
            }
            TALLOC_FREE(req);
            if (rc != 0)
                return rc;
        }
        return 0;
    });

    struct adouble ad {};
    ASSERT_EQ(0, TarqADInit(&ad, 0, -1));
    ASSERT_EQ(0, ad_open(&ad, Path("shared.bin").c_str(), ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_NOWRITE, 0777))
        << "the header no longer parses: " << strerror(errno);
    std::ifstream in(last_fi);
    std::string want;
    std::getline(in, want);
    ASSERT_EQ(32u, want.size());
    ASSERT_NE(nullptr, ad_entry(&ad, ADEID_FINDERI));
    EXPECT_EQ(want, std::string(ad_entry(&ad, ADEID_FINDERI), 32)) << "Finder information went back";
    const off_t fork_len = ad_size(&ad, ADEID_RFORK);
    const off_t fork_off = ad_getentryoff(&ad, ADEID_RFORK);
    ad_close(&ad, ADFLAGS_HF | ADFLAGS_RF);
    struct stat st;
    ASSERT_EQ(0, stat(Path("@eaDir/shared.bin/" TARQEA_NAME_RESOURCE).c_str(), &st));
    EXPECT_EQ(st.st_size, fork_off + fork_len) << "the fork length is not the fork data";
}

// A server process whose open stream's container is cut short by another
// process must see an error on its next request, not die: the EA store may
// not touch the container through a mapping.
TEST_F(StreamConcurrency, OpenStreamSurvivesItsContainerBeingCut)
{
    const std::string data = Record(1, 1, 10000);
    ASSERT_EQ(static_cast<ssize_t>(data.size()), Put("shared.bin", ":s:$DATA", data));
    const std::string container = Path("@eaDir/shared.bin/" TARQEA_NAME_STREAM);
    for (off_t cut : {off_t(0), off_t(100), off_t(2100), off_t(4000)}) {
        ASSERT_EQ(static_cast<ssize_t>(data.size()), Put("shared.bin", ":s:$DATA", data));
        int ready[2], go[2];
        ASSERT_EQ(0, pipe(ready));
        ASSERT_EQ(0, pipe(go));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TALLOC_CTX *frame = talloc_stackframe();
            connection_struct *conn = ChildConnection(frame);
            files_struct *fsp = nullptr;
            if (smbd_file_open(frame, conn, synthetic_smb_fname(frame, "shared.bin", ":s:$DATA", nullptr), O_RDONLY, 0,
                               &fsp) != 0)
                _exit(91);
            std::string buf(data.size(), '\0');
            for (int i = 0; i < 40; ++i) // many requests on one open stream
                if (SMB_VFS_PREAD(fsp, buf.data(), buf.size(), 0) != static_cast<ssize_t>(buf.size()) || buf != data)
                    _exit(92);
            char c = 0;
            if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1)
                _exit(93);
            errno = 0;
            const ssize_t n = SMB_VFS_PREAD(fsp, buf.data(), buf.size(), 0);
            // The data lay past every cut: the request fails and says why, or
            // finds the older slot intact, which still held the stream empty
            // (the open with O_CREAT committed it before the write).
            const int rc = (n == -1 && errno != 0) || n == 0 ? 0 : 94;
            smbd_file_close(fsp);
            smbd_conn_close(conn);
            _exit(rc);
        }
        close(ready[1]);
        close(go[0]);
        char c = 0;
        ASSERT_EQ(1, read(ready[0], &c, 1)) << "cut " << cut;
        ASSERT_EQ(0, truncate(container.c_str(), cut));
        ASSERT_EQ(1, write(go[1], "g", 1));
        close(ready[0]);
        close(go[1]);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_FALSE(WIFSIGNALED(status)) << "cut " << cut << ": server process killed by signal " << WTERMSIG(status);
        EXPECT_EQ(0, WEXITSTATUS(status)) << "cut " << cut;
        ASSERT_EQ(0, truncate(container.c_str(), 0)); // an empty container again
    }
}

} // namespace
