// One-shot LZ4 coding: framed ("bv4" blocks, 0x100) and raw block data (0x101).
#include <string.h>

#include "update/archive/codec/codec_bytes.h"
#include "update/archive/codec/lz4_codec.h"

namespace orv_codec {
namespace {

// Both encoders run lz4_encode_2gb over slices of the input with a caller-supplied hash table, and
// both decoders go through decode_block. Framed output is a run of blocks, each either compressed
// or stored, closed by an end marker; matches may reach into earlier blocks, so blocks must be
// decoded in order into one contiguous buffer. Raw output carries no sizes or marker. A result of
// 0 stands for failure as well as for empty output.
constexpr size_t kMargin = 128;

// Fast decoder where the margins allow it, then the general decoder to the real ends.
int decode_block(uint8_t** d, uint8_t* dst_begin, uint8_t* dst_end, const uint8_t** s,
                 const uint8_t* src_end) {
  // The fast decoder's wide copies run past the ends it is given, so those ends are pulled in by
  // the margin.
  if (dst_end - *d > static_cast<ptrdiff_t>(kMargin) &&
      src_end - *s > static_cast<ptrdiff_t>(kMargin)) {
    // On success it stops at a sequence boundary with both positions advanced, which is where the
    // general decoder resumes.
    if (lz4_decode_asm(d, dst_begin, dst_end - kMargin, s, src_end - kMargin) != 0) return 1;
  }
  return lz4_decode(d, dst_begin, dst_end, s, src_end);
}

}  // namespace

size_t lz4_encode_scratch_size() { return kLz4ScratchSize; }
size_t lz4_decode_scratch_size() { return 0; }

size_t lz4_encode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                         void* scratch) {
  auto* table = static_cast<lz4_hash_entry*>(scratch);
  lz4_hash_reset(table);
  uint8_t* out = dst;
  uint8_t* const out_end = dst + dst_size;
  const uint8_t* base = src;
  const uint8_t* in = src;
  const uint8_t* const in_end = src + src_size;
  while (in < in_end) {
    const size_t n =
        in_end - in < static_cast<ptrdiff_t>(kLz4BlockSize) ? in_end - in : kLz4BlockSize;
    if (out_end - out < 12) return 0;
    uint8_t* payload = out + 12;
    const uint8_t* p = in;
    // The base stays behind the current block and the table is kept, so matches can reach earlier
    // blocks. With too little output room the encoder leaves input unconsumed, and the stored form
    // is tried.
    lz4_encode_2gb(&payload, static_cast<size_t>(out_end - out) - 12, &p, base, n, table, 0);
    const size_t produced = static_cast<size_t>(payload - (out + 12));
    // Compare whole blocks, headers of 12 and 8 bytes included: for n = 100 the payload must be
    // below 96 bytes.
    if (p == in + n && produced > 0 && produced + 12 < n + 8) {
      StoreLe32(out, kLz4MagicBlock);
      StoreLe32(out + 4, static_cast<uint32_t>(n));
      StoreLe32(out + 8, static_cast<uint32_t>(produced));
      out = payload;
    } else {
      if (static_cast<size_t>(out_end - out) < 8 + n) return 0;
      StoreLe32(out, kLz4MagicStored);
      StoreLe32(out + 4, static_cast<uint32_t>(n));
      memcpy(out + 8, in, n);
      out += 8 + n;
    }
    in += n;
    // Keep table positions within 31 bits on very large inputs.
    if (static_cast<size_t>(in - base) >= 0x60000000u) {
      // Entries below 0x40000000 lie at least 0x20000000 behind the input, far beyond the 64 KiB
      // match reach, so dropping them loses nothing. The rest move down with the base: 0x50000000
      // becomes 0x10000000 and still names the same byte.
      for (size_t i = 0; i < kLz4HashEntries; ++i) {
        lz4_hash_entry& e = table[i];
        if (e.pos == kLz4EmptyPos) continue;
        if (e.pos < 0x40000000u) {
          e = {kLz4EmptyPos, 0};
        } else {
          e.pos -= 0x40000000u;
        }
      }
      base += 0x40000000u;
    }
  }
  if (out_end - out < 4) return 0;
  StoreLe32(out, kLz4MagicEnd);
  out += 4;
  return static_cast<size_t>(out - dst);
}

