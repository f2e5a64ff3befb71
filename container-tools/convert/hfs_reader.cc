// HFS Plus reader. See hfs_reader.h.
#include "container-tools/convert/hfs_reader.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/media/hfsplus_layout.h"

namespace hfl = orv::media::hfsplus_layout;

namespace {

// One folding step: the unit `from` is replaced by `to`.
struct fold_pair {
  uint16_t from, to;
};
// The entries must stay in ascending order of `from`, because fold() finds them by binary search.
const fold_pair kFold[] = {
#include "container-tools/convert/hfs_fold.inc"
};

// ASCII is folded by arithmetic, so 'A' (0x41) becomes 0x61 without touching the table; the other
// units are looked up in kFold.
uint16_t fold(uint16_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? static_cast<uint16_t>(c + 32) : c;
  const fold_pair* end = kFold + sizeof(kFold) / sizeof(kFold[0]);
  const fold_pair* p =
      std::lower_bound(kFold, end, c, [](const fold_pair& a, uint16_t v) { return a.from < v; });
  // lower_bound gives the first entry not below c, which may be the end or an entry for a larger
  // unit. Either case means that c has no folding and stands for itself.
  return (p != end && p->from == c) ? p->to : c;
}

// Units the folded comparison skips entirely, so two names that differ just by these compare as
// equal.
bool ignorable(uint16_t c) {
  return (c >= 0x200C && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x206A && c <= 0x206F) || c == 0xFEFF;
}

int fail(hfs_slice* s, int err, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Formats the message into s->error, replacing any earlier text and cutting it at 511 characters,
// then hands err back so that a caller can record and return a failure in one statement.
int fail(hfs_slice* s, int err, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  s->error = buf;
  return err;
}

// Clearing the lowest set bit leaves zero for a power of two: 4096 & 4095 is 0. Zero itself is
// refused.
bool power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

// Name units of a catalog key (after parent): count and pointer; false when out of bounds.
bool catalog_name(const uint8_t* k, const uint8_t** units, uint32_t* n) {
  // A catalog key is its length (2 bytes, not counting themselves), the parent number (4), the
  // unit count of the name (2) and then the units, all big-endian.
  const uint32_t klen = be16(k);
  // Six bytes are the parent and the unit count, the least a key can hold; an empty name gives
  // exactly 6.
  if (klen < 6) return false;
  const uint32_t len = be16(k + 6);
  // Three units need a key length of at least 12. A longer key is accepted, and its extra bytes
  // are ignored.
  if (6 + 2 * len > klen) return false;
  *units = k + 8;
  *n = len;
  return true;
}

// Orders names by unsigned 16-bit value with no folding. When one name is a prefix of the other,
// the shorter comes first.
int binary_units(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb) {
  const uint32_t n = std::min(na, nb);
  for (uint32_t i = 0; i < n; i++) {
    const uint16_t x = be16(a + 2 * i), y = be16(b + 2 * i);
    if (x != y) return x < y ? -1 : 1;
  }
  return na == nb ? 0 : (na < nb ? -1 : 1);
}

// Compares rather than subtracts, since an unsigned difference wraps and would lose the sign.
int cmp_u32(uint32_t a, uint32_t b) { return a == b ? 0 : (a < b ? -1 : 1); }

}  // namespace

// Reads an 80-byte fork record, which the caller must have in bounds: the logical size at 0, the
// block count at 12 and eight extents of 8 bytes from 16. The four bytes at 8 are skipped.
hfs_fork hfs_fork_parse(const uint8_t* p) {
  hfs_fork f;
  f.logical_size = be64(p);
  f.total_blocks = be32(p + 12);
  for (int i = 0; i < 8; i++) f.ext[i] = {be32(p + 16 + 8 * i), be32(p + 20 + 8 * i)};
  return f;
}

// Turns seconds counted from 1904 into nanoseconds counted from 1970. The subtracted constant is
// 2082844800 seconds in nanoseconds, so 2082844801 gives 1000000000. Anything earlier returns 0,
// because the unsigned subtraction would wrap.
uint64_t hfs_date_to_ns(uint32_t d) {
  if (d < 2082844801u) return 0;
  return uint64_t(d) * 1000000000ull - 0x1CE7C04F6A450000ull;
}

// ---- names ------------------------------------------------------------------------------

int hfs_fast_unicode_compare(const uint16_t* a, uint32_t na, const uint16_t* b, uint32_t nb) {
  // Each side has its own cursor, as ignorable units may sit at different places in the two names.
  // Every round fetches the next folded unit that counts from each side, and a value still 0 after
  // its loop means that name has ended.
  uint32_t i = 0, j = 0;
  for (;;) {
    uint16_t c1 = 0, c2 = 0;
    while (i < na && !c1) {
      const uint16_t u = a[i++];
      // A real NUL unit is mapped to 0xFFFF to keep it apart from the 0 that marks the end; it
      // therefore sorts after the other units.
      c1 = u == 0 ? 0xFFFF : (ignorable(u) ? 0 : fold(u));
    }
    while (j < nb && !c2) {
      const uint16_t u = b[j++];
      c2 = u == 0 ? 0xFFFF : (ignorable(u) ? 0 : fold(u));
    }
    // An ended name holds 0 here, so it sorts before a longer name that it begins.
    if (c1 != c2) return c1 < c2 ? -1 : 1;
    if (!c1) return 0;  // both ended
  }
}

// Converts n big-endian units to UTF-8. The output gets no terminating NUL, so callers that want
// one keep a byte of room back. *out_len is set on success alone; after an error, out may hold the
// characters converted so far.
int hfs_utf16_to_utf8(const uint8_t* be, uint32_t n, char* out, size_t room, size_t* out_len) {
  size_t o = 0;
  auto put = [&](uint32_t cp) -> int {
    uint8_t tmp[4];
    size_t k;
    if (cp == 0) {
      tmp[0] = 0xC0, tmp[1] = 0x80, k = 2;
    } else if (cp < 0x80) {
      tmp[0] = static_cast<uint8_t>(cp), k = 1;
    } else if (cp < 0x800) {
      tmp[0] = static_cast<uint8_t>(0xC0 | cp >> 6),
      tmp[1] = static_cast<uint8_t>(0x80 | (cp & 63));
      k = 2;
    } else if (cp < 0x10000) {
      tmp[0] = static_cast<uint8_t>(0xE0 | cp >> 12);
      tmp[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 63));
      tmp[2] = static_cast<uint8_t>(0x80 | (cp & 63));
      k = 3;
    } else {
      tmp[0] = static_cast<uint8_t>(0xF0 | cp >> 18);
      tmp[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 63));
      tmp[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 63));
      tmp[3] = static_cast<uint8_t>(0x80 | (cp & 63));
      k = 4;
    }
    // The room is checked for the whole sequence before copying, so the output never ends in the
    // middle of a character.
    if (o + k > room) return ORV_ENAMETOOLONG;
    memcpy(out + o, tmp, k);
    o += k;
    return 0;
  };
  for (uint32_t i = 0; i < n; i++) {
    uint32_t u = be16(be + 2 * i);
    // A NUL unit becomes U+2400, which a C string can carry, and '/' becomes ':' because '/'
    // separates path components. hfs_utf8_to_utf16 maps both back, and the two must change
    // together for lookups by converted names to work.
    if (u == 0)
      u = 0x2400;
    else if (u == '/')
      u = ':';
    if (u == 0xFFFF) return ORV_EINVAL;
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 1 >= n) return ORV_EINVAL;
      const uint32_t lo = be16(be + 2 * (i + 1));
      if (lo < 0xDC00 || lo >= 0xE000) return ORV_EINVAL;
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      // The extra i++ consumes the low half.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i++;
    } else if (u >= 0xDC00 && u < 0xE000) {
      return ORV_EINVAL;  // a low surrogate alone
    }
    if (int e = put(u)) return e;
  }
  *out_len = o;
  return 0;
}

