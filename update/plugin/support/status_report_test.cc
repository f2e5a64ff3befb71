/*
 * Drives report_progress with a hand-moved clock and a client that records what it is told. The
 * fixture installs the clock, clears the process-wide percentages and gives the phases a rate of
 * 1.0, so a byte counts as one microsecond of expected work. Tests then set totals, advance the
 * clock and read the results from the status dictionary, the phase counters or the error slot. The
 * clock stands still unless a test moves it, which makes the one-second limit exact.
 */
#include "update/plugin/support/status_report.h"

#include <gtest/gtest.h>
#include <math.h>

#include <thread>
#include <vector>

#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/log.h"

namespace {

using orv::yk::adopt;

// The test clock, in nanoseconds.
uint64_t g_now = 0;
uint64_t TestTicks() { return g_now; }

// Passed as the progress context: it counts the calls, keeps the percentages seen and holds the
// answer to give back.
struct Client {
  int calls = 0;
  int32_t answer = 0;
  std::vector<double> percent;
};

int32_t Progress(YkDictionaryRef status, void* context) {
  Client* c = static_cast<Client*>(context);
  c->calls++;
  double p = -1;
  YkNumberGetValue(orv::yk::as_number(YkDictionaryGetValue(status, kWEXStatusKeyPercentComplete)),
                   kYkNumberDoubleType, &p);
  c->percent.push_back(p);
  return c->answer;
}

// Starts from NaN because it equals nothing, so a missing key fails a comparison instead of
// passing for 0.
double Get(YkDictionaryRef d, YkStringRef key) {
  double v = NAN;
  if (YkNumberRef n = orv::yk::as_number(YkDictionaryGetValue(d, key)))
    YkNumberGetValue(n, kYkNumberDoubleType, &v);
  return v;
}

class StatusReportTest : public ::testing::Test {
 protected:
  // Starts the clock above 0 and resets the percentages, which would otherwise carry over from the
  // test before.
  void SetUp() override {
    g_now = 1000000000;  // 1 s
    suvel::SetTickSourceForTest(TestTicks);
    suvel::ResetLastPercentagesForTest();
    ctx_.status_dictionary = YkDictionaryCreateMutable(
        kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks);
    ctx_.progress_function = Progress;
    ctx_.progress_context = &client_;
    ctx_.perrorinfo = &ctx_.error;
    for (auto& p : ctx_.phases) p.rate = 1.0;
    measure_time_start(&ctx_.start_time);
  }
  // Puts the real clock back and releases the error a test may have left in the slot.
  void TearDown() override {
    suvel::SetTickSourceForTest(nullptr);
    YkRelease(ctx_.status_dictionary);
    if (ctx_.error != nullptr) YkRelease(ctx_.error);
  }
  // Takes microseconds, while the clock runs in nanoseconds.
  void Advance(uint64_t us) { g_now += us * 1000; }
  suvel_update_context ctx_ = {};
  Client client_;
};

// The second report comes after 0.5 s and is held back; the third comes at exactly 1 s, which is
// no longer below the interval. It publishes all three counts: 300 of 1000 bytes are 30%.
TEST_F(StatusReportTest, ReportsAtMostOncePerSecond) {
  ctx_.phases[0].total = 1000;
  EXPECT_EQ(report_progress(&ctx_, 0, 100, 10), 0);
  EXPECT_EQ(client_.calls, 1);  // the first report always goes out
  Advance(500000);
  EXPECT_EQ(report_progress(&ctx_, 0, 100, 10), 0);
  EXPECT_EQ(client_.calls, 1);  // only counted
  EXPECT_EQ(ctx_.phases[0].done, 200);
  Advance(500000);
  report_progress(&ctx_, 0, 100, 10);
  EXPECT_EQ(client_.calls, 2);
  EXPECT_NEAR(Get(ctx_.status_dictionary, kWEXStatusKeyPercentBytesComplete), 30.0, 1e-9);
}

// The first call stops one microsecond short of the limit and leaves the rate at 1.0. The second
// reaches it and, although held back from the client because the clock has not moved, still
// updates the rate. With a single measured rate, fastest and slowest are equal.
TEST_F(StatusReportTest, RateSettlesAtTwoAndAHalfSeconds) {
  ctx_.phases[1].total = 10000000;
  report_progress(&ctx_, 1, 1000, 2499999);
  EXPECT_EQ(ctx_.phases[1].rate, 1.0);
  report_progress(&ctx_, 1, 1500, 1);
  EXPECT_DOUBLE_EQ(ctx_.phases[1].rate, 2500.0 / 2500000.0);
  EXPECT_DOUBLE_EQ(ctx_.phases[1].fastest, ctx_.phases[1].rate);
  EXPECT_DOUBLE_EQ(ctx_.phases[1].slowest, ctx_.phases[1].rate);
}

// After the total grows, 60 of 1000 bytes would be 6%, so the floor of 50 is reported and the log
// line carries both numbers.
TEST_F(StatusReportTest, BytePercentNeverGoesBack) {
  tolvar::ResetLogRingForTest();
  ctx_.phases[2].total = 100;
  report_progress(&ctx_, 2, 50, 1);  // 50 %
  ctx_.phases[2].total = 1000;       // the calculation found more work
  Advance(1000000);
  report_progress(&ctx_, 2, 10, 1);  // 6 %: held at 50
  EXPECT_DOUBLE_EQ(Get(ctx_.status_dictionary, kWEXStatusKeyPercentBytesComplete), 50.0);
  char* log = tolvar_copy_log_buffer();
  ASSERT_NE(log, nullptr);
  EXPECT_NE(std::string(log).find("force advancing percent bytes   6.00% /  50.00%"),
            std::string::npos);
  free(log);
}

// With all totals at 0, both the byte sum and the expected time are 0, so each percentage has a
// zero divisor.
TEST_F(StatusReportTest, ZeroDivisorsReportZero) {
  // No totals and a rate of 0: no infinity, no not-a-number.
  ctx_.phases[3].rate = 0;
  report_progress(&ctx_, 4, 0, 0);
  EXPECT_EQ(Get(ctx_.status_dictionary, kWEXStatusKeyPercentBytesComplete), 0.0);
  EXPECT_EQ(Get(ctx_.status_dictionary, kWEXStatusKeyPercentComplete), 0.0);
}

// Spent time comes from the time_us argument and elapsed time from the clock, so the two differ
// here: 1 s spent of 4 s expected is 25%, while 3 s have passed since the start. The expected time
// is in milliseconds, hence 4000.
TEST_F(StatusReportTest, TimePercentElapsedAndExpected) {
  ctx_.phases[0].total = 4000000;  // 4 s of work at rate 1 byte/us
  Advance(3000000);
  report_progress(&ctx_, 0, 1000000, 1000000);  // 1 s spent
  EXPECT_NEAR(Get(ctx_.status_dictionary, kWEXStatusKeyPercentComplete), 25.0, 1e-9);
  int32_t elapsed = -1, expected = -1;
  YkNumberGetValue(
      orv::yk::as_number(YkDictionaryGetValue(ctx_.status_dictionary, kWEXStatusKeyElapsedTime)),
      kYkNumberSInt32Type, &elapsed);
  YkNumberGetValue(
      orv::yk::as_number(YkDictionaryGetValue(ctx_.status_dictionary, YKSTR("ExpectedTime"))),
      kYkNumberSInt32Type, &expected);
  EXPECT_EQ(elapsed, 3);
  EXPECT_EQ(expected, 4000);
}

// Both calls happen at the same clock reading. Ten of ten bytes are done, yet the byte percentage
// stays 0.
TEST_F(StatusReportTest, CalculatingModeReportsZerosEveryTime) {
  ctx_.flags = SUVEL_FLAG_CALCULATING;
  ctx_.phases[0].total = 10;
  report_progress(&ctx_, 0, 5, 1);
  report_progress(&ctx_, 0, 5, 1);  // no one-second limit in calculating mode
  EXPECT_EQ(client_.calls, 2);
  EXPECT_EQ(Get(ctx_.status_dictionary, kWEXStatusKeyPercentBytesComplete), 0.0);
}

// The slot is emptied between the two failures because report_progress fills it only when it is
// null; otherwise code 12 would remain. The clock moves each time, or the call would be held back
// and return 0. An answer of 5 has no special meaning and passes through.
TEST_F(StatusReportTest, ClientResults) {
  client_.answer = 2;
  EXPECT_EQ(report_progress(&ctx_, 0, 1, 1), 2);
  ASSERT_NE(ctx_.error, nullptr);
  EXPECT_EQ(YkErrorGetCode(ctx_.error), 12);
  YkRelease(ctx_.error);
  ctx_.error = nullptr;
  client_.answer = -1;
  Advance(1000000);
  EXPECT_EQ(report_progress(&ctx_, 0, 1, 1), -1);
  ASSERT_NE(ctx_.error, nullptr);
  EXPECT_EQ(YkErrorGetCode(ctx_.error), 7);
  client_.answer = 5;
  Advance(1000000);
  EXPECT_EQ(report_progress(&ctx_, 0, 1, 1), 5);
}

// Two threads add 20000 each to the same counters, so a lost update would leave less than 40000.
// The clock is not moved, so the client hears just the first report.
TEST_F(StatusReportTest, ConcurrentReportersAreSerialised) {
  ctx_.phases[2].total = 1 << 30;
  std::thread other([&] {
    for (int i = 0; i < 20000; i++) report_progress(&ctx_, 2, 1, 1);
  });
  for (int i = 0; i < 20000; i++) report_progress(&ctx_, 2, 1, 1);
  other.join();
  EXPECT_EQ(ctx_.phases[2].done, 40000);
  EXPECT_EQ(ctx_.phases[2].time, 40000);
}

// Runs outside the fixture, so it installs and removes the test clock itself. From 5000000 back to
// 2000000 is 3000000 ns, or 3000 us.
TEST(MeasureTime, ElapsedIsAbsolute) {
  suvel::SetTickSourceForTest(TestTicks);
  g_now = 5000000;
  uint64_t start = 0;
  measure_time_start(&start);
  g_now = 2000000;
  EXPECT_EQ(measure_time_elapsed(start), 3000u);  // a start in the future counts too
  suvel::SetTickSourceForTest(nullptr);
}

}  // namespace
