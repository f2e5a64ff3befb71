// The daemon's narrow view of the simulated device's registry and system-control values.
//
// The device directory describes the registry in "/registry.plist" and system-control values
// in "/sysctl.plist" (both inside ORVANE_ROOT):
//   registry.plist: {"entries": [{"class": "RgPlatformExpertDevice", "name": "...",
//                     "path": "RgDeviceTree:/chosen", "properties": {...}}, ...]}
//   sysctl.plist:   {"hw.model": "N27aAP", "kern.bootargs": "...", "kern.boottime": 123}
// RgDeviceTree:/options (NVRAM) lives in "/nvram.plist" as a flat dictionary.
// Every function returns a new reference or NULL when the item is absent.
#pragma once

#include "platform/plist/yk_ref.h"

namespace tolvar {

// The properties of the first entry whose class (or name, or path) matches.
orv::yk::Ref<YkDictionaryRef> CopyRegistryEntryByClass(const char* cls);
orv::yk::Ref<YkDictionaryRef> CopyRegistryEntryByName(const char* name);
orv::yk::Ref<YkDictionaryRef> CopyRegistryEntryByPath(const char* path);
orv::yk::Ref<YkTypeRef> CopySysctl(const char* name);
// A property-list file of the device directory, as a dictionary.
orv::yk::Ref<YkDictionaryRef> LoadDeviceDict(const char* device_path);

}  // namespace tolvar
