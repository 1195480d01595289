/*
 * NT status codes as the VFS interface returns them (streaminfo, module
 * registration). A status is a plain 32-bit value so that callers may test
 * it against zero as well as with NT_STATUS_IS_OK().
 */
#ifndef SMBD_NTSTATUS_H
#define SMBD_NTSTATUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t NTSTATUS;

#define NT_STATUS_OK                    ((NTSTATUS)0x00000000)
#define NT_STATUS_UNSUCCESSFUL          ((NTSTATUS)0xC0000001)
#define NT_STATUS_INVALID_PARAMETER     ((NTSTATUS)0xC000000D)
#define NT_STATUS_NO_SUCH_FILE          ((NTSTATUS)0xC000000F)
#define NT_STATUS_NO_MEMORY             ((NTSTATUS)0xC0000017)
#define NT_STATUS_ACCESS_DENIED         ((NTSTATUS)0xC0000022)
#define NT_STATUS_OBJECT_TYPE_MISMATCH  ((NTSTATUS)0xC0000024)
#define NT_STATUS_OBJECT_NAME_INVALID   ((NTSTATUS)0xC0000033)
#define NT_STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034)
#define NT_STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035)
#define NT_STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003A)
#define NT_STATUS_DISK_FULL             ((NTSTATUS)0xC000007F)
#define NT_STATUS_FILE_IS_A_DIRECTORY   ((NTSTATUS)0xC00000BA)
#define NT_STATUS_NOT_SUPPORTED         ((NTSTATUS)0xC00000BB)
#define NT_STATUS_DIRECTORY_NOT_EMPTY   ((NTSTATUS)0xC0000101)
#define NT_STATUS_NOT_A_DIRECTORY       ((NTSTATUS)0xC0000103)
#define NT_STATUS_DLL_NOT_FOUND         ((NTSTATUS)0xC0000135)
#define NT_STATUS_DLL_INIT_FAILED       ((NTSTATUS)0xC0000142)

#define NT_STATUS_IS_OK(x)    ((x) == NT_STATUS_OK)
#define NT_STATUS_EQUAL(x, y) ((x) == (y))

/* Status for an errno value of a failed system call (values without a
 * closer match give NT_STATUS_UNSUCCESSFUL). */
NTSTATUS map_nt_error_from_unix(int unix_error);
/* errno value for a status (EIO for unknown statuses, 0 for success). */
int map_errno_from_nt_status(NTSTATUS status);
/* Printable name, e.g. "NT_STATUS_OBJECT_NAME_NOT_FOUND". Never NULL. */
const char *nt_errstr(NTSTATUS status);

#ifdef __cplusplus
}
#endif

#endif
