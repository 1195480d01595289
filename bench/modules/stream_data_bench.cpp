// A 64 MiB stream written and then read in 64 KiB requests through the
// module (the server's chain, module loaded from its library), against the
// same requests with pwrite/pread on a plain file in the same folder. Both
// run in each iteration, alternating which goes first; "ratio" is module time
// over plain time.
#include <benchmark/benchmark.h>

#include "bench_short.h"

#include <vector>

#include "stream_bench_util.h"

namespace {

constexpr size_t kTotal = 64u << 20;
constexpr size_t kChunk = 64u << 10;

void BM_Stream64MiB(benchmark::State &state)
{
    stream_bench::Share share("/tmp");
    share.Touch("f");
    std::vector<char> buf(kChunk, 'x'), in(kChunk);
    double module_w = 0, module_r = 0, plain_w = 0, plain_r = 0;
    int round = 0;
    auto run_module = [&] {
        files_struct *fsp = share.Open("f", ":data:$DATA", O_RDWR | O_CREAT);
        auto t0 = std::chrono::steady_clock::now();
        for (size_t off = 0; off < kTotal; off += kChunk)
            if (SMB_VFS_PWRITE(fsp, buf.data(), kChunk, static_cast<off_t>(off)) != ssize_t(kChunk))
                stream_bench::Fail("a stream call failed");
        auto t1 = std::chrono::steady_clock::now();
        for (size_t off = 0; off < kTotal; off += kChunk)
            if (SMB_VFS_PREAD(fsp, in.data(), kChunk, static_cast<off_t>(off)) != ssize_t(kChunk))
                stream_bench::Fail("a stream call failed");
        auto t2 = std::chrono::steady_clock::now();
        smbd_file_close(fsp);
        module_w += stream_bench::Seconds(t1 - t0);
        module_r += stream_bench::Seconds(t2 - t1);
    };
    auto run_plain = [&] {
        // New each round, as the stream is (its writes never reuse the old
        // blocks): both sides allocate 64 MiB of fresh blocks per round.
        int fd = open((share.dir + "/plain").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        auto t0 = std::chrono::steady_clock::now();
        for (size_t off = 0; off < kTotal; off += kChunk)
            if (pwrite(fd, buf.data(), kChunk, static_cast<off_t>(off)) != ssize_t(kChunk))
                stream_bench::Fail("a stream call failed");
        auto t1 = std::chrono::steady_clock::now();
        for (size_t off = 0; off < kTotal; off += kChunk)
            if (pread(fd, in.data(), kChunk, static_cast<off_t>(off)) != ssize_t(kChunk))
                stream_bench::Fail("a stream call failed");
        auto t2 = std::chrono::steady_clock::now();
        close(fd);
        plain_w += stream_bench::Seconds(t1 - t0);
        plain_r += stream_bench::Seconds(t2 - t1);
    };
    for (auto _ : state) {
        if (round++ % 2 == 0) {
            run_module();
            run_plain();
        } else {
            run_plain();
            run_module();
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["module_write_ms"] = module_w / n * 1e3;
    state.counters["module_read_ms"] = module_r / n * 1e3;
    state.counters["plain_write_ms"] = plain_w / n * 1e3;
    state.counters["plain_read_ms"] = plain_r / n * 1e3;
    state.counters["ratio_write"] = module_w / plain_w;
    state.counters["ratio_read"] = module_r / plain_r;
    state.counters["ratio"] = (module_w + module_r) / (plain_w + plain_r);
}
BENCHMARK(BM_Stream64MiB)->Unit(benchmark::kMillisecond)->Iterations(tarq::bench::Iters(8));

} // namespace
