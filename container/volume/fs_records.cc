// File-system records. See fs_records.h.
#include "container/volume/fs_records.h"

#include <sys/time.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "container/core/corruption.h"
#include "container/core/named_lock.h"
#include "container/core/nxlog.h"
#include "container/core/obj_write.h"
#include "container/omap/nx_tree_store.h"
#include "container/tree/btree_obj_store.h"
#include "container/tree/tree.h"
#include "container/volume/names.h"
#include "container/volume/velk.h"
#include "platform/base/errors.h"

namespace {

using ll = long long;

// The ld and st helpers go through memcpy because key and value bytes carry no alignment
// guarantee, so casting the pointer would be undefined. Values are taken in host byte order, and
// callers must have checked the length first.
uint64_t ld64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
uint32_t ld32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint16_t ld16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
void st64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }
void st32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void st16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }

// Size of the fixed part of a record in memory, not of its encoded value, which jobj_val_size
// gives. The inline name or data begins right after it, so fix_pointers and jobj_alloc must both
// use this number. 0 means the type is unknown, and jobj_alloc refuses it.
uint32_t struct_size(uint8_t type) {
  switch (type) {
    case J_SNAP_METADATA:
      return sizeof(jobj_snap_metadata);
    case J_PHYS_EXTENT:
      return sizeof(jobj_phys_extent);
    case J_INODE:
      return sizeof(jobj_inode);
    case J_XATTR:
      return sizeof(jobj_xattr);
    case J_SIBLING_LINK:
      return sizeof(jobj_sibling_link);
    case J_DSTREAM_ID:
      return sizeof(jobj_dstream_id);
    case J_CRYPTO_STATE:
      return sizeof(jobj_crypto_state);
    case J_FILE_EXTENT:
      return sizeof(jobj_file_extent);
    case J_DIR_RECORD:
      return sizeof(jobj_drec);
    case J_DIR_SIZE:
      return sizeof(jobj_dir_size);
    case J_SNAP_NAME:
      return sizeof(jobj_snap_name);
    case J_ANY:
      return sizeof(jobj);
    default:
      return 0;
  }
}

// Sets the inline pointers of a record allocated in one block.
void fix_pointers(jobj* j) {
  uint8_t* tail = reinterpret_cast<uint8_t*>(j) + struct_size(j->type);
  switch (j->type) {
    case J_SNAP_METADATA:
      static_cast<jobj_snap_metadata*>(j)->name = reinterpret_cast<char*>(tail);
      break;
    case J_XATTR: {
      auto* x = static_cast<jobj_xattr*>(j);
      x->name = reinterpret_cast<char*>(tail);
      // The attribute data follows the name in the same block, so name_len must be set before this
      // runs. With a 5-byte name, data starts at tail + 5.
      x->data = tail + x->name_len;
      break;
    }
    case J_SIBLING_LINK:
      static_cast<jobj_sibling_link*>(j)->name = reinterpret_cast<char*>(tail);
      break;
    case J_CRYPTO_STATE:
      static_cast<jobj_crypto_state*>(j)->key = tail;
      break;
    case J_DIR_RECORD:
      static_cast<jobj_drec*>(j)->name = reinterpret_cast<char*>(tail);
      break;
    case J_SNAP_NAME:
      static_cast<jobj_snap_name*>(j)->name = reinterpret_cast<char*>(tail);
      break;
    default:
      break;
  }
}

// Key length check of fs_key_cmp; hashed: DirRecord keys carry the hash.
bool key_ok(const uint8_t* k, uint32_t len, bool hashed) {
  if (len < 8) return false;
  const uint8_t t = static_cast<uint8_t>(ld64(k) >> 60);
  switch (t) {
    case J_ANY:
    case J_INVALID:
      return true;
    case J_SNAP_METADATA:
    case J_PHYS_EXTENT:
    case J_INODE:
    case J_DSTREAM_ID:
    case J_CRYPTO_STATE:
    case J_DIR_SIZE:
      return true;
    case J_SIBLING_LINK:
    case J_FILE_EXTENT:
      return len >= 16;
    case J_XATTR:
    case J_SNAP_NAME:
      return len >= 10 && len >= 10u + ld16(k + 8);
    case J_DIR_RECORD:
      if (hashed) return len >= 12 && len >= 12u + (ld32(k + 8) & 0x3ff);
      return len >= 10 && len >= 10u + ld16(k + 8);
    default:
      return false;
  }
}

// An empty name sorts before a non-empty one. Otherwise the comparison stops at the first
// difference, at a shared NUL or at the shorter length. Stored lengths therefore need to count the
// terminating NUL: "ab" and "abc" then differ at index 2, while without it they would compare
// equal.
int name_cmp(const uint8_t* a, uint32_t la, const uint8_t* b, uint32_t lb) {
  if (la == 0 || lb == 0) return la == lb ? 0 : (la == 0 ? -1 : 1);
  const uint32_t n = la < lb ? la : lb;
  for (uint32_t i = 0; i < n; i++) {
    if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
    if (a[i] == 0) return 0;
  }
  return 0;
}

// Returns null for types 12 to 14, for which jobj_print writes the number instead. The table is
// indexed by the type value, so its order must follow the type constants.
const char* type_name(uint8_t t) {
  static const char* const names[] = {"Any",        "SnapMetadata", "PhysExtent", "Inode",
                                      "Xattr",      "SiblingLink",  "DstreamID",  "CryptoState",
                                      "FileExtent", "DirRecord",    "DirSize",    "SnapName"};
  if (t < 12) return names[t];
  if (t == 15) return "INVALID";
  return nullptr;
}

// Known kinds return a static string; others are formatted into buf, so the result may live only
// as long as the caller's buffer.
const char* kind_name(uint8_t k, char* buf, size_t room) {
  static const char* const names[] = {"Any", "New", "Update", "Dead", "RefCntUpd"};
  if (k < 5) return names[k];
  snprintf(buf, room, "kind:%d", k);
  return buf;
}

// Builds a line in a fixed buffer through repeated printf calls, cutting it off silently when
// full. pos stays at or below room - 1, so the text remains terminated.
struct appender {
  char* buf;
  uint32_t room;
  uint32_t pos = 0;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (pos + 1 >= room) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + pos, room - pos, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it wrote. With room 16 and pos 10, a result
    // of 20 sets pos to 15, and later calls then return at the first test.
    if (n > 0) pos = (pos + static_cast<uint32_t>(n) < room) ? pos + n : room - 1;
  }
};

}  // namespace

// ---- allocation -------------------------------------------------------------------------

