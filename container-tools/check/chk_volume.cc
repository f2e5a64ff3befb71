// Volume superblock checks and the counter comparison with what the walks counted.
#include <string.h>

#include "container-tools/check/chk.h"
#include "container-tools/check/chk_log.h"
#include "container/volume/fs_records.h"
#include "platform/base/errors.h"

// Checks a volume superblock field by field against the container superblock and the clock, then
// compares its object counters with what the walks found. Findings that only warn let the check go
// on, while most errors end it with ORV_EILSEQ. Repairs are offered through chk_ask and change
// only the structure in memory, setting *dirty so that the caller knows it differs from what was
// read. The crypto state check here only warns and returns 0.
int check_crypto_state(const wrapped_meta_crypto_state* m, const velk_sb* vsb) {
  const unsigned long long oid = vsb->velk_o.o_oid;
  if (m->major_version != 5) {
    chk_warning("velk object (oid 0x%llx): crypto major version (%u) is not CP_CURRENT (%u)\n", oid,
                unsigned(m->major_version), 5u);
  }
  if (m->cpflags != 0)
    chk_warning("velk object (oid 0x%llx): cpflags (%u) should be 0\n", oid, m->cpflags);
  return 0;
}

namespace {

// The search stops at n bytes, so it can be used on a field that may lack its terminator.
bool HasNul(const char* s, size_t n) { return memchr(s, 0, n) != nullptr; }

}  // namespace

