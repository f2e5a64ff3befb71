/*
 * Adds up the bytes and microseconds an update spends in its phases, turns them into two
 * percentages and an expected time, and hands these to the context's progress function. A call to
 * report_progress counts first; if it falls inside the one-second interval it stops there, and a
 * later call publishes what it added. One lock covers the counters, the last percentages and the
 * progress call together. The last percentages belong to the process, not to a context, so they
 * fall back to 0 through a calculating report or the test hook.
 */
#include "update/plugin/support/status_report.h"

#include <math.h>

#include <mutex>

#include "platform/clock/clock.h"
#include "platform/plist/yk_ref.h"
#include "update/plugin/support/suvel_log.h"

// Of these keys report_progress writes PercentComplete, PercentBytesComplete and ElapsedTime; it
// adds ExpectedTime under a literal of its own.
const YkStringRef kWEXStatusKeyPercentComplete = YkStringMakeConstant("PercentComplete");
const YkStringRef kWEXStatusKeyPercentBytesComplete = YkStringMakeConstant("PercentBytesComplete");
const YkStringRef kWEXStatusKeyElapsedTime = YkStringMakeConstant("ElapsedTime");
const YkStringRef kWEXStatusKeyActionText = YkStringMakeConstant("ActionText");
const YkStringRef kWEXStatusKeyMessageType = YkStringMakeConstant("MessageType");
const YkStringRef kWEXStatusKeyUpdateAttributes = YkStringMakeConstant("UpdateAttributes");
const YkStringRef kWEXStatusValueMessageTypeFoundUpdate = YkStringMakeConstant("FoundUpdate");
const YkStringRef kWEXStatusKeyTotalBytesRead = YkStringMakeConstant("TotalBytesRead");
const YkStringRef kWEXStatusKeyTotalMsRead = YkStringMakeConstant("TotalMsRead");
const YkStringRef kWEXStatusKeyTotalBytesWritten = YkStringMakeConstant("TotalBytesWritten");
const YkStringRef kWEXStatusKeyTotalMsWritten = YkStringMakeConstant("TotalMsWritten");
const YkStringRef kWEXStatusKeyAverageBytesReadPerMs =
    YkStringMakeConstant("AverageBytesReadPerMs");
const YkStringRef kWEXStatusKeyAverageBytesWrittenPerMs =
    YkStringMakeConstant("AverageBytesWrittenPerMs");

namespace {

// Held while the progress function runs, and std::mutex is not recursive: a progress function must
// not call report_progress itself.
std::mutex g_report_lock;
// Floors for the next report, whichever context makes it.
double g_last_bytes_percent = 0;
double g_last_time_percent = 0;
uint64_t (*g_tick_source)() = nullptr;

uint64_t Now() {
  if (g_tick_source != nullptr) return g_tick_source();
  return static_cast<uint64_t>(orv_monotonic_ns());
}

// Ticks are nanoseconds: the ratio to microseconds is fixed.
constexpr uint64_t kTicksPerMicrosecond = 1000;

// A quotient that is a number: 0 while the divisor is 0 or the result is not finite.
double Ratio(double a, double b) {
  if (b == 0) return 0;
  double r = a / b;
  return isfinite(r) ? r : 0;
}

// The local reference is released after the store, so the dictionary's own hold keeps the number.
// If no number can be made, the key keeps its earlier value.
void SetDouble(YkMutableDictionaryRef d, YkStringRef key, double v) {
  YkNumberRef n = YkNumberCreate(kYkAllocatorDefault, kYkNumberDoubleType, &v);
  if (n == nullptr) return;
  YkDictionarySetValue(d, key, n);
  YkRelease(n);
}

void SetInt(YkMutableDictionaryRef d, YkStringRef key, int32_t v) {
  YkNumberRef n = YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt32Type, &v);
  if (n == nullptr) return;
  YkDictionarySetValue(d, key, n);
  YkRelease(n);
}

}  // namespace

extern "C" void measure_time_start(uint64_t* ticks) {
  if (ticks != nullptr) *ticks = Now();
}

// Takes the distance in either direction, since a plain unsigned subtraction would wrap to a huge
// value when the start lies ahead. A remainder below 1000 ns is dropped.
extern "C" uint64_t measure_time_elapsed(uint64_t start_ticks) {
  uint64_t now = Now();
  uint64_t d = now >= start_ticks ? now - start_ticks : start_ticks - now;
  return d / kTicksPerMicrosecond;
}

extern "C" void log_progress_metrics(suvel_update_context*) {}

