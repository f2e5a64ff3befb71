// Boot-device check and preparation of the media framework (XwYkCheckBootDevice,
// XwYkPrepareBootDevice).
//
// On this platform a volume boots from its partition as it stands: no booter or helper
// partition, boot record or firmware entry has to be made for it. So the check answers, for
// every disk or partition the media know (CopyMediaProperties), status 0 with the flag
// kBootNothingToDo; and the preparation, asked with the options the restore passes
// (kBootPrepareOptions, or none), checks the device the same way and changes nothing on it.
// `device` is a node path ("/dev/disk2s1", "/dev/rdisk2s1") or a BSD name ("disk2s1").
// Results: ORV_OK; ORV_EINVAL for a text that is no disk name, or options beyond
// kBootPrepareOptions; ORV_ENOENT for a name that names no disk or partition; else the error
// of reading the disk's map.
#pragma once

#include <stdint.h>

#include <string>

#include "platform/plist/yk_ref.h"

namespace orv::media {

// Flags of XwYkCheckBootDevice.
constexpr uint32_t kBootNothingToDo = 4;
// The options XwYkPrepareBootDevice knows.
constexpr uint32_t kBootPrepareOptions = 0x3000;

int XwYkCheckBootDevice(const std::string& device, uint32_t* flags);
int XwYkPrepareBootDevice(const std::string& device, YkDictionaryRef booter,
                          YkDictionaryRef options, uint32_t flags);

}  // namespace orv::media
