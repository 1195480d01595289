/*
 * String list (SzList) and string hash (SzHash).
 *
 * Each container is ONE heap block holding its header, its index and the
 * characters of all its texts, so freeing one pointer releases everything.
 * A block may move when it grows: every operation that can grow takes the
 * container by reference (SzList ** / SzHash **) and updates the caller's
 * pointer. Texts returned by get/find/remove point into the block and stay
 * valid only until the container is changed or freed.
 *
 * Failures return -1 (or NULL) and set the thread's error record
 * (0x0200 out of memory, 0x0D00 bad argument or index, 0xBF00 dump buffer
 * too small). A failed growth leaves the container unchanged and valid.
 */
#ifndef VLIBC_SZLIST_H
#define VLIBC_SZLIST_H

#include <stdint.h>
#include "vlibc/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * List block layout (64-bit): 32-byte header, then the entry table growing
 * upwards, then free space, then the texts stored downwards from the end.
 * The block's last byte is a zero byte: the empty text filler entries use.
 */
typedef struct SzList {
    int32_t size;    /* total bytes of the block (>= 512) */
    int32_t count;   /* number of entries */
    int32_t free;    /* bytes free between the entry table and the texts */
    int32_t mode;    /* 0 unsorted, 1 kept sorted by byte comparison */
    char *top;       /* lowest byte used by texts */
    char *empty;     /* the block's last byte (zero): the shared empty text */
    char *entries[]; /* count pointers into the block */
} SzList;

/* One hash slot; empty when both pointers are null. */
typedef struct SzHashSlot {
    char *key;
    char *value;
} SzHashSlot;

/*
 * Hash block layout: 24-byte header, slot table of `slots` entries, then a
 * text area of `size` bytes where each key is followed by its value, both
 * zero-terminated, stored upwards from the start of the area.
 */
typedef struct SzHash {
    int32_t size;       /* bytes of the text area (>= 512) */
    int32_t free;       /* bytes still free in the text area */
    int32_t slots;      /* number of slots (31 for a new hash) */
    int32_t count;      /* number of keys stored */
    char *top;          /* first free byte of the text area */
    SzHashSlot table[]; /* `slots` slots, followed by the text area */
} SzHash;

/* Lists */
VLIBC_NODISCARD SzList *VLIBCSzListAlloc(int size);
void VLIBCSzListFree(SzList *list);
void VLIBCSzListClear(SzList *list);
const char *VLIBCSzListGet(const SzList *list, int index);
VLIBC_NODISCARD int VLIBCSzListPush(SzList **list, const char *text);
VLIBC_NODISCARD int VLIBCSzListInsert(SzList **list, int index, const char *text);
const char *VLIBCSzListRemove(SzList *list, int index);
VLIBC_NODISCARD int VLIBCSzListFind(const SzList *list, const char *text);
VLIBC_NODISCARD int VLIBCSzListSort(SzList *list, int mode);
VLIBC_NODISCARD int VLIBCSzListDump2Str(const SzList *list, const char *separator, char *buffer, int size);

/* Hashes */
VLIBC_NODISCARD SzHash *VLIBCSzHashCreate(int size);
void VLIBCSzHashFree(SzHash *hash);
const char *VLIBCSzHashGetValue(const SzHash *hash, const char *key);
VLIBC_NODISCARD int VLIBCSzHashSetValue(SzHash **hash, const char *key, const char *value);
/* list may be NULL (count only); otherwise keys are appended in slot order. */
VLIBC_NODISCARD int VLIBCSzHashEnumKey(const SzHash *hash, SzList **list);

#ifdef __cplusplus
}
#endif

#endif
