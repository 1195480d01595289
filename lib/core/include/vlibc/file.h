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

/* Flat files */
int VLIBCFileGetKeyValue(const char *path, const char *key, char *value, int size, int flags);
int VLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int defaultValue);
int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format);
int VLIBCFileReplaceSubStr(const char *path, const char *oldText, const char *newText);
/* The first value of `key` in a flat text held in memory (`len` bytes), by
 * the rules of VLIBCFileGetKeyValue. Nothing is copied: *value points into
 * `text` (*valueLen bytes, not zero-terminated), for texts that must stay in
 * the caller's buffer (keys in guarded memory). 1 found; 0 absent (0x2000);
 * -1 bad argument (0x0D00). */
int VLIBCTextGetKeyValue(const char *text, size_t len, const char *key, const char **value, size_t *valueLen);

/* Section files */
int VLIBCFileEnumSection(const char *path, SzList **list);
int VLIBCFileGetSection(const char *path, const char *section, SzHash **hash);
int VLIBCFileGetSectionValue(const char *path, const char *section, const char *key, char *value, int size);
int VLIBCFileAddSection(const char *path, const char *section, const SzHash *hash, const char *format);
int VLIBCFileSetSection(const char *path, const char *section, const char *newName, const SzHash *hash,
                        const char *format);
int VLIBCFileSetPair(const char *path, const SzHash *hash, const char *format);

/* Plain helpers */
int VLIBCFileIsRegular(const char *path);
int VLIBCFileTouch(const char *path);
int VLIBCFileReadLines(const char *path, SzList **list);
int VLIBCFileLockByFile(const char *path, int exclusive, int timeoutSec, int *fd);
int VLIBCFileUnlockByFile(int fd);
int VLIBCStrTrimSpace(char *text, char *dest);
int VLIBCStrSepPair(const char *line, SzList **list);

#ifdef __cplusplus
}
#endif

#endif
