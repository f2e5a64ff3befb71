// Turning a job's spawn attributes into the process itself, then executing the job.
//
// apply_spawn_attributes() applies, in order: program, arguments and environment strings,
// resource limits, special ports, the "RELQ_FLAGS" environment entry, the user and group
// (with LOGNAME, USER, HOME, SHELL and, above uid 501, TMPDIR), the standard streams, the
// inherited descriptors, the identity, the environment (first occurrence of a name wins),
// the file-mode mask, the session, the working directory, and executes the program in
// place of the process. It returns only when something failed; *failure then holds the
// code to report (22 malformed blob, 9 bad descriptor, 114 unknown user or group, 111
// missing or non-executable program, otherwise the system error number).
//
// Standard streams: files and their missing parent directories are created with the job's
// file-system identity (so nothing is created as root for another user), directories with
// mode 0755 and files with 0666; for a job that does not run as root, a final symbolic
// link in a stream path is never followed. Absolute paths go through the device directory.
//
// The platform's spawn extensions are applied as spawn_extensions.h maps them (QoS, I/O
// throttling, the active memory limit, a custom CPU monitor, start suspended), before any
// identity change; those Linux has no counterpart of (special ports, sandbox attributes,
// dirty tracking, the rest of the memory-pressure settings) are checked and recorded in
// Plan::recorded only.
//
// Bundle jobs (flag 9): the support bundle's module (support_bundle.h) is loaded and its
// role-account call switches the process to the role account and names the program (which
// is also the only argument when the blob gives none); the blob's user and group are then
// not used. A module that cannot be opened gives the system error (2 when it is missing),
// one without the call 2, a failed call 22 with its message or 1 without one.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "services/trampoline/spawnattr_blob.h"

namespace orv::trampoline {

struct Failure {
  int code = 0;
  int subcode = 0;
  std::string message;
  std::vector<std::pair<std::string, std::string>> detail;
};

// One "fds" entry: the descriptor the service manager handed over and its number in the job.
struct FdPair {
  int fd = -1;
  int64_t target = -1;
};

// Everything the blob asks for, decoded and checked.
struct Plan {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<SpawnBlob::Rlimit> rlimits;
  bool change_identity = false;
  bool has_uid = false;
  uint32_t uid = 0;
  std::string user, group;
  std::string cwd = "/";
  std::string stdio[3];
  bool bundle = false;
  bool program_as_args = false;
  std::vector<std::string> recorded;
};

// Decodes the blob (steps that need no system call but the user look-up). False with
// *failure set when the blob is malformed or the user or group is unknown.
bool plan_spawn(const SpawnBlob& blob, const std::vector<int>& ports, Plan* plan, Failure* failure);

// The job's label (names its cgroup); "job" until set.
void set_job_label(const std::string& label);

// Applies the plan and executes the job. Returns only on failure.
void apply_spawn_attributes(const SpawnBlob& blob, const std::vector<int>& ports,
                            const std::vector<FdPair>& fds, Failure* failure);

// Creates the directories above path's last "/" with mode 0755; an existing directory is
// success, a path without "/" gives 22. Result: 0 or an ORV_E* code.
int make_parent_directory(const std::string& path);

}  // namespace orv::trampoline
