/*
 * Formats the plug-in's messages, prefixes them with "suvel: " and passes them to the tolvar log,
 * which can also be given a live file. The log entry points lead to suvel_log_msgv; it first tries
 * the C library through LogPlain and falls back to a string object when that declines. The stream
 * functions share one path and one descriptor: the path is made once and kept, the descriptor is
 * set while a stream runs. wex_partition_execution_logger stands apart and writes straight to
 * stderr.
 */
#include "update/plugin/support/suvel_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/system.h"
#include "restore/plugin_host.h"

namespace {

// Includes the terminator, so LogPlain accepts messages of up to 1023 bytes.
constexpr size_t kLogBuffer = 1024;
constexpr const char kFallback[] = "suvel_log_msgv_yk: Failure to log\n";
constexpr const char kLiveLogDir[] = "/mnt2";

// Empty until the first start, then kept, so a later start opens the same file again.
char g_stream_path[1024] = "";
// -1 while no stream runs. There is room for one descriptor, so stop a stream before starting
// another.
int g_stream_fd = -1;

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF), as the object formatter's output always is.
bool IsUtf8(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The lead byte gives the length and the first bits; the loop below adds six bits per
    // following byte. E2 82 AC gives 2, then 130, then 8364, which is U+20AC.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off at the end, and keeps the loop below from reading past n.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; k++) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Each length has a smallest value it may encode: C0 80 decodes to 0, which fits in one byte,
    // so it is refused.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// A message without object directives that fits the buffer as valid UTF-8 formats the same
// with the C library, without making a string object.
// Only plain printf directives qualify: an object directive ("%@", "%-10@"), "%n" or a
// positional argument goes to the object formatter.
bool PlainDirectives(const char* f) {
  for (; *f != '\0'; f++) {
    if (*f != '%') continue;
    f++;
    while (*f != '\0' && strchr("-+ #0123456789.*hlLqjzt", *f) != nullptr) f++;
    // Here f stands on the conversion letter: '@' for "%-10@" and '$' for "%1$s", both refused.
    // The end of the string is tested first because strchr also finds the terminator and would
    // accept a lone "%".
    if (*f == '\0' || strchr("diouxXcsfFeEgGaAp%", *f) == nullptr) return false;
  }
  return true;
}

// Returns false without having logged anything, so the caller can format the same message another
// way.
bool LogPlain(const char* format, va_list args) {
  if (!PlainDirectives(format)) return false;
  // The prefix goes into the buffer with the message, so the daemon formats the line once.
  static constexpr char kPrefix[] = "suvel: ";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  char buffer[kPrefixLength + kLogBuffer];
  memcpy(buffer, kPrefix, kPrefixLength);
  char* message = buffer + kPrefixLength;
  // Formatting uses up a va_list; the copy leaves args intact for the object formatter when this
  // function declines.
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(message, kLogBuffer, format, copy);
  va_end(copy);
  // vsnprintf returns the full length even when it cuts the text, so 1024 or more means the
  // message did not fit.
  if (n < 0 || static_cast<size_t>(n) >= kLogBuffer) return false;
  // A "%s" argument can bring in bytes that are not UTF-8, even when the format itself is plain.
  if (!IsUtf8(reinterpret_cast<const unsigned char*>(message), static_cast<size_t>(n)))
    return false;
  // Passed as an argument, not as the format, so a percent sign in the finished message is not
  // read as a directive.
  tolvar_log_msg("%s", buffer);
  return true;
}

}  // namespace

// Does nothing for a null format. Otherwise one message is logged whatever happens, if need be the
// fallback text in place of the real one.
extern "C" void suvel_log_msgv(const char* format, va_list args) {
  if (format == nullptr) return;
  if (LogPlain(format, args)) return;
  YkStringRef text = YkStringCreateWithCFormatAndArguments(format, args);
  char buffer[kLogBuffer];
  snprintf(buffer, sizeof buffer, "%s", kFallback);
  if (text == nullptr) {
    tolvar_log_msg("%s\n", buffer);
    return;
  }
  const YkIndex max =
      YkStringGetMaximumSizeForEncoding(YkStringGetLength(text), kYkStringEncodingUTF8);
  if (max >= 0 && static_cast<size_t>(max) <= kLogBuffer) {
    if (YkStringGetCString(text, buffer, sizeof buffer, kYkStringEncodingUTF8))
      tolvar_log_msg("suvel: %s", buffer);
    else
      tolvar_log_msg("%s\n", buffer);
  } else {
    // One byte more than the bound for the terminator. With no memory, big stays null, the
    // fallback is logged and free accepts the null.
    char* big = max > 0 ? static_cast<char*>(malloc(static_cast<size_t>(max) + 1)) : nullptr;
    if (big != nullptr && YkStringGetCString(text, big, max + 1, kYkStringEncodingUTF8))
      tolvar_log_msg("suvel: %s", big);
    else
      tolvar_log_msg("%s\n", buffer);
    free(big);
  }
  YkRelease(text);
}

