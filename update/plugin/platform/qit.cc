// Qit file reader (see qit.h).
#include "update/plugin/platform/qit.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/base/sysroot.h"
#include "update/archive/stream/pc_digest.h"

namespace {

// Decodes a big-endian block file into an in-memory list of file-system entries and answers
// lookups from that list. Opening reads the file into memory and runs load, which resolves block
// numbers to bytes, walks the trees, decodes each attribute record and joins names into full
// paths. After that the raw bytes are dropped, and lookups, counts and enumeration use just the
// decoded entries. Callers receive copies of entries, while an enumerator borrows the open file.
// The checksum functions at the end stand apart and keep no state between calls.
constexpr int kMaxTreeDepth = 32;

// The file's integers are big-endian at unaligned offsets, so they are built byte by byte: 00 00
// 02 01 gives 513. Callers check that the bytes exist.
uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// One leaf entry. Both members are block numbers, not data, and their order matches the leaf,
// where the value comes first.
struct Pair {
  uint32_t value, key;
};

}  // namespace

// A decoded entry that owns its strings and bytes, so a plain copy is independent of the QITQit it
// came from.
struct QITFSObject {
  QITFSObjectType_t type;
  std::string path;
  uint64_t size;
  mode_t mode;
  uint32_t uid, gid, cksum, mtime, dev;
  std::string target;
  std::vector<uint8_t> opaque;
  uint32_t links;
  uint32_t attrBlock = 0, keyBlock = 0;  // where the object's records sit in the file
};

// The open file. `file` and `blocks` serve load; `objects` and `byPath` are what remains in use
// afterwards.
struct QITQit {
  std::vector<uint8_t> file;
  struct Block {
    uint32_t offset, size;
  };
  std::vector<Block> blocks;
  std::vector<QITFSObject> objects;  // in "Paths" order
  // Holds indexes rather than pointers, because `objects` may move its elements while load is
  // still appending.
  std::unordered_map<std::string, size_t> byPath;

  // Null means the number is outside the table. An empty block gives a non-null pointer with size
  // 0, so callers must check the size before reading. Usable just while `file` still holds the
  // bytes, that is, during load.
  const uint8_t* block(uint32_t b, uint32_t* size) const {
    if (b >= blocks.size()) return nullptr;
    *size = blocks[b].size;
    return file.data() + blocks[b].offset;
  }

  // Appends the pairs of the tree whose header is block `base`, in leaf order. `out` must come in
  // empty, because its final size is compared with the count in the header.
  bool readTree(uint32_t base, std::vector<Pair>* out) const {
    uint32_t n;
    const uint8_t* t = block(base, &n);
    if (!t || n < 21 || memcmp(t, "tree", 4) != 0 || get32(t + 4) != 1) return false;
    uint32_t page = get32(t + 8);
    const uint32_t psize = get32(t + 12);
    const uint32_t count = get32(t + 16);
    // The lower bound keeps the fixed page fields, read up to byte 15, inside the page and keeps
    // the subtraction below from wrapping.
    if (psize < 17 || psize > (1u << 24)) return false;
    const uint32_t perLeaf = (psize - 16) / 8;
    // Down the first children to the first leaf.
    for (int depth = 0;; ++depth) {
      // Index pages that point back at each other would loop forever here; the limit ends the
      // descent after 32 pages.
      if (depth >= kMaxTreeDepth) return false;
      const uint8_t* p = block(page, &n);
      if (!p || n != psize) return false;
      if (get16(p) == 1) break;
      if (get16(p) != 0) return false;
      page = get32(p + 12);
    }
    // A leaf met twice means the chain of next links is a cycle.
    std::unordered_set<uint32_t> seen;
    while (page != 0) {
      if (!seen.insert(page).second) return false;
      const uint8_t* p = block(page, &n);
      if (!p || n != psize || get16(p) != 1) return false;
      const uint32_t c = get16(p + 2);
      // Keeps the pair reads inside the page: with psize 4096 perLeaf is 510, and the last pair
      // ends at byte 12 + 8 * 510 = 4092.
      if (c > perLeaf) return false;
      for (uint32_t i = 0; i < c; ++i)
        out->push_back({get32(p + 12 + 8 * i), get32(p + 16 + 8 * i)});
      if (out->size() > count) return false;
      page = get32(p + 4);
    }
    return out->size() == count;
  }