jobj* jobj_alloc(uint8_t type, uint8_t kind, uint64_t obj_id, uint32_t name_len,
                 uint32_t data_len) {
  const uint32_t base = struct_size(type);
  if (base == 0 && type != J_ANY) return nullptr;
  const uint64_t total = static_cast<uint64_t>(base) + name_len + data_len;
  // The total is kept in the 16-bit len field, which jobj_copy later uses as its copy size, so a
  // larger record would be copied short. The sum is taken in 64 bits so that large lengths cannot
  // wrap past this test.
  if (total > 0xffff) return nullptr;
  auto* j = static_cast<jobj*>(calloc(1, total));
  if (!j) return nullptr;
  j->type = type;
  j->kind = kind;
  j->len = static_cast<uint16_t>(total);
  j->obj_id = obj_id & J_OBJ_ID_MASK;
  switch (type) {
    case J_SNAP_METADATA:
      static_cast<jobj_snap_metadata*>(j)->name_len = static_cast<uint16_t>(name_len);
      break;
    case J_XATTR:
      static_cast<jobj_xattr*>(j)->name_len = static_cast<uint16_t>(name_len);
      static_cast<jobj_xattr*>(j)->xdata_len = static_cast<uint16_t>(data_len);
      break;
    case J_SIBLING_LINK:
      static_cast<jobj_sibling_link*>(j)->name_len = static_cast<uint16_t>(name_len);
      break;
    case J_CRYPTO_STATE:
      static_cast<jobj_crypto_state*>(j)->state.key_len = static_cast<uint16_t>(data_len);
      break;
    case J_DIR_RECORD:
      static_cast<jobj_drec*>(j)->name_len = static_cast<uint16_t>(name_len);
      break;
    case J_SNAP_NAME:
      static_cast<jobj_snap_name*>(j)->name_len = static_cast<uint16_t>(name_len);
      break;
    case J_INODE: {
      auto* i = static_cast<jobj_inode*>(j);
      // locks_init is set only once both locks exist, because jobj_free destroys both of them when
      // it is set.
      if (named_rwlock_init(&i->ino_lock, "ino-lock") == 0 &&
          named_rwlock_init(&i->io_lock, "ino-io-lock") == 0)
        i->locks_init = true;
      break;
    }
    default:
      break;
  }
  fix_pointers(j);
  return j;
}

// Frees the block together with what hangs off it: extended fields, and for an inode the symlink
// text, the link-id list and the locks. Names and attribute data lie inside the block and must not
// be freed by themselves. Null is accepted.
void jobj_free(jobj* j) {
  if (!j) return;
  if (j->type == J_DIR_RECORD) xf_release(&static_cast<jobj_drec*>(j)->xf);
  if (j->type == J_INODE) {
    auto* i = static_cast<jobj_inode*>(j);
    free(i->symlink);
    xf_release(&i->xf);
    for (linkid_node* n = i->linkids; n;) {
      linkid_node* next = n->next;
      free(n);
      n = next;
    }
    if (i->locks_init) {
      named_rwlock_destroy(&i->ino_lock);
      named_rwlock_destroy(&i->io_lock);
    }
  }
  free(j);
}

void jobj_release(jobj* j) { jobj_free(j); }

// Deep copy, owned by the caller. The byte copy brings along pointers that belong to src, so each
// one must be redirected, duplicated or cleared before the copy can be used or freed. Locks are
// created anew rather than copied, and an inode's link-id list is left empty in the copy.
jobj* jobj_copy(const jobj* src) {
  auto* j = static_cast<jobj*>(malloc(src->len));
  if (!j) return nullptr;
  memcpy(j, src, src->len);
  // Until this runs, the inline name, data and key pointers still point into src.
  fix_pointers(j);
  if (j->type == J_DIR_RECORD) {
    auto* d = static_cast<jobj_drec*>(j);
    if (xf_copy(&d->xf, &static_cast<const jobj_drec*>(src)->xf) != 0) {
      memset(&d->xf, 0, sizeof d->xf);
      // Plain free suffices here: the name is inline and the extended fields are not owned by the
      // copy.
      free(j);
      return nullptr;
    }
  }
  if (j->type == J_INODE) {
    auto* i = static_cast<jobj_inode*>(j);
    const auto* s = static_cast<const jobj_inode*>(src);
    // Cleared before the first step that can fail. Otherwise jobj_free on an error path would free
    // the symlink and link ids still owned by src, or destroy locks that the copy never created.
    i->symlink = nullptr;
    i->linkids = nullptr;
    i->linkid_count = 0;
    i->locks_init = false;
    memset(&i->xf, 0, sizeof i->xf);
    if (named_rwlock_init(&i->ino_lock, "ino-lock") == 0 &&
        named_rwlock_init(&i->io_lock, "ino-io-lock") == 0)
      i->locks_init = true;
    if (xf_copy(&i->xf, &s->xf) != 0) {
      jobj_free(j);
      return nullptr;
    }
    if (s->symlink) {
      // One extra byte for the NUL, since symlink_len is copied without relying on a terminator in
      // the source.
      i->symlink = static_cast<char*>(malloc(s->symlink_len + 1u));
      if (!i->symlink) {
        jobj_free(j);
        return nullptr;
      }
      memcpy(i->symlink, s->symlink, s->symlink_len);
      i->symlink[s->symlink_len] = 0;
    }
  }
  return j;
}

// ---- utilities --------------------------------------------------------------------------

uint64_t time_now_ns() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000000ull +
         static_cast<uint64_t>(tv.tv_usec) * 1000ull;
}

// For the listed formats the result is the top four bits of the mode: a regular file 0x81A4 gives
// 8 and a directory 0x41ED gives 4. Other formats give 0.
uint8_t mode_to_dtype(uint16_t mode) {
  switch (mode & 0xF000) {
    case 0x1000:
      return 1;
    case 0x2000:
      return 2;
    case 0x4000:
      return 4;
    case 0x6000:
      return 6;
    case 0x8000:
      return 8;
    case 0xA000:
      return 10;
    case 0xC000:
      return 12;
    default:
      return 0;
  }
}

// Ranges are half-open, and the return value is the length of the overlap. [0, 10) and [4, 20)
// give 4, 10 and a result of 6. Ranges that merely touch give 0, and then out_s and out_e are not
// written.
uint64_t range_intersect(uint64_t s1, uint64_t e1, uint64_t s2, uint64_t e2, uint64_t* out_s,
                         uint64_t* out_e) {
  const uint64_t s = s1 > s2 ? s1 : s2;
  const uint64_t e = e1 < e2 ? e1 : e2;
  if (s >= e) return 0;
  *out_s = s;
  *out_e = e;
  return e - s;
}

// Decides the DirRecord key layout for the comparator, the encoder and the decoder, which must
// agree. A null volume means the plain layout.
bool velk_hashed_names(const velk_t* velk) {
  return velk && (velk->sb->velk_incompatible_features & VELK_INCOMPAT_CASE_INSENSITIVE);
}

// Returns the value before the increment, so concurrent callers receive different ids without
// holding a lock.
uint64_t fs_next_obj_id(velk_t* velk) {
  return __atomic_fetch_add(&velk->sb->velk_next_obj_id, 1, __ATOMIC_SEQ_CST);
}
uint32_t fs_next_doc_id(velk_t* velk) {
  return __atomic_fetch_add(&velk->sb->velk_next_doc_id, 1u, __ATOMIC_SEQ_CST);
}

// ---- comparator -------------------------------------------------------------------------

