// Look-ups between mount points, device names and volume UUIDs.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "update/plugin/partition/device_io.h"
#include "update/plugin/partition/partition.h"
#include "update/plugin/partition/registry_util.h"
#include "update/plugin/partition/uuid_text.h"

using libpartition::RgHold;
namespace yk = orv::yk;

namespace {

// The pause follows every failed attempt, the last one included, so a look-up that finds nothing
// sleeps ten times for one second.
constexpr int kUuidAttempts = 10;
constexpr int64_t kUuidPauseUs = 1000000;
// Length of the usual UUID text: 32 hexadecimal digits and 4 hyphens.
constexpr size_t kUuidTextMax = 36;

// Needs room for the terminator as well: "disk0s1s1" has 9 characters and fits a buffer of 10 but
// not of 9. Nothing is written on failure, so a name is never cut short.
bool copy_out(const std::string& text, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0 || text.size() >= size) return false;
  memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// "/dev/disk0s1s1" gives "disk0s1s1"; a text without a slash comes back whole.
std::string last_component(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The service the UUID look-up walks: the Vomo driver's.
rg_service_t vomo_service() {
  return RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("Vomo"));
}

// One attempt of the UUID search: 0 with the name copied, else 1.
int find_uuid_once(const char* uuid, char* buffer, size_t size) {
  if (uuid == nullptr) {
    _partition_log("Can't find device with NULL UUID!\n");
    return 1;
  }
  const std::string wanted = uuid;
  RgHold vomo(vomo_service());
  if (!vomo) {
    _partition_log("Failed to find Rg service for Vomo");
    return 1;
  }
  rg_iterator_t it_raw = Rg_OBJECT_NULL;
  // The walk is recursive, so media at any depth below the driver are visited and not just its
  // direct children.
  if (RgRegistryEntryCreateIterator(vomo.get(), kRgServicePlane, kRgRegistryIterateRecursively,
                                    &it_raw) != kRgReturnSuccess)
    return 1;
  RgHold it(it_raw);
  for (;;) {
    RgHold e(RgIteratorNext(it.get()));
    // The end of the iteration means no match in this pass; the caller may try again with a fresh
    // walk, which can see media that appeared meanwhile.
    if (!e) return 1;
    if (!RgObjectConformsTo(e.get(), "RgMedia")) continue;
    YkMutableDictionaryRef p = nullptr;
    if (RgRegistryEntryCreateYkProperties(e.get(), &p, kYkAllocatorDefault, 0) !=
            kRgReturnSuccess ||
        p == nullptr) {
      _partition_log("Failed to get properties for device!");
      continue;
    }
    // Takes over the reference just created, so it is released on every continue and return below.
    auto props = yk::adopt(static_cast<YkDictionaryRef>(p));
    std::string u;
    if (!libpartition::dict_string(props.get(), "UUID", &u)) continue;
    // UUID text may be written in either letter case, so the comparison ignores it.
    if (strcasecmp(u.c_str(), wanted.c_str()) != 0) continue;
    std::string bsd;
    // Once the UUID has matched, a missing name ends the attempt instead of moving on to other
    // media.
    if (!libpartition::dict_string(props.get(), "BSD Name", &bsd)) {
      _partition_log("No BSD device name for matching UUID");
      return 1;
    }
    if (!copy_out(bsd, buffer, size)) {
      _partition_log("Failed to convert BSD string into c string");
      return 1;
    }
    return 0;
  }
}

}  // namespace

