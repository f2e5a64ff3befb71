// Printers for the event streams a client of the HID event system receives: a reset notice
// and one line per event (null, accelerometer and vendor-defined events, with the time since
// the first event printed and since the previous one). Both write to standard output.
//
// Timing: event timestamps and the current time are ticks of the platform's monotonic
// clock (OrvHidTickPeriod seconds each); hid_events_set_timebase fixes the reference tick
// time and its wall-clock time, which turn an event time into wall-clock seconds for the
// vendor-defined lines (done from the platform's clocks at the first event when not set).
// The first event time is set by the first event printed; hid_events_reset_times forgets
// it and the previous times (for tests).
#pragma once

#include "platform/hidevent/hidevent.h"

void hid_reset_callback(OrvHidEventSystemClientRef client, void* context);
void print_hid_event(OrvHidEventRef event, const char* label);

void hid_events_set_timebase(double reference_tick_seconds, double wall_clock_seconds);
void hid_events_reset_times(void);
