// Fuzz target: the re-encoding of an arbitrary image with a restore-info dictionary; whatever
// it accepts must come out as a container the decoder reads, holding the nonce given.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>

#include "platform/authinstall/authinstall.h"
#include "platform/plist/yk_ref.h"
#include "platform/vessa/vessa.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto image = orv::yk::adopt(YkDataCreate(kYkAllocatorDefault, data, static_cast<YkIndex>(size)));
  const uint8_t nonce[] = {1, 2, 3, 4, 5, 6, 7, 8};
  auto value = orv::yk::adopt(YkDataCreate(kYkAllocatorDefault, nonce, sizeof nonce));
  const void* keys[] = {YKSTR("BNCN")};
  const void* values[] = {value.get()};
  auto info = orv::yk::adopt(YkDictionaryCreate(kYkAllocatorDefault, keys, values, 1,
                                                &kYkTypeDictionaryKeyCallBacks,
                                                &kYkTypeDictionaryValueCallBacks));
  YkDataRef out = nullptr;
  if (KxAuthInstallApVessaEncodeRestoreInfo(image.get(), info.get(), &out) != 0) return 0;
  auto held = orv::yk::adopt(out);
  // The input decoded as a container: so must the output, with the nonce in it.
  VessaImage in{};
  if (VessaDecodeInit(data, size, &in) != 0) return 0;
  VessaImage v{};
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (VessaDecodeInit(YkDataGetBytePtr(out), static_cast<size_t>(YkDataGetLength(out)), &v) != 0 ||
      VessaDecodeGetRestoreInfoData(&v, 0xE000000000000000ull | VESSA_CODE('B', 'N', 'C', 'N'), &p,
                                    &n) != 0 ||
      n != sizeof nonce || memcmp(p, nonce, n) != 0)
    abort();
  return 0;
}
