// The simulated container driver: publishes the container and the volumes of every disk or
// partition of the device directory that holds a container (through the registry's
// container provider),
// and serves the container's user client: method 0 creates a volume from a volume format
// record, method 1 precedes re-creating the volume at an index (the volume there is deleted
// and reaped, so that method 0 can make it again).
//
// Results of calls: 0, or 0xc000 with the error number in the low 14 bits.
//
// A fault for tests: "/velk-container.plist" of the device directory, {"fail": {selector
// (decimal string): error number}}, makes every call of that selector fail with the number,
// changing nothing. An absent or unreadable file injects nothing.
//
// The driver keeps the keys of encrypted and effaceable volumes (velk_key_store.h): linking
// it registers its key store with the volume layer.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "container/core/nx.h"
#include "container/core/nxlog.h"
#include "container/core/obj_cache.h"
#include "container/mount/nx_mount.h"
#include "container/mount/nx_options.h"
#include "container/omap/reaper.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"
#include "devices/velkcontainer/velk_key_store.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/devfile/devfile.h"
#include "platform/media/device_node.h"
#include "platform/media/fsinfo.h"
#include "platform/plist/yk.h"
#include "platform/registry/registry.h"
#include "platform/registry/user_client.h"

namespace {

// Reads block 0 without the library: only disks and partitions with the container magic are
// mounted. A partition node without an entry of its own is read at its start in the disk.
bool has_container_magic(const std::string& dev) {
  std::string node = dev;
  uint64_t start = 0, length = 0;
  if (orv::media::LocatePartitionNode(dev, &node, &start, &length) != 0) {
    node = dev;
    start = 0;
  }
  const int fd = orv_open(node.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t b[36] = {};
  const bool ok =
      pread(fd, b, sizeof b, static_cast<off_t>(start)) == static_cast<ssize_t>(sizeof b) &&
      memcmp(b + orv::media::kVelkContainerMagicOffset, orv::media::kVelkContainerMagic,
             sizeof orv::media::kVelkContainerMagic) == 0;
  close(fd);
  return ok;
}

void uuid_text(const uint8_t u[16], char out[37]) {
  snprintf(out, 37, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0],
           u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
           u[15]);
}

// The driver carries the whole container library, the volume layer included, as the kernel's
// driver would: it registers that layer itself before it mounts, whichever program loaded it.
int mount_container(const std::string& dev, const nx_mount_options* nmo, nx_t** nx) {
  velk_register_all();
  return nx_mount(dev.c_str(), nmo, nx);
}

uint32_t max_volumes(nx_t* nx) {
  return std::min<uint32_t>(nx->nx_sb->nx_max_file_systems, NX_MAX_FILE_SYSTEMS);
}

int provide(const char* bsd_name, char container_uuid[37], RgContainerVolume* out, int max) {
  const std::string dev = std::string("/dev/") + bsd_name;
  if (!has_container_magic(dev)) return -1;
  nx_mount_options nmo;
  nx_mount_options_parse(nullptr, &nmo);
  nmo.mount_flags |= NX_MNT_RDONLY;
  // A look-up mounts the container in passing: its progress messages would fill the log of
  // every program that walks the registry.
  struct Quiet {
    int old = nxlog_set_thread_quiet(1);
    ~Quiet() { nxlog_set_thread_quiet(old); }
  } quiet;
  nx_t* nx = nullptr;
  if (mount_container(dev, &nmo, &nx) != 0) return -1;
  uuid_text(nx->nx_sb->nx_uuid, container_uuid);
  int n = 0;
  for (uint32_t slot = 0; slot < max_volumes(nx) && n < max; slot++) {
    const uint64_t oid = nx->nx_sb->nx_fs_oid[slot];
    if (!oid) continue;
    velk_t* v = nullptr;
    if (velk_get(nx, oid, 0, 0, &v) != 0) continue;
    RgContainerVolume& r = out[n++];
    memset(&r, 0, sizeof r);
    r.slot = slot;
    r.role = v->sb->velk_role;
    uuid_text(v->sb->velk_vol_uuid, r.uuid);
    snprintf(r.name, sizeof r.name, "%.*s", static_cast<int>(sizeof r.name - 1),
             v->sb->velk_volname);
    obj_release(&v->velk_obj);
  }
  nx_unmount(nx);
  return n;
}

const RgContainerProvider kProvider = {provide};

struct connection {
  std::string device;
};

rg_return_t as_result(int err) {
  return err ? static_cast<rg_return_t>(0xc000 | (err & 0x3fff)) : 0;
}

rg_return_t uc_open(rg_service_t service, uint32_t type, void** context) {
  if (type != 0) return static_cast<rg_return_t>(0xe00002c2);  // bad argument
  rg_registry_entry_t parent = 0;
  if (RgRegistryEntryGetParentEntry(service, kRgServicePlane, &parent) != kRgReturnSuccess)
    return static_cast<rg_return_t>(0xe00002c0);
  YkTypeRef p = RgRegistryEntryCreateYkProperty(parent, YKSTR("BSD Name"), kYkAllocatorDefault, 0);
  RgObjectRelease(parent);
  char bsd[128];
  const bool ok =
      p && YkGetTypeID(p) == YkStringGetTypeID() &&
      YkStringGetCString(static_cast<YkStringRef>(p), bsd, sizeof bsd, kYkStringEncodingUTF8);
  YkRelease(p);
  if (!ok) return static_cast<rg_return_t>(0xe00002c0);
  *context = new connection{std::string("/dev/") + bsd};
  return kRgReturnSuccess;
}

int create_volume(const std::string& dev, const velk_format_options* opts) {
  nx_mount_options nmo;
  nx_mount_options_parse(nullptr, &nmo);
  nx_t* nx = nullptr;
  int err = mount_container(dev, &nmo, &nx);
  if (err) return err;
  velk_t* v = nullptr;
  err = velk_newfs(nx, opts, &v);
  if (!err) velk_unmount(v);
  nx_unmount(nx);
  return err;
}

int clear_slot(const std::string& dev, uint32_t index) {
  nx_mount_options nmo;
  nx_mount_options_parse(nullptr, &nmo);
  nx_t* nx = nullptr;
  int err = mount_container(dev, &nmo, &nx);
  if (err) return err;
  if (index >= max_volumes(nx))
    err = ORV_EINVAL;
  else if (nx->nx_sb->nx_fs_oid[index]) {
    uint64_t id = 0;
    err = velk_deletefs(nx, index, &id);
    if (!err) err = nx_reaper_wait(nx, id);
  }
  nx_unmount(nx);
  return err;
}

// The error number the fault file sets for a selector, or 0.
int forced_error(uint32_t selector) {
  orv::yk::Ref<YkDictionaryRef> faults;
  if (orv::devfile::load("/velk-container.plist", &faults) != ORV_OK || !faults) return 0;
  YkDictionaryRef fail = orv::yk::get_dict(faults.get(), "fail");
  YkNumberRef n = fail ? orv::yk::get_number(fail, std::to_string(selector).c_str()) : nullptr;
  int64_t v = 0;
  if (!n || !YkNumberGetValue(n, kYkNumberSInt64Type, &v) || v <= 0 || v > 0x3fff) return 0;
  return static_cast<int>(v);
}

rg_return_t uc_call(void* context, uint32_t selector, const uint64_t*, uint32_t,
                    const void* in_struct, size_t in_size, uint64_t*, uint32_t* out_count,
                    void* out_struct, size_t* out_size) {
  auto* c = static_cast<connection*>(context);
  if (out_count) *out_count = 0;
  if (const int err = forced_error(selector)) {
    if (out_size) *out_size = 0;
    return as_result(err);
  }
  if (selector == 0) {
    if (!in_struct || in_size != sizeof(velk_format_options)) return as_result(ORV_EINVAL);
    velk_format_options opts;
    memcpy(&opts, in_struct, sizeof opts);
    opts.name[sizeof opts.name - 1] = 0;
    const int err = create_volume(c->device, &opts);
    if (out_struct && out_size && *out_size >= 4) {
      memset(out_struct, 0, 4);
      *out_size = 4;
    } else if (out_size) {
      *out_size = 0;
    }
    return as_result(err);
  }
  if (selector == 1) {
    if (out_size) *out_size = 0;
    if (!in_struct || in_size != sizeof(uint32_t)) return as_result(ORV_EINVAL);
    uint32_t index = 0;
    memcpy(&index, in_struct, sizeof index);
    return as_result(clear_slot(c->device, index));
  }
  return static_cast<rg_return_t>(0xe00002c7);  // unsupported
}

void uc_close(void* context) { delete static_cast<connection*>(context); }

const RgUserClientDriver kDriver = {"TavixVelkContainer", uc_open, uc_call, uc_close};

struct Registrar {
  Registrar() {
    static std::once_flag once;
    std::call_once(once, [] {
      RgRegistryRegisterContainerProvider(&kProvider);
      RgUserClientRegisterDriver(&kDriver);
      orv::devices::velk_key_store_install();
    });
  }
} g_registrar;

}  // namespace
