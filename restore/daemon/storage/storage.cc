#include "restore/daemon/storage/storage.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/registry/registry.h"
#include "platform/system/mount_table.h"
#include "restore/daemon/base/daemon_time.h"
#include "restore/daemon/base/error.h"
#include "restore/daemon/base/exec.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/base/registry_util.h"

namespace yk = orv::yk;
using tolvar::kDeviceNodeSize;
using tolvar::RgHolder;

namespace {

constexpr uint32_t kMachGeneric = 0xE0000001;
constexpr uint32_t kMachUnsupported = 0xE00002C7;
constexpr const char kContainerHint[] = "7C3457EF-0000-11AA-AA11-00306543ECAC";
constexpr const char kVomoHint[] = "Vomo_Media";
// Longest media registry name read.
constexpr size_t kMediaNameSize = 128;
// The container partition test in the probe; bounds the entries one probe walks.
constexpr size_t kMaxProbeEntries = 65536;
constexpr int kBfnAttempts = 3;
constexpr int64_t kBfnRetryMs = 10000;

struct NodeTable {
  char storage[kDeviceNodeSize];
  char container[kDeviceNodeSize];
  char system[kDeviceNodeSize];
  char data[kDeviceNodeSize];
  char update[kDeviceNodeSize];
  char baseband[kDeviceNodeSize];
  char logs[kDeviceNodeSize];
};
NodeTable g_nodes;
bool g_vomo = false;
bool g_velk = false;
bool g_bfn_valid = false;
bool g_bfn_value = false;

bool copy_entry(const char* entry, char* buffer, size_t size) {
  if (entry[0] == '\0' || buffer == nullptr || size == 0) return false;
  snprintf(buffer, size, "%s", entry);
  return true;
}

void set_node(char* slot, const std::string& bsd) {
  snprintf(slot, kDeviceNodeSize, "/dev/%s", bsd.c_str());
}

void tool_error(YkErrorRef* error, const char* format, const char* fn, const char* a,
                const char* b = nullptr) {
  tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 7, nullptr, format, fn, a, b);
}

void mach_error(YkErrorRef* error, uint32_t code, const char* format, const char* a = nullptr,
                const char* b = nullptr) {
  tolvar_create_error_yk_cstring(error, kYkErrorDomainMach, static_cast<YkIndex>(code), nullptr,
                                 format, "tolvar_probe_media", a, b);
}

std::string string_property(YkDictionaryRef props, const char* key) {
  YkStringRef s = yk::get_string(props, key);
  return s ? yk::utf8(s) : std::string();
}

bool bool_property(YkDictionaryRef props, const char* key) {
  YkBooleanRef b = yk::get_bool(props, key);
  return b && YkBooleanGetValue(b);
}

bool entry_properties(rg_registry_entry_t e, yk::Ref<YkDictionaryRef>* out, rg_return_t* rc) {
  YkMutableDictionaryRef props = nullptr;
  *rc = RgRegistryEntryCreateYkProperties(e, &props, kYkAllocatorDefault, 0);
  if (*rc != kRgReturnSuccess || !props) {
    if (*rc == kRgReturnSuccess) *rc = kRgReturnError;
    return false;
  }
  *out = yk::adopt(static_cast<YkDictionaryRef>(props));
  return true;
}

int run(const std::vector<const char*>& args) {
  std::vector<const char*> argv(args);
  argv.push_back(nullptr);
  return tolvar_execute_command(argv.data());
}

// Sleeps one poll interval, or false once the device-wait limit is used up.
bool poll_again(int64_t* waited) {
  if (*waited >= tolvar::DeviceWaitLimitMs()) return false;
  tolvar::SleepMs(tolvar::kDevicePollMs);
  *waited += tolvar::kDevicePollMs;
  return true;
}

bool path_exists(const char* device_path, int* err) {
  struct stat st;
  if (stat(orv::path(device_path).c_str(), &st) == 0) return true;
  *err = orv_errno();
  return false;
}

}  // namespace

namespace tolvar {

int64_t DeviceWaitLimitMs() {
  const char* v = getenv("ORVANE_DEVICE_WAIT_LIMIT");
  if (v != nullptr && *v != '\0') {
    char* end = nullptr;
    long long s = strtoll(v, &end, 10);
    if (end != v && *end == '\0' && s >= 0 && s < (1LL << 40)) return s * 1000;
  }
  return kDefaultDeviceWaitLimitS * 1000;
}

void ResetNandPartitioningCacheForTest() { g_bfn_valid = false; }

}  // namespace tolvar

