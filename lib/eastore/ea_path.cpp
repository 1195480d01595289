// Where a file's EA data lives, and keeping it in step with the file:
// TARQEAPath, TARQEAOpen, TARQEAIsHiddenDir, TARQEARemove, TARQEARename.
//
//   <folder>/<name>                      the file (or folder)
//   <folder>/@eaDir/<name>/              its EA folder
//   <folder>/@eaDir/<name>/TarqEAStream  one EA file (here the stream container)
//
// One folder per file (rather than "<name>@<EA name>" files side by side)
// makes remove and rename of all EA data one operation each, and keeps a file
// named "a@b" from ever matching the EA files of a file named "a".
//
// Open, remove and rename run as root on behalf of clients (a folder's removal is
// retried with privileges), in folders that those clients own. They walk
// from the file's folder down with descriptors opened O_NOFOLLOW |
// O_DIRECTORY ("@eaDir", then the file's EA folder, then anything inside)
// and act with unlinkat/renameat on those descriptors, so a symbolic link
// planted at any level is refused (ELOOP) instead of leading the walk out of
// the share.
//
// Modes and owners. The server creates the store as root or as a client,
// with umask 0, on behalf of whoever reaches the file; so nothing here
// trusts the umask or the creation mode. Every folder and file the store
// makes is created private (0700 / 0600), handed to the owner of the file it
// belongs to (plain flavour) and then given a mode derived from that file:
//   EA file            the file's read/write bits, never others' write
//   the file's folder  the same, plus x wherever r or w is given
//   "@eaDir"           the mode of the folder that holds it, never others'
//                      write, set-user-id dropped (set-group-id and sticky kept)
// An existing EA file opened for writing (O_CREAT) that is wider than that
// (an older store, or a file whose mode was narrowed since) is narrowed,
// with its folder and "@eaDir". The share's own folder keeps its EA data
// inside itself, at "@eaDir/@eaDir/" (a file cannot be named "@eaDir": that
// is the store), so it moves with the share and never reaches the folder
// above it.
//
// Sections of this file, in order:
//   where EA data lives     EaLocation; opening and removing folders below a
//                           descriptor without following links
//   modes and owners        the mode rules above, settling and narrowing,
//                           making "@eaDir" and a file's EA folder
//   names and arguments     EA names, splitting a path, argument checks
//   public entry points     TARQEAIsHiddenDir, TARQEAPath
//   opening an EA file      the walk to it, narrowing on write, TARQEAOpen
//   keeping in step         TARQEARemove, TARQEARename
#include "tarq/eastore.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vlibc/error.h"
#include "vlibc/fd.h"

