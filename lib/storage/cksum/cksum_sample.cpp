// The sample rule of the checksum lists: which size a line carries for a file
// and which four bytes it sums. Shared by the writer of list lines and by the
// folder check.
#include "storage/cksum.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/fd.h"

namespace {

// Offset of a non-empty file: the key minus the size, or a random one for a
// writer (negative key).
long long PickOffset(long long key, long long size)
{
    if (key < 0)
        return static_cast<long long>(random()) % size;
    return key - size;
}

} // namespace

extern "C" int TARQCksumSample(const char *path, long long key, TARQCksumSampleInfo *out)
{
    struct stat st;
    if (!path || !out || lstat(path, &st) != 0)
        return CKSUM_ERR_STAT;

    // Special files carry fixed values: their contents are not data.
    if (S_ISBLK(st.st_mode)) {
        *out = {0, 117, 2552};
        return 0;
    }
    if (S_ISCHR(st.st_mode)) {
        *out = {0, 130, 1814};
        return 0;
    }
    if (S_ISFIFO(st.st_mode)) {
        *out = {0, 51, 1824};
        return 0;
    }
    const long long size = st.st_size;
    if (S_ISLNK(st.st_mode)) {
        // The link itself is described, never what it points to.
        const long long offset = size > 0 ? PickOffset(key, size) : key - size;
        if (offset < 0)
            return CKSUM_ERR_NEG_OFFSET;
        *out = {size, offset, offset};
        return 0;
    }
    if (size == 0) {
        *out = {0, 0, 2767};
        return 0;
    }

    long long offset = PickOffset(key, size);
    if (offset < 0)
        return CKSUM_ERR_NEG_OFFSET;
    // Keep four bytes after the offset where the file allows it.
    if (offset + 3 >= size) {
        if (offset <= 3)
            offset = size < 4 ? 0 : size - 4;
        else
            offset -= 4;
    }
    const size_t want = size < 4 ? static_cast<size_t>(size) : 4;

    vlibc::Fd f(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!f.ok())
        return CKSUM_ERR_OPEN;
    if (lseek(f.get(), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1))
        return CKSUM_ERR_SEEK;
    unsigned char bytes[4];
    if (vlibc::ReadAll(f.get(), bytes, want) != static_cast<ssize_t>(want))
        return CKSUM_ERR_READ;
    long long sum = 0;
    for (size_t i = 0; i < want; ++i)
        sum += bytes[i];
    *out = {size, offset, sum};
    return 0;
}
