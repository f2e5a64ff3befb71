// The HFS Plus metadata walker. See plusharvest.h.
#include "platform/media/plusharvest/plusharvest.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/hfsplus_layout.h"

namespace hfl = orv::media::hfsplus_layout;

extern "C" {
const char plusharvestVersionString[] = "@(#)PROGRAM:plusharvest  PROJECT:orvane-1.0\n";
const double plusharvestVersionNumber = 366.5;
}

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  // The bytes are widened to unsigned first; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

void warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("plusharvest: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

// One run of metadata, in bytes from the start of the volume. The file_id is the HFS Plus number
// of the special file that owns it, or 0 for volume headers and the journal; find_other_metadata
// picks the trees to scan by it.
struct entry {
  uint64_t start, length;
  uint32_t file_id;
};

constexpr size_t kMaxEntries = 1u << 20;  // far beyond what any volume's metadata needs

// State of one walk. Special-file runs gather in list and are reported at the end, while runs
// found inside the catalog and attributes trees go straight to cb.
struct walk {
  int fd;
  uint64_t size;
  uint32_t dbs;  // device block size
  // Allocation block size; 0 until the volume header has been read, and every conversion from
  // blocks to bytes depends on it.
  uint32_t bs = 0;
  std::vector<entry> list;
  plusharvest_callback_t cb;
  void* ctx;
};

bool add(walk& w, uint64_t start, uint64_t length, uint32_t id) {
  if (w.list.size() >= kMaxEntries) return false;
  w.list.push_back({start, length, id});
  return true;
}

// Reads len bytes at off through whole device blocks; the bytes read, or -1.
ssize_t read_at(const walk& w, void* buf, size_t len, uint64_t off) {
  // Compares by subtraction, since off + len could wrap for offsets taken from the disk.
  if (off > w.size || len > w.size - off) return -1;
  if (off % w.dbs == 0 && len % w.dbs == 0) return pread(w.fd, buf, len, static_cast<off_t>(off));
  // Widens the request to device blocks: with 4096-byte blocks, 512 bytes at 1024 become a read of
  // 0 to 4096, from which bytes 1024 to 1535 are copied out. The end is held to the volume size.
  const uint64_t a = off / w.dbs * w.dbs;
  const uint64_t end = std::min<uint64_t>((off + len + w.dbs - 1) / w.dbs * w.dbs, w.size);
  std::vector<uint8_t> tmp(end - a);
  const ssize_t n = pread(w.fd, tmp.data(), tmp.size(), static_cast<off_t>(a));
  if (n < 0) return -1;
  // After a short read only the bytes from off onward count, so the result can be below len, even
  // 0. Callers must compare it with the length they need.
  const uint64_t have =
      static_cast<uint64_t>(n) > off - a ? static_cast<uint64_t>(n) - (off - a) : 0;
  const size_t k = static_cast<size_t>(std::min<uint64_t>(have, len));
  memcpy(buf, tmp.data() + (off - a), k);
  return static_cast<ssize_t>(k);
}

void add_fork(walk& w, const uint8_t* fork, uint32_t id) {
  for (int i = 0; i < 8; i++) {
    // A fork record is 80 bytes: 16 bytes of sizes, then eight pairs of start block and block
    // count. A pair of 10 and 4 with 4096-byte blocks is 16384 bytes at 40960.
    const uint32_t s = be32(fork + 16 + 8 * i), n = be32(fork + 20 + 8 * i);
    if (s && n) add(w, uint64_t(s) * w.bs, uint64_t(n) * w.bs, id);
  }
}

// Reports the extent descriptors of a record until a zero one; the callback's result.
int report_extents(walk& w, const uint8_t* ext, const uint8_t* end) {
  for (int i = 0; i < 8 && ext + 8 * i + 8 <= end; i++) {
    const uint32_t s = be32(ext + 8 * i), n = be32(ext + 8 * i + 4);
    if (!s || !n) break;
    // A nonzero result from the callback stops the whole walk and is passed up unchanged to the
    // caller of iterate_plusharvest_fd.
    if (int r = w.cb(w.fd, uint64_t(s) * w.bs, uint64_t(n) * w.bs, w.ctx)) return r;
  }
  return 0;
}

// Record r (0-based) of a node: its data after the key (rounded to even), bounded by the node.
bool record(const uint8_t* node, uint32_t ns, uint32_t r, const uint8_t** data, const uint8_t** end,
            const uint8_t** key) {
  const uint32_t n = be16(node + 10);
  // A node starts with a 14-byte descriptor and ends with a table of 2-byte offsets, one for each
  // record plus one for the free space. The whole table must fit before it is read.
  if (r >= n || 14 + 2 * (n + 1) > ns) return false;
  // The table runs backwards from the end of the node: in a 4096-byte node record 0 has its offset
  // at 4094 and record 1 at 4092. The extra free-space entry gives the last record its end.
  const uint32_t off = be16(node + ns - 2 * (r + 1));
  const uint32_t next = be16(node + ns - 2 * (r + 2));
  const uint32_t limit = ns - 2 * (n + 1);
  if (off < 14 || off + 2 > limit || next > limit || next <= off) return false;
  // The key length does not count its own two bytes. A record at 14 with a key of 7 bytes ends its
  // key at 23, so the data starts at 24.
  uint32_t d = off + 2 + be16(node + off);
  d += d & 1;
  if (d > next) return false;
  *key = node + off;
  *data = node + d;
  *end = node + next;
  return true;
}

// Reports extents that only leaf records of the catalog or attributes tree know about. Other node
// kinds are passed over, and a malformed record ends the scan of its node without ending the walk.
int scan_node(walk& w, const uint8_t* node, uint32_t ns, bool catalog) {
  if (static_cast<int8_t>(node[8]) != hfl::kNodeLeaf) return 0;
  const uint32_t n = be16(node + 10);
  for (uint32_t r = 0; r < n; r++) {
    const uint8_t *d, *e, *k;
    if (!record(node, ns, r, &d, &e, &k)) break;
    if (catalog) {
      if (e - d < 0x68 + 64 || be16(d) != 2) continue;
      // Of the file records, only those whose Finder type and creator mark a symbolic link go on;
      // the extents at 0x68 are those of the data fork, which holds the link's target.
      if (be32(d + 0x30) != 0x736C6E6B || be32(d + 0x34) != 0x72686170) continue;
      if (int rr = report_extents(w, d + 0x68, e)) return rr;
    } else {
      if (e - d < 8) continue;
      const uint32_t t = be32(d);
      // A fork record (0x20) has its extents after the 16 bytes of fork sizes, while an overflow
      // record (0x30) has them right after its 8-byte head.
      if (t == 0x20 && e - d >= 0x18 + 64) {
        if (int rr = report_extents(w, d + 0x18, e)) return rr;
      } else if (t == 0x30 && e - d >= 8 + 64) {
        if (int rr = report_extents(w, d + 8, e)) return rr;
      }
    }
  }
  return 0;
}

// The allocation block `b` of a file given by its eight fork extents; 0 when not found.
uint64_t fork_block(const uint8_t* fork, uint64_t b) {
  uint64_t pos = 0;
  for (int i = 0; i < 8; i++) {
    const uint32_t s = be32(fork + 16 + 8 * i), n = be32(fork + 20 + 8 * i);
    if (!s || !n) return 0;
    // With extents of 4 blocks at 100 and 8 at 200, file block 6 is past the first 4 and maps to
    // 200 + 2 = 202. An extent starting at 0 ends the search, so 0 can't be a real answer.
    if (b < pos + n) return s + (b - pos);
    pos += n;
  }
  return 0;
}

// Adds the extents of special files that did not fit in the eight of the volume header, by
// following the chain of leaf nodes. The overflow file itself has no more than those eight, so
// fork_block can locate all its nodes.
void scan_extents_overflow(walk& w, const uint8_t* vh) {
  const uint8_t* fork = vh + 0xC0;
  const uint32_t start = be32(fork + 16);
  if (!start) return;
  std::vector<uint8_t> hdr(std::max<uint32_t>(w.dbs, 512));
  if (read_at(w, hdr.data(), hdr.size(), uint64_t(start) * w.bs) < 512) {
    warn("Cannot get btree header node for extents file for %s header", "primary");
    return;
  }
  if (hdr[8] != 1) return warn("Root node is not a header node (%x)", hdr[8]);
  const uint32_t first = be32(hdr.data() + 24), ns = be16(hdr.data() + 32),
                 total = be32(hdr.data() + 36);
  // The node size divides and indexes below, so it must be a power of two in range. A first leaf
  // of 0 means an empty tree.
  if (!ns || (ns & (ns - 1)) || ns < 512 || ns > 32768 || !first) return;
  const uint32_t buf_size = std::max(ns, w.bs);
  std::vector<uint8_t> buf(buf_size);
  uint32_t steps = 0;
  for (uint32_t n = first; n; n = be32(buf.data())) {
    // No chain can be longer than the tree's node count, so links that form a loop end here.
    if (++steps > total || n >= total) return warn("Cannot get node %u", n);
    // A node may span several blocks or share one. With 8192-byte nodes and 4096-byte blocks, node
    // 3 is file blocks 6 and 7; with 4096-byte nodes and 16384-byte blocks, node 5 is the second
    // node in file block 1.
    const uint64_t fb = uint64_t(n) * ns / w.bs;
    for (uint32_t got = 0; got < buf_size; got += w.bs) {
      const uint64_t pb = fork_block(fork, fb + got / w.bs);
      if (!pb) {
        warn("Cannot find block %llu in extents overflow file",
             static_cast<unsigned long long>(fb));
        return warn("Cannot get node %u", n);
      }
      if (read_at(w, buf.data() + got, std::min(w.bs, buf_size - got), pb * w.bs) !=
          static_cast<ssize_t>(std::min(w.bs, buf_size - got))) {
        warn("Cannot read block %llu in extents overflow file",
             static_cast<unsigned long long>(pb));
        return warn("Cannot get node %u", n);
      }
    }
    if (w.bs > ns) {
      const uint32_t idx = n % (w.bs / ns);
      // The node must sit at the front of buf: the record checks and the link read by the loop
      // header both count from there.
      memmove(buf.data(), buf.data() + idx * ns, ns);
    }
    if (static_cast<int8_t>(buf[8]) != hfl::kNodeLeaf) return;
    const uint32_t cnt = be16(buf.data() + 10);
    for (uint32_t r = 0; r < cnt; r++) {
      const uint8_t *d, *e, *k;
      if (!record(buf.data(), ns, r, &d, &e, &k)) return;
      if (k + 12 > e) return;
      const uint32_t id = be32(k + 4);
      // Keys are sorted by file ID first and IDs from 16 up belong to user files, so no special
      // file can follow.
      if (id > 15) return;
      for (int i = 0; i < 8 && d + 8 * i + 8 <= e; i++) {
        const uint32_t s = be32(d + 8 * i), c = be32(d + 8 * i + 4);
        if (s && c) add(w, uint64_t(s) * w.bs, uint64_t(c) * w.bs, id);
      }
    }
  }
}

// Scans the catalog and attributes trees through the runs already in the list, so it must come
// after the header forks and the overflow extents have been added.
int find_other_metadata(walk& w, const uint8_t* vh) {
  uint32_t ns[2] = {0, 0};
  const uint32_t forks[2] = {0x110, 0x160};
  for (int t = 0; t < 2; t++) {
    const uint8_t* fork = vh + forks[t];
    if (!be64(fork)) continue;
    std::vector<uint8_t> hdr(std::max<uint32_t>(w.dbs, 512));
    if (read_at(w, hdr.data(), hdr.size(), uint64_t(be32(fork + 16)) * w.bs) < 512) {
      warn(t ? "Could not read attributes file header node" : "Could not read catalog header node");
      continue;
    }
    if (hdr[8] != 1) {
      warn(t ? "Did not read header node for attributes file as expected"
             : "Did not read header node for catalog as expected");
      continue;
    }
    const uint32_t n = be16(hdr.data() + 32);
    // A tree whose header is missing or implausible keeps a node size of 0, and its runs are then
    // skipped below.
    if (n >= 512 && n <= 32768 && !(n & (n - 1))) ns[t] = n;
  }
  const std::vector<entry> snapshot = w.list;
  for (const entry& e : snapshot) {
    const int t = e.file_id == 4 ? 0 : e.file_id == 8 ? 1 : -1;
    if (t < 0 || !ns[t]) continue;
    // Reads 1 MiB at a time, a multiple of every accepted node size, so chunk edges add no split
    // nodes.
    for (uint64_t pos = 0; pos < e.length; pos += 1u << 20) {
      const size_t len = static_cast<size_t>(std::min<uint64_t>(1u << 20, e.length - pos));
      std::vector<uint8_t> buf(len);
      const ssize_t got = read_at(w, buf.data(), len, e.start + pos);
      if (got != static_cast<ssize_t>(len)) {
        warn("Attempted to read %zu bytes, only read %zd, skipping node scan", len, got);
        continue;
      }
      for (size_t o = 0; o + ns[t] <= len; o += ns[t])
        if (int r = scan_node(w, buf.data() + o, ns[t], t == 0)) return r;
    }
  }
  return 0;
}

}  // namespace

