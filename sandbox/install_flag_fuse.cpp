// The install-flag file served over FUSE.
//
// On the appliance "/proc/sys/kernel/tarq_install_flag" is a kernel counter:
// each write of "1" raises it, each "0" lowers it, a read shows it. A plain
// file cannot count, so the sandbox mounts a one-file FUSE file system on
// that path (root mode S_IFREG, fd= mount option) and answers the kernel's
// requests here, speaking the FUSE protocol directly (no libfuse needed).
// Every open uses direct I/O, so each write() reaches us as one request and
// every read sees the current count; the count is exact under any
// interleaving because requests are handled one at a time.
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/fuse.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tarq::sandbox::detail {
namespace {

constexpr uint32_t kMaxWrite = 64 * 1024;

template <typename T>
bool Reply(int fd, uint64_t unique, int err, const T *body, size_t bodyLen)
{
    fuse_out_header h{};
    h.unique = unique;
    h.error = -err;
    h.len = uint32_t(sizeof h + (err ? 0 : bodyLen));
    char buf[sizeof h + 4096];
    memcpy(buf, &h, sizeof h);
    if (!err && bodyLen)
        memcpy(buf + sizeof h, body, bodyLen);
    ssize_t n = write(fd, buf, h.len);
    // ENOENT: the request was interrupted meanwhile; not a failure of ours.
    return n == ssize_t(h.len) || errno == ENOENT;
}

bool ReplyErr(int fd, uint64_t unique, int err) { return Reply<char>(fd, unique, err, nullptr, 0); }

} // namespace

bool InstallFlagServer::HandleOne()
{
    if (buf_.empty())
        buf_.resize(kMaxWrite + 4096 + sizeof(fuse_in_header) + sizeof(fuse_write_in));
    ssize_t n = read(fd_, buf_.data(), buf_.size());
    if (n < 0)
        return errno == EINTR || errno == EAGAIN || errno == ENOENT;
    if (size_t(n) < sizeof(fuse_in_header))
        return false;
    fuse_in_header in;
    memcpy(&in, buf_.data(), sizeof in);
    const char *arg = buf_.data() + sizeof in;
    std::string text = std::to_string(count_) + "\n";

    fuse_attr attr{};
    attr.ino = FUSE_ROOT_ID;
    attr.mode = S_IFREG | 0644;
    attr.nlink = 1;
    attr.size = text.size();
    attr.blksize = 4096;

    switch (in.opcode) {
    case FUSE_INIT: {
        fuse_init_in init;
        memcpy(&init, arg, std::min(sizeof init, size_t(n) - sizeof in));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = init.max_readahead;
        out.max_write = kMaxWrite;
        out.max_background = 4;
        out.congestion_threshold = 3;
        out.time_gran = 1;
        return Reply(fd_, in.unique, 0, &out, sizeof out);
    }
    case FUSE_GETATTR:
    case FUSE_SETATTR: { // SETATTR comes with O_TRUNC opens; the size is ours
        fuse_attr_out out{};
        out.attr = attr;
        return Reply(fd_, in.unique, 0, &out, sizeof out);
    }
    case FUSE_OPEN: {
        fuse_open_out out{};
        out.open_flags = FOPEN_DIRECT_IO;
        return Reply(fd_, in.unique, 0, &out, sizeof out);
    }
    case FUSE_READ: {
        fuse_read_in rd;
        memcpy(&rd, arg, sizeof rd);
        size_t off = std::min<uint64_t>(rd.offset, text.size());
        size_t len = std::min<size_t>(rd.size, text.size() - off);
        return Reply(fd_, in.unique, 0, text.data() + off, len);
    }
    case FUSE_WRITE: {
        fuse_write_in wr;
        memcpy(&wr, arg, sizeof wr);
        std::string data(arg + sizeof wr, std::min<size_t>(wr.size, size_t(n) - sizeof in - sizeof wr));
        while (!data.empty() && (data.back() == '\n' || data.back() == ' '))
            data.pop_back();
        if (data == "1")
            ++count_;
        else if (data == "0")
            count_ = std::max(0, count_ - 1);
        else
            return ReplyErr(fd_, in.unique, EINVAL);
        fuse_write_out out{};
        out.size = wr.size;
        return Reply(fd_, in.unique, 0, &out, sizeof out);
    }
    case FUSE_FLUSH:
    case FUSE_RELEASE:
    case FUSE_FSYNC:
    case FUSE_ACCESS:
        return ReplyErr(fd_, in.unique, 0);
    case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = 4096;
        out.st.namelen = 255;
        return Reply(fd_, in.unique, 0, &out, sizeof out);
    }
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
        return true; // no reply expected
    case FUSE_DESTROY:
        ReplyErr(fd_, in.unique, 0);
        return false;
    case FUSE_LOOKUP:
        return ReplyErr(fd_, in.unique, ENOENT);
    default:
        return ReplyErr(fd_, in.unique, ENOSYS);
    }
}

} // namespace tarq::sandbox::detail
