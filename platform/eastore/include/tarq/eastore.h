/*
 * Extended-attribute store: per-file EA files and the stream container.
 *
 * Where EA files live
 *     The EA data of "<folder>/<name>" is the folder "<folder>/@eaDir/<name>/";
 *     each EA file of it is "<folder>/@eaDir/<name>/<EA file name>", for
 *     example "docs/@eaDir/a.txt/TarqEAStream". A path whose last component is
 *     "", "." or ".." is first made absolute with realpath(), so "." names the
 *     current folder's own EA data in its parent's "@eaDir". The root folder
 *     has no EA data (EINVAL).
 *
 * Flavours
 *     TARQEA_FLAVOUR_PLAIN (0) and TARQEA_FLAVOUR_ADFS (1) resolve to the same
 *     paths, so that every caller agrees on where a file's EA data is whatever
 *     flavour it asked for. They differ only when EA folders and files are
 *     created: the plain flavour gives them the owner and group of the file
 *     they belong to (when the process may), the adfs flavour does not try,
 *     because FAT-like file systems keep no owners.
 *
 * Stream containers
 *     A "TarqEAStream" EA file holds named entries (streams) of up to
 *     4294967295 bytes each; FORMAT.md beside this header describes the file.
 *     TARQEASOpen takes an OFD fcntl lock on the whole descriptor (read lock
 *     for 0, write lock for 1) and holds it until TARQEASClose. Changes made
 *     through a write handle become visible to other handles, and survive the
 *     death of the writer, only as a whole at TARQEASClose: a writer killed
 *     at any moment leaves every entry with its content from before the
 *     TARQEASOpen or after the TARQEASClose, never a mix.
 *
 * Results and errors
 *     Functions returning int or ssize_t give 0 or more on success and -1 on
 *     failure, with errno set and the core library's error record set (see
 *     vlibc/error.h). A container that does not parse is refused with
 *     EBADMSG. errno is never clobbered by cleanup after a failure.
 *
 * Thread safety: handles are not shared between threads; distinct handles may
 * be used from distinct threads.
 */
#ifndef TARQ_EASTORE_H
#define TARQ_EASTORE_H

#include <stdint.h>
#include <sys/types.h>

#include "vlibc/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

/* EA kinds. Stream EA files are the only kind; ALL covers every kind. */
#define TARQEA_KIND_STREAM 1
#define TARQEA_KIND_ALL    (-1)

#define TARQEA_FLAVOUR_PLAIN 0
#define TARQEA_FLAVOUR_ADFS  1

/* Names of the store's hidden folder and of the EA files the stream module uses. */
#define TARQEA_HIDDEN_DIR    "@eaDir"
#define TARQEA_NAME_STREAM   "TarqEAStream"
#define TARQEA_NAME_RESOURCE "TarqResource"

/*
 * Options of TARQEARemove and TARQEARename.
 *   missingOk: 1 = a path without EA data is success (nothing to do);
 *              0 = it fails with ENOENT.
 *   reserved:  must be 0 (EINVAL otherwise).
 * The stream module passes {1, 0}.
 */
typedef struct TARQEA_OPTIONS {
    int32_t missingOk;
    int32_t reserved;
} TARQEA_OPTIONS;

/*
 * Opens EA file `eaName` of `path`. flags: O_RDONLY, O_RDWR, optionally
 * O_CREAT (other bits are ignored; the descriptor is close-on-exec). An EA
 * file that exists is opened as it is. With O_CREAT a missing one is
 * created, with the "@eaDir" folder and the file's EA folder as needed; the
 * file `path` itself must exist then (ENOENT otherwise). Without O_CREAT a
 * missing EA file fails with ENOENT. A new EA file is empty, which is a
 * valid, empty stream container. The folder of `path` is taken as named;
 * below it nothing is followed: the EA file being a symbolic link fails with
 * ELOOP. "@eaDir" counts only when it is a folder of root or of its folder's
 * owner, sticky whenever others may write it, and the file's EA folder only
 * when it is a folder of root or of the file's owner; anything else there
 * (a link included) is moved aside inside a fresh "@eaDir", logged, and
 * treated as missing (FORMAT.md). `path` must exist for every open. A
 * process that is neither root nor the owner the store would give a new
 * "@eaDir" or EA folder to fails with EACCES instead of making it.
 * Returns the descriptor, or -1 with errno.
 */
