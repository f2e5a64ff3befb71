// Checkpoint selection, container mount and unmount. See nx_mount.h.
#include "container/mount/nx_mount.h"

#include <fcntl.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "container/check/nx_check.h"
#include "container/core/acct_mem.h"
#include "container/core/corruption.h"
#include "container/core/fletcher64.h"
#include "container/core/nx_superblock_check.h"
#include "container/core/nxlog.h"
#include "container/core/obj_type_desc.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/layout/spaceman_phys.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/omap/reaper.h"
#include "container/resize/nx_blockout.h"
#include "container/space/glue/space_glue.h"
#include "container/tree/tree.h"
#include "platform/base/errors.h"

namespace {

using buffer = std::vector<uint8_t>;

// Reads one block at the device's current block size, so b must already be that large. The block
// is not verified here; checksum and type checks are up to the caller.
int read_block(dev_handle_t* dev, uint64_t paddr, buffer* b) {
  return dev_read(dev, paddr, 1, b->data(), nullptr);
}

const nx_superblock* as_sb(const buffer& b) {
  return reinterpret_cast<const nx_superblock*>(b.data());
}

// A checkpoint is a run of map blocks closed by its superblock, and this gives the slot of that
// superblock in the ring. With index 6, length 3 and 8 slots, the maps are in 6 and 7 and the
// superblock is in (6 + 3 - 1) % 8 = 0.
uint32_t own_index(const nx_superblock* cp) {
  return (cp->nx_xp_desc_index + cp->nx_xp_desc_len - 1) % cp->nx_xp_desc_blocks;
}

// Restores block 0 as the in-memory superblock after a failed checkpoint load.
void restore_block0(nx_t* nx, const nx_superblock* block0) {
  // The trees are released before the cache is emptied, the same order as in nx_unmount.
  space_glue_release_trees(nx);
  obj_cache_purge(nx->nx_cache);
  // These were set up from the rejected checkpoint. Clearing them keeps the next candidate from
  // working with its objects.
  nx->nx_spaceman = nullptr;
  nx->nx_omap = nullptr;
  nx->nx_reaper = nullptr;
  memcpy(nx->nx_sb, block0, nx_block_size(nx));
  nx->nx_cache->oc_next_oid = nx->nx_sb->nx_next_oid;
}

// Loads the checkpoint cp into the container and fixes it up (steps shared by both ways of
// choosing a checkpoint). xid_prefix: log with the "xid %lld " prefix.
int load_and_fixup(nx_t* nx, const nx_superblock* block0, const buffer& cp, uint32_t index,
                   bool prefixed, uint64_t* oldest_fq_xid) {
  const nx_superblock* c = as_sb(cp);
  uint64_t cp_xid = 0;
  // Loads the ephemeral objects first. On failure the cache is already purged and nx_sb has not
  // been touched yet.
  int err = nx_checkpoint_load_data(nx, c, oldest_fq_xid, &cp_xid);
  if (err) {
    if (prefixed)
      NXLOG_ERROR("xid %lld data for checkpoint at index %d couldn't be loaded: %d\n",
                  (long long)c->nx_o.o_xid, (int)index, err);
    else
      NXLOG_ERROR("data for checkpoint at index %d couldn't be loaded: %d\n", (int)index, err);
    return err;
  }
  // The fixup takes the oids of the space manager, omap, reaper and volumes from nx_sb, so the
  // checkpoint's superblock has to be in place before it runs. The oid counter must follow,
  // because it belongs to the same state.
  memcpy(nx->nx_sb, c, nx_block_size(nx));
  nx->nx_cache->oc_next_oid = nx->nx_sb->nx_next_oid;
  err = nx_checkpoint_fixup(nx);
  // nx_untrusted comes from the external feature of the device. Such a container gets a further
  // check of recent changes, and a failure there rejects the checkpoint just like a failed fixup.
  if (!err && nx->nx_untrusted) {
    err = nx_check_recent_sanity(nx);
    if (err) {
      if (prefixed)
        NXLOG_ERROR("xid %lld sanity check of recently-changed structures failed: %d\n",
                    (long long)c->nx_o.o_xid, err);
      else
        NXLOG_ERROR("sanity check of recently-changed structures failed: %d\n", err);
      restore_block0(nx, block0);
      return err;
    }
  }
  if (err) {
    if (prefixed)
      NXLOG_ERROR("xid %lld failed to fix up checkpoint data: %d\n", (long long)c->nx_o.o_xid, err);
    else
      NXLOG_ERROR("failed to fix up checkpoint data: %d\n", err);
    restore_block0(nx, block0);
    return err;
  }
  return 0;
}

}  // namespace

