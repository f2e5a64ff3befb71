// Fuzz target for the property-list readers (XML and binary).
//
// Every input is parsed; whatever parses is written in both formats and read back, and
// the binary round trip must give an equal value (the XML one may drop UIDs and date
// fractions, so it only has to succeed or fail cleanly).
#include <cstdint>
#include <cstdlib>

#include "platform/plist/yk.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  YkErrorRef err = nullptr;
  YkTypeRef v = YkPropertyListCreateWithBytes(nullptr, data, size, 0, nullptr, &err);
  YkRelease(err);
  if (!v) return 0;
  YkRelease(YkCopyDescription(v));
  YkDataRef bin =
      YkPropertyListCreateData(nullptr, v, kYkPropertyListBinaryFormat_v1_0, 0, nullptr);
  if (!bin) abort();  // everything we read can be written in binary
  YkTypeRef back = YkPropertyListCreateWithData(nullptr, bin, 0, nullptr, nullptr);
  if (!back || !YkEqual(v, back)) abort();
  YkRelease(back);
  YkRelease(bin);
  YkDataRef xml = YkPropertyListCreateData(nullptr, v, kYkPropertyListXMLFormat_v1_0, 0, nullptr);
  if (xml) YkRelease(YkPropertyListCreateWithData(nullptr, xml, 0, nullptr, nullptr));
  YkRelease(xml);
  YkRelease(YkPropertyListCreateWithBytes(nullptr, data, size, kYkPropertyListMutableContainers,
                                          nullptr, nullptr));
  YkRelease(v);
  return 0;
}
