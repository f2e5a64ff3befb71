// Fuzz target: page addresses from the command line.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "hardware/nand/nand_state.h"
#include "hardware/nand/page_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = freopen("/dev/null", "w", stderr) != nullptr;
  (void)quiet;
  gBankCount = 4;
  gBlocksPerBank = 0x10000;
  gPagesPerBlock = 0x10000;
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t bank, page;
  uint8_t all;
  if (parse_page_address(text.c_str(), &bank, &page, &all) == 1) {
    if (bank >= gBankCount) __builtin_trap();
    if (static_cast<uint64_t>(page) >= static_cast<uint64_t>(gBlocksPerBank) * gPagesPerBlock)
      __builtin_trap();
  }
  return 0;
}
