// Record conversion: the catalog, attributes and extents scan handlers that turn HFS Plus
// records into the records of a Velk volume. File data never moves: each file extent points
// at the blocks the HFS Plus fork already uses.
#include "container-tools/convert/conv_records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "container/core/nx.h"
#include "container/volume/crypto.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_records.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/phys_ext.h"
#include "container/volume/velk.h"
#include "container/volume/xattr.h"
#include "platform/base/errors.h"

namespace {

// Compared with the big-endian type and creator words at offsets 48 and 52 of a file record: kSlnk
// with kRhap marks a symbolic link, kHlnk with kHfsPlus a hard link.
constexpr uint32_t kSlnk = 0x736C6E6B, kRhap = 0x72686170, kHlnk = 0x686C6E6B,
                   kHfsPlus = 0x6866732B;
// A resource fork becomes a stream whose id is this base plus the file's 32-bit id, so it cannot
// meet a file id: file 20 gives 4294967316. insert_forks and conv_extent_record must build the
// same id, or the fork's extents end up under two owners.
constexpr uint64_t kRsrcBase = 1ull << 32;
constexpr const char* kBrowsaInfo = "com.tavix.BrowsaInfo";
constexpr const char* kResourceFork = "com.tavix.ResourceFork";
constexpr const char* kContentProtection = "com.tavix.system.cprotect";

// Holds one transaction open for the life of the object and gives its xid to the inserts made
// inside. A failed enter aborts the process, so users read xid without testing err. Leaving does
// not depend on whether the work succeeded: records inserted before an error are not undone here.
struct tx_scope {
  velk_t* v;
  uint64_t xid = 0;
  int err;
  explicit tx_scope(velk_t* vol) : v(vol) {
    err = fs_tx_enter(v, 1, 8, 0, &xid);
    if (err) {
      fprintf(stderr, "tx_enter failed: %d\n", err);
      abort();
    }
  }
  // Runs on early returns too. The arguments must match those of the enter, and since a destructor
  // cannot return an error, a failed leave aborts.
  ~tx_scope() {
    if (int e = fs_tx_leave(v, 1, 8, 0, xid)) {
      fprintf(stderr, "tx_leave failed: %d\n", e);
      abort();
    }
  }
};

// Keeps the volume's next object id above each id passed in, whatever order they come in: with
// next at 100, id 250 moves it to 251 and id 40 leaves it alone.
void raise_next_id(velk_t* v, uint64_t id) {
  if (v->sb->velk_next_obj_id <= id) v->sb->velk_next_obj_id = id + 1;
}

// Tells the journal, journal info block and hot-file records from user files, so that the scans
// skip them. Each id counts only when its flag says the file exists.
bool is_special(const hfs_slice* s, uint32_t id) {
  return (s->has_journal && id == s->journal_id) || (s->has_jib && id == s->jib_id) ||
         (s->has_hotfiles && id == s->hotfiles_id);
}

// A catalog key holds the parent id at 2, the name length in UTF-16 units at 6 and the name from
// 8. The result is not terminated here; insert_object keeps one byte of room and adds the zero
// itself.
int name_of(const hfs_record& r, char* out, size_t room, size_t* len) {
  const uint32_t n = be16(r.key + 6);
  return hfs_utf16_to_utf8(r.key + 8, n, out, room, len);
}

}  // namespace

namespace {

// One more reference to the crypto state of id: the first one makes a default state.
int crypto_ref(velk_t* v, uint64_t id, uint64_t xid) {
  // ORV_ENOENT means that no state exists yet and one must be made; any other result, success
  // included, is final.
  int err = fs_insert_crypto_state(v, id, xid);
  if (err != ORV_ENOENT) return err;
  jobj_crypto_state cs{};
  cs.type = J_CRYPTO_STATE;
  cs.kind = JK_NEW;
  cs.len = sizeof cs;
  cs.obj_id = id;
  cs.refcnt = 1;
  init_crypto_state(&cs.state);
  return insert_jobj(v, FS_TREE, &cs, xid);
}

}  // namespace

