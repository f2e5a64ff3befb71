// Source and target checks of the restore flow.
#include <stdio.h>
#include <string.h>

#include "imaging/restore/messages.h"
#include "imaging/restore/multicast_ops.h"
#include "imaging/restore/partition_edit.h"
#include "imaging/restore/restore.h"
#include "platform/base/bytes.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/device_node.h"
#include "platform/media/fsinfo.h"
#include "platform/media/hfsplus_layout.h"
#include "platform/media/plist_build.h"

namespace hfl = orv::media::hfsplus_layout;

using orv::be16;
using orv::be32;

namespace orv::blockcast {
namespace {

namespace pl = media::pl;

// The name is a bare device name such as disk2s1, without the /dev/ prefix, which is added here.
int OpenRaw(const std::string& name, bool writable, media::MediumRef* m) {
  media::OpenOptions o;
  o.writable = writable;
  return media::OpenDeviceNode(RawNode("/dev/" + name), o, m);
}

// OpenRaw read-only, naming the node in *sizes when it cannot be opened.
int OpenRawForSizes(const std::string& name, media::MediumRef* m, FitSizes* sizes) {
  const int rc = OpenRaw(name, false, m);
  if (rc != ORV_OK) sizes->failed_node = RawNode("/dev/" + name);
  return rc;
}

}  // namespace

// Makes a hidden HFS+ or HFSX volume readable again by restoring its signature in sector 2, or in
// the embedded volume's header when an HFS wrapper surrounds it. Returns 0 without writing when
// the volume is already visible.
int RevealTargetVolumeHeader(BlockcastContext* c) {
  media::MediumRef m;
  bool read_only = false;
  int rc = OpenRaw(c->target_device_name, true, &m);
  // The read-only retry lets a visible volume pass without write access; ORV_EROFS is reported
  // further down only when the signature really has to be changed.
  if (rc == ORV_EACCES) {
    rc = OpenRaw(c->target_device_name, false, &m);
    read_only = true;
  }
  if (rc != ORV_OK) return rc;
  uint8_t s[512];
  if ((rc = m->read(2, 1, s)) != ORV_OK) return rc;
  uint16_t sig = be16(s);
  uint64_t at = 2;
  if (sig == hfl::kSigWrapper) {
    uint16_t embed = be16(s + 124);
    if (!hfl::is_plus_or_x(embed)) return kNoHFSPlusVolume;
    uint64_t k = be32(s + 20) / 512;
    // Wrapper fields turn into a sector number: with 4096-byte allocation blocks k is 8, so a
    // first block at sector 16 and an embedded start block of 10 give 16 + 10 * 8 + 2 = 98.
    at = be16(s + 28) + uint64_t(be16(s + 126)) * k + 2;
    // The position is computed from on-disk values, so it is bounded before the read.
    if (at >= m->sector_count()) return kNoHFSPlusVolume;
    if ((rc = m->read(at, 1, s)) != ORV_OK) return rc;
    if (be16(s) != hfl::kSigHiddenPlus) return 0;
    if (read_only) return ORV_EROFS;
    s[0] = 0x48;
    s[1] = 0x2B;
  } else if (hfl::is_plus_or_x(sig) || hfl::is_hidden(sig)) {
    if (!hfl::is_hidden(sig)) return 0;
    if (read_only) return ORV_EROFS;
    // A hidden signature is the bitwise complement of the real one: B7 D4 becomes 48 2B, which is
    // "H+".
    s[0] = uint8_t(~s[0]);
    s[1] = uint8_t(~s[1]);
  } else {
    return kNoHFSPlusVolume;
  }
  if ((rc = m->write(at, 1, s)) != ORV_OK) return rc;
  // Set only after the write succeeded; HideTargetVolumeHeader does nothing without it, so a
  // volume that was visible from the start is never hidden.
  c->target_unhidden = 1;
  return 0;
}

int HideTargetVolumeHeader(BlockcastContext* c) {
  if (!c->target_unhidden) return 0;
  media::MediumRef m;
  int rc = OpenRaw(c->target_device_name, true, &m);
  if (rc != ORV_OK) return rc;
  if ((rc = InvertVolumeSignature(*m)) != 0) return rc;
  if ((rc = m->flush()) != ORV_OK) return rc;
  // Cleared only once the flush has succeeded; any error return leaves the flag set.
  c->target_unhidden = 0;
  return 0;
}

// The answer goes to *can and the return value reports failure, so 0 with *can false means the
// source was examined and cannot be block copied.
int CheckSourceBlockCopy(BlockcastContext* c, bool* can) {
  *can = false;
  int pending = 0;
  if (c->source_is_volume) pending = UnmountDevice(c->source_device_name);
  switch (c->source_fs_type) {
    case kFsVelk:
      *can = true;
      // Only this case hands back the result of the unmount; the others ignore it.
      return pending;
    case kFsHFSPlus:
    case kFsHFSX: {
      if (c->multicast_source) {  // the stream's volume is read only as it streams by
        *can = true;
        return 0;
      }
      media::MediumRef m = c->pass_source_media;
      if (!m) {
        int rc = OpenRaw(c->source_device_name, false, &m);
        if (rc != ORV_OK) return rc;
      }
      uint32_t off = 0;
      int rc = ReadVolumeHeader(*m, nullptr, &off, nullptr);
      if (rc == 0) {
        *can = off == 0;
        return 0;
      }
      // Finding no HFS+ volume is an answer, with *can still false, while other codes such as read
      // errors go to the caller.
      return rc == kNoHFSPlusVolume ? 0 : rc;
    }
    case kFsFAT:
    case kFsNTFS:
    case kFsExFAT:
      *can = true;
      return 0;
    default:
      if (c->in_partition) {
        *can = true;
        return 0;
      }
      return kNoHFSPlusVolume;
  }
}

int CheckTargetWritable(BlockcastContext* c) {
  // A read-only block device opens for writing and refuses only the writes: ask it.
  if (orv_node_read_only(("/dev/" + std::string(c->target_device_name)).c_str())) return ORV_EROFS;
  media::MediumRef m;
  // Only the result of the open matters; the medium is dropped on return.
  return OpenRaw(c->target_device_name, true, &m);
}

// Compares sizes in 512-byte sectors and fills *sizes for the caller's message. HFS+ is measured
// by its last used sector, other types by the whole source; sizes may be null.
int CheckSourceFitsTarget(BlockcastContext* c, FitSizes* sizes) {
  FitSizes unused;
  if (!sizes) sizes = &unused;
  *sizes = FitSizes{};
  uint64_t used = 0;
  if (c->multicast_source && (c->source_fs_type == kFsHFSPlus || c->source_fs_type == kFsHFSX ||
                              c->source_fs_type == kFsVelk)) {
    // The volume's extent is the stream metadata's, not read from the stream.
    char key[16];
    snprintf(key, sizeof key, "%u", c->source_partition_key);
    YkDictionaryRef fss = Multicast().stream_filesystems();
    YkDictionaryRef e = fss ? yk::get_dict(fss, key) : nullptr;
    if (!e) return ORV_ENOTSUP;
    int64_t v = 0, t = 0;
    pl::get_i64(e, "Volume offset", &v);
    // "Tidemark" counts from before the volume, so the offset comes off; "High Tide Mark" is used
    // as it is. For HFS+, a Tidemark of 1000 with offset 200 gives 800, then 801 sectors, so the
    // target needs at least 805.
    if (pl::get_i64(e, "Tidemark", &t))
      t -= v;
    else if (!pl::get_i64(e, "High Tide Mark", &t))
      return ORV_ENOTSUP;
    if (c->source_fs_type != kFsVelk) t += 1;
    media::MediumRef tgt;
    int rc = OpenRawForSizes(c->target_device_name, &tgt, sizes);
    if (rc != ORV_OK) return rc;
    // Four sectors of the target are held back; a target of four or fewer yields 0 instead of
    // wrapping around.
    uint64_t avail = tgt->sector_count() > 4 ? tgt->sector_count() - 4 : 0;
    *sizes = FitSizes{t >= 0 ? uint64_t(t) : 0, avail, false, true, {}};
    return t >= 0 && avail >= uint64_t(t) ? 0 : ORV_ENOSPC;
  }
  media::MediumRef src = c->pass_source_media;
  // With no source device named, src stays empty; the in_partition case works without it because
  // it uses the file size.
  if (!src && c->source_device[0]) {
    int rc = OpenRawForSizes(c->source_device_name, &src, sizes);
    if (rc != ORV_OK) return rc;
  }
  media::MediumRef tgt;
  int rc = OpenRawForSizes(c->target_device_name, &tgt, sizes);
  if (rc != ORV_OK) return rc;
  switch (c->source_fs_type) {
    case kFsHFSPlus:
    case kFsHFSX: {
      media::FsInfo info;
      if ((rc = media::XwYkCreateFSInfo(*src, media::FsInfoOptions{}, &info)) != ORV_OK) return rc;
      used = info.tidemark + 1;
      // The tidemark of an embedded volume includes the wrapper in front of it: tidemark 5000 and
      // offset 98 leave 4903 sectors.
      if (info.filesystem == "HFS+ Embedded") used -= info.volume_offset;
      break;
    }
    case kFsVelk:
      used = src->sector_count();
      break;
    case kFsFAT:
    case kFsNTFS:
    case kFsExFAT:
      if (!src) return ORV_ENOENT;
      used = src->sector_count();
      *sizes = FitSizes{used, tgt->sector_count(), true, true, {}};
      // These file systems need a target of exactly the source's size; a larger one is refused
      // too.
      return tgt->sector_count() == used ? 0 : ORV_ENOSPC;
    default:
      if (c->in_partition) {
        // The loader partition the restore made for the image has its loader's room behind
        // the image (RetypePartition): that partition fits too.
        used = c->source_file_size_rounded / 512;
        *sizes = FitSizes{used, tgt->sector_count(), true, true, {}};
        return tgt->sector_count() == used || tgt->sector_count() == used + kLoaderReserveSectors
                   ? 0
                   : ORV_ENOSPC;
      }
      // Other types pass unmeasured, with *sizes still at its defaults.
      return 0;
  }
  uint64_t avail = tgt->sector_count() > 4 ? tgt->sector_count() - 4 : 0;
  *sizes = FitSizes{used, avail, false, true, {}};
  return avail >= used ? 0 : ORV_ENOSPC;
}

}  // namespace orv::blockcast
