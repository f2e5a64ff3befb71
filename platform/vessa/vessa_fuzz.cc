// Fuzz target: container, payload and manifest decoding and every look-up of the result.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "platform/vessa/vessa.h"

namespace {

// Whether the value reads as an integer is ignored here, since the aim is to have its bytes
// parsed. Returning 0 keeps the walk going to the next property.
int Count(uint32_t, VessaPropertyRef* ref, uint32_t, void* context) {
  uint32_t v;
  VessaDecodeGetPropertyInteger(ref, 0, &v);
  ++*static_cast<int*>(context);
  return 0;
}

void Query(VessaImage* img) {
  bool b;
  uint32_t u;
  uint64_t u64;
  const uint8_t* p;
  size_t n;
  DERItem item;
  VessaDecodeGetPayloadType(img, &u);
  VessaDecodeGetPayloadCompressionInfo(img, &u, &u);
  VessaDecodeGetPayloadKeybag(img, &item);
  VessaDecodeGetBooleanFromSection(img, 0, VESSA_CODE('P', 'R', 'O', 'D'), &b);
  VessaDecodeGetInteger64FromSection(img, 0, VESSA_CODE('E', 'C', 'I', 'D'), &u64);
  VessaDecodeGetRestoreInfoData(img, VESSA_CODE('R', 'N', 'O', 'N'), &p, &n);
  VessaDecodeGetObjectPropertyData(img, VESSA_CODE('S', 'Y', 'S', 'B'),
                                   VESSA_CODE('D', 'G', 'S', 'T'), &p, &n);
  int count = 0;
  // The walk below reads the two property sets stored in the record, so they must be located
  // first.
  if (DERVessaDecodeParseManifestProperties(img, &img->manifestObjects, &img->manifestProperties) ==
      0) {
    VessaDecodeEvaluateManifestProperties(img, Count, &count);
  }
  // No chain callback runs here to supply certificate properties, so the evaluator is given the
  // certificate chain bytes from the input to parse.
  img->certificateProperties = img->manifest.certificateChain;
  VessaDecodeEvaluateCertificateProperties(img, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The records point into this buffer, so it outlives them. Its exact size on the heap lets
  // AddressSanitizer notice a read past the end.
  std::vector<uint8_t> copy(data, data + size);
  VessaImage img{};
  if (VessaDecodeInit(copy.data(), copy.size(), &img) == 0) Query(&img);
  VessaImage m{};
  if (VessaDecodeInitManifest(copy.data(), copy.size(), &m) == 0) Query(&m);
  VessaImage p{};
  if (VessaDecodeInitPayload(copy.data(), copy.size(), &p) == 0) Query(&p);
  size_t total;
  VessaDecodeParseLengthFromBuffer(copy.data(), copy.size(), &total);
  return 0;
}