// Maps a list of HFS Plus extents to file extents of owner, starting at logical block first_block.
// One source extent can become several records, because hfs_to_velk may return a shorter
// contiguous run: with 4096-byte blocks, an extent of 10 blocks whose first run is 16384 bytes
// gives pieces of 16384 and 24576 bytes at logical 0 and 16384. On an error it returns at once,
// and pieces already inserted stay.
int conv_insert_extents(conv_ctx* c, hfs_slice* s, velk_t* v, const hfs_extent* ext, size_t count,
                        uint64_t owner, uint64_t first_block, bool data_fork, uint64_t xid) {
  const uint32_t bs = s->block_size;
  const uint32_t cbs = c->block_size;
  uint64_t logical = first_block * bs;
  // An extent with a zero count ends the list; unused slots of the eight in a record are zero.
  for (size_t i = 0; i < count && ext[i].count; i++) {
    uint64_t off = uint64_t(ext[i].start) * bs;
    uint64_t left = uint64_t(ext[i].count) * bs;
    while (left) {
      uint64_t voff = 0, vlen = 0;
      if (int e = hfs_to_velk(c, s->index, off, left, &voff, &vlen)) return e;
      // The run found may reach past this extent, and without the limit left would wrap below
      // zero.
      vlen = std::min(vlen, left);
      auto* fe = static_cast<jobj_file_extent*>(jobj_alloc(J_FILE_EXTENT, JK_NEW, owner, 0));
      if (!fe) return ORV_ENOMEM;
      fe->logical_addr = logical;
      fe->phys_block_num = voff / cbs;
      fe->length = vlen;
      // Data forks of a volume that is not marked unencrypted take their owner as crypto id.
      const bool crypt = data_fork && !(v->sb->velk_fs_flags & VELK_FS_UNENCRYPTED);
      fe->crypto_id = crypt ? owner : 0;
      if (c->opt.verbose & 0x20)
        printf("  inserting extent id=%llu, logical=%llu, physical=%llu, length=%llu\n",
               static_cast<unsigned long long>(owner), static_cast<unsigned long long>(logical),
               static_cast<unsigned long long>(fe->phys_block_num),
               static_cast<unsigned long long>(vlen));
      int err = insert_jobj(v, FS_TREE, fe, xid);
      jobj_free(fe);
      if (err) {
        fprintf(stderr, "Error %d inserting extent: id=%llu, logical_offset=%llu\n", err,
                static_cast<unsigned long long>(owner), static_cast<unsigned long long>(logical));
        return err;
      }
      // The reference is taken per extent record, not per file, so a data fork in three pieces
      // takes three. convert_cprotect relies on this count when it replaces the state.
      if (crypt && (err = crypto_ref(v, owner, xid))) {
        fprintf(stderr, "Error %d inserting crypto state: id=%llu\n", err,
                static_cast<unsigned long long>(owner));
        return err;
      }
      const uint64_t blocks = vlen / cbs;
      // The blocks already hold the file's data, so none are allocated; they are recorded as
      // owned, and the counters below are raised by hand. A 16384-byte piece in 4096-byte blocks
      // adds 4.
      err = fs_phys_range_ref_new(v, xid, voff / cbs, blocks, owner);
      if (err) {
        fprintf(stderr, "Error %d inserting physical extent: id=%llu, logical_offset=%llu\n", err,
                static_cast<unsigned long long>(owner), static_cast<unsigned long long>(logical));
        return err;
      }
      // The in-memory count and its superblock copy must stay equal, so both are set for each
      // piece.
      v->sm_fs.alloc_count += blocks;
      v->sb->velk_fs_alloc_count = v->sm_fs.alloc_count;
      v->sb->velk_total_blocks_alloced += blocks;
      off += vlen, left -= vlen, logical += vlen;
    }
  }
  return 0;
}

