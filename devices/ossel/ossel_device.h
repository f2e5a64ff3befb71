// The simulated secure co-processor behind the "TavixOsselManager" user client.
//
// Linking this library (whole) registers the driver for the class "TavixOsselManager"
// (services also of class "TavixOSSELManager" are served the same). The co-processor's
// state lives in "/ossel-state.plist" of the device directory, so that one run of a tool
// sees what an earlier one did. Keys (all optional; a fresh directory is a co-processor
// whose OS is not booted, with no ART):
//   "booted"       bool     the OS is up: ping (0), nap (2), sleep (1) succeed only then;
//                           a firmware load (6-9) boots it
//   "load-mode"    integer  selector of the last load; "load-size" its byte count;
//                  "load-sha1" hex SHA-1 of the loaded bytes; "load-count" loads so far
//   "art"          data     the anti-replay token (13 get, 14 set, 15 clear; selector 8
//                           keeps it, 9 erases it); absent: get ART fails
//   "nonce"        data     20 bytes made by 11, removed by 12
//   "security"     integer  bit 0 production status, bit 1 security mode (4)
//   "console"      string   characters sent with 5
//   "mailbox"      data     the raw mailbox-log reply of 10 (default: a log of this run's
//                           calls is not kept; an absent key answers an empty log)
//   "objects"      dict     code (4 characters) -> data: 25 creates (zero-filled, at most
//                           1 MiB), 27 reads, 28 writes inside the size; "shared" dict
//                           code -> service code (26)
//   "rng-empty"    bool     selector 29 answers 0 bytes
//   "counter"      dict     {"total", "good"} for 30
//   "xart"         array    of {"uuid": 16 bytes, "external": bool}; 31 removes one,
//                           32 empties it, 33 lists at most 48
//   "tests"        array    of categories {"code": string, "tests": [{"code", "flags",
//                           "status"}]} for 17-21; "test-data" data for 22/23
//   "pair"         data     the reply of 16 (default: the input reversed)
//   "fail"         dict     selector (decimal string) -> return code: that selector fails
// Every call is appended to "/ossel-calls.log" as "<selector> <in-struct bytes>\n".
#pragma once

namespace orv::devices {
// Registers the driver (also done at start when the library is linked whole).
void ossel_register();
}  // namespace orv::devices
