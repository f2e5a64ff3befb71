// On-disk layout of a volume: the volume superblock (object type 13), its modified-by
// entries, the reaper's progress record for a volume, and the flag bits of the superblock.
//
// All integers are little-endian; the structs below are the exact byte layout on a
// little-endian host. This header has no code, so that the container's checks can read a
// volume superblock without linking the volume library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/layout/obj_phys.h"

inline constexpr uint32_t VELK_MAGIC = 0x42534b56u;  // "VKSB"
inline constexpr uint32_t VELK_MODIFIED_NAMELEN = 32;
inline constexpr uint32_t VELK_MAX_HIST = 8;
inline constexpr uint32_t VELK_VOLNAME_LEN = 256;
inline constexpr uint32_t VELK_MIN_DOC_ID = 3;
inline constexpr uint64_t VELK_FIRST_OBJ_ID = 16;

// velk_incompatible_features
inline constexpr uint64_t VELK_INCOMPAT_CASE_INSENSITIVE = 0x1;
// velk_fs_flags
inline constexpr uint64_t VELK_FS_UNENCRYPTED = 0x1;
inline constexpr uint64_t VELK_FS_EFFACEABLE = 0x2;
inline constexpr uint64_t VELK_FS_EXTENT_FLAGS = 0x8;

struct velk_modified_by_entry {
  char id[VELK_MODIFIED_NAMELEN];
  uint64_t timestamp;
  uint64_t last_xid;
};
static_assert(sizeof(velk_modified_by_entry) == 48);

struct wrapped_meta_crypto_state {
  uint16_t major_version;
  uint16_t minor_version;
  uint32_t cpflags;
  uint32_t persistent_class;
  uint32_t key_os_version;
  uint16_t key_revision;
  uint16_t unused;
};
static_assert(sizeof(wrapped_meta_crypto_state) == 20);

struct velk_sb {
  obj_phys velk_o;
  uint32_t velk_magic;
  uint32_t velk_fs_index;
  uint64_t velk_features;
  uint64_t velk_readonly_compatible_features;
  uint64_t velk_incompatible_features;
  uint64_t velk_unmount_time;
  uint64_t velk_fs_reserve_block_count;
  uint64_t velk_fs_quota_block_count;
  uint64_t velk_fs_alloc_count;
  wrapped_meta_crypto_state velk_meta_crypto;
  uint32_t velk_root_tree_type;
  uint32_t velk_extentref_tree_type;
  uint32_t velk_snap_meta_tree_type;
  uint64_t velk_omap_oid;
  uint64_t velk_root_tree_oid;
  uint64_t velk_extentref_tree_oid;
  uint64_t velk_snap_meta_tree_oid;
  uint64_t velk_revert_to_xid;
  uint64_t velk_revert_to_sblock_oid;
  uint64_t velk_next_obj_id;
  uint64_t velk_num_files;
  uint64_t velk_num_directories;
  uint64_t velk_num_symlinks;
  uint64_t velk_num_other_fsobjects;
  uint64_t velk_num_snapshots;
  uint64_t velk_total_blocks_alloced;
  uint64_t velk_total_blocks_freed;
  uint8_t velk_vol_uuid[16];
  uint64_t velk_last_mod_time;
  uint64_t velk_fs_flags;
  velk_modified_by_entry velk_formatted_by;
  velk_modified_by_entry velk_modified_by[VELK_MAX_HIST];
  char velk_volname[VELK_VOLNAME_LEN];
  uint32_t velk_next_doc_id;
  uint16_t velk_role;
  uint16_t velk_reserved;
};
static_assert(offsetof(velk_sb, velk_magic) == 32);
static_assert(offsetof(velk_sb, velk_meta_crypto) == 96);
static_assert(offsetof(velk_sb, velk_root_tree_type) == 116);
static_assert(offsetof(velk_sb, velk_omap_oid) == 128);
static_assert(offsetof(velk_sb, velk_next_obj_id) == 176);
static_assert(offsetof(velk_sb, velk_vol_uuid) == 240);
static_assert(offsetof(velk_sb, velk_fs_flags) == 264);
static_assert(offsetof(velk_sb, velk_formatted_by) == 272);
static_assert(offsetof(velk_sb, velk_modified_by) == 320);
static_assert(offsetof(velk_sb, velk_volname) == 704);
static_assert(offsetof(velk_sb, velk_next_doc_id) == 960);
static_assert(sizeof(velk_sb) == 968);

// The reaper's progress record for a deleted volume.
struct velk_reap_state {
  uint64_t next_block;
  uint64_t snap_xid;
  uint32_t phase;
} __attribute__((packed));
static_assert(sizeof(velk_reap_state) == 20);
