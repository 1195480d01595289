/*
 * AppleDouble metadata of a file: Finder information, dates and resource fork.
 *
 * The data is an AppleDouble version 2 file (magic 0x00051607, version
 * 0x00020000, big-endian entry descriptors) kept in the file's
 * "TarqResource" EA file of the EA store (tarq/eastore.h), so that
 * TARQEAPath(..., "TarqResource", ...) names exactly what ad_open reads.
 * README.md beside this header describes the header ad_open creates and
 * which headers it refuses.
 *
 * Calling sequence
 *     struct adouble ad;                 // zero-filled by the caller
 *     TarqADInit(&ad, 0, fstype);
 *     if (ad_open(&ad, path, ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_NOWRITE, 0777) == 0) {
 *         ... ad_entry / ad_size / ad_read ...
 *         ad_close(&ad, ADFLAGS_HF | ADFLAGS_RF);
 *     }
 * A handle kept open across requests is reread with ad_refresh before use
 * and written back with ad_flush after a change; other processes may change
 * the header in between. A change is one read-modify-write under the
 * metadata's write lock, so that no other process's change made between the
 * reread and the flush is overwritten:
 *     TarqADLock(&ad, TARQ_AD_LOCK_WRITE);
 *     ad_refresh(path, &ad);  ... change ...;  ad_flush(&ad);
 *     TarqADUnlock(&ad);
 * and a read that must see one state takes TARQ_AD_LOCK_READ the same way.
 * The library keeps no memory outside the handle: a handle whose open failed
 * holds nothing and needs no ad_close.
 *
 * Results: 0 (or a count, a size, a pointer) on success; -1 (or NULL) with
 * errno and the core library's error record set on failure. A malformed
 * header fails ad_open/ad_refresh with EBADMSG and is never rewritten. The
 * one exception is a resource fork length that runs past the end of the
 * file (left by an older build that raced a write with a truncation): the
 * header is used with the length cut to the data present, this is logged,
 * and the next flush or fork change writes the cut length back.
 */
#ifndef TARQ_ADOUBLE_H
#define TARQ_ADOUBLE_H

#include <stdint.h>
#include <sys/types.h>
#include "vlibc/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entry ids of AppleDouble version 2. */
#define ADEID_DFORK      1
#define ADEID_RFORK      2
#define ADEID_NAME       3
#define ADEID_COMMENT    4
#define ADEID_FILEDATESI 8
#define ADEID_FINDERI    9

#define AD_APPLEDOUBLE_MAGIC 0x00051607u
#define AD_VERSION2          0x00020000u
#define ADEDLEN_FINDERI      32
#define ADEDLEN_FILEDATESI   16

/* ad_open / ad_close flags. */
#define ADFLAGS_DF     0x0001 /* data fork: the file itself */
#define ADFLAGS_RF     0x0002 /* resource fork */
#define ADFLAGS_HF     0x0004 /* header (metadata) */
#define ADFLAGS_RDWR   0x0100 /* open for reading and writing */
#define ADFLAGS_CREATE 0x0400 /* create the metadata with a fresh header when missing or empty */
/*
 * The caller only reads or flushes. The metadata is opened read-only and
 * never created, even together with ADFLAGS_RDWR or ADFLAGS_CREATE; ad_flush
 * of such a handle succeeds without writing while the header data is as
 * read, and fails with EBADF when the caller changed it (so a change cannot
 * be lost silently). Missing metadata fails with ENOENT, an empty
 * "TarqResource" file with ENODATA.
 */
#define ADFLAGS_NOWRITE 0x10000

/* ad_setdate / ad_getdate: which date, and the unit of the value. */
#define AD_DATE_CREATE 0
#define AD_DATE_MODIFY 4
#define AD_DATE_BACKUP 8
#define AD_DATE_ACCESS 12
#define AD_DATE_MASK   0x0F
#define AD_DATE_UNIX   0x400 /* value in Unix time; otherwise seconds since 2000-01-01 00:00 UTC */

/* Largest header (everything before the resource fork) the library holds. */
#define AD_DATASZ_MAX  8192
#define AD_ENTRIES_MAX 32

struct ad_entry_desc {
    uint32_t ade_id;  /* entry id; 0 = unused slot */
    uint32_t ade_off; /* offset in the file (and in ad_data) */
    uint32_t ade_len; /* length; for the resource fork its current length */
};

struct ad_fd {
    int adf_fd;    /* -1 when not open */
    int adf_flags; /* open(2) flags used */
};

/*
 * The handle. Callers read the descriptors and may write the header data
 * (ad_data at an entry's offset) and entry lengths through the accessors;
 * everything else is the library's.
 */
