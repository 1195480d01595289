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
#include <ctime>
#include <string>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vlibc/error.h"
#include "vlibc/fd.h"
#include "vlibc/log.h"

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
// must be able to create EA folders in it. In a folder that others may write
// that is everybody, so "@eaDir" is made like "/tmp": writable by all and
// sticky, so that nobody renames or removes an EA folder that is not theirs
// (the folder's owner and root excepted). Elsewhere never others' write;
// set-group-id and sticky keep their meaning for the EA folders inside;
// set-user-id has none.
mode_t HiddenDirMode(mode_t folder) { return (folder & S_IWOTH) ? ((folder & S_ISGID) | 01777) : (folder & 03775); }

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

// ---- trusting the store's folders ------------------------------------------
//
// What the store finds in a folder may have been made by anyone who can
// write there, locally or over any protocol. "@eaDir" counts only when it
// is a folder (no link) of root or of the folder's owner, and is sticky
// whenever others may write it; a file's EA folder only when it is a folder
// (no link) of root or of the file's owner. Anything else is never read or
// written: it is moved aside inside a fresh "@eaDir" (clients never see
// into it), logged, and made anew. The checks are made on descriptors, and
// what passed cannot be renamed by anyone but its owner, the folder's owner
// or root, so a name that passed keeps naming what was checked. FAT-like
// file systems keep no owners or sticky bits (every entry shows the mount's
// owner and mode): there the checks do not apply. That is asked of the file
// system only when something failed them, so trusted stores pay nothing.

// False on file systems whose owners and modes are the mount's, not the
// entries' own.
bool KeepsOwners(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44UL:     // FAT
    case 0x2011BAB0UL: // exFAT
    case 0x5346544eUL: // NTFS
    case 0x7366746eUL: // NTFS (ntfs3)
        return false;
    default:
        return true;
    }
}

// Whether what this process makes below fd can end up owned by `uid`: it
// must be root or that user, or nothing there has owners of its own. What a
// process cannot give away would never be trusted, so it is not made at all.
bool CanMakeFor(uid_t uid, int fd)
{
    const uid_t me = geteuid();
    if (me == 0 || me == uid || !KeepsOwners(fd)) {
        return true;
    }
    errno = EACCES;
    return false;
}

// "@eaDir" with stat record `d` in a folder owned by folderUid.
bool HiddenDirTrusted(const struct stat &d, uid_t folderUid)
{
    return S_ISDIR(d.st_mode) && (d.st_uid == 0 || d.st_uid == folderUid) &&
           (!(d.st_mode & S_IWOTH) || (d.st_mode & S_ISVTX));
}

// The EA folder with stat record `d` of a file owned by fileUid.
bool FileDirTrusted(const struct stat &d, uid_t fileUid)
{
    return S_ISDIR(d.st_mode) && (d.st_uid == 0 || d.st_uid == fileUid);
}

// A name for what is set aside: inside "@eaDir", where no client looks, and
// unlike any name the store gives a file's EA folder in practice.
std::string AsideName(const char *kind)
{
    unsigned char r[8] = {};
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        const uint64_t t = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32);
        std::memcpy(r, &t, sizeof r);
    }
    char hex[17];
    for (size_t i = 0; i < sizeof r; ++i)
        snprintf(hex + 2 * i, 3, "%02x", r[i]);
    return std::string(TARQEA_HIDDEN_DIR ".") + kind + "." + hex;
}

void LogAside(const char *what, const struct stat &folder, const struct stat &found, const std::string &aside)
{
    VLIBC_LOG_ERR("EA store: %s in folder (device %ju, inode %ju) belongs to uid %u with mode %04o, not to the "
                  "store; moved aside to " TARQEA_HIDDEN_DIR "/%s",
                  what, static_cast<uintmax_t>(folder.st_dev), static_cast<uintmax_t>(folder.st_ino),
                  static_cast<unsigned>(found.st_uid), static_cast<unsigned>(found.st_mode & 07777), aside.c_str());
}

