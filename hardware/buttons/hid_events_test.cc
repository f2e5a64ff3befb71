/*
 * Checks the event printers against captured standard output. Each timing test first resets the
 * stored times and sets a fixed time base, since that state is process-wide and would otherwise
 * carry over from an earlier test. Events are then built with chosen timestamps and passed through
 * printed(), which makes every relative time predictable.
 */
#include "hardware/buttons/hid_events.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

namespace {

constexpr uint64_t kSecond = 1000000000;  // ticks are nanoseconds

// The length includes the terminating zero, so the printer stops at the zero here and not at the
// end of the data.
OrvHidEventRef vendor(double seconds, const char* text) {
  OrvHidEventRef e =
      OrvHidEventCreate(kOrvHidEventTypeVendorDefined, static_cast<uint64_t>(seconds * kSecond));
  OrvHidEventSetVendorDefinedData(e, text, strlen(text) + 1);
  return e;
}

// Takes over the event and releases it after printing, so callers can pass a freshly created one
// and must not use it afterwards.
std::string printed(OrvHidEventRef e, const char* label = "") {
  testing::internal::CaptureStdout();
  print_hid_event(e, label);
  OrvHidEventRelease(e);
  return testing::internal::GetCapturedStdout();
}

TEST(HidEvents, NullAndAccelerometerLinesCountFromTheFirstEvent) {
  hid_events_reset_times();
  hid_events_set_timebase(0, 1000);
  OrvHidEventRef a = OrvHidEventCreate(kOrvHidEventTypeAccelerometer, 5 * kSecond);
  OrvHidEventSetLatency(a, 2500000);
  OrvHidEventSetFloatValue(a, 0xD0000, 0.5);
  OrvHidEventSetFloatValue(a, 0xD0001, -1);
  OrvHidEventSetFloatValue(a, 0xD0002, 9.75);
  OrvHidEventSetIntegerValue(a, 0xD0003, 3);
  OrvHidEventSetIntegerValue(a, 0xD0004, 8);
  OrvHidEventSetIntegerValue(a, 0xD0005, 1);
  // The first event: 0 since the first, and its distance from the (unset) previous time.
  EXPECT_EQ(printed(a),
            "[accelerometer] 0.000000 ∂=5.000000 latency: 2.500000 0.500000, -1.000000, "
            "9.750000 [3/8] 1\n");
  // The event is at 7.25 s and the accelerometer event, both first and previous, was at 5 s, hence
  // 2.25 twice.
  EXPECT_EQ(printed(OrvHidEventCreate(kOrvHidEventTypeNULL, 7 * kSecond + kSecond / 4)),
            "[null] 2.250000 ∂=2.250000 latency: 0.000000\n");
  // An unhandled type prints no relative times, so a timestamp earlier than the first event does
  // no harm.
  EXPECT_EQ(printed(OrvHidEventCreate(42, kSecond)), "type: 42latency: 0.000000 µs\n");
}

TEST(HidEvents, VendorEventsMarkIntervalsAwayFromHalfASecond) {
  hid_events_reset_times();
  hid_events_set_timebase(10, 1000);  // tick time 10 s is wall-clock 1000 s
  // Printed only to set the previous vendor time to wall clock 1000; its own line is not checked.
  printed(vendor(10, "start"));
  const std::string on_time = printed(vendor(10.5, "tick"), "[lbl]");
  EXPECT_NE(on_time.find(" 'tick' "), std::string::npos) << on_time;
  EXPECT_NE(on_time.find("wall: 1000.500000"), std::string::npos) << on_time;
  // The gap is padded to 11 characters, so 0.500000 is followed by three spaces before the label.
  // The trailing blank comes from the empty marker.
  EXPECT_NE(on_time.find("delta:  0.500000   [lbl] \n"), std::string::npos) << on_time;
  // From 10.5 to 11.2 s is a gap of 0.7, above the 0.6 limit, so the arrow appears.
  const std::string late = printed(vendor(11.2, "late"), "[lbl]");
  EXPECT_NE(late.find("delta:  0.700000   [lbl] <-------------------------------\n"),
            std::string::npos)
      << late;
  // Vendor data without its terminating zero is read only as far as it goes.
  OrvHidEventRef raw = OrvHidEventCreate(kOrvHidEventTypeVendorDefined, 12 * kSecond);
  OrvHidEventSetVendorDefinedData(raw, "abc", 3);
  EXPECT_NE(printed(raw).find(" 'abc' "), std::string::npos);
}

TEST(HidEvents, ResetCallbackShowsTheClientAndItsServiceList) {
  OrvHidEventSystemClientRef c = OrvHidEventSystemClientCreate();
  OrvHidEventSystemClientAddService(c, "hid-accel");
  YkArrayRef list = OrvHidEventSystemClientCopyServices(c);
  ASSERT_EQ(YkArrayGetCount(list), 1);
  YkRelease(list);
  testing::internal::CaptureStdout();
  int context = 0;
  hid_reset_callback(c, &context);
  const std::string out = testing::internal::GetCapturedStdout();
  // Only the start of the line is compared, because the address of the copied array is not known
  // here. The 0x after the label still requires a non-null list.
  char expect[64];
  snprintf(expect, sizeof expect, "ResetCallback %p %p services: 0x", static_cast<void*>(c),
           static_cast<void*>(&context));
  EXPECT_EQ(out.rfind(expect, 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');
  OrvHidEventSystemClientRelease(c);
}

}  // namespace
