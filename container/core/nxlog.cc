// Logging of the container library: "%s:%u: " then the message, both to standard error, or
// to a program's log file with the newest messages held for a failure.
#include "container/core/nxlog.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <string>

namespace {

// Each thread has its own flag, so quieting one leaves the others' messages alone.
thread_local int t_quiet = 0;

constexpr size_t kNxlogHeldBytes = 64 * 1024;

// The program-log mode (see nxlog.h). Off: everything goes to standard error.
struct ProgramLog {
  // Guards the other members. Writes to standard error in the normal mode happen after it is
  // released.
  std::mutex mu;
  bool on = false;
  FILE* file = nullptr;
  std::string held;
};

ProgramLog& program_log() {
  static ProgramLog* log = new ProgramLog;  // outlives exit handlers that still log
  return *log;
}

// The result is the length of the message without its prefix, or negative if formatting failed, in
// both modes.
int nxlog_v(const char* func, uint32_t line, const char* fmt, va_list ap) {
  ProgramLog& pl = program_log();
  {
    std::lock_guard<std::mutex> lock(pl.mu);
    if (pl.on) {
      char stack[1024];
      va_list copy;
      // Formatting uses up a va_list, and a long message is formatted twice, so each pass works on
      // its own copy.
      va_copy(copy, ap);
      const int n = vsnprintf(stack, sizeof stack, fmt, copy);
      va_end(copy);
      std::string text;
      // `n` is the full length without the terminator, so 1024 is already cut short in a buffer of
      // 1024 bytes.
      if (n >= 0 && static_cast<size_t>(n) >= sizeof stack) {
        // The extra byte is for the terminator and is dropped again below.
        text.resize(static_cast<size_t>(n) + 1);
        va_copy(copy, ap);
        vsnprintf(text.data(), text.size(), fmt, copy);
        va_end(copy);
        text.resize(static_cast<size_t>(n));
      } else if (n > 0) {
        text.assign(stack, static_cast<size_t>(n));
      }
      char prefix[160];
      snprintf(prefix, sizeof prefix, "%s:%u: ", func ? func : "", line);
      if (pl.file != nullptr) {
        fputs(prefix, pl.file);
        fputs(text.c_str(), pl.file);
        // Flushed per message, so the file is current even if the program dies without closing it.
        fflush(pl.file);
      }
      pl.held += prefix;
      pl.held += text;
      // Drops the oldest bytes, not whole messages, so the held text may begin in the middle of a
      // line.
      if (pl.held.size() > kNxlogHeldBytes) pl.held.erase(0, pl.held.size() - kNxlogHeldBytes);
      return n;
    }
  }
  fprintf(stderr, "%s:%u: ", func ? func : "", line);
  return vfprintf(stderr, fmt, ap);
}

}  // namespace

// The quiet test comes before any formatting, and a dropped message returns 0.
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

extern "C" void nxlog_to_program_log(const char* path) {
  ProgramLog& pl = program_log();
  std::lock_guard<std::mutex> lock(pl.mu);
  if (pl.file != nullptr) fclose(pl.file);
  // Mode "a" keeps earlier content. With no path or a failed open `file` is null, and messages are
  // only held in memory.
  pl.file = path != nullptr ? fopen(path, "ae") : nullptr;
  pl.on = true;
}

extern "C" void nxlog_release_held(void) {
  ProgramLog& pl = program_log();
  std::lock_guard<std::mutex> lock(pl.mu);
  // A second release prints nothing.
  if (!pl.on) return;
  fputs(pl.held.c_str(), stderr);
  fflush(stderr);
  pl.held.clear();
  pl.on = false;
  if (pl.file != nullptr) fclose(pl.file);
  pl.file = nullptr;
}

namespace {

// on_exit passes the exit status, which a plain atexit handler would not receive.
void release_on_failure(int status, void*) {
  if (status != 0) nxlog_release_held();
}

}  // namespace

extern "C" void nxlog_quiet_unless_failed(const char* path) {
  static bool registered = false;
  nxlog_to_program_log(path);
  // Repeated calls install the handler once; a failed registration is tried again on the next
  // call.
  if (!registered) registered = on_exit(release_on_failure, nullptr) == 0;
}
