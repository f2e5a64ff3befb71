// Fuzz target: xf_init_from_blob on any bytes, then every operation on the set it gives.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "container/volume/xfields.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xfields xf;
  if (xf_init_from_blob(&xf, data, static_cast<uint32_t>(size)) != 0) return 0;
  std::vector<uint8_t> out(xf_blob_size(&xf));
  xf_to_blob(&xf, out.data(), static_cast<uint32_t>(out.size()));
  uint8_t b[64];
  for (uint8_t t = 0; t < 16; t++) {
    xf_get(&xf, t, nullptr, b, sizeof b);
    xf_get_flags(&xf, t);
  }
  xfields copy;
  if (xf_copy(&copy, &xf) == 0) xf_release(&copy);
  const uint16_t n = size > 2 ? data[size - 1] : 0;
  std::vector<uint8_t> val(n, 0x5a);
  xf_set(&xf, size ? data[0] : 1, 2, val.data(), n);
  xf_set(&xf, 4, 2, val.data(), static_cast<uint16_t>(n / 2));
  xf_remove(&xf, size > 1 ? data[1] : 2);
  out.resize(xf_blob_size(&xf));
  xf_to_blob(&xf, out.data(), static_cast<uint32_t>(out.size()));
  xf_release(&xf);
  return 0;
}
