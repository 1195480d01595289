// The real updater in the appliance sandbox, successful update with -x
// (the system archive decompressed onto the volume):
//
//   BM_PeakRss     the updater process's own peak resident set (VmHWM of its
//                  /proc status, sampled every 5 ms while it runs; children such
//                  as xz, cp and mount are other processes and not counted).
//   BM_UpdateTime  (archive MiB) in one appliance, first the unavoidable
//                  parts: copying the three boot images onto boot partition 2
//                  and flushing them, decompressing the archive with a plain
//                  "xz -cd" onto the volume (not flushed: neither is the
//                  staged archive); then the wall time
//                  of the update. parts = copy + xz + the one prescribed
//                  5-second wait of the verification; ratio = update / parts.
//
// Each iteration builds a fresh appliance; the setup time is not measured.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "tarq/sandbox.h"
#include "update_appliance.h"

namespace {

constexpr double kPrescribedWaits = 5.0; // one verification wait; no BIOS in this patch

std::string Updater()
{
    return std::string(tarq::test::kPatchDir) + "/updater -v /volume1 -x";
}

// Runs `script` in a fresh appliance with a 64 MiB system archive and returns
// its standard output, or "" after reporting the error.
std::string RunInAppliance(benchmark::State &state, const std::string &script, uint64_t archiveMiB)
{
    tarq::test::UpdateAppliance a;
    a.patch.hda1UnpackedSize = archiveMiB << 20;
    a.fx.volumes.clear();
    a.fx.Volume("/volume1", 3 * archiveMiB + 128);
    std::string why;
    if (!a.Build(&why)) {
        state.SkipWithError(why.c_str());
        return "";
    }
    tarq::sandbox::Result r = tarq::sandbox::Run(a.fx, {"/bin/sh", "-c", script});
    if (!r.SetupError().empty() || r.ExitStatus() != 0) {
        state.SkipWithError((r.SetupError() + r.Stderr() + r.LogDump()).c_str());
        return "";
    }
    return r.Stdout();
}

double Field(const std::string &out, const std::string &key)
{
    std::istringstream in(out);
    std::string k;
    double v;
    while (in >> k >> v)
        if (k == key)
            return v;
    return -1;
}

void BM_PeakRss(benchmark::State &state)
{
    if (const std::string why = tarq::sandbox::Unavailable(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        const std::string out = RunInAppliance(
            state, Updater() + " & pid=$!; hwm=0; "
                               "while v=$(sed -n 's/^VmHWM:[[:space:]]*\\([0-9]*\\).*/\\1/p' /proc/$pid/status "
                               "2>/dev/null) && [ -n \"$v\" ]; do hwm=$v; sleep 0.005; done; "
                               "wait $pid || exit 1; echo hwm_kib $hwm",
            64);
        if (out.empty())
            return;
        state.counters["peak_rss_kib"] = Field(out, "hwm_kib");
    }
}

void BM_UpdateTime(benchmark::State &state)
{
    if (const std::string why = tarq::sandbox::Unavailable(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const std::string p = tarq::test::kPatchDir;
    for (auto _ : state) {
        // The parts first, on the fresh appliance (their output removed and
        // flushed again), so that neither side pays for the other's dirty
        // pages; then the update.
        const std::string out = RunInAppliance(
            state, "now() { date +%s.%N; }; mkdir -p /tmp/bm && mount /dev/tarqboot2 /tmp/bm && mkdir /tmp/bm/copy && "
                   "t2=$(now) && cp -f " + p + "/zImage " + p + "/rd.gz " + p + "/grub_cksum.tarq /tmp/bm/copy/ && "
                   "sync -f /tmp/bm/copy/zImage && t3=$(now) && rm -r /tmp/bm/copy && umount /tmp/bm && "
                   "t4=$(now) && xz -cd " + p + "/hda1.tgz > /volume1/bench.tar && "
                   "t5=$(now) && rm /volume1/bench.tar && sync -f /volume1 && "
                   "t0=$(now) && " + Updater() + " && t1=$(now) && "
                   "awk -v a=$t0 -v b=$t1 -v c=$t2 -v d=$t3 -v e=$t4 -v f=$t5 "
                   "'BEGIN { print \"update_s\", b - a; print \"copy_s\", d - c; print \"xz_s\", f - e }'",
            static_cast<uint64_t>(state.range(0)));
        if (out.empty())
            return;
        const double update = Field(out, "update_s"), copy = Field(out, "copy_s"), xz = Field(out, "xz_s");
        const double parts = copy + xz + kPrescribedWaits;
        state.counters["update_s"] = update;
        state.counters["copy_s"] = copy;
        state.counters["xz_s"] = xz;
        state.counters["parts_s"] = parts;
        state.counters["ratio"] = update / parts;
    }
}

BENCHMARK(BM_PeakRss)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->UseRealTime();
// System archive of 64 and 256 MiB unpacked: the update's own costs are
// fixed, the decompression grows with the archive.
BENCHMARK(BM_UpdateTime)->Arg(64)->Arg(256)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