struct adouble {
    uint32_t ad_magic; /* AD_APPLEDOUBLE_MAGIC once initialised */
    uint32_t ad_version;
    int ad_fstype;     /* file-system type code of the share */
    int ad_options;    /* TarqADInit options (0) */
    int ad_open_flags; /* flags of the last ad_open */
    int ad_adfs;       /* EA-store flavour chosen from ad_fstype */
    struct ad_fd ad_data_fork;
    struct ad_fd ad_resource_fork;
    struct ad_fd ad_meta_fork;
    uint32_t ad_nentries;
    struct ad_entry_desc ad_eid[AD_ENTRIES_MAX]; /* in header order */
    uint32_t ad_hdr_len;                         /* bytes of header data written back by ad_flush */
    char ad_data[AD_DATASZ_MAX];                 /* header bytes, indexed by file offset */
    char ad_read_copy[AD_DATASZ_MAX];            /* header as last read (for ADFLAGS_NOWRITE) */
    int ad_held_lock;                            /* TARQ_AD_LOCK_* held through TarqADLock, 0 none */
    uint32_t ad_rlen_claimed;                    /* fork length the last read header claimed when it
                                       ran past the file (and was cut), else 0 */
};

/* Prepares a zero-filled handle. options must be 0; fstype is the share's
 * file-system type code (0 and 5 choose the EA store's adfs flavour).
 * Returns 0, or -1 (EINVAL). */
VLIBC_NODISCARD int TarqADInit(struct adouble *ad, int options, int fstype);

/*
 * Holds the metadata's lock (TARQ_AD_LOCK_READ or TARQ_AD_LOCK_WRITE) on an
 * open handle until TarqADUnlock or ad_close, waiting for other holders. It
 * is the lock that ad_refresh, ad_flush, ad_write and ad_rtruncate take for
 * each call, so calls made while it is held run as one step for every other
 * process. Under the read lock, calls that write fail with EDEADLK (the lock
 * cannot be raised without being dropped in between). Returns 0, or -1
 * (EBADF not open, EBUSY already held, EINVAL bad type).
 */
#define TARQ_AD_LOCK_READ  1
#define TARQ_AD_LOCK_WRITE 2
VLIBC_NODISCARD int TarqADLock(struct adouble *ad, int type);
/* Releases the lock of TarqADLock; 0 when none is held. errno is kept. */
int TarqADUnlock(struct adouble *ad);

/* Opens the metadata (and forks) of `path` as flags say; mode is accepted
 * for compatibility and applied by the EA store's own rules. */
VLIBC_NODISCARD int ad_open(struct adouble *ad, const char *path, int flags, mode_t mode);
/* Closes the descriptors that flags name (ADFLAGS_HF, _RF, _DF). */
int ad_close(struct adouble *ad, int flags);
/* Writes the header back (everything before the resource fork). */
VLIBC_NODISCARD int ad_flush(struct adouble *ad);
/* Rereads the header. path is the file's path (unused when still open). */
VLIBC_NODISCARD int ad_refresh(const char *path, struct adouble *ad);

/* Header data of entry eid (at least its reserved bytes; 32 for Finder
 * information), or NULL when the header has no such entry. */
char *ad_entry(const struct adouble *ad, int eid);
/* Offset of entry eid in the header data, 0 when the header has none. */
off_t ad_getentryoff(const struct adouble *ad, int eid);
/* Length of entry eid (0 when absent). */
size_t ad_getentrylen(const struct adouble *ad, int eid);
/* Sets the length of an entry the header has; for Finder information at
 * most 32 (larger values are cut to the room the header reserves). */
void ad_setentrylen(struct adouble *ad, int eid, size_t len);
/* Length of entry eid: the resource fork's size for ADEID_RFORK. */
off_t ad_size(const struct adouble *ad, int eid);

/* Reads up to len bytes of entry eid from off: count, 0 past the end, -1. */
VLIBC_NODISCARD ssize_t ad_read(struct adouble *ad, int eid, off_t off, char *buf, size_t len);
/* Writes len bytes into the resource fork (eid ADEID_RFORK) at off, or at
 * off from its end when end is nonzero; the new length is written to the
 * header at once. A write of 0 bytes changes nothing (no length either).
 * Returns len, or -1. */
VLIBC_NODISCARD ssize_t ad_write(struct adouble *ad, int eid, off_t off, int end, const char *buf, size_t len);
/* Sets the resource fork's length (cut or zero-extended), header included. */
VLIBC_NODISCARD int ad_rtruncate(struct adouble *ad, const char *path, off_t size);

/* Sets one date (AD_DATE_* | optional AD_DATE_UNIX) in the handle; the
 * header needs a file dates entry (ENOENT otherwise). ad_flush stores it. */
VLIBC_NODISCARD int ad_setdate(struct adouble *ad, unsigned int dateoff, uint32_t date);
VLIBC_NODISCARD int ad_getdate(const struct adouble *ad, unsigned int dateoff, uint32_t *date);

/* The descriptors of a handle (-1 when not open). */
#define ad_data_fileno(ad) ((ad)->ad_data_fork.adf_fd)
#define ad_reso_fileno(ad) ((ad)->ad_resource_fork.adf_fd)
#define ad_meta_fileno(ad) ((ad)->ad_meta_fork.adf_fd)

#ifdef __cplusplus
}
#endif

#endif
