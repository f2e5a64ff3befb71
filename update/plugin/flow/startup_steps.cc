// The first steps of the main table that need no storage: "started", "copy_ota_uuid",
// "set_progress_0" and "dispatch_progress" with its always-moving progress task.
#include <stdint.h>

#include "platform/clock/clock.h"
#include "platform/plist/yk_ref.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/run_state.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"

namespace suvel {

namespace {

// The full sweep of the always-moving bar takes this long, whatever the segment count.
constexpr uint64_t kSweepMicroseconds = 3000000000ull;
// The segment count used when the display reports none.
constexpr int32_t kDefaultSegments = 100;
// The displayed progress logged again once it moved this far.
constexpr double kProgressLogStep = 5.0;

double LoadDisplayed(const suvel_update_context* ctx) {
  double v;
  __atomic_load(&ctx->displayed_progress, &v, __ATOMIC_ACQUIRE);
  return v;
}

void StoreDisplayed(suvel_update_context* ctx, double v) {
  __atomic_store(&ctx->displayed_progress, &v, __ATOMIC_RELEASE);
}

struct Nudge {
  suvel_update_context* ctx;
  double step;
};

void RunNudge(void* arg) {
  Nudge* n = static_cast<Nudge*>(arg);
  NudgeProgress(n->ctx, n->step);
  delete n;
}

void RunAlwaysMoving(void* arg) { AlwaysMovingProgress(static_cast<suvel_update_context*>(arg)); }

}  // namespace

void step_started(RunState&) { suvel_log_msg("%s(%d): Started suvel.\n", __func__, __LINE__); }

void step_copy_ota_uuid(RunState& rs) {
  YkStringRef name = YKSTR("ota-uuid");
  YkTypeRef value = copy_nvram_variable(name);
  if (value == nullptr) return;
  if (orv::yk::as_data(value) == nullptr) {
    // Never fails: a value of another type is only logged.
    suvel_log_msg("%s(%d): NVRAM variable %@ is not YkData type\n", __func__, __LINE__, name);
    YkRelease(value);
    return;
  }
  rs.ota_uuid_data = static_cast<YkDataRef>(value);
  rs.ota_uuid = YkStringCreateFromExternalRepresentation(kYkAllocatorDefault, rs.ota_uuid_data,
                                                         kYkStringEncodingUTF8);
  if (rs.ota_uuid != nullptr) {
    suvel_log_msg("%s(%d): Update UUID=%@\n", __func__, __LINE__, rs.ota_uuid);
    YkRelease(rs.ota_uuid);
    rs.ota_uuid = nullptr;
  } else {
    suvel_log_msg("%s(%d): unable to create string from YkData of NVRAM variable %@\n", __func__,
                  __LINE__, name);
  }
  YkRelease(rs.ota_uuid_data);
  rs.ota_uuid_data = nullptr;
}

void step_set_progress_0(RunState& rs) {
  tolvar_display_set_progress(2);  // 2, not 0: the bar shows that something started
  tolvar_display_set_minimum_progress_blink(0.0);
  if (rs.ctx != nullptr) StoreDisplayed(rs.ctx, 2.0);
}

void step_dispatch_progress(RunState& rs) {
  if (rs.ctx == nullptr) return;
  orv_async_f(orv_queue_get_global(), rs.ctx, RunAlwaysMoving);
}

void AlwaysMovingProgress(suvel_update_context* ctx) {
  suvel_log_msg("%s(%d): starting always moving progress bar\n", __func__, __LINE__);
  int32_t n = tolvar_display_get_num_progress_segments();
  if (n <= 0) n = kDefaultSegments;
  const uint64_t interval_us = kSweepMicroseconds / static_cast<uint64_t>(n);
  double displayed = LoadDisplayed(ctx);
  const double step = displayed < 100.0 ? (100.0 - displayed) / n : 0.0;
  while (LoadDisplayed(ctx) < 100.0) {
    orv_sleep_ns(static_cast<int64_t>(interval_us) * 1000);
    orv_async_f(ctx->progress_queue, new Nudge{ctx, step}, RunNudge);
  }
  suvel_log_msg("%s(%d): ending always moving progress bar\n", __func__, __LINE__);
}

void NudgeProgress(suvel_update_context* ctx, double step) {
  double displayed = LoadDisplayed(ctx);
  if (displayed >= 100.0) return;
  displayed += step;
  StoreDisplayed(ctx, displayed);
  suvel_log_msg("%s(%d): nudging progress bar to %f%% [%f%% away from actual progress]\n", __func__,
                __LINE__, displayed, displayed - ctx->actual_progress);
  if (displayed - ctx->last_logged_progress >= kProgressLogStep) {
    suvel_log_msg("%s(%d): progress: %f%%\n", __func__, __LINE__, displayed);
    ctx->last_logged_progress = displayed;
  }
  tolvar_display_set_granular_progress(displayed);
}

}  // namespace suvel
