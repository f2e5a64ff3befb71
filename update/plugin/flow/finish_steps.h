// The rows that finish an update once its payload and firmware are on the device: the
// verification against post.qit, the final unmount, check and mount of every volume (the
// handler's result becomes 1), the removal of the scratch directory and of the update
// volume or partition, of Update.plist and of the old restore log, auto-boot marked for
// the clean-up, 100 % shown and "ota-result" set to "success".
//
// The scratch removal is bounded to what an update may own: it removes only a directory
// strictly below "/mnt1/" that, with the links of its parents resolved, still lies there,
// is neither "/mnt1/private/var" nor a mount point, holds no mount point and is not itself
// a symbolic link. The walk never follows a link, never crosses onto another device, and
// stops at kScratchRemoveDepth levels. Any refusal or failure is logged; the row succeeds.
//
// A failed deletion of the update volume or partition is a warning (1042) that ends the
// main table after its row: the handler's result stays 1 and "ota-result" is not written.
#pragma once

#include <string>

#include "update/plugin/flow/run_state.h"

namespace suvel {

// The deepest directory level below the scratch directory that its removal descends to.
constexpr int kScratchRemoveDepth = 256;

// Why a scratch path may not be removed (NULL when it may). `canonical` receives the device
// path with the links of its parents resolved and no trailing "/".
const char* ScratchPathProblem(const char* scratch_path, std::string* canonical);
// Removes the tree at a device path as above; 0, or the first error number (platform
// numbering) met.
int RemoveScratchTree(const std::string& canonical);

// Unmounts every volume, then (the live log stopped) the update partition, for a check:
// failure 1025 with `all_failed` or 1065 with `update_failed`. Between the two it logs
// "Unmounting update partition to run fsck <stage>." as function(line) of the calling row.
void UnmountForCheck(RunState& rs, const char* function, int line, const char* stage,
                     const char* all_failed, const char* update_failed);

void step_verify_postqit(RunState& rs);
void step_unmount_filesystems_final_fsck(RunState& rs);
void step_final_fsck(RunState& rs);
void step_mount_filesystems_final_fsck(RunState& rs);
void step_remove_scratch_path(RunState& rs);
void step_delete_update_partition(RunState& rs);
void step_unlink_update_plist(RunState& rs);
void step_reenable_autoboot(RunState& rs);
void step_unlink_restore_log(RunState& rs);
void step_set_progress_100(RunState& rs);
void step_ota_result_success(RunState& rs);

}  // namespace suvel
