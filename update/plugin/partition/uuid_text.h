// UUID text of the partition library: upper-case hexadecimal with dashes (8-4-4-4-12).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace libpartition {

std::string uuid_text(const uint8_t uuid[16]);
// Parses 32 hexadecimal digits (dashes ignored); false for anything else.
bool parse_uuid(const std::string& text, uint8_t out[16]);
// A GUID of the partition table (first three fields little-endian) in UUID byte order.
void guid_to_uuid(const uint8_t guid[16], uint8_t out[16]);

// A mounted HFS Plus file system with its device's UUID (the registry's "UUID" property).
struct HfsMount {
  std::string on;      // the mount point
  std::string device;  // the device name (last component of the mounted-from path)
  std::string uuid_text;
  uint8_t uuid[16] = {};
};
// The HFS Plus mounts of the whole table whose devices carry a UUID (each fault logged);
// *total counts every mount. False when the table cannot be read.
bool scan_hfs_mounts(std::vector<HfsMount>* out, int* total);
// The first mount of `mounts` whose UUID is `uuid` (each comparison logged), or NULL.
const HfsMount* find_hfs_mount(const std::vector<HfsMount>& mounts, const uint8_t uuid[16]);

}  // namespace libpartition
