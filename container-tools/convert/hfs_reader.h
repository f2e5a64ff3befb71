// The HFS Plus reader of the converter: one slice record per HFS Plus volume on the device,
// streams over forks (with their extents-overflow records), B-tree lookups, iteration and
// full scans, catalog keys and name conversion.
//
// Every on-disk integer is big-endian. Everything read from the volume is checked before use:
// node sizes are non-zero powers of two from 512 to 32768, node numbers lie below the total
// node count, every record offset and key length lies inside its node, and every walk over
// nodes (lookup descent, leaf chains, overflow records) stops after at most the tree's node
// count steps. A bad value fails with HFS_EBADTREE. Other failures are the platform's error
// numbers (platform/base/errors.h) or the reader's own codes below.
//
// All device I/O goes through the slice's read function (hfs_slice::io), which the converter
// points at its volume-manager mapping and device seam.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

inline constexpr int HFS_EBADTREE = 92;        // a bad header or tree (the platform's ORV_ECORRUPT)
inline constexpr int HFS_ENOTHFS = 120;        // not HFS Plus: signature or version
inline constexpr int HFS_EINCONSISTENT = 121;  // marked inconsistent (refused unless forced)
inline constexpr int HFS_EUNCLEAN = 122;       // unclean and not journaled (refused unless forced)
inline constexpr int HFS_ENOEXTENT = 123;      // a fork offset beyond the fork's extents

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t be64(const uint8_t* p) {
  return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4);
}
inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  put_be16(p, static_cast<uint16_t>(v >> 16));
  put_be16(p + 2, static_cast<uint16_t>(v));
}

struct hfs_extent {
  uint32_t start, count;
};

// Fork data (80 bytes on disk).
struct hfs_fork {
  uint64_t logical_size = 0;
  uint32_t total_blocks = 0;
  hfs_extent ext[8] = {};
};
hfs_fork hfs_fork_parse(const uint8_t* p80);

struct hfs_slice;

struct hfs_stream {
  hfs_slice* slice = nullptr;
  uint32_t file_id = 0;
  uint8_t fork_type = 0;  // 0 data, 0xFF resource
  uint64_t logical_size = 0;
  uint32_t total_blocks = 0;
  std::vector<hfs_extent> extents;
};

using hfs_compare_fn = int (*)(const uint8_t* k1, const uint8_t* k2);

struct hfs_btree {
  hfs_stream stream;
  hfs_compare_fn compare = nullptr;
  uint32_t root = 0, leaf_records = 0, first_leaf = 0, total_nodes = 0, free_nodes = 0;
  uint32_t node_size = 0, depth = 0;
  uint16_t max_key_len = 0;
  bool variable_index_keys = false;
  uint64_t in_use_bytes() const { return uint64_t(node_size) * (total_nodes - free_nodes); }
};

// One record of a node: its key (starting at the key length field) and data.
struct hfs_record {
  const uint8_t* key;
  uint32_t key_size;  // bytes of the key including its length field
  const uint8_t* data;
  uint32_t data_size;
};

struct hfs_inode_entry {
  uint32_t inode_num, file_id, date_added;
};

struct hfs_counters {
  uint32_t files = 0, folders = 0, symlinks = 0, hard_links = 0, hard_link_inodes = 0,
           long_names = 0, inline_eas = 0, fork_eas = 0, overflow_records = 0, long_ea_names = 0,
           crypto_states = 0, classes[7] = {};
  uint64_t symlink_bytes = 0, ea_bytes = 0;
};

// Reads (or writes) len bytes at a slice byte offset: 0 or an error number.
struct hfs_io {
  virtual ~hfs_io() = default;
  virtual int read(uint32_t slice, void* buf, size_t len, uint64_t off) = 0;
  virtual int write(uint32_t slice, const void* buf, size_t len, uint64_t off) = 0;
};

struct hfs_slice {
  hfs_io* io = nullptr;
  uint32_t index = 0;
  std::string volume_name;
  uint16_t signature = 0;
  uint32_t vol_attributes = 0, block_size = 0, total_blocks = 0, free_blocks = 0;
  uint32_t next_catalog_id = 0;
  uint64_t size = 0;
  uint64_t jib_offset = 0;
  uint8_t uuid[16] = {};
  hfs_fork alloc_fork, extents_fork, catalog_fork, attributes_fork;
  hfs_btree extents, catalog, attributes;
  bool has_extents = false, has_catalog = false, has_attributes = false;
  hfs_stream allocation;
  bool has_journal = false, has_jib = false, has_hotfiles = false;
  hfs_stream journal, jib, hotfiles;
  uint32_t journal_id = 0, jib_id = 0, file_link_dir = 0, dir_link_dir = 0, hotfiles_id = 0;
  uint32_t alloc_hint = 0;
  std::vector<hfs_inode_entry> inodes;  // sorted by inode number
  // The allocation blocks that the volume's records and headers claim, as (first, count)
  // runs in order, touching runs joined; filled by the source check (conv_validate.h), which
  // then sets claims_known.
  std::vector<std::pair<uint64_t, uint64_t>> claimed;
  bool claims_known = false;
  hfs_counters counts;
  bool force = false;
  bool gather_attributes = false;
  std::string error;  // the last failure's message
  // What a device that is no volume holds instead: a partition map (blocks signed "PM")
  // and, when one of its partitions holds an HFS Plus volume, that partition.
  struct map_partition {
    bool is_map = false, found = false;
    uint32_t number = 0;     // the partition's entry in the map, from 1
    uint64_t offset = 0;     // bytes from the device's start
    uint64_t bytes = 0;      // its length
    std::string name, type;  // as the map names them (printable characters only)
  } in_map;
};

