/*
 * Holds the one registered engine and reads two size limits from the environment. The pointer is
 * atomic, so one thread may register while another looks it up.
 */
#include "update/archive/stream/pcompress_engine.h"

#include <errno.h>
#include <stdlib.h>

#include <atomic>

namespace {
std::atomic<const PCompressStreamEngine*> g_engine{nullptr};

uint64_t size_setting(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = strtoull(v, &end, 10);
  // Trailing text such as "64M", overflow and zero all give the fallback, so a result of 0 never
  // comes from the environment.
  if (errno != 0 || !end || *end != 0 || n == 0) return fallback;
  return n;
}
}  // namespace

extern "C" {

void PCompressRegisterStreamEngine(const PCompressStreamEngine* engine) { g_engine.store(engine); }

const PCompressStreamEngine* PCompressGetStreamEngine(void) { return g_engine.load(); }

uint64_t pc_max_block_size(void) {
  return size_setting("ORVANE_PBZ_MAX_BLOCK_SIZE", PC_DEFAULT_MAX_BLOCK_SIZE);
}

uint64_t pc_decode_memory_budget(void) {
  return size_setting("ORVANE_PBZ_DECODE_MEMORY", PC_DEFAULT_DECODE_MEMORY);
}

}  // extern "C"
