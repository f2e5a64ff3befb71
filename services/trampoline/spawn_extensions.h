// The platform's spawn extensions of a job, mapped onto what Linux offers.
//
// - QoS class (the kernel's numbering, 1 maintenance .. 6 user interactive) becomes a
//   scheduling policy and nice value (sched_setattr) and an I/O priority (ioprio_set), as
//   kQosRows says. A scheduling priority given in the blob keeps its nice value; the class
//   then sets only the policy and the I/O priority. A class above 6 is malformed (22).
// - Throttled disk I/O for the process (flag 2) is the idle I/O class, whatever the QoS.
// - The active memory limit (MiB) and a custom CPU monitor (flag 22: percentage of one CPU;
//   applied when the percentage is not 100 or the interval is not 0) go into a cgroup v2
//   child of the trampoline's own cgroup, "relq.<label>.<pid>" (memory.max, cpu.max with
//   a 100 ms period), which the process joins. Where no such child can be made and joined
//   (no cgroup v2, its controller missing or not writable), the memory limit becomes
//   RLIMIT_AS (soft and hard) and the CPU monitor RLIMIT_CPU's soft value, both set just
//   before the exec and before the blob's own resource limits (the interval's
//   share in seconds, at least 1; nothing with an interval of 0). Before making its child,
//   the trampoline removes the empty children left by earlier runs of the same label.
// - Start suspended is a SIGSTOP the process sends itself just before the exec
//   (stop_before_exec); SIGCONT lets the exec go on.
// What Linux has no counterpart of is only recorded (Plan::recorded): the default CPU monitor
// and its disabling, the inactive memory limit, memory-pressure flags and priority,
// throttling in the background scope (flag 3), special ports, sandbox attributes, dirty
// tracking.
//
// Runs while the trampoline still has the service manager's privileges, before any identity
// change. Result: 0, or an ORV_E* code with *message set where there is something to say.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "services/trampoline/spawnattr_blob.h"

namespace orv::trampoline {

struct QosRow {
  int policy;    // SCHED_OTHER, SCHED_BATCH or SCHED_IDLE
  int nice;      // -20 .. 19
  int io_class;  // 2 best effort, 3 idle
  int io_level;  // 0 .. 7 within the best-effort class
};
// Index: the QoS class; row 0 (unchanged) is never applied.
extern const QosRow kQosRows[7];

constexpr int kIoClassBestEffort = 2;
constexpr int kIoClassIdle = 3;
constexpr uint32_t kCpuPeriodUs = 100000;

// The job's label names its cgroup; characters other than letters, digits, '.', '-' and
// '_' become '_' (a label never reaches outside the trampoline's own cgroup).
std::string cgroup_name_for(const std::string& label, int pid);

// A resource limit to lower just before the exec (the trampoline itself may need more
// address space than its job: a sanitizer's shadow, a loaded module).
struct LateLimit {
  int resource = 0;
  uint64_t value = 0;
  bool hard_too = false;
};

int apply_spawn_extensions(const SpawnBlob& blob, const std::string& label,
                           std::vector<LateLimit>* late, std::vector<std::string>* recorded,
                           std::string* message);

// Lowers each limit (never above its hard value). 0 or the system error.
int apply_late_limits(const std::vector<LateLimit>& late);

// Sends SIGSTOP to the process when the blob asks to start suspended.
void stop_before_exec(const SpawnBlob& blob);

}  // namespace orv::trampoline