// Makes "@eaDir" in folder (stat record fst): private first, then the
// folder's owner and the mode of HiddenDirMode. A process that may not give
// it to the folder's owner would leave one nobody else trusts: it is
// removed again and the open fails with EACCES.
int MakeHiddenDir(int folder, const struct stat &fst, int flavour)
{
    if (!CanMakeFor(fst.st_uid, folder))
        return -1;
    const int made = MakeDirAt(folder, TARQEA_HIDDEN_DIR);
    if (made < 0)
        return -1;
    Fd fd(made);
    Settle(fd.get(), fst, HiddenDirMode(fst.st_mode), flavour);
    struct stat d;
    if ((fstat(fd.get(), &d) != 0 || !HiddenDirTrusted(d, fst.st_uid)) && KeepsOwners(fd.get())) {
        fd.Reset();
        (void)unlinkat(folder, TARQEA_HIDDEN_DIR, AT_REMOVEDIR);
        errno = EACCES;
        return -1;
    }
    return fd.release();
}

// Puts a fresh "@eaDir" in place of the untrusted one with stat record
// `found` (a folder, a link or anything else) and moves that inside it. The
// swap is one exchange, so "@eaDir" never goes missing for another process;
// should what was swapped out not be what was judged (another process
// repaired it meanwhile), it is swapped back and EAGAIN says to look again.
// The fresh folder's temporary name in the folder exists for an instant.
int ReplaceHiddenDir(int folder, const struct stat &fst, const struct stat &found, int flavour)
{
    if (!CanMakeFor(fst.st_uid, folder))
        return -1;
    const std::string tmp = AsideName("new");
    Fd fresh(MakeDirAt(folder, tmp.c_str()));
    if (!fresh.ok())
        return -1;
    auto undo = [&](bool swapped) {
        const int saved = errno;
        if (swapped)
            (void)renameat2(folder, tmp.c_str(), folder, TARQEA_HIDDEN_DIR, RENAME_EXCHANGE);
        (void)unlinkat(folder, tmp.c_str(), AT_REMOVEDIR);
        errno = saved;
        return -1;
    };
    if (renameat2(folder, tmp.c_str(), folder, TARQEA_HIDDEN_DIR, RENAME_EXCHANGE) != 0) {
        if (errno == ENOENT)
            errno = EAGAIN; // gone meanwhile: look again
        return undo(false);
    }
    struct stat was;
    if (fstatat(folder, tmp.c_str(), &was, AT_SYMLINK_NOFOLLOW) != 0)
        return undo(true);
    if (was.st_dev != found.st_dev || was.st_ino != found.st_ino) {
        errno = EAGAIN;
        return undo(true);
    }
    const std::string aside = AsideName("aside");
    if (renameat2(folder, tmp.c_str(), fresh.get(), aside.c_str(), RENAME_NOREPLACE) != 0)
        return undo(true);
    LogAside(TARQEA_HIDDEN_DIR, fst, found, aside);
    Settle(fresh.get(), fst, HiddenDirMode(fst.st_mode), flavour);
    return fresh.release();
}

