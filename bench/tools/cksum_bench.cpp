// Whole-process comparison: our cksum against GNU cksum on one 256 MiB file,
// both run alternately in the same benchmark so they see the same machine
// state. The counter "ours_over_gnu" is the ratio of wall times (below 1:
// ours is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr size_t kFileSize = 256u << 20;

const std::string &TestFile() {
    static std::string path = [] {
        std::string p = "/tmp/tarq-cksum-bench-" + std::to_string(getpid());
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<unsigned char> buf(1 << 20);
        std::mt19937 gen(42);
        for (size_t done = 0; done < kFileSize; done += buf.size()) {
            for (auto &b : buf)
                b = static_cast<unsigned char>(gen());
            if (write(fd, buf.data(), buf.size()) != ssize_t(buf.size()))
                abort();
        }
        close(fd);
        std::atexit([] { unlink(TestFile().c_str()); });
        return p;
    }();
    return path;
}

// Runs `prog -o 3 file` (or `prog file`) with output to /dev/null; returns seconds.
double RunOnce(const char *prog, bool withOption) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv{const_cast<char *>(prog)};
    if (withOption) {
        argv.push_back(const_cast<char *>("-o"));
        argv.push_back(const_cast<char *>("3"));
    }
    argv.push_back(const_cast<char *>(TestFile().c_str()));
    argv.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, prog, &fa, nullptr, argv.data(), environ) != 0)
        abort();
    int st;
    waitpid(pid, &st, 0);
    auto t1 = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        abort();
    return std::chrono::duration<double>(t1 - t0).count();
}

void BM_CksumVsGnu(benchmark::State &state) {
    TestFile();
    RunOnce("/usr/bin/cksum", false); // warm the page cache
    double ours = 0, gnu = 0;
    for (auto _ : state) {
        ours += RunOnce(TARQ_CKSUM_BIN, true);
        gnu += RunOnce("/usr/bin/cksum", false);
    }
    double n = double(state.iterations());
    state.counters["ours_s"] = ours / n;
    state.counters["gnu_s"] = gnu / n;
    state.counters["ours_over_gnu"] = ours / gnu;
    state.counters["ours_MiB_per_s"] = (kFileSize >> 20) / (ours / n);
}

BENCHMARK(BM_CksumVsGnu)->Iterations(8)->Unit(benchmark::kMillisecond);

} // namespace
