/*
 * Share and server parameters as modules read them.
 */
#ifndef SMBD_PARAM_H
#define SMBD_PARAM_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* File-system type code of the share with this number (SNUM(conn)); -1 for
 * a number that names no open share, -1 included. The codes are the
 * platform's: 0 FAT, 18 exFAT, others as configured. */
int lp_tarq_fstype(int snum);

/* True while the server uses POSIX path names: names are then plain file
 * names, ':' included, and nothing is a stream. Set from the share's
 * configuration when its connection becomes active (smbd/conn.h). */
bool lp_posix_pathnames(void);
void lp_set_posix_pathnames(bool on);

#ifdef __cplusplus
}
#endif

#endif
