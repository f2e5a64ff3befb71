// Test helpers: drive a compression_stream through the public interface with input and output
// offered in pieces (random-sized, or drawn by the caller into a capped output), until the
// stream reports its end, fails or stops moving; and a capped one-shot decode.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "update/archive/codec/codec.h"

namespace orv_codec_test {

struct StreamRun {
  int result = 0;  // last process result: 1 end, -1 failure, 0 stalled
  std::vector<uint8_t> out;
};

// `max_in`/`max_out` bound the piece sizes (1 means a byte at a time). With `finalize` the
// finalize flag is passed once all input was handed over.
inline StreamRun run_stream(uint32_t op, int32_t codec, const std::vector<uint8_t>& in,
                            uint32_t seed, size_t max_in, size_t max_out, void* op_data = nullptr,
                            bool finalize = true) {
  StreamRun run;
  compression_stream s{};
  if (compression_stream_init_with_options(&s, op, codec, op_data) != 0) {
    run.result = -2;
    return run;
  }
  std::mt19937 rng(seed);
  size_t in_pos = 0;
  std::vector<uint8_t> piece;
  int idle = 0;
  for (;;) {
    size_t n_in = std::min<size_t>(in.size() - in_pos, 1 + rng() % max_in);
    size_t n_out = 1 + rng() % max_out;
    piece.assign(n_out, 0);
    s.src_ptr = in.data() + in_pos;
    s.src_size = static_cast<uint32_t>(n_in);
    s.dst_ptr = piece.data();
    s.dst_size = static_cast<uint32_t>(n_out);
    int flags = (finalize && in_pos + n_in == in.size()) ? COMPRESSION_STREAM_FINALIZE : 0;
    int r = compression_stream_process(&s, flags);
    size_t used = n_in - s.src_size;
    size_t made = n_out - s.dst_size;
    in_pos += used;
    run.out.insert(run.out.end(), piece.begin(), piece.begin() + made);
    run.result = r;
    if (r != 0) break;
    idle = (used || made) ? 0 : idle + 1;
    if (idle > 64) break;
  }
  compression_stream_destroy(&s);
  return run;
}

}  // namespace orv_codec_test

namespace orv_codec_test {

// Feeds all input while offering no output space until the stream stops moving (its internal
// buffers fill up), then drains with large pieces. Exercises the coders' output-full paths.
inline StreamRun run_stream_backpressure(uint32_t op, int32_t codec,
                                         const std::vector<uint8_t>& in) {
  StreamRun run;
  compression_stream s{};
  if (compression_stream_init(&s, op, codec) != 0) {
    run.result = -2;
    return run;
  }
  size_t pos = 0;
  std::vector<uint8_t> piece(1 << 20);
  bool starved = true;
  for (int calls = 0; calls < 100000; ++calls) {
    s.src_ptr = in.data() + pos;
    s.src_size = static_cast<uint32_t>(std::min<size_t>(in.size() - pos, 65536));
    const uint32_t offered = s.src_size;
    s.dst_ptr = piece.data();
    s.dst_size = starved ? 0 : static_cast<uint32_t>(piece.size());
    const uint32_t room = s.dst_size;
    int flags = pos + offered == in.size() ? COMPRESSION_STREAM_FINALIZE : 0;
    run.result = compression_stream_process(&s, flags);
    pos += offered - s.src_size;
    const size_t made = room - s.dst_size;
    run.out.insert(run.out.end(), piece.begin(), piece.begin() + made);
    if (run.result != 0) break;
    if (starved && offered == s.src_size) starved = false;  // stuck: start draining
  }
  compression_stream_destroy(&s);
  return run;
}

}  // namespace orv_codec_test

