// The connection's concurrency object: which queues each kind and mode holds, where work
// runs, and that deleting it waits for work already queued.
#include "probe/core/concurrency.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

long tid() { return syscall(SYS_gettid); }

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = ZDconn_create();
    ASSERT_NE(conn_, nullptr);
  }
  void TearDown() override { ZDconn_destroy(conn_); }
  void Use(int kind, int mode) {
    zandor_concurrency_delete(conn_->concurrency);
    conn_->concurrency = zandor_concurrency_new(kind, mode);
    ASSERT_NE(conn_->concurrency, nullptr);
  }
  ZDconn_t* conn_ = nullptr;
};

TEST_F(ConcurrencyTest, NewConnectionRunsWorkOnTheCaller) {
  EXPECT_EQ(zandor_concurrency_kind(conn_->concurrency), 0);
  EXPECT_EQ(zandor_concurrency_queue_mode(conn_->concurrency), 0);
  long where = 0;
  EXPECT_EQ(zandor_concurrency_run(conn_, false,
                                   [&] {
                                     where = tid();
                                     return -7;
                                   }),
            -7);
  EXPECT_EQ(where, tid());
  EXPECT_EQ(zandor_concurrency_calls(conn_->concurrency), 0u);
  zandor_concurrency_drain(conn_->concurrency);  // no queue: nothing to wait for
}

TEST_F(ConcurrencyTest, QueueModesRunWorkInOrderOnOneThread) {
  struct {
    int kind, mode;
  } rows[] = {{0, 1}, {1, 1}, {0, 2}, {1, 2}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.kind * 10 + r.mode);
    Use(r.kind, r.mode);
    EXPECT_EQ(zandor_concurrency_kind(conn_->concurrency), r.kind);
    EXPECT_EQ(zandor_concurrency_queue_mode(conn_->concurrency), r.mode);
    std::atomic<long> where{0};
    std::atomic<int> order{0};
    // Not waited for: 0 at once; the work runs later, before the next waited-for item.
    EXPECT_EQ(zandor_concurrency_run(conn_, false,
                                     [&] {
                                       std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                       where = tid();
                                       order = order * 10 + 1;
                                       return -5;
                                     }),
              0);
    EXPECT_EQ(zandor_concurrency_run(conn_, true,
                                     [&] {
                                       EXPECT_EQ(where.load(), tid());
                                       order = order * 10 + 2;
                                       return 42;
                                     }),
              42);
    EXPECT_EQ(order.load(), 12);
    EXPECT_NE(where.load(), tid());
    EXPECT_EQ(zandor_concurrency_calls(conn_->concurrency), 2u);
  }
}

TEST_F(ConcurrencyTest, DeleteWaitsForQueuedWork) {
  Use(0, 2);
  std::atomic<bool> ran{false};
  zandor_concurrency_run(conn_, false, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ran = true;
    return 0;
  });
  zandor_concurrency_delete(conn_->concurrency);
  EXPECT_TRUE(ran.load());
  conn_->concurrency = zandor_concurrency_new(0, 0);
}

}  // namespace
