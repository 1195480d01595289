// Key/value file access against the least a program could do for the same
// result, library and peer timed call by call in the same benchmark (which
// one goes first alternates), on a 10,000-line file with the key near the end:
//  - VLIBCFileGetKeyValue against one read() of the whole file, a scan of its
//    lines and the same trimming (blanks, then one pair of outer quotes);
//  - VLIBCFileSetKeyValue against a peer doing the same work by hand: read
//    and parse the file, replace the key's line, write a temporary file beside
//    it under an flock, give it the target's owner and mode, fsync, rename,
//    fsync the folder, after a look through the folder for stale temporaries
//    (the library removes those).
// Counters: per-call wall and thread-CPU means of both sides and their ratios
// (library / peer). A wrong value read or a failed call ends the program with
// status 1 and no figure.
#include <benchmark/benchmark.h>

#include "bench_short.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/file.h"

namespace {

[[noreturn]] void Fail(const char *what)
{
    std::fprintf(stderr, "kv_file_bench: %s\n", what);
    std::exit(1); // the fixture's destructor removes its folder
}

struct Fixture {
    std::string dir;
    std::string path;
    std::string content;
    Fixture()
    {
        // Benchmarks run on the project's disk (not a tmpfs) so fsync costs what it costs.
        char tmpl[] = "./kv_file_bench.XXXXXX";
        if (!mkdtemp(tmpl))
            Fail("cannot make the fixture folder");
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
        if (!f || std::fwrite(content.data(), 1, content.size(), f) != content.size() || std::fclose(f) != 0)
            Fail("cannot write the fixture file");
    }
};

Fixture &Fx()
{
    static Fixture fx;
    return fx;
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        s = s.substr(1, s.size() - 2);
    return s;
}

// The whole file in one read() into a buffer kept from call to call (no
// allocation, no page faults of a fresh mapping: the least a reader can do).
struct Text {
    std::string_view view() const { return {Buffer().data(), size}; }
    static std::vector<char> &Buffer()
    {
        static std::vector<char> buf;
        return buf;
    }
    size_t size = 0;
};

bool ReadAll(const char *path, Text *out)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok) {
        out->size = static_cast<size_t>(st.st_size);
        if (Text::Buffer().size() < out->size)
            Text::Buffer().resize(out->size);
        ok = read(fd, Text::Buffer().data(), out->size) == static_cast<ssize_t>(out->size);
    }
    close(fd);
    return ok;
}

// The line of `key` in `text`: [begin, end) of the line and its trimmed value.
bool FindKey(std::string_view text, std::string_view key, size_t *begin, size_t *end, std::string_view *value)
{
    size_t p = 0;
    while (p < text.size()) {
        size_t eol = text.find('\n', p);
        if (eol == std::string_view::npos)
            eol = text.size();
        const std::string_view line = text.substr(p, eol - p);
        // The same cheap reject as the library: a matching key starts with
        // the key's first character or a quote.
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || (line[first] != key[0] && line[first] != '"')) {
            p = eol + 1;
            continue;
        }
        const size_t eq = line.find('=');
        if (!line.empty() && line[0] != '#' && line[0] != ';' && eq != std::string_view::npos &&
            Trim(line.substr(0, eq)) == key) {
            *begin = p;
            *end = eol;
            *value = Trim(line.substr(eq + 1));
            return true;
        }
        p = eol + 1;
    }
    return false;
}

// Peer of the getter: one read(), a line scan, the same trimming.
int PeerGet(const char *path, const char *key, char *out, size_t size)
{
    Text text;
    size_t b = 0, e = 0;
    std::string_view v;
    if (!ReadAll(path, &text) || !FindKey(text.view(), key, &b, &e, &v) || v.size() + 1 > size)
        return -1;
    std::memcpy(out, v.data(), v.size());
    out[v.size()] = '\0';
    return static_cast<int>(v.size() + 1);
}