int TARQEAOpen(int kind, const char *path, const char *eaName, int flags, int flavour);

/*
 * Writes the path of EA file `eaName` of `path` into buf (size bytes,
 * terminated). The file system is not asked whether it exists.
 * Returns 0, or -1 with errno (ENAMETOOLONG when buf is too small, EINVAL).
 */
int TARQEAPath(int kind, const char *path, const char *eaName, char *buf, size_t size, int flavour);

/* Nonzero when a folder entry named `name` is the store's own ("@eaDir"). */
int TARQEAIsHiddenDir(const char *name);

/*
 * Removes all EA data of `path` (which may already be gone). kind must be
 * TARQEA_KIND_ALL or TARQEA_KIND_STREAM. Returns 0, or -1 with errno.
 */
int TARQEARemove(const char *path, int kind, const TARQEA_OPTIONS *options);

/*
 * Moves all EA data of `oldPath` to `newPath`; call it after the file itself
 * was renamed. EA data that `newPath` still had (from a file the rename
 * replaced) is removed first. Both paths must be on one file system.
 * Returns 0, or -1 with errno.
 */
int TARQEARename(const char *oldPath, const char *newPath, int kind, const TARQEA_OPTIONS *options);

/* ---- stream containers ---- */

#define TARQEAS_LOCK_READ  0
#define TARQEAS_LOCK_WRITE 1

/* TARQEASWrite modes. */
#define TARQEAS_WRITE_CREATE \
    0                        /* create the entry if absent (with the data); an existing entry is left alone, result 0 */
#define TARQEAS_WRITE_DATA 1 /* create if absent, then write the data at the offset; result = length */

#define TARQEAS_MAX_ENTRIES 65535u
#define TARQEAS_MAX_NAME    1023u       /* bytes of a stored name, without terminator */
#define TARQEAS_MAX_LENGTH  4294967295u /* bytes of one entry */

/* One entry as the handle shows it. */
typedef struct TARQEAS_ENTRY {
    const char *name; /* stored name, terminated; owned by the handle */
    uint32_t dataLen; /* length in bytes (up to 4294967295, hence unsigned) */
} TARQEAS_ENTRY;

/*
 * An open container. entryCount and entries[] list the entries in stored
 * order (creation order; a removed entry leaves no gap) and are kept current
 * by every change made through the handle. Treat them as read-only. The
 * pointers stay valid until the next change through the handle or close.
 */
typedef struct TARQEAS {
    uint16_t entryCount;
    TARQEAS_ENTRY *entries;
    void *priv; /* the library's state */
} TARQEAS;

/*
 * Locks the container on descriptor fd (TARQEAS_LOCK_READ or _WRITE; waits
 * for a conflicting lock of another open file description) and reads it. A
 * write lock needs a descriptor opened for writing (EBADF otherwise).
 * Returns the handle, or NULL with errno (EBADMSG for a damaged container).
 * The descriptor stays the caller's; it must stay open until TARQEASClose.
 */
TARQEAS *TARQEASOpen(int fd, int lock);

/*
 * Index of entry `name` in entries[], or -1 (ENOENT) when absent.
 *
 * Names match when their upper-cased forms are the same bytes: each well-
 * formed UTF-8 character is mapped to its simple (one code point) Unicode
 * upper case, each byte that is not part of a well-formed sequence stays as
 * it is. This is the SMB server's upper-casing (the stream module hashes the
 * same upper-cased bytes into a stream's inode number), so two names are one
 * entry exactly when they give one inode: "\xC3\xA9" (e-acute) matches its
 * capital, "\xCF\x82" (final sigma) matches "\xCF\x83" and capital sigma,
 * "\xC3\x9F" (sharp s) matches neither "SS" nor "ss", and an invalid byte
 * matches only itself.
 */
