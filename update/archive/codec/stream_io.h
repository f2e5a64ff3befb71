// The copies every stream coder makes between the caller's buffers of a compression_stream and
// its own: each moves at most what both sides allow and advances the caller's pointer and
// lowers its size by the bytes moved. Nothing is copied (and no pointer touched) for a count
// of zero, so null caller pointers with zero sizes are fine.
#pragma once

#include <stdint.h>
#include <string.h>

#include "update/archive/codec/codec.h"

namespace orv_codec {

// Moves min(want, src_size) bytes of the caller's input to `to`; returns the count.
inline uint32_t stream_take(compression_stream* s, uint8_t* to, uint32_t want) {
  const uint32_t n = want < s->src_size ? want : s->src_size;
  if (n == 0) return 0;
  memcpy(to, s->src_ptr, n);
  s->src_ptr += n;
  s->src_size -= n;
  return n;
}

// Moves min(want, dst_size) bytes from `from` to the caller's output; returns the count.
inline uint32_t stream_give(compression_stream* s, const uint8_t* from, uint32_t want) {
  const uint32_t n = want < s->dst_size ? want : s->dst_size;
  if (n == 0) return 0;
  memcpy(s->dst_ptr, from, n);
  s->dst_ptr += n;
  s->dst_size -= n;
  return n;
}

// Appends input to buf[*len, cap) and advances *len; returns the bytes taken.
inline uint32_t stream_fill(compression_stream* s, uint8_t* buf, uint32_t* len, uint32_t cap) {
  const uint32_t n = stream_take(s, buf + *len, cap - *len);
  *len += n;
  return n;
}

// Delivers buf[*pos, end) to the caller's output and advances *pos; returns the bytes given.
inline uint32_t stream_deliver(compression_stream* s, const uint8_t* buf, uint32_t* pos,
                               uint32_t end) {
  const uint32_t n = stream_give(s, buf + *pos, end - *pos);
  *pos += n;
  return n;
}

// Clears the caller's four window fields and the state pointer (stream init of LZFSE, LZVN).
inline void stream_clear_fields(compression_stream* s) {
  s->dst_ptr = nullptr;
  s->dst_size = 0;
  s->src_ptr = nullptr;
  s->src_size = 0;
  s->state = nullptr;
}

}  // namespace orv_codec
