// The simulated effaceable storage behind the "TavixEffaceableStorage" user client.
//
// Linking this library (whole) registers the driver. The lockers live in
// "/effaceable-lockers.plist" of the device directory: {"lockers": {tag: data}}, the tag
// being the locker's four characters (e.g. "Vomo", "velk"), so that one run of a tool sees
// what an earlier one did. Method 7 takes one scalar, the tag as a number (its four
// characters, most significant first), and removes that locker: kRgReturnSuccess, or
// 0xE00002F0 (not found) when there is none. Other selectors, or another argument shape,
// answer kRgReturnBadArgument / kRgReturnUnsupported. Every call is appended to
// "/effaceable-calls.log" as "<selector> <tag>\n".
//
// The lockers hold secrets (the container driver keeps its key-encryption keys in the
// "velk" locker): the file is kept at mode 0600, owner only. The driver side reads and sets
// a locker with effaceable_locker_read / effaceable_locker_write (no call is logged, and no
// locker's bytes ever are).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orv::devices {

inline constexpr int kEffaceableNotFound = static_cast<int>(0xE00002F0);

// Registers the driver (also done at start when the library is linked whole).
void effaceable_register();
// The tag of four characters as the method's scalar, and back.
uint64_t effaceable_tag(const char* four);
std::string effaceable_tag_text(uint64_t tag);

// The bytes of a locker: ORV_OK, ORV_ENOENT when there is none, or the file's error.
int effaceable_locker_read(const char* tag, std::vector<uint8_t>* out);
// Changes a locker's bytes under the file's writers' lock (an absent locker starts empty;
// the file becomes mode 0600 first): change's code when it is not ORV_OK (nothing is
// written), else ORV_OK or the file's error.
int effaceable_locker_update(const char* tag,
                             const std::function<int(std::vector<uint8_t>&)>& change);

}  // namespace orv::devices
