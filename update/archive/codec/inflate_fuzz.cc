// Fuzz target of the inflate: one-shot decoding and the stream decoder fed in input-derived
// chunk sizes. The first byte picks the destination size class. Both builds of the decoder
// (see inflate.h) must end in the same state with the same output.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/fuzz/fuzz_target.h"
#include "update/archive/codec/codec.h"
#include "update/archive/codec/fuzz_stream.h"
#include "update/archive/codec/inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> in(data + 1, data + size);
  size_t cap = (mode & 0x80) ? in.size() * (1 + (mode & 31)) : (mode & 0x7F) * 131;
  if (cap > (1u << 20)) cap = 1u << 20;
  std::vector<uint8_t> out(cap + 1);
  compression_decode_buffer(out.data(), cap, in.data(), in.size(), nullptr, CODEC_ID_DEFLATE);

  {
    using namespace orv_codec;
    std::vector<uint8_t> out2(cap + 1);
    auto tab = std::make_unique<inflate_tables>();
    inflate_control c1{}, c2{};
    inflate_io io1{in.data(), in.data() + in.size(), out.data(), out.data(), out.data() + cap};
    inflate_io io2{in.data(), in.data() + in.size(), out2.data(), out2.data(), out2.data() + cap};
    const uint32_t m1 = inflate_run(&c1, tab.get(), &io1);
    const uint32_t m2 = inflate_run_generic(&c2, tab.get(), &io2);
    const size_t n1 = static_cast<size_t>(io1.out - out.data());
    if (m1 != m2 || io1.in - in.data() != io2.in - in.data() ||
        n1 != static_cast<size_t>(io2.out - out2.data()) || c1.bitbuf != c2.bitbuf ||
        c1.bitcnt != c2.bitcnt || memcmp(out.data(), out2.data(), n1) != 0)
      abort();
  }

  compression_stream s{};
  if (compression_stream_init(&s, stream_op_decode, CODEC_ID_DEFLATE) != 0) return 0;
  orv_codec_fuzz::feed_stream(
      &s, in,
      {.piece = 1u + mode % 53, .sink = 1u + mode % 300, .max_stalls = 4, .max_out = 4u << 20});
  return 0;
}
