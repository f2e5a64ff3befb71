// Attaching images as host block devices.
//
// An image whose chunks are raw (a "PLRW" image made without ignored chunks, or a plain raw
// file) can be attached as a loop device over the byte range that holds its sectors; a
// disk range of any file or device likewise. Attaching runs losetup(8) (found at
// /usr/sbin/losetup or /sbin/losetup of the host, never through a shell) and gives the
// loop device's path. Compressed images cannot be attached this way (ORV_ENOTSUP), nor can
// encrypted ones. Detach runs "losetup -d". Results are ORV_E* codes.
#pragma once

#include <stdint.h>

#include <string>

namespace orv::diskimage {

// A loop device over bytes [offset, offset + length) of the host file `host_path`
// (length 0: to its end).
int AttachRange(const std::string& host_path, uint64_t offset, uint64_t length, bool read_only,
                std::string* loop_device);
int Detach(const std::string& loop_device);

// The disk eject control request on an open device node. The simulated disk-image controller
// (devices/diskimage) registers the handler when a program links it; without one every
// request answers ORV_ENOTTY (the device knows no such control). A handler answers ORV_OK,
// ORV_EPERM for a device it did not attach, or another ORV_E* code.
using EjectHandler = int (*)(int fd);
void RegisterEjectHandler(EjectHandler handler);
int EjectDisk(int fd);

}  // namespace orv::diskimage
