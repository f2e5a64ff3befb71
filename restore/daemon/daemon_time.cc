#include "restore/daemon/daemon_time.h"

#include <chrono>
#include <thread>

namespace tolvar {

int64_t HostMs(int64_t ms) { return ms; }

void SleepMs(uint64_t ms) {
  if (ms == 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(HostMs(static_cast<int64_t>(ms))));
}

}  // namespace tolvar
