// UTF-8 and UTF-16 helpers of the property-list module.
//
// Validity follows Unicode: no overlong forms, no surrogate code points in UTF-8, nothing
// above U+10FFFF, and in UTF-16 every surrogate paired.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::yk {

bool valid_utf8(std::string_view s);
// Replaces every ill-formed sequence by U+FFFD.
std::string sanitize_utf8(std::string_view s);
// Decodes the code point at s[*pos] (s valid UTF-8) and advances *pos.
uint32_t next_code_point(std::string_view s, size_t* pos);
void append_utf8(std::string* out, uint32_t cp);
// Number of UTF-16 units of valid UTF-8 text.
size_t utf16_length(std::string_view s);
bool is_ascii(std::string_view s);
// UTF-16 code units (host order) from valid UTF-8.
std::u16string to_utf16(std::string_view s);
// UTF-8 from UTF-16 units; false on an unpaired surrogate.
bool from_utf16(const char16_t* units, size_t count, std::string* out);
// UTF-8 from UTF-16 bytes in the given byte order; false on odd length or bad pairs.
bool from_utf16_bytes(const uint8_t* bytes, size_t len, bool big_endian, std::string* out);

}  // namespace orv::yk
