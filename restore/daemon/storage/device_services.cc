#include "restore/daemon/storage/device_services.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/device_node.h"
#include "platform/plist/yk_plist.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/user_client.h"
#include "platform/system/hid_events.h"
#include "platform/system/system.h"
#include "platform/velkfs/snapshot.h"
#include "restore/daemon/base/error.h"
#include "restore/daemon/base/exec.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/base/registry_util.h"
#include "restore/daemon/base/service_wait.h"
#include "restore/daemon/storage/nvram.h"
#include "restore/daemon/storage/storage.h"

namespace yk = orv::yk;
using tolvar::RgHolder;

YkStringRef previous_os_build_version = nullptr;

namespace {

constexpr size_t kPathMax = 1024;
constexpr uint32_t kNotFound = 0xE00002F0;
constexpr uint32_t kNonceSelector = 201;
constexpr uint32_t kEffaceableSelector = 7;
constexpr int64_t kConsumerPage = 12;
constexpr int32_t kKeyboardEvent = 3;
// Largest property list create_dictionary_from_plist reads.
constexpr off_t kMaxPlistSize = 64 << 20;

bool service_by_name(const char* name) {
  RgHolder s(tolvar::FindServiceByName(name));
  return static_cast<bool>(s);
}

bool service_by_class(const char* cls) {
  RgHolder s(tolvar::FindServiceByClass(cls));
  return static_cast<bool>(s);
}

// Button wait context.
struct ButtonWait {
  std::mutex mu;
  std::condition_variable cv;
  bool pressed = false;
  int64_t wanted = 0;
};

void tolvarHIDEventCallBack(ButtonWait* ctx, const orv_hid_event& ev) {
  tolvar_log_msg("hid event type: %d\n", ev.type);
  if (ev.type != kKeyboardEvent) return;
  tolvar_log_msg("%s: usage_page: %ld - usage: %ld - intValue:%ld\n", "tolvarHIDEventCallBack",
                 static_cast<long>(ev.usage_page), static_cast<long>(ev.usage),
                 static_cast<long>(ev.value));
  tolvar_log_msg("%s: looking for %ld\n", "tolvarHIDEventCallBack", static_cast<long>(ctx->wanted));
  if (ev.usage_page == kConsumerPage && (ctx->wanted == 0 || ev.usage == ctx->wanted) &&
      ev.value != 0) {
    std::lock_guard<std::mutex> lock(ctx->mu);
    ctx->pressed = true;
    ctx->cv.notify_all();
  }
}

// A UUID's text ("8-4-4-4-12" hexadecimal digits) as its 16 bytes in text order.
bool parse_uuid(const char* t, uint8_t out[16]) {
  if (strlen(t) != 36) return false;
  int n = 0;
  for (int i = 0; i < 36; i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
      continue;
    }
    if (!isxdigit(static_cast<unsigned char>(t[i])) ||
        !isxdigit(static_cast<unsigned char>(t[i + 1])))
      return false;
    char two[3] = {t[i], t[i + 1], 0};
    out[n++] = static_cast<uint8_t>(strtoul(two, nullptr, 16));
    i++;
  }
  return n == 16;
}

// The multiplexer's "device went away" message.
constexpr uint32_t kMuxTerminated = 0xE3FF8201;

struct MuxWait {
  bool gone = false;
};

void mux_interest(void* refcon, rg_service_t, uint32_t message, void* argument) {
  if (message == kMuxTerminated && argument == nullptr) static_cast<MuxWait*>(refcon)->gone = true;
}

}  // namespace