extern "C" {

bool tolvar_get_storage_media_device_node(char* b, size_t n) {
  return copy_entry(g_nodes.storage, b, n);
}
bool tolvar_get_velk_container_device_node(char* b, size_t n) {
  return copy_entry(g_nodes.container, b, n);
}
bool tolvar_get_system_partition_device_node(char* b, size_t n) {
  return copy_entry(g_nodes.system, b, n);
}
bool tolvar_get_data_partition_device_node(char* b, size_t n) {
  return copy_entry(g_nodes.data, b, n);
}
bool tolvar_get_update_partition_device_node(char* b, size_t n) {
  return copy_entry(g_nodes.update, b, n);
}
bool tolvar_get_baseband_data_partition_device_node(char* b, size_t n) {
  return copy_entry(g_nodes.baseband, b, n);
}
bool tolvar_get_log_partition_device_node(char* b, size_t n) {
  return copy_entry(g_nodes.logs, b, n);
}
bool tolvar_device_is_formatted_for_Vomo(void) { return g_vomo; }
bool tolvar_device_is_formatted_for_velk(void) { return g_velk; }

bool tolvar_probe_media(YkErrorRef* error) {
  tolvar_log_msg("entering %s\n", "tolvar_probe_media");
  memset(&g_nodes, 0, sizeof g_nodes);
  g_vomo = false;
  g_velk = false;

  RgHolder disk(RgServiceGetMatchingService(kRgMasterPortDefault,
                                            RgBSDNameMatching(kRgMasterPortDefault, 0, "disk0")));
  if (!disk) {
    tolvar_log_msg("unable to find service for %s\n", "disk0");
    return true;
  }
  RgServiceWaitQuiet(disk.get(), nullptr);
  snprintf(g_nodes.storage, kDeviceNodeSize, "%s", "/dev/disk0");

  rg_iterator_t raw_it = Rg_OBJECT_NULL;
  rg_return_t rc = RgRegistryEntryCreateIterator(disk.get(), kRgServicePlane,
                                                 kRgRegistryIterateRecursively, &raw_it);
  if (rc != kRgReturnSuccess) {
    mach_error(error, static_cast<uint32_t>(rc), "%s: unable to create child iterator");
    return false;
  }
  RgHolder it(raw_it);

  // Partition names, unset until a scheme is met.
  std::string sys_name, data_name, update_name, bb_name, logs_name;
  bool names_set = false;
  bool s1s1 = false;
  size_t walked = 0;

  while (true) {
    RgHolder e(RgIteratorNext(it.get()));
    if (!e) break;
    if (++walked > kMaxProbeEntries) break;
    if (RgObjectConformsTo(e.get(), "RgPartitionScheme")) {
      if (RgObjectConformsTo(e.get(), "RgGUIDPartitionScheme") ||
          RgObjectConformsTo(e.get(), "TavixVelkContainer")) {
        if (RgObjectConformsTo(e.get(), "TavixVelkContainer"))
          tolvar_log_msg("device is Velk formatted\n");
        else
          tolvar_log_msg("device partitioning scheme is GPT\n");
        sys_name = "System";
        data_name = "Data";
        update_name = "Update";
        bb_name = "Baseband Data";
        logs_name = "Logs";
      } else if (RgObjectConformsTo(e.get(), "RgFDiskPartitionScheme")) {
        tolvar_log_msg("device partitioning scheme is MBR\n");
        sys_name = "Untitled 1";
        data_name = "Untitled 2";
        update_name = "Untitled 3";
      } else {
        mach_error(error, kMachUnsupported, "%s: unrecognized partitioning scheme");
        return false;
      }
      names_set = true;
      continue;
    }
    if (!RgObjectConformsTo(e.get(), "RgMedia")) continue;

    rg_name_t raw_name = "";
    RgRegistryEntryGetName(e.get(), raw_name);
    std::string name(raw_name, strnlen(raw_name, kMediaNameSize));
    yk::Ref<YkDictionaryRef> props;
    if (!entry_properties(e.get(), &props, &rc)) {
      mach_error(error, static_cast<uint32_t>(rc),
                 "%s: unable to get properties for media registry entry");
      return false;
    }
    std::string bsd = string_property(props.get(), "BSD Name");
    if (!s1s1 && bsd == "disk0s1s1") s1s1 = true;
    std::string hint = string_property(props.get(), "Content Hint");
    if (hint == kVomoHint) {
      if (bsd.empty()) {
        mach_error(error, kMachGeneric, "%s: Vomo media object with no bsd name");
        return false;
      }
      set_node(g_nodes.storage, bsd);
      g_vomo = true;
      continue;
    }
    if (hint == kContainerHint) {
      if (bsd.empty()) {
        tolvar_log_msg("Velk Container object with no bsd name");
        return false;
      }
      set_node(g_nodes.container, bsd);
      tolvar_log_msg("Velk Container %s\n", g_nodes.container);
      g_velk = true;
      continue;
    }

    char* slot = nullptr;
    if (names_set && (name == sys_name || name.find("OS") != std::string::npos)) {
      if (!s1s1) {
        tolvar_log_msg("found system volume not at disk0s1s1: %s\n", name.c_str());
        s1s1 = true;
      }
      slot = g_nodes.system;
    } else if (names_set && name == data_name) {
      slot = g_nodes.data;
    } else if (names_set && name == update_name) {
      slot = g_nodes.update;
    } else if (names_set && !bb_name.empty() && name == bb_name) {
      slot = g_nodes.baseband;
    } else if (names_set && !logs_name.empty() && name == logs_name) {
      slot = g_nodes.logs;
    } else if (s1s1 && g_nodes.system[0] == '\0') {
      tolvar_log_msg(
          "looking for a system volume, and found unknown volume '%s'. using it as the system "
          "volume.\n",
          name.c_str());
      slot = g_nodes.system;
    } else {
      tolvar_log_msg("unexpected partition '%s' - skipping\n", name.c_str());
    }
    if (slot != nullptr && slot[0] != '\0') {
      mach_error(error, kMachGeneric, "%s: encountered second '%s' partition; original was '%s'",
                 name.c_str(), slot);
      return false;
    }

    // Descend to the leaf media below this one.
    yk::Ref<YkDictionaryRef> leaf_props = props;
    while (!bool_property(leaf_props.get(), "Leaf")) {
      rg_object_t next = Rg_OBJECT_NULL;
      while ((next = RgIteratorNext(it.get())) != Rg_OBJECT_NULL) {
        if (++walked > kMaxProbeEntries || RgObjectConformsTo(next, "RgMedia")) break;
        RgObjectRelease(next);
      }
      if (next == Rg_OBJECT_NULL || walked > kMaxProbeEntries) {
        if (next != Rg_OBJECT_NULL) RgObjectRelease(next);
        mach_error(error, kMachGeneric,
                   "%s: ran out of registry entries without finding a leaf media object");
        return false;
      }
      RgHolder hold(next);
      if (!entry_properties(next, &leaf_props, &rc)) {
        mach_error(error, static_cast<uint32_t>(rc),
                   "%s: unable to get properties for media registry entry");
        return false;
      }
    }
    if (slot != nullptr) {
      std::string leaf_bsd = string_property(leaf_props.get(), "BSD Name");
      if (leaf_bsd.empty()) {
        mach_error(error, kMachGeneric, "%s: leaf media object with no bsd name");
        return false;
      }
      set_node(slot, leaf_bsd);
    }
  }
  return true;
}

int tolvar_wait_for_internal_media(void) {
  int result = 1;
  tolvar_log_msg("Searching for NAND service\n");
  int64_t waited = 0;
  RgHolder nand;
  bool walked_ok = true;
  while (true) {
    rg_iterator_t raw = Rg_OBJECT_NULL;
    if (RgRegistryCreateIterator(kRgMasterPortDefault, kRgServicePlane,
                                 kRgRegistryIterateRecursively, &raw) != kRgReturnSuccess) {
      tolvar_log_msg("Failed to create registry iterator\n");
      walked_ok = false;
      break;
    }
    RgHolder it(raw);
    rg_object_t found = Rg_OBJECT_NULL;
    for (size_t n = 0; n < kMaxProbeEntries; n++) {
      rg_object_t e = RgIteratorNext(it.get());
      if (e == Rg_OBJECT_NULL) break;
      auto status = tolvar::CopyProperty(e, "TavixNANDStatus");
      if (status) {
        found = e;
        break;
      }
      RgObjectRelease(e);
    }
    if (found != Rg_OBJECT_NULL) {
      nand.reset(found);
      break;
    }
    tolvar_log_msg("Waiting for NAND service to publish\n");
    if (!poll_again(&waited)) {
      tolvar_log_msg("gave up waiting for the NAND service\n");
      walked_ok = false;
      break;
    }
  }
  if (walked_ok) {
    rg_name_t name = "";
    RgRegistryEntryGetName(nand.get(), name);
    tolvar_log_msg("Found NAND service: %s\n", name);
    std::string status;
    bool missing = false;
    while (true) {
      auto v = tolvar::CopyProperty(nand.get(), "TavixNANDStatus");
      YkStringRef s = yk::as_string(v.get());
      if (!s) {
        tolvar_log_msg("NAND status property missing\n");
        missing = true;
        break;
      }
      status = yk::utf8(s);
      if (status == "Ready" || status == "Error") break;
      tolvar_log_msg("NAND Status: %s. Waiting...\n", status.c_str());
      if (!poll_again(&waited)) {
        tolvar_log_msg("gave up waiting for the NAND service to become ready\n");
        missing = true;
        break;
      }
    }
    if (!missing && status == "Error") {
      auto v = tolvar::CopyProperty(nand.get(), "TavixNANDFailureData");
      std::string text = "No additional error message.";
      if (YkStringRef s = yk::as_string(v.get())) text = yk::utf8(s).substr(0, 1023);
      tolvar_log_msg("NAND failed to initialize: %s\n", text.c_str());
    } else if (!missing) {
      tolvar_log_msg("NAND initialized. Waiting for devnode.\n");
      int err = 0;
      while (true) {
        if (path_exists("/dev/disk0", &err)) {
          result = 0;
          break;
        }
        if (err != ORV_ENOENT) {
          tolvar_log_msg("stat error while waiting for device: %s\n", orv_strerror(err));
          break;
        }
        if (!poll_again(&waited)) {
          tolvar_log_msg("stat error while waiting for device: %s\n", orv_strerror(ORV_ETIMEDOUT));
          break;
        }
      }
    }
  }
  if (!tolvar_probe_media(nullptr)) tolvar_log_msg("tolvar_probe_media failed!\n");
  return result;
}

bool tolvar_nand_requires_partitioning(int use_cache) {
  if (use_cache == 1 && g_bfn_valid) return g_bfn_value;
  auto answer = [](bool v) {
    g_bfn_valid = true;
    g_bfn_value = v;
    return v;
  };
  YkMutableDictionaryRef m = RgServiceMatching("RgFlashController");
  if (!m) {
    tolvar_log_msg("RgServiceMatching failed for %s\n", "RgFlashController");
    return answer(false);
  }
  RgHolder ctl(RgServiceGetMatchingService(kRgMasterPortDefault, m));
  if (!ctl) {
    tolvar_log_msg("No %s instance found\n", "RgFlashController");
    return answer(false);
  }
  rg_iterator_t raw = Rg_OBJECT_NULL;
  if (RgRegistryEntryGetChildIterator(ctl.get(), kRgServicePlane, &raw) != kRgReturnSuccess) {
    tolvar_log_msg("RgRegistryEntryCreateIterator failed\n");
    return answer(false);
  }
  RgHolder it(raw);
  RgHolder disk;
  for (size_t n = 0; n < kMaxProbeEntries; n++) {
    rg_object_t c = RgIteratorNext(it.get());
    if (c == Rg_OBJECT_NULL) break;
    rg_name_t name = "";
    if (RgRegistryEntryGetName(c, name) != kRgReturnSuccess) {
      RgObjectRelease(c);
      tolvar_log_msg("RgRegistryEntryGetName failed\n");
      return answer(false);
    }
    if (strcmp(name, "disk") == 0) {
      disk.reset(c);
      break;
    }
    RgObjectRelease(c);
  }
  auto bfn = tolvar::CopyProperty(disk.get(), "boot-from-nand");
  if (!bfn) {
    tolvar_log_msg("device is not a boot-from-NAND device\n");
    return answer(false);
  }
  YkDataRef d = yk::as_data(bfn.get());
  if (!d) {
    tolvar_log_msg("boot-from-nand key is present but wrong type\n");
    return answer(false);
  }
  uint32_t word = 0;
  if (YkDataGetLength(d) >= 4) memcpy(&word, YkDataGetBytePtr(d), 4);
  if (word == 0) {
    tolvar_log_msg("device is not a boot-from-NAND device\n");
    return answer(false);
  }
  tolvar_log_msg("device supports boot-from-NAND\n");
  for (int attempt = 0; attempt < kBfnAttempts; attempt++) {
    if (attempt > 0) tolvar::SleepMs(kBfnRetryMs);
    auto p = tolvar::CopyProperty(disk.get(), "is-bfn-partitioned");
    if (!p) continue;
    YkBooleanRef b = yk::as_bool(p.get());
    if (!b) {
      tolvar_log_msg("is-bfn-partitioned property is present but wrong type\n");
      continue;
    }
    bool partitioned = YkBooleanGetValue(b);
    tolvar_log_msg("nand device is %s partitioned\n", partitioned ? "already" : "not yet");
    return answer(!partitioned);
  }
  tolvar_log_msg("unable to check is-bfn-partitioned property\n");
  tolvar_log_msg("nand device is %s partitioned\n", "already");
  return answer(false);
}

int tolvar_fsck_filesystem_err(const char* device, YkErrorRef* error) {
  if (device == nullptr) return -1;
  int rc = g_velk ? run({tolvar::kVelkVerify, "-fdn", device})
                  : run({tolvar::kPlusVerify, "-fdy", device});
  if (rc != 0) {
    tolvar_log_msg("fsck failed on %s\n", device);
    tool_error(error, "%s: fsck failed on %s", "tolvar_fsck_filesystem_err", device);
    return -1;
  }
  tolvar_log_msg("fsck succeeded on %s\n", device);
  if (error != nullptr) *error = nullptr;
  return 0;
}

static int mount_common(const char* fn, const char* device, const char* mount_point, bool read_only,
                        bool check, YkErrorRef* error) {
  if (device == nullptr || mount_point == nullptr) return -1;
  mkdir(orv::path(mount_point).c_str(), 0700);
  if (check) {
    int rc = g_velk ? run({tolvar::kVelkVerify, "-fdn", device})
                    : run({tolvar::kPlusVerify, "-fdy", device});
    if (rc != 0) {
      tolvar_log_msg("fsck failed on %s\n", device);
      tool_error(error, "%s: fsck failed on %s", fn, device);
      return -1;
    }
  }
  const char* tool = g_velk ? tolvar::kVelkAttach : tolvar::kPlusAttach;
  int rc = read_only ? run({tool, "-o", "rdonly", device, mount_point})
                     : run({tool, device, mount_point});
  if (rc != 0) {
    tolvar_log_msg("mounting %s on %s failed\n", device, mount_point);
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 7, nullptr,
                                   "%s: mounting %s on %s failed", fn, device, mount_point);
    return -1;
  }
  tolvar_log_msg("%s mounted on %s\n", device, mount_point);
  return 0;
}

