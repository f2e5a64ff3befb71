// Checking an HFS Plus volume: every extent inside the volume and claimed once, the
// B-trees walkable, catalog records well formed with their threads, counts and valences
// right, the bitmap equal to what the volume claims, the journal empty.
#include <string.h>

#include <map>
#include <set>

#include "imaging/hfsplus/hfsplus.h"
#include "imaging/hfsplus/volume.h"
#include "platform/base/bytes.h"
#include "platform/base/errors.h"
#include "platform/media/hfsplus_layout.h"

namespace hfl = orv::media::hfsplus_layout;

namespace orv::hfsplus {
namespace {

// Limits the stored text only; later problems still set the flags that decide on a repair.
constexpr size_t kMaxProblemLines = 64;

// Turns n big-endian UTF-16 units into UTF-8, swapping '/' back to ':' as the reverse of what
// Utf16 does in format.cc. A surrogate without its partner isn't rejected but encoded by itself as
// three bytes.
std::string Utf8(const uint8_t* units, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    uint32_t c = be16(units + 2 * i);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
      uint32_t lo = be16(units + 2 * i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The second unit is skipped,
        // having been used here.
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        i++;
      }
    }
    if (c == '/') c = ':';
    if (c < 0x80) {
      s += char(c);
    } else if (c < 0x800) {
      // 0xE9 becomes C3 A9: the top bits, 3, go into the lead byte and the low six, 0x29, into the
      // next.
      s += char(0xC0 | (c >> 6));
      s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += char(0xE0 | (c >> 12));
      s += char(0x80 | ((c >> 6) & 0x3F));
      s += char(0x80 | (c & 0x3F));
    } else {
      s += char(0xF0 | (c >> 18));
      s += char(0x80 | ((c >> 12) & 0x3F));
      s += char(0x80 | ((c >> 6) & 0x3F));
      s += char(0x80 | (c & 0x3F));
    }
  }
  return s;
}

// Gathers what the volume's structures say they own into `claimed`, which CheckVolume then
// compares with the bitmap on the medium. The order of use matters: h and claimed must be set up
// before any claim, and extents_tree must fill `overflow` before claim_fork looks there for a
// fork's further extents.
struct Checker {
  media::Medium& m;
  Header h;
  CheckResult* res;
  // One bit for each allocation block, in the same layout as the volume bitmap.
  std::vector<uint8_t> claimed;
  uint64_t overlaps = 0;
  bool fatal = false;       // damage a repair does not touch
  bool repairable = false;  // bitmap or counts only
  // Keyed by file id and fork type, 0x00 for data and 0xFF for resource; the extents keep the
  // order of the tree.
  std::map<std::pair<uint32_t, uint8_t>, std::vector<Extent>> overflow;
  // The journal and its info block: claimed after the catalog, whose ".journal" and
  // ".journal_info_block" files may name the same blocks.
  std::vector<Extent> journal_blocks;

  Checker(media::Medium& medium, CheckResult* r) : m(medium), h(), res(r) {}

  // A single problem that can't be repaired sets `fatal`, which rules out the repair even when the
  // others could be mended.
  void problem(const std::string& text, bool can_repair) {
    if (res->problems.size() < kMaxProblemLines) res->problems.push_back(text);
    if (can_repair)
      repairable = true;
    else
      fatal = true;
  }

  // Marks blocks without looking for an overlap, and clips the range at the end of the volume.
  // Blocks marked here before the forks still make a fork that names them report an overlap.
  void claim_system(uint64_t start, uint64_t count) {
    for (uint64_t b = start; b < start + count && b < h.total; b++) BitSet(claimed, b, true);
  }

  // Returns false only for an extent that leaves the volume. An overlap is reported once for the
  // whole check, with the owner that met it first, and the claim goes on.
  bool claim(const Extent& e, const char* owner) {
    if (e.count == 0) return true;
    // Added in 64 bits, as a start near 0xFFFFFFFF plus a count would wrap in 32 and pass.
    if (uint64_t(e.start) + e.count > h.total) {
      problem(std::string("Invalid extent entry in ") + owner, false);
      return false;
    }
    for (uint64_t b = e.start; b < uint64_t(e.start) + e.count; b++) {
      if (BitGet(claimed, b)) {
        if (overlaps++ == 0)
          problem(std::string("Overlapped extent allocation in ") + owner, false);
      }
      BitSet(claimed, b, true);
    }
    return true;
  }

