// HID input reports of a co-processor service (transport data, acceleration variance,
// transport status errors) and the "mca" function switch.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Prints one input report: {u64 timestamp, u8 type, payload}. A report under 9 bytes (no
// room for its header) prints nothing; a status report under 17 bytes prints its header
// fields that are present only.
void hid_input_report_handler(const uint8_t* report, size_t length);

// Listens to the HID device whose "LocationID" is the service id (on), or switches its
// report mode off; returns 0 when it ends normally. The device is reached through its HID
// device plug-in; while on, the device is scheduled on the current thread's run loop, which
// runs until the report stream ends or an interrupt (SIGINT) stops it.
int hid_report_listen(int32_t service_id, bool on);

// Turns the co-processor's "mca" function on or off; 0 or the first failing result.
int mca_switch(bool on);