// Opens the device unless the caller did, finds the container's block size and returns block 0 in
// a buffer that the caller frees with acct_free and *sb_size. On success the device is left at the
// container's block size. On failure a device opened here is closed, while a caller's handle stays
// open.
int nx_dev_init(const char* device, bool readonly, bool initialised, dev_handle_t** dev,
                void** sb_buf, uint32_t* sb_size) {
  *sb_buf = nullptr;
  if (!initialised) {
    *dev = nullptr;
    int err = dev_init(device, readonly ? O_RDONLY : O_RDWR, dev);
    if (err) {
      NXLOG_ERROR("device initialization failed: %d\n", err);
      return err;
    }
  }
  dev_handle_t* h = *dev;
  // The native block size and the capacity are taken before dev_set_block_size is called, so the
  // checks below use the same units in each round.
  const uint32_t d = dev_block_size(h);
  const uint64_t dev_bytes = static_cast<uint64_t>(d) * dev_block_count(h);
  // The container's block size is known only from block 0 itself, so the first read uses a guess:
  // 4096, or the device block size if larger. For a 16384 container on 512-byte sectors, round one
  // reads 4096 bytes and learns the size, and round two reads 16384.
  uint32_t n = d > 4096 ? d : 4096;
  int err = 0;
  // Each round either returns or moves to the container's own block size: two rounds at most.
  for (int round = 0; round < 3; round++) {
    // Testing d for zero first keeps the remainder from dividing by zero.
    if (d == 0 || n % d) {
      NXLOG_ERROR("error: block size %d is not an even multiple of device block size %d\n", (int)n,
                  (int)d);
      err = ORV_EINVAL;
      break;
    }
    if (n > d && (err = dev_set_block_size(h, n)) != 0) break;
    void* buf = acct_calloc(1, n);
    if (!buf) {
      NXLOG_ERROR("couldn't allocate memory for superblock of size %d\n", (int)n);
      err = ORV_ENOMEM;
      break;
    }
    err = dev_read(h, 0, 1, buf, nullptr);
    if (err) {
      NXLOG_ERROR("couldn't read superblock of size %d\n", (int)n);
      acct_free(buf, n);
      break;
    }
    err = nx_superblock_sanity_check(buf, n, false);
    const auto* sb = static_cast<const nx_superblock*>(buf);
    // The block size must be a multiple of the device's, and the container must fit on the device.
    // The product is formed in long double, so a huge block count can't wrap round and pass.
    if (!err && (sb->nx_block_size % d ||
                 static_cast<long double>(sb->nx_block_size) * sb->nx_block_count > dev_bytes))
      err = nx_corruption_detected();
    if (err) {
      NXLOG_ERROR("superblock failed sanity checks: %d\n", err);
      acct_free(buf, n);
      break;
    }
    const uint32_t bsz = sb->nx_block_size;
    if (bsz == n) {
      *sb_buf = buf;
      *sb_size = n;
      return 0;
    }
    acct_free(buf, n);
    // Puts the native size back before the next attempt, which sets the new size only if it is
    // larger than d.
    if (n > d) dev_set_block_size(h, d);
    if (bsz < d) {
      NXLOG_ERROR("fs block size too small for device block size (%d < %d)\n", (int)bsz, (int)d);
      err = ORV_EINVAL;
      break;
    }
    n = bsz;
    // Preset so that running out of rounds is reported as a failure.
    err = ORV_EINVAL;
  }
  if (!initialised) {
    dev_close(h);
    *dev = nullptr;
  }
  return err;
}

// Finds the slot where the search for a usable checkpoint begins. Damaged or foreign blocks are
// logged and skipped, so one bad slot doesn't stop the scan. ORV_ENOENT means no slot passed the
// checks, and then the outputs are not written.
int nx_checkpoint_find_highest_xid(dev_handle_t* dev, const nx_superblock* sb, uint32_t* index,
                                   uint64_t* xid) {
  const uint32_t bs = sb->nx_block_size;
  // The top bit of the field is not part of the count and is masked off.
  const uint32_t blocks = sb->nx_xp_desc_blocks & 0x7fffffffu;
  buffer b(bs);
  bool found = false;
  bool best_is_sb = false;
  uint64_t best_xid = 0;
  uint32_t best = 0;
  for (uint32_t i = 0; i < blocks; i++) {
    int err = read_block(dev, sb->nx_xp_desc_base + i, &b);
    if (err) {
      NXLOG_ERROR("couldn't read checkpoint descriptor block %d: %d\n", (int)i, err);
      continue;
    }
    const auto* o = reinterpret_cast<const obj_phys*>(b.data());
    // A slot with type 0 is taken as unused and passed over without a message.
    if (o->o_type == 0) continue;
    if (o->o_type != (OBJ_PHYSICAL | OBJ_TYPE_CHECKPOINT_MAP) &&
        o->o_type != NX_SUPERBLOCK_TYPE_WORD) {
      NXLOG_ERROR("found unexpected object type 0x%x @ checkpoint descriptor block %d\n", o->o_type,
                  (int)i);
      continue;
    }
    if (obj_checksum_verify_phys(b.data(), bs) != 0) {
      NXLOG_ERROR("invalid checksum for object type 0x%x @ checkpoint descriptor block %d\n",
                  o->o_type, (int)i);
      continue;
    }
    if (o->o_subtype != 0) {
      NXLOG_ERROR(
          "found unexpected subtype 0x%x for object type 0x%x @ checkpoint descriptor "
          "block %d\n",
          o->o_subtype, o->o_type, (int)i);
      continue;
    }
    if (o->o_xid == 0) {
      NXLOG_ERROR("found unexpected xid %lld @ checkpoint descriptor block %d\n",
                  (long long)o->o_xid, (int)i);
      continue;
    }
    const bool is_sb = o->o_type == NX_SUPERBLOCK_TYPE_WORD;
    // The highest xid wins. On a tie a superblock beats a map, and between two of a kind the later
    // slot wins. If xid 9 has its superblock in slot 0 and its maps in 6 and 7, slot 0 is kept;
    // with maps in 4 and 5 and the superblock in 6, the choice moves from 4 to 5 to 6.
    if (!found || o->o_xid > best_xid || (o->o_xid == best_xid && (is_sb || !best_is_sb))) {
      found = true;
      best_xid = o->o_xid;
      best = i;
      best_is_sb = is_sb;
    }
  }
  if (!found) return ORV_ENOENT;
  *index = best;
  *xid = best_xid;
  return 0;
}

