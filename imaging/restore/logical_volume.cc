// The logical-volume description of a device (see logical_volume.h).
#include "imaging/restore/logical_volume.h"

#include <vector>

#include "platform/base/errors.h"
#include "platform/media/device_node.h"
#include "platform/media/medium.h"
#include "platform/media/partition_map.h"
#include "platform/registry/registry.h"

namespace orv::blockcast {
namespace {

yk::Ref<YkMutableDictionaryRef> NewDict() {
  return yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                             &kYkTypeDictionaryValueCallBacks));
}

yk::Ref<YkNumberRef> Num(int64_t v) {
  return yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt64Type, &v));
}

// The flag tells a stored 0 from a missing or non-numeric entry, a difference the scoring in
// CopyFirstPhysicalVolumeName depends on.
int64_t NumberOf(YkDictionaryRef d, const char* key, bool* ok) {
  int64_t v = 0;
  YkNumberRef n = yk::get_number(d, key);
  *ok = n && YkNumberGetValue(n, kYkNumberSInt64Type, &v);
  return v;
}

// Properties of every registry media entry (walked once, in registry order).
std::vector<yk::Ref<YkMutableDictionaryRef>> MediaEntries() {
  std::vector<yk::Ref<YkMutableDictionaryRef>> out;
  rg_iterator_t it = Rg_OBJECT_NULL;
  // A failed match gives an empty list, which CopyLogicalVolumeInfo then reports as ORV_ENOTSUP.
  if (RgServiceGetMatchingServices(kRgMasterPortDefault, RgServiceMatching("RgMedia"), &it) !=
      kRgReturnSuccess)
    return out;
  while (rg_object_t e = RgIteratorNext(it)) {
    YkMutableDictionaryRef props = nullptr;
    // Entries whose properties cannot be read are skipped, and the entry itself is released either
    // way.
    if (RgRegistryEntryCreateYkProperties(e, &props, nullptr, 0) == kRgReturnSuccess && props)
      out.push_back(yk::adopt(props));
    RgObjectRelease(e);
  }
  RgObjectRelease(it);
  return out;
}

}  // namespace

// Finds the device's volume and group, then describes the physical volumes of that group in
// registry order. A device that is not listed or has no LV UUID gives ORV_ENOTSUP. One incomplete
// physical volume fails the whole call, and the description is set only on success. With
// stop_at_first the array ends at the chosen physical volume, so later members are absent.
int CopyLogicalVolumeInfo(const std::string& device_name, yk::Ref<YkDictionaryRef>* description,
                          std::string* chosen_pv, bool stop_at_first) {
  description->reset();
  chosen_pv->clear();
  const auto entries = MediaEntries();
  std::string lv, group;
  for (const auto& e : entries)
    if (yk::utf8(yk::get_string(e.get(), "BSD Name")) == device_name) {
      lv = yk::utf8(yk::get_string(e.get(), "LV UUID"));
      group = yk::utf8(yk::get_string(e.get(), "LV Group"));
      break;
    }
  if (lv.empty()) return ORV_ENOTSUP;
  // An empty group must not reach the loop below, where it would match entries whose PV Group is
  // empty.
  if (group.empty()) return ORV_EINVAL;
  auto pvs = yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
  for (const auto& e : entries) {
    if (yk::utf8(yk::get_string(e.get(), "PV Group")) != group) continue;
    const std::string name = yk::utf8(yk::get_string(e.get(), "BSD Name"));
    const std::string uuid = yk::utf8(yk::get_string(e.get(), "PV UUID"));
    bool ok_t = false, ok_s = false;
    const int64_t throughput = NumberOf(e.get(), "PV Throughput", &ok_t);
    const int64_t seek = NumberOf(e.get(), "PV Seek", &ok_s);
    int disk = 0, slice = 0;
    // Both numbers are needed: for "disk0s2" the map is read from "/dev/disk0" and searched for
    // partition id 2.
    if (name.empty() || uuid.empty() || !ok_t || !ok_s ||
        media::XwBSDSlice(name, &disk, &slice) != 2)
      return ORV_EINVAL;
    media::MediumRef whole;
    media::PartitionMap map;
    int rc =
        media::OpenDeviceNode("/dev/disk" + std::to_string(disk), media::OpenOptions{}, &whole);
    if (rc == ORV_OK) rc = media::XwYkReadMedia(*whole, &map);
    if (rc != ORV_OK) return rc;
    size_t i = 0;
    while (i < map.partitions.size() && map.partitions[i].id != uint32_t(slice)) i++;
    if (i == map.partitions.size()) return ORV_EINVAL;
    auto d = NewDict();
    YkDictionarySetValue(d.get(), yk::str("PV UUID").get(), yk::str(uuid).get());
    YkDictionarySetValue(d.get(), yk::str("PV BSDName").get(), yk::str(name).get());
    YkDictionarySetValue(d.get(), yk::str("PV Throughput").get(), Num(throughput).get());
    YkDictionarySetValue(d.get(), yk::str("PV Seek").get(), Num(seek).get());
    // The size comes from the partition map, in sectors, not from the registry.
    YkDictionarySetValue(d.get(), yk::str("PV Size").get(),
                         Num(int64_t(map.partitions[i].size)).get());
    YkArrayAppendValue(pvs.get(), d.get());
    if (i + 1 < map.partitions.size()) {
      const media::Partition& next = map.partitions[i + 1];
      // The neighbour is the next entry in map order, whatever its id. It must be a boot partition
      // that either carries the recovery mark or is large enough. The first physical volume that
      // qualifies stays chosen even when the loop goes on.
      if (next.type == "Tavix_Boot" &&
          ((next.status & kRecoveryMarkBit) || next.size >= kRecoveryPVSectors) &&
          chosen_pv->empty()) {
        *chosen_pv = name;
        // The entry was appended above, so the chosen physical volume is part of the array even
        // when the loop ends here.
        if (stop_at_first) break;
      }
    }
  }
  if (YkArrayGetCount(pvs.get()) == 0) return ORV_EINVAL;
  auto desc = NewDict();
  YkDictionarySetValue(desc.get(), yk::str("LVUUID").get(), yk::str(lv).get());
  YkDictionarySetValue(desc.get(), yk::str("PV Array").get(), pvs.get());
  description->reset(desc.release());
  return 0;
}

