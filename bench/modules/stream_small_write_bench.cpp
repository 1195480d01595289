// Writing a stream in 4 KiB requests up to 4, 16 and 60 KiB: the module
// (open with create, the writes, close) against the extended-attribute way of
// keeping streams (each request reads the whole value, changes it and writes
// it whole with setxattr), both on tmpfs, in the same iteration. Both sides
// open their file through the server's open path (the xattr side opens the
// base file and works on its descriptor). "ratio" is module time over xattr
// time; below 1 the module is faster. "ratio_cpu" and the "cpu_us" counters
// are the same with each side's thread CPU time, which waiting for a
// processor on a busy machine does not inflate.
#include <benchmark/benchmark.h>

#include "bench_short.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/xattr.h>

#include "stream_bench_util.h"

namespace {

constexpr size_t kReq = 4096;
constexpr int kFiles = 200; // streams written per measurement, one per file

// user.* on tmpfs needs a recent kernel; trusted.* works for root on any.
std::string XattrName(const std::string &file)
{
    if (setxattr(file.c_str(), "user.DosStream.probe", "x", 1, 0) == 0) {
        removexattr(file.c_str(), "user.DosStream.probe");
        return "user.DosStream.s:$DATA";
    }
    return "trusted.DosStream.s:$DATA";
}

void XattrWrite(int fd, const char *name, const char *data, size_t n, size_t off, std::vector<char> &value)
{
    ssize_t len = fgetxattr(fd, name, value.data(), value.size());
    if (len < 0) {
        if (errno != ENODATA)
            stream_bench::Fail("a stream call failed");
        len = 0;
    }
    size_t newlen = std::max(static_cast<size_t>(len), off + n);
    std::memcpy(value.data() + off, data, n);
    if (fsetxattr(fd, name, value.data(), newlen, 0) != 0)
        stream_bench::Fail("a stream call failed");
}

void BM_SmallStreamWrite(benchmark::State &state)
{
    const size_t total = static_cast<size_t>(state.range(0)) * 1024;
    stream_bench::Share share("/dev/shm");
    for (int i = 0; i < kFiles; ++i) {
        share.Touch("m" + std::to_string(i));
        share.Touch("x" + std::to_string(i));
    }
    const std::string xname = XattrName(share.dir + "/x0");
    std::vector<char> req(kReq, 'w'), value(64 * 1024);
    double module_s = 0, xattr_s = 0, module_cpu = 0, xattr_cpu = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kFiles; ++i) { // start each round without streams
            const std::string m = "m" + std::to_string(i);
            SMB_VFS_UNLINK(share.conn, synthetic_smb_fname(share.frame, m.c_str(), ":s:$DATA", nullptr));
            removexattr((share.dir + "/x" + std::to_string(i)).c_str(), xname.c_str());
        }
        state.ResumeTiming();
        auto module = [&] {
            const double c0 = stream_bench::ThreadCpuSeconds();
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kFiles; ++i) {
                const std::string m = "m" + std::to_string(i);
                files_struct *fsp = share.Open(m.c_str(), ":s:$DATA", O_RDWR | O_CREAT);
                for (size_t off = 0; off < total; off += kReq)
                    if (SMB_VFS_PWRITE(fsp, req.data(), kReq, static_cast<off_t>(off)) != ssize_t(kReq))
                        stream_bench::Fail("a stream call failed");
                smbd_file_close(fsp);
            }
            module_s += stream_bench::Seconds(std::chrono::steady_clock::now() - t0);
            module_cpu += stream_bench::ThreadCpuSeconds() - c0;
        };
        auto xattr = [&] {
            const double c0 = stream_bench::ThreadCpuSeconds();
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kFiles; ++i) {
                const std::string x = "x" + std::to_string(i);
                files_struct *fsp = share.Open(x.c_str(), nullptr, O_RDWR);
                const int fd = fsp->fh->fd;
                // Creating the stream: an empty value, as an xattr-based open does.
                if (fsetxattr(fd, xname.c_str(), "", 0, 0) != 0)
                    stream_bench::Fail("a stream call failed");
                for (size_t off = 0; off < total; off += kReq)
                    XattrWrite(fd, xname.c_str(), req.data(), kReq, off, value);
                smbd_file_close(fsp);
            }
            xattr_s += stream_bench::Seconds(std::chrono::steady_clock::now() - t0);
            xattr_cpu += stream_bench::ThreadCpuSeconds() - c0;
        };
        if (round++ % 2 == 0) {
            module();
            xattr();
        } else {
            xattr();
            module();
        }
    }
    const double n = static_cast<double>(state.iterations()) * kFiles;
    state.counters["module_us_per_stream"] = module_s / n * 1e6;
    state.counters["xattr_us_per_stream"] = xattr_s / n * 1e6;
    state.counters["ratio"] = module_s / xattr_s;
    state.counters["module_cpu_us_per_stream"] = module_cpu / n * 1e6;
    state.counters["ratio_cpu"] = module_cpu / xattr_cpu;
}
BENCHMARK(BM_SmallStreamWrite)
    ->Arg(4)
    ->Arg(16)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tarq::bench::Iters(10));

} // namespace
