// The conversion driver, the raw volume manager, block placement (the nx_format hooks, the
// address mapping and freeing) and the journal check. See velkmigrate.h.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "container-tools/convert/conv_records.h"
#include "container-tools/convert/velkmigrate.h"
#include "container/core/mount/nx_mount.h"
#include "container/core/mount/nx_options.h"
#include "container/core/nx.h"
#include "container/core/nx_conversion.h"
#include "container/core/nx_superblock_check.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/space/manager/spaceman_phys.h"
#include "container/volume/fs_records.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "platform/base/sysroot.h"

namespace {

conv_ctx* g_ctx = nullptr;

const char* now_text() {
  static char buf[32];
  const time_t t = time(nullptr);
  ctime_r(&t, buf);
  return buf;
}

// Slice I/O of the raw manager: slice offsets are device offsets; transfers that are not
// sector-aligned go through an aligned bounce buffer.
struct raw_io : hfs_io {
  conv_ctx* c;
  explicit raw_io(conv_ctx* ctx) : c(ctx) {}
  int xfer(bool wr, void* buf, size_t len, uint64_t off) {
    if (!len) return -1;
    if (off > c->device_size || len > c->device_size - off) return 6;
    const uint32_t ss = c->sector_size;
    if (off % ss == 0 && len % ss == 0) {
      const ssize_t n = wr ? c->disk->pwrite(c->plain_fd, buf, len, off)
                           : c->disk->pread(c->plain_fd, buf, len, off);
      if (n < 0) {
        const int e = errno;
        fprintf(stderr, "hfs_vol_%s: Error %d from p%s(fd=%d, size=0x%zx, offset=0x%llx\n",
                wr ? "write" : "read", e, wr ? "write" : "read", c->plain_fd, len,
                static_cast<unsigned long long>(off));
        return e;
      }
      return static_cast<size_t>(n) == len ? 0 : 5;
    }
    const uint64_t a = off / ss * ss;
    const uint64_t end = (off + len + ss - 1) / ss * ss;
    std::vector<uint8_t> tmp(end - a);
    ssize_t n = c->disk->pread(c->plain_fd, tmp.data(), tmp.size(), a);
    if (n < 0) return errno;
    if (static_cast<size_t>(n) != tmp.size()) return 5;
    if (!wr) {
      memcpy(buf, tmp.data() + (off - a), len);
      return 0;
    }
    memcpy(tmp.data() + (off - a), buf, len);
    n = c->disk->pwrite(c->plain_fd, tmp.data(), tmp.size(), a);
    if (n < 0) return errno;
    return static_cast<size_t>(n) == tmp.size() ? 0 : 5;
  }
  int read(uint32_t, void* buf, size_t len, uint64_t off) override {
    return xfer(false, buf, len, off);
  }
  int write(uint32_t, const void* buf, size_t len, uint64_t off) override {
    return xfer(true, const_cast<void*>(buf), len, off);
  }
};

// ---- block placement ----------------------------------------------------------------------

// The free-block search: the first run of clear bits of the slices' allocation files, from
// each slice's hint on, read in 128 KiB windows.
int find_free_blocks(void* vctx, uint64_t wanted, uint64_t* out) {
  auto* c = static_cast<conv_ctx*>(vctx);
  if (c->opt.verbose & 0x200)
    printf("hfs_find_free_blocks: wanted=%lld blocks (%llu bytes)\n", static_cast<long long>(wanted),
           static_cast<unsigned long long>(wanted * c->block_size));
  for (hfs_slice& s : c->slices) {
    c->failed_slice = static_cast<int32_t>(s.index);
    const uint32_t r = s.block_size / c->block_size;
    const uint64_t need = (wanted + r - 1) / r;
    const size_t window = 128 * 1024;
    std::vector<uint8_t> buf(window);
    uint64_t run_start = s.alloc_hint, run_len = 0;
    for (uint64_t base = uint64_t(s.alloc_hint) / 8 * 8; base < s.total_blocks;) {
      const uint64_t byte0 = base / 8;
      const uint64_t bytes_left = (uint64_t(s.total_blocks) + 7) / 8 - byte0;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(window, bytes_left));
      if (int e = hfs_stream_read(s.allocation, buf.data(), n, byte0)) return e;
      for (uint64_t i = 0; i < uint64_t(n) * 8 && base + i < s.total_blocks; i++) {
        const uint64_t blk = base + i;
        if (blk < s.alloc_hint) continue;
        const bool used = (buf[i / 8] >> (7 - i % 8)) & 1;
        if (used) {
          run_len = 0;
          run_start = blk + 1;
          continue;
        }
        if (!run_len) run_start = blk;
        if (++run_len == need) {
          uint64_t voff = 0, vlen = 0;
          if (int e = hfs_to_velk(c, s.index, run_start * s.block_size, need * s.block_size, &voff,
                                  &vlen))
            return e;
          if (vlen < wanted * c->block_size) {
            run_len = 0;
            continue;
          }
          *out = voff / c->block_size;
          s.alloc_hint = static_cast<uint32_t>(run_start + need);
          if (c->opt.verbose & 0x200)
            printf("hfs_find_free_blocks: found_start=%lld\n", static_cast<long long>(*out));
          return 0;
        }
      }
      base += uint64_t(n) * 8;
    }
  }
  fprintf(stderr, "hfs_find_free_blocks: no run of %llu free blocks\n",
          static_cast<unsigned long long>(wanted));
  return 28;
}

