// tunnelrelay's logging and command dictionaries.
//
// One process-wide log context (default_log_context) with eight levels, 0 "Emergency" to
// 7 "Debug"; a message of level L is emitted when the context's level is at least L. A
// context has a sink (a function taking level, user data and the line) or none; without a
// sink lines go to the device's system log at their level but never above 5 ("Notice").
// The default context starts at 5; its sink writes to standard error when that is a
// terminal, or to "/dev/console" of the device when the device says it is an internal
// build (set_console_logging before the first use).
//
// _LogBuffer dumps traffic in hexadecimal (16 bytes a line) for the socket layer; the
// lines of one dump stay together.
//
// createCommandDictionaryWithArgs builds {"Command": name, key: value, ...} from a
// null-terminated list of (const char* key, YkTypeRef value) pairs; a null value logs
// "no value for key %@" and ends the list there. Numbers are 32-bit signed.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>

#include "platform/plist/yk.h"
#include "platform/plist/yk_ref.h"

namespace orv::relay {

enum LogLevel { kEmergency = 0, kAlert, kCritical, kError, kWarning, kNotice, kInfo, kDebug };

using LogSink = void (*)(int level, void* user, const char* text);

struct LogCtx {
  std::mutex lock;
  int32_t level = kNotice;
  void* user = nullptr;
  LogSink sink = nullptr;
};
using LogCtxRef = LogCtx*;

// -1 gives 5, other negatives 0, above 7 gives 7.
int32_t normalize_level(int32_t level);
const char* level_name(int32_t level);

// Must be called before the first default_log_context to take effect.
void set_console_logging(bool on);
LogCtxRef default_log_context();
void set_log_level(LogCtxRef ctx, int32_t level);
int32_t log_level(LogCtxRef ctx);
bool log_enabled(LogCtxRef ctx, int32_t level);

void relay_log(int level, LogCtxRef ctx, const char* file, int line, const char* function,
               const char* error_text, const char* format, ...)
    __attribute__((format(printf, 7, 8)));
void relay_vlog(int level, LogCtxRef ctx, const char* file, int line, const char* function,
                const char* error_text, const char* format, va_list ap);

// Traffic dump; `socket` is the socket's description.
void _LogBuffer(LogCtxRef ctx, const char* function, int line, const std::string& socket,
                bool writing, const uint8_t* bytes, size_t count);
// The data lines of a dump (no header), for tests.
std::string hex_dump_lines(const uint8_t* bytes, size_t count, bool writing);

YkMutableDictionaryRef createCommandDictionaryWithArgs(const char* command, ...);
void dict_set_int32(YkMutableDictionaryRef dict, const char* key, int32_t value);
bool dict_get_int32(YkDictionaryRef dict, const char* key, int32_t* value);

}  // namespace orv::relay

#define RLOG(level, ...) \
  ::orv::relay::relay_log(level, nullptr, "tunnelrelay", __LINE__, __func__, nullptr, __VA_ARGS__)
#define RLOG_ERRNO(level, err, ...) \
  ::orv::relay::relay_log(level, nullptr, "tunnelrelay", __LINE__, __func__, err, __VA_ARGS__)