// Checks the map blocks of a checkpoint before any object is loaded through them. The length
// counts the superblock as well, so there are length - 1 maps, and a length of 1 passes with none
// to check.
int nx_checkpoint_validate_maps(dev_handle_t* dev, const nx_superblock* cp) {
  const uint32_t bs = cp->nx_block_size;
  const uint32_t area = cp->nx_xp_desc_blocks & 0x7fffffffu;
  // Rejecting an empty area here also protects the remainder by area below.
  if (area == 0 || cp->nx_xp_desc_len == 0 || cp->nx_xp_desc_len > area)
    return nx_corruption_detected();
  buffer b;
  try {
    b.resize(bs);
  } catch (...) {
    return ORV_ENOMEM;
  }
  const uint32_t maps = cp->nx_xp_desc_len - 1;
  for (uint32_t k = 0; k < maps; k++) {
    uint64_t paddr = cp->nx_xp_desc_base + (cp->nx_xp_desc_index + k) % area;
    int err = read_block(dev, paddr, &b);
    if (err) return err;
    // The last argument tells the validator whether this is the final map of the checkpoint.
    err = checkpoint_map_validate(cp, b.data(), paddr, k + 1 == maps);
    if (err) return err;
  }
  return 0;
}

// Walks the checkpoint's maps and loads each ephemeral object they list into the cache. The
// objects must lie in the data area in map order, so each address is computed and compared with
// the entry. It works from cp and leaves nx_sb alone; a failure empties the cache, so no
// half-loaded checkpoint remains.
int nx_checkpoint_load_data(nx_t* nx, const nx_superblock* cp, uint64_t* oldest_fq_xid,
                            uint64_t* cp_xid) {
  const uint32_t bs = nx_block_size(nx);
  const uint32_t area = cp->nx_xp_desc_blocks & 0x7fffffffu;
  const uint32_t data_area = cp->nx_xp_data_blocks & 0x7fffffffu;
  buffer b;
  try {
    b.resize(bs);
  } catch (...) {
    NXLOG_ERROR("couldn't allocate memory for checkpoint map block\n");
    return ORV_ENOMEM;
  }
  int err = 0;
  bool have_sm = false;
  uint32_t expect = cp->nx_xp_data_index;
  const uint32_t maps = cp->nx_xp_desc_len ? cp->nx_xp_desc_len - 1 : 0;
  for (uint32_t k = 0; k < maps && !err; k++) {
    uint64_t paddr = cp->nx_xp_desc_base + (cp->nx_xp_desc_index + k) % area;
    err = read_block(nx->nx_dev, paddr, &b);
    if (!err) err = obj_checksum_verify_phys(b.data(), bs);
    if (err) {
      NXLOG_ERROR("couldn't read checkpoint descriptor map block %lld: %d\n", (long long)paddr,
                  err);
      break;
    }
    const auto* m = reinterpret_cast<const checkpoint_map*>(b.data());
    const uint32_t cnt = m->cpm_count;
    // cpm_count comes from the device, so it is bounded by what fits in one block before the
    // entries are read.
    if (cnt > checkpoint_map_capacity(bs)) {
      err = nx_corruption_detected();
      break;
    }
    for (uint32_t j = 0; j < cnt; j++) {
      const checkpoint_mapping& e = m->cpm_map[j];
      // Rounds the size up to whole blocks: 4097 bytes at a block size of 4096 take 2. The next
      // test rejects a size of 0 and objects larger than the area, which also rules out an area of
      // 0 before the remainder is taken below.
      const uint64_t n = (static_cast<uint64_t>(e.cpm_size) + bs - 1) / bs;
      if (n == 0 || n > data_area) {
        err = nx_corruption_detected();
        break;
      }
      // An object is never split over the end of the data area. With 10 blocks, 8 expected next
      // and an object of 3, the object must start at 0, and the one after it is expected at 3.
      if (expect + n > data_area) expect = 0;
      const uint64_t want = cp->nx_xp_data_base + expect;
      if (e.cpm_paddr != want) {
        NXLOG_ERROR("unexpected checkpoint map entry address: 0x%llx, expected 0x%llx\n",
                    (unsigned long long)e.cpm_paddr, (unsigned long long)want);
        err = nx_corruption_detected();
        break;
      }
      obj_type_desc d;
      uint32_t flags = 0;
      err = obj_type_desc_lookup(e.cpm_type, &flags, &d);
      // The lookup knows only the type, so the subtype is filled in from the map entry.
      d.otd_subtype = e.cpm_subtype;
      obj_t* o = nullptr;
      if (!err)
        err = obj_load_ephemeral(nx->nx_cache, e.cpm_type & OBJ_TYPE_FLAGS_MASK, e.cpm_oid, &d,
                                 e.cpm_size, e.cpm_paddr, cp->nx_o.o_xid, &o);
      if (err) {
        NXLOG_ERROR("failed to load checkpoint data of type 0x%x:0x%x @ %lld\n", e.cpm_type,
                    e.cpm_subtype, (long long)e.cpm_paddr);
        break;
      }
      // The first space manager object supplies the highest of the oldest xids of its free queues.
      // The caller compares that with the checkpoint's own xid.
      if (!have_sm && obj_type_code(e.cpm_type) == OBJ_TYPE_SPACEMAN) {
        have_sm = true;
        const auto* sp = static_cast<const spaceman_phys*>(o->o_buf);
        uint64_t mx = 0;
        for (uint32_t q = 0; q < SFQ_COUNT; q++)
          if (sp->sm_fq[q].sfq_oldest_xid > mx) mx = sp->sm_fq[q].sfq_oldest_xid;
        if (oldest_fq_xid) *oldest_fq_xid = mx;
      }
      obj_release(o);
      expect = static_cast<uint32_t>((expect + n) % data_area);
    }
  }
  if (err) {
    // Trees go before the cache, so the next candidate starts with neither.
    space_glue_release_trees(nx);
    obj_cache_purge(nx->nx_cache);
    return err;
  }
  if (cp_xid) *cp_xid = cp->nx_o.o_xid;
  return 0;
}

