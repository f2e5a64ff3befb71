// The clock runs at the scale given by ORVANE_TIME_SCALE; this binary's tests set it to
// 1000 before the first use (see main below), so long device waits finish quickly.
#include "platform/clock/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "platform/base/testing/in_child.h"
#include "platform/clock/clock_testing.h"

namespace {

int64_t host_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

TEST(Clock, ScaleComesFromTheEnvironment) { EXPECT_DOUBLE_EQ(orv_time_scale(), 1000.0); }

TEST(Clock, LongDeviceSleepIsShortOnTheHost) {
  int64_t h0 = host_ns(), d0 = orv_monotonic_ns();
  orv_sleep_s(60);  // 60 device seconds = 60 host ms
  int64_t host = host_ns() - h0, dev = orv_monotonic_ns() - d0;
  EXPECT_GE(host, 60'000'000);
  EXPECT_LT(host, 5'000'000'000);  // far less than a minute
  EXPECT_GE(dev, 60'000'000'000);  // the device clock saw the whole minute
}

TEST(Clock, HostTimeouts) {
  struct {
    int64_t device_ms;
    int host_ms;
  } cases[] = {{-1, -1}, {0, 0}, {1, 1}, {120000, 120}, {1800000, 1800}, {1500, 2}};
  for (auto& c : cases) EXPECT_EQ(orv_host_timeout_ms(c.device_ms), c.host_ms) << c.device_ms;
}

TEST(Clock, Deadlines) {
  using namespace std::chrono_literals;
  auto never = orv::clk::Deadline::never();
  EXPECT_FALSE(never.expired());
  EXPECT_EQ(never.host_timeout_ms(), -1);
  auto d = orv::clk::Deadline::after(10s);  // 10 host ms
  EXPECT_FALSE(d.expired());
  EXPECT_GE(d.host_timeout_ms(), 1);
  EXPECT_LE(d.host_timeout_ms(), 10);
  orv::clk::sleep_for(11s);
  EXPECT_TRUE(d.expired());
  EXPECT_EQ(d.host_timeout_ms(), 0);
  EXPECT_EQ(d.remaining().count(), 0);
}

TEST(Clock, HostDurations) {
  using namespace std::chrono_literals;
  EXPECT_EQ(orv::clk::host_duration(30s), 30ms);
  EXPECT_EQ(orv::clk::host_duration(0s).count(), 0);
  EXPECT_EQ(orv::clk::host_duration(-5s).count(), 0);
  EXPECT_EQ(orv::clk::host_duration(1ns).count(), 1);  // never rounded down to no wait
}

// A test may change the scale while the process runs: device time goes on from where it
// was (never backwards, no jump) and runs at the new rate from then on.
TEST(Clock, ChangedScaleKeepsDeviceTimeContinuous) {
  EXPECT_TRUE(orv::testing::finishes_in_child(
      [] {
        int64_t before = orv_monotonic_ns();
        orv_time_scale_set(1.0);
        int64_t after = orv_monotonic_ns();
        if (orv_time_scale() != 1.0 || after < before || after - before > 1'000'000'000) return 1;
        int64_t h0 = host_ns(), d0 = orv_monotonic_ns();
        orv_sleep_ms(20);  // 20 host ms at scale 1
        int64_t host = host_ns() - h0, dev = orv_monotonic_ns() - d0;
        if (host < 20'000'000 || dev < 20'000'000 || dev > host + 1'000'000) return 2;
        orv_time_scale_set(0);  // not a scale: 1
        if (orv_time_scale() != 1.0) return 3;
        orv_time_scale_set(1000);
        orv::clk::Deadline d = orv::clk::Deadline::after(std::chrono::seconds(5));  // 5 host ms
        orv_sleep_s(6);
        return d.expired() && orv_monotonic_ns() > after ? 0 : 4;
      },
      std::chrono::seconds(30)));
}

}  // namespace

int main(int argc, char** argv) {
  setenv("ORVANE_TIME_SCALE", "1000", 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
