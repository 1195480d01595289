/*
 * Key/value ("flat") files and section files.
 *
 * Reading rules: whitespace is space, tab, CR, LF; trimming removes it at
 * both ends and then one outer pair of double quotes (no escapes). A pair
 * line splits at its first '='. In flat files a line whose FIRST character
 * is ';' or '#' is a comment. A section header is a line starting with '['
 * whose last non-whitespace character is ']'.
 *
 * Pair formats contain, in order, "%s", '=', "%s" and '\n' (default
 * "%s=%s\n"); anything else is refused with 0x4000.
 *
 * Writers that change existing content go through the atomic rewrite
 * (vlibc/atomic_rewrite.h): the target is either untouched or replaced whole.
 * None of these operations takes a lock on its own.
 */
#ifndef VLIBC_FILE_H
#define VLIBC_FILE_H

#include <stddef.h>

#include "vlibc/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VLIBC_KV_FLAG_LAST_MATCH 0x1

/* ---- Flat files ---- */

/*
 * Copies the value of `key` (trimmed, ending at a zero byte in the file) into
 * value, zero-terminated. The first matching line wins, the last one with
 * VLIBC_KV_FLAG_LAST_MATCH. Returns the value's length plus one (so at least
 * 1) when found; 0 when the key is absent (record 0x2000, value untouched);
 * -1 on error, including a value that does not fit in size bytes (0x0100;
 * value untouched).
 * Test the result one way: `> 0` the value is there, `<= 0` it is not.
 * Callers that accept an absent key (value keeps its initial "") and stop
 * only on an error test `< 0`.
 */
int VLIBCFileGetKeyValue(const char *path, const char *key, char *value, int size, int flags);
/*
 * Whether `key` holds `expected`, ignoring case. Returns 1 equal, 0 not equal
 * or the file cannot be read, `defaultValue` when the key is absent.
 */
int VLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int defaultValue);
/*
 * Sets `key` to `value` (replacing the first line of the key, else appending
 * one) through the atomic rewrite; a missing file is created. format: the
 * pair line, NULL for "%s=%s\n". Returns 1, or -1 with the record set (the
 * file untouched).
 */
int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format);
/*
 * Replaces every occurrence of oldText (not empty, never across a line
 * end) by newText. Returns the number of replacements (>= 1); 0 when there
 * was none (record 0x2000, file untouched, same inode); -1 on error.
 */
int VLIBCFileReplaceSubStr(const char *path, const char *oldText, const char *newText);
/* The first value of `key` in a flat text held in memory (`len` bytes), by
 * the rules of VLIBCFileGetKeyValue. Nothing is copied: *value points into
 * `text` (*valueLen bytes, not zero-terminated), for texts that must stay in
 * the caller's buffer (keys in guarded memory). 1 found; 0 absent (0x2000);
 * -1 bad argument (0x0D00). */
int VLIBCTextGetKeyValue(const char *text, size_t len, const char *key, const char **value, size_t *valueLen);

/* ---- Section files ---- */

/*
 * Appends the names of all sections, in file order, to *list (which may be
 * reallocated). Returns the number of entries in the list afterwards, or -1
 * on error (a header line of 1024 characters or more: 0x4000).
 */
int VLIBCFileEnumSection(const char *path, SzList **list);
/*
 * Stores the pairs of `section` in *hash (which may be reallocated; a later
 * duplicate key wins). Returns the number of entries in the hash afterwards
 * (the hash unchanged when the section is absent: test absence by the count
 * before and after), or -1 on error.
 */
int VLIBCFileGetSection(const char *path, const char *section, SzHash **hash);
/*
 * Copies the value of `key` in `section` into value (cut to size - 1).
 * Returns 0, or -1: record 0x2200 section missing or empty, 0x2000 key
 * missing, other codes on error.
 */
int VLIBCFileGetSectionValue(const char *path, const char *section, const char *key, char *value, int size);
/*
 * Appends "[section]" and the pairs of hash in place. Returns 1 appended; 0
 * when a section of that name exists (file unchanged); -1 on error (a
 * partly appended section is cut off again).
 */
int VLIBCFileAddSection(const char *path, const char *section, const SzHash *hash, const char *format);
/*
 * Replaces the first section of the name with the pairs of hash (renamed to
 * newName unless NULL) through the atomic rewrite. Returns 1 replaced; 0 when
 * there is no such section (record 0x2000, content unchanged); -1 on error.
 */
int VLIBCFileSetSection(const char *path, const char *section, const char *newName, const SzHash *hash,
                        const char *format);
/*
 * Makes the file hold exactly the pairs of hash (no header), forced to disk;
 * an existing file is replaced through the atomic rewrite. Returns 0, or -1.
 */
int VLIBCFileSetPair(const char *path, const SzHash *hash, const char *format);

/* ---- Plain helpers ---- */

/* 1 when path exists and is a regular file (links followed), else 0. */
int VLIBCFileIsRegular(const char *path);
/* 1 when the object at path is itself a regular file, else 0: the last
 * component is opened without following a link (O_PATH|O_NOFOLLOW, so a FIFO
 * is never opened) and the descriptor checked. For the markers and tools of a
 * patch, whose mere presence changes what the update does: a folder, a link
 * or a device with such a name is not one (logged when something else is
 * there). */
int VLIBCFileIsRegularNoLink(const char *path);
/* 0 when `path` is a regular file of ours (kept as it is) or was created empty
 * through VLIBCScratchFileOpen (anything else at the name is replaced, never
 * followed; mode 0666 less the umask); -1 with a log line otherwise. */
int VLIBCFileTouch(const char *path);
/* Appends every line (line feed kept; longer than 1023 characters: in
 * pieces of at most 1023) to *list. Returns 0, or -1. */
int VLIBCFileReadLines(const char *path, SzList **list);
/*
 * Opens (creating, mode 0644) the lock file and takes a flock(2), exclusive
 * or shared, trying 20 times a second for timeoutSec seconds (-1 forever, 0
 * once). Returns 1 locked; 0 failed (0x0900 open, 0x0400 timed out). *fd is
 * set whenever the file was opened, locked or not: release it with
 * VLIBCFileUnlockByFile when it is not negative.
 */
int VLIBCFileLockByFile(const char *path, int exclusive, int timeoutSec, int *fd);
/* Unlocks and closes fd. Returns 1, or 0 (0x0500 unlock, 0xE300 close). */
int VLIBCFileUnlockByFile(int fd);
/* Trims text by the reading rules into dest (NULL: in place). Returns the
 * trimmed length. */
int VLIBCStrTrimSpace(char *text, char *dest);
/* Splits a pair line at its first '=' and appends the trimmed key and value
 * to *list. Returns 0, or -1 (0x0D00: no '=' or an empty key). */
int VLIBCStrSepPair(const char *line, SzList **list);

#ifdef __cplusplus
}
#endif

#endif
