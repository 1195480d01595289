/*
 * High-availability client: the questions the update program asks about a
 * high-availability pair (network cluster) or a dual-controller enclosure,
 * and the notifications around a BIOS flash on dual-controller models.
 *
 * Files this module relies on (besides the product's tarqinfo.conf/VERSION):
 *   /tmp/.ha.running, /tmp/.ha.not.running   cached HAIsRunning answer
 *   /tmp/ha_role_active                      present on the active node
 *   /var/run/corosync.pid, /var/run/pacemaker.pid   cluster daemons ("%u\n")
 *   /tmp/ha/ha_node_status                   "<host>:<state words>" per node
 *   /usr/tarq/etc/packages/HighAvailability/ha.conf
 *       key/value file; `node_a_hostname` and `node_b_hostname` name the nodes
 *   /tmp/aha/aha_status                      controller manager status store:
 *       key/value file, `local_role` "1" means this controller is active
 *   /tmp/aha/bios_upgrade, /tmp/aha/.aha.lock.upgrade.bios, /dual_glibc
 */
#ifndef TARQ_HA_H
#define TARQ_HA_H

#include <stdio.h>
#include "vlibc/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lock context kept by the caller between the BIOS start and end calls.
 * Zero it before the start call. */
typedef struct TARQAHABiosLockCtx {
    FILE *lockFile; /* open, locked BIOS lock file, or NULL */
} TARQAHABiosLockCtx;

/* 1 when the high-availability service runs on this machine, else 0 (the
 * answer is cached across processes by the marker files above). */
VLIBC_NODISCARD int HAIsRunning(void);
/* 1 when the service runs and this node is the active one, else 0. */
VLIBC_NODISCARD int HAIsActiveNode(void);
/* 1 the cluster has a passive server; 0 it runs with one node and no second
 * node configured; -1 otherwise (not running, failed, unknown). */
VLIBC_NODISCARD int HAHasPassiveServer(void);
/* 1 when the model has two controllers in one enclosure (cached per process
 * and across processes by /tmp/.dualhead and /tmp/.not.dualhead). */
VLIBC_NODISCARD int support_dual_head(void);

/* Tells the controller manager a BIOS flash starts (taking the BIOS lock
 * into ctx where the system release uses it). 0, or -1 (logged): the flash
 * must not start. */
VLIBC_NODISCARD int TARQAHABiosUpgradeStart(TARQAHABiosLockCtx *ctx);
/* Tells the controller manager the flash is over and releases what the
 * start call took. 0, or -1 (logged). */
VLIBC_NODISCARD int TARQAHABiosUpgradeEnd(TARQAHABiosLockCtx *ctx);

#ifdef __cplusplus
}
#endif

#endif