int fs_key_cmp(void* owner, const void* k1, uint32_t len1, const void* k2, uint32_t len2,
               int* out_result) {
  const velk_t* velk = nullptr;
  if (owner) {
    const auto* o = static_cast<const obj_t*>(owner);
    if (obj_type_code(o->o_type) != OBJ_TYPE_FS) {
      // A container owner (no volume) compares DirRecord keys as plain.
      if (obj_type_code(o->o_type) != OBJ_TYPE_NX_SUPERBLOCK) return ORV_EINVAL;
    } else {
      velk = static_cast<const velk_t*>(owner);
    }
  }
  const bool hashed = velk_hashed_names(velk);
  const auto* a = static_cast<const uint8_t*>(k1);
  const auto* b = static_cast<const uint8_t*>(k2);
  if (!key_ok(a, len1, hashed) || !key_ok(b, len2, hashed)) return ORV_EINVAL;
  const uint64_t ha = ld64(a), hb = ld64(b);
  // The raw header cannot be compared as it is: the type sits in the top four bits and would sort
  // ahead of the id.
  const uint64_t ia = ha & J_OBJ_ID_MASK, ib = hb & J_OBJ_ID_MASK;
  if (ia != ib) {
    *out_result = ia < ib ? -1 : 1;
    return 0;
  }
  const uint8_t ta = static_cast<uint8_t>(ha >> 60), tb = static_cast<uint8_t>(hb >> 60);
  if (ta != tb) {
    // Any sorts before the real types, so a key of type Any stands in front of all records of its
    // object and can serve as the start of a walk.
    if (ta == J_ANY)
      *out_result = -1;
    else if (tb == J_ANY)
      *out_result = 1;
    else
      *out_result = ta < tb ? -1 : 1;
    return 0;
  }
  int r = 0;
  switch (ta) {
    case J_XATTR:
    case J_SNAP_NAME:
      r = name_cmp(a + 10, ld16(a + 8), b + 10, ld16(b + 8));
      break;
    case J_DIR_RECORD:
      if (hashed) {
        const uint32_t wa = ld32(a + 8), wb = ld32(b + 8);
        // The word holds the hash in its upper 22 bits and the name length in its lower 10. The
        // hash decides first, and names are compared only when hashes are equal, so hashed
        // directories are not in name order.
        const uint32_t xa = wa >> 10, xb = wb >> 10;
        if (xa != xb)
          r = xa < xb ? -1 : 1;
        else
          r = name_cmp(a + 12, wa & 0x3ff, b + 12, wb & 0x3ff);
      } else {
        r = name_cmp(a + 10, ld16(a + 8), b + 10, ld16(b + 8));
      }
      break;
    case J_SIBLING_LINK: {
      const uint64_t sa = ld64(a + 8), sb = ld64(b + 8);
      if (sa != sb) r = (sa == 0) ? -1 : (sb == 0) ? 1 : (sa < sb ? -1 : 1);
      break;
    }
    case J_FILE_EXTENT: {
      const uint64_t la = ld64(a + 8), lb = ld64(b + 8);
      // Address ~0 sorts before every other address, not after. Searches for the last extent rely
      // on this: file_extents_end asks for ~0 - 1, and file_extent_at_or_before rejects a record
      // at ~0.
      if (la != lb) r = (la == ~0ull) ? -1 : (lb == ~0ull) ? 1 : (la < lb ? -1 : 1);
      break;
    }
    default:
      break;
  }
  *out_result = r < 0 ? -1 : (r > 0 ? 1 : 0);
  return 0;
}

// May be called repeatedly and from several threads; the registration runs once. The three trees
// share one comparator because the type inside the key selects the rule.
void fs_register_key_cmps() {
  static std::once_flag once;
  std::call_once(once, [] {
    tree_register_key_cmp(OBJ_TYPE_FS_ROOT_TREE, fs_key_cmp);
    tree_register_key_cmp(OBJ_TYPE_EXTENTREF_TREE, fs_key_cmp);
    tree_register_key_cmp(OBJ_TYPE_SNAP_META_TREE, fs_key_cmp);
  });
}

// ---- encoding ---------------------------------------------------------------------------

uint32_t jobj_val_size(const jobj* j) {
  switch (j->type) {
    case J_SNAP_METADATA:
      return 50u + static_cast<const jobj_snap_metadata*>(j)->name_len;
    case J_PHYS_EXTENT:
      return 20;
    case J_INODE: {
      const auto* i = static_cast<const jobj_inode*>(j);
      return J_INODE_VAL_SIZE + (i->xf.count ? xf_blob_size(&i->xf) : 0);
    }
    case J_XATTR:
      return 4u + static_cast<const jobj_xattr*>(j)->xdata_len;
    case J_SIBLING_LINK:
      return 10u + static_cast<const jobj_sibling_link*>(j)->name_len;
    case J_DSTREAM_ID:
      return 4;
    case J_CRYPTO_STATE:
      return 24u + static_cast<const jobj_crypto_state*>(j)->state.key_len;
    case J_FILE_EXTENT:
      return 24;
    case J_DIR_RECORD: {
      const auto* d = static_cast<const jobj_drec*>(j);
      return J_DREC_VAL_SIZE + (d->xf.count ? xf_blob_size(&d->xf) : 0);
    }
    case J_DIR_SIZE:
      return 32;
    case J_SNAP_NAME:
      return 8;
    default:
      return 0;
  }
}

// Encodes the key alone. key_buf must hold J_KEY_BUF bytes, whatever out_key_len contains on
// entry, and out_key_len is left alone on failure.
int jobj_to_key(velk_t* velk, const jobj* j, void* key_buf, uint32_t* out_key_len) {
  uint32_t len = J_KEY_BUF;
  int err = jobj_to_key_val(velk, j, key_buf, &len, nullptr, 0, nullptr);
  if (!err) *out_key_len = len;
  return err;
}

