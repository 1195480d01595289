/*
 * Expansion-unit firmware: unit records and lists, the update record file,
 * the automatic update of all units and the personalisation of images.
 *
 * Unit list files ("/var/encFWUpdateFailList", the need-update list) hold one
 * section per unit, named "%llx" of its identifier, with the pairs encID
 * (decimal), modelName, fwTarVer ("%lx") and recordState (decimal).
 * The record file "/usr/tarq/etc/encFWUpdateRecord" holds one section per unit
 * with update_times, update_times_total (decimal) and update_target_version
 * ("%lx").
 *
 * Calling sequence: every list returned here is freed with EncFwInfoListFree
 * by its owner on every path; an empty list is a null pointer.
 */
#ifndef TARQ_UPDATER_ENCLOSURE_FW_H
#define TARQ_UPDATER_ENCLOSURE_FW_H

#include <stdint.h>

#include "storage/enclosure.h"
#include "vlibc/szlist.h"
#include "vlibc/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ENC_FW_FAIL_LIST        "/var/encFWUpdateFailList"
#define ENC_FW_NEED_UPDATE_LIST "/run/tarqsas/encFWNeedUpdateList"
#define ENC_FW_RECORD_FILE      "/usr/tarq/etc/encFWUpdateRecord"
#define ENC_FW_IMAGE_NAME       "sas3xfw.fw"
#define ENC_FW_CONFIG_NAME      "unit.bin"
/* What the shipped generic configuration images carry. */
#define ENC_FW_DEFAULT_SAS_ADDR 0x5001132f001037ffULL
#define ENC_FW_DEFAULT_SN       "P7N0123765489"

/* recordState values. */
enum {
    ENC_FW_RECORD_UNKNOWN = -1, /* not determined */
    ENC_FW_RECORD_NONE = 0,     /* no attempt recorded for the current target */
    ENC_FW_RECORD_EXIST = 1,    /* an attempt for the same target is recorded */
    ENC_FW_RECORD_FAILED = 2,   /* the unit failed in this run */
};

typedef struct ENC_FW_UPDATE_INFO {
    int encID;          /* position in the chain, 0 at the head */
    char modelName[64]; /* enclosure model without vendor and "-" */
    uint64_t unique;    /* enclosure identifier */
    uint64_t fwTarVer;  /* sum of its expanders' target versions */
    int recordState;    /* ENC_FW_RECORD_* */
    struct ENC_FW_UPDATE_INFO *next;
} ENC_FW_UPDATE_INFO;

/* One section of the update record file. */
typedef struct ENC_FW_UPDATE_RECORD {
    int times;       /* attempts for `target` */
    int total;       /* all attempts */
    uint64_t target; /* fwTarVer of the last attempt */
} ENC_FW_UPDATE_RECORD;

/* Records and lists */
VLIBC_NODISCARD ENC_FW_UPDATE_INFO *EncFwInfoAlloc(void);
VLIBC_NODISCARD int EncFwInfoListAppend(ENC_FW_UPDATE_INFO **list, ENC_FW_UPDATE_INFO *info);
void EncFwInfoListFree(ENC_FW_UPDATE_INFO *list);
VLIBC_NODISCARD int EncFwInfoListReverse(ENC_FW_UPDATE_INFO **list);
VLIBC_NODISCARD int EncFwInfoListRemove(ENC_FW_UPDATE_INFO **list, ENC_FW_UPDATE_INFO *info);
VLIBC_NODISCARD SzHash *EncFwInfoToHash(const ENC_FW_UPDATE_INFO *info);
VLIBC_NODISCARD ENC_FW_UPDATE_INFO *EncFwInfoFromSection(const char *section, const char *path);

/* List files: 0 with *list (null when the file does not exist); -1 on failure. */
VLIBC_NODISCARD int TARQEnclosureFirmwareInfoListRead(ENC_FW_UPDATE_INFO **list, const char *path);
VLIBC_NODISCARD int TARQEnclosureFirmwareFailListGet(ENC_FW_UPDATE_INFO **list);
VLIBC_NODISCARD int TARQEnclosureFirmwareNeedUpdateListGet(ENC_FW_UPDATE_INFO **list);
VLIBC_NODISCARD int TARQEnclosureFirmwareFailedListGet(ENC_FW_UPDATE_INFO **list);
VLIBC_NODISCARD int TARQEnclosureFirmwareFailListExist(void);

/* Units that need an update: 0 with *list (possibly null); -1 on failure. */
VLIBC_NODISCARD int TARQEnclosureFirmwareNeedUpdateScan(ENC_FW_UPDATE_INFO **list);
/* Scan and replace "/run/tarqsas/encFWNeedUpdateList" by rename. 0 or -1. */
VLIBC_NODISCARD int TARQEnclosureFirmwareNeedUpdateListWrite(void);

/* Update record file */
/* 1 with *record; 0 when there is none ({0,0,0}) or it cannot be read. */
VLIBC_NODISCARD int TARQEnclosureFirmwareRecordGet(const char *section, ENC_FW_UPDATE_RECORD *record);
VLIBC_NODISCARD int TARQEnclosureFirmwareRecordStatusGet(ENC_FW_UPDATE_INFO *info);
VLIBC_NODISCARD int TARQEnclosureFirmwareRecordSet(const ENC_FW_UPDATE_INFO *info);

/* Automatic update */
VLIBC_NODISCARD int TARQEnclosureFirmwareAutoUpdateAll(const char *firmwareFolder);
VLIBC_NODISCARD int TARQEnclosureFirmwareUnitUpdate(const TARQ_ENCLOSURE_INFO *enc, const char *firmwareFolder);

/* Image personalisation (first 1024 bytes of the file). 0 or -1. */
VLIBC_NODISCARD int TARQFirmwareFileLsiSasAddrModify(uint64_t oldAddr, uint64_t newAddr, const char *path);
VLIBC_NODISCARD int TARQFirmwareFileLsiSnModify(const char *oldSn, const char *newSn, const char *path);

#ifdef __cplusplus
}
#endif

#endif