namespace {

using vlibc::Fd;

// ---- where EA data lives; folders opened and removed without links ----------

struct EaLocation {
    std::string folder;  // "<folder>" ("" for the current folder)
    std::string base;    // "<name>"
    std::string eaDir;   // "<folder>/@eaDir"
    std::string fileDir; // "<folder>/@eaDir/<name>"
    bool self = false;   // the current folder's own EA data, kept inside it
};

// A folder below dirfd, never through a symbolic link (ELOOP) and never
// anything but a folder (ENOTDIR). Only a folder whose entries are listed is
// opened for reading; the others are O_PATH descriptors, which need no read
// permission (a path walk needs none either) and serve as *at() anchors.
int OpenDirAt(int dirfd, const char *name, bool list = false)
{
    const int fd = openat(dirfd, name, (list ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOTDIR) {
        // Linux reports a link as "not a folder" here; say what it is.
        struct stat st;
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            errno = ELOOP;
        else
            errno = ENOTDIR;
    }
    return fd;
}

// The folder that holds the file, opened as the caller named it.
int OpenFolder(const EaLocation &loc)
{
    return open(loc.folder.empty() ? "." : loc.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// EA folders are one level deep; anything deeper than this was not made by
// the store and is not walked (each level holds a descriptor).
constexpr int kMaxDepth = 16;

// Removes folder `name` below dirfd with everything in it. Entries are
// removed with unlinkat on the folder's own descriptor; a symbolic link
// inside is removed itself, never followed; a folder is entered only with
// OpenDirAt. 0, or -1 with errno (ENOENT when `name` does not exist).
int RemoveTreeAt(int dirfd, const char *name, int depth = 0)
{
    if (depth > kMaxDepth) {
        errno = ELOOP;
        return -1;
    }
    Fd owner(OpenDirAt(dirfd, name, true));
    if (!owner.ok())
        return -1;
    const int fd = owner.get();
    DIR *d = fdopendir(fd);
    if (!d)
        return -1;
    (void)owner.release(); // closedir closes it from here on
    int rc = 0;
    errno = 0;
    while (struct dirent *e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // gone meanwhile
            rc = -1;
            break;
        }
        const int r = S_ISDIR(st.st_mode) ? RemoveTreeAt(fd, e->d_name, depth + 1) : unlinkat(fd, e->d_name, 0);
        if (r != 0 && errno != ENOENT) {
            rc = -1;
            break;
        }
        errno = 0;
    }
    if (rc == 0 && errno != 0)
        rc = -1; // readdir failed
    const int saved = errno;
    closedir(d);
    errno = saved;
    if (rc != 0)
        return -1;
    return unlinkat(dirfd, name, AT_REMOVEDIR);
}

// ---- modes and owners of what the store makes -------------------------------

// Mode of an EA file of a file with mode `base`: its read and write bits,
// never write for others (the store is not a drop box for every local user).
mode_t EaFileMode(mode_t base) { return base & 0664; }

// Mode of a file's EA folder: what the EA files allow, plus search wherever
// reading or writing is allowed (a class that may write the file's streams
// must reach its EA files, and make the resource file when it is missing).
mode_t EaFolderMode(mode_t base)
{
    mode_t m = EaFileMode(base);
    for (int shift : {6, 3, 0})
        if (m & (06 << shift))
            m |= 01 << shift;
    return m;
}

// Mode of the "@eaDir" of a folder with mode `folder`. It is shared by the
// EA folders of every file there, so whoever may create files in the folder
// must be able to create EA folders in it, with one exception: never
// others' write, even when the folder has it. Set-group-id and sticky keep
// their meaning for the EA folders inside; set-user-id has none.
mode_t HiddenDirMode(mode_t folder) { return folder & 03775; }

// Gives a store object the store just made (still private to us) to the
// owner of the file it belongs to, then its final mode (chown first: it
// clears set-group-id). A process that may not give files away keeps them
// and still hands the group over when it belongs to it. Failures leave the
// object private to its creator, which is never wider than wanted.
void Settle(int fd, const struct stat &owner, mode_t mode, int flavour)
{
    const int saved = errno;
    if (flavour == TARQEA_FLAVOUR_PLAIN && fchown(fd, owner.st_uid, owner.st_gid) != 0)
        (void)!fchown(fd, static_cast<uid_t>(-1), owner.st_gid);
    (void)!fchmod(fd, mode);
    errno = saved;
}

// Narrows the mode of an existing store object to at most `mode` (an older
// store made 0777/0666 under umask 0, or a file narrowed since).
// Bits are only ever taken away (the result is st_mode & mode), on the
// descriptor that was opened without following links.
void Narrow(int fd, const struct stat &st, mode_t mode)
{
    if ((st.st_mode & 07777 & ~mode) != 0) {
        const int saved = errno;
        (void)!fchmod(fd, st.st_mode & 07777 & mode);
        errno = saved;
    }
}

// The stat record of the folder the EA data's file lives in.
int StatFolder(int folder, struct stat &st) { return fstatat(folder, ".", &st, 0); }

// The stat record of the file the EA data belongs to.
int StatOwner(int folder, const EaLocation &loc, struct stat &st)
{
    return loc.self ? StatFolder(folder, st) : fstatat(folder, loc.base.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

// A folder the store makes below dirfd: created private, then opened (never
// through a link) for the caller to settle once it has what it needs
// inside. Result: the descriptor, -1 with errno EEXIST when it was there.
int MakeDirAt(int dirfd, const char *name)
{
    if (mkdirat(dirfd, name, 0700) != 0)
        return -1;
    const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EEXIST)
        errno = EIO; // never report "was there" for what we just made
    return fd;
}

// "@eaDir" below folder: made and settled when missing, else opened as it is
// (an O_PATH anchor, like any folder only passed through).
int OpenOrMakeHiddenDir(int folder, int flavour)
{
    const int made = MakeDirAt(folder, TARQEA_HIDDEN_DIR);
    if (made >= 0) {
        struct stat fst;
        if (StatFolder(folder, fst) == 0)
            Settle(made, fst, HiddenDirMode(fst.st_mode), flavour);
        return made;
    }
    if (errno != EEXIST)
        return -1;
    return OpenDirAt(folder, TARQEA_HIDDEN_DIR);
}

// ---- names and arguments ----------------------------------------------------

bool ValidEaName(const char *eaName)
{
    if (!eaName || !*eaName || std::strchr(eaName, '/'))
        return false;
    if (!std::strcmp(eaName, ".") || !std::strcmp(eaName, ".."))
        return false;
    return std::strlen(eaName) <= NAME_MAX;
}

// Splits path into folder and last component, resolving "", "." and ".."
// endings to an absolute path first. Fails with errno set.
bool Locate(const char *path, EaLocation &loc)
{
    if (!path) {
        errno = EINVAL;
        return false;
    }
    std::string p(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p.empty() || p == ".") {
        // The current folder (the share, for the server) keeps its EA data
        // inside itself, as that of the one name no file can have there.
        loc.folder.clear();
        loc.base = TARQEA_HIDDEN_DIR;
        loc.eaDir = TARQEA_HIDDEN_DIR;
        loc.fileDir = TARQEA_HIDDEN_DIR "/" TARQEA_HIDDEN_DIR;
        loc.self = true;
        return true;
    }
    auto last = [&p]() { return p.substr(p.find_last_of('/') == std::string::npos ? 0 : p.find_last_of('/') + 1); };
    std::string base = last();
    if (base == "." || base == "..") {
        char *abs = realpath(p.c_str(), nullptr);
        if (!abs)
            return false;
        p = abs;
        std::free(abs);
        base = last();
    }
    if (base.empty() || p == "/") { // the root folder has no parent to keep its EA data
        errno = EINVAL;
        return false;
    }
    const size_t slash = p.find_last_of('/');
    std::string folder;
    if (slash == std::string::npos)
        folder.clear();
    else if (slash == 0)
        folder = "/";
    else
        folder = p.substr(0, slash);
    loc.folder = folder;
    loc.base = base;
    loc.eaDir = folder.empty() ? std::string(TARQEA_HIDDEN_DIR)
                               : (folder == "/" ? "/" TARQEA_HIDDEN_DIR : folder + "/" TARQEA_HIDDEN_DIR);
    loc.fileDir = loc.eaDir + "/" + base;
    return true;
}

int Fail(int err, uint32_t code, const char *file, int line)
{
    VLIBCErrSet(code, file, line);
    errno = err;
    return -1;
}
#define FAIL(err, code) Fail((err), (code), __FILE_NAME__, __LINE__)

bool KindOk(int kind, bool allowAll) { return kind == TARQEA_KIND_STREAM || (allowAll && kind == TARQEA_KIND_ALL); }

bool OptionsOk(const TARQEA_OPTIONS *o) { return o && (o->missingOk == 0 || o->missingOk == 1) && o->reserved == 0; }

} // namespace

// ---- public entry points: TARQEAIsHiddenDir, TARQEAPath ---------------------

extern "C" int TARQEAIsHiddenDir(const char *name) { return name && std::strcmp(name, TARQEA_HIDDEN_DIR) == 0; }

extern "C" int TARQEAPath(int kind, const char *path, const char *eaName, char *buf, size_t size, int flavour)
{
    if (!KindOk(kind, false) || !ValidEaName(eaName) || !buf || size == 0 ||
        (flavour != TARQEA_FLAVOUR_PLAIN && flavour != TARQEA_FLAVOUR_ADFS))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    EaLocation loc;
    if (!Locate(path, loc))
        return FAIL(errno, VLIBC_ERR_BAD_PARAM);
    const std::string full = loc.fileDir + "/" + eaName;
    if (full.size() + 1 > size)
        return FAIL(ENAMETOOLONG, VLIBC_ERR_BUF_SMALL);
    std::memcpy(buf, full.c_str(), full.size() + 1);
    return 0;
}

// ---- opening an EA file: TARQEAOpen -----------------------------------------

namespace {

// The EA file below the file's folder: "@eaDir", the file's EA folder and the
// EA file itself are each refused when they are a symbolic link (ELOOP), so a
// link planted by a client in its share never leads an open (as root, for
// that client) to a file outside. One openat2 when the kernel has it; the
// same walk with one descriptor per level otherwise.
int OpenEaFileAt(int folder, const EaLocation &loc, const char *eaName, int acc)
{
    const std::string rel = std::string(TARQEA_HIDDEN_DIR "/") + loc.base + "/" + eaName;
    struct open_how how {};
    how.flags = static_cast<uint64_t>(acc | O_CLOEXEC | O_NOFOLLOW);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    const long r = syscall(SYS_openat2, folder, rel.c_str(), &how, sizeof how);
    if (r >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG))
        return static_cast<int>(r);
    const Fd eaDir(OpenDirAt(folder, TARQEA_HIDDEN_DIR));
    if (eaDir.get() < 0)
        return -1;
    const Fd fileDir(OpenDirAt(eaDir.get(), loc.base.c_str()));
    if (fileDir.get() < 0)
        return -1;
    return openat(fileDir.get(), eaName, acc | O_CLOEXEC | O_NOFOLLOW);
}

// An existing EA file opened for writing: when it allows more than the rule
// gives for its file, it is narrowed, and with it its EA folder and
// "@eaDir" (entered without following links, each narrowed to its own
// rule). Owners are left as they are. Failures change nothing and are not
// reported: the open itself succeeded.
void NarrowExisting(int folder, const EaLocation &loc, int fd)
{
    const int saved = errno;
    struct stat st, owner;
    if (fstat(fd, &st) == 0 && StatOwner(folder, loc, owner) == 0 &&
        (st.st_mode & 07777 & ~EaFileMode(owner.st_mode)) != 0) {
        Narrow(fd, st, EaFileMode(owner.st_mode));
        struct stat fst, dst;
        const Fd eaDir(openat(folder, TARQEA_HIDDEN_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (eaDir.get() >= 0) {
            const Fd fileDir(openat(eaDir.get(), loc.base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (fileDir.get() >= 0 && fstat(fileDir.get(), &dst) == 0)
                Narrow(fileDir.get(), dst, EaFolderMode(owner.st_mode));
            if (StatFolder(folder, fst) == 0 && fstat(eaDir.get(), &dst) == 0)
                Narrow(eaDir.get(), dst, HiddenDirMode(fst.st_mode));
        }
    }
    errno = saved;
}

} // namespace

extern "C" int TARQEAOpen(int kind, const char *path, const char *eaName, int flags, int flavour)
{
    if (!KindOk(kind, false) || !ValidEaName(eaName) ||
        (flavour != TARQEA_FLAVOUR_PLAIN && flavour != TARQEA_FLAVOUR_ADFS))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    EaLocation loc;
    if (!Locate(path, loc))
        return FAIL(errno, VLIBC_ERR_BAD_PARAM);
    const int acc = flags & O_ACCMODE;
    // The file's folder is taken as the caller named it; everything below it
    // is the store's and is walked without following links. A name without
    // a folder (the server's names are relative to the share) needs no
    // descriptor of its own.
    const Fd folderFd(loc.folder.empty() ? -1 : OpenFolder(loc));
    if (!loc.folder.empty() && folderFd.get() < 0)
        return FAIL(errno, VLIBC_ERR_OPEN);
    struct {
        int fd;
        int get() const { return fd; }
    } const folder{loc.folder.empty() ? AT_FDCWD : folderFd.get()};

    // An EA file that exists is opened as it is, with or without O_CREAT:
    // nothing is created (the stream module opens with O_CREAT for every
    // write). An open for writing narrows what is wider than the rule
    // (two stat calls per such open; reads and writes on the descriptor pay
    // nothing).
    {
        const int fd = OpenEaFileAt(folder.get(), loc, eaName, acc);
        if (fd >= 0) {
            // The file exists and was opened without O_CREAT's effect
            // (OpenEaFileAt never creates): only narrowing happens here.
            if (flags & O_CREAT)
                NarrowExisting(folder.get(), loc, fd);
            return fd;
        }
        if (!(flags & O_CREAT) || errno != ENOENT)
            return FAIL(errno, VLIBC_ERR_OPEN);
    }

    // EA data only for a file that exists; otherwise a stray create would
    // leave EA data that no file owns.
    struct stat owner;
    if (StatOwner(folder.get(), loc, owner) != 0)
        return FAIL(errno, VLIBC_ERR_STAT);

    // Another process may remove an empty "@eaDir" between our two mkdirs
    // (a folder removal); try again a few times before giving up.
    int fileDir = -1;
    bool madeDir = false;
    for (int attempt = 0; attempt < 3 && fileDir < 0; ++attempt) {
        const Fd eaDir(OpenOrMakeHiddenDir(folder.get(), flavour));
        if (eaDir.get() < 0) {
            if (errno == ENOENT)
                continue;
            return FAIL(errno, VLIBC_ERR_OPEN);
        }
        fileDir = MakeDirAt(eaDir.get(), loc.base.c_str());
        madeDir = fileDir >= 0;
        if (fileDir < 0 && errno == EEXIST)
            fileDir = OpenDirAt(eaDir.get(), loc.base.c_str());
        if (fileDir < 0 && errno != ENOENT)
            return FAIL(errno, VLIBC_ERR_OPEN);
    }
    if (fileDir < 0)
        return FAIL(errno, VLIBC_ERR_OPEN);
    const Fd dir(fileDir);

    bool created = true;
    int fd = openat(dir.get(), eaName, acc | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = openat(dir.get(), eaName, acc | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        const int err = errno;
        if (madeDir)
            Settle(dir.get(), owner, EaFolderMode(owner.st_mode), flavour);
        return FAIL(err, VLIBC_ERR_OPEN);
    }
    // The EA file first, its folder after it: the folder stays ours until
    // what we make inside exists, whatever mode the file allows.
    if (created)
        Settle(fd, owner, EaFileMode(owner.st_mode), flavour);
    if (madeDir)
        Settle(dir.get(), owner, EaFolderMode(owner.st_mode), flavour);
    return fd;
}

// ---- keeping EA data in step with its file: TARQEARemove, TARQEARename ------

extern "C" int TARQEARemove(const char *path, int kind, const TARQEA_OPTIONS *options)
{
    if (!KindOk(kind, true) || !OptionsOk(options))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    EaLocation loc;
    if (!Locate(path, loc))
        return FAIL(errno, VLIBC_ERR_BAD_PARAM);
    const Fd folder(OpenFolder(loc));
    if (folder.get() < 0)
        return errno == ENOENT && options->missingOk ? 0 : FAIL(errno, VLIBC_ERR_OPEN);
    const Fd eaDir(OpenDirAt(folder.get(), TARQEA_HIDDEN_DIR));
    if (eaDir.get() < 0)
        return errno == ENOENT && options->missingOk ? 0 : FAIL(errno, VLIBC_ERR_OPEN);
    if (RemoveTreeAt(eaDir.get(), loc.base.c_str()) != 0)
        return errno == ENOENT && options->missingOk ? 0 : FAIL(errno, VLIBC_ERR_WRITE);
    return 0;
}

extern "C" int TARQEARename(const char *oldPath, const char *newPath, int kind, const TARQEA_OPTIONS *options)
{
    if (!KindOk(kind, true) || !OptionsOk(options))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    EaLocation from, to;
    if (!Locate(oldPath, from) || !Locate(newPath, to))
        return FAIL(errno, VLIBC_ERR_BAD_PARAM);
    if (from.fileDir == to.fileDir)
        return 0;
    auto missing = [&](int err) { return err == ENOENT && options->missingOk ? 0 : FAIL(err, VLIBC_ERR_STAT); };
    const Fd fromFolder(OpenFolder(from));
    if (fromFolder.get() < 0)
        return missing(errno);
    const Fd fromEa(OpenDirAt(fromFolder.get(), TARQEA_HIDDEN_DIR));
    if (fromEa.get() < 0)
        return missing(errno);
    struct stat st;
    if (fstatat(fromEa.get(), from.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return missing(errno);
    if (S_ISLNK(st.st_mode))
        return FAIL(ELOOP, VLIBC_ERR_STAT);
    if (!S_ISDIR(st.st_mode))
        return FAIL(ENOTDIR, VLIBC_ERR_STAT);

    const Fd toFolder(OpenFolder(to));
    if (toFolder.get() < 0)
        return FAIL(errno, VLIBC_ERR_OPEN);
    const Fd toEa(OpenOrMakeHiddenDir(toFolder.get(), TARQEA_FLAVOUR_PLAIN));
    if (toEa.get() < 0)
        return FAIL(errno, VLIBC_ERR_OPEN);
    // Two spellings of one place ("a" and "./a"): nothing to move, and
    // clearing the destination would remove the data itself.
    struct stat fromDir, toDir;
    if (fstat(fromEa.get(), &fromDir) != 0 || fstat(toEa.get(), &toDir) != 0)
        return FAIL(errno, VLIBC_ERR_STAT);
    if (fromDir.st_dev == toDir.st_dev && fromDir.st_ino == toDir.st_ino && from.base == to.base)
        return 0;
    // What the destination still holds belonged to the file that the rename
    // replaced; renameat(2) would refuse a non-empty folder.
    if (RemoveTreeAt(toEa.get(), to.base.c_str()) != 0 && errno != ENOENT)
        return FAIL(errno, VLIBC_ERR_WRITE);
    // renameat moves the entry itself: should it have been swapped for a
    // link since the check above, the link moves, nothing is followed.
    if (renameat(fromEa.get(), from.base.c_str(), toEa.get(), to.base.c_str()) != 0)
        return FAIL(errno, VLIBC_ERR_RENAME);
    return 0;
}
