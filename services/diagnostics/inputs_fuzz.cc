// Fuzz target: portauthprobe's inputs. The input, read as a property list, goes through the
// validation; whatever it holds, an accepted challenge is 1 to 9 bytes from at most 12
// characters of base64 and the key index is 0 or 1. Round trip of the base64 codec too.
#include <stdint.h>

#include "platform/plist/yk.h"
#include "services/diagnostics/portauthprobe.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string encoded = portauthprobe::base64_encode(data, size);
  std::vector<uint8_t> back;
  if (!portauthprobe::base64_decode(encoded, &back) ||
      back != std::vector<uint8_t>(data, data + size))
    __builtin_trap();
  YkPropertyListRef plist = YkPropertyListCreateWithBytes(nullptr, data, size, 0, nullptr, nullptr);
  if (!plist) return 0;
  if (YkGetTypeID(plist) == YkDictionaryGetTypeID()) {
    portauthprobe::Inputs in;
    if (portauthprobe::validate_and_initialize_parameters(static_cast<YkDictionaryRef>(plist),
                                                          &in)) {
      if (in.challenge.empty() || in.challenge.size() > 9 || in.keyIndex < 0 || in.keyIndex > 1)
        __builtin_trap();
    }
  }
  YkRelease(plist);
  return 0;
}
