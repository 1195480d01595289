// Whole-process comparison over the same signed patch folder, for each code
// path of libcrypto's SHA-256:
//   ours      `tarq-patch verify DIR -p KEY` (signature, strict manifest, every
//             file hashed once, unlisted files reported)
//   sha256sum `sha256sum --quiet --strict -c sha256sums.tarq` in the folder
//             (coreutils' own portable C; no libcrypto)
//   openssl   `openssl dgst -sha256 -r FILE...` over the files the manifest
//             names (libcrypto: hashing only, nothing compared)
// The three take turns in every iteration, the first place rotating, so they
// see the same machine state and the same warm page cache.
//
// Paths: "cpu" gives the children the environment as it is (libcrypto picks
// the fastest code the CPU has: the SHA extensions where present); "masked"
// gives ours and openssl OPENSSL_ia32cap=0:0 (no SHA or vector code). The
// label names the code that ran, as libcrypto's feature words give it in a
// process started with the same environment (this program, re-run with
// --sha256-path).
//
// Counters (ours / peer; below 1 means ours is faster): vs_sha256sum and
// vs_openssl from the children's user+system time (the machine is shared, so
// this is the figure that load does not skew), *_wall from elapsed time.
//
// Before any figure, every folder is built and checked on every path: all
// three commands succeed, openssl prints the manifest's hashes, and a copy
// with one byte changed is refused by ours and sha256sum and hashed
// differently by openssl. When that fails the program exits with 1 and
// prints no figure.
//
// TARQ_BENCH_SHORT=1 (set by make test): one 16 MiB folder, one iteration
// per path; the checks above still run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "patchsig/patchsig.h"

extern char **environ;

namespace {

struct Patch {
    std::string dir;
    std::string pub;
    size_t bytes = 0;
    std::vector<std::string> files; // as the manifest names them
    std::string manifest;
};

struct CpuPath {
    const char *name;
    const char *mask; // OPENSSL_ia32cap for ours and openssl; nullptr: unset
    std::string code; // what libcrypto runs under it (filled at start)
};

std::string g_root;
std::string g_self;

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
    p.bytes = total;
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

    std::string why, pubText, secText, sig;
    patchsig::SecretKey sk;
    std::vector<patchsig::ManifestEntry> entries;
    const int dfd = open(p.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || patchsig::WriteManifest(dfd, &why) < 0 || patchsig::Keygen(nullptr, &pubText, &secText, &why) != 0 ||
        patchsig::ParseSecretKey(secText, nullptr, &sk, &why) != 0 ||
        patchsig::ReadFileAt(dfd, patchsig::kManifestName, patchsig::kMaxManifestBytes, &p.manifest, &why) != 0 ||
        patchsig::ParseManifest(p.manifest, &entries, &why) != 0)
        Die("cannot build " + p.dir + ": " + why);
    for (const auto &e : entries)
        p.files.push_back(e.name);
    const std::span<const uint8_t> m(reinterpret_cast<const uint8_t *>(p.manifest.data()), p.manifest.size());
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
    std::string out; // standard output, when asked for
};

// The environment of a child: ours without OPENSSL_ia32cap, plus `mask`.
std::vector<std::string> ChildEnv(const char *mask)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        if (std::strncmp(*e, "OPENSSL_ia32cap=", 16) != 0)
            env.emplace_back(*e);
    }
    if (mask != nullptr)
        env.push_back(std::string("OPENSSL_ia32cap=") + mask);
    return env;
}