  // Fills everything except the path, link count and block numbers, which load adds. The optional
  // fields follow the fixed part without offsets of their own, so they must be read in this order,
  // with `pos` moving past each one.
  bool parseAttr(uint32_t b, QITFSObject* o) const {
    uint32_t n;
    const uint8_t* a = block(b, &n);
    if (!a || n < 23) return false;
    const uint8_t kind = a[0];
    const uint16_t flags = get16(a + 2);
    o->mode = get16(a + 4);
    o->uid = get32(a + 6);
    o->gid = get32(a + 10);
    o->mtime = get32(a + 14);
    o->size = get32(a + 18);
    // The fixed part ends here. In a link record with flag 2 the checksum is at 23, the target's
    // length at 27 and the target at 31.
    size_t pos = 23;
    o->cksum = 0;
    if (flags & 2) {
      if (n < pos + 4) return false;
      o->cksum = get32(a + pos);
      pos += 4;
    }
    switch (kind) {
      case 1:
        o->type = B_FileType;
        break;
      case 2:
        o->type = B_DirectoryType;
        break;
      case 3:
        o->type = B_LinkType;
        break;
      case 4:
        // Both device kinds share one record kind, so the format bits of the mode tell them apart;
        // 0x6000 is S_IFBLK.
        o->type = (o->mode & 0xF000) == 0x6000 ? B_BlockDeviceType : B_CharDeviceType;
        break;
      default:
        o->type = B_OtherType;
        break;
    }
    if (kind == 3) {
      if (n < pos + 4) return false;
      const uint32_t len = get32(a + pos);
      pos += 4;
      // The stored length counts the closing NUL, so 0 is invalid. The length is compared with the
      // bytes left, since `pos + len` is not needed and the check above ensures `n - pos` cannot
      // wrap.
      if (len == 0 || len > n - pos || a[pos + len - 1] != 0) return false;
      o->target.assign(reinterpret_cast<const char*>(a + pos), len - 1);
      pos += len;
    }
    o->dev = 0;
    if (kind == 4) {
      if (n < pos + 4) return false;
      o->dev = get32(a + pos);
      pos += 4;
    }
    if (flags & 0x10) {
      if (n < pos + 4) return false;
      const uint32_t len = get32(a + pos);
      pos += 4;
      if (len > n - pos) return false;
      o->opaque.assign(a + pos, a + pos + len);
    }
    return true;
  }

