// Share parameters, connections with their module chain, and open files.
//
// Sections: shares and module chains (internal); the public calls: share
// parameters, connection set-up and close, path checks, open files.
#include "smbd/conn.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "internal.h"
#include "smbd/debug.h"
#include "smbd/param.h"
#include "smbd/util.h"

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_VFS

namespace {

// ---- shares and module chains (internal) ------------------------------------

// One entry per share number; numbers are reused after a connection closes.
struct Share {
    // Marks a taken slot. add_share reuses the lowest free slot before growing the table, and
    // drop_share resets the whole entry to a default Share, which clears this flag.
    bool in_use = false;
    // -1 is also what lp_tarq_fstype returns for a share number that is not in use, so callers
    // cannot tell "unset" from "no such share".
    int fstype = -1;
    bool posix_pathnames = false;
    // -1 means no per-connection level; smbd_conn_activate passes this on to the debug log, which
    // then falls back to the global level.
    int debug_level = -1;
    // Unit that smb_roundup rounds sizes up to; 0 turns rounding off there.
    uint64_t roundup = SMBD_DEFAULT_ALLOCATION_ROUNDUP;
    // Parsed once, when the share is added, so each later name check only matches.
    smbd::VetoList veto;
};

// Guards g_shares only. g_posix_pathnames and g_current are read and written without it.
std::mutex g_mu;
// Indexed by share number. add_share may grow it, which moves the entries, so a pointer from
// share() is valid only while g_mu stays held.
std::vector<Share> g_shares;
bool g_posix_pathnames = false;
connection_struct *g_current = nullptr;

// Takes the first free slot, or appends one. Example: slots [used, free, used] give 1; three used
// slots give 3 after growing the table. Every field is overwritten, so nothing from a reused slot
// leaks into the new share.
int add_share(const smbd_share_config *cfg)
{
    std::lock_guard<std::mutex> lock(g_mu);
    size_t i = 0;
    while (i < g_shares.size() && g_shares[i].in_use)
        ++i;
    if (i == g_shares.size())
        g_shares.emplace_back();
    Share &s = g_shares[i];
    s.in_use = true;
    s.fstype = cfg->fstype;
    s.posix_pathnames = cfg->posix_pathnames;
    s.debug_level = cfg->debug_level;
    s.roundup = cfg->allocation_roundup_size;
    s.veto = smbd::parse_veto_list(cfg->veto_files);
    return static_cast<int>(i);
}

// Takes no lock: the caller must hold g_mu. Gives nullptr for a negative number, a number past the
// end or a freed slot.
Share *share(int snum)
{
    if (snum < 0 || static_cast<size_t>(snum) >= g_shares.size() || !g_shares[snum].in_use)
        return nullptr;
    return &g_shares[snum];
}

// An unknown or already dropped number is ignored, so dropping twice is harmless.
void drop_share(int snum)
{
    std::lock_guard<std::mutex> lock(g_mu);
    if (Share *s = share(snum))
        *s = Share{};
}

// Logs at level 1 and copies the text into errbuf, cut to errlen - 1 bytes by snprintf. It does
// not set errno, so callers set it afterwards.
void fail(char *errbuf, size_t errlen, const std::string &msg)
{
    DEBUG(1, ("%s\n", msg.c_str()));
    if (errbuf != nullptr && errlen > 0)
        snprintf(errbuf, errlen, "%s", msg.c_str());
}

// Splits at spaces, commas and tabs and skips empty runs. Example: "a, b,,c" gives {"a", "b",
// "c"}; a null list gives none.
std::vector<std::string> split_modules(const char *list)
{
    std::vector<std::string> out;
    if (list == nullptr)
        return out;
    std::string cur;
    for (const char *p = list;; ++p) {
        if (*p == '\0' || *p == ' ' || *p == ',' || *p == '\t') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
            if (*p == '\0')
                break;
        } else {
            cur.push_back(*p);
        }
    }
    return out;
}

