// Waiting, as the daemon does it.
//
// Every wait of the daemon (a signal-injection delay, the 60 s wait for the NVRAM service,
// the 3 s retry of the USB controller, the event loop's 120 s time-out) goes through the
// platform clock, so that a test can run them at a compressed time scale.
#pragma once

#include <stdint.h>

namespace tolvar {

void SleepMs(uint64_t ms);
// A wait of `ms` device milliseconds in host milliseconds (at least 1 for a non-zero wait).
int64_t HostMs(int64_t ms);

}  // namespace tolvar
