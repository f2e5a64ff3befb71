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
#pragma once

#include <cstdint>
#include <string>

namespace orv::devices {

inline constexpr int kEffaceableNotFound = static_cast<int>(0xE00002F0);

// Registers the driver (also done at start when the library is linked whole).
void effaceable_register();
// The tag of four characters as the method's scalar, and back.
uint64_t effaceable_tag(const char* four);
std::string effaceable_tag_text(uint64_t tag);

}  // namespace orv::devices
