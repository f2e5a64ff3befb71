// Fuzz helper: feeds input to an initialised stream in fixed-size pieces with a small output
// buffer whose contents are dropped, the way the codec fuzz targets drive their stream decoders.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "update/archive/codec/codec.h"

namespace orv_codec_fuzz {

struct StreamFeed {
  size_t piece;               // input bytes offered per call (at least 1)
  size_t sink;                // output bytes offered per call (at least 1)
  bool finalize = false;      // pass the finalize flag with the last piece of input
  int max_stalls = 1;         // stop after this many calls in a row without progress
  size_t max_out = SIZE_MAX;  // stop once this much output was made
};

// Runs `s` over `in` until it ends or fails, stalls, reaches `max_out` or 100000 calls, then
// destroys it.
inline void feed_stream(compression_stream* s, const std::vector<uint8_t>& in,
                        const StreamFeed& f) {
  std::vector<uint8_t> sink(f.sink);
  size_t pos = 0, total = 0;
  int stalls = 0;
  for (int i = 0; i < 100000 && stalls < f.max_stalls && total < f.max_out; ++i) {
    const size_t n = in.size() - pos < f.piece ? in.size() - pos : f.piece;
    s->src_ptr = in.data() + pos;
    s->src_size = static_cast<uint32_t>(n);
    s->dst_ptr = sink.data();
    s->dst_size = static_cast<uint32_t>(sink.size());
    const int flags = f.finalize && pos + n == in.size() ? COMPRESSION_STREAM_FINALIZE : 0;
    const int rc = compression_stream_process(s, flags);
    const size_t used = n - s->src_size, made = sink.size() - s->dst_size;
    pos += used;
    total += made;
    if (rc != 0) break;
    stalls = used == 0 && made == 0 ? stalls + 1 : 0;
  }
  compression_stream_destroy(s);
}

}  // namespace orv_codec_fuzz