// Makes the objects of the loaded checkpoint usable in memory, among other things by giving tree
// nodes their key comparators, which are function addresses and can't come from disk. It reads the
// oids from nx_sb, so the checkpoint's superblock must be there first. The first error ends it,
// and the caller drops the state.
int nx_checkpoint_fixup(nx_t* nx) {
  nx_superblock* sb = nx->nx_sb;
  spaceman_handle_t* smh = nullptr;
  int err = spaceman_get(nx, &smh);
  if (err) {
    NXLOG_ERROR("failed to get spaceman oid %lld: %d\n", (long long)sb->nx_spaceman_oid, err);
    return err;
  }
  {
    // The free-queue trees read in with the checkpoint: every node gets the comparator.
    const spaceman_phys* smp = space_glue_manager(spaceman_handle_obj(smh))->sm_phys;
    uint64_t fq_oids[SFQ_COUNT];
    // The tree oids are copied out while the space manager is still held, since its reference is
    // released before the trees are opened.
    for (uint32_t q = 0; q < SFQ_COUNT; q++) fq_oids[q] = smp->sm_fq[q].sfq_tree_oid;
    obj_release(spaceman_handle_obj(smh));
    tree_key_cmp_fn fq_cmp = tree_key_cmp_for_subtype(OBJ_TYPE_SPACEMAN_FREE_QUEUE);
    for (uint32_t q = 0; q < SFQ_COUNT; q++) {
      const long long oid = (long long)fq_oids[q];
      // Oid 0 means that this queue has no tree.
      if (!oid) continue;
      btree_node_t* t = nullptr;
      err = tree_get(nx_tree_store(nx), nullptr, OBJ_EPHEMERAL | OBJ_TYPE_BTREE, fq_oids[q], 0, 0,
                     0, OBJ_TYPE_SPACEMAN_FREE_QUEUE, fq_cmp, 0, &t);
      if (err) {
        if (q == SFQ_IP)
          NXLOG_ERROR("unable to get spaceman IP free queue tree OID %lld, error %d\n", oid, err);
        else if (q == SFQ_MAIN)
          NXLOG_ERROR("unable to get spaceman free queue tree OID %lld, error %d\n", oid, err);
        else
          NXLOG_ERROR("unable to get spaceman fast free queue tree OID %lld, error %d\n", oid, err);
        return err;
      }
      err = tree_checkpoint_fixup(nullptr, t, fq_cmp);
      nx_tree_release(t);
      if (err) {
        if (q == SFQ_IP)
          NXLOG_ERROR(
              "spaceman unable to fix up contents of spaceman IP free queue tree OID %lld, "
              "error %d\n",
              oid, err);
        else if (q == SFQ_MAIN)
          NXLOG_ERROR(
              "spaceman unable to fix up contents of spaceman free queue tree OID %lld, "
              "error %d\n",
              oid, err);
        else
          NXLOG_ERROR(
              "spaceman unable to fix up contents of spaceman fast free queue tree OID %lld, "
              "error %d\n",
              oid, err);
        return err;
      }
    }
  }
  // The omap and then the reaper are optional: oid 0 skips the step. Each is released before its
  // fixup result is looked at, so the error path keeps no reference.
  if (sb->nx_omap_oid) {
    obj_t* map = nullptr;
    err = omap_get(&nx->nx_obj, 0, 0, &map);
    if (err) {
      NXLOG_ERROR("failed to get omap oid %lld: %d\n", (long long)sb->nx_omap_oid, err);
      return err;
    }
    err = omap_checkpoint_fixup(&nx->nx_obj, map);
    obj_release(map);
    if (err) {
      NXLOG_ERROR("unable to fix up contents of omap, error %d\n", err);
      return err;
    }
  }
  if (sb->nx_reaper_oid) {
    obj_t* r = nullptr;
    err = nx_reaper_get(nx, &r);
    if (err) {
      NXLOG_ERROR("failed to get reaper oid %lld: %d\n", (long long)sb->nx_reaper_oid, err);
      return err;
    }
    err = nx_reaper_checkpoint_fixup(nx, r);
    obj_release(r);
    if (err) {
      NXLOG_ERROR("unable to fix up contents of reaper, error %d\n", err);
      return err;
    }
  }
  // The count comes from disk, so it is capped before it is used to index nx_fs_oid.
  const uint32_t nfs =
      sb->nx_max_file_systems < NX_MAX_FILE_SYSTEMS ? sb->nx_max_file_systems : NX_MAX_FILE_SYSTEMS;
  for (uint32_t i = 0; i < nfs; i++) {
    // Slots without a volume hold 0 and may lie between used ones, so the loop goes on rather than
    // stopping.
    if (!sb->nx_fs_oid[i]) continue;
    obj_type_desc d{};
    obj_t* fs = nullptr;
    err = obj_type_desc_lookup(OBJ_TYPE_FS, nullptr, &d);
    if (err == 0 && d.otd_mem_size == 0) err = ORV_ENOTSUP;  // no volume layer in this program
    // A volume superblock is one container block, whatever the block size.
    if (err == 0)
      err = obj_get(nx->nx_cache, 0, sb->nx_fs_oid[i], &d, nullptr, sb->nx_block_size, nullptr, 0,
                    0, 0, &fs);
    if (err) {
      NXLOG_ERROR("failed to get fs[%d] oid %lld: %d\n", (int)i, (long long)sb->nx_fs_oid[i], err);
      return err;
    }
    err = obj_checkpoint_fixup(nx, fs);
    obj_release(fs);
    if (err) return err;
  }
  if (sb->nx_test_oid && tree_type_is_checkpoint_traversable(sb->nx_test_type)) {
    // The test tree: its root object tells the subtype, whose comparator the fixup stores.
    const uint32_t tt = sb->nx_test_type;
    obj_type_desc d{};
    obj_t* o = nullptr;
    err = obj_type_desc_lookup(tt, nullptr, &d);
    if (!err)
      err = obj_get(nx->nx_cache, tt & OBJ_TYPE_FLAGS_MASK, sb->nx_test_oid, &d, nullptr, 0,
                    nullptr, 0, 0, 0, &o);
    if (err) {
      NXLOG_ERROR("unable to get test object 0x%llx of type 0x%x/0x%x: %d\n",
                  (unsigned long long)sb->nx_test_oid, tt, 0u, err);
      return err;
    }
    // Type and subtype are copied before the release, because the error message needs them after
    // the object is let go.
    const uint32_t type = o->o_type, subtype = o->o_subtype;
    err = obj_checkpoint_fixup(nx, o);
    obj_release(o);
    if (err) {
      NXLOG_ERROR("failed to fix up test object 0x%llx of type 0x%x/0x%x: %d\n",
                  (unsigned long long)sb->nx_test_oid, type, subtype, err);
      return err;
    }
  }
  return 0;
}

