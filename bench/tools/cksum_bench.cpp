// Whole-process comparison: our cksum against GNU cksum on one 256 MiB file,
// both run alternately in the same benchmark so they see the same machine
// state. The counter "ours_over_gnu" is the ratio of wall times (below 1:
// ours is faster). The 256 MiB file is removed on every way out: normal end,
// failure (status 1, no figure), SIGINT/SIGTERM/SIGHUP.
#include <benchmark/benchmark.h>

#include "bench_short.h"

#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// 16 MiB in the short mode (bench_short.h), which only proves the work.
const size_t kFileSize = tarq::bench::Short() ? 16u << 20 : 256u << 20;

// The test file's name lives in static storage that is never destroyed, so
// the exit handler and the signal handler can still use it; both remove the
// file, as does every failure path.
char g_path[64] = "";

void RemoveTestFile()
{
    if (g_path[0] != '\0')
        unlink(g_path);
}

void OnSignal(int sig)
{
    RemoveTestFile(); // unlink is async-signal-safe
    signal(sig, SIG_DFL);
    raise(sig);
}

[[noreturn]] void Fail(const char *what)
{
    std::fprintf(stderr, "cksum_bench: %s\n", what);
    std::exit(1); // the exit handler removes the file
}

const char *TestFile()
{
    if (g_path[0] != '\0')
        return g_path;
    std::snprintf(g_path, sizeof g_path, "/tmp/tarq-cksum-bench-%d", static_cast<int>(getpid()));
    std::atexit(RemoveTestFile);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, OnSignal);
    int fd = open(g_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        g_path[0] = '\0'; // not ours: never removed
        Fail("cannot create the test file");
    }
    std::vector<unsigned char> buf(1 << 20);
    std::mt19937 gen(42);
    for (size_t done = 0; done < kFileSize; done += buf.size()) {
        for (auto &b : buf)
            b = static_cast<unsigned char>(gen());
        if (write(fd, buf.data(), buf.size()) != ssize_t(buf.size()))
            Fail("cannot write the test file");
    }
    if (close(fd) != 0)
        Fail("cannot write the test file");
    return g_path;
}

// Runs `prog -o 3 file` (or `prog file`) with output to /dev/null; returns seconds.
double RunOnce(const char *prog, bool withOption)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv{const_cast<char *>(prog)};
    if (withOption) {
        argv.push_back(const_cast<char *>("-o"));
        argv.push_back(const_cast<char *>("3"));
    }
    argv.push_back(const_cast<char *>(TestFile()));
    argv.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, prog, &fa, nullptr, argv.data(), environ) != 0)
        Fail("cannot start cksum");
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        Fail("cannot wait for cksum");
    auto t1 = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        Fail(prog);
    return std::chrono::duration<double>(t1 - t0).count();
}

void BM_CksumVsGnu(benchmark::State &state)
{
    TestFile();
    RunOnce("/usr/bin/cksum", false); // warm the page cache
    double ours = 0, gnu = 0;
    long i = 0;
    for (auto _ : state) {
        // Which one goes first alternates.
        if (i++ & 1) {
            gnu += RunOnce("/usr/bin/cksum", false);
            ours += RunOnce(TARQ_CKSUM_BIN, true);
        } else {
            ours += RunOnce(TARQ_CKSUM_BIN, true);
            gnu += RunOnce("/usr/bin/cksum", false);
        }
    }
    double n = double(state.iterations());
    state.counters["ours_s"] = ours / n;
    state.counters["gnu_s"] = gnu / n;
    state.counters["ours_over_gnu"] = ours / gnu;
    state.counters["ours_MiB_per_s"] = (kFileSize >> 20) / (ours / n);
}

BENCHMARK(BM_CksumVsGnu)->Iterations(tarq::bench::Iters(8))->Unit(benchmark::kMillisecond);

} // namespace