namespace {

// Makes the record that stands for a data stream, with one reference. insert_inode passes the
// file's own id, insert_stream_xattr the id of the separate stream.
int insert_dstream_id(velk_t* v, uint64_t id, uint64_t xid) {
  jobj_dstream_id d{};
  d.type = J_DSTREAM_ID;
  d.kind = JK_NEW;
  d.len = sizeof d;
  d.obj_id = id;
  d.refcnt = 1;
  return insert_jobj(v, FS_TREE, &d, xid);
}

// An extent-based attribute record (a data stream of its own).
int insert_stream_xattr(velk_t* v, uint64_t file_id, const char* name, uint64_t stream_id,
                        uint64_t size, uint64_t alloced, uint16_t flags, uint64_t xid) {
  // The stored name includes its terminating zero, so the length is one more than strlen.
  const uint32_t nl = static_cast<uint32_t>(strlen(name)) + 1;
  auto* x = static_cast<jobj_xattr*>(jobj_alloc(J_XATTR, JK_NEW, file_id, nl, 48));
  if (!x) return ORV_ENOMEM;
  x->flags = flags;
  memcpy(x->name, name, nl);
  // The 48-byte value is the stream id in the first 8 bytes and the dstream behind it, which must
  // fit the remaining 40.
  uint8_t data[48] = {};
  memcpy(data, &stream_id, 8);
  dstream ds{size, alloced, 0, 0, 0};
  memcpy(data + 8, &ds, sizeof ds);
  memcpy(x->data, data, 48);
  int err = insert_jobj(v, FS_TREE, x, xid);
  jobj_free(x);
  if (!err) err = insert_dstream_id(v, stream_id, xid);
  raise_next_id(v, stream_id);
  return err;
}

// The display information of a file or folder record: "com.tavix.BrowsaInfo".
int set_display_info(velk_t* v, jobj_inode* ino, const uint8_t* rec, bool symlink, uint64_t xid) {
  // Works on a copy, since the record belongs to the scan. Fields that do not belong in the
  // attribute are cleared first, and if nothing but zeros is left, no attribute is written.
  uint8_t info[32];
  memcpy(info, rec + 48, 32);
  memset(info + 16, 0, 8);       // document id, date added
  memset(info + 16 + 12, 0, 4);  // write generation counter
  // The first 8 bytes are the type and creator, which for a link only say that it is one; the
  // inode's mode already tells that.
  if (symlink) memset(info, 0, 8);
  static const uint8_t zero[32] = {};
  if (!memcmp(info, zero, 32)) return 0;
  int err = fs_set_xattr(v, ino->obj_id, kBrowsaInfo, info, 32, xid);
  if (err) {
    fprintf(stderr, "Error %d setting %s (cnid=%llu)\n", err, kBrowsaInfo,
            static_cast<unsigned long long>(ino->obj_id));
    return err;
  }
  // The inode is already in the tree, so the flag goes in by an update, and just once. It follows
  // the attribute, so a failed write leaves the inode unmarked.
  if (!(ino->internal_flags & 0x100)) {
    ino->internal_flags |= 0x100;
    ino->kind = JK_UPDATE;
    err = update_jobj(v, FS_TREE, ino, xid);
  }
  return err;
}

// File and folder records keep these four dates at the same offsets, so insert_inode and
// update_root can share this. The backup date at 28 is not carried over.
void fill_times(jobj_inode* i, const uint8_t* rec) {
  i->create_time = hfs_date_to_ns(be32(rec + 12));
  i->mod_time = hfs_date_to_ns(be32(rec + 16));
  i->change_time = hfs_date_to_ns(be32(rec + 20));
  i->access_time = hfs_date_to_ns(be32(rec + 24));
}

// Joins the owner flags (byte 41, low bits) and the admin flags (byte 40, from bit 16): bytes 0x02
// and 0x20 at 40 and 41 give 0x020020. Bit 14 of the Finder flags at 56, the invisible bit,
// becomes the BSD hidden flag 0x8000.
uint32_t bsd_flags_of(const uint8_t* rec) {
  uint32_t f = rec[41] | uint32_t(rec[40]) << 16;
  if (be16(rec + 56) & (1u << 14)) f |= 0x8000;
  return f;
}

// Picks the superblock counter by the type bits of the mode. FIFOs, sockets and other types share
// the last one.
uint64_t* count_for(velk_t* v, uint16_t mode) {
  switch (mode & 0xF000) {
    case 0x8000:
      return &v->sb->velk_num_files;
    case 0x4000:
      return &v->sb->velk_num_directories;
    case 0xA000:
      return &v->sb->velk_num_symlinks;
    default:
      return &v->sb->velk_num_other_fsobjects;
  }
}

// The inode of a file or folder record.
int insert_inode(conv_ctx* c, hfs_slice* s, velk_t* v, const uint8_t* rec, uint32_t size,
                 uint64_t parent, const char* name, uint32_t name_len, uint32_t nlink, uint64_t xid,
                 jobj_inode** out) {
  *out = nullptr;
  // On success the caller owns the inode in out and must free it; on failure out stays null and
  // the inode is freed here. The caller must have checked that the record covers the fixed fields
  // read below.
  const uint16_t type = be16(rec);
  const uint32_t id = be32(rec + 8);
  auto* i = static_cast<jobj_inode*>(jobj_alloc(J_INODE, JK_NEW, id, 0));
  if (!i) return ORV_ENOMEM;
  i->parent_id = parent;
  i->private_id = id;
  fill_times(i, rec);
  const uint16_t hflags = be16(rec + 2);
  if (hflags & 0x8) i->internal_flags |= 0x40;
  i->change_counter = be32(rec + 76) ? be32(rec + 76) : 1;
  i->bsd_flags = bsd_flags_of(rec);
  i->uid = be32(rec + 32);
  i->gid = be32(rec + 36);
  uint16_t mode = be16(rec + 42);
  int err = 0;
  bool symlink = false;
  if (type == 1) {
    // The record type decides, not the stored type bits: a folder with mode 0x01ED gets 0x41ED.
    mode = static_cast<uint16_t>((mode & 0x0FFF) | 0x4000);
    i->nchildren_or_nlink = be32(rec + 4);
  } else if (type == 2) {
    // A file record ends with two 80-byte forks, at 88 and 168, hence 168 + 80 = 248.
    if (size < 248) {
      jobj_free(i);
      return HFS_EBADTREE;
    }
    i->nchildren_or_nlink = nlink;
    // The locked bit of the record and the immutable flags are made to agree: a locked file with
    // neither the user flag (2) nor the system flag (0x20000) gains the user one, and an unlocked
    // file loses both.
    if (hflags & 0x1) {
      if (!(i->bsd_flags & (2 | 0x20000))) i->bsd_flags |= 2;
    } else {
      i->bsd_flags &= ~(2u | 0x20000u);
    }
    symlink = be32(rec + 48) == kSlnk && be32(rec + 52) == kRhap && (mode & 0xF000) == 0xA000;
    if (symlink) {
      mode = static_cast<uint16_t>((mode & 0x0FFF) | 0xA000);
    } else {
      // FIFO, device, regular and socket types are kept and anything else becomes a regular file:
      // 0x01A4 turns into 0x81A4. A link mode without the link type and creator lands here too, so
      // 0xA1FF becomes 0x81FF.
      const uint16_t t = mode & 0xF000;
      if (t != 0x1000 && t != 0x2000 && t != 0x6000 && t != 0x8000 && t != 0xC000)
        mode = static_cast<uint16_t>((mode & 0x0FFF) | 0x8000);
      // A file gets a dstream even when it is empty. Symbolic links get none, because their target
      // goes into an attribute.
      const hfs_fork df = hfs_fork_parse(rec + 88);
      const uint64_t default_crypto = (s->vol_attributes & (1u << 30)) ? id : 0;
      dstream ds{df.logical_size, uint64_t(df.total_blocks) * s->block_size, default_crypto, 0, 0};
      err = xf_set(&i->xf, INO_EXT_TYPE_DSTREAM, 0x20, &ds, sizeof ds);
      if (!err) err = insert_dstream_id(v, id, xid);
    }
  } else {
    fprintf(stderr, "hfs_insert_inode: invalid record type (%u)\n", type);
    jobj_free(i);
    return HFS_EBADTREE;
  }
  i->mode = mode;
  // This is the document id that set_display_info clears from the display information; zero means
  // the file has none.
  const uint32_t doc = be32(rec + 64);
  if (!err && doc) err = xf_set(&i->xf, INO_EXT_TYPE_DOCUMENT_ID, 0x20, &doc, sizeof doc);
  // The name is null for a hard-link inode met before its links; insert_object fills it in later.
  if (!err && name)
    err = xf_set(&i->xf, INO_EXT_TYPE_NAME, 0x2, name, static_cast<uint16_t>(name_len));
  if (!err) err = insert_jobj(v, FS_TREE, i, xid);
  if (err) {
    jobj_free(i);
    return err;
  }
  if (symlink) {
    // HFS Plus keeps the target path in the link's data fork, so it is read as a stream.
    hfs_stream st;
    err = hfs_stream_create(s, hfs_fork_parse(rec + 88), id, 0, &st);
    if (err) {
      fprintf(stderr, "hfs_stream_create() failed: %d\n", err);
    } else {
      uint64_t len = st.logical_size;
      if (len > 1024) {
        fprintf(stderr, "Symlink too large (cnid=%u, size=%llu)\n", id,
                static_cast<unsigned long long>(len));
        len = 1024;
      }
      std::vector<char> target(len + 1, 0);
      uint64_t where = 0;
      // A target in one contiguous run is queued by disk position for conv_flush_symlinks, which
      // later writes an attribute of the same len + 1 bytes. An empty or fragmented target is
      // handled at once.
      if (len && hfs_stream_contiguous(st, &where)) {
        // Read later with its neighbours; the attribute holds zeros until then.
        c->symlinks.push_back({where, static_cast<uint32_t>(len), id});
      } else {
        err = hfs_stream_read(st, target.data(), len, 0);
        if (err) fprintf(stderr, "hfs_read() failed: %d\n", err);
      }
      if (!err)
        err = fs_set_xattr(v, id, VELK_SYMLINK_XATTR, target.data(), static_cast<uint32_t>(len + 1),
                           xid);
    }
  }
  // Counted once the inode and, for a link, its target attribute are in; the id is reserved even
  // after an error.
  if (!err) (*count_for(v, mode))++;
  raise_next_id(v, id);
  if (err) {
    jobj_free(i);
    return err;
  }
  *out = i;
  return 0;
}

// Data-fork and resource-fork extents of a file record.
int insert_forks(conv_ctx* c, hfs_slice* s, velk_t* v, const uint8_t* rec, uint64_t xid) {
  // Inserts the eight extents held in the record itself. Those that did not fit come from the
  // extents tree through conv_extent_record, under the same owner ids.
  const uint32_t id = be32(rec + 8);
  const hfs_fork df = hfs_fork_parse(rec + 88);
  int err = conv_insert_extents(c, s, v, df.ext, 8, id, 0, true, xid);
  if (err) return err;
  const hfs_fork rf = hfs_fork_parse(rec + 168);
  if (rf.logical_size) {
    // The attribute ties the resource fork's stream to the file; its extents then belong to the
    // stream id, not the file id.
    err = insert_stream_xattr(v, id, kResourceFork, kRsrcBase + id, rf.logical_size,
                              uint64_t(rf.total_blocks) * s->block_size, 1, xid);
    if (!err) err = conv_insert_extents(c, s, v, rf.ext, 8, kRsrcBase + id, 0, false, xid);
  }
  return err;
}

// Binary search, so the slice's inodes must be sorted by inode_num. The pointer goes into that
// vector and is valid until it changes.
const hfs_inode_entry* find_inode(const hfs_slice* s, uint32_t num) {
  auto it = std::lower_bound(s->inodes.begin(), s->inodes.end(), num,
                             [](const hfs_inode_entry& e, uint32_t n) { return e.inode_num < n; });
  return (it != s->inodes.end() && it->inode_num == num) ? &*it : nullptr;
}

// A directory entry (and, for a hard link, its sibling link and the inode's parent and name).
int insert_object(conv_ctx* c, hfs_slice* s, velk_t* v, const hfs_record& r, uint64_t xid) {
  // Inserts the directory entry first, and then the paths part. A hard link gets a sibling record
  // and may complete its shared inode; anything else gets its own inode, its forks unless it is a
  // symbolic link, and its display information.
  const uint8_t* rec = r.data;
  const uint16_t type = be16(rec);
  const uint32_t id = be32(rec + 8);
  const uint32_t parent = be32(r.key + 2);
  char name[1024];
  size_t len = 0;
  int err = name_of(r, name, sizeof name - 1, &len);
  if (err) {
    fprintf(stderr, "hfs_insert_object: hfs_utf16_t_utf8 failed (error %d)\n", err);
    return err;
  }
  name[len] = 0;
  const uint32_t name_len = static_cast<uint32_t>(len) + 1;
  const hfs_inode_entry* link = nullptr;
  // For a hard link the word at 44 is the number of the shared inode. If find_inode does not know
  // it, link stays null and the record is converted as an ordinary file with its own id.
  if (type == 2 && be32(rec + 48) == kHlnk && be32(rec + 52) == kHfsPlus) {
    link = find_inode(s, be32(rec + 44));
    if (!link) fprintf(stderr, "Can't find inode number for iNode%u\n", be32(rec + 44));
  }
  uint16_t mode = be16(rec + 42);
  if (type == 1) mode = static_cast<uint16_t>((mode & 0x0FFF) | 0x4000);
  jobj_drec* d = nullptr;
  // The entries of all links to a file carry the shared inode's id. The link's own catalog id
  // survives as the sibling id set below.
  err = jobj_alloc_drec_with_hash(v, JK_NEW, name, static_cast<uint32_t>(len), -1, parent,
                                  link ? link->file_id : id, &d);
  if (err) return err;
  const uint16_t hflags = be16(rec + 2);
  if (hflags & 0x80)
    d->date_added = uint64_t(be32(rec + 68)) * 1000000000ull;
  else if (link)
    d->date_added = uint64_t(link->date_added) * 1000000000ull;
  if (link) {
    // The inode's record tells its real type.
    std::vector<uint8_t> irec;
    // The shared file lies in the link directory under the name iNode plus its number. If it
    // cannot be read or is too short, the entry is shown as a regular file.
    char iname[32];
    snprintf(iname, sizeof iname, "iNode%u", link->inode_num);
    if (hfs_catalog_get(s, s->file_link_dir, iname, &irec) == 0 && irec.size() >= 248)
      mode = be16(irec.data() + 42);
    else
      mode = 0x8000;
    const uint64_t sib = id;
    err = xf_set(&d->xf, DREC_EXT_TYPE_SIBLING_ID, 0x02, &sib, sizeof sib);
    if (err) {
      fprintf(stderr, "hfs_insert_object: could not set DREC_EXT_TYPE_SIBLING_ID (error %d)\n",
              err);
      jobj_free(d);
      return err;
    }
  } else if (type == 2 && be32(rec + 48) == kSlnk && be32(rec + 52) == kRhap &&
             (mode & 0xF000) == 0xA000) {
    mode = static_cast<uint16_t>((mode & 0x0FFF) | 0xA000);
  }
  // The mode worked out above serves just this entry type; insert_inode derives its own from the
  // record.
  d->flags = mode_to_dtype(mode);
  if (c->opt.verbose & 0x4)
    printf("  inserting ID=%llu name=%.*s\n", static_cast<unsigned long long>(d->file_id),
           static_cast<int>(len), name);
  err = insert_jobj(v, FS_TREE, d, xid);
  jobj_free(d);
  if (err) return err;
  raise_next_id(v, id);
  if (link) {
    jobj_inode ino_key{};
    ino_key.obj_id = link->file_id;
    err = insert_sibling_link(v, &ino_key, id, parent, name, static_cast<uint32_t>(len), xid);
    if (err) {
      fprintf(stderr,
              "insert_velk_sibling_record: error %d inserting sibling record (inode=%u, link=%u)\n",
              err, link->file_id, id);
      return err;
    }
    // The inode takes the parent and name of its first link.
    if (!c->first_link.count(link->file_id)) c->first_link[link->file_id] = {parent, name};
    // The inode and its links can be scanned in either order. If the inode is already there, this
    // link completes it; if not, first_link keeps parent and name until conv_catalog_record
    // reaches the inode.
    jobj_inode* inode = fs_get_inode(v, link->file_id);
    if (inode) {
      // Once a link has set both, later links leave the inode as it is.
      if (!inode->parent_id || xf_get_ptr(&inode->xf, INO_EXT_TYPE_NAME, nullptr, nullptr) != 0) {
        inode->parent_id = parent;
        err = xf_set(&inode->xf, INO_EXT_TYPE_NAME, 0x2, name, static_cast<uint16_t>(name_len));
        inode->kind = JK_UPDATE;
        if (!err) err = update_jobj(v, FS_TREE, inode, xid);
      }
      jobj_free(inode);
    }
    return err;
  }
  jobj_inode* ino = nullptr;
  err = insert_inode(c, s, v, rec, r.data_size, parent, name, name_len, 1, xid, &ino);
  if (err) return err;
  // Folders have no forks, and a symbolic link's data fork is its target, which insert_inode
  // already took.
  if (type == 2 && !(be32(rec + 48) == kSlnk && be32(rec + 52) == kRhap)) {
    err = insert_forks(c, s, v, rec, xid);
  }
  if (!err) err = set_display_info(v, ino, rec, be32(rec + 48) == kSlnk, xid);
  jobj_free(ino);
  return err;
}

// The root folder updates the volume's root directory.
int update_root(hfs_slice* s, velk_t* v, const uint8_t* rec, uint64_t xid) {
  // The new volume already has its root directory under id 2, so the record is updated and not
  // inserted.
  jobj_inode* root = fs_get_inode(v, 2);
  if (!root) {
    fprintf(stderr, "hfs_update_root: unable to get Velk root directory\n");
    return ORV_ENOENT;
  }
  fill_times(root, rec);
  root->change_counter = be32(rec + 76) ? be32(rec + 76) : root->change_counter;
  root->bsd_flags = rec[41] | uint32_t(rec[40]) << 16;
  root->uid = be32(rec + 32);
  root->gid = be32(rec + 36);
  uint16_t mode = be16(rec + 42);
  if ((mode & 0xF000) != 0x4000) mode = static_cast<uint16_t>((mode & 0x0FFF) | 0x4000);
  root->mode = mode;
  // Private items that the conversion drops were counted as children and must be taken off: 12
  // children with both link directories, the journal and its info block leave 8. The sum is signed
  // so that going below zero gives 0 and not a huge count.
  int64_t children = be32(rec + 4);
  children -= (s->file_link_dir != 0) + s->has_jib + s->has_journal + (s->dir_link_dir != 0) +
              s->has_hotfiles;
  root->nchildren_or_nlink = static_cast<uint32_t>(std::max<int64_t>(children, 0));
  root->kind = JK_UPDATE;
  int err = update_jobj(v, FS_TREE, root, xid);
  if (!err) err = set_display_info(v, root, rec, false, xid);
  jobj_free(root);
  return err;
}

}  // namespace

