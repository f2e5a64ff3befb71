/*
 * Formats one log call into one line and sends it to the device's log file, or to the host's
 * syslog when there is no device root. The text is cut and cleaned before that choice, so both
 * targets get the same message. The file is opened and closed on each call, so no descriptor or
 * lock is shared between callers.
 */
#include "platform/syslog/syslog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "platform/base/sysroot.h"

namespace {

// Creates each directory above the file from the top down: "/r/var/log/x" makes "/r", "/r/var" and
// "/r/var/log". A failure just ends the walk; the caller's second open then reports it.
void make_parents(const std::string& host_path) {
  for (size_t pos = 1; (pos = host_path.find('/', pos)) != std::string::npos; ++pos) {
    std::string dir = host_path.substr(0, pos);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return;
  }
}

void clean_text(char* text) {
  for (char* p = text; *p; ++p) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would turn into '?'.
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c < 0x20 && c != '\t') || c == 0x7f) *p = '?';
  }
}

// Clamps the level, since syslog(3) reads higher bits as a facility: 99 would mean facility 12,
// level 3.
int host_priority(int level) {
  if (level < ORV_LOG_EMERG) return LOG_EMERG;
  if (level > ORV_LOG_DEBUG) return LOG_DEBUG;
  return level;
}

}  // namespace

extern "C" const char* orv_syslog_level_name(int level) {
  static const char* const kNames[] = {"emergency", "alert",  "critical", "error",
                                       "warning",   "notice", "info",     "debug"};
  if (level < ORV_LOG_EMERG || level > ORV_LOG_DEBUG) return "unknown";
  return kNames[level];
}

extern "C" void orv_vsyslog(int level, const char* subsystem, const char* fmt, va_list ap) {
  char text[ORV_SYSLOG_MAX_LINE + 1];
  vsnprintf(text, sizeof text, fmt ? fmt : "", ap);
  clean_text(text);
  const char* prog = program_invocation_short_name ? program_invocation_short_name : "?";
  const bool has_subsystem = subsystem && *subsystem;

  if (!orv_sysroot()) {
    syslog(host_priority(level), "%s%s%s", has_subsystem ? subsystem : "",
           has_subsystem ? ": " : "", text);
    return;
  }

  std::string host = orv::path(ORV_SYSLOG_PATH);
  int fd = open(host.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && errno == ENOENT) {
    make_parents(host);
    fd = open(host.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  }
  if (fd < 0) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  char line[ORV_SYSLOG_MAX_LINE + 512];
  int n = snprintf(line, sizeof line, "%lld.%06ld %s[%d] %s: %s%s%s\n",
                   static_cast<long long>(tv.tv_sec), static_cast<long>(tv.tv_usec), prog,
                   static_cast<int>(getpid()), orv_syslog_level_name(level),
                   has_subsystem ? subsystem : "", has_subsystem ? ": " : "", text);
  if (n > 0) {
    // snprintf returns the length it wanted, so a cut line is limited to what the buffer holds.
    // With 4608 bytes and n = 5000, len is 4607 and byte 4606 becomes the newline, which keeps the
    // next record on its own line.
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    line[len - 1] = '\n';
    ssize_t w = write(fd, line, len);
    (void)w;
  }
  close(fd);
}

extern "C" void orv_syslog(int level, const char* subsystem, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  orv_vsyslog(level, subsystem, fmt, ap);
  va_end(ap);
}