// Peer of the setter: the same reads, parse, lock, owner and mode, syncs.
int PeerSet(const std::string &path, const char *key, const char *value)
{
    const std::string folder = path.substr(0, path.rfind('/'));
    if (DIR *d = opendir(folder.c_str())) { // the library looks for stale temporaries
        while (readdir(d)) {
        }
        closedir(d);
    }
    Text old;
    size_t b = 0, e = 0;
    std::string_view v;
    struct stat st {};
    if (!ReadAll(path.c_str(), &old) || stat(path.c_str(), &st) != 0 || !FindKey(old.view(), key, &b, &e, &v))
        return -1;
    // The key's line with the new value, the rest as it was.
    const std::string_view all = old.view();
    std::string text;
    text.reserve(all.size() + 64);
    text.append(all.substr(0, all.find('=', b)));
    text.append("=").append(value);
    text.append(all.substr(e));
    std::string tmp = path + ".XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0)
        return -1;
    bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0 &&
              write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fchown(fd, st.st_uid, st.st_gid) == 0 && fchmod(fd, st.st_mode & 07777) == 0 && fsync(fd) == 0;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    close(fd);
    if (!ok) {
        unlink(tmp.c_str());
        return -1;
    }
    const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dfd >= 0 && fsync(dfd) == 0;
    if (dfd >= 0)
        close(dfd);
    return ok ? 0 : -1;
}

double CpuNow()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Side {
    double wall = 0, cpu = 0; // microseconds, summed over the calls
};

// Times one call of `body` into `side`.
template <class F>
void Timed(Side &side, F &&body)
{
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = CpuNow();
    body();
    side.cpu += CpuNow() - c0;
    side.wall += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// Library and peer call by call, alternating which goes first.
template <class Lib, class Peer>
void SideBySide(benchmark::State &state, Lib &&lib, Peer &&peer)
{
    Side l, p;
    long i = 0;
    for (auto _ : state) {
        if (i++ & 1) {
            Timed(p, peer);
            Timed(l, lib);
        } else {
            Timed(l, lib);
            Timed(p, peer);
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["lib_us"] = l.wall / n;
    state.counters["peer_us"] = p.wall / n;
    state.counters["ratio_wall"] = l.wall / p.wall;
    state.counters["ratio_cpu"] = l.cpu / p.cpu;
}

void BM_GetKeyValue(benchmark::State &state)
{
    const char *path = Fx().path.c_str();
    char value[128], peerValue[128];
    SideBySide(
        state,
        [&] {
            if (VLIBCFileGetKeyValue(path, "wanted_key", value, sizeof value, 0) <= 0 ||
                std::strcmp(value, "the value we look for") != 0)
                Fail("the library read a wrong value");
        },
        [&] {
            if (PeerGet(path, "wanted_key", peerValue, sizeof peerValue) <= 0 ||
                std::strcmp(peerValue, "the value we look for") != 0)
                Fail("the peer read a wrong value");
        });
}

void BM_SetKeyValue(benchmark::State &state)
{
    Fx().Reset();
    const std::string &path = Fx().path;
    int i = 0;
    // Two values of the same length by turns, so every call rewrites the same bytes.
    auto next = [&] { return (i++ & 1) ? "\"value AAAAAA 5000\"" : "\"value BBBBBB 5000\""; };
    SideBySide(
        state,
        [&] {
            if (VLIBCFileSetKeyValue(path.c_str(), "setting_5000", next(), nullptr) != 1)
                Fail("the library could not set the value");
        },
        [&] {
            if (PeerSet(path, "setting_5000", next()) != 0)
                Fail("the peer could not set the value");
        });
    char value[64];
    if (VLIBCFileGetKeyValue(path.c_str(), "setting_5000", value, sizeof value, 0) <= 0 ||
        std::strncmp(value, "value ", 6) != 0)
        Fail("the file lost its value");
}

BENCHMARK(BM_GetKeyValue)
    ->Iterations(tarq::bench::Iters(3000))
    ->Repetitions(tarq::bench::Reps(3))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetKeyValue)
    ->Iterations(tarq::bench::Iters(300))
    ->Repetitions(tarq::bench::Reps(3))
    ->Unit(benchmark::kMicrosecond);

} // namespace
