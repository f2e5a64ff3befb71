#include "platform/media/device_node.h"

#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"

namespace orv::media {
namespace {

bool parse_num(const std::string& s, size_t* pos, int* v) {
  size_t i = *pos;
  if (i >= s.size() || !isdigit(uint8_t(s[i]))) return false;
  long n = 0;
  while (i < s.size() && isdigit(uint8_t(s[i]))) {
    n = n * 10 + (s[i] - '0');
    if (n > 100000) return false;
    i++;
  }
  *v = int(n);
  *pos = i;
  return true;
}

bool exists(const std::string& device_path) {
  struct stat st;
  std::string h = orv::path(device_path);
  return !h.empty() && stat(h.c_str(), &st) == 0;
}

int read_disk_map(int disk, MediumRef* whole, PartitionMap* map) {
  char p[64];
  snprintf(p, sizeof p, "/dev/disk%d", disk);
  int rc = XwMediaCreateWithPath(p, OpenOptions{}, whole);
  if (rc != ORV_OK) return rc;
  return XwYkReadMedia(**whole, map);
}

const NodeProvider* g_provider = nullptr;

int provider_open(const std::string& node, const OpenOptions& options, MediumRef* out) {
  if (!g_provider || node.compare(0, 5, "/dev/") != 0) return ORV_ENOENT;
  return g_provider->open(BSDNameOfNode(node), options, out);
}

int provider_properties(const std::string& name, yk::Ref<YkDictionaryRef>* out) {
  if (!g_provider) return ORV_ENOENT;
  return g_provider->properties(BSDNameOfNode(name), out);
}

yk::Ref<YkNumberRef> num(int64_t v) {
  return yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt64Type, &v));
}

}  // namespace

int XwBSDSlice(const std::string& name, int* disk, int* slice) {
  std::string n = BSDNameOfNode(name);
  if (n.compare(0, 4, "disk") != 0) return 0;
  size_t pos = 4;
  int d = 0, s = 0;
  if (!parse_num(n, &pos, &d)) return 0;
  if (disk) *disk = d;
  if (pos == n.size()) return 1;
  if (n[pos] != 's') return 0;
  pos++;
  if (!parse_num(n, &pos, &s) || pos != n.size() || s == 0) return 0;
  if (slice) *slice = s;
  return 2;
}

std::string BSDNameOfNode(const std::string& node) {
  std::string n = node;
  if (n.compare(0, 5, "/dev/") == 0) n = n.substr(5);
  if (n.compare(0, 5, "rdisk") == 0) n = n.substr(1);
  return n;
}

void RegisterNodeProvider(const NodeProvider* provider) { g_provider = provider; }

int OpenDeviceNode(const std::string& node, const OpenOptions& options, MediumRef* out) {
  if (exists(node)) return XwMediaCreateWithPath(node, options, out);
  int disk = 0, slice = 0;
  if (node.compare(0, 5, "/dev/") != 0) return ORV_ENOENT;
  if (XwBSDSlice(node, &disk, &slice) != 2) return provider_open(node, options, out);
  char p[64];
  snprintf(p, sizeof p, "/dev/disk%d", disk);
  MediumRef whole;
  int rc = XwMediaCreateWithPath(p, options, &whole);
  if (rc != ORV_OK) return rc == ORV_ENOENT ? ORV_ENOENT : rc;
  PartitionMap map;
  rc = XwYkReadMedia(*whole, &map);
  if (rc == kNoMap) return provider_open(node, options, out);
  if (rc != ORV_OK) return rc;
  for (const auto& part : map.partitions)
    if (part.id == uint32_t(slice))
      return XwMediaCreateWithSubRange(whole, part.offset, part.size, out);
  return ORV_ENOENT;
}

int LocatePartitionNode(const std::string& node, std::string* disk_node, uint64_t* byte_offset,
                        uint64_t* byte_length) {
  int disk = 0, slice = 0;
  if (node.compare(0, 5, "/dev/") != 0 || XwBSDSlice(node, &disk, &slice) != 2 || exists(node))
    return ORV_ENOENT;
  MediumRef whole;
  PartitionMap map;
  int rc = read_disk_map(disk, &whole, &map);
  if (!whole) return rc == ORV_ENOENT ? ORV_ENOENT : rc;
  if (rc == kNoMap) return ORV_ENOENT;
  if (rc != ORV_OK) return rc;
  const uint64_t sectors = whole->sector_count();
  for (const auto& part : map.partitions) {
    if (part.id != uint32_t(slice)) continue;
    // The map reader keeps partitions inside the disk; checked again here, as the caller
    // addresses the disk directly.
    if (part.offset > sectors || part.size > sectors - part.offset) return ORV_ENXIO;
    char p[64];
    snprintf(p, sizeof p, "/dev/disk%d", disk);
    *disk_node = p;
    *byte_offset = part.offset * kSectorSize;
    *byte_length = part.size * kSectorSize;
    return ORV_OK;
  }
  return ORV_ENOENT;
}

