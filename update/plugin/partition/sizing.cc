// Changing one entry of the Vomo map (adjust_partition_preflight) and the sequences built on
// it: grow System from Data, resize or create Update with a reserve, give Data the rest.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "update/plugin/partition/fs_calls.h"
#include "update/plugin/partition/partition.h"
#include "update/plugin/partition/sizing_math.h"
#include "update/plugin/partition/state.h"
#include "update/plugin/partition/uuid_text.h"
#include "update/plugin/partition/view.h"

using libpartition::state;

namespace {

// Names of this length or longer are refused before mounting. The longest accepted one, 1017
// characters, makes a node path of 1022 with "/dev/" in front.
constexpr size_t kOddlyLargeDeviceName = 1018;
constexpr uint64_t kMB = 1024 * 1024;

// Strings from strdup come from malloc, so they need free; the default deleter would use delete.
struct FreeString {
  void operator()(char* p) const { free(p); }
};
using OwnedString = std::unique_ptr<char, FreeString>;

// Both ends belong to the entry, hence the 1: blocks 40 to 47 are 8 blocks.
uint64_t entry_blocks(const VomoGPTEntry& e) { return e.EndingLBA - e.StartingLBA + 1; }

// Where the volume of an entry is mounted: its unique GUID is the volume's UUID.
const libpartition::HfsMount* mount_of_entry(const std::vector<libpartition::HfsMount>& mounts,
                                             int total, const VomoGPTEntry& e) {
  // The entry's GUID is converted first because the mounts are searched by UUID bytes. The total
  // serves the message alone. Callers must handle null, which means that the volume isn't mounted.
  uint8_t uuid[16];
  libpartition::guid_to_uuid(e.UniquePartitionGUID, uuid);
  _partition_log("scanning %d filesystems for %s", total, libpartition::uuid_text(uuid).c_str());
  return libpartition::find_hfs_mount(mounts, uuid);
}

// An entry already at the asked size whose mounted volume is still smaller than it (a growth
// whose expansion failed after the map was written): the expansion runs again and its outcome
// is the result, so that a retry never reports a volume that did not grow as resized. 0 when
// the volume fills the entry or is not mounted.
int finish_growth(const VomoGPTEntry& e, uint64_t bytes) {
  std::vector<libpartition::HfsMount> mounts;
  int total = 0;
  if (!libpartition::scan_hfs_mounts(&mounts, &total)) return 1;
  const libpartition::HfsMount* m = mount_of_entry(mounts, total, e);
  if (m == nullptr) return 0;
  libpartition::MountStatus st;
  if (int err = libpartition::mount_status(m->on.c_str(), &st)) {
    _partition_log("could not read the size of the filesystem on %s. errno=%d", m->on.c_str(), err);
    return 1;
  }
  // A volume less than one block short of the entry counts as filling it. With 4096-byte blocks
  // and an entry of 1048576 bytes, a volume of 1044480 is expanded, but one of 1044481 is left
  // alone.
  if (st.block_size == 0 || st.size_bytes + st.block_size > bytes) return 0;
  _partition_log("HFS filesystem on %s holds %llu of its partition's %llu bytes", m->on.c_str(),
                 static_cast<unsigned long long>(st.size_bytes),
                 static_cast<unsigned long long>(bytes));
  _partition_log("expanding HFS filesystem on %s to %llu", m->on.c_str(),
                 static_cast<unsigned long long>(bytes));
  if (hfs_resize(m->on.c_str(), bytes) != 0) {
    _partition_log("can't expanding HFS filesystem on %s", m->on.c_str());
    return 1;
  }
  return 0;
}

// True when the library acts on a container: nothing to change then.
bool on_container() {
  // Probing first refreshes using_Velk, which otherwise reflects the last probe. The probe's own
  // result is not looked at, just the flag.
  _probe_media();
  if (!state().using_Velk) return false;
  _partition_log("media is velk formatted");
  return true;
}

// Takes the mounted records off in the reverse of the order in which mount_vomo_devices puts them
// back, because a volume mounted inside another has to leave first. It stops at the first failure,
// and volumes already unmounted stay so.
bool unmount_vomo_devices(std::vector<partition_device_info>& records) {
  _partition_log("entering %s", "_unmount_vomo_devices");
  if (state().using_Velk) {
    _partition_log("media is velk formatted");
    return true;
  }
  _sort_device_info(records.data(), records.size());
  // Counting down this way keeps the unsigned index from wrapping, and an empty list runs zero
  // times.
  for (size_t i = records.size(); i-- > 0;) {
    if (!records[i].mounted) continue;
    _partition_log("Unmounting filesystem: %s", records[i].mount_point);
    if (_unmount_filesystem(records[i].mount_point) != 0) {
      _partition_log("Failed to unmount volume: %s\n", records[i].mount_point);
      _partition_log("Failed to unmount Vomo block devices");
      return false;
    }
  }
  return true;
}

// Puts the recorded volumes back after the map was written. It finds each device by UUID, so it
// doesn't depend on the device path saved before the change. The first failure ends the loop.
bool mount_vomo_devices(std::vector<partition_device_info>& records) {
  _partition_log("entering %s", "_mount_vomo_devices");
  if (state().using_Velk) {
    _partition_log("media is velk formatted");
    return true;
  }
  _sort_device_info(records.data(), records.size());
  bool ok = true;
  for (auto& r : records) {
    // Entries that had no mounted volume have a zeroed record and are passed over.
    if (!r.mounted) continue;
    char name[1024] = {};
    if (get_bsd_device_with_uuid(r.uuid, name, sizeof name) != 0) {
      _partition_log("Failed to get device for UUID %s", r.uuid);
      ok = false;
      break;
    }
    if (strlen(name) >= kOddlyLargeDeviceName) {
      _partition_log("Device path to %s is oddly large, let's not mount that and fail", r.uuid);
      ok = false;
      break;
    }
    _partition_log("libpartition, mounting '%s' at '%s'", name, r.mount_point);
    const std::string node = std::string("/dev/") + name;
    if (_mount_filesystem(node.c_str(), r.mount_point) != 0) {
      _partition_log("Failed to mount filesystem");
      ok = false;
      break;
    }
  }
  if (!ok) _partition_log("Failed to re-mount Vomo deferred moounts");
  return ok;
}

}  // namespace