// Runs `change` on a descriptor of the folder behind the O_PATH anchor
// `anchor` that allows changing its mode; errno is kept.
template <typename F>
void Reopened(int anchor, F change)
{
    const int saved = errno;
    const Fd rw(openat(anchor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rw.ok())
        change(rw.get());
    errno = saved;
}

// "@eaDir" below folder as an anchor, trusted or repaired (see above). When
// it is missing: ENOENT, or made when `create`.
int OpenHiddenDir(int folder, bool create, int flavour)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        Fd fd(OpenDirAt(folder, TARQEA_HIDDEN_DIR));
        struct stat fst, d;
        bool haveFolder = false;
        auto folderStat = [&]() {
            if (!haveFolder && StatFolder(folder, fst) != 0)
                return false;
            haveFolder = true;
            return true;
        };
        if (!fd.ok()) {
            if (errno == ENOENT) {
                if (!create || !folderStat())
                    return -1;
                const int made = MakeHiddenDir(folder, fst, flavour);
                if (made >= 0 || errno != EEXIST)
                    return made;
                continue; // made by another process meanwhile
            }
            if (errno != ELOOP && errno != ENOTDIR)
                return -1;
            // A link or a file at the store's name: never followed, set aside.
            if (fstatat(folder, TARQEA_HIDDEN_DIR, &d, AT_SYMLINK_NOFOLLOW) != 0)
                return -1;
        } else {
            if (fstat(fd.get(), &d) != 0)
                return -1;
            // Root's sticky or closed "@eaDir" needs no look at the folder.
            if (!HiddenDirTrusted(d, 0) && !folderStat())
                return -1;
            if (HiddenDirTrusted(d, d.st_uid == 0 ? 0 : fst.st_uid) || !KeepsOwners(fd.get()))
                return fd.release();
            // An older store's "@eaDir" that everybody may write, of the
            // right owner, in a folder others may not write: its extra bits
            // go now. Others could have renamed entries in it meanwhile; the
            // EA folder check below limits that to swaps between folders of
            // one owner, which is kept rather than hiding every stream of the
            // folder (in a folder others may write, such an "@eaDir" is set
            // aside: anyone could have replaced it there).
            if ((d.st_uid == 0 || d.st_uid == fst.st_uid) && !(fst.st_mode & S_IWOTH)) {
                Reopened(fd.get(), [&](int rw) { Narrow(rw, d, HiddenDirMode(fst.st_mode)); });
                return fd.release();
            }
        }
        if (!folderStat())
            return -1;
        const int fresh = ReplaceHiddenDir(folder, fst, d, flavour);
        if (fresh >= 0 || errno != EAGAIN)
            return fresh;
    }
    errno = EAGAIN;
    return -1;
}

// The trusted "@eaDir" this thread used last, kept open: the next open in
// the same folder checks it with one fstatat of the name instead of an
// open, an fstat and a close. It is used only while the name shows the very
// folder (device and inode) with the owner, mode and change time it had when
// it was judged: chmod and chown change those, and a rename sets the change
// time of what it moves, so one moved in from another folder is judged
// anew. The open descriptor keeps its inode number from being reused.
struct CheckedHiddenDir {
    Fd fd;
    struct stat st {};
};
thread_local CheckedHiddenDir t_checked;

bool StillChecked(const struct stat &now)
{
    const struct stat &c = t_checked.st;
    return t_checked.fd.ok() && now.st_dev == c.st_dev && now.st_ino == c.st_ino && now.st_uid == c.st_uid &&
           now.st_mode == c.st_mode && now.st_ctim.tv_sec == c.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == c.st_ctim.tv_nsec;
}

// OpenHiddenDir through the thread's checked "@eaDir": the descriptor to
// use, which the thread keeps (the caller never closes it); -1 with errno.
int CheckedOpenHiddenDir(int folder, bool create, int flavour)
{
    struct stat now;
    if (t_checked.fd.ok() && fstatat(folder, TARQEA_HIDDEN_DIR, &now, AT_SYMLINK_NOFOLLOW) == 0 && StillChecked(now))
        return t_checked.fd.get();
    Fd fd(OpenHiddenDir(folder, create, flavour));
    if (!fd.ok())
        return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return -1;
    t_checked.fd = std::move(fd);
    t_checked.st = st;
    return t_checked.fd.get();
}

