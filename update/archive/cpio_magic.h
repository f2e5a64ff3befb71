// The magic numbers that open a cpio entry header, as the six ASCII digits on disk: "newc"
// (hexadecimal fields) and "odc" (octal fields). Everything that tells a raw cpio archive or
// entry apart uses these.
#pragma once

#include <stddef.h>
#include <string.h>

namespace orv::cpio {

constexpr size_t kMagicSize = 6;
constexpr char kMagicNewc[] = "070701";
constexpr char kMagicOdc[] = "070707";
// The first five digits, shared by both.
constexpr size_t kMagicStemSize = 5;

// Whether the bytes at p start with that magic (p holds at least kMagicSize bytes).
inline bool is_newc(const void* p) { return memcmp(p, kMagicNewc, kMagicSize) == 0; }
inline bool is_odc(const void* p) { return memcmp(p, kMagicOdc, kMagicSize) == 0; }
// Whether the bytes at p start with the stem both magic numbers share.
inline bool has_stem(const void* p) { return memcmp(p, kMagicNewc, kMagicStemSize) == 0; }

}  // namespace orv::cpio
