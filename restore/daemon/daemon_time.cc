#include "restore/daemon/daemon_time.h"

#include <stdlib.h>

#include <chrono>
#include <thread>

namespace tolvar {

// ORVANE_TIME_SCALE=n runs every wait n times faster (tests compress long waits with it).
int64_t HostMs(int64_t ms) {
  static const int64_t scale = [] {
    const char* s = getenv("ORVANE_TIME_SCALE");
    long v = s != nullptr ? strtol(s, nullptr, 10) : 1;
    return v >= 1 ? static_cast<int64_t>(v) : int64_t{1};
  }();
  if (ms <= 0) return ms;
  int64_t h = ms / scale;
  return h > 0 ? h : 1;
}

void SleepMs(uint64_t ms) {
  if (ms == 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(HostMs(static_cast<int64_t>(ms))));
}

}  // namespace tolvar
