// A share folder served with the stream module loaded from its library, for
// the stream benchmarks.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "smbd/conn.h"
#include "smbd/includes.h"

namespace stream_bench {

// Share folders not removed yet; the exit handler removes what Fail() left
// (never destroyed: the handler may run after static destructors).
inline std::vector<std::string> &LiveFolders()
{
    static auto *live = new std::vector<std::string>;
    return *live;
}

inline void RemoveLiveFolders()
{
    std::error_code ec;
    for (const auto &dir : LiveFolders())
        std::filesystem::remove_all(dir, ec);
    LiveFolders().clear();
}

// A failed step ends the benchmark program with status 1 and no figure; the
// share folders go with it.
[[noreturn]] inline void Fail(const char *what)
{
    std::fprintf(stderr, "stream benchmark: %s\n", what);
    std::exit(1);
}

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the calling thread in seconds: on a loaded machine the wall
// time of a side includes waiting for a processor, its CPU time does not.
inline double ThreadCpuSeconds()
{
    struct timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Share {
    std::string dir;
    TALLOC_CTX *frame = nullptr;
    connection_struct *conn = nullptr;

    explicit Share(const char *parent)
    {
        static const bool registered = std::atexit(RemoveLiveFolders) == 0;
        (void)registered;
        std::string tmpl = std::string(parent) + "/stream-bench-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            Fail("cannot make the share folder");
        dir = tmpl;
        LiveFolders().push_back(dir);
        frame = talloc_stackframe();
        struct smbd_share_config cfg;
        smbd_share_config_init(&cfg);
        cfg.path = dir.c_str();
        cfg.modules = "tarqvfs_stream";
        cfg.module_path = TARQ_STREAM_MODDIR;
        cfg.veto_files = SMBD_STREAM_SHARE_VETO;
        char err[256];
        if (smbd_conn_open(frame, &cfg, &conn, err, sizeof err) != 0)
            Fail(err);
    }
    ~Share()
    {
        smbd_conn_close(conn);
        TALLOC_FREE(frame);
        std::filesystem::current_path("/");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        std::erase(LiveFolders(), dir);
    }
    void Touch(const std::string &name) const { close(open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644)); }
    files_struct *Open(const char *base, const char *stream, int flags) const
    {
        struct smb_filename *f = synthetic_smb_fname(frame, base, stream, nullptr);
        files_struct *fsp = nullptr;
        if (f == nullptr || smbd_file_open(frame, conn, f, flags, 0644, &fsp) != 0)
            Fail("cannot open a file of the share");
        return fsp;
    }
};

} // namespace stream_bench