// Turns a record into its stored form; key_val_to_jobj is the reverse, so a layout change has to
// be made in both and in jobj_val_size. in_out_key_len gives the room on entry and the used length
// on return. With a null val_buf only the key is built and out_val_len is not written.
int jobj_to_key_val(velk_t* velk, const jobj* j, void* key_buf, uint32_t* in_out_key_len,
                    void* val_buf, uint32_t val_room, uint32_t* out_val_len) {
  const uint32_t room = *in_out_key_len;
  if (room < 1 || room > 4095) return ORV_EINVAL;
  auto* k = static_cast<uint8_t*>(key_buf);
  auto* v = static_cast<uint8_t*>(val_buf);
  uint64_t id = j->obj_id;
  // All snapshot names share this one id, whatever obj_id the record has, so a snapshot can be
  // looked up by name alone.
  if (j->type == J_SNAP_NAME) id = J_OBJ_ID_MASK;
  if (room < 8) return ORV_E2BIG;
  st64(k, jkey_hdr(id, j->type));
  uint32_t klen = 8;
  // Plain name form: a 2-byte length at offset 8, then the bytes. A 6-byte name gives a key of 16
  // bytes.
  auto put_name = [&](const char* name, uint16_t n) -> int {
    if (10u + n > room) return ORV_E2BIG;
    st16(k + 8, n);
    if (n) memcpy(k + 10, name, n);
    klen = 10u + n;
    return 0;
  };
  int err = 0;
  switch (j->type) {
    case J_XATTR: {
      const auto* x = static_cast<const jobj_xattr*>(j);
      err = put_name(x->name, x->name_len);
      break;
    }
    case J_SNAP_NAME: {
      const auto* x = static_cast<const jobj_snap_name*>(j);
      err = put_name(x->name, x->name_len);
      break;
    }
    case J_SIBLING_LINK:
    case J_FILE_EXTENT:
      if (room < 16) return ORV_E2BIG;
      st64(k + 8, j->type == J_SIBLING_LINK
                      ? static_cast<const jobj_sibling_link*>(j)->sibling_id
                      : static_cast<const jobj_file_extent*>(j)->logical_addr);
      klen = 16;
      break;
    case J_DIR_RECORD: {
      const auto* d = static_cast<const jobj_drec*>(j);
      if (velk_hashed_names(velk)) {
        // The length has only 10 bits in the hashed form, so a name above 1023 bytes is refused
        // rather than spilling into the hash.
        if (12u + d->name_len > room || d->name_len > 0x3ff) return ORV_E2BIG;
        // A length of 5 and a hash of 3 give 5 | 3 << 10 = 3077; decoding masks out 5 and shifts
        // down to 3.
        st32(k + 8, (d->name_len & 0x3ffu) | ((d->name_hash & VELK_NAME_HASH_MASK) << 10));
        if (d->name_len) memcpy(k + 12, d->name, d->name_len);
        klen = 12u + d->name_len;
      } else {
        err = put_name(d->name, d->name_len);
      }
      break;
    }
    case J_ANY:
    case J_SNAP_METADATA:
    case J_PHYS_EXTENT:
    case J_INODE:
    case J_DSTREAM_ID:
    case J_CRYPTO_STATE:
    case J_DIR_SIZE:
      break;
    default:
      return ORV_EINVAL;
  }
  if (err) return err;
  *in_out_key_len = klen;
  if (!v) return 0;
  const uint32_t vlen = jobj_val_size(j);
  if (vlen > val_room) {
    if (j->type == J_INODE)
      NXLOG_ERROR("failed to serialize ino %lld into jval of size %zd\n", (ll)j->obj_id,
                  (ssize_t)val_room);
    else if (j->type == J_DIR_RECORD)
      NXLOG_ERROR("failed to serialize drec %lld/%s into jval of size %zd\n", (ll)j->obj_id,
                  static_cast<const jobj_drec*>(j)->name, (ssize_t)val_room);
    return ORV_E2BIG;
  }
  // Bytes that no field below writes are stored as zeros instead of leftovers from the caller's
  // buffer.
  memset(v, 0, vlen);
  switch (j->type) {
    case J_SNAP_METADATA: {
      const auto* s = static_cast<const jobj_snap_metadata*>(j);
      st64(v, s->extentref_tree_oid);
      st64(v + 8, s->sblock_oid);
      st64(v + 16, s->create_time);
      st64(v + 24, s->change_time);
      st64(v + 32, s->inum);
      st32(v + 40, s->extentref_tree_type);
      st32(v + 44, s->reserved);
      st16(v + 48, s->name_len);
      if (s->name_len) memcpy(v + 50, s->name, s->name_len);
      break;
    }
    case J_PHYS_EXTENT: {
      const auto* p = static_cast<const jobj_phys_extent*>(j);
      // A new extent cannot start with a negative count. Other kinds may carry one, since a
      // JK_REFCNT_UPD record holds a change to add, not a total.
      if (j->kind == JK_NEW && p->refcnt < 0) {
        NXLOG_ERROR("inserting bad phy ext @ %p : kind %d refcnt %d\n", (const void*)p, j->kind,
                    p->refcnt);
        NXLOG_ERROR("bad pext.\n");
        return nx_corruption_detected();
      }
      // The record kind travels in the top four bits of the length word, so the length is masked
      // to keep it out of them. Decoding splits the two again.
      st64(v, (p->length & J_OBJ_ID_MASK) | (static_cast<uint64_t>(j->kind) << 60));
      st64(v + 8, p->owning_obj_id);
      st32(v + 16, static_cast<uint32_t>(p->refcnt));
      break;
    }
    case J_INODE: {
      const auto* i = static_cast<const jobj_inode*>(j);
      st64(v, i->parent_id);
      st64(v + 8, i->private_id);
      st64(v + 16, i->create_time);
      st64(v + 24, i->mod_time);
      st64(v + 32, i->change_time);
      st64(v + 40, i->access_time);
      st64(v + 48, i->internal_flags);
      st32(v + 56, i->nchildren_or_nlink);
      st32(v + 60, i->default_protection_class);
      st32(v + 64, i->change_counter);
      st32(v + 68, i->bsd_flags);
      st32(v + 72, i->uid);
      st32(v + 76, i->gid);
      st16(v + 80, i->mode);
      if (i->xf.count) xf_to_blob(&i->xf, v + J_INODE_VAL_SIZE, vlen - J_INODE_VAL_SIZE);
      break;
    }
    case J_XATTR: {
      const auto* x = static_cast<const jobj_xattr*>(j);
      st16(v, static_cast<uint16_t>(x->flags));
      st16(v + 2, x->xdata_len);
      if (x->xdata_len) memcpy(v + 4, x->data, x->xdata_len);
      break;
    }
    case J_SIBLING_LINK: {
      const auto* s = static_cast<const jobj_sibling_link*>(j);
      st64(v, s->parent_id);
      st16(v + 8, s->name_len);
      if (s->name_len) memcpy(v + 10, s->name, s->name_len);
      break;
    }
    case J_DSTREAM_ID:
      st32(v, static_cast<const jobj_dstream_id*>(j)->refcnt);
      break;
    case J_CRYPTO_STATE: {
      const auto* c = static_cast<const jobj_crypto_state*>(j);
      st32(v, c->refcnt);
      // The 20 bytes of state include key_len, which decoding finds at value offset 22. It must
      // therefore agree with the number of key bytes that follow.
      memcpy(v + 4, &c->state, 20);
      if (c->state.key_len) memcpy(v + 24, c->key, c->state.key_len);
      break;
    }
    case J_FILE_EXTENT: {
      const auto* f = static_cast<const jobj_file_extent*>(j);
      // Length and flags share one word, with the flags in the top byte, so a longer length would
      // run into the flags.
      if (f->length > J_FEXT_MAX_LEN) {
        NXLOG_ERROR("File extent too large (%llu > %llu): laddr %llu, paddr %llu\n",
                    (unsigned long long)f->length, (unsigned long long)J_FEXT_MAX_LEN,
                    (unsigned long long)f->logical_addr, (unsigned long long)f->phys_block_num);
        return ORV_EINVAL;
      }
      st64(v, f->length | (static_cast<uint64_t>(f->flags) << 56));
      st64(v + 8, f->phys_block_num);
      st64(v + 16, f->crypto_id);
      break;
    }
    case J_DIR_RECORD: {
      const auto* d = static_cast<const jobj_drec*>(j);
      st64(v, d->file_id);
      st64(v + 8, d->date_added);
      st16(v + 16, d->flags);
      if (d->xf.count) xf_to_blob(&d->xf, v + J_DREC_VAL_SIZE, vlen - J_DREC_VAL_SIZE);
      break;
    }
    case J_DIR_SIZE: {
      const auto* s = static_cast<const jobj_dir_size*>(j);
      st64(v, s->num_children);
      st64(v + 8, static_cast<uint64_t>(s->total_size));
      st64(v + 16, s->chained_key);
      st64(v + 24, s->gen_count);
      break;
    }
    case J_SNAP_NAME:
      st64(v, static_cast<const jobj_snap_name*>(j)->snap_xid);
      break;
    default:
      return ORV_EINVAL;
  }
  if (out_val_len) *out_val_len = vlen;
  return 0;
}

