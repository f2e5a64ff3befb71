// Probing the registry below "disk0", reading the Vomo view, and the partition listing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/device_node.h"
#include "update/plugin/partition/device_io.h"
#include "update/plugin/partition/partition.h"
#include "update/plugin/partition/registry_util.h"
#include "update/plugin/partition/state.h"
#include "update/plugin/partition/view.h"

using libpartition::RgHold;
namespace yk = orv::yk;
using libpartition::state;

namespace {

constexpr const char kMediaDevice[] = "/dev/rdisk0s1";
constexpr const char kContainerType[] = "7C3457EF-0000-11AA-AA11-00306543ECAC";

// The buffer must hold kNodeBuffer bytes. A name too long for it is cut off by snprintf rather
// than written past the end.
void set_node(char* buf, const std::string& bsd_name) {
  snprintf(buf, libpartition::kNodeBuffer, "/dev/%s", bsd_name.c_str());
}

// Which role a registry name stands for: a row, or -1 for an unknown name.
int role_of_name(const std::string& name) {
  // Exact names are tried first; the "OS" search matches anywhere in the name and is
  // case-sensitive, so "FooOS1" becomes the system row while "Foo" gives -1.
  if (name == "System") return PARTITION_SYSTEM;
  if (name == "Data") return PARTITION_DATA;
  if (name == "Baseband Data") return PARTITION_BASEBAND_DATA;
  if (name == "Update") return PARTITION_UPDATE;
  if (name.find("OS") != std::string::npos) return PARTITION_SYSTEM;
  return -1;
}

// The properties of a media entry; false after logging the failure.
bool media_properties(rg_object_t entry, yk::Ref<YkDictionaryRef>* out) {
  // The create call hands over a reference, which adopt takes so that it is released with the Ref.
  // On failure *out keeps its previous value.
  YkMutableDictionaryRef p = nullptr;
  const rg_return_t r = RgRegistryEntryCreateYkProperties(entry, &p, kYkAllocatorDefault, 0);
  if (r != kRgReturnSuccess || p == nullptr) {
    _partition_log("unable to get properies for media registry entry: 0x%.8x",
                   static_cast<unsigned>(r));
    return false;
  }
  *out = yk::adopt(static_cast<YkDictionaryRef>(p));
  return true;
}

}  // namespace

