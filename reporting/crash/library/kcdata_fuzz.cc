// Fuzz target: the kcdata stackshot walk on arbitrary bytes (with and without a valid begin
// item, so that the walk itself is reached).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "reporting/crash/library/stackshot_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int variant = 0; variant < 2; ++variant) {
    std::vector<uint8_t> buf(data, data + size);
    if (variant == 1) {
      uint8_t begin[16] = {0x07, 0x58, 0xA2, 0x59};
      buf.insert(buf.begin(), begin, begin + 16);
    }
    int64_t code = 0;
    orv::crash::StackShotReport r(0, nullptr, nullptr, &code, 1, 0);
    r.useStackshotBuffer(buf.data(), static_cast<uint32_t>(buf.size()), nullptr, 0, 0, 0);
    orv::crash::BinaryImageCatalog cat;
    size_t n = 0;
    r.decodeKCData([&](const orv::report::Dict&) { ++n; }, orv::report::Value(), &cat);
    (void)cat.reportUsedImages();
  }
  return 0;
}
