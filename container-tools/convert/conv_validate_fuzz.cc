// Fuzz target of the converter's source check: the input is a whole HFS Plus volume image held
// in memory. When the reader opens it, the check walks every record of its three B-trees and
// its allocation file. Whatever the bytes, the check answers 0 or the damaged-source failure,
// never reads outside the image, loops or allocates without bound.
#include <cstdio>

#include "container-tools/convert/conv_validate.h"
#include "container-tools/convert/hfs_mem_io.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (4u << 20)) return 0;
  static bool quiet = [] { return freopen("/dev/null", "w", stderr) != nullptr; }();
  (void)quiet;
  hfs_mem_io io(data, size);
  conv_ctx c;
  c.device_path = "fuzz";
  c.slices.resize(1);
  hfs_slice& s = c.slices[0];
  s.io = &io;
  s.size = size;
  s.force = true;
  if (hfs_slice_open(&s) != 0) return 0;
  const int err = conv_validate_slice(&c, s);
  if (err != 0 && (err != HFS_EBADTREE || c.location != kConvDamagedSourceLocation))
    __builtin_trap();
  return 0;
}
