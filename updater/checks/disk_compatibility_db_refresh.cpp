// Refresh of the installed disk compatibility databases from the copy a
// patch carries ("DiskCompatibilityDB.tar" in the patch directory). Each
// database is a pair "<name>.version" (first item: a decimal number, larger
// is newer) and "<name>.db"; a newer pair replaces the installed one in
// /var/lib/disk-compatibility/. The refresh stays when no update follows.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <libgen.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "precheck_internal.h"
#include "updater/staging.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

namespace updt::precheck {

namespace {

constexpr const char *kInstalledDir = "/var/lib/disk-compatibility";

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

void Install(const char *installedVersion, const char *newVersion, const char *installedDb, const char *newDb)
{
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

} // namespace

bool DiskCompatibilityDBRefresh(const char *patchDir)
{
    char archive[1024];
    snprintf(archive, sizeof archive, "%s/%s", patchDir, "DiskCompatibilityDB.tar");
    if (access(archive, F_OK) != 0) {
        VLIBC_LOG_ERR("%s does not exist", archive);
        return false;
    }
    const int rc =
        VLIBCExecl("/bin/tar", VLIBC_FORK_DEFAULT, "-xf", archive, "-C", patchDir, static_cast<char *>(nullptr));
    if (rc != 0) {
        VLIBC_LOG_ERR("untar fail: %d", rc);
        return false;
    }
    char folder[1024];
    snprintf(folder, sizeof folder, "%s/disk-compatibility", patchDir);
    struct stat st;
    // Missing: the pattern below finds nothing and says so.
    if (lstat(folder, &st) == 0 && !PatchMember(folder, true))
        return true;
    char pattern[1024];
    snprintf(pattern, sizeof pattern, "%s/disk-compatibility/*.version", GlobEscape(patchDir).c_str());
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