// Runs argv in `cwd` (no shell); standard error to /dev/null, standard
// output to /dev/null or, with `keepOut`, into Timing::out. Wall time and
// the child's CPU time.
Timing Spawn(const std::vector<std::string> &args, const std::string &cwd, const char *mask, bool keepOut = false)
{
    std::vector<std::string> envText = ChildEnv(mask);
    std::vector<char *> envp;
    for (std::string &e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (keepOut && pipe2(pipeFds, O_CLOEXEC) != 0)
        Die("cannot make a pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (keepOut)
        posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    Timing t;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (keepOut) {
        close(pipeFds[1]);
        char buf[4096];
        for (ssize_t n; spawned == 0 && (n = read(pipeFds[0], buf, sizeof buf)) > 0;)
            t.out.append(buf, static_cast<size_t>(n));
        close(pipeFds[0]);
    }
    if (spawned != 0)
        return t;
    int st = 0;
    struct rusage ru;
    if (wait4(pid, &st, 0, &ru) != pid)
        return t;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    t.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return t;
}

Timing Ours(const Patch &p, const CpuPath &c)
{
    return Spawn({TARQ_PATCH_BIN, "verify", p.dir, "-p", p.pub}, "/", c.mask);
}

Timing Sha256sum(const Patch &p, const CpuPath &c)
{
    return Spawn({"/usr/bin/sha256sum", "--quiet", "--strict", "-c", patchsig::kManifestName}, p.dir, c.mask);
}

Timing Openssl(const Patch &p, const CpuPath &c, bool keepOut = false)
{
    std::vector<std::string> args = {"/usr/bin/openssl", "dgst", "-sha256", "-r"};
    args.insert(args.end(), p.files.begin(), p.files.end());
    return Spawn(args, p.dir, c.mask, keepOut);
}

// openssl's "-r" lines are "<hex> *<name>": the manifest's form with the
// binary-mode marker.
bool OpensslAgrees(const Patch &p, const CpuPath &c)
{
    const Timing t = Openssl(p, c, true);
    if (t.status != 0)
        return false;
    std::istringstream in(t.out);
    std::string out, line;
    while (std::getline(in, line)) {
        if (line.size() < 66 || line.compare(64, 2, " *") != 0)
            return false;
        out += line.substr(0, 64) + "  " + line.substr(66) + "\n";
    }
    return out == p.manifest;
}

// Builds the folders and checks that every command does its work on every path.
void Prepare(std::vector<Patch> *patches, std::vector<CpuPath> *paths, const std::vector<size_t> &sizes)
{
    char tmpl[] = "/tmp/tarq-patchsig-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        Die("cannot create a scratch folder");
    g_root = tmpl;
    for (CpuPath &c : *paths) {
        const Timing t = Spawn({g_self, "--sha256-path"}, "/", c.mask, true);
        if (t.status != 0 || t.out.empty())
            Die("cannot learn libcrypto's SHA-256 code for the " + std::string(c.name) + " path");
        c.code = t.out.substr(0, t.out.find('\n'));
    }
    for (size_t size : sizes)
        patches->push_back(MakePatch(size));
    for (const Patch &p : *patches) {
        for (const CpuPath &c : *paths) {
            if (Ours(p, c).status != 0 || Sha256sum(p, c).status != 0 || !OpensslAgrees(p, c))
                Die(p.dir + ": a good patch does not check with all three commands (" + c.name + " path)");
        }
    }
    // All must also see damage, or they are not doing the work.
    const Patch &small = patches->front();
    const std::string victim = small.dir + "/packages/pkg10.spk";
    const int fd = open(victim.c_str(), O_RDWR | O_CLOEXEC);
    char orig = 0;
    if (fd < 0 || pread(fd, &orig, 1, 12345) != 1 || pwrite(fd, orig == '!' ? "?" : "!", 1, 12345) != 1)
        Die(victim + ": cannot damage");
    bool seen = true;
    for (const CpuPath &c : *paths)
        seen = seen && Ours(small, c).status == 1 && Sha256sum(small, c).status == 1 && !OpensslAgrees(small, c);
    if (pwrite(fd, &orig, 1, 12345) != 1)
        Die(victim + ": cannot repair");
    close(fd);
    if (!seen || Ours(small, paths->front()).status != 0)
        Die("a damaged patch is not noticed by all three commands");
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
    });
}

void Run(benchmark::State &state, const Patch &p, const CpuPath &c)
{
    Ours(p, c); // warm the page cache for all
    Sha256sum(p, c);
    Openssl(p, c);
    Timing ours, sum, ossl;
    size_t round = 0;
    for (auto _ : state) {
        Timing t[3];
        for (size_t k = 0; k < 3; k++) {
            switch ((round + k) % 3) {
            case 0:
                t[0] = Ours(p, c);
                break;
            case 1:
                t[1] = Sha256sum(p, c);
                break;
            default:
                t[2] = Openssl(p, c);
                break;
            }
        }
        round++;
        if (t[0].status != 0 || t[1].status != 0 || t[2].status != 0)
            Die(p.dir + ": a command failed during the run (" + c.name + " path)");
        ours.wall += t[0].wall, ours.cpu += t[0].cpu;
        sum.wall += t[1].wall, sum.cpu += t[1].cpu;
        ossl.wall += t[2].wall, ossl.cpu += t[2].cpu;
    }
    const double n = static_cast<double>(state.iterations());
    state.SetLabel(std::string(c.name) + " path: " + c.code);
    state.counters["ours_cpu_s"] = ours.cpu / n;
    state.counters["sha256sum_cpu_s"] = sum.cpu / n;
    state.counters["openssl_cpu_s"] = ossl.cpu / n;
    state.counters["vs_sha256sum"] = ours.cpu / sum.cpu;
    state.counters["vs_openssl"] = ours.cpu / ossl.cpu;
    state.counters["vs_sha256sum_wall"] = ours.wall / sum.wall;
    state.counters["vs_openssl_wall"] = ours.wall / ossl.wall;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--sha256-path") == 0) {
        printf("%s\n", patchsig::Sha256Path());
        return 0;
    }
    g_self = "/proc/self/exe";
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0)
        g_self.assign(self, static_cast<size_t>(n));

    const char *shortRun = std::getenv("TARQ_BENCH_SHORT");
    const bool isShort = shortRun != nullptr && *shortRun != '\0' && std::strcmp(shortRun, "0") != 0;
    static std::vector<Patch> patches;
    static std::vector<CpuPath> paths = {{"cpu", nullptr, ""}, {"masked", "0:0", ""}};
    Prepare(&patches, &paths, isShort ? std::vector<size_t>{16u << 20} : std::vector<size_t>{64u << 20, 256u << 20});
    for (const Patch &p : patches) {
        for (const CpuPath &c : paths) {
            const int iterations = isShort ? 1 : p.bytes <= (64u << 20) ? 8 : 5;
            benchmark::RegisterBenchmark(("BM_Verify/" + std::to_string(p.bytes >> 20) + "MiB/" + c.name).c_str(),
                                         [&p, &c](benchmark::State &s) { Run(s, p, c); })
                ->Iterations(iterations)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