// Converts UTF-8 to units in host byte order. `room` counts units, not bytes, and *out_n is set on
// success alone.
int hfs_utf8_to_utf16(const char* str, size_t len, uint16_t* out, uint32_t room, uint32_t* out_n) {
  const auto* p = reinterpret_cast<const uint8_t*>(str);
  uint32_t o = 0;
  size_t i = 0;
  while (i < len) {
    uint32_t cp, k;
    const uint8_t c = p[i];
    if (c < 0x80)
      cp = c, k = 1;
    else if ((c & 0xE0) == 0xC0)
      cp = c & 0x1F, k = 2;
    else if ((c & 0xF0) == 0xE0)
      cp = c & 0x0F, k = 3;
    else if ((c & 0xF8) == 0xF0)
      cp = c & 0x07, k = 4;
    else
      return ORV_EINVAL;
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the
    // input is refused without reading past it.
    if (i + k > len) return ORV_EINVAL;
    for (uint32_t j = 1; j < k; j++) {
      if ((p[i + j] & 0xC0) != 0x80) return ORV_EINVAL;
      cp = cp << 6 | (p[i + j] & 0x3F);
    }
    i += k;
    // Surrogate values have no UTF-8 form of their own; characters above 0xFFFF must arrive as
    // four-byte sequences and are split into a pair below.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return ORV_EINVAL;
    if (cp == ':')
      cp = '/';
    else if (cp == 0x2400)
      cp = 0;
    if (cp >= 0x10000) {
      if (o + 2 > room) return ORV_ENAMETOOLONG;
      cp -= 0x10000;
      // 0x1F600 less 0x10000 is 0xF600; its upper bits 0x3D give D83D and its lower ten bits 0x200
      // give DE00.
      out[o++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
      out[o++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      if (o + 1 > room) return ORV_ENAMETOOLONG;
      out[o++] = static_cast<uint16_t>(cp);
    }
  }
  *out_n = o;
  return 0;
}

// ---- key comparisons (keys start at their length field; the tree checked their sizes) -----

int hfs_cmp_extents(const uint8_t* a, const uint8_t* b) {
  // The order is file number, fork type, then start block, which is not the order of the bytes in
  // the key. It puts all records of one fork side by side with rising start blocks, and
  // hfs_stream_create depends on that when it walks them.
  if (int c = cmp_u32(be32(a + 4), be32(b + 4))) return c;
  if (a[2] != b[2]) return a[2] < b[2] ? -1 : 1;
  return cmp_u32(be32(a + 8), be32(b + 8));
}

// The parent number ranks first, so the entries of one folder lie together. A name that overruns
// its key length compares as equal, as a comparison has no way to report an error.
int hfs_cmp_catalog_binary(const uint8_t* a, const uint8_t* b) {
  if (int c = cmp_u32(be32(a + 2), be32(b + 2))) return c;
  const uint8_t *ua, *ub;
  uint32_t na, nb;
  if (!catalog_name(a, &ua, &na) || !catalog_name(b, &ub, &nb)) return 0;
  return binary_units(ua, na, ub, nb);
}

int hfs_cmp_catalog_fold(const uint8_t* a, const uint8_t* b) {
  if (int c = cmp_u32(be32(a + 2), be32(b + 2))) return c;
  const uint8_t *ua, *ub;
  uint32_t na, nb;
  if (!catalog_name(a, &ua, &na) || !catalog_name(b, &ub, &nb)) return 0;
  // Copying the units decodes them from big-endian and avoids unaligned 16-bit reads. Names are
  // clipped to the 255 units these arrays hold.
  uint16_t x[255], y[255];
  na = std::min<uint32_t>(na, 255);
  nb = std::min<uint32_t>(nb, 255);
  for (uint32_t i = 0; i < na; i++) x[i] = be16(ua + 2 * i);
  for (uint32_t i = 0; i < nb; i++) y[i] = be16(ub + 2 * i);
  return hfs_fast_unicode_compare(x, na, y, nb);
}

// The order is file number, name, then start block, so the records that continue an attribute
// follow its first one.
int hfs_cmp_attributes(const uint8_t* a, const uint8_t* b) {
  if (int c = cmp_u32(be32(a + 4), be32(b + 4))) return c;
  const uint32_t la = be16(a), lb = be16(b);
  uint32_t na = be16(a + 12), nb = be16(b + 12);
  // A unit count beyond the key length is cut to what fits: a length of 20 leaves (20 - 12) / 2 =
  // 4 units, and a length below 12 leaves none.
  if (12 + 2 * na > la) na = la >= 12 ? (la - 12) / 2 : 0;
  if (12 + 2 * nb > lb) nb = lb >= 12 ? (lb - 12) / 2 : 0;
  if (int c = binary_units(a + 14, na, b + 14, nb)) return c;
  return cmp_u32(be32(a + 8), be32(b + 8));
}

// ---- streams ------------------------------------------------------------------------------

int hfs_stream_create(hfs_slice* s, const hfs_fork& f, uint32_t file_id, uint8_t fork_type,
                      hfs_stream* out) {
  // The stream keeps a pointer to the slice for its block size and device, so the slice must
  // outlive it and stay at the same address.
  out->slice = s;
  out->file_id = file_id;
  out->fork_type = fork_type;
  out->logical_size = f.logical_size;
  out->total_blocks = f.total_blocks;
  out->extents.clear();
  uint64_t blocks = 0;
  for (const hfs_extent& e : f.ext) {
    // The first extent with a count of zero ends the list, even if later slots are filled.
    if (!e.count) break;
    out->extents.push_back(e);
    blocks += e.count;
  }
  // Further extents are looked up when all eight slots are used and still fall short of the block
  // count. File 3 is the extents tree itself, whose own extents cannot be found through it, and
  // has_extents stays false until that tree is open.
  if (out->extents.size() == 8 && file_id != 3 && blocks < f.total_blocks && s->has_extents) {
    // Overflow records of this file and fork, in key order.
    uint8_t key[12] = {};
    put_be16(key, 10);
    key[2] = fork_type;
    put_be32(key + 4, file_id);
    // Overflow records are keyed by the first block of the fork they cover, which is the number of
    // blocks gathered so far.
    put_be32(key + 8, static_cast<uint32_t>(blocks));
    hfs_iterator it;
    it.tree = &s->extents;
    int err = hfs_lookup(&it, key);
    // On ORV_ENOENT the iterator stands where the key would have been. The loop then reads
    // whatever follows and tells by the file number and fork type whether it belongs here.
    if (err && err != ORV_ENOENT) return err;
    hfs_record r;
    while (blocks < f.total_blocks && (err = hfs_next(&it, &r)) == 0) {
      if (r.key_size < 12 || r.data_size < 64) return HFS_EBADTREE;
      if (be32(r.key + 4) != file_id || r.key[2] != fork_type) break;
      // Each record must start exactly where the previous extents end; a gap or an overlap would
      // shift every later offset of the fork.
      if (be32(r.key + 8) != blocks) return HFS_EBADTREE;
      for (int i = 0; i < 8; i++) {
        const hfs_extent e{be32(r.data + 8 * i), be32(r.data + 8 * i + 4)};
        if (!e.count) break;
        out->extents.push_back(e);
        blocks += e.count;
      }
    }
    if (err && err != ORV_ENOENT) return err;
  }
  // Covers the fork's own extents and the overflow ones alike, so hfs_stream_map can use them
  // unchecked. The sum is taken in 64 bits because start + count can wrap in 32.
  for (const hfs_extent& e : out->extents)
    if (uint64_t(e.start) + e.count > s->total_blocks) return HFS_EBADTREE;
  return 0;
}

// Finds the extent that holds `off` and returns its place on the slice and the bytes left in that
// extent. With 4096-byte blocks and extents {10, 2} and {50, 3}, offset 9000 lies 808 bytes into
// the second: 205608 on the slice, with 11480 bytes left. The limit is the extents, not
// logical_size.
int hfs_stream_map(const hfs_stream& st, uint64_t off, uint64_t* slice_off, uint64_t* len) {
  const uint32_t bs = st.slice->block_size;
  uint64_t pos = 0;
  for (const hfs_extent& e : st.extents) {
    const uint64_t bytes = uint64_t(e.count) * bs;
    if (off < pos + bytes) {
      *slice_off = uint64_t(e.start) * bs + (off - pos);
      *len = bytes - (off - pos);
      return 0;
    }
    pos += bytes;
  }
  return HFS_ENOEXTENT;
}

bool hfs_stream_contiguous(const hfs_stream& st, uint64_t* off) {
  // Two extents that happen to touch on the slice still count as not contiguous.
  if (st.extents.size() != 1) return false;
  *off = uint64_t(st.extents[0].start) * st.slice->block_size;
  return true;
}

// Reads extent by extent, so a range may cross several pieces of the slice. An error partway
// leaves the earlier part of the buffer filled.
int hfs_stream_read(const hfs_stream& st, void* buf, size_t len, uint64_t off) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len) {
    uint64_t so, n;
    if (int e = hfs_stream_map(st, off, &so, &n)) return e;
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, len));
    if (int e = st.slice->io->read(st.slice->index, p, k, so)) return e;
    p += k, off += k, len -= k;
  }
  return 0;
}

