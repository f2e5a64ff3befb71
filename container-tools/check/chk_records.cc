// File-system record checks and snapshot record checks: sizes, fields and names of every
// leaf record of a volume's trees, the volume statistics they count, the physical extents
// they record for space verification, and the two record repairs (the directory-only inode
// flag 0x4, a snapshot's name).
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "container-tools/check/chk.h"
#include "container-tools/check/chk_log.h"
#include "container/volume/fs_records.h"
#include "container/volume/names.h"
#include "platform/base/errors.h"

// Takes one leaf record, picks a checker by the type in the top four bits of its key, and tests
// lengths before reading fields. A broken rule prints an error and ends the check with an error
// code; a doubtful value only warns. Accepted object ids and inode counts gather in the velk_sb
// passed as ctx, and physical ranges go to space_verify_record_extent. Snapshot names gather in a
// map that later snapshot metadata records are compared with. A repair changes the record buffer
// in place after chk_ask agrees and sets *dirty. While this flag is non-zero,
// space_verify_record_extent records nothing.
int chk_snapshot_second_pass = 0;

namespace {

// The little-endian loads build the value byte by byte, so they work at odd offsets inside a
// packed record and on a host of either byte order. The bytes 34 12 give 0x1234.
inline uint16_t L16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t L32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t L64(const uint8_t* p) { return uint64_t(L32(p)) | (uint64_t(L32(p + 4)) << 32); }
inline void S64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
using ull = unsigned long long;

// The record dump of an error (seen with -d).
int Dump(const void* key, uint16_t klen, const void* val, uint16_t vlen) {
  if (chk_get_debug()) {
    char buf[512];
    jobj_print(buf, sizeof(buf), key, klen, val, vlen, true);
    chk_debug("%s\n", buf);
  }
  return ORV_EILSEQ;
}

// The rules differ in the low ids. A rejects 0 and 1, B rejects only 0, C rejects 0 and 1 but
// takes 4 without a warning, and D takes 0 and rejects 1. Id 1 is thus an error under A and
// accepted under B; id 4 gives a warning under A, B and D and nothing under C. Ids 2, 3 and those
// from 16 up pass in all four.
enum Rule { A, B, C, D };
// -1 error, 1 warning, 0 accepted.
int RuleOf(Rule r, uint64_t id) {
  switch (r) {
    case A:
      return id <= 1 ? -1 : (id >= 4 && id <= 15) ? 1 : 0;
    case B:
      return id == 0 ? -1 : (id >= 4 && id <= 15) ? 1 : 0;
    case C:
      return id <= 1 ? -1 : (id >= 5 && id <= 15) ? 1 : 0;
    case D:
      return id == 1 ? -1 : (id >= 4 && id <= 15) ? 1 : 0;
  }
  return 0;
}

// Keeps velk_next_obj_id above the highest id seen: with 100 stored, id 120 makes it 121 and id 50
// changes nothing. The largest 64-bit id plus one wraps to 0, which leaves the field alone. A null
// st means the caller collects no statistics.
void Raise(velk_sb* st, uint64_t id) {
  if (st && id + 1 > st->velk_next_obj_id) st->velk_next_obj_id = id + 1;
}

// Applies a rule to a key's obj_id: prints the error (returns false) or the warning (both
// formats take the identifier only); raises the statistics.
bool Id(Rule r, uint64_t id, velk_sb* st, const char* err_fmt, const char* warn_fmt, uint64_t) {
  int k = RuleOf(r, id);
  if (k < 0) {
    chk_error(err_fmt, ull(id));
    return false;
  }
  if (k > 0) chk_warning(warn_fmt, ull(id));
  Raise(st, id);
  return true;
}

// Returns -1 for an impossible type, 0 for a known one and 1 for one that only earns a warning: 14
// gives -1, 8 gives 0, 5 gives 1. Inode passes the top four bits of the mode, Drec the low four
// bits of its flags, and both use the same codes.
int Dtype(uint32_t t) {
  if (t == 1 || t == 2 || t == 4 || t == 6 || t == 8 || t == 10 || t == 12) return 0;
  if (t == 0 || t == 14) return -1;
  return 1;
}

// Shared name rules; `fixed` is the part of the key or value before the name.
bool NameOk(const char* prefix, uint64_t oid, const uint8_t* name, uint32_t name_len,
            uint32_t max_len, uint32_t whole_len, uint32_t fixed, const char* lenname,
            bool key_form) {
  if (name_len < 2 || name_len > max_len) {
    if (key_form)
      chk_error("%s object (oid 0x%llx): invalid name_len (%u)\n", prefix, ull(oid), name_len);
    else
      chk_error("%s object (oid 0x%llx): invalid %s (%u)\n", prefix, ull(oid), lenname, whole_len);
    return false;
  }
  // This must come before the read of the last byte below: it proves that name_len bytes lie
  // inside the key or value. With a fixed part of 10 and the name abc, name_len is 4, as it counts
  // the zero, and the whole length must be 14.
  if (whole_len != fixed + name_len) {
    chk_error("%s object (oid 0x%llx): invalid length (%u), given name_len (%u)\n", prefix,
              ull(oid), whole_len, name_len);
    return false;
  }
  if (name[name_len - 1] != 0) {
    chk_error("%s object (oid 0x%llx): invalid name (%.*s), given name_len (%u)\n", prefix,
              ull(oid), int(name_len), reinterpret_cast<const char*>(name), name_len);
    return false;
  }
  if (check_name_utf8(name, name_len)) {
    chk_warning("%s object (oid 0x%llx): invalid name (%.*s)\n", prefix, ull(oid), int(name_len),
                reinterpret_cast<const char*>(name));
  }
  return true;
}

// The key's object id is the first block of the extent, so oid goes to space_verify_record_extent
// as the start, and the owner from the value as the identity. Both sizes must pass first; the last
// four value bytes are not looked at.
int PhysExtent(const uint8_t* k, uint16_t kl, const uint8_t* v, uint16_t vl, uint64_t oid) {
  if (kl != 8) {
    chk_error("object (oid 0x%llx): Bad size for physical extent record key, len: %u\n", ull(oid),
              kl);
    return Dump(k, kl, v, vl);
  }
  if (!v || vl != 20) {
    chk_error("object (oid 0x%llx): Bad size for physical extent record val, len: %u\n", ull(oid),
              vl);
    return Dump(k, kl, v, vl);
  }
  uint64_t len = L64(v) & J_OBJ_ID_MASK, owner = L64(v + 8);
  if (len == 0) {
    chk_error("object (oid 0x%llx): Physical extent record length is 0\n", ull(oid));
    return Dump(k, kl, v, vl);
  }
  if (owner == 0) {
    chk_error("object (oid 0x%llx): Physical extent owning_obj_id is 0\n", ull(oid));
    return Dump(k, kl, v, vl);
  }
  int err = space_verify_record_extent(oid, len, owner, 2, OBJ_TYPE_EXTENTREF_TREE, 0);
  // An overlap is reported and dumped, but the record itself is accepted. Other errors, such as a
  // range that wraps past 64 bits, go back to the caller.
  if (err == ORV_EEXIST) {
    chk_warning(
        "object (oid 0x%llx): object range(%lld, %llu) overlaps with existing object on disk\n",
        ull(oid), (long long)oid, ull(len));
    Dump(k, kl, v, vl);
    return 0;
  }
  return err;
}

// Checks run from the key to the fixed 92 bytes of the value, and counting comes last, so an inode
// rejected on the way adds nothing to the object counts. Ids accepted before a later failure have
// already raised velk_next_obj_id. st may be null; dirty is written only by the flag repair.
int Inode(uint8_t* k, uint16_t kl, uint8_t* v, uint16_t vl, uint64_t oid, velk_sb* st, int* dirty) {
  if (kl != 8) {
    chk_error("inode_key: object (oid 0x%llx): invalid length (%u)\n", ull(oid), kl);
    return Dump(k, kl, v, vl);
  }
  if (!Id(A, oid, st, "inode_key: invalid hdr.obj_id (0x%llx)\n",
          "inode_key: invalid hdr.obj_id (0x%llx)\n", oid))
    return Dump(k, kl, v, vl);
  if (!v || vl < 92) {
    chk_error("inode_val: object (oid 0x%llx): invalid length (%u)\n", ull(oid), vl);
    return Dump(k, kl, v, vl);
  }
  const uint64_t parent = L64(v), priv = L64(v + 8), iflags = L64(v + 48);
  // One signed field serves two purposes: children for a directory, links for anything else.
  // Reading it as signed lets both tests below catch a set top bit.
  const int32_t count = int32_t(L32(v + 56));
  const uint32_t prot = L32(v + 60), bsd = L32(v + 68);
  const uint16_t mode = L16(v + 80), pad1 = L16(v + 82);
  const uint64_t pad2 = L64(v + 84);
  const uint32_t type = (mode & 0xf000) >> 12;
  int t = Dtype(type);
  if (t < 0) {
    chk_error("inode_val: object (oid 0x%llx): invalid type (0%o)\n", ull(oid), mode & 0xf000);
    return Dump(k, kl, v, vl);
  }
  if (t > 0)
    chk_warning("inode_val: object (oid 0x%llx): invalid type (0%o)\n", ull(oid), mode & 0xf000);
  int r = RuleOf(B, parent);
  if (r < 0) {
    chk_error("inode_val: object (oid 0x%llx): invalid parent_id (0x%llx)\n", ull(oid),
              ull(parent));
    return Dump(k, kl, v, vl);
  }
  if (r > 0)
    chk_warning("inode_val: object (oid 0x%llx): invalid parent_id (0x%llx)\n", ull(oid),
                ull(parent));
  Raise(st, parent);
  // This and the two tests after it tie both directions together: parent 1 belongs only to objects
  // 2 and 3, and those two must have it. Object 20 under parent 1 fails here, object 3 under
  // parent 2 fails in the next test.
  if (parent == 1 && oid != 2 && oid != 3) {
    chk_error(
        "inode_val: object (oid 0x%llx): invalid parent_id (0x%llx), given hdr.obj_id (0x%llx)\n",
        ull(oid), ull(parent), ull(oid));
    return Dump(k, kl, v, vl);
  }
  if (oid == 3 && parent != 1) {
    chk_error("inode: obj_id (0x%llx) and parent_id (0x%llx) mismatch for private directory\n",
              ull(oid), ull(parent));
    return Dump(k, kl, v, vl);
  }
  if (oid == 2 && parent != 1) {
    chk_error("inode: obj_id (0x%llx) and parent_id (0x%llx) mismatch for root directory\n",
              ull(oid), ull(parent));
    return Dump(k, kl, v, vl);
  }
  r = RuleOf(A, priv);
  if (r < 0) {
    chk_error("inode_val: object (oid 0x%llx): invalid private_id (0x%llx)\n", ull(oid), ull(priv));
    return Dump(k, kl, v, vl);
  }
  if (r > 0)
    chk_warning("inode_val object (oid 0x%llx): invalid private_id (0x%llx)\n", ull(oid),
                ull(priv));
  Raise(st, priv);
  const bool dir = type == 4;
  if (dir && count < 0) {
    chk_error("inode_val: object (oid 0x%llx): invalid nchildren (%lld)\n", ull(oid),
              (long long)count);
    return Dump(k, kl, v, vl);
  }
  if (!dir && count < 0) {
    chk_error("inode_val: object (oid 0x%llx): invalid nlink (%lld) \n", ull(oid),
              (long long)count);
    return Dump(k, kl, v, vl);
  }
  if (iflags >= 0x800)
    chk_warning("inode_val: object (oid 0x%llx): invalid internal_flags (0x%llx)\n", ull(oid),
                ull(iflags));
  // The flag is allowed on directories only. If the user declines, the record is rejected; if the
  // user agrees, the bit is cleared in v itself and *dirty reports the change, after which the
  // remaining checks still run.
  if (!dir && (iflags & INODE_DIR_STATS_ORIGIN)) {
    chk_error("inode_val: object (oid 0x%llx): invalid internal_flags (0x%llx), given type (0%o)\n",
              ull(oid), ull(iflags), mode & 0xf000);
    if (!chk_ask("Fix inode_val: internal_flags (0x%llx)? ", ull(iflags)))
      return Dump(k, kl, v, vl);
    S64(v + 48, iflags & ~INODE_DIR_STATS_ORIGIN);
    *dirty = 1;
  }
  if (prot >= 7) {
    chk_error("inode_val: object (oid 0x%llx): invalid default_protection_class (%u)\n", ull(oid),
              prot);
    return Dump(k, kl, v, vl);
  }
  if (bsd & 0xffe07f90u)
    chk_warning("inode_val: object (oid 0x%llx): invalid bsd_flags (0x%x)\n", ull(oid), bsd);
  if (pad1) chk_warning("inode_val: object (oid 0x%llx): invalid pad1 (0x%hx)\n", ull(oid), pad1);
  if (pad2)
    chk_warning("inode_val: object (oid 0x%llx): invalid pad2 (0x%llx)\n", ull(oid), ull(pad2));
  // Reached only by inodes that passed the error tests above. INODE_NO_COUNT keeps an inode out of
  // the statistics, and a null st skips the step.
  if (st && !(iflags & INODE_NO_COUNT)) {
    if (type == 10)
      st->velk_num_symlinks++;
    else if (type == 8)
      st->velk_num_files++;
    else if (type == 4) {
      if (oid != 2 && oid != 3) st->velk_num_directories++;
    } else {
      st->velk_num_other_fsobjects++;
    }
  }
  return 0;
}

// nx and vsb give the limits for an attribute kept in a data stream; an attribute stored inline
// ends its checks earlier. The key holds the object id, a two-byte name length and the name, so 10
// + 766 gives the largest key, 776.
int Xattr(const nx_superblock* nx, const velk_sb* vsb, const uint8_t* k, uint16_t kl,
          const uint8_t* v, uint16_t vl, uint64_t oid, velk_sb* st) {
  if (kl < 10 || kl > 776) {
    chk_error("xattr_key: object (oid 0x%llx): invalid length (%u)\n", ull(oid), kl);
    return Dump(k, kl, v, vl);
  }
  if (!Id(A, oid, st, "xattr_key: invalid hdr.obj_id (0x%llx)\n",
          "xattr_key: invalid hdr.obj_id (0x%llx)\n", oid))
    return Dump(k, kl, v, vl);
  const uint16_t nl = L16(k + 8);
  const uint8_t* name = k + 10;
  if (nl < 2 || nl > 766) {
    chk_error("xattr_key: object (oid 0x%llx): invalid name_len (%u)\n", ull(oid), nl);
    return Dump(k, kl, v, vl);
  }
  if (kl != 10 + nl) {
    chk_error("xattr_key: object (oid 0x%llx): invalid length (%u), given name_len (%u)\n",
              ull(oid), kl, nl);
    return Dump(k, kl, v, vl);
  }
  if (name[nl - 1] != 0) {
    chk_error("xattr_key: object (oid 0x%llx): invalid name (%.*s), given name_len (%u)\n",
              ull(oid), int(nl), reinterpret_cast<const char*>(name), nl);
    return Dump(k, kl, v, vl);
  }
  if (check_name_utf8(name, nl)) {
    chk_warning("xattr_key: object (oid 0x%llx): invalid name (%.*s)\n", ull(oid), int(nl),
                reinterpret_cast<const char*>(name));
  }
  if (!v || vl < 4) {
    chk_error("xattr_val: object (oid 0x%llx): invalid length (%u)\n", ull(oid), vl);
    return Dump(k, kl, v, vl);
  }
  const uint16_t flags = L16(v), xlen = L16(v + 2);
  if (flags & 0xfff8)
    chk_warning("xattr_val: object (oid 0x%llx): invalid flags (0x%x)\n", ull(oid), flags);
  // Bit 1 goes with a 48-byte stream descriptor, bit 2 with at most 3804 bytes of data, so having
  // both is an error.
  if ((flags & 3) == 3) {
    chk_error("xattr_val: object (oid 0x%llx): invalid flags (0x%x)\n", ull(oid), flags);
    return Dump(k, kl, v, vl);
  }
  static const char kSym[] = "com.tavix.fs.symlink";
  // sizeof counts the terminating zero, as name_len does, so both are 21 for this name and the
  // comparison takes in the zero as well.
  if ((flags & 4) && !(nl == sizeof(kSym) && memcmp(name, kSym, nl) == 0)) {
    chk_warning("xattr_val: object (oid 0x%llx): invalid flags (0x%x), given name (%.*s)\n",
                ull(oid), flags, int(nl), reinterpret_cast<const char*>(name));
  }
  if (((flags & 1) && xlen != 48) || ((flags & 2) && xlen > 3804)) {
    chk_error("xattr_val: object (oid 0x%llx): invalid xdata_len (%u), given flags (0x%x)\n",
              ull(oid), xlen, flags);
    return Dump(k, kl, v, vl);
  }
  // With bit 1 set, xdata_len is already known to be 48, so this makes the value 52 bytes long and
  // the stream fields read below lie inside it.
  if (vl != 4 + xlen) {
    chk_error("xattr_val: object (oid 0x%llx): invalid length (%u), given xdata_len (%u)\n",
              ull(oid), vl, xlen);
    return Dump(k, kl, v, vl);
  }
  if (!(flags & 1)) return 0;
  const uint64_t xoid = L64(v + 4);
  int r = RuleOf(A, xoid);
  if (r < 0) {
    chk_error("xattr_val: object (oid 0x%llx): invalid xattr_obj_id (0x%llx)\n", ull(oid),
              ull(xoid));
    return Dump(k, kl, v, vl);
  }
  if (r > 0) chk_warning("xattr_val: invalid xattr_obj_id (0x%llx)\n", ull(xoid));
  Raise(st, xoid);
  const uint64_t size = L64(v + 12), alloced = L64(v + 20), crypto = L64(v + 28);
  const uint64_t bs = nx->nx_block_size, alloc = vsb ? vsb->velk_fs_alloc_count : 0;
  // Rounds the size up to whole blocks, holding at the maximum where the addition would wrap. With
  // 4096-byte blocks a size of 5000 becomes 8192.
  const uint64_t rounded = size > UINT64_MAX - bs ? UINT64_MAX : (size + bs - 1) / bs * bs;
  // The division test comes first so that alloc * bs is compared only when it can't overflow.
  // Without a volume superblock alloc is 0, and only an empty stream fits.
  const bool fits = alloc <= UINT64_MAX / bs && rounded <= alloc * bs;
  if (!fits) {
    chk_error("xattr_val: object (oid 0x%llx): invalid dstream.size (%llu); max %lld / %lld\n",
              ull(oid), ull(size), (long long)alloc, (long long)(alloc * bs));
    return Dump(k, kl, v, vl);
  }
  if (alloced > rounded) {
    chk_error("xattr_val: object (oid 0x%llx): invalid dstream.alloced_size (%llu)\n", ull(oid),
              ull(alloced));
    return Dump(k, kl, v, vl);
  }
  const uint64_t fsf = vsb ? vsb->velk_fs_flags : VELK_FS_UNENCRYPTED;
  if (fsf & VELK_FS_UNENCRYPTED) {
    if (crypto != 0) {
      chk_error(
          "xattr_val: object (oid 0x%llx): invalid dstream.default_crypto_id (0x%llx), given "
          "velk_fs_flags (0x%llx)\n",
          ull(oid), ull(crypto), ull(fsf));
      return Dump(k, kl, v, vl);
    }
  } else if (!(fsf & VELK_FS_EFFACEABLE)) {
    if (crypto == 1) {
      chk_error("xattr_val: object (oid 0x%llx): invalid dstream.default_crypto_id (0x%llx)\n",
                ull(oid), ull(crypto));
      return Dump(k, kl, v, vl);
    }
    if (((fsf & 8) && crypto != 4) || (crypto >= 4 && crypto <= 15))
      chk_warning("xattr_val: invalid dstream.default_crypto_id (0x%llx)\n", ull(crypto));
    if (!(fsf & 8)) Raise(st, crypto);
  }
  return 0;
}

// The key holds the object id and the sibling id; the value holds the parent id, a name length and
// the name. The three ids follow rule A and raise the next object id, so 0 and 1 are errors in
// each place.
int Sibling(const uint8_t* k, uint16_t kl, const uint8_t* v, uint16_t vl, uint64_t oid,
            velk_sb* st) {
  if (kl != 16) {
    chk_error("sibling_key object (oid 0x%llx): invalid length (%u)\n", ull(oid), kl);
    return Dump(k, kl, v, vl);
  }
  if (!Id(A, oid, st, "sibling_key: invalid hdr.obj_id (0x%llx)\n",
          "sibling_key: invalid hdr.obj_id (0x%llx)\n", oid))
    return Dump(k, kl, v, vl);
  const uint64_t sib = L64(k + 8);
  int r = RuleOf(A, sib);
  if (r < 0) {
    chk_error("sibling_key object (oid 0x%llx): invalid sibling_id (0x%llx)\n", ull(oid), ull(sib));
    return Dump(k, kl, v, vl);
  }
  if (r > 0) chk_warning("sibling_key: invalid sibling_id (0x%llx)\n", ull(sib));
  Raise(st, sib);
  if (!v || vl < 10 || vl > 776) {
    chk_error("sibling_val object (oid 0x%llx): invalid length (%u)\n", ull(oid), vl);
    return Dump(k, kl, v, vl);
  }
  const uint64_t parent = L64(v);
  r = RuleOf(A, parent);
  if (r < 0) {
    chk_error("sibling_val: object (oid 0x%llx): invalid parent_id (0x%llx)\n", ull(oid),
              ull(parent));
    return Dump(k, kl, v, vl);
  }
  if (r > 0) chk_warning("sibling_val: invalid parent_id (0x%llx)\n", ull(parent));
  Raise(st, parent);
  if (!NameOk("sibling_val", oid, v + 10, L16(v + 8), 766, vl, 10, "length", false))
    return Dump(k, kl, v, vl);
  return 0;
}

// The key names an entry in directory oid, the value says which object it leads to. Entries of
// directory 3 whose names end in -dead take their object back out of the statistics that Inode
// adds to. For 7-dead, name_len is 7 with the zero, so the five compared bytes start at offset 1.
int Drec(const uint8_t* k, uint16_t kl, const uint8_t* v, uint16_t vl, uint64_t oid, velk_sb* st) {
  if (kl < 10 || kl > 776) {
    chk_error("drec_key object (oid 0x%llx): invalid length (%u)\n", ull(oid), kl);
    return Dump(k, kl, v, vl);
  }
  if (!Id(B, oid, st, "drec_key: invalid hdr.obj_id (0x%llx)\n",
          "drec_key: invalid hdr.obj_id (0x%llx)\n", oid))
    return Dump(k, kl, v, vl);
  const uint16_t nl = L16(k + 8);
  const uint8_t* name = k + 10;
  if (!NameOk("drec_key", oid, name, nl, 766, kl, 10, "length", true)) return Dump(k, kl, v, vl);
  if (!v || vl < 18) {
    chk_error("drec_val object (oid 0x%llx): invalid length (%u)\n", ull(oid), vl);
    return Dump(k, kl, v, vl);
  }
  const uint64_t file_id = L64(v);
  const uint16_t flags = L16(v + 16);
  // Usable with %s from here on, because NameOk has shown that the name ends in a zero inside the
  // key.
  const char* nm = reinterpret_cast<const char*>(name);
  int r = RuleOf(A, file_id);
  if (r < 0) {
    chk_error("drec_val object (oid 0x%llx): invalid file_id (0x%llx) (%s)\n", ull(oid),
              ull(file_id), nm);
    return Dump(k, kl, v, vl);
  }
  if (r > 0) chk_warning("drec_val: invalid file_id (0x%llx) (%s)\n", ull(file_id), nm);
  Raise(st, file_id);
  // File 2 is expected under directory 1 with the name root, whose length is 5 with the zero. File
  // 3 has a like rule below. A mismatch only warns in both cases.
  if (file_id == 2 && !(oid == 1 && nl == 5 && memcmp(name, "root", 5) == 0)) {
    chk_warning(
        "drec: hdr.obj_id (0x%llx), file_id (0x%llx) and name (%.*s) mismatch for root directory\n",
        ull(oid), ull(file_id), int(nl), nm);
  }
  if (file_id == 3 && !(oid == 1 && nl == 12 && memcmp(name, "private-dir", 12) == 0)) {
    chk_warning(
        "drec: hdr.obj_id (0x%llx), file_id (0x%llx) and name (%.*s) mismatch for private "
        "directory\n",
        ull(oid), ull(file_id), int(nl), nm);
  }
  if (flags & 0xfff0)
    chk_warning("drec_val object (oid 0x%llx): invalid flags (0x%hx)\n", ull(oid), flags);
  const uint32_t type = flags & 0xf;
  int t = Dtype(type);
  if (t < 0) {
    chk_error("drec_val object (oid 0x%llx): invalid type (%u)\n", ull(oid), type);
    return Dump(k, kl, v, vl);
  }
  if (t > 0) chk_warning("drec_val object (oid 0x%llx): invalid type (%u)\n", ull(oid), type);
  // Objects waiting in the private directory for deletion are not counted.
  if (st && oid == 3 && nl >= 6 && memcmp(name + nl - 6, "-dead", 5) == 0) {
    // (The entry sorts before its inode, so a count may pass below zero for a while.)
    if (type == 10)
      st->velk_num_symlinks--;
    else if (type == 8)
      st->velk_num_files--;
    else if (type == 4 && file_id != 2 && file_id != 3)
      st->velk_num_directories--;
  }
  return 0;
}

int SnapMetadata(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb, const uint8_t* k,
                 uint16_t kl, uint8_t* v, uint16_t vl, uint64_t oid, int* dirty);
int SnapName(const velk_sb* vsb, const uint8_t* k, uint16_t kl, const uint8_t* v, uint16_t vl,
             uint64_t oid);

struct SnapEntry {
  std::string name;  // name_len bytes, the last one 0
};
// Maps a snapshot's transaction id to the name seen in its name record. SnapName creates and fills
// the map, SnapMetadata looks ids up in it. An id not yet present gets no name comparison, so the
// name records have to be read first for that check to happen.
std::map<uint64_t, SnapEntry>* g_snaps = nullptr;

}  // namespace

