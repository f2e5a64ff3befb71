// System partition sizing on a Vomo medium (volumes that are not in a Velk container): the
// rows that save the device nodes and grow the system partition for full and delta assets,
// and the archive extractor's space procedure. All of them go through
// adjust_system_partition_size_with_free_space.
//
// The routine stops the live log while it resizes, unmounts and mounts the volumes, and
// starts it again on every return. It needs a counter of unexpected resize failures (set to
// 0, one more for each failed resize); the rows add a successful run's count to the run's
// total, the space procedure keeps its own.
//
// The space procedure lists the process's open descriptors (the entries of /proc/self/fd,
// paths by readlink) into the plug-in log, then grows the system partition by what the
// extractor asked for. On a Velk container there is no partition to grow: it logs and
// returns with nothing unmounted.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/plist/yk.h"
#include "update/plugin/flow/resize_steps.h"  // the shrink to fit at the end of the update
#include "update/plugin/flow/run_state.h"
#include "update/plugin/support/update_context.h"

namespace suvel {

void step_save_device_node_paths(RunState& rs);
void step_adjust_system_size_full_assets(RunState& rs);
void step_adjust_system_size_delta_assets(RunState& rs);

// free_space below 1: the wanted size is the package's "MinimumSystemPartition" (MiB); else
// the bytes in use plus free_space. Padding and firmware extras are added. A size below the
// current one resizes to the current size when resize_when_not_growing, else returns true
// with nothing changed. False on any failure (logged); a failed shrinking resize only counts.
bool adjust_system_partition_size_with_free_space(suvel_update_context* ctx, int32_t* failures,
                                                  int64_t free_space, bool resize_when_not_growing);

// The space procedure's result: 0 when the routine succeeded, -1 otherwise (also on a
// container, and when a volume cannot be examined).
int resize_for_extraction(RunState& rs, size_t bytes);

// The open descriptors of the process, one plug-in log line each; returns how many.
int log_open_descriptors();

// After a resize: unmount the volumes, re-probe the media, look the data and system nodes up
// again, mount everything (the baseband data volume may be formatted) and give Data the free
// blocks. False after logging the step that failed, under the caller's name `function`.
bool remount_after_resize(const char* function, YkErrorRef* slot);

// Stops the live log for its lifetime and starts it again when it ends: the volumes it lies
// beside are unmounted and mounted again while the partitions change.
class LiveLogPause {
 public:
  LiveLogPause();
  ~LiveLogPause();
  LiveLogPause(const LiveLogPause&) = delete;
  LiveLogPause& operator=(const LiveLogPause&) = delete;
};

// The extractor's space procedure (arg: the RunState); the target directory is not used.
void parallelArchiveResizeCallback(void* arg, const char* targetDir, size_t bytes);

}  // namespace suvel
