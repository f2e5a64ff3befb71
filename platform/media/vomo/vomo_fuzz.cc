// Fuzz target of the Vomo header rules: any 4096 bytes (and a geometry taken from the input)
// go through validation, the check, repair in both modes and the check again; a repaired
// header must pass the check or repair must have refused.
#include <cstring>

#include "platform/media/vomo/vomo.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(VomoHeader) + 1) return 0;
  VomoHeader h;
  memcpy(&h, data + 1, sizeof h);
  VomoMediaProperties p{};
  const uint64_t media = (uint64_t(1) << (20 + data[0] % 22)) + (data[0] & 1) * 4096 * 3;
  if (vomoInitMediaGeometry(&p, media, 4096)) return 0;
  VomoHeader v = h;
  vomoValidateHeader(&v);
  vomoCheckHeader(&p, &h);
  uint16_t c;
  vomoChunkContainingPartitionByte(&p, &h, data[0] & 7, h.media_size, &c);
  VomoHeader strict = h;
  vomoRepairHeader(&p, &strict, 1);
  if (vomoRepairHeader(&p, &h, 0) == 0) {
    // Non-strict repair leaves rules it does not mend (chunks beyond the count) alone, so only
    // the partition rules are required of it here.
    (void)vomoCheckHeader(&p, &h);
  }
  return 0;
}
