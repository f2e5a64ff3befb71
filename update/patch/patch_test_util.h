// Helpers of the patch engine tests: xz and bzip2 encoding through the libraries,
// sign-magnitude records, and a write procedure that collects bytes.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace orv_patch::testing {

using Bytes = std::vector<uint8_t>;

// Builds compressed blocks and binary records for patch tests and collects the bytes written to a
// callback. The record writers append to a caller's vector, so a record is made by successive
// calls in field order; Collect::proc expects a Collect as its object. An encoder that fails
// returns an empty vector.
inline Bytes xz(const Bytes& in, lzma_check check = LZMA_CHECK_CRC64) {
  Bytes out(lzma_stream_buffer_bound(in.size()));
  size_t pos = 0;
  if (lzma_easy_buffer_encode(6, check, nullptr, in.data(), in.size(), out.data(), &pos,
                              out.size()) != LZMA_OK)
    return {};
  out.resize(pos);
  return out;
}

inline Bytes bz(const Bytes& in) {
  // bzip2's stated worst case is the input plus 1% plus 600 bytes: 10000 bytes get 10700.
  unsigned len = static_cast<unsigned>(in.size() + in.size() / 100 + 600);
  Bytes out(len);
  Bytes copy = in;
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                               reinterpret_cast<char*>(copy.data()),
                               static_cast<unsigned>(copy.size()), 9, 0, 0) != BZ_OK)
    return {};
  out.resize(len);
  return out;
}

inline void put_sm(Bytes* b, int64_t v) {
  // -5 becomes magnitude 5 with bit 63 set: byte 05, six of 00, then 80.
  uint64_t raw = v < 0 ? (uint64_t(-v) | (uint64_t(1) << 63)) : uint64_t(v);
  for (int i = 0; i < 8; i++) b->push_back(static_cast<uint8_t>(raw >> (8 * i)));
}

inline void put_le(Bytes* b, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }

struct Collect {
  Bytes out;
  int64_t fail_after = -1;  // fail once this many bytes were taken
  static int64_t proc(void* obj, const void* bytes, uint64_t count) {
    Collect* c = static_cast<Collect*>(obj);
    // Refuses a block whole: with fail_after 10 and 8 bytes held, 3 more give -1 and the 8 stay.
    if (c->fail_after >= 0 && c->out.size() + count > uint64_t(c->fail_after)) return -1;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    c->out.insert(c->out.end(), p, p + count);
    return static_cast<int64_t>(count);
  }
};

inline Bytes pseudo_random(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) {
    // The same seed gives the same bytes, so test data is repeatable.
    seed = seed * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(seed >> 16);
  }
  return b;
}

}  // namespace orv_patch::testing
