/*
 * Case-insensitive comparison, search and upper-casing of UTF-8 text.
 *
 * Case is ignored the way an SMB file server compares names: each code point
 * is mapped to its simple (one code point) upper-case form (Unicode data
 * through ICU, no locale rules), and the mapped code points are compared in
 * order. So "ı" (dotless i), "i" and "I" compare equal, "σ", "ς" and "Σ"
 * compare equal, and "ß" does not equal "SS" (it has no one-code-point
 * upper case). Upper-casing uses the same mapping, so two names that compare
 * equal upper-case to the same bytes.
 *
 * Invalid UTF-8: every byte that does not belong to a well-formed sequence
 * (stray continuation bytes, truncated or overlong sequences, encoded
 * surrogates, values above U+10FFFF) is one "character" of its own: it is
 * never case-mapped, it is copied unchanged by upper-casing, and it orders
 * after every valid code point, by byte value. Nothing reads past the
 * terminating zero byte.
 */
#ifndef SMBD_CHARSET_H
#define SMBD_CHARSET_H

#include <stddef.h>
#include <talloc.h>

#ifdef __cplusplus
extern "C" {
#endif

/* <0, 0, >0 like strcmp, ignoring case. NULL sorts before any text and
 * equals NULL. */
int strcasecmp_m(const char *s1, const char *s2);
/* As strcasecmp_m over at most n characters (code points; an invalid byte
 * counts as one character) of each text. */
int strncasecmp_m(const char *s1, const char *s2, size_t n);
/* First occurrence of c, or NULL. c below 0x80 is an ASCII character (its
 * byte never occurs inside a multibyte sequence); c of 0x80 or above matches
 * only a stray byte of that value, never a byte inside a valid character.
 * c == 0 gives the terminator, as strchr does. */
char *strchr_m(const char *s, char c);
/* Upper-cased copy allocated under ctx; NULL when out of memory or s is
 * NULL. The result may be shorter or longer in bytes than s. */
char *strupper_talloc(TALLOC_CTX *ctx, const char *s);
char *talloc_strdup_upper(TALLOC_CTX *ctx, const char *s);

#ifdef __cplusplus
}
#endif

#endif
