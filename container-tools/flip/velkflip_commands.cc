// velkflip's commands: turns a volume whose root directory holds an image of another
// container into that image's volume, in place. The inner container is mounted through a
// read-only device that reads the image file's blocks straight from the outer device; its
// file-system tree and extent-reference tree are copied into new trees of the outer volume
// with every inner block number translated to the outer block that holds it; the outer blocks
// the new trees no longer reference are freed, and the outer volume's trees and counters are
// replaced in one transaction.
//
// Exit statuses: 0 success; 22 usage errors and refusals; 5 look-up and read failures and
// cleanup errors; 2 an image container without a volume; otherwise the failing call's error.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "container-tools/flip/velkflip.h"
#include "container-tools/velkfs/holder.h"
#include "container/core/dev.h"
#include "container/core/nx.h"
#include "container/core/nxlog.h"
#include "container/core/obj_cache.h"
#include "container/core/tx_mgr.h"
#include "container/layout/velk_phys.h"
#include "container/mount/nx_mount.h"
#include "container/mount/nx_options.h"
#include "container/omap/nx_tree_store.h"
#include "container/space/manager/spaceman.h"
#include "container/tree/tree.h"
#include "container/volume/fs_records.h"
#include "container/volume/inode.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/xattr.h"
#include "platform/base/errors.h"

