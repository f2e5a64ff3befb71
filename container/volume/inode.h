// Single-record operations of the namespace: loading inodes, directory records and their
// look-ups (case-insensitive volumes find a name by its hash and folded comparison), sibling
// links of hard links, directory-size bookkeeping and the purgatory (the private directory,
// inode 3, where objects wait while their contents are released, under "0x%llx-dead").
//
// Records handed out belong to the caller (jobj_free). Errors: 2 not found; 22 and 7 from the
// name rules; 12 no memory; 92 a DirSize chain longer than its bound or a damaged record.
#pragma once

#include <cstdint>

#include "container/volume/fs_records.h"

struct velk_t;

inline constexpr uint64_t VELK_ROOT_DIR_PARENT = 1;
inline constexpr uint64_t VELK_ROOT_DIR_INO = 2;
inline constexpr uint64_t VELK_PRIV_DIR_INO = 3;
// A DirSize chain is followed at most this many records.
inline constexpr uint32_t VELK_DIR_STATS_CHAIN_MAX = 1024;
inline constexpr const char* VELK_SYMLINK_XATTR = "com.tavix.fs.symlink";

jobj_inode* fs_get_inode_with_hint(velk_t* velk, uint64_t ino, uint64_t* hint);
jobj_inode* fs_get_inode(velk_t* velk, uint64_t ino);
jobj_inode* fs_lookup_inode(velk_t* velk, uint64_t ino);
dstream* inode_get_dstream(jobj_inode* inode);
dstream* fs_create_dstream(velk_t* velk, jobj_inode* inode, uint64_t xid, int* out_status);
void inode_touch(jobj_inode* inode, uint32_t what);
// The inode's name (extended field 4), or null.
const char* inode_name(const jobj_inode* inode);

int jobj_alloc_drec_with_hash(velk_t* velk, uint8_t kind, const char* name, uint32_t name_len,
                              int64_t hash, uint64_t parent_id, uint64_t file_id, jobj_drec** out);
int jobj_alloc_drec(velk_t* velk, uint8_t kind, const char* name, uint32_t name_len,
                    uint64_t parent_id, uint64_t file_id, jobj_drec** out);
int fs_lookup_drec(velk_t* velk, uint64_t parent_id, const char* name, uint32_t name_len,
                   uint64_t* hint, int64_t* out_hash, jobj_drec** out);
int drec_name_match_exact(jobj* j, void* ctx);
int drec_name_match_folded(jobj* j, void* ctx);
jobj_drec* fs_lookup_drec_in_dir(velk_t* velk, jobj_inode* dir, const char* name, uint32_t len);
int fs_lookup_drec_file_id(velk_t* velk, jobj_inode* dir, const char* name, uint32_t len,
                           uint64_t* out_file_id, uint64_t* out_sibling_id);

int insert_sibling_link(velk_t* velk, jobj_inode* inode, uint64_t sibling_id, uint64_t parent_id,
                        const char* name, uint32_t name_len, uint64_t xid);
int lookup_sibling_link(velk_t* velk, jobj_inode* inode, uint64_t sibling_id,
                        jobj_sibling_link** out);
int remove_sibling_link(velk_t* velk, jobj_inode* inode, uint64_t sibling_id, uint64_t xid);
void insert_sibling_map(velk_t* velk, uint64_t ino, uint64_t sibling_id);
int lookup_sibling_map(velk_t* velk, uint64_t ino, uint64_t* out_sibling_id);
void free_sibling_map(velk_t* velk);
void insert_linkid(jobj_inode* inode, uint64_t link_id);
uint64_t inode_current_linkid(const jobj_inode* inode);
void free_linkids(jobj_inode* inode);

int update_dir_size_state(velk_t* velk, jobj_inode* dir, int64_t children_delta, int64_t size_delta,
                          uint64_t xid);
int dir_stats_moved(velk_t* velk, jobj_inode* inode, jobj_inode* from_dir, jobj_inode* to_dir,
                    uint64_t xid);
int insert_purgatory_entry(velk_t* velk, jobj_inode* inode, jobj_inode* from_dir, uint64_t xid);
int remove_purgatory_entry(velk_t* velk, uint64_t ino, const char* name, uint32_t name_len,
                           uint64_t xid);
// "0x%llx-dead" of an inode number.
void purgatory_name(uint64_t ino, char out[64]);
