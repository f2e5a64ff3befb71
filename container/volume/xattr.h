// Extended attributes: Xattr records keyed by object id and name. A value whose record fits a
// tree node (at most 3804 bytes) is embedded in the record; the target of a symbolic link is
// the attribute "com.tavix.fs.symlink" (flags 0x6).
//
// Errors: 2 absent; 22 a protected attribute removed without force, or no link target to
// copy; 12 no memory; tree errors as they come.
#pragma once

#include <cstdint>
#include <string>

#include "container/volume/fs_records.h"

struct velk_t;

inline constexpr uint16_t XATTR_DATA_STREAM = 0x1;
inline constexpr uint16_t XATTR_DATA_EMBEDDED = 0x2;
inline constexpr uint16_t XATTR_FILE_SYSTEM_OWNED = 0x4;
inline constexpr uint32_t XATTR_MAX_EMBEDDED = 3804;

int fs_lookup_xattr_with_hint(velk_t* velk, uint64_t oid, uint64_t* hint, const char* name,
                              jobj_xattr** out);
int fs_lookup_xattr(velk_t* velk, uint64_t oid, uint64_t* hint, const char* name, jobj_xattr** out);
int xattr_fits_inline(velk_t* velk, uint32_t name_len, uint64_t data_len, bool* out);
int fs_set_xattr(velk_t* velk, uint64_t oid, const char* name, const void* value, uint32_t len,
                 uint64_t xid);
int fs_remove_xattr(velk_t* velk, uint64_t oid, uint64_t* hint, const char* name, int force,
                    uint64_t xid);
int remove_all_xattrs(velk_t* velk, jobj_inode* inode, uint64_t xid);
int xattr_get_dstream(const jobj_xattr* x, void* out48);
int copy_symlink_target(velk_t* velk, jobj_inode* from, jobj_inode* to, uint64_t xid);

// Values too large for the record (over 3804 bytes, or a record that would not fit a node)
// live in a data stream of their own: the value holds {u64 stream id, dstream}. Replacing or
// removing such an attribute releases its stream (extents, crypto reference, DstreamID).
inline constexpr uint64_t XATTR_STREAM_MAX = 64ull << 20;  // largest value read back
struct dstream;
int xattr_write_stream(velk_t* velk, uint64_t oid, const void* value, uint32_t len, uint64_t xid,
                       uint8_t out48[48]);
int xattr_release_stream(velk_t* velk, uint64_t id, dstream* ds, uint64_t xid);
// The value of an attribute, embedded or streamed (2 absent; 27 a stream over XATTR_STREAM_MAX).
int fs_read_xattr(velk_t* velk, uint64_t oid, const char* name, std::string* out);
// Copies every FileExtent of a stream to another (block and crypto references raised); a
// failing extent's error is returned and the copies made are taken back.
int copy_stream_extents(velk_t* velk, uint64_t from_stream, uint64_t to_stream, uint64_t xid);
// Copies every attribute of source (not its link target) to target_oid; a streamed value
// gets a stream of its own sharing the source's blocks. The first error is returned.
int clone_xattrs(velk_t* velk, jobj_inode* source, uint64_t target_oid, uint64_t xid);