namespace {

// update_superblock writes this string into the volume's modification history, wrapped as
// "velkflip (...)".
constexpr const char* kVersion = "velk-249.50.183.1.1";
constexpr int kUsage = orv::velkflip::kStatusUsage, kIo = 5, kNoVolume = 2;
// Drops the top four bits of a 64-bit word. A physical extent record keeps its first block and its
// block count in the low 60 bits of two words, so both go through this mask before any arithmetic.
constexpr uint64_t kLow60 = (1ull << 60) - 1;

using ull = unsigned long long;
using ll = long long;

// One run's state.
struct flip_state {
  const char* image_name = nullptr;
  const char* device = nullptr;
  uint64_t image_slice = ~0ull;  // index; all ones without -S
  uint64_t slice = 0;            // index
  // mount_outer fills the outer pair and mount_inner the inner pair. The inner container reads its
  // blocks through outer_nx->nx_dev, so the outer container has to stay mounted for as long as the
  // inner one is read.
  nx_t* outer_nx = nullptr;
  velk_t* outer = nullptr;
  nx_t* inner_nx = nullptr;
  velk_t* inner = nullptr;
  // inner_bsize starts as a copy of outer_bsize and can be changed by the inner device's
  // set-block-size call while the container mounts. mount_inner refuses the pair if they end up
  // different, so the copy steps may count inner and outer blocks in the same unit.
  uint32_t outer_bsize = 0, inner_bsize = 0;
  // image_dstream is the id under which the image file's extents are looked up. image_size is in
  // bytes and is the upper bound of every translation.
  uint64_t image_dstream = 0, image_size = 0;
  // The image file extent found last.
  uint64_t cache_laddr = 0, cache_len = 0, cache_pbn = 0;
  // The transaction opened by open_transaction. Record inserts, block frees, the superblock change
  // and the tree deletions all carry this id until flip leaves the transaction.
  uint64_t xid = 0;
  btree_node_t* new_fs = nullptr;
  btree_node_t* new_extentref = nullptr;
  // Handles taken before anything changes, so that delete_old_trees can still reach the old trees
  // after the superblock names the new ones.
  btree_node_t* old_fs = nullptr;
  btree_node_t* old_extentref = nullptr;
  // kept and freed count blocks. orig_extents and fs_records count source records, while
  // new_extents and new_file_extents count the extra pieces of split records: one extent cut into
  // three adds 1 to orig_extents and 2 to new_extents.
  uint64_t kept = 0, freed = 0, orig_extents = 0, new_extents = 0, fs_records = 0,
           new_file_extents = 0;
  // The new physical extents (outer block, length), for the cleanup.
  std::vector<std::pair<uint64_t, uint64_t>> new_runs;
};

// Shared by the steps, by the copy iterators (which are called with a null context) and by the
// inner device through inv_dev::st. It has no lock and is not reset, so a process can do one flip.
flip_state g;

// ---- the image file's extents ------------------------------------------------------------

// The outer block holding inner block pbn, and the outer blocks left in that image extent
// (*count); false when the block cannot be translated.
bool translate_inner_pbn(uint64_t pbn, uint64_t* out, uint64_t* count) {
  // The product may wrap, which is harmless for unsigned values: the next test rejects such a pbn
  // before laddr is used. The zero test comes first there because the block size is also the
  // divisor.
  const uint64_t laddr = pbn * g.inner_bsize;
  if (g.inner_bsize == 0 || pbn > UINT64_MAX / g.inner_bsize || laddr >= g.image_size) {
    NXLOG_ERROR(
        "Trying to translate an inner pbn beyond the size of the image (laddr=%llu, "
        "image-size=%llu, inner_bsize=%u)\n",
        (ull)laddr, (ull)g.image_size, g.inner_bsize);
    return false;
  }
  // One extent is cached because the copies ask for neighbouring blocks. cache_pbn 0 marks the
  // cache as empty, and the lower-bound test must precede the subtraction, which would wrap for a
  // smaller laddr.
  if (!(g.cache_pbn != 0 && laddr >= g.cache_laddr && laddr - g.cache_laddr < g.cache_len)) {
    jobj* j = nullptr;
    if (lookup_file_extent(g.outer, g.image_dstream, laddr, nullptr, &j) != 0 || !j) {
      NXLOG_ERROR("Couldn't find a file extent for inner_pbn %llu\n", (ull)pbn);
      return false;
    }
    // The fields are copied out before jobj_free, as f points into the record being freed.
    auto* f = static_cast<jobj_file_extent*>(j);
    g.cache_laddr = f->logical_addr;
    g.cache_len = f->length;
    g.cache_pbn = f->phys_block_num;
    jobj_free(j);
    // A hole has no outer block to point at. Its zero block number also leaves the cache marked
    // empty, so a later call looks the extent up again.
    if (g.cache_pbn == 0) {
      NXLOG_ERROR("Image file has a hole in it at logical_addr %llu - holes aren't supported\n",
                  (ull)laddr);
      return false;
    }
  }
  // With 4096-byte blocks and a cached extent at logical address 1048576, length 65536, starting
  // at outer block 5000, inner block 260 gives laddr 1064960 and off 16384: the result is block
  // 5004 with 12 blocks left.
  const uint64_t off = laddr - g.cache_laddr;
  *out = g.cache_pbn + off / g.outer_bsize;
  *count = (g.cache_len - off) / g.outer_bsize;
  // Less than one whole block left counts as a failure. The callers advance by *count, so a zero
  // returned as success would keep them looping in place.
  return *count != 0;
}

// ---- the inverted-image device -----------------------------------------------------------

struct inv_dev {
  // head must remain the first member: st_of turns the handle pointer it is given back into an
  // inv_dev pointer by a plain cast.
  dev_handle_t head;
  flip_state* st;
};

flip_state* st_of(dev_handle_t* d) { return reinterpret_cast<inv_dev*>(d)->st; }

uint32_t inv_dev_block_size(dev_handle_t* d) { return st_of(d)->inner_bsize; }
// A partial block at the end of the image is not counted, and the count is 0 while no block size
// is set, which also avoids dividing by zero.
uint64_t inv_dev_block_count(dev_handle_t* d) {
  const flip_state* s = st_of(d);
  return s->inner_bsize ? s->image_size / s->inner_bsize : 0;
}
int inv_dev_get_features(dev_handle_t*, uint32_t* features, uint32_t* writable,
                         uint32_t* external) {
  if (features) *features = 0;
  if (writable) *writable = 0;
  if (external) *external = 0;
  return 0;
}
// Reads a run of inner blocks by splitting it wherever the image file's extents break. A read of 8
// blocks with 5 left in the current extent becomes one outer read of 5 and one of 3, placed back
// to back in buf.
int inv_dev_read(dev_handle_t* d, uint64_t addr, uint32_t count, void* buf, crypto_hash_entry*) {
  flip_state* s = st_of(d);
  if (count == 0) return 0;
  if (!dev_range_ok(inv_dev_block_count(d), addr, count)) return ORV_ENXIO;
  auto* out = static_cast<uint8_t*>(buf);
  uint64_t done = 0;
  while (done < count) {
    uint64_t pbn = 0, avail = 0;
    if (!translate_inner_pbn(addr + done, &pbn, &avail)) {
      NXLOG_ERROR("Couldn't find outer PBN at cur_addr=%llu, addr=%llu, count=%llu\n",
                  (ull)(addr + done), (ull)addr, (ull)count);
      return kIo;
    }
    // n is at most count, a 32-bit value, so the narrowing cast in the read below loses nothing.
    // It is a number of outer blocks, used as a number of inner ones too, which holds because both
    // sizes must be equal.
    const uint64_t n = std::min<uint64_t>(avail, count - done);
    const int r = dev_read(s->outer_nx->nx_dev, pbn, static_cast<uint32_t>(n),
                           out + done * s->inner_bsize, nullptr);
    if (r != 0) {
      NXLOG_ERROR("dev_read returned %lld for pbn=%llu len=%zu\n", (ll)r, (ull)pbn,
                  static_cast<size_t>(n));
      return kIo;
    }
    done += n;
  }
  return 0;
}
int inv_dev_write(dev_handle_t*, uint64_t, uint32_t, const void*, crypto_hash_entry*) {
  NXLOG_ERROR("Somebody tried to write to the image.\n");
  return 0;
}
// The device passes no writes on, so there is nothing for a barrier or a trim to act on.
int inv_dev_barrier(dev_handle_t*, uint32_t) { return 0; }
int inv_dev_trim(dev_handle_t*, uint64_t, uint64_t) { return 0; }
int inv_dev_trim_flush(dev_handle_t*) { return 0; }
// There is nothing to release here: the handle is a static object in mount_inner, and the
// underlying device belongs to the outer container.
int inv_dev_close(dev_handle_t*) {
  NXLOG_ERROR("Somebody tried to close the image's dev_handle_t\n");
  return 0;
}
uint32_t inv_dev_phys_block_size(dev_handle_t* d) { return st_of(d)->inner_bsize; }
// Changes the unit of every later translation and of the block count. mount_inner compares the
// final value with the outer block size once the mount returns.
int inv_dev_set_block_size(dev_handle_t* d, uint32_t size) {
  NXLOG_INFO("setting inner_bsize to %u\n", size);
  st_of(d)->inner_bsize = size;
  return 0;
}
uint32_t inv_dev_is_writable(dev_handle_t*) { return 0; }
uint32_t inv_dev_is_external(dev_handle_t*) { return 0; }
uint32_t inv_dev_reserved_op(dev_handle_t*) { return 0; }

// The entries are matched by position, so their order has to follow the declaration of dev_ops.
// The slot after the trim entry has no function.
const dev_ops inv_dev_ops = {
    inv_dev_block_size,
    inv_dev_block_count,
    inv_dev_get_features,
    inv_dev_read,
    inv_dev_write,
    inv_dev_barrier,
    inv_dev_trim,
    nullptr,
    inv_dev_trim_flush,
    inv_dev_close,
    inv_dev_phys_block_size,
    inv_dev_set_block_size,
    inv_dev_is_writable,
    inv_dev_is_external,
    inv_dev_reserved_op,
};

// ---- record copies -----------------------------------------------------------------------

int insert_record(btree_node_t* tree, const jobj* j) {
  // The static buffers hold one record at a time, so this function must not be entered again
  // before tree_insert has returned. klen goes in as the capacity of the key buffer and comes back
  // as the key's length.
  static uint8_t key[J_KEY_BUF], val[J_VAL_BUF];
  uint32_t klen = sizeof key, vlen = 0;
  // The record is encoded for the inner volume but stored in a tree of the outer one.
  // open_transaction has already checked that both treat case in names alike.
  int err = jobj_to_key_val(g.inner, j, key, &klen, val, sizeof val, &vlen);
  if (!err) err = tree_insert(tree, 0, key, klen, val, vlen, g.xid);
  return err;
}

// Copies one physical extent, cut wherever the image file is not contiguous on the outer device.
// An inner extent of 10 blocks whose image extent ends after 6 yields records of 6 and 4 blocks;
// orig_extents grows by 1, new_extents by 1 and kept by 10.
int _inner_extentref_iterator(jobj* j, void*) {
  if (j->type != J_PHYS_EXTENT) {
    NXLOG_ERROR("found a non-extent record in the inner extentref tree, type=%u\n", j->type);
    return kIo;
  }
  auto* pe = static_cast<jobj_phys_extent*>(j);
  const uint64_t first = pe->obj_id & kLow60;
  const uint64_t len = pe->length & kLow60;
  g.orig_extents++;
  g.kept += len;
  uint64_t done = 0;
  while (done < len) {
    uint64_t pbn = 0, avail = 0;
    if (!translate_inner_pbn(first + done, &pbn, &avail)) {
      NXLOG_ERROR("translate_inner_pbn failed on pbn=%llu\n", (ull)(first + done));
      return kIo;
    }
    const uint64_t n = std::min(avail, len - done);
    // Each piece is made from a fresh copy, so fields not set below carry over and the iterator's
    // own record stays unchanged.
    jobj* c = jobj_copy(j);
    if (!c) return ORV_ENOMEM;
    auto* cp = static_cast<jobj_phys_extent*>(c);
    cp->obj_id = pbn;
    // Just the block count is replaced; the top four bits of the length word are carried over from
    // the original.
    cp->length = (pe->length & ~kLow60) | n;
    const int err = insert_record(g.new_extentref, c);
    jobj_free(c);
    if (err) {
      NXLOG_ERROR("Couldn't insert physical extent record, err = %d\n", err);
      return err;
    }
    // Remembered so that free_unused_outer_blocks can tell which blocks of the old volume are
    // still in use.
    g.new_runs.emplace_back(pbn, n);
    if (done != 0) g.new_extents++;
    done += n;
  }
  return 0;
}

// Splits a file extent as the physical extents are split, and moves the logical address along.
// With 4096-byte blocks, an extent of 40960 bytes at logical address 0 whose first piece has 6
// blocks becomes 24576 bytes at 0 and 16384 bytes at 24576.
int translate_file_extent(const jobj_file_extent* f) {
  // Counted here because the iterator returns this function's result directly and skips its own
  // count.
  g.fs_records++;
  const uint64_t blocks = f->length / g.outer_bsize;
  if (blocks == 0) return 0;
  const uint64_t first = f->phys_block_num;
  uint64_t done = 0;
  while (done < blocks) {
    uint64_t pbn = 0, avail = 0;
    if (!translate_inner_pbn(first + done, &pbn, &avail)) {
      NXLOG_ERROR("translate_inner_pbn failed on pbn=%llu\n", (ull)(first + done));
      return kIo;
    }
    const uint64_t n = std::min(avail, blocks - done);
    jobj* c = jobj_copy(f);
    if (!c) return ORV_ENOMEM;
    auto* cp = static_cast<jobj_file_extent*>(c);
    cp->phys_block_num = pbn;
    cp->length = n * g.outer_bsize;
    cp->logical_addr = f->logical_addr + done * g.outer_bsize;
    const int err = insert_record(g.new_fs, c);
    jobj_free(c);
    if (err) {
      NXLOG_ERROR("couldn't insert new fext, err = %d\n", err);
      return err;
    }
    if (done != 0) g.new_file_extents++;
    done += n;
  }
  return 0;
}

// Checks each record of the inner file-system tree and copies it. File data stays in the blocks
// where it lies, so anything encrypted would remain unreadable under the unencrypted outer volume;
// records that refer to a crypto id therefore stop the flip.
int _inner_fs_root_iterator(jobj* j, void*) {
  switch (j->type) {
    case J_INODE: {
      auto* i = static_cast<jobj_inode*>(j);
      const dstream* ds = inode_get_dstream(i);
      if (ds && ds->default_crypto_id != 0) {
        NXLOG_ERROR("Found an encrypted dstream (inum=%llu, dstream-id=%llu, crypto-id=%llu)\n",
                    (ull)i->obj_id, (ull)i->private_id, (ull)ds->default_crypto_id);
        return kIo;
      }
      break;
    }
    case J_XATTR: {
      auto* x = static_cast<jobj_xattr*>(j);
      if (x->flags & XATTR_DATA_STREAM) {
        // The buffer holds the 8-byte stream id followed by a dstream, hence the 8 added to the
        // field's offset. memcpy is used because the bytes have no guaranteed alignment.
        uint8_t xd[48] = {};
        if (xattr_get_dstream(x, xd) == 0) {
          uint64_t id = 0, crypto = 0;
          memcpy(&id, xd, 8);
          memcpy(&crypto, xd + 8 + offsetof(dstream, default_crypto_id), 8);
          if (crypto != 0) {
            NXLOG_ERROR("Found an encrypted xattr dstream (dstream-id=%llu, crypto-id=%llu\n",
                        (ull)id, (ull)crypto);
            return kIo;
          }
        }
      }
      break;
    }
    case J_SIBLING_LINK:
    case J_DSTREAM_ID:
    case J_DIR_RECORD:
    case J_DIR_SIZE:
      break;
    case J_CRYPTO_STATE:
      NXLOG_ERROR("Found a crypto_state record inside image: obj_id=%llu", (ull)j->obj_id);
      return kIo;
    case J_FILE_EXTENT: {
      auto* f = static_cast<jobj_file_extent*>(j);
      if (f->crypto_id != 0) {
        NXLOG_ERROR(
            "Found an encrypted file extent (obj_id=%llu crypto_id=%llu pbn=%llu "
            "len=%llu laddr=%llu)\n",
            (ull)f->obj_id, (ull)f->crypto_id, (ull)f->phys_block_num, (ull)f->length,
            (ull)f->logical_addr);
        return kIo;
      }
      // An extent with block number 0 has no blocks to translate and is copied unchanged by the
      // common path below.
      if (f->phys_block_num != 0) return translate_file_extent(f);
      break;
    }
    // An unknown type stops the run instead of being dropped, since it might hold block numbers
    // that need translating.
    default:
      NXLOG_ERROR("Hit an invalid record type in the inner volume (obj_id=%llu kind=%u type=%u)\n",
                  (ull)j->obj_id, j->kind, j->type);
      return kIo;
  }
  const int err = insert_record(g.new_fs, j);
  if (err) {
    NXLOG_ERROR("Couldn't insert record type=%u into new tree\n", j->type);
    return err;
  }
  g.fs_records++;
  return 0;
}

// ---- cleanup -----------------------------------------------------------------------------

struct cleanup_ctx {
  // errors counts failed frees, which do not interrupt the walk. started is set by the first
  // record and separates a walk that never began from one that broke off partway.
  uint64_t errors = 0;
  bool started = false;
};

// Returns 0 even when the free fails, so that the walk of the old extents goes on; the failure is
// kept in c->errors and ends the run afterwards. freed grows just for runs that were really
// released.
int free_run(cleanup_ctx* c, uint64_t first, uint64_t count) {
  if (count == 0) return 0;
  obj_t* h = nullptr;
  spaceman_t* sm = nullptr;
  // h holds the space manager for the duration of the call and is released whether or not sm_free
  // succeeds.
  int err = velk_spaceman(g.outer, &h, &sm);
  if (!err) {
    err = sm_free(sm, &g.outer->sm_fs, first, count, g.xid);
    obj_release(h);
  }
  if (err) {
    NXLOG_ERROR("Error! sm_free(%llu, %llu) returned %d! Continuing...\n", (ull)first, (ull)count,
                err);
    c->errors++;
    return 0;
  }
  g.freed += count;
  return 0;
}

// Frees the parts of one old extent that no new extent covers. Old blocks 100 to 199 with new runs
// (90, 20) and (150, 10) give two frees of 40 blocks, at 110 and at 160. The image's blocks that
// held the inner container's own metadata are released this way too.
int old_extent(jobj* j, void* ctx) {
  auto* c = static_cast<cleanup_ctx*>(ctx);
  c->started = true;
  if (j->type != J_PHYS_EXTENT) return 0;
  const auto* pe = static_cast<jobj_phys_extent*>(j);
  const uint64_t start = pe->obj_id & kLow60;
  const uint64_t end = start + (pe->length & kLow60);
  // The first new extent that overlaps [start, end).
  auto it =
      std::upper_bound(g.new_runs.begin(), g.new_runs.end(), std::make_pair(start, UINT64_MAX));
  // upper_bound finds the first run starting after start, so a run that begins at or before it and
  // reaches into the extent is one step back. Looking back a single run is enough as long as the
  // new runs do not overlap one another.
  if (it != g.new_runs.begin() && std::prev(it)->first + std::prev(it)->second > start) --it;
  if (it == g.new_runs.end() || it->first >= end) return free_run(c, start, end - start);
  uint64_t cur = start;
  for (; it != g.new_runs.end() && it->first < end; ++it) {
    if (it->first > cur) free_run(c, cur, it->first - cur);
    // max keeps cur from moving backwards when a run ends before the part already passed.
    cur = std::max(cur, it->first + it->second);
  }
  if (cur < end) free_run(c, cur, end - cur);
  return 0;
}

int free_unused_outer_blocks() {
  // old_extent searches new_runs by bisection, so they have to be in order before the walk starts.
  std::sort(g.new_runs.begin(), g.new_runs.end());
  cleanup_ctx c;
  jobj start{J_ANY, JK_ANY, sizeof(jobj), 0};
  // Walks the outer volume's current extent-reference tree, which is still the old one. This step
  // must therefore come before update_superblock puts the new tree in its place.
  const int err = iterate_jobjs(g.outer, EXTENTREF_TREE, 0, &start, old_extent, &c);
  if (err && !c.started) {
    NXLOG_ERROR("Couldn't lookup first extent in the old outer volume extentref tree, err = %d\n",
                err);
    return 0;
  }
  if (err) {
    NXLOG_ERROR("Error! tree_iterator_next(old_ti) returned %d! Giving up.\n", err);
    c.errors++;
  }
  if (c.errors) {
    NXLOG_ERROR("Hit %llu total errors\n", (ull)c.errors);
    return kIo;
  }
  fprintf(stderr, "    Freed %llu data blocks and kept %llu data blocks\n", (ull)g.freed,
          (ull)g.kept);
  return 0;
}

// ---- steps -------------------------------------------------------------------------------

// A volume slot's oid, or 0 (with the message) when the index is not a valid slot.
uint64_t slot_oid(nx_t* nx, uint64_t index) {
  // The stored limit is capped by the constant, so a larger value in the superblock cannot widen
  // the range of slots read.
  const uint32_t max = std::min<uint32_t>(nx->nx_sb->nx_max_file_systems, NX_MAX_FILE_SYSTEMS);
  if (index >= max) return 0;
  return nx->nx_sb->nx_fs_oid[index];
}

bool encrypted(const velk_t* v) { return !(v->sb->velk_fs_flags & VELK_FS_UNENCRYPTED); }

// Mounts the outer container and volume, refuses volumes the flip cannot handle and takes the old
// tree handles. It returns at the first problem without undoing anything; flip then calls
// unmount_outer.
int mount_outer() {
  fprintf(stderr, "*** Mounting outer volume (%s s%llu)...\n", g.device, (ull)(g.slice + 1));
  nx_mount_options nmo;
  velk_mount_options vmo;
  nx_mount_options_parse(nullptr, &nmo);
  velk_mount_options_parse(nullptr, &vmo);
  int err = nx_mount(g.device, &nmo, &g.outer_nx);
  if (err) {
    NXLOG_ERROR("nx_mount returned %d\n", err);
    fprintf(stderr, "velkflip: %s: %s\n", g.device, orv_strerror(err));
    return err;
  }
  const uint64_t oid = slot_oid(g.outer_nx, g.slice);
  if (oid == 0) {
    fprintf(stderr, "-s: The given slice number (%llu) is invalid.\n", (ull)(g.slice + 1));
    return kUsage;
  }
  err = velk_mount(g.outer_nx, oid, &vmo, &g.outer);
  if (err) {
    NXLOG_ERROR("velk_mount(%u) returned %d\n", static_cast<unsigned>(g.slice), err);
    return err;
  }
  if (encrypted(g.outer)) {
    NXLOG_ERROR("Outer volume is encrypted\n");
    return kUsage;
  }
  // Blocks are freed by comparing the current extent-reference tree with the new one. Blocks that
  // a snapshot still needs would not be noticed, so a volume with snapshots is refused.
  if (g.outer->sb->velk_num_snapshots != 0) {
    NXLOG_ERROR("Snapshots exist in the outer volume - delete them before running velkflip\n");
    return kUsage;
  }
  err = fs_get_tree(g.outer, FS_TREE, 0, &g.old_fs);
  if (err) {
    NXLOG_ERROR("Couldn't tree_get() the outer volume's fs_root tree, err = %d\n", err);
    return err;
  }
  err = fs_get_tree(g.outer, EXTENTREF_TREE, 0, &g.old_extentref);
  if (err) {
    NXLOG_ERROR("Couldn't tree_get() the outer volume's extentref tree, err = %d\n", err);
    return err;
  }
  g.outer_bsize = nx_block_size(g.outer_nx);
  return 0;
}

// Also used after a partly failed mount_outer, so every handle is tested. The trees are put back
// first, then the volume goes, then the container it belongs to.
void unmount_outer() {
  if (g.old_fs) fs_put_tree(g.old_fs);
  if (g.old_extentref) fs_put_tree(g.old_extentref);
  g.old_fs = g.old_extentref = nullptr;
  if (g.outer) velk_unmount(g.outer);
  if (g.outer_nx) nx_unmount(g.outer_nx);
  g.outer = nullptr;
  g.outer_nx = nullptr;
}

int find_image() {
  fprintf(stderr, "\n*** Getting image dstream info...\n");
  jobj_inode* root = fs_get_inode(g.outer, VELK_ROOT_DIR_INO);
  if (!root) {
    NXLOG_ERROR("Couldn't load the root inode\n");
    return kIo;
  }
  // The root inode is loaded just to check that it can be read; the name look-up below works by
  // inode number.
  jobj_free(root);
  jobj_drec* d = nullptr;
  if (fs_lookup_drec(g.outer, VELK_ROOT_DIR_INO, g.image_name,
                     static_cast<uint32_t>(strlen(g.image_name)), nullptr, nullptr, &d) != 0 ||
      !d) {
    fprintf(stderr, "-n: Couldn't find the specified image in root (\"/%s\")\n", g.image_name);
    return kIo;
  }
  const uint64_t inum = d->file_id;
  jobj_free(d);
  jobj_inode* img = fs_get_inode(g.outer, inum);
  if (!img) {
    NXLOG_ERROR("Couldn't load the image inode (inum=%llu)\n", (ull)inum);
    return kIo;
  }
  // A symbolic link is handled like a file without data, so the image has to be the file itself.
  const dstream* ds = img->symlink ? nullptr : inode_get_dstream(img);
  if (!ds) {
    jobj_free(img);
    NXLOG_ERROR("Couldn't load the image inode's dstream (inum=%llu). File might be 0-length.\n",
                (ull)inum);
    return kIo;
  }
  // Both values are taken while img is still held, because ds was obtained from it.
  g.image_dstream = img->private_id;
  g.image_size = ds->size;
  jobj_free(img);
  fprintf(stderr, "    %s: dstream_id=%llu, size=%llu\n", g.image_name, (ull)g.image_dstream,
          (ull)g.image_size);
  return 0;
}

int mount_inner() {
  fprintf(stderr, "\n*** Mounting inner volume (%s)...\n", g.image_name);
  // Static because the inner container stays mounted until the process ends and keeps reading
  // through this handle after the function returns.
  static inv_dev dev{{-1, -1, nullptr, &inv_dev_ops}, &g};
  // The device needs a block size before the mount can read anything: with 0 its block count is 0
  // and every translation fails.
  g.inner_bsize = g.outer_bsize;
  nx_mount_options nmo;
  velk_mount_options vmo;
  nx_mount_options_parse(nullptr, &nmo);
  velk_mount_options_parse(nullptr, &vmo);
  // With this flag the first argument of nx_mount is a ready device handle and not a path, which
  // is why it is cast below.
  nmo.flags |= NX_MOUNT_DEV_INITIALISED;
  int err = nx_mount(reinterpret_cast<const char*>(&dev.head), &nmo, &g.inner_nx);
  if (err) {
    NXLOG_ERROR("nx_mount returned %d\n", err);
    return err;
  }
  // The copies use one count for inner and outer blocks alike and inv_dev_read fills its buffer on
  // that basis, so different sizes cannot be supported.
  if (g.inner_bsize != g.outer_bsize) {
    NXLOG_ERROR("The containers have different block sizes: outer=%u inner=%u\n", g.outer_bsize,
                g.inner_bsize);
    return kUsage;
  }
  uint64_t oid = 0;
  uint64_t index = g.image_slice;
  if (g.image_slice == ~0ull) {
    const uint32_t max =
        std::min<uint32_t>(g.inner_nx->nx_sb->nx_max_file_systems, NX_MAX_FILE_SYSTEMS);
    // Takes the first slot in use. index follows k so that the error message of a failed mount
    // names the slot that was tried.
    for (uint32_t k = 0; k < max && !oid; k++) {
      oid = g.inner_nx->nx_sb->nx_fs_oid[k];
      index = k;
    }
    if (!oid) {
      NXLOG_ERROR("This container has no filesystems (?)\n");
      return kNoVolume;
    }
  } else {
    oid = slot_oid(g.inner_nx, g.image_slice);
    if (!oid) {
      fprintf(stderr, "-S: The given slice number (%llu) is invalid.\n", (ull)(g.image_slice + 1));
      return kUsage;
    }
  }
  err = velk_mount(g.inner_nx, oid, &vmo, &g.inner);
  if (err) {
    NXLOG_ERROR("velk_mount(%u) returned %d\n", static_cast<unsigned>(index), err);
    return err;
  }
  if (encrypted(g.inner)) {
    NXLOG_ERROR("Inner volume is encrypted\n");
    return kUsage;
  }
  // The copy walks the inner volume's current trees, so its snapshots are not carried over.
  if (g.inner->sb->velk_num_snapshots != 0)
    NXLOG_INFO("Inner volume has snapshots, continuing anyways...\n");
  return 0;
}

int open_transaction() {
  int err = tx_enter(g.outer_nx, &g.xid);
  if (err) {
    NXLOG_ERROR("Couldn't start a transaction in the outer volume, err=%d\n", err);
    return err;
  }
  // update_superblock does not copy the incompatible features, so the outer volume keeps its own
  // case setting. The copied records have to suit it already, hence the refusal on a difference.
  const bool ci_in =
      (g.inner->sb->velk_incompatible_features & VELK_INCOMPAT_CASE_INSENSITIVE) != 0;
  const bool ci_out =
      (g.outer->sb->velk_incompatible_features & VELK_INCOMPAT_CASE_INSENSITIVE) != 0;
  if (ci_in != ci_out) {
    NXLOG_ERROR("Inner vol is case-%ssensitive, outer vol is case-%ssensitive\n", ci_in ? "in" : "",
                ci_out ? "in" : "");
    return kUsage;
  }
  // Prepares the volume object for change under this transaction; update_superblock edits its
  // superblock later and marks it dirty with the same id.
  err = velk_modify(g.outer, g.xid);
  if (err) {
    NXLOG_ERROR("obj_modify(outer fs %lld) failed err=%d\n", (ll)g.outer->velk_obj.o_oid, err);
    return err;
  }
  return 0;
}

const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

// Besides building the new tree, this fills new_runs and kept, which the freeing step and the
// superblock update need afterwards.
int copy_extentref() {
  fprintf(stderr, "\n*** Copying inner volume extentref tree into outer volume...\n");
  int err = tree_create(nx_tree_store(g.outer_nx), g.outer, g.outer->sb->velk_extentref_tree_type,
                        0, 0x52, OBJ_TYPE_EXTENTREF_TREE, g.outer_bsize, 0, 0, fs_key_cmp, g.xid,
                        &g.new_extentref);
  if (err) {
    NXLOG_ERROR("Couldn't create a new extentref tree in the outer volume, err=%d\n", err);
    return err;
  }
  jobj start{J_ANY, JK_ANY, sizeof(jobj), 0};
  err = iterate_jobjs(g.inner, EXTENTREF_TREE, 0, &start, _inner_extentref_iterator, nullptr);
  if (err) {
    NXLOG_ERROR("iterate_jobjs failed with %d\n", err);
    return err;
  }
  fprintf(stderr, "    Copied %llu original extent%s and created %llu new extent%s\n",
          (ull)g.orig_extents, plural(g.orig_extents), (ull)g.new_extents, plural(g.new_extents));
  return 0;
}

// Builds the new file-system tree by passing every record through _inner_fs_root_iterator. The
// tree type is the outer volume's, since the tree will be opened through the outer superblock.
int copy_fs_root() {
  fprintf(stderr, "\n*** Copying inner volume fsroot tree into outer volume...\n");
  int err =
      tree_create(nx_tree_store(g.outer_nx), g.outer, g.outer->sb->velk_root_tree_type, 0, 0x42,
                  OBJ_TYPE_FS_ROOT_TREE, g.outer_bsize, 0, 0, fs_key_cmp, g.xid, &g.new_fs);
  if (err) {
    NXLOG_ERROR("Couldn't create a new fs_root tree in the outer volume, err=%d\n", err);
    return err;
  }
  jobj start{J_ANY, JK_ANY, sizeof(jobj), 0};
  err = iterate_jobjs(g.inner, FS_TREE, 0, &start, _inner_fs_root_iterator, nullptr);
  if (err) {
    NXLOG_ERROR("iterate_jobjs failed with %d\n", err);
    return err;
  }
  fprintf(stderr, "    Copied %llu fs_root record%s plus %llu new file extent%s\n",
          (ull)g.fs_records, plural(g.fs_records), (ull)g.new_file_extents,
          plural(g.new_file_extents));
  return 0;
}

// Makes the outer volume describe the copied content: tree ids from the new trees, object counts
// and the next ids from the inner superblock, block totals from this run. Both copies must be
// complete by now, as their results are read here.
int update_superblock() {
  fprintf(stderr, "\n*** Updating the superblock...\n");
  velk_sb* sb = g.outer->sb;
  const velk_sb* in = g.inner->sb;
  // The volume's cached handles of its old trees go before the trees are replaced.
  nx_tree_release(g.outer->fs_tree);
  g.outer->fs_tree = nullptr;
  nx_tree_release(g.outer->extentref_tree);
  g.outer->extentref_tree = nullptr;
  sb->velk_root_tree_oid = g.new_fs->oid;
  sb->velk_extentref_tree_oid = g.new_extentref->oid;
  // The allocation total restarts from the copied extents: if they hold 500 blocks, the volume
  // shows 500 allocated and 0 freed.
  sb->velk_total_blocks_alloced = g.kept;
  sb->velk_total_blocks_freed = 0;
  sb->velk_next_obj_id = in->velk_next_obj_id;
  sb->velk_num_files = in->velk_num_files;
  sb->velk_num_directories = in->velk_num_directories;
  sb->velk_num_symlinks = in->velk_num_symlinks;
  sb->velk_num_other_fsobjects = in->velk_num_other_fsobjects;
  sb->velk_next_doc_id = in->velk_next_doc_id;
  sb->velk_reserved = in->velk_reserved;
  sb->velk_fs_flags = in->velk_fs_flags;
  sb->velk_formatted_by = in->velk_formatted_by;
  sb->velk_revert_to_xid = 0;
  // Moves the history down one place to clear entry 0 for this run; the oldest entry falls off the
  // end. memmove is needed because the two ranges overlap.
  memmove(&sb->velk_modified_by[1], &sb->velk_modified_by[0],
          sizeof(velk_modified_by_entry) * (VELK_MAX_HIST - 1));
  velk_modified_by_entry& e = sb->velk_modified_by[0];
  memset(&e, 0, sizeof e);
  snprintf(e.id, sizeof e.id, "velkflip (%s)", kVersion);
  const uint64_t now = time_now_ns();
  e.timestamp = now;
  e.last_xid = g.xid;
  sb->velk_unmount_time = now;
  sb->velk_last_mod_time = now;
  velk_dirty(g.outer, g.xid);
  return 0;
}

// Deletes the old trees through the handles taken in mount_outer, after the superblock has stopped
// naming them. The data blocks they referred to were dealt with by free_unused_outer_blocks.
int delete_old_trees() {
  fprintf(stderr, "\n*** Deleting old fs_root...\n");
  uint64_t reap = 0;
  int err = tree_delete(g.old_fs, g.xid, &reap);
  if (err) {
    NXLOG_ERROR("tree_delete(old_fs_root) returned %d\n", err);
    return err;
  }
  fs_put_tree(g.old_fs);
  g.old_fs = nullptr;
  fprintf(stderr, "\n*** Deleting old extentref tree...\n");
  err = tree_delete(g.old_extentref, g.xid, &reap);
  if (err) {
    NXLOG_ERROR("tree_delete(old_extentref) returned %d\n", err);
    return err;
  }
  fs_put_tree(g.old_extentref);
  g.old_extentref = nullptr;
  return 0;
}

}  // namespace

