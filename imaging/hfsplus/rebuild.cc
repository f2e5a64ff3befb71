// Rebuilding the catalog B-tree: every leaf record read, keyed again in its canonical form,
// sorted under the volume's key comparison, the thread records made again from the file and
// folder records, and the tree written anew (header node, map nodes, leaves, index levels).
#include <string.h>

#include <algorithm>
#include <memory>
#include <numeric>

#include "imaging/hfsplus/hfsplus.h"
#include "imaging/hfsplus/volume.h"
#include "platform/base/bytes.h"
#include "platform/base/errors.h"
#include "platform/media/hfsplus_layout.h"

namespace hfl = orv::media::hfsplus_layout;

namespace orv::hfsplus {
namespace {

constexpr uint8_t kCompareBinary = 0xBC, kCompareFolding = 0xCF;
constexpr uint32_t kVariableIndexKeys = 4;
constexpr uint16_t kMaxNameUnits = 255;

// A leaf record of the new tree: its canonical key and its data. Keys already canonical and
// all data stay where the old tree holds them; made keys and the thread records live in
// storage of their own that does not move.
struct Rec {
  const uint8_t* key;  // {keyLength, parentID, nameLength, name}
  uint32_t key_len;    // bytes of the key, its length field included
  const uint8_t* data;
  uint32_t data_len;
  uint32_t parent;
  uint16_t name_units;
  bool thread;
};

struct Records {
  std::vector<Rec> recs;
  std::vector<std::unique_ptr<uint8_t[]>> made;  // keys made canonical
  std::vector<uint8_t> threads;                  // reserved whole before the first thread

  static const uint8_t* name(const Rec& r) { return r.key + 8; }

  // A file or folder record from the old tree: p is its key, d its data.
  void add_record(const uint8_t* p, uint16_t units, const uint8_t* d, uint32_t data_len) {
    Rec r{};
    r.key_len = 8 + 2u * units;
    r.parent = be32(p + 2);
    r.name_units = units;
    r.data = d;
    r.data_len = data_len;
    if (be16(p) == 6 + 2 * units) {
      r.key = p;
    } else {
      made.emplace_back(new uint8_t[r.key_len]);
      uint8_t* k = made.back().get();
      memcpy(k, p, r.key_len);
      put_be16(k, uint16_t(6 + 2 * units));
      r.key = k;
    }
    recs.push_back(r);
  }

  static uint32_t thread_bytes(uint16_t units) { return 8 + 10 + 2u * units; }

  // The thread of file or folder `id`: type, its parent and name.
  void add_thread(uint32_t id, uint16_t type, uint32_t parent, const uint8_t* name_be,
                  uint16_t units) {
    size_t at = threads.size();
    threads.resize(at + thread_bytes(units));  // within the reserve: nothing moves
    uint8_t* k = threads.data() + at;
    put_be16(k, 6);
    put_be32(k + 2, id);
    put_be16(k + 6, 0);
    uint8_t* d = k + 8;
    memset(d, 0, 10);
    put_be16(d, type);
    put_be32(d + 4, parent);
    put_be16(d + 8, units);
    memcpy(d + 10, name_be, 2u * units);
    recs.push_back(Rec{k, 8, d, 10 + 2u * units, id, 0, true});
  }
};

// Binary order of two keys: parent, then the name's UTF-16 units, the shorter first. The
// units are big-endian, so their order is the order of their bytes.
int CompareBinary(const Records&, const Rec& a, const Rec& b) {
  if (a.parent != b.parent) return a.parent < b.parent ? -1 : 1;
  size_t n = std::min(a.name_units, b.name_units);
  int c = memcmp(Records::name(a), Records::name(b), 2 * n);
  if (c != 0) return c;
  return a.name_units == b.name_units ? 0 : (a.name_units < b.name_units ? -1 : 1);
}

uint32_t PaddedLen(uint32_t n) { return (n + 1) & ~1u; }

// Packs records (each given by its bytes) into nodes of one level; returns the first
// record index of each node.
template <typename Size>
std::vector<size_t> Pack(size_t count, uint32_t ns, Size size) {
  std::vector<size_t> starts;
  size_t i = 0;
  while (i < count) {
    starts.push_back(i);
    uint32_t used = 14, n = 0;
    while (i < count) {
      uint32_t s = PaddedLen(size(i));
      if (used + s + 2 * (n + 2) > ns) break;
      used += s;
      n++;
      i++;
    }
    if (n == 0) return {};  // a record larger than a node
  }
  return starts;
}

struct Builder {
  uint32_t ns;
  std::vector<uint8_t> image;
  uint8_t* node(uint32_t n) { return image.data() + uint64_t(n) * ns; }

