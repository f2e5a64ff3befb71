// Fuzz target: name folding, hashing, comparison and character counts on any bytes (the input
// split in two names at its first byte's value).
#include <cstddef>
#include <cstdint>
#include <string>

#include "container/volume/names.h"
#include "tests/fuzz/fuzz_target.h"

namespace {
void sink(const uint8_t*, uint32_t, void*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = data[0] < size ? data[0] : size;
  const std::string a(reinterpret_cast<const char*>(data), cut);
  const std::string b(reinterpret_cast<const char*>(data) + cut, size - cut);
  uint32_t h = 0;
  name_hash(reinterpret_cast<const uint8_t*>(a.data()), static_cast<uint32_t>(a.size()), &h);
  normalizeCaseFoldAndHash(reinterpret_cast<const uint8_t*>(b.data()),
                           static_cast<uint32_t>(b.size()), sink, nullptr);
  bool eq = false;
  normalizeCaseFoldAndCompare(
      reinterpret_cast<const uint8_t*>(a.data()), static_cast<uint32_t>(a.size()),
      reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint32_t>(b.size()), &eq);
  int err = 0;
  name_char_count(a.c_str(), static_cast<uint32_t>(a.size()), 3, &err);
  uint32_t stored = 0;
  name_stored_len(b.c_str(), static_cast<uint32_t>(b.size()), &stored);
  return 0;
}
