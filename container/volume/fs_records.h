// File-system records: the key and value encoding of the records of a volume's three trees
// (file-system tree, extent-reference tree, snapshot metadata tree), the order of keys
// (fs_key_cmp, the comparator of all three), the in-memory record jobj, and the record
// operations: insert, update, merge, remove, lookup and iteration.
//
// Ownership: a jobj is allocated by the codec (key_val_to_jobj, lookups) or by jobj_alloc
// and is owned by whoever holds it; jobj_free releases it with what it owns (a directory
// record's or inode's extended fields, a symbolic-link target, a snapshot name copy).
//
// Errors: 22 bad key room, a key that fails its check, unknown record type or kind, a file
// extent longer than 56 bits, a tree index other than 1 to 3; 7 a record that does not fit
// its buffer; 12 no memory; 2 nothing found. Stored counts change by merging a delta
// (kind 4); a physical extent of kind New with a negative count is a corruption (92).
#pragma once

#include <pthread.h>

#include <cstdint>

#include "container/tree/btree.h"
#include "container/volume/xfields.h"

struct velk_t;

enum jobj_type : uint8_t {
  J_ANY = 0,
  J_SNAP_METADATA = 1,
  J_PHYS_EXTENT = 2,
  J_INODE = 3,
  J_XATTR = 4,
  J_SIBLING_LINK = 5,
  J_DSTREAM_ID = 6,
  J_CRYPTO_STATE = 7,
  J_FILE_EXTENT = 8,
  J_DIR_RECORD = 9,
  J_DIR_SIZE = 10,
  J_SNAP_NAME = 11,
  J_INVALID = 15,
};

enum jobj_kind : uint8_t {
  JK_ANY = 0,
  JK_NEW = 1,
  JK_UPDATE = 2,
  JK_DEAD = 3,
  JK_REFCNT_UPD = 4,
};

inline constexpr uint64_t J_OBJ_ID_MASK = 0x0fffffffffffffffull;
inline constexpr uint32_t J_KEY_BUF = 832;
inline constexpr uint32_t J_VAL_BUF = 3808;
inline constexpr uint32_t J_INODE_VAL_SIZE = 92;
inline constexpr uint32_t J_DREC_VAL_SIZE = 18;
inline constexpr uint64_t J_FEXT_MAX_LEN = (1ull << 56) - 1;

// Tree indexes of fs_get_tree and the record operations.
inline constexpr int FS_TREE = 1;
inline constexpr int EXTENTREF_TREE = 2;
inline constexpr int SNAP_META_TREE = 3;

// Inode internal flags (stored).
inline constexpr uint64_t INODE_NO_COUNT = 0x1;
inline constexpr uint64_t INODE_MAINTAIN_DIR_STATS = 0x2;
inline constexpr uint64_t INODE_DIR_STATS_ORIGIN = 0x4;
inline constexpr uint64_t INODE_MAY_SHARE = 0x10;
inline constexpr uint64_t INODE_IS_SPARSE = 0x200;
// Inode in-memory flags (never stored).
inline constexpr uint64_t JI_DELETED = 0x8;
inline constexpr uint64_t JI_DELETED2 = 0x10;
inline constexpr uint64_t JI_PURGATORY = 0x80;
inline constexpr uint64_t JI_REMOVE_CHILDREN = 0x200;
inline constexpr uint64_t JI_RELEASING = 0x10000;
inline constexpr uint64_t JI_CRYPTO_LOADED = 0x20000;
inline constexpr uint64_t JI_DIRTY = 0x40000;
inline constexpr uint64_t JI_LAST_LINK = 0x40000000;

struct jobj {
  uint8_t type;
  uint8_t kind;
  uint16_t len;  // bytes allocated (names included)
  uint64_t obj_id;
};

struct dstream {
  uint64_t size;
  uint64_t alloced_size;
  uint64_t default_crypto_id;
  uint64_t bytes_written;
  uint64_t unused;
};
static_assert(sizeof(dstream) == 40);

struct crypto_state_head {
  uint16_t major_version;
  uint16_t minor_version;
  uint32_t cpflags;
  uint32_t persistent_class;
  uint32_t key_os_version;
  uint16_t key_revision;
  uint16_t key_len;
};
static_assert(sizeof(crypto_state_head) == 20);

struct linkid_node {
  linkid_node* next;
  uint32_t busy;
  uint64_t link_id;
};

struct jobj_inode : jobj {
  uint64_t parent_id;
  uint64_t private_id;
  uint64_t create_time, mod_time, change_time, access_time;
  uint64_t internal_flags;
  uint32_t nchildren_or_nlink;
  uint32_t default_protection_class;
  uint32_t change_counter;
  uint32_t bsd_flags;
  uint32_t uid, gid;
  uint16_t mode;
  uint64_t mem_flags;
  pthread_rwlock_t ino_lock, io_lock;
  bool locks_init;
  uint64_t hint, child_hint;
  char* symlink;
  uint16_t symlink_len;
  linkid_node* linkids;
  uint32_t linkid_count;
  xfields xf;
};

struct jobj_snap_metadata : jobj {
  uint64_t extentref_tree_oid, sblock_oid, create_time, change_time, inum;
  uint32_t extentref_tree_type, reserved;
  uint16_t name_len;
  char* name;
};