// Rebuilds a record from stored bytes, or returns null if the key is malformed, the type unknown,
// the value too short for its fixed part and inline bytes, or memory is out. The caller frees the
// result with jobj_free. Nothing in it points back into key or val, apart from what
// xf_init_from_blob may keep.
jobj* key_val_to_jobj(velk_t* velk, const void* key, uint32_t key_len, const void* val,
                      uint32_t val_len) {
  const auto* k = static_cast<const uint8_t*>(key);
  const auto* v = static_cast<const uint8_t*>(val);
  const bool hashed = velk_hashed_names(velk);
  if (!k || !key_ok(k, key_len, hashed)) return nullptr;
  const uint64_t hdr = ld64(k);
  const uint8_t type = static_cast<uint8_t>(hdr >> 60);
  const uint64_t id = hdr & J_OBJ_ID_MASK;
  // key_ok also accepts Any and INVALID because the comparator needs them, but neither describes a
  // stored record.
  if (type < 1 || type > 11) {
    NXLOG_ERROR("*** unknown obj type %d\n", type);
    return nullptr;
  }
  // A missing value counts as empty, so the length checks below reject it before v is read.
  if (!v) val_len = 0;
  jobj* j = nullptr;
  switch (type) {
    case J_SNAP_METADATA: {
      // The fixed 50 bytes are tested first, because the name length used by the second test lies
      // at offset 48 within them.
      if (val_len < 50 || val_len < 50u + ld16(v + 48)) return nullptr;
      const uint16_t n = ld16(v + 48);
      auto* s = static_cast<jobj_snap_metadata*>(jobj_alloc(type, JK_NEW, id, n));
      if (!s) return nullptr;
      s->extentref_tree_oid = ld64(v);
      s->sblock_oid = ld64(v + 8);
      s->create_time = ld64(v + 16);
      s->change_time = ld64(v + 24);
      s->inum = ld64(v + 32);
      s->extentref_tree_type = ld32(v + 40);
      s->reserved = ld32(v + 44);
      if (n) memcpy(s->name, v + 50, n);
      j = s;
      break;
    }
    case J_PHYS_EXTENT: {
      if (val_len < 20) return nullptr;
      const uint64_t w = ld64(v);
      auto* p =
          static_cast<jobj_phys_extent*>(jobj_alloc(type, static_cast<uint8_t>(w >> 60), id, 0));
      if (!p) return nullptr;
      p->length = w & J_OBJ_ID_MASK;
      p->owning_obj_id = ld64(v + 8);
      p->refcnt = static_cast<int32_t>(ld32(v + 16));
      return p;
    }
    case J_INODE: {
      if (val_len < J_INODE_VAL_SIZE) return nullptr;
      auto* i = static_cast<jobj_inode*>(jobj_alloc(type, JK_NEW, id, 0));
      if (!i) return nullptr;
      i->parent_id = ld64(v);
      i->private_id = ld64(v + 8);
      i->create_time = ld64(v + 16);
      i->mod_time = ld64(v + 24);
      i->change_time = ld64(v + 32);
      i->access_time = ld64(v + 40);
      i->internal_flags = ld64(v + 48);
      i->nchildren_or_nlink = ld32(v + 56);
      i->default_protection_class = ld32(v + 60);
      i->change_counter = ld32(v + 64);
      i->bsd_flags = ld32(v + 68);
      i->uid = ld32(v + 72);
      i->gid = ld32(v + 76);
      i->mode = ld16(v + 80);
      if (val_len > J_INODE_VAL_SIZE) {
        int xr = xf_init_from_blob(&i->xf, v + J_INODE_VAL_SIZE, val_len - J_INODE_VAL_SIZE);
        // Damaged extended fields do not fail the load: the error is logged and the inode is
        // returned with its fixed fields, so callers cannot take the extended ones for granted.
        if (xr) {
          NXLOG_ERROR("failed to init extended fields on inode %lld from blob (xfret %d).\n",
                      (ll)id, xr);
        } else {
          void* p = nullptr;
          uint16_t sz = 0;
          if (xf_get_ptr_and_size(&i->xf, INO_EXT_TYPE_NAME, nullptr, &p, &sz) == 0 && sz)
            static_cast<uint8_t*>(p)[sz - 1] = 0;
        }
      }
      return i;
    }
    case J_XATTR: {
      if (val_len < 4 || val_len < 4u + ld16(v + 2)) return nullptr;
      const uint16_t n = ld16(k + 8), d = ld16(v + 2);
      auto* x = static_cast<jobj_xattr*>(jobj_alloc(type, JK_NEW, id, n, d));
      if (!x) return nullptr;
      x->flags = ld16(v);
      if (n) memcpy(x->name, k + 10, n);
      if (d) memcpy(x->data, v + 4, d);
      return x;
    }
    case J_SIBLING_LINK: {
      if (val_len < 10 || val_len < 10u + ld16(v + 8)) return nullptr;
      const uint16_t n = ld16(v + 8);
      auto* s = static_cast<jobj_sibling_link*>(jobj_alloc(type, JK_NEW, id, n));
      if (!s) return nullptr;
      s->sibling_id = ld64(k + 8);
      s->parent_id = ld64(v);
      if (n) memcpy(s->name, v + 10, n);
      return s;
    }
    case J_DSTREAM_ID: {
      if (val_len < 4) return nullptr;
      auto* d = static_cast<jobj_dstream_id*>(jobj_alloc(type, JK_NEW, id, 0));
      if (!d) return nullptr;
      d->refcnt = ld32(v);
      return d;
    }
    case J_CRYPTO_STATE: {
      if (val_len < 24 || val_len < 24u + ld16(v + 22)) return nullptr;
      const uint16_t n = ld16(v + 22);
      auto* c = static_cast<jobj_crypto_state*>(jobj_alloc(type, JK_NEW, id, 0, n));
      if (!c) return nullptr;
      c->refcnt = ld32(v);
      memcpy(&c->state, v + 4, 20);
      if (n) memcpy(c->key, v + 24, n);
      return c;
    }
    case J_FILE_EXTENT: {
      if (val_len < 24) return nullptr;
      auto* f = static_cast<jobj_file_extent*>(jobj_alloc(type, JK_NEW, id, 0));
      if (!f) return nullptr;
      f->logical_addr = ld64(k + 8);
      const uint64_t w = ld64(v);
      f->length = w & J_FEXT_MAX_LEN;
      f->flags = static_cast<uint8_t>(w >> 56);
      f->phys_block_num = ld64(v + 8);
      f->crypto_id = ld64(v + 16);
      return f;
    }
    case J_DIR_RECORD: {
      if (val_len < J_DREC_VAL_SIZE) return nullptr;
      uint16_t n;
      uint32_t hash = 0;
      const uint8_t* name;
      if (hashed) {
        const uint32_t w = ld32(k + 8);
        n = static_cast<uint16_t>(w & 0x3ff);
        hash = w >> 10;
        name = k + 12;
      } else {
        n = ld16(k + 8);
        name = k + 10;
      }
      // Allocates one byte more than the name has. jobj_alloc then sets name_len to n + 1, so it
      // is put back to n below; otherwise the key built from this record would differ from the
      // stored one.
      auto* d = static_cast<jobj_drec*>(jobj_alloc(type, JK_NEW, id, n + 1u));
      if (!d) return nullptr;
      d->name_len = n;
      d->name_hash = hash;
      if (n) memcpy(d->name, name, n);
      d->name[n] = 0;  // a spare NUL so that a damaged name prints safely
      d->file_id = ld64(v);
      d->date_added = ld64(v + 8);
      d->flags = ld16(v + 16);
      if (val_len > J_DREC_VAL_SIZE) {
        if (xf_init_from_blob(&d->xf, v + J_DREC_VAL_SIZE, val_len - J_DREC_VAL_SIZE) != 0)
          NXLOG_ERROR("failed to init extended fields on drec %lld/%s from blob.\n", (ll)id,
                      d->name);
      }
      return d;
    }
    case J_DIR_SIZE: {
      if (val_len < 32) return nullptr;
      auto* s = static_cast<jobj_dir_size*>(jobj_alloc(type, JK_NEW, id, 0));
      if (!s) return nullptr;
      s->num_children = ld64(v);
      s->total_size = static_cast<int64_t>(ld64(v + 8));
      s->chained_key = ld64(v + 16);
      s->gen_count = ld64(v + 24);
      return s;
    }
    case J_SNAP_NAME: {
      if (val_len < 8) return nullptr;
      const uint16_t n = ld16(k + 8);
      auto* s = static_cast<jobj_snap_name*>(jobj_alloc(type, JK_NEW, id, n));
      if (!s) return nullptr;
      s->snap_xid = ld64(v);
      if (n) memcpy(s->name, k + 10, n);
      return s;
    }
    default:
      return nullptr;
  }
  return j;
}

// ---- trees and record operations --------------------------------------------------------

