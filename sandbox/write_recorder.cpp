// The write-recording disk: a FUSE file system (libfuse3, low-level API)
// that serves the images of recorded partitions as plain files and logs every
// write, fsync and close-time flush it receives (format in tarq/write_log.h).
//
// Process: the recorder is a child of Run()'s caller. It enters a mount
// namespace of its own before it mounts, so its mount cannot leak into the
// host and vanishes with it; the caller opens the served files through
// "/proc/<recorder>/root/..." and binds loop devices to them. It dies with
// its parent (PR_SET_PDEATHSIG) and ends on SIGTERM once the loop devices are
// gone.
//
// Why these open flags: no direct I/O and no writeback cache. The loop driver
// writes through the file's page cache; FUSE write-through then sends each
// write to us at once, in the loop driver's order, and a block-layer flush
// becomes vfs_fsync() of the file, which FUSE sends as FUSE_FSYNC. With a
// writeback cache the kernel would reorder and merge writes before we see
// them, and the log would not be what a disk sees.
//
// One thread serves every request, so the log order is the order in which
// the requests were answered, across all recorded images.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include "internal.h"
#include "tarq/write_log.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarq::sandbox {

std::string RecordFileName(const std::string &name)
{
    std::string s;
    for (char c : name)
        s += c == '/' ? (s.empty() ? '\0' : '_') : c;
    if (!s.empty() && s[0] == '\0')
        s.erase(0, 1);
    return s;
}

namespace detail {
namespace {

constexpr fuse_ino_t kFirstFile = 2; // FUSE_ROOT_ID is 1

struct Served {
    std::string name; // file name in the mount
    int fd = -1;      // the image
};

struct State {
    std::vector<Served> files;
    int log = -1;
};

int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The log is for the reader after the run, not for surviving a crash of the
// host: plain writes, no fsync.
void LogRecord(State *s, char kind, size_t file, uint64_t offset, const char *data, size_t len)
{
    unsigned char h[32] = {};
    h[0] = static_cast<unsigned char>(kind);
    h[1] = static_cast<unsigned char>(file);
    const uint32_t l = uint32_t(kind == 'W' ? len : 0);
    const int64_t t = NowNs();
    for (int i = 0; i < 4; ++i)
        h[4 + i] = static_cast<unsigned char>(l >> (8 * i));
    for (int i = 0; i < 8; ++i) {
        h[8 + i] = static_cast<unsigned char>(offset >> (8 * i));
        h[16 + i] = static_cast<unsigned char>(uint64_t(t) >> (8 * i));
    }
    std::string rec(reinterpret_cast<char *>(h), sizeof h);
    if (kind == 'W')
        rec.append(data, len);
    size_t done = 0;
    while (done < rec.size()) {
        ssize_t n = write(s->log, rec.data() + done, rec.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

State *Me(fuse_req_t req) { return static_cast<State *>(fuse_req_userdata(req)); }

Served *FileOf(State *s, fuse_ino_t ino)
{
    if (ino < kFirstFile || ino - kFirstFile >= s->files.size())
        return nullptr;
    return &s->files[ino - kFirstFile];
}

bool Attr(State *s, fuse_ino_t ino, struct stat *st)
{
    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0700;
        st->st_nlink = 2;
        return true;
    }
    Served *f = FileOf(s, ino);
    struct stat img;
    if (!f || fstat(f->fd, &img) != 0)
        return false;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = img.st_size;
    st->st_blksize = 4096;
    st->st_blocks = img.st_blocks;
    return true;
}

void OpInit(void *, fuse_conn_info *conn) { conn->want &= ~unsigned(FUSE_CAP_WRITEBACK_CACHE); }

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    State *s = Me(req);
    if (parent != FUSE_ROOT_ID)
        return (void)fuse_reply_err(req, ENOENT);
    for (size_t i = 0; i < s->files.size(); ++i) {
        if (s->files[i].name != name)
            continue;
        fuse_entry_param e{};
        e.ino = kFirstFile + i;
        if (!Attr(s, e.ino, &e.attr))
            return (void)fuse_reply_err(req, EIO);
        return (void)fuse_reply_entry(req, &e);
    }
    fuse_reply_err(req, ENOENT);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    struct stat st;
    if (!Attr(Me(req), ino, &st))
        return (void)fuse_reply_err(req, ENOENT);
    fuse_reply_attr(req, &st, 0);
}

// Only what an O_RDWR open without O_TRUNC asks; sizes stay as built.
void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int, fuse_file_info *fi) { OpGetattr(req, ino, fi); }

void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    if (!FileOf(Me(req), ino))
        return (void)fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT);
    fi->direct_io = 0;
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

void OpRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *)
{
    Served *f = FileOf(Me(req), ino);
    if (!f)
        return (void)fuse_reply_err(req, ENOENT);
    std::string buf(size, '\0');
    ssize_t n = pread(f->fd, buf.data(), size, off);
    if (n < 0)
        return (void)fuse_reply_err(req, errno);
    fuse_reply_buf(req, buf.data(), size_t(n));
}

