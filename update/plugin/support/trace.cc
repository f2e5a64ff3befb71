/*
 * Keeps the ordered trace of numbered points and carries out the fault set in the update context.
 * Both hooks follow one path: log, record the point, rewrite the breadcrumbs from the whole trace,
 * then compare the point with fault_point and act on fault_action. Recording comes first, so the
 * trace already holds the point at which a fault strikes. With a null context they only log.
 */
#include "update/plugin/support/trace.h"

#include <signal.h>
#include <stdio.h>
#include <sys/select.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/system.h"
#include "restore/plugin_host.h"
#include "update/plugin/support/failure_record.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"

// Points stay in recording order with duplicates kept; push_back may move the storage, so reading
// needs the lock as much as writing does.
struct WEXTrace {
  std::mutex lock;
  std::vector<int32_t> points;
};

namespace {

constexpr char kEncodingTable[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Points written as one character of the table.
constexpr int32_t kLastSingleCharacterPoint = 37;

// With no descriptors and no timeout, select sleeps until a signal handler interrupts it; the loop
// then puts it back to sleep.
[[noreturn]] void BlockAsGoingDown() {
  for (;;) select(0, nullptr, nullptr, nullptr, nullptr);
}

// The host reboot with option 0x1000 (into the debugger): recorded in the device directory,
// never done to the host; the process then stays as a device going down would.
[[noreturn]] void PanicDevice() {
  const char* args[] = {"0x1000"};
  if (orv_sysroot() == nullptr || orv_power_request("reboot", args, 1) != 0)
    suvel_log_msg("reboot 0x1000 could not be requested\n");
  BlockAsGoingDown();
}

[[noreturn]] void CrashProcess() {
  // Restoring the default action keeps an installed handler from swallowing the signal; _exit
  // still ends the process if SIGTRAP is blocked and raise returns.
  signal(SIGTRAP, SIG_DFL);
  raise(SIGTRAP);
  _exit(128 + SIGTRAP);
}

// Encodes the whole trace each time, so points recorded before checkpoint_is_after_nvram_init()
// turned true reach NVRAM with the first later point. Recording and encoding lock separately, so
// the string may already hold another thread's newer point.
void RecordAndWrite(suvel_update_context* ctx, int32_t point) {
  if (ctx->trace == nullptr) return;
  WEXTraceRecordTracePoint(ctx->trace, point);
  YkStringRef crumbs = WEXTraceEncodeToString(ctx->trace);
  if (crumbs == nullptr) return;
  if (checkpoint_is_after_nvram_init())
    tolvar_set_NVRAM_variable(YKSTR("ota-breadcrumbs"), crumbs, nullptr);
  YkRelease(crumbs);
}

YkErrorRef FaultError(suvel_update_context* ctx, const char* what, int32_t point) {
  return _create_error_internal(kYkErrorDomainZupkit, kWEXErrorProgrammedFault, nullptr,
                                ctx->target_update, "Programmed %s at trace point %d", what, point);
}

// Stores the fault's error as a failure record and, when the context has an error slot,
// in it.
void StoreFault(suvel_update_context* ctx, const char* what, int32_t point, bool need_slot) {
  // The step hook passes need_slot true: without an error slot nothing is stored, not even the
  // failure record. The firmware hook passes false: the record is stored and the slot stays
  // untouched.
  if (need_slot && ctx->perrorinfo == nullptr) return;
  YkErrorRef e = FaultError(ctx, what, point);
  suvel_store_failure_info(e);
  if (ctx->perrorinfo != nullptr && need_slot) {
    // The slot takes over the reference to e, so the error it held is released first; on the other
    // path e is released here.
    if (*ctx->perrorinfo != nullptr) YkRelease(*ctx->perrorinfo);
    *ctx->perrorinfo = e;
  } else if (e != nullptr) {
    YkRelease(e);
  }
}

}  // namespace

extern "C" WEXTraceRef WEXTraceCreate(void) { return new (std::nothrow) WEXTrace(); }

extern "C" void WEXTraceRelease(WEXTraceRef trace) { delete trace; }

extern "C" void WEXTraceRecordTracePoint(WEXTraceRef trace, int32_t point) {
  if (trace == nullptr) return;
  std::lock_guard<std::mutex> hold(trace->lock);
  trace->points.push_back(point);
}

extern "C" YkStringRef WEXTraceEncodeToString(WEXTraceRef trace) {
  std::string out = "2:";
  if (trace != nullptr) {
    std::lock_guard<std::mutex> hold(trace->lock);
    for (int32_t p : trace->points) {
      // Index p - 1 maps 1 to 'A' and 37 to 'k'; 38, 0 and negative numbers take the barred form,
      // so 2, 3, 40 gives "2:BC|40|".
      if (p >= 1 && p <= kLastSingleCharacterPoint)
        out += kEncodingTable[p - 1];
      else {
        char item[16];
        snprintf(item, sizeof item, "|%d|", p);
        out += item;
      }
    }
  }
  return YkStringCreateWithCString(kYkAllocatorDefault, out.c_str(), kYkStringEncodingUTF8);
}

extern "C" int32_t WEXTraceCodeFromString(YkStringRef text) {
  std::string s = orv::yk::utf8(text);
  if (s.empty()) return -1;
  // Searches all 64 characters, beyond the 37 the encoder uses, and looks at the first character
  // only: "Bx" gives 2.
  for (int32_t i = 0; i < 64; i++)
    if (kEncodingTable[i] == s[0]) return i + 1;
  return -1;
}

extern "C" int32_t WEXTraceActionFromString(YkStringRef text) {
  if (text == nullptr) return kWEXTraceActionFail;
  std::string s = orv::yk::utf8(text);
  if (s == "crash") return kWEXTraceActionCrash;
  if (s == "panic") return kWEXTraceActionPanic;
  if (s == "hang") return kWEXTraceActionHang;
  return kWEXTraceActionNone;
}

extern "C" bool record_trace_point_at(suvel_update_context* ctx, int32_t point,
                                      const char* function, int line) {
  suvel_log_msg("%s(%d): Recording trace point %d\n", function, line, point);
  if (ctx == nullptr) return false;
  RecordAndWrite(ctx, point);
  if (ctx->fault_point != point) return false;
  switch (ctx->fault_action) {
    // The panic and crash cases need no break because neither call returns; for the same reason
    // the error must be stored before them.
    case kWEXTraceActionPanic:
      StoreFault(ctx, "panic", point, true);
      PanicDevice();
    case kWEXTraceActionCrash:
      StoreFault(ctx, "crash", point, true);
      CrashProcess();
    case kWEXTraceActionFail:
      StoreFault(ctx, "failure", point, true);
      return true;
    default:
      return false;  // a hang at a step's point, or an unknown action: nothing happens
  }
}

extern "C" bool record_step_trace_point_at(suvel_update_context* ctx, int* status, int32_t point,
                                           const char* function, int line) {
  if (!record_trace_point_at(ctx, point, function, line)) return false;
  if (status != nullptr) *status = point;
  return true;
}

extern "C" void record_firmware_trace_point_at(suvel_update_context* ctx, int32_t point,
                                               const char* function, int line) {
  suvel_log_msg("%s(%d): Recording trace point %d\n", function, line, point);
  if (ctx == nullptr) return;
  RecordAndWrite(ctx, point);
  if (ctx->fault_point != point) return;
  switch (ctx->fault_action) {
    case kWEXTraceActionHang:
      StoreFault(ctx, "hang", point, false);
      BlockAsGoingDown();
    case kWEXTraceActionPanic:
      StoreFault(ctx, "panic", point, false);
      PanicDevice();
    case kWEXTraceActionCrash:
      StoreFault(ctx, "crash", point, false);
      CrashProcess();
    // A programmed failure leaves only the failure record here; the caller gets no result to act
    // on.
    case kWEXTraceActionFail:
      StoreFault(ctx, "failure", point, false);
      return;
    default:
      return;
  }
}
