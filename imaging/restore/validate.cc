// Target and source validation, image partitions and scan information.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "imaging/restore/device_passphrase.h"
#include "imaging/restore/messages.h"
#include "imaging/restore/multicast_ops.h"
#include "imaging/restore/plist_utils.h"
#include "imaging/restore/restore.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/diskimage/web_store.h"
#include "platform/media/device_node.h"
#include "platform/media/fsinfo.h"
#include "platform/media/partition_map.h"
#include "platform/media/plist_build.h"

namespace orv::blockcast {
namespace {

namespace pl = media::pl;

// ReadImagePartitions takes a "Tavix_Boot" partition as the recovery partition only when its size
// is strictly above this; one of exactly this size is passed over.
constexpr uint64_t kRecoveryThreshold = 1269531;

// The comparison is exact, so a type that differs in case or carries a suffix is not a volume. A
// type added here also counts towards the limit of one volume per image in ReadImagePartitions.
bool IsVolumeType(const std::string& t) {
  return t == "Tavix_HFS" || t == "Tavix_UFS" || t == "Tavix_HFSX" || t == "Tavix_Velk";
}

// Only a leading "/dev/" is cut: "/dev/disk2s1" gives "disk2s1", and a string without the prefix
// comes back whole.
std::string AfterDev(const char* path) {
  return strncmp(path, "/dev/", 5) == 0 ? std::string(path + 5) : std::string(path);
}

// Opens the source once and keeps it in the context, so later steps such as ScanResources share
// the same image, including one ValidateRestoreSource has already opened from a URL. Apart from
// ORV_ENOTSUP, each failure of OpenImageFile becomes 22; the error of a multicast open is passed
// on as it is.
int OpenSourceImage(BlockcastContext* c) {
  if (c->source_image) return 0;
  if (c->multicast_source) return Multicast().open_streamed_image(c);
  int rc = OpenImageFile(c, c->source_path, &c->source_image);
  if (rc == ORV_ENOTSUP) return ORV_ENOTSUP;  // a URL of a scheme no store reads
  return rc == ORV_OK ? 0 : 22;
}

}  // namespace

// Calls `open` once, or a second time when the first try reports ORV_ENEEDAUTH and the context
// holds no passphrase. A passphrase from the context is never replaced by the device's or the
// fallback, so a wrong one ends in ORV_EAUTH. The pointer handed to `open` is valid only until
// this function returns. Errors other than the two authentication codes are returned without a
// message, which is left to the caller.
int OpenImageWithPassphrase(BlockcastContext* c, const char* name,
                            const std::function<int(const char*)>& open, const char* fallback) {
  std::optional<std::string> pass;
  if (c->passphrase[0]) pass = std::string(c->passphrase);
  int rc = open(pass ? pass->c_str() : nullptr);
  if (rc == ORV_ENEEDAUTH && !pass) {
    // Only an enciphered image needs one: the device is read for it only then.
    pass = CopyDeviceImagePassphrase();
    // The fallback stands in for a missing device passphrase, not for a wrong one: if the device
    // supplies one that does not fit, the fallback is not tried.
    if (!pass && fallback && *fallback) pass = std::string(fallback);
    if (pass) rc = open(pass->c_str());
  }
  if (rc == ORV_ENEEDAUTH)
    PostError("Image \"%s\" is encrypted and there is no passphrase to open it", name);
  else if (rc == ORV_EAUTH)
    PostError("The passphrase does not open the encrypted image \"%s\"", name);
  return rc;
}

int OpenImageFile(BlockcastContext* c, const char* path,
                  std::shared_ptr<diskimage::DiskImage>* out) {
  // An image behind a web URL: the cache keeps the copy's buffers' worth of read-ahead,
  // and --insecurehttp turns the peer's verification off.
  diskimage::OpenOptions o;
  // A zero in the context means "not set" for both sizes: without options the cache gets a depth
  // of 8 and a unit of 1048576.
  o.web.verify_peer = !c->insecure_http;
  o.web.cache_depth = c->buffers ? c->buffers : 8;
  o.web.cache_unit = c->buffer_size ? c->buffer_size : 1 << 20;
  std::string web_error;
  o.error = &web_error;
  // The lambda holds `o` by reference, so a second try with another passphrase keeps the same web
  // settings and writes to the same error text.
  int rc = OpenImageWithPassphrase(c, path, [&](const char* pass) {
    o.passphrase = pass;
    return diskimage::DiskImage::Open(path, o, out);
  });
  if (rc != 0 && !web_error.empty()) PostError("%s", web_error.c_str());
  return rc;
}

// Turns the target given by the user into a device and its properties. On success target_device
// holds the block node, target_device_name the same without "/dev/", and target_path no longer the
// user's text but the mount point, empty when nothing is mounted. The partition type is filled in
// only for an erasing restore, and the parent class only when the target is not a whole disk.
int ValidateRestoreTarget(BlockcastContext* c) {
  if (c->file_target || c->embed) {
    // A multicast file copy never gets here (the client saves and checks the file itself);
    // embedding is not carried out in this system.
    PostError("The target must be a file/folder path for multicast copies");
    return ORV_EBADF;
  }
  std::string target = c->target_path;
  if (target.compare(0, 5, "/dev/") == 0) {
    // A raw node is turned into its block node, because the mount table is searched by exact
    // device name: "/dev/rdisk2s1" loses six characters and becomes "/dev/disk2s1".
    if (target.size() > 5 && target[5] == 'r')
      CopyText(c->target_device, "/dev/" + target.substr(6));
    else
      CopyText(c->target_device, target);
    std::string mp;
    int rc = GetMountPointOfDevice(&mp, c->target_device);
    if (rc != 0) {
      PostError("Could not get mount info for \"%s\"", c->target_device);
      return rc;
    }
    CopyText(c->target_path, mp);
    // With no mount to prove that the device exists, it is opened once as a test. This comes
    // before the option check so that a missing device is reported as such and not as a missing
    // erase option.
    if (mp.empty()) {
      media::MediumRef m;
      rc = media::OpenDeviceNode(c->target_device, media::OpenOptions{}, &m);
      if (rc != ORV_OK) {
        PostError("Could not access device \"%s\"", c->target_device);
        return rc;
      }
      if (!c->erase && !c->hidden) {
        PostError(
            "There is no volume mounted on device \"%s\", and you have not set the erase option",
            c->target_device);
        return ORV_ENODEV;
      }
    }
  } else {
    // The simulated device mounts no volumes, so a path is never a volume root.
    PostError("\"%s\" is not a volume", c->target_path);
    return ORV_ENOENT;
  }
  CopyText(c->target_device_name, AfterDev(c->target_device));
  if (!c->erase) {
    if (c->target_path[0]) {
      char real[PATH_MAX];
      if (realpath(c->target_path, real)) CopyText(c->target_path, real);
    }
    return 0;
  }
  // An erasing restore needs the media properties, since the partition's present type and its
  // parent's class are recorded from them.
  yk::Ref<YkDictionaryRef> props;
  int rc = media::CopyMediaProperties(c->target_device_name, &props);
  if (rc != ORV_OK) {
    PostError("Could not get information for device \"%s\"", c->target_device);
    return rc == ORV_ENOENT ? 2 : rc;
  }
  // A whole disk has no partition type of its own, so the word "Whole" is stored in its place and
  // the parent class is left as it was.
  if (YkBooleanRef whole = yk::get_bool(props.get(), "Whole"); whole && YkBooleanGetValue(whole)) {
    CopyText(c->target_partition_type, "Whole");
    return 0;
  }
  CopyText(c->target_partition_type, yk::utf8(yk::get_string(props.get(), "Content")));
  CopyText(c->target_parent_class, yk::utf8(yk::get_string(props.get(), "Parent Class")));
  return 0;
}

// Finds the part of the image to restore: its single volume partition and, on a GPT image, a
// recovery partition that directly follows it, which is put in the pending fields. An image with
// no volume partition still returns 0 and leaves pass_source_media untouched, so the caller has to
// test that field.
int ReadImagePartitions(BlockcastContext* c) {
  int rc = OpenSourceImage(c);
  if (rc != 0) return rc;
  media::MediumRef img = c->source_image->medium();
  media::PartitionMap map;
  // An image without a readable partition map is no error: the whole image is taken as one bare
  // volume, with index and id 0.
  if (media::XwYkReadMedia(*img, &map) != ORV_OK) {
    c->source_partition_index = 0;
    c->source_partition_id = 0;
    c->pass_source_media = img;
    return 0;
  }
  // The ids of all partitions are gathered, not just those of volumes, because the index worked
  // out after the loop is a position among all of them.
  std::vector<uint32_t> ids;
  int volume_id = -1, recovery_id = -1;
  for (const auto& p : map.partitions) {
    ids.push_back(p.id);
    if (IsVolumeType(p.type)) {
      // A second volume partition is refused because the pass has room for one source medium and
      // nothing says which volume is meant.
      if (volume_id >= 0) {
        PostError("Image \"%s\" has more than one Tavix_HFS or Tavix_UFS partition",
                  ShownSource(c));
        return ORV_ENOTSUP;
      }
      volume_id = int(p.id);
      c->source_partition_id = p.id;
      if ((rc = media::XwMediaCreateWithSubRange(img, p.offset, p.size, &c->pass_source_media)) !=
          0)
        return rc;
      // The recovery test relies on the volume having been met earlier in the map. With the volume
      // at id 2, only a boot partition with id 3 that comes later in the list qualifies.
      if (p.type == "Tavix_Velk") c->source_is_velk = 1;
    } else if (volume_id >= 0 && int(p.id) == volume_id + 1 && map.scheme == "GPT" &&
               p.type == "Tavix_Boot" && p.size > kRecoveryThreshold) {
      recovery_id = int(p.id);
      c->pending_pass_value = p.id;
      if ((rc = media::XwMediaCreateWithSubRange(img, p.offset, p.size, &c->pending_pass_media)) !=
          0)
        return rc;
    }
  }
  if (volume_id >= 0) {
    // The index is the rank of the id in sorted order, not the id itself: with ids 1, 2 and 5,
    // volume 5 has index 2. ScanResources looks up the scan data by this index, so gaps in the
    // numbering must not shift it.
    std::sort(ids.begin(), ids.end());
    c->source_partition_index =
        uint32_t(std::find(ids.begin(), ids.end(), uint32_t(volume_id)) - ids.begin());
    if (recovery_id >= 0)
      c->pending_partition_index =
          uint32_t(std::find(ids.begin(), ids.end(), uint32_t(recovery_id)) - ids.begin());
  }
  return 0;
}

// Reads the partition key and file-system kind from the stream's metadata. The dictionary must
// hold exactly one entry, whose name is a decimal number up to 65535. A kind that is absent or not
// known is no error: the result is 0 with kFsUnknown.
int ReadStreamFileSystemKind(YkDictionaryRef filesystems, int32_t* kind, uint32_t* key) {
  if (!filesystems || YkDictionaryGetCount(filesystems) != 1) {
    PostError("Can't multicast restore an image with more than one filesystems partition");
    return ORV_EINVAL;
  }
  YkTypeRef name = nullptr, value = nullptr;
  YkDictionaryGetKeysAndValues(filesystems, reinterpret_cast<const void**>(&name),
                               reinterpret_cast<const void**>(&value));
  std::string k = yk::utf8(name).substr(0, 31);
  char* end = nullptr;
  unsigned long n = strtoul(k.c_str(), &end, 10);
  // `*end` is nonzero when anything follows the digits, so "2" is accepted and "2a" is refused.
  if (k.empty() || *end || n > 0xFFFF) return ORV_EINVAL;
  *key = uint32_t(n);
  YkDictionaryRef d = yk::as_dict(value);
  *kind = kFsUnknown;
  // "Filesystem" takes precedence over the variant entries. If it is present with an unknown name,
  // the variants are not consulted and the kind stays kFsUnknown.
  if (YkStringRef f = d ? yk::get_string(d, "Filesystem") : nullptr) {
    // The media framework's names: "HFSX" and "exFAT" are its own for those two.
    std::string fs = yk::utf8(f);
    // All names are matched in full except the last group, where the prefix "FAT" covers names
    // such as "FAT32". "exFAT" cannot fall into that group, as it does not begin with those
    // letters.
    if (fs == "HFS+")
      *kind = kFsHFSPlus;
    else if (fs == "HFS+ Extended" || fs == "HFSX")
      *kind = kFsHFSX;
    else if (fs == "NTFS")
      *kind = kFsNTFS;
    else if (fs == "Velk")
      *kind = kFsVelk;
    else if (fs == "exFAT")
      *kind = kFsExFAT;
    else if (fs.compare(0, 3, "FAT") == 0)
      *kind = kFsFAT;
  } else if (YkStringRef v = d ? yk::get_string(d, "HFS Variant") : nullptr) {
    std::string var = yk::utf8(v);
    *kind = var == "HFS+" ? kFsHFSPlus : var == "HFSX" ? kFsHFSX : kFsUnknown;
  } else if (d && yk::get_string(d, "FAT Variant")) {
    *kind = kFsFAT;
  }
  return 0;
}

namespace {

// A multicast source: what the stream metadata says about the image, and the image opened
// on the stream (its volume partition stands for the source's extent).
int ValidateStreamSource(BlockcastContext* c) {
  // This is checked before anything else, so a restore without the erase or hidden option fails
  // before the stream is opened.
  if (!c->erase && !c->hidden) {
    PostError("Erase option required for multicast restore");
    return ORV_ENXIO;
  }
  uint32_t key = 0;
  int rc = ReadStreamFileSystemKind(Multicast().stream_filesystems(), &c->source_fs_type, &key);
  if (rc != 0) return rc;
  // The key serves directly as the partition index, while partition ids are one higher: key 1 is
  // index 1 and partition id 2.
  c->source_partition_key = key;
  c->source_partition_index = key;
  if ((rc = Multicast().open_streamed_image(c)) != 0) return rc;
  media::MediumRef img = c->source_image->medium();
  uint64_t offset = 0, size = 0;
  rc = Multicast().stream_partition_extent(key + 1, &offset, &size);
  // A result of 2 selects the whole image as the source, with partition id 0. Failures other than
  // this are reported as ORV_EINVAL, whatever their own code was.
  if (rc == 2) {
    c->source_partition_id = 0;
    c->pass_source_media = img;
  } else if (rc == 0) {
    c->source_partition_id = key + 1;
    if ((rc = media::XwMediaCreateWithSubRange(img, offset, size, &c->pass_source_media)) != 0)
      return rc;
  } else {
    PostError("Could not find a data partition to restore.");
    return ORV_EINVAL;
  }
  if (c->source_fs_type == kFsVelk) c->source_is_velk = 1;
  return 0;
}

}  // namespace

namespace {

// The partition scheme of the whole disk a partition source lies on, which an exact restore
// takes the partition type by: `source_scheme_id` from the disk's "Content" (0 for another
// scheme or a source that is no partition). 0 or the error of reading the properties.
int ReadSourceScheme(BlockcastContext* c) {
  c->source_scheme_id = 0;
  const std::string name = c->source_device_name;
  int disk = 0, slice = 0;
  // Names that do not give both a disk and a slice number stop here with scheme 0. The cut at the
  // last 's' further down depends on it: "disk2s1" becomes "disk2", but a plain "disk2" would be
  // cut to "di".
  if (media::XwBSDSlice(name, &disk, &slice) != 2) return 0;
  yk::Ref<YkDictionaryRef> part;
  int rc = media::CopyMediaProperties(name, &part);
  if (rc != ORV_OK) return rc;
  if (!yk::get_number(part.get(), "Partition ID")) return 0;
  yk::Ref<YkDictionaryRef> whole;
  if ((rc = media::CopyMediaProperties(name.substr(0, name.rfind('s')), &whole)) != ORV_OK)
    return rc;
  const std::string content = yk::utf8(yk::get_string(whole.get(), "Content"));
  if (content == "Tavix_partition_scheme") c->source_scheme_id = media::kSchemeTXM;
  if (content == "GUID_partition_scheme") c->source_scheme_id = media::kSchemeGPT;
  if (content == "FDisk_partition_scheme") c->source_scheme_id = media::kSchemeMBR;
  return 0;
}

}  // namespace

// Works out what the source is (device, image file, web image or stream), selects the medium for
// the pass and determines its file system. On a repeat pass the source is not identified again and
// the image's partitions are not read again, so the context must already hold the device or
// pass_source_media. The checks at the end apply only to an erasing restore that is not into a
// partition.
int ValidateRestoreSource(BlockcastContext* c) {
  if (!c->repeat_pass) {
    std::string src = c->source_path;
    yk::Ref<YkDictionaryRef> props;
    // Both conditions are needed: a "/dev/" path whose media properties cannot be read is handled
    // below like an image file.
    if (src.compare(0, 5, "/dev/") == 0 &&
        media::CopyMediaProperties(media::BSDNameOfNode(src), &props) == ORV_OK) {
      std::string mp;
      GetMountPointOfDevice(&mp, src);
      CopyText(c->source_mount_point, mp);
      CopyText(c->source_device, src);
      // From here on the source is known by source_device; the empty path is what later messages
      // test to decide which name to show.
      c->source_path[0] = 0;
      c->source_is_volume = 1;
    } else if (!c->multicast_source) {
      // A source that is not there at all is said so, with its path, rather than as an
      // image of an unknown kind.
      struct stat st;
      // A URL has no file to look up, so anything with "://" skips this test.
      if (src.find("://") == std::string::npos && stat(orv::path(src).c_str(), &st) != 0) {
        int err = orv_errno();
        PostError("Source image \"%s\" cannot be opened: %s", ShownSource(c), orv_strerror(err));
        return err;
      }
      if (diskimage::IsWebURL(src)) {
        // The image behind a web URL is opened once, here, and kept for the pass: an image
        // that cannot be read there (the server's answer is said) ends the validation.
        if (OpenImageFile(c, c->source_path, &c->source_image) != ORV_OK) {
          PostError("Could not recognize \"%s\" as an image file", ShownSource(c));
          return ORV_EINVAL;
        }
      } else if (!diskimage::ProbeDiskImage(src)) {
        PostError("Could not recognize \"%s\" as an image file", ShownSource(c));
      }
    }
  } else if (c->source_device[0]) {
    c->source_is_volume = 1;
  }
  // A stream source is finished here: its file-system kind comes from the metadata, and the
  // detector and the catalog check below are not run for it.
  if (c->multicast_source) return ValidateStreamSource(c);
  if (!c->source_is_volume) {
    if (c->in_partition) {
      // The image file itself goes into the partition, where the disk-image controller must
      // be able to attach it in place.
      if (OpenSourceImage(c) != 0) return ORV_EINVAL;
      if (!c->source_image->IsKernelCompatible()) {
        PostError("Image \"%s\" is not kernel-compatible", ShownSource(c));
        return ORV_EINVAL;
      }
      return 0;
    }
    if (c->erase || c->hidden) {
      int rc = 0;
      if (!c->repeat_pass && (rc = ReadImagePartitions(c)) != 0) return rc;
      if (!c->pass_source_media) {
        PostError("Source volume format on device \"%s\" is not valid for restoring",
                  ShownSource(c));
        return ORV_EINVAL;
      }
      // The flag comes from the partition type of the image's volume, so on the first pass it
      // saves running the detector. A repeat pass may have another medium, so there the detector
      // decides.
      if (c->source_is_velk && !c->repeat_pass) {
        c->source_fs_type = kFsVelk;
      } else {
        // The detector's own failure (a first chunk that cannot be read, tables that claim
        // more than the volume holds) is the source's fault, not a file system of another
        // kind: it is reported as such with its code. Nothing recognised is kind 0.
        media::FsInfo info;
        rc = media::XwYkCreateFSInfo(*c->pass_source_media, media::FsInfoOptions{}, &info);
        if (rc != ORV_OK && rc != media::kNotRecognised) {
          PostError("Source volume format on device \"%s\" is not valid for restoring",
                    ShownSource(c));
          return rc;
        }
        // `info` is used only after a successful call; when nothing was recognised the switch is
        // given kUnknown instead.
        switch (rc == ORV_OK ? info.kind : media::FsKind::kUnknown) {
          case media::FsKind::kHFSPlus:
            c->source_fs_type = kFsHFSPlus;
            break;
          case media::FsKind::kHFSX:
            c->source_fs_type = kFsHFSX;
            break;
          case media::FsKind::kFAT:
            c->source_fs_type = kFsFAT;
            break;
          case media::FsKind::kNTFS:
            c->source_fs_type = kFsNTFS;
            break;
          case media::FsKind::kExFAT:
            c->source_fs_type = kFsExFAT;
            break;
          case media::FsKind::kVelk:
            c->source_fs_type = kFsVelk;
            break;
          default:
            c->source_fs_type = kFsUnknown;
            break;
        }
      }
    } else {
      PostError("Source volume format on device \"%s\" is not valid for restoring", ShownSource(c));
      return ORV_ENOTSUP;  // attaching an image to copy its files is not done here
    }
  } else {
    CopyText(c->source_device_name, AfterDev(c->source_device));
    int rc = ProbeFileSystemType(c->source_device, &c->source_fs_type);
    if (rc != 0) {
      PostError("Source volume format on device \"%s\" is not valid for restoring",
                c->source_device);
      return rc;
    }
    // The probe utilities have no entry for Velk, so such a volume comes back as unknown and the
    // detector is asked directly. If the device cannot be opened the kind stays unknown, which is
    // an error only for the erasing restore checked below.
    if (c->source_fs_type == kFsUnknown) {
      media::MediumRef m;
      if (media::OpenDeviceNode(c->source_device, media::OpenOptions{}, &m) == ORV_OK &&
          media::XwFileSystemDetect(*m) == media::FsKind::kVelk)
        c->source_fs_type = kFsVelk;
    }
    if (c->exact && !c->repeat_pass && (rc = ReadSourceScheme(c)) != 0) {
      PostError("Could not check for a recovery partition for volume \"%s\"",
                c->source_mount_point[0] ? c->source_mount_point : c->source_device);
      return rc;
    }
  }
  if (!c->in_partition && c->erase) {
    if (c->source_fs_type == kFsHFSPlus && !c->allow_fragmented_catalog) {
      // An image source already has its medium; a device source has none yet, so its node is
      // opened for this check.
      media::MediumRef m = c->pass_source_media;
      if (!m) {
        int rc = media::OpenDeviceNode(c->source_device, media::OpenOptions{}, &m);
        if (rc != ORV_OK) return rc;
      }
      bool frag = false;
      // Only a definite finding of fragmentation stops the restore. If the check itself fails, the
      // restore goes on.
      if (IsCatalogFragmented(*m, &frag) == 0 && frag) {
        PostError("Catalog file on image/volume \"%s\" is too badly fragmented",
                  c->source_path[0] ? ShownSource(c) : c->source_mount_point);
        return ORV_EBADF;
      }
    }
    if (c->source_fs_type == kFsUnknown) {
      PostError("The volume on device \"%s\" is not of type Tavix_HFS or Tavix_UFS",
                c->source_device);
      return ORV_ENXIO;
    }
  }
  return 0;
}

namespace {

// The scan resources for the pass: "nsiz", or the older "size" and "cSum".
int ScanResources(BlockcastContext* c, std::vector<uint8_t>* nsiz, std::vector<uint8_t>* size,
                  std::vector<uint8_t>* csum, bool* have_nsiz, bool* have_old) {
  // Missing resources are not an error here: the result is 0 with both flags false, and the
  // callers decide. The source partition index must be settled beforehand, because it is the
  // resource id for every format but "POLD", which uses 1. The older form counts only when both of
  // its resources are present.
  int rc = OpenSourceImage(c);
  if (rc != 0) return rc == ORV_ENOTSUP ? rc : 22;
  int id = c->source_image->format() == "POLD" ? 1 : int(c->source_partition_index);
  *have_nsiz = c->source_image->GetResource("nsiz", id, nsiz) == ORV_OK;
  *have_old = c->source_image->GetResource("size", id, size) == ORV_OK &&
              c->source_image->GetResource("cSum", id, csum) == ORV_OK;
  return 0;
}

}  // namespace

// A quiet test for scan data: 2 means there is none, and no message is posted for it. With
// no_verify the absence is accepted.
int CheckScanResources(BlockcastContext* c) {
  std::vector<uint8_t> nsiz, size, csum;
  bool have_nsiz = false, have_old = false;
  int rc = ScanResources(c, &nsiz, &size, &csum, &have_nsiz, &have_old);
  if (rc != 0) return rc;
  if (!have_nsiz && !have_old) return c->no_verify ? 0 : 2;
  // The offset recorded in the image is used only when the context has none, so a nonzero one
  // already set wins. A negative recorded value is ignored.
  if (have_nsiz && c->split_target && c->split_offset == 0) {
    auto p = CreatePropertyListFromData(nsiz.data(), nsiz.size());
    int64_t v = 0;
    if (pl::get_i64(yk::as_dict(p.get()), "split offset", &v) && v >= 0)
      c->split_offset = uint64_t(v);
  }
  return 0;
}

// Loads the scan data into scan_info, always as a dictionary whichever form the image carries,
// then checks that it holds the hashes this restore needs. scan_info is assigned before the
// version check, so it may be set even when an error is returned.
int RetrieveScanInformation(BlockcastContext* c) {
  std::vector<uint8_t> nsiz, size, csum;
  bool have_nsiz = false, have_old = false;
  int rc = ScanResources(c, &nsiz, &size, &csum, &have_nsiz, &have_old);
  if (rc != 0) return rc;
  if (!have_nsiz && !have_old) {
    // This success leaves scan_info as it was, so code that runs with no_verify cannot count on it
    // being filled.
    if (c->no_verify) return 0;
    PostError("Could not get precalc data for image \"%s\"", ShownSource(c));
    return ORV_ENOENT;
  }
  if (have_nsiz) {
    auto p = CreatePropertyListFromData(nsiz.data(), nsiz.size());
    YkDictionaryRef d = yk::as_dict(p.get());
    if (!d) {
      PostError("The precalc data for image \"%s\" appears to be corrupt", ShownSource(c));
      return ORV_ENOENT;
    }
    // `d` belongs to the property list `p`, which goes away at the end of this block; the extra
    // reference keeps the dictionary alive in the context.
    c->scan_info = yk::retain(d);
    int64_t version = 0;
    if (!pl::get_i64(d, "version", &version) || version != 6) {
      PostError("The image \"%s\" has missing or outdated scan information", ShownSource(c));
      return ORV_ENOENT;
    }
  } else {
    // The version is the first two bytes, high byte first: 00 04 gives 4, the lowest accepted. A
    // resource shorter than two bytes counts as version 0 and is refused as outdated.
    uint16_t version = size.size() >= 2 ? uint16_t(size[0] << 8 | size[1]) : 0;
    if (version < 4) {
      PostError("The image \"%s\" has missing or outdated scan information", ShownSource(c));
      return ORV_ENOENT;
    }
    int64_t block = 0;
    if (csum.size() >= 2) {
      size_t n = size_t(csum[0] << 8 | csum[1]);
      // A two-byte count is followed by entries of eight bytes, four for the type and four for the
      // value. The second condition stops at the data's real end if the count claims more: with 18
      // bytes and a count of 3, entries 0 and 1 are read and entry 2, which would need 26 bytes,
      // is not.
      for (size_t i = 0; i < n && 2 + 8 * (i + 1) <= csum.size(); i++) {
        const uint8_t* e = csum.data() + 2 + 8 * i;
        uint32_t type = uint32_t(e[0]) << 24 | e[1] << 16 | e[2] << 8 | e[3];
        int32_t value = int32_t(uint32_t(e[4]) << 24 | e[5] << 16 | e[6] << 8 | e[7]);
        if (type == 2) block = value;
      }
    }
    auto d = pl::dict();
    pl::set_num(d.get(), "block-checksum-2", block);
    // Ownership passes from `d` to the context without a further reference, so the dictionary is
    // released once.
    c->scan_info = yk::Ref<YkDictionaryRef>::adopt(d.release());
  }
  YkDictionaryRef si = c->scan_info.get();
  // One of the three is enough, and the test applies only to an erasing restore that will be
  // verified.
  if (c->erase && !c->no_verify && !pl::get(si, "SHA-1-digest") && !pl::get(si, "SHA-256-digest") &&
      !pl::get(si, "block-checksum-2")) {
    PostError("The source image is missing checksum/hash information.\nPlease rescan it.");
    return ORV_ENOENT;
  }
  // This holds even with no_verify when scan data is present. The older form can never satisfy it,
  // since its dictionary carries only the block checksum.
  if (c->hash_kind == 16 && !pl::get(si, "SHA-256-digest")) {
    PostError("SHA-256 checksumming was requested and the source does not contain a SHA-256 hash");
    return ORV_ENOENT;
  }
  return 0;
}

// The text lives in one buffer per thread, so the pointer is good only until the next call on the
// same thread. Copy it if it has to last longer.
const char* ShownSource(const BlockcastContext* c) {
  thread_local std::string shown;
  shown = orv::diskimage::UrlForMessages(c->source_path);
  return shown.c_str();
}

}  // namespace orv::blockcast