// Walks backwards through the descriptor ring from start and takes the first checkpoint that
// passes every check and loads. On success cp_buf holds its superblock and nx holds its state.
// ORV_EAGAIN tells the caller that the clean shortcut failed, and ORV_ENOENT that no candidate was
// left.
int nx_checkpoint_find_valid_checkpoint(nx_t* nx, const nx_superblock* block0, uint32_t start,
                                        void* cp_buf, uint32_t* out_index) {
  const uint32_t area = block0->nx_xp_desc_blocks & 0x7fffffffu;
  if (area == 0) return ORV_ENOENT;
  const uint32_t bs = nx_block_size(nx);
  const bool clean = (block0->nx_flags & NX_FLAG_CLEANLY_UNMOUNTED) != 0;
  buffer b(bs);
  uint64_t max_fq_xid = 0;
  for (uint32_t tried = 0; tried < area; tried++) {
    // After a clean unmount only the slot named by block 0 is tried. Its failure sends the caller
    // to the full scan instead of on to older slots.
    if (clean && tried > 0) return ORV_EAGAIN;
    // Adding area before subtracting keeps the unsigned value from going below zero. From start 1
    // in a ring of 8 the order is 1, 0, 7, 6 and so on.
    const uint32_t i = (start + area - tried % area) % area;
    const uint64_t paddr = block0->nx_xp_desc_base + i;
    int err = read_block(nx->nx_dev, paddr, &b);
    if (err) {
      NXLOG_ERROR("couldn't read checkpoint descriptor block %d @ %lld: %d\n", (int)i,
                  (long long)paddr, err);
      continue;
    }
    const nx_superblock* c = as_sb(b);
    if (c->nx_o.o_type != NX_SUPERBLOCK_TYPE_WORD) continue;
    err = nx_superblock_sanity_check(b.data(), bs, true);
    if (err) {
      NXLOG_ERROR("checkpoint superblock %d @ %lld: failed sanity check: %d\n", (int)i,
                  (long long)paddr, err);
      continue;
    }
    // This ends the search instead of trying the next slot: falling back to an older checkpoint
    // would hide that the container uses features this code doesn't know.
    if (c->nx_incompatible_features & ~NX_INCOMPAT_KNOWN) {
      NXLOG_ERROR("unsupported nx_incompatible_features (0x%llx): unable to mount\n",
                  (unsigned long long)c->nx_incompatible_features);
      return ORV_EPROGMISMATCH;  // unsupported incompatible feature
    }
    if (!nx_checkpoint_superblock_agrees_with_main_superblock(block0, c)) continue;
    // The superblock must lie where its own index and length put it; a copy found in another slot
    // is passed over.
    if (own_index(c) != i) {
      NXLOG_ERROR(
          "xid %lld checkpoint superblock index %d doesn't match index block was found "
          "at: %d\n",
          (long long)c->nx_o.o_xid, (int)own_index(c), (int)i);
      continue;
    }
    // A checkpoint may use only slots not yet passed. Starting at 7 in a ring of 8, slot 1 is
    // reached with 6 tried and 2 left; a length of 3 would need slot 7 again, so the candidate is
    // rejected.
    if (c->nx_xp_desc_len > area - tried) {
      NXLOG_ERROR(
          "xid %lld checkpoint superblock index %d doesn't fit in blocks remaining: %d > "
          "%d\n",
          (long long)c->nx_o.o_xid, (int)i, (int)c->nx_xp_desc_len, (int)(area - tried));
      continue;
    }
    err = nx_checkpoint_validate_maps(nx->nx_dev, c);
    if (err) {
      NXLOG_ERROR("xid %lld validation failed for checkpoint at index %d: %d\n",
                  (long long)c->nx_o.o_xid, (int)i, err);
      continue;
    }
    uint64_t fq = 0;
    // load_and_fixup can fail before or after it replaces nx_sb, so block 0 is put back in either
    // case before the next candidate.
    if (load_and_fixup(nx, block0, b, i, true, &fq) != 0) {
      restore_block0(nx, block0);
      continue;
    }
    max_fq_xid = fq;
    // Only a warning: the checkpoint is still used although a free queue names a newer xid.
    if (c->nx_o.o_xid < max_fq_xid)
      NXLOG_WARNING(
          "warning: best valid checkpoint xid %lld is less than max free queue oldest "
          "xid %lld seen in checkpoint %lld\n",
          (long long)c->nx_o.o_xid, (long long)max_fq_xid, (long long)c->nx_o.o_xid);
    memcpy(cp_buf, b.data(), bs);
    *out_index = i;
    return 0;
  }
  return ORV_ENOENT;
}