// Replaces the zero-filled targets that insert_inode left behind. The queue is sorted by disk
// offset so that one read serves many links: targets at 0x100000 (10 bytes) and 0x101000 (20
// bytes) need one read of 4116 bytes.
int conv_flush_symlinks(conv_ctx* c, hfs_slice* s, velk_t* v) {
  std::vector<conv_symlink>& list = c->symlinks;
  if (list.empty()) return 0;
  if (c->opt.verbose) {
    const time_t t = time(nullptr);
    char buf[32];
    ctime_r(&t, buf);
    printf("%.24s:     Updating %s symlinks\n", buf, conv_grouped(list.size()).c_str());
  }
  std::sort(list.begin(), list.end(),
            [](const conv_symlink& a, const conv_symlink& b) { return a.off < b.off; });
  constexpr uint64_t kSpan = 1u << 20;  // one read covers neighbours within 1 MiB
  std::vector<uint8_t> buf;
  int err = 0;
  for (size_t i = 0; i < list.size() && !err;) {
    size_t j = i + 1;
    // The first link is taken unconditionally, so each round moves forward. The end is a maximum
    // because an earlier target may reach further than a later one.
    uint64_t end = list[i].off + list[i].len;
    while (j < list.size() && list[j].off + list[j].len - list[i].off <= kSpan) {
      end = std::max<uint64_t>(end, list[j].off + list[j].len);
      j++;
    }
    buf.resize(end - list[i].off);
    err = s->io->read(s->index, buf.data(), buf.size(), list[i].off);
    if (err) {
      fprintf(stderr, "Unable to read symlink offset=%llu length=%zu error=%d\n",
              static_cast<unsigned long long>(list[i].off), buf.size(), err);
      err = conv_fatal(c, 10, err, "symlink");
      break;
    }
    // Opened after the read, so a read error costs no transaction; each span gets one of its own.
    tx_scope tx(v);
    for (size_t k = i; k < j && !err; k++) {
      // The extra byte is the terminating zero, which keeps the size equal to that of the
      // placeholder.
      std::vector<char> target(list[k].len + 1, 0);
      memcpy(target.data(), buf.data() + (list[k].off - list[i].off), list[k].len);
      err =
          fs_set_xattr(v, list[k].file, VELK_SYMLINK_XATTR, target.data(), list[k].len + 1, tx.xid);
      if (err) {
        fprintf(stderr, "Unable to insert symlink cnid=%u error=%d\n", list[k].file, err);
        err = conv_fatal(c, 11, err, "symlink");
      }
    }
    i = j;
  }
  // Emptied after an error as well, so the same batch is not tried again.
  list.clear();
  return err;
}

