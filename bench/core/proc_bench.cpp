// Cost of running a short program with VLIBCExecl against the peer,
// posix_spawn + waitpid of the same program. For flags other than 0 the peer
// does the same work the flags ask for in the child: stdin, stdout and
// stderr on /dev/null (0x01), descriptors from 3 closed (0x04), an
// environment of PATH only (0x08), chdir("/") (0x10) and a new session
// (0x20). Releasing the lock table's files (0x02) has nothing to do here
// (the benchmark holds no locks). The nice reset (0x80) needs a fork when
// the nice value is not 0; posix_spawn cannot do it, so in that row the peer
// leaves it out (named in bench/README.md).
//
// BM_ExeclVsSpawn alternates the two in every iteration, so both see the
// same machine load, and reports their mean times and the ratio as counters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vlibc/proc.h"

extern char **environ;

namespace {

// A benchmark whose work fails must fail, not print a figure.
[[noreturn]] void Die(const char *why)
{
    fprintf(stderr, "proc_bench: %s\n", why);
    std::exit(1);
}

constexpr const char *kProgram = "/bin/true";
constexpr char *kEnd = nullptr;

int Spawn(int flags = 0)
{
    char *argv[] = {const_cast<char *>(kProgram), nullptr};
    pid_t pid;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    char **envp = environ;
    char *pathOnly[2] = {nullptr, nullptr};
    if (flags & VLIBC_FORK_CLEAN_ENV) {
        for (char **e = environ; e && *e; ++e)
            if (std::strncmp(*e, "PATH=", 5) == 0)
                pathOnly[0] = *e;
        envp = pathOnly;
    }
    if (flags & VLIBC_FORK_NULL_STDIO) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
    }
    if (flags & VLIBC_FORK_CLOSE_FDS)
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (flags & VLIBC_FORK_SETSID)
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (flags & VLIBC_FORK_CHDIR_ROOT)
        posix_spawn_file_actions_addchdir_np(&actions, "/");
    const int rc = posix_spawn(&pid, kProgram, &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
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
        Die("setpriority failed");
    }
    Clock::duration execl{}, spawn{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (VLIBCExecl(kProgram, flags, kEnd) != 0)
            Die("VLIBCExecl failed");
        const auto t1 = Clock::now();
        if (Spawn(flags) != 0)
            Die("posix_spawn failed");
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
BENCHMARK(BM_ExeclVsSpawn)->Args({0, 0})->Args({VLIBC_FORK_DEFAULT, 0})->Args({VLIBC_FORK_DEFAULT, 1})->UseRealTime();

} // namespace
