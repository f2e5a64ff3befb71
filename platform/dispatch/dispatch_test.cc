/*
 * Exercises the queues, semaphores and timers on real threads, with device time running 1000 times
 * faster than the host so that waits of many seconds take milliseconds. The 60000 s limits only
 * guard against a hang, while the lower limits check that nothing ends early. Results are read
 * after a sync() or a semaphore wait, which orders the reads after the writes.
 */
#include "platform/dispatch/dispatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <vector>

namespace orv::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(Dispatch, GlobalQueueRunsBlockingItemsConcurrently) {
  // 20 items that each wait for all the others: only true concurrency finishes them.
  constexpr int kItems = 20;
  Semaphore all_started(0), done(0);
  std::atomic<int> started{0};
  for (int i = 0; i < kItems; i++) {
    global_queue().async([&] {
      // Each increment returns a different value, so just one item sees 20; it signals 20 units,
      // one for each waiter including itself.
      if (++started == kItems)
        for (int k = 0; k < kItems; k++) all_started.signal();
      all_started.wait();
      done.signal();
    });
  }
  // The binary runs at time scale 1000: 60000 device seconds are a minute of host time, room
  // for twenty threads to start on a loaded machine.
  for (int i = 0; i < kItems; i++) ASSERT_TRUE(done.wait(clk::Deadline::after(60000s)));
}

TEST(Dispatch, SerialQueueKeepsOrderAndSyncWaits) {
  SerialQueue q("com.example.test");
  EXPECT_EQ(q.label(), "com.example.test");
  std::vector<int> order;
  for (int i = 0; i < 100; i++) q.async([&order, i] { order.push_back(i); });
  int seen = -1;
  // This item is the 101st, so it runs after all 100 pushes and sees their full count.
  q.sync([&] { seen = static_cast<int>(order.size()); });
  EXPECT_EQ(seen, 100);
  for (int i = 0; i < 100; i++) EXPECT_EQ(order[i], i);
  // sync from inside the queue runs inline instead of deadlocking
  bool inner = false;
  q.sync([&] { q.sync([&] { inner = true; }); });
  EXPECT_TRUE(inner);
}

TEST(Dispatch, SemaphoreCountsAndTimesOut) {
  Semaphore s(2);
  // A zero time-out still succeeds while the count is above 0.
  EXPECT_TRUE(s.wait(clk::Deadline::after(0s)));
  EXPECT_TRUE(s.wait(clk::Deadline::after(0s)));
  auto t0 = clk::now();
  EXPECT_FALSE(s.wait(clk::Deadline::after(30s)));  // 30 ms of host time at scale 1000
  EXPECT_GE(clk::now() - t0, 30s);
  s.signal();
  EXPECT_TRUE(s.wait());
}

TEST(Dispatch, TimersFireInOrderAndCancel) {
  SerialQueue q("timers");
  std::mutex mu;
  std::vector<int> fired;
  Semaphore done(0);
  auto t0 = clk::now();
  after(20s, q, [&] {
    std::lock_guard<std::mutex> l(mu);
    fired.push_back(2);
    done.signal();
  });
  // Submitted after the 20 s timer but due first, so the expected order is 1, 2.
  after(10s, q, [&] {
    std::lock_guard<std::mutex> l(mu);
    fired.push_back(1);
    done.signal();
  });
  Timer never = after(15s, q, [&] {
    std::lock_guard<std::mutex> l(mu);
    fired.push_back(99);
  });
  EXPECT_TRUE(never.cancel());
  ASSERT_TRUE(done.wait(clk::Deadline::after(60000s)));
  ASSERT_TRUE(done.wait(clk::Deadline::after(60000s)));
  EXPECT_GE(clk::now() - t0, 20s);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

void bump(void* ctx) { ++*static_cast<std::atomic<int>*>(ctx); }

TEST(Dispatch, CInterface) {
  orv_queue_t q = orv_queue_create_serial("c.queue");
  EXPECT_STREQ(orv_queue_get_label(q), "c.queue");
  std::atomic<int> n{0};
  orv_async_f(q, &n, bump);
  // Queued behind the async item, this returns only after both bumps ran.
  orv_sync_f(q, &n, bump);
  EXPECT_EQ(n, 2);
  orv_sync_f(orv_queue_get_global(), &n, bump);
  EXPECT_EQ(n, 3);
  orv_semaphore_t s = orv_semaphore_create(0);
  // 1,000,000 ns of device time is 1 microsecond on the host at this scale.
  EXPECT_NE(orv_semaphore_wait(s, 1000000), 0);
  orv_semaphore_signal(s);
  EXPECT_EQ(orv_semaphore_wait(s, -1), 0);
  orv_semaphore_release(s);
  orv_queue_release(q);
}

}  // namespace
}  // namespace orv::dispatch

int main(int argc, char** argv) {
  setenv("ORVANE_TIME_SCALE", "1000", 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
