// Fuzz target: item headers, sequence walks and item-spec parsing of arbitrary bytes.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "platform/der/der.h"

namespace {

struct Three {
  DERItem a, b, c;
};

// Row a takes the first item only if it is an INTEGER; otherwise row b, which accepts any tag,
// gets it with its header included. A lone BOOLEAN therefore fills b and leaves a and c absent.
const DERItemSpec kSpec[] = {
    {offsetof(Three, a), DER_TAG_INTEGER, DER_SPEC_OPTIONAL},
    {offsetof(Three, b), 0, DER_SPEC_ANY_TAG | DER_SPEC_KEEP_ENCODING},
    {offsetof(Three, c), DER_TAG_CONSTR_SET, DER_SPEC_OPTIONAL},
};

// Walks nested constructed items to a bounded depth, touching every content byte.
void Walk(const DERItem& in, int depth, unsigned& sum) {
  if (depth > 16) return;
  DERSequence seq;
  DERDecodeSeqContentInit(&in, &seq);
  DERDecodedItem item;
  for (int n = 0; n < 4096 && DERDecodeSeqNext(&seq, &item) == kDERSuccess; ++n) {
    for (DERSize i = 0; i < item.content.length; ++i) sum += item.content.data[i];
    // Both value parsers run on each item whatever its tag, and their results are dropped, so
    // mismatched contents reach them too.
    uint64_t v;
    DERParseInteger64(&item.content, &v);
    bool b;
    DERParseBoolean(&item.content, &b);
    if ((item.tag & DER_TAG_CONSTRUCTED) != 0) Walk(item.content, depth + 1, sum);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);  // exact-size heap buffer for the sanitizers
  DERItem in = {copy.data(), static_cast<DERSize>(copy.size())};
  DERDecodedItem item;
  unsigned sum = 0;
  // Partial mode can report more content than the buffer holds, so only the length is used here
  // and no content byte is read.
  if (DERDecodeItemPartialBuffer(&in, &item, true) == kDERSuccess) sum += item.content.length;
  if (DERDecodeItem(&in, &item) == kDERSuccess) {
    Walk(item.content, 0, sum);
    Three t;
    DERParseSequenceContent(&item.content, 3, kSpec, &t, sizeof t);
  }
  Three t;
  DERParseSequence(&in, 3, kSpec, &t, sizeof t);
  // The mask gives 0 for every input.
  return static_cast<int>(sum & 0);
}
