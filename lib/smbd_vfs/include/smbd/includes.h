/*
 * Everything a VFS module uses from the server, in one include.
 */
#ifndef SMBD_INCLUDES_H
#define SMBD_INCLUDES_H

#include <errno.h>
#include <fcntl.h>
#include <stdbool.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <talloc.h>
#include <unistd.h>

#include "smbd/charset.h"
#include "smbd/debug.h"
#include "smbd/md5.h"
#include "smbd/ntstatus.h"
#include "smbd/param.h"
#include "smbd/security.h"
#include "smbd/talloc_stack.h"
#include "smbd/util.h"
#include "smbd/vfs.h"

#endif
