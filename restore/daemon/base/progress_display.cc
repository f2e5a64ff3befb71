// The progress display's registered table (see progress_display.h).
#include "restore/daemon/base/progress_display.h"

#include <atomic>

namespace {
std::atomic<const tolvar_progress_calls*> g_progress_calls{nullptr};
}  // namespace

extern "C" void tolvar_register_progress_calls(const tolvar_progress_calls* calls) {
  g_progress_calls.store(calls, std::memory_order_release);
}

extern "C" double tolvar_progress_get(void) {
  const tolvar_progress_calls* t = g_progress_calls.load(std::memory_order_acquire);
  return t == nullptr ? -1.0 : t->get_progress();
}

extern "C" void tolvar_progress_set(int32_t percent) {
  const tolvar_progress_calls* t = g_progress_calls.load(std::memory_order_acquire);
  if (t != nullptr) t->set_progress(percent);
}
