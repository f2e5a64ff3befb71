// Maps a device path to its container's raw device through the device registry.
#include "container-tools/check/container_path.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "container-tools/check/chk_log.h"
#include "platform/media/device_node.h"
#include "platform/plist/yk.h"
#include "platform/registry/registry.h"

namespace {

// Releases a registry object when it goes out of scope.
struct RgHold {
  rg_object_t o = Rg_OBJECT_NULL;
  ~RgHold() {
    // The destructor releases whatever o holds at that moment, so code may replace o as long as it
    // releases the old object first.
    if (o != Rg_OBJECT_NULL) RgObjectRelease(o);
  }
};

}  // namespace

extern "C" char* container_device_path(const char* path, int32_t* volume_index) {
  *volume_index = -1;
  // "/dev/rdisk1s2", "/dev/disk1s2" and "disk1s2" all end up as "disk1s2", the form used for the
  // registry lookup.
  const char* name = path;
  if (strncmp(name, "/dev/", 5) == 0) name += 5;
  if (*name == 'r') name++;
  if (strncmp(name, "disk", 4) != 0) {
    chk_warning("%s: not a valid disk name/path\n", path);
    return nullptr;
  }
  RgHold entry;
  entry.o = RgServiceGetMatchingService(kRgMasterPortDefault,
                                        RgBSDNameMatching(kRgMasterPortDefault, 0, name));
  if (entry.o == Rg_OBJECT_NULL) {
    chk_warning("%s: couldn't find VELK container\n", name);
    return nullptr;
  }
  int32_t index = -1;
  if (RgObjectConformsTo(entry.o, "TavixVELKVolume")) {
    rg_name_t location;
    rg_return_t r = RgRegistryEntryGetLocationInPlane(entry.o, kRgServicePlane, location);
    if (r != kRgReturnSuccess) {
      chk_warning("%s: error %d from RgRegistryEntryGetLocationInPlane\n", name, r);
      return nullptr;
    }
    location[sizeof(rg_name_t) - 1] = '\0';
    // A location of "2" gives index 1. strtol stops at the first character that is not a digit,
    // and text without a leading number gives 0, so index -1.
    index = static_cast<int32_t>(strtol(location, nullptr, 10)) - 1;
    for (int up = 0; up < 2; up++) {
      rg_registry_entry_t parent = Rg_OBJECT_NULL;
      r = RgRegistryEntryGetParentEntry(entry.o, kRgServicePlane, &parent);
      if (r != kRgReturnSuccess) {
        chk_warning("%s: error %d from RgRegistryEntryGetParentEntry\n", name, r);
        return nullptr;
      }
      // The child is released only after its parent has been fetched. entry then owns the parent,
      // so an early return still releases one object, once.
      RgObjectRelease(entry.o);
      entry.o = parent;
    }
  }
  YkMutableDictionaryRef props = nullptr;
  rg_return_t r = RgRegistryEntryCreateYkProperties(entry.o, &props, nullptr, 0);
  if (r != kRgReturnSuccess || props == nullptr) {
    chk_warning("%s: error %d from RgRegistryEntryCreateYkProperties\n", name, r);
    return nullptr;
  }
  const void* bsd = YkDictionaryGetValue(props, YKSTR("BSD Name"));
  if (bsd == nullptr || YkGetTypeID(bsd) != YkStringGetTypeID()) {
    chk_warning("%s: can't get BSD name of container\n", name);
    YkRelease(props);
    return nullptr;
  }
  // "/dev/r" fills 6 of the 32 bytes and leaves 26 for the name with its terminator, so "disk1"
  // becomes "/dev/rdisk1" and a name of 26 bytes or more fails the conversion.
  char built[32] = "/dev/r";
  bool ok = YkStringGetCString(static_cast<YkStringRef>(bsd), built + 6, 26, kYkStringEncodingUTF8);
  // bsd was read out of props, so props must live until the name is copied.
  YkRelease(props);
  if (!ok) {
    chk_warning("%s: can't create path to container\n", name);
    return nullptr;
  }
  char* out = strdup(built);
  if (out != nullptr) *volume_index = index;
  return out;
}

extern "C" int device_node_known(const char* path) {
  std::string disk;
  uint64_t start = 0, length = 0;
  if (orv::media::LocatePartitionNode(path, &disk, &start, &length) == 0) return 1;
  const char* name = path;
  // Here the "/dev/" prefix is required, unlike in container_device_path: a bare "disk1" gets no
  // registry lookup.
  if (strncmp(name, "/dev/", 5) != 0) return 0;
  name += 5;
  if (*name == 'r') name++;
  if (strncmp(name, "disk", 4) != 0) return 0;
  RgHold entry;
  entry.o = RgServiceGetMatchingService(kRgMasterPortDefault,
                                        RgBSDNameMatching(kRgMasterPortDefault, 0, name));
  return entry.o != Rg_OBJECT_NULL && RgObjectConformsTo(entry.o, "RgMedia");
}