extern "C" {

// Walks the registry below disk0 once and writes the node path of each role it recognises into the
// shared state. Returns 1 on success, even when no role was found, and 0 on failure. A failure
// midway leaves the rows filled so far in the state.
int _probe_media(void) {
  auto& s = state();
  // Rows have to start empty: the duplicate test further down takes a non-empty node as proof that
  // this same walk already filled the row.
  for (auto& row : s.table) row.node[0] = 0;
  s.velk_container_device_node_path[0] = 0;
  s.using_Velk = false;
  RgHold disk(libpartition::service_for_bsd_name("disk0"));
  if (!disk) {
    _partition_log("unable to find service for %s", "disk0");
    return 0;
  }
  // Waits before the iterator is created, so that the walk starts once the disk's service has
  // settled.
  RgServiceWaitQuiet(disk.get(), nullptr);
  // A default that holds until a media object with the Vomo hint replaces it with its own node.
  snprintf(s.storage_device_node_path, sizeof s.storage_device_node_path, "/dev/disk0");

  rg_iterator_t it_raw = Rg_OBJECT_NULL;
  rg_return_t r = RgRegistryEntryCreateIterator(disk.get(), kRgServicePlane,
                                                kRgRegistryIterateRecursively, &it_raw);
  if (r != kRgReturnSuccess) {
    _partition_log("unable to create child iterator: 0c%.8x", static_cast<unsigned>(r));
    return 0;
  }
  RgHold it(it_raw);
  // Becomes true once disk0s1s1 has been seen, or once an "OS" volume was found before it, and
  // stays true for the rest of the walk.
  bool standard_slot = false;
  for (;;) {
    RgHold entry(RgIteratorNext(it.get()));
    if (!entry) break;
    if (!RgObjectConformsTo(entry.get(), "RgMedia")) continue;
    rg_name_t name_buf = {};
    RgRegistryEntryGetName(entry.get(), name_buf);
    yk::Ref<YkDictionaryRef> props;
    if (!media_properties(entry.get(), &props)) return 0;
    std::string bsd, hint;
    const bool has_bsd = libpartition::dict_string(props.get(), "BSD Name", &bsd);
    if (has_bsd && bsd == "disk0s1s1") standard_slot = true;
    libpartition::dict_string(props.get(), "Content Hint", &hint);
    // The two hints are tested before the name, so a map or container object is recorded by its
    // hint and doesn't reach the role lookup.
    if (hint == "Vomo_Media") {
      if (!has_bsd) {
        _partition_log("Vomo media object with no bsd name");
        return 0;
      }
      set_node(s.storage_device_node_path, bsd);
      continue;
    }
    if (hint == kContainerType) {
      if (!has_bsd) {
        _partition_log("Velk Container object with no bsd name");
        return 0;
      }
      set_node(s.velk_container_device_node_path, bsd);
      _partition_log("Velk Container %s\n", s.velk_container_device_node_path);
      // The walk goes on after a container, so volumes that come later still get their rows.
      s.using_Velk = true;
      continue;
    }
    const std::string name = name_buf;
    int row = role_of_name(name);
    // Reached by names matched through "OS", not by "System" itself. The volume is still accepted;
    // setting the flag keeps the message from being repeated.
    if (row == PARTITION_SYSTEM && name != "System" && !standard_slot) {
      _partition_log("found system volume not at disk0s1s1: %s\n", name.c_str());
      standard_slot = true;
    }
    if (row < 0) {
      // A volume "Foo" at disk0s1s1 sets the flag a few lines above and so can be taken as the
      // system volume here. Without the flag, an unknown name is skipped.
      if (standard_slot && s.system_device_node_path[0] == 0) {
        _partition_log(
            "looking for a system volume, and found unknown volume '%s'. using it as the "
            "system volume.\n",
            name.c_str());
        row = PARTITION_SYSTEM;
      } else {
        _partition_log("unexpected partition '%s' - skipping", name.c_str());
        continue;
      }
    }
    auto& role = s.table[row];
    // Two volumes for one role make the choice ambiguous, so the whole probe fails instead of
    // keeping the first.
    if (role.node[0] != 0) {
      _partition_log("encountered second '%s' partition; original was '%s'", name.c_str(),
                     role.node);
      return 0;
    }
    // The role's node is the leaf at or after this object in the walk.
    yk::Ref<YkDictionaryRef> leaf_props = props;
    RgHold leaf_hold;
    // An object that is itself a leaf passes at once. Otherwise the search goes forward: if "Data"
    // at disk0s1s2 is no leaf and the next leaf media object is disk0s3, the row gets
    // /dev/disk0s3.
    while (!libpartition::dict_bool(leaf_props.get(), "Leaf")) {
      // This is the iterator of the outer loop, so entries consumed here are not visited again as
      // candidates for a role.
      leaf_hold.reset(RgIteratorNext(it.get()));
      if (!leaf_hold) {
        _partition_log("ran out of registry entries without finding a leaf media object");
        return 0;
      }
      if (!RgObjectConformsTo(leaf_hold.get(), "RgMedia")) {
        // A null dictionary reads as Leaf being false, which keeps the loop going past objects
        // that are not media.
        leaf_props.reset(nullptr);
        continue;
      }
      if (!media_properties(leaf_hold.get(), &leaf_props)) return 0;
    }
    std::string leaf_bsd;
    if (!libpartition::dict_string(leaf_props.get(), "BSD Name", &leaf_bsd)) {
      _partition_log("leaf media object with no bsd name");
      return 0;
    }
    set_node(role.node, leaf_bsd);
  }
  return 1;
}

// Returns a descriptor that the caller must close, or -1. Once the open has succeeded, both
// failing checks close it before returning.
int _open_media_device(int flags) {
  const int fd = orv_open(kMediaDevice, flags | O_CLOEXEC);
  if (fd < 0) {
    _partition_log("failed to open %s", kMediaDevice);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    _partition_log("failed to stat %s", kMediaDevice);
    close(fd);
    return -1;
  }
  if (!orv::media::XwNodeIsCharacterDevice(kMediaDevice, fd)) {
    _partition_log("%s is not a suitable device (try /dev/rdisk*)", kMediaDevice);
    close(fd);
    return -1;
  }
  return fd;
}

// Writes one UTF-16 unit per character, with no terminator, and leaves the units after the text as
// they were. Callers that need zero padding must pass a zeroed array. A name of exactly 36
// characters fits.
int get_unicode_partition_name(int row, uint16_t name[36]) {
  if (row < 0 || row >= PARTITION_ROWS) return 0;
  const char* text = state().table[row].name;
  const size_t n = strlen(text);
  if (n > 36) return 0;
  for (size_t i = 0; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Below 0x80 a byte equals its UTF-16 unit; higher bytes would need decoding, so the name is
    // refused.
    if (c >= 0x80) return 0;
    name[i] = c;
  }
  return 1;
}

// Each output may be null and is then skipped. The header and entry buffers must hold
// PARTITION_HEADER_COPY and PARTITION_ENTRIES_COPY bytes.
int _probe_vomo_media(VomoGPTHeader* header, VomoGPTEntry* entries, VomoMediaProperties* geometry) {
  libpartition::View view;
  if (!libpartition::read_view(&view)) return 0;
  if (geometry != nullptr) {
    if (vomoInitMediaGeometry(geometry, view.block_size * view.block_count, view.block_size) != 0) {
      _partition_log("Device %s not suitable", kMediaDevice);
      return 0;
    }
    // Set after the init call, so that both fields hold the view's values whatever that call left
    // in them.
    geometry->media_size = view.block_size * view.block_count;
    geometry->block_size = view.block_size;
  }
  if (header != nullptr) memcpy(header, &view.header, PARTITION_HEADER_COPY);
  if (entries != nullptr) memcpy(entries, view.entries, PARTITION_ENTRIES_COPY);
  return 1;
}

// The probe has to come first, since it sets using_Velk and the node paths printed below. A
// container counts as success with nothing to list.
int list_all_partitions(void) {
  if (!_probe_media()) {
    _partition_log("error probing media");
    return -1;
  }
  auto& s = state();
  if (s.using_Velk) {
    _partition_log("media is velk formatted");
    return 0;
  }
  // With three null outputs nothing is copied; the call just tells whether the view can be read.
  if (!_probe_vomo_media(nullptr, nullptr, nullptr)) {
    _partition_log("error probing Vomo media");
    return -1;
  }
  _partition_log("Partitions on device %s:", s.storage_device_node_path);
  for (unsigned long i = 0; i < PARTITION_ROWS; i++) {
    const auto& row = s.table[i];
    if (row.index < 0 || row.node[0] == 0) continue;
    _partition_log("%lu: Partition name: %s\n\tGPT index: %d\n\tDevice node path: %s", i, row.name,
                   row.index, row.node);
  }
  return 0;
}

}  // extern "C"
