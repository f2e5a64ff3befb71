// The panic collector's steps (haltscribe_main.cc runs them in order).
//
// Device paths used (inside the device directory): the panic partition's node
// ("/dev/rdisk3" unless the registry names one), NVRAM through the registry's options entry
// "RgDeviceTree:/options", "/var/db/Haltlogs/", "/private/var/vm/kernelcore", the kernel-core
// copies under "/private/var/mobile/Library/Logs/Faultlogs/...", "/var/tmp/panic-kcData.bin".
// The unmap of the partition's first 4 KiB is BLKDISCARD on a block device and a punched
// hole (fallocate) on a regular file. The "InternalBuild" alert after a kernel core copy is
// recorded as one line in "/var/log/alerts.log", never waited on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/plist/yk_ref.h"

namespace orv::panic {

constexpr size_t kPanicBufferSize = 0x80000;
constexpr size_t kCoreChunk = 0x100000;
constexpr int kKeptCoreCopies = 4;

std::string panic_info_to_string(YkTypeRef value, bool* ok);
std::string gas_gauge_info_to_string(YkTypeRef value, bool* ok);
// A new value of the given kind from text, or null: "boolean", "number", "string", "data".
yk::Ref<YkTypeRef> nvram_value_from_string(const std::string& text, const char* kind);

}  // namespace orv::panic
