// Staging by decompression (UPDTStagePatch with extractArchive: xz in a
// child, progress once a second, then the checksum line of the staged tar)
// against the peer "/bin/sh -c 'xz -cd hda1.tgz > out.tar'" of the same
// archive into the same folder, alternated within one run. The counter
// "ratio" is staging time over peer time (aim: 1.05 or below).
//
// The archive is an xz stream of 24 MiB of base64 text (kept between runs
// in STAGE_BENCH_DIR), which makes xz spend its time decoding rather than
// copying. Needs root (own mount namespace, see standin_env.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "standin_env.h"
#include "updater/settings.h"
#include "updater/staging.h"
#include "vlibc/shell_quote.h"

namespace fs = std::filesystem;

namespace {

const std::string kDir = STAGE_BENCH_DIR;
const std::string kPatch = kDir + "/patch";
const std::string kVolume = kDir + "/vol";

bool Prepare(std::string *why)
{
    static bool done = false, ok = false;
    if (done)
        return ok;
    done = true;
    if (!tarq::test::UseStandinCksum(TARQ_CKSUM_STANDIN, why))
        return false;
    fs::create_directories(kPatch);
    fs::create_directories(kVolume);
    if (!fs::exists(kPatch + "/hda1.tgz")) {
        const std::string cmd = VLIBCShellFormat(
            "head -c 18874368 /dev/urandom | base64 -w 76 | head -c 25165824 | xz -0 -T2 -c > %q.part && mv %q.part %q",
            {kPatch + "/hda1.tgz", kPatch + "/hda1.tgz", kPatch + "/hda1.tgz"});
        if (system(cmd.c_str()) != 0) {
            *why = "could not build the archive";
            return false;
        }
    }
    snprintf(gUpdateSettings.patchDir, sizeof gUpdateSettings.patchDir, "%s", kPatch.c_str());
    snprintf(gUpdateSettings.volume, sizeof gUpdateSettings.volume, "%s", kVolume.c_str());
    ok = true;
    return ok;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_StageAgainstPlainXz(benchmark::State &state)
{
    std::string why;
    if (!Prepare(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    const std::string peer = VLIBCShellFormat("/usr/bin/xz -cd %q > %q", {kPatch + "/hda1.tgz", kVolume + "/out.tar"});
    PatchVersionInfo info{};
    info.extractSize = 24576;
    double stageTotal = 0, peerTotal = 0;
    for (auto _ : state) {
        fs::remove(kVolume + "/out.tar");
        auto t = std::chrono::steady_clock::now();
        if (system(peer.c_str()) != 0) {
            state.SkipWithError("xz -cd failed");
            return;
        }
        peerTotal += Seconds(t);
        fs::remove(kVolume + "/out.tar");

        UPDTRemoveStagedFiles();
        t = std::chrono::steady_clock::now();
        if (UPDTStagePatch(&info, true) != 0) {
            state.SkipWithError("staging failed");
            return;
        }
        stageTotal += Seconds(t);
    }
    UPDTRemoveStagedFiles();
    state.counters["stage_s"] = stageTotal / static_cast<double>(state.iterations());
    state.counters["xz_s"] = peerTotal / static_cast<double>(state.iterations());
    state.counters["ratio"] = stageTotal / peerTotal;
}

BENCHMARK(BM_StageAgainstPlainXz)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
