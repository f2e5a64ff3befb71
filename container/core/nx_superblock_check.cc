/*
 * Decides whether superblocks and checkpoint map blocks are consistent with themselves and with
 * each other. The superblock check counts failed field tests and folds a nonzero count into one
 * corruption code, while the map check stops at the first failure. The map check takes the xid,
 * ring position and window from a superblock, so that superblock should have passed its own check
 * first: the window arithmetic needs an index and a length below the ring size. The comparison of
 * two superblocks runs through all its tests, so one call logs each difference.
 */
#include "container/core/nx_superblock_check.h"

#include <cstring>
#include <initializer_list>

#include "container/core/acct_mem.h"
#include "container/core/corruption.h"
#include "container/core/fletcher64.h"
#include "container/core/nxlog.h"
#include "container/layout/obj_phys.h"
#include "platform/base/errors.h"

namespace {

// Tests of one checkpoint ring's geometry; returns the number of failures.
int check_area(uint64_t base, uint32_t blocks, uint32_t next, uint64_t block_count) {
  // One wrong value can fail several tests, so the result only means something as zero or nonzero.
  // `next` is an index into the ring, not a block address.
  int bad = 0;
  // The signed view rejects 0, where block 0 lies, and addresses with the top bit set.
  if ((int64_t)base <= 0) bad++;
  if (base >= block_count) bad++;
  if (blocks < NX_XP_MIN_BLOCKS) bad++;
  if (blocks >= block_count) bad++;
  if (next >= blocks) bad++;
  // The second half catches a sum that wraps: base ~0 with 8 blocks gives 7, which would pass the
  // first half.
  if (base + blocks > block_count || base + blocks < base) bad++;
  return bad;
}

bool type_code_in(uint32_t code, std::initializer_list<uint32_t> codes) {
  for (uint32_t c : codes)
    if (c == code) return true;
  return false;
}

}  // namespace

// The order of tests picks the code returned: a damaged magic in a buffer of exactly one block
// gives the corruption code, because the checksum is tested before the magic.
int nx_superblock_sanity_check(const void* buf, size_t size, bool checkpoint) {
  if (buf == nullptr || size < NX_MINIMUM_BLOCK_SIZE) return ORV_EINVAL;
  const nx_superblock* sb = static_cast<const nx_superblock*>(buf);
  // The checksum covers a whole block, so for block 0 it can be tested only if the buffer size
  // equals the block size that the superblock itself states.
  if (checkpoint || size == sb->nx_block_size) {
    if (obj_checksum_verify_phys(buf, (uint32_t)size) != 0) return nx_corruption_detected();
  }
  if (sb->nx_magic != NX_MAGIC) return ORV_EFTYPE;

  int bad = 0;
  if (sb->nx_o.o_oid != NX_SUPERBLOCK_OID) bad++;
  if (sb->nx_o.o_type != NX_SUPERBLOCK_TYPE_WORD) bad++;
  if (sb->nx_o.o_subtype != 0) bad++;
  if (sb->nx_block_size < NX_MINIMUM_BLOCK_SIZE || sb->nx_block_size > NX_MAXIMUM_BLOCK_SIZE) bad++;
  if (sb->nx_next_oid < NX_MINIMUM_NEXT_OID) bad++;
  bad += check_area(sb->nx_xp_desc_base, sb->nx_xp_desc_blocks, sb->nx_xp_desc_next,
                    sb->nx_block_count);
  bad += check_area(sb->nx_xp_data_base, sb->nx_xp_data_blocks, sb->nx_xp_data_next,
                    sb->nx_block_count);
  // The area that starts lower must end at or before the start of the other. Descriptor base 1
  // with 8 blocks ends at 9, so data base 9 passes and 8 fails. Equal bases take the else branch
  // and fail for any nonzero data block count.
  if (sb->nx_xp_desc_base < sb->nx_xp_data_base) {
    if (sb->nx_xp_data_base < sb->nx_xp_desc_base + sb->nx_xp_desc_blocks) bad++;
  } else {
    if (sb->nx_xp_desc_base < sb->nx_xp_data_base + sb->nx_xp_data_blocks) bad++;
  }

  // With an unknown incompatible feature bit, the object ids and the run fields are not judged;
  // the tests above have already counted.
  if ((sb->nx_incompatible_features & ~NX_INCOMPAT_KNOWN) == 0) {
    if (sb->nx_spaceman_oid == 0) bad++;
    if (sb->nx_omap_oid == 0) bad++;
    // All four fields must be zero. Block 0 may look like this, but a checkpoint copy may not, as
    // it has to describe its own run.
    bool never_checkpointed = sb->nx_xp_desc_len == 0 && sb->nx_xp_data_len == 0 &&
                              sb->nx_xp_desc_index == 0 && sb->nx_xp_data_index == 0;
    if (checkpoint || !never_checkpointed) {
      if (sb->nx_xp_desc_index >= sb->nx_xp_desc_blocks) bad++;
      if (sb->nx_xp_data_index >= sb->nx_xp_data_blocks) bad++;
      // A run has at least 2 blocks and never fills its ring: 2 to 7 for a ring of 8.
      if (sb->nx_xp_desc_len < 2 || sb->nx_xp_desc_len >= sb->nx_xp_desc_blocks) bad++;
      if (sb->nx_xp_data_len < 2 || sb->nx_xp_data_len >= sb->nx_xp_data_blocks) bad++;
    }
  }
  // The volume slot count bounds every walk over nx_fs_oid, whatever the features say.
  if (sb->nx_max_file_systems > NX_MAX_FILE_SYSTEMS) bad++;
  return bad ? nx_corruption_detected() : 0;
}

