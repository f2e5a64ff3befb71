// Fuzz target: the TGA decoder on arbitrary bytes.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "restore/daemon/display/image_load.h"

// Runs tolvar_decode_tga on a copy exactly size bytes long, so a sanitizer can catch reads past
// the input; the pixels are freed after success.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  uint32_t w = 0, h = 0;
  uint32_t* px = nullptr;
  if (tolvar_decode_tga(copy.data(), copy.size(), &w, &h, &px) == 0) free(px);
  return 0;
}