int tolvar_mount_filesystem_opt_err(const char* device, const char* mount_point, bool read_only,
                                    YkErrorRef* error) {
  return mount_common("tolvar_mount_filesystem_opt_err", device, mount_point, read_only, true,
                      error);
}

int tolvar_mount_filesystem_opt(const char* device, const char* mount_point, bool read_only) {
  return tolvar_mount_filesystem_opt_err(device, mount_point, read_only, nullptr);
}

int tolvar_mount_filesystem(const char* device, const char* mount_point) {
  return tolvar_mount_filesystem_opt_err(device, mount_point, false, nullptr);
}

int tolvar_mount_filesystem_no_fsck_opt_err(const char* device, const char* mount_point,
                                            bool read_only, YkErrorRef* error) {
  return mount_common("tolvar_mount_filesystem_no_fsck_opt_err", device, mount_point, read_only,
                      false, error);
}

int tolvar_change_filesystem_permissions_opt_err(const char* device, const char* mount_point,
                                                 bool read_only, YkErrorRef* error) {
  if (device == nullptr || mount_point == nullptr) return -1;
  const char* kind = read_only ? "readonly" : "readwrite";
  int rc = run({tolvar::kMountTool, "-u", read_only ? "-r" : "-w", device, mount_point});
  if (rc == 0) {
    tolvar_log_msg("Changed permissions on %s mounted at %s to %s\n", device, mount_point, kind);
    return 0;
  }
  tolvar_log_msg("Failed to change permissions on %s mounted at %s to %s. Error: %d.\n", device,
                 mount_point, kind, rc);
  tolvar_create_error_yk_cstring(
      error, kYkErrorDomainTolvar, 7, nullptr,
      "%s: Failed to change permissions on %s mounted at %s to %s. Error: %d.\n",
      "tolvar_change_filesystem_permissions_opt_err", device, mount_point, kind, rc);
  return rc;
}