// Moves the untrusted entry `name` (stat record `found`) of a trusted
// "@eaDir" aside within it. 0, or -1 with errno (a process that is neither
// root nor the entry's owner may not move it out of a sticky "@eaDir").
int SetAside(int folder, int eaDir, const char *name, const struct stat &found)
{
    const std::string aside = AsideName("aside");
    if (renameat2(eaDir, name, eaDir, aside.c_str(), RENAME_NOREPLACE) != 0)
        return -1;
    struct stat fst {};
    (void)StatFolder(folder, fst);
    LogAside("an EA folder", fst, found, aside);
    return 0;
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

// `rel` below dirfd with every component refused when it is a symbolic link
// (ELOOP) and never leaving dirfd. One openat2 when the kernel has it; the
// same walk with one descriptor per level otherwise.
int OpenBelow(int dirfd, const std::string &dir, const char *name, int acc)
{
    const std::string rel = dir + "/" + name;
    struct open_how how {};
    how.flags = static_cast<uint64_t>(acc | O_CLOEXEC | O_NOFOLLOW);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    const long r = syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (r >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG))
        return static_cast<int>(r);
    const Fd sub(OpenDirAt(dirfd, dir.c_str()));
    if (sub.get() < 0)
        return -1;
    return openat(sub.get(), name, acc | O_CLOEXEC | O_NOFOLLOW);
}

