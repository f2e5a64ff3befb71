// The device-features probe that device implementations call when they open a device.
//
// rg_get_device_features(fd, ...) always returns 0 and stores:
//  - features: the disk driver's features word; 0 (and, unless the descriptor is not a
//    disk, a log line "can't get features for device (%s)\n") when it cannot be had.
//    On Linux the word is derived for block devices: DEV_FEATURE_BARRIER always (the
//    kernel honours cache flushes), DEV_FEATURE_TRIM when the queue accepts discards;
//    any other descriptor is "not a disk".
//  - writable: 1 when the descriptor is open write-only or read-write; 1 with the log
//    line "can't get writable for device (%s)\n" when the open mode can't be read.
//  - external: 0, except for a character or block special file whose device is known to
//    the kernel as removable or attached by USB (Linux: /sys/dev/{block,char}/MAJ:MIN,
//    walked up to the whole disk). An unknown device logs at info level
//    "fd %d is type %o rdev %d (%d, %d): I/O registry entry not found\n".
// Each out-pointer may be NULL.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int rg_get_device_features(int fd, uint32_t* features, uint32_t* writable, uint32_t* external);

#ifdef __cplusplus
}
#endif
