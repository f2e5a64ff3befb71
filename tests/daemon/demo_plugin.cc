// A small plug-in of the restore daemon. It registers the message handler "DemoEcho", which
// answers {"DemoReply": <the request's "Payload">, "Handler": <plug-in name>} and keeps the
// connection open, "DemoFinish", which ends the run with the result given in "Result" (a
// 32-bit integer: 2 success, 3 failure), and the value query "DemoValue". Only the
// registration entry is exported.
//
// Variant 1 also registers "DemoTicket" (hands the request's "Ticket" data to the boot
// ticket, installs it under "Root" and answers what the ticket code says) and
// "DemoDisplay" (sets "Progress" when given, then "MinimumBlink").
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
#include "restore/daemon/boot/ticket.h"
#include "restore/daemon/display/display.h"
#include "restore/daemon/host/plugin.h"
#include "restore/daemon/host/protocol.h"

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

YkDataRef CopyRequestTicket(void* context) {
  YkDataRef d = orv::yk::get_data(static_cast<YkDictionaryRef>(context), "Ticket");
  return d != nullptr ? static_cast<YkDataRef>(YkRetain(d)) : nullptr;
}

void SetNumber(YkMutableDictionaryRef d, const char* key, int64_t v) {
  auto n = orv::yk::adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt64Type, &v));
  YkDictionarySetValue(d, YkStringMakeConstant(key), n.get());
}

int32_t DemoTicket(int socket, YkDictionaryRef message) {
  auto reply = orv::yk::adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
  YkErrorRef error = nullptr;
  const bool updated = tolvar_ticket_update(
      nullptr, CopyRequestTicket, const_cast<void*>(static_cast<const void*>(message)), &error);
  YkDictionarySetValue(reply, YKSTR("Updated"), updated ? kYkBooleanTrue : kYkBooleanFalse);
  if (error != nullptr) {
    SetNumber(reply, "Error", YkErrorGetCode(error));
    YkRelease(error);
    error = nullptr;
  }
  std::string root = orv::yk::utf8(orv::yk::get_string(message, "Root"));
  if (!root.empty()) {
    const bool written = tolvar_ticket_write(root.c_str(), &error);
    YkDictionarySetValue(reply, YKSTR("Written"), written ? kYkBooleanTrue : kYkBooleanFalse);
    if (error != nullptr) YkRelease(error);
    error = nullptr;
  }
  const uint32_t prod = ('P' << 24) | ('R' << 16) | ('O' << 8) | 'D';
  YkDictionarySetValue(
      reply, YKSTR("Entitled"),
      tolvar_ticket_has_boolean_entitlement(prod) ? kYkBooleanTrue : kYkBooleanFalse);
  const uint32_t sysb = ('S' << 24) | ('Y' << 16) | ('S' << 8) | 'B';
  const uint32_t dgst = ('D' << 24) | ('G' << 16) | ('S' << 8) | 'T';
  if (auto digest = orv::yk::adopt(tolvar_ticket_copy_data_object_property(sysb, dgst))) {
    YkDictionarySetValue(reply, YKSTR("Digest"), digest.get());
  }
  YkDataRef ordl = nullptr;
  if (tolvar_ticket_create_Ordl(&ordl, &error) && ordl != nullptr) {
    YkDictionarySetValue(reply, YKSTR("Ordl"), ordl);
    YkRelease(ordl);
  }
  if (error != nullptr) YkRelease(error);
  tolvar_send_message(socket, reply);
  return 0;
}

int32_t DemoDisplay(int socket, YkDictionaryRef message) {
  double v = 0;
  if (YkNumberRef n = orv::yk::get_number(message, "Progress")) {
    YkNumberGetValue(n, kYkNumberFloat64Type, &v);
    tolvar_display_set_granular_progress(v);
  }
  if (YkNumberRef n = orv::yk::get_number(message, "MinimumBlink")) {
    YkNumberGetValue(n, kYkNumberFloat64Type, &v);
    tolvar_display_set_minimum_progress_blink(v);
  }
  auto reply = orv::yk::adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
  SetNumber(reply, "Segments", tolvar_display_get_num_progress_segments());
  SetNumber(reply, "Progress", static_cast<int64_t>(tolvar_display_get_progress()));
  tolvar_send_message(socket, reply);
  return 0;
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
                                                      6 * sizeof(tolvar_plugin_handler_t)];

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
  if (DEMO_VARIANT == 1) {
    d->handlers[3] = {TOLVAR_MESSAGE_HANDLER, YKSTR("DemoTicket"),
                      reinterpret_cast<const void*>(&DemoTicket)};
    d->handlers[4] = {TOLVAR_MESSAGE_HANDLER, YKSTR("DemoDisplay"),
                      reinterpret_cast<const void*>(&DemoDisplay)};
    d->handler_count = 5;
  }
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
