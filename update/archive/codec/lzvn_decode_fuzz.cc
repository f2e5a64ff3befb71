// Fuzz target: LZVN one-shot, resumable and stream decoding of arbitrary bytes. Decoders must
// stay inside their buffers, and the stream must end (1 or -1) or stop moving.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "tests/fuzz/fuzz_target.h"
#include "update/archive/codec/codec.h"
#include "update/archive/codec/fuzz_stream.h"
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
  const size_t piece = size ? 1 + data[size - 1] % 64 : 1;
  orv_codec_fuzz::feed_stream(&s, in, {.piece = piece, .sink = 1 + piece * 3, .finalize = true});
  return 0;
}
