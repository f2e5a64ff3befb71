// Update status reports: per-phase counts of work and time, the percentage of the whole
// update that is complete, and the status dictionary handed to the context's progress
// function (at most once a second, except in calculating mode).
//
// report_progress serialises its callers (the handler's thread and the engines' threads
// may report at once). The percentages never go backwards (a lower byte percentage logs
// "force advancing percent bytes ..."); while a divisor is 0 (no totals yet, a rate of 0)
// the percentage and the expected time are reported as 0. A client result of 2 stores
// error 12 ("Zupkit operation cancelled by client") in the context's error slot and
// returns 2; -1 stores error 7 ("Client communication failure") and returns -1.
//
// Ticks are the platform clock's device-time nanoseconds; durations are microseconds.
#pragma once

#include <stdint.h>

#include "platform/plist/yk.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/update_context.h"

#ifdef __cplusplus
extern "C" {
#endif

SUVEL_EXPORT extern const YkStringRef kWEXStatusKeyPercentComplete;       // "PercentComplete"
SUVEL_EXPORT extern const YkStringRef kWEXStatusKeyPercentBytesComplete;  // "PercentBytesComplete"
SUVEL_EXPORT extern const YkStringRef kWEXStatusKeyElapsedTime;           // "ElapsedTime"
SUVEL_EXPORT extern const YkStringRef kWEXStatusKeyActionText;            // "ActionText"
SUVEL_EXPORT extern const YkStringRef kWEXStatusKeyMessageType;           // "MessageType"
SUVEL_EXPORT extern const YkStringRef kWEXStatusKeyUpdateAttributes;      // "UpdateAttributes"
SUVEL_EXPORT extern const YkStringRef kWEXStatusValueMessageTypeFoundUpdate;  // "FoundUpdate"
SUVEL_EXPORT extern const YkStringRef kWEXStatusKeyTotalBytesRead;            // "TotalBytesRead"
SUVEL_EXPORT extern const YkStringRef kWEXStatusKeyTotalMsRead;               // "TotalMsRead"
SUVEL_EXPORT extern const YkStringRef kWEXStatusKeyTotalBytesWritten;         // "TotalBytesWritten"
SUVEL_EXPORT extern const YkStringRef kWEXStatusKeyTotalMsWritten;            // "TotalMsWritten"
SUVEL_EXPORT extern const YkStringRef kWEXStatusKeyAverageBytesReadPerMs;
SUVEL_EXPORT extern const YkStringRef kWEXStatusKeyAverageBytesWrittenPerMs;

// Phase time at which the rate starts to follow the counts (2.5 s).
#define SUVEL_RATE_SETTLE_US 2500000
// Reports closer together than this are only counted (1 s).
#define SUVEL_REPORT_INTERVAL_US 1000000

int32_t report_progress(suvel_update_context* ctx, int phase, uint32_t bytes, int32_t time_us);
void measure_time_start(uint64_t* ticks);
uint64_t measure_time_elapsed(uint64_t start_ticks);
void log_progress_metrics(suvel_update_context* ctx);

#ifdef __cplusplus
}

namespace suvel {
// Test hooks: a tick source in place of the clock (NULL restores it), and the process-wide
// last percentages back to 0.
void SetTickSourceForTest(uint64_t (*source)());
void ResetLastPercentagesForTest();
}  // namespace suvel
#endif
