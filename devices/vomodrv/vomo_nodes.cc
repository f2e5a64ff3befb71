// The simulated Vomo driver's nodes: a Vomo medium on "/dev/diskN" (a whole disk whose image
// holds a valid Vomo header and no partition map) is presented as its view "diskNs1" and its
// partitions "diskNs1sK" (K = 1 for the header's first partition, in header order), through
// the device layer's node provider (platform/media/device_node.h). Linking this library whole
// registers the provider. The view's layout and the table write are vomo_view.h's; the block
// size is the disk's sector size when that is larger than 4096 (a loop device made with
// "losetup -b"), else 4096.
//
// Media properties:
//   view       {"BSD Name", "Whole": false, "Leaf": false, "Size" (the view's bytes),
//               "Content": "Vomo_Media", "Content Hint": "Vomo_Media", "Preferred Block Size"}
//   partition  {"BSD Name", "Whole": false, "Leaf": true, "Size", "Content" (the type name,
//               "Tavix_HFS"), "Content Hint" (the type GUID), "Partition Name" (the entry's
//               name), "Partition ID" (K), "UUID" (the partition's unique GUID, upper case),
//               "Parent Class": "RgGUIDPartitionScheme"}
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "devices/vomodrv/vomo_view.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/device_node.h"
#include "platform/media/partition_map.h"
#include "platform/plist/yk.h"

namespace orv::devices {
namespace {

using media::MediumRef;
using media::OpenOptions;

// "diskNs1" (view, *part = 0) or "diskNs1sK" (*part = K).
bool parse(const std::string& bsd, int* disk, unsigned* part) {
  int d = 0;
  size_t i = 4;
  if (bsd.compare(0, 4, "disk") != 0) return false;
  auto number = [&](long* v) {
    if (i >= bsd.size() || !isdigit(uint8_t(bsd[i]))) return false;
    long n = 0;
    while (i < bsd.size() && isdigit(uint8_t(bsd[i]))) {
      n = n * 10 + (bsd[i++] - '0');
      if (n > 100000) return false;
    }
    *v = n;
    return true;
  };
  long n = 0;
  if (!number(&n)) return false;
  d = int(n);
  if (bsd.compare(i, 2, "s1") != 0) return false;
  i += 2;
  if (i < bsd.size() && isdigit(uint8_t(bsd[i]))) return false;  // "disk0s12"
  *part = 0;
  if (i < bsd.size()) {
    if (bsd[i++] != 's' || !number(&n) || i != bsd.size() || n < 1 || n > 8) return false;
    *part = unsigned(n);
  }
  *disk = d;
  return true;
}

uint32_t block_size_of(const std::string& disk_node) {
  struct stat st {};
  const std::string host = orv::path(disk_node);
  if (stat(host.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    const int fd = orv_open(disk_node.c_str(), O_RDONLY | O_CLOEXEC);
    int ss = 0;
    if (fd >= 0) {
      if (ioctl(fd, BLKSSZGET, &ss) != 0) ss = 0;
      close(fd);
    }
    if (ss > 4096 && ss <= 16384) return uint32_t(ss);
  }
  return 4096;
}

// The whole disk of a Vomo medium, opened.
int open_disk(int disk, const OpenOptions& options, MediumRef* m, uint32_t* bs, std::string* lock,
              vomo_view::State* st) {
  char node[32];
  snprintf(node, sizeof node, "/dev/disk%d", disk);
  int rc = media::XwMediaCreateWithPath(node, options, m);
  if (rc != ORV_OK) return rc == ORV_ENOENT ? ORV_ENOENT : rc;
  media::PartitionMap map;
  if (media::XwYkReadMedia(**m, &map) != media::kNoMap) return ORV_ENOENT;
  *bs = block_size_of(node);
  *lock = vomo_view::LockPathForDisk(disk);
  rc = vomo_view::ReadState(**m, *bs, *lock, st);
  return rc == ORV_EFTYPE ? ORV_ENOENT : rc;
}

// A node of ours, with its disk opened: *part 0 for the view, K for partition K.
struct Node {
  int disk = 0;
  unsigned part = 0;
  MediumRef m;
  uint32_t bs = 0;
  std::string lock;
  vomo_view::State st;
};

int open_ours(const std::string& bsd, const OpenOptions& options, Node* n) {
  if (!parse(bsd, &n->disk, &n->part)) return ORV_ENOENT;
  return open_disk(n->disk, options, &n->m, &n->bs, &n->lock, &n->st);
}

int open_node(const std::string& bsd, const OpenOptions& options, MediumRef* out) {
  Node n;
  int rc = open_ours(bsd, options, &n);
  if (rc != ORV_OK) return rc;
  if (n.part == 0) return vomo_view::OpenView(n.m, n.bs, n.lock, out);
  return vomo_view::OpenPartition(n.m, n.bs, n.lock, n.part - 1, out);
}

void set(YkDictionaryRef d, const char* key, YkTypeRef v) {
  YkDictionarySetValue(const_cast<YkMutableDictionaryRef>(d), yk::str(key).get(), v);
}

void set_num(YkDictionaryRef d, const char* key, int64_t v) {
  auto n = yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt64Type, &v));
  set(d, key, n.get());
}

std::string rfc_text(const uint8_t id[16]) {
  // The header keeps identities in RFC 4122 order; the text codec reads the table's order.
  const uint8_t t[16] = {id[3], id[2], id[1],  id[0],  id[5],  id[4],  id[7],  id[6],
                         id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]};
  return media::GuidToText(t);
}

