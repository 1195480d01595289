// Module registry, module loading and the smb_vfs_call_* dispatchers.
//
// Sections: the module registry; registration and module loading; the
// smb_vfs_call_* dispatchers, one per table entry.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "internal.h"
#include "smbd/conn.h"
#include "smbd/debug.h"
#include "smbd/util.h"
#include "smbd/vfs.h"

#undef DBGC_CLASS
// DEBUG calls in this file log under the VFS debug class; the header's default class is undefined
// first so the new definition does not clash with it.
#define DBGC_CLASS DBGC_VFS

namespace {

// ---- the module registry ----------------------------------------------------

struct Module {
    // Registry key, compared as a whole string; smb_register_vfs refuses a second entry with the
    // same name, so each name appears at most once.
    std::string name;
    // Only the pointer is stored, so the table must stay valid for as long as the registry or any
    // chain built from it is in use.
    const vfs_fn_pointers *fns;
};

// Guards the registry vector: find_module and smb_register_vfs both hold it while they walk it, so
// a registration cannot reallocate the vector under a lookup.
std::mutex g_mu;
std::vector<Module> &registry()
{
    // A function-local static is built on first call, so a registration made while other static
    // objects are still being initialised finds the vector already constructed.
    static std::vector<Module> r;
    return r;
}

// Logs at level 1 and copies the text into the caller's buffer, truncated by snprintf and
// NUL-terminated; a null buffer or zero length only logs.
void set_err(char *errbuf, size_t errlen, const std::string &msg)
{
    DEBUG(1, ("%s\n", msg.c_str()));
    if (errbuf != nullptr && errlen > 0)
        snprintf(errbuf, errlen, "%s", msg.c_str());
}

// Module names become file names: letters, digits, '_', '-', '.', not
// starting with '.', so a name can never leave the module folder.
bool valid_module_name(const char *name)
{
    // A null, empty, leading-dot or over-long name is refused before the loop; ".hidden" and "..x"
    // fail here.
    if (name == nullptr || name[0] == '\0' || name[0] == '.' || strlen(name) > 200)
        return false;
    for (const char *p = name; *p; ++p) {
        char c = *p;
        // Because '/' is not allowed, "a/b" or "../x" fails, while "acl_xattr" or "a..b" passes:
        // with no slash and no leading dot, the name stays one file name inside the folder.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

namespace smbd {

// Linear scan under the lock; returns the stored table pointer, or null for an unknown name. The
// pointer stays usable after the lock is released because entries are never removed.
const vfs_fn_pointers *find_module(const char *name)
{
    std::lock_guard<std::mutex> lock(g_mu);
    for (const auto &m : registry())
        if (m.name == name)
            return m.fns;
    return nullptr;
}

void register_bottom_module()
{
    // call_once registers the built-in POSIX table exactly once, even when several threads load
    // modules concurrently.
    static std::once_flag once;
    // The status is discarded; if something already registered the bottom module's name, the
    // collision only produces a log line.
    std::call_once(once, [] { (void)smb_register_vfs(SMB_VFS_INTERFACE_VERSION, SMBD_BOTTOM_MODULE, &posix_fns); });
}

} // namespace smbd

extern "C" {

// ---- registration and module loading ----------------------------------------

NTSTATUS smb_register_vfs(int version, const char *name, const struct vfs_fn_pointers *fns)
{
    // The version is checked first, so a table built for another layout is never stored; the
    // OBJECT_TYPE_MISMATCH result is what smbd_vfs_load_module turns into EPROTO.
    if (version != SMB_VFS_INTERFACE_VERSION) {
        DEBUG(0, ("vfs module [%s] was built for interface version %d; this server provides "
                  "version %d\n",
                  name ? name : "(null)", version, SMB_VFS_INTERFACE_VERSION));
        return NT_STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (name == nullptr || name[0] == '\0' || fns == nullptr) {
        DEBUG(0, ("smb_register_vfs: module name or operation table missing\n"));
        return NT_STATUS_INVALID_PARAMETER;
    }
    // The lock covers both the duplicate check and the push_back, so two concurrent registrations
    // of one name cannot both succeed.
    std::lock_guard<std::mutex> lock(g_mu);
    for (const auto &m : registry()) {
        if (m.name == name) {
            DEBUG(0, ("vfs module [%s] is already registered\n", name));
            return NT_STATUS_OBJECT_NAME_COLLISION;
        }
    }
    // The name is copied into a std::string; the table pointer is kept as given.
    registry().push_back(Module{name, fns});
    DEBUG(5, ("registered vfs module [%s]\n", name));
    return NT_STATUS_OK;
}

// Null-safe wrapper over find_module.
bool smbd_vfs_module_registered(const char *name) { return name != nullptr && smbd::find_module(name) != nullptr; }

int smbd_vfs_load_module(const char *name, const char *module_path, char *errbuf, size_t errlen)
{
    // The bottom module is registered before the lookup, so asking for it by name succeeds without
    // any file.
    smbd::register_bottom_module();
    // Already-registered names return before validation, so a built-in name never has to be a
    // valid file name.
    if (smbd_vfs_module_registered(name))
        return 0;
    if (!valid_module_name(name)) {
        set_err(errbuf, errlen, std::string("invalid vfs module name [") + (name ? name : "(null)") + "]");
        errno = EINVAL;
        return -1;
    }
    std::string path_list;
    // An explicit, non-empty module_path wins over the environment variable; an empty string
    // counts as not given.
    if (module_path != nullptr && module_path[0] != '\0')
        path_list = module_path;
    else if (const char *env = getenv(SMBD_MODULE_PATH_ENV); env != nullptr)
        path_list = env;
    if (path_list.empty()) {
        set_err(errbuf, errlen,
                std::string("vfs module [") + name +
                    "] not found: no module folder is configured (" SMBD_MODULE_PATH_ENV ")");
        errno = ENOENT;
        return -1;
    }

    std::string file;
    size_t start = 0;
    // Colon-separated search. With "/a:/b" (size 5): ':' is found at 2, giving "/a" and start 3;
    // no ':' follows, so end is 5, giving "/b" and start 6, which ends the loop. The <= is what
    // lets the last segment be read.
    while (start <= path_list.size()) {
        size_t end = path_list.find(':', start);
        if (end == std::string::npos)
            end = path_list.size();
        std::string dir = path_list.substr(start, end - start);
        start = end + 1;
        // Empty segments, as between the two colons of "/a::/b", are skipped instead of becoming
        // "/name.so".
        if (dir.empty())
            continue;
        std::string candidate = dir + "/" + name + ".so";
        struct stat st;
        // stat follows links, so a link to a regular file is accepted; a folder or device with the
        // name is passed over. The first folder that matches wins.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            file = candidate;
            break;
        }
    }
    if (file.empty()) {
        set_err(errbuf, errlen, std::string("vfs module [") + name + "] not found in " + path_list);
        errno = ENOENT;
        return -1;
    }

    // Modules stay loaded for the life of the process: their tables are
    // referenced by the registry and by every chain built from them.
    void *lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        set_err(errbuf, errlen, "cannot load vfs module " + file + ": " + dlerror());
        errno = ELIBBAD;
        return -1;
    }
    using init_fn = NTSTATUS (*)(void);
    // The entry point is looked up by its fixed symbol name, not by the module name.
    auto init = reinterpret_cast<init_fn>(dlsym(lib, "samba_init_module"));
    if (init == nullptr) {
        set_err(errbuf, errlen, "vfs module " + file + " has no samba_init_module");
        // Nothing from this library has been registered yet, so it can be closed. After init has
        // run, the library stays open even when loading fails, because init may already have put
        // tables in the registry.
        dlclose(lib);
        errno = ELIBBAD;
        return -1;
    }
    NTSTATUS status = init();
    if (!NT_STATUS_IS_OK(status)) {
        set_err(errbuf, errlen, "vfs module " + file + " failed to register: " + nt_errstr(status));
        // A version mismatch reported by the module's own registration becomes EPROTO; every other
        // failure becomes ELIBBAD.
        errno = status == NT_STATUS_OBJECT_TYPE_MISMATCH ? EPROTO : ELIBBAD;
        return -1;
    }
    // init may register under a different name; the library then stays loaded and keeps its
    // registrations, but the requested name is still reported missing.
    if (!smbd_vfs_module_registered(name)) {
        set_err(errbuf, errlen, "vfs module " + file + " did not register a module named [" + name + "]");
        errno = ELIBBAD;
        return -1;
    }
    DEBUG(3, ("loaded vfs module [%s] from %s\n", name, file.c_str()));
    return 0;
}

} // extern "C"

// Dispatch: the first handle at or below `handle` whose entry is set. The
// bottom module sets every entry, so the walk ends there at the latest.
#define VFS_FIND(op)                           \
    do {                                       \
        SMB_ASSERT(handle != NULL);            \
        while (handle->fns->op##_fn == NULL) { \
            handle = handle->next;             \
            SMB_ASSERT(handle != NULL);        \
        }                                      \
    } while (0)

extern "C" {

// ---- the smb_vfs_call_* dispatchers -----------------------------------------

int smb_vfs_call_connect(struct vfs_handle_struct *handle, const char *service, const char *user)
{
    // VFS_FIND moves the local handle down the chain. The module found receives the handle it was
    // found at, not the caller's, so it can continue the call through handle->next.
    VFS_FIND(connect);
    return handle->fns->connect_fn(handle, service, user);
}

void smb_vfs_call_disconnect(struct vfs_handle_struct *handle)
{
    VFS_FIND(disconnect);
    handle->fns->disconnect_fn(handle);
}

uint32_t smb_vfs_call_fs_capabilities(struct vfs_handle_struct *handle, enum timestamp_set_resolution *p_ts_res)
{
    VFS_FIND(fs_capabilities);
    return handle->fns->fs_capabilities_fn(handle, p_ts_res);
}

int smb_vfs_call_mkdir(struct vfs_handle_struct *handle, const char *path, mode_t mode)
{
    VFS_FIND(mkdir);
    return handle->fns->mkdir_fn(handle, path, mode);
}

int smb_vfs_call_rmdir(struct vfs_handle_struct *handle, const char *path)
{
    VFS_FIND(rmdir);
    return handle->fns->rmdir_fn(handle, path);
}

int smb_vfs_call_open(struct vfs_handle_struct *handle, struct smb_filename *smb_fname, files_struct *fsp, int flags,
                      mode_t mode)
{
    // Like every dispatcher below, this one passes the arguments through unchanged; only the
    // choice of handle differs from a direct call.
    VFS_FIND(open);
    return handle->fns->open_fn(handle, smb_fname, fsp, flags, mode);
}

int smb_vfs_call_close(struct vfs_handle_struct *handle, files_struct *fsp)
{
    VFS_FIND(close);
    return handle->fns->close_fn(handle, fsp);
}

ssize_t smb_vfs_call_read(struct vfs_handle_struct *handle, files_struct *fsp, void *data, size_t n)
{
    VFS_FIND(read);
    return handle->fns->read_fn(handle, fsp, data, n);
}

ssize_t smb_vfs_call_pread(struct vfs_handle_struct *handle, files_struct *fsp, void *data, size_t n, off_t offset)
{
    VFS_FIND(pread);
    return handle->fns->pread_fn(handle, fsp, data, n, offset);
}

ssize_t smb_vfs_call_write(struct vfs_handle_struct *handle, files_struct *fsp, const void *data, size_t n)
{
    VFS_FIND(write);
    return handle->fns->write_fn(handle, fsp, data, n);
}

ssize_t smb_vfs_call_pwrite(struct vfs_handle_struct *handle, files_struct *fsp, const void *data, size_t n,
                            off_t offset)
{
    VFS_FIND(pwrite);
    return handle->fns->pwrite_fn(handle, fsp, data, n, offset);
}

off_t smb_vfs_call_lseek(struct vfs_handle_struct *handle, files_struct *fsp, off_t offset, int whence)
{
    VFS_FIND(lseek);
    return handle->fns->lseek_fn(handle, fsp, offset, whence);
}

ssize_t smb_vfs_call_recvfile(struct vfs_handle_struct *handle, int fromfd, files_struct *tofsp, off_t offset,
                              size_t count)
{
    // Goes to the first module that sets recvfile, which may be the bottom module's
    // read-and-pwrite loop.
    VFS_FIND(recvfile);
    return handle->fns->recvfile_fn(handle, fromfd, tofsp, offset, count);
}

int smb_vfs_call_rename(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname_src,
                        const struct smb_filename *smb_fname_dst)
{
    VFS_FIND(rename);
    return handle->fns->rename_fn(handle, smb_fname_src, smb_fname_dst);
}

int smb_vfs_call_fsync(struct vfs_handle_struct *handle, files_struct *fsp)
{
    VFS_FIND(fsync);
    return handle->fns->fsync_fn(handle, fsp);
}

int smb_vfs_call_stat(struct vfs_handle_struct *handle, struct smb_filename *smb_fname)
{
    VFS_FIND(stat);
    return handle->fns->stat_fn(handle, smb_fname);
}

int smb_vfs_call_fstat(struct vfs_handle_struct *handle, files_struct *fsp, SMB_STRUCT_STAT *sbuf)
{
    VFS_FIND(fstat);
    return handle->fns->fstat_fn(handle, fsp, sbuf);
}

int smb_vfs_call_lstat(struct vfs_handle_struct *handle, struct smb_filename *smb_fname)
{
    VFS_FIND(lstat);
    return handle->fns->lstat_fn(handle, smb_fname);
}

int smb_vfs_call_unlink(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname)
{
    VFS_FIND(unlink);
    return handle->fns->unlink_fn(handle, smb_fname);
}

int smb_vfs_call_ntimes(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
                        struct smb_file_time *ft)
{
    VFS_FIND(ntimes);
    return handle->fns->ntimes_fn(handle, smb_fname, ft);
}

int smb_vfs_call_ftruncate(struct vfs_handle_struct *handle, files_struct *fsp, off_t offset)
{
    VFS_FIND(ftruncate);
    return handle->fns->ftruncate_fn(handle, fsp, offset);
}

NTSTATUS smb_vfs_call_streaminfo(struct vfs_handle_struct *handle, struct files_struct *fsp, const char *fname,
                                 TALLOC_CTX *mem_ctx, unsigned int *num_streams, struct stream_struct **streams)
{
    VFS_FIND(streaminfo);
    // streaminfo returns an NTSTATUS instead of -1 and errno, and the module that answers appends
    // to the caller's stream array.
    return handle->fns->streaminfo_fn(handle, fsp, fname, mem_ctx, num_streams, streams);
}

} // extern "C"