// ---- mount and unmount ----------------------------------------------------------------

namespace {

// Mount with a given checkpoint index (step 7, second way).
int mount_given_checkpoint(nx_t* nx, const nx_superblock* block0, int32_t index, buffer* cp,
                           bool* rewrite) {
  const uint32_t area = block0->nx_xp_desc_blocks & 0x7fffffffu;
  // The negative test comes first, so the cast to unsigned can't turn a negative index into a
  // large valid-looking one.
  if (index < 0 || static_cast<uint32_t>(index) >= area) {
    NXLOG_ERROR("checkpoint descriptor index %d out of range [0...%d]\n", (int)index,
                (int)area - 1);
    return nx_corruption_detected();
  }
  const uint32_t i = static_cast<uint32_t>(index);
  int err = read_block(nx->nx_dev, block0->nx_xp_desc_base + i, cp);
  if (err) {
    NXLOG_ERROR("couldn't read checkpoint descriptor block %d\n", (int)i);
    return err;
  }
  // From here the checks are much like those of the search, but a failure ends the mount: an
  // explicitly chosen checkpoint is not replaced by another one.
  const nx_superblock* c = as_sb(*cp);
  if (c->nx_o.o_subtype != 0 || c->nx_o.o_type != NX_SUPERBLOCK_TYPE_WORD) {
    NXLOG_ERROR("checkpoint descriptor block %d is not a valid superblock\n", (int)i);
    return nx_corruption_detected();
  }
  err = nx_superblock_sanity_check(cp->data(), cp->size(), true);
  if (err) {
    NXLOG_ERROR("checkpoint descriptor block %d superblock failed sanity checks: %d\n", (int)i,
                err);
    return err;
  }
  if (c->nx_incompatible_features & ~NX_INCOMPAT_KNOWN) {
    NXLOG_ERROR("unsupported nx_incompatible_features (0x%llx): unable to mount\n",
                (unsigned long long)c->nx_incompatible_features);
    return ORV_EPROGMISMATCH;
  }
  if (!nx_checkpoint_superblock_agrees_with_main_superblock(block0, c)) {
    NXLOG_ERROR("checkpoint descriptor block %d doesn't agree with main superblock\n", (int)i);
    return ORV_EINVAL;
  }
  if (own_index(c) != i) {
    NXLOG_ERROR("checkpoint superblock index %d doesn't match index block was found at: %d\n",
                (int)own_index(c), (int)i);
    return nx_corruption_detected();
  }
  err = nx_checkpoint_validate_maps(nx->nx_dev, c);
  if (err) {
    NXLOG_ERROR("validation failed for checkpoint at index %d: %d\n", (int)i, err);
    return err;
  }
  NXLOG_INFO("checkpoint: given checkpoint xid %lld, best xid %lld @ %d\n",
             (long long)c->nx_o.o_xid, (long long)c->nx_o.o_xid, (int)i);
  // Block 0 describes a different transaction than the chosen checkpoint, so the caller is asked
  // to rewrite it. A read-only or demo mount leaves it alone.
  if (c->nx_o.o_xid != block0->nx_o.o_xid) {
    NXLOG_ERROR("reloading older checkpoint, checkpoint xid %lld, superblock xid %lld\n",
                (long long)c->nx_o.o_xid, (long long)block0->nx_o.o_xid);
    *rewrite = true;
  }
  // The result goes straight to nx_mount_dev, whose failure path tears down the whole container,
  // so block 0 isn't restored here.
  return load_and_fixup(nx, block0, *cp, i, false, nullptr);
}

}  // namespace

// The path travels in the handle parameter. nx_mount_dev reads it as a path unless
// NX_MOUNT_DEV_INITIALISED is set, so that flag must not be used with a path.
int nx_mount(const char* device, const nx_mount_options* opts, nx_t** out) {
  return nx_mount_dev(reinterpret_cast<dev_handle_t*>(const_cast<char*>(device)), opts, out);
}

