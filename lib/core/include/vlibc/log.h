/*
 * System-log convention: every diagnostic is one syslog message whose text
 * starts with "<source base name>:<line> ". Priority LOG_ERR unless the
 * message says otherwise (retry notices use LOG_INFO).
 */
#ifndef VLIBC_LOG_H
#define VLIBC_LOG_H

#include <syslog.h>

#define VLIBC_LOG(prio, fmt, ...) syslog((prio), "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define VLIBC_LOG_ERR(fmt, ...)   VLIBC_LOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define VLIBC_LOG_INFO(fmt, ...)  VLIBC_LOG(LOG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)

#endif