// Runs when talloc frees the handle, which freeing its connection also does, so the module can
// release its private data. It returns 0 so the free goes ahead.
int handle_destructor(vfs_handle_struct *h)
{
    if (h->free_data != nullptr)
        h->free_data(&h->data);
    return 0;
}

} // namespace

namespace smbd {

// Falls back to the default unit when the share number is not in use.
uint64_t share_roundup(int snum)
{
    std::lock_guard<std::mutex> lock(g_mu);
    const Share *s = share(snum);
    return s ? s->roundup : SMBD_DEFAULT_ALLOCATION_ROUNDUP;
}

} // namespace smbd

extern "C" {

// ---- share parameters, connections, paths, open files -----------------------

int lp_tarq_fstype(int snum)
{
    std::lock_guard<std::mutex> lock(g_mu);
    const Share *s = share(snum);
    return s ? s->fstype : -1;
}

bool lp_posix_pathnames(void) { return g_posix_pathnames; }
void lp_set_posix_pathnames(bool on) { g_posix_pathnames = on; }

// Zeroes every field first, so path, modules and veto_files start null. smbd_conn_open rejects a
// null path, so the caller must set one.
void smbd_share_config_init(struct smbd_share_config *cfg)
{
    memset(cfg, 0, sizeof *cfg);
    cfg->name = "share";
    cfg->user = "root";
    cfg->fstype = -1;
    cfg->debug_level = -1;
    cfg->allocation_roundup_size = SMBD_DEFAULT_ALLOCATION_ROUNDUP;
}

// Steps run in this order: check the arguments, resolve and check the folder, load the listed
// modules, allocate the connection, build the handle chain, register the share, enter the folder,
// then send CONNECT down the chain. Every failure returns -1 with errno set. Once the share is
// registered, a failure also drops it and frees the connection.
int smbd_conn_open(TALLOC_CTX *mem_ctx, const struct smbd_share_config *cfg, connection_struct **pconn, char *errbuf,
                   size_t errlen)
{
    // The bottom module must be registered before find_module looks it up while the chain is built
    // below.
    smbd::register_bottom_module();
    if (cfg == nullptr || cfg->path == nullptr || pconn == nullptr) {
        fail(errbuf, errlen, "share configuration without a path");
        errno = EINVAL;
        return -1;
    }
    // realpath resolves relative parts and links. The resolved form is kept as connectpath, so a
    // later chdir does not depend on the working folder at open time.
    char real[PATH_MAX];
    if (realpath(cfg->path, real) == nullptr) {
        // errno is saved before fail() runs, because logging and formatting may change it.
        int err = errno;
        fail(errbuf, errlen, std::string("share path ") + cfg->path + ": " + strerror(err));
        errno = err;
        return -1;
    }
    struct stat st;
    if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fail(errbuf, errlen, std::string("share path ") + cfg->path + ": Not a directory");
        errno = ENOTDIR;
        return -1;
    }

    std::vector<std::string> names = split_modules(cfg->modules);
    // The +1 counts the bottom module appended below. With a limit of 8, at most 7 modules can be
    // listed.
    if (names.size() + 1 > SMB_VFS_MAX_MODULES) {
        fail(errbuf, errlen, "too many vfs modules for one share");
        errno = E2BIG;
        return -1;
    }
    for (const auto &n : names) {
        // The bottom module is always appended last, so listing it would put it into the chain
        // twice.
        if (n == SMBD_BOTTOM_MODULE) {
            fail(errbuf, errlen, "vfs module [" SMBD_BOTTOM_MODULE "] ends every chain and cannot be listed");
            errno = EINVAL;
            return -1;
        }
        if (smbd_vfs_load_module(n.c_str(), cfg->module_path, errbuf, errlen) != 0)
            return -1;
    }
    // The bottom module ends the chain: it gets the highest slot and a null next.
    names.emplace_back(SMBD_BOTTOM_MODULE);

    // The connection is the talloc parent of params, connectpath and every handle, so one
    // talloc_free(conn) releases all of them.
    auto *conn = talloc_zero(mem_ctx, connection_struct);
    if (conn == nullptr || (conn->params = talloc_zero(conn, struct share_params)) == nullptr ||
        (conn->connectpath = talloc_strdup(conn, real)) == nullptr) {
        talloc_free(conn);
        fail(errbuf, errlen, "out of memory");
        errno = ENOMEM;
        return -1;
    }

    // Build the chain bottom-up so each handle's next is already there.
    vfs_handle_struct *next = nullptr;
    // i runs from names.size() - 1 down to 0; the "i-- > 0" form stops without unsigned
    // wrap-around. Example: for {a, b, bottom}, the bottom handle (slot 2) is made first, then b
    // (slot 1) pointing to it, then a (slot 0). vfs_handles ends up at a.
    for (size_t i = names.size(); i-- > 0;) {
        auto *h = talloc_zero(conn, vfs_handle_struct);
        if (h == nullptr) {
            // Freeing the connection also frees the handles already built, and their destructors
            // run.
            talloc_free(conn);
            fail(errbuf, errlen, "out of memory");
            errno = ENOMEM;
            return -1;
        }
        h->next = next;
        h->conn = conn;
        h->fns = smbd::find_module(names[i].c_str());
        h->param = talloc_strdup(h, names[i].c_str());
        h->slot = static_cast<int>(i);
        talloc_set_destructor(h, handle_destructor);
        next = h;
    }
    conn->vfs_handles = next;
    // The share is registered only after every allocation has succeeded, so the earlier failures
    // have no share to drop.
    conn->params->service = add_share(cfg);

    // If chdir fails, smbd_conn_activate has not yet made this connection current.
    if (smbd_conn_activate(conn) != 0) {
        int err = errno;
        fail(errbuf, errlen, std::string("cannot enter share folder ") + real + ": " + strerror(err));
        drop_share(conn->params->service);
        talloc_free(conn);
        g_current = nullptr;
        errno = err;
        return -1;
    }
    // A null name or user falls back to the same values smbd_share_config_init fills in.
    if (SMB_VFS_CONNECT(conn, cfg->name ? cfg->name : "share", cfg->user ? cfg->user : "root") < 0) {
        int err = errno;
        fail(errbuf, errlen, std::string("connect to share ") + real + " refused by a vfs module: " + strerror(err));
        drop_share(conn->params->service);
        talloc_free(conn);
        // Activation did make this connection current, so the pointer must be cleared before the
        // connection is freed.
        g_current = nullptr;
        errno = err;
        return -1;
    }
    *pconn = conn;
    return 0;
}

