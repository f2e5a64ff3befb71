// The tools that act on volumes: formatting, mounting, unmounting, journaling, a fresh
// update volume, deletion of a container volume, the conversion estimate and the converter,
// and the Vomo key locker.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/plusharvest/plusharvest.h"
#include "platform/registry/user_client.h"
#include "platform/system/mount_table.h"
#include "platform/velkfs/volume_delete.h"
#include "restore/plugin_host.h"
#include "update/plugin/partition/device_io.h"
#include "update/plugin/partition/fs_calls.h"
#include "update/plugin/partition/partition.h"
#include "update/plugin/partition/registry_util.h"
#include "update/plugin/partition/sizing_math.h"
#include "update/plugin/partition/state.h"

using libpartition::state;

namespace {

// The tools the daemon's storage services also run.
using tolvar::kMountTool;
using tolvar::kPlusMake;
using tolvar::kVelkMigrate;
constexpr const char kVelkMake[] = "/System/Library/Filesystems/velk.fs/velkmake";
constexpr const char kPlusProbe[] =
    "/System/Library/Filesystems/hfs.fs/Contents/Resources/plusprobe";
constexpr const char kLsof[] = "/mnt1/usr/sbin/lsof";
constexpr const char kConversionLogs[] = "/mnt5/conversion_logs";
constexpr uint32_t kPlainBlockSize = 4096;
constexpr int kMaxSlice = 999;
constexpr long kMaxWatchdogSeconds = 9998;
constexpr uint32_t kClearLockerSelector = 7;
constexpr uint32_t kLockerNotFound = 0xE00002F0u;

// Runs a vector through the command runner: its exit status, or -1 without a runner.
int run(const std::vector<const char*>& argv) {
  partition_execution_function_t fn = state().execute_command;
  if (fn == nullptr) return -1;
  std::vector<const char*> v = argv;
  v.push_back(nullptr);
  return fn(v.data(), _partition_execution_log, nullptr);
}

}  // namespace

namespace libpartition {

// The HFS Plus formatter's vector for a device of `block_size` bytes per block (0 when
// unknown): the block-size options only above 4096 bytes. `storage` keeps the texts.
std::vector<const char*> plusmake_vector(const char* device, const char* name, uint32_t block_size,
                                         bool journaled, bool p_flag,
                                         std::vector<std::string>* storage) {
  std::vector<const char*> v = {kPlusMake, "-s"};
  if (journaled) v.push_back("-J");
  storage->clear();
  storage->reserve(2);
  if (block_size > kPlainBlockSize) {
    char bs[16], triple[64];
    snprintf(bs, sizeof bs, "%d", static_cast<int>(block_size));
    snprintf(triple, sizeof triple, "a=%d,c=%d,e=%d", static_cast<int>(block_size),
             static_cast<int>(block_size), static_cast<int>(block_size));
    storage->push_back(bs);
    storage->push_back(triple);
    v.insert(v.end(), {"-b", (*storage)[0].c_str(), "-n", (*storage)[1].c_str()});
  }
  v.insert(v.end(), {"-v", name});
  if (p_flag) v.push_back("-P");
  v.push_back(device);
  return v;
}

// The converter's vector; `storage` keeps the texts.
std::vector<const char*> velkmigrate_vector(const char* device, int slice, const char* mount_point,
                                            int commit, int statistics, long watchdog,
                                            std::vector<std::string>* storage) {
  std::vector<const char*> v = {kVelkMigrate, "-v", "-e", device};
  storage->clear();
  storage->reserve(2);
  if (slice > kMaxSlice) {
    _partition_log("convert_fixed_sized_slice is greater than 999\n");
  } else if (slice > 0) {
    char text[16];
    snprintf(text, sizeof text, "%d", slice);
    storage->push_back(text);
    v.insert(v.end(), {"-F", storage->back().c_str()});
  }
  if (mount_point != nullptr) v.insert(v.end(), {"-M", mount_point});
  if (commit == 0) v.push_back("-n");
  if (statistics) v.insert(v.end(), {"-S", kConversionLogs});
  // A negative time is left out like zero: the converter is given no watchdog then.
  if (watchdog > 0 && watchdog <= kMaxWatchdogSeconds) {
    char w[32];
    snprintf(w, sizeof w, "--watchdog=%ld", watchdog);
    storage->push_back(w);
    v.push_back(storage->back().c_str());
  }
  return v;
}

}  // namespace libpartition