  // Builds `objects` and `byPath` from `file`. The block table comes first because the later steps
  // go through block(), and the side tables must be ready before entries are assembled. On false
  // the object may be half filled, and QITQitOpen deletes it.
  bool load() {
    const uint8_t* h = file.data();
    if (file.size() < 512 || memcmp(h, "QITStore", 8) != 0 || get32(h + 8) != 1) return false;
    const uint32_t nb = get32(h + 12), toff = get32(h + 16), tlen = get32(h + 20);
    const uint32_t noff = get32(h + 24), nlen = get32(h + 28);
    // Sums are made in 64 bits so that large offsets cannot wrap past the check. The table length
    // must match its count exactly: 3 blocks need 8 * 3 + 8 = 32 bytes.
    if (uint64_t{toff} + tlen > file.size() || uint64_t{tlen} != 8ull * nb + 8) return false;
    if (uint64_t{noff} + nlen > file.size() || nlen < 4) return false;
    if (get32(h + toff) != nb) return false;
    blocks.resize(nb);
    for (uint32_t i = 0; i < nb; ++i) {
      const uint32_t off = get32(h + toff + 4 + 8 * i), len = get32(h + toff + 8 + 8 * i);
      if (len && uint64_t{off} + len > file.size()) return false;
      // An empty block's stored offset was not checked, so it is replaced by 0 to keep block()'s
      // pointer inside the file.
      blocks[i] = {len ? off : 0, len};
    }
    std::unordered_map<std::string, uint32_t> named;
    const uint32_t count = get32(h + noff);
    size_t pos = noff + 4;
    // Each record is a block number, a length byte that counts the NUL, and the name. At most 64
    // are read, and a repeated name keeps its last block.
    for (uint32_t i = 0; i < count && i < 64; ++i) {
      if (pos + 5 > uint64_t{noff} + nlen) return false;
      const uint32_t b = get32(h + pos);
      const uint8_t len = h[pos + 4];
      pos += 5;
      if (len == 0 || pos + len > uint64_t{noff} + nlen || h[pos + len - 1] != 0) return false;
      named[std::string(reinterpret_cast<const char*>(h + pos), len - 1)] = b;
      pos += len;
    }
    if (!named.count("Paths")) return false;
    std::vector<Pair> paths;
    if (!readTree(named["Paths"], &paths)) return false;
    // Attribute block number to full size, replacing the 32-bit size of the record. The value is
    // two words, high first: 1 and 0 give 4294967296.
    std::unordered_map<uint64_t, uint64_t> size64;
    if (named.count("Size64")) {
      std::vector<Pair> s;
      if (!readTree(named["Size64"], &s)) return false;
      for (const Pair& p : s) {
        uint32_t n1, n2;
        const uint8_t* v = block(p.value, &n1);
        const uint8_t* k = block(p.key, &n2);
        if (!v || !k || n1 != 8 || n2 != 4) return false;
        size64[get32(k)] = (uint64_t{get32(v)} << 32) | get32(v + 4);
      }
    }
    // Each value block holds the number of another tree, whose pair count is the number of names.
    std::unordered_map<uint32_t, uint32_t> links;  // attribute block -> names
    if (named.count("HLIndex")) {
      std::vector<Pair> hl;
      if (!readTree(named["HLIndex"], &hl)) return false;
      for (const Pair& p : hl) {
        uint32_t n1, n2;
        const uint8_t* v = block(p.value, &n1);
        const uint8_t* k = block(p.key, &n2);
        if (!v || !k || n1 != 4 || n2 != 4) return false;
        std::vector<Pair> members;
        if (!readTree(get32(v), &members)) return false;
        links[get32(k)] = static_cast<uint32_t>(members.size());
      }
    }
    // A "Paths" entry before its path is known; `parent` is another entry's id, with 0 for none.
    struct Raw {
      uint32_t parent, attr;
      std::string name;
      uint32_t key;
    };
    std::unordered_map<uint32_t, Raw> byId;
    // The hash map has no order of its own, so the tree's order is kept here for `objects`.
    std::vector<uint32_t> order;
    for (const Pair& p : paths) {
      uint32_t n1, n2;
      const uint8_t* v = block(p.value, &n1);
      const uint8_t* k = block(p.key, &n2);
      // The key is a 4-byte parent id and a NUL-terminated name. The check on the last byte is
      // what lets the name be read as a C string below.
      if (!v || !k || n1 != 8 || n2 < 5 || k[n2 - 1] != 0) return false;
      const uint32_t id = get32(v);
      if (byId.count(id)) return false;
      byId[id] = {get32(k), get32(v + 4), std::string(reinterpret_cast<const char*>(k + 4)), p.key};
      order.push_back(id);
    }
    for (uint32_t id : order) {
      const Raw& r = byId[id];
      QITFSObject o;
      if (!parseAttr(r.attr, &o)) return false;
      o.attrBlock = r.attr;
      o.keyBlock = r.key;
      auto s = size64.find(r.attr);
      if (s != size64.end()) o.size = s->second;
      auto l = links.find(r.attr);
      o.links = l != links.end() ? l->second : 1;
      // The path: up the parent chain, at most one step per entry.
      std::string path = r.name;
      uint32_t cur = r.parent;
      size_t steps = 0;
      // With "." as id 1 (parent 0), "etc" as id 2 under 1 and "conf" as id 3 under 2, "conf"
      // grows to "etc/conf", and the walk stops at id 1 without adding its name. A parent id with
      // no entry fails, and so does a cycle, once the steps exceed the number of entries.
      while (cur != 0) {
        auto it = byId.find(cur);
        if (it == byId.end() || ++steps > order.size()) return false;
        if (it->second.parent == 0) break;  // the root, "."
        path = it->second.name + "/" + path;
        cur = it->second.parent;
      }
      o.path = r.parent == 0 ? "." : "./" + path;
      // The index is taken before the push, so it is the slot the entry is about to get. For two
      // entries with equal paths, lookup finds the later one and enumeration gives both.
      byPath[o.path] = objects.size();
      objects.push_back(std::move(o));
    }
    return true;
  }
};

