// A small plug-in of the restore daemon. It registers the message handler "DemoEcho", which
// answers {"DemoReply": <the request's "Payload">, "Handler": <plug-in name>} and keeps the
// connection open, "DemoFinish", which ends the run with the result given in "Result" (a
// 32-bit integer: 2 success, 3 failure), and the value query "DemoValue". Only the
// registration entry is exported.
//
// Built several times for the plug-in host's tests, DEMO_VARIANT choosing:
//   1 "demo"    plain entry
//   2 "demo-b"  options entry with "LoadSystemOSSEL" as the string "false", and a handler of
//               the unknown type 5
//   3 "demo-c"  options entry with "LoadSystemOSSEL" false (a boolean)
//   4 "demo-d"  registration refused
//   5 "demo-e"  descriptor version 1
//   6 "demo-auto" only an autonomous handler, which waits for the file "/demo-autonomous" of
//               the device directory and returns the number written in it
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/plist/yk_ref.h"
#include "restore/daemon/plugin.h"
#include "restore/daemon/protocol.h"

#ifndef DEMO_VARIANT
#define DEMO_VARIANT 1
#endif

namespace {

#if DEMO_VARIANT == 1
constexpr const char* kName = "demo";
#elif DEMO_VARIANT == 2
constexpr const char* kName = "demo-b";
#elif DEMO_VARIANT == 3
constexpr const char* kName = "demo-c";
#elif DEMO_VARIANT == 4
constexpr const char* kName = "demo-d";
#elif DEMO_VARIANT == 5
constexpr const char* kName = "demo-e";
#else
constexpr const char* kName = "demo-auto";
#endif

int32_t DemoEcho(int socket, YkDictionaryRef message) {
  auto reply = orv::yk::adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
  YkTypeRef payload = YkDictionaryGetValue(message, YKSTR("Payload"));
  YkDictionarySetValue(reply, YKSTR("DemoReply"), payload != nullptr ? payload : YKSTR(""));
  auto name =
      orv::yk::adopt(YkStringCreateWithCString(kYkAllocatorDefault, kName, kYkStringEncodingUTF8));
  YkDictionarySetValue(reply, YKSTR("Handler"), name);
  tolvar_send_message(socket, reply);
  return 0;
}

int32_t DemoFinish(int, YkDictionaryRef message) {
  int32_t r = 0;
  YkNumberRef n = orv::yk::get_number(message, "Result");
  if (n != nullptr) YkNumberGetValue(n, kYkNumberSInt32Type, &r);
  return r;
}

YkPropertyListRef DemoValue(YkStringRef) {
  return YkStringCreateWithCString(kYkAllocatorDefault, "demo-value", kYkStringEncodingUTF8);
}

int32_t DemoAutonomous() {
  const char* root = getenv("ORVANE_ROOT");
  std::string path = std::string(root != nullptr ? root : "") + "/demo-autonomous";
  for (;;) {
    if (FILE* f = fopen(path.c_str(), "r")) {
      int r = 0;
      int n = fscanf(f, "%d", &r);
      fclose(f);
      if (n == 1) return r;
    }
    usleep(20000);
  }
}

// The descriptor with its handlers stored inline after the three leading words.
alignas(tolvar_plugin_info_t) unsigned char g_storage[sizeof(tolvar_plugin_info_t) +
                                                      4 * sizeof(tolvar_plugin_handler_t)];

tolvar_plugin_info_t* Describe() {
  auto* d = reinterpret_cast<tolvar_plugin_info_t*>(g_storage);
  d->version = DEMO_VARIANT == 5 ? 1 : 0;
  d->name = kName;
  d->handler_count = 3;
  d->handlers[0] = {TOLVAR_MESSAGE_HANDLER, YKSTR("DemoEcho"),
                    reinterpret_cast<const void*>(&DemoEcho)};
  d->handlers[1] = {TOLVAR_MESSAGE_HANDLER, YKSTR("DemoFinish"),
                    reinterpret_cast<const void*>(&DemoFinish)};
  d->handlers[2] = {TOLVAR_VALUE_QUERY_HANDLER, YKSTR("DemoValue"),
                    reinterpret_cast<const void*>(&DemoValue)};
  if (DEMO_VARIANT == 6) {
    d->handlers[0] = {TOLVAR_AUTONOMOUS_HANDLER, YKSTR("DemoAutonomous"),
                      reinterpret_cast<const void*>(&DemoAutonomous)};
    d->handler_count = 1;
  }
  if (DEMO_VARIANT == 2) {
    d->handlers[3] = {5, YKSTR("Bogus"), reinterpret_cast<const void*>(&DemoEcho)};
    d->handler_count = 4;
  }
  return d;
}

}  // namespace

#if DEMO_VARIANT == 1
extern "C" __attribute__((visibility("default"))) int tolvar_register_plugin(
    tolvar_plugin_info_t** info) {
  *info = Describe();
  return 1;
}
#else
extern "C" __attribute__((visibility("default"))) int tolvar_register_plugin_opt(
    tolvar_plugin_info_t** info, YkDictionaryRef* options) {
  *info = Describe();
  if (DEMO_VARIANT == 2 || DEMO_VARIANT == 3) {
    const void* keys[] = {TOLVAR_REGISTER_OPTION_LOAD_SYSTEM_OSSEL};
    const void* values[] = {DEMO_VARIANT == 2 ? static_cast<const void*>(YKSTR("false"))
                                              : static_cast<const void*>(kYkBooleanFalse)};
    *options = YkDictionaryCreate(kYkAllocatorDefault, keys, values, 1,
                                  &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks);
  }
  return DEMO_VARIANT == 4 ? 0 : 1;
}
#endif