  // The fork at p (80 bytes) of file `id`: its extents and overflow records cover it.
  void claim_fork(const uint8_t* p, uint32_t id, uint8_t fork_type, const char* owner) {
    uint64_t logical = be64(p);
    uint32_t blocks = be32(p + 12);
    Extent e[8];
    ForkExtents(p, e);
    uint64_t have = 0;
    for (int i = 0; i < 8; i++) {
      // A bad extent has already been reported, so the block count, which would now be short,
      // isn't compared as well.
      if (!claim(e[i], owner)) return;
      have += e[i].count;
    }
    auto it = overflow.find({id, fork_type});
    if (it != overflow.end())
      for (const Extent& x : it->second) {
        if (!claim(x, owner)) return;
        have += x.count;
      }
    // The eight extents in the fork and those from the overflow tree must add up to the fork's own
    // block total.
    if (have != blocks) problem(std::string("Incorrect block count for file ") + owner, false);
    // 5000 bytes fit in 2 blocks of 4096 (8192) but not in 1. Unused space at the end is allowed.
    if (logical > uint64_t(blocks) * h.block_size)
      problem(std::string("Invalid logical size of ") + owner, false);
  }

  // Damage is recorded as a problem and the result is still ORV_OK, so the check carries on and
  // can report more.
  int extents_tree() {
    // A fork of zero length means there is no overflow tree, which isn't a problem here.
    if (be64(h.raw + kForkExtents) == 0) return ORV_OK;
    Tree t;
    int rc = LoadTree(m, h, kForkExtents, &t);
    if (rc != ORV_OK) {
      problem("Invalid extents overflow B-tree header", false);
      return ORV_OK;
    }
    std::vector<uint32_t> leaves;
    if (!LeafChain(t, &leaves)) {
      problem("Invalid extents overflow B-tree node chain", false);
      return ORV_OK;
    }
    uint32_t records = 0;
    uint64_t prev = 0;
    for (uint32_t n : leaves) {
      for (uint16_t k = 0; k < NodeRecordCount(t, n); k++) {
        uint32_t off, len;
        // A record is 12 bytes of key, whose length field counts the 10 after itself, and eight
        // 8-byte extents.
        if (!NodeRecord(t, n, k, &off, &len) || len < 12 + 64 || be16(t.node(n) + off) != 10) {
          problem("Invalid extents overflow record", false);
          continue;
        }
        const uint8_t* p = t.node(n) + off;
        uint8_t fork_type = p[2];
        uint32_t id = be32(p + 4), start = be32(p + 8);
        uint64_t key = uint64_t(id) << 40 | uint64_t(fork_type) << 32 | start;
        if (records && key <= prev) problem("Invalid extents overflow key order", false);
        prev = key;
        // Bounds the memory the map can take. Leaving here also skips the record count comparison
        // below, as the rest of the tree was not counted.
        if (++records > kMaxExtentRecords) return ORV_OK;
        auto& list = overflow[{id, fork_type}];
        for (int i = 0; i < 8; i++) {
          Extent x{be32(p + 12 + 8 * i), be32(p + 16 + 8 * i)};
          // Unused slots have a count of zero and are dropped.
          if (x.count) list.push_back(x);
        }
      }
    }
    if (records != t.leaf_records) problem("Invalid extents overflow leaf record count", false);
    return ORV_OK;
  }