  // Appends a record to node n (its descriptor's count is the number so far).
  void put(uint32_t n, const uint8_t* a, uint32_t alen, const uint8_t* b, uint32_t blen) {
    uint8_t* p = node(n);
    uint16_t count = be16(p + 10);
    uint16_t off = count ? be16(p + ns - 2 * (count + 1)) : 14;
    memcpy(p + off, a, alen);
    if (blen) memcpy(p + off + alen, b, blen);
    uint16_t next = uint16_t(off + PaddedLen(alen + blen));
    put_be16(p + ns - 2 * (count + 1), off);
    put_be16(p + ns - 2 * (count + 2), next);
    put_be16(p + 10, uint16_t(count + 1));
  }
  void descriptor(uint32_t n, uint32_t flink, uint32_t blink, int8_t kind, uint8_t height) {
    uint8_t* p = node(n);
    put_be32(p, flink);
    put_be32(p + 4, blink);
    p[8] = uint8_t(kind);
    p[9] = height;
    put_be16(p + 10, 0);
  }
};

// The catalog file's extents (its overflow records too) and whether the header's eight
// hold it whole.
int CatalogExtents(media::Medium& m, const Header& h, std::vector<Extent>* list, bool* in_fork) {
  Extent e[8];
  ForkExtents(h.raw + kForkCatalog, e);
  uint64_t have = 0;
  for (const Extent& x : e) have += x.count;
  *in_fork = have >= be32(h.raw + kForkCatalog + 12);
  if (*in_fork || be64(h.raw + kForkExtents) == 0)
    return FileExtents(h, kForkCatalog, kCnidCatalog, nullptr, list);
  Tree ext;
  int rc = LoadTree(m, h, kForkExtents, &ext);
  if (rc != ORV_OK) return rc;
  return FileExtents(h, kForkCatalog, kCnidCatalog, &ext, list);
}

// Up to eight free runs that together hold `blocks`, none of them in `avoid`; false when
// the bitmap has no such runs.
bool FindFreeRuns(const std::vector<uint8_t>& bm, uint32_t total, uint64_t blocks,
                  std::vector<Extent>* runs) {
  runs->clear();
  uint64_t need = blocks;
  for (uint64_t b = 0; b < total && need;) {
    if (BitGet(bm, b)) {
      b++;
      continue;
    }
    uint64_t s = b;
    while (b < total && !BitGet(bm, b) && b - s < need) b++;
    if (runs->size() == 8) return false;
    runs->push_back(Extent{uint32_t(s), uint32_t(b - s)});
    need -= b - s;
  }
  return need == 0;
}

}  // namespace

int RebuildCatalog(media::Medium& m, const CheckProgress& progress, RebuildResult* out) {
  auto report = [&](const char* phase, int pct) {
    if (progress) progress(phase, pct);
  };
  *out = RebuildResult{};
  Header h;
  int rc = ReadHeader(m, &h, false, nullptr);
  if (rc != ORV_OK) return rc;
  if (uint64_t(h.total) * h.spb > m.sector_count()) return ORV_EILSEQ;
  report("Rebuilding catalog B-tree.", 0);
  std::vector<Extent> old_list;
  bool in_fork = true;
  if ((rc = CatalogExtents(m, h, &old_list, &in_fork)) != ORV_OK) return rc;
  const uint64_t logical = be64(h.raw + kForkCatalog);
  if (logical > kMaxTreeBytes) return ORV_EILSEQ;
  Tree t;
  if ((rc = ReadExtentList(m, h, old_list, logical, &t.data)) != ORV_OK) return rc;
  if ((rc = ParseTreeHeader(&t)) != ORV_OK) return rc;
  if (t.depth == 0) return ORV_EILSEQ;  // a catalog always holds the root folder
  const uint32_t ns = t.node_size;
  const uint8_t* hrec = t.data.data() + 14;
  const uint32_t attributes = be32(hrec + 38);
  const bool binary = h.sig == kSigX;

  // Every leaf record, in the order of the leaf chain.
  std::vector<uint32_t> leaves;
  if (!LeafChain(t, &leaves)) return ORV_EILSEQ;
  Records rs;
  struct Named {
    uint32_t id;
    uint16_t type;
    size_t rec;
  };
  std::vector<Named> named;
  for (uint32_t n : leaves) {
    for (uint16_t k = 0; k < NodeRecordCount(t, n); k++) {
      uint32_t off, len;
      if (!NodeRecord(t, n, k, &off, &len) || len < 8) return ORV_EILSEQ;
      const uint8_t* p = t.node(n) + off;
      uint32_t key_len = be16(p), units = be16(p + 6);
      if (key_len < 6 || units > kMaxNameUnits || 6 + 2 * units > key_len || 2 + key_len + 2 > len)
        return ORV_EILSEQ;
      const uint8_t* d = p + 2 + key_len;
      uint32_t dlen = len - 2 - key_len;
      uint16_t type = be16(d);
      if (type == hfl::kRecFolderThread || type == hfl::kRecFileThread) {
        if (dlen < 10 || units != 0) return ORV_EILSEQ;
        continue;  // made again below from the record it names
      }
      if ((type != hfl::kRecFolder && type != hfl::kRecFile) ||
          dlen < (type == hfl::kRecFolder ? 88u : 248u))
        return ORV_EILSEQ;
      named.push_back(Named{be32(d + 8), type, rs.recs.size()});
      rs.add_record(p, uint16_t(units), d, type == hfl::kRecFolder ? 88u : 248u);
    }
  }
  report(nullptr, 20);
  // A thread record for every file and folder: keyed by its id with an empty name, holding
  // its parent and name.
  size_t thread_bytes = 0;
  for (const Named& x : named) thread_bytes += Records::thread_bytes(rs.recs[x.rec].name_units);
  rs.threads.reserve(thread_bytes);
  rs.recs.reserve(rs.recs.size() + named.size());
  for (const Named& x : named) {
    const Rec r = rs.recs[x.rec];
    rs.add_thread(x.id, x.type == hfl::kRecFolder ? hfl::kRecFolderThread : hfl::kRecFileThread,
                  r.parent, Records::name(r), r.name_units);
  }
  report(nullptr, 30);

  // Order: binary for HFSX; a case-folding volume keeps its names' order within each
  // parent (the comparison it was written with), only parents and threads are ordered.
  // The sort goes by the parent and the first six units first (a missing unit as 0, which
  // orders as the full comparison does), the full comparison only on a tie.
  struct Keyed {
    uint64_t hi, lo;
    uint32_t rec;
  };
  std::vector<Keyed> keyed(rs.recs.size());
  for (uint32_t i = 0; i < keyed.size(); i++) {
    const Rec& r = rs.recs[i];
    const uint8_t* nm = Records::name(r);
    uint64_t u[6];
    for (int j = 0; j < 6; j++) u[j] = j < r.name_units ? be16(nm + 2 * j) : 0;
    keyed[i] = {uint64_t(r.parent) << 32 | u[0] << 16 | u[1],
                u[2] << 48 | u[3] << 32 | u[4] << 16 | u[5], i};
  }
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return CompareBinary(rs, rs.recs[a.rec], rs.recs[b.rec]) < 0;
  });
  std::vector<uint32_t> order(rs.recs.size());
  for (size_t i = 0; i < keyed.size(); i++) order[i] = keyed[i].rec;
  std::vector<Keyed>().swap(keyed);
  for (size_t i = 1; i < order.size(); i++)
    if (CompareBinary(rs, rs.recs[order[i - 1]], rs.recs[order[i]]) == 0) {
      out->duplicate_parent = rs.recs[order[i]].parent;
      return ORV_EEXIST;
    }
  if (!binary) {
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const Rec &x = rs.recs[a], &y = rs.recs[b];
      if (x.parent != y.parent) return x.parent < y.parent;
      return x.thread && !y.thread;
    });
  }
  report(nullptr, 50);

  // Layout: node 0 the header, then map nodes, the leaves, the index levels upwards.
  auto leaf_size = [&](size_t i) {
    const Rec& r = rs.recs[order[i]];
    return r.key_len + r.data_len;
  };
  std::vector<std::vector<size_t>> levels;  // per level, first record index of each node
  levels.push_back(Pack(order.size(), ns, leaf_size));
  if (levels[0].empty()) return ORV_EILSEQ;
  const bool variable = attributes & kVariableIndexKeys;
  auto index_key_len = [&](const Rec& r) { return variable ? r.key_len : 2u + t.max_key; };
  // The first leaf record under each node of a level.
  std::vector<std::vector<size_t>> firsts{levels[0]};
  while (levels.back().size() > 1) {
    const std::vector<size_t>& below = firsts.back();
    std::vector<size_t> starts = Pack(
        below.size(), ns, [&](size_t i) { return index_key_len(rs.recs[order[below[i]]]) + 4; });
    if (starts.empty()) return ORV_EILSEQ;
    std::vector<size_t> f;
    for (size_t s : starts) f.push_back(below[s]);
    levels.push_back(starts);
    firsts.push_back(f);
  }
  uint64_t tree_nodes = 0;
  for (const auto& l : levels) tree_nodes += l.size();
  const uint64_t header_map_bits = uint64_t(ns - 256) * 8, map_node_bits = uint64_t(ns - 20) * 8;
  auto map_nodes_for = [&](uint64_t total) -> uint64_t {
    return total > header_map_bits ? (total - header_map_bits + map_node_bits - 1) / map_node_bits
                                   : 0;
  };
  // A tree that no longer fits grows the file by whole clumps (the new tree goes beside the
  // old one then, in new blocks).
  auto fits = [&](uint64_t total) { return 1 + map_nodes_for(total) + tree_nodes <= total; };
  uint64_t total_nodes = t.total_nodes, file_bytes = logical;
  // Nodes the file holds past its header's count are taken before it grows.
  if (!fits(total_nodes)) total_nodes = std::max<uint64_t>(total_nodes, logical / ns);
  const bool grow = !fits(total_nodes);
  if (grow) {
    const uint64_t align = std::max<uint64_t>(h.block_size, ns);
    uint64_t unit = std::max<uint64_t>(be32(h.raw + kForkCatalog + 8), align);
    unit = (unit + align - 1) / align * align;
    while (!fits(total_nodes)) {
      uint64_t need = 1 + map_nodes_for(total_nodes) + tree_nodes;
      file_bytes = std::max(logical, (need * ns + unit - 1) / unit * unit);
      total_nodes = file_bytes / ns;
    }
    if (file_bytes > kMaxTreeBytes || total_nodes > UINT32_MAX) return ORV_ENOSPC;
  }
  const uint32_t map_nodes = uint32_t(map_nodes_for(total_nodes));
  uint64_t used = 1 + map_nodes;
  std::vector<uint32_t> first_node(levels.size());
  for (size_t l = 0; l < levels.size(); l++) {
    first_node[l] = uint32_t(used);
    used += levels[l].size();
  }
  report(nullptr, 60);

  Builder b{ns, std::vector<uint8_t>(uint64_t(total_nodes) * ns, 0)};
  // Header node: the old header record with the new shape; user data kept; the map.
  b.descriptor(0, map_nodes ? 1 : 0, 0, hfl::kNodeHeader, 0);
  {
    uint8_t* p = b.node(0);
    memcpy(p + 14, t.data.data() + 14, 106 + 128);
    put_be16(p + 10, 3);
    put_be16(p + ns - 2, 14);
    put_be16(p + ns - 4, 120);
    put_be16(p + ns - 6, 248);
    put_be16(p + ns - 8, uint16_t(ns - 8));
    uint8_t* r = p + 14;
    put_be16(r, uint16_t(levels.size()));
    put_be32(r + 2, first_node.back());
    put_be32(r + 6, uint32_t(order.size()));
    put_be32(r + 10, first_node[0]);
    put_be32(r + 14, uint32_t(first_node[0] + levels[0].size() - 1));
    put_be32(r + 22, uint32_t(total_nodes));
    put_be32(r + 26, uint32_t(total_nodes - used));
    r[37] = binary ? kCompareBinary : kCompareFolding;
  }
  for (uint32_t i = 0; i < map_nodes; i++) {
    uint32_t n = 1 + i;
    b.descriptor(n, i + 1 < map_nodes ? n + 1 : 0, 0, hfl::kNodeMap, 0);
    uint8_t* p = b.node(n);
    put_be16(p + 10, 1);
    put_be16(p + ns - 2, 14);
    put_be16(p + ns - 4, uint16_t(ns - 6));
  }
  auto map_bit = [&](uint64_t node) {
    uint8_t* byte;
    if (node < header_map_bits) {
      byte = b.node(0) + 248 + node / 8;
    } else {
      uint64_t rest = node - header_map_bits;
      byte = b.node(uint32_t(1 + rest / map_node_bits)) + 14 + (rest % map_node_bits) / 8;
    }
    *byte |= uint8_t(0x80 >> (node % 8));
  };
  for (uint64_t n = 0; n < used; n++) map_bit(n);
  // Leaves.
  const std::vector<size_t>& ls = levels[0];
  for (size_t j = 0; j < ls.size(); j++) {
    uint32_t n = uint32_t(first_node[0] + j);
    b.descriptor(n, j + 1 < ls.size() ? n + 1 : 0, j ? n - 1 : 0, hfl::kNodeLeaf, 1);
    size_t end = j + 1 < ls.size() ? ls[j + 1] : order.size();
    for (size_t i = ls[j]; i < end; i++) {
      const Rec& r = rs.recs[order[i]];
      b.put(n, r.key, r.key_len, r.data, r.data_len);
    }
  }
  // Index levels: one record per node below, keyed by that node's first key.
  std::vector<uint8_t> ik(2 + 516 + 4);
  for (size_t l = 1; l < levels.size(); l++) {
    const std::vector<size_t>& st = levels[l];
    const std::vector<size_t>& below = firsts[l - 1];
    for (size_t j = 0; j < st.size(); j++) {
      uint32_t n = uint32_t(first_node[l] + j);
      b.descriptor(n, j + 1 < st.size() ? n + 1 : 0, j ? n - 1 : 0, hfl::kNodeIndex,
                   uint8_t(l + 1));
      size_t end = j + 1 < st.size() ? st[j + 1] : below.size();
      for (size_t i = st[j]; i < end; i++) {
        const Rec& r = rs.recs[order[below[i]]];
        uint32_t kl = index_key_len(r);
        if (kl + 4 > ik.size()) ik.resize(kl + 4);
        memset(ik.data(), 0, kl + 4);
        memcpy(ik.data(), r.key, r.key_len);
        if (!variable) put_be16(ik.data(), t.max_key);
        put_be32(ik.data() + kl, uint32_t(first_node[l - 1] + i));
        b.put(n, ik.data(), kl + 4, nullptr, 0);
      }
    }
  }
  b.image.resize(file_bytes, 0);
  report(nullptr, 70);

  // Writing: beside the old tree when the free blocks allow (the header's catalog fork is
  // then the switch from old to new); in place otherwise, when the tree fits the old file.
  std::vector<uint8_t> bm;
  if ((rc = ReadBitmap(m, h, &bm)) != ORV_OK) return rc;
  const uint64_t old_blocks = be32(h.raw + kForkCatalog + 12);
  const uint64_t blocks = grow ? file_bytes / h.block_size : old_blocks;
  std::vector<Extent> runs;
  if (in_fork && FindFreeRuns(bm, h.total, blocks, &runs)) {
    if ((rc = WriteExtentList(m, h, runs, b.image)) != ORV_OK) return rc;
    for (const Extent& e : runs)
      for (uint64_t x = e.start; x < uint64_t(e.start) + e.count; x++) BitSet(bm, x, true);
    if ((rc = WriteBitmap(m, h, bm)) != ORV_OK) return rc;
    if ((rc = m.flush()) != ORV_OK) return rc;
    uint8_t* fork = h.raw + kForkCatalog;
    for (int i = 0; i < 8; i++) PutForkExtent(fork, i, i < int(runs.size()) ? runs[i] : Extent{});
    if (grow) {
      put_be64(fork, file_bytes);
      put_be32(fork + 12, uint32_t(blocks));
      const uint64_t free_after = uint64_t(h.free_blocks) + old_blocks;
      put_be32(h.raw + kHdrFreeBlocks, uint32_t(free_after > blocks ? free_after - blocks : 0));
    }
    if ((rc = WriteHeader(m, h)) != ORV_OK) return rc;
    if ((rc = m.write(uint64_t(h.total) * h.spb - 2, 1, h.raw)) != ORV_OK) return rc;
    if ((rc = m.flush()) != ORV_OK) return rc;
    for (const Extent& e : old_list)
      for (uint64_t x = e.start; x < uint64_t(e.start) + e.count; x++) BitSet(bm, x, false);
    if ((rc = WriteBitmap(m, h, bm)) != ORV_OK) return rc;
    out->moved = true;
  } else if (grow) {
    return ORV_ENOSPC;  // nothing written: no room beside the old tree for a larger one
  } else {
    if ((rc = WriteExtentList(m, h, old_list, b.image)) != ORV_OK) return rc;
  }
  if ((rc = m.flush()) != ORV_OK) return rc;
  out->records = order.size();
  out->nodes = uint32_t(used);
  out->depth = uint16_t(levels.size());
  report(nullptr, 100);
  return ORV_OK;
}

}  // namespace orv::hfsplus