// Overwrites blocks the stream already has; it never extends the stream. After an error partway,
// the earlier pieces stay written.
int hfs_stream_write(const hfs_stream& st, const void* buf, size_t len, uint64_t off) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (len) {
    uint64_t so, n;
    if (int e = hfs_stream_map(st, off, &so, &n)) return e;
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, len));
    if (int e = st.slice->io->write(st.slice->index, p, k, so)) return e;
    p += k, off += k, len -= k;
  }
  return 0;
}

// ---- B-trees ------------------------------------------------------------------------------

int hfs_btree_open(hfs_slice* s, hfs_compare_fn cmp, const hfs_fork& f, uint32_t file_id,
                   hfs_btree* t) {
  // hfs_node_record picks its key checks by this pointer. Opening the tree compares no keys, so a
  // caller may still replace the pointer before the first lookup.
  t->compare = cmp;
  int err = hfs_stream_create(s, f, file_id, 0, &t->stream);
  if (err) return fail(s, err, "Error %d creating stream for B-tree (ID=%u)", err, file_id);
  // The node size is not known yet, but 512 bytes is the smallest one accepted and holds all the
  // header fields. They follow the 14-byte node descriptor, so the header's byte 18 is read at h +
  // 32.
  uint8_t h[512];
  err = hfs_stream_read(t->stream, h, sizeof h, 0);
  if (err) return fail(s, err, "Error %d reading B-tree header (ID=%u)", err, file_id);
  if (static_cast<int8_t>(h[8]) != 1 || be16(h + 10) < 3)
    return fail(s, HFS_EBADTREE, "B-tree %u: node 0 is not a header node", file_id);
  t->depth = be16(h + 14);
  t->root = be32(h + 16);
  t->leaf_records = be32(h + 20);
  t->first_leaf = be32(h + 24);
  t->node_size = be16(h + 32);
  t->max_key_len = be16(h + 34);
  t->total_nodes = be32(h + 36);
  t->free_nodes = be32(h + 40);
  const uint32_t attrs = be32(h + 14 + 38);
  // When this bit is clear, keys in index nodes all take max_key_len bytes whatever their own
  // length says; see hfs_node_record.
  t->variable_index_keys = (attrs & 4) != 0;
  if (!power_of_two(t->node_size) || t->node_size < 512 || t->node_size > 32768)
    return fail(s, HFS_EBADTREE, "B-tree %u: bad node size %u", file_id, t->node_size);
  // The nodes must fit in the blocks of the fork. Both products are taken in 64 bits, since two
  // 32-bit factors can overflow 32.
  if (uint64_t(t->total_nodes) * t->node_size > uint64_t(t->stream.total_blocks) * s->block_size ||
      t->free_nodes > t->total_nodes || t->total_nodes == 0)
    return fail(s, HFS_EBADTREE, "B-tree %u: bad node counts", file_id);
  // Zero means that there is no such node, so just nonzero numbers are checked against the count.
  if ((t->root && t->root >= t->total_nodes) || (t->first_leaf && t->first_leaf >= t->total_nodes))
    return fail(s, HFS_EBADTREE, "B-tree %u: root or first leaf out of range", file_id);
  // The leaf chain must end within the node count (a cycle never does) and hold the records
  // the header counts.
  uint64_t records = 0;
  uint32_t steps = 0;
  for (uint32_t n = t->first_leaf; n; steps++) {
    if (steps >= t->total_nodes || n >= t->total_nodes)
      return fail(s, HFS_EBADTREE, "B-tree %u: leaf chain does not end (cycle)", file_id);
    // The 14-byte descriptor is enough to follow the chain and count records; the rest of a leaf
    // is checked when hfs_node_read or hfs_btree_scan loads it.
    uint8_t d[14];
    err = hfs_stream_read(t->stream, d, sizeof d, uint64_t(n) * t->node_size);
    if (err) return fail(s, err, "B-tree %u: error %d reading node %u", file_id, err, n);
    if (static_cast<int8_t>(d[8]) != hfl::kNodeLeaf)
      return fail(s, HFS_EBADTREE, "B-tree %u: node %u in the leaf chain is no leaf", file_id, n);
    records += be16(d + 10);
    n = be32(d);
  }
  // For an empty tree the loop does not run, and the header must then count 0 records too.
  if (records != t->leaf_records)
    return fail(s, HFS_EBADTREE, "B-tree %u: leaf chain holds %llu records, header says %u",
                file_id, static_cast<unsigned long long>(records), t->leaf_records);
  return 0;
}

