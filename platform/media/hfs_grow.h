// Growing (or shrinking) an HFS Plus volume in place.
//
// HFSPlusGrowVolume extends a plain (not wrapped, not hidden) HFS Plus or HFSX volume at the
// start of a medium to the largest whole number of allocation blocks the medium holds: the
// new blocks are free, the blocks that hold the alternate header move to the new end, the
// allocation bitmap is extended (when it outgrows the allocation file, the file gains
// blocks: its last extent grows when the blocks after it are free, else a new extent goes
// into the header's fork, and once its eight are used into the extents-overflow tree), and
// the volume header and the alternate header are written again. A volume that already
// fills the medium is left alone (ORV_OK). Results: ORV_OK, ORV_EFTYPE (no such volume),
// ORV_ENOTSUP (shrinking, an allocation file whose extents do not add up to its block
// count, or an overflow record that would need a full tree node split), ORV_EILSEQ (a header
// or tree whose fields disagree with the medium), ORV_ENOSPC (no free run for the bitmap's
// new blocks), or the medium's error. The bitmap is read whole, at most kMaxBitmapBytes;
// nothing is written before every check passed.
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
