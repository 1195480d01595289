// VLIBCProcPs / VLIBCProcIsAlive: find processes by a name that occurs in
// their command line or, failing that, in their stat line.
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/fd.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t kReadLimit = 256;

// Up to 256 bytes of a /proc file with zero bytes turned into spaces, so a
// name can be searched across the words of a command line.
bool ReadFlat(const char *path, char (&buf)[kReadLimit + 1])
{
    const vlibc::Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok())
        return false;
    size_t got = 0;
    while (got < kReadLimit) {
        const ssize_t n = vlibc::ReadSome(fd.get(), buf + got, kReadLimit - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    for (size_t i = 0; i < got; ++i) {
        if (buf[i] == '\0')
            buf[i] = ' ';
    }
    buf[got] = '\0';
    return true;
}

// First line of /proc/<pid>/cgroup; false when it cannot be read.
bool FirstCgroupLine(pid_t pid, char (&line)[kReadLimit + 1])
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cgroup", static_cast<int>(pid));
    FILE *f = std::fopen(path, "re");
    if (!f)
        return false;
    const bool ok = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    return ok;
}

bool InDockerCgroup(pid_t pid, bool &readable)
{
    char line[kReadLimit + 1];
    readable = FirstCgroupLine(pid, line);
    return readable && std::strstr(line, "docker") != nullptr;
}

bool NameMatches(unsigned pid, const char *name)
{
    char path[64];
    char buf[kReadLimit + 1];
    std::snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
    if (ReadFlat(path, buf) && std::strstr(buf, name))
        return true;
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    return ReadFlat(path, buf) && std::strstr(buf, name);
}

} // namespace

extern "C" int VLIBCProcPs(const char *name, pid_t *ids, int size)
{
    if (!name || !*name || (ids && size <= 0)) {
        VLIBC_LOG_ERR("Bad parameters");
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }

    std::vector<unsigned> pids;
    {
        std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir("/proc"), closedir);
        if (!dir) {
            VLIBC_LOG_ERR("Fail to enum /proc");
            VLIBC_SET_ERR(VLIBC_ERR_OPEN);
            return -1;
        }
        try {
            while (const dirent *ent = readdir(dir.get())) {
                const char *p = ent->d_name;
                if (!*p)
                    continue;
                bool numeric = true;
                for (const char *c = p; *c; ++c)
                    numeric = numeric && std::isdigit(static_cast<unsigned char>(*c));
                if (numeric)
                    pids.push_back(static_cast<unsigned>(std::strtoul(p, nullptr, 10)));
            }
        } catch (const std::bad_alloc &) {
            VLIBC_LOG_ERR("Fail to allocate list");
            VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
            return -1;
        }
    }

    // Outside a container, processes of containers running on this host do
    // not count; inside one, every process we can see is ours.
    bool initReadable = false;
    const bool hostView = !InDockerCgroup(1, initReadable) && initReadable;

    int found = 0;
    for (const unsigned pid : pids) {
        if (!NameMatches(pid, name))
            continue;
        if (hostView) {
            bool readable = false;
            if (InDockerCgroup(static_cast<pid_t>(pid), readable) || !readable)
                continue;
        }
        if (!ids)
            return 1;
        ids[found++] = static_cast<pid_t>(pid);
        if (found == size)
            break;
    }
    return found;
}

extern "C" int VLIBCProcIsAlive(const char *name) { return VLIBCProcPs(name, nullptr, 0) > 0 ? 1 : 0; }
