// The thaw verb: the test layout given back to the customer partition.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>

#include "imaging/restore/cmdline.h"
#include "imaging/restore/messages.h"
#include "imaging/restore/restore.h"
#include "imaging/restore/verbs/layout.h"
#include "platform/base/bytes.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/device_node.h"

namespace orv::blockcast {
namespace {

// Gives the space of the test layout back to the customer partition. ThawTarget resolves a path to
// a disk, a slice and the test partition's identifier, and ThawDisk finds the neighbours by
// identifier and acts by mode: 0 merges all of it into the customer, 1 leaves the map alone and
// only reveals and grows the volume, 2 keeps the recovery, 3 only resizes the recovery. Modes 0
// and 2 hide the customer volume and unmap unused space before the map is written; the volume is
// revealed, grown and checked afterwards. MergePartitionIntoPrevious is a separate path that folds
// one partition into the one before it.
constexpr uint64_t kRetestProbeSectors = 32;
constexpr uint64_t kRecoveryHeadSectors = 256;
constexpr uint64_t kMaxCheckCache = 1ull << 30;
constexpr size_t kLvHeaderBytes = 1024;

// These names must match the ones the partition verb writes, since ThawDisk accepts a recovery
// partition only if its type equals this result. An empty result makes the caller refuse the disk.
std::string HiddenTypeFor(const std::string& scheme) {
  if (scheme == "GPT" || scheme == "TXM") return "Tavix_KFS";
  if (scheme == "MBR") return "Plan 9";
  return "";
}

// A quarter of physical memory, at most 1 GiB: 2 GiB of memory gives 512 MiB, 8 GiB gives the cap.
// Zero means that the memory size is unknown, which ThawDisk treats as an error.
uint64_t CheckCacheSize() {
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return std::min<uint64_t>(uint64_t(pages) * uint64_t(page) / 4, kMaxCheckCache);
}

int CheckPartition(const std::string& node, const char* label, uint64_t cache) {
  CheckProgressState state;
  state.label = label;
  return RepairDevice(node, false, false, cache, ReportCheckProgress, &state);
}

// Splits at the last "s": "/dev/disk2s3" gives slice 3 and "/dev/disk2". For "/dev/disk2" the last
// "s" is the one inside "disk", the "k" after it is no digit, and the path is refused.
bool ParseSlice(const std::string& path, int* slice, std::string* whole) {
  size_t s = path.rfind('s');
  if (s == std::string::npos || s + 1 >= path.size()) return false;
  long v = 0;
  for (size_t i = s + 1; i < path.size(); i++) {
    // The limit on v stops a long run of digits before the sum can overflow.
    if (path[i] < '0' || path[i] > '9' || v > 1000000) return false;
    v = v * 10 + (path[i] - '0');
  }
  // Refuses 0 and also values such as 65536, whose low 16 bits are zero.
  if ((v & 0xFFFF) == 0) return false;
  *slice = int(v);
  *whole = path.substr(0, s);
  return true;
}

}  // namespace

int ThawTarget(const char* target, int mode, bool convert, uint64_t* modify_recovery,
               const std::vector<std::string>* extra_pvs) {
  std::string device = target;
  bool is_root = false;
  int rc = IsVolumeRootPath(device, &is_root);
  if (rc != 0) return rc;
  // The root of a mounted volume is traded for its device; another path must already be a /dev/
  // node.
  if (is_root) {
    if ((rc = GetDeviceOfPath(target, &device)) != 0) return rc;
  } else if (device.compare(0, 5, "/dev/") != 0) {
    return ORV_ENODEV;
  }
  int slice = 0;
  std::string whole;
  if (!ParseSlice(device, &slice, &whole)) return kErrNoSlice;
  std::string id_text;
  // Starting at "disk" drops the raw prefix, so "/dev/rdisk2s3" is looked up as "disk2s3".
  size_t at = device.find("disk");
  if (at == std::string::npos) return kErrNoSlice;
  if ((rc = CopyPropertyForBSDName(device.substr(at), "Partition ID", &id_text)) != 0) return rc;
  if (id_text.empty()) return kErrBadLayout;
  // p is the identifier of the test partition and slice the number in its node name. Both are
  // passed on: p finds the neighbours in the map, slice names the customer's node in mode 1.
  int16_t p = int16_t(atoi(id_text.c_str()));
  std::string raw = whole.size() > 5 && whole[5] == 'r' ? whole : "/dev/r" + whole.substr(5);
  // Mode 3 leaves the customer partition untouched, so only the other modes insist on finding it
  // at p - 1 and on its being unmounted.
  if (mode != 3) {
    int disk = 0, unused = 0;
    media::XwBSDSlice(whole, &disk, &unused);
    std::string cust;
    if (p <= 1 ||
        media::FindPartitionBSDName(disk, "Partition ID", std::to_string(p - 1), &cust) != ORV_OK)
      return kErrBadLayout;
    std::string mp;
    if ((rc = GetMountPointOfDevice(&mp, "/dev/" + cust)) != 0) return rc;
    if (!mp.empty()) {
      if (g_puppet_strings)
        PrintStatusLine("XERR\tMounted volume!");
      else
        Warn("Can't thaw because customer partition is mounted.");
      return ORV_EBUSY;
    }
  }
  PrintStatusLine("XSTA\tthaw");
  return ThawDisk(raw, mode, convert, modify_recovery, extra_pvs, slice, p);
}

int ThawDisk(const std::string& raw_disk, int mode, bool convert, uint64_t* modify_recovery,
             const std::vector<std::string>* extra_pvs, int slice, int16_t p) {
  media::MediumRef disk;
  media::OpenOptions oo;
  // Mode 1 writes nothing through the whole disk; it opens the customer's own node for writing
  // further down.
  oo.writable = mode != 1;
  oo.shared_writer = mode != 1;
  int rc = media::XwMediaCreateWithPath(raw_disk, oo, &disk);
  if (rc != ORV_OK) return rc;
  media::PartitionMap map;
  rc = media::XwYkReadMedia(*disk, &map);
  if (rc == media::kNoMap) return ORV_EINVAL;
  if (rc != ORV_OK) return rc;
  std::string hidden = HiddenTypeFor(map.scheme);
  if (hidden.empty()) return ORV_EINVAL;
  // Index by identifier; a gap between the smallest and the largest is a layout we do
  // not know.
  std::map<int, size_t> by_id;
  int lo = 32767, hi = 0;
  for (size_t i = 0; i < map.partitions.size(); i++) {
    int id = int(map.partitions[i].id);
    by_id[id] = i;
    lo = std::min(lo, id);
    hi = std::max(hi, id);
  }
  // Identifiers 2, 3, 4, 5 pass, as 5 - 2 + 1 is 4; with 2, 3, 5 there are three entries for a
  // span of four and the disk is refused.
  if (by_id.empty() || int(by_id.size()) != hi - lo + 1) return kErrBadLayout;
  auto find = [&](int id) -> media::Partition* {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : &map.partitions[it->second];
  };
  media::Partition* cust = p > lo ? find(p - 1) : nullptr;
  media::Partition* test = find(p);
  media::Partition* retest = p < hi ? find(p + 1) : nullptr;
  if (!cust || !test || !retest) return kErrBadLayout;
  // The recovery is looked for at p + 2, and at p + 3 only if p + 2 does not exist. A partition of
  // another type found there counts as no recovery.
  media::Partition* rec = find(p + 2) ? find(p + 2) : find(p + 3);
  if (rec && rec->type != hidden) rec = nullptr;
  media::Partition* header = find(p - 2);
  bool have_header = header && header->name == "LX Header";
  if (have_header && !convert) {
    Warn("Not doing a Lanvex conversion, but there's a header partition present.");
    return ORV_EINVAL;
  }
  if (have_header) {
    // A valid record names the recovery's physical volume in the registry, which holds
    // no logical-volume members on this platform.
    std::vector<uint8_t> rec_bytes(kLvHeaderBytes);
    if ((rc = disk->read(header->offset, 2, rec_bytes.data())) != ORV_OK) return rc;
    if (memcmp(rec_bytes.data(), "HDRP", 4) == 0 && be32(rec_bytes.data() + 4) != 0)
      return ORV_EINVAL;
  }
  uint64_t media_end = map.media_block_count + map.media_offset;
  bool rec_at_end = false;
  // What the recovery holds can override the requested mode. Without an HFS Plus volume in it,
  // mode 0 merges it into the customer. With one that ends less than 8 sectors before the end of
  // the media, such as at 995 of 1000, mode 2 keeps it. Otherwise the caller's mode stands.
  if ((mode == 0 || mode == 2) && rec) {
    media::MediumRef range;
    if ((rc = media::XwMediaCreateWithSubRange(disk, rec->offset, rec->size, &range)) != ORV_OK)
      return rc;
    bool is_hidden = false;
    rc = ReadVolumeHeaderAllowHidden(*range, nullptr, &is_hidden);
    if (rc == kErrNoHFSPlus) {
      mode = 0;
    } else if (rc != 0) {
      return rc;
    } else if (media_end - (rec->offset + rec->size) < 8) {
      mode = 2;
      rec_at_end = true;
    }
  }
  if ((mode == 2 || mode == 3) && !rec) return kErrBadLayout;
  if (mode == 3 && !modify_recovery) return kErrBadLayout;
  (void)extra_pvs;
  if (cust->type == "Tavix_Lanvex") return have_header ? kErrBadLayout : LanvexQuery("thaw");
  // The conversion into a logical volume is asked for before anything is written, so a
  // thaw that cannot convert changes nothing.
  if (convert && (mode == 0 || mode == 2)) {
    if ((rc = LanvexQuery("convert")) != 0) return rc;
  }
  // Offsets and sizes are copied out here because the pointers into map.partitions stop being
  // valid once entries are erased below.
  uint64_t cust_off = cust->offset, cust_size = cust->size;
  uint64_t test_off = test->offset, test_size = test->size;
  uint64_t re_off = retest->offset, re_size = retest->size;
  uint64_t rec_off = rec ? rec->offset : 0, rec_size = rec ? rec->size : 0;
  if (mode == 0 || mode == 2) {
    uint64_t tidemark = 0;
    // Inverts the volume's signature, which RevealAndGrowVolume restores after the map is written,
    // and yields the tidemark that bounds the first extent. A volume that is already hidden is not
    // written again.
    if ((rc = HideVolumeRange(disk, cust_off, cust_size, &tidemark)) != 0) return rc;
    std::vector<UnmapExtent> extents;
    if (cust_off + tidemark < test_off)
      extents.push_back({(cust_off + tidemark) * 512, (test_off - cust_off - tidemark) * 512});
    std::vector<uint8_t> head(kRetestProbeSectors * 512);
    // The retest can be as small as 8 sectors, so the probe is held to its size.
    uint64_t probe = std::min(kRetestProbeSectors, re_size);
    if ((rc = disk->read(re_off, probe, head.data())) != ORV_OK) return rc;
    bool zero = std::all_of(head.begin(), head.begin() + long(probe * 512),
                            [](uint8_t b) { return b == 0; });
    // A retest that starts with zeros is unmapped too, otherwise the extent starts behind it. With
    // the retest at 1000 to 1100 and a recovery from there to 1150, mode 0 unmaps 1000 to 1150 or
    // 1100 to 1150; mode 2 stops at 1100 and so unmaps the retest or nothing.
    uint64_t start = zero ? re_off : re_off + re_size;
    uint64_t end = mode == 2 ? rec_off : rec ? rec_off + rec_size : re_off + re_size;
    if (end > start) extents.push_back({start * 512, (end - start) * 512});
    if (!extents.empty()) {
      // The unmap uses a descriptor of its own, so what was written through the medium is flushed
      // first.
      disk->flush();
      std::string host = orv::path(raw_disk);
      int fd = open(host.c_str(), O_RDWR);
      if (fd < 0) return orv_errno();
      flock(fd, LOCK_SH);
      rc = UnmapDeviceExtents(fd, extents);
      close(fd);
      if (rc != 0) return rc;
    }
  }
  media::MediumRef cust_media;
  std::string cust_guid = cust->guid, rec_guid = rec ? rec->guid : "";
  // Works by offset because each erase shifts the indexes of the entries behind it. For the same
  // reason by_offset is called only after the last removal, and its pointer is not kept across
  // another.
  auto remove = [&](uint64_t offset) {
    for (size_t i = 0; i < map.partitions.size(); i++)
      if (map.partitions[i].offset == offset) {
        map.partitions.erase(map.partitions.begin() + long(i));
        return;
      }
  };
  auto by_offset = [&](uint64_t offset) -> media::Partition* {
    for (auto& q : map.partitions)
      if (q.offset == offset) return &q;
    return nullptr;
  };
  if (mode == 0) {
    // With a recovery the customer runs to the recovery's end: from 40 to 900 + 100 gives 960
    // sectors. Without one the three sizes are added, which relies on the partitions lying back to
    // back.
    uint64_t new_size = rec ? rec_off + rec_size - cust_off : cust_size + test_size + re_size;
    remove(test_off);
    remove(re_off);
    if (rec) remove(rec_off);
    media::Partition* c = by_offset(cust_off);
    c->size = new_size;
    c->type = "Tavix_HFS";
    c->type_code.clear();
    if ((rc = media::XwYkWriteMedia(*disk, map)) != ORV_OK) return rc;
    cust_size = new_size;
  } else if (mode == 1) {
    media::OpenOptions wo;
    wo.writable = true;
    char node[128];
    // The customer is the slice before the test partition: "/dev/rdisk2" with slice 3 gives
    // "/dev/rdisk2s2".
    snprintf(node, sizeof node, "%ss%d", raw_disk.c_str(), slice - 1);
    if ((rc = media::OpenDeviceNode(node, wo, &cust_media)) != ORV_OK) return rc;
  } else if (mode == 2) {
    uint64_t end = rec_off;
    // On GPT the customer stops kGptRecoveryGap sectors short of the recovery, unless the recovery
    // is at the end of the media. The comparison keeps the unsigned subtraction from wrapping.
    if (map.scheme == "GPT" && !rec_at_end)
      end = rec_off > kGptRecoveryGap ? rec_off - kGptRecoveryGap : rec_off;
    if (end <= cust_off) return kErrBadLayout;
    remove(test_off);
    remove(re_off);
    media::Partition* c = by_offset(cust_off);
    c->size = end - cust_off;
    c->type = "Tavix_HFS";
    c->type_code.clear();
    media::Partition* r = by_offset(rec_off);
    r->type = rec_at_end ? "Tavix_Boot" : "Tavix_Recovery";
    r->type_code.clear();
    if ((rc = media::XwYkWriteMedia(*disk, map)) != ORV_OK) return rc;
    cust_size = end - cust_off;
  } else {
    // The recovery's end stays fixed and its start moves. If the retest ends at 1000 and the
    // recovery covers 1200 to 1500, 500 sectors are available, and a request for 400 moves the
    // start to 1100. UINT64_MAX asks for all that is available.
    uint64_t available = rec_off + rec_size - (re_off + re_size);
    uint64_t wanted = *modify_recovery == UINT64_MAX ? available : *modify_recovery;
    if (wanted > available) return ORV_ENOSPC;
    if (wanted == rec_size) return 0;
    if (wanted == 0) return kErrBadLayout;
    uint64_t end = rec_off + rec_size;
    media::Partition* r = by_offset(rec_off);
    // The entry is replaced as a whole, so the old guid and identifier are not carried over.
    media::Partition fresh;
    fresh.type = hidden;
    fresh.name = "Recovery";
    fresh.offset = end - wanted;
    fresh.size = wanted;
    *r = fresh;
    if ((rc = media::XwYkWriteMedia(*disk, map)) != ORV_OK) return rc;
    std::vector<uint8_t> headbuf(kRecoveryHeadSectors * 512);
    // Copies the first 256 sectors at most, bounded by the old and the new size, to the new start.
    // They are read in full before the write, so the two ranges may overlap.
    uint64_t n = std::min(kRecoveryHeadSectors, std::min(rec_size, wanted));
    if ((rc = disk->read(rec_off, n, headbuf.data())) != ORV_OK) return rc;
    if ((rc = disk->write(end - wanted, n, headbuf.data())) != ORV_OK) return rc;
    return disk->flush();
  }
  // Reveal and grow the customer (and the kept recovery) volume.
  if (!cust_media &&
      (rc = media::XwMediaCreateWithSubRange(disk, cust_off, cust_size, &cust_media)) != ORV_OK)
    return rc;
  // Grows the volume to the size of the medium it is given, which is why cust_size was updated
  // along with the map.
  if ((rc = RevealAndGrowVolume(*cust_media, nullptr)) != 0) return rc;
  if (mode == 2) {
    media::MediumRef range;
    if ((rc = media::XwMediaCreateWithSubRange(disk, rec_off, rec_size, &range)) != ORV_OK)
      return rc;
    if ((rc = RevealAndGrowVolume(*range, nullptr)) != 0) return rc;
  }
  cust_media.reset();
  disk->flush();
  uint64_t cache = CheckCacheSize();
  if (cache == 0) return ORV_EINVAL;
  if (mode == 1) return 0;
  // Checks, each partition on its own node of the rewritten map.
  int dn = 0, unused = 0;
  media::XwBSDSlice(raw_disk, &dn, &unused);
  media::PartitionMap now;
  // The map is read again because the rewrite may have changed the identifiers. The offsets did
  // not change, so the nodes to check are found by them.
  if ((rc = media::XwYkReadMedia(*disk, &now)) != ORV_OK) return rc;
  auto node_at = [&](uint64_t offset) {
    for (const auto& q : now.partitions)
      if (q.offset == offset) return "/dev/disk" + std::to_string(dn) + "s" + std::to_string(q.id);
    return std::string();
  };
  // The whole-disk handle is released before the checks open the partitions by their own nodes.
  disk.reset();
  PrintStatusLine("XSTA\tfsck");
  if (g_debug)
    printf("Attaching disk subrange <%lld,%lld>\n", (long long)cust_off, (long long)cust_size);
  // A failed check is reported but undoes nothing: the new map and the grown volume stay.
  if (CheckPartition(node_at(cust_off), "customer", cache) != 0) {
    Warn("Customer partition failed to verify");
    return ORV_ENXIO;
  }
  if (mode == 2) {
    PrintStatusLine("XSTA\tfsck recovery");
    if (CheckPartition(node_at(rec_off), "recovery", cache) != 0) {
      Warn("%s partition failed to verify", "Recovery");
      return ORV_ENXIO;
    }
  }
  return 0;
}

// The partition must have a neighbour on both sides. With starts at 100, 300 and 800, *merged_size
// is 200 and the previous partition grows to 700 sectors, taking in any gap. It also takes the
// merged partition's name, and the partition behind becomes Tavix_Boot.
int MergePartitionIntoPrevious(std::string* device_name, uint64_t* merged_size,
                               uint64_t* tidemark) {
  int disk = 0, slice = 0;
  if (media::XwBSDSlice(*device_name, &disk, &slice) != 2) return ORV_EINVAL;
  std::string whole = "/dev/disk" + std::to_string(disk);
  int rc = PrepareWholeDisk(whole.substr(5));
  if (rc != 0) return rc;
  std::string uuid;
  if ((rc = CopyPropertyForBSDName(*device_name, "UUID", &uuid)) != 0) return rc;
  media::MediumRef m;
  media::OpenOptions o;
  o.writable = o.shared_writer = true;
  if ((rc = media::XwMediaCreateWithPath(whole, o, &m)) != ORV_OK) return rc;
  media::PartitionMap map;
  rc = media::XwYkReadMedia(*m, &map);
  if (rc == media::kNoMap) return ORV_EINVAL;
  if (rc != ORV_OK) return rc;
  size_t i = 0;
  while (i < map.partitions.size() && (uuid.empty() || map.partitions[i].guid != uuid)) i++;
  // An empty uuid matches no entry, so the search runs to the end and is refused here.
  if (i == map.partitions.size() || i == 0 || i + 1 >= map.partitions.size()) return ORV_EINVAL;
  media::Partition& prev = map.partitions[i - 1];
  media::Partition& part = map.partitions[i];
  *merged_size = part.offset - prev.offset;
  // The volume is hidden only if the caller asks for the tidemark, and before the map is changed.
  if (tidemark && (rc = HideVolumeRange(m, part.offset, part.size, tidemark)) != 0) return rc;
  prev.name = part.name;
  std::string prev_guid = prev.guid;
  // Read before the erase, which shifts the entry at i + 1 down to i.
  uint64_t next_off = map.partitions[i + 1].offset;
  map.partitions[i + 1].type = "Tavix_Boot";
  map.partitions[i + 1].type_code.clear();
  prev.size = next_off - prev.offset;
  map.partitions.erase(map.partitions.begin() + long(i));
  if ((rc = media::XwYkWriteMedia(*m, map)) != ORV_OK) return rc;
  std::string name;
  // The grown partition is looked up by its guid, as its slice number may have changed. If the
  // lookup fails, *device_name keeps its old value and the merge still counts as done.
  if (media::FindPartitionBSDName(disk, "UUID", prev_guid, &name) == ORV_OK) *device_name = name;
  return 0;
}

}  // namespace orv::blockcast