int fs_get_tree(velk_t* velk, int tree_index, uint64_t xid, btree_node_t** out) {
  *out = nullptr;
  velk_sb* sb = velk->sb;
  uint32_t type, subtype;
  uint64_t* oidp;
  pthread_mutex_t* lock = nullptr;
  switch (tree_index) {
    case FS_TREE:
      type = sb->velk_root_tree_type;
      subtype = OBJ_TYPE_FS_ROOT_TREE;
      oidp = &sb->velk_root_tree_oid;
      break;
    case EXTENTREF_TREE:
      type = sb->velk_extentref_tree_type;
      subtype = OBJ_TYPE_EXTENTREF_TREE;
      oidp = &sb->velk_extentref_tree_oid;
      lock = &velk->phys_ext_oid_lock;
      break;
    case SNAP_META_TREE:
      type = sb->velk_snap_meta_tree_type;
      subtype = OBJ_TYPE_SNAP_META_TREE;
      oidp = &sb->velk_snap_meta_tree_oid;
      lock = &velk->snapmeta_oid_lock;
      break;
    default:
      return ORV_EINVAL;
  }
  // For the two trees that have an oid lock, it is held from reading the oid until a changed one
  // is stored. Otherwise two writers could start from the same old root and one new oid would
  // overwrite the other. The FS tree takes no lock here.
  if (lock) pthread_mutex_lock(lock);
  const uint64_t oid = *oidp;
  int err = oid ? tree_get(nx_tree_store(velk->nx), velk, type, oid, xid ? 0 : velk->read_xid, 0,
                           xid ? 1 : 0, subtype, fs_key_cmp, xid, out)
                : ORV_ENOENT;
  // Opening for modification can yield a root with another oid. The superblock must follow and be
  // marked dirty in the same transaction, or later lookups would start from the old root.
  if (!err && xid && (*out)->oid != oid) {
    *oidp = (*out)->oid;
    velk_dirty(velk, xid);
  }
  if (lock) pthread_mutex_unlock(lock);
  return err;
}

void fs_put_tree(btree_node_t* t) { nx_tree_release(t); }

// Common path of the record writers: encodes the record and applies it to a tree already opened
// for xid. The value of how selects the operation: 1 inserts, 2 updates, 3 merges counts into the
// stored value, 4 removes by key. Any other value gives ORV_EINVAL.
int modify_jobj(velk_t* velk, btree_node_t* tree, jobj* j, uint64_t xid, int how) {
  if (j->type == J_ANY || j->type > 11) {
    NXLOG_ERROR("***: unknown obj type %d\n", j->type);
    return ORV_EINVAL;
  }
  uint8_t key[J_KEY_BUF];
  uint32_t klen = sizeof key;
  const uint32_t vsize = jobj_val_size(j);
  uint8_t stack_val[160];
  uint8_t* val = stack_val;
  // Small values are built on the stack; long names, keys or extended fields go to the heap. Both
  // paths meet at the free below, so do not return early in between.
  if (vsize > sizeof stack_val) {
    val = static_cast<uint8_t*>(malloc(vsize));
    if (!val) return ORV_ENOMEM;
  }
  uint32_t vlen = 0;
  int err = jobj_to_key_val(velk, j, key, &klen, how == 4 ? nullptr : val, vsize, &vlen);
  if (!err) {
    switch (how) {
      case 1:
        err = tree_insert(tree, 0, key, klen, val, vlen, xid);
        break;
      case 2:
        err = tree_update(tree, 0, key, klen, val, vlen, xid);
        // An update that finds no room is tried again as an insert with the same key and value.
        if (err == ORV_ENOSPC) err = tree_insert(tree, 0, key, klen, val, vlen, xid);
        break;
      case 3:
        // The merge receives the delta as encoded bytes and the record as context. Since val was
        // encoded earlier, jobj_refcnt_merge can overwrite the fields of j without disturbing the
        // delta.
        err = tree_update_in_place(tree, 0, key, klen, val, vlen, xid, jobj_refcnt_merge, j);
        break;
      case 4:
        err = tree_remove(tree, 0, key, klen, xid);
        break;
      default:
        err = ORV_EINVAL;
    }
  }
  if (val != stack_val) free(val);
  return err;
}

// The kind of the record decides what happens: New and Update are inserted, and a reference count
// update is merged into the stored record. Other kinds are refused, Dead among them.
int insert_jobj(velk_t* velk, int tree_index, jobj* j, uint64_t xid) {
  btree_node_t* t = nullptr;
  int err = fs_get_tree(velk, tree_index, xid, &t);
  if (err) return err;
  switch (j->kind) {
    case JK_NEW:
    case JK_UPDATE:
      err = modify_jobj(velk, t, j, xid, 1);
      break;
    case JK_REFCNT_UPD:
      err = modify_jobj(velk, t, j, xid, 3);
      break;
    default:
      NXLOG_ERROR("X %d\n", j->kind);
      err = ORV_EINVAL;
  }
  fs_put_tree(t);
  // Only a successful write clears the dirty mark; after a failure the inode still counts as
  // unsaved. update_jobj does the same.
  if (!err && j->type == J_INODE) static_cast<jobj_inode*>(j)->mem_flags &= ~JI_DIRTY;
  return err;
}

int update_jobj(velk_t* velk, int tree_index, jobj* j, uint64_t xid) {
  btree_node_t* t = nullptr;
  int err = fs_get_tree(velk, tree_index, xid, &t);
  if (err) return err;
  err = modify_jobj(velk, t, j, xid, 2);
  fs_put_tree(t);
  if (!err && j->type == J_INODE) static_cast<jobj_inode*>(j)->mem_flags &= ~JI_DIRTY;
  return err;
}

// Only the key fields of j matter here, as no value is encoded for a removal.
int remove_jobj(velk_t* velk, int tree_index, jobj* j, uint64_t xid) {
  btree_node_t* t = nullptr;
  int err = fs_get_tree(velk, tree_index, xid, &t);
  if (err) return err;
  err = modify_jobj(velk, t, j, xid, 4);
  fs_put_tree(t);
  return err;
}

// Finds the record with exactly the key of key_jobj, so its id, type and key fields must be filled
// in. On success the caller owns *out and frees it with jobj_free; on any error it is null. A
// record that is found but cannot be decoded is reported as corruption, not as missing.
int lookup_jobj(velk_t* velk, int tree_index, uint64_t* hint, const jobj* key_jobj, jobj** out) {
  *out = nullptr;
  btree_node_t* t = nullptr;
  int err = fs_get_tree(velk, tree_index, 0, &t);
  if (err) return err;
  // One allocation serves both: the key takes the first J_KEY_BUF bytes and the value follows. The
  // lookup overwrites the search key with the key it found.
  auto* buf = static_cast<uint8_t*>(malloc(J_KEY_BUF + J_VAL_BUF));
  if (!buf) {
    fs_put_tree(t);
    return ORV_ENOMEM;
  }
  uint32_t klen = J_KEY_BUF;
  err = jobj_to_key(velk, key_jobj, buf, &klen);
  uint32_t vlen = J_VAL_BUF;
  if (!err)
    err = tree_lookup(t, velk->read_xid, buf, &klen, J_KEY_BUF, buf + J_KEY_BUF, &vlen, hint);
  if (!err) {
    *out = key_val_to_jobj(velk, buf, klen, buf + J_KEY_BUF, vlen);
    if (!*out) err = nx_corruption_detected();
  }
  free(buf);
  fs_put_tree(t);
  return err;
}

