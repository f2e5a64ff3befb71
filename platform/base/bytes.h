// Unaligned loads and stores of words in byte buffers: host order (the reports, images and
// kernel buffers this system reads are little-endian, as is every host it is built for) and
// big-endian (partition maps, disk-image and HFS Plus headers). The caller checks that the
// bytes are there.
#pragma once

#include <stdint.h>
#include <string.h>

namespace orv {

inline int16_t rd16s(const uint8_t* p) {
  int16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t rd64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace orv

namespace orv {

// Big-endian words, as on-disk maps and image headers store them.
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void put_be64(uint8_t* p, uint64_t v) {
  put_be32(p, uint32_t(v >> 32));
  put_be32(p + 4, uint32_t(v));
}

}  // namespace orv
