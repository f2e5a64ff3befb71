// The source check of velkmigrate. See conv_validate.h.
#include "container-tools/convert/conv_validate.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Who claims an extent.
enum owner_kind : uint8_t { kData, kRsrc, kAttrFork, kHeader, kAltHeader };

// One extent with its owner. Start and count are widened to 64 bits, so the sum of two 32-bit
// values from the disk cannot wrap in space_rules.
struct claim {
  uint64_t start, count;  // allocation blocks
  uint32_t id;            // file number (0 for the headers)
  owner_kind kind;
};

// A fork whose first eight extents are all used: its overflow records are added later.
struct open_fork {
  uint64_t logical = 0;
  uint32_t total = 0;
  uint64_t have = 0;                                // blocks of the first eight extents
  std::vector<std::pair<uint32_t, uint64_t>> more;  // overflow records: start block, blocks
};

// Builds the owner's name for messages. The kinds that are not plain forks are settled first,
// because the headers carry the number 0; the special files are claimed as kData and recognised by
// their number alone.
std::string owner_text(uint32_t id, owner_kind k) {
  char b[96];
  switch (k) {
    case kHeader:
      return "the volume header";
    case kAltHeader:
      return "the alternate volume header";
    case kAttrFork:
      snprintf(b, sizeof b, "an attribute fork of file %u", id);
      return b;
    default:
      break;
  }
  static const struct {
    uint32_t id;
    const char* name;
  } kSpecialFiles[] = {{3, "the extents overflow file"},
                       {4, "the catalog file"},
                       {6, "the allocation file"},
                       {8, "the attributes file"}};
  for (const auto& f : kSpecialFiles)
    if (f.id == id) return f.name;
  snprintf(b, sizeof b, "the %s of file %u", k == kRsrc ? "resource fork" : "data fork", id);
  return b;
}

// Gathers facts in catalog, attribute and extent while the trees are scanned, and tests there what
// one record can show by itself. Rules that span records wait until the scans are over:
// close_fork, then namespace_rules, then space_rules. run_checks keeps that order.
struct checker {
  hfs_slice& s;
  std::string problem;  // the first rule broken
  std::vector<claim> claims;
  // The low byte is the fork type of an overflow key: for file 20 the data fork is 5120 and the
  // resource fork 5375. add_fork and extent must build the key alike.
  std::map<uint64_t, open_fork> forks;  // (file number << 8 | fork type)
  // The name is the raw UTF-16 bytes of the record key, not the converted text.
  std::map<std::pair<uint32_t, std::string>, open_fork> attr_forks;
  std::vector<std::pair<uint32_t, uint32_t>> folders;  // file number, item count
  std::vector<uint32_t> ids, parents;
  // Kept as one buffer with offsets, since pointers into it would go stale whenever the vector
  // grows.
  std::vector<uint8_t> keys;       // every catalog key, one after another
  std::vector<uint32_t> key_offs;  // where each starts in `keys`
  // Attribute extent records met before their fork record: (file, name), (start, blocks).
  std::vector<std::pair<std::pair<uint32_t, std::string>, std::pair<uint32_t, uint64_t>>>
      pending_attr_extents;

  explicit checker(hfs_slice& slice) : s(slice) {}

  // Keeps only the first message, cut to 511 characters, and returns the error code so that a rule
  // can end with `return refuse(...)`. The format attribute counts from 2 because the hidden
  // object pointer is argument 1.
  int refuse(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (problem.empty()) {
      char b[512];
      va_list ap;
      va_start(ap, fmt);
      vsnprintf(b, sizeof b, fmt, ap);
      va_end(ap);
      problem = b;
    }
    return HFS_EBADTREE;
  }

