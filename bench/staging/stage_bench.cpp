// Staging by decompression (UPDTStagePatch with extractArchive: xz in a
// child, progress once a second, then the checksum line of the staged tar,
// written and fsynced) against a peer shell doing the same work by hand:
// "xz -cd hda1.tgz > TarqUpgrade.tar", "cksum -o 3" of the result into a
// list file, and "sync" of that list file, into the same folder, alternated
// within one run. The counter "ratio" is staging time over peer time (aim:
// 1.05 or below). The peer leaves out the 4-byte sample read of the list
// line and the progress reports.
//
// The archive is an xz stream of 24 MiB of base64 text (kept between runs
// in STAGE_BENCH_DIR), which makes xz spend its time decoding rather than
// copying. The volume is a fresh folder under /var/tmp (a disk file system,
// like a volume, and a path short enough for the 31-character volume
// setting). The patch folder carries its checksum list, which staging checks
// the archive against first. Either side failing fails the benchmark program.
// Needs root (own mount namespace, see standin_env.h).
#include <benchmark/benchmark.h>

#include "bench_short.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "patchsig/checksum_list.h"
#include "standin_env.h"
#include "storage/cksum.h"
#include "updater/settings.h"
#include "updater/staging.h"
#include "vlibc/shell_quote.h"

namespace fs = std::filesystem;

namespace {

// The short mode (bench_short.h) keeps a 2 MiB archive of its own.
const bool kShort = tarq::bench::Short();
const std::string kDir = std::string(STAGE_BENCH_DIR) + (kShort ? "/short" : "");
const std::string kPatch = kDir + "/patch";
std::string gVolume;

// A benchmark whose work fails must not print a figure and exit 0.
[[noreturn]] void Die(const std::string &why)
{
    fprintf(stderr, "stage_bench: %s\n", why.c_str());
    std::exit(1);
}

bool Prepare(std::string *why)
{
    static bool done = false, ok = false;
    if (done)
        return ok;
    done = true;
    if (!tarq::test::UseStandinCksum(TARQ_CKSUM_STANDIN, why))
        return false;
    fs::create_directories(kPatch);
    char vol[] = "/var/tmp/tqstage-XXXXXX";
    if (!mkdtemp(vol)) {
        *why = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    gVolume = vol;
    if (gVolume.size() > sizeof gUpdateSettings.volume - 1) {
        *why = "volume path longer than the volume setting holds: " + gVolume;
        return false;
    }
    if (!fs::exists(kPatch + "/hda1.tgz")) {
        const char *sizes = kShort ? "head -c 1572864 /dev/urandom | base64 -w 76 | head -c 2097152"
                                   : "head -c 18874368 /dev/urandom | base64 -w 76 | head -c 25165824";
        const std::string cmd = VLIBCShellFormat(std::string(sizes) + " | xz -0 -T2 -c > %q.part && mv %q.part %q",
                                                 {kPatch + "/hda1.tgz", kPatch + "/hda1.tgz", kPatch + "/hda1.tgz"});
        if (system(cmd.c_str()) != 0) {
            *why = "could not build the archive";
            return false;
        }
    }
    // Staging checks the archive against the patch's own list first: the
    // fixture is a patch, so it carries one, made by the list writer the
    // release tool uses (with the stand-in now at /usr/bin/cksum).
    const int patchFd = open(kPatch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int listed = patchFd < 0 ? -1 : patchsig::WriteChecksumList(patchFd, TARQ_CKSUM_BIN, false, why);
    if (patchFd >= 0)
        close(patchFd);
    if (listed != 1) {
        if (listed >= 0)
            *why = "the patch folder " + kPatch + " holds more than the archive";
        else if (patchFd < 0)
            *why = "cannot open " + kPatch;
        return false;
    }
    snprintf(gUpdateSettings.patchDir, sizeof gUpdateSettings.patchDir, "%s", kPatch.c_str());
    snprintf(gUpdateSettings.volume, sizeof gUpdateSettings.volume, "%s", gVolume.c_str());
    if (gVolume != gUpdateSettings.volume) {
        *why = "volume path cut: " + gVolume;
        return false;
    }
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
    if (!Prepare(&why))
        Die(why);
    const std::string peerTar = gVolume + "/TarqUpgrade.tar";
    const std::string peerList = gVolume + "/peer.cksum";
    const std::string peer =
        VLIBCShellFormat("/usr/bin/xz -cd %q > %q && cd %q && /usr/bin/cksum -o 3 TarqUpgrade.tar > %q && /bin/sync %q",
                         {kPatch + "/hda1.tgz", peerTar, gVolume, peerList, peerList});
    PatchVersionInfo info{};
    info.extractSize = 24576;
    double stageTotal = 0, peerTotal = 0;
    for (auto _ : state) {
        fs::remove(peerTar);
        fs::remove(peerList);
        auto t = std::chrono::steady_clock::now();
        if (system(peer.c_str()) != 0)
            Die("peer (xz -cd, cksum, sync) failed");
        peerTotal += Seconds(t);
        fs::remove(peerTar);
        fs::remove(peerList);

        UPDTRemoveStagedFiles();
        t = std::chrono::steady_clock::now();
        if (UPDTStagePatch(&info, true) != 0)
            Die("staging failed (volume " + gVolume + ")");
        stageTotal += Seconds(t);
        if (!fs::exists(gVolume + "/TarqUpgrade.tar"))
            Die("staging reported success but left no TarqUpgrade.tar in " + gVolume);
    }
    UPDTRemoveStagedFiles();
    fs::remove_all(gVolume);
    state.counters["stage_s"] = stageTotal / static_cast<double>(state.iterations());
    state.counters["xz_s"] = peerTotal / static_cast<double>(state.iterations());
    state.counters["ratio"] = stageTotal / peerTotal;
}

BENCHMARK(BM_StageAgainstPlainXz)->Iterations(tarq::bench::Iters(5))->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
