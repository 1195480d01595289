// Internal seams between the server's source units.
#pragma once

#include <cstdint>

#include "smbd/vfs.h"

namespace smbd {

// Level of the active connection for the debug log (-1: none).
void debug_set_conn_level(int level);

// Share table (conn.cpp).
uint64_t share_roundup(int snum);

// Module registry (vfs.cpp).
const vfs_fn_pointers *find_module(const char *name);
void register_bottom_module();

extern const vfs_fn_pointers posix_fns;

} // namespace smbd