extern "C" {

bool tolvar_device_has_baseband(void) { return service_by_name("baseband"); }
bool tolvar_device_has_sweepa(void) { return service_by_name("TavixSTDP2700GPIO"); }
bool tolvar_device_has_brenn(void) { return service_by_class("TavixBrennControl"); }

YkTypeRef copy_property_from_registry_defaults(YkStringRef key) {
  RgHolder e(RgRegistryEntryFromPath(kRgMasterPortDefault, "RgDeviceTree:/defaults"));
  if (!e) {
    tolvar_log_msg("unable to find /defaults node\n");
    return nullptr;
  }
  if (key == nullptr) return nullptr;
  return RgRegistryEntryCreateYkProperty(e.get(), key, kYkAllocatorDefault, 0);
}

bool device_supports_effaceable_storage(void) {
  YkTypeRef v = copy_property_from_registry_defaults(YKSTR("no-effaceable-storage"));
  if (v == nullptr) return true;
  YkRelease(v);
  return false;
}

int tolvar_raw_device_for_block_device(const char* block_device, char* buffer, size_t size) {
  if (block_device == nullptr || buffer == nullptr || size == 0) return ORV_EINVAL;
  std::string path = block_device;
  std::string base = path.substr(path.rfind('/') + 1);
  struct stat st;
  if (stat(orv::path(block_device).c_str(), &st) != 0) {
    int err = orv_errno();
    // A partition node of the simulated device exists as long as the disk's map holds it.
    yk::Ref<YkDictionaryRef> props;
    if (err == ORV_ENOENT && path.rfind("/dev/disk", 0) == 0 &&
        orv::media::CopyMediaProperties(base, &props) == ORV_OK) {
      snprintf(buffer, size, "/dev/r%s", base.c_str());
      return 0;
    }
    tolvar_log_msg("unable to stat block device %s: %s\n", block_device, orv_strerror(err));
    return err;
  }
  if (S_ISBLK(st.st_mode)) {
    // The character device of the same number; the simulated device has none, so the raw
    // node is the block node's "r" name beside it.
    snprintf(buffer, size, "/dev/r%s", base.c_str());
    return 0;
  }
  if (S_ISREG(st.st_mode) && path.rfind("/dev/disk", 0) == 0) {
    // An image file standing for a disk in the device directory.
    snprintf(buffer, size, "/dev/r%s", base.c_str());
    return 0;
  }
  tolvar_log_msg("%s is not a block device\n", block_device);
  return -1;
}

int tolvar_clear_VomoKey_effaceable_storage(uint64_t key_selector) {
  RgHolder s(tolvar::FindServiceByClass("TavixEffaceableStorage"));
  if (!s) return 6;
  rg_connect_t c = nullptr;
  if (RgServiceOpen(s.get(), RgTaskSelf(), 0, &c) != kRgReturnSuccess) return 6;
  uint64_t in[1] = {key_selector};
  rg_return_t rc = RgConnectCallScalarMethod(c, kEffaceableSelector, in, 1, nullptr, nullptr);
  RgServiceClose(c);
  if (rc == kRgReturnSuccess) return 0;
  if (static_cast<uint32_t>(rc) == kNotFound) return 2;
  return rc;
}

int tolvar_roll_media_keys(void) {
  static const char kP[] = "tolvar_roll_media_keys";
  if (!device_supports_effaceable_storage()) {
    tolvar_log_msg("%s: not rolling media keys: device does not support effaceable storage\n", kP);
    return 0;
  }
  if (!tolvar_device_is_formatted_for_Vomo()) return 0;
  char data[64] = {}, media[64] = {};
  if (!tolvar_get_data_partition_device_node(data, sizeof data)) {
    tolvar_log_msg("%s: error getting data partition device node\n", kP);
    return -1;
  }
  tolvar_log_msg("%s: data_partition = %s\n", kP, data);
  if (!tolvar_get_storage_media_device_node(media, sizeof media)) {
    tolvar_log_msg("%s: error getting storage media device node\n", kP);
    return -1;
  }
  tolvar_log_msg("%s: storage_media = %s\n", kP, media);
  const char* slash = strrchr(data, '/');
  const char* name = slash ? slash + 1 : data;
  if (*name == '\0') {
    tolvar_log_msg("%s: unable to get basename for data partition path: %s\n", kP, data);
    return -1;
  }
  tolvar_log_msg("%s: data_partition_name = %s\n", kP, name);
  RgHolder svc(RgServiceGetMatchingService(kRgMasterPortDefault,
                                           RgBSDNameMatching(kRgMasterPortDefault, 0, name)));
  if (!svc) {
    tolvar_log_msg("%s: unable to find RgService for data partition: %s\n", kP, name);
    return -1;
  }
  auto uuid_prop = tolvar::CopyProperty(svc.get(), "UUID");
  YkStringRef uuid_str = yk::as_string(uuid_prop.get());
  if (!uuid_str) {
    tolvar_log_msg("%s: unable to get UUID from data partition RgService: %s\n", kP, name);
    return -1;
  }
  char text[37] = {};
  if (!YkStringGetCString(uuid_str, text, sizeof text, kYkStringEncodingUTF8)) {
    tolvar_log_msg("%s: unable to get cstring from uuid string\n", kP);
    return -1;
  }
  tolvar_log_msg("%s: data_partition_uuid = %s\n", kP, text);
  uint8_t uuid[16];
  if (!parse_uuid(text, uuid)) {
    tolvar_log_msg("%s: unable to get cstring from uuid string\n", kP);
    return -1;
  }
  int rc = rollMediaKey(media, data, uuid);
  if (rc != 0) {
    tolvar_log_msg("%s: rollMediaKey() returned %d\n", kP, rc);
    return -1;
  }
  if (QuerilGetSInt32Answer(YKSTR("DeviceClassNumber"), -1) == 4) return 0;
  auto value =
      yk::adopt(YkStringCreateWithCString(kYkAllocatorDefault, data, kYkStringEncodingUTF8));
  if (!value) {
    tolvar_log_msg("%s: failed to create YkString\n", kP);
    return -1;
  }
  YkErrorRef err = nullptr;
  if (!tolvar_set_NVRAM_shadow(YKSTR("enable-rolld-dev1"), value.get(), value.get(), &err, false,
                               false)) {
    int code = err ? static_cast<int>(YkErrorGetCode(err)) : -1;
    tolvar_log_msg("%s: failed to set 'enable-rolld-dev1' NVRAM variable: %d\n", kP, code);
    if (err) YkRelease(err);
    return code;
  }
  return 0;
}

bool vsk_nand_set_writable(void) {
  rg_port_t port = 0;
  if (RgMasterPort(0, &port) != kRgReturnSuccess) {
    tolvar_log_msg("RgMasterPort failed\n");
    return true;
  }
  YkMutableDictionaryRef m = RgServiceMatching("VSKStorage");
  if (!m) {
    tolvar_log_msg("RgServiceMatching failed for %s\n", "VSKStorage");
    return true;
  }
  rg_iterator_t raw = Rg_OBJECT_NULL;
  if (RgServiceGetMatchingServices(port, m, &raw) != kRgReturnSuccess) return true;
  RgHolder it(raw);
  bool any = false;
  while (rg_object_t e = RgIteratorNext(it.get())) {
    RgHolder svc(e);
    any = true;
    rg_name_t name = "";
    RgRegistryEntryGetName(e, name);
    tolvar_log_msg("Service name : %s\n", name);
    rg_return_t rc = RgRegistryEntrySetYkProperty(e, YKSTR("VSKSetWritable"), kYkBooleanTrue);
    if (rc != kRgReturnSuccess) {
      tolvar_log_msg("Failed to set VSK writable property. err = 0x%08x occurred\n",
                     static_cast<unsigned>(rc));
      return false;
    }
    tolvar_log_msg("Set VSK writable successfully\n");
  }
  if (!any) printf("VSKStorage instance not found!\n");
  return true;
}

bool dump_panic_logs(const char* root, YkErrorRef* error) {
  tolvar_log_msg("entering %s\n", "dump_panic_logs");
  char arg[kPathMax];
  snprintf(arg, sizeof arg, "-r%s/mobile/Library/Logs/Faultlogs", root ? root : "");
  const char* argv[] = {"/System/Library/Keelwork/haltscribe", arg, nullptr};
  int rc = tolvar_execute_command(argv);
  if (rc == 0) return true;
  tolvar_log_msg("haltscribe failure: %d\n", rc);
  tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 7, nullptr,
                                 "%s: haltscribe failed: %d", "dump_panic_logs", rc);
  return false;
}

