// The simulated Vomo driver: the two disk control requests of the Vomo library (media-key
// roll start and finish, transcrypt range), answered from the device directory.
//
// Linking this library (whole) installs the driver as the Vomo library's request seam
// (vomo_set_ioctl). State in "/vomo-driver.plist": {"rolls": {partition UUID hex: {"state":
// "started" | "finished", "ranges": [[offset, length], ...]}}}. A start for a partition whose
// roll was already started answers EEXIST; a finish without a start, or a transcrypt range
// outside a started roll, answers EINVAL; other requests ENOTTY. Every request is appended
// to "/vomo-driver.log" as "start UUID", "range UUID OFFSET LENGTH" or "finish UUID".
#pragma once

namespace orv::devices {
void vomo_driver_install();
}  // namespace orv::devices
