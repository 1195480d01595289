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
std::vector<double> g_getLib, g_getPeer, g_setLib, g_setPeer, g_setPeerDir;

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class F>
double MeanNs(benchmark::State &state, F &&body)
{
    using Clock = std::chrono::steady_clock;
    double total = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        body();
        total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    return state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
}

void BM_GetKeyValue_Library(benchmark::State &state)
{
    char value[128];
    g_getLib.push_back(0);
    g_getLib.back() = MeanNs(state, [&] {
        benchmark::DoNotOptimize(VLIBCFileGetKeyValue(Fx().path.c_str(), "wanted_key", value, sizeof value, 0));
    });
    if (std::strcmp(value, "the value we look for") != 0)
        state.SkipWithError("library read a wrong value");
}

void BM_GetKeyValue_PeerReadScan(benchmark::State &state)
{
    char value[128];
    g_getPeer.push_back(0);
    g_getPeer.back() = MeanNs(state, [&] {
        benchmark::DoNotOptimize(PeerGet(Fx().path.c_str(), "wanted_key", value, sizeof value));
    });
    if (std::strcmp(value, "\"the value we look for\"") != 0)
        state.SkipWithError("peer read a wrong value");
}

void BM_SetKeyValue_Library(benchmark::State &state)
{
    Fx().Reset();
    int i = 0;
    g_setLib.push_back(0);
    g_setLib.back() = MeanNs(state, [&] {
        // Alternate two values of the same length so every run rewrites the same bytes.
        VLIBCFileSetKeyValue(Fx().path.c_str(), "setting_5000", (i++ & 1) ? "\"value AAAAAA 5000\"" : "\"value BBBBBB 5000\"",
                             nullptr);
    });
}

void BM_SetKeyValue_PeerCopyFsyncRename(benchmark::State &state)
{
    Fx().Reset();
    g_setPeer.push_back(0);
    g_setPeer.back() = MeanNs(state, [&] { PeerSet(Fx().path, Fx().content, false); });
}

// The same peer with the folder fsync the library does after its rename,
// i.e. with equal durability.
void BM_SetKeyValue_PeerCopyFsyncRenameSyncFolder(benchmark::State &state)
{
    Fx().Reset();
    g_setPeerDir.push_back(0);
    g_setPeerDir.back() = MeanNs(state, [&] { PeerSet(Fx().path, Fx().content, true); });
}

// Interleave library and peer so disk and machine load hit both alike.
BENCHMARK(BM_GetKeyValue_PeerReadScan)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetKeyValue_Library)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetKeyValue_PeerCopyFsyncRename)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetKeyValue_Library)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetKeyValue_PeerCopyFsyncRenameSyncFolder)->Repetitions(3)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (Median(g_getPeer) > 0 && Median(g_setPeer) > 0) {
        std::printf("ratio GetKeyValue / read+scan           = %.2f (aim <= 1.5)\n", Median(g_getLib) / Median(g_getPeer));
        std::printf("ratio SetKeyValue / copy+fsync+rename   = %.2f (aim <= 1.2)\n", Median(g_setLib) / Median(g_setPeer));
        std::printf("ratio SetKeyValue / copy+fsync+rename+fsync(folder) = %.2f\n",
                    Median(g_setLib) / Median(g_setPeerDir));
    }
    return 0;
}
