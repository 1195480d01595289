// Internal seams between the server's source units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "smbd/vfs.h"

namespace smbd {

// Level of the active connection for the debug log (-1: none).
void debug_set_conn_level(int level);

// Share table (conn.cpp).
uint64_t share_roundup(int snum);

// Characters of the first n bytes of s, each upper-cased as strcasecmp_m
// compares them (charset.cpp).
std::vector<int32_t> upper_chars(const char *s, size_t n);

// `veto files` patterns (veto.cpp): a list like "/@eaDir/*.tmp/" split at
// '/', each pattern upper-cased; "*" matches any run of characters, "?" one.
using VetoList = std::vector<std::vector<int32_t>>;
VetoList parse_veto_list(const char *list);
bool veto_matches(const VetoList &veto, const char *name, size_t n);

// Module registry (vfs.cpp).
const vfs_fn_pointers *find_module(const char *name);
void register_bottom_module();

extern const vfs_fn_pointers posix_fns;

} // namespace smbd
