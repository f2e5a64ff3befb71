// UUID text of the partition library: upper-case hexadecimal with dashes (8-4-4-4-12).
#pragma once

#include <stdint.h>

#include <string>

namespace libpartition {

std::string uuid_text(const uint8_t uuid[16]);
// Parses 32 hexadecimal digits (dashes ignored); false for anything else.
bool parse_uuid(const std::string& text, uint8_t out[16]);
// A GUID of the partition table (first three fields little-endian) in UUID byte order.
void guid_to_uuid(const uint8_t guid[16], uint8_t out[16]);

}  // namespace libpartition
