/*
 * Reads and writes the on-disk structures of an HFS Plus volume: its header, fork extents,
 * allocation bitmap and B-trees. ReadHeader comes first, because the Header it fills supplies the
 * block size and total that the other calls calculate and check with. File data is reached through
 * a list of extents, taken from the header's eight and, where a caller passes the overflow tree,
 * from its records too. Trees are loaded whole into memory, checked once by ParseTreeHeader, and
 * then walked by node number. Changes to a Header or Tree stay in memory until a separate write
 * call.
 */
#include "imaging/hfsplus/volume.h"

#include <string.h>
#include <time.h>

#include "imaging/hfsplus/hfsplus.h"
#include "platform/base/bytes.h"
#include "platform/base/errors.h"

namespace orv::hfsplus {

// The sum is made in 64 bits and cut to the 32 bits of an on-disk date, so it wraps rather than
// saturates.
uint32_t NowHfs() { return uint32_t(uint64_t(time(nullptr)) + kHfsEpochOffset); }

// Each step mixes the shifted sum with the sum plus the next byte, and the result is inverted.
// Bytes 1, 2 give 1, then 0x100 ^ 3 = 0x103, and so 0xFFFFFEFC; no bytes give 0xFFFFFFFF.
uint32_t JournalChecksum(const uint8_t* p, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i < len; i++) sum = (sum << 8) ^ (sum + p[i]);
  return ~sum;
}

// Fills h from sector 2. A hidden volume has its signature stored inverted; h->sig then gets the
// plain value while h->raw keeps the inverted one, so writing raw back leaves the volume hidden.
// On failure h may be partly filled.
int ReadHeader(media::Medium& m, Header* h, bool allow_hidden, bool* hidden) {
  if (hidden) *hidden = false;
  if (m.sector_count() < 3) return ORV_EFTYPE;
  int rc = m.read(2, 1, h->raw);
  if (rc != ORV_OK) return rc;
  uint16_t sig = be16(h->raw);
  // The casts matter: ~ widens its operand to int, and without them the comparison with a 16-bit
  // value would not match.
  if (allow_hidden && (sig == uint16_t(~kSigPlus) || sig == uint16_t(~kSigX))) {
    sig = uint16_t(~sig);
    if (hidden) *hidden = true;
  }
  if (sig != kSigPlus && sig != kSigX) return ORV_EFTYPE;
  h->sig = sig;
  h->block_size = be32(h->raw + kHdrBlockSize);
  h->total = be32(h->raw + kHdrTotalBlocks);
  h->free_blocks = be32(h->raw + kHdrFreeBlocks);
  uint32_t bs = h->block_size;
  // A power of two from 512 to 65536 makes spb exact and at least 1, for example 8 for 4096, so
  // callers can divide by it.
  if (bs < 512 || bs > 65536 || (bs & (bs - 1))) return ORV_EILSEQ;
  if (h->total < 4 || h->free_blocks > h->total) return ORV_EILSEQ;
  h->spb = bs / 512;
  return ORV_OK;
}

int WriteHeader(media::Medium& m, const Header& h) { return m.write(2, 1, h.raw); }

// A fork begins with its logical size (8 bytes), clump size and block count (4 each); the extents
// follow at 16. Extent 2 thus has its start at 32 and its count at 36.
void ForkExtents(const uint8_t* p, Extent out[8]) {
  for (int i = 0; i < 8; i++) {
    out[i].start = be32(p + 16 + 8 * i);
    out[i].count = be32(p + 20 + 8 * i);
  }
}

void PutForkExtent(uint8_t* p, int i, Extent e) {
  put_be32(p + 16 + 8 * i, e.start);
  put_be32(p + 20 + 8 * i, e.count);
}

