// Container superblock and checkpoint checks: block 0, the superblock field tests, the
// choice of the newest valid checkpoint and the checks of its checkpoint maps.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "container-tools/check/chk.h"
#include "container-tools/check/chk_log.h"
#include "container/core/fletcher64.h"
#include "platform/base/errors.h"

// Tests a raw block against what the caller expects and stops at the first mismatch, so only one
// message is printed per object. The checksum is tested first because the later fields mean little
// if it fails. It fills the first 8 bytes and covers the rest, so a size below 8 is refused before
// size - 8 could wrap. A caller with no expected xid or type passes the object's own value, which
// turns that test off.
int fsck_obj_phys(const void* obj, uint64_t next_xid, uint32_t type, uint32_t subtype,
                  uint64_t paddr, uint32_t size, uint32_t block_size, int record) {
  const auto* o = static_cast<const obj_phys*>(obj);
  const auto* b = static_cast<const uint8_t*>(obj);
  const unsigned long long oid = o->o_oid;
  if (size < 8 || fletcher64_verify(b, b + 8, size - 8, 0) != 0) {
    chk_error("object (oid 0x%llx): o_cksum (0x%llx) is invalid for object\n", oid,
              (unsigned long long)o->o_cksum);
    return ORV_EILSEQ;
  }
  if (o->o_oid == 0) {
    chk_error("object (oid 0x%llx): o_oid invalid\n", oid);
    return ORV_EILSEQ;
  }
  // Zero is refused here rather than by the upper bound below, which a zero xid would pass.
  if (o->o_xid == 0) {
    chk_error("object (oid 0x%llx): o_xid invalid, o_xid is 0\n", oid);
    return ORV_EILSEQ;
  }
  if (o->o_xid > next_xid) {
    chk_error("object (oid 0x%llx): o_xid invalid, o_xid %llu is greater than nx_next_xid: %llu\n",
              oid, (unsigned long long)o->o_xid, (unsigned long long)next_xid);
    return ORV_EILSEQ;
  }
  if (o->o_type != type) {
    chk_error("object (oid 0x%llx): o_type invalid, o_type 0x%x should be 0x%x\n", oid, o->o_type,
              type);
    return ORV_EILSEQ;
  }
  if (o->o_subtype != subtype) {
    chk_error("object (oid 0x%llx): o_subtype invalid, o_subtype 0x%x should be 0x%x\n", oid,
              o->o_subtype, subtype);
    return ORV_EILSEQ;
  }
  // Recording claims the object's blocks so that a second object on the same blocks is noticed: a
  // size of 8192 with 4096-byte blocks claims 2 blocks from paddr. Callers that only probe a block
  // pass 0, because reading the same block twice with recording on would claim it twice.
  if (record) {
    uint32_t n = block_size ? size / block_size : 0;
    int err = space_verify_record_extent(paddr, n, o->o_oid, type & OBJ_TYPE_MASK, subtype, 0);
    // Only an overlap gets its own message, but every error of the recording is returned to the
    // caller.
    if (err == ORV_EEXIST) {
      chk_error(
          "object (oid 0x%llx): object range(%lld, %u) overlaps with existing object on disk\n",
          oid, (long long)paddr, n);
    }
    return err;
  }
  return 0;
}