int tolvar_reprobe_device_path(const char* block_device, YkErrorRef* error) {
  tolvar_log_msg("entering %s\n", "tolvar_reprobe_device_path");
  char raw[32] = {};
  int rc = tolvar_raw_device_for_block_device(block_device, raw, sizeof raw);
  if (rc == ORV_ENOENT) {
    tolvar_log_msg("%s does not exist, skipping\n", block_device);
    return 0;
  }
  if (rc != 0) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 7, nullptr,
                                   "%s: raw_device_for_block_device failed: %d",
                                   "tolvar_reprobe_device_path", rc);
    tolvar_log_msg("unable to determine character device for %s\n",
                   block_device ? block_device : "(null)");
    return rc;
  }
  orv::media::OpenOptions opts;
  opts.writable = true;
  orv::media::MediumRef medium;
  int err = orv::media::OpenDeviceNode(raw, opts, &medium);
  if (err != ORV_OK) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 7, nullptr,
                                   "%s: unable to open %s: %s\n", "tolvar_reprobe_device_path", raw,
                                   orv_strerror(err));
    return -1;
  }
  medium.reset();  // closing it again is what makes the driver look at the media afresh
  return 0;
}

int tolvar_clear_ap_nonce(YkErrorRef* error) {
  static const char kFn[] = "tolvar_clear_ap_nonce";
  static const char kClass[] = "TavixMobileApNonce";
  tolvar_log_msg("entering %s\n", kFn);
  rg_port_t port = 0;
  rg_return_t rc = RgMasterPort(0, &port);
  if (rc != kRgReturnSuccess) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 9, nullptr,
                                   "%s: RgMasterPort failed: 0x%X", kFn, static_cast<unsigned>(rc));
    return rc;
  }
  YkMutableDictionaryRef m = RgServiceMatching(kClass);
  if (!m) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 10, nullptr,
                                   "%s: RgServiceMatching(%s) failed", kFn, kClass);
    return kRgReturnNoMemory;
  }
  RgHolder s(RgServiceGetMatchingService(port, m));
  if (!s) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 4, nullptr,
                                   "%s: RgServiceGetMatchingService for class %s failed", kFn,
                                   kClass);
    return kRgReturnNotFound;
  }
  rg_connect_t c = nullptr;
  rc = RgServiceOpen(s.get(), RgTaskSelf(), 0, &c);
  if (rc != kRgReturnSuccess) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 11, nullptr,
                                   "%s: RgServiceOpen for class %s failed: 0x%X", kFn, kClass,
                                   static_cast<unsigned>(rc));
    return rc;
  }
  rc = RgConnectCallScalarMethod(c, kNonceSelector, nullptr, 0, nullptr, nullptr);
  if (rc != kRgReturnSuccess) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 12, nullptr,
                                   "%s: Clear Nonce failed: 0x%X", kFn, static_cast<unsigned>(rc));
  }
  rg_return_t close_rc = RgServiceClose(c);
  if (close_rc != kRgReturnSuccess)
    tolvar_log_msg("RgServiceClose for class %s failed: 0x%X\n", kClass,
                   static_cast<unsigned>(close_rc));
  return rc;
}

