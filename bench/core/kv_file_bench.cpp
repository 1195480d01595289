// Key/value file access against the least a program could do for the same
// result, measured side by side in one run:
//  - VLIBCFileGetKeyValue on a 10,000-line file with the key near the end,
//    against one read() of the whole file and a memchr scan for the key line;
//  - VLIBCFileSetKeyValue (temporary file, fsync, rename, folder fsync)
//    against copying the same bytes to a temporary file, fsync and rename.
// The ratio lines printed at the end are the figures to quote.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/file.h"

namespace {

struct Fixture {
    std::string dir;
    std::string path;
    std::string content;
    Fixture()
    {
        // Benchmarks run on the project's disk (not a tmpfs) so fsync costs what it costs.
        char tmpl[] = "./kv_file_bench.XXXXXX";
        if (!mkdtemp(tmpl))
            std::abort();
        dir = tmpl;
        path = dir + "/big.conf";
        for (int i = 0; i < 10000; ++i) {
            if (i == 9990)
                content += "wanted_key=\"the value we look for\"\n";
            content += "setting_" + std::to_string(i) + "=\"value number " + std::to_string(i) + "\"\n";
        }
        Reset();
    }
    ~Fixture()
    {
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "cleanup of %s failed\n", dir.c_str());
    }
    void Reset() const
    {
        FILE *f = std::fopen(path.c_str(), "w");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
};

Fixture &Fx()
{
    static Fixture fx;
    return fx;
}

// Peer of the getter: slurp the file with one read() and find the line.
int PeerGet(const char *path, const char *key, char *out, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    fstat(fd, &st);
    std::vector<char> buf(static_cast<size_t>(st.st_size));
    ssize_t n = read(fd, buf.data(), buf.size());
    close(fd);
    if (n < 0)
        return -1;
    size_t klen = std::strlen(key);
    const char *p = buf.data(), *end = p + n;
    while (p < end) {
        const char *eol = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!eol)
            eol = end;
        if (static_cast<size_t>(eol - p) > klen && std::memcmp(p, key, klen) == 0 && p[klen] == '=') {
            size_t len = std::min(static_cast<size_t>(eol - p) - klen - 1, size - 1);
            std::memcpy(out, p + klen + 1, len);
            out[len] = '\0';
            return static_cast<int>(len + 1);
        }
        p = eol + 1;
    }
    return 0;
}

// Peer of the setter: same bytes into a temporary file, fsync, rename.
int PeerSet(const std::string &path, const std::string &content, bool syncFolder)
{
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return -1;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    if (syncFolder) {
        int dfd = open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0 || fsync(dfd) != 0)
            std::abort();
        close(dfd);
    }
    return 0;
}

// Mean time per call of every repetition, per benchmark; the ratio uses medians.
// Wall and thread-CPU time; with other jobs on the machine the CPU figure is
// the steadier one for reads, while for fsync-bound writes the wall time is
// the cost a caller actually waits for.
struct Times {
    std::vector<double> wall, cpu;
};
Times g_getLib, g_getPeer, g_setLib, g_setPeer, g_setPeerDir;

double CpuNow()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class F>
void Measure(benchmark::State &state, Times &into, F &&body)
{
    using Clock = std::chrono::steady_clock;
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        double c0 = CpuNow();
        body();
        cpu += CpuNow() - c0;
        wall += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    double n = state.iterations() ? static_cast<double>(state.iterations()) : 1;
    into.wall.push_back(wall / n);
    into.cpu.push_back(cpu / n);
}

void BM_GetKeyValue_Library(benchmark::State &state)
{
    char value[128];
    Measure(state, g_getLib, [&] {
        benchmark::DoNotOptimize(VLIBCFileGetKeyValue(Fx().path.c_str(), "wanted_key", value, sizeof value, 0));
    });
    if (std::strcmp(value, "the value we look for") != 0)
        state.SkipWithError("library read a wrong value");
}

void BM_GetKeyValue_PeerReadScan(benchmark::State &state)
{
    char value[128];
    Measure(state, g_getPeer, [&] {
        benchmark::DoNotOptimize(PeerGet(Fx().path.c_str(), "wanted_key", value, sizeof value));
    });
    if (std::strcmp(value, "\"the value we look for\"") != 0)
        state.SkipWithError("peer read a wrong value");
}

void BM_SetKeyValue_Library(benchmark::State &state)
{
    Fx().Reset();
    int i = 0;
    Measure(state, g_setLib, [&] {
        // Alternate two values of the same length so every run rewrites the same bytes.
        VLIBCFileSetKeyValue(Fx().path.c_str(), "setting_5000", (i++ & 1) ? "\"value AAAAAA 5000\"" : "\"value BBBBBB 5000\"",
                             nullptr);
    });
}

void BM_SetKeyValue_PeerCopyFsyncRename(benchmark::State &state)
{
    Fx().Reset();
    Measure(state, g_setPeer, [&] { PeerSet(Fx().path, Fx().content, false); });
}

// The same peer with the folder fsync the library does after its rename,
// i.e. with equal durability.
void BM_SetKeyValue_PeerCopyFsyncRenameSyncFolder(benchmark::State &state)
{
    Fx().Reset();
    Measure(state, g_setPeerDir, [&] { PeerSet(Fx().path, Fx().content, true); });
}

// Interleave library and peer so disk and machine load hit both alike.
// Fixed iteration counts: no calibration runs, so every run recorded for the
// ratio is one of the three repetitions.
BENCHMARK(BM_GetKeyValue_PeerReadScan)->Iterations(3000)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetKeyValue_Library)->Iterations(3000)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetKeyValue_PeerCopyFsyncRename)->Iterations(300)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetKeyValue_Library)->Iterations(300)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetKeyValue_PeerCopyFsyncRenameSyncFolder)->Iterations(300)->Repetitions(3)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto ratio = [](const Times &x, const Times &y, bool cpu) {
        return cpu ? Median(x.cpu) / Median(y.cpu) : Median(x.wall) / Median(y.wall);
    };
    if (!g_getPeer.wall.empty() && !g_setPeer.wall.empty() && !g_setPeerDir.wall.empty()) {
        std::printf("ratio GetKeyValue / read+scan                          wall %.2f  cpu %.2f (aim <= 1.5)\n",
                    ratio(g_getLib, g_getPeer, false), ratio(g_getLib, g_getPeer, true));
        std::printf("ratio SetKeyValue / copy+fsync+rename                  wall %.2f  cpu %.2f (aim <= 1.2)\n",
                    ratio(g_setLib, g_setPeer, false), ratio(g_setLib, g_setPeer, true));
        std::printf("ratio SetKeyValue / copy+fsync+rename+fsync(folder)    wall %.2f  cpu %.2f\n",
                    ratio(g_setLib, g_setPeerDir, false), ratio(g_setLib, g_setPeerDir, true));
    }
    return 0;
}
