/*
 * The server's debug log.
 *
 * Every message has a class and a level. It is written when the level is at
 * or below the level in force for its class: a level set for that class
 * (debuglevel_set_class), else the level of the active connection (the share
 * parameter debug_level, see smbd/conn.h), else the process-wide level
 * (debuglevel_set, default 0).
 *
 * Usage, with the format and arguments in their own parentheses:
 *     #undef DBGC_CLASS
 *     #define DBGC_CLASS DBGC_VFS
 *     DEBUG(3, ("stat warning %m\n"));
 *
 * Each message is one write(2) to the log (standard error unless
 * debug_set_logfile named a file), made of a header line
 *     "[YYYY/MM/DD HH:MM:SS.uuuuuu, <level>, <class>, pid=<pid>] <file>:<line>(<function>)"
 * followed by "  " and the message text. errno is preserved across the call,
 * so "%m" in the text names the caller's errno.
 */
#ifndef SMBD_DEBUG_H
#define SMBD_DEBUG_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Debug classes. */
enum {
    DBGC_ALL = 0,   /* everything without a class of its own */
    DBGC_SMBD = 12, /* server core: assertions, panics, privilege changes */
    DBGC_VFS = 24,  /* VFS modules and module loading */
    DBGC_MAX = 32   /* number of classes */
};

#ifndef DBGC_CLASS
#define DBGC_CLASS DBGC_ALL
#endif

/* Process-wide level (classes without a level of their own). */
void debuglevel_set(int level);
int debuglevel_get(void);
/* Level for one class; -1 removes it. Out-of-range classes are ignored. */
void debuglevel_set_class(int cls, int level);
/* The level in force for a class now (see above). */
int debuglevel_get_class(int cls);

/* Log to this file (appended, created 0644). false with errno on failure,
 * the previous target staying in place. */
bool debug_set_logfile(const char *path);
/* Log to standard error (the default). */
void debug_set_stderr(void);

/* Used by the macros below; not for direct calls. dbghdrclass records the
 * header of the next message and returns true; dbgtext formats the text and
 * writes header and text at once. */
bool dbghdrclass(int level, int cls, const char *file, int line, const char *func);
bool dbgtext(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define DEBUGLVLC(cls, level) (debuglevel_get_class(cls) >= (level))
#define DEBUGLVL(level)       DEBUGLVLC(DBGC_CLASS, level)

#define DEBUGC(cls, level, body)                                                                    \
    do {                                                                                            \
        if (DEBUGLVLC((cls), (level)) && dbghdrclass((level), (cls), __FILE__, __LINE__, __func__)) \
            (void)dbgtext body;                                                                     \
    } while (0)

#define DEBUG(level, body) DEBUGC(DBGC_CLASS, level, body)
#define DBG_ERR(...)       DEBUG(0, (__VA_ARGS__))
#define DBG_WARNING(...)   DEBUG(1, (__VA_ARGS__))
#define DBG_NOTICE(...)    DEBUG(3, (__VA_ARGS__))
#define DBG_INFO(...)      DEBUG(5, (__VA_ARGS__))
#define DBG_DEBUG(...)     DEBUG(10, (__VA_ARGS__))

#ifdef __cplusplus
}
#endif

#endif