  // The extents of one fork (up to the first empty one); a fork whose eight extents are all
  // used may go on in overflow records, the others must add up to its block count.
  int add_fork(uint32_t id, owner_kind kind, const hfs_fork& f, const std::string* attr_name) {
    uint64_t have = 0;
    size_t used = 0;
    for (const hfs_extent& e : f.ext) {
      // An extent of zero blocks ends the list; whatever follows it is neither claimed nor
      // counted.
      if (!e.count) break;
      claims.push_back({e.start, e.count, id, kind});
      have += e.count;
      used++;
    }
    const std::string what = owner_text(id, kind);
    // The cast makes the product 64-bit. With 3 blocks of 4096 bytes, a logical size of 12288
    // passes and 12289 is refused.
    if (f.logical_size > uint64_t(f.total_blocks) * s.block_size)
      return refuse("%s: logical size %llu is larger than its %u allocation blocks of %u bytes",
                    what.c_str(), static_cast<unsigned long long>(f.logical_size), f.total_blocks,
                    s.block_size);
    // With a free slot left, the fork cannot continue elsewhere, so the sum must match now. File 3
    // is held to this even with eight extents, because it is itself the file that holds overflow
    // records.
    if (used < 8 || id == 3) {
      if (have != f.total_blocks)
        return refuse("%s: its extents hold %llu allocation blocks, the fork says %u", what.c_str(),
                      static_cast<unsigned long long>(have), f.total_blocks);
      return 0;
    }
    open_fork o;
    o.logical = f.logical_size;
    o.total = f.total_blocks;
    o.have = have;
    // A file can have many attribute forks, so these are keyed by name as well. Catalog and
    // special forks pass a null name and go to `forks`.
    if (attr_name)
      attr_forks[{id, *attr_name}] = std::move(o);
    else
      forks[uint64_t(id) << 8 | (kind == kRsrc ? 0xFF : 0)] = std::move(o);
    return 0;
  }

  // Eight extents of an overflow record (extents file or attribute extent record).
  uint64_t add_extents(const uint8_t* p, uint32_t id, owner_kind kind) {
    // The caller has checked that 64 bytes can be read at p. The sum is returned unchecked; the
    // callers keep it for close_fork to compare.
    uint64_t n = 0;
    for (int i = 0; i < 8; i++) {
      const hfs_extent e{be32(p + 8 * i), be32(p + 8 * i + 4)};
      if (!e.count) break;
      claims.push_back({e.start, e.count, id, kind});
      n += e.count;
    }
    return n;
  }

  int catalog(const hfs_record& r) {
    // The fixed part of the key is a 2-byte length, a 4-byte parent number and a 2-byte name
    // length. Reading them before this test could run past the key.
    if (r.key_size < 8) return refuse("a catalog key of %u bytes", r.key_size);
    const uint32_t parent = be32(r.key + 2), n = be16(r.key + 6);
    // A name of 5 units needs 8 + 10 = 18 bytes of key. Extra bytes behind the name are tolerated
    // and left out of the copy.
    if (n > 255 || 8 + 2 * n > r.key_size)
      return refuse("a catalog key (parent %u) with a name of %u units in %u bytes", parent, n,
                    r.key_size);
    // The offset must be taken before the insert, while the buffer's size is still the start of
    // the new key. After a first key of 18 bytes the next one starts at 18.
    key_offs.push_back(static_cast<uint32_t>(keys.size()));
    keys.insert(keys.end(), r.key, r.key + 8 + 2 * n);
    // The key length field of the copy covers exactly the copied bytes.
    put_be16(keys.data() + key_offs.back(), static_cast<uint16_t>(6 + 2 * n));
    if (r.data_size < 2) return refuse("an empty catalog record (parent %u)", parent);
    const uint16_t type = be16(r.data);
    // Thread records leave before ids and parents are filled, so they count neither as duplicate
    // file numbers nor as items of a folder. Their keys are already stored and do take part in the
    // check for equal keys.
    if (type == 3 || type == 4) {
      if (r.data_size < 10)
        return refuse("a thread record of %u bytes (parent %u)", r.data_size, parent);
      return 0;
    }
    if (type != 1 && type != 2)
      return refuse("a catalog record of unknown type %u (parent %u)", type, parent);
    // A file record must reach the end of its second fork: 168 + 80 = 248 bytes. This makes the
    // fixed offsets read below valid.
    const uint32_t need = type == 1 ? 88 : 248;
    if (r.data_size < need)
      return refuse("a %s record of %u bytes (parent %u)", type == 1 ? "folder" : "file",
                    r.data_size, parent);
    const uint32_t id = be32(r.data + 8);
    // Only the success of the conversion matters; the text is dropped. 255 units need at most 765
    // bytes of UTF-8, which fits.
    char name[1024];
    size_t len = 0;
    if (int e = hfs_utf16_to_utf8(r.key + 8, n, name, sizeof name - 1, &len))
      return refuse("the name of file %u (parent %u) does not convert (error %d)", id, parent, e);
    ids.push_back(id);
    parents.push_back(parent);
    if (type == 1) {
      folders.push_back({id, be32(r.data + 4)});
      return 0;
    }
    // A file the conversion makes an entry of needs a file type in its mode: the entry's
    // type is taken from it. (A hard link's type is its inode's; those the conversion passes
    // over keep no entry.)
    constexpr uint32_t kHlnk = 0x686C6E6B, kHfsPlus = 0x6866732B;
    // A hard link is recognised only when both its type and its creator code match.
    const uint16_t mode = be16(r.data + 42);
    const bool hard_link = be32(r.data + 48) == kHlnk && be32(r.data + 52) == kHfsPlus;
    // Being passed over waives only the mode rule. The forks of such a file still go through
    // add_fork, because its blocks must also be allocated and unshared.
    const bool passed_over =
        id < 16 || (s.has_journal && id == s.journal_id) || (s.has_jib && id == s.jib_id) ||
        (s.has_hotfiles && id == s.hotfiles_id) || (s.dir_link_dir && parent == s.dir_link_dir);
    if (!(mode & 0xF000) && !hard_link && !passed_over)
      return refuse("file %u (parent %u) has mode 0%o, which names no file type", id, parent,
                    unsigned(mode));
    if (int e = add_fork(id, kData, hfs_fork_parse(r.data + 88), nullptr)) return e;
    return add_fork(id, kRsrc, hfs_fork_parse(r.data + 168), nullptr);
  }

