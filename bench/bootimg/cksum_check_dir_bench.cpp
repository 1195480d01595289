// cksum_check_dir on a folder of two 128 MiB images and 50 small files,
// against GNU cksum run once over the same files (one whole process), in the
// same run. The process first moves into a private mount namespace where
// /usr/bin/cksum is the stand-in and /tmp its own tmpfs (standin_env.h); the
// host's GNU cksum is kept as /tmp/gnu-cksum. Files live on the tmpfs, so both
// sides read from memory (and the folder goes with the namespace when the
// process ends, whatever the way out). Counter `ratio` = ours / GNU (wall
// time, rounds alternate). A setup, check or peer that fails (not root, no
// mount namespace) ends the program with status 1 and no figure.
#include <benchmark/benchmark.h>

#include "bench_short.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "standin_env.h"
#include "storage/cksum.h"
#include "updater/cksum_line.h"

namespace {

const std::string kDir = "/tmp/ckbench";
bool g_ready = false;
std::string g_why;
std::vector<std::string> g_names;

bool Setup()
{
    if (!tarq::test::UseStandinCksum(TARQ_CKSUM_STANDIN, &g_why, "/tmp/gnu-cksum"))
        return false;
    if (system(("mkdir -p " + kDir).c_str()) != 0)
        return false;
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (const char *img : {"zImage", "rd.gz"}) {
        std::ofstream out(kDir + "/" + img, std::ios::binary);
        for (int i = 0; i < 128; ++i) {
            chunk[static_cast<size_t>(i)] ^= 0x5a;
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        g_names.push_back(img);
    }
    for (int i = 0; i < 50; ++i) {
        const std::string name = "small" + std::to_string(i);
        std::ofstream(kDir + "/" + name) << std::string(static_cast<size_t>(100 + i * 37),
                                                        static_cast<char>('a' + i % 26));
        g_names.push_back(name);
    }
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || chdir(kDir.c_str()) != 0)
        return false;
    std::string list;
    for (const auto &n : g_names) {
        std::string line;
        if (TARQCksumLineGet("/usr/bin/cksum", n.c_str(), &line) != 0)
            return false;
        list += line;
    }
    if (chdir(cwd) != 0)
        return false;
    std::ofstream(kDir + "/checksum.tarq") << list;
    return cksum_check_dir(kDir.c_str()) == 0;
}

double Seconds(const std::chrono::steady_clock::time_point &a)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

[[noreturn]] void Fail(const std::string &what)
{
    std::fprintf(stderr, "cksum_check_dir_bench: %s\n", what.c_str());
    std::exit(1);
}

// Runs the check and the peer command alternately (which one goes first
// alternates too) and reports both times and their ratio.
void CheckSideBySide(benchmark::State &state, const std::string &peer)
{
    if (!g_ready)
        Fail(g_why);
    double ours = 0, gnu = 0;
    auto runOurs = [&] {
        const auto t = std::chrono::steady_clock::now();
        if (cksum_check_dir(kDir.c_str()) != 0)
            Fail("the check failed");
        ours += Seconds(t);
    };
    auto runGnu = [&] {
        const auto t = std::chrono::steady_clock::now();
        if (system(peer.c_str()) != 0)
            Fail("GNU cksum failed");
        gnu += Seconds(t);
    };
    long i = 0;
    for (auto _ : state) {
        if (i++ & 1) {
            runGnu();
            runOurs();
        } else {
            runOurs();
            runGnu();
        }
    }
    state.counters["ours_ms"] = 1000 * ours / static_cast<double>(state.iterations());
    state.counters["gnu_ms"] = 1000 * gnu / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / gnu;
}

void BM_CheckDirVsGnuCksum(benchmark::State &state)
{
    std::string peer = "cd " + kDir + " && /tmp/gnu-cksum";
    for (const auto &n : g_names)
        peer += " " + n;
    CheckSideBySide(state, peer + " > /dev/null");
}
BENCHMARK(BM_CheckDirVsGnuCksum)->Iterations(tarq::bench::Iters(10))->Unit(benchmark::kMillisecond)->UseRealTime();

// The same check against GNU cksum started once per file, as the check starts
// cksum once per list line: shows what the check adds beyond process starts.
void BM_CheckDirVsGnuCksumPerFile(benchmark::State &state)
{
    std::string peer = "cd " + kDir + " && for f in";
    for (const auto &n : g_names)
        peer += " " + n;
    CheckSideBySide(state, peer + "; do /tmp/gnu-cksum \"$f\" > /dev/null || exit 1; done");
}
BENCHMARK(BM_CheckDirVsGnuCksumPerFile)
    ->Iterations(tarq::bench::Iters(10))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

const bool g_init = [] {
    g_ready = Setup();
    if (!g_ready && g_why.empty())
        g_why = "setting up the folder failed";
    return true;
}();

} // namespace