// Reads block 0 in two steps, since the container's block size is known only once the superblock
// has been read. The caller owns the returned buffer and must free it. A buffer can come back
// together with ORV_EFTYPE in code, so a non-null result alone does not mean that block 0 passed
// its checks. out_size is set only once a full block has been read.
void* read_container_superblock(dev_handle_t* dev, int record, int* code, uint32_t* out_size) {
  const uint32_t dbs = dev_block_size(dev);
  *code = 0;
  if (dbs == 0) {
    *code = ORV_EINVAL;
    return nullptr;
  }
  // The first read covers at least 4096 bytes, rounded up to whole device blocks. With 512-byte
  // device blocks it takes 8 blocks; with 8192-byte device blocks it takes one block of 8192
  // bytes.
  uint32_t first = dbs > 4096 ? dbs : 4096;
  first = (first + dbs - 1) / dbs * dbs;
  auto* buf = static_cast<uint8_t*>(calloc(1, first));
  if (!buf) {
    chk_error("failed to allocate memory to read the container superblock\n");
    *code = ORV_ENOMEM;
    return nullptr;
  }
  int err = dev_read(dev, 0, first / dbs, buf, nullptr);
  if (err) {
    *code = err;
    chk_error("failed to read container superblock\n");
    free(buf);
    return nullptr;
  }
  auto* nx = reinterpret_cast<nx_superblock*>(buf);
  if (nx->nx_magic != NX_MAGIC) {
    // The dump of 4096 bytes stays inside the buffer, because first is never smaller than that.
    hex_dump(buf, 4096);
    chk_error("Device does not contain a valid VELK container.\n");
    *code = ORV_EINVAL;
    free(buf);
    return nullptr;
  }
  const uint32_t bs = nx->nx_block_size;
  // The size must be a power of two and a multiple of the device block. For example, 12288 is
  // refused because 0x3000 & 0x2fff leaves 0x2000. These limits also bound the allocation that
  // follows, which takes its size from the disk.
  if (bs < NX_MINIMUM_BLOCK_SIZE || bs > NX_MAXIMUM_BLOCK_SIZE || bs % dbs || (bs & (bs - 1))) {
    chk_error("nx_block_size of %u is invalid\n", bs);
    *code = ORV_EINVAL;
    free(buf);
    return nullptr;
  }
  // The checksum covers the whole container block, so a first read of another length cannot be
  // verified. With a block size of 16384 and a first read of 4096, block 0 is read again in full.
  if (bs != first) {
    // Checked and written in whole container blocks.
    auto* whole = static_cast<uint8_t*>(calloc(1, bs));
    if (!whole) {
      chk_error("failed to allocate memory to read the container superblock\n");
      *code = ORV_ENOMEM;
      free(buf);
      return nullptr;
    }
    free(buf);
    buf = whole;
    err = dev_read(dev, 0, bs / dbs, buf, nullptr);
    if (err) {
      *code = err;
      chk_error("failed to read container superblock\n");
      free(buf);
      return nullptr;
    }
    // nx pointed into the buffer just freed, so it has to be set again before its next use.
    nx = reinterpret_cast<nx_superblock*>(buf);
  }
  *out_size = bs;
  // The superblock's own nx_next_xid serves as the upper bound for its o_xid, so this is a test of
  // the block against itself.
  if (fsck_obj_phys(buf, nx->nx_next_xid, NX_SUPERBLOCK_TYPE_WORD, 0, 0, bs, bs, record) == 0) {
    return buf;
  }
  const uint64_t cnt = nx->nx_block_count;
  // Block 0 failed its object check, but its descriptor area may still be usable for finding a
  // good checkpoint. The area must start after block 0, hold at least 8 blocks and end within the
  // container. The length is tested against cnt before the subtraction, which therefore cannot
  // wrap.
  if (nx->nx_xp_desc_base >= 1 && nx->nx_xp_desc_base < cnt && nx->nx_xp_desc_blocks >= 8 &&
      nx->nx_xp_desc_blocks < cnt && nx->nx_xp_desc_base <= cnt - nx->nx_xp_desc_blocks) {
    *code = ORV_EFTYPE;
    return buf;
  }
  free(buf);
  return nullptr;
}

