// The real updater in the appliance sandbox, successful update with -x
// (the system archive decompressed onto the volume):
//
//   BM_PeakRss     the updater process's own peak resident set (VmHWM of its
//                  /proc status, sampled every 5 ms while it runs; children such
//                  as xz, cp and mount are other processes and not counted).
//   BM_UpdateTime  (archive MiB) the wall time of the update against its
//                  unavoidable parts, each side in a fresh appliance of its
//                  own (no side finds the other's files in the page cache;
//                  which side goes first alternates between iterations): the
//                  parts are copying the three boot images onto boot partition
//                  2 and flushing them, and decompressing the archive with a
//                  plain "xz -cd" onto the volume (not flushed: neither is the
//                  staged archive). The update holds one prescribed 5-second
//                  wait (before its first verification; the board's BIOS is
//                  the patch's, so nothing is flashed and there is no BIOS
//                  wait). ratio = update / (copy + xz + 5 s);
//                  ratio_no_wait = (update - 5 s) / (copy + xz), what the
//                  update costs beyond its parts with the fixed wait taken out.
//
// Each iteration builds fresh appliances; their setup time is not measured.
// A run that fails (no sandbox: not root, no loop devices) ends the program
// with status 1 and no figure; the appliances' host folders are removed first.
#include <benchmark/benchmark.h>

#include "bench_short.h"

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "tarq/sandbox.h"
#include "update_appliance.h"

namespace {

constexpr double kPrescribedWaits = 5.0; // one verification wait; no BIOS flash in this appliance

std::string Updater() { return std::string(tarq::test::kPatchDir) + "/updater -v /volume1 -x"; }

[[noreturn]] void Fail(const std::string &what)
{
    std::fprintf(stderr, "update_run_bench: %s\n", what.c_str());
    std::exit(1);
}

// Runs `script` in a fresh appliance with a system archive of `archiveMiB`
// unpacked and returns its standard output; on failure the reason, after the
// appliance (and its host folder) is gone.
std::string RunInAppliance(const std::string &script, uint64_t archiveMiB)
{
    std::string why;
    std::string out;
    {
        tarq::test::UpdateAppliance a;
        a.patch.hda1UnpackedSize = archiveMiB << 20;
        a.fx.volumes.clear();
        a.fx.Volume("/volume1", 3 * archiveMiB + 128);
        if (a.Build(&why)) {
            tarq::sandbox::Result r = tarq::sandbox::Run(a.fx, {"/bin/sh", "-c", script});
            if (!r.SetupError().empty() || r.ExitStatus() != 0)
                why = r.SetupError() + r.Stderr() + r.LogDump();
            else
                out = r.Stdout();
        }
    }
    if (!why.empty() || out.empty())
        Fail(why.empty() ? "no output" : why);
    return out;
}

void NeedSandbox()
{
    if (const std::string why = tarq::sandbox::Unavailable(); !why.empty())
        Fail(why);
}

double FieldOf(const std::string &out, const std::string &key)
{
    std::istringstream in(out);
    std::string k;
    double v;
    while (in >> k >> v)
        if (k == key)
            return v;
    return -1;
}

double Field(const std::string &out, const std::string &key)
{
    const double v = FieldOf(out, key);
    if (!(v > 0))
        Fail("no figure " + key + " in: " + out);
    return v;
}

void BM_PeakRss(benchmark::State &state)
{
    NeedSandbox();
    for (auto _ : state) {
        const std::string out =
            RunInAppliance(Updater() + " & pid=$!; hwm=0; "
                                       "while v=$(sed -n 's/^VmHWM:[[:space:]]*\\([0-9]*\\).*/\\1/p' /proc/$pid/status "
                                       "2>/dev/null) && [ -n \"$v\" ]; do hwm=$v; sleep 0.005; done; "
                                       "wait $pid || exit 1; echo hwm_kib $hwm",
                           64);
        state.counters["peak_rss_kib"] = Field(out, "hwm_kib");
    }
}

void BM_UpdateTime(benchmark::State &state)
{
    NeedSandbox();
    const std::string p = tarq::test::kPatchDir;
    const uint64_t mib = static_cast<uint64_t>(state.range(0));
    const std::string partsScript =
        "now() { date +%s.%N; }; mkdir -p /tmp/bm && mount /dev/tarqboot2 /tmp/bm && mkdir /tmp/bm/copy && "
        "t2=$(now) && cp -f " +
        p + "/zImage " + p + "/rd.gz " + p +
        "/grub_cksum.tarq /tmp/bm/copy/ && "
        "sync -f /tmp/bm/copy/zImage && t3=$(now) && rm -r /tmp/bm/copy && umount /tmp/bm && "
        "t4=$(now) && xz -cd " +
        p +
        "/hda1.tgz > /volume1/bench.tar && t5=$(now) && "
        "awk -v c=$t2 -v d=$t3 -v e=$t4 -v f=$t5 'BEGIN { print \"copy_s\", d - c; print \"xz_s\", f - e }'";
    const std::string updateScript = "now() { date +%s.%N; }; t0=$(now) && " + Updater() +
                                     " && t1=$(now) && awk -v a=$t0 -v b=$t1 'BEGIN { print \"update_s\", b - a }'";
    double update = 0, copy = 0, xz = 0;
    static long turn = 0; // across repetitions (one iteration each)
    for (auto _ : state) {
        std::string partsOut, updateOut;
        if (turn++ & 1) {
            updateOut = RunInAppliance(updateScript, mib);
            partsOut = RunInAppliance(partsScript, mib);
        } else {
            partsOut = RunInAppliance(partsScript, mib);
            updateOut = RunInAppliance(updateScript, mib);
        }
        update += Field(updateOut, "update_s");
        copy += Field(partsOut, "copy_s");
        xz += Field(partsOut, "xz_s");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["update_s"] = update / n;
    state.counters["copy_s"] = copy / n;
    state.counters["xz_s"] = xz / n;
    state.counters["parts_s"] = (copy + xz) / n + kPrescribedWaits;
    state.counters["ratio"] = update / (copy + xz + n * kPrescribedWaits);
    state.counters["ratio_no_wait"] = (update - n * kPrescribedWaits) / (copy + xz);
}

BENCHMARK(BM_PeakRss)
    ->Iterations(tarq::bench::Iters(1))
    ->Repetitions(tarq::bench::Reps(3))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
// System archive of 64 and 256 MiB unpacked: the update's own costs are
// fixed, the decompression grows with the archive.
BENCHMARK(BM_UpdateTime)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(tarq::bench::Iters(1))
    ->Repetitions(tarq::bench::Reps(3))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