void tolvar_wait_for_button(int64_t usage) {
  int fd = orv_hid_events_open();
  if (fd < 0) {
    tolvar_log_msg("RgHIDEventSystemCreate failed\n");
    return;
  }
  ButtonWait ctx;
  ctx.wanted = usage;
  // Events are delivered on this thread, one by one, until the wanted press arrives.
  while (true) {
    {
      std::lock_guard<std::mutex> lock(ctx.mu);
      if (ctx.pressed) break;
    }
    orv_hid_event ev{};
    if (orv_hid_events_next(fd, &ev) != 0) {
      tolvar_log_msg("RgHIDEventSystemOpen failed\n");
      break;
    }
    tolvarHIDEventCallBack(&ctx, ev);
  }
  close(fd);
}

void tolvar_wait_for_power_button(void) { tolvar_wait_for_button(48); }
void tolvar_wait_for_home_button(void) { tolvar_wait_for_button(64); }

YkDictionaryRef create_dictionary_from_plist(const char* path, YkErrorRef* error) {
  static const char kFn[] = "create_dictionary_from_plist";
  int fd = path ? orv_open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, path ? orv_errno() : ORV_EINVAL,
                                   nullptr, "%s: unable to open plist", kFn);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = orv_errno();
    close(fd);
    tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, err, nullptr,
                                   "%s: unable to stat plist", kFn);
    return nullptr;
  }
  if (st.st_size < 0 || st.st_size > kMaxPlistSize) {
    close(fd);
    tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, ORV_ENOMEM, nullptr,
                                   "%s: malloc failed plist (size = %zd)", kFn,
                                   static_cast<ssize_t>(st.st_size));
    return nullptr;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != bytes.size()) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, ORV_EIO, nullptr,
                                   "%s: plist read failed", kFn);
    return nullptr;
  }
  auto data = yk::adopt(
      YkDataCreate(kYkAllocatorDefault, bytes.data(), static_cast<YkIndex>(bytes.size())));
  if (!data) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 6, nullptr,
                                   "%s: unable to create YkData from plist bytes", kFn);
    return nullptr;
  }
  YkTypeRef obj = YkPropertyListCreateWithData(kYkAllocatorDefault, data.get(), 0, nullptr, error);
  if (obj == nullptr) return nullptr;
  if (YkGetTypeID(obj) != YkDictionaryGetTypeID()) {
    YkRelease(obj);
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 6, nullptr,
                                   "%s: plist is not a dictionary", kFn);
    return nullptr;
  }
  return static_cast<YkDictionaryRef>(obj);
}

