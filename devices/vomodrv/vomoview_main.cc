// vomoview: serves the Vomo view of a device directory's disk as files, for what needs a
// real descriptor (the system's programs opening "/dev/rdisk0s1", a loop device for a GUID
// table reader, sleuthkit on a partition).
//
//   vomoview [--kill-after-write N] [-f] DISK DIR
//
// With ORVANE_ROOT naming the device directory, DISK is the Vomo medium's node
// ("/dev/disk0") and DIR a host directory where a FUSE mount presents "diskNs1" (the view)
// and "diskNs1s1" .. "diskNs1sK" (its partitions, as many as the map holds at the time of
// the look-up) with the layouts and the table write of vomo_view.h. Files are opened
// direct-I/O, so every read and write reaches the view at once and a refused table write
// fails the writer's call. The server goes to the background once the mount is up (-f keeps
// it in the foreground); unmount DIR to end it.
//
// --kill-after-write N is the power-cut seam of tests (vomo_view.h's write hook): the server
// counts its writes to the medium (partition data and the table commit alike) and kills
// itself with SIGKILL right after the N-th, leaving the medium as a power cut there would.
//
// Exit statuses: 0 after the unmount, 64 usage (kUsageStatus), 66 a disk that holds no Vomo
// medium (kExitNoMedium), 1 when the mount fails.
#define FUSE_USE_VERSION 35

#include <errno.h>
#include <fuse.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "devices/vomodrv/vomo_view.h"
#include "platform/base/cli.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/device_node.h"
#include "platform/plist/yk.h"
#include "platform/plist/yk_ref.h"

namespace {

namespace vv = orv::devices::vomo_view;
namespace yk = orv::yk;
using orv::media::kSectorSize;
using orv::media::MediumRef;

constexpr int kExitNoMedium = 66;

struct Server {
  MediumRef disk;  // the counting medium over the disk
  uint32_t bs = 4096;
  std::string lock;
  std::string base;  // "disk0s1"
  MediumRef view;
  uint64_t kill_after = 0;
  std::mutex mu;
};
Server g;

// "/" -> -2, "/disk0s1" -> -1 (the view), "/disk0s1sK" -> K - 1, else -3.
int which(const char* path) {
  if (!strcmp(path, "/")) return -2;
  const std::string p = path + 1;
  if (p == g.base) return -1;
  if (p.compare(0, g.base.size() + 1, g.base + "s") != 0) return -3;
  const std::string k = p.substr(g.base.size() + 1);
  if (k.empty() || k.size() > 1 || k[0] < '1' || k[0] > '8') return -3;
  return k[0] - '1';
}

int partitions() {
  vv::State s;
  if (vv::ReadState(*g.disk, g.bs, g.lock, &s) != ORV_OK) return 0;
  return int(s.header.partition_count);
}

int open_medium(int w, MediumRef* out) {
  if (w == -1) {
    *out = g.view;
    return 0;
  }
  const int rc = vv::OpenPartition(g.disk, g.bs, g.lock, unsigned(w), out);
  return rc == ORV_OK ? 0 : -ENOENT;
}

int vv_getattr(const char* path, struct stat* st, fuse_file_info*) {
  memset(st, 0, sizeof *st);
  const int w = which(path);
  if (w == -2) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (w == -3 || (w >= 0 && w >= partitions())) return -ENOENT;
  MediumRef m;
  if (int rc = open_medium(w, &m)) return rc;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = off_t(m->sector_count() * kSectorSize);
  st->st_blksize = g.bs;
  return 0;
}

int vv_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  if (which(path) != -2) return -ENOENT;
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buf, g.base.c_str(), nullptr, 0, fuse_fill_dir_flags(0));
  for (int k = 1; k <= partitions(); k++)
    fill(buf, (g.base + "s" + std::to_string(k)).c_str(), nullptr, 0, fuse_fill_dir_flags(0));
  return 0;
}

