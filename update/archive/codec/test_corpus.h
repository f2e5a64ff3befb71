// Test corpus for the codec tests and benchmarks, made at run time: generated text, bytes of
// shared libraries from /usr/lib, zeros, random bytes and mixed data, at sizes from 0 to
// 4 MiB including those around the 32 KiB, 64 KiB and 128 KiB block limits.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace orv_codec_test {

struct Sample {
  std::string name;
  std::vector<uint8_t> data;
};

std::vector<uint8_t> make_text(size_t n, uint32_t seed);
std::vector<uint8_t> make_binary(size_t n);
std::vector<uint8_t> make_random(size_t n, uint32_t seed);
std::vector<uint8_t> make_mixed(size_t n, uint32_t seed);

// Every kind at every size; `max_size` bounds the sizes used.
std::vector<Sample> corpus(size_t max_size = 4u << 20);

// Real data of every kind, read from this machine at run time, each sample at most max_size
// bytes (a kind whose source is missing is left out):
//   "headers.tar"  a tar of the system's headers (/usr/include)
//   "shared-libs"  whole shared libraries one after another (/usr/lib)
//   "docs.tar"     a tar of the documentation (/usr/share/doc), compressed files included
//   "compressed"   an already-compressed file: the largest .gz/.xz/.bz2 under /usr/share/doc
//                  that fits, else the headers tar through zlib at level 9
std::vector<Sample> real_corpus(size_t max_size = 8u << 20);

// Kind 0: text seeded with the size, 1: shared-library bytes, 2: random bytes seeded with the
// size (the three kinds the size-limit tests sweep).
std::vector<uint8_t> make_kind(int kind, size_t n);

// The parts one after another (hand-made test vectors).
inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace orv_codec_test