// A count of 0 succeeds without touching the medium, which the callers rely on when an extent
// contributes no whole block. The range is not checked against the volume here.
int ReadBlocks(media::Medium& m, const Header& h, uint64_t block, uint64_t count, uint8_t* buf) {
  if (count == 0) return ORV_OK;
  return m.read(block * h.spb, count * h.spb, buf);
}

int WriteBlocks(media::Medium& m, const Header& h, uint64_t block, uint64_t count,
                const uint8_t* buf) {
  if (count == 0) return ORV_OK;
  return m.write(block * h.spb, count * h.spb, buf);
}

// Reads a fork's logical bytes through its own eight extents; limit bounds the memory a damaged
// size could claim. With 4096-byte blocks, 10000 bytes and extents of 2 and 5 blocks, the first
// gives 8192 bytes and the second one block, of which 1808 bytes are kept.
int ReadForkData(media::Medium& m, const Header& h, const uint8_t* fork, uint64_t limit,
                 std::vector<uint8_t>* out) {
  uint64_t logical = be64(fork);
  if (logical > limit) return ORV_EILSEQ;
  Extent e[8];
  ForkExtents(fork, e);
  uint64_t have = 0;
  for (int i = 0; i < 8; i++) have += uint64_t(e[i].count) * h.block_size;
  if (have < logical) return ORV_EILSEQ;  // overflow extents are not followed here
  out->assign(logical, 0);
  uint64_t pos = 0;
  std::vector<uint8_t> blk(h.block_size);
  for (int i = 0; i < 8 && pos < logical; i++) {
    if (uint64_t(e[i].start) + e[i].count > h.total) return ORV_EILSEQ;
    // The whole blocks of the extent in one read, the last partial one through a buffer.
    uint64_t whole = std::min<uint64_t>(e[i].count, (logical - pos) / h.block_size);
    int rc = ReadBlocks(m, h, e[i].start, whole, out->data() + pos);
    if (rc != ORV_OK) return rc;
    pos += whole * h.block_size;
    if (whole < e[i].count && pos < logical) {
      if ((rc = ReadBlocks(m, h, uint64_t(e[i].start) + whole, 1, blk.data())) != ORV_OK) return rc;
      uint64_t take = std::min<uint64_t>(h.block_size, logical - pos);
      memcpy(out->data() + pos, blk.data(), take);
      pos += take;
    }
  }
  return ORV_OK;
}

// Writes data over the fork's existing blocks, padding the last with zeros; the fork's recorded
// size is not updated. If the extents are too short, ORV_EILSEQ comes only after they have been
// filled.
int WriteForkData(media::Medium& m, const Header& h, const uint8_t* fork,
                  const std::vector<uint8_t>& data) {
  Extent e[8];
  ForkExtents(fork, e);
  uint64_t pos = 0;
  std::vector<uint8_t> blk(h.block_size);
  for (int i = 0; i < 8 && pos < data.size(); i++) {
    for (uint32_t b = 0; b < e[i].count && pos < data.size(); b++) {
      uint64_t take = std::min<uint64_t>(h.block_size, data.size() - pos);
      memset(blk.data(), 0, blk.size());
      memcpy(blk.data(), data.data() + pos, take);
      int rc = WriteBlocks(m, h, uint64_t(e[i].start) + b, 1, blk.data());
      if (rc != ORV_OK) return rc;
      pos += take;
    }
  }
  return pos == data.size() ? ORV_OK : ORV_EILSEQ;
}