  // One pass over the leaves checks each record and gathers ids, threads and child counts; the
  // relations between records are checked afterwards, since a folder's children or a thread may
  // lie in a later leaf. Like extents_tree, it reports damage as problems and returns ORV_OK.
  int catalog() {
    Tree t;
    int rc = LoadTree(m, h, kForkCatalog, &t);
    // A depth of 0 means no leaf at all, which the catalog can't have because it must hold the
    // root folder.
    if (rc != ORV_OK || t.depth == 0) {
      problem("Invalid catalog B-tree header", false);
      return ORV_OK;
    }
    std::vector<uint32_t> leaves;
    if (!LeafChain(t, &leaves)) {
      problem("Invalid catalog B-tree node chain", false);
      return ORV_OK;
    }
    std::map<uint32_t, uint32_t> valence, children;  // folder id -> claimed / counted
    std::set<uint32_t> ids, threads;
    uint32_t records = 0, files = 0, folders = 0;
    uint32_t prev_parent = 0;
    bool bad_order = false;
    // A binary-compare catalog (HFSX) is checked for its names' order as well.
    const bool binary = t.data[14 + 37] == 0xBC;
    // Points into the loaded tree, which stays in place for the whole walk, so the name need not
    // be copied.
    const uint8_t* prev_name = nullptr;
    uint32_t prev_units = 0;
    for (uint32_t n : leaves) {
      for (uint16_t k = 0; k < NodeRecordCount(t, n); k++) {
        uint32_t off, len;
        const uint8_t* p = t.node(n);
        if (!NodeRecord(t, n, k, &off, &len) || len < 8) {
          problem("Invalid catalog record offset", false);
          continue;
        }
        p += off;
        uint32_t key_len = be16(p);
        uint32_t parent = be32(p + 2), name_len = be16(p + 6);
        // The key needs 6 bytes for the parent and name length plus 2 for each unit, so a 3-unit
        // name needs at least 12. The record must also have room for the 2-byte type read below.
        if (key_len < 6 || 2 + key_len + 2 > len || 6 + 2 * name_len > key_len) {
          problem("Invalid catalog key", false);
          continue;
        }
        // Counts only records with a usable key, so a bad one also shows up as a wrong leaf record
        // count.
        records++;
        if (parent < prev_parent) bad_order = true;
        if (binary && prev_name && parent == prev_parent) {
          uint32_t common = std::min(prev_units, name_len);
          int c = memcmp(prev_name, p + 8, 2 * common);  // big-endian units compare bytewise
          // With the shared part equal, the earlier name must be strictly shorter: "ab" followed
          // by "abc" is right, "ab" followed by "ab" or "a" is not.
          if (c > 0 || (c == 0 && prev_units >= name_len)) bad_order = true;
        }
        prev_parent = parent;
        prev_name = p + 8;
        prev_units = name_len;
        const uint8_t* d = p + 2 + key_len;
        uint32_t dlen = len - 2 - key_len;
        uint16_t type = be16(d);
        if (type == hfl::kRecFolder || type == hfl::kRecFile) {
          // The fixed sizes must be there before the fields are read; the second fork of a file
          // runs from 168 to 248.
          if (dlen < (type == hfl::kRecFolder ? 88u : 248u)) {
            problem("Invalid catalog record size", false);
            continue;
          }
          uint32_t id = be32(d + 8);
          if (!ids.insert(id).second) problem("Duplicate catalog node id", false);
          children[parent]++;
          // The volume has no separate name field: its name is that of the root folder.
          if (parent == kCnidRootParent && id == kCnidRoot)
            res->volume_name = Utf8(p + 8, name_len);
          if (type == hfl::kRecFolder) {
            valence[id] = be32(d + 4);
            // The header's folder count leaves out the root folder.
            if (id != kCnidRoot) folders++;
          } else {
            files++;
            std::string owner = "file id " + std::to_string(id);
            // The fork types passed here must match those in the overflow keys, or the further
            // extents of a fragmented file would not be found.
            claim_fork(d + 88, id, 0x00, owner.c_str());
            claim_fork(d + 168, id, 0xFF, owner.c_str());
          }
        } else if (type == hfl::kRecFolderThread || type == hfl::kRecFileThread) {
          if (dlen < 10) {
            problem("Invalid thread record", false);
            continue;
          }
          // In a thread's key the parent field holds the id of the file or folder the thread
          // belongs to.
          threads.insert(parent);
        } else {
          problem("Invalid catalog record type", false);
        }
      }
    }
    if (bad_order) problem("Invalid catalog key order", false);
    if (records != t.leaf_records) problem("Invalid catalog leaf record count", false);
    if (!ids.count(kCnidRoot)) problem("Missing root folder", false);
    for (uint32_t id : ids)
      if (!threads.count(id))
        problem("Missing thread record (id = " + std::to_string(id) + ")", false);
    for (auto& [id, v] : valence)
      if (children[id] != v) {
        problem("Invalid folder valence (id = " + std::to_string(id) + ")", false);
      }
    res->files = files;
    res->folders = folders;
    // The counts can be rebuilt from the catalog just walked, so this is repairable.
    if (be32(h.raw + kHdrFileCount) != files || be32(h.raw + kHdrFolderCount) != folders)
      problem("Invalid volume file or folder count", true);
    return ORV_OK;
  }

