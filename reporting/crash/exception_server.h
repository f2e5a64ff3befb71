// The exception server of faultscribe: service check-in, one server thread waiting for the
// next exception message while earlier ones are in work, the exception routines, the busy
// count, rate limiting and the notifications at exit.
//
// A server thread accepts one connection on the service socket, reads one message, runs
// the demultiplexer (which checks the layout: an unknown id answers kReplyBadId, more than
// kMaxCodes codes or more than kMaxStateWords state words kReplyBadArguments), replies, and
// only then writes the report it captured. GPU restart messages (id 1091) are decoded and
// answered nothing; they are not counted in the busy value, so they never end the process
// while a crash report is being written (a busy value of -1 stays -1).
//
// The normal instance makes the safety net ("com.tavix.faultscribe.SafetyNet", faultscribe
// -s) its own crash port when that service's socket is there, so that a crash of the
// reporter is reported by the safety net; the safety net clears its own crash port.
#pragma once

#include <stdint.h>

#include <string>

#include "platform/plist/yk_ref.h"

namespace orv::crash {

struct ServerOptions {
  bool safety_net = false;
  bool has_dir = false;
  std::string report_dir;
};

// Makes the service the crash exception port of this process ("" for none): the exception
// supervisor sends this process's crash messages there (platform/exception/crash_port.h).
// A failure is logged.
void _WqSetCrashExceptionPort(const std::string& port);

// Runs the exception server to its end; the exit status.
int run_exception_server(const ServerOptions& opts);

// The demultiplexer on one message (exposed for tests): the reply's return code and, when a
// report was captured, *report_out owns it (a CrashReport*).
int exception_message_demux(YkDictionaryRef msg, void** report_out, bool* is_gpu);

}  // namespace orv::crash