// Handles one catalog record: skipped kinds return 0 and still count as done, file and folder
// records are inserted in one transaction each, and the root folder updates the existing root.
int conv_catalog_record(conv_ctx* c, hfs_slice* s, velk_t* v, const hfs_record& r) {
  c->records_done++;
  const uint32_t parent = be32(r.key + 2);
  if (s->dir_link_dir && parent == s->dir_link_dir) return 0;
  if (r.data_size < 2) return HFS_EBADTREE;
  const uint16_t type = be16(r.data);
  // Thread records merely lead from an id back to its parent and name, which the inode and
  // directory entry already hold.
  if (type == 3 || type == 4) return 0;
  if (type != 1 && type != 2) {
    printf("Unknown record type: 0x%x\n", type);
    return 0;
  }
  // The functions called from here read fixed offsets without further checks, the folder fields up
  // to byte 80 and the forks up to 248, so this test must come first.
  if ((type == 1 && r.data_size < 88) || (type == 2 && r.data_size < 248)) return HFS_EBADTREE;
  const uint32_t id = be32(r.data + 8);
  int err = 0;
  if (type == 2) {
    if (id < 16 || is_special(s, id)) return 0;
    const uint16_t mode = be16(r.data + 42);
    // The mask leaves out bit 0x4000, so one comparison catches both kinds: 0x2000 and 0x6000 each
    // give 0x2000, while a regular file gives 0x8000.
    if ((mode & 0xB000) == 0x2000) {
      printf("Ignoring block or character device (cnid=%u)\n", id);
      return 0;
    }
    tx_scope tx(v);
    if (s->file_link_dir && parent == s->file_link_dir) {
      // A hard-link inode; its first link fills in the parent and name.
      if (c->opt.verbose & 8) printf("  inserting hard link inode ID=%u\n", id);
      jobj_inode* ino = nullptr;
      auto fl = c->first_link.find(id);
      const bool named = fl != c->first_link.end();
      // In an inode record the word at 44 is the link count; in a link record the same word is the
      // inode number.
      err = insert_inode(c, s, v, r.data, r.data_size, named ? fl->second.first : 0,
                         named ? fl->second.second.c_str() : nullptr,
                         named ? static_cast<uint32_t>(fl->second.second.size() + 1) : 0,
                         be32(r.data + 44), tx.xid, &ino);
      if (!err) {
        err = insert_forks(c, s, v, r.data, tx.xid);
        if (!err) err = set_display_info(v, ino, r.data, false, tx.xid);
        jobj_free(ino);
      }
      if (err) fprintf(stderr, "Error %d inserting hard link inode cnid=%u\n", err, id);
    } else {
      err = insert_object(c, s, v, r, tx.xid);
    }
  } else if (id == 2) {
    tx_scope tx(v);
    err = update_root(s, v, r.data, tx.xid);
  } else {
    // The private link directories get no entry in the new volume. Shared files inside the file
    // one are converted in the branch above.
    if (id < 16 || id == s->file_link_dir || id == s->dir_link_dir) return 0;
    tx_scope tx(v);
    err = insert_object(c, s, v, r, tx.xid);
  }
  if (err) fprintf(stderr, "Error %d inserting records for cnid=%u, parent=%u\n", err, id, parent);
  // The transaction scopes above have closed by now. That order matters, since the flush opens
  // transactions of its own.
  if (!err && c->symlinks.size() >= kConvSymlinkBatch && (err = conv_flush_symlinks(c, s, v)))
    fprintf(stderr, "velkmigrate_catalog_tree: hfs_flush_symlinks: error %d\n", err);
  return err;
}