// Checks the structure that hfs_node_record relies on. Records grow up from byte 14, and a table
// of 16-bit offsets grows down from the end of the node, with one entry per record plus one for
// the start of the free space.
int hfs_node_check(const hfs_btree& t, const uint8_t* node) {
  const uint32_t ns = t.node_size;
  const int8_t kind = static_cast<int8_t>(node[8]);
  if (kind < hfl::kNodeLeaf || kind > hfl::kNodeMap) return HFS_EBADTREE;
  const uint32_t n = be16(node + 10);
  if (14 + 2 * (n + 1) > ns) return HFS_EBADTREE;
  if (be32(node) >= t.total_nodes || be32(node + 4) >= t.total_nodes) return HFS_EBADTREE;
  // Starting from 13 makes 14, the first byte after the descriptor, the lowest offset allowed.
  // Offsets must rise strictly, so the `end - off` of later code cannot wrap, and none may reach
  // into the table: a 512-byte node with 2 records has a 6-byte table and a highest offset of 506.
  uint32_t prev = 13;
  for (uint32_t i = 0; i <= n; i++) {
    const uint32_t off = be16(node + ns - 2 * (i + 1));
    if (off <= prev || off > ns - 2 * (n + 1)) return HFS_EBADTREE;
    prev = off;
  }
  return 0;
}

// Loads and checks one node. The buffer is reused, so records taken from its earlier contents are
// invalid afterwards.
int hfs_node_read(const hfs_btree& t, uint32_t n, std::vector<uint8_t>* buf) {
  if (n >= t.total_nodes) return HFS_EBADTREE;
  buf->resize(t.node_size);
  int err = hfs_stream_read(t.stream, buf->data(), t.node_size, uint64_t(n) * t.node_size);
  if (err) return err;
  return hfs_node_check(t, buf->data());
}

// Gives the key and data of record i as pointers into `node`, valid as long as that buffer is
// unchanged. The node must have passed hfs_node_check, which guarantees the offset entry after the
// last record that is read here for `end`.
int hfs_node_record(const hfs_btree& t, const uint8_t* node, uint32_t i, hfs_record* r) {
  const uint32_t ns = t.node_size;
  const uint32_t n = be16(node + 10);
  if (i >= n) return HFS_EBADTREE;
  const uint32_t off = be16(node + ns - 2 * (i + 1));
  const uint32_t end = be16(node + ns - 2 * (i + 2));
  const int8_t kind = static_cast<int8_t>(node[8]);
  // Records of the other node kinds have no key, so the whole record is returned as data.
  if (kind != hfl::kNodeLeaf && kind != hfl::kNodeIndex) {
    r->key = node + off, r->key_size = 0, r->data = node + off, r->data_size = end - off;
    return 0;
  }
  if (end - off < 2) return HFS_EBADTREE;
  // The stored length leaves out its own two bytes.
  uint32_t key_size = 2u + be16(node + off);
  // With fixed index keys the child number sits after max_key_len bytes, even when the key in
  // front of it is shorter.
  if (kind == hfl::kNodeIndex && !t.variable_index_keys) key_size = 2u + t.max_key_len;
  if (key_size < 6 || key_size > end - off) return HFS_EBADTREE;
  r->key = node + off;
  r->key_size = key_size;
  r->data = node + off + key_size;
  r->data_size = end - off - key_size;
  // Keys must hold what their comparison reads.
  if (t.compare == hfs_cmp_extents && (key_size < 12 || be16(r->key) < 10)) return HFS_EBADTREE;
  if (t.compare == hfs_cmp_attributes) {
    // Fourteen bytes reach to the end of the name's unit count, which has to be in bounds before
    // the next check reads it.
    if (key_size < 14 || be16(r->key) < 12) return HFS_EBADTREE;
    if (14u + 2u * be16(r->key + 12) > key_size) return HFS_EBADTREE;
  }
  if (t.compare == hfs_cmp_catalog_fold || t.compare == hfs_cmp_catalog_binary) {
    if (key_size < 8 || 8u + 2u * be16(r->key + 6) > key_size) return HFS_EBADTREE;
  }
  return 0;
}