struct jobj_phys_extent : jobj {
  uint64_t length;  // blocks, 60 bits
  uint64_t owning_obj_id;
  int32_t refcnt;
};

struct jobj_xattr : jobj {
  uint32_t flags;
  uint16_t name_len;
  uint16_t xdata_len;
  char* name;     // name_len bytes (inline after the record)
  uint8_t* data;  // xdata_len bytes (inline after the name)
};

struct jobj_sibling_link : jobj {
  uint64_t sibling_id;
  uint64_t parent_id;
  uint16_t name_len;
  char* name;
};

struct jobj_dstream_id : jobj {
  uint32_t refcnt;
};

struct jobj_crypto_state : jobj {
  uint32_t refcnt;
  crypto_state_head state;
  uint8_t* key;
};

struct jobj_file_extent : jobj {
  uint64_t logical_addr;
  uint64_t phys_block_num;
  uint64_t crypto_id;
  uint64_t length;
  uint8_t flags;
};

struct jobj_drec : jobj {
  uint64_t file_id;
  uint64_t date_added;
  xfields xf;
  uint32_t name_hash;
  uint16_t flags;
  uint16_t name_len;
  char* name;  // name_len bytes with the NUL
};

struct jobj_dir_size : jobj {
  uint64_t num_children;
  int64_t total_size;
  uint64_t gen_count;
  uint64_t chained_key;
};

struct jobj_snap_name : jobj {
  uint64_t snap_xid;
  uint16_t name_len;
  char* name;
};

// Allocation of an empty record of a type (names copied in by the caller through the
// pointers; name_len bytes are allocated with it). Null without memory.
jobj* jobj_alloc(uint8_t type, uint8_t kind, uint64_t obj_id, uint32_t name_len,
                 uint32_t data_len = 0);
void jobj_free(jobj* j);
void jobj_release(jobj* j);
// A deep copy (names, extended fields); null without memory.
jobj* jobj_copy(const jobj* j);

// Key header helpers.
inline uint64_t jkey_hdr(uint64_t obj_id, uint8_t type) {
  return (obj_id & J_OBJ_ID_MASK) | (static_cast<uint64_t>(type) << 60);
}
bool velk_hashed_names(const velk_t* velk);

int jobj_to_key(velk_t* velk, const jobj* j, void* key_buf, uint32_t* out_key_len);
int jobj_to_key_val(velk_t* velk, const jobj* j, void* key_buf, uint32_t* in_out_key_len,
                    void* val_buf, uint32_t val_room, uint32_t* out_val_len);
uint32_t jobj_val_size(const jobj* j);
jobj* key_val_to_jobj(velk_t* velk, const void* key, uint32_t key_len, const void* val,
                      uint32_t val_len);

int fs_get_tree(velk_t* velk, int tree_index, uint64_t xid, btree_node_t** out);
void fs_put_tree(btree_node_t* t);
int modify_jobj(velk_t* velk, btree_node_t* tree, jobj* j, uint64_t xid, int how);
int insert_jobj(velk_t* velk, int tree_index, jobj* j, uint64_t xid);
int update_jobj(velk_t* velk, int tree_index, jobj* j, uint64_t xid);
int remove_jobj(velk_t* velk, int tree_index, jobj* j, uint64_t xid);
int lookup_jobj(velk_t* velk, int tree_index, uint64_t* hint, const jobj* key, jobj** out);
int lookup_file_extent(velk_t* velk, uint64_t dstream_id, uint64_t offset, uint64_t* hint,
                       jobj** out);
// The logical end of the stream's last FileExtent record (0 when it has none).
int file_extents_end(velk_t* velk, uint64_t dstream_id, uint64_t* end);
typedef int (*jobj_iter_fn)(jobj* j, void* ctx);
int iterate_jobjs_with_hint(velk_t* velk, int tree_index, uint64_t xid, const jobj* start,
                            jobj_iter_fn callback, void* ctx, uint64_t* hint);
int iterate_jobjs(velk_t* velk, int tree_index, uint64_t xid, const jobj* start,
                  jobj_iter_fn callback, void* ctx);

uint64_t fs_next_obj_id(velk_t* velk);
uint32_t fs_next_doc_id(velk_t* velk);

int fs_key_cmp(void* velk, const void* k1, uint32_t len1, const void* k2, uint32_t len2,
               int* out_result);
void jobj_refcnt_merge(void* ctx, void* node_key, const void* key, uint32_t klen, void* node_val,
                       const void* new_val, uint32_t node_vlen);
// Formats a record for diagnostics into buf (always NUL-terminated when room > 0).
void jobj_print(char* buf, uint32_t room, const void* key, uint32_t key_len, const void* val,
                uint32_t val_len, bool valid);
// Registers fs_key_cmp for subtypes 14 to 16 (idempotent).
void fs_register_key_cmps();

// Utilities.
uint64_t time_now_ns();
uint8_t mode_to_dtype(uint16_t mode);
uint64_t range_intersect(uint64_t s1, uint64_t e1, uint64_t s2, uint64_t e2, uint64_t* out_s,
                         uint64_t* out_e);
