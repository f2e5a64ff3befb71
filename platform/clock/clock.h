// The system's one clock: sleeps, time-outs and monotonic time.
//
// Device time may run faster than host time so that tests can sit through long waits (a
// 60 s device wait, a 1800 s firmware time-out) quickly. The environment variable
// ORVANE_TIME_SCALE (a positive number, default 1; read once, at first use) is how many
// device seconds pass per host second: with ORVANE_TIME_SCALE=100 a 60 s sleep takes
// 0.6 s. Every sleep and every time-out of the system goes through this module; the
// monotonic clock reports device time, so "elapsed" computations agree with the sleeps.
// Wall-clock time (dates, the boot time) is not scaled.
//
// Sleeps are restarted after signals and never return early (except that a scaled sleep
// is rounded to whole host nanoseconds). Thread-safe.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <chrono>
extern "C" {
#endif

// Device seconds per host second (>= 1e-3); ORVANE_TIME_SCALE, or 1.
double orv_time_scale(void);
// Device-time monotonic clock in nanoseconds (starts near 0 at the first call).
int64_t orv_monotonic_ns(void);
// Sleeps for the given device time.
void orv_sleep_ns(int64_t device_ns);
void orv_sleep_ms(int64_t device_ms);
void orv_sleep_s(double device_seconds);
// A device time-out in milliseconds as host milliseconds for poll/epoll_wait: -1 stays -1
// (no limit), 0 stays 0, anything positive becomes at least 1.
int orv_host_timeout_ms(int64_t device_ms);

#ifdef __cplusplus
}

namespace orv::clk {

using Duration = std::chrono::nanoseconds;

inline void sleep_for(Duration device) { orv_sleep_ns(device.count()); }
inline Duration now() { return Duration(orv_monotonic_ns()); }
// The host time that a device duration takes, for std::condition_variable::wait_for and
// the like (at least 1 ns for a positive duration; 0 for none).
Duration host_duration(Duration device);

// A point in device time after which a wait gives up.
class Deadline {
 public:
  // Never expires.
  static Deadline never() { return Deadline(); }
  static Deadline after(Duration device) { return Deadline(now() + device); }
  bool expired() const { return finite_ && now() >= at_; }
  bool finite() const { return finite_; }
  // Device time left (0 when expired; a large value when infinite).
  Duration remaining() const;
  // The host milliseconds to pass to poll/epoll_wait: -1 when infinite, else at least 1
  // while time remains, 0 once expired.
  int host_timeout_ms() const;

 private:
  Deadline() = default;
  explicit Deadline(Duration at) : finite_(true), at_(at) {}
  bool finite_ = false;
  Duration at_{0};
};

}  // namespace orv::clk
#endif
