/*
 * Emulates an expander by answering SG_IO on regular files while forwarding every other ioctl to
 * the real one. For each command, Emulate numbers it from the log, takes its answer from the
 * answer file, overrides that answer for a CDB a device would refuse, stores the data and a log
 * line, then fills the sg header with success or with fixed-format sense. All state lives in files
 * under the emulation folder, so the numbering carries across calls and EmulatedCommands can read
 * the log back.
 */
#include "emulated_expander.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

namespace {

std::string Dir()
{
    // An empty value counts as unset.
    const char *d = getenv("TARQ_EMU_DIR");
    return d && *d ? d : "/emu";
}

std::string DeviceName(int fd)
{
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink does not add a terminating zero byte, so one byte is held back for it; "/tmp/x/sg7"
    // yields the name "sg7".
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return {};
    target[n] = '\0';
    const char *base = strrchr(target, '/');
    return base ? base + 1 : target;
}

struct Sense {
    const char *name;
    unsigned char key, asc, ascq;
};

constexpr Sense kSense[] = {
    {"not-ready", 0x02, 0x04, 0x00},      {"illegal-request", 0x05, 0x24, 0x00}, {"unit-attention", 0x06, 0x29, 0x00},
    {"invalid-opcode", 0x05, 0x20, 0x00}, {"aborted-command", 0x0B, 0x47, 0x00}, {"medium-error", 0x03, 0x11, 0x00},
};

int Emulate(int fd, sg_io_hdr_t *h)
{
    const std::string name = DeviceName(fd);
    const std::string base = Dir() + "/" + name;
    // seq is one more than the number of lines already logged, so the first command is 1.
    int seq = 1;
    {
        std::ifstream log(base + ".log");
        for (std::string l; std::getline(log, l);)
            ++seq;
    }
    // The n-th word answers the n-th command; the last word answers the rest.
    std::string answer = "good";
    {
        std::ifstream a(base + ".answer");
        std::string w;
        // Reads at most seq words, keeping the last one read: with "good not-ready", command 1 is
        // good and command 2 and every later command get not-ready; with no file, every command is
        // good.
        for (int n = 1; n <= seq && a >> w; ++n)
            answer = w;
    }
    const unsigned char *cdb = h->cmdp;
    // Only data sent to the device counts; any other direction is recorded with length 0.
    const size_t len = h->dxfer_direction == SG_DXFER_TO_DEV ? h->dxfer_len : 0;
    // What a real expander would refuse, whatever the test asked for.
    if (h->cmd_len < 10 || cdb[0] != 0x3B)
        answer = "invalid-opcode";
    else if (((cdb[6] << 16) | (cdb[7] << 8) | cdb[8]) != static_cast<int>(len))
        answer = "illegal-request";

    {
        // The data file is created even for length 0, and the log line is written only after the
        // data has been stored.
        std::ofstream data(base + "." + std::to_string(seq) + ".data", std::ios::binary);
        data.write(static_cast<const char *>(h->dxferp), static_cast<std::streamsize>(len));
        std::ofstream log(base + ".log", std::ios::app);
        for (unsigned i = 0; i < h->cmd_len; ++i) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", cdb[i]);
            log << hex;
        }
        log << ' ' << len << ' ' << answer << '\n';
    }

    // Every status field is cleared, so nothing from the caller's earlier use of the header
    // remains.
    h->resid = 0;
    h->host_status = 0;
    h->duration = 1;
    h->info = 0;
    h->sb_len_wr = 0;
    h->status = 0;
    h->masked_status = 0;
    h->driver_status = 0;
    if (answer == "good")
        return 0;
    for (const auto &s : kSense) {
        if (answer != s.name)
            continue;
        unsigned char sense[18] = {};
        sense[0] = 0x70; // current, fixed format
        sense[2] = s.key;
        sense[7] = 10;
        sense[12] = s.asc;
        sense[13] = s.ascq;
        // Copies no more than the caller's sense buffer can hold.
        const size_t n = std::min<size_t>(sizeof sense, h->mx_sb_len);
        memcpy(h->sbp, sense, n);
        h->sb_len_wr = static_cast<unsigned char>(n);
        h->status = 0x02; // CHECK CONDITION
        h->masked_status = 0x01;
        h->driver_status = 0x08; // DRIVER_SENSE
        h->info = SG_INFO_CHECK;
        return 0;
    }
    // An answer word not in the table is treated as success, with the status fields already
    // cleared.
    return 0;
}

} // namespace

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    struct stat st;
    // Only SG_IO on a regular file is emulated; a real sg device is a character device and goes to
    // the kernel. A single pointer argument is forwarded.
    if (request == SG_IO && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        return Emulate(fd, static_cast<sg_io_hdr_t *>(arg));
    return __real_ioctl(fd, request, arg);
}

namespace tarq::test {

std::vector<EmulatedCommand> EmulatedCommands(const std::string &dir, const std::string &name)
{
    std::vector<EmulatedCommand> out;
    std::ifstream log(dir + "/" + name + ".log");
    for (std::string l; std::getline(log, l);) {
        std::istringstream in(l);
        EmulatedCommand c;
        in >> c.cdbHex >> c.length >> c.answer;
        out.push_back(c);
    }
    return out;
}

} // namespace tarq::test
