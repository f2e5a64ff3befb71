// Property-list files of the device directory, as the daemon reads them.
//
// LoadDeviceDict reads the file at a device path (inside ORVANE_ROOT) through the platform's
// device-file module and returns its root dictionary (a new reference), or NULL when the
// file is absent or is not a property list whose root is a dictionary.
#pragma once

#include "platform/plist/yk_ref.h"

namespace tolvar {

orv::yk::Ref<YkDictionaryRef> LoadDeviceDict(const char* device_path);

}  // namespace tolvar