// Borrows the QITQit, which must outlive it; `next` is the index of the entry to return next.
struct QITQitEnumerator {
  QITQitRef qit;
  size_t next;
};

namespace {
// Brings a caller's path to the spelling used as key in `byPath`: "etc/", "/etc" and "./etc" all
// become "./etc", and null or "/" becomes ".". Doubled slashes and ".." inside the path are left
// as they are.
std::string normal(const char* path) {
  std::string p = path ? path : "";
  if (p == "." || p == "./" || p.empty() || p == "/") return ".";
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.rfind("./", 0) == 0) return p;
  if (p[0] == '/') return "." + p;
  return "./" + p;
}
QITFSObjectRef copyObject(const QITFSObject& o) { return new (std::nothrow) QITFSObject(o); }
}  // namespace

extern "C" {

QITQitRef QITQitOpen(const char* path, int) {
  if (!path) return nullptr;
  const std::string host = orv::path(path);
  const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat sb;
  QITQitRef q = nullptr;
  // The size limit is applied before the buffer is allocated.
  if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) &&
      static_cast<uint64_t>(sb.st_size) <= QIT_MAX_FILE_SIZE) {
    q = new (std::nothrow) QITQit;
    try {
      if (q) q->file.resize(static_cast<size_t>(sb.st_size));
    } catch (const std::bad_alloc&) {
      delete q;
      q = nullptr;
    }
    size_t done = 0;
    while (q && done < q->file.size()) {
      const ssize_t n = read(fd, q->file.data() + done, q->file.size() - done);
      // End of file before the expected size, as when the file shrinks meanwhile, fails the open
      // just as a read error does.
      if (n <= 0) {
        delete q;
        q = nullptr;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (q) {
      bool ok;
      try {
        ok = q->load();
      } catch (const std::bad_alloc&) {
        ok = false;
      }
      if (!ok) {
        delete q;
        q = nullptr;
      } else {
        // The entries own copies of all they need, so the raw bytes can go; block() and readTree
        // must not be used from here on.
        q->file.clear();
        q->file.shrink_to_fit();
      }
    }
  }
  close(fd);
  return q;
}

void QITQitFree(QITQitRef q) { delete q; }

QITFSObjectRef QITQitGetRootFSObject(QITQitRef q) { return QITQitGetFSObjectAtPath(q, "."); }

// Null stands for a null `q`, an unknown path or a failed allocation.
QITFSObjectRef QITQitGetFSObjectAtPath(QITQitRef q, const char* path) {
  if (!q) return nullptr;
  auto it = q->byPath.find(normal(path));
  return it == q->byPath.end() ? nullptr : copyObject(q->objects[it->second]);
}

int QITQitFSObjectExistsAtPath(QITQitRef q, const char* path) {
  return q && q->byPath.count(normal(path)) ? 1 : 0;
}

uint32_t QITQitFSObjectCount(QITQitRef q) {
  return q ? static_cast<uint32_t>(q->objects.size()) : 0;
}

uint32_t QITQitApproximateBytesRepresented(QITQitRef q) {
  return static_cast<uint32_t>(QITQitApproximateBytesRepresentedWithBlockSize64(q, 1));
}

// Sums regular files, each rounded up to whole blocks: with 4096, a size of 5000 counts as 8192
// and an empty file as 0. Each name of a hard-linked file is counted.
uint64_t QITQitApproximateBytesRepresentedWithBlockSize64(QITQitRef q, uint64_t bs) {
  if (!q) return 0;
  if (bs == 0) bs = 1;
  uint64_t total = 0;
  for (const auto& o : q->objects)
    if (o.type == B_FileType) total += (o.size + bs - 1) / bs * bs;
  return total;
}

QITQitEnumeratorRef QITQitEnumeratorNew(QITQitRef q) {
  return q ? new (std::nothrow) QITQitEnumerator{q, 0} : nullptr;
}

// Null marks the end, and further calls keep returning it. The position moves on before the copy
// is made.
QITFSObjectRef QITQitEnumeratorNext(QITQitEnumeratorRef e) {
  if (!e || e->next >= e->qit->objects.size()) return nullptr;
  return copyObject(e->qit->objects[e->next++]);
}

void QITQitEnumeratorFree(QITQitEnumeratorRef e) { delete e; }

// This accessor and the simple ones below read through the pointer directly, so the object must
// not be null. Returned pointers belong to the object and end with QITFSObjectFree.
QITFSObjectType_t QITFSObjectType(QITFSObjectRef o) { return o->type; }

QITFSObjectType_t QITFSObjectTypeForMode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return B_FileType;
    case S_IFDIR:
      return B_DirectoryType;
    case S_IFLNK:
      return B_LinkType;
    case S_IFBLK:
      return B_BlockDeviceType;
    case S_IFCHR:
      return B_CharDeviceType;
    default:
      return B_OtherType;
  }
}

