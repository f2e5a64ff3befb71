// Fuzz target of the LZX decoder: the first three bytes give the uncompressed size (bounded),
// the rest is the chunk table and chunks.
#include <cstdint>
#include <vector>

#include "tests/fuzz/fuzz_target.h"
#include "update/archive/codec/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t n = data[0] | data[1] << 8 | data[2] << 16;
  if (n > 300000) n %= 300000;
  std::vector<uint8_t> in(data + 3, data + size);
  std::vector<uint8_t> out(n);
  compression_decode_buffer(out.data(), n, in.data(), in.size(), nullptr, CODEC_ID_LZX);
  return 0;
}
