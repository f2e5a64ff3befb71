/*
 * Formats a device into a small working container and tears it down again. Formatting lays out the
 * superblock fields by hand, starts the transaction manager on them, creates the peers' objects in
 * a first transaction, and writes block 0 after that transaction's checkpoint. Closing unmounts
 * first and then shares the teardown with abandon.
 */
#include "container/core/testing/test_container.h"

#include <cstring>

#include "container/core/obj_write.h"
#include "container/core/testing/peer_doubles.h"
#include "container/core/tx_mgr.h"
#include "platform/base/errors.h"

namespace {

int create_in(nx_t* nx, uint32_t storage, uint32_t type, uint64_t xid, uint64_t* oid) {
  obj_type_desc d;
  int err = obj_type_desc_lookup(type, nullptr, &d);
  if (err) return err;
  obj_t* o = nullptr;
  err = obj_create(nx->nx_cache, storage, 0, &d, nullptr, 0, nullptr, xid, &o);
  if (err) return err;
  *oid = o->o_oid;
  // A physical object is dirtied with its own block address; other storage kinds pass 0.
  obj_dirty(o, xid, storage & OBJ_PHYSICAL ? o->o_paddr : 0);
  obj_release(o);
  return 0;
}

}  // namespace

int test_container_format(dev_handle_t* dev, const test_geometry& g, nx_t** out) {
  *out = nullptr;
  doubles_register_types();
  obj_cache_t* oc = nullptr;
  int err = obj_cache_create(0, 0, &oc);
  if (err) return err;
  const uint32_t bs = dev_block_size(dev);
  nx_create_params p{};
  p.dev_block_size = bs;
  p.block_size = bs;
  p.block_count = dev_block_count(dev);
  p.dev = dev;
  p.xid = 1;
  memset(p.uuid, 0x5a, sizeof(p.uuid));
  obj_type_desc d1;
  obj_type_desc_lookup(OBJ_TYPE_NX_SUPERBLOCK, nullptr, &d1);
  obj_t* o = nullptr;
  err = obj_create_bootstrap(oc, OBJ_EPHEMERAL, NX_SUPERBLOCK_OID, &d1, &p, bs, nullptr, 1, &o);
  if (err) {
    obj_cache_destroy(oc);
    return err;
  }
  nx_t* nx = obj_nx(o);
  // The link back to the container has to be set before any peer runs, since the doubles find
  // their state through oc_nx.
  oc->oc_nx = nx;
  oc->oc_next_oid = nx->nx_sb->nx_next_oid;
  nx_superblock* sb = nx->nx_sb;
  sb->nx_o.o_oid = NX_SUPERBLOCK_OID;
  sb->nx_o.o_type = NX_SUPERBLOCK_TYPE_WORD;
  // The regions follow block 0 without gaps. With the default geometry the descriptor ring takes
  // blocks 1 to 16, the data ring 17 to 48, and allocation starts at 49.
  sb->nx_xp_desc_base = 1;
  sb->nx_xp_desc_blocks = g.desc_blocks;
  sb->nx_xp_data_base = 1 + g.desc_blocks;
  sb->nx_xp_data_blocks = g.data_blocks;
  sb->nx_max_file_systems = 1;
  doubles_state& s = doubles_for(nx);
  s.alloc_base = s.cursor = 1 + g.desc_blocks + g.data_blocks;
  s.alloc_end = sb->nx_block_count;

  // The manager copies the ring geometry from the superblock, so the fields above must be filled
  // in first.
  if ((err = tx_mgr_create(nx, 1, &nx->nx_tx)) != 0) goto fail;
  // Zeroing exactly desc_blocks blocks brings the descriptor cursor back to where it started.
  if ((err = tx_checkpoint_desc_zero(nx, g.desc_blocks)) != 0) goto fail;
  {
    uint64_t xid = 0;
    if ((err = tx_enter(nx, &xid)) != 0) goto fail;
    uint64_t oid = 0;
    if ((err = create_in(nx, OBJ_EPHEMERAL, OBJ_TYPE_SPACEMAN, xid, &oid)) == 0)
      sb->nx_spaceman_oid = oid;
    if (!err && (err = create_in(nx, OBJ_EPHEMERAL, OBJ_TYPE_NX_REAPER, xid, &oid)) == 0)
      sb->nx_reaper_oid = oid;
    if (!err && (err = create_in(nx, OBJ_PHYSICAL, OBJ_TYPE_OMAP, xid, &oid)) == 0)
      sb->nx_omap_oid = oid;
    if (!err && g.test_tree &&
        (err = create_in(nx, OBJ_EPHEMERAL, OBJ_TYPE_BTREE, xid, &oid)) == 0) {
      sb->nx_test_oid = oid;
      sb->nx_test_type = OBJ_EPHEMERAL | OBJ_TYPE_BTREE;
    }
    // The transaction is left even when a creation failed, and the first error is the one
    // reported.
    int e2 = tx_leave(nx, xid, 0);
    if (!err) err = e2;
    if (err) goto fail;
  }
  if ((err = tx_finish(nx, TX_FINISH_WAIT)) != 0) goto fail;
  if ((err = nx_write_block0(nx)) != 0) goto fail;
  if ((err = dev_barrier(dev, 1)) != 0) goto fail;
  *out = nx;
  return 0;
fail:
  test_container_abandon(nx);
  return err;
}

void test_container_abandon(nx_t* nx) {
  // Both pointers are read first because nx came from an object of the cache that is destroyed
  // below.
  obj_cache_t* oc = nx->nx_cache;
  dev_handle_t* dev = nx->nx_dev;
  if (nx->nx_tx) tx_mgr_destroy(nx->nx_tx, nx_block_size(nx));
  nx->nx_tx = nullptr;
  doubles_forget(nx);
  obj_cache_destroy(oc);
  dev_close(dev);
}

void test_container_close(nx_t* nx) {
  // The final checkpoint needs the manager and an open device, so it runs before the teardown.
  if (nx->nx_tx && !nx->nx_readonly) tx_unmount(nx);
  test_container_abandon(nx);
}