// Walks from the root to a leaf. Returns 0 with the iterator on the matching record, or ORV_ENOENT
// with it where the key would stand, possibly past the last record of the leaf; in both cases
// hfs_next continues from there. `key` starts at its length field and must be well formed for the
// tree's comparison.
int hfs_lookup(hfs_iterator* it, const uint8_t* key) {
  const hfs_btree& t = *it->tree;
  // Marking the iterator as started keeps hfs_next from beginning at the first leaf, and node 0
  // makes it report the end if this lookup stops early.
  it->started = true;
  it->node = 0;
  it->index = 0;
  if (!t.root) return ORV_ENOENT;
  uint32_t n = t.root;
  for (uint32_t steps = 0;; steps++) {
    // Index nodes that point back at each other would loop forever, so the descent is limited by
    // the node count and by a fixed depth.
    if (steps > t.total_nodes || steps > 64) return HFS_EBADTREE;
    if (int e = hfs_node_read(t, n, &it->buf)) return e;
    const uint8_t* node = it->buf.data();
    const int8_t kind = static_cast<int8_t>(node[8]);
    const uint32_t cnt = be16(node + 10);
    if (kind == hfl::kNodeLeaf) {
      // The first record not below the key.
      uint32_t i = 0;
      bool found = false;
      for (; i < cnt; i++) {
        hfs_record r;
        if (int e = hfs_node_record(t, node, i, &r)) return e;
        const int c = t.compare(r.key, key);
        if (c >= 0) {
          found = c == 0;
          break;
        }
      }
      it->node = n;
      it->index = i;
      return found ? 0 : ORV_ENOENT;
    }
    if (kind != hfl::kNodeIndex || cnt == 0) return HFS_EBADTREE;
    // The last record not greater than the key (the first when all are).
    uint32_t pick = 0;
    // Searching from the back finds the last key not above the wanted one. If there is none, pick
    // stays 0 and the search ends before the first record of that subtree.
    for (uint32_t i = cnt; i-- > 0;) {
      hfs_record r;
      if (int e = hfs_node_record(t, node, i, &r)) return e;
      if (t.compare(r.key, key) <= 0) {
        pick = i;
        break;
      }
    }
    hfs_record r;
    if (int e = hfs_node_record(t, node, pick, &r)) return e;
    // The data of an index record begins with the 4-byte number of the child node.
    if (r.data_size < 4) return HFS_EBADTREE;
    n = be32(r.data);
    if (n >= t.total_nodes) return HFS_EBADTREE;
  }
}

// Returns the record at the iterator and steps past it, going on to the next leaf as needed; a
// fresh iterator begins at the first leaf. The record points into the iterator's buffer, so use or
// copy it before the next call.
int hfs_next(hfs_iterator* it, hfs_record* r) {
  const hfs_btree& t = *it->tree;
  if (!it->started) {
    it->started = true;
    if (!t.first_leaf) return ORV_ENOENT;
    if (int e = hfs_node_read(t, t.first_leaf, &it->buf)) return e;
    it->node = t.first_leaf;
    it->index = 0;
  }
  // Node 0 marks the end, so further calls keep returning ORV_ENOENT.
  if (!it->node) return ORV_ENOENT;
  for (;;) {
    const uint8_t* node = it->buf.data();
    if (static_cast<int8_t>(node[8]) != hfl::kNodeLeaf) return HFS_EBADTREE;
    if (it->index < be16(node + 10)) return hfs_node_record(t, node, it->index++, r);
    const uint32_t next = be32(node);
    if (!next) {
      it->node = 0;
      return ORV_ENOENT;
    }
    // Counts the moves from leaf to leaf, which stops a chain that loops back on itself.
    if (++it->steps > t.total_nodes) return HFS_EBADTREE;
    if (int e = hfs_node_read(t, next, &it->buf)) return e;
    it->node = next;
    it->index = 0;
  }
}

// Reads the tree front to back in large pieces instead of following the leaf links, which saves
// seeks and small reads. Records therefore arrive in the order of the nodes in the file, not in
// key order across nodes.
int hfs_btree_scan(const hfs_btree& t, hfs_scan_fn fn, void* ctx) {
  const uint64_t total = uint64_t(t.total_nodes) * t.node_size;
  // Node sizes are powers of two up to 32768, so a piece of 1 MiB holds a whole number of nodes
  // and none straddles two pieces.
  const uint64_t piece = std::max<uint64_t>(1u << 20, t.node_size);
  std::vector<uint8_t> buf;
  for (uint64_t pos = 0; pos < total; pos += piece) {
    const uint64_t len = std::min(piece, total - pos);
    buf.resize(static_cast<size_t>(len));
    if (int e = hfs_stream_read(t.stream, buf.data(), buf.size(), pos)) {
      fprintf(stderr, "Error %d reading B-tree offset=%llu length=%zu\n", e,
              static_cast<unsigned long long>(pos), buf.size());
      return e;
    }
    for (uint64_t o = 0; o + t.node_size <= len; o += t.node_size) {
      const uint8_t* node = buf.data() + o;
      if (static_cast<int8_t>(node[8]) != hfl::kNodeLeaf || be16(node + 10) == 0) continue;
      if (int e = hfs_node_check(t, node)) return e;
      const uint32_t cnt = be16(node + 10);
      for (uint32_t i = 0; i < cnt; i++) {
        hfs_record r;
        if (int e = hfs_node_record(t, node, i, &r)) return e;
        bool stop = false;
        // The record points into buf and is valid just during the call. A nonzero return ends the
        // scan with that error, while setting `stop` ends it with success.
        if (int e = fn(ctx, r, &stop)) return e;
        if (stop) return 0;
      }
    }
  }
  return 0;
}

// ---- catalog keys -------------------------------------------------------------------------

int hfs_catalog_key(uint32_t parent, const char* name, std::vector<uint8_t>* key) {
  uint16_t units[255];
  uint32_t n = 0;
  if (int e = hfs_utf8_to_utf16(name, strlen(name), units, 255, &n)) return e;
  // For "abc" the key takes 14 bytes: the length field holds 12, which leaves out its own two
  // bytes, and the unit count holds 3.
  key->assign(8 + 2 * n, 0);
  put_be16(key->data(), static_cast<uint16_t>(6 + 2 * n));
  put_be32(key->data() + 2, parent);
  put_be16(key->data() + 6, static_cast<uint16_t>(n));
  for (uint32_t i = 0; i < n; i++) put_be16(key->data() + 8 + 2 * i, units[i]);
  return 0;
}

