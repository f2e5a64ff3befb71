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
#include "restore/daemon/log.h"

namespace {

constexpr size_t kLogBuffer = 1024;
constexpr const char kFallback[] = "suvel_log_msgv_yk: Failure to log\n";
constexpr const char kLiveLogDir[] = "/mnt2";

char g_stream_path[1024] = "";
int g_stream_fd = -1;

}  // namespace

extern "C" void suvel_log_msgv(const char* format, va_list args) {
  if (format == nullptr) return;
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

extern "C" void logfunctionv(void*, int, const char* format, va_list args) {
  suvel_log_msgv(format, args);
}

extern "C" void logfunction(void* handle, int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  logfunctionv(handle, level, format, ap);
  va_end(ap);
}

extern "C" void suvel_log_start_log_stream(void) {
  if (g_stream_path[0] == '\0') {
    struct timeval boot = {};
    size_t len = sizeof boot;
    long seconds = 0;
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
    close(fd);
    g_stream_fd = -1;
    return;
  }
  g_stream_fd = fd;
  suvel_log_msg("%s(%d): Live suvel log successfully started\n", __func__, __LINE__);
}

extern "C" void suvel_log_stop_log_stream(void) {
  if (g_stream_fd == -1) return;
  suvel_log_msg("%s(%d): Live suvel log stopped\n", __func__, __LINE__);
  tolvar_remove_log_fd(g_stream_fd);
  g_stream_fd = -1;
  suvel_log_msg("%s(%d): Closed live suvel log %s\n", __func__, __LINE__, g_stream_path);
}

extern "C" int suvel_log_stream_fd(void) { return g_stream_fd; }
extern "C" const char* suvel_log_stream_path(void) { return g_stream_path; }

extern "C" void wex_partition_logger(const char* format, va_list args) {
  if (format == nullptr) return;
  std::string line = std::string(format) + "\n";
  logfunctionv(nullptr, 1, line.c_str(), args);
}

extern "C" void wex_partition_execution_logger(const char* buffer, size_t length) {
  if (buffer != nullptr && length > 0) fwrite(buffer, 1, length, stderr);
  fputc('\n', stderr);
}

namespace suvel {
void ResetLogStreamForTest() { g_stream_path[0] = '\0'; }
}  // namespace suvel
