// The simulated battery gauge behind the "TavixHDQGasGaugeControl" user client.
//
// Linking this library (whole) registers the driver and its memory. The gauge is described
// by "/gasgauge.plist" of the device directory, read when a connection opens:
//   "line"        HDQ line state answered by request 1: 1 high, 0 low, -1 a failing request,
//                 -2 the driver's not-attached status; a number, or an array consumed one
//                 answer per request (the last one stays)
//   "registers"   {"<register>": value} 16-bit standard registers (request 8; absent: 0)
//   "registers8"  {"<register>": value} 8-bit registers of raw HDQ frames (request 7)
//   "fail-registers" [register, ...] reads that fail (requests 7 and 8)
//   "control"     {"<subcommand>": value} control-read answers (request 11; absent: 0)
//   "protector"   answers of the protector subcommand 0x0017 (a number or an array consumed
//                 one per request; default 0)
//   "sealed"      boolean (default true); "unseal-key" [word, word]: a control write of
//                 these two words unseals; subcommand 0x0020 seals; control status (0x0000)
//                 has bit 13 while sealed and bit 11 while "calibrating" is true
//   "signature"   the data-flash signature (0x001C) while block 57 of class 57 holds none;
//                 once a checksum was written there (bytes 10, 11) the signature is that
//   "blocks"      {"<class>/<block>": 32-byte data} data blocks (requests 9, 15; absent:
//                 zeros); "fail-blocks" ["<class>/<block>", ...] reads that fail
//   "config"      the device configuration by field: "serial-block", "charge-table-block",
//                 "charge-low", "charge-high" (the two 16-entry nibble tables, arrays),
//                 "restricted-mask", "critical-mask", "critical-delay",
//                 "critical-delay-voltage", "sample-config", "interrupts", "log-capacity",
//                 "passed-charge-threshold", "dynamic", "voltage-table" ([[mV, cycles], ...],
//                 at most 16), "disconnect", "shutdown-records"; "config-result" a return code
//                 that request 2 fails with
//   "shutdown", "shutdown2", "dlog"  the 64-, 48- and 40-byte shutdown records
//   "log-clients" the data log's client count when the log is made (default 0)
//   "sample-ms"   device milliseconds between data-log entries while the current log is on
//                 (default 1000); each entry's current is its producer index
// Block writes, the seal state and record writes are written back to the file. Every request
// is appended to "/gasgauge-calls.log" as "<selector> <scalar>... -> <return code>\n".
// The data log (memory type 0) is a memfd of this process: 24 header bytes and
// 12 x "log-capacity" entry bytes (at least one entry).
#pragma once

#include <cstdint>

namespace orv::devices {

inline constexpr int kGaugeNotAttached = static_cast<int>(0xE00002D9);

// Registers the driver (also done at start when the library is linked whole).
void gauge_sim_register();
// Appends one entry to the data log as the driver would (for tests); false before the log
// exists (no connection mapped it yet).
bool gauge_sim_append(int32_t current);
// Stops the producer thread of the data log, if it runs.
void gauge_sim_stop_producer();

}  // namespace orv::devices
