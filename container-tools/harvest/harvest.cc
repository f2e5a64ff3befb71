// The metadata harvest: which blocks are written, and the sparse bundle they go to.
#include "container-tools/harvest/harvest.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "container/core/acct_mem.h"
#include "container/core/dev.h"
#include "container/core/nx.h"
#include "container/core/nx_free_extents.h"
#include "container/core/nx_lookup.h"
#include "container/core/nxlog.h"
#include "container/core/obj_cache.h"
#include "container/layout/obj_phys.h"
#include "container/layout/omap_phys.h"
#include "container/layout/velk_phys.h"
#include "container/mount/nx_mount.h"
#include "container/mount/nx_options.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/tree/tree.h"
#include "container/volume/fs_records.h"
#include "container/volume/snapshot.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "platform/base/errors.h"
#include "platform/base/fileio.h"
#include "platform/base/progress.h"
#include "platform/base/sysroot.h"

namespace {

using ll = long long;
using ull = unsigned long long;

constexpr uint64_t kLow60 = (1ull << 60) - 1;
// Further limit on the volume slots looked at; see volume_slots.
constexpr uint32_t kMaxVolumes = 100;
// The conversion-context request (in the system's word 0x80404A06): written, group 'J',
// number 6, a 64-byte record.
const unsigned long kSetConvCtx = _IOW('J', 6, uint8_t[64]);

// Copies the bytes because record keys and values may lie at any address, where a direct 64-bit
// load could be misaligned.
uint64_t ld64(const void* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// A new file of the bundle, made exclusively with mode 0600.
int write_new_file(const std::string& host, const std::string& text) {
  const int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return orv_errno();
  // The file is closed even after a failed write, and a close error is reported just when the
  // write itself went well, so the first failure is the one returned.
  int err = orv::pwrite_full(fd, text.data(), text.size(), 0);
  if (close(fd) != 0 && !err) err = orv_errno();
  return err;
}

// The band size in the text is a literal and has to agree with kBandSize, by which
// write_to_sparse_bundle divides offsets; otherwise a reader would look for data in the wrong
// band.
std::string info_plist(uint64_t size) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>YkBundleInfoDictionaryVersion</key>\n"
      "\t<string>6.0</string>\n"
      "\t<key>band-size</key>\n"
      "\t<integer>8388608</integer>\n"
      "\t<key>bundle-backingstore-version</key>\n"
      "\t<integer>1</integer>\n"
      "\t<key>diskimage-bundle-type</key>\n"
      "\t<string>com.tavix.diskimage.sparsebundle</string>\n"
      "\t<key>size</key>\n"
      "\t<integer>";
  s += std::to_string(size);
  s += "</integer>\n</dict>\n</plist>\n";
  return s;
}

// Closes the open band and notes it for sync_sparse_bundle. band_fd is cleared first, so that a
// failed close cannot lead remove_sparse_bundle to close the same descriptor again. The write-back
// request is just a head start and its result is ignored, because fdatasync follows later.
int leave_band(sparse_bundle* b) {
  const int fd = b->band_fd;
  b->band_fd = -1;
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (close(fd) != 0) return orv_errno();
  b->left.push_back(b->band);
  return 0;
}

// Writes within one band; the caller has already split the data at the band boundary. In stream
// mode the same write goes to the output as two text lines followed by the raw bytes, and no band
// file is touched.
int write_band(sparse_bundle* b, uint64_t band, uint64_t off, const uint8_t* p, size_t len) {
  if (b->stream) {
    fprintf(b->out, "> write_band bundle=\"%s\" band_num=%llu offset=%lld size=%llu\n",
            b->path.c_str(), (ull)band, (ll)off, (ull)len);
    fprintf(b->out, "> data binary %lld\n", (ll)len);
    fwrite(p, 1, len, b->out);
    return 0;
  }
  // Writes to one band usually come in a row (the runs are written in block order): the
  // band file stays open while they do. A band left has its write-back started; all are
  // synchronised together at the end, so one journal commit covers them.
  if (b->band_fd >= 0 && b->band != band) {
    const int err = leave_band(b);
    if (err) return err;
  }
  if (b->band_fd < 0) {
    char name[64];
    // Band files are named by number in lower-case hexadecimal without padding: band 26 is
    // bands/1a.
    snprintf(name, sizeof name, "/bands/%llx", (ull)band);
    const std::string host = orv::path(b->path + name);
    // Opened without O_TRUNC, since a band may be left and entered again: each encrypted volume's
    // runs and the remaining runs are separate passes over the block range.
    const int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int e = orv_errno();
      NXLOG_ERROR("failed to open band file %llx, error %d\n", (ull)band, e);
      return e;
    }
    b->band_fd = fd;
    b->band = band;
  }
  const int err = orv::pwrite_full(b->band_fd, p, len, off);
  if (err) NXLOG_ERROR("failed to write to band file %llx, error %d\n", (ull)band, err);
  return err;
}

