// A share folder served with the stream module loaded from its library, for
// the stream benchmarks.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "smbd/conn.h"
#include "smbd/includes.h"

namespace stream_bench {

inline double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

struct Share {
    std::string dir;
    TALLOC_CTX *frame = nullptr;
    connection_struct *conn = nullptr;

    explicit Share(const char *parent)
    {
        std::string tmpl = std::string(parent) + "/stream-bench-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        dir = tmpl;
        frame = talloc_stackframe();
        struct smbd_share_config cfg;
        smbd_share_config_init(&cfg);
        cfg.path = dir.c_str();
        cfg.modules = "tarqvfs_stream";
        cfg.module_path = TARQ_STREAM_MODDIR;
        cfg.veto_files = SMBD_STREAM_SHARE_VETO;
        char err[256];
        if (smbd_conn_open(frame, &cfg, &conn, err, sizeof err) != 0)
            std::abort();
    }
    ~Share()
    {
        smbd_conn_close(conn);
        TALLOC_FREE(frame);
        std::filesystem::current_path("/");
        std::filesystem::remove_all(dir);
    }
    void Touch(const std::string &name) const
    {
        close(open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644));
    }
    files_struct *Open(const char *base, const char *stream, int flags) const
    {
        struct smb_filename *f = synthetic_smb_fname(frame, base, stream, nullptr);
        files_struct *fsp = nullptr;
        if (f == nullptr || smbd_file_open(frame, conn, f, flags, 0644, &fsp) != 0)
            std::abort();
        return fsp;
    }
};

} // namespace stream_bench