int vv_open(const char* path, fuse_file_info* fi) {
  const int w = which(path);
  if (w < -1 || (w >= 0 && w >= partitions())) return -ENOENT;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

// Reads or writes [off, off + n) of the medium, whole sectors around an unaligned range.
int transfer(const MediumRef& m, char* rbuf, const char* wbuf, size_t n, off_t off) {
  const uint64_t size = m->sector_count() * kSectorSize;
  if (off < 0 || uint64_t(off) >= size) return wbuf ? -ENOSPC : 0;
  n = size_t(std::min<uint64_t>(n, size - uint64_t(off)));
  const uint64_t first = uint64_t(off) / kSectorSize;
  const uint64_t last = (uint64_t(off) + n + kSectorSize - 1) / kSectorSize;
  const uint64_t head = uint64_t(off) % kSectorSize;
  if (head == 0 && n % kSectorSize == 0) {
    const int rc = rbuf ? orv::media::XwMediaReadSectors(*m, first, n / kSectorSize, rbuf)
                        : orv::media::XwMediaWriteSectors(*m, first, n / kSectorSize, wbuf);
    return rc == ORV_OK ? int(n) : -EIO;
  }
  std::vector<char> tmp((last - first) * kSectorSize);
  int rc = orv::media::XwMediaReadSectors(*m, first, last - first, tmp.data());
  if (rc != ORV_OK) return -EIO;
  if (rbuf) {
    memcpy(rbuf, tmp.data() + head, n);
    return int(n);
  }
  memcpy(tmp.data() + head, wbuf, n);
  rc = orv::media::XwMediaWriteSectors(*m, first, last - first, tmp.data());
  return rc == ORV_OK ? int(n) : -EIO;
}

int vv_read(const char* path, char* buf, size_t n, off_t off, fuse_file_info*) {
  MediumRef m;
  if (int rc = open_medium(which(path), &m)) return rc;
  return transfer(m, buf, nullptr, n, off);
}

int vv_write(const char* path, const char* buf, size_t n, off_t off, fuse_file_info*) {
  MediumRef m;
  if (int rc = open_medium(which(path), &m)) return rc;
  if (!m->writable()) return -EROFS;
  return transfer(m, nullptr, buf, n, off);
}

int vv_fsync(const char*, int, fuse_file_info*) { return g.disk->flush() == ORV_OK ? 0 : -EIO; }

int vv_truncate(const char*, off_t, fuse_file_info*) { return -EPERM; }

}  // namespace

namespace yk = orv::yk;

int main(int argc, char** argv) {
  std::vector<char*> rest;
  bool foreground = false;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--kill-after-write") && i + 1 < argc) {
      g.kill_after = strtoull(argv[++i], nullptr, 10);
    } else if (!strcmp(argv[i], "-f")) {
      foreground = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (rest.size() != 2) {
    fprintf(stderr, "usage: vomoview [--kill-after-write N] [-f] DISK DIR\n");
    return orv::kUsageStatus;
  }
  const std::string disk = rest[0];
  int n = 0;
  if (orv::media::XwBSDSlice(disk, &n, nullptr) != 1) {
    fprintf(stderr, "vomoview: %s is not a whole disk\n", disk.c_str());
    return orv::kUsageStatus;
  }
  g.base = "disk" + std::to_string(n) + "s1";
  orv::media::OpenOptions o;
  o.writable = true;
  if (orv::media::XwMediaCreateWithPath(disk, o, &g.disk) != ORV_OK) {
    fprintf(stderr, "vomoview: cannot open %s\n", disk.c_str());
    return kExitNoMedium;
  }
  g.lock = vv::LockPathForDisk(n);
  if (g.kill_after) {
    const uint64_t limit = g.kill_after;
    vv::SetMediumWriteHook([limit](uint64_t k) {
      if (k == limit) kill(getpid(), SIGKILL);
    });
  }
  // The block size the driver's nodes use for this disk (its media properties).
  yk::Ref<YkDictionaryRef> props;
  int64_t bs = 4096;
  if (orv::media::CopyMediaProperties(g.base, &props) == ORV_OK)
    if (YkNumberRef v = yk::get_number(props.get(), "Preferred Block Size"))
      YkNumberGetValue(v, kYkNumberSInt64Type, &bs);
  g.bs = uint32_t(bs);
  if (vv::OpenView(g.disk, g.bs, g.lock, &g.view) != ORV_OK) {
    fprintf(stderr, "vomoview: %s holds no Vomo medium\n", disk.c_str());
    return kExitNoMedium;
  }
  fuse_operations ops{};
  ops.getattr = vv_getattr;
  ops.readdir = vv_readdir;
  ops.open = vv_open;
  ops.read = vv_read;
  ops.write = vv_write;
  ops.fsync = vv_fsync;
  ops.truncate = vv_truncate;
  std::vector<char*> fargs = {argv[0], rest[1], const_cast<char*>("-o"),
                              const_cast<char*>("default_permissions,fsname=vomoview")};
  if (foreground) fargs.push_back(const_cast<char*>("-f"));
  // One thread: requests are answered in order.
  fargs.push_back(const_cast<char*>("-s"));
  return fuse_main(int(fargs.size()), fargs.data(), &ops, nullptr) == 0 ? 0 : 1;
}