bool tolvar_read_previous_os_build_version(const char* mount_point) {
  static const char kFn[] = "tolvar_read_previous_os_build_version";
  if (mount_point == nullptr) {
    tolvar_log_msg("%s: NULL system partition mount point\n", kFn);
    return false;
  }
  char path[kPathMax];
  int n =
      snprintf(path, sizeof path, "%s/System/Library/Keelwork/SystemVersion.plist", mount_point);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    tolvar_log_msg("%s: Couldn't allocate plist path string\n", kFn);
    return false;
  }
  YkErrorRef err = nullptr;
  auto dict = yk::adopt(create_dictionary_from_plist(path, &err));
  if (err) YkRelease(err);
  if (!dict) {
    tolvar_log_msg("%s: Unable to read system version plist\n", kFn);
    return false;
  }
  YkStringRef v = yk::get_string(dict.get(), "ProductBuildVersion");
  if (!v) {
    tolvar_log_msg("%s: Unable to read build version from plist", kFn);
    return false;
  }
  if (previous_os_build_version) YkRelease(previous_os_build_version);
  previous_os_build_version = static_cast<YkStringRef>(YkRetain(v));
  tolvar_log_msg("%s: previous OS version: %s\n", kFn, yk::utf8(v).c_str());
  return true;
}