// Picks by score: 10 points for the largest size, 10 for a throughput of 0 and 10 for a seek of 0.
// For example, size 100 with throughput 5 and seek 0 scores 10, while size 500 with throughput 0
// and seek 3 scores 20 and wins. Returns an empty string when there is no description or the array
// is missing or empty.
std::string CopyFirstPhysicalVolumeName(YkDictionaryRef description) {
  YkArrayRef a = description ? yk::get_array(description, "PV Array") : nullptr;
  const YkIndex n = a ? YkArrayGetCount(a) : 0;
  if (n == 0) return "";
  auto entry = [&](YkIndex i) { return yk::as_dict(YkArrayGetValueAtIndex(a, i)); };
  bool ok = false;
  YkIndex biggest = -1;
  int64_t most = 0;
  for (YkIndex i = 0; i < n; i++) {
    const int64_t size = entry(i) ? NumberOf(entry(i), "PV Size", &ok) : 0;
    // The strict comparison leaves the earlier entry as the biggest when sizes are equal.
    if (ok && (biggest < 0 || size > most)) {
      biggest = i;
      most = size;
    }
  }
  YkIndex best = 0;
  int best_score = 0;
  for (YkIndex i = 0; i < n; i++) {
    YkDictionaryRef e = entry(i);
    if (!e) continue;
    int score = i == biggest ? 10 : 0;
    // A missing throughput also reads as 0, so the flag must be tested too before points are
    // given.
    if (NumberOf(e, "PV Throughput", &ok) == 0 && ok) score += 10;
    if (NumberOf(e, "PV Seek", &ok) == 0 && ok) score += 10;
    // Ties go to the earlier entry, and if nothing scores, entry 0 is used.
    if (score > best_score) {
      best = i;
      best_score = score;
    }
  }
  return entry(best) ? yk::utf8(yk::get_string(entry(best), "PV BSDName")) : "";
}

// Compares what the two names stand for under the given scheme, so different spellings of one type
// can be equal.
bool PartitionTypesEqual(const std::string& a, const std::string& b, int scheme) {
  return media::XwHumanToType(scheme, a) == media::XwHumanToType(scheme, b);
}

bool IsRecoveryBootFile(const std::string& path) {
  // Only the last path component counts, or the whole string if it has no slash. A path ending in
  // a slash has an empty last component and does not match.
  const size_t slash = path.find_last_of('/');
  return path.substr(slash == std::string::npos ? 0 : slash + 1) == "com.tavix.recovery.boot";
}

}  // namespace orv::blockcast