  // Collects the journal's blocks in `journal_blocks` but claims nothing, leaving that to
  // CheckVolume after the catalog. Transactions are neither read nor replayed.
  void journal() {
    uint32_t attrs = be32(h.raw + kHdrAttributes);
    if (!(attrs & kAttrJournaled)) return;
    res->journaled = true;
    uint32_t jib_block = be32(h.raw + kHdrJournalInfo);
    if (jib_block == 0 || jib_block >= h.total) {
      problem("Invalid journal info block", false);
      return;
    }
    journal_blocks.push_back(Extent{jib_block, 1});
    std::vector<uint8_t> jib(h.block_size);
    if (ReadBlocks(m, h, jib_block, 1, jib.data()) != ORV_OK) {
      problem("The journal info block cannot be read", false);
      return;
    }
    if (!(be32(jib.data()) & 1)) return;  // a journal on another device is not checked
    uint64_t off = be64(jib.data() + 36), size = be64(jib.data() + 44);
    uint64_t bytes = uint64_t(h.total) * h.block_size;
    // Once `off` is known not to exceed `bytes`, the subtraction can't go below zero, whereas off
    // + size could wrap for huge values.
    if (size < 4096 || off % h.block_size || off > bytes || size > bytes - off) {
      problem("Invalid journal location", false);
      return;
    }
    journal_blocks.push_back(
        Extent{uint32_t(off / h.block_size), uint32_t((size + h.block_size - 1) / h.block_size)});
    std::vector<uint8_t> jh(h.block_size);
    if (ReadBlocks(m, h, off / h.block_size, 1, jh.data()) != ORV_OK) {
      problem("The journal header cannot be read", false);
      return;
    }
    // The header is in the byte order of the machine that wrote it, so both are tried, and the one
    // that matches decides how start and end are read.
    bool big = be32(jh.data()) == kJournalMagic && be32(jh.data() + 4) == kJournalEndian;
    bool little = rd32(jh.data()) == kJournalMagic && rd32(jh.data() + 4) == kJournalEndian;
    if (!big && !little) {
      problem("Invalid journal header", false);
      return;
    }
    uint64_t start = big ? be64(jh.data() + 8) : rd64(jh.data() + 8);
    uint64_t end = big ? be64(jh.data() + 16) : rd64(jh.data() + 16);
    if (start != end) problem("The journal holds transactions that were not replayed", false);
  }
};

}  // namespace

