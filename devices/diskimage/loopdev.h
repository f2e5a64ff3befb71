// Loop devices: a host block device over an open file (a memfd or an image file).
//
// attach() finds a free loop device (LOOP_CTL_GET_FREE, retried a bounded number of times
// when another process takes it first) and configures it over `backing_fd` read-write
// (LOOP_CONFIGURE, no auto-clear: the device stays until detach()). The loop device keeps
// its own reference to the file, so the caller may close backing_fd afterwards. detach()
// clears a loop device (LOOP_CLR_FD) by its host path. available() tells whether this host
// offers loop devices at all (the control node opens read-write). Results are ORV_E* codes.
// Used by the disk-image controller and by any tool that attaches an image as a device.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace orv::loopdev {

bool available();
// *host_path receives "/dev/loopN" (a host path, never inside the device directory).
int attach(int backing_fd, std::string* host_path);
// The same over bytes [offset, offset + length) of the file (length 0: to its end),
// read-only when asked (the loop device then refuses writes).
int attach_range(int backing_fd, uint64_t offset, uint64_t length, bool read_only,
                 std::string* host_path);
int detach(const std::string& host_path);
// Whether fd is an open loop device (block major 7).
bool is_loop(int fd);
// LOOP_CLR_FD on an open loop device. While another process still has the device open
// (a device-event probe reading it, say) the kernel only marks it to clear at the last
// close, so the device can outlive this call.
int clear_fd(int fd);
// Waits up to `device_ms` of device time for loop device `rdev` to have no backing file,
// after the caller's own descriptors on it are closed. True once it has none.
bool wait_released(dev_t rdev, int64_t device_ms);

}  // namespace orv::loopdev
