#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/plist/yk_exception.h"

extern "C" {

// Exported (default visibility, kept even when unused) so that the crash reporter finds it
// by name in the image's symbols.
__attribute__((visibility("default"),
               used)) char __last_exception_backtrace__[kYkLastExceptionBacktraceSize];

void YkExceptionRaise(const char* name, const char* reason) {
  void* frames[kYkExceptionMaxFrames + 1];
  int n = backtrace(frames, kYkExceptionMaxFrames + 1);
  char* out = __last_exception_backtrace__;
  size_t cap = kYkLastExceptionBacktraceSize, len = 0;
  out[len++] = '(';
  // The stack starts at the return address into the caller; the entries before it belong to
  // this function and to the stack walker (one or two, depending on how the walker is built).
  void* caller = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < n; ++i)
    if (frames[i] == caller) {
      first = i;
      break;
    }
  // Each entry needs at most 20 bytes, and ")" and the terminator must still fit after it.
  for (int i = first; i < n; ++i) {
    char one[32];
    int w = snprintf(one, sizeof one, "0x%lx ", reinterpret_cast<unsigned long>(frames[i]));
    if (w <= 0 || len + static_cast<size_t>(w) + 2 > cap) break;
    memcpy(out + len, one, static_cast<size_t>(w));
    len += static_cast<size_t>(w);
  }
  out[len++] = ')';
  out[len] = 0;
  fprintf(stderr, "Uncaught exception %s: %s\n", name ? name : "(null)",
          reason ? reason : "(null)");
  fflush(stderr);
  abort();
}

}  // extern "C"