// The return code tells whether the check could be carried out; what is wrong with the volume goes
// into `result`. A damaged volume can therefore give ORV_OK with a list of problems.
int CheckVolume(media::Medium& m, bool repair, CheckResult* result, const CheckProgress& progress) {
  *result = CheckResult{};
  auto report = [&](const char* phase, int pct) {
    if (progress) progress(phase, pct);
  };
  Checker c(m, result);
  int rc = ReadHeader(m, &c.h, false, nullptr);
  if (rc != ORV_OK) return rc;
  // A volume larger than its medium can't be read to its end, so nothing further is tried.
  if (uint64_t(c.h.total) * c.h.spb > m.sector_count()) return ORV_EILSEQ;
  report("Checking volume header.", 0);
  c.claimed.assign((uint64_t(c.h.total) + 7) / 8, 0);
  // The first 1536 bytes, two boot sectors and the header, rounded up to blocks: 3 blocks of 512,
  // 2 of 1024, 1 of 4096.
  c.claim_system(0, std::max<uint64_t>(1, 1536 / c.h.block_size + (1536 % c.h.block_size != 0)));
  uint64_t alt = AltHeaderBlock(c.h, c.h.total);
  c.claim_system(alt, c.h.total - alt);
  c.journal();
  report("Checking extents overflow file.", 10);
  if ((rc = c.extents_tree()) != ORV_OK) return rc;
  // The special files (their overflow records are in the tree just read).
  static const struct {
    int off;
    uint32_t id;
    const char* name;
  } kSpecial[] = {{kForkAllocation, kCnidAllocation, "allocation file"},
                  {kForkExtents, kCnidExtents, "extents overflow file"},
                  {kForkCatalog, kCnidCatalog, "catalog file"},
                  {kForkAttributes, kCnidAttributes, "attributes file"},
                  {kForkStartup, kCnidStartup, "startup file"}};
  for (const auto& s : kSpecial) c.claim_fork(c.h.raw + s.off, s.id, 0, s.name);
  report("Checking catalog file.", 30);
  if ((rc = c.catalog()) != ORV_OK) return rc;
  // Claimed without an overlap check, because the catalog's journal files may have claimed the
  // same blocks already.
  for (const Extent& e : c.journal_blocks) c.claim_system(e.start, e.count);
  report("Checking catalog hierarchy.", 60);
  report("Checking volume bitmap.", 75);
  std::vector<uint8_t> bm;
  if (ReadBitmap(m, c.h, &bm) != ORV_OK) {
    c.problem("Invalid allocation file", false);
  } else {
    uint64_t marked_free = 0, orphaned = 0, used = 0;
    for (uint64_t b = 0; b < c.h.total; b++) {
      bool want = BitGet(c.claimed, b), have = BitGet(bm, b);
      used += want;
      // Marked free though in use means new data could overwrite it; the opposite case only loses
      // space.
      if (want && !have) marked_free++;
      if (have && !want) orphaned++;
    }
    if (marked_free) c.problem("Volume bitmap needs repair (blocks in use marked free)", true);
    if (orphaned) c.problem("Volume bitmap needs minor repair for orphaned blocks", true);
    report("Checking volume information.", 90);
    if (c.h.free_blocks != c.h.total - used) c.problem("Invalid volume free block count", true);
    // With fatal damage the claims may be incomplete, and a bitmap rebuilt from them could free
    // blocks that hold data.
    if (repair && c.repairable && !c.fatal) {
      // Rewrites the whole bitmap from the claims, and also clears the spare bits after the last
      // block.
      for (uint64_t b = 0; b < bm.size() * 8; b++)
        BitSet(bm, b, b < c.h.total && BitGet(c.claimed, b));
      if ((rc = WriteBitmap(m, c.h, bm)) != ORV_OK) return rc;
      put_be32(c.h.raw + kHdrFreeBlocks, uint32_t(c.h.total - used));
      put_be32(c.h.raw + kHdrFileCount, result->files);
      put_be32(c.h.raw + kHdrFolderCount, result->folders);
      if ((rc = WriteHeader(m, c.h)) != ORV_OK) return rc;
      if ((rc = m.write(uint64_t(c.h.total) * c.h.spb - 2, 1, c.h.raw)) != ORV_OK) return rc;
      m.flush();
      CheckResult again;
      // Checks the result as written. Passing false for repair ends the recursion after one level,
      // and no progress is reported twice.
      rc = CheckVolume(m, false, &again, nullptr);
      if (rc != ORV_OK) return rc;
      // The problems of the first run are kept ahead of any from the second, while the other
      // results come from the second. Only a second run without problems counts as repaired.
      std::vector<std::string> found = result->problems;
      bool clean = again.problems.empty();
      found.insert(found.end(), again.problems.begin(), again.problems.end());
      *result = again;
      result->problems = found;
      result->repaired = clean;
    }
  }
  // The end is signalled by a null phase with 100, so a progress callback must accept null.
  report(nullptr, 100);
  return ORV_OK;
}

}  // namespace orv::hfsplus
