// Raw deflate codec: zlib deflate for encoding, the library's inflate for decoding.
#include "update/archive/codec/zlib_codec.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <memory>

#include "update/archive/codec/codec_table.h"
#include "update/archive/codec/inflate.h"
#include "update/archive/codec/stream_io.h"

namespace orv_codec {
namespace {

// Connects the codec interface to zlib's deflate for encoding and to inflate_run for decoding,
// each in a one-shot and a streaming form. The one-shot encoder lives wholly in the caller's
// scratch, while the streaming states and the one-shot decoder come from the heap. A stream goes
// through init, repeated process calls and end; process returns 0 for more to do, 1 when finished
// and -1 on failure. The operation stored at init selects the state type in later calls.
constexpr int kLevel = 5;
constexpr int kWindowBits = -15;  // raw deflate, 32 KiB window
constexpr int kMemLevel = 8;
constexpr uint32_t kInBuf = 65536;
constexpr uint32_t kWindow = 131072;
constexpr uint32_t kHistory = 65536;

struct deflate_stream_state {
  // Must stay the first member, here and in inflate_stream_state: process and end read the
  // operation by casting stream->state to codec_state_header.
  codec_state_header h;
  uint32_t finalize;
  z_stream z;
};

struct inflate_stream_state {
  codec_state_header h;
  inflate_control ctl;
  uint32_t in_len;   // bytes buffered in `in`
  uint32_t win_len;  // bytes of output held in `win`
  uint8_t in[kInBuf];
  uint8_t win[kWindow];
  inflate_tables tab;
};
static_assert(sizeof(inflate_stream_state) <= kInflateStateSize);

struct oneshot_inflate_state {
  inflate_control ctl;
  inflate_tables tab;
};

int deflate_init(z_stream* z) {
  return deflateInit2(z, kLevel, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
}

int encode_process(compression_stream* s, deflate_stream_state* st, int flags) {
  // Sticky, because zlib allows nothing but Z_FINISH once it has been passed, even if a later call
  // comes without the flag.
  if (flags & COMPRESSION_STREAM_FINALIZE) st->finalize = 1;
  z_stream& z = st->z;
  z.next_in = const_cast<Bytef*>(s->src_ptr);
  z.avail_in = s->src_size;
  z.next_out = s->dst_ptr;
  z.avail_out = s->dst_size;
  const int rc = deflate(&z, st->finalize ? Z_FINISH : Z_NO_FLUSH);
  const uint32_t used = s->src_size - z.avail_in;
  const uint32_t made = s->dst_size - z.avail_out;
  s->src_ptr += used;
  s->src_size -= used;
  s->dst_ptr += made;
  s->dst_size -= made;
  if (rc == Z_STREAM_END) return 1;
  // Z_BUF_ERROR only means no progress was possible with this input and room, so the caller can
  // continue with more of either.
  if (rc == Z_OK || rc == Z_BUF_ERROR) return 0;
  return -1;
}

int zlib_decode_stream_process(compression_stream* s, inflate_stream_state* st) {
  if (st->ctl.machine == kInflateDone) return 1;
  if (st->ctl.machine == kInflateFailed) return -1;
  stream_fill(s, st->in, &st->in_len, kInBuf);
  // At most kHistory bytes stay in the window between calls, so at least 131072 - 65536 = 65536
  // bytes are free here; the caller's space may lower that.
  uint32_t room = kWindow - st->win_len;
  if (room > s->dst_size) room = s->dst_size;
  inflate_io io{st->in, st->in + st->in_len, st->win + st->win_len, st->win,
                st->win + st->win_len + room};
  const uint32_t machine = inflate_run(&st->ctl, &st->tab, &io);
  const uint32_t used = static_cast<uint32_t>(io.in - st->in);
  const uint32_t made = static_cast<uint32_t>(io.out - (st->win + st->win_len));
  stream_give(s, st->win + st->win_len, made);  // made <= room <= dst_size
  st->win_len += made;
  // Keeps the newest 64 KiB, more than deflate's longest distance of 32 KiB. With win_len 75536,
  // the bytes from offset 10000 move to the front; the ranges overlap, hence memmove.
  if (st->win_len > kHistory) {
    memmove(st->win, st->win + st->win_len - kHistory, kHistory);
    st->win_len = kHistory;
  }
  memmove(st->in, st->in + used, st->in_len - used);
  // Taken before in_len drops, since it asks whether the decoder had a full buffer to work on.
  const bool full = st->in_len == kInBuf;
  st->in_len -= used;
  if (machine == kInflateFailed) return -1;
  if (machine == kInflateDone) return 1;
  // A full buffer that yields nothing despite output room can never take more input, so waiting
  // would loop forever. Storing the failure makes later calls return -1 too.
  if (used == 0 && made == 0 && full && room > 0) {
    st->ctl.machine = kInflateFailed;
    return -1;
  }
  return 0;
}

}  // namespace

void* zlib_malloc(void* allocator, unsigned items, unsigned size) {
  auto* a = static_cast<zlib_scratch_allocator*>(allocator);
  // Rounds up to 16 so every block keeps the alignment of the scratch start: 20 bytes take 32. A
  // null return makes zlib's initialisation fail.
  const size_t n = (static_cast<size_t>(items) * size + 15) & ~size_t{15};
  if (n > a->left) return nullptr;
  void* p = a->next;
  a->next += n;
  a->left -= n;
  return p;
}

// Blocks are not reclaimed one by one; the whole scratch is simply abandoned after the call.
void zlib_free(void*, void*) {}

size_t zlib_encode_scratch_size() { return kZlibEncodeScratchSize; }
size_t zlib_decode_scratch_size() { return kZlibDecodeScratchSize; }

size_t zlib_encode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                          void* scratch) {
  // zlib counts available bytes in 32 bits, so larger sizes would be cut short by the casts below.
  if (dst_size > UINT32_MAX || src_size > UINT32_MAX) return 0;
  zlib_scratch_allocator alloc{static_cast<uint8_t*>(scratch), kZlibEncodeScratchSize};
  auto* z = static_cast<z_stream*>(zlib_malloc(&alloc, 1, sizeof(z_stream)));
  if (!z) return 0;
  memset(z, 0, sizeof *z);
  z->zalloc = zlib_malloc;
  z->zfree = zlib_free;
  // zlib keeps this pointer, so alloc must outlive deflateEnd.
  z->opaque = &alloc;
  if (deflate_init(z) != Z_OK) return 0;
  z->next_in = const_cast<Bytef*>(src);
  z->avail_in = static_cast<uInt>(src_size);
  z->next_out = dst;
  z->avail_out = static_cast<uInt>(dst_size);
  const int rc = deflate(z, Z_FINISH);
  const size_t written = dst_size - z->avail_out;
  const int end_rc = deflateEnd(z);
  if (rc != Z_STREAM_END || end_rc != Z_OK) return 0;
  return written;
}

size_t zlib_decode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                          void*) {
  std::unique_ptr<oneshot_inflate_state, decltype(&free)> st(
      static_cast<oneshot_inflate_state*>(calloc(1, sizeof(oneshot_inflate_state))), &free);
  if (!st) return 0;
  inflate_io io{src, src + src_size, dst, dst, dst + dst_size};
  const uint32_t machine = inflate_run(&st->ctl, &st->tab, &io);
  const size_t written = static_cast<size_t>(io.out - dst);
  if (machine == kInflateFailed) return 0;
  // Running out of input inside a stored block, or filling dst, still counts as success; stopping
  // anywhere else before the end gives 0.
  if (machine == kInflateDone || machine == kInflateStored || io.out == dst + dst_size)
    return written;
  return 0;
}