// Collects the extents of a file's data fork in file order. The overflow tree is consulted only
// when all eight header extents are used and blocks are still missing; with a null ext such a file
// gives ORV_EILSEQ.
int FileExtents(const Header& h, int fork_off, uint32_t cnid, const Tree* ext,
                std::vector<Extent>* out) {
  out->clear();
  const uint8_t* fork = h.raw + fork_off;
  const uint64_t blocks = be32(fork + 12);
  uint64_t have = 0;
  Extent e[8];
  ForkExtents(fork, e);
  for (int i = 0; i < 8 && e[i].count; i++) {
    out->push_back(e[i]);
    have += e[i].count;
  }
  if (have < blocks && out->size() == 8 && ext && ext->depth > 0) {
    std::vector<uint32_t> leaves;
    if (!LeafChain(*ext, &leaves)) return ORV_EILSEQ;
    for (uint32_t n : leaves)
      for (uint16_t k = 0; k < NodeRecordCount(*ext, n) && have < blocks; k++) {
        uint32_t off, len;
        if (!NodeRecord(*ext, n, k, &off, &len) || len < 76) return ORV_EILSEQ;
        const uint8_t* p = ext->node(n) + off;
        // Key length 10, fork type 0 for the data fork, then the file's id; other files' records
        // are passed over.
        if (be16(p) != 10 || p[2] != 0 || be32(p + 4) != cnid) continue;
        // The key's start block must equal the blocks gathered so far, which catches gaps and
        // overlaps. After 100 blocks from the header the first record must say 100, and if it adds
        // 50, the next must say 150.
        if (be32(p + 8) != have) return ORV_EILSEQ;
        for (int i = 0; i < 8; i++) {
          Extent x{be32(p + 12 + 8 * i), be32(p + 16 + 8 * i)};
          if (x.count == 0) break;
          out->push_back(x);
          have += x.count;
        }
      }
  }
  for (const Extent& x : *out)
    if (uint64_t(x.start) + x.count > h.total) return ORV_EILSEQ;
  // Too many blocks is as much an error as too few.
  return have == blocks ? ORV_OK : ORV_EILSEQ;
}

int AllocationExtents(const Header& h, const Tree* ext, std::vector<Extent>* out) {
  return FileExtents(h, kForkAllocation, kCnidAllocation, ext, out);
}

int ReadExtentList(media::Medium& m, const Header& h, const std::vector<Extent>& list,
                   uint64_t bytes, std::vector<uint8_t>* out) {
  uint64_t have = 0;
  for (const Extent& e : list) have += uint64_t(e.count) * h.block_size;
  if (have < bytes) return ORV_EILSEQ;
  // Extents are read whole, so the buffer is sized for all their blocks and cut to the wanted
  // bytes at the end.
  out->assign(have, 0);
  uint64_t pos = 0;
  for (const Extent& e : list) {
    if (pos >= bytes) break;
    int rc = ReadBlocks(m, h, e.start, e.count, out->data() + pos);
    if (rc != ORV_OK) return rc;
    pos += uint64_t(e.count) * h.block_size;
  }
  out->resize(bytes);
  return ORV_OK;
}

// Blocks of the list beyond the end of data are left as they are. A list too short for data gives
// ORV_EILSEQ after the part that fits has been written.
int WriteExtentList(media::Medium& m, const Header& h, const std::vector<Extent>& list,
                    const std::vector<uint8_t>& data) {
  uint64_t pos = 0;
  std::vector<uint8_t> blk(h.block_size);
  for (const Extent& e : list) {
    if (pos >= data.size()) break;
    // The whole blocks in one write, the last partial one padded with zeros.
    uint64_t whole = std::min<uint64_t>(e.count, (data.size() - pos) / h.block_size);
    int rc = WriteBlocks(m, h, e.start, whole, data.data() + pos);
    if (rc != ORV_OK) return rc;
    pos += whole * h.block_size;
    if (whole < e.count && pos < data.size()) {
      uint64_t take = data.size() - pos;
      memset(blk.data(), 0, blk.size());
      memcpy(blk.data(), data.data() + pos, take);
      if ((rc = WriteBlocks(m, h, uint64_t(e.start) + whole, 1, blk.data())) != ORV_OK) return rc;
      pos += take;
    }
  }
  return pos == data.size() ? ORV_OK : ORV_EILSEQ;
}