extern "C" {

// Resizes, creates or (with size 0) deletes the entry of one role. Returns 0 when done and 1
// otherwise; *needed is non-zero just when the size didn't fit, which lets callers tell lack of
// room from other failures. The order matters: a filesystem shrinks before its entry does and
// grows after it, so that it doesn't reach past its entry.
int adjust_partition_preflight(int index, uint64_t size, uint64_t* needed, const char* mount_point,
                               int preflight) {
  _partition_log("entering %s", "adjust_partition_preflight");
  // Cleared before the first return, so that a caller doesn't read an old value as missing room.
  if (needed != nullptr) *needed = 0;
  if (index < 0 || index >= PARTITION_ROWS) {
    _partition_log("bad partition number %d", index);
    return 1;
  }
  if (on_container()) return 0;
  libpartition::View view;
  if (!libpartition::read_view(&view)) return 1;
  VomoMediaProperties geometry{};
  if (vomoInitMediaGeometry(&geometry, view.block_size * view.block_count, view.block_size) != 0) {
    _partition_log("Device %s not suitable", "/dev/rdisk0s1");
    return 1;
  }
  geometry.media_size = view.block_size * view.block_count;
  geometry.block_size = view.block_size;
  const uint64_t bs = view.block_size;
  // From here on the request is in whole blocks, as are the entries it is compared with.
  const uint64_t blocks = libpartition::blocks_for_bytes(size, view.block_size);
  _partition_log("partition:%d requiredSize=%llu", index, static_cast<unsigned long long>(blocks));
  const uint32_t count = view.header.NumberOfPartitionEntries;
  const uint32_t examined = libpartition::examined_entries(view.header);
  // A negative index means that the role has no entry yet. A new one goes right behind the last:
  // with entries 0 to 3 in use, the count 4 becomes its index.
  const int32_t recorded = state().table[index].index;
  const bool existing = recorded >= 0;
  const int table_index = existing ? recorded : static_cast<int>(count);

  // Fit test over the entries kept (never beyond the eighth).
  uint64_t lengths[libpartition::kViewEntries] = {};
  for (uint32_t i = 0; i < examined; i++) lengths[i] = entry_blocks(view.entries[i]);
  // The last usable block is included, hence the 1.
  const uint64_t usable = view.header.LastUsableLBA - view.header.FirstUsableLBA + 1;
  const uint64_t excess_blocks =
      libpartition::fit_excess(lengths, examined, table_index, blocks, usable);
  // The shortage is handed back in bytes: 200 missing blocks of 4096 bytes give 819200. Nothing
  // has been changed at this point.
  if (excess_blocks != 0) {
    if (needed != nullptr) *needed = libpartition::blocks_to_bytes(excess_blocks, view.block_size);
    return 1;
  }
  // A preflight returns 1 even when the size fits, so its caller must look at *needed, which is 0
  // in that case.
  if (preflight) return 1;

  if (blocks == 0) {
    // A size of zero means deletion, which is allowed for the update partition alone. A size that
    // reaches 0 by mistake therefore can't remove System or Data.
    if (index != PARTITION_UPDATE) {
      _partition_log("deletion of partition %d disallowed", index);
      return 1;
    }
    if (!existing) {
      _partition_log("update partition does not exist");
      return 0;
    }
    _partition_log("making sure update partition is unmounted for deletion...");
    // Must happen before the mounts are scanned below. The result isn't checked here: a volume
    // that is still mounted is found by the scan and stops the deletion.
    if (mount_point != nullptr) _unmount_filesystem(mount_point);
  }
  // An equal size leaves the map alone, but an earlier attempt may have written the map and then
  // failed to expand the filesystem, so that part is checked again.
  if (existing && static_cast<uint32_t>(table_index) < examined && lengths[table_index] == blocks) {
    _partition_log("no change in size");
    return finish_growth(view.entries[table_index], blocks * bs);
  }
  const char* verb = blocks == 0 ? "delete" : existing ? "adjust" : "create";
  // Adds the closing message for failures up to the change of the entries. The later ones return 1
  // directly.
  auto fail = [&]() {
    _partition_log("failed to %s partition %d", verb, table_index);
    return 1;
  };
  // The view holds eight entries, so 7 is the last index. With eight entries in use, a new one
  // would get index 8 and is refused. An existing entry must also be among those examined, since
  // lengths are known just for these.
  if (table_index > 7 || static_cast<uint32_t>(table_index) > count ||
      (existing && static_cast<uint32_t>(table_index) >= examined)) {
    _partition_log("bad partition number %d", table_index);
    return fail();
  }
  VomoGPTEntry& target = view.entries[table_index];
  // The mounted HFS Plus volumes, looked up once for every entry.
  std::vector<libpartition::HfsMount> mounts;
  int total_mounts = 0;
  if (!libpartition::scan_hfs_mounts(&mounts, &total_mounts)) return fail();
  OwnedString mounted_on;
  // Stays null for a new entry and for one whose volume isn't mounted. The filesystem steps below
  // depend on it.
  if (existing) {
    if (const auto* m = mount_of_entry(mounts, total_mounts, target))
      mounted_on.reset(strdup(m->on.c_str()));
  }
  // An existing filesystem is resized through its mount point, so it has to be mounted. Creation
  // and deletion are exempt.
  if (existing && blocks != 0 && !mounted_on) {
    _partition_log(
        "filesystem must be mounted (mountPoint=%s,which=%d,nPartitions=%d,newSize=%llu)",
        mount_point ? mount_point : "(null)", index, static_cast<int>(count),
        static_cast<unsigned long long>(size));
    return fail();
  }

  std::vector<partition_device_info> records;
  // One record per examined entry remembers what must be mounted again. Without the flag the list
  // stays empty, and both the unmounting and the remounting are skipped.
  if (state().requirePartitionUnmounting) {
    // Value-initialised records (all zero); an empty table leaves none, and no null pointer
    // reaches a memory call.
    records.assign(examined, partition_device_info{});
    for (uint32_t i = 0; i < examined; i++) {
      const libpartition::HfsMount* m = mount_of_entry(mounts, total_mounts, view.entries[i]);
      if (m == nullptr) continue;
      partition_device_info& r = records[i];
      snprintf(r.mount_point, sizeof r.mount_point, "%s", m->on.c_str());
      if (m->device.size() >= sizeof r.device) {
        _partition_log("Can't lookup device node. Failing since we can't remount later.");
        return fail();
      }
      // A shortened UUID would not find the device again when remounting, so a text that doesn't
      // fit is an error while nothing has been unmounted yet.
      if (m->uuid_text.size() >= sizeof r.uuid) {
        _partition_log("Failed to get UUID for device %s, can't remount later now.",
                       m->device.c_str());
        return fail();
      }
      snprintf(r.device, sizeof r.device, "%s", m->device.c_str());
      snprintf(r.uuid, sizeof r.uuid, "%s", m->uuid_text.c_str());
      // Set after both length checks have passed, since the unmount and mount loops act on this
      // field alone.
      r.mounted = 1;
      _partition_log("Device %s has UUID %s", r.device, r.uuid);
    }
  }

  const uint64_t new_bytes = blocks * bs;
  // Zero for a new entry, so creation can't be taken for shrinking.
  const uint64_t old_bytes = existing ? lengths[table_index] * bs : 0;
  // Going from 8 GB to 6 GB, the filesystem is cut to 6 GB first; shrinking the entry first would
  // leave the end of the volume outside it.
  if (mounted_on && new_bytes < old_bytes) {
    if (blocks == 0) {
      _partition_log("can't delete partition %d, currently mounted on %s", table_index,
                     mounted_on.get());
      return fail();
    }
    _partition_log("shrinking HFS filesystem on %s from %llu to %llu", mounted_on.get(),
                   static_cast<unsigned long long>(old_bytes),
                   static_cast<unsigned long long>(new_bytes));
    if (hfs_resize(mounted_on.get(), new_bytes) != 0) {
      _partition_log("can't shrink partition %d, currently mounted on %s", table_index,
                     mounted_on.get());
      return fail();
    }
  }
  if (existing)
    _partition_log("Resizing existing partition with GPT index %d", table_index);
  else
    _partition_log("Creating new partition instead of adjusting existing one");

  // Comes after the shrink, which needs the volume mounted, and before the map is written.
  if (!records.empty()) {
    if (!unmount_vomo_devices(records)) return fail();
  } else {
    _partition_log("Skipping volume unmounting.");
  }
  _partition_log("About to adjust with settings partitionIndex:%d size:%llu MB", table_index,
                 static_cast<unsigned long long>(new_bytes / kMB));
  // Works on the header and entries of the view; write_view below is what puts them on the device.
  if (vomoAdjustPartition(&geometry, &view.header, view.entries, table_index, new_bytes) != 0) {
    _partition_log("adjustment failed");
    return fail();
  }
  // False for new and for deleted entries, because neither has a mount point here.
  const bool grow = mounted_on && new_bytes >= old_bytes;

  if (index == PARTITION_UPDATE && blocks != 0) {
    // Zeroed because the conversion writes no padding: a six-letter name leaves 30 zero units, and
    // the whole field of the entry is overwritten.
    uint16_t name[36] = {};
    if (!get_unicode_partition_name(PARTITION_UPDATE, name)) {
      _partition_log("Failed to get utf-16 encoding of partition name string");
      return 1;
    }
    memcpy(view.entries[table_index].PartitionName, name, sizeof name);
  }
  // After this the new map is on the device. If a later step fails, a retry with the same size
  // takes the branch for an unchanged size and finishes the expansion there.
  if (!libpartition::write_view(view.header, view.entries, view.block_size)) return 1;

  if (!records.empty()) {
    _partition_log("Remounting Vomo volumes that were previously mounted");
    // Has to come before the expansion, which works through the mount point.
    if (!mount_vomo_devices(records)) return 1;
  }
  if (grow) {
    _partition_log("expanding HFS filesystem on %s to %llu", mounted_on.get(),
                   static_cast<unsigned long long>(new_bytes));
    // The last step, since the filesystem may grow only once its entry has the room.
    if (hfs_resize(mounted_on.get(), new_bytes) != 0) {
      _partition_log("can't expanding HFS filesystem on %s", mounted_on.get());
      return 1;
    }
  }
  return 0;
}

int adjust_partition(int index, uint64_t size, uint64_t* needed, const char* mount_point) {
  // The preflight probes and answers 0 on a container itself.
  return adjust_partition_preflight(index, size, needed, mount_point, 0);
}

// Gives the size in bytes from the map, not from the filesystem. On a container it succeeds with a
// size of 0, so callers that need a real size check for a container first.
int _get_partition_size(int index, uint64_t* size) {
  _partition_log("entering %s", "_get_partition_size");
  if (size == nullptr || index < 0 || index >= PARTITION_ROWS) return 1;
  *size = 0;
  if (on_container()) return 0;
  libpartition::View view;
  if (!libpartition::read_view(&view)) return 1;
  const int32_t t = state().table[index].index;
  const uint32_t n = libpartition::examined_entries(view.header);
  // Covers a role without an entry (negative index) as well as an index behind the examined
  // entries.
  if (t < 0 || static_cast<uint32_t>(t) >= n) {
    _partition_log("partition index %d out of range (%d)", t, static_cast<int>(n));
    return 1;
  }
  *size = entry_blocks(view.entries[t]) * view.block_size;
  return 0;
}

// Serves both shrinking and growing, and reduces the error number to 0 or 1 after logging it.
int hfs_resize(const char* mount_point, uint64_t size) {
  if (int err = libpartition::resize_mounted(mount_point, size)) {
    _partition_log("HFS resize failed. errno=%d", err);
    return 1;
  }
  return 0;
}

}  // extern "C"