int tolvar_unmount_filesystem(const char* mount_point) {
  if (mount_point == nullptr) return ORV_EINVAL;
  int err = orv::system::Unmount(mount_point);
  if (err != ORV_OK) {
    tolvar_log_msg("error unmounting '%s': %s\n", mount_point, orv_strerror(err));
    return err;
  }
  return 0;
}

int tolvar_unmount_all_filesystems(void) {
  int first = 0;
  if (chdir(orv::path("/").c_str()) != 0) {
    first = orv_errno();
    tolvar_log_msg("Failed to chdir to %s when unmounting file systems, errno:%d", "/", first);
  }
  tolvar_probe_media(nullptr);
  const char* nodes[] = {g_nodes.logs, g_nodes.baseband, g_nodes.update, g_nodes.data,
                         g_nodes.system};
  for (const char* node : nodes) {
    if (node[0] == '\0') continue;
    std::vector<orv::system::MountEntry> mounts;
    if (orv::system::ListMounts(&mounts) != ORV_OK) {
      tolvar_log_msg("Failed to get list of all mounted file systems\n");
      continue;
    }
    // The whole list is searched; the last mount of the node is the one on top.
    const orv::system::MountEntry* hit = nullptr;
    for (const auto& m : mounts)
      if (m.device == node) hit = &m;
    if (hit == nullptr) {
      tolvar_log_msg("%s is not mounted\n", node);
      continue;
    }
    tolvar_log_msg("%s is mounted at %s.\n", node, hit->path.c_str());
    int rc = tolvar_unmount_filesystem(hit->path.c_str());
    if (rc != 0 && first == 0) first = rc;
  }
  return first;
}

