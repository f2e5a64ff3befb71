// Test fixture program of the checker: makes a formatted container image and damages it in
// targeted ways, so that tests, the demo and the benchmark can run velkverify on real images.
//
//   checker_fixture make <image> <bytes> [options]   formats an image of that size (created
//                                                     sparse); options as nx_format takes them
//   checker_fixture omap-fill <image> <count>        adds count mappings to the object map
//   checker_fixture damage <image> <kind>            one targeted corruption:
//       cib-bitflip    flips one bit in the first chunk-info block (its checksum then fails)
//       bitmap-free    marks a free block used in the first chunk's bitmap only
//       fq-overlap     gives the main free queue a tree holding two overlapping extents of one
//                      transaction, over blocks in use (the queue's count is kept consistent)
//       fq-overlap-xids the same overlap across two transactions (which is no fault)
//       reaplist-index hangs a reap list whose first index lies beyond its maximum on the
//                      reaper (objects added are appended to the newest checkpoint)
//       omap-node      damages the container object map's tree node (count of entries)
//
//   checker_fixture set <image> <target> <field> <value> [nocksum]
//                                                     the generic recipe: one field of one object
//       target: nx (block 0), xp (newest checkpoint superblock), block:N, reaper, spaceman,
//               bitmap:N (chunk N's bitmap block in the first chunk-info block),
//               omap, omaproot, omapval:OID (a container mapping's value), vol:S, vomap:S,
//               vroot:S, vextref:S, vsnapmeta:S (volume slot S), vrec:S:TYPE:OBJID (a record
//               of a volume whose file-system root is a leaf)
//       field:  a name of the table kFields (nx_*, om_*, nr_*, sm_*, velk_*, btn_*, bt_*,
//               o_*, ino_*, drec_*, ov_*) or @OFFSET:WIDTH (a negative offset counts from the
//               block's end); value: a number (little-endian, zeros past 8 bytes) or fill:C
//       nocksum leaves the old checksum in place.
//   checker_fixture where <image> <target>             prints the target's block and offset
//
// Every object that keeps a header is re-checksummed after the change unless the kind is
// about a checksum, so that the damage reaches the checks behind it. Works on the newest
// checkpoint, read without mounting. Exit status 0, or 1 with a message.
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "container/core/dev.h"
#include "container/core/fletcher64.h"
#include "container/core/nx_lookup.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/layout/omap_phys.h"
#include "container/layout/velk_phys.h"
#include "container/mount/nx_mount.h"
#include "container/mount/nx_options.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/omap/reaper.h"
#include "container/rawdev/fd_dev.h"
#include "container/space/manager/spaceman.h"
#include "container/space/manager/spaceman_fq_btree.h"
#include "container/tree/btree_mem_store.h"
#include "container/tree/tree.h"
#include "container/volume/velk_register.h"
#include "platform/base/errors.h"

