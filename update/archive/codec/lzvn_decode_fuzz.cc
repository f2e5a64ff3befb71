// Fuzz target: LZVN one-shot, resumable and stream decoding of arbitrary bytes. Decoders must
// stay inside their buffers, and the stream must end (1 or -1) or stop moving.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "update/archive/codec/codec.h"
#include "update/archive/codec/lzvn_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t cap = size ? 8 + (data[0] * 97u) % 70000 : 8;
  std::vector<uint8_t> out(cap);
  // Exact-size copy so that reading one byte past the input is caught.
  std::vector<uint8_t> in(data, data + size);
  orv_codec::lzvn_decode_buffer(out.data(), out.size(), in.data(), in.size());

  orv_codec::LzvnDecoder d;
  d.src = in.data();
  d.src_end = in.data() + in.size();
  d.dst = d.dst_begin = out.data();
  d.dst_end = out.data() + out.size();
  orv_codec::lzvnDecode(&d);

  compression_stream s{};
  if (compression_stream_init(&s, stream_op_decode, CODEC_ID_LZVN) != 0) return 0;
  size_t pos = 0, piece = size ? 1 + data[size - 1] % 64 : 1;
  std::vector<uint8_t> chunk(1 + piece * 3);
  for (int calls = 0; calls < 100000; ++calls) {
    size_t n = size - pos < piece ? size - pos : piece;
    s.src_ptr = in.data() + pos;
    s.src_size = static_cast<uint32_t>(n);
    s.dst_ptr = chunk.data();
    s.dst_size = static_cast<uint32_t>(chunk.size());
    int r = compression_stream_process(&s, pos + n == size ? COMPRESSION_STREAM_FINALIZE : 0);
    size_t used = n - s.src_size;
    pos += used;
    if (r != 0) break;
    if (used == 0 && s.dst_size == chunk.size()) break;  // no progress: waiting for input
  }
  compression_stream_destroy(&s);
  return 0;
}