// Ignores a failed removal and returns 0, so that nftw continues and removes as much as it can.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

// ---- block bitmap ------------------------------------------------------------------------

bool block_bitmap::init(uint64_t count, uint32_t block_size, bool set) {
  if (block_size == 0) return false;
  const uint64_t per_block = static_cast<uint64_t>(block_size) * 8;
  // Keeps the rounding below from overflowing.
  if (count > UINT64_MAX - per_block) return false;
  // The size is rounded up to whole blocks of bits. With 4096-byte blocks one block holds 32768
  // bits, so 100000 blocks need 4 of them: 131072 bits, or 2048 words. With set, the padding bits
  // past count are 1 as well, which next_run has to allow for.
  const uint64_t bits = (count + per_block - 1) / per_block * per_block;
  try {
    w_.assign(bits / 64, set ? ~0ull : 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  count_ = count;
  return true;
}

namespace {

// Works bit by bit up to a word boundary, then in whole words, then bit by bit again. Setting 140
// bits from bit 60 does 4 single bits, two words and 8 single bits. A range beyond the bitmap is
// ignored.
void change_range(std::vector<uint64_t>& w, uint64_t count, uint64_t first, uint64_t n, bool set) {
  if (first >= count) return;
  // Clamping n against the space left, before adding, keeps a very large n from wrapping the sum.
  const uint64_t end = first + std::min(n, count - first);
  uint64_t b = first;
  while (b < end) {
    if (b % 64 == 0 && end - b >= 64) {
      w[b / 64] = set ? ~0ull : 0;
      b += 64;
      continue;
    }
    const uint64_t bit = 1ull << (b % 64);
    if (set)
      w[b / 64] |= bit;
    else
      w[b / 64] &= ~bit;
    b++;
  }
}

}  // namespace

void block_bitmap::set_range(uint64_t first, uint64_t n) {
  change_range(w_, count_, first, n, true);
}
void block_bitmap::clear_range(uint64_t first, uint64_t n) {
  change_range(w_, count_, first, n, false);
}

// Finds the next run of set bits at or after from; callers go on with from = first + n. With bits
// 5 to 7 and 64 set, starting at 0 gives first 5 and n 3, and starting at 8 gives first 64 and n
// 1.
bool block_bitmap::next_run(uint64_t from, uint64_t* first, uint64_t* n) const {
  uint64_t b = from;
  // The first set bit.
  while (b < count_) {
    const uint64_t word = w_[b / 64] >> (b % 64);
    // Nothing is set in the rest of this word, so the search moves to the next one. The test is
    // also needed because __builtin_ctzll is undefined for 0.
    if (word == 0) {
      b = (b / 64 + 1) * 64;
      continue;
    }
    b += static_cast<uint64_t>(__builtin_ctzll(word));
    break;
  }
  // The bit found may be padding past the block count, which is not a block.
  if (b >= count_) return false;
  uint64_t e = b;
  // The next clear bit, or the block count.
  while (e < count_) {
    // Inverted before the shift, so a clear bit shows as 1. The zeros shifted in at the top then
    // mean no clear bit, and 0 means that the run goes on into the next word.
    const uint64_t word = ~w_[e / 64] >> (e % 64);
    if (word == 0) {
      e = (e / 64 + 1) * 64;
      continue;
    }
    e += static_cast<uint64_t>(__builtin_ctzll(word));
    break;
  }
  *first = b;
  *n = std::min(e, count_) - b;
  return true;
}

// ---- sparse bundle -----------------------------------------------------------------------

int create_sparse_bundle(sparse_bundle* b, const std::string& out_dir, const std::string& prog,
                         int pid, uint64_t size) {
  char path[1024];
  const int n =
      snprintf(path, sizeof path, "%s/%s-%d.sparsebundle", out_dir.c_str(), prog.c_str(), pid);
  // A cut-off path would name a different directory, so it is refused.
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return ORV_ENAMETOOLONG;
  b->path = path;
  if (b->stream) {
    if (!b->out) b->out = stdout;
    fprintf(b->out, "> create_sparse_bundle name=\"%s\" band-size=%llu size=%llu\n", path,
            (ull)kBandSize, (ull)size);
    return 0;
  }
  const std::string host = orv::path(b->path);
  // mkdir fails if the directory exists. made is set just after it succeeds, so a directory that
  // was there before is not removed by remove_sparse_bundle.
  if (mkdir(host.c_str(), 0700) != 0) return orv_errno();
  b->made = true;
  const std::string plist = info_plist(size);
  int err = write_new_file(host + "/Info.plist", plist);
  if (!err) err = write_new_file(host + "/Info.bckup", plist);
  if (!err && mkdir((host + "/bands").c_str(), 0700) != 0) err = orv_errno();
  if (!err) err = write_new_file(host + "/token", "");
  // A half-made bundle is taken away again, while err keeps the first failure.
  if (err) remove_sparse_bundle(b);
  return err;
}

int write_to_sparse_bundle(sparse_bundle* b, uint64_t offset, const void* buf, size_t len) {
  // Splits a write at a band boundary. With 8388608-byte bands, 8192 bytes at offset 8384512
  // become 4096 at the end of band 0 and 4096 at the start of band 1. There are at most two parts,
  // so len must not exceed one band.
  const auto* p = static_cast<const uint8_t*>(buf);
  const uint64_t band = offset / kBandSize;
  const uint64_t in_band = offset % kBandSize;
  const size_t first = static_cast<size_t>(std::min<uint64_t>(len, kBandSize - in_band));
  int err = write_band(b, band, in_band, p, first);
  if (!err && first < len) err = write_band(b, band + 1, 0, p + first, len - first);
  return err;
}

// Closes the band still open, then makes every band written durable. A streamed bundle has no
// entries in left, so nothing happens for it.
int sync_sparse_bundle(sparse_bundle* b) {
  if (b->band_fd >= 0) {
    const int err = leave_band(b);
    if (err) return err;
  }
  // A band that was entered more than once is listed more than once; sorting and unique leave one
  // sync for each.
  std::sort(b->left.begin(), b->left.end());
  b->left.erase(std::unique(b->left.begin(), b->left.end()), b->left.end());
  for (const uint64_t band : b->left) {
    char name[64];
    snprintf(name, sizeof name, "/bands/%llx", (ull)band);
    const int fd = open(orv::path(b->path + name).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return orv_errno();
    // fdatasync covers the file's data whichever descriptor wrote it, so a newly opened one will
    // do. It has to precede the cache advice, because Linux drops just the pages that are already
    // clean.
    int err = fdatasync(fd) != 0 ? orv_errno() : 0;
    // The harvest passes through once: its pages need not stay cached.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (close(fd) != 0 && !err) err = orv_errno();
    if (err) return err;
  }
  b->left.clear();
  return 0;
}

// Can be called in any state of the bundle: it closes an open band, and deletes files just when
// this run made the directory.
void remove_sparse_bundle(sparse_bundle* b) {
  if (b->band_fd >= 0) close(b->band_fd);
  b->band_fd = -1;
  b->left.clear();
  if (b->stream || !b->made) return;
  // FTW_DEPTH visits the contents before their directory, which must be empty to be removed;
  // FTW_PHYS keeps the walk from following symbolic links.
  nftw(orv::path(b->path).c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  b->made = false;
}

// ---- the run -----------------------------------------------------------------------------

namespace {

// Two views of the same container: nx is the read-only mount through which trees and the space
// manager are read, dev is opened on the mount point and supplies the block contents that go into
// the bundle.
struct harvest_ctx {
  const harvest_options* opts = nullptr;
  nx_t* nx = nullptr;
  dev_handle_t* dev = nullptr;
  bool mounted = false;
  uint32_t block_size = 0;
  uint64_t block_count = 0;
  harvest_plan plan;
  sparse_bundle bundle;
  std::vector<uint8_t> buffer;
  orv::Progress* progress = nullptr;  // bytes written, on a terminal only
};

uint32_t volume_slots(nx_t* nx) {
  return std::min<uint32_t>({nx->nx_sb->nx_max_file_systems, NX_MAX_FILE_SYSTEMS, kMaxVolumes});
}

// Parses the defaults first and adds the extra option to them, then forces a read-only mount.
// Success without a container is turned into an error, so the caller may rely on *out after a 0.
int load_nx_and_oc(const harvest_options& o, nx_t** out) {
  nx_mount_options nmo;
  nx_mount_options_parse(nullptr, &nmo);
  nx_mount_options_parse("skipsanity", &nmo);
  nmo.mount_flags |= NX_MNT_RDONLY;
  int err = nx_mount(o.disk.c_str(), &nmo, out);
  if (!err && !*out) err = 6;
  return err;
}

int mount_volume(nx_t* nx, uint64_t oid, velk_t** v) {
  velk_mount_options vmo;
  velk_mount_options_parse(nullptr, &vmo);
  vmo.mount_flags |= NX_MNT_RDONLY;
  const int err = velk_mount(nx, oid, &vmo, v);
  if (err) NXLOG_ERROR("failed obj_get on filesystem (fsoid = %lld), error %d\n", (ll)oid, err);
  return err;
}

// Clears the blocks of every physical extent of an extent-reference tree.
int clear_fs_data_extents(btree_node_t* t, block_bitmap* bits) {
  // One allocation serves both: the key takes the first J_KEY_BUF bytes and the value the rest.
  std::vector<uint8_t> buf(J_KEY_BUF + J_VAL_BUF);
  uint8_t* key = buf.data();
  uint8_t* val = key + J_KEY_BUF;
  memset(key, 0, 8);
  tree_iterator_t it{};
  int err = tree_iterator_init(&it, t, 0, TREE_ITER_START_GT, key, 8, J_KEY_BUF, val, J_VAL_BUF);
  if (err == ORV_ENOENT) return 0;  // an empty tree
  if (err) {
    NXLOG_ERROR("tree_iterator_init returned error = %d\n", err);
    return err;
  }
  // The walk ends with the tree's records.
  while (!(it.flags & TREE_ITER_DONE)) {
    // Records too short to hold the header and length words are passed over and not read.
    if (it.key_len >= 8 && it.val_len >= 8) {
      const uint64_t hdr = ld64(it.key);
      // The header word has the record type in its top four bits and the first block in the rest;
      // the value's low 60 bits are the block count. First block 4096 with count 8 clears bits
      // 4096 to 4103.
      if ((hdr >> 60) == J_PHYS_EXTENT) bits->clear_range(hdr & kLow60, ld64(it.val) & kLow60);
    }
    err = tree_iterator_next(&it);
    // Running out of records is not an error here: the loop ends by the iterator's flag, and err
    // is reset below.
    if (err && err != ORV_ENOENT) {
      NXLOG_ERROR("tree_iterator_next returned error = %d\n", err);
      tree_iterator_done(&it);
      return err;
    }
    err = 0;
  }
  tree_iterator_done(&it);
  return 0;
}

// What is needed to open one snapshot's extent-reference tree later, after the walk over the
// snapshots is over.
struct snap_tree {
  uint32_t type;
  uint64_t oid;
};

int collect_snap_tree(const jobj_snap_metadata* sm, void* ctx) {
  static_cast<std::vector<snap_tree>*>(ctx)->push_back(
      {sm->extentref_tree_type, sm->extentref_tree_oid});
  return 0;
}

// Clears the data blocks of the volume's current tree and of the trees its snapshots keep. The two
// kinds are released differently: fs_put_tree for the handle from fs_get_tree, nx_tree_release for
// those from tree_get.
int clear_volume_data(nx_t* nx, velk_t* v, uint64_t fsoid, block_bitmap* blocks) {
  btree_node_t* t = nullptr;
  int err = fs_get_tree(v, EXTENTREF_TREE, 0, &t);
  if (err) {
    NXLOG_ERROR(
        "failed tree_get on extentref tree for (fsoid = %lld, \t\t\t\t   fsextentreftreeoid = "
        "%lld), error = %d\n",
        (ll)fsoid, (ll)v->sb->velk_extentref_tree_oid, err);
    return err;
  }
  err = clear_fs_data_extents(t, blocks);
  fs_put_tree(t);
  if (err) {
    NXLOG_ERROR("failed to get extents for (fsoid = %lld, fsextentreftreeoid = %lld)\n", (ll)fsoid,
                (ll)v->sb->velk_extentref_tree_oid);
    return err;
  }
  // Data kept only for a snapshot is file data as well: its extents are in the snapshot's
  // own extent-reference tree.
  std::vector<snap_tree> snaps;
  err = fs_iterate_snapshots(v, collect_snap_tree, &snaps);
  // A volume without snapshots is not a failure.
  if (err == ORV_ENOENT) err = 0;
  for (const snap_tree& s : snaps) {
    if (err) break;
    // An id of 0 means that the snapshot names no tree.
    if (s.oid == 0) continue;
    err = tree_get(nx_tree_store(nx), v, s.type, s.oid, 0, 0, 0, OBJ_TYPE_EXTENTREF_TREE,
                   fs_key_cmp, 0, &t);
    if (err) {
      NXLOG_ERROR(
          "failed tree_get on extentref tree for (fsoid = %lld, \t\t\t\t   "
          "fsextentreftreeoid = %lld), error = %d\n",
          (ll)fsoid, (ll)s.oid, err);
      break;
    }
    err = clear_fs_data_extents(t, blocks);
    nx_tree_release(t);
    if (err)
      NXLOG_ERROR("failed to get extents for (fsoid = %lld, fsextentreftreeoid = %lld)\n",
                  (ll)fsoid, (ll)s.oid);
  }
  return err;
}

}  // namespace

// Stops at the first volume that fails, because going on would leave that volume's file data
// marked for writing.
int clear_data_extents(nx_t* nx, block_bitmap* blocks) {
  for (uint32_t i = 0; i < volume_slots(nx); i++) {
    const uint64_t oid = nx->nx_sb->nx_fs_oid[i];
    if (!oid) continue;
    velk_t* v = nullptr;
    int err = mount_volume(nx, oid, &v);
    if (!err) {
      err = clear_volume_data(nx, v, oid, blocks);
      velk_unmount(v);
    }
    if (err) return err;
  }
  return 0;
}

namespace {

void clear_free_run(void* ctx, uint64_t first, uint64_t count) {
  static_cast<block_bitmap*>(ctx)->clear_range(first, count);
}

}  // namespace

// Free blocks hold nothing the harvest needs, so their bits are cleared too. The space manager is
// looked up on the device itself, and the buffer returned is ours to free with the size that came
// with it.
int clear_free_extents(nx_t* nx, block_bitmap* blocks) {
  uint64_t addr = 0;
  size_t size = 0;
  void* sm = find_latest_spaceman(nx->nx_dev, &addr, &size);
  if (!sm) {
    NXLOG_ERROR("failed to find latest spaceman, error = %d\n", ORV_ENOENT);
    return ORV_ENOENT;
  }
  const int err = get_free_extents_info_from_spaceman(nx->nx_dev, sm, size, clear_free_run, blocks);
  acct_free(sm, size);
  if (err) NXLOG_ERROR("failed to get free extent info from spaceman, error = %d\n", err);
  return err;
}

namespace {

// Sets the blocks of every live mapping of a volume's object map in its bitmap.
int annotate_omap(nx_t* nx, velk_t* v, uint64_t fsoid, uint32_t block_size, block_bitmap* bits) {
  obj_t* map = nullptr;
  const uint64_t omap_addr = v->sb->velk_omap_oid;
  int err = omap_get(&v->velk_obj, 0, 0, &map);
  if (err) {
    NXLOG_ERROR("failed obj_get on filesystem omap (fsoid = %lld, omapaddr = %lld), error %d\n",
                (ll)fsoid, (ll)omap_addr, err);
    return err;
  }
  const auto* om = static_cast<const omap_phys*>(map->o_buf);
  // Type and id are copied out before obj_release, since om points into the object's buffer.
  const uint32_t tree_type = om->om_tree_type;
  const uint64_t tree_oid = om->om_tree_oid;
  obj_release(map);
  btree_node_t* t = nullptr;
  err = tree_get(nx_tree_store(nx), v, tree_type, tree_oid, 0, 0, 0, OBJ_TYPE_OMAP, omap_key_cmp, 0,
                 &t);
  if (err) {
    NXLOG_ERROR(
        "failed tree_get on filesystem omap (fsoid = %lld, omapaddr = %lld, omaptreepaddr "
        "= %lld), error %d\n",
        (ll)fsoid, (ll)omap_addr, (ll)tree_oid, err);
    return err;
  }
  omap_key key{};
  omap_val val{};
  tree_iterator_t it{};
  err = tree_iterator_init(&it, t, 0, TREE_ITER_START_GT, &key, sizeof key, sizeof key, &val,
                           sizeof val);
  if (err == ORV_ENOENT)
    err = 0;
  else if (!err) {
    while (!(it.flags & TREE_ITER_DONE)) {
      if (it.val_len >= sizeof val) {
        omap_val ov;
        memcpy(&ov, it.val, sizeof ov);
        // ov_size is in bytes, so a mapping of 16384 bytes sets 4 bits with 4096-byte blocks.
        // Mappings flagged as deleted are passed over.
        if (!(ov.ov_flags & OV_DELETED)) bits->set_range(ov.ov_paddr, ov.ov_size / block_size);
      }
      // Kept apart from err so that reaching the end of the tree does not become the function's
      // result.
      const int e = tree_iterator_next(&it);
      if (e && e != ORV_ENOENT) {
        err = e;
        break;
      }
    }
    tree_iterator_done(&it);
  }
  nx_tree_release(t);
  if (err)
    NXLOG_ERROR(
        "failed to annotate encrypted meta extents (fsoid = %lld, omapaddr = %lld, "
        "omaptreepaddr = %lld), error %d\n",
        (ll)fsoid, (ll)omap_addr, (ll)tree_oid, err);
  return err;
}

}  // namespace

// Gives each encrypted volume its own bitmap of the blocks in its object map, as those are read
// under that volume's conversion context. Unencrypted volumes get no entry and stay covered by the
// main bitmap. Each bitmap spans the whole container: 268435456 blocks take 32 MiB.
int annotate_crypto_meta_extents(nx_t* nx, uint32_t block_size, uint64_t block_count,
                                 std::vector<harvest_volume>* out) {
  for (uint32_t i = 0; i < volume_slots(nx); i++) {
    const uint64_t oid = nx->nx_sb->nx_fs_oid[i];
    if (!oid) continue;
    velk_t* v = nullptr;
    int err = mount_volume(nx, oid, &v);
    if (err) return err;
    if (!(v->sb->velk_fs_flags & VELK_FS_UNENCRYPTED)) {
      out->emplace_back();
      // Valid until the next emplace_back, which may move the elements; it is not used beyond this
      // turn of the loop.
      harvest_volume& hv = out->back();
      hv.slot = i;
      memcpy(hv.uuid, v->sb->velk_vol_uuid, 16);
      if (!hv.bits.init(block_count, block_size, false))
        err = ORV_ENOMEM;
      else
        err = annotate_omap(nx, v, oid, block_size, &hv.bits);
    }
    // Unmounted before err is examined, so a failed volume is released as well.
    velk_unmount(v);
    if (err) return err;
  }
  return 0;
}

namespace {

// Copies a run in pieces of at most kTransferMax bytes, with at least one block each. Data keeps
// its container offset in the bundle, so blocks that are not harvested simply remain unwritten
// there.
int write_meta_extent_to_sparsebundle(harvest_ctx* c, uint64_t first, uint64_t count) {
  const uint64_t per_piece = std::max<uint64_t>(1, kTransferMax / c->block_size);
  while (count > 0) {
    const uint64_t n = std::min(count, per_piece);
    const size_t bytes = static_cast<size_t>(n * c->block_size);
    if (c->buffer.size() < bytes) c->buffer.resize(bytes);
    int err = dev_read(c->dev, first, static_cast<uint32_t>(n), c->buffer.data(), nullptr);
    if (err) {
      NXLOG_ERROR("failed to read (block #%lld, len #%lld), error %d\n", (ll)first, (ll)n, err);
      return err;
    }
    err = write_to_sparse_bundle(&c->bundle, first * c->block_size, c->buffer.data(), bytes);
    if (err) return err;
    if (c->progress) c->progress->add(bytes);
    first += n;
    count -= n;
  }
  return 0;
}

// The blocks the harvest writes: each encrypted volume's runs, then what the plan still holds.
uint64_t blocks_to_write(const harvest_plan& plan) {
  // Works on a copy, so the plan itself is unchanged. Blocks of an encrypted volume are taken out
  // of the rest and not counted again: with blocks 0 to 29 planned and 10 to 19 belonging to a
  // volume, the total is 10 + 20 = 30. This mirrors the order of writing.
  block_bitmap rest = plan.blocks;
  uint64_t total = 0, from = 0, first = 0, n = 0;
  for (const harvest_volume& hv : plan.encrypted) {
    for (from = 0; hv.bits.next_run(from, &first, &n); from = first + n) {
      total += n;
      rest.clear_range(first, n);
    }
  }
  for (from = 0; rest.next_run(from, &first, &n); from = first + n) total += n;
  return total;
}

int write_meta_bitmaps_extents(harvest_ctx* c) {
  orv::Progress progress("harvesting", blocks_to_write(c->plan) * c->block_size,
                         orv::ProgressUnit::kBytes);
  c->progress = &progress;
  // Clears the pointer on every return, since progress is a local object. Being declared after it,
  // unset is destroyed first.
  struct Unset {
    harvest_ctx* c;
    ~Unset() { c->progress = nullptr; }
  } unset{c};
  for (harvest_volume& hv : c->plan.encrypted) {
    block_bitmap* bits = &hv.bits;
    // The record carries the volume's UUID at byte 16 and the value 2 at byte 56. The request has
    // to come before the volume's first read, which is why each volume's runs are written
    // together.
    uint8_t rec[64] = {};
    memcpy(rec + 16, hv.uuid, 16);
    const uint32_t two = 2;
    memcpy(rec + 56, &two, 4);
    int r;
    do r = ioctl(c->dev->dh_fd2, kSetConvCtx, rec);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
      const int e = orv_errno();
      NXLOG_ERROR("VELKIOC_SET_CONV_CTX failed, error = %d\n", e);
      return e;
    }
    uint64_t from = 0, first = 0, n = 0;
    while (bits->next_run(from, &first, &n)) {
      const int err = write_meta_extent_to_sparsebundle(c, first, n);
      if (err) return err;
      // Taken out of the main bitmap, so that the final pass does not read and write these blocks
      // a second time.
      c->plan.blocks.clear_range(first, n);
      from = first + n;
    }
  }
  uint64_t from = 0, first = 0, n = 0;
  while (c->plan.blocks.next_run(from, &first, &n)) {
    const int err = write_meta_extent_to_sparsebundle(c, first, n);
    if (err) return err;
    from = first + n;
  }
  if (c->bundle.stream) fflush(c->bundle.out);
  return sync_sparse_bundle(&c->bundle);
}

// Acquires things in order of need and returns at the first failure; harvest_run then calls
// destroy_context, which undoes what was reached.
int create_context(harvest_ctx* c) {
  const harvest_options& o = *c->opts;
  c->buffer.resize(kTransferMax);
  int err = o.mount(o.disk.c_str(), o.mount_point.c_str());
  if (err) return err;
  // Set as soon as the mount succeeds, so that a failure in any later step still unmounts it.
  c->mounted = true;
  err = dev_init(o.mount_point.c_str(), O_RDONLY, &c->dev);
  if (err) return err;
  c->block_size = nx_block_size(c->nx);
  // Set before the count is asked for, so that block_count is in container blocks, the unit of the
  // bitmaps.
  err = dev_set_block_size(c->dev, c->block_size);
  if (err) return err;
  c->block_count = dev_block_count(c->dev);
  // All bits start set: a block is harvested unless a later step clears it. Whatever the clearing
  // steps do not recognise is therefore kept.
  if (!c->plan.blocks.init(c->block_count, c->block_size, true)) return ORV_ENOMEM;
  c->bundle.stream = o.stream;
  return create_sparse_bundle(&c->bundle, o.out_dir, o.prog, static_cast<int>(getpid()),
                              static_cast<uint64_t>(c->block_size) * c->block_count);
}

// The device is closed before the mount point is unmounted, as an open descriptor would keep it
// busy, and the directory can be removed just after that. The container in c->nx is left to
// harvest_run.
void destroy_context(harvest_ctx* c, bool failed) {
  if (c->dev) dev_close(c->dev);
  c->dev = nullptr;
  if (c->mounted) umount2(orv::path(c->opts->mount_point).c_str(), 0);
  rmdir(orv::path(c->opts->mount_point).c_str());
  if (failed) remove_sparse_bundle(&c->bundle);
}

}  // namespace

// Mounts the container, prepares the device and bundle, narrows the plan and then writes.
// destroy_context removes the mount point directory, so the early return, which does not reach it,
// has to do that itself.
int harvest_run(const harvest_options& opts) {
  harvest_ctx c;
  c.opts = &opts;
  int err = load_nx_and_oc(opts, &c.nx);
  if (err) {
    NXLOG_ERROR("failed to load nx layer and object cache, error = %d\n", err);
    rmdir(orv::path(opts.mount_point).c_str());
    return err;
  }
  err = create_context(&c);
  if (err) {
    NXLOG_ERROR("failed to create slurper context\n");
    destroy_context(&c, true);
    nx_unmount(c.nx);
    return 5;
  }
  // The chain stops at the first failing step, so nothing is written from a plan that is not
  // complete. On any error the bundle is removed.
  if ((err = clear_data_extents(c.nx, &c.plan.blocks))) {
    NXLOG_ERROR("failed to skip data extents\n");
  } else if ((err = clear_free_extents(c.nx, &c.plan.blocks))) {
    NXLOG_ERROR("failed to skip free extents\n");
  } else if ((err = annotate_crypto_meta_extents(c.nx, c.block_size, c.block_count,
                                                 &c.plan.encrypted))) {
    NXLOG_ERROR("failed to annotate encrypted meta extents, error %d\n", err);
  } else if ((err = write_meta_bitmaps_extents(&c))) {
    NXLOG_ERROR("failed to write metadata to sparsebundle, error %d\n", err);
  }
  destroy_context(&c, err != 0);
  nx_unmount(c.nx);
  return err;
}