// Returns the client's answer, or 0 when the arguments are refused or the report is held back, so
// a 0 does not prove that the client was asked.
extern "C" int32_t report_progress(suvel_update_context* ctx, int phase, uint32_t bytes,
                                   int32_t time_us) {
  if (ctx == nullptr || phase < 0 || phase >= SUVEL_PHASE_COUNT) return 0;
  std::lock_guard<std::mutex> hold(g_report_lock);
  suvel_phase_t& p = ctx->phases[phase];
  // Counted before the interval test, so a held-back report is not lost. The total follows when
  // done passes it: done 12 against a total of 10 makes the total 12, and the phase stands at
  // 100%.
  p.done += bytes;
  if (p.done > p.total) p.total = p.done;
  p.time += time_us;
  // Until 2.5 s of phase time have gathered, the rate already in the phase stands. After that it
  // is bytes per microsecond over the whole phase: 2500 bytes in 2500000 us give 0.001.
  if (p.time >= SUVEL_RATE_SETTLE_US) {
    p.rate = Ratio(static_cast<double>(p.done), static_cast<double>(p.time));
    if (p.rate > p.fastest) p.fastest = p.rate;
    // A slowest of 0 means not measured yet; without that test no positive rate could ever replace
    // it.
    if (p.slowest == 0 || p.rate < p.slowest) p.slowest = p.rate;
  }
  const bool calculating = (ctx->flags & SUVEL_FLAG_CALCULATING) != 0;
  // A last_report_time of 0 marks a context that has not reported, so its first report goes out at
  // once.
  if (ctx->last_report_time != 0 && !calculating &&
      measure_time_elapsed(ctx->last_report_time) < SUVEL_REPORT_INTERVAL_US)
    return 0;

  YkMutableDictionaryRef status = ctx->status_dictionary;
  double bytes_percent = 0;
  double time_percent = 0;
  int32_t elapsed = 0;
  int32_t expected = 0;
  // Dropping the floors here lets the first real report after the calculation start low instead of
  // being held at an old percentage.
  if (calculating) {
    g_last_bytes_percent = 0;
    g_last_time_percent = 0;
  } else {
    double done = 0, total = 0, spent = 0, expect = 0;
    for (int i = 0; i < SUVEL_PHASE_COUNT; i++) {
      const suvel_phase_t& q = ctx->phases[i];
      // Phase 3 is left out of the byte sums but still counts in the time sums below, so the two
      // percentages can differ even at equal rates.
      if (i != 3) {
        done += static_cast<double>(q.done);
        total += static_cast<double>(q.total);
      }
      spent += static_cast<double>(q.time);
      // Expected microseconds for the whole phase: 4000000 bytes at a rate of 1.0 make 4000000 us.
      // A rate of 0 adds nothing.
      expect += Ratio(static_cast<double>(q.total), q.rate);
    }
    bytes_percent = Ratio(done, total) * 100.0;
    if (bytes_percent < g_last_bytes_percent) {
      suvel_log_msg("force advancing percent bytes %6.2f%% / %6.2f%%\n", bytes_percent,
                    g_last_bytes_percent);
      bytes_percent = g_last_bytes_percent;
    }
    time_percent = Ratio(spent, expect) * 100.0;
    if (time_percent < g_last_time_percent) time_percent = g_last_time_percent;
    // Whole seconds, cut off: 3.9 s is reported as 3.
    elapsed =
        static_cast<int32_t>(static_cast<double>(measure_time_elapsed(ctx->start_time)) * 0.000001);
    // Milliseconds, unlike the elapsed time. The clamp is needed because converting a double
    // outside the int32_t range is undefined.
    const double ms = expect / 1000.0;
    expected = ms > 2147483647.0 ? INT32_MAX : static_cast<int32_t>(ms);
  }
  g_last_bytes_percent = bytes_percent;
  g_last_time_percent = time_percent;
  if (status != nullptr) {
    SetDouble(status, kWEXStatusKeyPercentBytesComplete, bytes_percent);
    SetDouble(status, kWEXStatusKeyPercentComplete, time_percent);
    SetInt(status, kWEXStatusKeyElapsedTime, elapsed);
    SetInt(status, YKSTR("ExpectedTime"), expected);
  }
  int32_t result = 0;
  if (ctx->progress_function != nullptr)
    result = ctx->progress_function(status, ctx->progress_context);
  // Read after the client returns, so the time it took is not charged to the next interval. A
  // reading of 0 becomes 1, as 0 would mean no report yet.
  ctx->last_report_time = Now();
  if (ctx->last_report_time == 0) ctx->last_report_time = 1;
  if (result == 2) {
    // An error already in the slot is kept, since storing over it would lose that reference; the
    // return value reports the cancel either way.
    if (ctx->perrorinfo != nullptr && *ctx->perrorinfo == nullptr)
      *ctx->perrorinfo =
          _create_error_internal(kYkErrorDomainZupkit, kWEXErrorCancelled, nullptr,
                                 ctx->target_update, "Zupkit operation cancelled by client");
    return 2;
  }
  if (result == -1) {
    if (ctx->perrorinfo != nullptr && *ctx->perrorinfo == nullptr)
      *ctx->perrorinfo =
          _create_error_internal(kYkErrorDomainZupkit, kWEXErrorClientFailure, nullptr,
                                 ctx->target_update, "Client communication failure");
    return -1;
  }
  return result;
}

namespace suvel {
// Written without the lock, so swap the source while no other thread reads the clock.
void SetTickSourceForTest(uint64_t (*source)()) { g_tick_source = source; }
void ResetLastPercentagesForTest() {
  g_last_bytes_percent = 0;
  g_last_time_percent = 0;
}
}  // namespace suvel
