// The checker's own readers and checks, shared by the check driver (run_checker).
//
// The checker never mounts the container and never uses the library's object cache or tree
// code: it reads raw blocks through its block-cache device (cached_dev.h), validates every
// object header itself (read_and_validate_obj), walks trees with its own bounds-checked
// code, and takes from the library only the key comparators, the checksum, the bitmap
// helpers and the strict UTF-8 decoder. Every defect is printed where it is found (through
// chk_error / chk_warning, "error: " and "warning: "), and the function returns 92; the
// driver turns results into its numbered phase messages and exit status.
//
// Repairs happen only through the message module's question (msgAskYesNo on the published
// context fsck_msg_ctx): chk_ask() is yes only for an explicit yes (answer mode yes, or "y"
// typed in plain style); no answer (GUI or XML in ask mode) repairs nothing.
//
// Bounds of the walks: B-tree depth CHK_MAX_TREE_DEPTH (a deeper walk is corruption, 92) and
// no node visited twice; reap lists at most the checkpoint data area's block count, with
// revisits detected; the checkpoint ring scan only over ring slots that lie on the device;
// objects of at most CHK_MAX_OBJECT_BYTES.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "container-tools/check/velkverify_entry.h"
#include "container/core/dev.h"
#include "container/core/nx_superblock.h"
#include "container/layout/velk_phys.h"
#include "container/tree/btree_node.h"

struct spaceman_phys;

inline constexpr uint32_t CHK_MAX_TREE_DEPTH = 64;
inline constexpr uint32_t CHK_MAX_KEY = 832;
inline constexpr uint32_t CHK_MAX_VAL = 3808;
inline constexpr uint32_t CHK_NO_CACHE = 0x10000;           // read/write flag: do not cache
inline constexpr uint32_t CHK_MAX_OBJECT_BYTES = 4u << 20;  // largest object the reader reads

