// Whole-process comparison: `tarq-patch verify DIR -p KEY` (signature, strict
// manifest, every file hashed, unlisted files reported) against
// `sha256sum -c sha256sums.tarq` run in the same folder (every file hashed
// and compared), on a signed patch folder of 64 MiB and of 256 MiB. The two
// alternate in every iteration, each going first every other time, so they
// see the same machine state and the same warm page cache.
//
// Counters (ours / peer; below 1 means ours is faster): cpu_ratio from the
// children's user+system time (the machine is shared, so this is the figure
// that load does not skew), wall_ratio from elapsed time.
//
// Both patch folders are built and both commands are checked (exit 0, and a
// damaged copy refused by both) before any benchmark runs: when that fails the
// program exits with 1 and prints no figure.
#include <benchmark/benchmark.h>

#include "bench_short.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "patchsig/patchsig.h"

extern char **environ;

namespace {

struct Patch {
    std::string dir;
    std::string pub;
};

std::string g_root;

void Die(const std::string &msg)
{
    fprintf(stderr, "patchsig verify bench: %s\n", msg.c_str());
    std::error_code ec;
    if (!g_root.empty())
        std::filesystem::remove_all(g_root, ec);
    std::_Exit(1);
}

void WriteRandom(const std::string &path, size_t size, uint64_t seed)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        Die(path + ": cannot create");
    std::vector<uint64_t> buf(1 << 17); // 1 MiB
    for (size_t done = 0; done < size;) {
        for (auto &w : buf) { // splitmix64: incompressible and cheap
            uint64_t z = (seed += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            w = z ^ (z >> 31);
        }
        const size_t n = std::min(size - done, buf.size() * sizeof(uint64_t));
        if (write(fd, buf.data(), n) != static_cast<ssize_t>(n))
            Die(path + ": cannot write");
        done += n;
    }
    close(fd);
}

// A patch of `total` bytes shaped like a real one: a kernel, a ramdisk, the
// system archive, sixteen packages and a few small records; manifest and
// signature made with the library, the public key beside the folder.
Patch MakePatch(size_t total)
{
    Patch p;
    p.dir = g_root + "/patch-" + std::to_string(total >> 20);
    p.pub = p.dir + ".pub";
    const size_t kernel = total / 16, ramdisk = total / 8, package = total / 64;
    WriteRandom(p.dir + "/zImage", kernel, 1);
    WriteRandom(p.dir + "/rd.gz", ramdisk, 2);
    for (int i = 0; i < 16; i++)
        WriteRandom(p.dir + "/packages/pkg" + std::to_string(10 + i) + ".spk", package, 100 + i);
    WriteRandom(p.dir + "/hda1.tgz", total - kernel - ramdisk - 16 * package, 3);
    WriteRandom(p.dir + "/VERSION", 200, 4);
    WriteRandom(p.dir + "/checksum.tarq", 300, 5);

    std::string why, pubText, secText, manifest, sig;
    patchsig::SecretKey sk;
    const int dfd = open(p.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || patchsig::WriteManifest(dfd, &why) < 0 || patchsig::Keygen(nullptr, &pubText, &secText, &why) != 0 ||
        patchsig::ParseSecretKey(secText, nullptr, &sk, &why) != 0 ||
        patchsig::ReadFileAt(dfd, patchsig::kManifestName, patchsig::kMaxManifestBytes, &manifest, &why) != 0)
        Die("cannot build " + p.dir + ": " + why);
    const std::span<const uint8_t> m(reinterpret_cast<const uint8_t *>(manifest.data()), manifest.size());
    if (patchsig::Sign(m, sk, false, patchsig::kManifestName, "", "", &sig, &why) != 0 ||
        patchsig::ReplaceFileAt(dfd, patchsig::kSignatureName, sig, 0644, &why) != 0)
        Die("cannot sign " + p.dir + ": " + why);
    close(dfd);
    const int pfd = open(p.pub.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (pfd < 0 || write(pfd, pubText.data(), pubText.size()) != static_cast<ssize_t>(pubText.size()))
        Die(p.pub + ": cannot write");
    close(pfd);
    return p;
}

struct Timing {
    double wall = 0, cpu = 0;
    int status = -1;
};

// Runs argv in `cwd` with output to /dev/null; wall time and the child's CPU time.
Timing Spawn(const std::vector<std::string> &args, const std::string &cwd)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    Timing t;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return t;
    }
    int st = 0;
    struct rusage ru;
    if (wait4(pid, &st, 0, &ru) != pid)
        return t;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    t.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    posix_spawn_file_actions_destroy(&fa);
    return t;
}

