// Fuzz target: the PNG decoder on arbitrary bytes.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "restore/daemon/display/png_decode.h"

// Runs png_decode on a copy exactly size bytes long, so a sanitizer can catch reads past the
// input; out is freed after success.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  uint8_t* out = nullptr;
  unsigned w = 0, h = 0;
  if (png_decode(&out, &w, &h, copy.data(), copy.size(), 1) == 0) free(out);
  return 0;
}
