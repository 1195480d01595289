/*
 * MD5 for modules: MD5Init, MD5Update and MD5Final of libmd (MD5_CTX,
 * MD5_DIGEST_LENGTH). Link libmd (the tarq_smbd target does).
 */
#ifndef SMBD_MD5_H
#define SMBD_MD5_H

#include <sys/types.h>
#include <md5.h>

#endif