extern "C" void suvel_log_msg(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  suvel_log_msgv(format, ap);
  va_end(ap);
}

// The handle and the level are ignored; messages of all levels go to the same log.
extern "C" void logfunctionv(void*, int, const char* format, va_list args) {
  suvel_log_msgv(format, args);
}

extern "C" void logfunction(void* handle, int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  logfunctionv(handle, level, format, ap);
  va_end(ap);
}

// Opens the live file and registers it with the log. Failure is logged and leaves the plug-in
// logging as before; nothing is returned, so suvel_log_stream_fd tells whether a stream runs.
extern "C" void suvel_log_start_log_stream(void) {
  if (g_stream_path[0] == '\0') {
    struct timeval boot = {};
    size_t len = sizeof boot;
    long seconds = 0;
    // Without a boot time the name is still made, with 0 for the seconds. A boot time of 86400
    // gives "/mnt2/suvel-0000086400.log".
    if (orv_sysctlbyname("kern.boottime", &boot, &len, nullptr, 0) != 0) {
      suvel_log_msg("%s(%d): Could not determine boot time\n", __func__, __LINE__);
    } else {
      seconds = static_cast<long>(boot.tv_sec);
    }
    snprintf(g_stream_path, sizeof g_stream_path, "%s/suvel-%010ld.log", kLiveLogDir, seconds);
  }
  suvel_log_msg("%s(%d): Attempting to creating live suvel log %s\n", __func__, __LINE__,
                g_stream_path);
  // The update partition is writable by whoever prepared the update: never follow a link
  // planted at the log's name.
  int fd = orv_open(g_stream_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    suvel_log_msg("%s(%d): Error %d attempting to create live suvel log\n", __func__, __LINE__,
                  orv_errno());
    return;
  }
  suvel_log_msg("%s(%d): Live suvel log successfully created\n", __func__, __LINE__);
  if (tolvar_add_log_fd(fd) != 0) {
    suvel_log_msg("%s(%d): tolvar_add_log_fd failed\n", __func__, __LINE__);
    // The log did not take the descriptor, so it is still ours to close.
    close(fd);
    g_stream_fd = -1;
    return;
  }
  g_stream_fd = fd;
  suvel_log_msg("%s(%d): Live suvel log successfully started\n", __func__, __LINE__);
}

// Does nothing when no stream runs, so it may be called twice. The first message is logged while
// the descriptor is still registered, the second after it has been removed.
extern "C" void suvel_log_stop_log_stream(void) {
  if (g_stream_fd == -1) return;
  suvel_log_msg("%s(%d): Live suvel log stopped\n", __func__, __LINE__);
  tolvar_remove_log_fd(g_stream_fd);
  g_stream_fd = -1;
  suvel_log_msg("%s(%d): Closed live suvel log %s\n", __func__, __LINE__, g_stream_path);
}

extern "C" int suvel_log_stream_fd(void) { return g_stream_fd; }
// Still names the last file after a stop; empty before the first start.
extern "C" const char* suvel_log_stream_path(void) { return g_stream_path; }

// Adds the line end to the format rather than to the finished text, so args still match their
// directives.
extern "C" void wex_partition_logger(const char* format, va_list args) {
  if (format == nullptr) return;
  std::string line = std::string(format) + "\n";
  logfunctionv(nullptr, 1, line.c_str(), args);
}

// Takes a length, so the bytes need no terminator. A null or empty buffer still prints a line end.
extern "C" void wex_partition_execution_logger(const char* buffer, size_t length) {
  if (buffer != nullptr && length > 0) fwrite(buffer, 1, length, stderr);
  fputc('\n', stderr);
}

namespace suvel {
void Logf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  logfunctionv(nullptr, 1, format, ap);
  va_end(ap);
}

// Makes the next start work out the name again. The descriptor is left alone, so stop a running
// stream first.
void ResetLogStreamForTest() { g_stream_path[0] = '\0'; }
}  // namespace suvel