namespace {

// The allocation file's extents, the overflow tree read when the header's eight do not
// hold the whole file.
int LoadAllocationExtents(media::Medium& m, const Header& h, std::vector<Extent>* list) {
  Tree ext;
  const Tree* t = nullptr;
  Extent e[8];
  ForkExtents(h.raw + kForkAllocation, e);
  uint64_t have = 0;
  for (const Extent& x : e) have += x.count;
  // The overflow tree is loaded only when needed, so damage in it does not stop work on a volume
  // whose bitmap fits the header's extents.
  if (have < be32(h.raw + kForkAllocation + 12) && be64(h.raw + kForkExtents) != 0) {
    int rc = LoadTree(m, h, kForkExtents, &ext);
    if (rc != ORV_OK) return rc;
    t = &ext;
  }
  return AllocationExtents(h, t, list);
}

}  // namespace

// The bitmap must cover every block, 126 bytes for 1001 of them, so callers may test any bit below
// h.total. The buffer has the file's full logical size and may hold bits past the last block.
int ReadBitmap(media::Medium& m, const Header& h, std::vector<uint8_t>* bm) {
  uint64_t need = (uint64_t(h.total) + 7) / 8;
  const uint8_t* fork = h.raw + kForkAllocation;
  if (be64(fork) < need || be64(fork) > kMaxBitmapBytes) return ORV_EILSEQ;
  std::vector<Extent> list;
  int rc = LoadAllocationExtents(m, h, &list);
  if (rc != ORV_OK) return rc;
  return ReadExtentList(m, h, list, be64(fork), bm);
}

int WriteBitmap(media::Medium& m, const Header& h, const std::vector<uint8_t>& bm) {
  std::vector<Extent> list;
  int rc = LoadAllocationExtents(m, h, &list);
  if (rc != ORV_OK) return rc;
  return WriteExtentList(m, h, list, bm);
}

// The block in which the volume's last 1024 bytes begin. For 1000 blocks it is 999 at 4096 bytes
// each, but 998 at 512, where those bytes fill two blocks.
uint64_t AltHeaderBlock(const Header& h, uint32_t total) {
  return (uint64_t(total) * h.block_size - 1024) / h.block_size;
}

// The kind byte is signed: 0xFF reads as -1, a leaf. Neither this nor NodeRecordCount checks n.
int8_t NodeKind(const Tree& t, uint32_t n) { return int8_t(t.node(n)[8]); }
uint16_t NodeRecordCount(const Tree& t, uint32_t n) { return be16(t.node(n) + 10); }

// Offsets are stored backwards from the node's end, with one more entry than there are records, so
// the next entry always gives a record's end. At 4096 bytes, record 0 has its offset at 4094 and
// its end at 4092. On false, start and len are not set.
bool NodeRecord(const Tree& t, uint32_t n, uint16_t k, uint32_t* start, uint32_t* len) {
  if (n >= t.total_nodes) return false;
  const uint8_t* p = t.node(n);
  uint16_t count = be16(p + 10);
  uint32_t ns = t.node_size;
  if (k >= count || uint64_t(count + 1) * 2 + 14 > ns) return false;
  uint32_t off = be16(p + ns - 2 * (k + 1));
  uint32_t next = be16(p + ns - 2 * (k + 2));
  uint32_t table = ns - 2 * (count + 1);
  // A record must lie between the 14-byte descriptor and the offset table. Its length may still be
  // 0, so callers check it before reading fields.
  if (off < 14 || next < off || next > table) return false;
  *start = off;
  *len = next - off;
  return true;
}

// Works only for a tree held whole by its fork's eight extents, since ReadForkData refuses others.
int LoadTree(media::Medium& m, const Header& h, int fork_off, Tree* t) {
  int rc = ReadForkData(m, h, h.raw + fork_off, kMaxTreeBytes, &t->data);
  if (rc != ORV_OK) return rc;
  return ParseTreeHeader(t);
}

