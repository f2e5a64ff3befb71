/*
 * Opens a program's device argument as a medium, choosing the opener by whether the text begins
 * with "/dev/".
 */
#include "imaging/hfsplus/device.h"

#include "platform/media/device_node.h"

namespace orv::hfsplus {

int OpenProgramDevice(const std::string& arg, bool writable, media::MediumRef* out) {
  media::OpenOptions o;
  o.writable = writable;
  if (arg.compare(0, 5, "/dev/") == 0) return media::OpenDeviceNode(arg, o, out);
  return media::XwMediaCreateWithPath(arg, o, out);
}

}  // namespace orv::hfsplus