int node_properties(const std::string& bsd, yk::Ref<YkDictionaryRef>* out) {
  Node node;
  int rc = open_ours(bsd, OpenOptions{}, &node);
  if (rc != ORV_OK) return rc;
  const int disk = node.disk;
  const unsigned part = node.part;
  const uint32_t bs = node.bs;
  const vomo_view::State& st = node.st;
  auto d = yk::adopt(static_cast<YkDictionaryRef>(YkDictionaryCreateMutable(
      nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks)));
  char name[48];
  if (part == 0) {
    snprintf(name, sizeof name, "disk%ds1", disk);
    set(d.get(), "BSD Name", yk::str(name).get());
    set(d.get(), "Whole", kYkBooleanFalse);
    set(d.get(), "Leaf", kYkBooleanFalse);
    set_num(d.get(), "Size", int64_t(st.view_blocks * bs));
    set(d.get(), "Content", yk::str("Vomo_Media").get());
    set(d.get(), "Content Hint", yk::str("Vomo_Media").get());
    set_num(d.get(), "Preferred Block Size", bs);
    *out = d;
    return ORV_OK;
  }
  if (part > st.header.partition_count) return ORV_ENOENT;
  const VomoPartitionRecord& r = st.header.partitions[part - 1];
  snprintf(name, sizeof name, "disk%ds1s%u", disk, part);
  set(d.get(), "BSD Name", yk::str(name).get());
  set(d.get(), "Whole", kYkBooleanFalse);
  set(d.get(), "Leaf", kYkBooleanTrue);
  set_num(d.get(), "Size", int64_t(r.end - r.begin));
  const std::string type = rfc_text(r.type);
  set(d.get(), "Content", yk::str(media::XwTypeToHuman(media::kSchemeGPT, type)).get());
  set(d.get(), "Content Hint", yk::str(type).get());
  char utf8[256] = {};
  size_t n = 0;
  utf_encodestr2(r.name, sizeof r.name, reinterpret_cast<uint8_t*>(utf8), &n, sizeof utf8 - 1);
  utf8[n] = 0;
  set(d.get(), "Partition Name", yk::str(utf8).get());
  set_num(d.get(), "Partition ID", part);
  set(d.get(), "UUID", yk::str(rfc_text(r.identity)).get());
  set(d.get(), "Parent Class", yk::str("RgGUIDPartitionScheme").get());
  *out = d;
  return ORV_OK;
}

const media::NodeProvider kProvider = {open_node, node_properties};

struct AutoRegister {
  AutoRegister() { media::RegisterNodeProvider(&kProvider); }
} g_register;

}  // namespace
}  // namespace orv::devices
