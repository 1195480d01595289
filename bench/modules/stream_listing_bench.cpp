// Listing a file with 1,000 streams through the module: time per stream.
#include <benchmark/benchmark.h>

#include <string>

#include "stream_bench_util.h"

namespace {

constexpr int kStreams = 1000;

void BM_List1000Streams(benchmark::State &state)
{
    stream_bench::Share share("/tmp");
    share.Touch("f");
    for (int i = 0; i < kStreams; ++i) {
        const std::string s = ":stream" + std::to_string(i) + ":$DATA";
        files_struct *fsp = share.Open("f", s.c_str(), O_RDWR | O_CREAT);
        if (SMB_VFS_PWRITE(fsp, "data", 4, 0) != 4)
            stream_bench::Fail("a stream call failed");
        smbd_file_close(fsp);
    }
    double secs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // A child of the share's frame, so talloc_free below releases each listing and repeated
        // iterations do not pile allocations into the frame.
        TALLOC_CTX *ctx = talloc_new(share.frame);
        unsigned int n = 0;
        struct stream_struct *streams = nullptr;
        // The listing must hold exactly one entry more than the 1,000 streams made above; a
        // shorter or longer list ends the program with status 1.
        if (SMB_VFS_STREAMINFO(share.conn, nullptr, "f", ctx, &n, &streams) != 0 || n != kStreams + 1)
            stream_bench::Fail("a stream call failed");
        benchmark::DoNotOptimize(streams);
        talloc_free(ctx);
        // The timed span includes making and freeing the context as well as the listing.
        secs += stream_bench::Seconds(std::chrono::steady_clock::now() - t0);
    }
    // Average listing time spread over the streams: 5 ms per listing gives 5 µs per stream.
    state.counters["us_per_stream"] = secs / (static_cast<double>(state.iterations()) * kStreams) * 1e6;
}
BENCHMARK(BM_List1000Streams)->Unit(benchmark::kMillisecond);

} // namespace
