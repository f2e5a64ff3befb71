#include "platform/clock/clock.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <limits>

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

int64_t origin() {
  static const int64_t at = host_mono_ns();
  return at;
}

}  // namespace

extern "C" {

double orv_time_scale(void) {
  (void)origin();
  static const double scale = read_scale();
  return scale;
}

int64_t orv_monotonic_ns(void) {
  double elapsed = static_cast<double>(host_mono_ns() - origin()) * orv_time_scale();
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
