// Logging of the container library: "%s:%u: " then the message, both to standard error.
#include "container/core/nxlog.h"

#include <stdarg.h>
#include <stdio.h>

namespace {

int nxlog_v(const char* func, uint32_t line, const char* fmt, va_list ap) {
  fprintf(stderr, "%s:%u: ", func ? func : "", line);
  return vfprintf(stderr, fmt, ap);
}

}  // namespace

#define NXLOG_LEVEL(name)                                                      \
  extern "C" int name(const char* func, uint32_t line, const char* fmt, ...) { \
    va_list ap;                                                                \
    va_start(ap, fmt);                                                         \
    int r = nxlog_v(func, line, fmt, ap);                                      \
    va_end(ap);                                                                \
    return r;                                                                  \
  }

NXLOG_LEVEL(nxlog_info)
NXLOG_LEVEL(nxlog_notice)
NXLOG_LEVEL(nxlog_warning)
NXLOG_LEVEL(nxlog_error)
NXLOG_LEVEL(nxlog_fault)