extern "C" int iterate_plusharvest_fd(int fd, uint64_t size, uint32_t block_size,
                                      plusharvest_callback_t cb, void* ctx) {
  // The minimum size keeps size - 1024 from wrapping and leaves room for both volume headers.
  if (!block_size || (block_size & (block_size - 1)) || size < 2048) return ORV_EINVAL;
  walk w{fd, size, block_size, 0, {}, cb, ctx};
  uint8_t p[512], a[512];
  if (read_at(w, p, 512, 1024) != 512) return warn("cannot get primary volume header"), ORV_EIO;
  if (read_at(w, a, 512, size - 1024) != 512)
    return warn("cannot get alternate volume header"), ORV_EIO;
  // Both headers must agree on the journal info block and on the five 80-byte forks, which run
  // from 0x70 to the end of the 512 bytes. Otherwise the metadata locations can't be relied on.
  if (memcmp(p + 0x0C, a + 0x0C, 4) || memcmp(p + 0x70, a + 0x70, 80 * 5)) return ORV_EINVAL;
  w.bs = be32(p + 0x28);
  if (!w.bs || (w.bs & (w.bs - 1))) return ORV_EINVAL;
  for (const uint8_t* h : {p, a}) {
    const uint16_t sig = be16(h);
    // A bad signature is only warned about; the walk goes on.
    if (!hfl::is_plus_or_x(sig))
      warn("%s volume header signature = %x, invalid", h == p ? "primary" : "alternate", sig);
  }
  // Headers are listed as the whole device block around them: 1024 to 1535 with 512-byte blocks, 0
  // to 4095 with 4096-byte ones.
  add(w, 1024 / w.dbs * w.dbs, w.dbs, 0);
  add(w, (size - 1024) / w.dbs * w.dbs, w.dbs, 0);
  const uint32_t jib = be32(p + 0x0C);
  if (jib) {
    uint8_t j[52];
    if (read_at(w, j, sizeof j, uint64_t(jib) * w.bs) != sizeof j)
      return warn("cannot get primary header's copy of journal info block"), ORV_EIO;
    add(w, uint64_t(jib) * w.bs / w.dbs * w.dbs, w.dbs, 0);
    // The low flag bit says the journal lies inside this volume; without it only the info block is
    // listed.
    if (be32(j) & 1) add(w, be64(j + 0x24), be64(j + 0x2C), 0);
  }
  const struct {
    uint32_t off, id;
  } special[] = {{0x70, 6}, {0xC0, 3}, {0x110, 4}, {0x160, 8}, {0x1B0, 7}};
  for (const auto& s : special) add_fork(w, p + s.off, s.id);
  scan_extents_overflow(w, p);
  if (int r = find_other_metadata(w, p)) return r;
  // The gathered list goes out last, after the runs found inside the trees, so callbacks must not
  // expect ascending offsets.
  for (const entry& e : w.list)
    if (int r = cb(fd, e.start, e.length, ctx)) return r;
  return 0;
}