// An existing EA file opened for writing: when it allows more than the rule
// gives for its file (stat record `owner`), it is narrowed, and with it its
// EA folder and "@eaDir" (each to its own rule). Owners are left as they
// are. Failures change nothing and are not reported: the open itself
// succeeded.
void NarrowExisting(int folder, int eaDir, const EaLocation &loc, const struct stat &owner, int fd)
{
    const int saved = errno;
    struct stat st;
    // Only bits beyond what the base file allows are looked for: this narrows,
    // it never widens.
    if (fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~EaFileMode(owner.st_mode)) != 0) {
        Narrow(fd, st, EaFileMode(owner.st_mode));
        struct stat fst, dst;
        const Fd rw(openat(eaDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (rw.get() >= 0) {
            const Fd fileDir(openat(rw.get(), loc.base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (fileDir.get() >= 0 && fstat(fileDir.get(), &dst) == 0)
                Narrow(fileDir.get(), dst, EaFolderMode(owner.st_mode));
            if (StatFolder(folder, fst) == 0 && fstat(rw.get(), &dst) == 0)
                Narrow(rw.get(), dst, HiddenDirMode(fst.st_mode));
        }
    }
    errno = saved;
}

// The file's EA folder below a trusted "@eaDir": opened (an O_PATH anchor)
// when it belongs to the file, made when missing and `create`. One that does
// not belong is set aside first (a folder planted for a file that did not
// exist yet, or put in place of the real one). *made says whether this call
// made it. -1 with errno ENOENT when missing and not `create`.
int OpenFileDir(int folder, int eaDir, const EaLocation &loc, const struct stat &owner, bool create, bool *made)
{
    *made = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Fd fd(OpenDirAt(eaDir, loc.base.c_str()));
        struct stat d;
        if (fd.ok()) {
            if (fstat(fd.get(), &d) != 0)
                return -1;
            if (FileDirTrusted(d, owner.st_uid) || !KeepsOwners(fd.get()))
                return fd.release();
        } else if (errno == ENOENT) {
            if (!create || !CanMakeFor(owner.st_uid, eaDir))
                return -1;
            const int madeFd = MakeDirAt(eaDir, loc.base.c_str());
            if (madeFd >= 0) {
                *made = true;
                return madeFd;
            }
            if (errno != EEXIST)
                return -1;
            continue; // made by another process meanwhile: judge that one
        } else if (errno != ELOOP && errno != ENOTDIR) {
            return -1;
        } else if (fstatat(eaDir, loc.base.c_str(), &d, AT_SYMLINK_NOFOLLOW) != 0) {
            return -1;
        }
        if (SetAside(folder, eaDir, loc.base.c_str(), d) != 0)
            return -1;
        if (!create) {
            errno = ENOENT;
            return -1;
        }
    }
    errno = EAGAIN;
    return -1;
}

// In a folder others may write, a trusted "@eaDir" that others may not
// write yet (made by an older build) is opened up to all with the sticky
// bit when an EA folder is made in it: what is inside was made by trusted
// hands, and the next user's file needs one too. Failures are not reported.
void OpenUpHiddenDir(int folder, int eaDir)
{
    struct stat fst, d;
    if (StatFolder(folder, fst) == 0 && (fst.st_mode & S_IWOTH) && fstat(eaDir, &d) == 0 &&
        (d.st_mode & 01777) != 01777)
        // Writable by all only with the sticky bit, and only where all may
        // write the folder itself: nobody can rename or remove an EA folder
        // that is not theirs, as in "/tmp".
        Reopened(eaDir, [&](int rw) { (void)!fchmod(rw, (d.st_mode & 07777) | 01777); });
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
    const bool create = flags & O_CREAT;
    // The file's folder is taken as the caller named it; everything below it
    // is the store's and is walked without following links. A name without
    // a folder (the server's names are relative to the share) needs no
    // descriptor of its own.
    const Fd folderFd(loc.folder.empty() ? -1 : OpenFolder(loc));
    if (!loc.folder.empty() && folderFd.get() < 0)
        return FAIL(errno, VLIBC_ERR_OPEN);
    const int folder = loc.folder.empty() ? AT_FDCWD : folderFd.get();

    // EA data only of a file that exists (a stray create would leave EA data
    // that no file owns), and only where it belongs to that file.
    struct stat owner;
    if (StatOwner(folder, loc, owner) != 0)
        return FAIL(errno, VLIBC_ERR_STAT);
    const int eaDir = CheckedOpenHiddenDir(folder, create, flavour);
    if (eaDir < 0)
        return FAIL(errno, VLIBC_ERR_OPEN);

    // An EA file that exists in an EA folder of its file is opened as it is,
    // with or without O_CREAT: nothing is created (the stream module opens
    // with O_CREAT for every write). The EA folder is judged by a stat of
    // its name: within a trusted "@eaDir" only its owner (the file's owner
    // or root) could put another in its place. An open for writing narrows
    // what is wider than the rule; the EA folder's mode tells when (the
    // store gives it the EA files' read and write bits, and narrows the EA
    // file before its folder), so reads and writes on the descriptor, and
    // opens of a store in order, pay nothing for it.
    struct stat dst;
    if (fstatat(eaDir, loc.base.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 && FileDirTrusted(dst, owner.st_uid)) {
        const int fd = OpenBelow(eaDir, loc.base, eaName, acc);
        if (fd >= 0) {
            // Wider than its rule allows: narrowed below, never widened.
            if (create && (dst.st_mode & 07777 & ~EaFolderMode(owner.st_mode)) != 0)
                NarrowExisting(folder, eaDir, loc, owner, fd);
            return fd;
        }
        if (!create || errno != ENOENT)
            return FAIL(errno, VLIBC_ERR_OPEN);
    }

    bool madeDir = false;
    const Fd dir(OpenFileDir(folder, eaDir, loc, owner, create, &madeDir));
    if (!dir.ok())
        return FAIL(errno, VLIBC_ERR_OPEN);
    if (madeDir)
        OpenUpHiddenDir(folder, eaDir);
    bool created = create;
    int fd = create ? openat(dir.get(), eaName, acc | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    if (fd < 0 && (!create || errno == EEXIST)) {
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
    // Only EA data that belongs to the file (renamed already, so found at its
    // new name) moves with it; what does not stays where it is, and a later
    // open of a file of the old name sets it aside.
    // With no file at either name there is no owner to judge by; a later
    // open judges the EA folder then.
    struct stat fromFst, fromEaSt, owner;
    if (fstat(fromEa.get(), &fromEaSt) != 0 || StatFolder(fromFolder.get(), fromFst) != 0)
        return FAIL(errno, VLIBC_ERR_STAT);
    const bool haveOwner = StatOwner(toFolder.get(), to, owner) == 0 || StatOwner(fromFolder.get(), from, owner) == 0;
    if ((!HiddenDirTrusted(fromEaSt, fromFst.st_uid) || (haveOwner && !FileDirTrusted(st, owner.st_uid))) &&
        KeepsOwners(fromEa.get()))
        return missing(ENOENT);
    const Fd toEa(OpenHiddenDir(toFolder.get(), true, TARQEA_FLAVOUR_PLAIN));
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
