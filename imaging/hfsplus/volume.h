// Shared pieces of the HFS Plus module: the header, forks, bitmap and in-memory B-trees.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/media/medium.h"

namespace orv::hfsplus {

inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Header offsets.
constexpr int kHdrAttributes = 4, kHdrLastMounted = 8, kHdrJournalInfo = 12, kHdrFileCount = 32,
              kHdrFolderCount = 36, kHdrBlockSize = 40, kHdrTotalBlocks = 44, kHdrFreeBlocks = 48,
              kHdrNextAlloc = 52, kHdrNextCnid = 64, kHdrWriteCount = 68;
constexpr int kForkAllocation = 112, kForkExtents = 192, kForkCatalog = 272, kForkAttributes = 352,
              kForkStartup = 432;
constexpr uint32_t kAttrUnmounted = 1u << 8, kAttrJournaled = 1u << 13;
constexpr uint32_t kCnidRootParent = 1, kCnidRoot = 2, kCnidExtents = 3, kCnidCatalog = 4,
                   kCnidAllocation = 6, kCnidStartup = 7, kCnidAttributes = 8, kCnidFirstUser = 16;
constexpr uint32_t kJournalMagic = 0x4A4E4C78, kJournalEndian = 0x12345678;
constexpr uint32_t kJournalHeaderBytes = 4096;  // the journal header and block list sizes made here
constexpr uint64_t kHfsEpochOffset = 2082844800;  // seconds from 1904 to 1970

struct Extent {
  uint32_t start = 0, count = 0;
};

struct Tree;

struct Header {
  uint8_t raw[512];
  uint16_t sig = 0;
  uint32_t block_size = 0, total = 0, free_blocks = 0;
  uint64_t spb = 0;  // sectors per block
};

// Reads and checks the header (accepting an inverted signature when allow_hidden).
int ReadHeader(media::Medium& m, Header* h, bool allow_hidden, bool* hidden);
// Writes the header at sector 2.
int WriteHeader(media::Medium& m, const Header& h);

// The eight extents of a fork record at `p` (80 bytes).
void ForkExtents(const uint8_t* p, Extent out[8]);
void PutForkExtent(uint8_t* p, int i, Extent e);

// Reads/writes `count` allocation blocks starting at `block`.
int ReadBlocks(media::Medium& m, const Header& h, uint64_t block, uint64_t count, uint8_t* buf);
int WriteBlocks(media::Medium& m, const Header& h, uint64_t block, uint64_t count,
                const uint8_t* buf);

// The content of a fork described by its first eight extents, up to `bytes` (checked
// against the volume and `limit`).
int ReadForkData(media::Medium& m, const Header& h, const uint8_t* fork, uint64_t limit,
                 std::vector<uint8_t>* out);
int WriteForkData(media::Medium& m, const Header& h, const uint8_t* fork,
                  const std::vector<uint8_t>& data);

// The allocation file's extents: the header fork's eight, then its records in the
// extents-overflow tree `ext` (none: the fork alone), checked against the volume and the
// fork's block count.
int AllocationExtents(const Header& h, const Tree* ext, std::vector<Extent>* out);
// The same for any file: the fork at header offset `fork_off` of file `cnid`.
int FileExtents(const Header& h, int fork_off, uint32_t cnid, const Tree* ext,
                std::vector<Extent>* out);
// Reads/writes `data` through a list of extents (at most its blocks' bytes).
int ReadExtentList(media::Medium& m, const Header& h, const std::vector<Extent>& list,
                   uint64_t bytes, std::vector<uint8_t>* out);
int WriteExtentList(media::Medium& m, const Header& h, const std::vector<Extent>& list,
                    const std::vector<uint8_t>& data);

// The allocation bitmap (the allocation file, its overflow extents included), as bytes
// covering at least `total` bits.
int ReadBitmap(media::Medium& m, const Header& h, std::vector<uint8_t>* bm);
int WriteBitmap(media::Medium& m, const Header& h, const std::vector<uint8_t>& bm);
inline bool BitGet(const std::vector<uint8_t>& bm, uint64_t b) {
  return b / 8 < bm.size() && (bm[b / 8] & (0x80 >> (b % 8)));
}
inline void BitSet(std::vector<uint8_t>& bm, uint64_t b, bool on) {
  if (b / 8 >= bm.size()) return;
  if (on)
    bm[b / 8] |= uint8_t(0x80 >> (b % 8));
  else
    bm[b / 8] &= uint8_t(~(0x80 >> (b % 8)));
}

// The first block of the alternate header's blocks (they run to the end of the volume).
uint64_t AltHeaderBlock(const Header& h, uint32_t total);

// A B-tree held in memory.
struct Tree {
  std::vector<uint8_t> data;
  uint32_t node_size = 0, total_nodes = 0, root = 0, first_leaf = 0, last_leaf = 0;
  uint32_t leaf_records = 0, free_nodes = 0;
  uint16_t depth = 0, max_key = 0;
  uint8_t* node(uint32_t i) { return data.data() + uint64_t(i) * node_size; }
  const uint8_t* node(uint32_t i) const { return data.data() + uint64_t(i) * node_size; }
};
// Loads a tree from a fork (header offset `fork_off`) and checks its header node.
int LoadTree(media::Medium& m, const Header& h, int fork_off, Tree* t);
// Reads the header node of the tree image in t->data into its fields and checks them.
int ParseTreeHeader(Tree* t);
// Record k of node n: its start and length within the node, after checking the offsets.
bool NodeRecord(const Tree& t, uint32_t n, uint16_t k, uint32_t* start, uint32_t* len);
uint16_t NodeRecordCount(const Tree& t, uint32_t n);
int8_t NodeKind(const Tree& t, uint32_t n);
// The leaf nodes in order, following forward links from the first leaf (bounded).
bool LeafChain(const Tree& t, std::vector<uint32_t>* leaves);
// Rewrites the header record from the tree's fields.
void StoreTreeHeader(Tree* t);

// Builds an empty B-tree file image of `nodes` nodes.
std::vector<uint8_t> EmptyTree(uint32_t node_size, uint32_t nodes, uint16_t max_key,
                               uint32_t attributes, uint8_t compare_type, uint32_t clump);

uint32_t NowHfs();

// The journal's checksum of `len` bytes (its header, or a block list header with the
// checksum field zero).
uint32_t JournalChecksum(const uint8_t* p, size_t len);

// Catalog keys: writes {keyLength, parentID, name} at p and returns its size.
size_t PutCatalogKey(uint8_t* p, uint32_t parent, const std::vector<uint16_t>& name);
// A UTF-8 name as catalog UTF-16 units (":" stored as "/").
std::vector<uint16_t> NameUnits(const std::string& s);

}  // namespace orv::hfsplus