// The bitmap reader of the raw manager: the allocation file's bits, bit-reversed per byte
// (HFS Plus counts from the most significant bit), repeated when an allocation block spans
// several container blocks. Blocks past the volume's end count as free.
int read_bitmap(void* vctx, uint64_t first, uint64_t count, uint8_t* bits) {
  auto* c = static_cast<conv_ctx*>(vctx);
  hfs_slice& s = c->slices[0];
  const uint32_t r = s.block_size / c->block_size;
  const uint64_t a0 = first / r, a1 = std::min<uint64_t>((first + count + r - 1) / r, s.total_blocks);
  if (a0 >= a1) return 0;
  const uint64_t b0 = a0 / 8, b1 = (a1 + 7) / 8;
  std::vector<uint8_t> buf(b1 - b0);
  if (int e = hfs_stream_read(s.allocation, buf.data(), buf.size(), b0)) return e;
  for (uint64_t a = a0; a < a1; a++) {
    const uint64_t k = a - b0 * 8;
    if (!((buf[k / 8] >> (7 - k % 8)) & 1)) continue;
    for (uint64_t j = 0; j < r; j++) {
      const uint64_t blk = a * r + j;
      if (blk < first || blk >= first + count) continue;
      const uint64_t i = blk - first;
      bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1u << (i % 8)));
    }
  }
  return 0;
}

nx_t* nx_of(conv_ctx* c) { return static_cast<nx_t*>(c->container); }

uint64_t free_bytes(conv_ctx* c) {
  spaceman_handle_t* h = nullptr;
  if (spaceman_get(nx_of(c), &h)) return 0;
  obj_t* o = spaceman_handle_obj(h);
  const auto* p = static_cast<const spaceman_phys*>(o->o_buf);
  const uint64_t f = p->sm_dev[0].sm_free_count * p->sm_block_size;
  obj_release(o);
  return f;
}

// Frees an HFS Plus extent in the container.
int hfs_free_extent(conv_ctx* c, hfs_slice& s, uint64_t start, uint64_t count, uint64_t xid) {
  uint64_t off = start * s.block_size, left = count * s.block_size;
  while (left) {
    uint64_t voff = 0, vlen = 0;
    if (int e = hfs_to_velk(c, s.index, off, left, &voff, &vlen)) {
      fprintf(stderr, "logical_to_physical: error %d\n", e);
      return e;
    }
    vlen = std::min(vlen, left);
    uint64_t b = voff / c->block_size, n = vlen / c->block_size;
    if (b == 0 && n) b++, n--;  // block 0 is the container superblock
    if (n) {
      if (int e = spaceman_free(&nx_of(c)->nx_obj, b, n, xid)) {
        fprintf(stderr, "Error %d freeing extent [start=%lu, count=%lu]\n", e,
                static_cast<unsigned long>(b), static_cast<unsigned long>(n));
        return e;
      }
    }
    off += vlen, left -= vlen;
  }
  return 0;
}

int free_stream(conv_ctx* c, hfs_slice& s, const hfs_stream& st, uint64_t xid) {
  for (const hfs_extent& e : st.extents)
    if (int err = hfs_free_extent(c, s, e.start, e.count, xid)) return err;
  return 0;
}

int tx_in(nx_t* nx, uint64_t* xid) {
  *xid = 0;
  int e = tx_enter(nx, xid);
  if (e) {
    fprintf(stderr, "tx_enter failed: %d\n", e);
    abort();
  }
  return 0;
}
void tx_out(nx_t* nx, uint64_t xid) {
  if (int e = tx_leave(nx, xid, 0)) {
    fprintf(stderr, "tx_leave failed: %d\n", e);
    abort();
  }
}