namespace {

int Fail(const char* what, int err = 0) {
  if (err) {
    fprintf(stderr, "checker_fixture: %s: %d - %s\n", what, err, orv_strerror(err));
  } else {
    fprintf(stderr, "checker_fixture: %s\n", what);
  }
  return 1;
}

int Make(const char* path, const char* bytes, const char* options) {
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return Fail("cannot create the image");
  int r = ftruncate(fd, strtoll(bytes, nullptr, 0));
  close(fd);
  if (r != 0) return Fail("cannot size the image");
  nx_format_options fo;
  nx_format_options_parse(nullptr, &fo);
  if (options && nx_format_options_parse(options, &fo)) return Fail("bad format option");
  nx_t* nx = nullptr;
  int err = nx_format(path, &fo, nullptr, &nx);
  if (err) return Fail("nx_format", err);
  nx_unmount(nx);
  return 0;
}

// Adds `count` mappings to the container's object map, 4096 per transaction (benchmarks of
// growing object maps). They name one block in use; their oids lie above any the container
// hands out.
int OmapFill(const char* path, uint64_t count) {
  nx_mount_options mo;
  nx_mount_options_parse(nullptr, &mo);
  mo.flags |= NX_MOUNT_SKIP_SANITY;
  nx_t* nx = nullptr;
  int err = nx_mount(path, &mo, &nx);
  if (err) return Fail("nx_mount", err);
  const uint64_t paddr = nx->nx_sb->nx_xp_desc_base;
  const uint32_t bs = nx_block_size(nx);
  for (uint64_t done = 0; done < count && !err;) {
    uint64_t xid = 0;
    err = tx_enter(nx, &xid);
    if (err) break;
    for (uint64_t i = 0; i < 4096 && done < count && !err; i++, done++) {
      err = omap_set(&nx->nx_obj, (1ull << 40) + done, xid, paddr, bs, 0, xid);
    }
    int lerr = tx_leave(nx, xid, 0);
    if (!err) err = lerr;
  }
  nx_unmount(nx);
  return err ? Fail("omap-fill", err) : 0;
}

// A container image opened for damage: its device, block size and newest checkpoint.
struct Image {
  dev_handle_t* dev = nullptr;
  uint32_t bs = 0;
  std::vector<uint8_t> sb;
  ~Image() {
    if (dev) dev_close(dev);
  }
  int Open(const char* path) {
    int err = dev_init(path, O_RDWR, &dev);
    if (err) return err;
    std::vector<uint8_t> b0(dev_block_size(dev));
    if (dev_read(dev, 0, 1, b0.data(), nullptr)) return ORV_EIO;
    bs = reinterpret_cast<nx_superblock*>(b0.data())->nx_block_size;
    if (bs != dev_block_size(dev)) {
      err = dev_set_block_size(dev, bs);
      if (err) return err;
    }
    sb.resize(bs);
    if (find_latest_superblock(dev, sb.data()) == 0) return ORV_ENOENT;
    return 0;
  }
  const nx_superblock* Sb() const { return reinterpret_cast<const nx_superblock*>(sb.data()); }
  int Read(uint64_t addr, std::vector<uint8_t>* buf) {
    buf->resize(bs);
    return dev_read(dev, addr, 1, buf->data(), nullptr);
  }
  int Write(uint64_t addr, std::vector<uint8_t>& buf, bool checksum) {
    if (checksum) obj_checksum_set_phys(buf.data(), buf.data() + 8, bs - 8, 0);
    int err = dev_write(dev, addr, 1, buf.data(), nullptr);
    return err ? err : dev_barrier(dev, 1);
  }
  // Adds an ephemeral object (one block, header filled in and checksummed here) to the newest
  // checkpoint: written into the data area right after the checkpoint's objects and named by
  // a new entry of its last map block. The superblock copy and block 0 get the longer data
  // length and the next oid. *oid receives the object's oid.
  int AppendEphemeral(uint32_t type_word, uint32_t subtype, std::vector<uint8_t>& obj,
                      uint64_t* oid) {
    uint64_t sb_addr = find_latest_superblock(dev, sb.data());
    if (sb_addr == 0) return ORV_ENOENT;
    auto* c = reinterpret_cast<nx_superblock*>(sb.data());
    const uint32_t desc_area = c->nx_xp_desc_blocks & 0x7fffffffu;
    const uint32_t data_area = c->nx_xp_data_blocks & 0x7fffffffu;
    if (c->nx_xp_desc_len < 2 || c->nx_xp_data_len + 1 > data_area) return ORV_ENOSPC;
    uint64_t map_addr =
        c->nx_xp_desc_base + (c->nx_xp_desc_index + c->nx_xp_desc_len - 2) % desc_area;
    std::vector<uint8_t> mb;
    int err = Read(map_addr, &mb);
    if (err) return err;
    auto* m = reinterpret_cast<checkpoint_map*>(mb.data());
    if (m->cpm_count >= checkpoint_map_capacity(bs)) return ORV_ENOSPC;
    uint32_t slot = (c->nx_xp_data_index + c->nx_xp_data_len) % data_area;
    uint64_t paddr = c->nx_xp_data_base + slot;
    *oid = c->nx_next_oid;
    auto* h = reinterpret_cast<obj_phys*>(obj.data());
    h->o_oid = *oid;
    h->o_xid = c->nx_o.o_xid;
    h->o_type = type_word;
    h->o_subtype = subtype;
    if ((err = Write(paddr, obj, true))) return err;
    checkpoint_mapping& e = m->cpm_map[m->cpm_count++];
    e = checkpoint_mapping{type_word, subtype, bs, 0, 0, *oid, paddr};
    if ((err = Write(map_addr, mb, true))) return err;
    c->nx_xp_data_len += 1;
    c->nx_next_oid += 1;
    if ((err = Write(sb_addr, sb, true))) return err;
    std::vector<uint8_t> b0;
    if ((err = Read(0, &b0))) return err;
    auto* z = reinterpret_cast<nx_superblock*>(b0.data());
    z->nx_xp_data_len = c->nx_xp_data_len;
    z->nx_next_oid = c->nx_next_oid;
    return Write(0, b0, true);
  }
  // The block of an ephemeral object of the newest checkpoint.
  int Ephemeral(uint32_t type, uint64_t oid, uint64_t* addr) {
    checkpoint_mapping m;
    int err = checkpoint_map_search(dev, Sb(), type, oid, 0, &m);
    if (err) return err;
    *addr = m.cpm_paddr;
    return 0;
  }
};

int Spaceman(Image& im, uint64_t* addr, std::vector<uint8_t>* buf) {
  int err = im.Ephemeral(OBJ_EPHEMERAL | OBJ_TYPE_SPACEMAN, im.Sb()->nx_spaceman_oid, addr);
  return err ? err : im.Read(*addr, buf);
}

int FirstCib(Image& im, uint64_t* addr) {
  uint64_t sma;
  std::vector<uint8_t> smb;
  int err = Spaceman(im, &sma, &smb);
  if (err) return err;
  auto* sm = reinterpret_cast<spaceman_phys*>(smb.data());
  const spaceman_device& d = sm->sm_dev[SD_MAIN];
  uint64_t first;
  memcpy(&first, smb.data() + d.sm_addr_offset, 8);
  if (d.sm_cab_count == 0) {
    *addr = first;
    return 0;
  }
  std::vector<uint8_t> cab;
  err = im.Read(first, &cab);
  if (err) return err;
  memcpy(addr, cab.data() + 40, 8);
  return 0;
}

int DamageCib(Image& im) {
  uint64_t a;
  std::vector<uint8_t> b;
  int err = FirstCib(im, &a);
  if (!err) err = im.Read(a, &b);
  if (err) return Fail("cannot read the first chunk-info block", err);
  b[40 + 8] ^= 0x10;  // a bit of the first chunk's address
  return im.Write(a, b, false) ? Fail("write failed") : 0;
}

int DamageBitmap(Image& im) {
  uint64_t a;
  std::vector<uint8_t> cib, bm;
  int err = FirstCib(im, &a);
  if (!err) err = im.Read(a, &cib);
  if (err) return Fail("cannot read the first chunk-info block", err);
  auto* c = reinterpret_cast<chunk_info_block*>(cib.data());
  uint64_t bma = c->cib_chunk_info[0].ci_bitmap_addr;
  if (bma == 0 || im.Read(bma, &bm)) return Fail("the first chunk has no readable bitmap");
  for (size_t i = 0; i < bm.size() * 8; i++) {
    if (!(bm[i / 8] & (1u << (i % 8)))) {
      bm[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      return im.Write(bma, bm, false) ? Fail("write failed") : 0;
    }
  }
  return Fail("the first chunk has no free block");
}

// Builds a free-queue leaf holding two overlapping extents of one transaction, over blocks
// in use, with the tree code itself; adds it to the checkpoint as the main free queue's tree
// and sets the queue's count to the extents' blocks, so that only the overlap is wrong.
// Hangs a main free queue on the space manager. kOverlap: two entries over the checkpoint
// descriptor area, in one transaction or two (same_xid); kInUse: one sound entry over the
// block of the container's object map, which stays in use.
enum class QueueDamage { kOverlap, kInUse };
int DamageFreeQueue(Image& im, bool same_xid, QueueDamage kind = QueueDamage::kOverlap) {
  uint64_t sma;
  std::vector<uint8_t> smb;
  int err = Spaceman(im, &sma, &smb);
  if (err) return Fail("cannot read the space manager", err);
  const uint64_t xid = im.Sb()->nx_o.o_xid;
  const uint64_t first = im.Sb()->nx_xp_desc_base;  // the descriptor area: blocks in use
  btree_mem_store store(im.bs);
  store.set_tx(xid);
  spaceman_fq_register_cmp();
  std::unique_ptr<sm_fq_tree> t;
  err = spaceman_fq_btree_create(&store, nullptr, xid, &t);
  if (err) return Fail("cannot build a free queue tree", err);
  if (kind == QueueDamage::kInUse) {
    t->insert({xid, im.Sb()->nx_omap_oid}, 1, xid);
  } else {
    t->insert({same_xid ? xid : xid - 1, first}, 4, xid);
    t->insert({xid, first + 2}, 1, xid);
  }
  uint8_t* node = store.cached(t->oid());
  if (node == nullptr) return Fail("the built tree has no root node");
  std::vector<uint8_t> nb(node, node + im.bs);
  uint64_t oid = 0;
  err = im.AppendEphemeral(OBJ_EPHEMERAL | OBJ_TYPE_BTREE, OBJ_TYPE_SPACEMAN_FREE_QUEUE, nb, &oid);
  if (err) return Fail("cannot add the tree to the checkpoint", err);
  auto* sm = reinterpret_cast<spaceman_phys*>(smb.data());
  sm->sm_fq[SFQ_MAIN].sfq_tree_oid = oid;
  sm->sm_fq[SFQ_MAIN].sfq_count = kind == QueueDamage::kInUse ? 1 : 5;
  return im.Write(sma, smb, true) ? Fail("write failed") : 0;
}

// Adds a reap list whose first index lies beyond its maximum and hangs it on the reaper.
int DamageReapList(Image& im) {
  uint64_t ra;
  std::vector<uint8_t> rb;
  int err = im.Ephemeral(OBJ_EPHEMERAL | OBJ_TYPE_NX_REAPER, im.Sb()->nx_reaper_oid, &ra);
  if (!err) err = im.Read(ra, &rb);
  if (err) return Fail("cannot read the reaper", err);
  std::vector<uint8_t> lb(im.bs, 0);
  auto* l = reinterpret_cast<nx_reap_list_phys*>(lb.data());
  l->nrl_max = (im.bs - 64) / 40;
  l->nrl_count = 0;
  l->nrl_first = l->nrl_max + 1;
  l->nrl_last = REAP_LIST_NONE;
  l->nrl_free = 0;
  nx_reap_list_entry* e = reap_list_entries(l);
  for (uint32_t i = 0; i < l->nrl_max; i++)
    e[i].nrle_next = i + 1 < l->nrl_max ? i + 1 : REAP_LIST_NONE;
  uint64_t oid = 0;
  err = im.AppendEphemeral(OBJ_EPHEMERAL | OBJ_TYPE_NX_REAP_LIST, 0, lb, &oid);
  if (err) return Fail("cannot add the reap list to the checkpoint", err);
  auto* nr = reinterpret_cast<nx_reaper_phys*>(rb.data());
  nr->nr_head = nr->nr_tail = oid;
  nr->nr_rlcount = 1;
  return im.Write(ra, rb, true) ? Fail("write failed") : 0;
}

int DamageOmapNode(Image& im) {
  std::vector<uint8_t> ob, nb;
  uint64_t oa = im.Sb()->nx_omap_oid;
  int err = oa ? im.Read(oa, &ob) : ORV_ENOENT;
  if (err) return Fail("cannot read the object map", err);
  auto* om = reinterpret_cast<omap_phys*>(ob.data());
  err = im.Read(om->om_tree_oid, &nb);
  if (err) return Fail("cannot read the object map's tree node", err);
  // The node's entry count (offset 36 of a node) no longer fits its table of contents.
  uint32_t n;
  memcpy(&n, nb.data() + 36, 4);
  n += 1000;
  memcpy(nb.data() + 36, &n, 4);
  return im.Write(om->om_tree_oid, nb, true) ? Fail("write failed") : 0;
}

// ---- the generic damage recipe: one named field of one object ------------------------------

struct Field {
  const char* name;
  int64_t off;  // negative: from the end of the object (btree_info of a root node)
  uint32_t width;
};

#define F(st, f) \
  { #f, int64_t(offsetof(st, f)), uint32_t(sizeof(st::f)) }
const Field kFields[] = {
    {"o_cksum", 0, 8},
    {"o_oid", 8, 8},
    {"o_xid", 16, 8},
    {"o_type", 24, 4},
    {"o_subtype", 28, 4},
    F(nx_superblock, nx_magic),
    F(nx_superblock, nx_block_size),
    F(nx_superblock, nx_block_count),
    F(nx_superblock, nx_features),
    F(nx_superblock, nx_readonly_compatible_features),
    F(nx_superblock, nx_incompatible_features),
    F(nx_superblock, nx_uuid),
    F(nx_superblock, nx_next_oid),
    F(nx_superblock, nx_next_xid),
    F(nx_superblock, nx_xp_desc_blocks),
    F(nx_superblock, nx_xp_data_blocks),
    F(nx_superblock, nx_xp_desc_base),
    F(nx_superblock, nx_xp_data_base),
    F(nx_superblock, nx_xp_desc_next),
    F(nx_superblock, nx_xp_data_next),
    F(nx_superblock, nx_xp_desc_index),
    F(nx_superblock, nx_xp_desc_len),
    F(nx_superblock, nx_xp_data_index),
    F(nx_superblock, nx_xp_data_len),
    F(nx_superblock, nx_spaceman_oid),
    F(nx_superblock, nx_omap_oid),
    F(nx_superblock, nx_reaper_oid),
    F(nx_superblock, nx_max_file_systems),
    {"nx_fs_oid", int64_t(offsetof(nx_superblock, nx_fs_oid)), 8},
    {"nx_fs_oid1", int64_t(offsetof(nx_superblock, nx_fs_oid)) + 8, 8},
    F(nx_superblock, nx_flags),
    F(nx_superblock, nx_space_check_skip),
    F(omap_phys, om_flags),
    F(omap_phys, om_snap_count),
    F(omap_phys, om_tree_type),
    F(omap_phys, om_snapshot_tree_type),
    F(omap_phys, om_tree_oid),
    F(omap_phys, om_snapshot_tree_oid),
    F(omap_phys, om_most_recent_snap),
    F(omap_phys, om_pending_revert_min),
    F(omap_phys, om_pending_revert_max),
    F(nx_reaper_phys, nr_next_reap_id),
    F(nx_reaper_phys, nr_completed_id),
    F(nx_reaper_phys, nr_head),
    F(nx_reaper_phys, nr_tail),
    F(nx_reaper_phys, nr_flags),
    F(nx_reaper_phys, nr_rlcount),
    F(spaceman_phys, sm_block_size),
    F(spaceman_phys, sm_blocks_per_chunk),
    F(spaceman_phys, sm_chunks_per_cib),
    F(spaceman_phys, sm_cibs_per_cab),
    {"sm_block_count", 48, 8},
    {"sm_chunk_count", 56, 8},
    {"sm_cib_count", 64, 4},
    {"sm_cab_count", 68, 4},
    {"sm_free_count", 72, 8},
    F(spaceman_phys, sm_ip_block_count),
    F(spaceman_phys, sm_ip_bitmap_blocks),
    F(spaceman_phys, sm_ip_bm_block_count),
    F(spaceman_phys, sm_ip_bm_base),
    F(spaceman_phys, sm_ip_base),
    F(velk_sb, velk_magic),
    F(velk_sb, velk_fs_index),
    F(velk_sb, velk_features),
    F(velk_sb, velk_readonly_compatible_features),
    F(velk_sb, velk_incompatible_features),
    F(velk_sb, velk_unmount_time),
    F(velk_sb, velk_fs_reserve_block_count),
    F(velk_sb, velk_fs_quota_block_count),
    F(velk_sb, velk_fs_alloc_count),
    F(velk_sb, velk_root_tree_type),
    F(velk_sb, velk_extentref_tree_type),
    F(velk_sb, velk_snap_meta_tree_type),
    F(velk_sb, velk_omap_oid),
    F(velk_sb, velk_root_tree_oid),
    F(velk_sb, velk_extentref_tree_oid),
    F(velk_sb, velk_snap_meta_tree_oid),
    F(velk_sb, velk_revert_to_xid),
    F(velk_sb, velk_revert_to_sblock_oid),
    F(velk_sb, velk_next_obj_id),
    F(velk_sb, velk_num_files),
    F(velk_sb, velk_num_directories),
    F(velk_sb, velk_num_symlinks),
    F(velk_sb, velk_num_other_fsobjects),
    F(velk_sb, velk_num_snapshots),
    F(velk_sb, velk_total_blocks_alloced),
    F(velk_sb, velk_total_blocks_freed),
    F(velk_sb, velk_vol_uuid),
    F(velk_sb, velk_last_mod_time),
    F(velk_sb, velk_fs_flags),
    {"velk_formatted_by.id", int64_t(offsetof(velk_sb, velk_formatted_by)), 32},
    F(velk_sb, velk_volname),
    F(velk_sb, velk_next_doc_id),
    {"btn_flags", 32, 2},
    {"btn_level", 34, 2},
    {"btn_nkeys", 36, 4},
    {"btn_table_off", 40, 2},
    {"btn_table_len", 42, 2},
    {"btn_free_off", 44, 2},
    {"btn_free_len", 46, 2},
    {"btn_kfl_off", 48, 2},
    {"btn_kfl_len", 50, 2},
    {"btn_vfl_off", 52, 2},
    {"btn_vfl_len", 54, 2},
    {"bt_flags", -40, 4},
    {"bt_node_size", -36, 4},
    {"bt_key_size", -32, 4},
    {"bt_val_size", -28, 4},
    {"bt_longest_key", -24, 4},
    {"bt_longest_val", -20, 4},
    {"bt_key_count", -16, 8},
    {"bt_node_count", -8, 8},
    // Inside a record value (targets vrec / omapval).
    {"ino_parent_id", 0, 8},
    {"ino_private_id", 8, 8},
    {"ino_internal_flags", 48, 8},
    {"ino_nlink", 56, 4},
    {"ino_protection_class", 60, 4},
    {"ino_bsd_flags", 68, 4},
    {"ino_mode", 80, 2},
    {"ino_pad1", 82, 2},
    {"drec_file_id", 0, 8},
    {"drec_flags", 16, 2},
    {"ov_flags", 0, 4},
    {"ov_size", 4, 4},
    {"ov_paddr", 8, 8},
};
#undef F

// Greatest mapping (oid, any xid) of a physical B-tree object map; 0 and the value, or 2.
int OmapFind(Image& im, uint64_t omap_addr, uint64_t oid, uint64_t* node_addr, uint32_t* val_off) {
  std::vector<uint8_t> om;
  int err = im.Read(omap_addr, &om);
  if (err) return err;
  uint64_t addr = reinterpret_cast<omap_phys*>(om.data())->om_tree_oid;
  for (int depth = 0; depth < 16; depth++) {
    std::vector<uint8_t> n;
    if ((err = im.Read(addr, &n))) return err;
    uint16_t flags, tlen;
    uint32_t nkeys;
    memcpy(&flags, &n[32], 2);
    memcpy(&nkeys, &n[36], 4);
    memcpy(&tlen, &n[42], 2);
    const uint32_t vend = im.bs - ((flags & 1) ? 40 : 0);
    int best = -1;
    for (uint32_t i = 0; i < nkeys && 56 + 4 * i + 4 <= im.bs; i++) {
      uint16_t ko, vo;
      memcpy(&ko, &n[56 + 4 * i], 2);
      memcpy(&vo, &n[56 + 4 * i + 2], 2);
      uint64_t koid;
      memcpy(&koid, &n[56 + tlen + ko], 8);
      if ((flags & 2) ? koid == oid : koid <= oid) best = int(i);
    }
    if (best < 0) return ORV_ENOENT;
    uint16_t vo;
    memcpy(&vo, &n[56 + 4 * best + 2], 2);
    if (flags & 2) {
      *node_addr = addr;
      *val_off = vend - vo;
      return 0;
    }
    memcpy(&addr, &n[vend - vo], 8);
  }
  return ORV_EILSEQ;
}

uint64_t OmapPaddr(Image& im, uint64_t omap_addr, uint64_t oid) {
  uint64_t node;
  uint32_t off;
  if (OmapFind(im, omap_addr, oid, &node, &off)) return 0;
  std::vector<uint8_t> n;
  if (im.Read(node, &n)) return 0;
  uint64_t paddr;
  memcpy(&paddr, &n[off + 8], 8);
  return paddr;
}

int VolumeSb(Image& im, uint32_t slot, std::vector<uint8_t>* buf, uint64_t* addr) {
  if (slot >= NX_MAX_FILE_SYSTEMS || im.Sb()->nx_fs_oid[slot] == 0) return ORV_ENOENT;
  *addr = OmapPaddr(im, im.Sb()->nx_omap_oid, im.Sb()->nx_fs_oid[slot]);
  return *addr ? im.Read(*addr, buf) : ORV_ENOENT;
}

// Resolves a target to the block holding it and the offset of its first byte there.
int Target(Image& im, const std::string& t, uint64_t* addr, int64_t* base) {
  *base = 0;
  auto arg = [&](size_t at) { return strtoull(t.c_str() + at, nullptr, 0); };
  if (t == "nx") return *addr = 0, 0;
  if (t == "xp") return (*addr = find_latest_superblock(im.dev, im.sb.data())) ? 0 : ORV_ENOENT;
  if (t.rfind("block:", 0) == 0) return *addr = arg(6), 0;
  if (t == "reaper")
    return im.Ephemeral(OBJ_EPHEMERAL | OBJ_TYPE_NX_REAPER, im.Sb()->nx_reaper_oid, addr);
  if (t == "spaceman")
    return im.Ephemeral(OBJ_EPHEMERAL | OBJ_TYPE_SPACEMAN, im.Sb()->nx_spaceman_oid, addr);
  if (t == "omap") return *addr = im.Sb()->nx_omap_oid, 0;
  if (t.rfind("bitmap:", 0) == 0) {
    // The bitmap block of chunk N of the first chunk-info block.
    uint64_t cib = 0;
    int err = FirstCib(im, &cib);
    std::vector<uint8_t> b;
    if (!err) err = im.Read(cib, &b);
    if (err) return err;
    auto* c = reinterpret_cast<chunk_info_block*>(b.data());
    uint64_t n = arg(7);
    if (n >= c->cib_chunk_info_count || n >= (im.bs - sizeof(chunk_info_block)) / 32)
      return ORV_ENOENT;
    *addr = c->cib_chunk_info[n].ci_bitmap_addr;
    return *addr ? 0 : ORV_ENOENT;
  }
  if (t == "omaproot") {
    std::vector<uint8_t> om;
    int err = im.Read(im.Sb()->nx_omap_oid, &om);
    if (!err) *addr = reinterpret_cast<omap_phys*>(om.data())->om_tree_oid;
    return err;
  }
  if (t.rfind("omapval:", 0) == 0) {
    uint32_t off = 0;
    int err = OmapFind(im, im.Sb()->nx_omap_oid, arg(8), addr, &off);
    *base = off;
    return err;
  }
  std::vector<uint8_t> vb;
  uint64_t vaddr = 0;
  const size_t colon = t.find(':');
  if (colon == std::string::npos) return ORV_EINVAL;
  const std::string kind = t.substr(0, colon);
  int err = VolumeSb(im, uint32_t(arg(colon + 1)), &vb, &vaddr);
  if (err) return err;
  auto* v = reinterpret_cast<velk_sb*>(vb.data());
  if (kind == "vol") return *addr = vaddr, 0;
  if (kind == "vomap") return *addr = v->velk_omap_oid, 0;
  if (kind == "vextref") return *addr = v->velk_extentref_tree_oid, 0;
  if (kind == "vsnapmeta") return *addr = v->velk_snap_meta_tree_oid, 0;
  uint64_t root = OmapPaddr(im, v->velk_omap_oid, v->velk_root_tree_oid);
  if (!root) return ORV_ENOENT;
  if (kind == "vroot") return *addr = root, 0;
  if (kind == "vrec") {
    // vrec:SLOT:TYPE:OBJ_ID, a record of a file-system tree whose root is a leaf.
    size_t c2 = t.find(':', colon + 1), c3 = c2 == std::string::npos ? c2 : t.find(':', c2 + 1);
    if (c3 == std::string::npos) return ORV_EINVAL;
    const uint64_t want = (arg(c3 + 1) & 0x0fffffffffffffffull) | (arg(c2 + 1) << 60);
    std::vector<uint8_t> n;
    if ((err = im.Read(root, &n))) return err;
    uint16_t flags, tlen;
    uint32_t nkeys;
    memcpy(&flags, &n[32], 2);
    memcpy(&nkeys, &n[36], 4);
    memcpy(&tlen, &n[42], 2);
    if (!(flags & 2)) return ORV_ENOTSUP;
    for (uint32_t i = 0; i < nkeys; i++) {
      uint16_t e[4];
      memcpy(e, &n[56 + 8 * i], 8);
      uint64_t hdr;
      memcpy(&hdr, &n[56 + tlen + e[0]], 8);
      if (hdr == want) {
        *addr = root;
        *base = int64_t(im.bs - 40 - e[2]);
        return 0;
      }
    }
    return ORV_ENOENT;
  }
  return ORV_EINVAL;
}

// checker_fixture set <image> <target> <field> <value> [nocksum]
int SetField(Image& im, const std::string& target, const std::string& field,
             const std::string& value, bool fresh_checksum) {
  uint64_t addr = 0;
  int64_t base = 0;
  int err = Target(im, target, &addr, &base);
  if (err) return Fail("target not found", err);
  int64_t off = 0;
  uint32_t width = 0;
  if (field[0] == '@') {
    off = strtoll(field.c_str() + 1, nullptr, 0);
    const char* w = strchr(field.c_str(), ':');
    width = w ? uint32_t(strtoul(w + 1, nullptr, 0)) : 1;
  } else {
    bool found = false;
    for (const Field& f : kFields) {
      if (field == f.name) off = f.off, width = f.width, found = true;
    }
    if (!found) return Fail("unknown field");
  }
  std::vector<uint8_t> b;
  if ((err = im.Read(addr, &b))) return Fail("read", err);
  int64_t at = off < 0 ? int64_t(im.bs) + off : base + off;
  if (at < 0 || width == 0 || uint64_t(at) + width > im.bs) return Fail("field outside the block");
  if (value.rfind("fill:", 0) == 0) {
    memset(&b[at], value.size() > 5 ? value[5] : 0, width);
  } else {
    uint64_t v = strtoull(value.c_str(), nullptr, 0);
    if (value[0] == '-') v = uint64_t(strtoll(value.c_str(), nullptr, 0));
    memset(&b[at], 0, width);
    memcpy(&b[at], &v, width < 8 ? width : 8);
  }
  err = im.Write(addr, b, fresh_checksum);
  return err ? Fail("write", err) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  velk_register_all();  // the volume layer, before any container is formatted or mounted
  fd_dev_register();    // devices are opened through the raw device layer
  if (argc >= 4 && strcmp(argv[1], "make") == 0) {
    return Make(argv[2], argv[3], argc > 4 ? argv[4] : nullptr);
  }
  if (argc == 4 && strcmp(argv[1], "omap-fill") == 0) {
    return OmapFill(argv[2], strtoull(argv[3], nullptr, 0));
  }
  if (argc == 4 && strcmp(argv[1], "damage") == 0) {
    Image im;
    int err = im.Open(argv[2]);
    if (err) return Fail("cannot open the image", err);
    std::string kind = argv[3];
    if (kind == "cib-bitflip") return DamageCib(im);
    if (kind == "bitmap-free") return DamageBitmap(im);
    if (kind == "fq-overlap") return DamageFreeQueue(im, true);
    if (kind == "fq-overlap-xids") return DamageFreeQueue(im, false);
    if (kind == "fq-in-use") return DamageFreeQueue(im, true, QueueDamage::kInUse);
    if (kind == "reaplist-index") return DamageReapList(im);
    if (kind == "omap-node") return DamageOmapNode(im);
    return Fail("unknown damage kind");
  }
  if (argc == 4 && strcmp(argv[1], "where") == 0) {
    Image im;
    int err = im.Open(argv[2]);
    if (err) return Fail("cannot open the image", err);
    uint64_t addr = 0;
    int64_t base = 0;
    err = Target(im, argv[3], &addr, &base);
    if (err) return Fail("target not found", err);
    printf("%llu %lld\n", (unsigned long long)addr, (long long)base);
    return 0;
  }
  if ((argc == 6 || argc == 7) && strcmp(argv[1], "set") == 0) {
    Image im;
    int err = im.Open(argv[2]);
    if (err) return Fail("cannot open the image", err);
    bool fresh = !(argc == 7 && strcmp(argv[6], "nocksum") == 0);
    return SetField(im, argv[3], argv[4], argv[5], fresh);
  }
  fprintf(
      stderr,
      "usage: checker_fixture make <image> <bytes> [options]\n"
      "       checker_fixture omap-fill <image> <count>\n"
      "       checker_fixture damage <image> cib-bitflip|bitmap-free|fq-overlap|"
      "fq-overlap-xids|fq-in-use|reaplist-index|omap-node\n"
      "       checker_fixture set <image> <target> <field|@off:width> <value|fill:C> [nocksum]\n");
  return 1;
}