int checkpoint_map_validate(const nx_superblock* sb, const void* map_buf, uint64_t paddr,
                            bool last) {
  const uint32_t bs = sb->nx_block_size;
  // `bs` sets how many bytes are read from the map and is the divisor in the size test, so it is
  // bounded before either use.
  if (bs < NX_MINIMUM_BLOCK_SIZE || bs > NX_MAXIMUM_BLOCK_SIZE) return nx_corruption_detected();
  const checkpoint_map* map = static_cast<const checkpoint_map*>(map_buf);
  if (obj_checksum_verify_phys(map_buf, bs) != 0) return nx_corruption_detected();
  // A map carries its own block address as object id and the xid of its superblock, so a map of
  // another checkpoint is rejected even if its checksum is good.
  if (map->cpm_o.o_type != CHECKPOINT_MAP_TYPE_WORD || map->cpm_o.o_subtype != 0 ||
      map->cpm_o.o_xid != sb->nx_o.o_xid || map->cpm_o.o_oid != paddr)
    return nx_corruption_detected();
  // This bound keeps the loop below inside the block.
  if (map->cpm_count == 0 || map->cpm_count > checkpoint_map_capacity(bs))
    return nx_corruption_detected();
  // Fails both ways: a last map without the flag, and an earlier map with it.
  if (((map->cpm_flags & CHECKPOINT_MAP_LAST) != 0) != last) return nx_corruption_detected();

  // 64-bit copies keep sums such as idx + len from wrapping at 32 bits.
  const uint64_t data_base = sb->nx_xp_data_base;
  const uint64_t data_blocks = sb->nx_xp_data_blocks;
  const uint64_t idx = sb->nx_xp_data_index;
  const uint64_t len = sb->nx_xp_data_len;
  for (uint32_t i = 0; i < map->cpm_count; i++) {
    const checkpoint_mapping& m = map->cpm_map[i];
    if ((m.cpm_type & OBJ_STORAGETYPE_MASK) != OBJ_EPHEMERAL) return nx_corruption_detected();
    if (!type_code_in(m.cpm_type & OBJ_TYPE_MASK, {2, 3, 4, 5, 17, 18}))
      return nx_corruption_detected();
    if ((m.cpm_subtype & OBJ_STORAGETYPE_MASK) != 0) return nx_corruption_detected();
    uint32_t sub = m.cpm_subtype & OBJ_TYPE_MASK;
    if (!type_code_in(sub, {0, 9, 11, 14, 15, 16, 19}) && (m.cpm_subtype & 0xffff) != 255)
      return nx_corruption_detected();
    if (m.cpm_oid == 0) return nx_corruption_detected();
    if (m.cpm_paddr < data_base || m.cpm_paddr >= data_base + data_blocks)
      return nx_corruption_detected();
    // The live window starts at idx and may wrap past the ring's end. With 16 blocks, idx 14 and
    // len 4 it holds offsets 14, 15, 0 and 1.
    uint64_t off = m.cpm_paddr - data_base;
    if (off >= idx) {
      if (off >= idx + len) return nx_corruption_detected();
    } else {
      // An offset below idx is moved up by one ring before the comparison. In that window offset 1
      // becomes 17, below 18, and passes; offset 2 becomes 18 and fails, as does 13, which becomes
      // 29.
      if (off + data_blocks >= idx + len) return nx_corruption_detected();
    }
    // Zero needs its own test because 0 % bs is 0.
    if (m.cpm_size == 0 || m.cpm_size % bs != 0) return nx_corruption_detected();
  }
  return 0;
}

