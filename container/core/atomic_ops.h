// Atomic read-modify-write operations on counters and flag words.
//
// Each returns the value before the operation. They are atomic with respect to each other
// on the same word and relaxed with respect to other memory: use them for statistics,
// reference-like counters and flag words, never to publish data to another thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint32_t atomic_add32(uint32_t* p, int32_t amount) {
  return __atomic_fetch_add(p, (uint32_t)amount, __ATOMIC_RELAXED);
}

// A negative amount (two's complement) subtracts.
static inline uint64_t atomic_add64(uint64_t* p, int64_t amount) {
  return __atomic_fetch_add(p, (uint64_t)amount, __ATOMIC_RELAXED);
}

static inline uint32_t atomic_and32(uint32_t* p, uint32_t mask) {
  return __atomic_fetch_and(p, mask, __ATOMIC_RELAXED);
}

static inline uint32_t atomic_or32(uint32_t* p, uint32_t bits) {
  return __atomic_fetch_or(p, bits, __ATOMIC_RELAXED);
}

#ifdef __cplusplus
}
#endif
