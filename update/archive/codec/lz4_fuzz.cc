// Fuzz target of the LZ4 decoders: raw and framed one-shot decoding and the stream decoder fed
// in input-derived chunk sizes. The first byte picks the destination size class.
#include <cstdint>
#include <cstring>
#include <vector>

#include "update/archive/codec/codec.h"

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
  size_t pos = 0, step = 1 + (mode % 61), stalls = 0;
  std::vector<uint8_t> sink(1 + mode % 200);
  for (int i = 0; i < 100000 && stalls < 4; ++i) {
    const size_t n = in.size() - pos < step ? in.size() - pos : step;
    s.src_ptr = in.data() + pos;
    s.src_size = static_cast<uint32_t>(n);
    s.dst_ptr = sink.data();
    s.dst_size = static_cast<uint32_t>(sink.size());
    const int rc = compression_stream_process(&s, 0);
    const size_t used = n - s.src_size, made = sink.size() - s.dst_size;
    pos += used;
    if (rc != 0) break;
    stalls = used == 0 && made == 0 ? stalls + 1 : 0;
  }
  compression_stream_destroy(&s);
  return 0;
}
