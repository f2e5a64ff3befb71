// The device restore (restore --device): target and source validated, the scan
// information loaded, the source's map read; the transfer itself is not part of this
// system and answers 45.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "imaging/restore/cmdline.h"
#include "imaging/restore/messages.h"
#include "imaging/restore/restore.h"
#include "imaging/restore/verbs/layout.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/diskimage/disk_image.h"
#include "platform/media/device_node.h"

namespace orv::blockcast {
namespace {

// Positive codes are errno-style and have a text; zero and negative ones, such as -5351, are
// printed as numbers. That text sits in one static buffer, so it holds only until the next such
// call.
const char* ImageErrorText(int code) {
  if (code > 0) return orv_strerror(code);
  static char buf[32];
  snprintf(buf, sizeof buf, "error %d", code);
  return buf;
}

}  // namespace

// Fills the target fields of the context from target_path, which must name an unmounted device
// node. The path is then overwritten with the mount point, so after success target_path is empty
// and later steps must use target_device or target_device_name.
int ValidateDeviceRestoreTarget(BlockcastContext* c) {
  std::string t = c->target_path;
  if (t.compare(0, 5, "/dev/") != 0) {
    Warn("The target device for a device restore must be a device node");
    return ORV_EBADF;
  }
  // A raw node is reduced to its block form: /dev/rdisk2 becomes /dev/disk2, and the name stored
  // below is disk2.
  std::string dev = t.size() > 5 && t[5] == 'r' ? "/dev/" + t.substr(6) : t;
  CopyText(c->target_device, dev);
  CopyText(c->target_device_name, dev.substr(5));
  std::string mp;
  int rc = GetMountPointOfDevice(&mp, dev);
  if (rc != 0) {
    Warn("Could not get mount info for %s", dev.c_str());
    return rc;
  }
  CopyText(c->target_path, mp);
  if (!mp.empty()) {
    Warn("Can't do a device restore to a device with a mounted volume");
    return ORV_ENOTSUP;
  }
  yk::Ref<YkDictionaryRef> props;
  // Either a node on disk or a known set of media properties is enough for the device to count as
  // present.
  bool exists = access(orv::path(dev).c_str(), F_OK) == 0 ||
                media::CopyMediaProperties(dev.substr(5), &props) == ORV_OK;
  if (!exists) {
    int e = orv_errno();
    Warn("Could not access device %s\n", dev.c_str());
    return e ? e : ORV_ENOENT;
  }
  std::string whole, content;
  if (CopyPropertyForBSDName(dev.substr(5), "Content", &content) != 0) {
    Warn("Could not get information about device \"%s\"", dev.c_str());
    return ORV_ENOENT;
  }
  CopyPropertyForBSDName(dev.substr(5), "Whole", &whole);
  // A whole disk is recorded as "Whole" in place of its content type.
  CopyText(c->target_partition_type, whole == "true" ? std::string("Whole") : content);
  return 0;
}

// Accepts an image or an unmounted device node and leaves the two distinguishable: an image keeps
// source_path, while a device moves to source_device and has source_path emptied.
// RestoreExactDevice tests that path to tell them apart.
int ValidateDeviceRestoreSource(BlockcastContext* c) {
  std::string s = c->source_path;
  if (diskimage::ProbeDiskImage(s)) return 0;
  if (s.compare(0, 5, "/dev/") != 0) {
    Warn("The device restore source must be an image or a device node");
    return ORV_ENOTSUP;
  }
  std::string mp;
  int rc = GetMountPointOfDevice(&mp, s);
  if (rc != 0) {
    Warn("Could not get information about \"%s\"\n", s.c_str());
    return rc;
  }
  CopyText(c->source_mount_point, mp);
  if (!mp.empty()) {
    Warn("Can't do a device restore from a mounted volume");
    return ORV_ENOTSUP;
  }
  CopyText(c->source_device, s);
  CopyText(c->source_device_name, s.substr(5));
  c->source_path[0] = 0;
  c->source_is_volume = 1;
  return 0;
}

// Runs every check before the prompt, and the prompt before the target is opened for writing. Both
// validators must come first because they fill the context fields read here.
int RestoreExactDevice(BlockcastContext* c) {
  c->erase = 1;
  int rc = ValidateDeviceRestoreTarget(c);
  if (rc != 0) {
    Warn("Could not validate device restore target - %s.\n", ImageErrorText(rc));
    return rc;
  }
  if ((rc = ValidateDeviceRestoreSource(c)) != 0) {
    Warn("Could not validate device restore source - %s.\n", ImageErrorText(rc));
    return rc;
  }
  c->source_partition_index = 0;
  // An empty path means the validator found a device. It ends with 22 here, so the steps below
  // deal with images only.
  if (!c->source_path[0]) {
    rc = 22;  // only an image carries scan information
  } else {
    rc = RetrieveScanInformation(c);
    // A successful call that yields no scan information is treated like code 2, so both get the
    // advice to scan the image.
    if (rc == 0 && !c->scan_info) rc = 2;
  }
  if (rc == 2) {
    Warn(
        "Could not find any scan information. The source image needs to be imagescanned "
        "before it can be restored.");
    return ORV_ENOENT;
  }
  if (rc != 0) {
    Warn("Could not find any scan information - %s", ImageErrorText(rc));
    return rc;
  }
  if (c->prompt) {
    printf("\aErase contents of %s? [ny]: ", c->target_device);
    fflush(stdout);
    char line[82] = {};
    // End of input counts as an empty answer and therefore cancels. Only the first character after
    // leading blanks decides, so "  yes" is accepted.
    const char* a = fgets(line, sizeof line, stdin) ? line : "";
    while (*a && isspace(uint8_t(*a))) a++;
    if (*a != 'y' && *a != 'Y') {
      Warn("Restore canceled\n");
      // Declining is not an error: the caller gets 0, the same as for success.
      return 0;
    }
  }
  if ((rc = PrepareWholeDisk(c->target_device_name)) != 0) return rc;
  // The target is opened through its raw node, so the stored name disk2 becomes /dev/rdisk2.
  std::string raw = c->target_device_name[0] == 'r' ? std::string(c->target_device)
                                                    : "/dev/r" + std::string(c->target_device_name);
  media::MediumRef target;
  media::OpenOptions o;
  o.writable = true;
  if ((rc = media::OpenDeviceNode(raw, o, &target)) != ORV_OK) return rc;
  // An image already open in the context is reused; a failed open is reported as ORV_EINVAL
  // whatever the cause.
  if (!c->source_image) {
    if (OpenImageFile(c, c->source_path, &c->source_image) != ORV_OK) return ORV_EINVAL;
  }
  const std::string& fmt = c->source_image->format();
  if (fmt != "POLD" && fmt != "PLIM" && fmt != "PLRW") {
    Warn("Image not an Pold or Plim");
    return -5351;
  }
  media::MediumRef source = c->source_image->medium();
  if (!source) return ORV_EINVAL;
  media::PartitionMap map;
  // A source whose map cannot be read returns that error; a readable one still ends in
  // ORV_ENOTSUP.
  rc = media::XwYkReadMedia(*source, &map);
  if (rc != ORV_OK) return rc;
  return ORV_ENOTSUP;  // the block transfer of a whole device is not part of this system
}

}  // namespace orv::blockcast
