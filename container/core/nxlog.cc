// Logging of the container library: "%s:%u: " then the message, both to standard error.
#include "container/core/nxlog.h"

#include <stdarg.h>
#include <stdio.h>

namespace {

thread_local int t_quiet = 0;

int nxlog_v(const char* func, uint32_t line, const char* fmt, va_list ap) {
  fprintf(stderr, "%s:%u: ", func ? func : "", line);
  return vfprintf(stderr, fmt, ap);
}

}  // namespace

#define NXLOG_LEVEL(name, quietable)                                           \
  extern "C" int name(const char* func, uint32_t line, const char* fmt, ...) { \
    if ((quietable) && t_quiet) return 0;                                      \
    va_list ap;                                                                \
    va_start(ap, fmt);                                                         \
    int r = nxlog_v(func, line, fmt, ap);                                      \
    va_end(ap);                                                                \
    return r;                                                                  \
  }

NXLOG_LEVEL(nxlog_info, true)
NXLOG_LEVEL(nxlog_notice, true)
NXLOG_LEVEL(nxlog_warning, false)
NXLOG_LEVEL(nxlog_error, false)
NXLOG_LEVEL(nxlog_fault, false)

extern "C" int nxlog_set_thread_quiet(int quiet) {
  const int old = t_quiet;
  t_quiet = quiet ? 1 : 0;
  return old;
}