bool nx_checkpoint_superblock_agrees_with_main_superblock(const nx_superblock* m,
                                                          const nx_superblock* c) {
  int bad = 0;
  if (memcmp(m->nx_uuid, c->nx_uuid, sizeof(m->nx_uuid)) != 0) {
    nxlog_error(__func__, __LINE__, "checkpoint<->superblock mismatch on uuid\n");
    bad++;
  }
  if (m->nx_block_size != c->nx_block_size) {
    nxlog_error(__func__, __LINE__, "checkpoint<->superblock mismatch on block size: %d %d\n",
                (int)m->nx_block_size, (int)c->nx_block_size);
    bad++;
  }
  if (m->nx_block_count != c->nx_block_count) {
    nxlog_error(__func__, __LINE__, "checkpoint<->superblock mismatch on block count: %lld %lld\n",
                (long long)m->nx_block_count, (long long)c->nx_block_count);
    bad++;
  }
  if (m->nx_xp_desc_blocks != c->nx_xp_desc_blocks) {
    nxlog_error(__func__, __LINE__,
                "checkpoint<->superblock mismatch on checkpoint descriptor block count: %d %d\n",
                (int)m->nx_xp_desc_blocks, (int)c->nx_xp_desc_blocks);
    bad++;
  }
  if (m->nx_xp_data_blocks != c->nx_xp_data_blocks) {
    nxlog_error(__func__, __LINE__,
                "checkpoint<->superblock mismatch on checkpoint data block count: %d %d\n",
                (int)m->nx_xp_data_blocks, (int)c->nx_xp_data_blocks);
    bad++;
  }
  if (m->nx_xp_desc_base != c->nx_xp_desc_base) {
    nxlog_error(__func__, __LINE__,
                "checkpoint<->superblock mismatch on checkpoint descriptor base address: %lld "
                "%lld\n",
                (long long)m->nx_xp_desc_base, (long long)c->nx_xp_desc_base);
    bad++;
  }
  if (m->nx_xp_data_base != c->nx_xp_data_base) {
    nxlog_error(__func__, __LINE__,
                "checkpoint<->superblock mismatch on checkpoint data base address: %lld %lld\n",
                (long long)m->nx_xp_data_base, (long long)c->nx_xp_data_base);
    bad++;
  }
  // Logged but not counted, so a lower xid does not change the result.
  if (c->nx_o.o_xid < m->nx_o.o_xid) {
    nxlog_error(__func__, __LINE__,
                "somehow the checkpoint superblock has a lower XID %lld than the main superblock "
                "%lld\n",
                (long long)c->nx_o.o_xid, (long long)m->nx_o.o_xid);
  }
  return bad == 0;
}
