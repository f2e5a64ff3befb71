// Container format. See nx_mount.h.
#include <fcntl.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "container/core/nxlog.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/omap/reaper.h"
#include "container/space/glue/space_glue.h"
#include "container/space/manager/spaceman_geometry.h"
#include "container/tree/mtree/mtree.h"
#include "platform/base/errors.h"
#include "platform/base/progress.h"

namespace {

// Hands err back unchanged, so an error path can print and return in one expression, as in
// fail_dev(report(...)). It releases nothing; that stays with the caller.
int report(const char* what, int err) {
  orv::progress_clear();  // a program's progress line of the format
  printf("%s: %d - %s\n", what, err, orv_strerror(err));
  return err;
}

// Shared by the whole process and read without a lock, so the callback has to be in place before
// nx_format starts.
nx_format_progress_fn g_progress = nullptr;
void* g_progress_ctx = nullptr;

void step_done(uint32_t done) {
  if (g_progress) g_progress(g_progress_ctx, done, NX_FORMAT_STEPS);
}

}  // namespace

// The pair stays set after a format ends, so ctx must live until another call replaces it. A null
// fn turns reporting off.
void nx_format_set_progress(nx_format_progress_fn fn, void* ctx) {
  g_progress = fn;
  g_progress_ctx = ctx;
}

// Both nx_format and nx_mount_dev come through here on each call. The volume layer is only checked
// for, not registered, so its absence ends the call with ORV_ENOTSUP before a device is opened.
int nx_register_all_types() {
  nx_obj_register_type();
  nx_trees_register();
  mtree_register_type();
  space_glue_register_types();
  if (!nx_volume_ops_registered()) {
    NXLOG_ERROR("no volume layer registered (velk_register_all before format or mount)\n");
    return ORV_ENOTSUP;
  }
  return 0;
}

