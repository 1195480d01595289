// Refresh of the installed disk compatibility databases from the copy a
// patch carries ("DiskCompatibilityDB.tar" in the patch directory). Each
// database is a pair "<name>.version" (first item: a decimal number, larger
// is newer) and "<name>.db"; a newer pair replaces the installed one in
// /var/lib/disk-compatibility/. The refresh stays when no update follows.
//
// The archive is unpacked into a folder of our own in /tmp (mkdtemp: root's,
// 0700, a fresh name), never into the patch folder: files left there would
// be unlisted files of a signed patch, and nobody else can change what we
// unpacked before it is moved. What is installed is a regular file made
// root's and 0644 on its own descriptor, whatever the archive said.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <libgen.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "precheck_internal.h"
#include "updater/staging.h"
#include "vlibc/fd.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

namespace updt::precheck {

namespace {

constexpr const char *kInstalledDir = "/var/lib/disk-compatibility";
constexpr const char *kScratchTemplate = "/tmp/diskdb.XXXXXX";

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// The patch directory as a literal glob pattern: its own '*', '?', '[' or
// '\' must not widen the match to files outside the unpacked folder.
std::string GlobEscape(const char *text)
{
    std::string out;
    for (const char *p = text; *p; ++p) {
        if (strchr("*?[]\\", *p))
            out.push_back('\\');
        out.push_back(*p);
    }
    return out;
}

// Root's and 0644, set on the unpacked file itself (no link followed): the
// archive's owner and mode are not the installed database's.
bool Normalize(const char *path)
{
    vlibc::Fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || fchown(fd.get(), 0, 0) != 0 ||
        fchmod(fd.get(), 0644) != 0) {
        VLIBC_LOG_ERR("Fail to make %s root's with mode 0644. err=%m", path);
        return false;
    }
    return true;
}

void Install(const char *installedVersion, const char *newVersion, const char *installedDb, const char *newDb)
{
    if (!Normalize(newVersion) || !Normalize(newDb))
        return;
    // A system that never had a database has no folder for it yet.
    if (mkdir(kInstalledDir, 0755) != 0 && errno != EEXIST)
        VLIBC_LOG_ERR("Fail to mkdir %s. err=%m", kInstalledDir);
    if (UPDTMoveFile(newVersion, installedVersion) != 0)
        VLIBC_LOG_ERR("Fail to update %s with %s", installedVersion, newVersion);
    if (UPDTMoveFile(newDb, installedDb) != 0)
        VLIBC_LOG_ERR("Fail to update %s with %s", installedDb, newDb);
}

// The archive comes with the patch: a member that is a symbolic link (or
// anything but a regular file) would have the moves below carry files from
// outside the patch into the installed databases. Checked without following.
bool PatchMember(const char *path, bool folder)
{
    struct stat st;
    if (lstat(path, &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)))
        return true;
    VLIBC_LOG_ERR("%s is not a %s of the archive, not used", path, folder ? "folder" : "regular file");
    return false;
}

// False ends the walk over the databases (a name that cannot be formed).
bool RefreshOne(const char *match)
{
    CString forDir(strdup(match));
    CString forName(strdup(match));
    if (!forDir || !forName) {
        VLIBC_LOG_ERR("Failed to strdup, err=%m");
        return false;
    }
    const char *dir = dirname(forDir.get());
    char name[128];
    snprintf(name, sizeof name, "%s", basename(forName.get()));
    char *suffix = strstr(name, ".version");
    if (!suffix) {
        VLIBC_LOG_ERR("Failed to strstr");
        return false;
    }
    *suffix = '\0';

    char newDb[1024], installedVersion[1024], installedDb[1024];
    snprintf(newDb, sizeof newDb, "%s/%s%s", dir, name, ".db");
    snprintf(installedVersion, sizeof installedVersion, "%s/%s%s", kInstalledDir, name, ".version");
    snprintf(installedDb, sizeof installedDb, "%s/%s%s", kInstalledDir, name, ".db");

    if (!PatchMember(match, false) || !PatchMember(newDb, false))
        return true;
    if (access(installedVersion, F_OK) != 0) {
        Install(installedVersion, match, installedDb, newDb);
        return true;
    }
    FilePtr newFile(fopen(match, "re"));
    if (!newFile) {
        VLIBC_LOG_ERR("%s not exist", match);
        return true;
    }
    FilePtr oldFile(fopen(installedVersion, "re"));
    if (!oldFile) {
        VLIBC_LOG_ERR("%s not exist", installedVersion);
        return true;
    }
    int newVersion = 0, oldVersion = 0;
    if (fscanf(newFile.get(), "%d", &newVersion) != 1) {
        VLIBC_LOG_ERR("Fail to fscanf from %s", match);
        return true;
    }
    if (fscanf(oldFile.get(), "%d", &oldVersion) != 1) {
        VLIBC_LOG_ERR("Fail to fscanf from %s", installedVersion);
        return true;
    }
    if (oldVersion < newVersion)
        Install(installedVersion, match, installedDb, newDb);
    return true;
}

// The private folder the archive is unpacked into, removed with what is in it.
class ScratchDir {
public:
    ScratchDir()
    {
        snprintf(path_, sizeof path_, "%s", kScratchTemplate);
        if (!mkdtemp(path_)) {
            VLIBC_LOG_ERR("Fail to mkdtemp %s. err=%m", kScratchTemplate);
            path_[0] = '\0';
        }
    }
    ~ScratchDir()
    {
        if (path_[0] &&
            VLIBCExecl("/bin/rm", VLIBC_FORK_DEFAULT, "-rf", "--", path_, static_cast<char *>(nullptr)) != 0)
            VLIBC_LOG_ERR("Fail to remove %s", path_);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const char *path() const { return path_[0] ? path_ : nullptr; }

private:
    char path_[32];
};

} // namespace

bool DiskCompatibilityDBRefresh(const char *patchDir)
{
    char archive[1024];
    snprintf(archive, sizeof archive, "%s/%s", patchDir, "DiskCompatibilityDB.tar");
    if (access(archive, F_OK) != 0) {
        VLIBC_LOG_ERR("%s does not exist", archive);
        return false;
    }
    ScratchDir scratch;
    if (!scratch.path())
        return false;
    // Owners and modes of the archive are not taken over (root would keep
    // them); what is installed is normalized anyway.
    const int rc = VLIBCExecl("/bin/tar", VLIBC_FORK_DEFAULT, "--no-same-owner", "--no-same-permissions", "-xf",
                              archive, "-C", scratch.path(), static_cast<char *>(nullptr));
    if (rc != 0) {
        VLIBC_LOG_ERR("untar fail: %d", rc);
        return false;
    }
    char folder[1024];
    snprintf(folder, sizeof folder, "%s/disk-compatibility", scratch.path());
    struct stat st;
    // Missing: the pattern below finds nothing and says so.
    if (lstat(folder, &st) == 0 && !PatchMember(folder, true))
        return true;
    char pattern[1024];
    snprintf(pattern, sizeof pattern, "%s/disk-compatibility/*.version", GlobEscape(scratch.path()).c_str());
    glob_t matches{};
    if (glob(pattern, GLOB_NOSORT, nullptr, &matches) != 0) {
        VLIBC_LOG_ERR("fail to glob %s", pattern);
        globfree(&matches);
        return true;
    }
    for (size_t i = 0; i < matches.gl_pathc; ++i)
        if (!RefreshOne(matches.gl_pathv[i]))
            break;
    globfree(&matches);
    return true;
}

} // namespace updt::precheck
