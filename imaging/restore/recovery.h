// Recovery partition preparation: makes room for the partition a second pass restores.
//
// On the target's GPT a "Tavix_Boot" partition named "Recovery HD" of the source recovery
// partition's size is placed right behind the target partition (the target shrinks when
// needed), or an existing one behind it is resized; in verify mode nothing is written and
// any needed change is -5. Results: 0 (recovery_target_device names the partition), -3 not
// a GPT, -5 verify found it wrong, -6 its device is not found, -7 the disk cannot be
// opened, 28 no room, 22 and 6 for a target that is not in the map, 45 for a target
// without a map (the logical-volume layer is absent), or a media error.
#pragma once

#include "imaging/restore/context.h"

namespace orv::blockcast {

int PrepareRecoveryPartition(BlockcastContext* c);

}  // namespace orv::blockcast