  int attribute(const hfs_record& r) {
    // 14 bytes are the part of the key before the name; the file number, start block and name
    // length are read from it.
    if (r.key_size < 14) return refuse("an attribute key of %u bytes", r.key_size);
    const uint32_t id = be32(r.key + 4), n = be16(r.key + 12);
    if (n > 127 || 14 + 2 * n > r.key_size)
      return refuse("an attribute key of file %u with a name of %u units in %u bytes", id, n,
                    r.key_size);
    char name[512];
    size_t len = 0;
    if (int e = hfs_utf16_to_utf8(r.key + 14, n, name, sizeof name - 1, &len))
      return refuse("an attribute name of file %u does not convert (error %d)", id, e);
    if (r.data_size < 4)
      return refuse("an attribute record of file %u of %u bytes", id, r.data_size);
    const uint32_t type = be32(r.data);
    // Built with an explicit length, because the UTF-16 bytes of plain Latin names contain zeros
    // that would end a C string.
    const std::string units(reinterpret_cast<const char*>(r.key + 14), 2 * n);
    switch (type) {
      case 0x10:
        // The first test also keeps the subtraction from wrapping. A record of 40 bytes may hold
        // at most 24 bytes of attribute data after its 16-byte head.
        if (r.data_size < 16 || be32(r.data + 12) > r.data_size - 16)
          return refuse("an inline attribute of file %u whose size lies outside its record", id);
        return 0;
      case 0x20:
        if (r.data_size < 88)
          return refuse("an attribute fork record of file %u of %u bytes", id, r.data_size);
        return add_fork(id, kAttrFork, hfs_fork_parse(r.data + 8), &units);
      case 0x30: {
        if (r.data_size < 72)
          return refuse("an attribute extents record of file %u of %u bytes", id, r.data_size);
        // The extents are claimed before the fork is looked up, so their blocks are checked
        // whether or not the fork is open.
        const uint64_t got = add_extents(r.data + 8, id, kAttrFork);
        auto it = attr_forks.find({id, units});
        // (Records of an attribute whose fork is not open are passed over by the conversion,
        // which needs only the first extents; the blocks still take part in the checks.)
        if (it != attr_forks.end())
          it->second.more.push_back({be32(r.key + 8), got});
        else
          pending_attr_extents.push_back({{id, units}, {be32(r.key + 8), got}});
        return 0;
      }
      default:
        return refuse("an attribute record of file %u of unknown type 0x%x", id, type);
    }
  }
  int extent(const hfs_record& r) {
    // The length field does not count its own two bytes: 10 there means a key of 12 bytes.
    if (r.key_size < 12 || be16(r.key) != 10)
      return refuse("an extents overflow key of %u bytes", r.key_size);
    const uint8_t fork = r.key[2];
    const uint32_t id = be32(r.key + 4);
    // The type byte becomes the low byte of the key into `forks`, so only the two values that
    // add_fork uses are let through.
    if (fork != 0 && fork != 0xFF)
      return refuse("an extents overflow record of file %u with fork type 0x%x", id, fork);
    if (r.data_size < 64)
      return refuse("an extents overflow record of file %u of %u bytes", id, r.data_size);
    const owner_kind kind = fork ? kRsrc : kData;
    const uint64_t got = add_extents(r.data, id, kind);
    auto it = forks.find(uint64_t(id) << 8 | fork);
    // This lookup relies on the header's forks and the whole catalog having been added before. For
    // numbers below 16 a missing fork is tolerated, though the extents stay claimed.
    if (it != forks.end()) {
      it->second.more.push_back({be32(r.key + 8), got});
    } else if (id >= 16) {
      return refuse("an extents overflow record for %s, which has no more extents",
                    owner_text(id, kind).c_str());
    }
    return 0;
  }

