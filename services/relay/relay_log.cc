#include "services/relay/relay_log.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/syslog/syslog.h"

namespace orv::relay {
namespace {

const char* const kLevelNames[] = {"Emergency", "Alert",  "Critical", "Error",
                                   "Warning",   "Notice", "Info",     "Debug"};

std::atomic<bool> g_console{false};
std::mutex g_dump_lock;

void stderr_sink(int, void*, const char* text) { fputs(text, stderr); }

void file_sink(int, void* user, const char* text) {
  FILE* f = static_cast<FILE*>(user);
  fputs(text, f);
  fflush(f);
}

}  // namespace

int32_t normalize_level(int32_t level) {
  if (level == -1) return kNotice;
  if (level < 0) return kEmergency;
  if (level > kDebug) return kDebug;
  return level;
}

const char* level_name(int32_t level) { return kLevelNames[normalize_level(level)]; }

void set_console_logging(bool on) { g_console = on; }

LogCtxRef default_log_context() {
  static LogCtx* ctx = [] {
    auto* c = new LogCtx;
    if (isatty(STDERR_FILENO)) c->sink = stderr_sink;
    if (g_console) {
      FILE* f = fopen(orv::path("/dev/console").c_str(), "w+");
      if (f) {
        c->sink = file_sink;
        c->user = f;
      }
    }
    return c;
  }();
  return ctx;
}

void set_log_level(LogCtxRef ctx, int32_t level) {
  if (!ctx) ctx = default_log_context();
  std::lock_guard<std::mutex> g(ctx->lock);
  ctx->level = normalize_level(level);
}

int32_t log_level(LogCtxRef ctx) {
  if (!ctx) ctx = default_log_context();
  std::lock_guard<std::mutex> g(ctx->lock);
  return ctx->level;
}

bool log_enabled(LogCtxRef ctx, int32_t level) { return log_level(ctx) >= normalize_level(level); }

void relay_vlog(int level, LogCtxRef ctx, const char* file, int line, const char* function,
                const char* error_text, const char* format, va_list ap) {
  if (!ctx) ctx = default_log_context();
  level = normalize_level(level);
  LogSink sink;
  void* user;
  {
    std::lock_guard<std::mutex> g(ctx->lock);
    if (ctx->level < level) return;
    sink = ctx->sink;
    user = ctx->user;
  }
  std::string text;
  char buf[256];
  if (sink) {
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    strftime(buf, sizeof buf, "%b %d %H:%M:%S ", &tmv);
    text += buf;
    snprintf(buf, sizeof buf, "%s[%d] <%s>: ", "tunnelrelay", static_cast<int>(getpid()),
             kLevelNames[level]);
    text += buf;
  }
  snprintf(buf, sizeof buf, "%s:%d(%s): ", file ? file : "", line, function ? function : "");
  text += buf;
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n > 0) {
    std::vector<char> msg(static_cast<size_t>(n) + 1);
    vsnprintf(msg.data(), msg.size(), format, ap);
    text.append(msg.data(), static_cast<size_t>(n));
  }
  if (error_text) {
    text += ": ";
    text += error_text;
  }
  if (sink) {
    if (text.empty() || text.back() != '\n') text += '\n';
    sink(level, user, text.c_str());
  } else {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    orv_syslog(level > kNotice ? kNotice : level, "", "%s", text.c_str());
  }
}

void relay_log(int level, LogCtxRef ctx, const char* file, int line, const char* function,
               const char* error_text, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  relay_vlog(level, ctx, file, line, function, error_text, format, ap);
  va_end(ap);
}

std::string hex_dump_lines(const uint8_t* bytes, size_t count, bool writing) {
  std::string out;
  char cell[8];
  for (size_t off = 0; off < count; off += 16) {
    std::string row;
    for (size_t i = 0; i < 16; ++i) {
      if (off + i < count) {
        snprintf(cell, sizeof cell, "%02x ", bytes[off + i]);
        row += cell;
      } else {
        row += "   ";
      }
    }
    row += ' ';
    for (size_t i = 0; i < 16 && off + i < count; ++i) {
      uint8_t c = bytes[off + i];
      row += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
    }
    out += writing ? ">>>   " : "<<<   ";
    out += row;
    out += '\n';
  }
  return out;
}

void _LogBuffer(LogCtxRef ctx, const char* function, int line, const std::string& socket,
                bool writing, const uint8_t* bytes, size_t count) {
  if (!ctx) ctx = default_log_context();
  std::lock_guard<std::mutex> g(g_dump_lock);
  if (log_level(ctx) > kWarning)
    relay_log(kNotice, ctx, "RPSocket", line, function, nullptr, "%s %s %zu\n", socket.c_str(),
              writing ? "writing" : "read", count);
  std::string lines = hex_dump_lines(bytes, count, writing);
  size_t start = 0;
  while (start < lines.size()) {
    size_t nl = lines.find('\n', start);
    relay_log(kNotice, ctx, "RPSocket", line, function, nullptr, "%s\n",
              lines.substr(start, nl - start).c_str());
    start = nl + 1;
  }
}

YkMutableDictionaryRef createCommandDictionaryWithArgs(const char* command, ...) {
  YkMutableDictionaryRef dict = YkDictionaryCreateMutable(
      nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks);
  auto cmd = yk::str(command ? command : "");
  auto k = yk::str("Command");
  YkDictionarySetValue(dict, k.get(), cmd.get());
  va_list ap;
  va_start(ap, command);
  for (;;) {
    const char* key = va_arg(ap, const char*);
    if (!key) break;
    YkTypeRef value = va_arg(ap, YkTypeRef);
    if (!value) {
      relay_log(kError, nullptr, "Utilities", __LINE__, "createCommandDictionaryWithArgs", nullptr,
                "no value for key %s", key);
      break;
    }
    auto kk = yk::str(key);
    YkDictionarySetValue(dict, kk.get(), value);
  }
  va_end(ap);
  return dict;
}

void dict_set_int32(YkMutableDictionaryRef dict, const char* key, int32_t value) {
  auto n = yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt32Type, &value));
  auto k = yk::str(key);
  YkDictionarySetValue(dict, k.get(), n.get());
}

bool dict_get_int32(YkDictionaryRef dict, const char* key, int32_t* value) {
  YkNumberRef n = yk::get_number(dict, key);
  if (!n) return false;
  return YkNumberGetValue(n, kYkNumberSInt32Type, value);
}

}  // namespace orv::relay
