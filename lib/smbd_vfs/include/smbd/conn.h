/*
 * The server side that hosts (the command-line tool, tests) use to serve a
 * share: connections, their module chain, and open files. Modules do not
 * need this header.
 */
#ifndef SMBD_CONN_H
#define SMBD_CONN_H

#include <stdbool.h>
#include <stdint.h>
#include <stddef.h>
#include <talloc.h>

#include "smbd/vfs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Environment variable with the module folders (':'-separated) used when
 * the share gives none. */
#define SMBD_MODULE_PATH_ENV "TARQ_SMBD_MODULE_PATH"

/* Default allocation roundup size (bytes) for smb_roundup. */
#define SMBD_DEFAULT_ALLOCATION_ROUNDUP 4096

/* Name under which the bottom module is registered. It ends every chain
 * and cannot be named in a module list. */
#define SMBD_BOTTOM_MODULE "posix"

struct smbd_share_config {
    const char *name;                 /* share name, passed to connect_fn (default "share") */
    const char *path;                 /* the share folder (must exist) */
    int fstype;                       /* lp_tarq_fstype of the share */
    bool posix_pathnames;             /* lp_posix_pathnames while the share is active */
    const char *modules;              /* module names, separated by spaces or commas; may be NULL */
    const char *module_path;          /* ':'-separated folders of <name>.so; NULL: $TARQ_SMBD_MODULE_PATH */
    int debug_level;                  /* level while the share is active; -1: the process-wide level */
    uint64_t allocation_roundup_size; /* 0: no rounding */
    const char *user;                 /* user name, passed to connect_fn (default "root") */
    /* `veto files`: names clients can neither see nor reach, as the SMB
     * server writes them: patterns between '/' ("/@eaDir/x?.tmp/"), '*' any
     * run of characters, '?' one character, case ignored. A path with a
     * vetoed component does not exist for clients (ENOENT). NULL: none. */
    const char *veto_files;
};

/* The share configuration of a share served with the tarqvfs_stream module
 * hides the EA store's own folder from clients. */
#define SMBD_STREAM_SHARE_VETO "/@eaDir/"

/* Default values for a config (path NULL, fstype -1, debug level -1, the
 * default roundup). */
void smbd_share_config_init(struct smbd_share_config *cfg);

/*
 * Opens a connection to a share: registers the share parameters, loads the
 * modules (already registered ones are used as they are; others from
 * <folder>/<name>.so through dlopen and samba_init_module), builds the chain
 * with the bottom module last, makes the share active (see
 * smbd_conn_activate) and calls connect through the chain.
 * 0 with *pconn set, or -1 with errno and the reason in errbuf (if given),
 * which is also logged at level 1.
 */
int smbd_conn_open(TALLOC_CTX *mem_ctx, const struct smbd_share_config *cfg, connection_struct **pconn, char *errbuf,
                   size_t errlen);

/* Makes conn the active connection: the working directory becomes its
 * share folder, lp_posix_pathnames and the debug level follow its
 * configuration. 0, or -1 with errno when the folder cannot be entered. */
int smbd_conn_activate(connection_struct *conn);
/* The active connection, or NULL. */
connection_struct *smbd_conn_current(void);

/* Calls disconnect through the chain, releases the share number and frees
 * the connection. */
void smbd_conn_close(connection_struct *conn);

/* Loads (if needed) and registers a module by name, as smbd_conn_open does.
 * 0, or -1 with errno and the reason in errbuf. */
int smbd_vfs_load_module(const char *name, const char *module_path, char *errbuf, size_t errlen);
/* True when a module of this name is registered. */
bool smbd_vfs_module_registered(const char *name);

/*
 * Opens a file through the whole chain (SMB_VFS_OPEN) into a new open file
 * record under mem_ctx, as a client's open: a vetoed base name fails with
 * ENOENT before any module sees it. 0 with *pfsp set, or -1 with errno
 * (nothing left open or allocated).
 */
int smbd_file_open(TALLOC_CTX *mem_ctx, connection_struct *conn, const struct smb_filename *smb_fname, int flags,
                   mode_t mode, files_struct **pfsp);
/* True when `name` (one path component) matches the share's veto files. */
bool smbd_is_veto_name(const connection_struct *conn, const char *name);
/* The host's check of a client's path (relative to the share) before any
 * operation on it: 0 when no component of it is vetoed, else -1 with errno
 * ENOENT (the name does not exist for clients). */
int smbd_check_path(const connection_struct *conn, const char *path);
/*
 * The entries of folder `path` as clients see them: sorted, without "."
 * and ".." and without vetoed names. *pnames is a talloc array of *pcount
 * names under mem_ctx. 0, or -1 with errno (ENOENT for a vetoed path).
 */
int smbd_dir_list(TALLOC_CTX *mem_ctx, const connection_struct *conn, const char *path, char ***pnames, size_t *pcount);

/* Closes through the whole chain (SMB_VFS_CLOSE) and frees the record.
 * The close result (0, or -1 with errno). */
int smbd_file_close(files_struct *fsp);

#ifdef __cplusplus
}
#endif

#endif