// Zero bytes are stepped over wherever they stand, so callers pass the length with the terminating
// zero included. Returns 0, also for length 0, or ORV_EILSEQ at the first sequence that can't be
// decoded.
int check_name_utf8(const uint8_t* name, uint32_t len) {
  uint32_t i = 0;
  while (i < len) {
    if (name[i] == 0) {
      i++;
      continue;
    }
    uint32_t cp = 0;
    uint32_t used = utf8_char_decode(name + i, len - i, &cp);
    if (used == 0) return ORV_EILSEQ;
    i += used;
  }
  return 0;
}

void snapshot_set_reset() {
  if (g_snaps) g_snaps->clear();
}
void snapshot_set_free() {
  delete g_snaps;
  g_snaps = nullptr;
}

namespace {

// Checks the record, compares its name with the one from the name record, then records the
// superblock copy and walks the snapshot's own extent reference tree. A value length that
// disagrees with name_len only warns, so later steps can't assume that the name fits the value.
int SnapMetadata(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb, const uint8_t* k,
                 uint16_t kl, uint8_t* v, uint16_t vl, uint64_t oid, int* dirty) {
  if (kl != 8) {
    chk_error("snap_metadata_key object (oid 0x%llx): invalid length (%u)\n", ull(oid), kl);
    return Dump(k, kl, v, vl);
  }
  // The object id is the snapshot's transaction id, so it can't be newer than the volume's own.
  if (oid < 1 || (vsb && oid > vsb->velk_o.o_xid)) {
    chk_error("snap_metadata_key: invalid hdr.obj_id (0x%llx)\n", ull(oid));
    return Dump(k, kl, v, vl);
  }
  if (!v || vl < 50 || vl > 306) {
    chk_error("snap_metadata_val object (oid 0x%llx): invalid length (%u)\n", ull(oid), vl);
    return Dump(k, kl, v, vl);
  }
  const uint64_t eref = L64(v), sblock = L64(v + 8), inum = L64(v + 32);
  const uint32_t etype = L32(v + 40), reserved = L32(v + 44);
  const uint16_t nl = L16(v + 48);
  if (eref == 0) {
    chk_error("snap_metadata_val object (oid 0x%llx): invalid extentref_tree_oid (0x%llx)\n",
              ull(oid), ull(eref));
    return Dump(k, kl, v, vl);
  }
  if (sblock == 0) {
    chk_error("snap_metadata_val object (oid 0x%llx): invalid sblock_oid (0x%llx)\n", ull(oid),
              ull(sblock));
    return Dump(k, kl, v, vl);
  }
  int r = RuleOf(A, inum);
  if (r < 0) {
    chk_error("snap_metadata_val: object (oid 0x%llx) invalid inum (0x%llx)\n", ull(oid),
              ull(inum));
    return Dump(k, kl, v, vl);
  }
  if (r > 0) chk_warning("snap_metadata_val: invalid inum (0x%llx)\n", ull(inum));
  if (tree_type_obj_type(etype) == 0) {
    chk_error("snap_metadata_val object (oid 0x%llx): invalid extentref_tree_type (0x%x)\n",
              ull(oid), etype);
    return Dump(k, kl, v, vl);
  }
  if (reserved)
    chk_warning("snap_metadata_val object (oid 0x%llx): invalid reserved (0x%x)\n", ull(oid),
                reserved);
  if (nl < 2 || nl > 256) {
    chk_error("snap_metadata_val object (oid 0x%llx): invalid name_len (%u)\n", ull(oid), nl);
    return Dump(k, kl, v, vl);
  }
  if (vl != 50 + nl) {
    chk_warning("snap_metadata_val object (oid 0x%llx): invalid length (%u), given name_len (%u)\n",
                ull(oid), vl, nl);
  }
  // The name is read only inside the value.
  uint8_t* name = v + 50;
  // vl is at least 50 here, so this can't wrap. A value of 60 bytes claiming a 20-byte name gives
  // avail 10 and shown 10.
  const uint32_t avail = vl - 50u;
  const uint32_t shown = nl < avail ? nl : avail;
  // The test for 0 guards the read of name[shown - 1] when the value ends right after its fixed
  // part.
  if (shown == 0 || name[shown - 1] != 0) {
    chk_warning("snap_metadata_val object (oid 0x%llx): invalid name (%.*s), given name_len (%u)\n",
                ull(oid), int(shown), reinterpret_cast<const char*>(name), nl);
  }
  if (check_name_utf8(name, shown)) {
    chk_warning("snap_metadata_val object (oid 0x%llx): invalid name (%.*s)\n", ull(oid),
                int(shown), reinterpret_cast<const char*>(name));
  }
  if (g_snaps) {
    auto it = g_snaps->find(oid);
    if (it != g_snaps->end()) {
      const std::string& en = it->second.name;
      if (en.size() != nl || shown != nl || memcmp(en.data(), name, nl) != 0) {
        chk_error(
            "object (oid 0x%llx) : name mismatch between snap_meta record (%.*s) and snap_name "
            "record (%.*s)\n",
            ull(oid), int(shown), reinterpret_cast<const char*>(name), int(en.size()), en.data());
        // A name of another length can't be repaired in place, as the value can't grow or shrink
        // here.
        if (en.size() != nl || shown != nl) return Dump(k, kl, v, vl);
        // The name from the name record must itself be valid UTF-8 before it may replace this one;
        // if it isn't, the question is never asked.
        if (check_name_utf8(reinterpret_cast<const uint8_t*>(en.data()), nl) ||
            !chk_ask("Fix snap_metadata_val : name? ")) {
          return Dump(k, kl, v, vl);
        }
        // Both names are nl bytes long at this point, terminating zero included, so the copy stays
        // inside the value.
        memcpy(name, en.data(), nl);
        *dirty = 1;
      }
    }
  }
  // The snapshot's copy of the volume superblock is a physical block of its own that no tree
  // or map names: without recording it the over-allocation check would offer to free it.
  int err = space_verify_record_extent(sblock, 1, sblock, OBJ_TYPE_FS, 0, 0);
  if (err == ORV_EEXIST) {
    chk_warning("(oid 0x%llx): object range(%lld, %u) overlaps with existing object on disk\n",
                ull(sblock), (long long)sblock, 1u);
    err = 0;
  }
  if (err) {
    Dump(k, kl, v, vl);
    return err;
  }
  // The records of the tree come back through check_fs_record, where type 2 hands its extents to
  // the space check. The context is null, so nothing in there touches the volume statistics.
  err = check_tree(dev, nx, vsb, tree_type_storage(etype), eref, nx->nx_o.o_xid,
                   tree_type_obj_type(etype), OBJ_TYPE_EXTENTREF_TREE, fs_key_cmp, check_fs_record,
                   nullptr, 0, 0, 0, nullptr, 1, 0);
  if (err) {
    Dump(k, kl, v, vl);
    return err;
  }
  return 0;
}

// Snapshot name records share one object id, the full mask, and differ by name; the value is the
// snapshot's transaction id. A record that passes is kept in g_snaps for SnapMetadata.
int SnapName(const velk_sb* vsb, const uint8_t* k, uint16_t kl, const uint8_t* v, uint16_t vl,
             uint64_t oid) {
  const ull all = 0x0fffffffffffffffull;
  if (kl < 10 || kl > 266) {
    chk_error("snap_name_key object (oid 0x%llx) : invalid length (%u)\n", ull(oid), kl);
    return Dump(k, kl, v, vl);
  }
  if (oid != J_OBJ_ID_MASK) {
    chk_error("snap_name_key: invalid hdr.obj_id (0x%llx)\n", ull(oid));
    return Dump(k, kl, v, vl);
  }
  const uint16_t nl = L16(k + 8);
  const uint8_t* name = k + 10;
  if (nl < 2 || nl > 256) {
    chk_error("snap_name_key object (oid 0x%llx) : invalid name_len (%u)\n", all, nl);
    return Dump(k, kl, v, vl);
  }
  if (kl != 10 + nl) {
    chk_error("snap_name_key object (oid 0x%llx) : invalid length (%u), given name_len (%u)\n", all,
              kl, nl);
    return Dump(k, kl, v, vl);
  }
  if (name[nl - 1] != 0) {
    chk_error("snap_name_key object (oid 0x%llx) : invalid name (%.*s), given name_len (%u)\n", all,
              int(nl), reinterpret_cast<const char*>(name), nl);
    return Dump(k, kl, v, vl);
  }
  if (check_name_utf8(name, nl)) {
    chk_warning("snap_name_key object (oid 0x%llx) : invalid name (%.*s)\n", ull(oid), int(nl),
                reinterpret_cast<const char*>(name));
  }
  if (!v || vl != 8) {
    chk_error("snap_name_val object (oid 0x%llx) : invalid length (%u)\n", ull(oid), vl);
    return Dump(k, kl, v, vl);
  }
  const uint64_t sx = L64(v);
  if (sx < 1 || (vsb && sx > vsb->velk_o.o_xid)) {
    chk_error("snap_name_val object (oid 0x%llx) : invalid snap_xid (0x%llx)\n", ull(oid), ull(sx));
    return Dump(k, kl, v, vl);
  }
  // Made on first use. The nothrow form returns null on failure, which is what the next test looks
  // for; the map's own allocations throw and are caught further down.
  if (!g_snaps) g_snaps = new (std::nothrow) std::map<uint64_t, SnapEntry>();
  if (!g_snaps) {
    chk_error("failed to allocate memory for repair\n");
    return Dump(k, kl, v, vl);
  }
  try {
    // The length is passed so that the terminating zero is stored too, which makes the size
    // comparable with name_len in SnapMetadata. For a repeated transaction id emplace keeps the
    // name stored first.
    g_snaps->emplace(sx, SnapEntry{std::string(reinterpret_cast<const char*>(name), nl)});
  } catch (...) {
    chk_error("failed to allocate memory for repair\n");
    return Dump(k, kl, v, vl);
  }
  return 0;
}

}  // namespace