// Opens the slice: header checks, B-trees, volume name, special files, the pre-pass.
// Results: 0; HFS_EBADTREE a bad header or tree; HFS_ENOTHFS not HFS Plus (signature or
// version); HFS_EINCONSISTENT inconsistent; HFS_EUNCLEAN unclean and not journaled (both
// unless force); ORV_EROFS software-locked; others from I/O.
int hfs_slice_open(hfs_slice* s);

// Fork streams.
int hfs_stream_create(hfs_slice* s, const hfs_fork& f, uint32_t file_id, uint8_t fork_type,
                      hfs_stream* out);
// The slice byte offset and contiguous length of a fork byte offset; HFS_ENOEXTENT beyond the
// extents.
int hfs_stream_map(const hfs_stream& st, uint64_t off, uint64_t* slice_off, uint64_t* len);
int hfs_stream_read(const hfs_stream& st, void* buf, size_t len, uint64_t off);
int hfs_stream_write(const hfs_stream& st, const void* buf, size_t len, uint64_t off);
// True when the fork is one extent; *off is then its slice byte offset.
bool hfs_stream_contiguous(const hfs_stream& st, uint64_t* off);
inline uint64_t hfs_stream_alloc_bytes(const hfs_stream& st, uint32_t bs) {
  return uint64_t(st.total_blocks) * bs;
}

// B-trees.
int hfs_btree_open(hfs_slice* s, hfs_compare_fn cmp, const hfs_fork& f, uint32_t file_id,
                   hfs_btree* out);
// Reads node n into buf (node_size bytes) and checks its descriptor and offset table.
int hfs_node_read(const hfs_btree& t, uint32_t n, std::vector<uint8_t>* buf);
// Checks a node buffer; records, kind and links are then safe to use.
int hfs_node_check(const hfs_btree& t, const uint8_t* node);
int hfs_node_record(const hfs_btree& t, const uint8_t* node, uint32_t i, hfs_record* r);

struct hfs_iterator {
  const hfs_btree* tree = nullptr;
  uint32_t node = 0;
  uint32_t index = 0;
  bool started = false;
  uint32_t steps = 0;
  std::vector<uint8_t> buf;
};
// Positions before the first record not below key: 0 found, 2 not found.
int hfs_lookup(hfs_iterator* it, const uint8_t* key);
// The next leaf record: 0, or 2 at the end.
int hfs_next(hfs_iterator* it, hfs_record* r);

// Handler of scans: 0 goes on; setting *stop ends the scan with 0; other results end it.
using hfs_scan_fn = int (*)(void* ctx, const hfs_record& r, bool* stop);
// Every record of every non-empty leaf node, in file order.
int hfs_btree_scan(const hfs_btree& t, hfs_scan_fn fn, void* ctx);

// Key comparisons.
int hfs_cmp_extents(const uint8_t* k1, const uint8_t* k2);
int hfs_cmp_catalog_fold(const uint8_t* k1, const uint8_t* k2);
int hfs_cmp_catalog_binary(const uint8_t* k1, const uint8_t* k2);
int hfs_cmp_attributes(const uint8_t* k1, const uint8_t* k2);
int hfs_fast_unicode_compare(const uint16_t* a, uint32_t na, const uint16_t* b, uint32_t nb);

// Names: big-endian UTF-16 units to UTF-8 ("/" to ":", U+0000 to U+2400) and back. 63 when
// the output does not fit, 22 for an invalid sequence.
int hfs_utf16_to_utf8(const uint8_t* be_units, uint32_t n, char* out, size_t room, size_t* out_len);
int hfs_utf8_to_utf16(const char* s, size_t len, uint16_t* out, uint32_t room, uint32_t* out_n);

// A catalog key (parent, UTF-8 name) in on-disk form.
int hfs_catalog_key(uint32_t parent, const char* name, std::vector<uint8_t>* key);
// Catalog lookup of (parent, name): 0 and the record data, 2 when absent.
int hfs_catalog_get(hfs_slice* s, uint32_t parent, const char* name, std::vector<uint8_t>* rec);

// HFS Plus dates (seconds since 1904) to billionths of a second since 1970; 0 before 1970.
uint64_t hfs_date_to_ns(uint32_t d);
