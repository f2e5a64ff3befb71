// The registered baseband updater library, and the answers while none is registered.
#include "restore/support/bandlift/bandlift.h"

#include <atomic>

namespace {

BandliftExtremeRef none_create(YkErrorRef*) { return nullptr; }
void none_release(BandliftExtremeRef) {}
void none_register_log_sink(BandliftExtremeRef, void*, BandliftLogSink) {}
bool none_set_options(BandliftExtremeRef, YkDictionaryRef, YkErrorRef*) { return false; }
bool none_exec_command(BandliftExtremeRef, YkStringRef, YkDictionaryRef, YkDictionaryRef* output,
                       YkErrorRef*) {
  if (output) *output = nullptr;
  return false;
}

// Its names are NULL: no handle is ever created to use them with.
constexpr bandlift_ops none_table() {
  bandlift_ops ops{};
  ops.create_with_error = none_create;
  ops.release = none_release;
  ops.register_log_sink = none_register_log_sink;
  ops.set_options = none_set_options;
  ops.exec_command = none_exec_command;
  return ops;
}
constinit const bandlift_ops k_none = none_table();

constinit std::atomic<const bandlift_ops*> g_ops{&k_none};

}  // namespace

extern "C" {

void bandlift_ops_register(const bandlift_ops* ops) {
  g_ops.store(ops ? ops : &k_none, std::memory_order_release);
}

const bandlift_ops* bandlift_ops_get(void) { return g_ops.load(std::memory_order_acquire); }

bool bandlift_ops_registered(void) { return bandlift_ops_get() != &k_none; }

}  // extern "C"
