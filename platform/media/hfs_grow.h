// Growing (or shrinking) an HFS Plus volume in place.
//
// HFSPlusGrowVolume extends a plain (not wrapped, not hidden) HFS Plus or HFSX volume at the
// start of a medium to the largest whole number of allocation blocks the medium holds: the
// new blocks are free, the blocks that hold the alternate header move to the new end, the
// allocation bitmap is extended inside the allocation file's existing extents, and the
// volume header and the alternate header are written again. A volume that already fills
// the medium is left alone (ORV_OK). Results: ORV_OK, ORV_EFTYPE (no such volume),
// ORV_ENOTSUP (shrinking, or a bitmap that would have to grow beyond the allocation file's
// blocks or its first eight extents), ORV_EILSEQ (a header whose fields disagree with the
// medium), or the medium's error. The bitmap is read whole, at most kMaxBitmapBytes.
#pragma once

#include <stdint.h>

#include "platform/media/medium.h"

namespace orv::media {

constexpr uint64_t kMaxBitmapBytes = 64ull << 20;

int HFSPlusGrowVolume(Medium& m, uint64_t sectors);

// Resizes the volume to the whole allocation blocks of its first `sectors` sectors: a growth
// as HFSPlusGrowVolume, or with allow_shrink a shrink in place, which takes only free blocks
// away: ORV_ENOSPC (nothing written) when an allocated block lies past the new end or where
// the new alternate header goes (the old alternate header's blocks apart).
int HFSPlusResizeVolume(Medium& m, uint64_t sectors, bool allow_shrink);

}  // namespace orv::media