int zlib_stream_init(compression_stream* stream, uint32_t op) {
  if (op == stream_op_encode) {
    // Zeroing leaves zalloc and zfree null, which selects zlib's default allocator.
    auto* st = static_cast<deflate_stream_state*>(calloc(1, sizeof(deflate_stream_state)));
    if (!st) return -1;
    if (deflate_init(&st->z) != Z_OK) {
      free(st);
      return -1;
    }
    codec_state_header_set(st, op, CODEC_ID_DEFLATE);
    stream->state = st;
    return 0;
  }
  if (op == stream_op_decode) {
    // Allocates the full reported size rather than sizeof, so a caller may copy kInflateStateSize
    // bytes of state.
    auto* st = static_cast<inflate_stream_state*>(calloc(1, kInflateStateSize));
    if (!st) return -1;
    codec_state_header_set(st, op, CODEC_ID_DEFLATE);
    stream->state = st;
    return 0;
  }
  return -1;
}

int zlib_stream_process(compression_stream* stream, int flags) {
  auto* h = static_cast<codec_state_header*>(stream->state);
  if (h->op == stream_op_encode)
    return encode_process(stream, static_cast<deflate_stream_state*>(stream->state), flags);
  if (h->op == stream_op_decode)
    return zlib_decode_stream_process(stream, static_cast<inflate_stream_state*>(stream->state));
  return -1;
}

int zlib_stream_end(compression_stream* stream) {
  auto* h = static_cast<codec_state_header*>(stream->state);
  int rc = 0;
  if (h->op == stream_op_encode) {
    auto* st = static_cast<deflate_stream_state*>(stream->state);
    // zlib reports an error if the stream is ended with data pending; the state is freed either
    // way.
    if (deflateEnd(&st->z) != Z_OK) rc = -1;
  }
  free(stream->state);
  return rc;
}

int zlib_stream_identify_algorithm(const uint8_t*) { return 0; }

size_t zlib_stream_get_state_size(uint32_t op) {
  // The encoder state points to memory held by zlib, so a byte copy would not stand alone; 0 is
  // reported for it.
  return op == stream_op_decode ? kInflateStateSize : 0;
}

}  // namespace orv_codec