namespace {

// Assembles the value byte by byte, so neither alignment nor the host's byte order matters.
uint16_t le16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32_at(const uint8_t* p) { return uint32_t(le16_at(p)) | uint32_t(le16_at(p + 2)) << 16; }

// The content-protection attribute of a file or folder becomes its crypto-state record (the
// attribute itself is not kept). Its integers are little-endian: major and minor version,
// flags, protection class, then for version 4 the key length as a 32-bit word at 12 and a
// 36-byte header, for version 5 the key length as a 16-bit word at 18 and a 20-byte header.
int convert_cprotect(conv_ctx* c, hfs_slice* s, velk_t* v, uint32_t id, const hfs_record& r) {
  if (be32(r.data) != 0x10) {
    fprintf(stderr, "Content protection EA for cnid=%u is not inline!  Conversion failed!\n", id);
    return conv_fatal(c, 19, -103, "content protection");
  }
  // The order of the tests matters: the length at 12 may be read, and 16 subtracted without
  // wrapping, only once the record is known to have 16 bytes.
  if (r.data_size < 16 || be32(r.data + 12) > r.data_size - 16) return HFS_EBADTREE;
  const uint8_t* a = r.data + 16;
  const uint32_t size = be32(r.data + 12);
  if (size < 4) {
    fprintf(stderr, "Content protection EA for cnid=%u is too short.  Conversion failed!\n", id);
    return conv_fatal(c, 25, -106, "content protection");
  }
  const uint16_t major = le16_at(a), minor = le16_at(a + 2);
  if (minor != 0)
    fprintf(stderr, "Content protection EA for cnid=%u is incorrect version (%u).  Try to repair\n",
            id, minor);
  if (major != 4 && major != 5) {
    fprintf(stderr,
            "Content protection EA for cnid=%u is incorrect version (%u).  Conversion failed!\n",
            id, major);
    return conv_fatal(c, 20, -104, "content protection");
  }
  const uint32_t header = major == 4 ? 36 : 20;
  // Has to precede the field reads below, which go up to byte 16 for version 4 and byte 20 for
  // version 5.
  if (size < header) {
    fprintf(stderr, "Content protection EA for cnid=%u is too short.  Conversion failed!\n", id);
    return conv_fatal(c, major == 4 ? 25 : 26, -106, "content protection");
  }
  const uint32_t flags = le32_at(a + 4), pclass = le32_at(a + 8);
  uint32_t key_len = major == 4 ? le32_at(a + 12) : le16_at(a + 18);
  // An oversized length is replaced, not refused: 0 for class 5 or a folder, otherwise 128. The
  // folder test uses the type of the id's thread record. A version 5 file of class 3 claiming
  // 40000 bytes gets 128 and must then hold 20 + 128 = 148 bytes to pass the size check below.
  if (key_len > 128) {
    fprintf(stderr, "Content protection key for cnid=%u is too long (%u).  Trying to repair.\n", id,
            key_len);
    std::vector<uint8_t> thread;
    const bool folder =
        hfs_catalog_get(s, id, "", &thread) == 0 && thread.size() >= 2 && be16(thread.data()) == 3;
    key_len = ((pclass & 0x1F) == 5 || folder) ? 0 : 128;
  }
  if (major == 5 && (flags & 0x80)) {
    fprintf(stderr, "Content protection EA for cnid=%u is dirty.  Conversion failed!\n", id);
    return conv_fatal(c, 22, -107, "content protection");
  }
  if (size < header + key_len) {
    fprintf(stderr, "Content protection EA for cnid=%u is too short.  Conversion failed!\n", id);
    return conv_fatal(c, major == 4 ? 25 : 26, -106, "content protection");
  }
  // cs.key points into this vector, so it must outlive the insert or update at the end.
  std::vector<uint8_t> key(a + header, a + header + key_len);
  jobj_crypto_state cs{};
  cs.type = J_CRYPTO_STATE;
  cs.kind = JK_NEW;
  cs.len = sizeof cs;
  cs.obj_id = id;
  init_crypto_state(&cs.state);
  cs.state.key_len = static_cast<uint16_t>(key_len);
  cs.state.persistent_class = pclass;
  cs.key = key.empty() ? nullptr : key.data();
  // Classes 0 to 5 have a slot each and all higher ones share slot 6.
  s->counts.classes[std::min<uint32_t>(pclass & 0x1F, 6)]++;
  tx_scope tx(v);
  int err = 0;
  // The file's extents already count their references to this state.
  jobj key_rec{J_CRYPTO_STATE, JK_ANY, sizeof(jobj), id};
  jobj* old = nullptr;
  uint64_t hint = 0;
  const bool existed = lookup_jobj(v, FS_TREE, &hint, &key_rec, &old) == 0 && old;
  // Adds one reference to those taken by the extents: three extent records make 4. The count must
  // be read before old is freed.
  cs.refcnt = 1 + (existed ? static_cast<jobj_crypto_state*>(old)->refcnt : 0);
  if (old) jobj_free(old);
  jobj_inode* ino = fs_lookup_inode(v, id);
  if (ino) {
    ino->default_protection_class = pclass & 0x1F;
    err = update_jobj(v, FS_TREE, ino, tx.xid);
    jobj_free(ino);
  }
  // A state made earlier by crypto_ref has to be replaced; inserting is for files that have none
  // yet.
  if (!err)
    err = existed ? update_jobj(v, FS_TREE, &cs, tx.xid) : insert_jobj(v, FS_TREE, &cs, tx.xid);
  if (err) {
    fprintf(stderr, "Error %d inserting crypto_state for inode=%u.  Conversion failed!\n", err, id);
    return conv_fatal(c, 27, err, "content protection");
  }
  s->counts.crypto_states++;
  return 0;
}

}  // namespace