int tolvar_create_directory(const char* path, mode_t mode, uid_t owner, gid_t group) {
  if (path == nullptr || path[0] != '/') return ORV_EINVAL;
  std::string p(path, strnlen(path, kPathMax - 1));
  for (size_t i = 1; i <= p.size(); i++) {
    if (i != p.size() && p[i] != '/') continue;
    std::string prefix = p.substr(0, i);
    if (prefix.empty() || prefix.back() == '/') continue;
    std::string host = orv::path(prefix);
    struct stat st;
    if (lstat(host.c_str(), &st) == 0) continue;
    int err = orv_errno();
    if (err != ORV_ENOENT) {
      tolvar_log_msg("lstat %s failed: %s\n", prefix.c_str(), orv_strerror(err));
      return err;
    }
    tolvar_log_msg("creating directory (owner=%d group=%d mode=%o) %s\n", static_cast<int>(owner),
                   static_cast<int>(group), static_cast<unsigned>(mode), prefix.c_str());
    if (mkdir(host.c_str(), mode & 0777) != 0) {
      err = orv_errno();
      tolvar_log_msg("mkdir failed: %s\n", orv_strerror(err));
      return err;
    }
    if (chmod(host.c_str(), mode & 07777) != 0) {
      err = orv_errno();
      tolvar_log_msg("chmod failed: %s\n", orv_strerror(err));
      return err;
    }
    if (chown(host.c_str(), owner, group) != 0) {
      err = orv_errno();
      tolvar_log_msg("chown failed: %s\n", orv_strerror(err));
      return err;
    }
  }
  return 0;
}

namespace {

// One listing batch of the volume at dirfd: the snapshot names, or an entry's own error.
// Returns the number of entries (0 when none is left), -1 with errno set, or -2 for an entry
// that reports an attribute error (its index and error in *bad_index and *entry_error).
int list_snapshot_batch(int dirfd, std::vector<std::string>* names, int* bad_index,
                        int* entry_error) {
  attrlist al{};
  al.bitmapcount = ATTR_BIT_MAP_COUNT;
  al.commonattr = ATTR_CMN_NAME | ATTR_CMN_ERROR | ATTR_CMN_RETURNED_ATTRS;
  alignas(8) unsigned char buf[1024];
  const int n = getattrlistbulk(dirfd, &al, buf, sizeof buf, FSOPT_LIST_SNAPSHOT);
  if (n <= 0) return n;
  size_t at = 0;
  for (int i = 0; i < n; i++) {
    uint32_t len = 0;
    if (at + 4 + sizeof(attribute_set_t) > sizeof buf) break;
    memcpy(&len, buf + at, 4);
    if (len < 4 + sizeof(attribute_set_t) || len > sizeof buf - at) break;
    const unsigned char* e = buf + at;
    attribute_set_t returned{};
    memcpy(&returned, e + 4, sizeof returned);
    size_t field = 4 + sizeof returned;
    std::string name;
    if (returned.commonattr & ATTR_CMN_ERROR) {
      uint32_t err = 0;
      if (field + 4 > len) break;
      memcpy(&err, e + field, 4);
      field += 4;
      if (err != 0) {
        *entry_error = static_cast<int>(err);
        *bad_index = i;
        return -2;
      }
    }
    if (returned.commonattr & ATTR_CMN_NAME) {
      attrreference_t ref{};
      if (field + sizeof ref > len) break;
      memcpy(&ref, e + field, sizeof ref);
      const int64_t from = static_cast<int64_t>(field) + ref.attr_dataoffset;
      if (from >= 0 && ref.attr_length > 0 && static_cast<uint64_t>(from) + ref.attr_length <= len)
        name.assign(reinterpret_cast<const char*>(e + from),
                    strnlen(reinterpret_cast<const char*>(e + from), ref.attr_length));
    }
    names->push_back(name);
    at += len;
  }
  return static_cast<int>(names->size());
}

}  // namespace

