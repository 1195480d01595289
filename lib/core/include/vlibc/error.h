/*
 * Per-thread error record of the core library.
 *
 * Every library operation that fails leaves the reason in the calling
 * thread's record: a code (low 8 bits always zero), the base name of the
 * source file and the line of the statement that detected the failure.
 * Success never clears the record, so read it only right after a failure.
 *
 * Logging a failure:
 *     VLIBC_LOG_ERR("Failed to get build number " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
 * which yields "file.cpp:12 Failed to get build number [0x2000 file_get_key_value.cpp:88]".
 */
#ifndef VLIBC_ERROR_H
#define VLIBC_ERROR_H

#include <stdint.h>
#include "vlibc/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes. Values outside this list belong to the storage library. */
enum {
    VLIBC_ERR_BUF_SMALL = 0x0100,  /* result buffer too small */
    VLIBC_ERR_NOMEM = 0x0200,      /* out of memory */
    VLIBC_ERR_LOCK = 0x0400,       /* lock not obtained */
    VLIBC_ERR_UNLOCK = 0x0500,     /* unlock failed */
    VLIBC_ERR_OPEN = 0x0900,       /* opening or creating a file or directory failed */
    VLIBC_ERR_READ = 0x0A00,       /* read failed */
    VLIBC_ERR_WRITE = 0x0B00,      /* write, flush or sync failed */
    VLIBC_ERR_BAD_PARAM = 0x0D00,  /* bad argument */
    VLIBC_ERR_NOT_FOUND = 0x2000,  /* key, item or section not found */
    VLIBC_ERR_SECTION = 0x2200,    /* section missing or empty */
    VLIBC_ERR_QUOTA = 0x2400,      /* disk quota exceeded while writing */
    VLIBC_ERR_STAT = 0x2700,       /* reading the file status failed */
    VLIBC_ERR_RENAME = 0x2800,     /* rename failed */
    VLIBC_ERR_EXEC = 0x2A00,       /* external program or device command did not run or failed */
    VLIBC_ERR_FORMAT = 0x4000,     /* bad format or bad data */
    VLIBC_ERR_SYSCALL = 0x8100,    /* a system call failed (pipe, signal) */
    VLIBC_ERR_FORK = 0x9700,       /* fork failed */
    VLIBC_ERR_DUMP_SMALL = 0xBF00, /* output buffer too small (list dump) */
    VLIBC_ERR_CLOSE = 0xE300,      /* close or wait failed */
};

/* Overwrites code, file and line of the calling thread's record. */
void VLIBCErrSet(uint32_t code, const char *file, int line);
/* The code of the last failure of this thread (0 when none yet). */
uint32_t VLIBCErrGet(void);
/* Base name of the source file that set the record, or NULL when never set. */
const char *VLIBCErrorGetFile(void);
/* Source line that set the record (0 when never set). */
VLIBC_NODISCARD int VLIBCErrorGetLine(void);

/*
 * Appends text and a line feed to the file at path (created when missing),
 * then flushes and syncs it. 0 on success; -1 with the record set
 * (0x0D00 missing argument, 0x0900 open, 0x0B00 write/flush/sync/close).
 */
VLIBC_NODISCARD int VLIBCErrorLogSet(const char *path, const char *text);

#ifdef __cplusplus
}
#endif

/* The one way a failing library statement records its failure. */
#define VLIBC_SET_ERR(code) VLIBCErrSet((uint32_t)(code), __FILE_NAME__, __LINE__)

/* Suffix and arguments for log lines that carry the record. */
#define VLIBC_ERR_FMT  "[0x%04X %s:%d]"
#define VLIBC_ERR_ARGS VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine()

#endif
