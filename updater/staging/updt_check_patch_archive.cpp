// UPDTCheckPatchArchive: the system archive (or another file of the patch)
// against its line in the patch's own "checksum.tarq", before staging trusts
// it. Staging writes a fresh list line for the staged archive, which the next
// boot believes; without this check a damaged archive would be staged with a
// line that matches the damage.
//
// The file is read once, through one descriptor: the POSIX cksum CRC, the
// byte count and the four sample bytes of the list's sample rule all come
// from the same pass, so the verdict is about the bytes of one open file.
//
// With trusted patch keys the trust check has already read every file of the
// patch to hash it. Its pass over the system archive also feeds the
// measurement below (UPDTPatchArchiveTap), which is kept with the identity
// of the file it read (device, inode, size, modification and change times);
// the check here then takes those figures instead of reading hundreds of MiB
// again, as long as the file by that name is still the same one. Any write
// to it moves its change time, so a file changed in any way is read anew.
#include "updater/staging.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "posix_crc.h"
#include "storage/cksum.h"
#include "updater/settings.h"
#include "vlibc/log.h"

namespace {

constexpr size_t kChunk = 1 << 20;

struct ListLine {
    std::string crc, size, key, sum;
};

// The first line of the list whose name field is `name`. Lines are read as
// the list check reads them: at most 511 characters, blank-separated fields.
bool FindLine(const std::string &list, const char *name, ListLine *out)
{
    FILE *f = fopen(list.c_str(), "re");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        char crc[16] = "", size[16] = "", file[256] = "", key[16] = "", sum[16] = "";
        if (line[0] != '#' && sscanf(line, "%15s %15s %255s %15s %15s", crc, size, file, key, sum) == 5 &&
            std::strcmp(file, name) == 0) {
            *out = {crc, size, key, sum};
            found = true;
        }
    }
    fclose(f);
    return found;
}

bool ParseLong(const std::string &text, long long *value)
{
    char *end = nullptr;
    errno = 0;
    *value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

// The list line's figures of one read of a file: CRC register, bytes seen,
// and the sum of the sample bytes chosen by the line's key.
struct Measure {
    long long key = 0;
    long long offset = 0, sampleLen = 0, sum = 0;
    uint32_t crc = 0;
    long long at = 0;

    // The sample rule for a regular file of `size` bytes: an empty one has
    // the fixed sum; otherwise four bytes at (key - size), moved back when
    // fewer follow.
    Measure(long long lineKey, long long size) : key(lineKey), offset(lineKey - size)
    {
        if (size == 0) {
            sum = 2767;
        } else if (offset >= 0) {
            if (offset + 3 >= size)
                offset = offset <= 3 ? (size < 4 ? 0 : size - 4) : offset - 4;
            sampleLen = size < 4 ? size : 4;
        }
    }

    void Add(const unsigned char *bytes, size_t n)
    {
        crc = tarq::tools::PosixCrcUpdate(crc, bytes, n);
        const long long end = at + static_cast<long long>(n);
        for (long long i = std::max(at, offset); i < end && i < offset + sampleLen; ++i)
            sum += bytes[static_cast<size_t>(i - at)];
        at = end;
    }
};

// Which file a measurement read: the same name may later be another file.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};

    static Identity Of(const struct stat &st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
    bool operator==(const Identity &o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// The last whole read of a patch file made by the trust check's pass. The
// updater is single-threaded and checks one patch per run.
struct Remembered {
    std::string name;
    Identity file;
    Measure measure;
};
std::optional<Remembered> gRemembered;

// Feeds the measurement of `name` from the trust check's read of the patch.
class ArchiveTap : public patchsig::ReadTap {
public:
    ArchiveTap(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

    bool Begin(std::string_view file, int fd) override
    {
        if (file != name_)
            return false;
        // The key decides which bytes are the sample, so it is needed before
        // the first byte; without a usable line there is nothing to measure
        // and UPDTCheckPatchArchive reports the line itself.
        ListLine line;
        long long key = 0;
        struct stat st {};
        if (!FindLine(dir_ + "/" + TARQ_CKSUM_LIST, name_.c_str(), &line) || !ParseLong(line.key, &key) ||
            fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        gRemembered.reset();
        fd_ = fd;
        file_ = Identity::Of(st);
        measure_.emplace(key, st.st_size);
        return true;
    }

    void Data(std::span<const uint8_t> bytes) override { measure_->Add(bytes.data(), bytes.size()); }

    void End(bool whole) override
    {
        // Kept only when nothing wrote the file while it was read: the
        // figures are then those of the file that the identity names.
        struct stat st {};
        if (whole && fstat(fd_, &st) == 0 && Identity::Of(st) == file_ && measure_->at == st.st_size)
            gRemembered = Remembered{name_, file_, *measure_};
        measure_.reset();
        fd_ = -1;
    }

private:
    std::string dir_, name_;
    int fd_ = -1; // the file being read, between Begin and End
    Identity file_;
    std::optional<Measure> measure_;
};

} // namespace

std::unique_ptr<patchsig::ReadTap> UPDTPatchArchiveTap(const char *patchDir, const char *name)
{
    return std::make_unique<ArchiveTap>(patchDir, name);
}

int UPDTCheckPatchArchive(const char *name)
{
    const std::string dir = gUpdateSettings.patchDir;
    const std::string path = dir + "/" + name;
    const std::string list = dir + "/" + TARQ_CKSUM_LIST;
    ListLine want;
    if (!FindLine(list, name, &want)) {
        VLIBC_LOG_ERR("%s has no line in %s", name, list.c_str());
        return -1;
    }
    long long key = 0, wantSum = 0;
    if (!ParseLong(want.key, &key) || !ParseLong(want.sum, &wantSum)) {
        VLIBC_LOG_ERR("bad line for %s in %s", name, list.c_str());
        return -1;
    }

    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        VLIBC_LOG_ERR("%s is not a readable regular file [%m]", path.c_str());
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const long long size = st.st_size;

    Measure m(key, size);
    bool readOk = true;
    if (gRemembered && gRemembered->name == name && gRemembered->file == Identity::Of(st) &&
        gRemembered->measure.key == key) {
        m = gRemembered->measure;
    } else {
        std::vector<unsigned char> buf(kChunk);
        for (;;) {
            const ssize_t n = read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                readOk = false;
                break;
            }
            if (n == 0)
                break;
            m.Add(buf.data(), static_cast<size_t>(n));
        }
    }
    const int readErr = errno;
    close(fd);
    if (!readOk) {
        VLIBC_LOG_ERR("failed to read %s: %s", path.c_str(), strerror(readErr));
        return -1;
    }

    const std::string gotCrc = std::to_string(tarq::tools::PosixCrcFinish(m.crc, static_cast<uint64_t>(m.at)));
    const std::string gotSize = std::to_string(m.at);
    const char *why = nullptr;
    if (m.at != size)
        why = "it changed while it was read";
    else if (gotSize != want.size)
        why = "size differs";
    else if (gotCrc != want.crc)
        why = "CRC differs";
    else if (m.offset < 0 || m.sum != wantSum)
        why = "sample differs";
    if (why) {
        VLIBC_LOG_ERR("%s does not match its line in %s: %s (%s %s, list %s %s)", path.c_str(), list.c_str(), why,
                      gotCrc.c_str(), gotSize.c_str(), want.crc.c_str(), want.size.c_str());
        return -1;
    }
    return 0;
}
