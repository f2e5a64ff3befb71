// The rows that change the system volume's files: obsolete paths removed (a row of the
// nested table of an ordinary update), patches applied, the volumes unmounted, checked and
// mounted again, the payload extracted, hard links made and the prepared files copied.
//
// All but the prepared copy hand their work to the parallel patch driver
// (update/patch/parallel_patch.h) with records filled from the update context: two workers,
// static-content output, the assets of extraction and links kept only for a full
// replacement. The prepared files go through copy_files_in_set (support/qit_copy.h).
//
// A failing row leaves the driver's own error (1047 removal, 1048 extraction, 1049 patches,
// 1050 links) in the context's error slot, recorded in NVRAM, under its step error (1029,
// 1045, 1033, 1035; 1046 for the prepared copy, over the copier's file error), and sets
// rs.rv to -1. A rejected patch is accepted only when "/" + its path is on the context's
// ignore list; a rejected path too long for a path buffer is never on it.
//
// The two progress procedures only queue a block on the context's progress queue; the
// blocks report phase 2 of the status reports in order. Each procedure keeps its own
// process-wide last percentage and tick count (never reset): the first report of a
// procedure counts as one second, and a percentage that does not grow reports nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/plugin/flow/run_state.h"

namespace suvel {

void step_delete_obsolete(RunState& rs);
void step_copy_patched_files(RunState& rs);
void step_unmount_filesystems_after_apply_patches(RunState& rs);
void step_fsck_after_apply_patches(RunState& rs);
void step_mount_filesystems_after_apply_patches(RunState& rs);
void step_copy_archived_files(RunState& rs);
void step_set_hardlinks(RunState& rs);
void step_copy_prepared_files(RunState& rs);

// The driver's progress procedures (arg: the update context).
void parallelPatchCallback(void* arg, int percent);
void parallelArchiveCallback(void* arg, int percent);

// Logs the free bytes of "/mnt1" after a stage.
void logSystemPartitionFreeSpace(const char* stage);

// The extractor's space procedure (sizing rows; arg: the RunState*).
void parallelArchiveResizeCallback(void* arg, const char* targetDir, size_t bytes);

// Test hook: both procedures' last percentage and tick count back to none.
void ResetFileProgressForTest();

}  // namespace suvel