// The stream's FileExtent record at or before `offset` (2 when there is none).
static int file_extent_at_or_before(velk_t* velk, uint64_t dstream_id, uint64_t offset,
                                    uint64_t* hint, jobj_file_extent** out) {
  *out = nullptr;
  btree_node_t* t = nullptr;
  int err = fs_get_tree(velk, FS_TREE, 0, &t);
  if (err) return err;
  auto* buf = static_cast<uint8_t*>(malloc(J_KEY_BUF + J_VAL_BUF));
  if (!buf) {
    fs_put_tree(t);
    return ORV_ENOMEM;
  }
  st64(buf, jkey_hdr(dstream_id, J_FILE_EXTENT));
  st64(buf + 8, offset);
  uint32_t klen = 16, vlen = J_VAL_BUF;
  err = tree_lookup_le(t, velk->read_xid, buf, &klen, J_KEY_BUF, buf + J_KEY_BUF, &vlen, hint);
  if (!err) {
    jobj* j = key_val_to_jobj(velk, buf, klen, buf + J_KEY_BUF, vlen);
    auto* f = static_cast<jobj_file_extent*>(j);
    // The nearest lower key may belong to another object or type, for instance when the stream has
    // no extent this early. Such a neighbour counts as not found.
    if (!j || j->type != J_FILE_EXTENT || j->obj_id != (dstream_id & J_OBJ_ID_MASK) ||
        f->logical_addr == ~0ull) {
      jobj_free(j);
      err = ORV_ENOENT;
    } else {
      // The flags byte has meaning only on volumes with this feature flag, so it is cleared
      // elsewhere. Records obtained through lookup_jobj or iterate_jobjs keep the stored flags.
      if (!(velk->sb->velk_fs_flags & VELK_FS_EXTENT_FLAGS)) f->flags = 0;
      *out = f;
    }
  }
  free(buf);
  fs_put_tree(t);
  return err;
}

int lookup_file_extent(velk_t* velk, uint64_t dstream_id, uint64_t offset, uint64_t* hint,
                       jobj** out) {
  *out = nullptr;
  jobj_file_extent* f = nullptr;
  int err = file_extent_at_or_before(velk, dstream_id, offset, hint, &f);
  if (err) return err;
  // The nearest record may end before the offset. An extent at 4096 of length 8192 covers bytes up
  // to 12287, so offset 12288 gives ORV_ENOENT. fs_read_stream then calls file_extents_end to tell
  // a tail hole from a gap.
  if (f->logical_addr + f->length <= offset) {
    jobj_free(f);
    return ORV_ENOENT;
  }
  *out = f;
  return 0;
}

int file_extents_end(velk_t* velk, uint64_t dstream_id, uint64_t* end) {
  *end = 0;
  uint64_t hint = 0;
  jobj_file_extent* f = nullptr;
  // ~0 itself would sort before all extents, so the search uses the largest address that sorts
  // last and lands on the stream's final record. A stream without extents ends at 0, with success.
  int err = file_extent_at_or_before(velk, dstream_id, ~0ull - 1, &hint, &f);
  if (err == ORV_ENOENT) return 0;
  if (err) return err;
  *end = f->logical_addr + f->length;
  jobj_free(f);
  return 0;
}

// Walks records in key order from start and calls back for each match. Start type Any with id 0
// covers the whole tree, Any with another id covers that object, and a real type covers only that
// type. A non-zero callback result stops the walk and is returned as it is, so it cannot be told
// from a tree error of the same value.
int iterate_jobjs_with_hint(velk_t* velk, int tree_index, uint64_t xid, const jobj* start,
                            jobj_iter_fn callback, void* ctx, uint64_t* hint) {
  btree_node_t* t = nullptr;
  int err = fs_get_tree(velk, tree_index, 0, &t);
  if (err) return err;
  auto* buf = static_cast<uint8_t*>(malloc(J_KEY_BUF + J_VAL_BUF));
  if (!buf) {
    fs_put_tree(t);
    return ORV_ENOMEM;
  }
  uint32_t klen = J_KEY_BUF;
  err = jobj_to_key(velk, start, buf, &klen);
  const bool any = start->type == J_ANY && start->obj_id == 0;
  tree_iterator_t it{};
  if (!err)
    err = tree_iterator_init_with_hint(&it, t, xid ? xid : velk->read_xid, TREE_ITER_START_GT, buf,
                                       klen, J_KEY_BUF, buf + J_KEY_BUF, J_VAL_BUF, hint);
  // Finding nothing at the start is an empty walk, not a failure, so the caller gets 0 without a
  // callback.
  if (err == ORV_ENOENT)
    err = 0;
  else if (!err) {
    // Every walk over records is bounded by the records the tree can hold: the iterator
    // itself ends; a callback ends it early.
    while (!(it.flags & TREE_ITER_DONE)) {
      const uint8_t* k = static_cast<const uint8_t*>(it.key);
      if (it.key_len < 8) {
        err = nx_corruption_detected();
        break;
      }
      const uint64_t hdr = ld64(k);
      if (!any) {
        // Keys are sorted by id and type, so the first mismatch ends the range. The start id is
        // compared unmasked: one with bits above J_OBJ_ID_MASK would match nothing.
        if ((hdr & J_OBJ_ID_MASK) != start->obj_id) break;
        if (start->type != J_ANY && (hdr >> 60) != start->type) break;
      }
      jobj* j = key_val_to_jobj(velk, it.key, it.key_len, it.val, it.val_len);
      if (!j) {
        err = nx_corruption_detected();
        break;
      }
      int r = callback(j, ctx);
      // The record lives only during the callback. One that wants to keep it must take a
      // jobj_copy.
      jobj_free(j);
      if (r) {
        err = r;
        break;
      }
      int e = tree_iterator_next(&it);
      // ORV_ENOENT is not treated as a failure here; whether the walk is over is decided by the
      // DONE flag in the loop condition.
      if (e && e != ORV_ENOENT) {
        err = e;
        break;
      }
    }
    tree_iterator_done(&it);
  }
  free(buf);
  fs_put_tree(t);
  return err;
}

int iterate_jobjs(velk_t* velk, int tree_index, uint64_t xid, const jobj* start,
                  jobj_iter_fn callback, void* ctx) {
  return iterate_jobjs_with_hint(velk, tree_index, xid, start, callback, ctx, nullptr);
}

// ---- merge and print --------------------------------------------------------------------

void jobj_refcnt_merge(void* ctx, void*, const void* key, uint32_t klen, void* node_val,
                       const void* new_val, uint32_t node_vlen) {
  auto* j = static_cast<jobj*>(ctx);
  auto* nv = static_cast<uint8_t*>(node_val);
  const auto* in = static_cast<const uint8_t*>(new_val);
  const uint8_t type =
      klen >= 8 ? static_cast<uint8_t>(ld64(static_cast<const uint8_t*>(key)) >> 60) : 0;
  switch (type) {
    case J_PHYS_EXTENT:
      if (node_vlen < 20) return;
      // Hands the count from before the merge back in the caller's record, so the caller can work
      // out the new one. The stream and crypto cases do likewise.
      static_cast<jobj_phys_extent*>(j)->refcnt = static_cast<int32_t>(ld32(nv + 16));
      // Unsigned addition also serves for decrements: a stored 3 plus a delta of -1, encoded as
      // 0xFFFFFFFF, wraps to 2.
      st32(nv + 16, ld32(nv + 16) + ld32(in + 16));
      return;
    case J_DSTREAM_ID:
      if (node_vlen < 4) return;
      static_cast<jobj_dstream_id*>(j)->refcnt = ld32(nv);
      st32(nv, ld32(nv) + ld32(in));
      return;
    case J_CRYPTO_STATE:
      if (node_vlen < 4) return;
      static_cast<jobj_crypto_state*>(j)->refcnt = ld32(nv);
      st32(nv, ld32(nv) + ld32(in));
      return;
    case J_DIR_SIZE:
      if (node_vlen < 32) return;
      st64(nv, ld64(nv) + ld64(in));
      st64(nv + 8, ld64(nv + 8) + ld64(in + 8));
      // The generation count rises by one per merge and ignores the delta's own value. The chained
      // key is not changed; it is copied back to the caller's record.
      st64(nv + 24, ld64(nv + 24) + 1);
      static_cast<jobj_dir_size*>(j)->chained_key = ld64(nv + 16);
      return;
    default:
      NXLOG_ERROR("don't know how to merge refcounts on objects of type %d\n", type);
  }
}

