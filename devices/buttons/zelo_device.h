// Simulated sensor co-processor services behind the device registry. Programs link this
// library whole so that its drivers register at start.
//
// Registry entries of class "TavixZeloInterface" (and their user-client children) answer
// the six methods from their properties in registry.plist:
//   "service_id"      32-bit id
//   "replies"         { "0xd7": <data> | [<data>, ...], ... }   gets (2) and commands (3) by
//                      command id in lower-case hexadecimal; an array gives one element per
//                      call, then empty replies
//   "results"         { "0xd7": <code> }                         forced failure of a command
//   "method-replies"  { "9": <data> | [<data>, ...] }            other selectors by number
//   "method-results"  { "9": <code> }
//   "queue"           [ <data>, ... ]                            the shared data queue's
//                      48-byte entries (memory type 0), delivered in order; after the stop
//                      command (0x22, which creates "/zelo-stop") the stream ends with an
//                      end record
// Sets (selectors 1 and 4) and scalar calls (0) are accepted and appended to
// "/zelo-calls.log" of the device directory, one line per call.
// Entries conforming to "RgHIDDevice" answer feature reports from
//   "feature-reports" { "0xe0": <data> }, "report-results" { "0xe1": <code>, "mode": <code> },
//   and stream "input-reports" [ <data>, ... ] once their report mode is switched on (the
//   switch is logged as "<entry> mode <id> on|off").
// A reply longer than the caller's capacity is cut to it.
#pragma once

namespace orvane::devices {
// Registers the drivers (also done by a static initializer of this library).
void zelo_device_register();
}  // namespace orvane::devices
