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
// Every object that keeps a header is re-checksummed after the change unless the kind is
// about a checksum, so that the damage reaches the checks behind it. Works on the newest
// checkpoint, read without mounting. Exit status 0, or 1 with a message.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "container/core/dev.h"
#include "container/core/fletcher64.h"
#include "container/core/mount/nx_mount.h"
#include "container/core/mount/nx_options.h"
#include "container/core/nx_lookup.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/omap/omap_phys.h"
#include "container/omap/reaper.h"
#include "container/space/manager/spaceman.h"
#include "container/space/manager/spaceman_fq_btree.h"
#include "container/tree/btree_mem_store.h"
#include "container/tree/tree.h"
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
int DamageFreeQueue(Image& im, bool same_xid) {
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
  t->insert({same_xid ? xid : xid - 1, first}, 4, xid);
  t->insert({xid, first + 2}, 1, xid);
  uint8_t* node = store.cached(t->oid());
  if (node == nullptr) return Fail("the built tree has no root node");
  std::vector<uint8_t> nb(node, node + im.bs);
  uint64_t oid = 0;
  err = im.AppendEphemeral(OBJ_EPHEMERAL | OBJ_TYPE_BTREE, OBJ_TYPE_SPACEMAN_FREE_QUEUE, nb, &oid);
  if (err) return Fail("cannot add the tree to the checkpoint", err);
  auto* sm = reinterpret_cast<spaceman_phys*>(smb.data());
  sm->sm_fq[SFQ_MAIN].sfq_tree_oid = oid;
  sm->sm_fq[SFQ_MAIN].sfq_count = 5;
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

}  // namespace

int main(int argc, char** argv) {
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
    if (kind == "reaplist-index") return DamageReapList(im);
    if (kind == "omap-node") return DamageOmapNode(im);
    return Fail("unknown damage kind");
  }
  fprintf(stderr,
          "usage: checker_fixture make <image> <bytes> [options]\n"
          "       checker_fixture omap-fill <image> <count>\n"
          "       checker_fixture damage <image> cib-bitflip|bitmap-free|fq-overlap|"
          "fq-overlap-xids|reaplist-index|omap-node\n");
  return 1;
}
