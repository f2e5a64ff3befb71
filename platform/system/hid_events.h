// The HID event stream of the simulated device: button presses and other input events.
//
// Events arrive through the FIFO "/var/run/hid-events" of the device directory, one event a
// line: "<type> <usage page> <usage> <value>" in decimal (type 3 is a keyboard event; the
// consumer page 12 carries the power button, usage 48, and the home button, usage 64; value
// 1 is a press, 0 a release). A test writes lines into it; a reader opens it with
// orv_hid_events_open (which makes the FIFO when it is missing, and opens it so that it never
// sees an end while no writer is attached) and reads events one by one. Malformed lines
// (not four numbers, longer than 255 characters) are skipped.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORV_HID_EVENTS_PATH "/var/run/hid-events"

typedef struct {
  int32_t type;
  int64_t usage_page;
  int64_t usage;
  int64_t value;
} orv_hid_event;

// A descriptor to read events from, or -1 (errno set).
int orv_hid_events_open(void);
// Blocks for the next event: 0, or -1 when the stream failed.
int orv_hid_events_next(int fd, orv_hid_event* event);

#ifdef __cplusplus
}
#endif
