// A 64 MiB stream written and read in 64 KiB requests, each request one
// container session (open with lock, write or read, close), against plain
// pwrite/pread of a file in the same folder and against the same plain
// requests each wrapped in the OFD lock and unlock. Both run in the same
// iteration; "ratio_*" is container time over peer time. "cached" runs the
// sessions through a container cache, as the stream module does for an open
// stream (reads then take no lock: TARQEASReadCached).
//
// BM_FillStreams: the cost of creating a stream on a file that holds n
// streams, as the stream module opens a new stream (TARQEAOpen with O_CREAT,
// a cache, a write session that creates the entry, close), for n = 1,000 and
// n = 10,000: one file is filled to n - 100 streams (not timed), then 200
// streams are created on each file by turns, one call at a time, so the
// figures are the cost around n, not the average over a fill from empty.
// "ratio" is the time per stream at 10,000 over the time at 1,000 (1 =
// independent of the number of streams); "ratio_cpu" the same in thread CPU
// time.
//
// A failed call ends the program with status 1 (no figure); the temporary
// folders are removed on every way out.
//
// BM_RequestsBesideStreams: 4 KiB writes (appending) and reads on one open
// stream through its cache, on a file that holds 1,000 or 10,000 other
// streams of 4 KiB each, both in the same iteration; "ratio_*" is the time
// per request beside 10,000 streams over the time beside 1,000.
#include <benchmark/benchmark.h>

#include "bench_short.h"

#include <chrono>
#include <ctime>
#include <cstdio>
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

// Folders not removed yet; the exit handler removes them when Fail() ends the
// program before their owners could. Never destroyed (the handler may run
// after static destructors).
std::vector<std::string> &Live()
{
    static auto *live = new std::vector<std::string>;
    return *live;
}

void RemoveLive()
{
    std::error_code ec;
    for (const auto &dir : Live())
        std::filesystem::remove_all(dir, ec);
    Live().clear();
}

[[noreturn]] void Fail(const char *what)
{
    std::fprintf(stderr, "eas_stream_bench: %s\n", what);
    std::exit(1);
}

struct Place {
    std::string dir, file, plain;
    Place()
    {
        static const bool registered = std::atexit(RemoveLive) == 0;
        (void)registered;
        char tmpl[] = "/tmp/eas-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            Fail("cannot make a temporary folder");
        dir = tmpl;
        Live().push_back(dir);
        file = dir + "/f";
        plain = dir + "/plain";
        const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
            Fail("cannot create the file");
        close(fd);
    }
    ~Place()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        std::erase(Live(), dir);
    }
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void ContainerWrite(int fd, const std::vector<char> &buf)
{
    for (size_t off = 0; off < kTotal; off += kChunk) {
        TARQEAS *h = TARQEASOpen(fd, TARQEAS_LOCK_WRITE);
        if (!h || TARQEASWrite(h, "stream", buf.data(), kChunk, uint32_t(off), TARQEAS_WRITE_DATA) != ssize_t(kChunk) ||
            TARQEASClose(h) != 0)
            Fail("a store call failed");
    }
}

void CachedWrite(TARQEAS_CACHE *c, const std::vector<char> &buf)
{
    for (size_t off = 0; off < kTotal; off += kChunk) {
        TARQEAS *h = TARQEASOpenCached(c, TARQEAS_LOCK_WRITE);
        if (!h || TARQEASWrite(h, "stream", buf.data(), kChunk, uint32_t(off), TARQEAS_WRITE_DATA) != ssize_t(kChunk) ||
            TARQEASClose(h) != 0)
            Fail("a store call failed");
    }
}

void CachedRead(TARQEAS_CACHE *c, std::vector<char> &buf)
{
    for (size_t off = 0; off < kTotal; off += kChunk)
        if (TARQEASReadCached(c, "stream", buf.data(), kChunk, off) != ssize_t(kChunk))
            Fail("a store call failed");
}

void ContainerRead(int fd, std::vector<char> &buf)
{
    for (size_t off = 0; off < kTotal; off += kChunk) {
        TARQEAS *h = TARQEASOpen(fd, TARQEAS_LOCK_READ);
        if (!h || TARQEASRead(h, "stream", buf.data(), kChunk, off) != ssize_t(kChunk))
            Fail("a store call failed");
        (void)TARQEASClose(h);
    }
}

void PlainWrite(int fd, const std::vector<char> &buf)
{
    for (size_t off = 0; off < kTotal; off += kChunk)
        if (pwrite(fd, buf.data(), kChunk, off_t(off)) != ssize_t(kChunk))
            Fail("a store call failed");
}

void PlainRead(int fd, std::vector<char> &buf)
{
    for (size_t off = 0; off < kTotal; off += kChunk)
        if (pread(fd, buf.data(), kChunk, off_t(off)) != ssize_t(kChunk))
            Fail("a store call failed");
}

