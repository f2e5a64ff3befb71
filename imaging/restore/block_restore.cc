// The block-level restore step: source and target media, the checksum to produce, the
// copy, the comparison with the scan information and the HFS Plus volume edits.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imaging/restore/device_tools.h"
#include "imaging/restore/messages.h"
#include "imaging/restore/multicast_ops.h"
#include "imaging/restore/restore.h"
#include "imaging/restore/wrapped_media.h"
#include "platform/base/bytes.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/device_node.h"
#include "platform/media/fsinfo.h"
#include "platform/media/hfsplus_layout.h"
#include "platform/media/io_engine.h"
#include "platform/media/partition_map.h"
#include "platform/media/plist_build.h"

namespace orv::blockcast {
namespace {

namespace pl = media::pl;
namespace hfl = media::hfsplus_layout;

std::string Hex(const std::vector<uint8_t>& b, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n && i < b.size(); i++) {
    snprintf(two, sizeof two, "%02X", b[i]);
    s += two;
  }
  return s;
}

constexpr uint32_t kInPartitionRounding = 4096;

// A verify pass with the block checksum reads the target up to the source volume's
// tidemark; the image's data beyond it is the one sector of the alternate volume header,
// which the restore put right after the tidemark and a resize moves to the target's
// second-to-last sector. The checksum is extended by the first of the two that makes it
// match (*sum stays the extension by the sector after the tidemark when neither does).
// 0, 22 when the source volume gives no tidemark, or the read error of the target.
int ExtendVerifyChecksum(media::Medium& source, media::Medium& target, uint32_t expected,
                         uint32_t* sum) {
  media::FsInfo info;
  if (media::XwYkCreateFSInfo(source, media::FsInfoOptions{}, &info) != ORV_OK ||
      (info.kind != media::FsKind::kHFSPlus && info.kind != media::FsKind::kHFSX))
    return ORV_EINVAL;
  const uint64_t n = target.sector_count();
  uint8_t sector[512];
  uint32_t first = *sum;
  bool have_first = false;
  for (uint64_t at : {info.tidemark + 1, n >= 2 ? n - 2 : n}) {
    if (at >= n) continue;
    int rc = target.read(at, 1, sector);
    if (rc != ORV_OK) return rc;
    const uint32_t extended = media::XwBlockChecksum(*sum, sector, sizeof sector);
    if (extended == expected) {
      *sum = extended;
      return 0;
    }
    if (!have_first) {
      first = extended;
      have_first = true;
    }
  }
  *sum = first;
  return 0;
}

// The image's trailer (its last sector, when it begins "koly") goes to the partition's last
// sector, where a reader of the partition looks for it.
int CopyImageTrailer(const std::string& path, media::Medium& target) {
  int fd = open(orv::path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return orv_errno();
  struct stat st {};
  uint8_t sector[512];
  int rc = fstat(fd, &st) != 0 ? orv_errno() : 0;
  bool trailer = false;
  if (rc == 0 && st.st_size >= off_t(sizeof sector)) {
    ssize_t n = pread(fd, sector, sizeof sector, st.st_size - off_t(sizeof sector));
    if (n < 0)
      rc = orv_errno();
    else
      trailer = n == ssize_t(sizeof sector) && memcmp(sector, "koly", 4) == 0;
  }
  close(fd);
  if (rc != 0 || !trailer) return rc;
  if (target.sector_count() == 0) return ORV_ENXIO;
  return target.write(target.sector_count() - 1, 1, sector);
}

}  // namespace

int UnmapWholeDevice(const std::string& raw_node) {
  // A partition without an entry of its own is its window in the whole disk: only the
  // window's bytes are discarded, through the disk's node.
  std::string node = raw_node;
  uint64_t offset = 0, length = 0;
  int rc = media::LocatePartitionNode(raw_node, &node, &offset, &length);
  const bool window = rc == ORV_OK;
  if (!window && rc != ORV_ENOENT) return rc;
  struct stat st {};
  // A node that a driver presents has no host node to discard through.
  if (!window && lstat(orv::path(raw_node).c_str(), &st) != 0) return 0;
  int fd = open(orv::path(node).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return orv_errno();
  if (!window) {
    uint32_t block_size = 0;
    uint64_t blocks = 0;
    if ((rc = media::XwNodeGeometry(raw_node, fd, &block_size, &blocks)) != ORV_OK) {
      close(fd);
      return rc;
    }
    length = uint64_t(block_size) * blocks;
  }
  rc = UnmapDeviceExtents(fd, {UnmapExtent{offset, length}});
  close(fd);
  return rc;
}

int ResizeRestoredVolume(const media::MediumRef& target) {
  uint8_t mdb[512];
  int rc = target->read(2, 1, mdb);
  if (rc != ORV_OK) return rc;
  if (be16(mdb) != hfl::kSigWrapper) return XwHFSResizeVolume(*target, target->sector_count());
  const uint32_t block_size = be32(mdb + 20);
  if (block_size < 512 || block_size % 512) return kNoHFSPlusVolume;
  const uint64_t k = block_size / 512;  // sectors per allocation block
  const uint64_t start = be16(mdb + 126) * k + be16(mdb + 28), length = be16(mdb + 128) * k;
  media::MediumRef embedded;
  if ((rc = media::XwMediaCreateWithSubRange(target, start, length, &embedded)) != ORV_OK)
    return rc;
  return XwHFSResizeVolume(*embedded, length);
}

int RestoreBlocks(BlockcastContext* c) {
  media::MediumRef source;
  const diskimage::BlockTable* table = nullptr;
  int rc = 0;
  if (c->source_is_volume) {
    rc = media::OpenDeviceNode(RawNode(c->source_device), media::OpenOptions{}, &source);
    if (rc != ORV_OK) return rc;
  } else if (c->in_partition) {
    // The image file itself, rounded up to whole pages.
    if ((rc = RoundingFileMediaCreate(c->source_path, kInPartitionRounding, &source)) != 0)
      return rc;
  } else {
    if (!c->source_image) {
      rc = c->multicast_source ? Multicast().open_streamed_image(c)
                               : OpenImageFile(c, c->source_path, &c->source_image);
      if (rc != ORV_OK) return ORV_EINVAL;
    }
    source = c->source_image->medium();
    const std::string& fmt = c->source_image->format();
    if (fmt != "POLD" && fmt != "PLIM" && fmt != "PLRW") {
      PostError("Image not an Pold or Plim");
      return -5351;
    }
    if (fmt != "POLD") {
      uint64_t offset = 0, size = 0;
      // A FAT, NTFS or exFAT volume image starts at sector 0; one inside a partitioned
      // image (a second pass's partition) is found by its partition like any other.
      bool whole_volume = c->source_fs_type == kFsFAT || c->source_fs_type == kFsNTFS ||
                          c->source_fs_type == kFsExFAT;
      if (c->multicast_source) {
        // The stream's metadata lists the partitions; one it does not list copies from 0.
        if (Multicast().stream_partition_extent(c->source_partition_key + 1, &offset, &size) != 0)
          offset = size = 0;
      } else if (!whole_volume || c->source_partition_id != 0) {
        media::PartitionMap map;
        if (media::XwYkReadMedia(*source, &map) == ORV_OK) {
          bool found = false;
          for (const auto& p : map.partitions) {
            if (p.id == c->source_partition_id) {
              offset = p.offset;
              size = p.size;
              found = true;
            }
          }
          if (!found) {
            PostError("Could not find a data partition to restore.");
            return kParamErr;
          }
        }
      }
      table = c->source_image->GetBLKXStartingAt(offset);
      if (!table) {
        PostError("Could not get blkx resource for volume's partition");
        return kParamErr;
      }
      if (offset) {
        media::MediumRef sub;
        if ((rc = media::XwMediaCreateWithSubRange(source, offset, size, &sub)) != ORV_OK)
          return rc;
        source = sub;
      }
    } else if (c->pass_source_media) {
      source = c->pass_source_media;
    }
  }
  // Checksum request: a missing digest refuses the step before the target is touched.
  YkDictionaryRef si = c->scan_info.get();
  std::vector<uint8_t> expected;
  int32_t type = media::kChecksumBlock;
  bool want = !c->no_verify;
  if (want && si) {
    if (c->hash_kind == 16) {
      if (!pl::get_bytes(si, "SHA-256-digest", &expected) || expected.size() != 32)
        return ORV_EINVAL;
      type = media::kChecksumSHA256;
    } else if (pl::get_bytes(si, "SHA-1-digest", &expected) && expected.size() == 20) {
      type = media::kChecksumSHA1;
    } else if (pl::get_bytes(si, "SHA-256-digest", &expected) && expected.size() == 32) {
      type = media::kChecksumSHA256;
    } else {
      expected.clear();
    }
  }
  media::MediumRef target;
  media::OpenOptions wo;
  wo.writable = !c->verify_only;
  // Old bytes of the target do not survive the restore: the whole node is discarded first.
  if (!c->verify_only && !c->embed && (rc = UnmapWholeDevice(RawNode(c->target_device))) != 0)
    return rc;
  rc = media::OpenDeviceNode(RawNode(c->target_device), wo, &target);
  if (rc != ORV_OK) return rc;
  if (!c->verify_only) {
    std::shared_ptr<ScrambleMedium> scrambled;
    if ((rc = ScrambleMediaCreate(target, &scrambled)) != 0) return rc;
    target = scrambled;
  }
  std::vector<uint8_t> result;
  uint16_t bufs = uint16_t(std::min<uint32_t>(c->buffers, 0xFFFF));
  uint16_t cbufs = uint16_t(std::min<uint32_t>(c->csum_buffers, 0xFFFF));
  rc = RunBlockCopyEngine(source, table ? table->host_bytes.data() : nullptr,
                          table ? table->host_bytes.size() : 0, target, nullptr, 0,
                          want ? &result : nullptr, type, bufs, c->buffer_size, cbufs,
                          c->csum_buffer_size, c, c->verify_only);
  if (rc != 0) return rc;
  if (want) {
    // A copy without scan information recorded its own block checksum in it.
    si = c->scan_info.get();
    if (expected.empty()) {
      int64_t block = 0;
      if (si && pl::get_i64(si, "block-checksum-2", &block) && result.size() >= 4) {
        uint32_t actual = uint32_t(result[0]) << 24 | result[1] << 16 | result[2] << 8 | result[3];
        if (c->verify_only && (c->source_fs_type == kFsHFSPlus || c->source_fs_type == kFsHFSX) &&
            (rc = ExtendVerifyChecksum(*source, *target, uint32_t(int32_t(block)), &actual)) != 0)
          return rc;
        if (uint32_t(int32_t(block)) != actual) {
          PostError("Checksum failed.\nExpected %lX\nbut got %lX", (unsigned long)uint32_t(block),
                    (unsigned long)actual);
          PrintStatusLine("XSTA\tfail: checksum failure");
          ReportClientStatus(&c->client, "fail: checksum failure");
          return kChecksumMismatch;
        }
      }
    } else if (result.size() < expected.size() ||
               memcmp(result.data(), expected.data(), expected.size()) != 0) {
      PostError("Checksum failed.\nExpected %s\nbut got %s", Hex(expected, expected.size()).c_str(),
                Hex(result, expected.size()).c_str());
      PrintStatusLine("XSTA\tfail: checksum failure");
      ReportClientStatus(&c->client, "fail: checksum failure");
      return kChecksumMismatch;
    }
  }
  if (c->multicast_source) ReportClientStatus(&c->client, "finish");
  const bool hfs = c->source_fs_type == kFsHFSPlus || c->source_fs_type == kFsHFSX;
  if (c->hidden || c->verify_only) {
    // A hidden restore leaves the volume hidden; a verify hides again what it revealed.
    if (!hfs || (c->verify_only && !c->target_unhidden))
      return c->verify_only ? 0 : target->flush();
    if (c->verify_only) return HideTargetVolumeHeader(c);
    if ((rc = InvertVolumeSignature(*target)) != 0) return rc;
    return target->flush();
  }
  if (c->in_partition) {
    if ((rc = CopyImageTrailer(c->source_path, *target)) != 0) return rc;
    return target->flush();
  }
  if (!hfs) return 0;
  if (!c->exact && (rc = ResizeRestoredVolume(target)) != 0) return rc;
  const bool to_hfsx =
      c->source_fs_type == kFsHFSPlus && c->target_fs_type == kFsHFSX && !c->repeat_pass;
  if (to_hfsx && (rc = ChangeVolumeSignature(*target, hfl::kSigPlus, hfl::kSigX)) != 0) return rc;
  static const uint8_t zero[8] = {};
  bool fresh = !c->repeat_pass && memcmp(c->new_volume_identifier, zero, 8) != 0;
  if ((rc = SetVolumeIdentifier(*target, fresh ? c->new_volume_identifier : nullptr)) != 0)
    return rc;
  if ((rc = SyncAlternateVolumeHeaders(*target)) != 0) return rc;
  if ((rc = target->flush()) != 0) return rc;
  target.reset();
  if (!to_hfsx) return 0;
  // The catalog was sorted case-insensitively: the checker sorts it again, binary.
  PostTitle("Rebuilding catalog");
  if (RepairDevice(RawNode(c->target_device), false, true, 0, ReportRepairProgress, c) != 0) {
    PostError("plusverify failed to convert the target to case-sensitive.");
    return -1;
  }
  return 0;
}

void ReportRepairProgress(const RepairProgressEvent& event, void*) {
  if (event.kind != 0) return;
  if (event.value == -1) {
    PostMessage(kMsgPhaseStart, reinterpret_cast<intptr_t>("fsck"), nullptr);
  } else if (event.value >= 0 && event.value <= 100) {
    double percent = event.value;
    PostMessage(kMsgProgress, reinterpret_cast<intptr_t>(&percent), nullptr);
  } else if (event.value == 101) {
    PostMessage(kMsgPhaseEnd, 0, nullptr);
  }
}

}  // namespace orv::blockcast
