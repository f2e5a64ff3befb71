/*
 * Formats failures and progress messages for standard error and the system log. PC_LOG_PERROR runs
 * both perror functions in turn on the same errno, so each saves it on entry and puts it back
 * before returning; otherwise the second could report a number the first had changed.
 */
#include "update/archive/stream/pc_log.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "platform/base/errors.h"

extern "C" {

void pc_syslog_perror(const char* text) {
  const int e = errno;
  orv_syslog(ORV_LOG_ERR, PC_LOG_SUBSYSTEM, "%s: %s", orv_strerror(orv_from_errno(e)),
             text ? text : "");
  errno = e;
}

void pc_log_perror(const char* func, int line, const char* text) {
  const int e = errno;
  const char* etext = orv_strerror(orv_from_errno(e));
  fprintf(stderr, "%s:%d: [%s] ", func, line, etext);
  fprintf(stderr, "%s\n", text ? text : "");
  errno = e;
}

void pc_log_fail(const char* func, int line, const char* fmt, ...) {
  const int e = errno;
  fprintf(stderr, "Error:%s:%d: ", func, line);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  errno = e;
}

void pc_log_info(const char* fmt, ...) {
  const int e = errno;
  char when[32];
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  if (!asctime_r(&tmv, when)) when[0] = 0;
  // asctime_r ends its text with a line feed, which would split the bracketed time from the
  // message.
  size_t n = strlen(when);
  if (n && when[n - 1] == '\n') when[n - 1] = 0;
  fprintf(stderr, "[%s] ", when);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  errno = e;
}

}  // extern "C"
