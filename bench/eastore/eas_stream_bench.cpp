// A 64 MiB stream written and read in 64 KiB requests, each request one
// container session (open with lock, write or read, close) as the stream
// module does it, against plain pwrite/pread of a file in the same folder.
// Both run in the same iteration; the counter "ratio" is container time over
// plain time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tarq/eastore.h"

namespace {

constexpr size_t kTotal = 64u << 20;
constexpr size_t kChunk = 64u << 10;

struct Place {
    std::string dir, file, plain;
    Place()
    {
        char tmpl[] = "/tmp/eas-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            std::abort();
        dir = tmpl;
        file = dir + "/f";
        plain = dir + "/plain";
        close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    }
    ~Place() { std::filesystem::remove_all(dir); }
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void ContainerWrite(int fd, const std::vector<char> &buf)
{
    for (size_t off = 0; off < kTotal; off += kChunk) {
        TARQEAS *h = TARQEASOpen(fd, TARQEAS_LOCK_WRITE);
        if (!h || TARQEASWrite(h, "stream", buf.data(), kChunk, uint32_t(off), TARQEAS_WRITE_DATA) != ssize_t(kChunk) ||
            TARQEASClose(h) != 0)
            std::abort();
    }
}

void ContainerRead(int fd, std::vector<char> &buf)
{
    for (size_t off = 0; off < kTotal; off += kChunk) {
        TARQEAS *h = TARQEASOpen(fd, TARQEAS_LOCK_READ);
        if (!h || TARQEASRead(h, "stream", buf.data(), kChunk, off) != ssize_t(kChunk))
            std::abort();
        TARQEASClose(h);
    }
}

void PlainWrite(int fd, const std::vector<char> &buf)
{
    for (size_t off = 0; off < kTotal; off += kChunk)
        if (pwrite(fd, buf.data(), kChunk, off_t(off)) != ssize_t(kChunk))
            std::abort();
}

void PlainRead(int fd, std::vector<char> &buf)
{
    for (size_t off = 0; off < kTotal; off += kChunk)
        if (pread(fd, buf.data(), kChunk, off_t(off)) != ssize_t(kChunk))
            std::abort();
}

// The least any store that locks per request pays: the same OFD lock and
// unlock around each plain request.
void OfdLock(int fd, short type)
{
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &fl) != 0)
        std::abort();
}

void LockedWrite(int fd, const std::vector<char> &buf)
{
    for (size_t off = 0; off < kTotal; off += kChunk) {
        OfdLock(fd, F_WRLCK);
        if (pwrite(fd, buf.data(), kChunk, off_t(off)) != ssize_t(kChunk))
            std::abort();
        OfdLock(fd, F_UNLCK);
    }
}

void LockedRead(int fd, std::vector<char> &buf)
{
    for (size_t off = 0; off < kTotal; off += kChunk) {
        OfdLock(fd, F_RDLCK);
        if (pread(fd, buf.data(), kChunk, off_t(off)) != ssize_t(kChunk))
            std::abort();
        OfdLock(fd, F_UNLCK);
    }
}

// A fresh stream written front to back, then read back. Three runs per
// iteration in rotating order: container, plain, plain with a lock.
void BM_Stream64MiB(benchmark::State &state)
{
    const bool reading = state.range(0) == 1;
    std::vector<char> buf(kChunk, 'x');
    double t[3] = {0, 0, 0};
    for (auto _ : state) {
        Place p;
        const std::string locked = p.dir + "/locked";
        const int fds[3] = {TARQEAOpen(TARQEA_KIND_STREAM, p.file.c_str(), TARQEA_NAME_STREAM, O_RDWR | O_CREAT, 0),
                            open(p.plain.c_str(), O_RDWR | O_CREAT, 0644), open(locked.c_str(), O_RDWR | O_CREAT, 0644)};
        if (fds[0] < 0 || fds[1] < 0 || fds[2] < 0)
            std::abort();
        if (reading) {
            ContainerWrite(fds[0], buf);
            PlainWrite(fds[1], buf);
            PlainWrite(fds[2], buf);
        }
        for (int k = 0; k < 3; ++k) {
            const int which = int((state.iterations() + k) % 3);
            const auto t0 = std::chrono::steady_clock::now();
            switch (which) {
            case 0: reading ? ContainerRead(fds[0], buf) : ContainerWrite(fds[0], buf); break;
            case 1: reading ? PlainRead(fds[1], buf) : PlainWrite(fds[1], buf); break;
            default: reading ? LockedRead(fds[2], buf) : LockedWrite(fds[2], buf); break;
            }
            t[which] += Seconds(std::chrono::steady_clock::now() - t0);
        }
        for (int fd : fds)
            close(fd);
    }
    const double n = double(state.iterations());
    state.counters["container_ms"] = 1000 * t[0] / n;
    state.counters["plain_ms"] = 1000 * t[1] / n;
    state.counters["locked_ms"] = 1000 * t[2] / n;
    state.counters["ratio_plain"] = t[0] / t[1];
    state.counters["ratio_locked"] = t[0] / t[2];
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_Stream64MiB)->Arg(0)->Arg(1)->ArgName("read")->Unit(benchmark::kMillisecond)->Iterations(9);

} // namespace