namespace {

// Shrinks Data by `needed` bytes (refused when Data is not larger); `in_mb` words the message
// as the update partition's creation does.
bool give_from_data(uint64_t needed, const char* data_mp, bool in_mb) {
  uint64_t data_size = 0;
  if (_get_partition_size(PARTITION_DATA, &data_size) != 0) {
    _partition_log("could not get data partition size");
    return false;
  }
  if (in_mb)
    _partition_log("shrinking %llu MB data partition to make room for %llu bytes (%llu MB) needed",
                   static_cast<unsigned long long>(data_size / kMB),
                   static_cast<unsigned long long>(needed),
                   static_cast<unsigned long long>(needed / kMB));
  else
    _partition_log("shrinking data partition to make room for %llu bytes needed",
                   static_cast<unsigned long long>(needed));
  // Equality is refused too: the target would be 0, which means deletion. The test also keeps the
  // unsigned subtraction below from wrapping.
  if (needed >= data_size) {
    _partition_log("data partition of %llu bytes cannot give the %llu bytes needed",
                   static_cast<unsigned long long>(data_size),
                   static_cast<unsigned long long>(needed));
    return false;
  }
  const uint64_t target = data_size - needed;
  if (adjust_partition(PARTITION_DATA, target, nullptr, data_mp) != 0) {
    _partition_log("could not shrink data partition to %llu bytes",
                   static_cast<unsigned long long>(target));
    return false;
  }
  return true;
}

// Grows (or resizes) `row` to `size`, taking missing bytes from Data first.
int resize_with_data(int row, uint64_t size, const char* mount_point, const char* data_mp,
                     const char* what) {
  uint64_t needed = 0;
  // The first attempt does the whole job if there is room. If it fails, needed holds the missing
  // bytes; when it is 0 the cause was something else, and the resize is tried once more without
  // touching Data.
  if (adjust_partition(row, size, &needed, mount_point) == 0) return 0;
  if (needed != 0 && !give_from_data(needed, data_mp, false)) return 1;
  _partition_log("trying %s partition resize again", what);
  // Data has already been shrunk at this point and isn't grown back if this attempt fails.
  if (adjust_partition(row, size, nullptr, mount_point) != 0) {
    _partition_log("could not resize %s partition at %s to %llu bytes", what,
                   mount_point ? mount_point : "(null)", static_cast<unsigned long long>(size));
    return 1;
  }
  return 0;
}

}  // namespace