int TARQEASSearch(const TARQEAS *h, const char *name);

/* Reads up to len bytes from offset off of entry `name`: the number of bytes
 * read (0 at or past the end), or -1 (ENOENT when absent). */
ssize_t TARQEASRead(TARQEAS *h, const char *name, void *buf, uint64_t len, uint64_t off);

/*
 * Writes len bytes at off into entry `name` (mode above). Bytes between the
 * old end and off read as zero. off + len above TARQEAS_MAX_LENGTH fails with
 * EFBIG; a new entry past TARQEAS_MAX_ENTRIES with ENOSPC; a read handle with
 * EBADF. Returns len (or 0, see the modes), or -1.
 */
ssize_t TARQEASWrite(TARQEAS *h, const char *name, const void *data, uint32_t len, uint32_t off, int mode);

/* Sets the length of an existing entry (cut, or extended with zeros).
 * Returns 0, or -1 (ENOENT when absent, EBADF on a read handle). */
int TARQEASTruncate(TARQEAS *h, const char *name, uint32_t len);

/* Removes entry `name`. Returns 0, or -1 (ENOENT when absent). */
int TARQEASRemove(TARQEAS *h, const char *name);

/*
 * Ends a session WITHOUT saving: every change made through the handle is
 * dropped (the container keeps its content from before TARQEASOpen, as seen
 * by every later session), file space the session added is given back, the
 * lock is released and the handle freed. For a read handle it is the same as
 * TARQEASClose. Returns 0; NULL is ignored. errno is kept.
 */
int TARQEASAbort(TARQEAS *h);

/*
 * Commits the changes of a write handle as one step, gives back space that
 * is no longer used, releases the lock and frees the handle (also on
 * failure). Returns 0, or -1 when the commit failed, in which case the
 * container keeps its content from before TARQEASOpen. NULL is ignored.
 */
VLIBC_NODISCARD int TARQEASClose(TARQEAS *h);

/* ---- sessions of an open stream ----
 *
 * A cache belongs to one descriptor (which must stay open until the cache is
 * freed) and keeps what the last session on it learnt: the committed index
 * and both slot headers. A session opened through the cache reads the two
 * slot headers (one pread) and re-reads the index only when another session
 * changed them. TARQEASReadCached reads without taking the lock: after
 * copying the data it checks that the slot headers still equal the cached
 * copy and falls back to a locked session when they do not, so it returns
 * what one committed session left, like a read under the lock.
 *
 * Everything else (locking, "old or new" after a crash, the file format) is
 * as with TARQEASOpen. Nothing of the container is mapped into memory: a
 * container that another process cuts short gives an error (EIO, EBADMSG or
 * ENOENT for an entry that is gone), never a signal.
 */
typedef struct TARQEAS_CACHE TARQEAS_CACHE;

/* A cache for descriptor fd (no I/O yet), or NULL (ENOMEM, EINVAL). */
TARQEAS_CACHE *TARQEASCacheNew(int fd);
/* Frees the cache; the descriptor stays open. NULL is ignored. The index it
 * holds is kept for the next cache on the same file in this process, which
 * uses it only while the file's slot headers are unchanged. */
void TARQEASCacheFree(TARQEAS_CACHE *c);
/* As TARQEASOpen on the cache's descriptor. */
TARQEAS *TARQEASOpenCached(TARQEAS_CACHE *c, int lock);
/* As a read session (TARQEASOpenCached with the read lock, TARQEASRead,
 * TARQEASClose). */
ssize_t TARQEASReadCached(TARQEAS_CACHE *c, const char *name, void *buf, uint64_t len, uint64_t off);

#ifdef __cplusplus
}
#endif

#endif
