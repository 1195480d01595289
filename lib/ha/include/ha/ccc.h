/*
 * Virtualization cluster operations: what the update program asks the
 * virtualization package before an update (is the new release compatible
 * with the cluster, may the update go on) and the preparation it runs when
 * the release is incompatible, with the rollback of that preparation.
 *
 * Files and programs (fixed paths):
 *   /usr/tarq/etc/ccc/cccinfo.conf            key `runccc` ("yes": service runs)
 *   /usr/tarq/etc/ccc/incompatible.upgrading  regular file while an incompatible
 *                                             update is in progress
 *   /tmp/ccc.compatibility.record.overwrite.qc  keys `vernum_compatible` and
 *                                             `critnum_compatible` replace the
 *                                             built-in baseline 23527/0
 *   /tmp/.ccc.force.incompatible.upgrade      forces the incompatible path
 *   /var/packages/Virtualization/target/bin/tarqccctool   cluster tool
 *   /var/packages/Virtualization/target/bin/tarqcccguest  guest tool
 *   preparation programs, first regular file wins:
 *     /usr/tarq/bin/tarqcccupgradeprepare,
 *     /var/packages/Virtualization/target/bin/tarqcccupgradeprepare,
 *     the cluster tool with "--nvx-upgrade-prepare".
 */
#ifndef TARQ_HA_CCC_H
#define TARQ_HA_CCC_H
#include "vlibc/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CCC_INFO_CONF                 "/usr/tarq/etc/ccc/cccinfo.conf"
#define CCC_INCOMPATIBLE_MARKER       "/usr/tarq/etc/ccc/incompatible.upgrading"
#define CCC_COMPAT_OVERRIDE           "/tmp/ccc.compatibility.record.overwrite.qc"
#define CCC_FORCE_INCOMPATIBLE_MARKER "/tmp/.ccc.force.incompatible.upgrade"
#define CCC_TOOL                      "/var/packages/Virtualization/target/bin/tarqccctool"
#define CCC_GUEST_TOOL                "/var/packages/Virtualization/target/bin/tarqcccguest"

/* 1 when `runccc` is "yes" in the cluster configuration, else 0. The read is
 * made with root identity (effective ids switched and restored around it). */
VLIBC_NODISCARD int CCCIsRunning(void);
/* 1 when the incompatible-upgrade marker is a regular file, else 0 (read with
 * root identity like CCCIsRunning). */
VLIBC_NODISCARD int CCCIsIncompatibleUpgrading(void);
/* 0 the running system is at or above the baseline, 2 below it, 1 its build
 * number cannot be read. */
VLIBC_NODISCARD int CCCCheckCompatibleVersion(void);
/* 0 pass, 1 cluster not healthy, 2 virtual machines still running, -1 error. */
VLIBC_NODISCARD int CCCPreHardCheck(void);
/* 0 nothing to report, 1 the cluster becomes incompatible after the update,
 * -1 error or not determinable. */
VLIBC_NODISCARD int CCCPreSoftCheck(void);
/* 0 done (nothing needed, or single host), 1 an incompatible update is
 * already in progress, 4 no preparation program found or it could not start,
 * -1 error, otherwise the preparation program's non-zero exit code. */
VLIBC_NODISCARD int CCCUpgradePrepare(void);
/* Update result code for a CCCUpgradePrepare result:
 * 0 and 1 -> 0, 2 -> 56, 3 -> 58, anything else (negative too) -> 57. */
VLIBC_NODISCARD int CCCUpgradePrepareResultCode(int prepareResult);
/* Shuts the virtual machine guests down with the guest tool ("-S"). The
 * outcome is only logged. */
void CCCShutdownGuests(void);
/* Runs the cluster tool with "--nvx-upgrade-prepare-rollback". -1 when the
 * tool is missing or cannot run; 0 otherwise, whatever its exit code. */
VLIBC_NODISCARD int CCCPrepareRollback(void);

#ifdef __cplusplus
}
#endif

#endif
