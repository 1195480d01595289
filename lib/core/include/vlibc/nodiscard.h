/*
 * VLIBC_NODISCARD marks a C function whose result must be checked: a mount,
 * a rewrite, the close of a container. C++ callers that drop such a result
 * get a warning (an error with -Werror); a result ignored on purpose is
 * written `(void)f(...)` with a comment saying why. C callers see nothing.
 */
#ifndef VLIBC_NODISCARD_H
#define VLIBC_NODISCARD_H

#ifdef __cplusplus
#define VLIBC_NODISCARD [[nodiscard]]
#else
#define VLIBC_NODISCARD
#endif

#endif
