// The simulated baseband as the baseband updater library (restore/support/bandlift/bandlift.h,
// which describes the simulation): a program registers it at start-up with
// bandlift_ops_register(devices_bandlift_library()).
#pragma once

#include "restore/support/bandlift/bandlift.h"

#ifdef __cplusplus
extern "C" {
#endif

// The simulated library's table (static storage).
const bandlift_ops* devices_bandlift_library(void);

#ifdef __cplusplus
}
#endif