// ---- journal ------------------------------------------------------------------------------

int check_journal(conv_ctx* c, hfs_slice& s, bool* keep) {
  *keep = false;
  if (!(s.vol_attributes & (1u << 13))) {
    fprintf(stderr, "Volume is not journaled!\n");
    return 0;
  }
  if (!s.has_jib) return fprintf(stderr, "Journal info block is missing!\n"), 109;
  if (!s.has_journal) return fprintf(stderr, "Journal file is missing!\n"), 110;
  uint64_t joff = 0;
  if (!hfs_stream_contiguous(s.jib, &joff))
    return fprintf(stderr, "Journal info block is not contiguous\n"), 111;
  if (joff != s.jib_offset) {
    fprintf(stderr, "Journal info block location is inconsistent (header=0x%llx, file=0x%llx)\n",
            static_cast<unsigned long long>(s.jib_offset), static_cast<unsigned long long>(joff));
    return 112;
  }
  if (s.jib.extents[0].count != 1) {
    fprintf(stderr, "Journal info block length is unexpected (%u allocation blocks)\n",
            s.jib.extents[0].count);
    return 113;
  }
  uint8_t jib[180];
  if (int e = s.io->read(s.index, jib, sizeof jib, joff)) return e;
  const uint32_t flags = be32(jib);
  if (flags != 1 && flags != 5) {
    fprintf(stderr, "Journal flags are unexpected (0x%x)\n", flags);
    return 114;
  }
  uint64_t jstart = 0;
  if (!hfs_stream_contiguous(s.journal, &jstart))
    return fprintf(stderr, "Journal is not contiguous\n"), 115;
  if (jstart != be64(jib + 36)) {
    fprintf(stderr, "Journal location is inconsistent (file=0x%llx, jib=0x%llx)\n",
            static_cast<unsigned long long>(jstart), static_cast<unsigned long long>(be64(jib + 36)));
    return 116;
  }
  if (s.journal.logical_size != be64(jib + 44)) {
    fprintf(stderr, "Journal size is inconsistent (file=0x%llx, jib=0x%llx)\n",
            static_cast<unsigned long long>(s.journal.logical_size),
            static_cast<unsigned long long>(be64(jib + 44)));
    return 117;
  }
  if (!(flags & 4)) {
    uint8_t h[48];
    if (int e = s.io->read(s.index, h, sizeof h, jstart)) return e;
    uint32_t magic, endian;
    uint64_t st, en;
    memcpy(&magic, h, 4);
    memcpy(&endian, h + 4, 4);
    memcpy(&st, h + 8, 8);
    memcpy(&en, h + 16, 8);
    if (magic != 0x4A4E4C78 || endian != 0x12345678) {
      fprintf(stderr, "Journal header magic or endian is wrong (magic=0x%08x, endian=0x%08x)\n",
              magic, endian);
      return 118;
    }
    if (st != en) {
      if (c->opt.force) {
        fprintf(stderr, "Journal is not empty!  Continuing (but not freeing journal).\n");
        *keep = true;
        return 0;
      }
      fprintf(stderr, "Journal is not empty!  Cannot convert.\n");
      return 119;
    }
  }
  if (c->opt.verbose)
    printf("    Freeing journal (offset=0x%llx, size=0x%llx)\n",
           static_cast<unsigned long long>(jstart),
           static_cast<unsigned long long>(s.journal.logical_size));
  put_be32(jib, flags | 4);
  if (int e = s.io->write(s.index, jib, sizeof jib, joff)) return e;
  if (int e = c->disk->barrier(c->plain_fd, false); e && e != 45) return e;
  return 0;
}

