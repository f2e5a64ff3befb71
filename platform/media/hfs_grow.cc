#include "platform/media/hfs_grow.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/errors.h"
#include "platform/media/hfsplus_layout.h"

namespace hfl = orv::media::hfsplus_layout;

using orv::be32;
using orv::be64;
using orv::put_be32;
using orv::put_be64;

namespace orv::media {
namespace {

void set_bit(std::vector<uint8_t>& bm, uint64_t b, bool on) {
  uint8_t mask = uint8_t(0x80 >> (b % 8));
  if (on)
    bm[b / 8] |= mask;
  else
    bm[b / 8] &= uint8_t(~mask);
}

}  // namespace

int HFSPlusGrowVolume(Medium& m, uint64_t sectors) {
  return HFSPlusResizeVolume(m, sectors, /*allow_shrink=*/false);
}

int HFSPlusResizeVolume(Medium& m, uint64_t sectors, bool allow_shrink) {
  if (sectors > m.sector_count()) return ORV_EINVAL;
  uint8_t h[512];
  int rc = m.read(2, 1, h);
  if (rc != ORV_OK) return rc;
  uint16_t sig = uint16_t(h[0] << 8 | h[1]);
  if (!hfl::is_plus_or_x(sig)) return ORV_EFTYPE;
  uint32_t bs = be32(h + 40), total = be32(h + 44), free_blocks = be32(h + 48);
  if (bs < 512 || bs % 512 || (bs & (bs - 1)) || total < 2 || free_blocks > total)
    return ORV_EILSEQ;
  uint64_t spb = bs / 512;
  if (uint64_t(total) * spb > m.sector_count()) return ORV_EILSEQ;
  uint64_t n = sectors / spb;
  if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;
  if (n == total) return ORV_OK;
  if (n < total && !allow_shrink) return ORV_ENOTSUP;
  if (n < 2) return ORV_ENOSPC;
  // The allocation file: its first eight extents must hold all of it.
  uint8_t* fork = h + 112;
  uint64_t logical = be64(fork);
  uint32_t fork_blocks = be32(fork + 12);
  std::vector<std::pair<uint32_t, uint32_t>> ext;
  uint64_t described = 0;
  for (int i = 0; i < 8; i++) {
    uint32_t start = be32(fork + 16 + 8 * i), count = be32(fork + 20 + 8 * i);
    if (count == 0) break;
    if (uint64_t(start) + count > total) return ORV_EILSEQ;
    ext.push_back({start, count});
    described += count;
  }
  if (described != fork_blocks) return ORV_ENOTSUP;
  uint64_t capacity = described * bs;
  uint64_t need = (n + 7) / 8;
  if (need > capacity || capacity > kMaxBitmapBytes || logical > capacity) return ORV_ENOTSUP;
  std::vector<uint8_t> bm(capacity);
  uint64_t at = 0;
  for (const auto& e : ext) {
    if ((rc = m.read(uint64_t(e.first) * spb, uint64_t(e.second) * spb, bm.data() + at)) != ORV_OK)
      return rc;
    at += uint64_t(e.second) * bs;
  }
  // The blocks holding the last 1,024 bytes of the volume: the alternate header's place.
  auto reserved_first = [&](uint64_t blocks) { return (blocks * bs - 1024) / bs; };
  auto used = [&](uint64_t b) { return (bm[b / 8] & (0x80 >> (b % 8))) != 0; };
  // Shrinking in place: nothing allocated may lie where the new alternate header goes or
  // past the new end, the old alternate header's blocks apart.
  for (uint64_t b = reserved_first(n); b < reserved_first(total); b++)
    if (n < total && used(b)) return ORV_ENOSPC;
  uint64_t freed = 0, taken = 0;
  for (uint64_t b = reserved_first(total); b < total; b++) {
    if (bm[b / 8] & (0x80 >> (b % 8))) freed++;
    set_bit(bm, b, false);
  }
  for (uint64_t b = std::min<uint64_t>(total, n); b < std::max<uint64_t>(total, n); b++)
    set_bit(bm, b, false);
  for (uint64_t b = reserved_first(n); b < n; b++) {
    set_bit(bm, b, true);
    taken++;
  }
  const int64_t signed_free =
      int64_t(free_blocks) + (int64_t(n) - int64_t(total)) + int64_t(freed) - int64_t(taken);
  if (signed_free < 0 || uint64_t(signed_free) > n) return ORV_EILSEQ;
  const uint64_t new_free = uint64_t(signed_free);
  at = 0;
  for (const auto& e : ext) {
    if ((rc = m.write(uint64_t(e.first) * spb, uint64_t(e.second) * spb, bm.data() + at)) != ORV_OK)
      return rc;
    at += uint64_t(e.second) * bs;
  }
  if (logical < need) put_be64(fork, need);
  put_be32(h + 44, uint32_t(n));
  put_be32(h + 48, uint32_t(new_free));
  if (be32(h + 52) >= n) put_be32(h + 52, 0);  // the next allocation's start
  if ((rc = m.write(2, 1, h)) != ORV_OK) return rc;
  if ((rc = m.write(n * spb - 2, 1, h)) != ORV_OK) return rc;
  return m.flush();
}

}  // namespace orv::media