// The least any store that locks per request pays: the same OFD lock and
// unlock around each plain request.
void OfdLock(int fd, short type)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &fl) != 0)
        Fail("a store call failed");
}

void LockedWrite(int fd, const std::vector<char> &buf)
{
    for (size_t off = 0; off < kTotal; off += kChunk) {
        OfdLock(fd, F_WRLCK);
        if (pwrite(fd, buf.data(), kChunk, off_t(off)) != ssize_t(kChunk))
            Fail("a store call failed");
        OfdLock(fd, F_UNLCK);
    }
}

void LockedRead(int fd, std::vector<char> &buf)
{
    for (size_t off = 0; off < kTotal; off += kChunk) {
        OfdLock(fd, F_RDLCK);
        if (pread(fd, buf.data(), kChunk, off_t(off)) != ssize_t(kChunk))
            Fail("a store call failed");
        OfdLock(fd, F_UNLCK);
    }
}

// A fresh stream written front to back, then read back. Three runs per
// iteration in rotating order: container, plain, plain with a lock.
void BM_Stream64MiB(benchmark::State &state)
{
    const bool reading = state.range(0) == 1;
    const bool cached = state.range(1) == 1;
    std::vector<char> buf(kChunk, 'x');
    double t[3] = {0, 0, 0};
    for (auto _ : state) {
        Place p;
        const std::string locked = p.dir + "/locked";
        const int fds[3] = {TARQEAOpen(TARQEA_KIND_STREAM, p.file.c_str(), TARQEA_NAME_STREAM, O_RDWR | O_CREAT, 0),
                            open(p.plain.c_str(), O_RDWR | O_CREAT, 0644),
                            open(locked.c_str(), O_RDWR | O_CREAT, 0644)};
        if (fds[0] < 0 || fds[1] < 0 || fds[2] < 0)
            Fail("a store call failed");
        TARQEAS_CACHE *c = cached ? TARQEASCacheNew(fds[0]) : nullptr;
        if (cached && !c)
            Fail("a store call failed");
        if (reading) {
            cached ? CachedWrite(c, buf) : ContainerWrite(fds[0], buf);
            PlainWrite(fds[1], buf);
            PlainWrite(fds[2], buf);
        }
        for (int k = 0; k < 3; ++k) {
            const int which = int((state.iterations() + k) % 3);
            const auto t0 = std::chrono::steady_clock::now();
            switch (which) {
            case 0:
                if (cached)
                    reading ? CachedRead(c, buf) : CachedWrite(c, buf);
                else
                    reading ? ContainerRead(fds[0], buf) : ContainerWrite(fds[0], buf);
                break;
            case 1:
                reading ? PlainRead(fds[1], buf) : PlainWrite(fds[1], buf);
                break;
            default:
                reading ? LockedRead(fds[2], buf) : LockedWrite(fds[2], buf);
                break;
            }
            t[which] += Seconds(std::chrono::steady_clock::now() - t0);
        }
        TARQEASCacheFree(c);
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
BENCHMARK(BM_Stream64MiB)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"read", "cached"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tarq::bench::Iters(9));

// Seconds to create `count` streams "s0", "s1", ... on a fresh file.
// Creates stream `name` as the stream module opens a new stream.
void CreateStream(const std::string &file, const std::string &name)
{
    const int fd = TARQEAOpen(TARQEA_KIND_STREAM, file.c_str(), TARQEA_NAME_STREAM, O_RDWR | O_CREAT, 0);
    TARQEAS_CACHE *c = fd < 0 ? nullptr : TARQEASCacheNew(fd);
    TARQEAS *h = c ? TARQEASOpenCached(c, TARQEAS_LOCK_WRITE) : nullptr;
    if (!h || TARQEASWrite(h, name.c_str(), nullptr, 0, 0, TARQEAS_WRITE_CREATE) != 0 || TARQEASClose(h) != 0)
        Fail("creating a stream failed");
    TARQEASCacheFree(c);
    close(fd);
}

// Every one of `count` streams is there for a fresh reader.
void CheckCount(const std::string &file, int count)
{
    const int fd = TARQEAOpen(TARQEA_KIND_STREAM, file.c_str(), TARQEA_NAME_STREAM, O_RDONLY, 0);
    TARQEAS *h = fd < 0 ? nullptr : TARQEASOpen(fd, TARQEAS_LOCK_READ);
    if (!h || h->entryCount != count) {
        fprintf(stderr, "fill: %d streams created, %d found\n", count, h ? int(h->entryCount) : -1);
        Fail("streams missing");
    }
    (void)TARQEASClose(h);
    close(fd);
}

constexpr int kTimedCreates = 200;

double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_FillStreams(benchmark::State &state)
{
    double small = 0, large = 0, smallCpu = 0, largeCpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Place a, b;
        for (int i = 0; i < 1000 - kTimedCreates / 2; ++i)
            CreateStream(a.file, "s" + std::to_string(i));
        for (int i = 0; i < 10000 - kTimedCreates / 2; ++i)
            CreateStream(b.file, "s" + std::to_string(i));
        state.ResumeTiming();
        for (int i = 0; i < kTimedCreates; ++i) {
            const std::string name = "t" + std::to_string(i);
            // Which file goes first alternates.
            for (int turn = 0; turn < 2; ++turn) {
                const bool onSmall = (turn == 0) == (i % 2 == 0);
                const auto t0 = std::chrono::steady_clock::now();
                const double c0 = ThreadCpuSeconds();
                CreateStream(onSmall ? a.file : b.file, name);
                (onSmall ? smallCpu : largeCpu) += ThreadCpuSeconds() - c0;
                (onSmall ? small : large) += Seconds(std::chrono::steady_clock::now() - t0);
            }
        }
        state.PauseTiming();
        CheckCount(a.file, 1000 + kTimedCreates / 2);
        CheckCount(b.file, 10000 + kTimedCreates / 2);
        state.ResumeTiming();
    }
    const double n = double(state.iterations()) * kTimedCreates;
    state.counters["us_per_stream_1000"] = 1e6 * small / n;
    state.counters["us_per_stream_10000"] = 1e6 * large / n;
    state.counters["ratio"] = large / small;
    // With other work on the machine the thread's CPU time is the steadier figure.
    state.counters["ratio_cpu"] = largeCpu / smallCpu;
}
BENCHMARK(BM_FillStreams)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tarq::bench::Iters(5))
    ->Repetitions(tarq::bench::Reps(3));

