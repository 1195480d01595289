// TARQBootBackupRemove: removes the backup folder without following links or
// leaving its file system.
//
// The order is fixed, so a kill at the n-th removal always leaves the same
// state: the record first (from that moment the folder is no backup that an
// update keeps or restores from; writing puts it last for the same reason),
// then every other entry in byte order of its name, then the folder.
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "updater/boot_image.h"
#include "updater/settings.h"
#include "vlibc/fd.h"
#include "vlibc/log.h"

namespace {

// Deeper than any folder an update writes; a deeper tree is not ours.
constexpr int kMaxDepth = 16;

// Removes `name` in the folder `dirFd`: a folder with everything in it,
// anything else (a symbolic link included) by removing the name itself.
// Links are never followed, and nothing on another file system than `dev`
// is entered or removed.
bool RemoveAt(int dirFd, const char *name, dev_t dev, int depth)
{
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;
    if (st.st_dev != dev || depth >= kMaxDepth) {
        errno = st.st_dev != dev ? EXDEV : ELOOP;
        return false;
    }
    vlibc::Fd fd(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok())
        return false;
    // The name may have been swapped for another folder since the fstatat.
    struct stat opened;
    if (fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        errno = EAGAIN;
        return false;
    }
    DIR *d = fdopendir(fd.get());
    if (!d)
        return false;
    (void)fd.release(); // the folder stream owns the descriptor now
    std::vector<std::string> names;
    errno = 0;
    while (const dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    bool ok = errno == 0;
    // readdir order differs between file systems made anew.
    std::sort(names.begin(), names.end());
    for (const auto &n : names)
        ok = RemoveAt(dirfd(d), n.c_str(), dev, depth + 1) && ok;
    const int saved = errno;
    closedir(d);
    errno = saved;
    if (!ok)
        return false;
    return unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

} // namespace

int TARQBootBackupRemove()
{
    const char *volume = gUpdateSettings.volume;
    const vlibc::Fd vfd(open(volume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!vfd.ok()) {
        if (errno == ENOENT)
            return 0;
        VLIBC_LOG_ERR("fail to remove %s/%s [%m]", volume, kBootBackupDir);
        return -1;
    }
    struct stat vst;
    const bool haveVolume = fstat(vfd.get(), &vst) == 0;
    // The folder is opened without following a link at its name and only on
    // the volume's own file system; a record that cannot be removed here is
    // left to RemoveAt, which reports it.
    const vlibc::Fd bfd(openat(vfd.get(), kBootBackupDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat bst, rst;
    if (bfd.ok() && haveVolume && fstat(bfd.get(), &bst) == 0 && bst.st_dev == vst.st_dev &&
        fstatat(bfd.get(), kBootBackupRecord, &rst, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(rst.st_mode))
        (void)unlinkat(bfd.get(), kBootBackupRecord, 0);
    const bool ok = haveVolume && RemoveAt(vfd.get(), kBootBackupDir, vst.st_dev, 0);
    if (!ok)
        VLIBC_LOG_ERR("fail to remove %s/%s [%m]", volume, kBootBackupDir);
    return ok ? 0 : -1;
}