int nx_format(const char* device, const nx_format_options* opts, void* conversion, nx_t** out) {
  *out = nullptr;
  if (int err = nx_register_all_types()) return err;
  nx_format_options defaults;
  nx_format_options_parse(nullptr, &defaults);
  if (!opts) opts = &defaults;
  const uint32_t omap_type = opts->omap_type;
  uint32_t bs = opts->block_size;

  dev_handle_t* dev = nullptr;
  int err = dev_init(device, O_RDWR, &dev);
  if (err) {
    printf("device initialization failed: %d - %s\n", err, orv_strerror(err));
    return err;
  }
  uint32_t features = 0, writable = 0, external = 0;
  dev_get_features(dev, &features, &writable, &external);
  if (!writable) {
    printf("error: device is not writable!\n");
    dev_close(dev);
    return ORV_EROFS;
  }
  const uint32_t d = dev_block_size(dev);
  const uint64_t c = dev_block_count(dev);
  // Block size 0 means choose by capacity: 4096 below 2^50 bytes, 16384 below 2^59, else 65536,
  // raised to the device block size if that is larger. Long double keeps the byte product from
  // wrapping at 64 bits.
  if (bs == 0) {
    const long double bytes = static_cast<long double>(c) * d;
    bs = bytes < 1125899906842624.0L ? 4096 : bytes < 576460752303423488.0L ? 16384 : 65536;
    if (d > bs) bs = d;
  }
  // Serves failures before the container object exists. Once the cache has been created, it must
  // be destroyed before this is called.
  auto fail_dev = [&](int e) {
    dev_close(dev);
    return e;
  };
  if (bs < 2048) {
    printf("warning: fs block size too small (%d < %d)\n", (int)bs, 2048);
    return fail_dev(ORV_EINVAL);
  }
  if (bs < 4096) printf("warning: fs block size smaller than default (%d < %d)\n", (int)bs, 4096);
  if (bs < d) {
    printf("warning: fs block size too small for device block size (%d < %d)\n", (int)bs, (int)d);
    return fail_dev(ORV_EINVAL);
  }
  if (bs % d) {
    printf("error: block size %d is not an even multiple of device block size %d\n", (int)bs,
           (int)d);
    return fail_dev(ORV_EINVAL);
  }
  if (bs > d) {
    err = dev_set_block_size(dev, bs);
    if (err) return fail_dev(report("device initialization failed", err));
  }
  // c was read in native device blocks before the size was changed. With 131072 blocks of 512
  // bytes and bs 4096, this gives 131072 / 8 = 16384; a partial last block is dropped.
  const uint64_t count = c / (bs / d);
  step_done(1);

  spaceman_geometry g{};
  err = spaceman_calc_geometry(bs, count, 0, &g);
  if (err) return fail_dev(report("metadata space calculation failed", err));

  obj_cache_t* oc = nullptr;
  err = obj_cache_create(51200, 50000, &oc);
  if (err) return fail_dev(report("object cache initialization failed", err));

  nx_create_params p{};
  p.dev_block_size = d;
  p.block_size = bs;
  p.block_count = count;
  p.dev = dev;
  p.xid = 1;
  static const uint8_t zero_uuid[16] = {};
  if (memcmp(opts->uuid, zero_uuid, 16) != 0) {
    memcpy(p.uuid, opts->uuid, 16);
  } else if (RAND_bytes(p.uuid, 16) != 1) {
    obj_cache_destroy(oc);
    return fail_dev(report("object cache bootstrap failed", ORV_EIO));
  } else {
    p.uuid[6] = static_cast<uint8_t>((p.uuid[6] & 0x0f) | 0x40);  // random (version 4) uuid
    p.uuid[8] = static_cast<uint8_t>((p.uuid[8] & 0x3f) | 0x80);
  }
  obj_type_desc d1;
  obj_type_desc_lookup(OBJ_TYPE_NX_SUPERBLOCK, nullptr, &d1);
  obj_t* o = nullptr;
  err = obj_create_bootstrap(oc, OBJ_EPHEMERAL, NX_SUPERBLOCK_OID, &d1, &p, bs, nullptr, 1, &o);
  if (err) {
    obj_cache_destroy(oc);
    return fail_dev(report("object cache bootstrap failed", err));
  }
  nx_t* nx = obj_nx(o);
  nx->nx_formatting = true;
  nx_superblock* sb = nx->nx_sb;
  sb->nx_o.o_oid = NX_SUPERBLOCK_OID;
  sb->nx_o.o_type = NX_SUPERBLOCK_TYPE_WORD;
  sb->nx_max_file_systems = static_cast<uint32_t>(g.max_file_systems);
  sb->nx_xp_desc_blocks = static_cast<uint32_t>(g.xp_desc_blocks);
  sb->nx_xp_data_blocks = static_cast<uint32_t>(g.xp_data_blocks);
  // Packs three values into one word: nodes in the high 32 bits, the count from bit 16, and 1 at
  // the bottom. Nodes 8 and count 4 give 0x0000000800040001.
  sb->nx_ephemeral_info[0] = (g.fs_ephemeral_nodes << 32) | ((g.ephemeral_info_count << 16) | 1);
  if (conversion) {
    nx->nx_conversion = true;
    const auto* hooks = static_cast<const nx_conversion_hooks*>(conversion);
    // Hooks are taken only as a pair; with either missing, the conversion goes on without them.
    if (hooks->find_free && hooks->read_bitmap) nx->nx_conv_hooks = hooks;
  }
  oc->oc_nx = nx;
  oc->oc_next_oid = sb->nx_next_oid;

  // From here on the container object owns the cache and the device.
  auto fail = [&](const char* what, int e) {
    report(what, e);
    nx->nx_conv_hooks = nullptr;
    if (nx->nx_tx) tx_mgr_destroy(nx->nx_tx, bs);
    nx->nx_tx = nullptr;
    space_glue_release_trees(nx);
    obj_cache_destroy(oc);
    dev_close(dev);
    return e;
  };
  uint64_t xid = 1;
  err = space_glue_create(nx, g, xid);
  if (err) return fail("spaceman initialization failed", err);
  step_done(2);
  err = tx_mgr_create(nx, 1, &nx->nx_tx);
  if (err) return fail("tx manager initialization failed", err);
  step_done(3);
  // The checkpoint scan at mount skips blocks of type 0, so zeroing keeps leftovers of an earlier
  // container from being picked as checkpoints.
  err = tx_checkpoint_desc_zero(nx, sb->nx_xp_desc_blocks);
  if (err) return fail("tx checkpoint descriptor area initialization failed", err);
  step_done(4);
  xid = 0;
  err = tx_enter(nx, &xid);
  if (err) return fail("tx_enter for initialization failed", err);
  uint64_t roid = 0;
  err = nx_reaper_create(nx, xid, &roid);
  if (err) {
    // The transaction has to be left before fail destroys the transaction manager.
    tx_leave(nx, xid, 0);
    return fail("reaper initialization failed", err);
  }
  sb->nx_reaper_oid = roid;
  obj_t* map = nullptr;
  err = omap_create(&nx->nx_obj, OBJ_PHYSICAL | OBJ_TYPE_OMAP, OMAP_NO_SNAPSHOTS, omap_type, xid,
                    &map);
  if (err) {
    tx_leave(nx, xid, 0);
    return fail("omap initialization failed", err);
  }
  sb->nx_omap_oid = map->o_oid;
  obj_release(map);
  err = tx_leave(nx, xid, 0);
  if (err) return fail("tx_leave for omap initialization failed", err);
  step_done(5);
  err = tx_finish(nx, 0);
  if (err) return fail("failed to finish first transaction", err);
  step_done(6);
  // Block 0 is written only after the first transaction has finished, so it doesn't point to a
  // container still being built. A conversion leaves it untouched until nx_conversion_complete.
  if (!conversion) {
    err = nx_write_block0(nx);
    if (!err) err = dev_barrier(dev, 1);
    if (err) return fail("failed to write superblock to block 0", err);
  }
  step_done(7);
  nx->nx_formatting = false;
  nx->nx_conv_hooks = nullptr;
  *out = nx;
  return 0;
}

// Refuses a container that isn't in conversion, including one already completed. nx_conversion is
// cleared only after both the write and the barrier succeed, so a failed call can be repeated.
int nx_conversion_complete(nx_t* nx) {
  if (!nx->nx_conversion) return ORV_EINVAL;
  int err = nx_write_block0(nx);
  if (!err) err = dev_barrier(nx->nx_dev, 1);
  if (err) return report("failed to write superblock to block 0", err);
  nx->nx_conversion = false;
  return 0;
}