int free_metadata(conv_ctx* c, hfs_slice& s, bool keep_journal) {
  nx_t* nx = nx_of(c);
  uint64_t xid;
  tx_in(nx, &xid);
  int err = 0;
  const uint32_t alt = s.block_size == 512 ? 2 : 1;
  err = hfs_free_extent(c, s, s.total_blocks - alt, alt, xid);
  if (err) fprintf(stderr, "hfs_free_metadata: hfs_free_extent returned error %d for freeing blocks of alternate volume header\n", err);
  struct {
    bool present;
    const hfs_stream* st;
    const char* what;
  } parts[] = {{s.has_journal && !keep_journal, &s.journal, "journal"},
               {s.has_jib, &s.jib, "journal info block"},
               {true, &s.allocation, "volume bitmap"},
               {true, &s.catalog.stream, "Catalog B-tree"},
               {true, &s.attributes.stream, "Attributes B-tree"},
               {s.has_hotfiles, &s.hotfiles, "Hot Files B-tree"},
               {true, &s.extents.stream, "Extents B-tree"}};
  for (const auto& p : parts) {
    if (err) break;
    if (!p.present) continue;
    err = free_stream(c, s, *p.st, xid);
    if (err) fprintf(stderr, "Error %d freeing blocks for %s\n", err, p.what);
  }
  tx_out(nx, xid);
  return err;
}

struct scan_ctx {
  conv_ctx* c;
  hfs_slice* s;
  velk_t* v;
  int (*fn)(conv_ctx*, hfs_slice*, velk_t*, const hfs_record&);
};
int scan_thunk(void* vctx, const hfs_record& r, bool*) {
  auto* sc = static_cast<scan_ctx*>(vctx);
  conv_check_stop(sc->c);
  return sc->fn(sc->c, sc->s, sc->v, r);
}

// Symbolic links keep their targets in an attribute: their forks' blocks are freed.
int free_symlink_record(conv_ctx* c, hfs_slice* s, velk_t*, const hfs_record& r) {
  if (r.data_size < 248 || be16(r.data) != 2) return 0;
  if (be32(r.data + 48) != 0x736C6E6B || be32(r.data + 52) != 0x72686170) return 0;
  if ((be16(r.data + 42) & 0xF000) != 0xA000) return 0;
  nx_t* nx = nx_of(c);
  uint64_t xid;
  tx_in(nx, &xid);
  int err = 0;
  for (int fork = 0; fork < 2 && !err; fork++) {
    hfs_stream st;
    err = hfs_stream_create(s, hfs_fork_parse(r.data + 88 + 80 * fork), be32(r.data + 8),
                            fork ? 0xFF : 0, &st);
    if (!err) err = free_stream(c, *s, st, xid);
  }
  tx_out(nx, xid);
  return err;
}

int dir_link_check(hfs_slice& s) {
  if (!s.dir_link_dir) return 0;
  std::vector<uint8_t> key;
  hfs_catalog_key(s.dir_link_dir, "", &key);
  hfs_iterator it;
  it.tree = &s.catalog;
  int e = hfs_lookup(&it, key.data());
  if (e && e != 2) return e;
  hfs_record r;
  while ((e = hfs_next(&it, &r)) == 0) {
    if (be32(r.key + 2) != s.dir_link_dir) break;
    if (r.data_size >= 2 && (be16(r.data) == 3 || be16(r.data) == 4)) continue;
    fprintf(stderr, "Cannot convert HFS volumes with directory hard links.\n");
    return 45;
  }
  return e == 2 ? 0 : e;
}

int fatal(conv_ctx* c, int location, int err, const char* what) {
  if (err == 0) err = -1;
  c->location = location;
  c->result = err;
  if (c->opt.verbose)
    fprintf(stderr, "Conversion failed!  %s:%d slice=%d phase=%d location=%d error=%d%s\n",
            "conv_driver.cc", location, c->failed_slice, c->phase, location, err,
            c->suffix.c_str());
  if (what && *what) c->last_error = what;
  return err;
}

}  // namespace

std::atomic<bool> g_conv_stop{false};

void conv_check_stop(conv_ctx* c) {
  if (!g_conv_stop.load() || c->phase >= 13) return;
  fprintf(stderr, "Conversion is taking too long!\n");
  c->result = -2;
  fflush(nullptr);
  exit(2);  // the exit handlers write the statistics
}

// The library opens the converter's device by any name: the context is the handle.
extern "C" int dev_init(const char*, int, dev_handle_t** out) {
  if (!g_ctx) {
    *out = nullptr;
    return 19;
  }
  g_ctx->head.dh_fd = g_ctx->plain_fd;
  g_ctx->head.dh_fd2 = g_ctx->crypto_fd;
  g_ctx->head.dh_cache = nullptr;
  g_ctx->head.dh_ops = &kConvDevOps;
  g_ctx->block_size = g_ctx->sector_size;
  g_ctx->block_count = g_ctx->sector_count;
  g_ctx->cache.assign(1u << 20, 0);
  g_ctx->cache_len = 0;
  g_ctx->cache_off = INT64_MAX;
  *out = &g_ctx->head;
  return 0;
}

