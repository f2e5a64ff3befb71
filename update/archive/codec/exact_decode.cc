// Exact one-shot decoding (see exact_decode.h): each codec's decoder run to the data's own end.
#include "update/archive/codec/exact_decode.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "update/archive/codec/codec_bytes.h"
#include "update/archive/codec/inflate.h"
#include "update/archive/codec/lz4_codec.h"
#include "update/archive/codec/lzfse_decode.h"
#include "update/archive/codec/lzvn_decode.h"

namespace orv_codec {
namespace {

struct InflateOneShot {
  inflate_control ctl;
  inflate_tables tab;
};

// The final block must end within the destination (the decoder goes on through an end of
// block at a full destination and stops only at a symbol that needs room), and only the
// padding bits of its last byte may remain.
size_t deflate_exact(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size) {
  std::unique_ptr<InflateOneShot, decltype(&free)> st(
      static_cast<InflateOneShot*>(calloc(1, sizeof(InflateOneShot))), &free);
  if (!st) return 0;
  inflate_io io{src, src + src_size, dst, dst, dst + dst_size};
  if (inflate_run(&st->ctl, &st->tab, &io) != kInflateDone) return 0;
  const size_t unread = static_cast<size_t>(io.in_end - io.in) + st->ctl.bitcnt / 8;
  if (unread != 0) return 0;
  return static_cast<size_t>(io.out - dst);
}

size_t lzfse_exact(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size) {
  std::unique_ptr<void, decltype(&free)> scratch(calloc(1, kLzfseDecodeScratchSize), &free);
  if (!scratch) return 0;
  auto* s = static_cast<LzfseDecoder*>(scratch.get());
  lzfseDecodeInit(s, false, 0, nullptr);
  s->src = src;
  s->src_end = src + src_size;
  s->dst = dst;
  s->dst_begin = dst;
  s->dst_end = dst + dst_size;
  if (lzfseDecode(s) != 0 || !s->end_of_stream || s->src != src + src_size) return 0;
  return static_cast<size_t>(s->dst - dst);
}

// The end-of-stream opcode is taken at a full destination too; it must be the last 8 bytes.
size_t lzvn_exact(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size) {
  if (src_size < 8) return 0;
  LzvnDecoder s;
  s.src = src;
  s.src_end = src + src_size - 8;
  s.eos_slack = 8;
  s.dst = dst;
  s.dst_begin = dst;
  s.dst_end = dst + dst_size;
  if (lzvnDecode(&s) != 0 || !s.end_of_stream || s.src != src + src_size) return 0;
  return static_cast<size_t>(s.dst - dst);
}

}  // namespace

size_t decode_buffer_exact(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                           compression_codec_id codec) {
  if (!dst || !src) return 0;
  switch (codec) {
    case CODEC_ID_DEFLATE:
      return deflate_exact(dst, dst_size, src, src_size);
    case CODEC_ID_LZ4:
      return lz4_decode_frames(dst, dst_size, src, src_size, true);
    case CODEC_ID_LZFSE:
      return lzfse_exact(dst, dst_size, src, src_size);
    case CODEC_ID_LZVN:
      return lzvn_exact(dst, dst_size, src, src_size);
    default:
      return 0;
  }
}

}  // namespace orv_codec
