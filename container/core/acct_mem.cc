// Accounted allocation: malloc-family calls that keep the process-wide byte count.
#include "container/core/acct_mem.h"

#include <stdlib.h>

#include "container/core/atomic_ops.h"

namespace {
uint64_t g_allocated_bytes = 0;
}

extern "C" void* acct_malloc(size_t size) {
  void* p = malloc(size);
  if (p) atomic_add64(&g_allocated_bytes, (int64_t)size);
  return p;
}

extern "C" void* acct_calloc(size_t count, size_t size) {
  size_t total;
  // The count needs the product as a number, so it is computed and checked here instead of being
  // left to calloc's own overflow check.
  if (__builtin_mul_overflow(count, size, &total)) return nullptr;
  void* p = calloc(count, size);
  if (p) atomic_add64(&g_allocated_bytes, (int64_t)total);
  return p;
}

extern "C" void* acct_realloc(void* block, size_t old_size, size_t new_size) {
  void* p = realloc(block, new_size);
  // Shrinking 1000 bytes to 10 adds -990, which the unsigned addition wraps into a subtraction.
  if (p) atomic_add64(&g_allocated_bytes, (int64_t)new_size - (int64_t)old_size);
  return p;
}

extern "C" void acct_free(void* block, size_t size) {
  if (!block) return;
  free(block);
  atomic_add64(&g_allocated_bytes, -(int64_t)size);
}

extern "C" uint64_t acct_allocated_bytes(void) {
  // Relaxed order is enough for a lone number that orders no other memory.
  return __atomic_load_n(&g_allocated_bytes, __ATOMIC_RELAXED);
}