extern "C" int iterate_plusharvest(const char* device, plusharvest_callback_t cb, void* ctx) {
  struct stat st {};
  const std::string host = device ? orv::path(device) : std::string();
  if (host.empty() || stat(host.c_str(), &st) != 0) {
    // The error is saved before warn, whose output calls may change errno.
    const int e = host.empty() ? 0 : orv_errno();
    warn("cannot open device %s", device ? device : "");
    return e ? e : ORV_ENOENT;
  }
  std::string raw = device;
  if (!S_ISCHR(st.st_mode)) {
    if (raw.rfind("/dev/disk", 0) != 0) {
      warn("device name `%s' does not fit pattern", device);
      return ORV_EINVAL;
    }
    // Swaps in the raw node: /dev/disk2s1 becomes /dev/rdisk2s1, as the prefix is 9 characters
    // long.
    raw = "/dev/rdisk" + raw.substr(9);
    struct stat rs {};
    if (stat(orv::path(raw).c_str(), &rs) != 0) raw = device;  // the block node stands in
  }
  const int fd = orv_open(raw.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = orv_errno();
    warn("cannot open raw device %s", raw.c_str());
    return e;
  }
  flock(fd, LOCK_SH);
  int bs = 0;
  uint64_t bytes = 0;
  struct stat fs {};
  fstat(fd, &fs);
  if (S_ISBLK(fs.st_mode) || S_ISCHR(fs.st_mode)) {
    if (ioctl(fd, BLKSSZGET, &bs) != 0 || bs <= 0) bs = 512;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
      const int e = orv_errno();
      warn("cannot get size of device %s", raw.c_str());
      close(fd);
      return e;
    }
  } else {
    bs = 512;
    bytes = static_cast<uint64_t>(fs.st_size);
  }
  // The size is cut to whole device blocks, since the alternate header is found by counting back
  // from it: 1000100 bytes become 999936 with 512-byte blocks.
  const int r =
      iterate_plusharvest_fd(fd, bytes / static_cast<uint32_t>(bs) * static_cast<uint32_t>(bs),
                             static_cast<uint32_t>(bs), cb, ctx);
  close(fd);
  return r;
}