  // Each open fork: the overflow records follow on from the first eight extents and add up.
  int close_fork(open_fork& o, const std::string& what) {
    // Records may have been appended out of order, so they are sorted by start block. If the first
    // eight extents hold 64 blocks, the first record must start at 64; if that one holds 40, the
    // next must start at 104.
    std::sort(o.more.begin(), o.more.end());
    uint64_t have = o.have;
    for (const auto& [start, blocks] : o.more) {
      if (start != have)
        return refuse("%s: an overflow record starts at block %u of the fork, not %llu",
                      what.c_str(), start, static_cast<unsigned long long>(have));
      have += blocks;
    }
    // Without overflow records the loop does nothing, and the first eight extents alone must reach
    // the total.
    if (have != o.total)
      return refuse("%s: its extents hold %llu allocation blocks, the fork says %u", what.c_str(),
                    static_cast<unsigned long long>(have), o.total);
    return 0;
  }

  int namespace_rules() {
    std::vector<uint32_t> sorted_ids = ids;
    std::sort(sorted_ids.begin(), sorted_ids.end());
    // Once sorted, equal numbers are neighbours, so comparing each with the one before it finds
    // every repeat.
    for (size_t i = 1; i < sorted_ids.size(); i++)
      if (sorted_ids[i] == sorted_ids[i - 1])
        return refuse("two catalog records of file number %u", sorted_ids[i]);
    std::sort(folders.begin(), folders.end());
    std::sort(parents.begin(), parents.end());
    for (uint32_t p : parents) {
      // Number 1 is the parent of the root folder and has no folder record of its own.
      if (p == 1) continue;
      // Pairs compare by file number first, so searching with an item count of 0 lands on the
      // first entry of folder p, whatever its count.
      auto it = std::lower_bound(folders.begin(), folders.end(), std::make_pair(p, 0u));
      if (it == folders.end() || it->first != p)
        return refuse("a catalog record whose parent %u is no folder", p);
    }
    for (const auto& [id, valence] : folders) {
      // The parents are still sorted from above; the width of the range equal to this folder is
      // its number of files and folders.
      auto range = std::equal_range(parents.begin(), parents.end(), id);
      const uint64_t n = static_cast<uint64_t>(range.second - range.first);
      if (n != valence)
        return refuse("folder %u holds %llu items, its record says %u", id,
                      static_cast<unsigned long long>(n), valence);
    }
    // Keys in the tree's own order: two equal keys are one name twice.
    const hfs_compare_fn cmp = s.catalog.compare;
    const uint8_t* base = keys.data();
    // The offsets are sorted rather than the keys, which differ in length. `keys` must not grow
    // from here on, because `base` points into it.
    std::vector<uint32_t> order = key_offs;
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return cmp(base + a, base + b) < 0; });
    for (size_t i = 1; i < order.size(); i++)
      if (cmp(base + order[i - 1], base + order[i]) == 0)
        return refuse("two catalog records of one name in folder %u", be32(base + order[i] + 2));
    return 0;
  }

  // Every claimed extent lies inside the volume, is allocated in the bitmap and overlaps no
  // other.
  int space_rules() {
    // In order of start, comparing each extent with the one before it is enough: as the walk stops
    // at the first overlap, the previous extent reaches furthest of all seen so far.
    std::sort(claims.begin(), claims.end(),
              [](const claim& a, const claim& b) { return a.start < b.start; });
    const claim* prev = nullptr;
    for (const claim& k : claims) {
      // This also keeps the bitmap lookups below within the volume's blocks.
      if (k.start + k.count > s.total_blocks)
        return refuse("%s: extent (%llu %llu) reaches past the volume's %u allocation blocks",
                      owner_text(k.id, k.kind).c_str(), static_cast<unsigned long long>(k.start),
                      static_cast<unsigned long long>(k.count), s.total_blocks);
      if (prev && k.start < prev->start + prev->count)
        return refuse(
            "%s: extent (%llu %llu) overlaps %s (%llu %llu)", owner_text(k.id, k.kind).c_str(),
            static_cast<unsigned long long>(k.start), static_cast<unsigned long long>(k.count),
            owner_text(prev->id, prev->kind).c_str(), static_cast<unsigned long long>(prev->start),
            static_cast<unsigned long long>(prev->count));
      prev = &k;
    }
    constexpr uint64_t kPiece = 1u << 20;  // bitmap bytes read at once
    std::vector<uint8_t> bits;
    // The starting value is above any block number, so the first lookup loads a piece.
    uint64_t piece_first = UINT64_MAX;  // first block of the bitmap piece in `bits`
    for (const claim& k : claims) {
      for (uint64_t b = k.start; b < k.start + k.count;) {
        if (b < piece_first || b >= piece_first + bits.size() * 8) {
          // Rounds down to a whole piece. Block 9000000 lies in bitmap byte 1125000, thus in piece
          // 1, whose first block is 1048576 * 8 = 8388608.
          piece_first = b / 8 / kPiece * kPiece * 8;
          const uint64_t bytes = (uint64_t(s.total_blocks) + 7) / 8;
          // One bit per block, rounded up to whole bytes; the last piece is cut to what remains.
          bits.resize(static_cast<size_t>(std::min<uint64_t>(kPiece, bytes - piece_first / 8)));
          if (int e = hfs_stream_read(s.allocation, bits.data(), bits.size(), piece_first / 8))
            return refuse("the allocation file cannot be read (error %d)", e);
        }
        const uint64_t i = b - piece_first;
        // The shortcut needs a byte boundary, at least eight blocks left in the extent and all
        // eight bits set. Otherwise the blocks are tested singly, so the message can name the
        // exact one.
        if (i % 8 == 0 && k.start + k.count - b >= 8 && bits[i / 8] == 0xFF) {
          b += 8;  // eight blocks at once
          continue;
        }
        // The highest bit of a byte is its first block: block 10 of a piece is bit 0x20 of byte 1.
        if (!(bits[i / 8] & (0x80u >> (i % 8))))
          return refuse(
              "%s: extent (%llu %llu) covers block %llu, which the allocation file lists as free",
              owner_text(k.id, k.kind).c_str(), static_cast<unsigned long long>(k.start),
              static_cast<unsigned long long>(k.count), static_cast<unsigned long long>(b));
        b++;
      }
    }
    // Reached only after every extent has passed. Since the claims are sorted and do not overlap,
    // touching neighbours can be merged: (10, 5) and (15, 3) become one run (10, 8).
    s.claimed.clear();
    s.claims_known = true;
    for (const claim& k : claims) {
      if (!s.claimed.empty() && s.claimed.back().first + s.claimed.back().second == k.start)
        s.claimed.back().second += k.count;
      else
        s.claimed.push_back({k.start, k.count});
    }
    return 0;
  }
};