// Fetches the data of one catalog record. hfs_lookup leaves the iterator on the match and hfs_next
// then reads it; the data is copied because the iterator's buffer ends with this function.
int hfs_catalog_get(hfs_slice* s, uint32_t parent, const char* name, std::vector<uint8_t>* rec) {
  std::vector<uint8_t> key;
  if (int e = hfs_catalog_key(parent, name, &key)) {
    fprintf(stderr, "Error %d converting name to UTF-16\n", e);
    return e;
  }
  hfs_iterator it;
  it.tree = &s->catalog;
  int err = hfs_lookup(&it, key.data());
  if (err) return err;
  hfs_record r;
  err = hfs_next(&it, &r);
  // The lookup has just found the record, so an end of the tree here is damage. Changing the code
  // leaves ORV_ENOENT to mean that the name does not exist.
  if (err) return err == ORV_ENOENT ? HFS_EBADTREE : err;
  rec->assign(r.data, r.data + r.data_size);
  return 0;
}

// ---- opening a slice ----------------------------------------------------------------------

namespace {

// Four ASCII characters packed into one word, in the byte order that be32 yields, so they compare
// directly with the type and creator fields.
const uint32_t kSlnk = 0x736C6E6B, kRhap = 0x72686170, kHlnk = 0x686C6E6B, kHfsPlus = 0x6866732B;

struct prepass {
  hfs_slice* s;
  int err = 0;
};

// Counts one catalog record. The tests for files run in order: symbolic links, then files in the
// hard link folder, then hard links, then the rest, so each file lands in a single count. Record
// types other than 1 and 2 add to long_names at most.
int prepass_catalog(void* vctx, const hfs_record& r, bool*) {
  auto* p = static_cast<prepass*>(vctx);
  hfs_slice* s = p->s;
  const uint8_t* units;
  uint32_t n;
  if (!catalog_name(r.key, &units, &n)) return HFS_EBADTREE;
  if (n >= 32) s->counts.long_names++;
  if (r.data_size < 2) return HFS_EBADTREE;
  const uint16_t type = be16(r.data);
  if (type == 1) {
    s->counts.folders++;
  } else if (type == 2) {
    // A full file record has its two 80-byte forks at 88 and 168 and so ends at 248; the reads
    // below stay within that.
    if (r.data_size < 248) return HFS_EBADTREE;
    const uint32_t parent = be32(r.key + 2);
    const uint16_t mode = be16(r.data + 42);
    const uint32_t ftype = be32(r.data + 48), creator = be32(r.data + 52);
    // The type, the creator and the file type bits of the mode (0xA000 is a symbolic link) must
    // all agree.
    if (ftype == kSlnk && creator == kRhap && (mode & 0xF000) == 0xA000) {
      s->counts.symlinks++;
      s->counts.symlink_bytes += be64(r.data + 88);
    } else if (s->file_link_dir && parent == s->file_link_dir) {
      // file_link_dir must be known before the scan starts; 0 means the volume has no such folder
      // and this branch is not taken.
      s->counts.hard_link_inodes++;
      char name[32];
      size_t len = 0;
      if (int e = hfs_utf16_to_utf8(units, n, name, sizeof name - 1, &len)) {
        fprintf(stderr, "hfs_find_inodes: hfs_utf16_to_utf8 failed (error %d)\n", e);
        return e;
      }
      name[len] = 0;
      if (len > 5 && !strncmp(name, "iNode", 5)) {
        uint64_t num = 0;
        size_t i = 5;
        for (; i < len && name[i] >= '0' && name[i] <= '9'; i++) {
          num = num * 10 + static_cast<uint64_t>(name[i] - '0');
          // Leaving the loop here keeps i below len, so an oversized number is refused by the
          // check below and the later cast to 32 bits loses nothing.
          if (num > 0xFFFFFFFFu) break;
        }
        if (i != len) {
          fprintf(stderr, "Invalid inode filename: %.*s\n", static_cast<int>(len), name);
          return ORV_EINVAL;
        }
        const uint16_t flags = be16(r.data + 2);
        // "iNode42" is stored as number 42 together with the file's own catalog number. The word
        // at 68 counts just when flag 0x80 is set and is 0 otherwise.
        s->inodes.push_back(
            {static_cast<uint32_t>(num), be32(r.data + 8), (flags & 0x80) ? be32(r.data + 68) : 0});
      }
    } else if (ftype == kHlnk && creator == kHfsPlus) {
      s->counts.hard_links++;
    } else {
      s->counts.files++;
    }
  }
  return 0;
}

// Counts one attribute record by its type. hfs_node_record has already made sure that an
// attributes key reaches past the unit count at 12.
int prepass_attributes(void* vctx, const hfs_record& r, bool*) {
  auto* p = static_cast<prepass*>(vctx);
  hfs_slice* s = p->s;
  if (be16(r.key + 12) >= 32) s->counts.long_ea_names++;
  if (r.data_size < 4) return HFS_EBADTREE;
  const uint32_t type = be32(r.data);
  if (type == 0x10) {
    if (r.data_size < 16) return HFS_EBADTREE;
    s->counts.inline_eas++;
    s->counts.ea_bytes += be32(r.data + 12);
  } else if (type == 0x20) {
    // A fork record is 8 bytes of its own followed by an 80-byte fork, whose first field is the
    // logical size added below.
    if (r.data_size < 88) return HFS_EBADTREE;
    s->counts.fork_eas++;
    s->counts.ea_bytes += be64(r.data + 8);
  } else if (type == 0x30) {
    s->counts.overflow_records++;
  }
  return 0;
}

// Looks up a file in the root folder (number 2) and opens its data fork. A missing name, or one
// that is not a file, is no error: the result is 0 with *has unchanged, so callers must go by
// *has.
int special_file(hfs_slice* s, const char* name, uint32_t* id, hfs_stream* st, bool* has) {
  std::vector<uint8_t> rec;
  int err = hfs_catalog_get(s, 2, name, &rec);
  if (err == ORV_ENOENT) return 0;
  if (err) return err;
  if (rec.size() < 248 || be16(rec.data()) != 2) return 0;
  *id = be32(rec.data() + 8);
  err = hfs_stream_create(s, hfs_fork_parse(rec.data() + 88), *id, 0, st);
  if (err) return err;
  *has = true;
  return 0;
}

// Returns the number of a folder in the root folder, or 0 if it is missing, unreadable or not a
// folder.
uint32_t folder_id(hfs_slice* s, const char* name) {
  std::vector<uint8_t> rec;
  if (hfs_catalog_get(s, 2, name, &rec) || rec.size() < 12 || be16(rec.data()) != 1) return 0;
  return be32(rec.data() + 8);
}

// A field of a partition map entry as text: up to 32 bytes, to the first NUL, printable
// ASCII only.
std::string map_text(const uint8_t* p) {
  std::string out;
  for (int i = 0; i < 32 && p[i]; i++) out += (p[i] >= 0x20 && p[i] < 0x7F) ? char(p[i]) : '?';
  return out;
}

// The device begins with a partition map of the older kind: a driver descriptor block
// ("ER", its block size at byte 2) and one entry per block from block 1, each signed "PM"
// with the map's entry count, the partition's first block and block count, its name and
// type. The first partition whose bytes hold an HFS Plus or HFSX header is noted.
void find_map_partition(hfs_slice* s) {
  constexpr uint32_t kMaxEntries = 64;
  s->in_map = {};
  s->in_map.is_map = true;
  uint8_t b[512];
  uint32_t bs = 512;
  // If the block cannot be read, or its size is not a power of two from 512 to 4096, the entries
  // are looked for in 512-byte steps.
  if (!s->io->read(s->index, b, sizeof b, 0) && be16(b) == 0x4552) {
    const uint32_t v = be16(b + 2);
    if (v >= 512 && v <= 4096 && power_of_two(v)) bs = v;
  }
  // The first entry supplies the real count; until it is read, the loop may look at that one
  // alone.
  uint32_t count = 1;
  for (uint32_t i = 1; i <= count && i <= kMaxEntries; i++) {
    if (s->io->read(s->index, b, sizeof b, uint64_t(i) * bs) || be16(b) != 0x504D) {
      // Setting i to 0 makes the loop's increment start again at entry 1. As bs is now 512, this
      // cannot happen twice.
      if (i == 1 && bs != 512) {  // entries in 512-byte blocks after all
        bs = 512;
        i = 0;
        continue;
      }
      break;
    }
    if (i == 1) count = std::min<uint32_t>(be32(b + 4), kMaxEntries);
    const uint64_t start = uint64_t(be32(b + 8)) * bs, len = uint64_t(be32(b + 12)) * bs;
    uint8_t vh[4];
    // The volume header lies 1024 bytes into a partition and takes 512, so anything shorter than
    // 1536 bytes cannot hold one.
    if (len < 1536 || s->io->read(s->index, vh, sizeof vh, start + 1024)) continue;
    const uint16_t sig = be16(vh), version = be16(vh + 2);
    if ((sig == hfl::kSigPlus && version == hfl::kVersionPlus) ||
        (sig == hfl::kSigX && version == hfl::kVersionX)) {
      s->in_map.found = true;
      s->in_map.number = i;
      s->in_map.offset = start;
      s->in_map.bytes = len;
      s->in_map.name = map_text(b + 16);
      s->in_map.type = map_text(b + 48);
      return;
    }
  }
}

}  // namespace

