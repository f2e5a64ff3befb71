// The system log of the simulated device.
//
// Programs of the system write their structured and system-log lines through this module.
// Inside a device directory (ORVANE_ROOT set) every line is appended to the file
// "/var/log/system.log" of that directory, so that tests and the demo can read what a
// program logged; the directory is created when missing. Outside a device directory the
// line goes to the host's syslog(3) under the program's name.
//
// A line in the file reads
//   "<seconds>.<micros> <program>[<pid>] <level>: <subsystem>: <text>\n"
// (the subsystem part is left out when it is empty). Levels are the usual ones, from
// ORV_LOG_EMERG (0) to ORV_LOG_DEBUG (7); a text longer than ORV_SYSLOG_MAX_LINE bytes is
// cut there, and control characters other than tab become '?', so one call is always one
// line. Each line is written with a single append, so lines of concurrent writers never
// interleave. Thread-safe; no call fails visibly (a line that cannot be written is lost).
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ORV_LOG_EMERG = 0,
  ORV_LOG_ALERT = 1,
  ORV_LOG_CRIT = 2,
  ORV_LOG_ERR = 3,
  ORV_LOG_WARNING = 4,
  ORV_LOG_NOTICE = 5,
  ORV_LOG_INFO = 6,
  ORV_LOG_DEBUG = 7,
};

#define ORV_SYSLOG_MAX_LINE 4096

// The device path of the log file inside a device directory.
#define ORV_SYSLOG_PATH "/var/log/system.log"

void orv_syslog(int level, const char* subsystem, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void orv_vsyslog(int level, const char* subsystem, const char* fmt, va_list ap);

// The level's name as written in the file ("error", "info", ...).
const char* orv_syslog_level_name(int level);

#ifdef __cplusplus
}
#endif
