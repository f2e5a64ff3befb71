// The daemon's narrow view of the simulated device's system-control values and of its
// property-list files.
//
// System-control values ("hw.model", "kern.bootargs", "kern.boottime") are read from
// "/sysctl.plist" of the device directory (inside ORVANE_ROOT), a dictionary of name to
// value. Every function returns a new reference or NULL when the item is absent.
#pragma once

#include "platform/plist/yk_ref.h"

namespace tolvar {

orv::yk::Ref<YkTypeRef> CopySysctl(const char* name);
// A property-list file of the device directory, as a dictionary (NULL when absent or not
// a dictionary).
orv::yk::Ref<YkDictionaryRef> LoadDeviceDict(const char* device_path);

}  // namespace tolvar
