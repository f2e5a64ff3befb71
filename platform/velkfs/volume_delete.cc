/*
 * Deletes a volume by turning its device node into a BSD name and a slot number, finding the
 * volume's registry entry and its parent container, and passing the slot to the container's user
 * client. Nothing is sent to the driver until the name has parsed and both registry classes match.
 */
#include "platform/velkfs/volume_delete.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/registry/registry.h"
#include "platform/registry/user_client.h"

namespace {

constexpr uint32_t kDeleteVolumeSelector = 1;

struct Hold {
  rg_object_t o;
  ~Hold() {
    if (o) RgObjectRelease(o);
  }
};

// The slot of a volume node: the decimal number after the last "s", minus one.
bool slot_of(const std::string& node, uint32_t* slot) {
  size_t k = node.size();
  while (k > 0 && isdigit(static_cast<unsigned char>(node[k - 1]))) k--;
  // At least one character must precede the "s", and the limit of four digits keeps strtoul far
  // from overflow: "disk0s1s4" gives n = 4 and slot 3.
  if (k == node.size() || k < 2 || node[k - 1] != 's' || node.size() - k > 4) return false;
  const unsigned long n = strtoul(node.c_str() + k, nullptr, 10);
  if (n == 0) return false;
  *slot = static_cast<uint32_t>(n - 1);
  return true;
}

int driver_error(rg_return_t r) {
  if (r == kRgReturnSuccess) return 0;
  const uint32_t u = static_cast<uint32_t>(r);
  // A code with 0xc000 above its low 14 bits carries an error number in them: 0xc010 gives 16,
  // while 0xe0000001 fails the mask test and becomes ORV_EIO.
  if ((u & 0xffffc000u) == 0xc000u) return static_cast<int>(u & 0x3fff);
  return ORV_EIO;
}

}  // namespace

extern "C" int VelkVolumeDelete(const char* device_node) {
  if (device_node == nullptr || strncmp(device_node, "/dev/", 5) != 0) return ORV_EINVAL;
  std::string bsd = device_node + 5;
  if (bsd.compare(0, 1, "r") == 0) bsd = bsd.substr(1);
  uint32_t slot = 0;
  if (!slot_of(bsd, &slot)) return ORV_EINVAL;
  Hold volume{RgServiceGetMatchingService(kRgMasterPortDefault,
                                          RgBSDNameMatching(kRgMasterPortDefault, 0, bsd.c_str()))};
  if (!volume.o) return ORV_ENODEV;
  // A plain partition such as "disk0s1" also passes slot_of, as slot 0, so this class check is
  // what rejects it.
  if (!RgObjectConformsTo(volume.o, "TavixVelkVolume")) return ORV_EINVAL;
  Hold container{Rg_OBJECT_NULL};
  if (RgRegistryEntryGetParentEntry(volume.o, kRgServicePlane, &container.o) != kRgReturnSuccess ||
      !RgObjectConformsTo(container.o, "TavixVelkContainer"))
    return ORV_EINVAL;
  rg_connect_t conn = nullptr;
  rg_return_t r = RgServiceOpen(container.o, RgTaskSelf(), 0, &conn);
  if (r != kRgReturnSuccess) return ORV_ENODEV;
  r = RgConnectCallStructMethod(conn, kDeleteVolumeSelector, &slot, sizeof slot, nullptr, nullptr);
  RgServiceClose(conn);
  return driver_error(r);
}
