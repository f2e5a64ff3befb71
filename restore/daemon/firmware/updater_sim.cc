// A simulated updater library for the peripheral updaters' tests: it carries the entry
// points of every updater library (Uartprog, Tapmend, the SWD HID flash updater and the
// secure element's), records each call in "/updater-calls.log" of the device directory and
// takes its results from "/updater-results.txt" ("name value" lines: uartprog, tapmend,
// tapmend_error, swdhid, se_done_at_start, se_stages; absent: 0).
//
// It links nothing of its own: the property-list functions come from the program that
// loads it.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/plist/yk.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int Uartprog(void (*progress)(int32_t, void*), void (*log)(const char*, va_list), int, int,
                    void* context);
EXPORT int TapmendReturnError(YkDictionaryRef params, void (*progress)(void*, int32_t),
                              void (*log)(void*, void*, const char*, ...), YkErrorRef* error,
                              void*);
EXPORT int TavixSWDHIDFlashUpdaterWithOverrides(uint64_t id, void (*progress)(int32_t), void*,
                                                YkDictionaryRef params, void*);
EXPORT void* SEUpdaterCreate(YkDictionaryRef options, void (*log)(const char*, const char*),
                             const char* name, YkErrorRef*);
EXPORT bool SEUpdaterIsDone(void* handle, YkErrorRef*);
EXPORT bool SEUpdaterExecCommand(void* handle, YkStringRef command, YkDictionaryRef input,
                                 YkDictionaryRef* output, YkErrorRef*);

namespace {

std::string root_path(const char* p) {
  const char* r = getenv("ORVANE_ROOT");
  return std::string(r ? r : "") + p;
}

long result(const std::string& name) {
  std::ifstream f(root_path("/updater-results.txt"));
  std::string k;
  long v;
  while (f >> k >> v)
    if (k == name) return v;
  return 0;
}

void record(const std::string& line) {
  std::ofstream(root_path("/updater-calls.log"), std::ios::app) << line << "\n";
}

std::string text(YkTypeRef v) {
  if (!v) return "(null)";
  YkStringRef d = YkCopyDescription(v);
  char buf[4096] = "";
  YkStringGetCString(d, buf, sizeof buf, kYkStringEncodingUTF8);
  YkRelease(d);
  std::string s = buf;
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

void call_va(void (*log)(const char*, va_list), const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  log(format, ap);
  va_end(ap);
}

struct SeUpdater {
  long stage = 0;
} g_se;

}  // namespace

EXPORT int Uartprog(void (*progress)(int32_t, void*), void (*log)(const char*, va_list), int, int,
                    void* context) {
  record("Uartprog");
  progress(10, context);
  progress(10, context);
  progress(100, context);
  call_va(log, "uartprog says %d\n", 42);
  return static_cast<int>(result("uartprog"));
}

EXPORT int TapmendReturnError(YkDictionaryRef params, void (*progress)(void*, int32_t),
                              void (*log)(void*, void*, const char*, ...), YkErrorRef* error,
                              void*) {
  record("Tapmend " + text(params));
  progress(nullptr, 50);
  log(nullptr, nullptr, "tapmend log %d\n", 7);
  if (long code = result("tapmend_error"))
    *error = YkErrorCreate(nullptr, YKSTR("TapmendDomain"), code, nullptr);
  return static_cast<int>(result("tapmend"));
}

EXPORT int TavixSWDHIDFlashUpdaterWithOverrides(uint64_t id, void (*progress)(int32_t), void*,
                                                YkDictionaryRef params, void*) {
  record("SWD " + std::to_string(id) + " " + text(params));
  progress(100);
  return static_cast<int>(result("swdhid"));
}

EXPORT void* SEUpdaterCreate(YkDictionaryRef options, void (*log)(const char*, const char*),
                             const char* name, YkErrorRef*) {
  record(std::string("SECreate ") + name + " " + text(options));
  log("SE", "created\n");
  g_se.stage = 0;
  return &g_se;
}

EXPORT bool SEUpdaterIsDone(void* handle, YkErrorRef*) {
  if (!handle) return result("se_done_at_start") != 0;
  return static_cast<SeUpdater*>(handle)->stage >= result("se_stages");
}

EXPORT bool SEUpdaterExecCommand(void* handle, YkStringRef command, YkDictionaryRef input,
                                 YkDictionaryRef* output, YkErrorRef*) {
  auto* se = static_cast<SeUpdater*>(handle);
  record("SEExec " + text(command) + " " + (input ? text(input) : "-"));
  if (output) *output = nullptr;
  if (YkEqual(command, YKSTR("queryInfo"))) {
    YkMutableDictionaryRef d = YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                         &kYkTypeDictionaryValueCallBacks);
    YkNumberRef n = YkNumberCreateInt64(se->stage);
    YkDictionarySetValue(d, YKSTR("Stage"), n);
    YkRelease(n);
    *output = d;
    return true;
  }
  if (YkEqual(command, YKSTR("performNextStage"))) {
    if (!input) return false;
    se->stage++;
    return true;
  }
  return false;
}
