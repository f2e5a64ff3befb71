// Fuzz target: KEZ header decoding. Where both the full decode and the quick scan accept a
// header they agree on its size (the scan also refuses payload totals that overflow, which
// the full decode does not add up).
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
  if (a > 0 && b > 0 && a != b) __builtin_trap();
  KEZHeaderField f;
  kez_decodeHeaderField(&f, data, size);
  return 0;
}
