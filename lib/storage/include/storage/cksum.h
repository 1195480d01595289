/*
 * Checksum lists ("checksum.tarq") and the check of a folder against its list.
 *
 * A list is a text file in the folder it describes. File line, five fields
 * separated by runs of blanks:
 *
 *     <CRC> <size> <name> <key> <sum>
 *
 * CRC and size are what "/usr/bin/cksum -o 3 <path>" prints; name is relative
 * to the folder; key is the size plus a sample offset and sum is the sum of
 * the (up to) four bytes found there (see TARQCksumSample). An optional
 * trailer "# Tarqcksum <sizes> <keys> <sums>" closes the list with the totals
 * of the file lines above it. Lines are read 511 characters at a time; the
 * CRC, size, key and sum fields keep at most 15 characters and the name 255:
 * the rest of a longer field is read as the next field.
 *
 * Calling sequence: cksum_check_dir(folder) reads the list, runs cksum for
 * every regular file it names and rewrites "/tmp/cksum.tmp" (left in place);
 * it changes nothing else. It never reads outside the folder: a name that
 * resolves elsewhere (".." steps, an absolute name, a symbolic link leading
 * out) fails the check.
 */
#ifndef TARQ_STORAGE_CKSUM_H
#define TARQ_STORAGE_CKSUM_H
#include "vlibc/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARQ_CKSUM_LIST    "checksum.tarq"
#define TARQ_CKSUM_TMP     "/tmp/cksum.tmp"
#define TARQ_CKSUM_BIN     "/usr/bin/cksum"
#define TARQ_CKSUM_TRAILER "Tarqcksum"

/* Result codes of cksum_check_dir and TARQCksumSample. */
enum {
    CKSUM_OK = 0,
    CKSUM_ERR_OPEN = 0x0900,       /* the list, the sampled file or the cksum output could not be opened */
    CKSUM_ERR_READ = 0x0A00,       /* fewer sample bytes than expected */
    CKSUM_ERR_WRITE = 0x0B00,      /* copying the cksum output wrote short */
    CKSUM_ERR_SEEK = 0x2600,       /* seeking to the sample offset failed */
    CKSUM_ERR_STAT = 0x2700,       /* lstat of the file failed */
    CKSUM_ERR_NO_DIR = 0x3100,     /* no folder given */
    CKSUM_ERR_NEG_OFFSET = 0x3200, /* sample offset negative (key below the size) */
    CKSUM_ERR_MISMATCH = 0x3800,   /* malformed list, mismatch, path outside the folder, nothing verified */
    CKSUM_ERR_CKSUM = 0x8100,      /* cksum output file not writable, cksum did not run or failed */
};

/* The sample of one file. */
typedef struct TARQCksumSampleInfo {
    long long size;   /* size that the list carries: 0 for devices, FIFOs and empty files */
    long long offset; /* sample offset after adjustment (key = size + offset) */
    long long sum;    /* sum of the sample bytes (fixed values for special files) */
} TARQCksumSampleInfo;

/*
 * Applies the sample rule to `path` as lstat finds it (links are not
 * followed). `key` is the list's key field; a negative key picks a random
 * offset (random() modulo the size), as a writer does. Returns 0 or one of
 * CKSUM_ERR_STAT, CKSUM_ERR_NEG_OFFSET, CKSUM_ERR_OPEN, CKSUM_ERR_SEEK,
 * CKSUM_ERR_READ.
 *
 *   block device      size 0, offset 117, sum 2552
 *   character device  size 0, offset 130, sum 1814
 *   FIFO              size 0, offset 51,  sum 1824
 *   empty file        size 0, offset 0,   sum 2767
 *   symbolic link     size = link length, offset = key - size, sum = offset
 *   other files       size = st_size, offset = key - size, adjusted when fewer
 *                     than 4 bytes follow it; sum of the 4 bytes there (all
 *                     bytes of a file shorter than 4)
 */
VLIBC_NODISCARD int TARQCksumSample(const char *path, long long key, TARQCksumSampleInfo *out);

/*
 * Checks `dir` against "<dir>/checksum.tarq". 0 when every file line matches
 * (and the trailer, if any, carries the right totals) and at least one file
 * line was checked; otherwise one of the codes above (CKSUM_ERR_NO_DIR for a
 * null or empty folder). The failure code is also left in the error record.
 */
VLIBC_NODISCARD int cksum_check_dir(const char *dir);

/* How TARQCksumCheckDirWith runs; zeroed fields take cksum_check_dir's. */
typedef struct TARQCksumCheckOptions {
    /* cksum program run as "<cksum> -o 3 <path>"; NULL: TARQ_CKSUM_BIN. */
    const char *cksum;
    /* File that receives each cksum output; NULL: none (the output is only
     * read). cksum_check_dir passes TARQ_CKSUM_TMP. */
    const char *scratch;
    /* With a report function the check goes on after a failing file line
     * and calls it once per line: lineNo counts from 1, name is the line's
     * name field (NULL for a line that is no file line: the trailer, an
     * empty or short line), rc 0 or the line's code. The trailer is checked
     * (and reported) only when every file line above it passed. */
    void (*report)(void *ctx, int lineNo, const char *name, int rc);
    void *ctx;
} TARQCksumCheckOptions;

/*
 * cksum_check_dir with another cksum program, scratch file or a report of
 * every line (see above; `opt` NULL is cksum_check_dir itself). Returns 0 or
 * the code of the first failure; the codes are cksum_check_dir's.
 */
VLIBC_NODISCARD int TARQCksumCheckDirWith(const char *dir, const TARQCksumCheckOptions *opt);

#ifdef __cplusplus
}
#endif

#endif
