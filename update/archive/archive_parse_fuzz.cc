// Fuzz target: the entry parser over arbitrary raw archive bytes, fed in uneven pieces.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "tests/fuzz/fuzz_target.h"
#include "update/archive/archive_read.h"

namespace {
int onBegin(void* arg, const KEZHeader* h, const KEZHeaderField*, uint32_t, const uint8_t*,
            uint64_t) {
  // Touch the strings: they must be terminated.
  *static_cast<size_t*>(arg) += strlen(h->path) + strlen(h->link);
  return 0;
}
int onData(void* arg, const void*, uint64_t n) {
  *static_cast<size_t*>(arg) += n;
  return 0;
}
}  // namespace

// Starts a fresh parser for each input, so no state passes between runs. A parse error just ends
// the feeding, since any input is allowed to be malformed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t seen = 0;
  ParallelArchiveReadParams p;
  memset(&p, 0, sizeof p);
  p.beginProc = onBegin;
  p.payloadProc = onData;
  p.paddingProc = onData;
  p.trailerProc = onData;
  p.procArg = &seen;
  ParallelArchiveParser* ps = createParallelArchiveParser(&p);
  if (!ps) return 0;
  size_t pos = 0, step = 1;
  while (pos < size) {
    const size_t n = size - pos < step ? size - pos : step;
    if (ParallelArchiveParserWrite(ps, data + pos, n) < 0) break;
    pos += n;
    // Piece sizes run 1, 4, 13, 40, 24, 73, 26 and stay within 1 to 97, so fields get split at
    // varying places.
    step = step * 3 % 97 + 1;
  }
  // Sent after a failed write as well.
  ParallelArchiveParserWrite(ps, nullptr, 0);
  destroyParallelArchiveParser(ps);
  return 0;
}
