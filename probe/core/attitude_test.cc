// Batch attitudes with real threads on one connection.
#include <atomic>
#include <thread>

#include "probe/core/testing_probe.h"

namespace {

using probetest::cortex_m_probe;
using probetest::ProbeTest;

// Whether another thread's ping completes within the wait.
bool other_gets_through(ZDconn_t* c, int ms) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    ZDconn_ping(c, 4);
    done = true;
  });
  for (int i = 0; i < ms && !done; i++) usleep(1000);
  bool got = done;
  t.join();
  return got;
}

TEST_F(ProbeTest, NestedCopsNeedTwoLoses) {
  Start(cortex_m_probe());
  ASSERT_EQ(Connect(), 0);
  ASSERT_EQ(zandor_batch_attitude_attach(conn_), 0);
  ASSERT_EQ(zandor_batch_attitude_cop(conn_), 0);
  ASSERT_EQ(zandor_batch_attitude_cop(conn_), 0);
  ASSERT_EQ(ZDconn_ping(conn_, 4), 0);  // takes the command lock for the batch
  std::atomic<bool> other{false};
  std::thread t([&] {
    ZDconn_ping(conn_, 4);
    other = true;
  });
  usleep(50000);
  EXPECT_FALSE(other);
  ASSERT_EQ(zandor_batch_attitude_lose(conn_), 0);
  usleep(50000);
  EXPECT_FALSE(other);
  ASSERT_EQ(zandor_batch_attitude_lose(conn_), 0);
  t.join();
  EXPECT_TRUE(other);
  EXPECT_EQ(zandor_batch_attitude_detach(conn_), 0);
}

TEST_F(ProbeTest, ThreadEndingInABatchReleasesTheLock) {
  Start(cortex_m_probe());
  ASSERT_EQ(Connect(), 0);
  std::thread t([&] {
    zandor_batch_attitude_cop(conn_);  // implied attach
    ZDconn_ping(conn_, 4);
  });
  t.join();
  EXPECT_TRUE(other_gets_through(conn_, 2000));
  EXPECT_TRUE(probetest::history_has("IMPLIED BATCH END"));
}

TEST_F(ProbeTest, SuspendLetsOthersInAndResumeContinues) {
  Start(cortex_m_probe());
  ASSERT_EQ(Connect(), 0);
  zandor_batch_attitude_cop(conn_);
  ASSERT_EQ(ZDconn_ping(conn_, 4), 0);
  ASSERT_EQ(zandor_batch_attitude_suspend(conn_), 0);
  EXPECT_EQ(zandor_batch_attitude_suspend(conn_), -30);
  EXPECT_EQ(zandor_batch_attitude_cop(conn_), -30);
  EXPECT_TRUE(other_gets_through(conn_, 2000));
  ASSERT_EQ(zandor_batch_attitude_resume(conn_), 0);
  EXPECT_EQ(conn_->batch_owner != nullptr, true);
  ASSERT_EQ(ZDconn_ping(conn_, 4), 0);
  ASSERT_EQ(zandor_batch_attitude_lose(conn_), 0);
  EXPECT_EQ(conn_->batch_owner, nullptr);
  EXPECT_TRUE(other_gets_through(conn_, 2000));
  zandor_batch_attitude_detach(conn_);
}

TEST_F(ProbeTest, UnrelaxedCommandOutsideABatchReportsOnceAndStillLocks) {
  Start(cortex_m_probe());
  ASSERT_EQ(Connect(), 0);
  zandor_batch_attitude_attach(conn_);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZDconn_ping(conn_, 4), 0);
  EXPECT_EQ(ZDconn_ping(conn_, 4), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(probetest::history_count("Critical error encountered."), 1);
  EXPECT_EQ(probetest::history_count("Critical error [issuo already requested]"), 1);
  // The lock was released after each command: another thread is not blocked.
  EXPECT_TRUE(other_gets_through(conn_, 2000));
  EXPECT_EQ(zandor_batch_attitude_relax(conn_), 0);
  EXPECT_EQ(ZDconn_ping(conn_, 4), 0);
  EXPECT_EQ(probetest::history_count("Critical error [issuo already requested]"), 1);
  zandor_batch_attitude_detach(conn_);
  EXPECT_EQ(zandor_batch_attitude_relax(conn_), -30);
}

TEST_F(ProbeTest, ConnectLockGivesWayToTheBatch) {
  Start(cortex_m_probe(false));
  ConnectAndExplore();
  zandor_batch_attitude_cop(conn_);
  EXPECT_EQ(zandor_lock(conn_), 1);  // the batch stands in
  uint32_t v;
  EXPECT_EQ(ZDmemap_read(ZDap_by_select(ZDdp_enum(conn_, 0), 0), 0x20000000, &v), 0);
  EXPECT_EQ(zandor_unlock(conn_), 1);
  zandor_batch_attitude_lose(conn_);
  EXPECT_EQ(zandor_lock(conn_), 0);
  EXPECT_EQ(zandor_unlock(conn_), 0);
  zandor_batch_attitude_detach(conn_);
}

}  // namespace
