// The hidden-target preparation of a restore pass (PrepareLanvexTarget).
//
// It first unmounts the target, then reads the map of the target's whole disk ("/dev/diskN"
// of target_device): no readable map -2, not GPT -3; the target partition is found by its
// registry "Partition ID" (missing or not in the map: 22).
//
// Verify mode (verify_only) checks, writing nothing:
//   - a target not of type "Tavix_KFS": when a recovery pass is pending from an image
//     (pending_pass_media), the registry "Size" of recovery_target_device_name must be that
//     medium's size: 0, else -7 (its look-up error as it is, no "Size" 22). With no recovery
//     from an image pending there is nothing to compare: 0;
//   - a "Tavix_KFS" target without a "LX Header" partition just before it: the partition
//     three entries after the target must hold exactly the recovery size (the pending
//     medium's sectors; for a volume source its recovery size): 0, else -7;
//   - a "Tavix_KFS" target behind a "LX Header" partition: its two-sector header record must
//     start with "HDRP" (else -6), and the header partition must have the size the
//     logical-volume layer's size queries give (they answer 0 here, so an existing header
//     partition always counts as a change to make): -6.
// Preparation mode lays the target out for a logical volume; it is reached only after the
// logical-volume layer accepted a conversion, which this system's layer never does: 45.
// Results are the codes above or the error of the unmount, the open or the read.
#pragma once

#include "imaging/restore/context.h"

namespace orv::blockcast {

inline constexpr const char kLanvexHeaderName[] = "LX Header";
inline constexpr const char kLanvexRecordMagic[] = "HDRP";

int PrepareLanvexTarget(BlockcastContext* c);

}  // namespace orv::blockcast
