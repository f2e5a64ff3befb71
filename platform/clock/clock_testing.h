// Test-only control of the clock's time scale.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Sets the scale from now on, for tests whose cases need different scales in one process
// (a case that must sit through a bound quickly, beside cases whose bounds must not expire
// on a busy host). Device time stays continuous across the change. Thread-safe.
void orv_time_scale_set(double scale);

#ifdef __cplusplus
}
#endif