void OpWrite(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off, fuse_file_info *)
{
    State *s = Me(req);
    Served *f = FileOf(s, ino);
    if (!f)
        return (void)fuse_reply_err(req, ENOENT);
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(f->fd, buf + done, size - done, off + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return (void)fuse_reply_err(req, n < 0 ? errno : EIO);
        done += size_t(n);
    }
    LogRecord(s, 'W', ino - kFirstFile, uint64_t(off), buf, size);
    fuse_reply_write(req, size);
}

void OpFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info *)
{
    State *s = Me(req);
    if (FileOf(s, ino))
        LogRecord(s, 'F', ino - kFirstFile, 0, nullptr, 0);
    fuse_reply_err(req, 0);
}

void OpFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    State *s = Me(req);
    if (FileOf(s, ino))
        LogRecord(s, 'C', ino - kFirstFile, 0, nullptr, 0);
    fuse_reply_err(req, 0);
}

void OpRelease(fuse_req_t req, fuse_ino_t, fuse_file_info *) { fuse_reply_err(req, 0); }

void OpStatfs(fuse_req_t req, fuse_ino_t)
{
    struct statvfs st {};
    st.f_bsize = st.f_frsize = 4096;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

[[noreturn]] void RecorderMain(const std::string &recordDir, const std::string &mountDir,
                               const std::vector<std::pair<std::string, std::string>> &images, int ready)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto die = [&](const std::string &msg) {
        std::string line = "error " + msg + "\n";
        (void)!write(ready, line.data(), line.size());
        _exit(1);
    };
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        die(Errno("recorder: cannot enter a mount namespace"));
    State s;
    s.log = open((recordDir + "/writes.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (s.log < 0)
        die(Errno("recorder: cannot create the log"));
    for (const auto &[name, path] : images) {
        Served f;
        f.name = RecordFileName(name) + ".img";
        f.fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (f.fd < 0)
            die(Errno("recorder: cannot open " + path));
        s.files.push_back(f);
    }
    fuse_lowlevel_ops ops{};
    ops.init = OpInit;
    ops.lookup = OpLookup;
    ops.getattr = OpGetattr;
    ops.setattr = OpSetattr;
    ops.open = OpOpen;
    ops.read = OpRead;
    ops.write = OpWrite;
    ops.flush = OpFlush;
    ops.release = OpRelease;
    ops.fsync = OpFsync;
    ops.statfs = OpStatfs;
    const char *argv[] = {"tarq-write-recorder", "-o", "allow_other", nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, &s);
    if (!se || fuse_set_signal_handlers(se) != 0)
        die("recorder: cannot create the FUSE session");
    if (fuse_session_mount(se, mountDir.c_str()) != 0)
        die("recorder: cannot mount the FUSE file system on " + mountDir);
    (void)!write(ready, "ready\n", 6);
    close(ready);
    fuse_session_loop(se);
    fuse_remove_signal_handlers(se);
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    close(s.log);
    _exit(0);
}

} // namespace

bool RecorderStart(const std::string &recordDir, const std::vector<std::pair<std::string, std::string>> &images,
                   Recorder *out, std::string *error)
{
    const std::string mountDir = recordDir + "/fs";
    if (!MakeDirs(mountDir, 0700, error))
        return false;
    std::string names;
    for (const auto &img : images)
        names += img.first + "\n";
    if (!WriteWholeFile(recordDir + "/files", names, 0644, error))
        return false;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *error = Errno("pipe");
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        *error = Errno("fork");
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    if (pid == 0) {
        close(ready[0]);
        RecorderMain(recordDir, mountDir, images, ready[1]);
    }
    close(ready[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(ready[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) {
            text.append(buf, size_t(n));
            if (text.find('\n') != std::string::npos)
                break;
        }
    close(ready[0]);
    out->pid = pid;
    if (text != "ready\n") {
        *error = text.rfind("error ", 0) == 0 ? text.substr(6, text.size() - 7) : "the write recorder did not start";
        std::string ignored;
        RecorderStop(out, &ignored);
        return false;
    }
    out->paths.clear();
    for (const auto &img : images)
        out->paths.push_back("/proc/" + std::to_string(pid) + "/root" + mountDir + "/" + RecordFileName(img.first) +
                             ".img");
    return true;
}

bool RecorderStop(Recorder *r, std::string *error)
{
    if (r->pid <= 0)
        return true;
    kill(r->pid, SIGTERM);
    int status = 0;
    while (waitpid(r->pid, &status, 0) < 0 && errno == EINTR) {
    }
    r->pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "the write recorder ended abnormally (status " + std::to_string(status) + ")";
        return false;
    }
    return true;
}

} // namespace detail
} // namespace tarq::sandbox
