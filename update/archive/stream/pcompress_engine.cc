#include "update/archive/stream/pcompress_engine.h"

#include <errno.h>
#include <stdlib.h>

#include <atomic>

namespace {
std::atomic<const PCompressStreamEngine*> g_engine{nullptr};
}

extern "C" {

void PCompressRegisterStreamEngine(const PCompressStreamEngine* engine) { g_engine.store(engine); }

const PCompressStreamEngine* PCompressGetStreamEngine(void) { return g_engine.load(); }

uint64_t pc_max_block_size(void) {
  const char* v = getenv("ORVANE_PBZ_MAX_BLOCK_SIZE");
  if (!v || !*v) return PC_DEFAULT_MAX_BLOCK_SIZE;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = strtoull(v, &end, 10);
  if (errno != 0 || !end || *end != 0 || n == 0) return PC_DEFAULT_MAX_BLOCK_SIZE;
  return n;
}

}  // extern "C"
