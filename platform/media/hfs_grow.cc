#include "platform/media/hfs_grow.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/errors.h"
#include "platform/media/hfsplus_layout.h"

namespace hfl = orv::media::hfsplus_layout;

using orv::be16;
using orv::be32;
using orv::be64;
using orv::put_be32;
using orv::put_be64;

namespace orv::media {
namespace {

constexpr uint32_t kAllocationFileId = 6;
constexpr uint32_t kExtentRecordBytes =
    12 + 64;  // key (length, fork, pad, file, start) + 8 extents
constexpr uint64_t kMaxExtentsTreeBytes = 64ull << 20;

void put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void set_bit(std::vector<uint8_t>& bm, uint64_t b, bool on) {
  uint8_t mask = uint8_t(0x80 >> (b % 8));
  if (on)
    bm[b / 8] |= mask;
  else
    bm[b / 8] &= uint8_t(~mask);
}

struct Ext {
  uint32_t start = 0, count = 0;
};

// Where an extent of the allocation file is recorded: in the volume header's fork, or in
// slot `slot` of the overflow record at byte `at` of the extents tree.
struct ExtPlace {
  bool in_tree = false;
  uint64_t at = 0;
  int slot = 0;
};

// The extents-overflow B-tree, held in memory. Its own fork never overflows.
struct ExtentsTree {
  std::vector<uint8_t> data;
  std::vector<Ext> fork;  // where its nodes lie
  uint32_t ns = 0, total_nodes = 0;
  uint8_t* node(uint32_t i) { return data.data() + uint64_t(i) * ns; }
  uint8_t* hdr() { return data.data() + 14; }
};

struct Volume {
  Medium& m;
  uint32_t bs;
  uint64_t spb;
  uint32_t total;
};

int read_blocks(const Volume& v, const std::vector<Ext>& ext, uint8_t* out) {
  for (const Ext& e : ext) {
    int rc = v.m.read(uint64_t(e.start) * v.spb, uint64_t(e.count) * v.spb, out);
    if (rc != ORV_OK) return rc;
    out += uint64_t(e.count) * v.bs;
  }
  return ORV_OK;
}

int write_blocks(const Volume& v, const std::vector<Ext>& ext, const uint8_t* in) {
  for (const Ext& e : ext) {
    int rc = v.m.write(uint64_t(e.start) * v.spb, uint64_t(e.count) * v.spb, in);
    if (rc != ORV_OK) return rc;
    in += uint64_t(e.count) * v.bs;
  }
  return ORV_OK;
}

int load_extents_tree(const Volume& v, const uint8_t* fork, ExtentsTree* t) {
  uint64_t logical = be64(fork), blocks = 0;
  for (int i = 0; i < 8; i++) {
    Ext e{be32(fork + 16 + 8 * i), be32(fork + 20 + 8 * i)};
    if (e.count == 0) break;
    if (uint64_t(e.start) + e.count > v.total) return ORV_EILSEQ;
    t->fork.push_back(e);
    blocks += e.count;
  }
  if (logical < 512 || logical > blocks * v.bs || blocks * v.bs > kMaxExtentsTreeBytes)
    return ORV_EILSEQ;
  t->data.assign(blocks * v.bs, 0);
  int rc = read_blocks(v, t->fork, t->data.data());
  if (rc != ORV_OK) return rc;
  const uint8_t* hn = t->data.data();
  if (int8_t(hn[8]) != hfl::kNodeHeader || be16(hn + 10) < 3) return ORV_EILSEQ;
  t->ns = be16(hn + 14 + 18);
  t->total_nodes = be32(hn + 14 + 22);
  if (t->ns < 512 || t->ns > 32768 || (t->ns & (t->ns - 1))) return ORV_EILSEQ;
  if (t->total_nodes == 0 || uint64_t(t->total_nodes) * t->ns > logical) return ORV_EILSEQ;
  return ORV_OK;
}

// Record k of node n (its start and length), with every offset checked.
bool record(ExtentsTree& t, uint32_t n, uint16_t k, uint32_t* start, uint32_t* len) {
  if (n >= t.total_nodes) return false;
  const uint8_t* p = t.node(n);
  uint16_t count = be16(p + 10);
  if (k >= count || uint64_t(count + 1) * 2 + 14 > t.ns) return false;
  uint32_t off = be16(p + t.ns - 2 * (k + 1)), next = be16(p + t.ns - 2 * (k + 2));
  if (off < 14 || next < off || next > t.ns - 2 * (count + 1)) return false;
  *start = off;
  *len = next - off;
  return true;
}

// Extents-tree keys ordered as the tree orders them: file, fork type, start block.
uint64_t key_of(const uint8_t* k) {
  return uint64_t(be32(k + 4)) << 40 | uint64_t(k[2]) << 32 | be32(k + 8);
}

// The allocation file's overflow records in key order: each record's extents are appended
// to `ext` (with their places) as long as its start block continues the fork.
int overflow_extents(ExtentsTree& t, std::vector<Ext>* ext, std::vector<ExtPlace>* places,
                     uint64_t* described) {
  const uint8_t* h = t.hdr();
  if (be16(h) == 0) return ORV_OK;  // an empty tree
  uint32_t n = be32(h + 10);
  for (uint32_t visited = 0; n != 0; visited++) {
    if (n >= t.total_nodes || visited >= t.total_nodes) return ORV_EILSEQ;
    if (int8_t(t.node(n)[8]) != hfl::kNodeLeaf) return ORV_EILSEQ;
    for (uint16_t k = 0; k < be16(t.node(n) + 10); k++) {
      uint32_t off, len;
      if (!record(t, n, k, &off, &len) || len < kExtentRecordBytes) return ORV_EILSEQ;
      const uint8_t* r = t.node(n) + off;
      if (be16(r) != 10 || be32(r + 4) != kAllocationFileId || r[2] != 0) continue;
      if (be32(r + 8) != *described) return ORV_EILSEQ;
      for (int i = 0; i < 8; i++) {
        Ext e{be32(r + 12 + 8 * i), be32(r + 16 + 8 * i)};
        if (e.count == 0) break;
        ext->push_back(e);
        places->push_back(ExtPlace{true, uint64_t(n) * t.ns + off, i});
        *described += e.count;
      }
    }
    n = be32(t.node(n));
  }
  return ORV_OK;
}

// Takes a free node from the tree's map record (the header node's third record).
int take_node(ExtentsTree& t, uint32_t* out) {
  uint32_t off, len;
  if (!record(t, 0, 2, &off, &len)) return ORV_EILSEQ;
  uint8_t* map = t.node(0) + off;
  uint32_t limit = std::min<uint64_t>(t.total_nodes, uint64_t(len) * 8);
  for (uint32_t i = 1; i < limit; i++) {
    if (map[i / 8] & (0x80 >> (i % 8))) continue;
    map[i / 8] |= uint8_t(0x80 >> (i % 8));
    uint8_t* h = t.hdr();
    uint32_t free_nodes = be32(h + 26);
    if (free_nodes == 0) return ORV_EILSEQ;
    put_be32(h + 26, free_nodes - 1);
    memset(t.node(i), 0, t.ns);
    *out = i;
    return ORV_OK;
  }
  return ORV_ENOSPC;
}

// Inserts `rec` (a whole leaf record) into node n at its key's place; ORV_ENOSPC when the
// node has no room for it (nodes are not split here).
int insert_into_node(ExtentsTree& t, uint32_t n, const std::vector<uint8_t>& rec) {
  uint8_t* p = t.node(n);
  uint16_t count = be16(p + 10);
  std::vector<std::vector<uint8_t>> recs;
  uint64_t used = 14 + rec.size() + 2 * (uint64_t(count) + 2);
  uint64_t key = key_of(rec.data());
  size_t pos = count;
  for (uint16_t k = 0; k < count; k++) {
    uint32_t off, len;
    if (!record(t, n, k, &off, &len) || len < 12) return ORV_EILSEQ;
    recs.emplace_back(p + off, p + off + len);
    used += len;
    if (pos == count && key_of(p + off) > key) pos = k;
  }
  if (used > t.ns) return ORV_ENOSPC;
  recs.insert(recs.begin() + long(pos), rec);
  memset(p + 14, 0, t.ns - 14);
  put_be16(p + 10, uint16_t(recs.size()));
  uint32_t at = 14;
  for (size_t k = 0; k < recs.size(); k++) {
    put_be16(p + t.ns - 2 * (k + 1), uint16_t(at));
    memcpy(p + at, recs[k].data(), recs[k].size());
    at += uint32_t(recs[k].size());
  }
  put_be16(p + t.ns - 2 * (recs.size() + 1), uint16_t(at));
  return ORV_OK;
}

// Adds a leaf record for the allocation file (fork blocks before it: `start_block`) with
// one extent. An empty tree gets its first leaf; otherwise the record goes into the leaf
// its key belongs to, the index keys on the way down lowered when it becomes a node's
// first key. A full leaf is ORV_ENOSPC (nothing in the tree changed then).
int insert_overflow(ExtentsTree& t, uint32_t start_block, Ext e) {
  std::vector<uint8_t> rec(kExtentRecordBytes, 0);
  put_be16(rec.data(), 10);
  put_be32(rec.data() + 4, kAllocationFileId);
  put_be32(rec.data() + 8, start_block);
  put_be32(rec.data() + 12, e.start);
  put_be32(rec.data() + 16, e.count);
  uint8_t* h = t.hdr();
  const std::vector<uint8_t> saved = t.data;
  int rc = ORV_OK;
  if (be16(h) == 0) {
    uint32_t leaf = 0;
    if ((rc = take_node(t, &leaf)) != ORV_OK) return rc;
    uint8_t* p = t.node(leaf);
    p[8] = uint8_t(hfl::kNodeLeaf);
    p[9] = 1;
    put_be16(p + t.ns - 2, 14);
    if ((rc = insert_into_node(t, leaf, rec)) != ORV_OK) {
      t.data = saved;
      return rc;
    }
    put_be16(h, 1);
    put_be32(h + 2, leaf);
    put_be32(h + 10, leaf);
    put_be32(h + 14, leaf);
  } else {
    uint64_t key = key_of(rec.data());
    uint32_t n = be32(h + 2);
    for (uint32_t depth = 0;; depth++) {
      if (n >= t.total_nodes || depth > be16(h)) return ORV_EILSEQ;
      uint8_t* p = t.node(n);
      if (int8_t(p[8]) == hfl::kNodeLeaf) break;
      if (int8_t(p[8]) != hfl::kNodeIndex || be16(p + 10) == 0) return ORV_EILSEQ;
      uint32_t child = 0;
      for (uint16_t k = 0; k < be16(p + 10); k++) {
        uint32_t off, len;
        if (!record(t, n, k, &off, &len) || len < 16 || be16(p + off) != 10) return ORV_EILSEQ;
        if (k == 0 && key_of(p + off) > key) memcpy(p + off + 2, rec.data() + 2, 10);
        if (key_of(p + off) > key) break;
        child = be32(p + off + 12);
      }
      n = child;
    }
    if ((rc = insert_into_node(t, n, rec)) != ORV_OK) {
      t.data = saved;
      return rc;
    }
  }
  put_be32(h + 6, be32(h + 6) + 1);  // leaf records
  return ORV_OK;
}

}  // namespace

int HFSPlusGrowVolume(Medium& m, uint64_t sectors) {
  return HFSPlusResizeVolume(m, sectors, /*allow_shrink=*/false);
}

int HFSPlusResizeVolume(Medium& m, uint64_t sectors, bool allow_shrink) {
  if (sectors > m.sector_count()) return ORV_EINVAL;
  uint8_t h[512];
  int rc = m.read(2, 1, h);
  if (rc != ORV_OK) return rc;
  uint16_t sig = uint16_t(h[0] << 8 | h[1]);
  if (!hfl::is_plus_or_x(sig)) return ORV_EFTYPE;
  uint32_t bs = be32(h + 40), total = be32(h + 44), free_blocks = be32(h + 48);
  if (bs < 512 || bs % 512 || (bs & (bs - 1)) || total < 2 || free_blocks > total)
    return ORV_EILSEQ;
  uint64_t spb = bs / 512;
  if (uint64_t(total) * spb > m.sector_count()) return ORV_EILSEQ;
  uint64_t n = sectors / spb;
  if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;
  if (n == total) return ORV_OK;
  if (n < total && !allow_shrink) return ORV_ENOTSUP;
  if (n < 2) return ORV_ENOSPC;
  Volume v{m, bs, spb, total};
  // The allocation file: the header fork's eight extents, then its overflow records.
  uint8_t* fork = h + 112;
  uint64_t logical = be64(fork);
  uint32_t fork_blocks = be32(fork + 12);
  std::vector<Ext> ext;
  std::vector<ExtPlace> places;
  uint64_t described = 0;
  for (int i = 0; i < 8; i++) {
    uint32_t start = be32(fork + 16 + 8 * i), count = be32(fork + 20 + 8 * i);
    if (count == 0) break;
    ext.push_back({start, count});
    places.push_back(ExtPlace{false, 0, i});
    described += count;
  }
  ExtentsTree tree;
  bool tree_loaded = false;
  auto load_tree = [&]() -> int {
    if (tree_loaded) return ORV_OK;
    int r = load_extents_tree(v, h + 192, &tree);
    tree_loaded = r == ORV_OK;
    return r;
  };
  if (ext.size() == 8 && described < fork_blocks) {
    if ((rc = load_tree()) != ORV_OK) return rc;
    if ((rc = overflow_extents(tree, &ext, &places, &described)) != ORV_OK) return rc;
  }
  if (ext.empty()) return ORV_EILSEQ;  // no bitmap at all
  for (const Ext& e : ext)
    if (uint64_t(e.start) + e.count > total) return ORV_EILSEQ;
  if (described != fork_blocks) return ORV_ENOTSUP;
  uint64_t capacity = described * bs;
  uint64_t need = (n + 7) / 8;
  if (capacity > kMaxBitmapBytes || need > kMaxBitmapBytes || logical > capacity)
    return ORV_ENOTSUP;
  if (capacity < (uint64_t(total) + 7) / 8) return ORV_EILSEQ;  // a bitmap short of the volume
  uint64_t add = need > capacity ? (need - capacity + bs - 1) / bs : 0;
  std::vector<uint8_t> bm(capacity + add * bs, 0);
  if ((rc = read_blocks(v, ext, bm.data())) != ORV_OK) return rc;
  // The blocks holding the last 1,024 bytes of the volume: the alternate header's place.
  auto reserved_first = [&](uint64_t blocks) { return (blocks * bs - 1024) / bs; };
  auto used = [&](uint64_t b) { return (bm[b / 8] & (0x80 >> (b % 8))) != 0; };
  // Shrinking in place: nothing allocated may lie where the new alternate header goes or
  // past the new end, the old alternate header's blocks apart.
  for (uint64_t b = reserved_first(n); b < reserved_first(total); b++)
    if (n < total && used(b)) return ORV_ENOSPC;
  uint64_t freed = 0, taken = 0;
  for (uint64_t b = reserved_first(total); b < total; b++) {
    if (used(b)) freed++;
    set_bit(bm, b, false);
  }
  for (uint64_t b = std::min<uint64_t>(total, n); b < std::max<uint64_t>(total, n); b++)
    set_bit(bm, b, false);
  for (uint64_t b = reserved_first(n); b < n; b++) {
    set_bit(bm, b, true);
    taken++;
  }
  // A bitmap that outgrows its file: the file gains `add` blocks, right after its last
  // extent when they are free, else in the first free run that holds them, looked for
  // first past the old end (blocks the old volume never used) and then from the start.
  bool tree_changed = false;
  if (add) {
    const uint64_t limit = reserved_first(n);
    auto run_free = [&](uint64_t at) {
      if (at + add > limit) return false;
      for (uint64_t b = at; b < at + add; b++)
        if (used(b)) return false;
      return true;
    };
    uint64_t at = uint64_t(ext.back().start) + ext.back().count;
    bool extend = run_free(at) && uint64_t(ext.back().count) + add <= 0xFFFFFFFFull;
    if (!extend) {
      bool found = false;
      auto search = [&](uint64_t from, uint64_t to) {
        for (uint64_t b = from, run = 0; b < to && !found; b++) {
          run = used(b) ? 0 : run + 1;
          if (run == add) {
            at = b + 1 - add;
            found = true;
          }
        }
      };
      search(std::min<uint64_t>(total, limit), limit);
      if (!found) search(0, limit);
      if (!found) return ORV_ENOSPC;
    }
    for (uint64_t b = at; b < at + add; b++) set_bit(bm, b, true);
    taken += add;
    if (extend) {
      ext.back().count += uint32_t(add);
    } else {
      ext.push_back({uint32_t(at), uint32_t(add)});
      ExtPlace last = places.back();
      if (!last.in_tree && last.slot < 7) {
        places.push_back(ExtPlace{false, 0, last.slot + 1});
      } else if (last.in_tree && last.slot < 7) {
        places.push_back(ExtPlace{true, last.at, last.slot + 1});
      } else {
        if ((rc = load_tree()) != ORV_OK) return rc;
        if ((rc = insert_overflow(tree, uint32_t(described), ext.back())) != ORV_OK)
          return rc == ORV_ENOSPC ? ORV_ENOTSUP : rc;
        places.push_back(ExtPlace{true, 0, -1});  // written by the insertion
      }
    }
    // Record the changed or added extent where it lives.
    const Ext& e = ext.back();
    const ExtPlace& p = places.back();
    if (!p.in_tree) {
      put_be32(fork + 16 + 8 * p.slot, e.start);
      put_be32(fork + 20 + 8 * p.slot, e.count);
    } else if (p.slot >= 0) {
      put_be32(tree.data.data() + p.at + 12 + 8 * p.slot, e.start);
      put_be32(tree.data.data() + p.at + 16 + 8 * p.slot, e.count);
    }
    tree_changed = p.in_tree;
    put_be32(fork + 12, uint32_t(described + add));
    put_be64(fork, (described + add) * bs);
  }
  const int64_t signed_free =
      int64_t(free_blocks) + (int64_t(n) - int64_t(total)) + int64_t(freed) - int64_t(taken);
  if (signed_free < 0 || uint64_t(signed_free) > n) return ORV_EILSEQ;
  const uint64_t new_free = uint64_t(signed_free);
  // Written so that a cut leaves the old volume or the new one: the tree, then the bitmap
  // with the old alternate header's blocks still marked (the old volume still has its
  // alternate header there), the new alternate header at the new end, the header (from
  // here on the volume is the new one), and last the old alternate header's bits cleared
  // (a cut just before that leaves those blocks marked, a leak a repair takes back).
  std::vector<uint8_t> interim = bm;
  for (uint64_t b = reserved_first(total); b < total; b++) set_bit(interim, b, true);
  if (tree_changed && (rc = write_blocks(v, tree.fork, tree.data.data())) != ORV_OK) return rc;
  if ((rc = write_blocks(v, ext, interim.data())) != ORV_OK) return rc;
  if ((rc = m.flush()) != ORV_OK) return rc;
  if (!add && logical < need) put_be64(fork, need);
  put_be32(h + 44, uint32_t(n));
  put_be32(h + 48, uint32_t(new_free));
  if (be32(h + 52) >= n) put_be32(h + 52, 0);  // the next allocation's start
  if ((rc = m.write(n * spb - 2, 1, h)) != ORV_OK) return rc;
  if ((rc = m.flush()) != ORV_OK) return rc;
  if ((rc = m.write(2, 1, h)) != ORV_OK) return rc;
  if ((rc = m.flush()) != ORV_OK) return rc;
  if (interim != bm) {
    // Only the bitmap blocks that differ.
    uint64_t at = 0;
    for (const Ext& e : ext) {
      for (uint32_t k = 0; k < e.count; k++, at += bs) {
        if (memcmp(interim.data() + at, bm.data() + at, bs) == 0) continue;
        if ((rc = m.write((uint64_t(e.start) + k) * spb, spb, bm.data() + at)) != ORV_OK) return rc;
      }
    }
  }
  return m.flush();
}

}  // namespace orv::media
