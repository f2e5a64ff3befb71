// Entitlements of a local peer process.
//
// Linux has no signed-code entitlements, so the device directory carries a policy file
// instead: a property list (XML or binary) whose root dictionary maps executable paths,
// as the kernel reports them in /proc/PID/exe, to the entitlement dictionary of that
// executable. A process has the entitlements of the executable it runs; one whose
// executable is not listed has none. The pid comes from the kernel (SO_PEERCRED), never
// from what the peer says.
//
// The policy file is read afresh at every look-up (at most kMaxPolicyBytes), so a test or
// an administrator may change it while services run. Any failure (no such process, no
// policy, a malformed policy, an entry that is not a dictionary) answers "no entitlements".
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>

#include "platform/plist/yk_ref.h"

namespace orv::service {

constexpr size_t kMaxPolicyBytes = 1u << 20;

// The entitlement dictionary of process pid under the policy at device path policy_path,
// or an empty reference.
yk::Ref<YkDictionaryRef> copy_entitlements_for_pid(pid_t pid, const std::string& policy_path);

// True when the process's entitlement `entitlement` is the boolean true.
bool pid_entitled(pid_t pid, const std::string& policy_path, const std::string& entitlement);

}  // namespace orv::service