namespace orv_codec_test {

// Runs a stream of `codec` over `in` into at most `out_cap` bytes of `*out`, offering input and
// output space in pieces drawn by `chunk()`. Once finalize is given, all remaining input is
// supplied with every call. Stops at the first non-zero result or after nine calls in a row
// without progress (truncated data, or the output is full). Returns the last process result, or
// -2 when init fails.
template <typename Chunk>
int run_stream_capped(uint32_t op, int32_t codec, const std::vector<uint8_t>& in,
                      std::vector<uint8_t>* out, Chunk chunk, size_t out_cap) {
  compression_stream s{};
  if (compression_stream_init(&s, op, codec) != 0) return -2;
  out->assign(out_cap, 0);
  size_t in_pos = 0, out_pos = 0;
  int rc = 0, stalls = 0;
  bool finalized = false;
  for (;;) {
    size_t in_n = finalized ? in.size() - in_pos : std::min(chunk(), in.size() - in_pos);
    size_t out_n = std::min(chunk(), out_cap - out_pos);
    s.src_ptr = in.data() + in_pos;
    s.src_size = static_cast<uint32_t>(in_n);
    s.dst_ptr = out->data() + out_pos;
    s.dst_size = static_cast<uint32_t>(out_n);
    finalized = in_pos + in_n == in.size();
    int flags = finalized ? COMPRESSION_STREAM_FINALIZE : 0;
    rc = compression_stream_process(&s, flags);
    const size_t used = in_n - s.src_size, made = out_n - s.dst_size;
    in_pos += used;
    out_pos += made;
    if (rc != 0) break;
    stalls = used == 0 && made == 0 ? stalls + 1 : 0;
    if (stalls > 8) break;
  }
  out->resize(out_pos);
  compression_stream_destroy(&s);
  return rc;
}

// One-shot decode into a destination of `cap` bytes; the result holds the bytes written.
inline std::vector<uint8_t> decode_capped(int32_t codec, const std::vector<uint8_t>& src,
                                          size_t cap) {
  std::vector<uint8_t> out(cap + 1);
  uint32_t n = compression_decode_buffer(out.data(), cap, src.data(), src.size(), nullptr, codec);
  out.resize(n);
  return out;
}

}  // namespace orv_codec_test

namespace orv_codec_test {

// Encodes `in` as a `codec` stream with run_stream (seed `enc_seed`) and decodes the result
// (seed `dec_seed`), both in pieces up to `max_in`/`max_out`. Succeeds when both streams end
// with 1 and the decoded bytes equal `in`; the encoded stream goes to `*encoded` when given.
inline ::testing::AssertionResult stream_round_trips(int32_t codec, const std::vector<uint8_t>& in,
                                                     uint32_t enc_seed, uint32_t dec_seed,
                                                     size_t max_in, size_t max_out,
                                                     std::vector<uint8_t>* encoded = nullptr) {
  StreamRun e = run_stream(stream_op_encode, codec, in, enc_seed, max_in, max_out);
  if (e.result != 1) return ::testing::AssertionFailure() << "encoder ended with " << e.result;
  StreamRun d = run_stream(stream_op_decode, codec, e.out, dec_seed, max_in, max_out);
  if (d.result != 1) return ::testing::AssertionFailure() << "decoder ended with " << d.result;
  if (d.out != in)
    return ::testing::AssertionFailure()
           << "decoded " << d.out.size() << " bytes differ from the " << in.size() << " input";
  if (encoded) *encoded = std::move(e.out);
  return ::testing::AssertionSuccess();
}

// Decodes `encoded` (a `codec` stream of `src`) in pieces of 1 to `max_piece` bytes drawn from
// rng and, when src is at most 70000 bytes, one byte at a time; each run has room for 10 bytes
// more than src. Succeeds when every run ends with 1 and gives back src.
inline ::testing::AssertionResult decodes_under_any_feeding(int32_t codec,
                                                            const std::vector<uint8_t>& encoded,
                                                            const std::vector<uint8_t>& src,
                                                            std::mt19937& rng, size_t max_piece) {
  for (bool bytewise : {false, true}) {
    if (bytewise && src.size() > 70000) break;
    std::vector<uint8_t> got;
    const int rc = bytewise ? run_stream_capped(
                                  stream_op_decode, codec, encoded, &got, [] { return size_t(1); },
                                  src.size() + 10)
                            : run_stream_capped(
                                  stream_op_decode, codec, encoded, &got,
                                  [&] { return size_t(1) + rng() % max_piece; }, src.size() + 10);
    const char* how = bytewise ? "byte by byte" : "in pieces";
    if (rc != 1) return ::testing::AssertionFailure() << "decoding " << how << " ended with " << rc;
    if (got != src)
      return ::testing::AssertionFailure() << "decoding " << how << " gave " << got.size()
                                           << " bytes that differ from the " << src.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace orv_codec_test
