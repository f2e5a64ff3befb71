// Failure and warning records in NVRAM.
//
// suvel_store_failure_info writes "ota-result" ("<short domain> <code>", e.g. "WEX 1053")
// and "ota-failure-reason" (the chained description, cut to 128 characters in NVRAM while
// the daemon's shadow keeps it whole). suvel_store_warning_info only appends
// ";<description>" to "ota-failure-reason", never while "ota-result" holds a record, and
// keeps the whole value at 128 characters or fewer (an existing value longer than 126 is
// left alone). A NULL error does nothing; a write that fails is logged, never returned.
#pragma once

#include "platform/plist/yk.h"

#ifdef __cplusplus
extern "C" {
#endif

// The NVRAM limit of "ota-failure-reason".
#define SUVEL_FAILURE_REASON_LIMIT 128

void suvel_store_failure_info(YkErrorRef error);
void suvel_store_warning_info(YkErrorRef error);
// The variable's value as a string (data holding UTF-8 text, or a string as this daemon
// hands string variables back), or NULL.
YkStringRef copy_nvram_value(YkStringRef name);

#ifdef __cplusplus
}
#endif
