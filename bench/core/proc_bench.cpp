// Cost of running a short program with VLIBCExecl against the peer,
// posix_spawn + waitpid of the same program.
//
// BM_ExeclVsSpawn alternates the two in every iteration, so both see the
// same machine load, and reports their mean times and the ratio as counters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vlibc/proc.h"

extern char **environ;

namespace {

constexpr const char *kProgram = "/bin/true";
constexpr char *kEnd = nullptr;

int Spawn()
{
    char *argv[] = {const_cast<char *>(kProgram), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_PosixSpawn(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Spawn());
}
BENCHMARK(BM_PosixSpawn)->UseRealTime();

void BM_Execl(benchmark::State &state)
{
    const int flags = static_cast<int>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(VLIBCExecl(kProgram, flags, kEnd));
}
BENCHMARK(BM_Execl)->Arg(0)->Arg(VLIBC_FORK_DEFAULT)->UseRealTime();

// Arguments: fork flags, and the nice value to run at. At a nice value other
// than 0 the flag 0x80 has work to do, which VLIBCExecl does on its fork
// path; that row measures the fork path against the same peer.
void BM_ExeclVsSpawn(benchmark::State &state)
{
    using Clock = std::chrono::steady_clock;
    const int flags = static_cast<int>(state.range(0));
    const int nice = static_cast<int>(state.range(1));
    if (setpriority(PRIO_PROCESS, 0, nice) != 0) {
        state.SkipWithError("setpriority failed");
        return;
    }
    Clock::duration execl{}, spawn{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (VLIBCExecl(kProgram, flags, kEnd) != 0)
            state.SkipWithError("VLIBCExecl failed");
        const auto t1 = Clock::now();
        if (Spawn() != 0)
            state.SkipWithError("posix_spawn failed");
        const auto t2 = Clock::now();
        execl += t1 - t0;
        spawn += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    const double e = std::chrono::duration<double, std::micro>(execl).count() / n;
    const double s = std::chrono::duration<double, std::micro>(spawn).count() / n;
    state.counters["execl_us"] = e;
    state.counters["spawn_us"] = s;
    state.counters["ratio"] = e / s;
    setpriority(PRIO_PROCESS, 0, 0);
}
BENCHMARK(BM_ExeclVsSpawn)
    ->Args({0, 0})
    ->Args({VLIBC_FORK_DEFAULT, 0})
    ->Args({VLIBC_FORK_DEFAULT, 1})
    ->UseRealTime();

} // namespace
