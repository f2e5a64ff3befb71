/*
 * Checks that the byte count follows successful allocations, resizes and releases, and stays put
 * when a call fails or has nothing to free. The count is shared by the whole process, so the tests
 * compare it with a value read beforehand, not with zero, and free the blocks they obtain.
 */
#include "container/core/acct_mem.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

// The failed-allocation cases need the sanitizer's allocator to return NULL like malloc does.
extern "C" const char* __asan_default_options();
// The sanitizer runtime looks this function up by its unmangled name, hence the C linkage.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

TEST(AcctMem, FreeOfNullLeavesCountUnchanged) {
  uint64_t before = acct_allocated_bytes();
  acct_free(nullptr, 4096);
  EXPECT_EQ(acct_allocated_bytes(), before);
}

TEST(AcctMem, AllocateAndFreeReturnsToStart) {
  uint64_t before = acct_allocated_bytes();
  void* a = acct_malloc(100);
  void* b = acct_calloc(7, 9);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(acct_allocated_bytes(), before + 100 + 63);
  for (int i = 0; i < 63; i++) EXPECT_EQ(static_cast<uint8_t*>(b)[i], 0);
  acct_free(a, 100);
  acct_free(b, 63);
  EXPECT_EQ(acct_allocated_bytes(), before);
}

TEST(AcctMem, ReallocAdjustsByDifference) {
  uint64_t before = acct_allocated_bytes();
  char* p = static_cast<char*>(acct_malloc(1000));
  ASSERT_TRUE(p);
  memset(p, 'x', 1000);
  p = static_cast<char*>(acct_realloc(p, 1000, 10));
  ASSERT_TRUE(p);
  // Index 9 is the last byte kept by the shrink to 10.
  EXPECT_EQ(p[9], 'x');
  EXPECT_EQ(acct_allocated_bytes(), before + 10);
  p = static_cast<char*>(acct_realloc(p, 10, 5000));
  ASSERT_TRUE(p);
  EXPECT_EQ(acct_allocated_bytes(), before + 5000);
  acct_free(p, 5000);
  EXPECT_EQ(acct_allocated_bytes(), before);
}

TEST(AcctMem, FailedReallocLeavesBlockAndCount) {
  char* p = static_cast<char*>(acct_malloc(16));
  ASSERT_TRUE(p);
  p[0] = 'k';
  // Read after the malloc, so the 16 bytes are already included.
  uint64_t before = acct_allocated_bytes();
  // Far beyond any address space: the allocator refuses it.
  void* q = acct_realloc(p, 16, SIZE_MAX / 2);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(acct_allocated_bytes(), before);
  EXPECT_EQ(p[0], 'k');
  acct_free(p, 16);
}

TEST(AcctMem, CallocProductOverflowFailsWithoutCounting) {
  uint64_t before = acct_allocated_bytes();
  // With a 64-bit size_t the product is 2^65 - 4, which does not fit, so calloc is never reached.
  EXPECT_EQ(acct_calloc(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(acct_allocated_bytes(), before);
}

}  // namespace
