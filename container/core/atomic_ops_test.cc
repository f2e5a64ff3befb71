/*
 * Checks what the atomic helpers return and store, first on one thread, then with four threads
 * sharing a counter and a flag word. A last test takes a named mutex and a named read-write lock
 * from init to destroy.
 */
#include "container/core/atomic_ops.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "container/core/named_lock.h"

namespace {

TEST(AtomicOps, ReturnPreviousValue) {
  uint32_t w = 10;
  EXPECT_EQ(atomic_add32(&w, -3), 10u);
  EXPECT_EQ(w, 7u);
  EXPECT_EQ(atomic_or32(&w, 0x100), 7u);
  EXPECT_EQ(w, 0x107u);
  EXPECT_EQ(atomic_and32(&w, 0x101), 0x107u);
  EXPECT_EQ(w, 0x101u);
  uint64_t q = 5;
  EXPECT_EQ(atomic_add64(&q, -6), 5u);
  // 5 - 6 wraps to the largest value, and adding 2 below wraps it back to 1.
  EXPECT_EQ(q, UINT64_MAX);
  EXPECT_EQ(atomic_add64(&q, 2), UINT64_MAX);
  EXPECT_EQ(q, 1u);
}

TEST(AtomicOps, ConcurrentAddsAreNotLost) {
  uint64_t counter = 0;
  uint32_t flags = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100000; i++) atomic_add64(&counter, 1);
      atomic_or32(&flags, 1u << t);
    });
  // The joins order the threads' relaxed updates before the plain reads that follow.
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 400000u);
  EXPECT_EQ(flags, 0xfu);
}

TEST(NamedLock, InitLockDestroy) {
  pthread_mutex_t m;
  ASSERT_EQ(named_mutex_init(&m, "object-cache-lock"), 0);
  EXPECT_EQ(pthread_mutex_lock(&m), 0);
  EXPECT_EQ(pthread_mutex_unlock(&m), 0);
  named_mutex_destroy(&m);
  pthread_rwlock_t rw;
  ASSERT_EQ(named_rwlock_init(&rw, "object-lock"), 0);
  EXPECT_EQ(pthread_rwlock_rdlock(&rw), 0);
  EXPECT_EQ(pthread_rwlock_unlock(&rw), 0);
  EXPECT_EQ(pthread_rwlock_wrlock(&rw), 0);
  EXPECT_EQ(pthread_rwlock_unlock(&rw), 0);
  named_rwlock_destroy(&rw);
}

}  // namespace
