// SzHash and SzList against the standard containers a C++ caller would pick
// for the same work. Each pair runs in the same process; at exit the ratios
// (ours / peer, per iteration) are printed so they can be read side by side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <time.h>

#include "vlibc/szlist.h"

// A list or hash call that fails did not do the work being timed: no figure.
static void Must(int rc, const char *what)
{
    if (rc < 0) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

namespace {

constexpr int kKeys = 100000;
constexpr int kSortedInserts = 20000;

// Two key shapes. Words: random names of 6 to 15 letters, digits and
// underscores, like the keys of configuration sections. Numbered: one prefix
// and a number; the hash adds the key's 4-byte groups, so such keys share
// most of their sum and crowd a narrow band of slots, which linear probing
// then walks. The hash function is part of the stored layout (slot indexes
// and enumeration order are visible), so it cannot be swapped for a better
// mixer; the numbered run shows what that costs.
enum Shape { kWords = 0, kNumbered = 1 };
const char *const kShapeName[] = {"words", "numbered"};

std::vector<std::string> MakeKeys(int shape)
{
    std::vector<std::string> k;
    k.reserve(kKeys);
    std::mt19937 rng(1);
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz_0123456789";
    for (int i = 0; i < kKeys; ++i) {
        if (shape == kNumbered) {
            k.push_back("service.key-" + std::to_string(i * 7919 % 1000003));
        } else {
            std::string w;
            const unsigned n = 6 + rng() % 10;
            for (unsigned j = 0; j < n; ++j)
                w.push_back(alphabet[rng() % 37]);
            w += "_" + std::to_string(i); // unique
            k.push_back(w);
        }
    }
    return k;
}

const std::vector<std::string> &Keys(int shape = kWords)
{
    static const std::vector<std::string> keys[] = {MakeKeys(kWords), MakeKeys(kNumbered)};
    return keys[shape];
}

const std::vector<std::string> &Values()
{
    static const std::vector<std::string> values = [] {
        std::vector<std::string> v;
        for (int i = 0; i < kKeys; ++i)
            v.push_back("value " + std::to_string(i));
        return v;
    }();
    return values;
}

std::vector<std::string> Shuffled(size_t n, int shape = kWords)
{
    std::vector<std::string> k(Keys(shape).begin(), Keys(shape).begin() + long(n));
    std::shuffle(k.begin(), k.end(), std::mt19937(42));
    return k;
}

// Mean wall time per iteration of each benchmark, for the ratio summary.
struct Summary {
    std::map<std::string, double> nsPerIter;
    ~Summary()
    {
        const std::pair<const char *, const char *> pairs[] = {
            {"SzHashSet/words", "UnorderedMapSet/words"},
            {"SzHashGet/words", "UnorderedMapGet/words"},
            {"SzHashSet/numbered", "UnorderedMapSet/numbered"},
            {"SzHashGet/numbered", "UnorderedMapGet/numbered"},
            {"SzListPush", "VectorPush"},
            {"SzListSortedInsert", "SortedVectorInsert"},
            {"SzListSortedFind", "SortedVectorFind"},
        };
        std::printf("\nratios (SzList/SzHash CPU time / standard container CPU time, same run):\n");
        for (const auto &[ours, peer] : pairs) {
            const auto a = nsPerIter.find(ours), b = nsPerIter.find(peer);
            if (a != nsPerIter.end() && b != nsPerIter.end() && b->second > 0)
                std::printf("  %-20s / %-24s %6.2fx\n", ours, peer, a->second / b->second);
        }
    }
} g_summary;

// Thread CPU time rather than wall time: the build machines run other jobs
// beside the benchmark, and a preempted run would skew one side of a pair.
double ThreadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

template <typename Body>
void Timed(benchmark::State &state, const std::string &name, Body body)
{
    const double t0 = ThreadCpuNs();
    for (auto _ : state)
        body();
    const double t1 = ThreadCpuNs();
    if (state.iterations() > 0)
        g_summary.nsPerIter[name] = (t1 - t0) / double(state.iterations());
}

std::string Named(const char *what, const benchmark::State &state)
{
    return std::string(what) + "/" + kShapeName[state.range(0)];
}

SzHash *BuildHash(int shape)
{
    SzHash *h = VLIBCSzHashCreate(0);
    for (int i = 0; i < kKeys; ++i)
        Must(VLIBCSzHashSetValue(&h, Keys(shape)[size_t(i)].c_str(), Values()[size_t(i)].c_str()),
             "VLIBCSzHashSetValue");
    return h;
}

void SzHashSet(benchmark::State &state)
{
    const int shape = int(state.range(0));
    Timed(state, Named("SzHashSet", state), [shape] {
        SzHash *h = BuildHash(shape);
        benchmark::DoNotOptimize(h);
        VLIBCSzHashFree(h);
    });
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void UnorderedMapSet(benchmark::State &state)
{
    const int shape = int(state.range(0));
    Timed(state, Named("UnorderedMapSet", state), [shape] {
        std::unordered_map<std::string, std::string> m;
        for (int i = 0; i < kKeys; ++i)
            m[Keys(shape)[size_t(i)]] = Values()[size_t(i)];
        benchmark::DoNotOptimize(m);
    });
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void SzHashGet(benchmark::State &state)
{
    const int shape = int(state.range(0));
    SzHash *h = BuildHash(shape);
    const auto probe = Shuffled(kKeys, shape);
    Timed(state, Named("SzHashGet", state), [&] {
        for (const auto &k : probe)
            benchmark::DoNotOptimize(VLIBCSzHashGetValue(h, k.c_str()));
    });
    VLIBCSzHashFree(h);
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void UnorderedMapGet(benchmark::State &state)
{
    const int shape = int(state.range(0));
    std::unordered_map<std::string, std::string> m;
    for (int i = 0; i < kKeys; ++i)
        m[Keys(shape)[size_t(i)]] = Values()[size_t(i)];
    const auto probe = Shuffled(kKeys, shape);
    Timed(state, Named("UnorderedMapGet", state), [&] {
        for (const auto &k : probe)
            benchmark::DoNotOptimize(m.find(k)->second.c_str());
    });
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void SzListPush(benchmark::State &state)
{
    Timed(state, "SzListPush", [] {
        SzList *l = VLIBCSzListAlloc(0);
        for (const auto &k : Keys())
            Must(VLIBCSzListPush(&l, k.c_str()), "VLIBCSzListPush");
        benchmark::DoNotOptimize(l);
        VLIBCSzListFree(l);
    });
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void VectorPush(benchmark::State &state)
{
    Timed(state, "VectorPush", [] {
        std::vector<std::string> v;
        for (const auto &k : Keys())
            v.push_back(k);
        benchmark::DoNotOptimize(v);
    });
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void SzListSortedInsert(benchmark::State &state)
{
    const auto keys = Shuffled(kSortedInserts);
    Timed(state, "SzListSortedInsert", [&] {
        SzList *l = VLIBCSzListAlloc(0);
        Must(VLIBCSzListSort(l, 1), "VLIBCSzListSort");
        for (const auto &k : keys)
            Must(VLIBCSzListInsert(&l, 0, k.c_str()), "VLIBCSzListInsert");
        benchmark::DoNotOptimize(l);
        VLIBCSzListFree(l);
    });
    state.SetItemsProcessed(state.iterations() * kSortedInserts);
}

void SortedVectorInsert(benchmark::State &state)
{
    const auto keys = Shuffled(kSortedInserts);
    Timed(state, "SortedVectorInsert", [&] {
        std::vector<std::string> v;
        for (const auto &k : keys)
            v.insert(std::lower_bound(v.begin(), v.end(), k), k);
        benchmark::DoNotOptimize(v);
    });
    state.SetItemsProcessed(state.iterations() * kSortedInserts);
}

void SzListSortedFind(benchmark::State &state)
{
    SzList *l = VLIBCSzListAlloc(0);
    for (const auto &k : Keys())
        Must(VLIBCSzListPush(&l, k.c_str()), "VLIBCSzListPush");
    Must(VLIBCSzListSort(l, 1), "VLIBCSzListSort");
    const auto probe = Shuffled(kKeys);
    Timed(state, "SzListSortedFind", [&] {
        for (const auto &k : probe)
            benchmark::DoNotOptimize(VLIBCSzListFind(l, k.c_str()));
    });
    VLIBCSzListFree(l);
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void SortedVectorFind(benchmark::State &state)
{
    std::vector<std::string> v(Keys().begin(), Keys().end());
    std::sort(v.begin(), v.end());
    const auto probe = Shuffled(kKeys);
    Timed(state, "SortedVectorFind", [&] {
        for (const auto &k : probe) {
            const auto it = std::lower_bound(v.begin(), v.end(), k);
            benchmark::DoNotOptimize(it != v.end() && *it == k ? it - v.begin() : -1);
        }
    });
    state.SetItemsProcessed(state.iterations() * kKeys);
}

} // namespace

BENCHMARK(SzHashSet)->Arg(kWords)->Arg(kNumbered)->Unit(benchmark::kMillisecond);
BENCHMARK(UnorderedMapSet)->Arg(kWords)->Arg(kNumbered)->Unit(benchmark::kMillisecond);
BENCHMARK(SzHashGet)->Arg(kWords)->Arg(kNumbered)->Unit(benchmark::kMillisecond);
BENCHMARK(UnorderedMapGet)->Arg(kWords)->Arg(kNumbered)->Unit(benchmark::kMillisecond);
BENCHMARK(SzListPush)->Unit(benchmark::kMillisecond);
BENCHMARK(VectorPush)->Unit(benchmark::kMillisecond);
BENCHMARK(SzListSortedInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(SortedVectorInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(SzListSortedFind)->Unit(benchmark::kMillisecond);
BENCHMARK(SortedVectorFind)->Unit(benchmark::kMillisecond);
