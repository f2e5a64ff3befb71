// The crash exception port of a process: the service that receives the exception messages of
// the process's own crashes in place of the exception supervisor's default service.
//
// The supervisor keeps one per process in the device directory's
// "/var/run/crash-ports.plist": {"<pid>": {"service": name, "start": start time}}, where the
// start time is the process's start in clock ticks since boot (field 22 of /proc/PID/stat),
// so that an entry left by an ended process never applies to another one that reuses its
// number. A process sets or clears only its own entry; entries of processes that no longer
// exist are dropped whenever the file is rewritten. Service names follow the service
// module's rule (platform/service), so a name never names a path.
#pragma once

#include <sys/types.h>

#include <string>

namespace orv::exc {

// Sets the calling process's crash port; an empty name clears it. ORV_OK, ORV_EINVAL for a
// name the service module refuses, or the I/O error.
int set_crash_port(const std::string& service);
// The crash port of a running process, or "" when it has none (or its entry is stale).
std::string crash_port_of(pid_t pid);

}  // namespace orv::exc