extern "C" {

int resize_system_partition(uint64_t size, const char* system_mount_point,
                            const char* data_mount_point) {
  if (on_container()) return 0;
  // Journaling must be on before the resize starts; without it the partition is left as it is.
  if (hfs_enable_journaling(system_mount_point, 1) != 0) {
    _partition_log("could not enable journaling for resize of system partition at %s",
                   system_mount_point ? system_mount_point : "(null)");
    return 1;
  }
  return resize_with_data(PARTITION_SYSTEM, size, system_mount_point, data_mount_point, "system");
}

int resize_update_partition(uint64_t size, const char* update_mount_point,
                            const char* data_mount_point) {
  if (on_container()) return 0;
  uint64_t current = 0;
  // The size is just logged, but the call also requires an existing update partition: without an
  // entry it fails, and creation has its own function.
  if (_get_partition_size(PARTITION_UPDATE, &current) != 0) {
    _partition_log("could not get data partition size");
    return 1;
  }
  _partition_log("Update Partition Size: %llu - %llu MB", static_cast<unsigned long long>(current),
                 static_cast<unsigned long long>(current / kMB));
  return resize_with_data(PARTITION_UPDATE, size, update_mount_point, data_mount_point, "update");
}

int create_update_partition_with_reserve(uint64_t reserve, uint64_t size,
                                         const char* update_mount_point,
                                         const char* data_mount_point) {
  _partition_log("entering %s", "create_update_partition_with_reserve");
  if (on_container()) return 0;
  // Removes an old update partition first, so that its blocks count as free in the fit test below.
  // The result is ignored; if the entry remains, the later calls treat it as an existing one.
  adjust_partition(PARTITION_UPDATE, 0, nullptr, update_mount_point);
  uint64_t needed = 0;
  // A sum that would overflow is held at the maximum; wrapping would make a huge request look
  // small.
  const uint64_t with_reserve = size > UINT64_MAX - reserve ? UINT64_MAX : size + reserve;
  // A dry run for the size plus the reserve. Its return value says nothing about the fit, so only
  // needed is used.
  adjust_partition_preflight(PARTITION_UPDATE, with_reserve, &needed, update_mount_point, 1);
  if (needed != 0 && !give_from_data(needed, data_mount_point, true)) return 1;
  _partition_log("trying update partition creation again");
  // Creates the partition without the reserve, which thus stays free. With 200 MB free, a size of
  // 500 MB and a reserve of 100 MB, Data gives 400 MB, and 100 MB remain afterwards.
  if (adjust_partition(PARTITION_UPDATE, size, &needed, update_mount_point) != 0) {
    _partition_log("could not create update partition at %s to %llu bytes",
                   update_mount_point ? update_mount_point : "(null)",
                   static_cast<unsigned long long>(needed));
    return 1;
  }
  return 0;
}

int create_update_partition(uint64_t size, const char* update_mount_point,
                            const char* data_mount_point) {
  return create_update_partition_with_reserve(0, size, update_mount_point, data_mount_point);
}

int delete_update_partition(const char* update_mount_point) {
  // With a null mount point no unmount is attempted, so a volume that is still mounted makes the
  // deletion fail.
  return adjust_partition(PARTITION_UPDATE, 0, nullptr, update_mount_point);
}

int maximize_data_partition(const char* data_mount_point) {
  _partition_log("entering %s", "maximize_data_partition");
  uint64_t excess = 0;
  // Asks for more than a disk can hold, so that the call fails and reports by how much. Success
  // here is the container case, with nothing to do.
  if (adjust_partition(PARTITION_DATA, UINT64_MAX, &excess, data_mount_point) == 0) return 0;
  if (excess == 0) {
    _partition_log("could not figure out maximum data partition size");
    return 1;
  }
  // One byte less than the largest size that fits: it rounds up to exactly the free blocks.
  const uint64_t size = UINT64_MAX - excess;
  // For example, with 4096-byte blocks and 1000 of them available to Data, the excess is 2^64 -
  // 4096000. The size becomes 4095999, which rounds up to the full 1000 blocks.
  _partition_log("maximizing data partition to %llu bytes", static_cast<unsigned long long>(size));
  if (adjust_partition(PARTITION_DATA, size, nullptr, data_mount_point) != 0) {
    _partition_log("could not maximize data partition to %llu bytes",
                   static_cast<unsigned long long>(size));
    return 1;
  }
  return 0;
}

}  // extern "C"