// The chdir comes first, so a failure leaves the previous current connection and its settings
// untouched. The share entry is copied under the lock and applied after it. A missing share
// applies the defaults: no POSIX pathnames and no connection debug level.
int smbd_conn_activate(connection_struct *conn)
{
    if (chdir(conn->connectpath) != 0)
        return -1;
    g_current = conn;
    Share s;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (const Share *p = share(SNUM(conn)))
            s = *p;
    }
    g_posix_pathnames = s.posix_pathnames;
    smbd::debug_set_conn_level(s.debug_level);
    return 0;
}

connection_struct *smbd_conn_current(void) { return g_current; }

// Checks one name, not a path. It is false for null arguments or a share number that is not in
// use.
bool smbd_is_veto_name(const connection_struct *conn, const char *name)
{
    if (conn == nullptr || name == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(g_mu);
    const Share *s = share(SNUM(conn));
    return s != nullptr && smbd::veto_matches(s->veto, name, strlen(name));
}

// Checks each '/'-separated component of a relative path against the share's veto list. Example:
// with "@eaDir" vetoed, "a/@eaDir/x" fails with ENOENT. Null arguments, a missing share and an
// empty list all pass. An empty component, as in "a//b", is matched with length 0.
int smbd_check_path(const connection_struct *conn, const char *path)
{
    if (conn == nullptr || path == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(g_mu);
    const Share *s = share(SNUM(conn));
    if (s == nullptr || s->veto.empty())
        return 0;
    for (const char *p = path; *p != '\0';) {
        const char *slash = strchr(p, '/');
        const size_t len = slash ? static_cast<size_t>(slash - p) : strlen(p);
        if (smbd::veto_matches(s->veto, p, len)) {
            DEBUG(5, ("%s: vetoed name\n", path));
            errno = ENOENT;
            return -1;
        }
        p += len;
        if (*p == '/')
            ++p;
    }
    return 0;
}

// The path is relative to the working folder that smbd_conn_activate entered, and an empty path
// lists that folder. The result skips "." and "..", vetoed names and nothing else. It ends in a
// null pointer and owns its strings, so one talloc_free releases it all.
int smbd_dir_list(TALLOC_CTX *mem_ctx, const connection_struct *conn, const char *path, char ***pnames, size_t *pcount)
{
    if (path == nullptr || pnames == nullptr || pcount == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (smbd_check_path(conn, path) != 0)
        return -1;
    DIR *d = opendir(*path != '\0' ? path : ".");
    if (d == nullptr)
        return -1;
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; only a cleared errno tells the two apart.
    errno = 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || smbd_is_veto_name(conn, e->d_name))
            continue;
        names.emplace_back(e->d_name);
    }
    const int err = errno;
    closedir(d);
    if (err != 0) {
        errno = err;
        return -1;
    }
    // std::string ordering compares bytes as unsigned char, so the list is sorted case-sensitively
    // by byte value.
    std::sort(names.begin(), names.end());
    char **out = talloc_array(mem_ctx, char *, names.size() + 1);
    if (out == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    for (size_t i = 0; i < names.size(); ++i)
        if ((out[i] = talloc_strdup(out, names[i].c_str())) == nullptr) {
            // The strings copied so far are children of out and go with it.
            talloc_free(out);
            errno = ENOMEM;
            return -1;
        }
    out[names.size()] = nullptr;
    *pnames = out;
    *pcount = names.size();
    return 0;
}

// CONNECT's counterpart goes down the chain first, while the handles still exist. The share number
// is then freed for reuse. Globals are reset only if this was the current connection, and freeing
// the connection runs each handle's destructor.
void smbd_conn_close(connection_struct *conn)
{
    if (conn == nullptr)
        return;
    SMB_VFS_DISCONNECT(conn);
    drop_share(SNUM(conn));
    if (g_current == conn) {
        g_current = nullptr;
        g_posix_pathnames = false;
        smbd::debug_set_conn_level(-1);
    }
    talloc_free(conn);
}

// The base name is checked against the veto list before anything is allocated. fsp owns its
// fd_handle and a copy of the name. The fd stays -1 until SMB_VFS_OPEN succeeds, and the open
// errno survives the cleanup.
int smbd_file_open(TALLOC_CTX *mem_ctx, connection_struct *conn, const struct smb_filename *smb_fname, int flags,
                   mode_t mode, files_struct **pfsp)
{
    if (smb_fname != nullptr && smbd_check_path(conn, smb_fname->base_name) != 0)
        return -1;
    auto *fsp = talloc_zero(mem_ctx, files_struct);
    if (fsp == nullptr || (fsp->fh = talloc_zero(fsp, struct fd_handle)) == nullptr ||
        (fsp->fsp_name = cp_smb_filename(fsp, smb_fname)) == nullptr) {
        talloc_free(fsp);
        errno = ENOMEM;
        return -1;
    }
    fsp->fh->fd = -1;
    fsp->conn = conn;
    int fd = SMB_VFS_OPEN(conn, fsp->fsp_name, fsp, flags, mode);
    if (fd < 0) {
        int err = errno;
        talloc_free(fsp);
        errno = err;
        return -1;
    }
    fsp->fh->fd = fd;
    *pfsp = fsp;
    return 0;
}

// fsp is freed whatever the close returns, so the caller must not use it afterwards. The close
// result and its errno are passed back.
int smbd_file_close(files_struct *fsp)
{
    if (fsp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int r = SMB_VFS_CLOSE(fsp);
    int err = errno;
    talloc_free(fsp);
    errno = err;
    return r;
}

} // extern "C"