namespace libpartition {

// *total counts mounts of every type, while *out keeps only the "hfs" ones whose UUID could be
// read: with five mounts, two of them usable, total is 5 and out holds 2. A failed listing changes
// neither.
bool scan_hfs_mounts(std::vector<HfsMount>* out, int* total) {
  std::vector<Mount> mounts;
  if (list_mounts(&mounts) != 0) {
    _partition_log("failed to get filesystem information");
    return false;
  }
  *total = static_cast<int>(mounts.size());
  out->clear();
  for (const auto& m : mounts) {
    if (m.type != "hfs") continue;
    HfsMount h;
    h.on = m.on;
    h.device = last_component(m.from);
    // A mount without a service or a usable UUID is logged and skipped, so one odd volume does not
    // fail the whole scan.
    RgHold s(service_for_bsd_name(h.device.c_str()));
    if (!s) {
      _partition_log("failed to find an RgService owning %s (unexpected)", h.device.c_str());
      continue;
    }
    if (!entry_string_property(s.get(), "UUID", &h.uuid_text, 1024)) {
      _partition_log("device matching %s has no UUID (unexpected)", h.device.c_str());
      continue;
    }
    // The length is tested first, so the parser is never given more than 36 characters.
    if (h.uuid_text.size() > kUuidTextMax || !parse_uuid(h.uuid_text, h.uuid)) {
      _partition_log("failed to get string from UUID property (unexpected)");
      continue;
    }
    out->push_back(h);
  }
  return true;
}

// Compares the 16 parsed bytes, so the letter case of the text plays no part. The result points
// into the given vector and is valid only while that vector lives unchanged.
const HfsMount* find_hfs_mount(const std::vector<HfsMount>& mounts, const uint8_t uuid[16]) {
  for (const auto& m : mounts) {
    const bool match = memcmp(m.uuid, uuid, 16) == 0;
    _partition_log("UUID %s %smatch", m.uuid_text.c_str(), match ? "" : "does not ");
    if (match) {
      _partition_log("matched %s on %s", m.uuid_text.c_str(), m.on.c_str());
      return &m;
    }
  }
  return nullptr;
}

}  // namespace libpartition

extern "C" {

// Failure is -1 here, while the two look-ups that return a device name give 1; callers should test
// for non-zero.
int get_uuid_for_bsd_device(const char* bsd_name, char* buffer, size_t size) {
  if (bsd_name == nullptr) return -1;
  RgHold s(libpartition::service_for_bsd_name(bsd_name));
  std::string u;
  if (!s || !libpartition::entry_string_property(s.get(), "UUID", &u)) {
    _partition_log("No UUID for device %s\n", bsd_name);
    return -1;
  }
  if (!copy_out(u, buffer, size)) {
    _partition_log("Failed to convert UUID string to c string\n");
    return -1;
  }
  return 0;
}

int get_bsd_device_with_uuid(const char* uuid, char* buffer, size_t size) {
  for (int attempt = 1; attempt <= kUuidAttempts; attempt++) {
    _partition_log("%d - Waiting for device with matching UUID...", attempt);
    if (find_uuid_once(uuid, buffer, size) == 0) return 0;
    // The pause is kept in microseconds and the sleep takes nanoseconds, hence the factor of 1000.
    orv_sleep_ns(kUuidPauseUs * 1000);
  }
  return 1;
}

int get_bsd_device_for_mountpoint(const char* mount_point, char* buffer, size_t size) {
  if (mount_point == nullptr) {
    _partition_log("Can't find device for NULL mountpoint");
    return 1;
  }
  std::vector<libpartition::Mount> mounts;
  if (libpartition::list_mounts(&mounts) != 0) {
    _partition_log("Failed to get list of all mounted file systems");
    return 1;
  }
  for (const auto& m : mounts) {
    // The match is exact text, so "/mnt1/" does not find a volume listed at "/mnt1". The first
    // entry that matches decides the result, even if its name does not fit the buffer.
    if (m.on != mount_point) continue;
    if (!copy_out(last_component(m.from), buffer, size)) {
      _partition_log("Mapped mount to device but failed to basename string!");
      return 1;
    }
    return 0;
  }
  return 1;
}

// NULL stands both for a mount table that could not be read and for a UUID that no scanned volume
// carries; only the log tells them apart.
char* mountpoint_for_uuid(const uint8_t uuid[16]) {
  std::vector<libpartition::HfsMount> mounts;
  int total = 0;
  if (!libpartition::scan_hfs_mounts(&mounts, &total)) return nullptr;
  const std::string text = libpartition::uuid_text(uuid);
  _partition_log("scanning %d filesystems for %s", total, text.c_str());
  const libpartition::HfsMount* m = libpartition::find_hfs_mount(mounts, uuid);
  // The path is duplicated because m points into the local vector, which is destroyed on return.
  return m ? strdup(m->on.c_str()) : nullptr;
}

void _sort_device_info(partition_device_info* records, size_t count) {
  if (records == nullptr) return;
  // A parent path is shorter than anything below it, so "/mnt1" (5) sorts before
  // "/mnt1/private/var" (17). Records of equal length keep their order, and those with an empty
  // mount point come first.
  std::stable_sort(records, records + count,
                   [](const partition_device_info& a, const partition_device_info& b) {
                     // strnlen stops at the end of the field, so a mount point that fills it
                     // without a terminator is not read past.
                     return strnlen(a.mount_point, sizeof a.mount_point) <
                            strnlen(b.mount_point, sizeof b.mount_point);
                   });
}

}  // extern "C"
