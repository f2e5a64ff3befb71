// Fuzz target of the inflate: one-shot decoding and the stream decoder fed in input-derived
// chunk sizes. The first byte picks the destination size class.
#include <cstdint>
#include <cstring>
#include <vector>

#include "update/archive/codec/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> in(data + 1, data + size);
  size_t cap = (mode & 0x80) ? in.size() * (1 + (mode & 31)) : (mode & 0x7F) * 131;
  if (cap > (1u << 20)) cap = 1u << 20;
  std::vector<uint8_t> out(cap + 1);
  compression_decode_buffer(out.data(), cap, in.data(), in.size(), nullptr, CODEC_ID_DEFLATE);

  compression_stream s{};
  if (compression_stream_init(&s, stream_op_decode, CODEC_ID_DEFLATE) != 0) return 0;
  size_t pos = 0, step = 1 + (mode % 53), stalls = 0, total = 0;
  std::vector<uint8_t> sink(1 + mode % 300);
  for (int i = 0; i < 100000 && stalls < 4 && total < (4u << 20); ++i) {
    const size_t n = in.size() - pos < step ? in.size() - pos : step;
    s.src_ptr = in.data() + pos;
    s.src_size = static_cast<uint32_t>(n);
    s.dst_ptr = sink.data();
    s.dst_size = static_cast<uint32_t>(sink.size());
    const int rc = compression_stream_process(&s, 0);
    const size_t used = n - s.src_size, made = sink.size() - s.dst_size;
    pos += used;
    total += made;
    if (rc != 0) break;
    stalls = used == 0 && made == 0 ? stalls + 1 : 0;
  }
  compression_stream_destroy(&s);
  return 0;
}
