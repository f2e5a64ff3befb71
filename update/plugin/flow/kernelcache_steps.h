// The rows that install what the new system needs to boot once the payload is on the system
// volume: the personalised kernel cache, the fstab written back from the stash (and, after
// a conversion in this run, rewritten by the daemon with the current nodes) and the boot
// ticket.
//
// The fstab is never truncated in place: the stashed bytes go to a temporary file beside it
// ("fstab.XXXXXX", the old file's mode and owner, else 0644 and the writer's), which is
// synced and renamed over the old table; the directory is synced after. A power cut at any
// point leaves the old table or the new one, whole.
#pragma once

#include "update/plugin/flow/run_state.h"

namespace suvel {

void step_install_kernel_cache(RunState& rs);
void step_write_previous_fstab(RunState& rs);
void step_converted_modify_fstab(RunState& rs);
void step_write_sigpass(RunState& rs);

// Writes data to the device path `path` through a synced temporary file renamed over it;
// false after logging (as the fstab row does) with `path` unchanged and no temporary left.
bool write_fstab(const char* path, YkDataRef data);

// Test hook: called with the temporary file's descriptor after it is made and before
// anything is written into it (a test ends the process there, as a power cut would).
void SetFstabWriteHookForTest(void (*hook)(int fd));

}  // namespace suvel