// Opens the volume on a slice; the order of the steps matters. The header gives the sizes and
// forks, the extents tree comes first as the other streams may need it, and the catalog must work
// before names can be looked up. The has_ flags are set one by one as each part opens, so after a
// failure they show how far it got.
int hfs_slice_open(hfs_slice* s) {
  uint8_t h[512];
  int err = s->io->read(s->index, h, sizeof h, 1024);
  if (err) return fail(s, err, "reading the volume header: error %d", err);
  s->signature = be16(h);
  const uint16_t version = be16(h + 2);
  if (s->signature == hfl::kSigX) {
    if (version != hfl::kVersionX)
      return fail(s, HFS_ENOTHFS, "Invalid HFSX version (%u)", version);
  } else if (s->signature == hfl::kSigPlus) {
    if (version != hfl::kVersionPlus)
      return fail(s, HFS_ENOTHFS, "Invalid HFSPlus version (%u)", version);
  } else {
    // The partition found is noted in s->in_map for the caller; the open still fails.
    if (s->signature == 0x504D) find_map_partition(s);
    return fail(s, HFS_ENOTHFS, "Not an HFS volume? (signature 0x%04x)", s->signature);
  }
  s->vol_attributes = be32(h + 4);
  // Unlike the two checks after it, this one is not overridden by s->force.
  if (s->vol_attributes & (1u << 15)) {
    // Locked by software: the volume is meant to stay as it is, and a conversion rewrites it.
    fprintf(stderr, "Volume is software-locked!  Cannot convert.\n");
    return fail(s, ORV_EROFS,
                "Volume is software-locked (bit 15 of the volume header's attributes)!  A "
                "locked volume is not converted.");
  }
  if (s->vol_attributes & ((1u << 11) | (1u << 14))) {
    fprintf(stderr, "Volume marked inconsistent!  %s\n",
            s->force ? "Continuing." : "Cannot convert.");
    if (!s->force) return fail(s, HFS_EINCONSISTENT, "Volume marked inconsistent!");
  }
  // Either bit is enough: a journaled volume is accepted even when it was not cleanly unmounted.
  if (!(s->vol_attributes & ((1u << 8) | (1u << 13)))) {
    fprintf(stderr, "Volume not cleanly unmounted and not journaled!  %s\n",
            s->force ? "Continuing." : "Cannot convert.");
    if (!s->force) return fail(s, HFS_EUNCLEAN, "Volume not cleanly unmounted and not journaled!");
  }
  s->block_size = be32(h + 40);
  s->total_blocks = be32(h + 44);
  s->free_blocks = be32(h + 48);
  s->next_catalog_id = be32(h + 64);
  if (!power_of_two(s->block_size) || s->block_size < 512 || s->block_size > (1u << 20))
    return fail(s, HFS_EBADTREE, "bad allocation block size %u", s->block_size);
  if (s->free_blocks > s->total_blocks || s->total_blocks == 0)
    return fail(s, HFS_EBADTREE, "bad block counts (total %u, free %u)", s->total_blocks,
                s->free_blocks);
  const uint64_t vol_bytes = uint64_t(s->total_blocks) * s->block_size;
  // A size of 0 means the caller did not give one, and the volume's own size is taken.
  if (s->size == 0) s->size = vol_bytes;
  if (vol_bytes > s->size)
    return fail(s, HFS_EBADTREE, "volume of %llu bytes on a slice of %llu",
                static_cast<unsigned long long>(vol_bytes),
                static_cast<unsigned long long>(s->size));
  s->jib_offset = uint64_t(be32(h + 12)) * s->block_size;
  {
    static const uint8_t ns[16] = {0xB3, 0xE2, 0x0F, 0x39, 0xF2, 0x92, 0x11, 0xD6,
                                   0x97, 0xA4, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
    uint8_t msg[24], md[16];
    memcpy(msg, ns, 16);
    // The UUID is the MD5 of a fixed 16-byte prefix and eight bytes of the volume header, so the
    // same volume gets the same UUID on each run.
    memcpy(msg + 16, h + 0x68, 8);
    unsigned int mdlen = 0;
    EVP_Digest(msg, sizeof msg, md, &mdlen, EVP_md5(), nullptr);
    // Sets the version digit to 3, the name-based MD5 form, so 0xAB becomes 0x3B; the next line
    // sets the variant bits, turning 0xC5 into 0x85.
    md[6] = static_cast<uint8_t>((md[6] & 0x0F) | 0x30);
    md[8] = static_cast<uint8_t>((md[8] & 0x3F) | 0x80);
    memcpy(s->uuid, md, 16);
  }
  s->alloc_fork = hfs_fork_parse(h + 112);
  s->extents_fork = hfs_fork_parse(h + 192);
  s->catalog_fork = hfs_fork_parse(h + 272);
  s->attributes_fork = hfs_fork_parse(h + 352);

  if ((err = hfs_btree_open(s, hfs_cmp_extents, s->extents_fork, 3, &s->extents))) return err;
  // Set after the tree is open, since from here on hfs_stream_create searches it for overflow
  // extents.
  s->has_extents = true;
  if ((err = hfs_btree_open(
           s, s->signature == hfl::kSigPlus ? hfs_cmp_catalog_fold : hfs_cmp_catalog_binary,
           s->catalog_fork, 4, &s->catalog)))
    return err;
  s->has_catalog = true;
  if (s->signature == hfl::kSigX) {
    // HFSX names the catalog's order in its header.
    uint8_t hdr[512];
    if ((err = hfs_stream_read(s->catalog.stream, hdr, sizeof hdr, 0))) return err;
    // This byte of the header record selects the folding order; otherwise the binary order chosen
    // above stays. It must be settled before the first lookup, because searching with the wrong
    // order misses records.
    if (hdr[14 + 37] == 0xCF) s->catalog.compare = hfs_cmp_catalog_fold;
  }
  if ((err = hfs_btree_open(s, hfs_cmp_attributes, s->attributes_fork, 8, &s->attributes))) {
    // A volume may have no attributes file at all; its records are not converted then.
    if (s->attributes_fork.logical_size == 0 && s->attributes_fork.total_blocks == 0)
      s->error +=
          "; the volume has no attributes file (its logical size is 0), and a volume "
          "without one is not converted";
    return err;
  }
  s->has_attributes = true;
  if ((err = hfs_stream_create(s, s->alloc_fork, 6, 0, &s->allocation)))
    return fail(s, err, "Error %d initializing stream for ID=6", err);
  // The allocation file holds one bit per block, so one 4096-byte block of it covers 32768 blocks.
  if (uint64_t(s->allocation.total_blocks) * s->block_size * 8 < s->total_blocks)
    return fail(s, HFS_EBADTREE, "allocation file too small");

  // The volume name from the root folder's thread record (keyed by the root's own number and
  // an empty name; the record names parent 1).
  {
    std::vector<uint8_t> rec;
    err = hfs_catalog_get(s, 2, "", &rec);
    if (err) return fail(s, err, "slice %u: Can't find volume name.  (Error %d)", s->index, err);
    if (rec.size() < 10 || be16(rec.data()) != 3)
      return fail(s, HFS_EBADTREE, "slice %u: Can't find volume name.  (Error %d)", s->index, 92);
    // A thread record holds the name's unit count at 8 and the units from 10, and the count is
    // checked against the record before they are read.
    const uint32_t n = be16(rec.data() + 8);
    if (10 + 2 * n > rec.size())
      return fail(s, HFS_EBADTREE, "slice %u: Bad volume name!", s->index);
    char name[1024];
    size_t len = 0;
    if ((err = hfs_utf16_to_utf8(rec.data() + 10, n, name, sizeof name - 1, &len)))
      return fail(s, err, "slice %u: Bad volume name!  (Error %d)", s->index, err);
    s->volume_name.assign(name, len);
  }
  // The chain stops at the first failure and leaves its code in err.
  if ((err = special_file(s, ".journal", &s->journal_id, &s->journal, &s->has_journal)) ||
      (err = special_file(s, ".journal_info_block", &s->jib_id, &s->jib, &s->has_jib)) ||
      (err = special_file(s, ".hotfiles.btree", &s->hotfiles_id, &s->hotfiles, &s->has_hotfiles)))
    return fail(s, err, "error %d looking up the special files", err);
  // The name begins with four U+2400 characters, which hfs_utf8_to_utf16 turns into the four NUL
  // units stored on the volume.
  s->file_link_dir =
      folder_id(s, "\xE2\x90\x80\xE2\x90\x80\xE2\x90\x80\xE2\x90\x80HFS+ Private Data");
  s->dir_link_dir = folder_id(s, ".HFS+ Private Directory Data\r");

  prepass p{s};
  if ((err = hfs_btree_scan(s->catalog, prepass_catalog, &p)))
    return fail(s, err, "error %d scanning the catalog", err);
  // The scan delivers entries in the order of the nodes in the file, so they are put in order of
  // inode number here.
  std::sort(
      s->inodes.begin(), s->inodes.end(),
      [](const hfs_inode_entry& a, const hfs_inode_entry& b) { return a.inode_num < b.inode_num; });
  if (s->gather_attributes && (err = hfs_btree_scan(s->attributes, prepass_attributes, &p)))
    return fail(s, err, "error %d scanning the attributes", err);
  // The scan counted the special files as ordinary ones. The minimum keeps the unsigned count from
  // wrapping below zero.
  s->counts.files -=
      std::min<uint32_t>(s->counts.files, s->has_journal + s->has_jib + s->has_hotfiles);
  // The private link folders that exist and the root folder itself are taken out of the folder
  // count.
  const uint32_t fewer = (s->file_link_dir != 0) + (s->dir_link_dir != 0) + 1;
  s->counts.folders -= std::min(s->counts.folders, fewer);
  return 0;
}
