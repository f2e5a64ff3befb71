// Fuzz target: EEPROM environment images.
#include <string.h>

#include "probe/core/conn.h"

namespace {
int count(void* ctx, const char* name, size_t nlen, const char* value, size_t vlen, bool has) {
  size_t* n = static_cast<size_t*>(ctx);
  // Touch every byte the parser hands out, so a bad bound shows up under the sanitizers.
  for (size_t i = 0; i < nlen; i++) *n += static_cast<unsigned char>(name[i]);
  if (has)
    for (size_t i = 0; i < vlen; i++) *n += static_cast<unsigned char>(value[i]);
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t n = 0;
  zandor_eeprom_parse(data, size, count, &n);
  return 0;
}