int tolvar_convert_hfs_to_velk(const char* device, int fixed_volume_slice,
                               const char* mount_directory, int conversion_flag,
                               int statistics_flag) {
  if (device == nullptr) return -1;
  struct {
    const char* node;
    const char* label;
  } checks[] = {
      {g_nodes.system, "System"}, {g_nodes.data, "Data"}, {g_nodes.baseband, "BaseBand Data"}};
  for (const auto& c : checks) {
    if (c.node[0] == '\0') continue;
    int rc = run({tolvar::kPlusVerify, "-fdy", c.node});
    if (rc != 0) {
      tolvar_log_msg("fsck failed on %s (%s)\n", c.label, c.node);
      return rc;
    }
    tolvar_log_msg("fsck succeeded on %s (%s)\n", c.label, c.node);
  }
  std::vector<const char*> args = {tolvar::kVelkMigrate, "-v", "-e", device};
  char slice[16];
  if (fixed_volume_slice >= 1 && fixed_volume_slice <= 998) {
    snprintf(slice, sizeof slice, "%d", fixed_volume_slice);
    args.push_back("-F");
    args.push_back(slice);
  } else if (fixed_volume_slice >= 999) {
    tolvar_log_msg("warning: specified fixed sized volume slice was too large\n");
  }
  if (mount_directory != nullptr) {
    args.push_back("-M");
    args.push_back(mount_directory);
  }
  if (conversion_flag == 0) args.push_back("-n");
  if (statistics_flag) {
    args.push_back("-S");
    args.push_back("/mnt5/conversion_logs");
  }
  int rc = run(args);
  int result = 0;
  if (rc == 0) {
    tolvar_log_msg("%s has been successfully converted to Velk\n", device);
  } else {
    tolvar_log_msg("Conversion failed for %s\n", device);
    result = -1;
  }
  if (mount_directory != nullptr) tolvar_unmount_filesystem(mount_directory);
  return result;
}

bool wait_for_device(const char* path, YkErrorRef* error) {
  tolvar_log_msg("entering %s: '%s'\n", "wait_for_device", path ? path : "(null)");
  if (path == nullptr) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr,
                                   "%s: path argument is NULL", "wait_for_device");
    return false;
  }
  int64_t waited = 0;
  while (true) {
    int err = 0;
    if (path_exists(path, &err)) return true;
    if (err == ORV_ENOENT && !poll_again(&waited)) err = ORV_ETIMEDOUT;
    if (err != ORV_ENOENT) {
      tolvar_log_msg("stat error while waiting for device '%s': %s\n", path, orv_strerror(err));
      tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, err, nullptr,
                                     "%s: stat error while waiting for device '%s': %s",
                                     "wait_for_device", path, orv_strerror(err));
      return false;
    }
  }
}

}  // extern "C"
