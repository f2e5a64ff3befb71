// Consistency check of a tree: every node's header, space accounting, free lists, entry
// locations (no two pieces overlap), key order, separators and bounds, recursively; the key
// count of the tree; statistics. Findings are logged one per line and make the result 22;
// a node that cannot be read gives its error. The walk is bounded: a child must sit exactly
// one level below its parent, so a pointer back up or a level that does not decrease ends it.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "container/tree/btree_internal.h"
#include "container/tree/btree_le.h"

using namespace velk_tree;

// Logs one finding and sets the local variable `result`, which the function using it must declare.
// It does not return, so several findings can be logged before a stage ends. __LINE__ is that of
// the place where the macro is used.
#define FIND(...)                                      \
  do {                                                 \
    bt_log("btree_node_check", __LINE__, __VA_ARGS__); \
    result = ORV_EINVAL;                               \
  } while (0)

namespace {

long long oidll(const btree_node_t* n) { return static_cast<long long>(n->oid); }

// Sorts a share into five 20% buckets, with bucket 5 kept for a full or overfull one. 50 of 200 is
// 25% and goes to bucket 1; 99 of 100 goes to bucket 4; 100 of 100 goes to bucket 5. A whole of 0
// gives bucket 0.
int bucket5(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  uint64_t pct = part * 100 / whole;
  if (part >= whole) return 5;
  return pct < 20 ? 0 : pct < 40 ? 1 : pct < 60 ? 2 : pct < 80 ? 3 : 4;
}

// Adds one node to the totals. The root is passed along for the tree's longest key and value
// lengths, against which the length histograms are scaled.
void debug_stats(btree_node_t* root, btree_node_t* node, btree_stats* s) {
  btree_info_counts ic = btree_info_get(root);
  uint32_t nk = btn_nkeys(node);
  uint64_t cap = btn_data_size(node);
  // The caller reports a free count larger than the node but still comes here, so the used size is
  // held at 0 instead of wrapping round.
  uint64_t used = cap > btree_node_free_bytes(node) ? cap - btree_node_free_bytes(node) : 0;
  s->nodes++;
  s->capacity += cap;
  s->used += used;
  int b = bucket5(used, cap);
  s->fill_hist[0][b]++;
  // Kinds are 0 for index nodes and 1 for leaves, while fill_hist rows are 0 for all nodes, 1 for
  // index nodes and 2 for leaves. The two numberings must not be mixed.
  const int kind = btn_is_leaf(node) ? 1 : 0;
  s->kind_capacity[kind] += cap;
  s->kind_used[kind] += used;
  if (nk > s->max_entries[kind]) s->max_entries[kind] = nk;
  if (btn_is_leaf(node)) {
    s->leaves++;
    s->leaf_entries += nk;
    s->fill_hist[2][b]++;
    for (uint32_t i = 0; i < nk; i++) {
      const uint8_t *k, *v;
      uint32_t kl, vl;
      // An entry that cannot be read is left out of the length figures, though it is already
      // counted in leaf_entries.
      if (btree_node_get_key(node, i, &k, &kl) || btree_node_get_val(node, i, &v, &vl)) continue;
      // An entry without a value counts as length 0, so the marker does not spoil the maximum and
      // the sums.
      if (vl == BT_VAL_NONE) vl = 0;
      // This only logs. The entry pass of btree_node_check tests the same limit and turns it into
      // a finding.
      if (kl > ic.longest_key)
        bt_log("btree_node_check", __LINE__,
               "oid %lld: index %d key length %d longer than tree longest %d\n", oidll(node),
               static_cast<int>(i), static_cast<int>(kl), static_cast<int>(ic.longest_key));
      if (vl > ic.longest_val)
        bt_log("btree_node_check", __LINE__,
               "oid %lld: index %d val length %d longer than tree longest %d\n", oidll(node),
               static_cast<int>(i), static_cast<int>(vl), static_cast<int>(ic.longest_val));
      if (kl > s->max_key) s->max_key = kl;
      if (vl > s->max_val) s->max_val = vl;
      s->key_bytes += kl;
      s->val_bytes += vl;
      s->key_hist[bucket5(kl, ic.longest_key ? ic.longest_key : 1)]++;
      s->val_hist[bucket5(vl, ic.longest_val ? ic.longest_val : 1)]++;
    }
  } else {
    s->index_nodes++;
    s->index_entries += nk;
    s->fill_hist[1][b]++;
  }
}

// Gives 0 for an empty whole, so a tree without leaves or index nodes prints 0.00 instead of
// dividing by zero.
double pct(uint64_t part, uint64_t whole) {
  return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// Six-column histogram: a header of labels, the counts and their shares.
void print_hist(const char* name, const char* const labels[6], const uint64_t counts[6]) {
  uint64_t total = 0;
  for (int i = 0; i < 6; i++) total += counts[i];
  printf("%s %9s %9s %9s %9s %9s %9s\n", name, labels[0], labels[1], labels[2], labels[3],
         labels[4], labels[5]);
  printf("%s %9d %9d %9d %9d %9d %9d\n", name, static_cast<int>(counts[0]),
         static_cast<int>(counts[1]), static_cast<int>(counts[2]), static_cast<int>(counts[3]),
         static_cast<int>(counts[4]), static_cast<int>(counts[5]));
  printf("%s %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f\n", name, pct(counts[0], total),
         pct(counts[1], total), pct(counts[2], total), pct(counts[3], total), pct(counts[4], total),
         pct(counts[5], total));
}

// Length histogram of keys or values: five buckets below the tree's longest (each a fifth
// of it, the label the first length that no longer falls in it) and one for the longest.
void print_length_hist(const char* name, uint32_t longest, const uint64_t counts[6]) {
  const uint32_t l = longest ? longest : 1;
  char text[6][16];
  const char* labels[6];
  for (int i = 0; i < 5; i++) {
    // Adding 4 before dividing by 5 rounds up, to agree with bucket5. With a longest length of 16
    // the labels are <4, <7, <10, <13, <16 and =16: length 3 is 18% and falls in the first bucket,
    // length 4 is 25% and falls in the second. The 64-bit product cannot overflow for a large
    // length.
    snprintf(text[i], sizeof text[i], "<%d",
             static_cast<int>((static_cast<uint64_t>(i + 1) * l + 4) / 5));
    labels[i] = text[i];
  }
  snprintf(text[5], sizeof text[5], "=%d", static_cast<int>(l));
  labels[5] = text[5];
  print_hist(name, labels, counts);
}

// Any positive detail prints the summary line, 2 adds the node and key/value size lines, and 4
// adds the histograms; 3 prints the same as 2.
void print_stats(btree_node_t* root, const btree_info_counts& ic, const btree_stats& s,
                 int detail) {
  const bt_fixed* f = &root->v.fixed;
  const uint64_t nodes = s.nodes ? s.nodes : 1;
  if (detail >= 2)
    printf(
        "nodesize: %d  dataspace: %d  key size: %d  val size: %d  max keys: node %d leaf %d  "
        "avg keys: node %d leaf %d\n",
        static_cast<int>(f->bt_node_size), static_cast<int>(f->bt_node_size - BTN_HDR_SIZE),
        static_cast<int>(f->bt_key_size), static_cast<int>(f->bt_val_size),
        static_cast<int>(s.max_entries[0]), static_cast<int>(s.max_entries[1]),
        static_cast<int>(s.index_nodes ? s.index_entries / s.index_nodes : 0),
        static_cast<int>(s.leaves ? s.leaf_entries / s.leaves : 0));
  printf(
      "levels: %d  keys: %lld  nodes: total %d  internal: %d (%.2f%%)  leaves: %d (%.2f%%)  "
      "usage: %.2f%% (%.2f%% %.2f%%)\n",
      btn_level(root) + 1, static_cast<long long>(s.leaf_entries), static_cast<int>(s.nodes),
      static_cast<int>(s.index_nodes), pct(s.index_nodes, nodes), static_cast<int>(s.leaves),
      pct(s.leaves, nodes), pct(s.used, s.capacity), pct(s.kind_used[0], s.kind_capacity[0]),
      pct(s.kind_used[1], s.kind_capacity[1]));
  if (detail >= 2)
    printf("key/val sizes:  tree max k:%d v:%d  max k:%d v:%d  avg k:%llu v:%llu\n",
           static_cast<int>(ic.longest_key), static_cast<int>(ic.longest_val),
           static_cast<int>(s.max_key), static_cast<int>(s.max_val),
           static_cast<unsigned long long>(s.leaf_entries ? s.key_bytes / s.leaf_entries : 0),
           static_cast<unsigned long long>(s.leaf_entries ? s.val_bytes / s.leaf_entries : 0));
  if (detail < 4) return;
  print_length_hist("    keys:", ic.longest_key, s.key_hist);
  print_length_hist("  values:", ic.longest_val, s.val_hist);
  static const char* const kFill[6] = {"<20", "<40", "<60", "<80", "<100", "FULL"};
  printf("capacity: all    %llu / %llu => %.2f %% used\n", static_cast<unsigned long long>(s.used),
         static_cast<unsigned long long>(s.capacity), pct(s.used, s.capacity));
  print_hist("capacity:", kFill, s.fill_hist[0]);
  printf("capacity: nodes  %llu / %llu => %.2f %% used\n",
         static_cast<unsigned long long>(s.kind_used[0]),
         static_cast<unsigned long long>(s.kind_capacity[0]),
         pct(s.kind_used[0], s.kind_capacity[0]));
  print_hist("capacity:", kFill, s.fill_hist[1]);
  printf("capacity: leaves %llu / %llu => %.2f %% used\n",
         static_cast<unsigned long long>(s.kind_used[1]),
         static_cast<unsigned long long>(s.kind_capacity[1]),
         pct(s.kind_used[1], s.kind_capacity[1]));
  print_hist("capacity:", kFill, s.fill_hist[2]);
}

}  // namespace

// Checks one node in stages, then its children by recursion. A stage with findings returns before
// the next, because later stages use its values as offsets and sizes. The caller holds the node's
// lock. depth is 1 for the root; parent and pidx name the entry that led here; upper is the key
// that the node's keys must stay below, null where there is no bound. stats may be null, which
// also skips the header validation and the statistics.
int btree_node_check(btree_node_t* root, btree_node_t* parent, uint32_t pidx, btree_node_t* node,
                     uint32_t depth, const uint8_t* upper, uint32_t upper_len, btree_stats* stats) {
  int result = 0;
  const bt_fixed* f = &root->v.fixed;
  uint16_t flags = btn_flags(node);
  uint32_t level = btn_level(node), root_level = btn_level(root);
  uint32_t nk = btn_nkeys(node);
  uint32_t data = btn_data_size(node);
  uint32_t toc = btn_toc_len(node);
  uint32_t fo = ld16(node->buf + BTO_FREE_OFF), fl = ld16(node->buf + BTO_FREE_LEN);
  bool leaf = flags & BTN_LEAF;
  bool ph = flags & BTN_PLACEHOLDERS;
  if (stats) {
    int err =
        btree_node_validate(node->buf, node->size, node->type & 0xffff, 0, BTN_LEVEL_UNKNOWN, 0);
    // A block that fails validation gives its own error here, before the header fields are used
    // for statistics.
    if (err) return err;
    if (btree_node_free_bytes(node) > data)
      FIND("oid %lld: freespace %u larger than nodespace %u\n", oidll(node),
           btree_node_free_bytes(node), data);
    debug_stats(root, node, stats);
  }
  // Header.
  if (parent && (flags & BTN_ROOT))
    FIND("oid %lld: root node has a parent %lld\n", oidll(node), oidll(parent));
  if (leaf && level != 0) FIND("oid %lld: leaf node has non-zero level %d\n", oidll(node), level);
  if (level > root_level)
    FIND("oid %lld: node level %d greater than root level %d\n", oidll(node), level, root_level);
  // Level and depth add up to the same sum all the way down. Under a root of level 2 the sum is 3,
  // so a node at depth 2 must have level 1 and a leaf sits at depth 3.
  if (level + depth != root_level + 1)
    FIND("oid %lld: node level %d should be %d\n", oidll(node), level,
         static_cast<int>(root_level + 1 - depth));
  if (ld16(node->buf + BTO_TABLE_OFF) != 0)
    FIND("oid %lld: invalid table space offset\n", oidll(node));
  if (toc > data)
    FIND("oid %lld: table space length larger than available data space\n", oidll(node));
  if (!btn_is_fixed(node) && toc < 64)
    FIND("oid %lld: table space length smaller than minimum\n", oidll(node));
  // Must come before the space stage: with a table longer than the data area, data - toc would
  // wrap to a huge number.
  if (result) return result;
  // Space.
  uint32_t after = data - toc;
  if (fo > after) FIND("oid %lld: free space offset too large\n", oidll(node));
  // Both fields are 16 bits wide and are added as 32-bit numbers, so the sum cannot wrap and hide
  // a bad value.
  if (fo + fl > after) FIND("oid %lld: free space extends beyond end of node\n", oidll(node));
  if (nk > after) FIND("oid %lld: key count larger than possible\n", oidll(node));
  // This counts one byte of key area per entry, so it is left out for nodes that may hold
  // placeholders, which have no key, and where the longest key is empty.
  if (!ph && nk > fo && btree_node_longest_key(node) > 0)
    FIND("oid %lld: key count larger than gross key space\n", oidll(node));
  if (nk > btn_toc_slots(node)) FIND("oid %lld: key count larger than TOC space\n", oidll(node));
  if (result) return result;
  // View.
  if (node->v.toc != node->buf + BTN_HDR_SIZE)
    FIND("oid %lld: invalid TOC[] pointer\n", oidll(node));
  // The view's cached pointers must match what the header says, since entries are read through
  // them. Keys start right after the table, and values end at the end of the block, or in a root
  // just before the tree's info record.
  if (node->v.keys != node->v.toc + toc) FIND("oid %lld: invalid keys[] pointer\n", oidll(node));
  if (node->v.vals != node->buf + node->size - (btn_is_root(node) ? BTREE_INFO_SIZE : 0))
    FIND("oid %lld: invalid vals[] pointer\n", oidll(node));
  if (result) return result;
  // Free lists.
  uint32_t vsize = after - fo - fl;
  // Key offsets count up from the start of the key area; value offsets count down from the end of
  // the value area. The bytes after the table are keys (fo), free gap (fl) and values (vsize):
  // with after = 4000, fo = 1000 and fl = 500, vsize is 2500.
  uint32_t kfo = ld16(node->buf + BTO_KFL_OFF), kfl = ld16(node->buf + BTO_KFL_LEN);
  uint32_t vfo = ld16(node->buf + BTO_VFL_OFF), vfl = ld16(node->buf + BTO_VFL_LEN);
  if (kfl > fo)
    FIND("oid %lld: key free list space larger than key space available\n", oidll(node));
  // A free entry begins with a 4-byte header, its next offset and its length, which must fit in
  // the key area. Testing fo < 4 first keeps fo - 4 from wrapping.
  if (kfo != BTOFF_INVALID && (fo < 4 || kfo > fo - 4))
    FIND("oid %lld: key free list head beyond key space available\n", oidll(node));
  if (vfl > vsize)
    FIND("oid %lld: val free list space larger than val space available\n", oidll(node));
  if (vfo != BTOFF_INVALID && vfo > vsize)
    FIND("oid %lld: val free list head beyond val space available\n", oidll(node));
  // Value offsets are distances back from the end, so at 3 or less the 4-byte header would run
  // past the value area.
  if (vfo != BTOFF_INVALID && vfo <= 3)
    FIND("oid %lld: val free list head beyond end of node\n", oidll(node));
  // Space maps over the bytes after the TOC (key-area coordinates).
  std::vector<uint8_t> freem, usedm;
  // One byte stands for one position: freem marks free space and usedm marks keys and values.
  // Running out of memory returns ORV_ENOMEM at once, even if findings were already logged.
  try {
    freem.assign(after, 0);
    usedm.assign(after, 0);
  } catch (const std::bad_alloc&) {
    bt_log("btree_node_check", __LINE__,
           "oid %lld: couldn't allocate bitmap to check btree node space usage\n", oidll(node));
    return ORV_ENOMEM;
  }
  // The gap is marked first, so a free-list entry that reaches into it shows up as an overlap.
  for (uint32_t i = fo; i < fo + fl && i < after; i++) freem[i] = 1;
  // Marks a range in m and tells whether a byte was already free or used. The bytes are tested as
  // they are marked, so a range does not collide with itself. Positions from `after` on are
  // ignored, which keeps the indexes inside the maps.
  auto mark = [&](std::vector<uint8_t>& m, uint32_t from, uint32_t len, bool* overlap_free,
                  bool* overlap_used) {
    for (uint32_t i = from; i < from + len && i < after; i++) {
      if (freem[i]) *overlap_free = true;
      if (usedm[i]) *overlap_used = true;
      m[i] = 1;
    }
  };
  // Walks one free list (`area` "key" or "val", from `head`, `list_len` bytes in all):
  // locate(cur, &entry, &at) finds an entry's bytes and its place in the space maps, or
  // reports why it cannot; beyond(cur, len) says whether the entry runs past its area.
  auto walk_free_list = [&](const char* area, uint32_t head, uint32_t list_len, auto locate,
                            auto beyond) {
    // Entries are at least 4 bytes long and may not overlap, so after / 4 bounds their number and
    // the step count ends the walk on any chain. A loop is normally caught sooner, when it returns
    // to bytes already marked free.
    uint32_t cur = head, total = 0, steps = after / 4 + 2;
    while (cur != BTOFF_INVALID && steps--) {
      const uint8_t* entry = nullptr;
      uint32_t at = 0;
      if (!locate(cur, &entry, &at)) break;
      uint32_t next = ld16(entry), len = ld16(entry + 2);
      if (len < 4) {
        FIND("oid %lld: %s free list entry len value too small\n", oidll(node), area);
        break;
      }
      // This must pass before the maps are touched: it ensures that at + len stays within `after`,
      // and the loops below index freem without a test of their own.
      if (beyond(cur, len)) {
        FIND("oid %lld: %s free list entry extends beyond %s space available\n", oidll(node), area,
             area);
        break;
      }
      bool of = false;
      // The whole range is tested before any of it is marked, so an overlapping entry leaves the
      // map as it was.
      for (uint32_t i = at; i < at + len; i++) of |= freem[i] != 0;
      if (of) {
        FIND("oid %lld: %s free list entry overlaps with other free space\n", oidll(node), area);
        break;
      }
      for (uint32_t i = at; i < at + len; i++) freem[i] = 1;
      total += len;
      if (total > list_len) {
        FIND("oid %lld: %s free list entries total space exceeds free list space\n", oidll(node),
             area);
        break;
      }
      // Following this link would end as an overlap in the next round; testing it here names the
      // real cause.
      if (next == cur) {
        FIND("oid %lld: %s free list entry points to itself\n", oidll(node), area);
        break;
      }
      cur = next;
    }
  };
  walk_free_list(
      "key", kfo, kfl,
      [&](uint32_t cur, const uint8_t** entry, uint32_t* at) {
        // The header is read right after locate returns, so its 4 bytes must lie inside the key
        // area.
        if (cur + 4 > fo) {
          FIND("oid %lld: key free list entry starts beyond key space available\n", oidll(node));
          return false;
        }
        *entry = node->v.keys + cur;
        *at = cur;
        return true;
      },
      [&](uint32_t cur, uint32_t len) { return cur + len > fo; });
  // A value entry starts cur bytes before the end of the area and runs towards that end, so it
  // fits only if len is at most cur. Its map position is after - cur: with after = 4000 and cur =
  // 16 it starts at 3984.
  walk_free_list(
      "val", vfo, vfl,
      [&](uint32_t cur, const uint8_t** entry, uint32_t* at) {
        if (cur <= 3) {
          FIND("oid %lld: val free list entry beyond end of node\n", oidll(node));
          return false;
        }
        if (cur > vsize) {
          FIND("oid %lld: val free list entry starts beyond val space available\n", oidll(node));
          return false;
        }
        *entry = node->v.vals - cur;
        *at = after - cur;
        return true;
      },
      [](uint32_t cur, uint32_t len) { return cur < len; });
  // Kind.
  if (btn_is_fixed(node) && !f->bt_key_size)
    FIND("oid %lld: node says kv size is fixed, but tree says key size is variable\n", oidll(node));
  // Only the key size matters for index nodes, since their values are child ids of 8 bytes
  // whatever the tree's value size.
  if (!leaf && f->bt_key_size && !btn_is_fixed(node))
    FIND("oid %lld: tree says key size is fixed, but node says kv size is variable\n", oidll(node));
  if (leaf && btn_is_fixed(node) && !f->bt_val_size)
    FIND("oid %lld: node says kv size is fixed, but tree says val size is variable\n", oidll(node));
  // A tree that allows entries without a value may keep variable-size leaves even though both of
  // its sizes are fixed, so it is exempt.
  if (leaf && !btn_is_fixed(node) && f->bt_key_size && f->bt_val_size &&
      !(f->bt_flags & BTF_NO_VALUE_OK))
    FIND("oid %lld: tree says kv sizes are fixed, but leaf says kv size is variable\n",
         oidll(node));
  if (result) return result;
  // Entries.
  btree_info_counts ic = btree_info_get(root);
  for (uint32_t i = 0; i < nk; i++) {
    bt_toc_slot s = btn_toc_get(node, i);
    // An entry without a key is accepted only in a node flagged as holding placeholders.
    if (s.koff == BTOFF_INVALID) {
      if (!ph) FIND("oid %lld: invalid key offset\n", oidll(node));
    } else {
      // Space is checked with the rounded length the key takes up, while the tree's longest length
      // is compared with the plain one.
      uint32_t L = bt_round(f, s.klen);
      bool of = false, ou = false;
      if (leaf && s.klen > ic.longest_key)
        FIND("oid %lld: key size greater than longest recorded for tree\n", oidll(node));
      // An empty key takes no space, so it may sit exactly at the end of the key area.
      if (s.koff >= fo && s.klen) {
        FIND("oid %lld: key location not within key space\n", oidll(node));
      } else if (s.koff + L > fo) {
        FIND("oid %lld: key location extends beyond key space\n", oidll(node));
      } else {
        mark(usedm, s.koff, L, &of, &ou);
        if (of) FIND("oid %lld: key entry overlaps with free space\n", oidll(node));
        if (ou) FIND("oid %lld: key entry overlaps with other entries\n", oidll(node));
      }
    }
    // A missing value is accepted only in a leaf of a tree that allows it; an index entry must
    // have its child id. The length is tested only in variable-size nodes.
    if (s.voff == BTOFF_INVALID || s.voff == BTOFF_NOVALUE) {
      if (btn_is_fixed(node) ? false : (s.vlen != 0 && s.vlen != BT_VAL_NONE))
        FIND("oid %lld: invalid val offset has non-zero length\n", oidll(node));
      if (!leaf || !(f->bt_flags & BTF_NO_VALUE_OK))
        FIND("oid %lld: val location not within val space\n", oidll(node));
    } else {
      uint32_t L = bt_round(f, s.vlen);
      if (leaf && s.vlen > ic.longest_val)
        FIND("oid %lld: val size greater than longest recorded for tree\n", oidll(node));
      if (!leaf && s.vlen != 8) FIND("oid %lld: val location not within val space\n", oidll(node));
      if (s.voff > vsize) {
        FIND("oid %lld: val location not within val space\n", oidll(node));
      } else if (s.voff < L) {
        // The value runs from voff bytes before the end of the area towards that end, so voff must
        // be at least its rounded length. With after = 4000, voff = 16 and L = 16 it takes
        // positions 3984 to 3999.
        FIND("oid %lld: val location extends beyond val space\n", oidll(node));
      } else {
        bool of = false, ou = false;
        mark(usedm, after - s.voff, L, &of, &ou);
        if (of) FIND("oid %lld: val entry overlaps with free space\n", oidll(node));
        if (ou) FIND("oid %lld: val entry overlaps with other entries\n", oidll(node));
      }
    }
  }
  // The order stage reads key bytes and calls the comparator, so it runs only once the entries are
  // known to lie inside the node.
  if (result) return result;
  // Order.
  const uint8_t* prev = nullptr;
  uint32_t prevl = 0;
  for (uint32_t i = 0; i < nk; i++) {
    const uint8_t* k;
    uint32_t kl;
    int err = btree_node_get_key(node, i, &k, &kl);
    if (err) {
      FIND("oid %lld: can't get key %d: %d\n", oidll(node), static_cast<int>(i), err);
      return result;
    }
    // An entry without key bytes takes no part in the order; prev stays at the last real key, so
    // the next one is compared across it.
    if (!k) continue;
    int r;
    // The parent's key for this node may be smaller than the node's first key but not greater. A
    // parent key of 10 over a first key of 12 is accepted, 13 over 12 is a finding.
    if (i == 0 && parent) {
      const uint8_t* pk;
      uint32_t pkl;
      if ((err = btree_node_get_key(parent, pidx, &pk, &pkl))) {
        FIND("oid %lld: can't get key %d: %d\n", oidll(node), static_cast<int>(pidx), err);
      } else if ((err = btree_key_cmp(node, pk, pkl, k, kl, &r))) {
        FIND("oid %lld: minkey compare error: %d\n", oidll(node), err);
      } else if (r > 0) {
        FIND("oid %lld: minkey not correct\n", oidll(node));
      }
    }
    if (prev) {
      if ((err = btree_key_cmp(node, prev, prevl, k, kl, &r))) {
        FIND("oid %lld: key %d compare error: %d\n", oidll(node), static_cast<int>(i), err);
      } else if (r >= 0) {
        FIND("oid %lld: keys out of order: %d\n", oidll(node), static_cast<int>(i));
      }
    }
    prev = k;
    prevl = kl;
  }
  // The bound is strict: a key equal to upper belongs to the next sibling. Keys are already in
  // order, so testing the last one covers the node.
  if (prev && upper) {
    int r;
    if (btree_key_cmp(node, prev, prevl, upper, upper_len, &r) == 0 && r >= 0)
      FIND("oid %lld: node's max key is not less than next sibling's entry in parent\n",
           oidll(node));
  }
  if (leaf) return result;
  if (nk == 0) {
    FIND("oid %lld: non-leaf node has no children?\n", oidll(node));
    return result;
  }
  for (uint32_t i = 0; i < nk; i++) {
    uint64_t oid;
    int err = btree_node_child_id(node, i, &oid);
    if (err) {
      FIND("oid %lld: can't get child %d oid: %d\n", oidll(node), static_cast<int>(i), err);
      continue;
    }
    if (oid == 0) {
      FIND("oid %lld: invalid child oid: %lld\n", oidll(node), static_cast<long long>(oid));
      continue;
    }
    // Child i must stay below key i + 1, and the last child takes over this node's own bound. With
    // keys 10, 20, 30 and upper 40, child 0 is bounded by 20 and child 2 by 40. The fallback
    // resets pointer and length together after a failed read. The key points into this node, which
    // stays locked during the recursion.
    const uint8_t* nu = upper;
    uint32_t nul = upper_len;
    if (i + 1 < nk && btree_node_get_key(node, i + 1, &nu, &nul)) nu = upper, nul = upper_len;
    btree_node_t* c;
    if ((err = btree_node_get(root, oid, 0, BT_ACCESS_READ, level - 1, 0, &c))) {
      bt_log("btree_node_check", __LINE__, "oid %lld: can't get child: %lld\n", oidll(node),
             static_cast<long long>(oid));
      // The first error is kept and the walk goes on, so one unreadable child does not hide
      // problems in its siblings.
      if (!result) result = err;
      continue;
    }
    // The child stays locked shared while its subtree is checked and is released afterwards, so
    // the walk holds one path of nodes and not the whole tree.
    int e = btree_node_check(root, node, i, c, depth + 1, nu, nul, stats);
    btree_node_unlock_put(c, BT_LOCK_SHARED);
    if (e && !result) result = e;
  }
  return result;
}

// Runs the node check from the root and then compares the root's recorded key count with the
// entries counted in the leaves. The caller keeps its root reference. Statistics are printed only
// for a verbose call with a positive detail and a clean result.
int btree_check(btree_node_t* root, bool verbose, int detail) {
  if (!btn_is_root(root)) {
    bt_log("btree_check", __LINE__, "btree check called with non-root btree node: %d\n",
           ORV_EINVAL);
    return ORV_EINVAL;
  }
  btree_stats s{};
  root->store->lock(root, BT_LOCK_SHARED);
  // The root has no parent and no upper bound, and its depth of 1 is what the level test counts
  // from.
  int err = btree_node_check(root, nullptr, 0, root, 1, nullptr, 0, &s);
  btree_info_counts ic = btree_info_get(root);
  root->store->unlock(root, BT_LOCK_SHARED);
  // After an error the walk may have missed leaves, so the count is compared only when it ended
  // without one.
  if (!err && ic.key_count != s.leaf_entries) {
    bt_log("btree_check", __LINE__, "oid %lld: btree key count doesn't match # leaf entries\n",
           static_cast<long long>(root->oid));
    err = ORV_EINVAL;
  }
  if (verbose && detail > 0 && !err) print_stats(root, ic, s, detail);
  return err;
}

// Hands the callback the entries of leaves newer than xid, going depth first with an explicit
// stack. Subtrees whose top node is not newer are skipped, which relies on a changed node giving
// its ancestors a newer xid too. A recent leaf is passed whole, including entries that did not
// change. The first non-zero result, from the callback or from a read, ends the walk and is
// returned.
int btree_check_recent_sanity(btree_node_t* root, uint64_t xid, btree_sanity_cb cb, void* ctx) {
  // A node on the current path and the index of the next child to visit. Except for the root, a
  // node on the stack is locked shared and must be released when it is popped.
  struct frame {
    btree_node_t* n;
    uint32_t i;
  };
  std::vector<frame> stack;
  uint32_t height = btn_level(root) + 1u;
  stack.reserve(height);
  root->store->lock(root, BT_LOCK_SHARED);
  int err = 0;
  // If the root itself is not newer, the stack stays empty and the result is 0.
  if (root->xid > xid) stack.push_back({root, 0});
  while (!stack.empty() && !err) {
    frame& fr = stack.back();
    btree_node_t* n = fr.n;
    if (btn_is_leaf(n)) {
      for (uint32_t i = 0; i < btn_nkeys(n) && !err; i++) {
        const uint8_t *k, *v;
        uint32_t kl, vl;
        if ((err = btree_node_get_key(n, i, &k, &kl)) ||
            (err = btree_node_get_val(n, i, &v, &vl))) {
          bt_log(__func__, __LINE__, "node %lld: error getting index %d key/val: %d\n", oidll(n),
                 static_cast<int>(i), err);
          break;
        }
        // The callback runs while the leaf and its ancestors are locked shared, and the key and
        // value pointers lead into the leaf, so they must not be used after it returns.
        err = cb(n->owner, ctx, xid, k, kl, v, vl);
      }
      // The root's lock is released once at the end, and its reference belongs to the caller.
      if (n != root) btree_node_unlock_put(n, BT_LOCK_SHARED);
      stack.pop_back();
      continue;
    }
    if (fr.i >= btn_nkeys(n)) {
      if (n != root) btree_node_unlock_put(n, BT_LOCK_SHARED);
      stack.pop_back();
      continue;
    }
    // The index moves on before the descent, so that the walk continues with the next child when
    // this frame is on top again.
    uint32_t i = fr.i++;
    uint64_t oid;
    if ((err = btree_node_child_id(n, i, &oid))) {
      bt_log(__func__, __LINE__, "node %lld: error getting index %d child oid: %d\n", oidll(n),
             static_cast<int>(i), err);
      break;
    }
    // The stack may hold one frame per level. In a tree of height 3 it is full with root, index
    // node and leaf, so an index node found in third place is refused instead of being followed
    // deeper.
    if (stack.size() >= height) {
      bt_log(__func__, __LINE__, "node %lld index %d: more levels than expected\n", oidll(n),
             static_cast<int>(i));
      err = ORV_EINVAL;
      break;
    }
    btree_node_t* c;
    if ((err = btree_node_get(root, oid, 0, BT_ACCESS_READ, btn_level(n) - 1u, 0, &c))) {
      bt_log(__func__, __LINE__, "node %lld: error getting index %d child: %d\n", oidll(n),
             static_cast<int>(i), err);
      break;
    }
    // Only a newer child goes on the stack and keeps its lock; any other is released at once, and
    // its subtree is not read.
    if (c->xid > xid)
      stack.push_back({c, 0});
    else
      btree_node_unlock_put(c, BT_LOCK_SHARED);
  }
  // After an error, frames can be left on the stack with their nodes still locked. After a full
  // walk the stack is empty and this does nothing.
  for (frame& fr : stack)
    if (fr.n != root) btree_node_unlock_put(fr.n, BT_LOCK_SHARED);
  root->store->unlock(root, BT_LOCK_SHARED);
  return err;
}
