// The partition and freeze verbs: the customer partition shrunk and hidden, and the test,
// retest and recovery partitions laid into the space behind it, each formatted.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "imaging/hfsplus/hfsplus.h"
#include "imaging/restore/messages.h"
#include "imaging/restore/restore.h"
#include "imaging/restore/verbs/layout.h"
#include "platform/base/errors.h"
#include "platform/clock/clock.h"
#include "platform/media/device_node.h"
#include "platform/media/fsinfo.h"

namespace orv::blockcast {
namespace {

// Shrinks a customer partition and lays a test, a retest and an optional recovery partition into
// the freed tail, then formats them. RepartitionTarget resolves the target to a whole disk and
// perhaps a slice, fills in the sizes and calls AddTestPartitions, which edits the map in memory
// and writes it once. If data lies beyond the new end, AddTestPartitions answers -1; a freeze then
// shrinks and regrows the volume to move that data down and tries once more. Formatting comes
// after the map is written, so a format error leaves the new partitions in place.
std::string HiddenTypeFor(const std::string& scheme) {
  if (scheme == "GPT" || scheme == "TXM") return "Tavix_KFS";
  if (scheme == "MBR") return "Plan 9";
  return "";
}

// The whole-disk name of a node: "/dev/rdisk2" -> "disk2".
std::string WholeDiskName(const std::string& node) { return media::BSDNameOfNode(node); }

int OpenWholeDisk(const std::string& path, media::MediumRef* m) {
  media::OpenOptions o;
  o.writable = true;
  o.shared_writer = true;
  return media::XwMediaCreateWithPath(path, o, m);
}

}  // namespace

// Sizes are in sectors. A given test or recovery size is raised to the default, a given retest
// size only to 8, so a test of 4096 becomes 2097152 while a retest of 4 becomes 8. An explicit
// recovery of 0 is raised too: a caller that wants none must clear the field afterwards.
TestPartitionLayout EffectiveTestSizes(uint64_t test, uint64_t retest, uint64_t recovery) {
  TestPartitionLayout l;
  l.test = test == kNotGiven ? kDefaultTestSectors : std::max(test, kDefaultTestSectors);
  l.retest = retest == kNotGiven ? kDefaultTestSectors : std::max<uint64_t>(retest, 8);
  l.recovery =
      recovery == kNotGiven ? kDefaultTestSectors : std::max(recovery, kDefaultTestSectors);
  return l;
}

// Takes the three partitions off the end of the customer partition. With size 16777221 and three
// partitions of 2097152, 10485765 sectors remain; the 5 beyond a multiple of 8 go to the recovery,
// which becomes 2097157, and *shrunk is 10485760. *shrunk is set only on success, but *sizes may
// already hold the remainder when the last minimum check fails.
int ComputeTestLayout(uint64_t size, TestPartitionLayout* sizes, uint64_t* shrunk) {
  if (size < kMinCustomerSectors) return media::kNoRoom;
  uint64_t used = sizes->test + sizes->retest + sizes->recovery;
  // Must come before the subtraction, which is unsigned and would wrap to a huge customer size.
  if (used > size) return media::kNoRoom;
  uint64_t n = size - used, r = n % 8;
  n -= r;
  if (sizes->recovery)
    sizes->recovery += r;
  else
    sizes->retest += r;
  if (n < kMinShrunkCustomerSectors) return media::kNoRoom;
  *shrunk = n;
  return 0;
}

// Nothing on the disk changes before the single XwYkWriteMedia, so each earlier return leaves the
// map as it was. A negative customer_id means that the customer partition is searched for. The
// result -1 says that the layout is possible but the volume's used sectors reach past the new end.
int AddTestPartitions(const std::string& whole_disk, int16_t* test_id, uint64_t test,
                      uint64_t retest, uint64_t recovery, int16_t customer_id,
                      uint64_t* customer_size, uint64_t* shrink_bytes) {
  media::MediumRef disk;
  int rc = OpenWholeDisk(whole_disk, &disk);
  if (rc != ORV_OK) return rc;
  media::PartitionMap map;
  rc = media::XwYkReadMedia(*disk, &map);
  if (rc == media::kNoMap) return ORV_EINVAL;
  if (rc != ORV_OK) return rc;
  std::string hidden = HiddenTypeFor(map.scheme);
  if (hidden.empty()) return ORV_EINVAL;
  // An index equal to the partition count stands for "none found" in both searches below.
  size_t index = map.partitions.size();
  if (customer_id >= 0) {
    for (size_t i = 0; i < map.partitions.size(); i++)
      if (map.partitions[i].id == uint32_t(customer_id)) index = i;
    if (index == map.partitions.size()) return media::kNoSuchPartition;
    const std::string& type = map.partitions[index].type;
    if (type == "Tavix_Lanvex") return LanvexQuery("freeze");
    if (type != "Tavix_HFS") {
      fprintf(stderr, "\nCouldn't find partition of appropriate type to freeze\n");
      return media::kNoSuchPartition;
    }
  } else {
    // Without an identifier the choice must be unambiguous: a second Tavix_HFS partition ends the
    // search with kTooManyCandidates.
    for (size_t i = 0; i < map.partitions.size(); i++) {
      if (map.partitions[i].type != "Tavix_HFS") continue;
      if (index != map.partitions.size()) return media::kTooManyCandidates;
      index = i;
    }
    if (index == map.partitions.size()) return media::kNoSuchPartition;
  }
  media::Partition& cust = map.partitions[index];
  uint64_t o = cust.offset, s = cust.size;
  media::MediumRef range;
  if ((rc = media::XwMediaCreateWithSubRange(disk, o, s, &range)) != ORV_OK) return rc;
  media::FsInfo info;
  if ((rc = media::XwYkCreateFSInfo(*range, media::FsInfoOptions{}, &info)) != ORV_OK) return rc;
  // The tidemark is taken as the number of the last used sector, so one is added to get a count: a
  // tidemark of 99 needs 100 sectors and still fits when n is 100.
  uint64_t in_use = info.tidemark + 1;
  if (customer_size) *customer_size = s;
  TestPartitionLayout sizes{test, retest, recovery};
  uint64_t n = 0;
  if ((rc = ComputeTestLayout(s, &sizes, &n)) != 0) return rc;
  // Filled in before the -1 return, because RepartitionTarget needs this and the customer size to
  // work out how far to shrink the volume.
  if (shrink_bytes) *shrink_bytes = (s - n) * media::kSectorSize;
  if (in_use > n) return -1;
  // cust refers to an element of the vector, so these edits must precede the insert below, which
  // may move the elements.
  cust.size = n;
  cust.type = hidden;
  cust.type_code.clear();
  auto build = [](const std::string& type, const char* name, uint64_t size, uint64_t offset) {
    media::Partition p;
    p.type = type;
    p.name = name;
    p.size = size;
    p.offset = offset;
    return p;
  };
  uint64_t at = o + n;
  std::vector<media::Partition> added;
  added.push_back(build("Tavix_HFS", "Test", sizes.test, at));
  at += sizes.test;
  added.push_back(
      build(sizes.retest < kHiddenRetestBelow ? hidden : "DOS_FAT_32", "Retest", sizes.retest, at));
  at += sizes.retest;
  if (sizes.recovery) added.push_back(build(hidden, "Recovery", sizes.recovery, at));
  // The new entries go directly behind the customer, which keeps the list in disk order.
  map.partitions.insert(map.partitions.begin() + long(index) + 1, added.begin(), added.end());
  if ((rc = media::XwYkWriteMedia(*disk, map)) != ORV_OK) return rc;
  // The new entries were built without an identifier, so the test partition is recognised by its
  // start, o + n, once the map has been written.
  for (const auto& p : map.partitions)
    if (p.offset == o + n) {
      *test_id = int16_t(p.id);
      return 0;
    }
  return media::kNoSuchPartition;
}

// Freezing /dev/disk2s2 overwrites target with /dev/disk2, so that the final line printed, target
// plus "s" and the test partition's identifier, reads for example /dev/disk2s3. Without freeze,
// target is left as given and the customer partition is searched for.
int RepartitionTarget(char (&target)[64], uint64_t test, uint64_t retest, uint64_t recovery,
                      bool freeze) {
  std::string t = target, raw, slice_node;
  int16_t customer_id = -1;
  if (!freeze) {
    // Turns "/dev/disk2" into "/dev/rdisk2" and leaves a name that is already raw alone. The min
    // keeps substr within a target shorter than five characters, where it would throw.
    raw = t.size() > 5 && t[5] == 'r' ? t : "/dev/r" + t.substr(std::min<size_t>(5, t.size()));
  } else {
    bool is_root = false;
    int rc = IsVolumeRootPath(t, &is_root);
    if (rc != 0) return rc;
    if (is_root) {
      std::string dev;
      if ((rc = GetDeviceOfPath(t, &dev)) != 0) return rc;
      t = dev;
    }
    int disk = 0, slice = 0;
    if (media::XwBSDSlice(t, &disk, &slice) != 2) return LanvexQuery("freeze");
    char buf[64];
    snprintf(buf, sizeof buf, "/dev/disk%d", disk);
    CopyText(target, buf);
    t = buf;
    snprintf(buf, sizeof buf, "/dev/rdisk%d", disk);
    raw = buf;
    snprintf(buf, sizeof buf, "/dev/disk%ds%d", disk, slice);
    slice_node = buf;
    customer_id = int16_t(slice);
  }
  TestPartitionLayout sizes = EffectiveTestSizes(test, retest, recovery);
  std::string whole = WholeDiskName(raw);
  int rc = PrepareWholeDisk(whole);
  if (rc == 0) rc = BeginPartitionEdit(whole);
  if (rc != 0) return rc;
  int16_t p = 0;
  uint64_t cust_size = 0, shrink = 0;
  rc = AddTestPartitions(raw, &p, sizes.test, sizes.retest, sizes.recovery, customer_id, &cust_size,
                         &shrink);
  // Only a freeze retries. On the other path -1 falls through to ORV_ENOSPC below.
  if (rc == -1 && freeze) {
    // Move the customer's data below the new end: check, shrink, grow back, repartition.
    if ((rc = SettleWholeDisk(whole)) != 0) return rc;
    orv_sleep_s(2);
    UnmountDevice(slice_node.substr(5));
    printf("\tChecking disk");
    fflush(stdout);
    if (RepairDevice(slice_node, true, false, 0, PrintRepairDots, nullptr) != 0) {
      fprintf(stderr,
              "\nThe volume in the partition %s could not be frozen\nbecause it needs repair.\n"
              "Run plusverify or another disk repair utility to diagnose the problem\n",
              slice_node.c_str());
      return ORV_ENXIO;
    }
    // The volume is resized offline on its partition (the simulated device mounts
    // nothing): down to N sectors, which moves its data below the new end, then back.
    media::MediumRef vol;
    media::OpenOptions wo;
    wo.writable = true;
    if ((rc = media::OpenDeviceNode(slice_node, wo, &vol)) != ORV_OK) return ORV_ENOSPC;
    uint8_t hdr[512];
    if (ReadVolumeHeader(*vol, hdr, nullptr, nullptr) != 0) return ORV_ENOSPC;
    // The allocation block size is a big-endian 32-bit field at byte 40 of the HFS Plus volume
    // header.
    uint64_t bs = (uint64_t(hdr[40]) << 24 | hdr[41] << 16 | hdr[42] << 8 | hdr[43]);
    // Also stops a block size of zero before it is used as a divisor.
    if (bs < 512) return ORV_ENOSPC;
    uint64_t full = cust_size * media::kSectorSize;
    // Rounds the target down to whole allocation blocks: 1000000 bytes with 4096-byte blocks
    // become 999424.
    uint64_t want = (full - shrink) / bs * bs;
    orv_sleep_s(1);
    if (hfsplus::ResizeVolume(*vol, want / media::kSectorSize) != ORV_OK) return ORV_ENOSPC;
    // The volume goes back to its full size because its partition has not been shrunk yet. If this
    // fails, the volume stays smaller than its partition, hence the message.
    if ((rc = hfsplus::ResizeVolume(*vol, full / media::kSectorSize)) != ORV_OK) {
      fprintf(stderr,
              "\nCouldn't regrow the filesystem for volume %s.\n"
              "You should immediately back up all data in the volume and reformat it.\n",
              slice_node.c_str());
      return rc;
    }
    vol.reset();
    UnmountDevice(slice_node.substr(5));
    if ((rc = BeginPartitionEdit(whole)) != 0) return rc;
    // The second try has to fit: another -1 is not retried and becomes ORV_ENOSPC.
    rc = AddTestPartitions(raw, &p, sizes.test, sizes.retest, sizes.recovery, customer_id,
                           &cust_size, &shrink);
  }
  if (rc == -1 || rc == media::kNoRoom) return ORV_ENOSPC;
  if (rc != 0) return rc;
  if ((rc = EndPartitionEdit(whole)) != 0) return rc;
  if ((rc = SettleWholeDisk(whole)) != 0) return rc;
  if ((rc = PrepareWholeDisk(whole)) != 0) return rc;
  int disk = 0, unused = 0;
  media::XwBSDSlice(whole, &disk, &unused);
  // Looks up the node by partition identifier and gives "/dev/r" plus the name found. An empty
  // string means that the lookup failed, which the callers turn into ORV_EINVAL.
  auto node_of = [&](int id) {
    std::string name;
    if (media::FindPartitionBSDName(disk, "Partition ID", std::to_string(id), &name) != ORV_OK)
      return std::string();
    return "/dev/r" + name;
  };
  // Relies on the new partitions having consecutive identifiers: test p, retest p + 1, recovery p
  // + 2. The sizes here lack the remainder of up to 7 sectors, since AddTestPartitions worked on
  // copies.
  if (sizes.retest > kFormatThresholdSectors) {
    std::string n = node_of(p + 1);
    if (n.empty()) return ORV_EINVAL;
    if ((rc = FormatDeviceMSDOS(n, "DIAG")) != 0) return rc;
  }
  if (sizes.recovery >= kFormatThresholdSectors) {
    std::string n = node_of(p + 2);
    if (n.empty()) return ORV_EINVAL;
    if ((rc = FormatDevice(n, "Recovery", false)) != 0) return rc;
  }
  std::string n = node_of(p);
  if (n.empty()) return ORV_EINVAL;
  if ((rc = FormatDevice(n, "DizUviz", false)) != 0) return rc;
  printf("%ss%d\n", target, p);
  fflush(stdout);
  return 0;
}

}  // namespace orv::blockcast
