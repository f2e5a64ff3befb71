// Little-endian load and store of the integers that make up tree nodes.
//
// Node bytes come from disk and are hostile; these helpers only move bytes and never look at
// what they mean. Callers check every offset against the node before calling them.
#pragma once

#include <cstdint>
#include <cstring>

namespace velk_tree {

inline uint16_t ld16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t ld32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t ld64(const uint8_t* p) {
  return static_cast<uint64_t>(ld32(p)) | (static_cast<uint64_t>(ld32(p + 4)) << 32);
}
inline void st16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void st32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void st64(uint8_t* p, uint64_t v) {
  st32(p, static_cast<uint32_t>(v));
  st32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace velk_tree
