// Fuzz target of the LZ4 decoders: raw and framed one-shot decoding and the stream decoder fed
// in input-derived chunk sizes. The first byte picks the destination size class.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/fuzz/fuzz_target.h"
#include "update/archive/codec/codec.h"
#include "update/archive/codec/fuzz_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> in(data + 1, data + size);
  size_t cap = (mode & 0x80) ? in.size() * (1 + (mode & 15)) + (mode & 0x70) : (mode & 0x7F) * 97;
  if (cap > (1u << 20)) cap = 1u << 20;
  std::vector<uint8_t> out(cap + 1);
  compression_decode_buffer(out.data(), cap, in.data(), in.size(), nullptr, CODEC_ID_LZ4_RAW);
  compression_decode_buffer(out.data(), cap, in.data(), in.size(), nullptr, CODEC_ID_LZ4);

  compression_stream s{};
  if (compression_stream_init(&s, stream_op_decode, CODEC_ID_LZ4) != 0) return 0;
  orv_codec_fuzz::feed_stream(&s, in,
                              {.piece = 1u + mode % 61, .sink = 1u + mode % 200, .max_stalls = 4});
  return 0;
}
