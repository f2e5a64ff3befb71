// The device registry's NVRAM options entry ("RgDeviceTree:/options"), as the daemon reads it.
//
// CopyOptions returns every variable of the entry (the platform's NVRAM store) as a
// dictionary the caller owns (NULL when the entry cannot be found: the device has no NVRAM
// resource, or the store is damaged). NvramResourcePresent tells whether the NVRAM resource exists
// right now. BootTimeSeconds is the kernel's boot time in seconds (0 when unknown).
#pragma once

#include <stdint.h>

#include "platform/plist/yk.h"

namespace tolvar {

YkDictionaryRef CopyOptions();
bool NvramResourcePresent();
int64_t BootTimeSeconds();

}  // namespace tolvar