// Tests the fields of one superblock, either block 0 or a copy from the checkpoint ring when
// candidate is nonzero. The order matters: counts are checked before they are subtracted or used
// as limits. Warnings let the check go on, while the first error ends it with ORV_EILSEQ. opts may
// be null, in which case the answer mode is left alone.
int check_nx_superblock(const nx_superblock* nx, checker_options* opts, int candidate) {
  auto u = [](uint64_t v) { return (unsigned long long)v; };
  if (nx->nx_o.o_oid != NX_SUPERBLOCK_OID) {
    chk_error("nx_sb->nx_o.o_oid != NX_SUPERBLOCK_OID, %llu\n", u(nx->nx_o.o_oid));
    return ORV_EILSEQ;
  }
  if (nx->nx_magic != NX_MAGIC) {
    chk_error("nx_superblock magic number invalid: 0x%X\n", nx->nx_magic);
    return ORV_EILSEQ;
  }
  const uint64_t cnt = nx->nx_block_count;
  if (cnt == 0) {
    chk_error("nx_block_count is %llu\n", u(cnt));
    return ORV_EILSEQ;
  }
  if (nx->nx_features != 0) chk_warning("nx_features isn't initialized to zero\n");
  // Unknown read-only compatible flags do not stop the check, but from here on every repair
  // question is answered with no, so that a container with features this code does not know is not
  // changed.
  if (nx->nx_readonly_compatible_features != 0) {
    chk_warning("nx_read_only_compatible_features has unsupported flags: (0x%llX)\n",
                u(nx->nx_readonly_compatible_features));
    if (opts) chk_answer_no_from_now(opts);
  }
  // An unknown incompatible flag means that the layout itself may differ, so the remaining fields
  // cannot be interpreted and the check ends.
  if (nx->nx_incompatible_features & ~NX_INCOMPAT_KNOWN) {
    chk_error("nx_incompatible_features has unsupported flags: (0x%llX)\n",
              u(nx->nx_incompatible_features));
    return ORV_EILSEQ;
  }
  static const uint8_t zero[16] = {};
  if (memcmp(nx->nx_uuid, zero, 16) == 0) {
    chk_error("nx_uuid is NULL\n");
    return ORV_EILSEQ;
  }
  if (nx->nx_next_oid < NX_MINIMUM_NEXT_OID) {
    chk_error("nx_next_oid (%llu) is less than the minimum (%llu)\n", u(nx->nx_next_oid),
              u(NX_MINIMUM_NEXT_OID));
    return ORV_EILSEQ;
  }
  if (nx->nx_xp_desc_blocks < 8) {
    chk_error("nx_xp_desc_blocks ( %u) is less than 8\n", nx->nx_xp_desc_blocks);
    return ORV_EILSEQ;
  }
  // This test keeps cnt - nx_xp_desc_blocks positive for the base test further down; the data area
  // gets the same treatment below.
  if (nx->nx_xp_desc_blocks >= cnt) {
    chk_error("nx_xp_desc_blocks (%u) is greater than or equal to nx_block_count (%llu)\n",
              nx->nx_xp_desc_blocks, u(cnt));
    return ORV_EILSEQ;
  }
  if (nx->nx_xp_data_blocks < 8) {
    chk_error("nx_xp_data_blocks (%u) is less than 8\n", nx->nx_xp_data_blocks);
    return ORV_EILSEQ;
  }
  if (nx->nx_xp_data_blocks >= cnt) {
    chk_error("nx_xp_data_blocks (%u) is greater than or equal to nx_block_count (%llu)\n",
              nx->nx_xp_data_blocks, u(cnt));
    return ORV_EILSEQ;
  }
  if (nx->nx_xp_data_base == 0) {
    chk_error("nx_xp_data_base is NULL\n");
    return ORV_EILSEQ;
  }
  // The area must fit before the end of the container. With 1000 blocks and a data area of 100, a
  // base of 900 is the highest accepted, since it covers blocks 900 to 999. Written as a
  // subtraction, the test cannot overflow for a huge base from the disk.
  if (nx->nx_xp_data_base > cnt - nx->nx_xp_data_blocks) {
    chk_error("nx_xp_data_base (0x%llx) is too large, larger than ( 0x%llx)\n",
              u(nx->nx_xp_data_base), u(cnt - nx->nx_xp_data_blocks));
    return ORV_EILSEQ;
  }
  if (nx->nx_xp_desc_base == 0) {
    chk_error("nx_xp_desc_base is NULL\n");
    return ORV_EILSEQ;
  }
  // The descriptor area may end exactly at the last block, as for the data area.
  if (nx->nx_xp_desc_base > cnt - nx->nx_xp_desc_blocks) {
    chk_error("nx_xp_desc_base (0x%llx) is too large, larger than ( 0x%llx)\n",
              u(nx->nx_xp_desc_base), u(cnt - nx->nx_xp_desc_blocks));
    return ORV_EILSEQ;
  }
  // The next positions are offsets into their rings, so a value equal to the ring's length is
  // already outside.
  if (nx->nx_xp_desc_next >= nx->nx_xp_desc_blocks) {
    chk_error("nx_xp_desc_next (%u) is larger than the # of nx_xp_desc_blocks (%u)\n",
              nx->nx_xp_desc_next, nx->nx_xp_desc_blocks);
    return ORV_EILSEQ;
  }
  if (nx->nx_xp_data_next >= nx->nx_xp_data_blocks) {
    chk_error("nx_xp_data_next (%u) is larger than the # of nx_xp_data_blocks (%u)\n",
              nx->nx_xp_data_next, nx->nx_xp_data_blocks);
    return ORV_EILSEQ;
  }
  // Block 0 may have all four checkpoint range fields at zero, meaning that it names no current
  // checkpoint, and then the range tests are skipped. A ring candidate has to describe its own
  // checkpoint, so it gets no such exception. One nonzero field is enough to bring all the tests
  // back.
  bool skip = !candidate && nx->nx_xp_desc_len == 0 && nx->nx_xp_data_len == 0 &&
              nx->nx_xp_desc_index == 0 && nx->nx_xp_data_index == 0;
  if (!skip) {
    if (nx->nx_xp_desc_index >= nx->nx_xp_desc_blocks) {
      chk_error("nx_xp_desc_index (%u) is larger than nx_xp_desc_blocks (%u)\n",
                nx->nx_xp_desc_index, nx->nx_xp_desc_blocks);
      return ORV_EILSEQ;
    }
    // A checkpoint takes at least one map block and then its superblock, hence the minimum of 2.
    if (nx->nx_xp_desc_len < 2) {
      chk_error("nx_xp_desc_len (%u) is less than 2\n", nx->nx_xp_desc_len);
      return ORV_EILSEQ;
    }
    if (nx->nx_xp_desc_len >= nx->nx_xp_desc_blocks) {
      chk_error("nx_xp_desc_len (%u) is larger than nx_xp_desc_blocks (%u)\n", nx->nx_xp_desc_len,
                nx->nx_xp_desc_blocks);
      return ORV_EILSEQ;
    }
    if (nx->nx_xp_data_index >= nx->nx_xp_data_blocks) {
      chk_error("nx_xp_data_index (%u) is is larger than nx_xp_data_blocks (%u)\n",
                nx->nx_xp_data_index, nx->nx_xp_data_blocks);
      return ORV_EILSEQ;
    }
    if (nx->nx_xp_data_len < 2) {
      chk_error("nx_xp_data_len (%u) is less than 2\n", nx->nx_xp_data_len);
      return ORV_EILSEQ;
    }
    if (nx->nx_xp_data_len >= nx->nx_xp_data_blocks) {
      chk_error("nx_xp_data_len (%u) is larger than nx_xp_data_blocks (%u)\n", nx->nx_xp_data_len,
                nx->nx_xp_data_blocks);
      return ORV_EILSEQ;
    }
  }
  if (nx->nx_spaceman_oid == 0) {
    chk_error("nx_spaceman_oid is invalid\n");
    return ORV_EILSEQ;
  }
  if (nx->nx_omap_oid == 0) {
    chk_error("nx_omap_oid is invalid\n");
    return ORV_EILSEQ;
  }
  // Zero means that there is no reaper and is accepted. Values from 1 up to the minimum are
  // reserved and cannot belong to an ordinary object.
  if (nx->nx_reaper_oid >= 1 && nx->nx_reaper_oid < NX_MINIMUM_NEXT_OID) {
    chk_error("nx_reaper_oid (%llu) is less than minimum OID (%d)\n", u(nx->nx_reaper_oid), 1024);
    return ORV_EILSEQ;
  }
  if (nx->nx_max_file_systems < 1 || nx->nx_max_file_systems > NX_MAX_FILE_SYSTEMS) {
    chk_error("nx_max_file_systems (%u) is invalid\n", nx->nx_max_file_systems);
    return ORV_EILSEQ;
  }
  // The loop covers the whole array and not just nx_max_file_systems entries, so a bad value
  // beyond the stated maximum is found too. A zero entry is an empty slot.
  for (int i = 0; i < int(NX_MAX_FILE_SYSTEMS); i++) {
    uint64_t f = nx->nx_fs_oid[i];
    if (f >= 1 && f < NX_MINIMUM_NEXT_OID) {
      chk_error("nx_fs_oid (%llu) at index (%d) is less than minimum OID (%d)\n", u(f), i, 1024);
      return ORV_EILSEQ;
    }
  }
  // Only the three lowest flag bits are known, so 8 or more means that a higher bit is set. This
  // is reported but does not fail the superblock.
  if (nx->nx_flags >= 8)
    chk_warning("nx_flags (0x%llx) has an unknown flag set \n", u(nx->nx_flags));
  return 0;
}