constexpr int kRequests = 2000;
constexpr size_t kSmall = 4096;

// Seconds for kRequests writes and for kRequests reads on stream "open",
// beside `others` streams of 4 KiB.
std::pair<double, double> Requests(int others)
{
    Place p;
    std::vector<char> buf(kSmall, 'r');
    {
        const int fd = TARQEAOpen(TARQEA_KIND_STREAM, p.file.c_str(), TARQEA_NAME_STREAM, O_RDWR | O_CREAT, 0);
        TARQEAS *h = fd < 0 ? nullptr : TARQEASOpen(fd, TARQEAS_LOCK_WRITE);
        if (!h)
            Fail("a store call failed");
        for (int i = 0; i < others; ++i)
            if (TARQEASWrite(h, ("s" + std::to_string(i)).c_str(), buf.data(), kSmall, 0, TARQEAS_WRITE_DATA) !=
                ssize_t(kSmall))
                Fail("a store call failed");
        if (TARQEASClose(h) != 0)
            Fail("a store call failed");
        close(fd);
    }
    const int fd = TARQEAOpen(TARQEA_KIND_STREAM, p.file.c_str(), TARQEA_NAME_STREAM, O_RDWR | O_CREAT, 0);
    TARQEAS_CACHE *c = fd < 0 ? nullptr : TARQEASCacheNew(fd);
    if (!c)
        Fail("a store call failed");
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        TARQEAS *h = TARQEASOpenCached(c, TARQEAS_LOCK_WRITE);
        if (!h ||
            TARQEASWrite(h, "open", buf.data(), kSmall, uint32_t(i * kSmall), TARQEAS_WRITE_DATA) != ssize_t(kSmall) ||
            TARQEASClose(h) != 0)
            Fail("a store call failed");
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i)
        if (TARQEASReadCached(c, "open", buf.data(), kSmall, uint64_t(i) * kSmall) != ssize_t(kSmall))
            Fail("a store call failed");
    const auto t2 = std::chrono::steady_clock::now();
    TARQEASCacheFree(c);
    close(fd);
    return {Seconds(t1 - t0), Seconds(t2 - t1)};
}

void BM_RequestsBesideStreams(benchmark::State &state)
{
    double w1 = 0, r1 = 0, w10 = 0, r10 = 0;
    for (auto _ : state) {
        const auto [a, b] = Requests(1000);
        const auto [c, d] = Requests(10000);
        w1 += a;
        r1 += b;
        w10 += c;
        r10 += d;
    }
    const double n = double(state.iterations()) * kRequests;
    state.counters["write_us_1000"] = 1e6 * w1 / n;
    state.counters["write_us_10000"] = 1e6 * w10 / n;
    state.counters["read_us_1000"] = 1e6 * r1 / n;
    state.counters["read_us_10000"] = 1e6 * r10 / n;
    state.counters["ratio_write"] = w10 / w1;
    state.counters["ratio_read"] = r10 / r1;
}
BENCHMARK(BM_RequestsBesideStreams)->Unit(benchmark::kMillisecond)->Iterations(tarq::bench::Iters(2));

} // namespace