// Returns 0 when the checks finish, 1 when the volume is left unchecked and ORV_EILSEQ on a fatal
// defect or a refused repair. *dirty is set but not cleared here, so the caller must initialise
// it, and it may be 1 even when a later check fails.
int check_volume_superblock(const nx_superblock* nx, velk_sb* v, uint32_t index, int* dirty,
                            checker_options* opts) {
  auto ull = [](uint64_t x) { return (unsigned long long)x; };
  const unsigned long long oid = v->velk_o.o_oid, xid = v->velk_o.o_xid;
  // Read once, so that every timestamp is compared with the same moment.
  const uint64_t now = time_now_ns();
  const uint64_t cnt = nx->nx_block_count;
// Each message using this prefix must pass fsi as its first argument, to match the %u.
#define PFX "velk_sb at velk_fs_index (%u): "
  const unsigned fsi = v->velk_fs_index;
  // Tested before the rest, because without the right magic the other fields cannot be taken for a
  // volume superblock.
  if (v->velk_magic != VELK_MAGIC) {
    chk_error(PFX "velk_magic invalid: %d\n", fsi, int(v->velk_magic));
    return ORV_EILSEQ;
  }
  if (v->velk_fs_index != index) {
    chk_error("velk_fs_index (%d) is not valid (%d)\n", int(v->velk_fs_index), int(index));
    if (!chk_ask("Fix velk_fs_index (oid 0x%llx, xid 0x%llx)? ", oid, xid)) return ORV_EILSEQ;
    v->velk_fs_index = index;
    *dirty = 1;
  }
  if (v->velk_features)
    chk_warning(PFX "velk_features describes new features (%llu)\n", fsi, ull(v->velk_features));
  if (v->velk_readonly_compatible_features) {
    chk_warning(PFX "velk_readonly_compatible_features has unsupported flags: (0x%llX)\n", fsi,
                ull(v->velk_readonly_compatible_features));
    // Unknown features of this kind still allow reading, so the check continues but no longer
    // agrees to repairs.
    chk_answer_no_from_now(opts);
  }
  // The mask takes out the one bit handled separately below; any other bit set is fatal.
  if (v->velk_incompatible_features & ~VELK_INCOMPAT_CASE_INSENSITIVE) {
    chk_error(PFX "velk_incompatible_features has unsupported flags: (0x%llX)\n", fsi,
              ull(v->velk_incompatible_features));
    return ORV_EILSEQ;
  }
  if (v->velk_incompatible_features & VELK_INCOMPAT_CASE_INSENSITIVE) {
    // Names of such a volume are ordered by their hashes, which this checker does not follow:
    // the volume is left unchecked (the run cannot then call the container verified).
    chk_warning("Hit a case-insensitive volume, returning early.\n");
    return 1;
  }
  if (v->velk_unmount_time > now) {
    chk_warning(PFX "velk_unmount_time is invalid (%llu), is greater than current time (%llu)\n",
                fsi, ull(v->velk_unmount_time), ull(now));
  }
  const uint64_t reserve = v->velk_fs_reserve_block_count, quota = v->velk_fs_quota_block_count;
  // A reserve or quota of 0 counts as not set and skips its tests. With 1000 blocks in the
  // container, a reserve of 1001 is fatal.
  if (reserve && reserve > cnt) {
    chk_error(PFX
              "velk_fs_reserve_block_count (%llu) is greater than nx_block_count (%llu) for a "
              "Fixed FS\n",
              fsi, ull(reserve), ull(cnt));
    return ORV_EILSEQ;
  }
  // The reserve has to fit inside the quota: a quota of 500 with a reserve of 600 fails, while
  // equal values pass.
  if (quota && quota < reserve) {
    chk_error(PFX
              "velk_fs_reserve_block_count (%llu) must not be greater than "
              "velk_fs_quota_block_count (%llu)\n",
              fsi, ull(reserve), ull(quota));
    return ORV_EILSEQ;
  }
  // Only a warning, unlike the reserve: a quota is an upper limit and does not promise that the
  // blocks exist.
  if (quota && quota > cnt) {
    chk_warning(PFX
                "velk_fs_quota_block_count (%llu) should not be greater than nx_block_count "
                "(%llu) for an FS with quota\n",
                fsi, ull(quota), ull(cnt));
  }
  if (quota && quota < v->velk_fs_alloc_count) {
    chk_error(PFX
              "velk_fs_alloc_count (%llu) must not be greater than velk_fs_quota_block_count "
              "(%llu)\n",
              fsi, ull(v->velk_fs_alloc_count), ull(quota));
    return ORV_EILSEQ;
  }
  // Unexpected tree types only warn, whereas a zero oid in the tests that follow is fatal, as it
  // names no tree to look into.
  if (v->velk_root_tree_type != 2)
    chk_warning(PFX "velk_root_tree_type is invalid: %u\n", fsi, v->velk_root_tree_type);
  if (v->velk_extentref_tree_type != 0x40000002u)
    chk_warning(PFX "velk_extentref_tree_type is invalid: %u\n", fsi, v->velk_extentref_tree_type);
  if (v->velk_snap_meta_tree_type != 0x40000002u)
    chk_warning(PFX "velk_snap_meta_tree_type is invalid: %u\n", fsi, v->velk_snap_meta_tree_type);
  if (v->velk_omap_oid == 0) {
    chk_error(PFX "velk_omap_oid is invalid.\n", fsi);
    return ORV_EILSEQ;
  }
  if (v->velk_root_tree_oid == 0) {
    chk_error(PFX "velk_root_tree_oid is invalid.\n", fsi);
    return ORV_EILSEQ;
  }
  if (v->velk_extentref_tree_oid == 0) {
    chk_error(PFX "velk_extentref_tree_oid is invalid.\n", fsi);
    return ORV_EILSEQ;
  }
  // A value of 0 means no revert is requested and passes whenever nx_next_xid is above 0; any
  // other value must belong to an earlier transaction.
  if (v->velk_revert_to_xid >= nx->nx_next_xid) {
    chk_error(PFX "velk_revert_to_xid is invalid (%llu), should be less than nx_next_xid (%llu)\n",
              fsi, ull(v->velk_revert_to_xid), ull(nx->nx_next_xid));
    return ORV_EILSEQ;
  }
  // A requested revert also needs the superblock to go back to.
  if (v->velk_revert_to_xid && v->velk_revert_to_sblock_oid == 0) {
    chk_error(PFX "velk_revert_to_xid is %llu, but sblock oid is invalid\n", fsi,
              ull(v->velk_revert_to_xid));
    return ORV_EILSEQ;
  }
  if (v->velk_total_blocks_freed > v->velk_total_blocks_alloced) {
    chk_warning(PFX
                "velk_total_blocks_freed (%llu) should not be greater than "
                "velk_total_blocks_alloced (%llu)\n",
                fsi, ull(v->velk_total_blocks_freed), ull(v->velk_total_blocks_alloced));
  }
  static const uint8_t zero[16] = {};
  if (memcmp(v->velk_vol_uuid, zero, 16) == 0) {
    chk_error(PFX "velk_vol_uuid is NULL\n", fsi);
    return ORV_EILSEQ;
  }
  if (v->velk_last_mod_time > now) {
    chk_warning(PFX "velk_last_mod_time is invalid (%llu), is greater than current time (%llu)\n",
                fsi, ull(v->velk_last_mod_time), ull(now));
  }
  // True when any bit above the lowest four is set: 15 passes, 16 and 17 warn.
  if (v->velk_fs_flags >= 16)
    chk_warning(PFX "velk_fs_flags has an unknown flag set 0x%llx\n", fsi, ull(v->velk_fs_flags));
  // The result can be ignored because the function reports only by warnings.
  if (!(v->velk_fs_flags & VELK_FS_UNENCRYPTED)) check_crypto_state(&v->velk_meta_crypto, v);
  if (v->velk_volname[0] == 0) {
    chk_error(PFX "velk_volname[0] == 0\n", fsi);
    return ORV_EILSEQ;
  }
  velk_modified_by_entry* fb = &v->velk_formatted_by;
  // The precision of 32 in the message keeps printing inside the field even though no terminator
  // was found. An accepted repair overwrites the last byte, which cuts the text to 31 characters.
  if (!HasNul(fb->id, VELK_MODIFIED_NAMELEN)) {
    chk_error(PFX "velk_formatted_by.id (%.*s) is not NULL terminated.\n", fsi, 32, fb->id);
    if (!chk_ask("Fix velk_formatted_by.id (oid 0x%llx, xid 0x%llx)? ", oid, xid))
      return ORV_EILSEQ;
    fb->id[31] = 0;
    *dirty = 1;
  }
  if (fb->timestamp > now) {
    chk_warning(PFX
                "velk_formatted_by.timestamp is invalid (%llu), is greater than current time "
                "(%llu)\n",
                fsi, ull(fb->timestamp), ull(now));
  }
  if (fb->last_xid > nx->nx_next_xid) {
    chk_warning(PFX "velk_formatted_by.last_xid (0x%llx) is greater than nx_next_xid (0x%llx)\n",
                fsi, ull(fb->last_xid), ull(nx->nx_next_xid));
  }
  for (int i = 0; i < int(VELK_MAX_HIST); i++) {
    velk_modified_by_entry* m = &v->velk_modified_by[i];
    // The history ends at the first entry with timestamp 0; entries after it are not examined.
    if (m->timestamp == 0) break;
    if (!HasNul(m->id, VELK_MODIFIED_NAMELEN)) {
      chk_error(PFX "velk_modified_by[%d].id (%.*s) is not NULL terminated.\n", fsi, i, 32, m->id);
      if (!chk_ask("Fix velk_modified_by[%d].id (oid 0x%llx, xid 0x%llx)? ", i, oid, xid))
        return ORV_EILSEQ;
      m->id[31] = 0;
      *dirty = 1;
    }
    if (m->timestamp > now) {
      chk_warning(PFX
                  "velk_modified_by[%d].timestamp is invalid (%llu), is greater than current "
                  "time (%llu)\n",
                  fsi, i, ull(m->timestamp), ull(now));
    }
    if (m->last_xid > nx->nx_next_xid) {
      chk_warning(PFX
                  "velk_modified_by[%d].last_xid is invalid (0x%llx), is greater than "
                  "nx_next_xid (0x%llx)\n",
                  fsi, i, ull(m->last_xid), ull(nx->nx_next_xid));
    }
  }
  // Same repair as for the ids above, on a 256-byte field: the name is cut to 255 bytes, and a
  // refusal is fatal.
  if (!HasNul(v->velk_volname, VELK_VOLNAME_LEN)) {
    chk_error(PFX "velk_volname (%.*s) is not NULL terminated.\n", fsi, 256, v->velk_volname);
    if (!chk_ask("Fix velk_volname (oid 0x%llx, xid 0x%llx)? ", oid, xid)) return ORV_EILSEQ;
    v->velk_volname[255] = 0;
    *dirty = 1;
  }
  if (v->velk_next_doc_id < VELK_MIN_DOC_ID) {
    chk_error(PFX "velk_next_doc_id (%u) should not be less than MIN_DOC_ID (%d)\n", fsi,
              v->velk_next_doc_id, int(VELK_MIN_DOC_ID));
    return ORV_EILSEQ;
  }
#undef PFX
  return 0;
}