namespace orv::velkflip {

namespace {

// Ends the process without exit handlers (nothing unmounted); a failure shows the library's
// trace first.
[[noreturn]] void end_now(int status) {
  // The held trace has to be released explicitly, because _exit runs no exit handlers that could
  // do it.
  if (status != 0) nxlog_release_held();
  _exit(status);
}

}  // namespace

// Returns just when the container is busy or mount_outer fails; every other path, success
// included, leaves through end_now.
int flip(const Options& o) {
  g.device = o.device;
  g.image_name = o.image_name;
  g.slice = o.slice;
  g.image_slice = o.image_slice;
  // The container is ours alone while it changes (busy while a mount or another writer has it).
  int lock_fd = -1;
  // Claimed before the container is mounted, so that nothing is read while another user may be
  // changing it. lock_fd is not closed here and stays open until the process ends.
  if (!velkfs_claim_container("velkflip", g.device, &lock_fd)) return ORV_EBUSY;
  int err = mount_outer();
  if (err) {
    unmount_outer();
    return err;
  }
  // Later failures end the process without unmounting: nothing of the change is written.
  if ((err = find_image()) || (err = mount_inner()) || (err = open_transaction()) ||
      (err = copy_extentref()) || (err = copy_fs_root()))
    end_now(err);
  fprintf(stderr, "\n*** Cleaning up unused blocks...\n");
  // The order matters: the frees walk the old tree through the volume and need the finished
  // copies, the superblock then switches to the new trees, and the old ones are deleted last.
  if ((err = free_unused_outer_blocks()) || (err = update_superblock()) ||
      (err = delete_old_trees()))
    end_now(err);
  fprintf(stderr, "\n*** Finishing transaction...\n");
  // Waits for the transaction and flushes it, so success is reported after the commit and not
  // before.
  err = tx_leave(g.outer_nx, g.xid, TX_LEAVE_WAIT | TX_LEAVE_FLUSH);
  if (err) {
    NXLOG_ERROR("tx_leave failed err=%d\n", err);
    end_now(err);
  }
  fprintf(stderr, "\n*** Unmounting...\n");
  // The handles from tree_create are given back before the volume and container they belong to are
  // unmounted.
  nx_tree_release(g.new_fs);
  nx_tree_release(g.new_extentref);
  g.new_fs = g.new_extentref = nullptr;
  velk_unmount(g.outer);
  nx_unmount(g.outer_nx);
  fprintf(stderr, "\n*** Success!\n");
  // The inner volume and container stay mounted until the process ends.
  end_now(0);
}

}  // namespace orv::velkflip
