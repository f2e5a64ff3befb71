// Qit file writer (see archive_qit.h).
#include "update/archive/archive_qit.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/sysroot.h"
#include "update/archive/archive_read.h"
#include "update/archive/kez.h"
#include "update/archive/stream/pc_log.h"

namespace {

// Marks an entry outside any hard link cluster, and also serves as the upper limit for entry ids
// and block numbers.
constexpr uint32_t kNone = 0xFFFFFFFFu;

void be16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
void be32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}
void be64(std::vector<uint8_t>& v, uint64_t x) {
  for (int s = 56; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}
// Writes in place, unlike be32, which appends. Tree pages have a fixed size, and their neighbour
// links are patched after the page has been stored.
void put32(uint8_t* p, uint32_t x) {
  p[0] = static_cast<uint8_t>(x >> 24);
  p[1] = static_cast<uint8_t>(x >> 16);
  p[2] = static_cast<uint8_t>(x >> 8);
  p[3] = static_cast<uint8_t>(x);
}

// The Block members are block numbers, not offsets. parent is the id of the parent entry, 0 for
// the root. cluster is the id of the first entry in the hard link group, so the entry whose
// cluster equals its own id stands for the group.
struct QitEntry {
  std::string path;
  uint32_t id, parent;
  uint32_t keyBlock, attrBlock, valueBlock;
  uint32_t cluster;
  uint32_t hlPathBlock;
};

// One tree item. Keys are block numbers, and so are values, except in the cluster trees, where the
// value is 0.
struct Pair {
  uint32_t value, key;
};

// Collects the entries and all blocks in memory while the archive is read. A block's number is its
// index in blocks, and its bytes lie in the append-only store. Blocks refer to one another by
// number, so a block must be stored before another one can name it.
struct QitState {
  int verbosity = 0;
  bool wex = false;
  std::vector<QitEntry> entries;
  uint32_t nextId = 1;
  std::vector<Pair> size64;
  size_t hlEntries = 0, hlClusters = 0;
  struct Block {
    size_t offset, size;
  };
  std::vector<Block> blocks;
  std::vector<uint8_t> store;
  std::unordered_map<std::string, size_t> byPath;  // latest entry index of each path
  uint32_t errors = 0;
  uint32_t qitInfo = 0, paths = 0, hlIndex = 0, size64Tree = 0, vindex = 0;

  // Appends the bytes as a new block and returns its number. Equal contents are not merged:
  // storing them twice gives two numbers.
  int storeBlock(const void* bytes, size_t size, uint32_t* out) {
    if (blocks.size() >= kNone - 1) {
      PC_LOG_FAIL("too many blocks");
      return -1;
    }
    try {
      blocks.push_back({store.size(), size});
      if (size) {
        const uint8_t* b = static_cast<const uint8_t*>(bytes);
        store.insert(store.end(), b, b + size);
      }
    } catch (const std::bad_alloc&) {
      PC_LOG_FAIL("blob store");
      return -1;
    }
    *out = static_cast<uint32_t>(blocks.size() - 1);
    return 0;
  }
  int storeBlock(const std::vector<uint8_t>& v, uint32_t* out) {
    return storeBlock(v.data(), v.size(), out);
  }
  // The pointer is good only until the next storeBlock, which may move the store.
  uint8_t* blockBytes(uint32_t b) { return store.data() + blocks[b].offset; }

  // Reports and counts a problem without stopping the scan, so one run can show several;
  // generateQIT gives up afterwards if any were counted.
  void fail(const char* fmt, const char* arg = "") {
    PC_LOG_FAIL(fmt, arg);
    ++errors;
  }

  // Builds one tree over the pairs; its base block number in *base.
  int createTree(const std::vector<Pair>& pairs, uint32_t pageSize, uint32_t* base) {
    if (pageSize < 17 || pageSize == kNone) {
      PC_LOG_FAIL("invalid page_size");
      return -1;
    }
    if (pairs.size() >= kNone) {
      PC_LOG_FAIL("too many entries in tree");
      return -1;
    }
    // Pairs are placed in the order given; nothing is sorted here. A leaf holds 510 pairs at page
    // size 4096, 14 at 128 and 6 at 64. An inner page holds one child more than it has keys, so
    // 511 children with 510 keys fill 4096 bytes exactly.
    const size_t perLeaf = (pageSize - 16) / 8;
    const size_t perInner = perLeaf + 1;
    struct Page {
      uint32_t block, lastKey;
    };
    std::vector<Page> level;
    std::vector<uint8_t> page;
    // An empty tree still gets one empty leaf, so the base block has a root to point to. 1000
    // pairs at page size 4096 give two leaves, of 510 and 490 pairs.
    const size_t nLeaves = pairs.empty() ? 1 : (pairs.size() + perLeaf - 1) / perLeaf;
    for (size_t l = 0; l < nLeaves; ++l) {
      page.assign(pageSize, 0);
      const size_t first = l * perLeaf;
      const size_t n = std::min(perLeaf, pairs.size() - std::min(pairs.size(), first));
      // Marks a leaf; inner pages leave this byte 0.
      page[1] = 1;
      page[2] = static_cast<uint8_t>(n >> 8);
      page[3] = static_cast<uint8_t>(n);
      for (size_t i = 0; i < n; ++i) {
        put32(&page[12 + 8 * i], pairs[first + i].value);
        put32(&page[16 + 8 * i], pairs[first + i].key);
      }
      uint32_t b;
      if (storeBlock(page, &b) != 0) {
        PC_LOG_FAIL("storing page");
        return -1;
      }
      level.push_back({b, n ? pairs[first + n - 1].key : 0});
    }
    // Links the leaves both ways once all of them have block numbers. 0 means no neighbour, which
    // works because block 0 is the empty block stored first by generateQIT.
    for (size_t l = 0; l < level.size(); ++l) {
      uint8_t* p = blockBytes(level[l].block);
      put32(p + 4, l + 1 < level.size() ? level[l + 1].block : 0);
      put32(p + 8, l > 0 ? level[l - 1].block : 0);
    }
    // Builds one level of inner pages after another until a single page, the root, is left.
    while (level.size() > 1) {
      std::vector<Page> up;
      for (size_t first = 0; first < level.size(); first += perInner) {
        const size_t n = std::min(perInner, level.size() - first);
        page.assign(pageSize, 0);
        page[2] = static_cast<uint8_t>((n - 1) >> 8);
        page[3] = static_cast<uint8_t>(n - 1);
        put32(&page[12], level[first].block);
        for (size_t i = 1; i < n; ++i) {
          // The key between two children is the last key below the left one, which is why each
          // page carries its lastKey upwards.
          put32(&page[16 + 8 * (i - 1)], level[first + i - 1].lastKey);
          put32(&page[20 + 8 * (i - 1)], level[first + i].block);
        }
        uint32_t b;
        if (storeBlock(page, &b) != 0) {
          PC_LOG_FAIL("storing page");
          return -1;
        }
        up.push_back({b, level[first + n - 1].lastKey});
      }
      level.swap(up);
    }
    std::vector<uint8_t> bb = {'t', 'r', 'e', 'e'};
    be32(bb, 1);
    be32(bb, level[0].block);
    be32(bb, pageSize);
    be32(bb, static_cast<uint32_t>(pairs.size()));
    bb.push_back(0);
    if (storeBlock(bb, base) != 0) {
      PC_LOG_FAIL("storing base block");
      return -1;
    }
    return 0;
  }

  // Turns one archive header into an entry with its attribute, key and value blocks. A failed
  // entry takes no id and is not listed, but its error makes the whole run fail.
  void begin(const KEZHeader* h) {
    if (h->type == 'M' || h->type == 'P' || h->type == 'S') return;
    if (!(h->fields & KEZ_FIELD_PAT) || !h->path[0]) {
      fail("missing PAT field");
      return;
    }
    const std::string path = h->path;
    if (nextId == kNone) {
      fail("too many entries");
      return;
    }
    // The first entry has to be the synthetic root from generateQIT; it gets id 1 and parent 0.
    const bool isRoot = entries.empty();
    QitEntry e;
    e.path = path;
    e.id = nextId;
    e.cluster = kNone;
    e.hlPathBlock = 0;
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    e.parent = isRoot ? 0 : 1;
    // Directories must come before their contents: "a/b" takes the id of "a" from byPath, and gets
    // the root's id 1 if "a" has not been seen yet.
    if (slash != std::string::npos) {
      auto it = byPath.find(path.substr(0, slash));
      if (it != byPath.end()) e.parent = entries[it->second].id;
    }
    if (h->type == 'H') {
      // The target must already have been added, because the link shares its attribute block.
      auto it = (h->fields & KEZ_FIELD_LNK) ? byPath.find(h->link) : byPath.end();
      if (it == byPath.end()) {
        fail("missing hard link target entry: %s", h->link);
        return;
      }
      QitEntry& target = entries[it->second];
      e.attrBlock = target.attrBlock;
      // The first link to a target also makes the target a member, so it counts two entries. With
      // a (id 5), b linked to a and c linked to b, all three get cluster 5: 3 entries, 1 cluster.
      if (target.cluster == kNone) {
        target.cluster = target.id;
        ++hlEntries;
        ++hlClusters;
      }
      ++hlEntries;
      e.cluster = target.cluster;
    } else {
      const char* p = h->path;
      if (!(h->fields & KEZ_FIELD_MOD)) return fail("missing MOD field: %s", p);
      if (!(h->fields & KEZ_FIELD_UID)) return fail("missing UID field: %s", p);
      if (!(h->fields & KEZ_FIELD_GID)) return fail("missing GID field: %s", p);
      if (!(h->fields & KEZ_FIELD_MTM)) return fail("missing MTM field: %s", p);
      uint8_t kind;
      uint32_t typeBits;
      switch (h->type) {
        case 'F':
          kind = 1;
          typeBits = 0x8000;
          break;
        case 'D':
          kind = 2;
          typeBits = 0x4000;
          break;
        case 'L':
          kind = 3;
          typeBits = 0xA000;
          break;
        case 'B':
          kind = 4;
          typeBits = 0x6000;
          break;
        case 'C':
          kind = 4;
          typeBits = 0x2000;
          break;
        default:
          return fail("invalid entry type: %s", p);
      }
      if ((h->type == 'B' || h->type == 'C') && !(h->fields & KEZ_FIELD_DEV))
        return fail("missing DEV field: %s", p);
      if (h->type == 'F') {
        if (!(h->fields & KEZ_FIELD_SIZ)) return fail("missing SIZ field: %s", p);
        if (!(h->fields & KEZ_FIELD_CKS)) return fail("missing CKS field: %s", p);
        if (!(h->fields & KEZ_FIELD_FLG)) return fail("missing FLG field: %s", p);
      }
      if (h->type == 'L' && !(h->fields & KEZ_FIELD_LNK)) return fail("missing LNK field: %s", p);
      uint32_t flags = (kind == 1 || kind == 3) ? 3 : 1;
      if (wex) flags |= 0x10;
      const uint64_t size = h->type == 'F' ? h->size : 0;
      std::vector<uint8_t> a;
      a.push_back(kind);
      a.push_back(1);
      be16(a, flags);
      // Only the permission bits come from the archive; the type bits follow the entry type. A
      // file with mode 0755 becomes 0x81ED.
      be16(a, (h->mode & 07777) | typeBits);
      be32(a, h->uid);
      be32(a, h->gid);
      be32(a, static_cast<uint32_t>(h->mtime.tv_sec));
      // Holds only the low 32 bits of the size; a larger size is also recorded in size64 below.
      be32(a, static_cast<uint32_t>(size));
      a.push_back(1);
      // The checksum word is present exactly when this flag bit is set, which is for files and
      // symbolic links. Files must have CKS; a link without it stores 0.
      if (flags & 2) be32(a, (h->fields & KEZ_FIELD_CKS) ? h->cksum : 0);
      if (kind == 3) {
        // The stored length counts the closing NUL.
        const size_t n = strlen(h->link) + 1;
        be32(a, static_cast<uint32_t>(n));
        a.insert(a.end(), h->link, h->link + n);
      }
      if (kind == 4) be32(a, h->dev);
      if (wex) {
        be32(a, 8);
        // A file below /usr/standalone/update, by its path as the Qit file names it
        // ("./usr/standalone/update/..."; archive paths carry no leading "./").
        const bool compress =
            (h->flags & 0x20) ||
            (h->type == 'F' && ("./" + path).find("/usr/standalone/update") != std::string::npos);
        const uint8_t info[8] = {0xF1, 0, 0, 0, static_cast<uint8_t>(compress ? 1 : 0), 0, 0, 0};
        a.insert(a.end(), info, info + 8);
      }
      if (storeBlock(a, &e.attrBlock) != 0) return fail("attr");
      // A 5 GiB file keeps 1073741824 in its attribute block. The full size goes into an 8-byte
      // value block, and the key block names the attribute block it belongs to.
      if (size >> 32) {
        std::vector<uint8_t> s;
        be64(s, size);
        std::vector<uint8_t> r;
        be32(r, e.attrBlock);
        Pair pr;
        if (storeBlock(s, &pr.value) != 0 || storeBlock(r, &pr.key) != 0) return fail("size");
        size64.push_back(pr);
      }
    }
    // The key is the parent's id followed by the bare name and a NUL: "etc" below the root is 00
    // 00 00 01, "etc", 00. The full path is not stored here.
    std::vector<uint8_t> key;
    be32(key, e.parent);
    key.insert(key.end(), name.begin(), name.end());
    key.push_back(0);
    if (storeBlock(key, &e.keyBlock) != 0) return fail("name");
    std::vector<uint8_t> val;
    be32(val, e.id);
    be32(val, e.attrBlock);
    if (storeBlock(val, &e.valueBlock) != 0) return fail("tree_ptr");
    try {
      entries.push_back(e);
      // Indexes are kept instead of pointers because push_back may move the entries.
      byPath[path] = entries.size() - 1;
    } catch (const std::bad_alloc&) {
      return fail("path_blob");
    }
    ++nextId;
    if (verbosity >= 2) fprintf(stderr, "entry_id=%u parent_id=%u %s\n", e.id, e.parent, h->path);
  }

  int createHLinks() {
    // Without hard links an empty tree is still stored, so HLIndex names a real block.
    if (hlEntries == 0) return createTree({}, 4096, &hlIndex);
    std::vector<QitEntry*> members;
    for (auto& e : entries)
      if (e.cluster != kNone) members.push_back(&e);
    // Cross-checks the running count made in begin against the entries that actually carry a
    // cluster.
    if (members.size() != hlEntries) {
      PC_LOG_FAIL("mismatch in hlink entry count");
      return -1;
    }
    for (QitEntry* e : members) {
      std::string hp = "./" + e->path;
      if (storeBlock(hp.c_str(), hp.size() + 1, &e->hlPathBlock) != 0) {
        PC_LOG_FAIL("hlink_path");
        return -1;
      }
    }
    std::vector<Pair> main;
    for (QitEntry* c : members) {
      // Picks the one member whose id names the cluster, so each cluster is built once. The inner
      // loop then scans all members, which costs clusters times members.
      if (c->cluster != c->id) continue;
      std::vector<Pair> cl;
      for (QitEntry* m : members)
        if (m->cluster == c->id) cl.push_back({0, m->hlPathBlock});
      uint32_t tree;
      if (createTree(cl, 64, &tree) != 0) {
        PC_LOG_FAIL("hlink_cluster_tree");
        return -1;
      }
      if (verbosity >= 2)
        fprintf(stderr, "%zu entries in hlinks cluster %zu\n", cl.size(), main.size());
      // The main tree refers to the cluster through two small blocks: one holds the number of its
      // tree, the other the number of the attribute block its members share.
      std::vector<uint8_t> ref, attr;
      be32(ref, tree);
      be32(attr, c->attrBlock);
      Pair p;
      if (storeBlock(ref, &p.value) != 0 || storeBlock(attr, &p.key) != 0) {
        PC_LOG_FAIL("storeBlock");
        return -1;
      }
      main.push_back(p);
    }
    if (verbosity >= 2) fprintf(stderr, "%zu clusters in main hlinks tree\n", main.size());
    if (createTree(main, 4096, &hlIndex) != 0) {
      PC_LOG_FAIL("hlink_tree");
      return -1;
    }
    return 0;
  }
};

// Returns 0 even after a failed entry; errors are kept in the state and checked after the read.
int qitBeginProc(void* arg, const KEZHeader* h, const KEZHeaderField*, uint32_t, const uint8_t*,
                 uint64_t) {
  static_cast<QitState*>(arg)->begin(h);
  return 0;
}

// Continues after partial writes and interrupted calls; a write that makes no progress counts as a
// failure.
bool writeAll(int fd, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  while (n) {
    const ssize_t w = write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads the whole archive and builds all blocks before opening the output, so a failure up to that
// point leaves an existing file at outPath untouched.
int generateQIT(const ParallelArchiveGenerateQITParams* p, bool wex) {
  if (!p || !p->outPath) return -1;
  QitState st;
  st.verbosity = p->verbosity;
  st.wex = wex;
  uint32_t b0;
  // Takes block number 0 for an empty block, so that 0 can mean "none" wherever a block number is
  // stored.
  if (st.storeBlock(nullptr, 0, &b0) != 0) {
    PC_LOG_FAIL("alloc first block");
    return -1;
  }
  KEZHeader root;
  memset(&root, 0, sizeof root);
  root.fields =
      KEZ_FIELD_TYP | KEZ_FIELD_PAT | KEZ_FIELD_UID | KEZ_FIELD_GID | KEZ_FIELD_MOD | KEZ_FIELD_MTM;
  root.type = 'D';
  strcpy(root.path, ".");
  root.gid = 80;
  root.mode = 01775;
  root.mtime.tv_sec = static_cast<uint64_t>(time(nullptr));
  // Must come before the archive is read, since begin treats its first entry as the root and uses
  // id 1 as the default parent. The UID bit is set in fields, and the zeroed header supplies uid
  // 0.
  st.begin(&root);
  ParallelArchiveReadParams rp;
  memset(&rp, 0, sizeof rp);
  rp.nThreads = p->nThreads;
  rp.readProc = p->readProc;
  rp.readArg = p->readArg;
  rp.beginProc = qitBeginProc;
  rp.procArg = &st;
  if (ParallelArchiveRead(&rp) != 0 || st.errors) {
    PC_LOG_FAIL("ParallelArchiveRead");
    return -1;
  }
  std::vector<const QitEntry*> sorted;
  for (const auto& e : st.entries) sorted.push_back(&e);
  // Puts the children of one directory next to each other, in the order they were added.
  // createTree keeps this order.
  std::sort(sorted.begin(), sorted.end(), [](const QitEntry* a, const QitEntry* b) {
    return a->parent != b->parent ? a->parent < b->parent : a->id < b->id;
  });
  std::vector<Pair> pathPairs;
  for (const QitEntry* e : sorted) pathPairs.push_back({e->valueBlock, e->keyBlock});
  // Cluster members are collected in that same order.
  std::vector<QitEntry> ordered;
  for (const QitEntry* e : sorted) ordered.push_back(*e);
  // Gives createHLinks the same order. The indexes in byPath no longer match after this, so begin
  // must not be called again.
  st.entries.swap(ordered);
  if (st.createTree(pathPairs, 4096, &st.paths) != 0) {
    PC_LOG_FAIL("path_tree");
    return -1;
  }
  if (st.createHLinks() != 0) {
    PC_LOG_FAIL("hlinks");
    return -1;
  }
  if (st.createTree(st.size64, 128, &st.size64Tree) != 0) {
    PC_LOG_FAIL("size64_tree");
    return -1;
  }
  std::vector<uint8_t> info;
  be32(info, 1);
  // One more than the highest entry id: the root and three entries give 5.
  be32(info, static_cast<uint32_t>(st.entries.size() + 1));
  be32(info, 0);
  if (st.storeBlock(info, &st.qitInfo) != 0) {
    PC_LOG_FAIL("storing qit_info block");
    return -1;
  }
  uint32_t vtree;
  if (st.createTree({}, 128, &vtree) != 0) {
    PC_LOG_FAIL("vindex_tree");
    return -1;
  }
  std::vector<uint8_t> vb;
  be32(vb, 1);
  be32(vb, vtree);
  be32(vb, 0);
  vb.push_back(0);
  if (st.storeBlock(vb, &st.vindex) != 0) {
    PC_LOG_FAIL("storing vindex block");
    return -1;
  }
  if (p->verbosity >= 1)
    fprintf(stderr,
            "%zu entries in QIT\n%zu hard link entries\n%zu hard link clusters\n%zu blocks "
            "allocated\n%zu B in state blob storage\n",
            st.entries.size(), st.hlEntries, st.hlClusters, st.blocks.size(), st.store.size());
  const std::string host = orv::path(p->outPath);
  const int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    PC_LOG_PERROR(p->outPath);
    return -1;
  }
  std::vector<uint8_t> head(512, 0);
  std::vector<uint8_t> toc;
  // The table of contents maps names to block numbers, with each name's length counting its NUL.
  // These five take 65 bytes, so the block data starts at 577.
  be32(toc, 5);
  const std::pair<uint32_t, const char*> named[5] = {{st.qitInfo, "QitInfo"},
                                                     {st.paths, "Paths"},
                                                     {st.hlIndex, "HLIndex"},
                                                     {st.size64Tree, "Size64"},
                                                     {st.vindex, "VIndex"}};
  for (const auto& n : named) {
    be32(toc, n.first);
    toc.push_back(static_cast<uint8_t>(strlen(n.second) + 1));
    toc.insert(toc.end(), n.second, n.second + strlen(n.second) + 1);
  }
  // Zeros hold the place of the header, which is written last, so an interrupted run leaves no
  // file with a valid start.
  bool ok = writeAll(fd, head.data(), head.size()) && writeAll(fd, toc.data(), toc.size());
  uint64_t pos = 512 + toc.size();
  std::vector<uint8_t> table;
  be32(table, static_cast<uint32_t>(st.blocks.size()));
  for (const auto& b : st.blocks) {
    // An empty block has no bytes but still needs its row, because a row's place in the table is
    // the block number.
    if (b.size == 0) {
      be32(table, 0);
      be32(table, 0);
      continue;
    }
    // After a failed write nothing more is written, though the table is still completed in memory.
    if (ok) ok = writeAll(fd, st.store.data() + b.offset, b.size);
    be32(table, static_cast<uint32_t>(pos));
    be32(table, static_cast<uint32_t>(b.size));
    pos += b.size;
  }
  be32(table, 0);
  // Offsets were cut to 32 bits in the loop. pos only grows, so this one test of the final end
  // covers every offset before it.
  if (pos + table.size() > 0xFFFFFFFFu) {
    PC_LOG_FAIL("QIT file above 4 GiB");
    ok = false;
  }
  if (ok) ok = writeAll(fd, table.data(), table.size());
  if (p->verbosity >= 1)
    fprintf(stderr, "%zu B final QIT size\n", static_cast<size_t>(pos + table.size()));
  std::vector<uint8_t> h = {'Q', 'I', 'T', 'S', 't', 'o', 'r', 'e'};
  be32(h, 1);
  be32(h, static_cast<uint32_t>(st.blocks.size()));
  be32(h, static_cast<uint32_t>(pos));
  be32(h, static_cast<uint32_t>(table.size()));
  be32(h, 512);
  be32(h, static_cast<uint32_t>(toc.size()));
  // pwrite at offset 0 fills in the header without regard to the current file position.
  if (ok) ok = pwrite(fd, h.data(), h.size(), 0) == static_cast<ssize_t>(h.size());
  if (!ok) PC_LOG_PERROR("write");
  close(fd);
  return ok ? 0 : -1;
}

}  // namespace

extern "C" {
int ParallelArchiveGenerateQIT(const ParallelArchiveGenerateQITParams* p) {
  return generateQIT(p, false);
}
// Same output, except that each attribute block carries the extra flag bit 0x10 and 12 more bytes:
// a length of 8 and the 8 info bytes.
int ParallelArchiveGenerateWEXQIT(const ParallelArchiveGenerateQITParams* p) {
  return generateQIT(p, true);
}
}
