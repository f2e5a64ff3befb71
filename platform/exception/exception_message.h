// The exception message: what the exception-port stand-in sends to the crash service for a
// thread that is about to die, and the reply it waits for.
//
// A message is a property-list dictionary sent on the service "com.tavix.faultscribe"
// (platform/service):
//   "id"         2407 (raise with state and identity); 2405, 2406 are the other forms;
//                1091 a GPU restart event (then only "body": data)
//   "exception"  exception type (1 bad access, 2 bad instruction, 3 arithmetic,
//                5 software, 6 breakpoint, 13 corpse notify)
//   "codes"      array of 64-bit codes (at most 2)
//   "flavor"     thread-state flavor; "state": data, 32-bit little-endian words (at most
//                kMaxStateWords)
//   "pid", "tid" the task and the faulting thread; "signal": the signal it dies by
//   "threads"    array of {"tid", "pc", "sp", "fp"}: every thread of the task, held stopped
//                while the message is in work
//   "corpse"     data: the kcdata corpse information (type 13 only)
// The reply: {"id": id + 100, "result": return code} (kReplyBadId, kReplyBadArguments for a
// message the server refuses). The sender holds the faulting thread until the reply arrives
// or kReplyTimeoutMs passes.
//
// Signals map to exception types and codes as on the device: SIGSEGV and SIGBUS to bad
// access with code 1 (invalid address) or 2 (protection failure, SEGV_ACCERR) and the fault
// address; SIGILL to bad instruction, SIGFPE to arithmetic, SIGTRAP to breakpoint, each with
// code 1 and the fault address; SIGABRT to software with the codes {0x10003, 6} (a signal
// raised by the process itself).
#pragma once

#include <stdint.h>

#include <vector>

namespace orv::exc {

constexpr int kMsgRaise = 2405, kMsgRaiseState = 2406, kMsgRaiseStateIdentity = 2407;
constexpr int kMsgGpuEvent = 1091;
// Reply results for a refused message: an unknown id, or a layout the id does not allow.
constexpr int kReplyBadId = -303;
constexpr int kReplyBadArguments = -304;
constexpr int kMaxCodes = 2;
constexpr int kMaxStateWords = 144;
constexpr int kReplyTimeoutMs = 120000;
// Flavor of the host's register record (this system's threads are not ARM).
constexpr int kHostThreadStateFlavor = 4;
constexpr int kArmThreadState32 = 1;

struct Mapped {
  int exception = 0;
  std::vector<int64_t> codes;
};
Mapped map_signal(int sig, int si_code, uint64_t fault_addr);

}  // namespace orv::exc
