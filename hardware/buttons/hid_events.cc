/*
 * Turns HID events into printed lines with times relative to earlier events. Event ticks are
 * scaled to seconds, then compared with process-wide state that print_hid_event updates as it
 * goes, so output depends on the order of calls. Vendor-defined events keep their own previous
 * time, on the wall clock, apart from the one used by null and accelerometer events. The state has
 * no locking, so calls must come from one thread at a time.
 */
#include "hardware/buttons/hid_events.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <string>

namespace {

// Process-wide timing state, in seconds.
bool g_timebase = false;
// A pair that describes one instant on two clocks: the tick clock and the wall clock. Changing one
// without the other shifts every wall time printed.
double g_reference_tick = 0, g_wall_offset = 0;
bool g_have_first = false;
double g_first = 0, g_previous = 0, g_previous_vendor = 0;

// Samples both clocks back to back, and only once, so later events are all converted with the same
// offset.
void ensure_timebase() {
  if (g_timebase) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  hid_events_set_timebase(static_cast<double>(OrvHidTickNow()) * OrvHidTickPeriod(),
                          static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6);
}

}  // namespace

void hid_events_set_timebase(double reference_tick_seconds, double wall_clock_seconds) {
  g_reference_tick = reference_tick_seconds;
  g_wall_offset = wall_clock_seconds;
  g_timebase = true;
}

// Leaves the time base in place; only the first and previous event times are cleared.
void hid_events_reset_times(void) {
  g_have_first = false;
  g_first = g_previous = g_previous_vendor = 0;
}

void hid_reset_callback(OrvHidEventSystemClientRef client, void* context) {
  YkArrayRef services = OrvHidEventSystemClientCopyServices(client);
  printf("ResetCallback %p %p services: %p\n", static_cast<void*>(client), context,
         static_cast<const void*>(services));
  fflush(stdout);
  // The copied array belongs to this function, so it is released once its address is printed.
  YkRelease(services);
}

void print_hid_event(OrvHidEventRef event, const char* label) {
  if (!event) return;
  ensure_timebase();
  const double tick = OrvHidTickPeriod();
  const double t = static_cast<double>(OrvHidEventGetTimeStamp(event)) * tick;
  // Any event type can set the first time, including types whose own line shows no relative time.
  if (!g_have_first) {
    g_first = t;
    g_have_first = true;
  }
  // Scales by a million: a raw latency of 2500000 prints as 2.500000.
  const double latency = static_cast<double>(OrvHidEventGetLatency(event)) / 1000000.0;
  switch (OrvHidEventGetType(event)) {
    case kOrvHidEventTypeNULL:
      printf("[null] %f ∂=%f latency: %f\n", t - g_first, t - g_previous, latency);
      g_previous = t;
      break;
    case kOrvHidEventTypeAccelerometer:
      printf("[accelerometer] %f ∂=%f latency: %f %f, %f, %f [%lld/%lld] %lld\n", t - g_first,
             t - g_previous, latency, OrvHidEventGetFloatValue(event, 0xD0000),
             OrvHidEventGetFloatValue(event, 0xD0001), OrvHidEventGetFloatValue(event, 0xD0002),
             static_cast<long long>(OrvHidEventGetIntegerValue(event, 0xD0003)),
             static_cast<long long>(OrvHidEventGetIntegerValue(event, 0xD0004)),
             static_cast<long long>(OrvHidEventGetIntegerValue(event, 0xD0005)));
      g_previous = t;
      break;
    case kOrvHidEventTypeVendorDefined: {
      const double now = static_cast<double>(OrvHidTickNow()) * tick;
      size_t len = 0;
      const uint8_t* data = OrvHidEventGetVendorDefinedData(event, &len);
      // The vendor data as a zero-terminated text, never read past its length.
      const std::string text(
          reinterpret_cast<const char*>(data ? data : reinterpret_cast<const uint8_t*>("")),
          data ? strnlen(reinterpret_cast<const char*>(data), len) : 0);
      // With reference tick 10 and wall clock 1000, an event at 10.5 s gives 1000.5.
      const double wall = t - g_reference_tick + g_wall_offset;
      const double gap = wall - g_previous_vendor;
      // Vendor events are expected about half a second apart, and both limits are exclusive. After
      // a reset the previous time is 0, so the first gap is the whole wall time and gets the
      // arrow.
      const bool expected = gap > 0.4 && gap < 0.6;
      printf(
          "now: %-11.6f ts: %-11.6f delta: %-11.6f\t '%s' \t wall: %-11.6f delta:  %-11.6f%s %s\n",
          now, t, now - t, text.c_str(), wall, gap, label ? label : "",
          expected ? "" : "<-------------------------------");
      g_previous_vendor = wall;
      break;
    }
    default:
      printf("type: %ulatency: %f µs\n", OrvHidEventGetType(event), latency);
      break;
  }
  fflush(stdout);
}