bool XwNodeIsCharacterDevice(const std::string& node, int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  if (S_ISCHR(st.st_mode)) return true;
  return orv_sysroot() && node.compare(0, 10, "/dev/rdisk") == 0 &&
         (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode));
}

int XwNodeGeometry(const std::string& node, int fd, uint32_t* block_size, uint64_t* block_count) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return ORV_EBADF;
  if (S_ISBLK(st.st_mode)) {
    int ss = 0;
    uint64_t bytes = 0;
    if (ioctl(fd, BLKSSZGET, &ss) != 0 || ss <= 0 || ioctl(fd, BLKGETSIZE64, &bytes) != 0)
      return orv_errno();
    *block_size = uint32_t(ss);
    *block_count = bytes / uint32_t(ss);
    return ORV_OK;
  }
  if (!S_ISREG(st.st_mode)) return ORV_EINVAL;
  uint32_t bs = kSectorSize;
  yk::Ref<YkDictionaryRef> props;
  if (CopyMediaProperties(BSDNameOfNode(node), &props) == ORV_OK) {
    int64_t v = 0;
    YkNumberRef n = yk::get_number(props.get(), "Preferred Block Size");
    if (n && YkNumberGetValue(n, kYkNumberSInt64Type, &v) && v >= 512 && v <= 65536)
      bs = uint32_t(v);
  }
  *block_size = bs;
  *block_count = uint64_t(st.st_size) / bs;
  return ORV_OK;
}

int CopyMediaProperties(const std::string& bsd_name, yk::Ref<YkDictionaryRef>* out) {
  int disk = 0, slice = 0;
  int parts = XwBSDSlice(bsd_name, &disk, &slice);
  if (parts == 0) return provider_properties(bsd_name, out);
  MediumRef whole;
  PartitionMap map;
  int rc = read_disk_map(disk, &whole, &map);
  if (!whole) return ORV_ENOENT;
  bool has_map = rc == ORV_OK;
  auto d = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                               &kYkTypeDictionaryValueCallBacks));
  auto set = [&](const char* k, YkTypeRef v) {
    YkDictionarySetValue(d.get(), yk::str(k).get(), v);
  };
  std::string cls = !has_map              ? ""
                    : map.scheme == "GPT" ? "RgGUIDPartitionScheme"
                                          : "RgFDiskPartitionScheme";
  char name[64];
  if (parts == 1) {
    snprintf(name, sizeof name, "disk%d", disk);
    set("BSD Name", yk::str(name).get());
    set("Whole", kYkBooleanTrue);
    set("Leaf", kYkBooleanFalse);
    set("Size", num(int64_t(whole->sector_count() * kSectorSize)).get());
    set("Content", yk::str(!has_map              ? ""
                           : map.scheme == "GPT" ? "GUID_partition_scheme"
                                                 : "FDisk_partition_scheme")
                       .get());
    if (has_map) set("Scheme Class", yk::str(cls).get());
    *out = yk::Ref<YkDictionaryRef>::adopt(d.release());
    return ORV_OK;
  }
  if (!has_map) return provider_properties(bsd_name, out);
  for (const auto& p : map.partitions) {
    if (p.id != uint32_t(slice)) continue;
    snprintf(name, sizeof name, "disk%ds%d", disk, slice);
    set("BSD Name", yk::str(name).get());
    set("Whole", kYkBooleanFalse);
    set("Leaf", kYkBooleanTrue);
    set("Size", num(int64_t(p.size * kSectorSize)).get());
    set("Content", yk::str(p.type).get());
    set("Content Hint", yk::str(p.type_code).get());
    set("Partition Name",
        yk::str(map.scheme == "GPT" && !p.name.empty() ? p.name
                                                       : "Untitled " + std::to_string(p.id))
            .get());
    set("Partition ID", num(p.id).get());
    if (!p.guid.empty()) set("UUID", yk::str(p.guid).get());
    set("Parent Class", yk::str(cls).get());
    *out = yk::Ref<YkDictionaryRef>::adopt(d.release());
    return ORV_OK;
  }
  return ORV_ENOENT;
}

int FindPartitionBSDName(int disk, const std::string& key, const std::string& value,
                         std::string* bsd_name) {
  MediumRef whole;
  PartitionMap map;
  int rc = read_disk_map(disk, &whole, &map);
  if (rc != ORV_OK) return rc == kNoMap ? ORV_EINVAL : rc;
  for (const auto& p : map.partitions) {
    char name[64];
    snprintf(name, sizeof name, "disk%ds%u", disk, p.id);
    bool match = (key == "Partition ID" && value == std::to_string(p.id)) ||
                 (key == "UUID" && value == p.guid) || (key == "BSD Name" && value == name);
    if (match) {
      *bsd_name = name;
      return ORV_OK;
    }
  }
  return ORV_EINVAL;
}

}  // namespace orv::media
