// The trampoline's side of the service manager: the request for a job's spawn attributes,
// the failure report, and the entry that turns the trampoline into the job.
//
// The bootstrap pipe is a SOCK_SEQPACKET socket inherited from the service manager; its
// descriptor number is in the environment variable ORVANE_BOOTSTRAP_FD (absent or invalid:
// there is no bootstrap, 141). ORVANE_BOOTSTRAP_FLAGS holds the globals' flags byte (bit 0:
// a bootstrap port is handed to the shell, bit 1: single-user mode). Messages are framed
// property lists (platform/service); the reply must come from PID 1, judged by the kernel's
// credentials of the socket's peer. "ports" and "fds" name descriptors the trampoline
// inherited from the service manager.
//
// Nothing here enters a debugger or reboots: where the job could not be started at all
// (the single-user shell), the request is recorded in the device directory
// ("/power-requests.log") and the trampoline exits with 78.
#pragma once

#include <stdint.h>

#include <string>

#include "platform/plist/yk_ref.h"

namespace orv::trampoline {

constexpr int kExitFailure = 78;
constexpr int kExitRequestFailed = 66;
constexpr int kNoBootstrap = 141;

// Sends `message` with "subsystem" 2 and "routine" (and "pre-exec" true) and waits for the
// reply. 141 without a bootstrap; the reply's "error" otherwise. A reply from anyone but
// PID 1 sets the crash message and traps.
int call_service_manager(int routine, YkMutableDictionaryRef message,
                         yk::Ref<YkDictionaryRef>* reply);
// The one-way form: nothing is awaited.
int call_service_manager_oneway(int routine, YkMutableDictionaryRef message);

// Sends the failure report and exits with 78.
[[noreturn]] void report_setup_failure(int code, int subcode, const std::string& string,
                                       unsigned line, bool setup_event);

// Records that the trampoline would have entered the kernel debugger and exits with 78.
[[noreturn]] void enter_kernel_debugger(const char* reason);

// The thread name becomes the message (with the previous name in "<>") and the message is
// kept (128 bytes at most) for the crash report.
void set_crash_message(const char* message);

// The program: argv as the service manager passes it. Returns only an exit status.
int spawnhop_main(int argc, char** argv);

}  // namespace orv::trampoline