// Formats raw key and value bytes for logs without decoding them into a record, so damaged data
// can be shown too. Lengths are checked before reading, and output that does not fit is cut. With
// valid false, a dot stands in for the value.
void jobj_print(char* buf, uint32_t room, const void* key, uint32_t key_len, const void* val,
                uint32_t val_len, bool valid) {
  if (room == 0) return;
  buf[0] = 0;
  appender a{buf, room};
  const auto* k = static_cast<const uint8_t*>(key);
  const auto* v = static_cast<const uint8_t*>(val);
  if (!k || key_len < 8) {
    a.add("<BAD-KEY-LEN>");
    return;
  }
  const uint64_t hdr = ld64(k);
  const uint8_t t = static_cast<uint8_t>(hdr >> 60);
  char tbuf[16], kbuf[16];
  const char* tn = type_name(t);
  if (!tn) {
    snprintf(tbuf, sizeof tbuf, "type:%d", t);
    tn = tbuf;
  }
  uint8_t kind = JK_NEW;
  // Only PhysExtent stores its kind, in the top bits of the value; other records are shown as New.
  if (t == J_PHYS_EXTENT && v && val_len >= 8) kind = static_cast<uint8_t>(ld64(v) >> 60);
  a.add("id:%lld %s %s", (ll)(hdr & J_OBJ_ID_MASK), tn, kind_name(kind, kbuf, sizeof kbuf));
  // Limits a stored name length to the bytes the key really has: offset 10, length 50 and a
  // 20-byte key give 10.
  auto name_at = [&](uint32_t off, uint32_t n) {
    if (off > key_len)
      n = 0;
    else if (n > key_len - off)
      n = key_len - off;
    return n;
  };
  switch (t) {
    case J_XATTR:
      if (key_len >= 10) {
        uint32_t n = name_at(10, ld16(k + 8));
        a.add(" %d:%.*s", (int)ld16(k + 8), (int)n, reinterpret_cast<const char*>(k + 10));
      }
      break;
    case J_SIBLING_LINK:
    case J_FILE_EXTENT:
      if (key_len >= 16) a.add(" %lld", (ll)ld64(k + 8));
      break;
    case J_DIR_RECORD:
    case J_SNAP_NAME:
      if (key_len >= 10) {
        const uint16_t n16 = ld16(k + 8);
        // No volume is at hand to tell which DirRecord layout applies, so it is judged from the
        // bytes: a plain length that fits the key and a name ending in NUL. A 3-byte "ab" with its
        // NUL in a 13-byte key passes because byte 12 is zero. SnapName has only the plain form.
        const bool plain =
            t == J_SNAP_NAME || (10u + n16 <= key_len && n16 > 0 && k[10 + n16 - 1] == 0);
        if (!plain && key_len >= 12) {
          const uint32_t w = ld32(k + 8);
          uint32_t n = name_at(12, w & 0x3ff);
          a.add(" 0x%06x:%u:%.*s", w >> 10, w & 0x3ff, (int)n,
                reinterpret_cast<const char*>(k + 12));
        } else {
          uint32_t n = name_at(10, n16);
          a.add(" %u:%.*s", (unsigned)n16, (int)n, reinterpret_cast<const char*>(k + 10));
        }
      }
      break;
    default:
      break;
  }
  if (!v) return;
  a.add(" ");
  if (!valid) {
    a.add(".");
    return;
  }
  switch (t) {
    case J_PHYS_EXTENT:
      if (val_len >= 20)
        a.add("len:%lld owning_obj_id:%lld refcnt: %d", (ll)(ld64(v) & J_OBJ_ID_MASK),
              (ll)ld64(v + 8), (int)ld32(v + 16));
      break;
    case J_INODE:
      if (val_len >= J_INODE_VAL_SIZE) {
        const uint16_t mode = ld16(v + 80);
        a.add(
            "parent:%lld private:%lld flags:0x%llx mode:%o uid/gid:%d/%d bsdflags:0x%x %s:%d "
            "cr8:mod:chg:acc %lld:%lld:%lld:%lld",
            (ll)ld64(v), (ll)ld64(v + 8), (unsigned long long)ld64(v + 48), mode, (int)ld32(v + 72),
            (int)ld32(v + 76), ld32(v + 68), (mode & 0xF000) == 0x4000 ? "nchildren" : "nlink",
            (int)ld32(v + 56), (ll)ld64(v + 16), (ll)ld64(v + 24), (ll)ld64(v + 32),
            (ll)ld64(v + 40));
      }
      break;
    case J_XATTR:
      if (val_len >= 4) a.add("flags:0x%x", ld16(v));
      break;
    case J_SIBLING_LINK:
      if (val_len >= 10) {
        uint32_t n = ld16(v + 8);
        // The value's name length is limited to the bytes present, while the printed number stays
        // as stored, so a mismatch shows up in the log.
        if (n > val_len - 10) n = val_len - 10;
        a.add("parent:%lld name:%d:%.*s", (ll)ld64(v), (int)ld16(v + 8), (int)n,
              reinterpret_cast<const char*>(v + 10));
      }
      break;
    case J_DSTREAM_ID:
      if (val_len >= 4) a.add("refcnt:%d", (int)ld32(v));
      break;
    case J_CRYPTO_STATE:
      if (val_len >= 24) a.add("crypto state persistent class 0x%x,", ld32(v + 12));
      break;
    case J_FILE_EXTENT:
      if (val_len >= 24)
        a.add("len:%lld phys:%lld crypto:%lld flags:%llx", (ll)(ld64(v) & J_FEXT_MAX_LEN),
              (ll)ld64(v + 8), (ll)ld64(v + 16), (unsigned long long)(ld64(v) >> 56));
      break;
    case J_DIR_RECORD:
      if (val_len >= J_DREC_VAL_SIZE)
        a.add("file-id: %lld date-added:%lld flags:0x%x", (ll)ld64(v), (ll)ld64(v + 8),
              ld16(v + 16));
      break;
    case J_DIR_SIZE:
      if (val_len >= 32)
        a.add("num children:%lld total size:%lld gen-count:%lld chained-key: %lld", (ll)ld64(v),
              (ll)ld64(v + 8), (ll)ld64(v + 24), (ll)ld64(v + 16));
      break;
    case J_SNAP_NAME:
      if (val_len >= 8) a.add("snap_xid:%llu", (unsigned long long)ld64(v));
      break;
    case J_SNAP_METADATA:
      if (val_len >= 50) {
        uint32_t n = ld16(v + 48);
        if (n > val_len - 50) n = val_len - 50;
        a.add(
            "ef_oid:%llu sb_oid:%llu create_time:%llu inum:%llu ctime:%llu ef_type:0x%x rsrvd:%u "
            "name:%u:%.*s",
            (unsigned long long)ld64(v), (unsigned long long)ld64(v + 8),
            (unsigned long long)ld64(v + 16), (unsigned long long)ld64(v + 32),
            (unsigned long long)ld64(v + 24), ld32(v + 40), ld32(v + 44), (unsigned)ld16(v + 48),
            (int)n, reinterpret_cast<const char*>(v + 50));
      }
      break;
    default:
      a.add("---UNKNOWN---");
  }
}
