// Trace points: the numbered places of the update flow, kept as an ordered list in the
// update context, written as the breadcrumb string "2:<items>" to NVRAM "ota-breadcrumbs"
// once the checkpoint engine's NVRAM tracking is up, and the places where a test
// configuration ("SuvelFailAt", "SuvelFailureType") forces a failure, a crash or a panic.
//
// A point from 1 to 37 is one character of the base64 alphabet ("A" is 1, "k" is 37);
// every other number is "|<decimal>|". The trace serves as its own lock, so the handler's
// thread and the firmware-update thread may record into it at once.
//
// record_trace_point returns true when the step must fail (the fail action at its point:
// the step sets its status to the point number). A panic records the power request
// "reboot 0x1000" in the device directory and blocks as a device going down; a crash raises
// SIGTRAP. Neither returns.
#pragma once

#include <stdint.h>

#include "platform/plist/yk.h"
#include "update/plugin/support/update_context.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kWEXTraceActionFail = 0,
  kWEXTraceActionCrash = 1,
  kWEXTraceActionPanic = 3,
  kWEXTraceActionHang = 5,
  kWEXTraceActionNone = -1,
};

WEXTraceRef WEXTraceCreate(void);
void WEXTraceRelease(WEXTraceRef trace);
void WEXTraceRecordTracePoint(WEXTraceRef trace, int32_t point);
// A new string "2:..." (the caller releases it).
YkStringRef WEXTraceEncodeToString(WEXTraceRef trace);
// The point named by the first character ("A" 1 .. "/" 64); -1 for "" or another character.
int32_t WEXTraceCodeFromString(YkStringRef text);
// 0 for NULL, 1 "crash", 3 "panic", 5 "hang" (exact), -1 for anything else.
int32_t WEXTraceActionFromString(YkStringRef text);

// The hook of a step's trace point; the function and line name the caller in the log.
bool record_trace_point_at(suvel_update_context* ctx, int32_t point, const char* function,
                           int line);
#define record_trace_point(ctx, point) record_trace_point_at((ctx), (point), __func__, __LINE__)

// The trace point of an update step: every step records its points through this one helper.
// The hook above runs; when its programmed fail action fires, *status (the status the step
// hands to its engine: the main, nested or clean-up one) becomes the point and the result is
// true, so the step stops there. A NULL status only records.
bool record_step_trace_point_at(suvel_update_context* ctx, int* status, int32_t point,
                                const char* function, int line);
#define record_step_trace_point(ctx, status, point) \
  record_step_trace_point_at((ctx), (status), (point), __func__, __LINE__)

// The hook of the firmware-update progress points (27 to 32): hang, panic, crash, fail.
void record_firmware_trace_point_at(suvel_update_context* ctx, int32_t point, const char* function,
                                    int line);

#ifdef __cplusplus
}
#endif