int ParseTreeHeader(Tree* t) {
  if (t->data.size() < 512) return ORV_EILSEQ;
  const uint8_t* hn = t->data.data();
  if (int8_t(hn[8]) != 1 || be16(hn + 10) < 3) return ORV_EILSEQ;
  const uint8_t* r = hn + 14;
  t->depth = be16(r);
  t->root = be32(r + 2);
  t->leaf_records = be32(r + 6);
  t->first_leaf = be32(r + 10);
  t->last_leaf = be32(r + 14);
  t->node_size = be16(r + 18);
  t->max_key = be16(r + 20);
  t->total_nodes = be32(r + 22);
  t->free_nodes = be32(r + 26);
  uint32_t ns = t->node_size;
  if (ns < 512 || ns > 32768 || (ns & (ns - 1))) return ORV_EILSEQ;
  // Once this holds, any node number below total_nodes lies inside data. The file may be larger
  // than its node count says.
  if (uint64_t(t->total_nodes) * ns > t->data.size() || t->total_nodes == 0) return ORV_EILSEQ;
  if (t->free_nodes > t->total_nodes) return ORV_EILSEQ;
  // An empty tree has depth 0, and its root and leaf links are then not examined.
  if (t->depth > 0 && (t->root >= t->total_nodes || t->first_leaf >= t->total_nodes ||
                       t->last_leaf >= t->total_nodes))
    return ORV_EILSEQ;
  return ORV_OK;
}

bool LeafChain(const Tree& t, std::vector<uint32_t>* leaves) {
  leaves->clear();
  if (t.depth == 0) return true;
  uint32_t n = t.first_leaf;
  while (n != 0) {
    // The size test ends a chain that loops, as no valid one has more leaves than the tree has
    // nodes. Link 0 ends the chain because node 0 is the header.
    if (n >= t.total_nodes || leaves->size() >= t.total_nodes) return false;
    if (NodeKind(t, n) != -1) return false;
    leaves->push_back(n);
    n = be32(t.node(n));
  }
  return !leaves->empty() && leaves->back() == t.last_leaf;
}

// Puts back only the fields listed here; changes to node_size, max_key or total_nodes are not
// stored. The result is in t->data and still has to be written to the volume.
void StoreTreeHeader(Tree* t) {
  uint8_t* r = t->data.data() + 14;
  put_be16(r, t->depth);
  put_be32(r + 2, t->root);
  put_be32(r + 6, t->leaf_records);
  put_be32(r + 10, t->first_leaf);
  put_be32(r + 14, t->last_leaf);
  put_be32(r + 26, t->free_nodes);
}

// Builds a tree of depth 0 whose only used node is the header. The map record runs from 248 to ns
// - 8, so it covers (ns - 256) * 8 nodes, 30720 at 4096 bytes, and no further map nodes are made.
std::vector<uint8_t> EmptyTree(uint32_t ns, uint32_t nodes, uint16_t max_key, uint32_t attributes,
                               uint8_t compare_type, uint32_t clump) {
  std::vector<uint8_t> d(uint64_t(ns) * nodes, 0);
  uint8_t* p = d.data();
  p[8] = 1;  // header node
  put_be16(p + 10, 3);
  uint8_t* r = p + 14;
  put_be16(r + 18, uint16_t(ns));
  put_be16(r + 20, max_key);
  put_be32(r + 22, nodes);
  put_be32(r + 26, nodes - 1);
  put_be32(r + 32, clump);
  r[36] = 0;  // btreeType
  r[37] = compare_type;
  put_be32(r + 38, attributes);
  // Records: header (14), user data (120), map (248); free space at ns - 8.
  put_be16(p + ns - 2, 14);
  put_be16(p + ns - 4, 120);
  put_be16(p + ns - 6, 248);
  put_be16(p + ns - 8, uint16_t(ns - 8));
  p[248] = 0x80;  // node 0 in use
  return d;
}

}  // namespace orv::hfsplus
