// HFS Plus volume header edits on a medium, one 512-byte sector at a time.
//
// The header lies in sector 2 of the volume (also inside an HFS wrapper), big-endian; the
// alternate header in the volume's second-to-last sector. The volume identifier is bytes
// 104 to 111 of the header, kept as raw bytes.
#include <string.h>
#include <sys/random.h>

#include "imaging/hfsplus/hfsplus.h"
#include "imaging/restore/restore.h"
#include "platform/base/bytes.h"
#include "platform/base/errors.h"
#include "platform/media/fsinfo.h"
#include "platform/media/hfs_grow.h"
#include "platform/media/hfsplus_layout.h"

namespace hfl = orv::media::hfsplus_layout;

using orv::be16;
using orv::be32;

namespace orv::blockcast {
namespace {}  // namespace

// A plain volume yields offset 0 and size 0, while a wrapped one yields the embedded volume's
// first sector and its extent length, both in 512-byte sectors. Callers therefore add 2 to the
// offset to reach the header in either case. Each output pointer may be null. A failed first read
// zeroes the offset and size; the later failures leave all outputs untouched.
int ReadVolumeHeader(media::Medium& m, uint8_t* header, uint32_t* offset_out, uint64_t* size_out) {
  uint8_t s[512];
  int rc = m.read(2, 1, s);
  if (rc != ORV_OK) {
    if (offset_out) *offset_out = 0;
    if (size_out) *size_out = 0;
    return rc;
  }
  uint16_t sig = be16(s);
  if (hfl::is_plus_or_x(sig)) {
    if (header) memcpy(header, s, 512);
    if (offset_out) *offset_out = 0;
    if (size_out) *size_out = 0;
    return 0;
  }
  if (sig != hfl::kSigWrapper) return kNoHFSPlusVolume;
  uint16_t embed = be16(s + 124);
  if (!hfl::is_plus_or_x(embed)) return kNoHFSPlusVolume;
  uint32_t alblk = be32(s + 20);
  // Sector arithmetic below needs allocation blocks of whole sectors, so 0 and 700 are both
  // refused.
  if (alblk < 512 || alblk % 512) return kNoHFSPlusVolume;
  uint64_t k = alblk / 512;
  // The embedded start counts allocation blocks from the wrapper's first one, which is itself
  // given in sectors. With 512-byte blocks, start block 8 and first block at sector 16, this is 8
  // * 1 + 16 = 24.
  uint64_t off = uint64_t(be16(s + 126)) * k + be16(s + 28);
  uint8_t e[512];
  // The offset must fit the 32-bit output, and the embedded header's sector must exist on the
  // medium.
  if (off > UINT32_MAX || off + 2 >= m.sector_count()) return kNoHFSPlusVolume;
  if ((rc = m.read(off + 2, 1, e)) != ORV_OK) return rc;
  if (!hfl::is_plus_or_x(be16(e))) return kNoHFSPlusVolume;
  if (header) memcpy(header, e, 512);
  if (offset_out) *offset_out = uint32_t(off);
  if (size_out) *size_out = uint64_t(be16(s + 128)) * k;
  return 0;
}

// Complements both signature bytes, so 0x482B becomes 0xB7D4 and ReadVolumeHeader no longer
// accepts the volume. A second call thus fails instead of restoring it.
int InvertVolumeSignature(media::Medium& m) {
  uint8_t h[512];
  uint32_t off = 0;
  int rc = ReadVolumeHeader(m, h, &off, nullptr);
  if (rc != 0) return rc;
  h[0] = uint8_t(~h[0]);
  h[1] = uint8_t(~h[1]);
  return m.write(uint64_t(off) + 2, 1, h);
}

int NewRandomVolumeIdentifier(uint8_t id[8]) {
  ssize_t n = getrandom(id, 8, 0);
  if (n < 0) return orv_errno();
  return n == 8 ? 0 : ORV_EINVAL;
}

// A non-zero identifier is stored; an all-zero one keeps what the header has. Null asks for a
// fresh random identifier, but only if the volume already has a non-zero one.
int SetVolumeIdentifier(media::Medium& m, const uint8_t* identifier) {
  uint8_t h[512];
  uint32_t off = 0;
  int rc = ReadVolumeHeader(m, h, &off, nullptr);
  if (rc != 0) return rc;
  static const uint8_t zero[8] = {};
  if (identifier) {
    if (memcmp(identifier, zero, 8) != 0) memcpy(h + 104, identifier, 8);
  } else if (memcmp(h + 104, zero, 8) != 0) {
    uint8_t fresh[8];
    if ((rc = NewRandomVolumeIdentifier(fresh)) != 0) return rc;
    memcpy(h + 104, fresh, 8);
  }
  return m.write(uint64_t(off) + 2, 1, h);
}

int SyncAlternateVolumeHeaders(media::Medium& m) {
  media::FsInfo info;
  int rc = media::XwYkCreateFSInfo(m, media::FsInfoOptions{}, &info);
  if (rc != ORV_OK) return rc;
  uint8_t s[512];
  if (info.filesystem == "HFS+ Embedded") {
    uint32_t off = 0;
    uint64_t size = 0;
    if ((rc = ReadVolumeHeader(m, nullptr, &off, &size)) != 0) return rc;
    if (size < 3) return kNoHFSPlusVolume;
    if ((rc = m.read(uint64_t(off) + 2, 1, s)) != ORV_OK) return rc;
    // With offset 24 and size 24576, sector 26 is copied to sector 24598. The code then goes on to
    // the wrapper's own header, which sits in sector 2 of the medium.
    if ((rc = m.write(uint64_t(off) + size - 2, 1, s)) != ORV_OK) return rc;
  }
  if ((rc = m.read(2, 1, s)) != ORV_OK) return rc;
  return m.write(m.sector_count() - 2, 1, s);
}

int ChangeVolumeSignature(media::Medium& m, uint16_t expected, uint16_t signature) {
  uint8_t h[512];
  uint32_t off = 0;
  int rc = ReadVolumeHeader(m, h, &off, nullptr);
  if (rc != 0) return rc;
  // Wrapped volumes are refused here, which lets the code below use volume sectors as medium
  // sectors.
  if (off != 0 || be16(h) != expected) return kNoHFSPlusVolume;
  uint16_t version;
  uint8_t compare;
  if (signature == hfl::kSigX) {
    version = hfl::kVersionX;
    compare = 0xBC;  // binary
  } else if (signature == hfl::kSigPlus) {
    version = hfl::kVersionPlus;
    compare = 0xCF;  // case folding
  } else {
    return kParamErr;
  }
  // The catalog's header node is its file block 0: the first block of its first extent.
  const uint8_t* fork = h + 272;
  uint32_t block_size = be32(h + 40), total = be32(h + 44);
  uint32_t first = be32(fork + 16), count = be32(fork + 20);
  // Checked before the division and the read: first block 10 with 4096-byte blocks gives sector 10
  // * 8 = 80.
  if (block_size < 512 || block_size % 512 || count == 0 || first >= total) return kNoHFSPlusVolume;
  uint64_t sector = uint64_t(first) * (block_size / 512);
  uint8_t node[512];
  if ((rc = m.read(sector, 1, node)) != ORV_OK) return rc;
  if (node[8] != 1) return kNoHFSPlusVolume;  // not a header node
  // The key compare type is at offset 37 of the header record, which follows the 14-byte node
  // descriptor. The node is written before the volume header, so a failed node write leaves the
  // old signature in place.
  node[14 + 37] = compare;
  if ((rc = m.write(sector, 1, node)) != ORV_OK) return rc;
  h[0] = uint8_t(signature >> 8);
  h[1] = uint8_t(signature);
  h[2] = uint8_t(version >> 8);
  h[3] = uint8_t(version);
  return m.write(2, 1, h);
}

int IsCatalogFragmented(media::Medium& m, bool* fragmented) {
  uint8_t h[512];
  int rc = ReadVolumeHeader(m, h, nullptr, nullptr);
  if (rc != 0) return rc;
  const uint8_t* fork = h + 272;
  uint64_t sum = 0;
  // Adds the block counts of the eight extents held in the header. A total above their sum means
  // the rest is in the extents overflow file: 90 of 100 blocks reports true, whereas several
  // extents that cover all 100 report false.
  for (int i = 0; i < 8; i++) sum += be32(fork + 20 + 8 * i);
  *fragmented = sum < be32(fork + 12);
  return 0;
}

// Resizes the volume offline (imaging/hfsplus): growing in place, shrinking after moving
// what lies past the new end below it.
int XwHFSResizeVolume(media::Medium& m, uint64_t sectors) {
  uint8_t h[512];
  int rc = ReadVolumeHeader(m, h, nullptr, nullptr);
  if (rc != 0) return rc;
  // The header read above serves only as a check, so a medium without a volume is refused before
  // anything is resized.
  rc = hfsplus::ResizeVolume(m, sectors);
  return rc == ORV_EFTYPE ? kNoHFSPlusVolume : rc;
}

}  // namespace orv::blockcast
