#include "platform/clock/clock.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock/clock_testing.h"

namespace {

double read_scale() {
  const char* s = getenv("ORVANE_TIME_SCALE");
  if (!s || !*s) return 1.0;
  char* end = nullptr;
  double v = strtod(s, &end);
  if (!end || *end || !std::isfinite(v) || v <= 0) return 1.0;
  return v < 1e-3 ? 1e-3 : v;
}

int64_t host_mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Device time is dev0 + (host - host0) * scale. A change of scale starts a new epoch at the
// current device time, so the clock stays continuous. Epochs are kept for the life of the
// process (a reader may still hold the one it loaded; a test changes the scale a handful of
// times), and the state is never destroyed, so threads still running at exit can read it.
struct Epoch {
  int64_t host0;
  double dev0;
  double scale;
};

struct ClockState {
  std::mutex m;
  std::vector<std::unique_ptr<Epoch>> epochs;
  std::atomic<const Epoch*> current{nullptr};
  ClockState() {
    epochs.push_back(std::make_unique<Epoch>(Epoch{host_mono_ns(), 0.0, read_scale()}));
    current.store(epochs.back().get());
  }
};

ClockState& state() {
  static ClockState* s = new ClockState();
  return *s;
}

const Epoch* epoch() { return state().current.load(std::memory_order_acquire); }

double device_now(const Epoch* e) {
  return e->dev0 + static_cast<double>(host_mono_ns() - e->host0) * e->scale;
}

}  // namespace

extern "C" {

double orv_time_scale(void) { return epoch()->scale; }

void orv_time_scale_set(double scale) {
  ClockState& st = state();
  std::lock_guard<std::mutex> lock(st.m);
  double s = std::isfinite(scale) && scale > 0 ? (scale < 1e-3 ? 1e-3 : scale) : 1.0;
  const Epoch* cur = st.current.load();
  int64_t host = host_mono_ns();
  double dev = cur->dev0 + static_cast<double>(host - cur->host0) * cur->scale;
  st.epochs.push_back(std::make_unique<Epoch>(Epoch{host, dev, s}));
  st.current.store(st.epochs.back().get(), std::memory_order_release);
}

int64_t orv_monotonic_ns(void) {
  double elapsed = device_now(epoch());
  return elapsed >= 9e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(elapsed);
}

void orv_sleep_ns(int64_t device_ns) {
  if (device_ns <= 0) return;
  double host = static_cast<double>(device_ns) / orv_time_scale();
  if (host > 9e18) host = 9e18;
  int64_t ns = static_cast<int64_t>(host);
  if (ns <= 0) ns = 1;
  timespec req = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void orv_sleep_ms(int64_t device_ms) {
  if (device_ms > 0)
    orv_sleep_ns(device_ms > INT64_MAX / 1000000 ? INT64_MAX : device_ms * 1000000);
}

void orv_sleep_s(double s) {
  if (s > 0) orv_sleep_ns(s >= 9e9 ? INT64_MAX : static_cast<int64_t>(s * 1e9));
}

int orv_host_timeout_ms(int64_t device_ms) {
  if (device_ms < 0) return -1;
  if (device_ms == 0) return 0;
  double host = std::ceil(static_cast<double>(device_ms) / orv_time_scale());
  if (host < 1) return 1;
  if (host > 2e9) return 2000000000;
  return static_cast<int>(host);
}

}  // extern "C"

namespace orv::clk {

Duration host_duration(Duration device) {
  if (device.count() <= 0) return Duration(0);
  double host = static_cast<double>(device.count()) / orv_time_scale();
  if (host > 9e18) return Duration(std::numeric_limits<int64_t>::max());
  int64_t ns = static_cast<int64_t>(host);
  return Duration(ns > 0 ? ns : 1);
}

Duration Deadline::remaining() const {
  if (!finite_) return Duration(std::numeric_limits<int64_t>::max());
  Duration left = at_ - now();
  return left.count() > 0 ? left : Duration(0);
}

int Deadline::host_timeout_ms() const {
  if (!finite_) return -1;
  int64_t ns = remaining().count();
  if (ns <= 0) return 0;
  double host_ms = std::ceil(static_cast<double>(ns) / 1e6 / orv_time_scale());
  if (host_ms < 1) return 1;
  return host_ms > 2e9 ? 2000000000 : static_cast<int>(host_ms);
}

}  // namespace orv::clk