// ---- questions -------------------------------------------------------------------------
// 1 only for an explicit yes.
int chk_ask(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Turns every later question into no (unsupported read-only-compatible features).
void chk_answer_no_from_now(checker_options* opts);

// ---- objects (validating reader) -------------------------------------------------------
const char* obj_type_short_name(uint16_t type, uint32_t subtype);

// The checker's crypto context, handed to the device for file-system tree nodes.
extern struct crypto_hash_entry* chk_crypto_ctx;

int _xp_get_obj_addr_and_size(dev_handle_t* dev, const nx_superblock* nx, uint64_t oid,
                              uint32_t type_flags, uint32_t type, uint64_t* paddr, uint32_t* size);
int _omap_get_obj_addr_and_size(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb,
                                uint64_t oid, uint64_t xid, uint64_t* paddr, uint32_t* size);
// Returns a malloc'ed buffer of the whole object or nullptr (reason printed).
void* read_and_validate_obj(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb,
                            uint32_t storage, uint64_t oid, uint64_t xid, uint32_t exp_flags,
                            uint32_t exp_type, uint32_t exp_subtype, uint64_t* out_paddr,
                            uint32_t* out_size, int record, uint32_t owner_tag);
int write_obj_with_checksum(dev_handle_t* dev, const nx_superblock* nx, void* obj, uint32_t subtype,
                            uint64_t paddr, uint32_t size);

// ---- validating lookup ----------------------------------------------------------------
struct lookup_state {
  dev_handle_t* dev;
  const nx_superblock* nx;
  const velk_sb* vsb;
  uint32_t block_size;
  uint64_t block_count;
};
struct tree_desc {
  uint32_t storage_kind;  // 1 physical, 2 ephemeral, 3 virtual
  uint32_t tree_kind;     // 2 B-tree, 4 mtree
  uint32_t subtype;
  uint32_t node_size;
  uint32_t key_size;
  uint32_t val_size;
  uint64_t root_oid;
  tree_key_cmp_fn cmp;
};
void tree_desc_init(tree_desc* d, uint32_t storage_kind, uint32_t tree_kind, uint32_t subtype,
                    uint32_t node_size, uint32_t key_size, uint32_t val_size, uint64_t root_oid,
                    tree_key_cmp_fn cmp);
void tree_desc_init_from_type(tree_desc* d, uint32_t storage_bits, uint32_t tree_kind,
                              uint32_t subtype, uint32_t node_size, uint32_t key_size,
                              uint32_t val_size, uint64_t root_oid, tree_key_cmp_fn cmp);
int read_obj_by_kind(lookup_state* st, void* buf, uint32_t kind, uint64_t oid, uint64_t xid,
                     uint32_t count);
int validated_lookup(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb,
                     const tree_desc* d, uint64_t xid, int mode, void* key, uint32_t* key_len,
                     uint32_t key_cap, void* val, uint32_t* val_len);
int validate_btree_node_header(const tree_desc* d, const uint8_t* node, int is_root,
                               uint32_t expected_level);
// A B-tree node's header fields as stored (nothing checked), and the bytes left for its table
// and entries in a node of node_size bytes.
struct chk_node_header {
  uint16_t flags, level;
  uint32_t nkeys;
  uint16_t toff, tlen, foff, flen, kfo, kfl, vfo, vfl;
  bool root, leaf, fixed;
  uint32_t avail;
};
chk_node_header chk_read_node_header(const uint8_t* n, uint32_t node_size);

// ---- container superblock and checkpoints ---------------------------------------------
int fsck_obj_phys(const void* obj, uint64_t next_xid, uint32_t type, uint32_t subtype,
                  uint64_t paddr, uint32_t size, uint32_t block_size, int record);
// Block 0 sized from nx_block_size (at least one device block); *code 0, 79 (damaged header,
// plausible checkpoint area) or an error.
void* read_container_superblock(dev_handle_t* dev, int record, int* code, uint32_t* out_size);
int check_nx_superblock(const nx_superblock* nx, checker_options* opts, int candidate);
int select_checkpoint(dev_handle_t* dev, const nx_superblock* nx0, nx_superblock** out);
int check_checkpoint_maps(dev_handle_t* dev, const nx_superblock* xp);
int compare_checkpoint_superblock(const nx_superblock* nx0, const nx_superblock* c, int first);

// ---- trees -------------------------------------------------------------------------------
struct tree_check_info {
  uint32_t bt_flags, bt_node_size, bt_key_size, bt_val_size;
  uint32_t longest_key, longest_val;
  uint64_t key_count, node_count;
};
typedef int (*chk_record_fn)(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb,
                             const void* key, uint16_t klen, const void* val, uint16_t vlen,
                             void* ctx, int* dirty);
int validate_node(uint8_t* node, tree_check_info* ti);
int node_entry_at(const uint8_t* node, const tree_check_info* ti, uint32_t i, uint8_t** key,
                  uint16_t* klen, uint8_t** val, uint16_t* vlen);
int check_tree(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb, uint32_t storage,
               uint64_t oid, uint64_t xid, uint32_t tree_kind, uint32_t subtype,
               tree_key_cmp_fn cmp, chk_record_fn rec, void* ctx, uint32_t exp_node,
               uint32_t exp_key, uint32_t exp_val, uint64_t* key_count, int record,
               uint32_t owner_tag);
void hex_dump(const void* buf, long len);

// ---- container checks ----------------------------------------------------------------
void* read_reaper(dev_handle_t* dev, const nx_superblock* nx);
void* read_spaceman(dev_handle_t* dev, const nx_superblock* nx, uint64_t* paddr, uint32_t* size);
int check_reaper(dev_handle_t* dev, const nx_superblock* nx, const void* reaper);
int check_spaceman(const nx_superblock* nx, const void* sm, uint32_t sm_size);
int check_omap(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb);
int check_omap_snapshots(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb,
                         uint64_t* count);
uint32_t tree_type_obj_type(uint32_t type_word);
uint32_t tree_type_storage(uint32_t type_word);

// ---- volumes --------------------------------------------------------------------------
// 0, 92, or 1 for a case-insensitive volume (warned; its trees are skipped).
int check_volume_superblock(const nx_superblock* nx, velk_sb* vsb, uint32_t index, int* dirty,
                            checker_options* opts);
int check_volume_counters(velk_sb* vsb, const velk_sb* stats, int* dirty);
int check_crypto_state(const wrapped_meta_crypto_state* m, const velk_sb* vsb);

// ---- records ---------------------------------------------------------------------------
int check_fs_record(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb, const void* key,
                    uint16_t klen, const void* val, uint16_t vlen, void* ctx, int* dirty);
int check_name_utf8(const uint8_t* name, uint32_t len);
void snapshot_set_reset();
void snapshot_set_free();

// ---- space verification ---------------------------------------------------------------
extern int chk_snapshot_second_pass;
void space_verify_reset();
void space_verify_free();
int space_verify_record_extent(uint64_t first, uint64_t count, uint64_t oid, uint32_t type,
                               uint32_t subtype, uint32_t tag);
int space_verify_check_allocated(dev_handle_t* dev, const nx_superblock* nx, const void* sm,
                                 uint32_t sm_size);
// The spaceman buffer is the object read from the checkpoint at sm_paddr; a cleared run
// raises its free counts and the object is written back there.
int space_verify_overallocation(dev_handle_t* dev, const nx_superblock* nx, void* sm,
                                uint32_t sm_size, uint64_t sm_paddr);
