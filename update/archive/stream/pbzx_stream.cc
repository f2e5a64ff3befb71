/*
 * Decodes straight from the caller's memory, which is borrowed and must stay valid until the
 * stream is destroyed. Creation leaves the state either before a block header or, for a plain
 * xz/LZMA range, inside one payload that spans the range, so one read loop serves both forms. Each
 * pass of that loop parses a header, copies stored bytes or runs the decoder once, then advances
 * the input position and both remaining counts together.
 */
#include "update/archive/stream/pbzx_stream.h"

#include <lzma.h>
#include <stdlib.h>
#include <string.h>

#include "platform/base/bytes.h"
#include "update/archive/codec/lzma_limit.h"
#include "update/archive/stream/pc_log.h"

using orv::be64;

struct ILZMAMemStream {
  const uint8_t* in;
  uint64_t in_left;
  // The part of in_left that belongs to the current block, never more than in_left.
  uint64_t payload_left;
  // Set while `lz` holds a decoder to release; 0 in a stored block.
  int active;
  int ended;  // the active decoder reported the end of its stream
  lzma_stream lz;
};

namespace {

bool start_decoder(ILZMAMemStream* s) {
  s->lz = LZMA_STREAM_INIT;
  if (lzma_auto_decoder(&s->lz, kLzmaDecodeMemLimit, 0) != LZMA_OK) return false;
  s->active = 1;
  s->ended = 0;
  return true;
}

void end_decoder(ILZMAMemStream* s) {
  if (s->active) lzma_end(&s->lz);
  s->active = 0;
  s->ended = 0;
}

}  // namespace

extern "C" {

ILZMAMemStream* createILZMAMemStream(const void* address, uint64_t size) {
  ILZMAMemStream* s = static_cast<ILZMAMemStream*>(calloc(1, sizeof(ILZMAMemStream)));
  if (!s) {
    PC_LOG_PERROR("malloc");
    return nullptr;
  }
  if (size < 6) {
    free(s);
    return nullptr;
  }
  const uint8_t* p = static_cast<const uint8_t*>(address);
  if (memcmp(p, "pbzx", 4) == 0) {
    if (size < 12) {
      free(s);
      return nullptr;
    }
    s->in = p + 12;
    // The zeroed fields already read as a finished block, so the first read starts with a header.
    s->in_left = size - 12;
    return s;
  }
  s->in = p;
  s->in_left = size;
  // Both counts reach 0 together, so no block header is looked for afterwards.
  s->payload_left = size;
  if (!start_decoder(s)) {
    free(s);
    return nullptr;
  }
  return s;
}

int64_t ILZMAMemStreamRead(void* stream, void* buf, uint64_t count) {
  ILZMAMemStream* s = static_cast<ILZMAMemStream*>(stream);
  if (count == 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(buf);
  uint64_t total = 0;
  while (total < count) {
    // An empty payload is not enough: the decoder may still hold output, so it must also have
    // reported its end.
    const bool block_done = s->payload_left == 0 && (!s->active || s->ended);
    if (block_done) {
      if (s->in_left == 0) return static_cast<int64_t>(total);
      if (s->in_left < 16) {
        PC_LOG_FAIL("invalid block header");
        return -1;
      }
      const uint64_t raw = be64(s->in), payload = be64(s->in + 8);
      s->in += 16;
      s->in_left -= 16;
      if (payload > s->in_left) {
        PC_LOG_FAIL("block payload size invalid");
        return -1;
      }
      s->payload_left = payload;
      // Must come before start_decoder, which overwrites `lz` and would leak the old decoder's
      // memory.
      end_decoder(s);
      if (raw != payload && !start_decoder(s)) {
        PC_LOG_FAIL("lzma_auto_decoder");
        return -1;
      }
      continue;
    }
    if (!s->active) {
      uint64_t n = count - total;
      if (n > s->payload_left) n = s->payload_left;
      memcpy(out + total, s->in, n);
      s->in += n;
      s->in_left -= n;
      s->payload_left -= n;
      total += n;
      continue;
    }
    if (s->ended) {  // payload bytes after the end of the block's stream
      PC_LOG_FAIL("truncated compressed block");
      return -1;
    }
    s->lz.next_in = s->in;
    s->lz.avail_in = s->payload_left;
    s->lz.next_out = out + total;
    s->lz.avail_out = count - total;
    const lzma_ret r = lzma_code(&s->lz, LZMA_RUN);
    // LZMA_BUF_ERROR just means no progress was possible; the check on `used` and `made` below
    // turns that into a failure.
    if (r != LZMA_OK && r != LZMA_STREAM_END && r != LZMA_BUF_ERROR) {
      PC_LOG_FAIL("lzma_code");
      return -1;
    }
    const uint64_t used = s->payload_left - s->lz.avail_in;
    const uint64_t made = (count - total) - s->lz.avail_out;
    s->in += used;
    s->in_left -= used;
    s->payload_left -= used;
    total += made;
    if (r == LZMA_STREAM_END) {
      s->ended = 1;
    } else if (used == 0 && made == 0) {  // all input given, room left, and no progress
      PC_LOG_FAIL("truncated compressed block");
      return -1;
    }
  }
  return static_cast<int64_t>(total);
}

void destroyILZMAMemStream(ILZMAMemStream* s) {
  if (!s) return;
  end_decoder(s);
  free(s);
}

}  // extern "C"