// v is the stored superblock and s carries the counted values in the same fields. Only a refused
// repair of velk_next_obj_id gives ORV_EILSEQ; wrong counts leave the result at 0.
int check_volume_counters(velk_sb* v, const velk_sb* s, int* dirty) {
  auto ull = [](uint64_t x) { return (unsigned long long)x; };
  const unsigned long long oid = v->velk_o.o_oid, xid = v->velk_o.o_xid;
  // Only a stored value that is too low is wrong, since it could hand out an id already in use.
  // Stored 500 against counted 480 passes; 480 against 500 is reported and can be raised to 500.
  if (v->velk_next_obj_id < s->velk_next_obj_id) {
    chk_error("velk_next_obj_id (%llu) is not valid (%llu)\n", ull(v->velk_next_obj_id),
              ull(s->velk_next_obj_id));
    if (!chk_ask("Fix velk_next_obj_id (oid 0x%llx, xid 0x%llx)? ", oid, xid)) return ORV_EILSEQ;
    v->velk_next_obj_id = s->velk_next_obj_id;
    *dirty = 1;
  }
  // Each row points at the stored field, so an accepted repair writes straight into v. A further
  // counter needs only another row.
  struct Row {
    uint64_t* stored;
    uint64_t counted;
    const char* name;
  } rows[] = {
      {&v->velk_num_files, s->velk_num_files, "velk_num_files"},
      {&v->velk_num_directories, s->velk_num_directories, "velk_num_directories"},
      {&v->velk_num_symlinks, s->velk_num_symlinks, "velk_num_symlinks"},
      {&v->velk_num_other_fsobjects, s->velk_num_other_fsobjects, "velk_num_other_fsobjects"},
      {&v->velk_num_snapshots, s->velk_num_snapshots, "velk_num_snapshots"},
  };
  for (Row& r : rows) {
    if (*r.stored == r.counted) continue;
    chk_warning("%s (%llu) is not valid (%llu)\n", r.name, ull(*r.stored), ull(r.counted));
    // Asked separately for each counter; a refusal keeps that stored value and moves on to the
    // next row.
    if (chk_ask("Fix %s (oid 0x%llx, xid 0x%llx)? ", r.name, oid, xid)) {
      *r.stored = r.counted;
      *dirty = 1;
    }
  }
  return 0;
}
