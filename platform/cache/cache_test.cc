#include "platform/cache/cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

int g_released = 0;
void CountingFree(void* v, void*) {
  g_released++;
  free(v);
}

cache_t* MakeCache(uint64_t budget) {
  cache_attributes_t a{};
  a.version = CACHE_ATTRIBUTES_VERSION_2;
  a.value_release_cb = CountingFree;
  a.value_make_purgeable_cb = cache_value_make_purgeable_cb;
  a.value_make_nonpurgeable_cb = cache_value_make_nonpurgeable_cb;
  cache_t* c = nullptr;
  EXPECT_EQ(cache_create("test", &a, &c), 0);
  cache_set_budget(c, budget);
  return c;
}

void* Key(uintptr_t k) { return reinterpret_cast<void*>(k); }

TEST(Cache, HitMissAndReplace) {
  g_released = 0;
  cache_t* c = MakeCache(1 << 20);
  void* v = nullptr;
  EXPECT_EQ(cache_get_and_retain(c, Key(7), &v), 2);
  void* a = malloc(16);
  ASSERT_EQ(cache_set_and_retain(c, Key(7), a, 16), 0);
  ASSERT_EQ(cache_release_value(c, a), 0);
  ASSERT_EQ(cache_get_and_retain(c, Key(7), &v), 0);
  EXPECT_EQ(v, a);
  // Replacing a held value keeps it alive until its holder lets go.
  void* b = malloc(16);
  ASSERT_EQ(cache_set_and_retain(c, Key(7), b, 16), 0);
  EXPECT_EQ(g_released, 0);
  EXPECT_EQ(cache_release_value(c, a), 0);
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(cache_release_value(c, b), 0);
  EXPECT_EQ(cache_release_value(c, b), 22);  // not held any more
  EXPECT_EQ(cache_remove(c, Key(7)), 0);
  EXPECT_EQ(cache_remove(c, Key(7)), 2);
  EXPECT_EQ(g_released, 2);
  cache_destroy(c);
}

TEST(Cache, BudgetDropsOnlyUnreferencedOldest) {
  g_released = 0;
  cache_t* c = MakeCache(3 * 100);
  void* held = malloc(100);
  ASSERT_EQ(cache_set_and_retain(c, Key(1), held, 100), 0);  // stays referenced
  for (uintptr_t k = 2; k <= 6; k++) {
    void* v = malloc(100);
    ASSERT_EQ(cache_set_and_retain(c, Key(k), v, 100), 0);
    ASSERT_EQ(cache_release_value(c, v), 0);
  }
  uint64_t count = 0, bytes = 0;
  cache_get_stats(c, nullptr, nullptr, &count, &bytes);
  EXPECT_LE(bytes, 300u);
  EXPECT_EQ(count, 3u);
  void* v = nullptr;
  EXPECT_EQ(cache_get_and_retain(c, Key(1), &v), 0);  // the held one survived
  EXPECT_EQ(cache_get_and_retain(c, Key(2), &v), 2);  // the oldest free ones went
  EXPECT_EQ(cache_get_and_retain(c, Key(6), &v), 0);
  cache_release_value(c, v);
  cache_release_value(c, held);
  cache_release_value(c, held);
  cache_remove_all(c);
  cache_get_stats(c, nullptr, nullptr, &count, &bytes);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bytes, 0u);
  cache_destroy(c);
  EXPECT_EQ(g_released, 6);
}

TEST(Cache, DestroyReleasesHeldValues) {
  g_released = 0;
  cache_t* c = MakeCache(1 << 20);
  void* v = malloc(8);
  ASSERT_EQ(cache_set_and_retain(c, Key(3), v, 8), 0);
  cache_destroy(c);
  EXPECT_EQ(g_released, 1);
}

}  // namespace
