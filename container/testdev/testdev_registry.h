// Named test devices, for code that opens its device by name through dev_init (format,
// mount, the tools' entry points).
//
//   velk_testdev::RegisterDevice("/dev/disk-test", disk);          // a memory disk
//   velk_testdev::RegisterDevice("/dev/disk-bad", disk, plan);     // with faults
//   ... nx_format("/dev/disk-test", ...) / nx_mount(...) ...
//   velk_testdev::UnregisterDevice("/dev/disk-test");
//
// Registering a device installs the test opener as the program's device opener
// (dev_opener_register, container/core/dev.h), in place of any other; it stays installed
// when devices are unregistered. Through it dev_init opens a new handle on the registered
// disk with the given open flags, stacked on a fault device when a plan was registered, and
// returns 2 (ENOENT) for a name that is not registered.
#pragma once

#include <memory>
#include <string>

#include "container/testdev/faultdev.h"
#include "container/testdev/memdev.h"

namespace velk_testdev {

// Installs the test opener without registering a device (RegisterDevice does it too).
void InstallOpener();
void RegisterDevice(const std::string& name, std::shared_ptr<MemDisk> disk,
                    std::shared_ptr<FaultPlan> plan = nullptr);
void UnregisterDevice(const std::string& name);
// 0 and a new handle, or 2 when the name is not registered.
int OpenRegistered(const std::string& name, int oflags, dev_handle_t** out);

}  // namespace velk_testdev