Timing Ours(const Patch &p) { return Spawn({TARQ_PATCH_BIN, "verify", p.dir, "-p", p.pub}, "/"); }

Timing Peer(const Patch &p)
{
    return Spawn({"/usr/bin/sha256sum", "--quiet", "--strict", "-c", patchsig::kManifestName}, p.dir);
}

const std::vector<Patch> &Patches()
{
    static const std::vector<Patch> patches = [] {
        char tmpl[] = "/tmp/tarq-patchsig-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            Die("cannot create a scratch folder");
        g_root = tmpl;
        // The short mode (bench_short.h) proves the work on small folders.
        const bool shortMode = tarq::bench::Short();
        std::vector<Patch> v{MakePatch(shortMode ? 4u << 20 : 64u << 20), MakePatch(shortMode ? 8u << 20 : 256u << 20)};
        for (const Patch &p : v) {
            if (Ours(p).status != 0 || Peer(p).status != 0)
                Die(p.dir + ": a good patch does not verify with both commands");
        }
        // Both must also notice damage, or they are not doing the work.
        const Patch &small = v[0];
        const std::string victim = small.dir + "/packages/pkg10.spk";
        const int fd = open(victim.c_str(), O_RDWR | O_CLOEXEC);
        char orig = 0;
        if (fd < 0 || pread(fd, &orig, 1, 12345) != 1 || pwrite(fd, orig == '!' ? "?" : "!", 1, 12345) != 1)
            Die(victim + ": cannot damage");
        const bool oursRefuses = Ours(small).status == 1, peerRefuses = Peer(small).status == 1;
        if (pwrite(fd, &orig, 1, 12345) != 1)
            Die(victim + ": cannot repair");
        close(fd);
        if (!oursRefuses || !peerRefuses || Ours(small).status != 0)
            Die("a damaged patch is not refused by both commands");
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(g_root, ec);
        });
        return v;
    }();
    return patches;
}

void BM_VerifyVsSha256sum(benchmark::State &state)
{
    const Patch &p = Patches()[static_cast<size_t>(state.range(0))];
    Ours(p); // warm the page cache for both
    Peer(p);
    Timing ours, peer;
    bool oursFirst = true;
    for (auto _ : state) {
        Timing a, b;
        if (oursFirst) {
            a = Ours(p);
            b = Peer(p);
        } else {
            b = Peer(p);
            a = Ours(p);
        }
        oursFirst = !oursFirst;
        if (a.status != 0 || b.status != 0)
            Die(p.dir + ": a verification failed during the run");
        ours.wall += a.wall, ours.cpu += a.cpu;
        peer.wall += b.wall, peer.cpu += b.cpu;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_cpu_s"] = ours.cpu / n;
    state.counters["peer_cpu_s"] = peer.cpu / n;
    state.counters["cpu_ratio"] = ours.cpu / peer.cpu;
    state.counters["ours_wall_s"] = ours.wall / n;
    state.counters["peer_wall_s"] = peer.wall / n;
    state.counters["wall_ratio"] = ours.wall / peer.wall;
}

// 0: 64 MiB, 1: 256 MiB. The folders are built and checked before the first
// benchmark starts (see Patches()).
BENCHMARK(BM_VerifyVsSha256sum)->Arg(0)->Iterations(tarq::bench::Iters(8))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyVsSha256sum)->Arg(1)->Iterations(tarq::bench::Iters(5))->Unit(benchmark::kMillisecond);

} // namespace
