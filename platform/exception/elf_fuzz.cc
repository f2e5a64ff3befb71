// Fuzz target: the ELF reader on arbitrary bytes.
#include <stddef.h>
#include <stdint.h>

#include "platform/exception/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::elf::Info info;
  if (orv::elf::parse(data, size, &info, true)) {
    // The three probes are address 0, a fixed 0x1000 and one just above the image's lowest load
    // address; a null result is fine.
    for (uint64_t a : {uint64_t{0}, uint64_t{0x1000}, info.min_vaddr + 0x40}) (void)info.lookup(a);
  }
  return 0;
}
