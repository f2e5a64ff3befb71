// Fuzz target: parsing Ordl images and reading their tags.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "restore/daemon/boot/ordl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  for (int borrow = 0; borrow < 2; ++borrow) {
    tolvar_ordl_image_t* img = nullptr;
    if (ordl_parse(&img, copy.data(), copy.size(), borrow) != 0) continue;
    for (uint32_t i = 0; i < 4; ++i) {
      uint64_t u;
      int64_t s;
      char* str = nullptr;
      const uint8_t* d;
      uint32_t n = 0;
      ordl_find_tag(img, ORDL_ANY_TAG, &d, &n, i);
      ordl_get_number(img, ORDL_CODE('T', 'Y', 'P', 'E'), &u, i);
      ordl_get_signed_number(img, ORDL_ANY_TAG, &s, i);
      if (ordl_get_string(img, ORDL_ANY_TAG, &str, i) == 0) free(str);
    }
    ordl_verify(img, 0);
    if (ordl_strip_signature(img) == 0)
      ordl_add_tag(img, ORDL_CODE('D', 'A', 'T', 'A'), "x", 1, 16);
    ordl_free(&img);
  }
  return 0;
}
