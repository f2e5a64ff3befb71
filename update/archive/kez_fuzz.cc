// Fuzz target: KEZ header decoding (full decode and the quick scan must agree on success).
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "tests/fuzz/fuzz_target.h"
#include "update/archive/kez.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KEZHeader h;
  std::vector<KEZHeaderField> extra(4);
  uint32_t count = 0;
  uint64_t payload = 0;
  const int a = kez_decodeHeaderInfo(data, size, &count, &payload);
  const int b = kez_decodeHeader(&h, data, size, extra.data(), 4, &count);
  if (b > 0 && a != b) __builtin_trap();
  KEZHeaderField f;
  kez_decodeHeaderField(&f, data, size);
  return 0;
}
