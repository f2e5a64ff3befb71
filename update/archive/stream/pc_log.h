// Library log of the archive, stream, compression and patch code.
//
// pc_log_perror (function, line, text): "%s:%d: [%s] %s\n" on standard error, with the text
//   of the current error number in brackets; used after a failed system call, the text
//   being the call's name or the path concerned.
// pc_log_fail (function, line, format, ...): "Error:%s:%d: " then the message and a line feed.
// pc_log_info (format, ...): "[<ctime>] " (the 24-character local time) then the message,
//   without a line feed of its own.
// All three write unbuffered, in the order called. Reporting sites use PC_LOG_FAIL and
// PC_LOG_PERROR, which also write the failure at error level to the system log (the same
// message; "%s: %s" with the error text first for PC_LOG_PERROR) and pass the reporting
// function's name and line. errno is left as it was.
#pragma once

#include <errno.h>
#include <stdarg.h>

#include "platform/syslog/syslog.h"

#ifdef __cplusplus
extern "C" {
#endif

void pc_log_perror(const char* func, int line, const char* text);
void pc_log_fail(const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void pc_log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The system-log half of PC_LOG_PERROR.
void pc_syslog_perror(const char* text);

#ifdef __cplusplus
}
#endif

#define PC_LOG_SUBSYSTEM "archive"

#define PC_LOG_FAIL(...)                                    \
  do {                                                      \
    const int pc_saved_errno_ = errno;                      \
    orv_syslog(ORV_LOG_ERR, PC_LOG_SUBSYSTEM, __VA_ARGS__); \
    pc_log_fail(__func__, __LINE__, __VA_ARGS__);           \
    errno = pc_saved_errno_;                                \
  } while (0)

#define PC_LOG_PERROR(text)                      \
  do {                                           \
    const char* pc_text_ = (text);               \
    pc_syslog_perror(pc_text_);                  \
    pc_log_perror(__func__, __LINE__, pc_text_); \
  } while (0)