// Brings a container up in a fixed order: block 0, cache and container object, a checkpoint, the
// transaction manager, the optional checks, and last the rewrite of block 0. *out is set only on
// success. Once nx_dev_init has succeeded, the device belongs to the mount, a caller's handle
// included, and later failures close it.
int nx_mount_dev(dev_handle_t* given, const nx_mount_options* options, nx_t** out) {
  *out = nullptr;
  if (int e = nx_register_all_types()) return e;
  nx_mount_options defaults;
  nx_mount_options_parse(nullptr, &defaults);
  const nx_mount_options* o = options ? options : &defaults;
  bool readonly = (o->mount_flags & NX_MNT_RDONLY) != 0;
  const bool skip_sanity = (o->flags & NX_MOUNT_SKIP_SANITY) != 0;
  const bool initialised = (o->flags & NX_MOUNT_DEV_INITIALISED) != 0;
  const bool demo = (o->flags & NX_MOUNT_DEMO) != 0;

  dev_handle_t* dev = initialised ? given : nullptr;
  void* sbv = nullptr;
  uint32_t sb_size = 0;
  const char* name = initialised ? nullptr : reinterpret_cast<const char*>(given);
  int err = nx_dev_init(name, readonly, initialised, &dev, &sbv, &sb_size);
  if (err) {
    NXLOG_ERROR("device initialization failed: %d\n", err);
    return err;
  }
  // Copied into a vector so that the accounted buffer can be freed at once and no later error path
  // has to think of it.
  buffer block0(static_cast<uint8_t*>(sbv), static_cast<uint8_t*>(sbv) + sb_size);
  acct_free(sbv, sb_size);
  uint32_t features = 0, writable = 0, external = 0;
  dev_get_features(dev, &features, &writable, &external);
  const uint32_t dbs = dev_block_size(dev);

  obj_cache_t* oc = nullptr;
  err = obj_cache_create(32768, 65536, &oc);
  if (err) {
    NXLOG_ERROR("object cache initialization failed: %d\n", err);
    dev_close(dev);
    return err;
  }
  nx_superblock* b0 = reinterpret_cast<nx_superblock*>(block0.data());
  nx_create_params p{};
  p.dev_block_size = dbs;
  p.block_size = b0->nx_block_size;
  p.block_count = b0->nx_block_count;
  p.dev = dev;
  p.xid = 1;
  // A device that can't be written makes the mount read-only even if the caller asked for more.
  // The resulting mode is read back from nx_readonly below.
  p.readonly = (readonly || !writable) ? 1 : 0;
  p.untrusted = external ? 1 : 0;
  p.demo = demo ? 1 : 0;
  obj_type_desc d1;
  obj_type_desc_lookup(OBJ_TYPE_NX_SUPERBLOCK, nullptr, &d1);
  obj_t* no = nullptr;
  err = obj_create_bootstrap(oc, OBJ_EPHEMERAL, NX_SUPERBLOCK_OID, &d1, &p, b0->nx_block_size,
                             nullptr, 1, &no);
  if (err) {
    NXLOG_ERROR("object cache bootstrap failed: %d\n", err);
    obj_cache_destroy(oc);
    dev_close(dev);
    return err;
  }
  nx_t* nx = obj_nx(no);
  readonly = nx->nx_readonly != 0;
  // Block 0 stands in as the superblock until a checkpoint is loaded over it.
  memcpy(nx->nx_sb, block0.data(), b0->nx_block_size);
  oc->oc_nx = nx;
  oc->oc_next_oid = nx->nx_sb->nx_next_oid;
  // Setting nx_readonly first makes nx_unmount skip tx_unmount, so a failed mount is taken down
  // without the closing transaction work.
  auto fail = [&](int e) {
    nx->nx_readonly = 1;
    nx_unmount(nx);
    return e;
  };
  // Allocation failure is answered, not thrown.
  buffer cp;
  try {
    cp.resize(b0->nx_block_size);
  } catch (const std::bad_alloc&) {
    NXLOG_ERROR("failed to allocate buffer for checkpoint superblock\n");
    return fail(ORV_ENOMEM);
  }
  bool clean = (b0->nx_flags & NX_FLAG_CLEANLY_UNMOUNTED) != 0;
  if (clean) {
    // The flag on the device must go once the container is in use. Otherwise, after a crash, the
    // next mount would trust block 0 and take the shortcut.
    nx->nx_rewrite_block0 = true;
    if (nx->nx_untrusted) {
      NXLOG_ERROR("Storage is untrusted. Container cleanly-unmounted flag ignored\n");
      clean = false;
    } else if (b0->nx_xp_desc_len == 0) {
      NXLOG_ERROR(
          "Checkpoint descriptor length is bad.  Container cleanly-unmounted flag ignored\n");
      clean = false;
    } else if (b0->nx_xp_data_len == 0) {
      NXLOG_ERROR("Checkpoint data length is bad.  Container cleanly-unmounted flag ignored\n");
      clean = false;
    }
    // nx_checkpoint_find_valid_checkpoint reads the flag from b0 itself, so clearing the local
    // variable alone would still limit it to one slot.
    if (!clean) b0->nx_flags &= ~NX_FLAG_CLEANLY_UNMOUNTED;
  }
  bool rewrite = false;
  uint32_t found = 0;
  if (o->checkpoint_index < 0) {
    // At most two rounds: the clean-unmount shortcut, then the descriptor scan.
    for (int round = 0; round < 2; round++) {
      uint32_t start = 0;
      uint64_t largest = 0;
      if (clean) {
        NXLOG_NOTICE("Container cleanly-unmounted flag set.\n");
        // Block 0 is trusted to name the last checkpoint, which saves the scan of the descriptor
        // area.
        start = own_index(b0);
        largest = b0->nx_o.o_xid;
      } else {
        err = nx_checkpoint_find_highest_xid(dev, b0, &start, &largest);
        if (err) {
          NXLOG_ERROR("failed to scan checkpoint descriptor area for largest xid: %d\n", err);
          return fail(err);
        }
      }
      err = nx_checkpoint_find_valid_checkpoint(nx, b0, start, cp.data(), &found);
      // Clean is now false and the flag is gone from b0, so the second round scans the area and
      // can't come back here.
      if (err == ORV_EAGAIN && clean) {
        NXLOG_ERROR(
            "Couldn't load checkpoint from cleanly-unmounted state.  Falling back to descriptor "
            "scan.\n");
        clean = false;
        b0->nx_flags &= ~NX_FLAG_CLEANLY_UNMOUNTED;
        continue;
      }
      if (err) {
        NXLOG_ERROR("failed to find valid checkpoint: %d\n", err);
        return fail(err);
      }
      NXLOG_INFO("checkpoint search: largest xid %lld, best xid %lld @ %d\n", (long long)largest,
                 (long long)as_sb(cp)->nx_o.o_xid, (int)found);
      // Block 0 is behind or ahead of the checkpoint in use, so it is brought up to date at the
      // end of a writable mount.
      if (as_sb(cp)->nx_o.o_xid != b0->nx_o.o_xid) {
        NXLOG_ERROR("reloading after unclean unmount, checkpoint xid %lld, superblock xid %lld\n",
                    (long long)as_sb(cp)->nx_o.o_xid, (long long)b0->nx_o.o_xid);
        rewrite = true;
      }
      break;
    }
  } else {
    err = mount_given_checkpoint(nx, b0, o->checkpoint_index, &cp, &rewrite);
    if (err) return fail(err);
    found = static_cast<uint32_t>(o->checkpoint_index);
  }
  const nx_superblock* c = as_sb(cp);
  nx_superblock* sb = nx->nx_sb;
  // Features that this code can't write correctly still allow reading, so the mount goes on
  // read-only instead of failing.
  if (sb->nx_readonly_compatible_features) {
    NXLOG_INFO("unsupported nx_readonly_compatible_features (0x%llx): mount r/o\n",
               (unsigned long long)sb->nx_readonly_compatible_features);
    nx->nx_readonly = 1;
    readonly = true;
  }
  // c points into cp, not into nx_sb, so the positions remain available after the fields are
  // cleared below.
  const uint32_t desc_index = c->nx_xp_desc_index, data_index = c->nx_xp_data_index;
  sb->nx_xp_desc_index = sb->nx_xp_desc_len = 0;
  sb->nx_xp_data_index = sb->nx_xp_data_len = 0;
  sb->nx_flags &= ~NX_FLAG_CLEANLY_UNMOUNTED;
  if (demo) {
    // Block 0 stays as it is too, cleanly-unmounted flag and all.
    nx->nx_rewrite_block0 = false;
    rewrite = false;
    // The state just loaded is frozen: the live manager never releases a block of it, and
    // the transaction manager writes no checkpoint.
    err = space_glue_demo_clone(nx);
    if (err) {
      NXLOG_ERROR("failed to set up spaceman for demo mode: %d\n", err);
      return fail(err);
    }
  }
  // The loaded checkpoint has used its xid, so new transactions begin one above it: 41 is followed
  // by 42.
  err = tx_mgr_create(nx, c->nx_o.o_xid + 1, &nx->nx_tx);
  if (err) {
    NXLOG_ERROR("tx manager initialization failed: %d\n", err);
    return fail(err);
  }
  // The oldest checkpoint still in the rings is the one just loaded, so its start positions mark
  // the oldest space in use.
  nx->nx_tx->tm_oldest_desc_index = desc_index;
  nx->nx_tx->tm_oldest_data_index = data_index;
  if (!readonly) {
    spaceman_handle_t* smh = nullptr;
    int te = spaceman_get(nx, &smh);
    if (!te) {
      obj_t* h = spaceman_handle_obj(smh);
      te = spaceman_trim_free_blocks(space_glue_manager(h));
      obj_release(h);
    }
    // Trimming is optional work; an error is logged and the mount goes on.
    if (te) NXLOG_ERROR("*** trim'ing free blocks returned: %d\n", te);
  }
  // The check comes before block 0 is rewritten, so a container that fails it keeps its old block
  // 0.
  if (!skip_sanity) {
    NXLOG_NOTICE("sanity checking all nx state... please be patient.\n");
    err = nx_check(nx);
    if (err) {
      NXLOG_ERROR("failed nx_check sanity: %d\n", err);
      return fail(err);
    }
  }
  if (!readonly && nx->nx_sb->nx_blocked_out_prange.pr_block_count) {
    // An interrupted block-out: its unused copies are freed and the range lifted.
    int ue = nx_unblock_physical_range(nx);
    // As with the trim, a failure here is logged and doesn't stop the mount.
    if (ue) NXLOG_ERROR("nx_unblock_physical_range failed: %d\n", ue);
  }
  // Comes last, so block 0 is replaced only for a mount that has passed all other steps. The
  // barrier follows the write, and an error in either fails the mount.
  if ((rewrite || nx->nx_rewrite_block0) && !readonly) {
    err = nx_write_block0(nx);
    if (!err) err = dev_barrier(dev, 0);
    if (err) {
      NXLOG_ERROR("failed to write superblock to block 0: %d\n", err);
      return fail(err);
    }
    nx->nx_rewrite_block0 = false;
  }
  (void)found;
  *out = nx;
  return 0;
}

// Also takes down half-built mounts, so the transaction manager and the device may be missing. The
// reaper stops first, while the transaction manager still exists, and tx_unmount runs only for
// writable containers. Trees are released before the cache, and the device closes last.
void nx_unmount(nx_t* nx) {
  if (!nx) return;
  nx_reaper_stop(nx);
  // Both pointers are taken out now because destroying the cache may also end nx, which was
  // created as an object in it.
  obj_cache_t* oc = nx->nx_cache;
  dev_handle_t* dev = nx->nx_dev;
  if (nx->nx_tx) {
    if (!nx->nx_readonly) tx_unmount(nx);
    tx_mgr_destroy(nx->nx_tx, nx_block_size(nx));
    nx->nx_tx = nullptr;
  }
  space_glue_demo_release(nx);
  space_glue_release_trees(nx);
  obj_cache_destroy(oc);
  if (dev) dev_close(dev);
}