// Callback for one leaf record. The constness of key and value is cast away because the repairs in
// SnapMetadata and Inode write into the value buffer. ctx may be null, and then no statistics are
// kept. A result of 0 means the record was accepted, possibly with warnings.
int check_fs_record(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb, const void* key,
                    uint16_t klen, const void* val, uint16_t vlen, void* ctx, int* dirty) {
  auto* st = static_cast<velk_sb*>(ctx);
  auto* k = static_cast<uint8_t*>(const_cast<void*>(key));
  auto* v = static_cast<uint8_t*>(const_cast<void*>(val));
  if (!k || klen < 8) {
    chk_error("obj_id: record key too short (%u)\n", klen);
    return ORV_EILSEQ;
  }
  const uint64_t hdr = L64(k);
  const uint64_t oid = hdr & J_OBJ_ID_MASK;
  // A header of 0x3000000000000014 gives type 3, an inode, and object id 0x14.
  const uint32_t type = uint32_t(hdr >> 60);
  if (type < 1 || type > 11) {
    chk_warning("obj_id: (%llu) has invalid type %d\n", ull(oid), int(type));
    return 0;
  }
  switch (type) {
    case 1:
      return SnapMetadata(dev, nx, vsb, k, klen, v, vlen, oid, dirty);
    case 2:
      return PhysExtent(k, klen, v, vlen, oid);
    case 3:
      return Inode(k, klen, v, vlen, oid, st, dirty);
    case 4:
      return Xattr(nx, vsb, k, klen, v, vlen, oid, st);
    case 5:
      return Sibling(k, klen, v, vlen, oid, st);
    case 6:
      if (klen != 8) {
        chk_error("object (oid 0x%llx): Bad size for physical dstream record key, len: %u\n",
                  ull(oid), klen);
        return Dump(k, klen, v, vlen);
      }
      if (vlen != 4) {
        chk_error("object (oid 0x%llx): Bad size for physical dstream record val len: %u\n",
                  ull(oid), vlen);
        return Dump(k, klen, v, vlen);
      }
      return 0;
    case 7: {
      if (klen != 8) {
        chk_error("crypto_key: object (oid 0x%llx): invalid length (%u)\n", ull(oid), klen);
        return Dump(k, klen, v, vlen);
      }
      if (!Id(C, oid, st, "crypto_key: invalid hdr.obj_id (0x%llx)\n",
              "crypto_key: invalid hdr.obj_id (0x%llx)\n", oid))
        return Dump(k, klen, v, vlen);
      if (!v || vlen < 24) {
        chk_error("crypto_val:  object (oid 0x%llx): invalid length (%u)\n", ull(oid), vlen);
        return Dump(k, klen, v, vlen);
      }
      // 24 fixed bytes and a key of 128 make 152, so anything longer is suspicious. It goes on as
      // a warning, and the exact length test follows at the end.
      if (vlen >= 153) chk_warning("crypto_val: invalid length (%u)\n", vlen);
      const uint32_t refcnt = L32(v), cpflags = L32(v + 8), pclass = L32(v + 12), kos = L32(v + 16);
      const uint16_t major = L16(v + 4), minor = L16(v + 6), rev = L16(v + 20), klen2 = L16(v + 22);
      if (refcnt == 0) {
        chk_error("crypto_val: object (oid 0x%llx): invalid refcnt (%u)\n", ull(oid), refcnt);
        return Dump(k, klen, v, vlen);
      }
      if (major != 5)
        chk_warning("crypto_val: object (oid 0x%llx): invalid state.major_version (%u)\n", ull(oid),
                    major);
      if (minor != 0)
        chk_warning("crypto_val: object (oid 0x%llx): invalid state.minor_version (%u)\n", ull(oid),
                    minor);
      if (cpflags != 0)
        chk_warning("crypto_val: object (oid 0x%llx): invalid state.cpflags (%u)\n", ull(oid),
                    cpflags);
      if ((pclass & 0x1f) >= 7)
        chk_warning("crypto_val: object (oid 0x%llx): invalid state.persistent_class (%u)\n",
                    ull(oid), pclass);
      if (kos == 0)
        chk_warning("crypto_val: object (oid 0x%llx): invalid state.key_os_version (0x%x)\n",
                    ull(oid), kos);
      if (rev != 1)
        chk_warning("crypto_val: object (oid 0x%llx): invalid state.key_revision (%u)\n", ull(oid),
                    rev);
      if (klen2 > 128)
        chk_warning("crypto_val: object (oid 0x%llx): invalid state.key_len (%u)\n", ull(oid),
                    klen2);
      if (vlen != 24 + klen2) {
        chk_error(
            "crypto_val: object (oid 0x%llx): invalid length (%u), given state.key_len (%u)\n",
            ull(oid), vlen, klen2);
        return Dump(k, klen, v, vlen);
      }
      return 0;
    }
    case 8: {
      if (klen != 16) {
        chk_error("object (oid 0x%llx): Bad size for file extent record, key len: %u\n", ull(oid),
                  klen);
        return Dump(k, klen, v, vlen);
      }
      if (!v || vlen != 24) {
        chk_error("object (oid 0x%llx): Bad size for file extent record, val len: %u\n", ull(oid),
                  vlen);
        return Dump(k, klen, v, vlen);
      }
      const uint64_t len = L64(v) & J_FEXT_MAX_LEN, pb = L64(v + 8);
      const uint64_t bs = nx->nx_block_size, cnt = nx->nx_block_count;
      // Block number 0 is exempt from the end test below, but its length must still be a multiple
      // of the block size. With 4096-byte blocks, 8192 bytes are 2 blocks; at block 99 of 100 they
      // end at 101 and fail.
      const uint64_t blocks = len / bs;
      // The extent must also end inside the container.
      if (len % bs || (pb != 0 && (blocks > cnt || pb + blocks > cnt))) {
        chk_error("object (oid 0x%llx): Bad len for physical file extent record, len %llu\n",
                  ull(oid), ull(len));
        return Dump(k, klen, v, vlen);
      }
      // Catches a start so large that pb + blocks wrapped above: the highest 64-bit number plus 2
      // blocks gives 1, which passes that test, but the start itself is beyond the block count.
      if (pb > cnt) {
        chk_error(
            "object (oid 0x%llx): Bad phys_block_num for physical file extent record, "
            "phys_block_num %llu\n",
            ull(oid), ull(pb));
        return Dump(k, klen, v, vlen);
      }
      return 0;
    }
    case 9:
      return Drec(k, klen, v, vlen, oid, st);
    case 10: {
      if (klen != 8) {
        chk_error("dir_stats_key object (oid 0x%llx): invalid length (%u)\n", ull(oid), klen);
        return Dump(k, klen, v, vlen);
      }
      if (!Id(A, oid, st, "dir_stats_key: invalid hdr.obj_id (0x%llx)\n",
              "dir_stats_key: invalid hdr.obj_id (0x%llx)\n", oid))
        return Dump(k, klen, v, vlen);
      if (!v || vlen != 32) {
        chk_error("dir_stats_val object (oid 0x%llx): invalid length (%u)\n", ull(oid), vlen);
        return Dump(k, klen, v, vlen);
      }
      const uint64_t total = L64(v + 8), chained = L64(v + 16), gen = L64(v + 24);
      const uint64_t alloc = vsb ? vsb->velk_fs_alloc_count : 0, bs = nx->nx_block_size;
      // The division comes first, so that the product is used only when it fits. Without a volume
      // superblock alloc is 0 and only a total of 0 passes.
      if (alloc > UINT64_MAX / bs || total > alloc * bs) {
        chk_error("dir_stats_val object (oid 0x%llx): invalid total_size (%llu)\n", ull(oid),
                  ull(total));
        return Dump(k, klen, v, vlen);
      }
      int r = RuleOf(D, chained);
      if (r < 0) {
        chk_error("dir_stats_val: object (oid 0x%llx): invalid chained_key (0x%llx)\n", ull(oid),
                  ull(chained));
        return Dump(k, klen, v, vlen);
      }
      if (r > 0) chk_warning("dir_stats_val: invalid chained_key (0x%llx)\n", ull(chained));
      Raise(st, chained);
      if (gen == 0) {
        chk_error("dir_stats_val object (oid 0x%llx): invalid gen_count (%llu)\n", ull(oid),
                  ull(gen));
        return Dump(k, klen, v, vlen);
      }
      return 0;
    }
    case 11:
      return SnapName(vsb, k, klen, v, vlen, oid);
  }
  return 0;
}
