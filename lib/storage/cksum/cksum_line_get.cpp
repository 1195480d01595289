// TARQCksumLineGet and TARQCksumListText: the lines of a checksum list.
#include "storage/cksum_list.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "vlibc/fd.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

int TARQCksumLineGet(const char *cksumPath, const char *name, std::string *line, TARQCksumSampleInfo *sample)
{
    if (!cksumPath || !name || !line)
        return -1;
    // "--": a file named like an option is still a file name.
    FILE *pipe = VLIBCPopenl(cksumPath, "r", "-o", "3", "--", name, nullptr);
    if (!pipe) {
        VLIBC_LOG_ERR("cksum popen failed!");
        return -1;
    }
    // Keep the last output line, without its line feed.
    std::string last, cur;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
        for (size_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                last = cur;
                cur.clear();
            } else {
                cur += buf[i];
            }
        }
    }
    if (!cur.empty())
        last = cur;
    // A cksum that failed printed nothing usable: the line would describe
    // nothing, so it is refused rather than written.
    const int status = VLIBCPclose(pipe);
    TARQCksumSampleInfo s;
    if (status != 0 || last.empty() || TARQCksumSample(name, -1, &s) != 0) {
        VLIBC_LOG_ERR("Failed to calculate checksum of %s", name);
        return -1;
    }
    char tail[64];
    snprintf(tail, sizeof tail, " %ld %ld\n", static_cast<long>(s.size + s.offset), static_cast<long>(s.sum));
    *line = last + tail;
    if (sample)
        *sample = s;
    return 0;
}

int TARQCksumListText(int dirFd, const std::vector<std::string> &names, const char *cksumPath, bool trailer,
                      std::string *text, std::string *failed)
{
    if (dirFd < 0 || !cksumPath || !text)
        return -1;
    // cksum prints the name as it was given, and the list's names are
    // relative to its folder: the lines are made from inside it.
    vlibc::Fd back(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!back.ok() || fchdir(dirFd) != 0) {
        VLIBC_LOG_ERR("Failed to enter the list folder: %m");
        return -1;
    }
    std::string list;
    long long sizes = 0, keys = 0, sums = 0;
    bool ok = true;
    for (const std::string &name : names) {
        std::string line;
        TARQCksumSampleInfo s;
        if (TARQCksumLineGet(cksumPath, name.c_str(), &line, &s) != 0) {
            if (failed)
                *failed = name;
            ok = false;
            break;
        }
        sizes += s.size;
        keys += s.size + s.offset;
        sums += s.sum;
        list += line;
    }
    if (fchdir(back.get()) != 0) {
        VLIBC_LOG_ERR("Failed to return to the working folder: %m");
        return -1;
    }
    if (!ok)
        return -1;
    if (trailer)
        list += "# " TARQ_CKSUM_TRAILER " " + std::to_string(sizes) + " " + std::to_string(keys) + " " +
                std::to_string(sums) + "\n";
    *text = std::move(list);
    return 0;
}