size_t lz4_decode_frames(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                         bool exact) {
  if (dst_size == 0 && !exact) return 0;
  uint8_t* d = dst;
  uint8_t* const dst_end = dst + dst_size;
  const uint8_t* s = src;
  const uint8_t* const src_end = src + src_size;
  for (;;) {
    if (src_end - s < 4) return 0;
    const uint32_t magic = LoadLe32(s);
    if (magic == kLz4MagicEnd) {
      if (exact && s + 4 != src_end) return 0;
      return static_cast<size_t>(d - dst);
    }
    if (magic == kLz4MagicBlock) {
      if (src_end - s < 12) return 0;
      const uint32_t usize = LoadLe32(s + 4);
      const uint32_t psize = LoadLe32(s + 8);
      s += 12;
      if (psize > static_cast<size_t>(src_end - s)) return 0;
      if (exact && usize > static_cast<size_t>(dst_end - d)) return 0;
      uint8_t* const block_start = d;
      const uint8_t* const payload_end = s + psize;
      // In exact mode the block may not write past its declared size; otherwise it may fill the
      // whole destination.
      if (decode_block(&d, dst, exact ? d + usize : dst_end, &s, payload_end) != 0) return 0;
      // Must precede the size check, since a block cut off by a full destination falls short of
      // its declared size.
      if (!exact && d == dst_end) return dst_size;
      if (static_cast<size_t>(d - block_start) != usize || s != payload_end) return 0;
    } else if (magic == kLz4MagicStored) {
      if (src_end - s < 8) return 0;
      const uint32_t size = LoadLe32(s + 4);
      s += 8;
      const size_t room = static_cast<size_t>(dst_end - d);
      if (exact && size > room) return 0;
      const size_t n = size < room ? size : room;
      // Only the bytes that will be copied need to be present, so a truncated decode accepts a
      // partial stored block.
      if (n > static_cast<size_t>(src_end - s)) return 0;
      if (n) memcpy(d, s, n);
      d += n;
      s += n;
      if (!exact && d == dst_end) return dst_size;
    } else {
      return 0;
    }
  }
}

size_t lz4_decode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                         void*) {
  return lz4_decode_frames(dst, dst_size, src, src_size, false);
}

size_t lz4raw_encode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                            void* scratch) {
  if (src_size == 0) return 0;
  auto* table = static_cast<lz4_hash_entry*>(scratch);
  constexpr size_t kChunk = 0x7FFFF000u;
  uint8_t* out = dst;
  uint8_t* const out_end = dst + dst_size;
  const uint8_t* in = src;
  const uint8_t* const in_end = src + src_size;
  while (in < in_end) {
    const size_t n = static_cast<size_t>(in_end - in) < kChunk ? in_end - in : kChunk;
    const bool last = in + n == in_end;
    // Positions are relative to this chunk's start, so entries from the previous chunk would point
    // at wrong bytes.
    lz4_hash_reset(table);
    const uint8_t* p = in;
    // A sequence without a match may only end the data, so earlier chunks leave their last
    // literals pending and the next chunk starts at them.
    lz4_encode_2gb(&out, static_cast<size_t>(out_end - out), &p, in, n, table, last ? 0 : 1);
    if (last) {
      if (p != in_end) return 0;
    } else if (static_cast<size_t>(in + n - p) > 65535) {
      return 0;
    }
    in = p;
  }
  return static_cast<size_t>(out - dst);
}

size_t lz4raw_decode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                            void*) {
  uint8_t* d = dst;
  const uint8_t* s = src;
  // Filling the destination early also counts as success, so the output may be a truncated prefix.
  if (decode_block(&d, dst, dst + dst_size, &s, src + src_size) != 0) return 0;
  return static_cast<size_t>(d - dst);
}

}  // namespace orv_codec