// Checks that a superblock from the ring, c, describes the same container as the main one, a. With
// first set, c is the newest candidate and must be no older than a and share its object map. For
// later, older candidates both tests are dropped, because an earlier checkpoint has a lower xid
// and may have used another object map. Mismatches are logged at debug level only; the caller
// prints the warning.
int compare_checkpoint_superblock(const nx_superblock* a, const nx_superblock* c, int first) {
  auto ll = [](uint64_t v) { return (long long)v; };
  if (first && c->nx_o.o_xid < a->nx_o.o_xid) {
    chk_debug("the checkpoint superblock has a lower o_xid %lld than the main superblock %lld\n",
              ll(c->nx_o.o_xid), ll(a->nx_o.o_xid));
    return ORV_EILSEQ;
  }
// The macro returns from the enclosing function at the first difference. cast can be a type name
// or one of the lambdas, as both are written cast(value), and it has to suit the format given with
// it.
#define CMP_FIELD(f, fmt, cast)                                                                 \
  if (a->f != c->f) {                                                                           \
    chk_debug("checkpoint<->superblock mismatch on " #f ": " fmt "\n", cast(a->f), cast(c->f)); \
    return ORV_EILSEQ;                                                                          \
  }
  CMP_FIELD(nx_block_size, "%d %d", int)
  CMP_FIELD(nx_block_count, "%lld %lld", ll)
  if (memcmp(a->nx_uuid, c->nx_uuid, 16) != 0) {
    chk_debug("checkpoint<->superblock mismatch on uuid\n");
    return ORV_EILSEQ;
  }
  CMP_FIELD(nx_xp_desc_blocks, "%d %d", int)
  CMP_FIELD(nx_xp_data_blocks, "%d %d", int)
  CMP_FIELD(nx_xp_desc_base, "%lld %lld", ll)
  CMP_FIELD(nx_xp_data_base, "%lld %lld", ll)
  CMP_FIELD(nx_spaceman_oid, "%lld %lld", ll)
  if (first) {
    // The object map is replaced as the container changes, so only the newest candidate is held to
    // the one block 0 names.
    CMP_FIELD(nx_omap_oid, "%lld %lld", ll)
  }
  CMP_FIELD(nx_reaper_oid, "%lld %lld", ll)
  CMP_FIELD(nx_max_file_systems, "%u %u", unsigned)
  auto ull = [](uint64_t v) { return (unsigned long long)v; };
  CMP_FIELD(nx_blocked_out_prange.pr_start_paddr, "0x%llx 0x%llx", ull)
  CMP_FIELD(nx_blocked_out_prange.pr_block_count, "%llu %llu", ull)
  CMP_FIELD(nx_evict_mapping_tree_oid, "%llu %llu", ull)
#undef CMP_FIELD
  return 0;
}

namespace {

// Validates one map block whose checksum, type and subtype the caller has already tested. addr is
// the block the map was read from, and last tells whether it is the final map of the checkpoint.
// Every mapping must point into the part of the data ring that this checkpoint uses.
int CheckCheckpointMap(const nx_superblock* xp, const checkpoint_map* m, uint64_t addr, bool last) {
  auto ull = [](uint64_t v) { return (unsigned long long)v; };
  // A map is a physical object, so its oid must equal its block address; a block copied from
  // elsewhere fails here.
  if (m->cpm_o.o_oid != addr) {
    chk_error("cpm_o.o_oid (0x%llx) doesn't match the physical address (0x%llx)\n",
              ull(m->cpm_o.o_oid), ull(addr));
    return ORV_EILSEQ;
  }
  // The ring keeps blocks of several checkpoints. A map with another xid belongs to an older or
  // newer one, even if its checksum is right.
  if (m->cpm_o.o_xid != xp->nx_o.o_xid) {
    chk_error("checkpoint map o_xid (0x%llx) doesn't match checkpoint superblock o_xid (0x%llx)\n",
              ull(m->cpm_o.o_xid), ull(xp->nx_o.o_xid));
    return ORV_EILSEQ;
  }
  const uint32_t cap = checkpoint_map_capacity(xp->nx_block_size);
  if (m->cpm_count == 0) {
    chk_error("cpm_count is 0\n");
    return ORV_EILSEQ;
  }
  // The count is bounded by what fits in one block, which keeps the loop over cpm_map inside the
  // caller's buffer.
  if (m->cpm_count > cap) {
    chk_error("cpm_count (%u) is larger than the max that this block size can accommodate (%u)\n",
              m->cpm_count, cap);
    return ORV_EILSEQ;
  }
  if (m->cpm_flags >= 2) chk_warning("cpm_flags has an unknown flag set 0x%x\n", m->cpm_flags);
  // The final map must carry CHECKPOINT_MAP_LAST, and every map before it must have no flag at
  // all. An unknown extra flag on the final map only causes the warning above.
  if (last ? !(m->cpm_flags & CHECKPOINT_MAP_LAST) : m->cpm_flags != 0) {
    chk_error("cpm_flags has invalid flags set: 0x%x\n", m->cpm_flags);
    return ORV_EILSEQ;
  }
  const uint64_t base = xp->nx_xp_data_base, blocks = xp->nx_xp_data_blocks;
  for (uint32_t j = 0; j < m->cpm_count; j++) {
    const checkpoint_mapping& e = m->cpm_map[j];
    if ((e.cpm_type & OBJ_STORAGETYPE_MASK) != OBJ_EPHEMERAL) {
      chk_error("cpm_map[%d].cpm_type storage type (0x%x) != OBJ_EPHEMERAL\n", int(j),
                e.cpm_type & OBJ_STORAGETYPE_MASK);
      return ORV_EILSEQ;
    }
    uint32_t t = e.cpm_type & OBJ_TYPE_MASK;
    // An unexpected object type is reported but does not reject the checkpoint, unlike a wrong
    // storage type.
    if (t != 2 && t != 3 && t != 4 && t != 5 && t != 17 && t != 18) {
      chk_warning("cpm_map[%d].cpm_type object type (0x%x) is invalid!\n", int(j), t);
    }
    if (e.cpm_oid == 0) {
      chk_error("cpm_map[%d].cpm_oid object type is invalid!\n", int(j));
      return ORV_EILSEQ;
    }
    if (e.cpm_paddr < base) {
      chk_error("cpm_map[%d].cpm_paddr (%llu) is before nx_xp_data_base (%llu)\n", int(j),
                ull(e.cpm_paddr), ull(base));
      return ORV_EILSEQ;
    }
    if (e.cpm_paddr >= base + blocks) {
      chk_error("cpm_map[%d].cpm_paddr (%llu) is past the checkpoint area (%llu)\n", int(j),
                ull(e.cpm_paddr), ull(base + blocks));
      return ORV_EILSEQ;
    }
    // The used part of the data ring may wrap, so an offset below the index is taken as lying one
    // lap further on. With 100 blocks, index 90 and length 20, offset 95 is inside since 95 < 110,
    // offset 5 counts as 105 and is inside, and offset 15 counts as 115 and is outside.
    uint64_t r = e.cpm_paddr - base;
    uint64_t idx = xp->nx_xp_data_index, len = xp->nx_xp_data_len;
    bool inside = r >= idx ? r < idx + len : blocks + r < idx + len;
    if (!inside) {
      chk_error("nx_xp_data_index (%u) puts the checkpoint data outside of its range\n",
                xp->nx_xp_data_index);
      return ORV_EILSEQ;
    }
    if (e.cpm_size == 0) {
      chk_error("xp_map->cpm_map[%d].cpm_size is 0\n", int(j));
      return ORV_EILSEQ;
    }
    if (e.cpm_size % xp->nx_block_size) {
      chk_error("xp_map->cpm_map[%d].cpm_size (%u) is not a multiple of nx_block_size (%u)\n",
                int(j), e.cpm_size, xp->nx_block_size);
      return ORV_EILSEQ;
    }
  }
  return 0;
}

}  // namespace

// Walks the maps of the checkpoint described by xp, which are all of its descriptor blocks except
// the last, where the superblock sits. The first bad block ends the walk with its error.
// nx_xp_desc_blocks must be nonzero, which check_nx_superblock ensures when it runs first.
int check_checkpoint_maps(dev_handle_t* dev, const nx_superblock* xp) {
  if (xp->nx_xp_desc_len <= 1) return 0;
  const uint32_t bs = xp->nx_block_size;
  std::vector<uint8_t> buf(bs);
  for (uint32_t i = 0; i + 1 < xp->nx_xp_desc_len; i++) {
    // The position wraps at the end of the ring: with 8 blocks and index 6, i = 0, 1, 2 read slots
    // 6, 7 and 0. The 64-bit sum keeps a large index from overflowing before the modulo.
    uint64_t a = xp->nx_xp_desc_base + (uint64_t(xp->nx_xp_desc_index) + i) % xp->nx_xp_desc_blocks;
    int err = dev_read(dev, a, 1, buf.data(), nullptr);
    if (err) {
      chk_error("dev_read(%llu, 1): %s\n", (unsigned long long)a, orv_strerror(err));
      return err;
    }
    err = fsck_obj_phys(buf.data(), xp->nx_next_xid, CHECKPOINT_MAP_TYPE_WORD, 0, a, bs, bs, 0);
    if (err) return err;
    // With a length of 4 the maps are i = 0, 1 and 2, and i + 2 == 4 marks the third as the last.
    err = CheckCheckpointMap(xp, reinterpret_cast<const checkpoint_map*>(buf.data()), a,
                             i + 2 == xp->nx_xp_desc_len);
    if (err) return err;
  }
  return 0;
}

// Finds the newest usable checkpoint in two passes: first the one block 0 points to, then, if that
// fails, every slot of the ring. On success out owns a calloc'ed copy that the caller must free;
// on any error it stays null. The device must already count in container blocks, because each
// one-block read has to fill a buffer of nx_block_size bytes.
int select_checkpoint(dev_handle_t* dev, const nx_superblock* nx, nx_superblock** out) {
  *out = nullptr;
  const uint32_t bs = nx->nx_block_size;
  const uint32_t ring = nx->nx_xp_desc_blocks;
  if (ring == 0) {
    chk_error("no valid checkpoint found\n");
    return ORV_EILSEQ;
  }
  // A ring that does not lie on the device cannot hold a checkpoint (and is not scanned).
  const uint64_t dev_blocks = dev_block_count(dev);
  // The base is tested first, so that the subtraction in the second half cannot wrap.
  if (nx->nx_xp_desc_base >= dev_blocks || ring > dev_blocks - nx->nx_xp_desc_base) {
    chk_error("no valid checkpoint found\n");
    return ORV_EILSEQ;
  }
  std::vector<uint8_t> buf(bs);
  std::vector<uint32_t> cands;
  // The shortcut is taken only after a clean unmount on a device that is not external, and only if
  // all four range fields are nonzero. Otherwise cands stays empty, the first pass does nothing
  // and the ring is scanned.
  if (nx->nx_xp_desc_len && nx->nx_xp_data_len && nx->nx_xp_desc_index && nx->nx_xp_data_index &&
      (nx->nx_flags & NX_FLAG_CLEANLY_UNMOUNTED) && !dev_is_external(dev)) {
    // A checkpoint's superblock is its last descriptor block: index 6 and length 3 in a ring of 8
    // give slot (6 + 3 - 1) % 8 = 0.
    cands.push_back(uint32_t((uint64_t(nx->nx_xp_desc_index) + nx->nx_xp_desc_len - 1) % ring));
  }
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1) {
      // Scan the whole ring for the oldest position, then try every slot newest first.
      bool any = false;
      uint64_t best_xid = 0;
      uint32_t best = 0;
      for (uint32_t s = 0; s < ring; s++) {
        uint64_t a = nx->nx_xp_desc_base + s;
        int err = dev_read(dev, a, 1, buf.data(), nullptr);
        // An unreadable slot is skipped, so one bad block does not hide the checkpoints in the
        // others.
        if (err) {
          chk_warning("dev_read(%llu, 1): %s\n", (unsigned long long)a, orv_strerror(err));
          continue;
        }
        auto* o = reinterpret_cast<obj_phys*>(buf.data());
        // A block with oid 0 is treated as an unused slot. It skips the object check but still
        // competes with its xid, so in a partly filled ring the first blank slot becomes the
        // oldest position and the slot just before it is tried first.
        if (o->o_oid != 0) {
          // The block's own xid and type are passed as the expected values, leaving the checksum,
          // a zero oid or xid, and the subtype as the real tests.
          if (fsck_obj_phys(buf.data(), o->o_xid, o->o_type, 0, a, bs, bs, 0)) {
            chk_warning("checkpoint %d fsck_obj_phys failed\n", int(s));
            continue;
          }
          if (o->o_type != NX_SUPERBLOCK_TYPE_WORD && o->o_type != CHECKPOINT_MAP_TYPE_WORD) {
            chk_warning("checkpoint %d obj->o_type is invalid: (0x%x)\n", int(s), o->o_type);
            continue;
          }
        }
        // The strict comparison keeps the first of several slots with the same xid. That matters
        // because the maps of a checkpoint share the xid of its superblock.
        if (!any || o->o_xid < best_xid) any = true, best_xid = o->o_xid, best = s;
      }
      if (!any) {
        chk_error("no valid checkpoint found\n");
        return ORV_EILSEQ;
      }
      cands.clear();
      // Going backwards from the oldest slot gives newest first. With 8 slots and the oldest at 3,
      // the order is 2, 1, 0, 7, 6, 5, 4, 3.
      for (uint32_t k = 1; k <= ring; k++) cands.push_back((best + ring - k) % ring);
    }
    for (size_t i = 0; i < cands.size(); i++) {
      uint32_t s = cands[i];
      uint64_t a = nx->nx_xp_desc_base + s;
      int err = dev_read(dev, a, 1, buf.data(), nullptr);
      if (err) {
        chk_warning("dev_read(%llu, 1): %s\n", (unsigned long long)a, orv_strerror(err));
        continue;
      }
      auto* c = reinterpret_cast<nx_superblock*>(buf.data());
      // Map blocks are normal in the ring, so they are passed over without a warning.
      if (c->nx_o.o_type != NX_SUPERBLOCK_TYPE_WORD) continue;
      if (fsck_obj_phys(c, c->nx_o.o_xid, NX_SUPERBLOCK_TYPE_WORD, 0, a, bs, bs, 0)) {
        chk_warning("checkpoint %d fsck_obj_phys failed\n", int(s));
        continue;
      }
      if (compare_checkpoint_superblock(nx, c, i == 0)) {
        chk_warning("checkpoint<->superblock disagree for xp %d\n", int(s));
        continue;
      }
      uint32_t own = c->nx_xp_desc_blocks
                         ? uint32_t((uint64_t(c->nx_xp_desc_index) + c->nx_xp_desc_len - 1) %
                                    c->nx_xp_desc_blocks)
                         : 0;
      // The superblock must name the slot it was found in as the end of its own descriptor range.
      // A stale or misplaced copy fails here.
      if (own != s) {
        chk_warning("xp_sb->nx_xp_desc_index (%d) doesn't match index block (%d)\n", int(own),
                    int(s));
        continue;
      }
      // The i slots already passed hold newer blocks, so the candidate's whole range has to fit in
      // what remains. In a ring of 8, a checkpoint of length 3 is still possible at i = 5, since 3
      // + 5 = 8, but at i = 6 its start has been overwritten.
      if (uint64_t(c->nx_xp_desc_len) + i > c->nx_xp_desc_blocks) continue;
      // With null opts, unsupported read-only flags in a mere candidate do not switch off repairs
      // for the whole run.
      if (check_nx_superblock(c, nullptr, 1)) {
        chk_warning("checkpoint %d superblock is invalid\n", int(s));
        continue;
      }
      if (check_checkpoint_maps(dev, c)) {
        chk_warning("checkpoint %d checkpoint map is invalid\n", int(s));
        continue;
      }
      auto* copy = static_cast<nx_superblock*>(calloc(1, bs));
      if (!copy) {
        chk_error("malloc(%u)\n", bs);
        return ORV_ENOMEM;
      }
      // Only the structure is copied; the rest of the block-sized allocation stays zero. The copy
      // is needed because c points into buf, which is released on return.
      memcpy(copy, c, sizeof(nx_superblock));
      *out = copy;
      return 0;
    }
  }
  chk_error("no valid checkpoint\n");
  return ORV_EILSEQ;
}
