// Fuzz target: LZFSE one-shot decoding (normal and small blocks) and stream decoding (plain and
// with shared tables) of arbitrary bytes. Decoders must stay inside their buffers and the
// stream must end (1 or -1) or stop moving.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "tests/fuzz/fuzz_target.h"
#include "update/archive/codec/codec.h"
#include "update/archive/codec/fuzz_stream.h"
#include "update/archive/codec/lzfse_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t cap = size ? 1 + (data[0] * 131u) % 200000 : 1;
  std::vector<uint8_t> out(cap);
  std::vector<uint8_t> in(data, data + size);
  for (int32_t codec : {CODEC_ID_LZFSE, CODEC_ID_LZFSE_SMALL})
    compression_decode_buffer(out.data(), out.size(), in.data(), in.size(), nullptr, codec);

  static std::vector<uint16_t> shared = [] {
    std::vector<uint64_t> counts(360, 1);
    std::vector<uint16_t> t(360);
    orv_codec::BuildSharedTables(counts.data(), t.data());
    return t;
  }();
  const bool use_shared = size && (data[0] & 1);
  compression_stream s{};
  int rc = use_shared ? compression_stream_init_with_options(&s, stream_op_decode_shared,
                                                             CODEC_ID_LZFSE, shared.data())
                      : compression_stream_init(&s, stream_op_decode, CODEC_ID_LZFSE);
  if (rc != 0) return 0;
  const size_t piece = size ? 1 + data[size - 1] * 37u % 5000 : 1;
  orv_codec_fuzz::feed_stream(&s, in, {.piece = piece, .sink = 1 + piece});
  return 0;
}
