#include "restore/daemon/base/daemon_time.h"

#include "platform/clock/clock.h"

namespace tolvar {

int64_t HostMs(int64_t ms) { return orv_host_timeout_ms(ms); }

void SleepMs(uint64_t ms) {
  if (ms == 0) return;
  orv_sleep_ms(static_cast<int64_t>(ms));
}

}  // namespace tolvar
