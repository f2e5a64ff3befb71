// Test corpus for the codec tests and benchmarks, made at run time: generated text, bytes of
// shared libraries from /usr/lib, zeros, random bytes and mixed data, at sizes from 0 to
// 4 MiB including those around the 32 KiB, 64 KiB and 128 KiB block limits.
#pragma once

#include <cstdint>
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

}  // namespace orv_codec_test