int hfs_to_velk(conv_ctx* c, uint32_t slice, uint64_t off, uint64_t len, uint64_t* out_off,
                uint64_t* out_len) {
  if (slice != 0) return 22;
  // Raw manager: the slice is the device and the container.
  if (off >= c->container_offset + c->container_size) {
    fprintf(stderr, "hfs_to_velk: hfs_offset=%lld is outside the Velk space\n",
            static_cast<long long>(off));
    return 125;
  }
  *out_off = off - c->container_offset;
  *out_len = std::min(len, c->container_offset + c->container_size - off);
  return 0;
}

std::string conv_grouped(uint64_t v) {
  std::string d = std::to_string(v), out;
  for (size_t i = 0; i < d.size(); i++) {
    if (i && (d.size() - i) % 3 == 0) out += ',';
    out += d[i];
  }
  return out;
}

int conv_run(conv_ctx* c, bool* skipped) {
  *skipped = false;
  g_ctx = c;
  static conv_disk default_disk;
  if (!c->disk) c->disk = &default_disk;
  const int verbose = c->opt.verbose;
  if (verbose) printf("%.24s: Converting device at %s\n", now_text(), c->device_path.c_str());
  c->phase = 1;
  // Open.
  if (c->plain_fd < 0) {
    // Paths are those of the device directory; a raw node "/dev/rdiskN..." without an entry
    // of its own is the block node "/dev/diskN...".
    c->plain_fd = orv_open(c->device_path.c_str(), O_RDWR | O_CLOEXEC);
    if (c->plain_fd < 0 && errno == ENOENT && c->device_path.rfind("/dev/rdisk", 0) == 0)
      c->plain_fd = orv_open(("/dev/disk" + c->device_path.substr(10)).c_str(), O_RDWR | O_CLOEXEC);
    if (c->plain_fd < 0) {
      const int e = errno;
      fprintf(stderr, "%s: Cannot open device: %s\n", c->device_path.c_str(), strerror(e));
      return fatal(c, 7, e, "open");
    }
    if (flock(c->plain_fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      fprintf(stderr, "%s: Cannot open device: %s\n", c->device_path.c_str(), strerror(e));
      return fatal(c, 7, e, "lock");
    }
    c->crypto_fd = dup(c->plain_fd);
  }
  // Geometry: block devices report theirs; an image file has 512-byte sectors.
  struct stat st {};
  if (fstat(c->plain_fd, &st) != 0) return fatal(c, 8, errno, "stat");
  if (S_ISBLK(st.st_mode)) {
    int ss = 0;
    uint64_t bytes = 0;
    if (ioctl(c->plain_fd, BLKSSZGET, &ss) != 0) {
      fprintf(stderr, "%s: Cannot determine sector size: %s\n", c->device_path.c_str(), strerror(errno));
      return fatal(c, 8, errno, "sector size");
    }
    if (ioctl(c->plain_fd, BLKGETSIZE64, &bytes) != 0) {
      fprintf(stderr, "%s: Cannot determine number of sectors: %s\n", c->device_path.c_str(),
              strerror(errno));
      return fatal(c, 9, errno, "sector count");
    }
    c->sector_size = static_cast<uint32_t>(ss);
    c->device_size = bytes;
  }
  if (!c->sector_size) c->sector_size = 512;
  if (!c->device_size) c->device_size = static_cast<uint64_t>(st.st_size);
  c->sector_count = c->device_size / c->sector_size;
  c->device_size = c->sector_count * c->sector_size;
  c->container_size = c->device_size;
  if (c->device_size > (1ull << 41)) {
    fprintf(stderr, "%s: Device too large (%llu bytes)\n", c->device_path.c_str(),
            static_cast<unsigned long long>(c->device_size));
    return fatal(c, 9, 27, "size");
  }
  // Already a container?
  {
    std::vector<uint8_t> b0(std::max<uint32_t>(c->sector_size, 4096));
    const ssize_t n = c->disk->pread(c->plain_fd, b0.data(), b0.size(), 0);
    if (n < 0) return fatal(c, 52, errno, "is_VELK");
    if (static_cast<size_t>(n) != b0.size()) {
      fprintf(stderr, "is_VELK: expected %zu bytes, got %zd\n", b0.size(), n);
      return fatal(c, 53, -6, "is_VELK");
    }
    if (nx_superblock_sanity_check(b0.data(), b0.size(), false) == 0) {
      printf("%.24s: %s appears to be Velk.  Skipping conversion.\n", now_text(),
             c->device_path.c_str());
      *skipped = true;
      return 0;
    }
  }
  // Raw manager: one slice.
  static raw_io* io = nullptr;
  delete io;
  io = new raw_io(c);
  c->slices.resize(1);
  hfs_slice& s0 = c->slices[0];
  s0.io = io;
  s0.index = 0;
  s0.size = c->device_size;
  s0.force = c->opt.force;
  s0.gather_attributes = c->opt.stats;
  c->failed_slice = 0;
  int err = hfs_slice_open(&s0);
  if (err) {
    fprintf(stderr, "%s: hfs_init: %s\n", c->device_path.c_str(), s0.error.c_str());
    fprintf(stderr, "hfs_volume_init() failed for volume %u (error %d)\n", 0u, err);
    return fatal(c, err == 121 ? 90 : err == 122 ? 91 : err == 120 ? 89 : 92, err, s0.error.c_str());
  }
  c->records_total += s0.extents.leaf_records + s0.catalog.leaf_records + s0.attributes.leaf_records;
  c->block_size = s0.block_size;
  if (verbose) printf("Velk filesystem block size is set to %u\n", c->block_size);
  if (c->block_size < 4096) {
    // The container layer mounts and checks only blocks of 4096 bytes or more, and file
    // data stays where it is, so a smaller allocation block cannot become a container block.
    fprintf(stderr, "%s: HFS Plus allocation block size %u is below the container minimum of 4096; cannot convert.\n",
            c->device_path.c_str(), c->block_size);
    return fatal(c, 84, -10, "allocation block size");
  }
  if (c->block_size < c->sector_size || c->block_size % c->sector_size) {
    fprintf(stderr, "Can't set block size to %u (not a multiple of %u)\n", c->block_size,
            c->sector_size);
    return fatal(c, 84, -10, "block size");
  }
  c->free_before = static_cast<int64_t>(uint64_t(s0.free_blocks) * s0.block_size);
  if (verbose)
    printf("    %s bytes\n    %s free (%llu%%) before conversion\n",
           conv_grouped(c->device_size).c_str(), conv_grouped(c->free_before).c_str(),
           static_cast<unsigned long long>(c->free_before * 100 / std::max<uint64_t>(c->device_size, 1)));
  if (c->stats_file) {
    conv_write_pre_stats(c, c->stats_file);
    c->pre_stats_written = true;
  } else if (c->msg) {
    conv_print_pre_stats(c);
    c->pre_stats_written = true;
  }
  // Directory hard links cannot be converted.
  c->phase = 3;
  if ((err = dir_link_check(s0))) return fatal(c, 56, err, "directory hard links");
  if (c->opt.estimate || verbose) {
    uint64_t alloc = uint64_t(s0.allocation.total_blocks) + s0.extents.stream.total_blocks +
                     s0.catalog.stream.total_blocks + s0.attributes.stream.total_blocks +
                     (s0.has_journal ? s0.journal.total_blocks : 0) +
                     (s0.has_jib ? s0.jib.total_blocks : 0) +
                     (s0.has_hotfiles ? s0.hotfiles.total_blocks : 0);
    alloc *= s0.block_size;
    c->hfs_allocated += alloc;
    c->hfs_used += 2ull * s0.block_size + s0.allocation.logical_size + s0.extents.in_use_bytes() +
                   s0.catalog.in_use_bytes() + s0.attributes.in_use_bytes();
    if (c->opt.estimate)
      printf("%.24s: Estimated %s bytes of metadata\n", now_text(), conv_grouped(alloc).c_str());
  }
  // Container.
  c->phase = 2;
  conv_check_stop(c);
  if (verbose) printf("%.24s: Creating Velk container\n", now_text());
  nx_format_options nfo;
  nx_format_options_parse(nullptr, &nfo);
  nfo.block_size = c->block_size;
  static nx_conversion_hooks hooks;
  hooks = {c, find_free_blocks, read_bitmap};
  nx_t* nx = nullptr;
  err = nx_format(c->device_path.c_str(), &nfo, &hooks, &nx);
  if (err) {
    fprintf(stderr, "nx_format failed\n");
    return fatal(c, 69, err, "nx_format");
  }
  c->container = nx;
  tx_finish(nx, 1);
  if (verbose) {
    const uint64_t f = free_bytes(c);
    printf("    %s bytes free (%llu%%)\n", conv_grouped(f).c_str(),
           static_cast<unsigned long long>(f * 100 / std::max<uint64_t>(c->device_size, 1)));
    c->metadata_used = c->free_before - static_cast<int64_t>(f);
  }
  // The volume.
  const time_t slice_start = time(nullptr);
  c->phase = 2;
  conv_check_stop(c);
  if (verbose) printf("%.24s: Converting slice #%u\n", now_text(), 0u);
  c->phase = 4;
  conv_check_stop(c);
  velk_format_options vfo;
  velk_format_options_parse(nullptr, &vfo);
  memcpy(vfo.uuid, s0.uuid, 16);
  snprintf(vfo.name, sizeof vfo.name, "%s", s0.volume_name.empty() ? "untitled" : s0.volume_name.c_str());
  vfo.index = 0;
  if (c->opt.fixed_mask & 1) {
    // The quota is the slice; the guarantee is what the container still has free (the
    // slice's own data is already allocated and counts against the quota as it is added).
    vfo.quota = s0.size;
    vfo.reserve = std::min<uint64_t>(s0.size, free_bytes(c) / 2);
    if (verbose)
      printf("    Fixed size: %llu (0x%llx) bytes\n", static_cast<unsigned long long>(s0.size),
             static_cast<unsigned long long>(s0.size));
  }
  if (c->opt.allow_ci && s0.catalog.compare == hfs_cmp_catalog_fold) vfo.flags |= 4;
  if (verbose) printf("%.24s: Creating empty velk file system\n    Volume name: %s\n", now_text(), vfo.name);
  velk_t* v = nullptr;
  err = velk_newfs(nx, &vfo, &v);
  if (err) {
    fprintf(stderr, "velk_newfs failed\n");
    return fatal(c, 58, err, "velk_newfs");
  }
  c->phase = 5;
  bool keep_journal = false;
  if ((err = check_journal(c, s0, &keep_journal))) {
    velk_unmount(v);
    return fatal(c, 40 + (err >= 109 && err <= 119 ? err - 109 : 0), err, "journal");
  }
  c->first_link.clear();
  c->phase = 7;
  if (verbose) printf("%.24s: Converting catalog B-tree\n", now_text());
  scan_ctx sc{c, &s0, v, conv_catalog_record};
  err = hfs_btree_scan(s0.catalog, scan_thunk, &sc);
  if (err) fprintf(stderr, "hfs_catalog_iter_b() failed: %d\n", err);
  if (!err) {
    c->phase = 8;
    if (verbose) printf("%.24s: Converting attributes B-tree\n", now_text());
    sc.fn = conv_attribute_record;
    err = hfs_btree_scan(s0.attributes, scan_thunk, &sc);
    if (err) fprintf(stderr, "velkmigrate_attributes_tree:hfs_btree_scan_b() failed: %d\n", err);
  }
  if (!err) {
    c->phase = 9;
    if (verbose) printf("%.24s: Converting extents B-tree\n", now_text());
    sc.fn = conv_extent_record;
    err = hfs_btree_scan(s0.extents, scan_thunk, &sc);
    if (err) fprintf(stderr, "hfs_extents_iter_b() failed: %d\n", err);
  }
  if (err) {
    velk_unmount(v);
    return err;
  }
  c->phase = 11;
  {
    uint64_t xid = 0;
    if ((err = fs_tx_enter(v, 1, 1, 0, &xid))) {
      fprintf(stderr, "tx_enter failed: %d\n", err);
      abort();
    }
    char id[64];
    snprintf(id, sizeof id, "velkmigrate (%s)", kConvVersion);
    memset(v->sb->velk_formatted_by.id, 0, sizeof v->sb->velk_formatted_by.id);
    memcpy(v->sb->velk_formatted_by.id, id,
           std::min(strlen(id), sizeof v->sb->velk_formatted_by.id));
    v->sb->velk_formatted_by.timestamp = time_now_ns();
    v->sb->velk_formatted_by.last_xid = xid;
    v->sb->velk_total_blocks_freed = 0;
    velk_dirty(v, xid);
    if ((err = fs_tx_leave(v, 1, 1, 0, xid))) {
      fprintf(stderr, "tx_leave failed: %d\n", err);
      abort();
    }
  }
  if (verbose) {
    printf("%.24s: Done converting slice #%u\n", now_text(), 0u);
    const hfs_counters& k = s0.counts;
    printf("    %9s files\n    %9s folders\n    %9s symlinks\n    %9s hard link inodes\n"
           "    %9s hard links\n    %9s inline EAs\n    %9s extent-based EAs\n"
           "    %9s extent-based EA overflow records\n    %9s crypto state records\n",
           conv_grouped(k.files).c_str(), conv_grouped(k.folders).c_str(),
           conv_grouped(k.symlinks).c_str(), conv_grouped(k.hard_link_inodes).c_str(),
           conv_grouped(k.hard_links).c_str(), conv_grouped(k.inline_eas - k.crypto_states).c_str(),
           conv_grouped(k.fork_eas).c_str(), conv_grouped(k.overflow_records).c_str(),
           conv_grouped(k.crypto_states).c_str());
    static const char* kClass = "0ABCDEF";
    for (int i = 0; i < 7; i++)
      printf("        %9s class %c\n", conv_grouped(k.classes[i]).c_str(), kClass[i]);
    printf("    Conversion took %ld seconds\n", static_cast<long>(time(nullptr) - slice_start));
  }
  c->phase = 2;
  conv_check_stop(c);
  if (verbose) printf("%.24s: Flushing transactions\n", now_text());
  if ((err = tx_finish(nx, 1))) return fatal(c, 71, err, "tx_finish");
  c->records_done_time = time(nullptr);
  // Free the HFS Plus metadata.
  c->phase = 12;
  conv_check_stop(c);
  if (verbose) printf("%.24s: Freeing HFS metadata\n", now_text());
  sc.fn = free_symlink_record;
  if ((err = hfs_btree_scan(s0.catalog, scan_thunk, &sc))) {
    velk_unmount(v);
    return err;
  }
  if ((err = free_metadata(c, s0, keep_journal))) {
    velk_unmount(v);
    return err;
  }
  c->phase = 2;
  conv_check_stop(c);
  if (verbose) printf("%.24s: Unmounting Velk volumes\n", now_text());
  velk_unmount(v);
  if (verbose) printf("Flushing transactions\n");
  if ((err = tx_finish(nx, 1))) fprintf(stderr, "tx_finish() returned %d, tx still active?\n", err);
  dev_barrier(nx->nx_dev, 1);
  {
    const uint64_t f = free_bytes(c);
    c->free_after = static_cast<int64_t>(f);
    c->conversion_used = c->free_before - c->free_after;
    if (verbose) {
      printf("    %s bytes free (%llu%%)\n", conv_grouped(f).c_str(),
             static_cast<unsigned long long>(f * 100 / std::max<uint64_t>(c->device_size, 1)));
      if (c->conversion_used >= 0)
        printf("    %s bytes used by conversion\n", conv_grouped(c->conversion_used).c_str());
      else
        printf("    %s bytes freed by conversion\n", conv_grouped(-c->conversion_used).c_str());
    }
  }
  if (c->opt.finalize) {
    c->phase = 13;
    if (verbose) printf("%.24s: Writing superblock\n", now_text());
    if ((err = nx_conversion_complete(nx))) {
      fprintf(stderr, "nx_conversion_complete() failed: %d\n", err);
      return fatal(c, 76, err, "nx_conversion_complete");
    }
    dev_barrier(nx->nx_dev, 1);
    if (verbose)
      printf("%.24s: Wiping VM metadata and overwriting HFS alternate volume header\n", now_text());
    {
      const uint32_t len = s0.block_size == 512 ? 1024 : s0.block_size;
      const uint64_t off = uint64_t(s0.total_blocks) * s0.block_size - len;
      std::vector<uint8_t> zero(len, 0);
      if ((err = s0.io->write(0, zero.data(), len, off))) {
        fprintf(stderr, "Error %d trying to overwrite alternate volume header\n", err);
        return fatal(c, 51, err, "alternate header");
      }
    }
    dev_barrier(nx->nx_dev, 1);
  }
  c->phase = 2;
  conv_check_stop(c);
  nx_unmount(nx);
  c->container = nullptr;
  if (verbose) {
    printf("%.24s: Done\n", now_text());
    printf("\nConversion took %ld seconds\n", static_cast<long>(time(nullptr) - c->start_time));
    if (c->disk->writes)
      printf("    %s device writes, mean %s bytes\n", conv_grouped(c->disk->writes).c_str(),
             conv_grouped(c->disk->write_bytes / c->disk->writes).c_str());
    struct rusage ru {};
    if (getrusage(RUSAGE_SELF, &ru) == 0)
      printf("%s max resident set size\n", conv_grouped(static_cast<uint64_t>(ru.ru_maxrss) * 1024).c_str());
  }
  c->result = 0;
  return 0;
}