// The three adapters turn the context pointer of hfs_btree_scan back into the checker. They leave
// the flag argument alone and report trouble through their result.
int on_catalog(void* ctx, const hfs_record& r, bool*) {
  return static_cast<checker*>(ctx)->catalog(r);
}
int on_attribute(void* ctx, const hfs_record& r, bool*) {
  return static_cast<checker*>(ctx)->attribute(r);
}
int on_extent(void* ctx, const hfs_record& r, bool*) {
  return static_cast<checker*>(ctx)->extent(r);
}

// The special files come first and the catalog before the extents tree, so that each overflow
// record finds its fork already open.
int run_checks(checker& k) {
  hfs_slice& s = k.s;
  const uint32_t bs = s.block_size;
  // The boot blocks and volume header (bytes 0 to 1535) and the alternate header (the last
  // 1024 bytes of the blocks).
  k.claims.push_back({0, (1536 + bs - 1) / bs, 0, kHeader});
  // Both counts round up to whole blocks: with blocks of 512 bytes the header takes 3 and the
  // alternate 2, with 4096 one each.
  const uint64_t alt = (1024 + bs - 1) / bs;
  // On a volume too small to keep the two apart no alternate is claimed; otherwise the headers
  // would be reported as overlapping each other. The test also keeps the subtraction from
  // wrapping.
  if (s.total_blocks > alt + k.claims[0].count)
    k.claims.push_back({s.total_blocks - alt, alt, 0, kAltHeader});
  const struct {
    uint32_t id;
    const hfs_fork& f;
    bool present;
  } specials[] = {{6, s.alloc_fork, true},
                  {3, s.extents_fork, s.has_extents},
                  {4, s.catalog_fork, s.has_catalog},
                  {8, s.attributes_fork, s.has_attributes}};
  for (const auto& sp : specials)
    if (sp.present)
      if (int e = k.add_fork(sp.id, kData, sp.f, nullptr)) return e;
  if (int e = hfs_btree_scan(s.catalog, on_catalog, &k)) return e;
  if (s.has_attributes)
    if (int e = hfs_btree_scan(s.attributes, on_attribute, &k)) return e;
  // Only now has the whole attributes tree been seen. A record whose fork never turned up takes no
  // part in the fork sums.
  for (auto& [key, where] : k.pending_attr_extents) {
    auto it = k.attr_forks.find(key);
    if (it != k.attr_forks.end()) it->second.more.push_back(where);
  }
  if (s.has_extents)
    if (int e = hfs_btree_scan(s.extents, on_extent, &k)) return e;
  // Takes the map key apart again: the file number above the low byte, the fork type in it.
  for (auto& [key, o] : k.forks)
    if (int e = k.close_fork(
            o, owner_text(static_cast<uint32_t>(key >> 8), (key & 0xFF) ? kRsrc : kData)))
      return e;
  for (auto& [key, o] : k.attr_forks)
    if (int e = k.close_fork(o, owner_text(key.first, kAttrFork))) return e;
  if (int e = k.namespace_rules()) return e;
  return k.space_rules();
}

}  // namespace

int conv_validate_slice(conv_ctx* c, hfs_slice& s) {
  checker k(s);
  const int err = run_checks(k);
  if (!err) return 0;
  // An error without a message did not come from refuse but from reading a tree, so the text is
  // made from its number. Either way the failure is reported as HFS_EBADTREE.
  if (k.problem.empty())
    k.problem = "its B-trees cannot be read (error " + std::to_string(err) + ")";
  fprintf(stderr, "%s: slice %u: %s; the HFS Plus volume is damaged and is not converted.\n",
          c->device_path.c_str(), s.index, k.problem.c_str());
  return conv_fatal(c, kConvDamagedSourceLocation, HFS_EBADTREE, "damaged HFS Plus volume");
}