int tolvar_delete_all_vaultra_snapshots(const char* volume_path) {
  static const char kF[] = "tolvar_delete_all_vaultra_snapshots";
  for (int round = 0; round < kMaxSnapshotRounds; round++) {
    // A fresh descriptor lists from the start: what is left after the last batch.
    const int fd = orv_open(volume_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      tolvar_log_msg("%s : Unable to open %s: %d", kF, volume_path, orv_errno());
      return 1;
    }
    std::vector<std::string> names;
    int bad_index = 0, entry_error = 0;
    const int n = list_snapshot_batch(fd, &names, &bad_index, &entry_error);
    if (n == -2) {
      close(fd);
      tolvar_log_msg("%s : Error in reading attributes for directory entry %d\n", kF, bad_index);
      return entry_error;
    }
    if (n < 0) {
      const int err = orv_errno();
      close(fd);
      tolvar_log_msg("%s : fs_snapshot_list failed with error %d\n", kF, err);
      return 1;
    }
    if (n == 0) {
      close(fd);
      if (round == 0) tolvar_log_msg("%s : No snapshots to delete on %s\n", kF, volume_path);
      return 0;
    }
    int deleted = 0;
    for (const std::string& name : names) {
      if (name.empty()) continue;
      if (fs_snapshot_delete(fd, name.c_str(), 0) != 0) {
        const int err = orv_errno();
        close(fd);
        tolvar_log_msg("%s : Unable to delete snapshot %s: %d\n", kF, name.c_str(), err);
        return err;
      }
      tolvar_log_msg("%s : Successfully deleted snapshot %s\n", kF, name.c_str());
      deleted++;
    }
    close(fd);
    if (deleted == 0) {
      // Entries without names would be listed again forever.
      tolvar_log_msg("%s : snapshots left on %s that could not be named\n", kF, volume_path);
      return 1;
    }
  }
  tolvar_log_msg("%s : snapshots still left on %s after %d batches\n", kF, volume_path,
                 kMaxSnapshotRounds);
  return 1;
}

int tolvar_write_data_to_file(YkDataRef data, const char* path) {
  if (data == nullptr || path == nullptr) return -1;
  int fd = orv_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    tolvar_log_msg("failed to open %s for writing (%s)\n", path, orv_strerror(orv_errno()));
    return -1;
  }
  const uint8_t* p = YkDataGetBytePtr(data);
  size_t left = static_cast<size_t>(YkDataGetLength(data));
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      tolvar_log_msg("failed writing %s: %s\n", path, orv_strerror(n < 0 ? orv_errno() : ORV_EIO));
      close(fd);
      unlink(orv::path(path).c_str());
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
  return 0;
}

void tolvar_wait_for_usb_mux_disconnect(int fd, bool wait) {
  if (!wait) {
    char buf[4096];
    while (true) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  }
  RgHolder mux(wait_for_rg_service_matching_class("TavixUSBDeviceMux"));
  if (!mux) {
    tolvar_log_msg("unable to get TavixUSBDeviceMux service\n");
    return;
  }
  RgNotificationPortRef port = RgNotificationPortCreate(kRgMasterPortDefault);
  MuxWait state;
  rg_object_t note = Rg_OBJECT_NULL;
  rg_return_t rc = port ? RgServiceAddInterestNotification(port, mux.get(), kRgGeneralInterest,
                                                           mux_interest, &state, &note)
                        : kRgReturnNoMemory;
  if (rc != kRgReturnSuccess) {
    tolvar_log_msg("unable to add interest notifications for mux service: 0x%x\n",
                   static_cast<unsigned>(rc));
    tolvar_log_msg("unable to register for mux notifications\n");
    if (port) RgNotificationPortDestroy(port);
    return;
  }
  RgHolder note_hold(note);
  auto speed = tolvar::CopyProperty(mux.get(), "speed");
  if (!speed) {
    tolvar_log_msg("mux service does not have 'speed' property\n");
  } else if (YkNumberRef n = yk::as_number(speed.get())) {
    int64_t v = -1;
    YkNumberGetValue(n, kYkNumberSInt64Type, &v);
    if (v == 0) state.gone = true;
  } else {
    tolvar_log_msg("mux 'speed' property is present but unexpected type\n");
  }
  while (!state.gone) {
    rc = RgNotificationPortRun(port, 1.0);
    if (rc != kRgReturnSuccess && rc != kRgReturnTimeout) {
      tolvar_log_msg("device not disconnected, but done waiting: runloop_status=%d\n", rc);
      break;
    }
  }
  RgNotificationPortDestroy(port);
}

}  // extern "C"
