// Test helpers of the "pbz" tests: memory sources and sinks, and running the filter.
#pragma once

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "update/archive/pcompress/pcompress_filter.h"

namespace orv_pbz_test {

// Borrows the vector, which must outlive the source. `piece` caps what one read returns, to
// imitate an input that delivers short reads.
struct Source {
  const std::vector<uint8_t>* data;
  size_t pos = 0;
  size_t piece = SIZE_MAX;
};

// Returns the smallest of the request, `piece` and what is left, and 0 at the end. With 10 bytes,
// pos 8 and a request for 4, it returns 2.
inline int64_t source_read(void* o, void* buf, uint64_t n) {
  Source* s = static_cast<Source*>(o);
  size_t k = std::min<size_t>({static_cast<size_t>(n), s->piece, s->data->size() - s->pos});
  // An empty vector may have a null data pointer, which memcpy must not be given even for 0 bytes.
  if (k) memcpy(buf, s->data->data() + s->pos, k);
  s->pos += k;
  return static_cast<int64_t>(k);
}

// Neither uses nor moves `pos`, so calls from several threads do not disturb each other; `piece`
// has no effect here.
inline int64_t source_pread(void* o, void* buf, uint64_t n, uint64_t off, int) {
  Source* s = static_cast<Source*>(o);
  if (off >= s->data->size()) return 0;
  size_t k = std::min<size_t>(static_cast<size_t>(n), s->data->size() - off);
  memcpy(buf, s->data->data() + off, k);
  return static_cast<int64_t>(k);
}

struct Sink {
  std::vector<uint8_t> data;
  std::vector<uint64_t> calls;  // counts of every call, 0 for end calls
  std::mutex lock;
};

// An end call (n = 0) is recorded in `calls` but adds no data, so tests can check that it was
// made.
inline int64_t sink_write(void* o, const void* b, uint64_t n) {
  Sink* s = static_cast<Sink*>(o);
  std::lock_guard<std::mutex> g(s->lock);
  s->calls.push_back(n);
  if (n)
    s->data.insert(s->data.end(), static_cast<const uint8_t*>(b),
                   static_cast<const uint8_t*>(b) + n);
  return static_cast<int64_t>(n);
}

// Accepts blocks in any order: a write past the end grows the vector, and the gap stays zero until
// its own write arrives. These calls are not recorded in `calls`.
inline int64_t sink_pwrite(void* o, const void* b, uint64_t n, uint64_t off, int) {
  Sink* s = static_cast<Sink*>(o);
  std::lock_guard<std::mutex> g(s->lock);
  if (s->data.size() < off + n) s->data.resize(off + n);
  memcpy(s->data.data() + off, b, n);
  return static_cast<int64_t>(n);
}

// Returns whatever reached the sink, even after a failure; a caller that cares about the result
// must pass `rc`.
inline std::vector<uint8_t> encode(const std::vector<uint8_t>& in, PCompressCodec codec,
                                   uint64_t block, int threads, int* rc = nullptr) {
  Source src{&in};
  Sink sink;
  ParallelCompressionParams p = {0, threads, codec, block, source_read, &src, sink_write, &sink};
  const int r = ParallelCompressionEncode(&p);
  if (rc) *rc = r;
  return sink.data;
}

// Unlike in encode, `rc` is required. Output made before a failure is returned too.
inline std::vector<uint8_t> decode(const std::vector<uint8_t>& in, int threads, int* rc,
                                   int verbosity = 0) {
  Source src{&in};
  Sink sink;
  ParallelDecompressionParams p = {verbosity, threads, source_read, &src, sink_write, &sink};
  *rc = ParallelCompressionDecode(&p);
  return sink.data;
}

inline void put_be64(std::vector<uint8_t>* v, uint64_t x) {
  for (int i = 7; i >= 0; --i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Reads exactly 8 bytes without a bounds check; the caller makes sure they exist.
inline uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// (raw size, payload size) of every block of a "pbz" stream.
inline std::vector<std::pair<uint64_t, uint64_t>> blocks_of(const std::vector<uint8_t>& s) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  size_t off = 12;
  // Starts behind the 12-byte stream header and stops when fewer than 16 bytes are left. The
  // payload itself is not checked to be present, so a cut last block is still listed.
  while (off + 16 <= s.size()) {
    const uint64_t r = be64(s.data() + off), p = be64(s.data() + off + 8);
    out.push_back({r, p});
    off += 16 + p;
  }
  return out;
}

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // A xorshift generator: the same seed gives the same bytes on every run. Its state must not be
  // 0, which would stay 0; the + 1 turns seed 0 into state 1.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

}  // namespace orv_pbz_test