// An attribute key holds the file id at 4, the start block at 8, the name length in UTF-16 units
// at 12 and the name from 14.
int conv_attribute_record(conv_ctx* c, hfs_slice* s, velk_t* v, const hfs_record& r) {
  c->records_done++;
  const uint32_t id = be32(r.key + 4);
  // Id 2 is let through because the root folder can carry attributes; other ids below 16 are
  // reserved.
  if ((id < 16 && id != 2) || is_special(s, id) || id == s->file_link_dir || id == s->dir_link_dir)
    return 0;
  const uint32_t n = be16(r.key + 12);
  // A UTF-16 unit takes at most three bytes in UTF-8, so 127 units need up to 381 of the 511
  // available.
  if (n > 127) {
    fprintf(stderr, "EA name too long\n");
    return ORV_EINVAL;
  }
  char name[512];
  size_t len = 0;
  // Attribute names keep "/" and U+0000 as they are only through the catalog mapping; here the
  // same conversion applies.
  int err = hfs_utf16_to_utf8(r.key + 14, n, name, sizeof name - 1, &len);
  if (err) {
    fprintf(stderr, "Bad EA name (error %d)\n", err);
    return err;
  }
  name[len] = 0;
  if (r.data_size < 4) return HFS_EBADTREE;
  const uint32_t type = be32(r.data);
  // Tested before the record type, so that a protection attribute that is not inline fails in
  // convert_cprotect and is not stored as a plain stream.
  if (!strcmp(name, kContentProtection)) return convert_cprotect(c, s, v, id, r);
  if (type == 0x10) {
    if (r.data_size < 16) return HFS_EBADTREE;
    const uint32_t size = be32(r.data + 12);
    if (size > r.data_size - 16) return HFS_EBADTREE;
    if (c->opt.verbose & 0x10)
      printf("  inserting inline EA: ID=%u EA=%s [%u bytes]\n", id, name, size);
    if (!s->gather_attributes) s->counts.inline_eas++;
    tx_scope tx(v);
    err = fs_set_xattr(v, id, name, r.data + 16, size, tx.xid);
    if (err) fprintf(stderr, "unable to set EA (%u, %s); error=%d\n", id, name, err);
    return err;
  }
  if (type == 0x20) {
    if (r.data_size < 88) return HFS_EBADTREE;
    const hfs_fork f = hfs_fork_parse(r.data + 8);
    const uint64_t sid = c->next_ea_stream++;
    if (c->opt.verbose & 0x10)
      printf("  inserting extent-based EA: ID=%u EA=%s [%llu logical; %llu physical]\n", id, name,
             static_cast<unsigned long long>(f.logical_size),
             static_cast<unsigned long long>(uint64_t(f.total_blocks) * s->block_size));
    if (!s->gather_attributes) s->counts.fork_eas++;
    tx_scope tx(v);
    err = insert_stream_xattr(v, id, name, sid, f.logical_size,
                              uint64_t(f.total_blocks) * s->block_size, 1, tx.xid);
    if (!err) err = conv_insert_extents(c, s, v, f.ext, 8, sid, 0, false, tx.xid);
    uint64_t have = 0;
    // Counts the blocks covered by the eight extents in the record; unused slots add nothing.
    for (const hfs_extent& e : f.ext) have += e.count;
    // Further extents of this attribute follow as extent records (type 0x30).
    if (!err && have < f.total_blocks) {
      // The search key is this attribute's key with the start block set to the first block not
      // covered. With 50 blocks in total and 30 in the record, it looks for block 30; a record of
      // 12 blocks moves have to 42, and the walk goes on.
      std::vector<uint8_t> key(r.key, r.key + r.key_size);
      put_be32(key.data() + 8, static_cast<uint32_t>(have));
      hfs_iterator it;
      it.tree = &s->attributes;
      int le = hfs_lookup(&it, key.data());
      hfs_record x;
      while (!err && (le == 0 || le == ORV_ENOENT) && have < f.total_blocks &&
             hfs_next(&it, &x) == 0) {
        // A missed lookup is not an error, so the record that comes back must be checked: another
        // file or name means that this attribute has no more extents.
        if (be32(x.key + 4) != id || be16(x.key + 12) != n ||
            memcmp(x.key + 14, r.key + 14, 2 * n) != 0)
          break;
        // Eight header bytes and eight extents of 8 bytes make 72.
        if (x.data_size < 72 || be32(x.data) != 0x30) break;
        hfs_extent ext[8];
        for (int i = 0; i < 8; i++) ext[i] = {be32(x.data + 8 + 8 * i), be32(x.data + 12 + 8 * i)};
        err = conv_insert_extents(c, s, v, ext, 8, sid, have, false, tx.xid);
        for (const hfs_extent& e : ext) have += e.count;
      }
    }
    if (err) fprintf(stderr, "unable to insert EA (%u, %s); error=%d\n", id, name, err);
    return err;
  }
  // The record of type 0x20 already fetched these extents, so the scan just counts them; inserting
  // them here would double them.
  if (type == 0x30) {
    if (!s->gather_attributes) s->counts.overflow_records++;
    return 0;
  }
  fprintf(stderr, "velkmigrate_attributes_tree: unexpected record type (%u)\n", type);
  return kConvEUnexpectedRecord;
}

// Handles extents that did not fit in a file's catalog record. The key holds the fork type at byte
// 2, the file id at 4 and the start block at 8; the data is eight extents of 8 bytes, 64 in all.
int conv_extent_record(conv_ctx* c, hfs_slice* s, velk_t* v, const hfs_record& r) {
  c->records_done++;
  if (r.data_size < 64) return HFS_EBADTREE;
  const uint32_t id = be32(r.key + 4);
  if (id < 16 || is_special(s, id)) return 0;
  const uint8_t fork = r.key[2];
  // Must match the owner that insert_forks used, so that both parts form one stream.
  const uint64_t owner = fork == 0xFF ? kRsrcBase + id : id;
  hfs_extent ext[8];
  for (int i = 0; i < 8; i++) ext[i] = {be32(r.data + 8 * i), be32(r.data + 8 * i + 4)};
  tx_scope tx(v);
  // The key's start block places the extents behind the earlier ones: block 20 with 4096-byte
  // blocks begins at logical 81920.
  return conv_insert_extents(c, s, v, ext, 8, owner, be32(r.key + 8), fork == 0, tx.xid);
}
