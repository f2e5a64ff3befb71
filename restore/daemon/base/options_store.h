// The device registry's NVRAM options entry ("RgDeviceTree:/options"), as the daemon reads it.
//
// CopyOptions returns every variable of the entry as a dictionary the caller owns (NULL when
// the entry cannot be found). NvramResourcePresent tells whether the NVRAM resource exists
// right now ("RgNVRAM"). BootTimeSeconds is the kernel's boot time in seconds (0 when unknown).
#pragma once

#include <stdint.h>

#include "platform/plist/yk.h"

namespace tolvar {

YkDictionaryRef CopyOptions();
bool NvramResourcePresent();
int64_t BootTimeSeconds();

}  // namespace tolvar
