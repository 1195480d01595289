/*
 * Installed drives of the maker's own brand, and the disk compatibility
 * database that says which drive firmware a system build supports.
 *
 * Drives: every entry of "/sys/block/" whose "device/vendor" and
 * "device/model" can be read. A drive is of the own brand when its vendor,
 * trimmed, is "TARQUELL", or when the first word of its model is (SATA
 * drives report the vendor "ATA" and carry the brand in the model); case is
 * ignored.
 *
 * Databases: every file named "<name>.db" in "/var/lib/disk-compatibility/",
 * a text file of lines
 * ended by "\n":
 *
 *     TARQ-DISK-COMPAT 1
 *     # comments and empty lines are allowed between header and END
 *     <model> TAB <firmware> TAB <first build> TAB <last build>
 *     ...
 *     END <number of rows>
 *
 * A row says: a drive whose model (sysfs "device/model", trimmed) equals
 * <model> and whose firmware revision (sysfs "device/rev", trimmed) equals
 * <firmware> ("*": any revision) works with the system builds from
 * <first build> to <last build>, both included ("*" as last build: no upper
 * bound). Builds are decimal numbers of at most 9 digits.
 *
 * A file that deviates anywhere (other header, a row with a field missing or
 * empty or a number that is not one, first build above last, a zero byte, a
 * line of 1024 characters or more, no END line, an END count that differs
 * from the rows read, anything after END, more than 16 MiB) is damaged: it
 * is logged and ignored as a whole, so a cut or garbled copy can never make
 * a drive count as compatible.
 */
#ifndef TARQ_STORAGE_DISK_COMPAT_H
#define TARQ_STORAGE_DISK_COMPAT_H

#include "vlibc/szlist.h"
#include "vlibc/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Appends the device names ("sda") of the own-brand drives to *list,
 * shorter names first, then in byte order (sda .. sdz, sdaa ..). Returns
 * how many were appended; -1 with the error record set when "/sys/block"
 * cannot be read (0x0900), a list is missing (0x0D00) or cannot grow (0x0200).
 */
VLIBC_NODISCARD int TARQDiskOwnBrandEnum(SzList **list);

/*
 * 1 when some intact database has a row for the drive's model and firmware
 * covering buildNumber; 0 when intact databases exist and none has such a
 * row; -1 with the error record set when the device name is not a plain
 * name (0x0D00), its model cannot be read (0x0900) or no intact database
 * exists (0x2000).
 */
VLIBC_NODISCARD int TARQDiskCompatibilityCheck(const char *device, int buildNumber);

#ifdef __cplusplus
}
#endif

#endif
