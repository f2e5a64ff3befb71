// Test support: a file added to the root folder of a volume made by MakeVolume.
#include <string.h>

#include <algorithm>

#include "imaging/hfsplus/hfsplus.h"
#include "imaging/hfsplus/volume.h"
#include "platform/base/bytes.h"
#include "platform/base/errors.h"

namespace orv::hfsplus {
namespace {

// The parent and name repeat what the key in bytes holds, decoded once so that sorting and
// comparing need not parse it again. Only bytes is written to the node.
struct Rec {
  uint32_t parent;
  std::vector<uint16_t> name;
  std::vector<uint8_t> bytes;  // key and data
};

// Folds ASCII capitals only, 'A' (65) to 'a' (97); other units compare by value.
uint16_t Fold(uint16_t c, bool binary) {
  return !binary && c >= 'A' && c <= 'Z' ? uint16_t(c + 32) : c;
}

// Catalog order: parent id, then name unit by unit, then the shorter name, so "ab" precedes "abc".
// A thread's empty name puts it ahead of the children of the same parent.
bool Less(const Rec& a, const Rec& b, bool binary) {
  if (a.parent != b.parent) return a.parent < b.parent;
  size_t n = std::min(a.name.size(), b.name.size());
  for (size_t i = 0; i < n; i++) {
    uint16_t x = Fold(a.name[i], binary), y = Fold(b.name[i], binary);
    if (x != y) return x < y;
  }
  return a.name.size() < b.name.size();
}

}  // namespace

// Rebuilds the catalog's single leaf in memory with two more records, then writes. Each check on
// the volume, the name and the space comes before the first write, so a refusal leaves the medium
// as it was. An `at` of 0 asks for the first free run that is long enough; another value is the
// wanted start block.
int AddFile(media::Medium& m, const std::string& name, const std::vector<uint8_t>& data,
            uint32_t at, uint32_t* cnid) {
  Header h;
  int rc = ReadHeader(m, &h, false, nullptr);
  if (rc != ORV_OK) return rc;
  std::vector<uint8_t> bm;
  if ((rc = ReadBitmap(m, h, &bm)) != ORV_OK) return rc;
  Tree cat;
  if ((rc = LoadTree(m, h, kForkCatalog, &cat)) != ORV_OK) return rc;
  // With one leaf that is also the root, no node is ever split and no index node needs updating; a
  // larger catalog is refused.
  if (cat.depth != 1 || cat.root != cat.first_leaf) return ORV_ENOTSUP;
  bool binary = h.sig == kSigX;
  uint32_t leaf = cat.root;
  std::vector<Rec> recs;
  for (uint16_t k = 0; k < NodeRecordCount(cat, leaf); k++) {
    uint32_t off, len;
    if (!NodeRecord(cat, leaf, k, &off, &len) || len < 8) return ORV_EILSEQ;
    const uint8_t* p = cat.node(leaf) + off;
    Rec r;
    r.parent = be32(p + 2);
    uint16_t nl = be16(p + 6);
    if (8 + 2u * nl > len) return ORV_EILSEQ;
    for (uint16_t i = 0; i < nl; i++) r.name.push_back(be16(p + 8 + 2 * i));
    r.bytes.assign(p, p + len);
    recs.push_back(std::move(r));
  }
  // Rounds up: 4097 bytes in 4096-byte blocks take 2. Empty data takes 0 blocks, and the file then
  // has no extent.
  uint64_t blocks = (data.size() + h.block_size - 1) / h.block_size;
  if (blocks > 0xFFFFFFFFu) return ORV_EFBIG;
  uint64_t alt = AltHeaderBlock(h, h.total);
  if (blocks) {
    if (at == 0) {
      uint64_t run = 0;
      // First fit: `at` is set when a run begins and the count restarts at a used block. The
      // search stops short of the alternate header's block.
      for (uint64_t b = 0; b < alt && run < blocks; b++) {
        if (BitGet(bm, b)) {
          run = 0;
        } else if (run++ == 0) {
          at = uint32_t(b);
        }
      }
      if (run < blocks) return ORV_ENOSPC;
    }
    if (uint64_t(at) + blocks > alt) return ORV_ENOSPC;
    for (uint64_t b = at; b < at + blocks; b++)
      if (BitGet(bm, b)) return ORV_ENOSPC;
  }
  uint32_t id = be32(h.raw + kHdrNextCnid);
  std::vector<uint16_t> units = NameUnits(name);
  if (units.empty() || units.size() > 255) return ORV_EINVAL;
  uint32_t now = NowHfs();
  Rec file{kCnidRoot, units, {}};
  // An 8-byte fixed key part, the name and a 248-byte file record: a 5-unit name gives 8 + 10 +
  // 248 = 266 bytes.
  file.bytes.resize(8 + 2 * units.size() + 248, 0);
  size_t kl = PutCatalogKey(file.bytes.data(), kCnidRoot, units);
  uint8_t* d = file.bytes.data() + kl;
  put_be16(d, 2);
  put_be32(d + 8, id);
  for (int k = 0; k < 5; k++) put_be32(d + 12 + 4 * k, now);
  put_be16(d + 32 + 10, 0100644);
  // The data fork starts at offset 88 of the record; the resource fork at 168 stays zero, meaning
  // empty.
  put_be64(d + 88, data.size());
  put_be32(d + 88 + 12, uint32_t(blocks));
  if (blocks) {
    put_be32(d + 88 + 16, at);
    put_be32(d + 88 + 20, uint32_t(blocks));
  }
  // The thread is keyed by the file's own id with an empty name, and its data leads back to the
  // parent folder and the name.
  Rec thread{id, {}, {}};
  thread.bytes.resize(8 + 10 + 2 * units.size(), 0);
  kl = PutCatalogKey(thread.bytes.data(), id, {});
  uint8_t* t = thread.bytes.data() + kl;
  put_be16(t, 4);
  put_be32(t + 4, kCnidRoot);
  put_be16(t + 8, uint16_t(units.size()));
  for (size_t i = 0; i < units.size(); i++) put_be16(t + 10 + 2 * i, units[i]);
  // Neither sorting before the other means equal names, so "README" collides with "Readme" unless
  // the catalog compares binary.
  for (const Rec& r : recs)
    if (r.parent == kCnidRoot && !Less(r, file, binary) && !Less(file, r, binary))
      return ORV_EEXIST;
  recs.push_back(std::move(file));
  recs.push_back(std::move(thread));
  std::stable_sort(recs.begin(), recs.end(),
                   [&](const Rec& a, const Rec& b) { return Less(a, b, binary); });
  // 14 bytes of node descriptor, then a 2-byte offset for each record and one more for the start
  // of free space.
  size_t need = 14 + 2 * (recs.size() + 1);
  for (const Rec& r : recs) need += r.bytes.size();
  if (need > cat.node_size) return ORV_ENOSPC;
  uint8_t* node = cat.node(leaf);
  memset(node + 14, 0, cat.node_size - 14);
  put_be16(node + 10, uint16_t(recs.size()));
  size_t pos = 14;
  for (size_t i = 0; i < recs.size(); i++) {
    // The offset table grows backwards from the node's end: record 0 has the last two bytes,
    // record 1 the two before.
    put_be16(node + cat.node_size - 2 * (i + 1), uint16_t(pos));
    memcpy(node + pos, recs[i].bytes.data(), recs[i].bytes.size());
    // The root folder gains a child.
    const uint8_t* p = node + pos;
    uint32_t klen = be16(p);
    if (recs[i].parent == kCnidRootParent && be16(p + 2 + klen) == 1 &&
        be32(p + 2 + klen + 8) == kCnidRoot)
      put_be32(node + pos + 2 + klen + 4, be32(p + 2 + klen + 4) + 1);
    pos += recs[i].bytes.size();
  }
  put_be16(node + cat.node_size - 2 * (recs.size() + 1), uint16_t(pos));
  cat.leaf_records += 2;
  StoreTreeHeader(&cat);
  // Data, bitmap, catalog, header.
  if (blocks) {
    // The tail of the last block is written as zeros, not as leftover memory.
    std::vector<uint8_t> buf(blocks * h.block_size, 0);
    memcpy(buf.data(), data.data(), data.size());
    if ((rc = WriteBlocks(m, h, at, blocks, buf.data())) != ORV_OK) return rc;
    for (uint64_t b = at; b < at + blocks; b++) BitSet(bm, b, true);
  }
  // Bitmap before catalog: a stop between the two leaves blocks marked used without an owner,
  // rather than a file whose blocks are marked free.
  if ((rc = WriteBitmap(m, h, bm)) != ORV_OK) return rc;
  if ((rc = WriteForkData(m, h, h.raw + kForkCatalog, cat.data)) != ORV_OK) return rc;
  put_be32(h.raw + kHdrFileCount, be32(h.raw + kHdrFileCount) + 1);
  put_be32(h.raw + kHdrNextCnid, id + 1);
  put_be32(h.raw + kHdrFreeBlocks, h.free_blocks - uint32_t(blocks));
  put_be32(h.raw + 20, now);
  if ((rc = WriteHeader(m, h)) != ORV_OK) return rc;
  // The alternate header, a copy of the same sector, lies two sectors before the end of the
  // volume.
  if ((rc = m.write(uint64_t(h.total) * h.spb - 2, 1, h.raw)) != ORV_OK) return rc;
  if (cnid) *cnid = id;
  return m.flush();
}

}  // namespace orv::hfsplus
