/*
 * The per-request talloc stack.
 *
 * The server opens a frame at the start of every request with
 * talloc_stackframe() and frees it (TALLOC_FREE(frame)) when the request is
 * done. talloc_tos() is the innermost open frame of the calling thread:
 * memory for the duration of the request is allocated there and goes with
 * the frame. Freeing a frame also frees every frame opened after it.
 *
 * talloc_tos() without an open frame logs "no talloc stackframe at <where>,
 * leaking memory" at level 0 and opens a frame that lives until it is freed
 * explicitly; code that does this is a bug but must not crash the server.
 */
#ifndef SMBD_TALLOC_STACK_H
#define SMBD_TALLOC_STACK_H

#include <stdbool.h>
#include <stddef.h>
#include <talloc.h>

#ifdef __cplusplus
extern "C" {
#endif

TALLOC_CTX *_talloc_stackframe(const char *location);
TALLOC_CTX *_talloc_stackframe_pool(const char *location, size_t poolsize);
TALLOC_CTX *_talloc_tos(const char *location);
/* True when the calling thread has an open frame. */
bool talloc_stackframe_exists(void);

#define talloc_stackframe()        _talloc_stackframe(__location__)
#define talloc_stackframe_pool(sz) _talloc_stackframe_pool(__location__, (sz))
#define talloc_tos()               _talloc_tos(__location__)

#ifdef __cplusplus
}
#endif

#endif
