// cksum_check_dir: proves that the files a folder's "checksum.tarq" names are
// present and unchanged (cksum CRC and size, the list's size, a four-byte
// sample) and that an optional trailer carries the right totals.
//
// Safety: every name is resolved and must stay inside the resolved folder, so
// ".." steps, absolute names and symbolic links leading out fail the check
// before anything is opened. cksum runs without a shell, on the resolved path.
#include "storage/cksum.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/scratch_file.h"
#include "vlibc/fd.h"

namespace {

constexpr size_t kLineMax = 512;     // lines are read 511 characters at a time
constexpr size_t kFieldMax = 15;     // CRC, size, key, sum, trailer words
constexpr size_t kNameMax = 255;     // the name field
constexpr size_t kListPathMax = 256; // "<dir>/checksum.tarq"

struct File {
    FILE *f = nullptr;
    File() = default;
    explicit File(FILE *s) : f(s) {}
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    ~File() { Close(); }
    int Close()
    {
        int rc = 0;
        if (f)
            rc = fclose(f);
        f = nullptr;
        return rc;
    }
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads the next field of a line into out (at most limit characters; the
// rest of a longer field stays for the next call). False when the line ends
// before another field.
bool NextField(const char *&p, char *out, size_t limit)
{
    while (IsBlank(*p))
        ++p;
    if (*p == '\0' || *p == '\n')
        return false;
    size_t n = 0;
    while (n < limit && *p != '\0' && *p != '\n' && !IsBlank(*p))
        out[n++] = *p++;
    out[n] = '\0';
    return true;
}

long long ParseDec(const char *text) { return strtoll(text, nullptr, 10); }

// True when `path` names `dir` itself or something below it. A plain prefix
// test would let "/tmp/bootmnt2/x" pass for the folder "/tmp/bootmnt".
bool Inside(const char *path, const char *dir)
{
    const size_t n = strlen(dir);
    if (strncmp(path, dir, n) != 0)
        return false;
    return n == 1 || path[n] == '\0' || path[n] == '/';
}

// Fills /tmp/cksum.tmp with what cksum says about the file, and keeps the
// start of what was written in `said`: the comparison reads it from there
// instead of opening and reading the file back. The name is fixed and /tmp is
// shared: the file is created anew each time, so neither a planted link
// (redirecting the write) nor a FIFO (blocking the open) has any effect.
int WriteCksumOutput(const struct stat &st, const char *path, const TARQCksumCheckOptions &opt, std::string &said)
{
    said.clear();
    // Without a scratch file the output is only kept in `said`.
    File out;
    if (opt.scratch) {
        vlibc::Fd fd(VLIBCScratchFileOpen(opt.scratch, 0, 0644));
        if (!fd.ok())
            return CKSUM_ERR_CKSUM;
        out.f = fdopen(fd.get(), "w");
        if (!out.f)
            return CKSUM_ERR_CKSUM;
        (void)fd.release(); // the stream owns the descriptor now
    }
    const auto put = [&](const char *data, size_t n) { return !out.f || fwrite(data, 1, n, out.f) == n; };

    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        if (!put("0 0\n", 4))
            return CKSUM_ERR_CKSUM;
        said = "0 0\n";
    } else if (S_ISLNK(st.st_mode)) {
        said = "0 " + std::to_string(static_cast<long>(st.st_size)) + "\n";
        if (!put(said.data(), said.size()))
            return CKSUM_ERR_CKSUM;
    } else {
        FILE *pipe = VLIBCPopenl(opt.cksum, "r", "-o", "3", path, nullptr);
        if (!pipe)
            return CKSUM_ERR_CKSUM;
        char buf[4096];
        size_t n;
        int rc = 0;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
            if (!put(buf, n)) {
                rc = CKSUM_ERR_WRITE;
                break;
            }
            // Only the first line is compared: keep no more than that.
            if (said.size() < kLineMax)
                said.append(buf, std::min(n, kLineMax - said.size()));
        }
        // Drain the pipe so cksum never dies of a broken pipe after a short write.
        if (rc != 0)
            while (fread(buf, 1, sizeof buf, pipe) > 0) {
            }
        if (VLIBCPclose(pipe) != 0 && rc == 0)
            rc = CKSUM_ERR_CKSUM;
        if (rc != 0)
            return rc;
    }
    if (out.Close() != 0)
        return CKSUM_ERR_CKSUM;
    return 0;
}

// The first line of /tmp/cksum.tmp (what was written there) must start with
// the list's CRC and size, compared as text ("0123" is not "123"). The line
// is taken as fgets would read it: up to its line feed, 511 characters at most.
int CompareCksumOutput(const std::string &said, const char *crc, const char *size)
{
    if (said.empty())
        return CKSUM_ERR_MISMATCH;
    char line[kLineMax];
    size_t n = 0;
    while (n < kLineMax - 1 && n < said.size()) {
        line[n] = said[n];
        if (said[n++] == '\n')
            break;
    }
    line[n] = '\0';
    const char *p = line;
    char gotCrc[kFieldMax + 1];
    char gotSize[kFieldMax + 1];
    if (!NextField(p, gotCrc, kFieldMax) || !NextField(p, gotSize, kFieldMax))
        return CKSUM_ERR_MISMATCH;
    if (strcmp(gotCrc, crc) != 0 || strcmp(gotSize, size) != 0)
        return CKSUM_ERR_MISMATCH;
    return 0;
}

struct Totals {
    long long sizes = 0;
    long long keys = 0;
    long long sums = 0;
    bool verified = false;
};

int CheckTrailer(const char *line, const Totals &t)
{
    const char *p = line + 1; // after "#"
    char word[kFieldMax + 1];
    if (!NextField(p, word, kFieldMax) || strcmp(word, TARQ_CKSUM_TRAILER) != 0)
        return CKSUM_ERR_MISMATCH;
    const long long want[3] = {t.sizes, t.keys, t.sums};
    for (long long w : want) {
        if (!NextField(p, word, kFieldMax) || ParseDec(word) != w)
            return CKSUM_ERR_MISMATCH;
    }
    return t.verified ? 0 : CKSUM_ERR_MISMATCH;
}

// `name` receives the line's name field (empty when the line has none).
int CheckFileLine(const char *dir, std::string &realDir, const char *line, const TARQCksumCheckOptions &opt, Totals &t,
                  char (&name)[kNameMax + 1])
{
    char crc[kFieldMax + 1], size[kFieldMax + 1], key[kFieldMax + 1], sum[kFieldMax + 1];
    name[0] = '\0';
    const char *p = line;
    if (!NextField(p, crc, kFieldMax) || !NextField(p, size, kFieldMax) || !NextField(p, name, kNameMax))
        return CKSUM_ERR_MISMATCH;
    if (!NextField(p, key, kFieldMax) || !NextField(p, sum, kFieldMax))
        return CKSUM_ERR_MISMATCH;

    const std::string path = std::string(dir) + "/" + name;
    char resolved[PATH_MAX];
    if (realDir.empty()) {
        char d[PATH_MAX];
        if (!realpath(dir, d)) {
            VLIBC_SET_ERR(VLIBC_ERR_STAT);
            VLIBC_LOG_ERR("Failed to get realpath" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
            return CKSUM_ERR_MISMATCH;
        }
        realDir = d;
    }
    if (!realpath(path.c_str(), resolved)) {
        VLIBC_SET_ERR(VLIBC_ERR_STAT);
        VLIBC_LOG_ERR("Failed to get realpath" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return CKSUM_ERR_MISMATCH;
    }
    if (!Inside(resolved, realDir.c_str())) {
        VLIBC_LOG_ERR("Realpath is not compatible with input path");
        return CKSUM_ERR_MISMATCH;
    }

    // The entry itself (a link stays a link); everything read afterwards goes
    // through the resolved path, which was just proven to be inside.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return CKSUM_ERR_STAT;
    const char *readPath = S_ISLNK(st.st_mode) ? path.c_str() : resolved;

    std::string said;
    int rc = WriteCksumOutput(st, readPath, opt, said);
    if (rc != 0)
        return rc;

    const long long k = ParseDec(key);
    t.keys += k;
    TARQCksumSampleInfo s;
    rc = TARQCksumSample(readPath, k, &s);
    if (rc != 0)
        return rc;
    if (s.sum != ParseDec(sum) || s.size != ParseDec(size))
        return CKSUM_ERR_MISMATCH;
    t.sums += s.sum;

    rc = CompareCksumOutput(said, crc, size);
    if (rc != 0)
        return rc;
    t.sizes += s.size;
    t.verified = true;
    return 0;
}

int CheckDir(const char *dir, const TARQCksumCheckOptions &opt)
{
    if (!dir || !*dir)
        return CKSUM_ERR_NO_DIR;
    char listPath[kListPathMax];
    const int n = snprintf(listPath, sizeof listPath, "%s/%s", dir, TARQ_CKSUM_LIST);
    // A cut path would name another file: treat it as a list that cannot be opened.
    if (n < 0 || static_cast<size_t>(n) >= sizeof listPath)
        return CKSUM_ERR_OPEN;
    File list(fopen(listPath, "re"));
    if (!list.f)
        return CKSUM_ERR_OPEN;

    // Without a report the first failure ends the check; with one, every
    // file line is checked and the first failure is what the check returns.
    const auto report = [&](int lineNo, const char *name, int rc) {
        if (opt.report)
            opt.report(opt.ctx, lineNo, name, rc);
        return rc;
    };
    int first = 0;
    Totals t;
    std::string realDir;
    char line[kLineMax];
    for (int lineNo = 1;; ++lineNo) {
        if (!fgets(line, sizeof line, list.f)) {
            // A read error is not the end of the list: lines would go unchecked.
            if (ferror(list.f))
                return first ? first : report(lineNo, nullptr, CKSUM_ERR_MISMATCH);
            if (first)
                return first;
            return t.verified ? 0 : CKSUM_ERR_MISMATCH;
        }
        if (line[0] == '\n' || line[0] == '\0')
            return first ? first : report(lineNo, nullptr, CKSUM_ERR_MISMATCH);
        if (line[0] == '#')
            return first ? first : report(lineNo, nullptr, CheckTrailer(line, t));
        char name[kNameMax + 1];
        const int rc = CheckFileLine(dir, realDir, line, opt, t, name);
        report(lineNo, name[0] ? name : nullptr, rc);
        if (rc != 0) {
            if (!opt.report)
                return rc;
            if (!first)
                first = rc;
        }
        if (feof(list.f))
            return first;
    }
}

} // namespace

extern "C" int TARQCksumCheckDirWith(const char *dir, const TARQCksumCheckOptions *opt)
{
    TARQCksumCheckOptions o{};
    if (opt)
        o = *opt;
    else
        o.scratch = TARQ_CKSUM_TMP;
    if (!o.cksum)
        o.cksum = TARQ_CKSUM_BIN;
    const int rc = CheckDir(dir, o);
    if (rc != 0)
        VLIBC_SET_ERR(rc);
    return rc;
}

extern "C" int cksum_check_dir(const char *dir)
{
    const TARQCksumCheckOptions appliance = {TARQ_CKSUM_BIN, TARQ_CKSUM_TMP, nullptr, nullptr};
    return TARQCksumCheckDirWith(dir, &appliance);
}
