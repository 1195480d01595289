/*
 * SAS enclosures (expansion units) and their expanders.
 *
 * The enumeration reads sysfs (layout in docs/design-notes.md, "Enclosures
 * and expanders in sysfs"): one enclosure per "/sys/class/enclosure/<name>",
 * its expanders from "/sys/class/sas_expander/<name>" matched by enclosure
 * identifier. The chain order follows the cabling: the head is the first
 * enclosure with a port cabled to the host, each next one is cabled to an
 * expander of the one before it.
 *
 * Calling sequence: TARQEnclosureListEnum fills a list that the caller frees
 * with TARQEnclosureListFree on every path; nodes and records returned by the
 * walk and by TARQEnclosureGet point into that list.
 *
 * Firmware transfer: TARQSESFirmwareUpdate sends one whole image (below
 * 8 MiB) with one SCSI WRITE BUFFER (mode 0x0E, buffer ID = kind, offset 0).
 */
#ifndef TARQ_STORAGE_ENCLOSURE_H
#define TARQ_STORAGE_ENCLOSURE_H

#include <stdint.h>
#include "vlibc/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARQ_ENCLOSURE_RUN_FOLDER "/run/tarqsas/"
#define TARQ_ENCLOSURE_VPD_TOOL   "/usr/tarq/sbin/sg_vpd"
#define TARQ_SYSFS_SAS_EXPANDER   "/sys/class/sas_expander/"
#define TARQ_SYSFS_ENCLOSURE      "/sys/class/enclosure/"
#define TARQ_ENCLOSURE_MAX_KEY    "sas_enclosure_max"

/* Largest image TARQSESFirmwareUpdate sends is one byte less than this. */
#define TARQ_SES_BUFFER_SIZE 0x800000

/* Highest expander type code of the model table. */
#define TARQ_EXPANDER_TYPE_MAX 23

/* Kinds of image (the WRITE BUFFER buffer ID). */
enum {
    TARQ_SES_FW_KIND_FIRMWARE = 0,
    TARQ_SES_FW_KIND_CONFIG = 1,
};

typedef struct TARQ_EXPANDER_INFO {
    uint64_t sasAddr;      /* the expander's SAS address */
    char devName[32];      /* SCSI generic device under "/dev" ("sg3") */
    char sysfsName[64];    /* name under "/sys/class/sas_expander/" */
    char modelName[64];    /* "<vendor_id>-<product_id>" */
    int type;              /* model table type code, 0 when not in the table */
    uint64_t upstreamAddr; /* address cabled to the input port, 0 when none */
    struct TARQ_EXPANDER_INFO *next;
} TARQ_EXPANDER_INFO;

typedef struct TARQ_ENCLOSURE_INFO {
    uint64_t unique;                      /* enclosure identifier (SAS address), nonzero */
    char modelName[64];                   /* vendor (8 characters), "-", product */
    char sysfsName[64];                   /* name under "/sys/class/enclosure/" */
    TARQ_EXPANDER_INFO *expanderInfoList; /* in enumeration order; may be empty */
    int noExpander;                       /* 1 when no expander was found for it */
} TARQ_ENCLOSURE_INFO;

typedef struct TARQ_ENCLOSURE_LIST {
    TARQ_ENCLOSURE_INFO enc;
    struct TARQ_ENCLOSURE_LIST *next;
} TARQ_ENCLOSURE_LIST;

/* One entry of the expander model table. */
typedef struct TARQ_EXPANDER_SPEC {
    int type;          /* 1 .. TARQ_EXPANDER_TYPE_MAX */
    const char *model; /* "<vendor_id>-<product_id>" as sysfs shows it */
    int diskSlots;     /* drive bays served by this expander */
    int slotBase;      /* first bay number of the expander in its unit */
    uint64_t fwTarVer; /* firmware revision the type must run; 0: never updated */
} TARQ_EXPANDER_SPEC;

/* `sas_enclosure_max` of "/etc.defaults/tarqinfo.conf" (decimal); 0 when missing or empty. */
VLIBC_NODISCARD int TARQEnclosureMaxGet(void);

/* 0 with *list (null when there is no enclosure); -1 on failure (nothing allocated). */
VLIBC_NODISCARD int TARQEnclosureListEnum(TARQ_ENCLOSURE_LIST **list);
void TARQEnclosureListFree(TARQ_ENCLOSURE_LIST *list);

/* Number of the enclosure's expanders cabled to the host; 0 or -1 (unreadable sysfs). */
VLIBC_NODISCARD int TARQEnclosurePortCountGet(const TARQ_ENCLOSURE_LIST *list, const TARQ_ENCLOSURE_INFO *enc,
                                              int *count);

/* The chain's head (`reserved` must be 0), or null. */
TARQ_ENCLOSURE_LIST *TARQEnclosureListHeadGet(TARQ_ENCLOSURE_LIST *list, int reserved);
/* The enclosure cabled behind `current`, or null at the end of the chain. */
TARQ_ENCLOSURE_LIST *TARQEnclosureListNextGet(TARQ_ENCLOSURE_LIST *list, TARQ_ENCLOSURE_LIST *current,
                                              TARQ_ENCLOSURE_LIST *head);

/* 0 with *enc (null when no identifier matches); -1 (0x0D00) for a missing list, output or 0. */
VLIBC_NODISCARD int TARQEnclosureGet(TARQ_ENCLOSURE_LIST *list, TARQ_ENCLOSURE_INFO **enc, uint64_t unique);

/* 0 with *upToDate 1 or 0; -1 on failure. */
VLIBC_NODISCARD int TARQEnclosureFirmwareIsUpToDate(const TARQ_ENCLOSURE_INFO *enc, int *upToDate);

/* Type code for a model name, 0 when the table does not know it. */
VLIBC_NODISCARD int TARQEnclosureExpanderTypeGet(const char *modelName);
/* 0 with *spec; -1 for an unknown type code (0x0D00 for a missing output). */
VLIBC_NODISCARD int TARQEnclosureExpanderSpecGet(int type, TARQ_EXPANDER_SPEC *spec);
/* First eight bytes of "<sysfs>/<name>/product_rev" read as hexadecimal. 0 or -1. */
VLIBC_NODISCARD int TARQEnclosureExpanderFirmwareVersionGet(const char *sysfsName, uint64_t *revision);

/* Unit serial number through "/usr/tarq/sbin/sg_vpd --page sn /dev/<devName>".
 * size must be at least 33. 0 or -1. */
VLIBC_NODISCARD int TARQEnclosureModuleSNGet(const char *devName, char *buffer, int size);

/* "/run/tarqsas/" exists as a directory or was made (0755). 0 or -1. */
VLIBC_NODISCARD int TARQEnclosureRunFolderCreate(void);

/* Send a firmware (kind 0) or configuration (kind 1) image to "/dev/<devName>". 0 or -1. */
VLIBC_NODISCARD int TARQEnclosureFirmwareUpdate(const TARQ_EXPANDER_INFO *expander, const char *imagePath);
VLIBC_NODISCARD int TARQEnclosureConfigUpdate(const TARQ_EXPANDER_INFO *expander, const char *imagePath);
VLIBC_NODISCARD int TARQSESFirmwareUpdate(const char *devicePath, const char *imagePath, int kind);

#ifdef __cplusplus
}
#endif

#endif
