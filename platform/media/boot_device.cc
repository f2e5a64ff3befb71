#include "platform/media/boot_device.h"

#include "platform/base/errors.h"
#include "platform/media/device_node.h"

namespace orv::media {
namespace {

// The device must be a disk or a partition the media know.
int Known(const std::string& device) {
  int disk = 0, slice = 0;
  const std::string name = BSDNameOfNode(device);
  if (XwBSDSlice(name, &disk, &slice) < 1) return ORV_EINVAL;
  yk::Ref<YkDictionaryRef> props;
  return CopyMediaProperties(name, &props);
}

}  // namespace

int XwYkCheckBootDevice(const std::string& device, uint32_t* flags) {
  if (!flags) return ORV_EINVAL;
  *flags = 0;
  int rc = Known(device);
  if (rc != ORV_OK) return rc;
  *flags = kBootNothingToDo;
  return ORV_OK;
}

int XwYkPrepareBootDevice(const std::string& device, YkDictionaryRef, YkDictionaryRef,
                          uint32_t flags) {
  if (flags & ~kBootPrepareOptions) return ORV_EINVAL;
  return Known(device);
}

}  // namespace orv::media
