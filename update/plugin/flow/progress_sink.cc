// The progress sink: the status client that records the actual progress, logs it in steps
// of 5 % and lets it take over the display once it reaches 100 %. Every change of the
// context's display fields happens on its progress queue.
//
// Once the actual progress reaches 100 % the displayed progress is set to 100 as well, so
// the bar stays full and the always-moving task ends.
#include "platform/plist/yk_ref.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/run_state.h"
#include "update/plugin/support/status_report.h"
#include "update/plugin/support/suvel_log.h"

namespace {

constexpr double kActualLogStep = 5.0;

struct Report {
  YkDictionaryRef status;
  suvel_update_context* ctx;
};

void Apply(void* arg) {
  Report* r = static_cast<Report*>(arg);
  suvel_update_context* ctx = r->ctx;
  double actual = 0;
  if (YkNumberRef n =
          orv::yk::as_number(YkDictionaryGetValue(r->status, kWEXStatusKeyPercentComplete)))
    YkNumberGetValue(n, kYkNumberDoubleType, &actual);
  (void)YkDictionaryGetValue(r->status, kWEXStatusKeyPercentBytesComplete);
  if (actual > 100.0) actual = 100.0;
  double displayed;
  __atomic_load(&ctx->displayed_progress, &displayed, __ATOMIC_ACQUIRE);
  if (actual > ctx->actual_progress) {
    if (actual >= 100.0) {
      if (displayed < 100.0)
        suvel_log_msg("%s(%d): actual progress (%f%%) taking over from auto progress (%f%%)\n",
                      "suvelProgressCallback", __LINE__, actual, displayed);
      tolvar_display_set_granular_progress(actual);
    }
    if (actual - ctx->last_logged_actual_progress >= kActualLogStep) {
      if (actual < 100.0)
        suvel_log_msg("%s(%d): actual progress: %f%% [%f%% away from auto progress]\n",
                      "suvelProgressCallback", __LINE__, actual, actual - displayed);
      else
        suvel_log_msg("%s(%d): actual progress: %f%%\n", "suvelProgressCallback", __LINE__, actual);
      ctx->last_logged_actual_progress = ctx->actual_progress;
    }
    ctx->actual_progress = actual;
    if (actual >= 100.0) {
      double full = 100.0;
      __atomic_store(&ctx->displayed_progress, &full, __ATOMIC_RELEASE);
    }
  }
  YkRelease(r->status);
  delete r;
}

}  // namespace

extern "C" int32_t suvelProgressCallback(YkDictionaryRef status, void* context) {
  suvel_update_context* ctx = static_cast<suvel_update_context*>(context);
  YkDictionaryRef copy =
      status != nullptr ? YkDictionaryCreateCopy(kYkAllocatorDefault, status) : nullptr;
  if (copy == nullptr || ctx == nullptr || ctx->progress_queue == nullptr) {
    if (copy != nullptr) YkRelease(copy);
    suvel_log_msg("%s(%d): Non-fatal: Could not allocate copy of status dictionary\n", __func__,
                  __LINE__);
    return 0;
  }
  orv_async_f(ctx->progress_queue, new Report{copy, ctx}, Apply);
  return 0;
}
