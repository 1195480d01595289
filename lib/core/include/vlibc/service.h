/*
 * Service configuration store.
 *
 * Every system service is described by up to three JSON files, each holding
 * one object (the service name is the file name without ".cfg"):
 *   type 0  "/usr/tarq/etc/tarqservice.d/<name>.cfg"        definition (required, validated)
 *   type 1  "/usr/tarq/etc/tarqservice.override/<name>.cfg" administrator override
 *   type 2  "/run/tarqservice/service/<name>.cfg"           runtime state
 * The combined configuration is the definition with every top-level key of
 * the override, then of the runtime file, replacing the key of that name.
 *
 * Invalid definitions are moved to "/usr/tarq/etc/tarqservice.d/error" by
 * the enumeration; override and runtime files that parse but are not objects
 * are deleted when read. Writes go through a temporary file and a rename.
 *
 * Service names are file base names: a name that is empty, ".", ".." or
 * holds a '/' is refused (0x0D00) before any path is built from it.
 */
#ifndef VLIBC_SERVICE_H
#define VLIBC_SERVICE_H

#include "vlibc/szlist.h"
#include "vlibc/nodiscard.h"

struct json_object;

#ifdef __cplusplus
extern "C" {
#endif

/* List items: each selects a JSON array of strings (bit mask). */
enum {
    VLIBC_SVC_ITEM_VOLUME = 0x001,           /* required_resource.volume, written to the override */
    VLIBC_SVC_ITEM_SHARE = 0x002,            /* required_resource.share, override */
    VLIBC_SVC_ITEM_UPSTART = 0x004,          /* init_job_map.upstart, override */
    VLIBC_SVC_ITEM_SYSV = 0x008,             /* init_job_map.sysv, override */
    VLIBC_SVC_ITEM_REQUIRED_SERVICE = 0x010, /* required_tarqservice, override */
    VLIBC_SVC_ITEM_CONFLICT_SERVICE = 0x020, /* conflict_tarqservice, override */
    VLIBC_SVC_ITEM_FIREWALL = 0x040,         /* firewall_section_map, override */
    VLIBC_SVC_ITEM_CUSTOM = 0x080,           /* custom (root), runtime file */
    VLIBC_SVC_ITEM_REQUEST_SERVICE = 0x100,  /* request_service, override */
};

/* Appends the names of all services with a valid definition to *list.
 * Returns 0, or -1. */
VLIBC_NODISCARD int VLIBCServiceEnum(SzList **list);
/* 1 when the service's string `is_package` is exactly "yes", else 0. */
VLIBC_NODISCARD int VLIBCServiceIsPackage(const char *service);
/* Copies the top-level string `key` of the combined configuration into
 * buffer (cut to size). Returns 1 copied; 0 the key is absent; -1 on failure
 * (0x4000: the value is not a string). */
VLIBC_NODISCARD int VLIBCServiceCfgStringValueGet(const char *service, const char *key, char *buffer, int size);
/* Appends the strings of the item `flag` (one VLIBC_SVC_ITEM_*) to *list,
 * skipping those already in it. Returns 0, or -1. */
VLIBC_NODISCARD int VLIBCServiceCfgConfigInfoGet(const char *service, int flag, SzList **list);
/* Writes the item `flag` as the strings of list to the file the item
 * belongs to (override or runtime). Returns 0, or -1. */
VLIBC_NODISCARD int VLIBCServiceCfgConfigInfoSet(const char *service, int flag, const SzList *list);
/* The combined configuration; the caller releases it with json_object_put. */
struct json_object *VLIBCServiceCfgRootObjectGet(const char *service);

#ifdef __cplusplus
}
#endif

#endif