const char* QITFSObjectPathName(QITFSObjectRef o) { return o->path.c_str(); }
uint64_t QITFSObjectSize(QITFSObjectRef o) { return o->size; }
mode_t QITFSObjectMode(QITFSObjectRef o) { return o->mode; }
uid_t QITFSObjectUserID(QITFSObjectRef o) { return o->uid; }
gid_t QITFSObjectGroupID(QITFSObjectRef o) { return o->gid; }
uint32_t QITFSObjectChecksum(QITFSObjectRef o) { return o->cksum; }
uint32_t QITFSObjectModTime(QITFSObjectRef o) { return o->mtime; }
uint32_t QITFSObjectDevice(QITFSObjectRef o) { return o->dev; }
const char* QITFSObjectSymlinkTarget(QITFSObjectRef o) {
  return o->type == B_LinkType ? o->target.c_str() : nullptr;
}
// Null when there is no data, so that callers need not rely on what an empty vector's data()
// returns.
const void* QITFSObjectOpaqueData(QITFSObjectRef o) {
  return o->opaque.empty() ? nullptr : o->opaque.data();
}
size_t QITFSObjectOpaqueDataSize(QITFSObjectRef o) { return o->opaque.size(); }
void QITFSObjectRecordBlocks(QITFSObjectRef o, uint32_t* attr, uint32_t* key) {
  if (attr) *attr = o ? o->attrBlock : 0;
  if (key) *key = o ? o->keyBlock : 0;
}
uint32_t QITFSObjectLinkCount(QITFSObjectRef o) { return o->links; }
void QITFSObjectFree(QITFSObjectRef o) { delete o; }

// Resumes from `crc` and returns the raw running value, neither length-extended nor complemented,
// so the result can be passed to the next call. With size 0, `bytes` is not touched and may be
// null.
uint32_t QITCRC32ForBufferSegment(const void* bytes, size_t size, uint32_t crc) {
  CKSUM_CTX c;
  CKSUM_Init(&c);
  c.crc = crc;
  if (size) CKSUM_Update(&c, bytes, size);
  return c.crc;
}

int QITCRC32ForBufferSegmentFinal(const void* bytes, size_t size, uint64_t totalSize, uint32_t crc,
                                  uint32_t* result) {
  CKSUM_CTX c;
  CKSUM_Init(&c);
  c.crc = crc;
  if (size) CKSUM_Update(&c, bytes, size);
  // The context has counted at most this segment, while the final step needs the length of the
  // whole data: after segments of 3 and 5 bytes, totalSize is 8.
  c.count = totalSize;
  uint32_t v;
  CKSUM_Final(reinterpret_cast<uint8_t*>(&v), &c);
  if (result) *result = v;
  return 0;
}

}  // extern "C"