extern "C" {

int format_partition(const char* device, const char* name, int /*unused*/, int journaled,
                     int p_flag, int container) {
  if (device == nullptr || name == nullptr) return -1;
  uint32_t bs = 0;
  libpartition::Device dev;
  libpartition::OpenFault fault;
  if (int err = libpartition::open_device(device, false, false, &dev, &fault)) {
    if (fault == libpartition::OpenFault::kBlockSize)
      _partition_log("unable to get DKIOCGETBLOCKSIZE for %s: %s", device, orv_strerror(err));
    else
      _partition_log("unable to open %s to get block size: %s", device, orv_strerror(err));
  } else {
    bs = dev.block_size;
  }
  dev.medium.reset();
  _partition_log("block size for %s: %d", device, static_cast<int>(bs));
  std::vector<std::string> storage;
  std::vector<const char*> v;
  if (container) {
    v = {kVelkMake, "-A", "-v", name};
    if (p_flag) v.push_back("-P");
    v.push_back(device);
  } else {
    v = libpartition::plusmake_vector(device, name, bs, journaled == 1, p_flag == 1, &storage);
  }
  std::string line;
  for (const char* a : v) (line += a) += ' ';
  _partition_log("%s\n", line.c_str());
  const int status = run(v);
  if (status != 0) _partition_log("%s returned %d", v[0], status);
  return status;
}

int _mount_filesystem(const char* device, const char* mount_point) {
  if (device == nullptr || mount_point == nullptr) return -1;
  mkdir(orv::path(mount_point).c_str(), 0700);
  const int status =
      run({kMountTool, "-t", state().using_Velk ? "velk" : "hfs", device, mount_point});
  if (status != 0) _partition_log("mounting %s at %s failed: %d", device, mount_point, status);
  return status;
}

int _unmount_filesystem(const char* mount_point) {
  if (mount_point == nullptr) return -1;
  const int err = orv::system::Unmount(mount_point);
  if (err == 0) return 0;
  if (err == ORV_EINVAL) return -1;
  _partition_log("error unmounting '%s': %s", mount_point, orv_strerror(err));
  run({kLsof});
  return err;
}

int hfs_enable_journaling(const char* mount_point, int enable) {
  _probe_media();
  if (state().using_Velk) {
    _partition_log("media is velk formatted");
    return 0;
  }
  libpartition::MountStatus st;
  if (int err = libpartition::mount_status(mount_point, &st)) {
    _partition_log("unable to statfs mounted partition at %s: %s",
                   mount_point ? mount_point : "(null)", orv_strerror(err));
    return 1;
  }
  if (st.journaled == (enable != 0)) return 0;
  _partition_log(enable ? "enabling journaling on %s (%s)" : "disabling journaling on %s (%s)",
                 st.from.c_str(), mount_point);
  if (run({kPlusProbe, enable ? "-J" : "-U", mount_point}) != 0) {
    _partition_log("plusprobe failed");
    return 1;
  }
  return 0;
}

int init_update_partition(const char* mount_point) {
  _unmount_filesystem(mount_point);
  if (!_probe_media()) {
    _partition_log("media probe failed probe the media");
    return 1;
  }
  auto& s = state();
  int status;
  if (s.using_Velk) {
    if (s.update_device_node_path[0] != 0) {
      if (delete_velk_partition(PARTITION_UPDATE, nullptr) != 0) {
        _partition_log("failed to delete update filesystem");
        return 1;
      }
      _partition_log("delete update filesystem succeeded");
    }
    status = format_partition(s.velk_container_device_node_path, "Update", 0, 0, 0, 1);
  } else {
    if (s.update_device_node_path[0] == 0) {
      _partition_log("media probe failed to find update partition");
      return 1;
    }
    status = format_partition(s.update_device_node_path, "Update", 0, 0, 0, 0);
  }
  if (status != 0) {
    _partition_log("formatting update partition failed");
    return 1;
  }
  if (s.using_Velk && (!_probe_media() || s.update_device_node_path[0] == 0)) {
    _partition_log("media probe failed to find update partition");
    return 1;
  }
  if (_mount_filesystem(s.update_device_node_path, mount_point) != 0) {
    _partition_log("mounting update partition filesystem failed");
    return 1;
  }
  return 0;
}

int delete_velk_partition(unsigned row, const char* mount_point) {
  static const char kFn[] = "delete_velk_partition";
  if (!_probe_media()) {
    _partition_log("%s : _probe_media() failed for partition at index %u, mountpoint %s\n", kFn,
                   row, mount_point ? mount_point : "(null)");
    return 1;
  }
  if (mount_point != nullptr) _unmount_filesystem(mount_point);
  if (row >= PARTITION_ROWS) {
    _partition_log("%s : Deleting partition at slice %d is not allowed as path is NULL\n", kFn,
                   static_cast<int>(row));
    return 1;
  }
  auto& s = state();
  if (s.table[row].node[0] == 0) {
    _partition_log("%s : partition at slice %d does not exist, ignoring this delete call\n", kFn,
                   static_cast<int>(row));
    return 0;
  }
  const std::string node = s.table[row].node;
  if (VelkVolumeDelete(node.c_str()) != 0) {
    _partition_log("%s : failed to delete partition at slice %d\n", kFn, static_cast<int>(row));
    return 1;
  }
  _partition_log("%s : delete partition succeeded at slice %d %s\n", kFn, static_cast<int>(row),
                 node.c_str());
  if (!_probe_media()) {
    _partition_log("%s : _probe_media() failed for checking for partition at slice %d\n", kFn,
                   static_cast<int>(row));
    return 1;
  }
  if (s.table[row].node[0] == 0) return 0;
  _partition_log("%s : _probe_media() found partition at slice %d after it was deleted\n", kFn,
                 static_cast<int>(row));
  return 1;
}

int add_metadata_extent_bytes(int /*fd*/, uint64_t /*offset*/, uint64_t length, void* context) {
  *static_cast<uint64_t*>(context) += length;
  return 0;
}

int estimate_conversion_metadata(uint64_t* bytes, int skip_system) {
  static const char kFn[] = "estimate_conversion_metadata";
  if (bytes == nullptr) {
    _partition_log("%s : invalid argument (bytes == NULL)\n", kFn);
    return 0;
  }
  *bytes = 0;
  if (!_probe_media()) {
    _partition_log("%s : _probe_media() failed\n", kFn);
    return 0;
  }
  auto& s = state();
  if (s.using_Velk) return 1;
  uint64_t sum = 0;
  for (int row = skip_system ? PARTITION_DATA : PARTITION_SYSTEM; row < PARTITION_ROWS; row++) {
    const char* node = s.table[row].node;
    if (node[0] == 0) continue;
    if (iterate_plusharvest(node, add_metadata_extent_bytes, &sum) != 0) {
      _partition_log("%s : failed to iterate through HFS metadata for partition %s\n", kFn, node);
      return 0;
    }
  }
  *bytes = libpartition::conversion_estimate(sum);
  return 1;
}

int convert_hfs_to_velk(const char* device, int slice, const char* mount_point, int commit,
                        int statistics, long watchdog_seconds) {
  if (device == nullptr) return -1;
  std::vector<std::string> storage;
  std::vector<const char*> v = libpartition::velkmigrate_vector(
      device, slice, mount_point, commit, statistics, watchdog_seconds, &storage);
  v.push_back(nullptr);
  int result;
  if (tolvar_execute_command(v.data()) != 0) {
    _partition_log("Conversion failed for %s\n", device);
    result = -1;
  } else {
    _partition_log("%s has been successfully converted to Velk\n", device);
    result = 0;
  }
  if (mount_point != nullptr) _unmount_filesystem(mount_point);
  return result;
}

int clear_VomoKey_effaceable_storage(uint64_t value) {
  libpartition::RgHold s(RgServiceGetMatchingService(kRgMasterPortDefault,
                                                     RgServiceMatching("TavixEffaceableStorage")));
  if (!s) return 6;
  rg_connect_t c = nullptr;
  if (RgServiceOpen(s.get(), RgTaskSelf(), 0, &c) != kRgReturnSuccess) return 6;
  const uint64_t in[1] = {value};
  const rg_return_t r = RgConnectCallScalarMethod(c, kClearLockerSelector, in, 1, nullptr, nullptr);
  RgServiceClose(c);
  if (static_cast<uint32_t>(r) == kLockerNotFound) return 2;
  return r;
}

}  // extern "C"
