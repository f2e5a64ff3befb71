// Extended attributes. See xattr.h.
#include "container/volume/xattr.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container/core/nxlog.h"
#include "container/tree/tree.h"
#include "container/volume/crypto.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/phys_ext.h"
#include "container/volume/velk.h"
#include "platform/base/errors.h"

namespace {

// Builds the search key for a lookup, or returns null. A name must be 1 to 0xfffe bytes long, and
// strnlen stops at 0x10000, so an overlong name is turned down without being read to its end. Null
// also stands for a failed allocation, and the lookup reports ORV_ENOMEM for both. The terminator
// is counted and copied, as in the records fs_set_xattr builds, so key and stored name have equal
// lengths.
jobj_xattr* make_key(uint64_t oid, const char* name, uint8_t kind) {
  const size_t n = strnlen(name, 0x10000);
  if (n == 0 || n >= 0xffff) return nullptr;
  auto* x = static_cast<jobj_xattr*>(jobj_alloc(J_XATTR, kind, oid, static_cast<uint32_t>(n + 1)));
  if (!x) return nullptr;
  memcpy(x->name, name, n + 1);
  return x;
}

}  // namespace

// On success the caller owns *out and must free it with jobj_free; on error *out is null.
int fs_lookup_xattr_with_hint(velk_t* velk, uint64_t oid, uint64_t* hint, const char* name,
                              jobj_xattr** out) {
  *out = nullptr;
  jobj_xattr* key = make_key(oid, name, JK_ANY);
  if (!key) return ORV_ENOMEM;
  jobj* j = nullptr;
  int err = lookup_jobj(velk, FS_TREE, hint, key, &j);
  jobj_free(key);
  if (err) return err;
  *out = static_cast<jobj_xattr*>(j);
  return 0;
}

int fs_lookup_xattr(velk_t* velk, uint64_t oid, uint64_t* hint, const char* name,
                    jobj_xattr** out) {
  return fs_lookup_xattr_with_hint(velk, oid, hint, name, out);
}

// A value that is too long, or a size check answering ORV_ERANGE, is a normal "no": the result is
// 0 with *out false. The sums agree with fs_set_xattr when name_len counts the terminator: "abc"
// is 4 here and 3 there, and 4 + 10 and 3 + 11 both give 14.
int xattr_fits_inline(velk_t* velk, uint32_t name_len, uint64_t data_len, bool* out) {
  *out = false;
  if (data_len > XATTR_MAX_EMBEDDED) return 0;
  btree_node_t* t = nullptr;
  int err = fs_get_tree(velk, FS_TREE, 0, &t);
  if (err) return err;
  err = tree_entry_size_check(t, name_len + 10, static_cast<uint32_t>(data_len) + 4);
  fs_put_tree(t);
  if (err == 0)
    *out = true;
  else if (err == ORV_ERANGE)
    err = 0;
  return err;
}

// Creates or replaces an attribute. The storage form is chosen first, then any old stream
// reference is saved, a new stream is written if needed, and the record goes into the tree last.
int fs_set_xattr(velk_t* velk, uint64_t oid, const char* name, const void* value, uint32_t len,
                 uint64_t xid) {
  btree_node_t* t = nullptr;
  int err = fs_get_tree(velk, FS_TREE, xid, &t);
  if (err) return err;
  const size_t n = strnlen(name, 0x10000);
  bool embed = false;
  if (len <= XATTR_MAX_EMBEDDED) {
    // ORV_ERANGE only rules out embedding, so even a short value can end up in a stream when its
    // record would not fit a node. Other errors end the call.
    err = tree_entry_size_check(t, static_cast<uint32_t>(n) + 11, len + 4);
    if (err == 0)
      embed = true;
    else if (err != ORV_ERANGE) {
      fs_put_tree(t);
      return err;
    }
  }
  const bool link = strcmp(name, VELK_SYMLINK_XATTR) == 0;
  // A record this one replaces: its data stream is released once the new record is in.
  jobj_xattr* prev = nullptr;
  // Copied out of the old record because prev is freed well before the release at the end.
  uint8_t prev_stream[48];
  bool prev_has_stream = false;
  if (fs_lookup_xattr(velk, oid, nullptr, name, &prev) == 0) {
    prev_has_stream = xattr_get_dstream(prev, prev_stream) == 0;
    jobj_free(prev);
  }
  uint8_t stream_val[48];
  if (!embed) {
    // The tree is given back while xattr_write_stream inserts records of its own into FS_TREE,
    // then fetched again for the attribute's record.
    fs_put_tree(t);
    t = nullptr;
    err = xattr_write_stream(velk, oid, value, len, xid, stream_val);
    if (err) return err;
    err = fs_get_tree(velk, FS_TREE, xid, &t);
    if (err) return err;
  }
  // A streamed value takes 48 bytes in the record whatever its length: the 8-byte stream id, then
  // the dstream. For a 10000-byte value dlen is 48.
  const uint32_t dlen = embed ? len : 48;
  auto* x = static_cast<jobj_xattr*>(
      jobj_alloc(J_XATTR, JK_NEW, oid, static_cast<uint32_t>(n + 1), dlen));
  if (!x) {
    fs_put_tree(t);
    return ORV_ENOMEM;
  }
  memcpy(x->name, name, n + 1);
  if (embed && len) memcpy(x->data, value, len);
  if (!embed) memcpy(x->data, stream_val, 48);
  // One of the two storage flags is set, and the link name adds the protected flag. An embedded
  // link target gets 0x2 | 0x4 = 0x6, which fs_remove_xattr refuses to delete without force.
  x->flags =
      (embed ? XATTR_DATA_EMBEDDED : XATTR_DATA_STREAM) | (link ? XATTR_FILE_SYSTEM_OWNED : 0);
  err = modify_jobj(velk, t, x, xid, 1);
  jobj_free(x);
  fs_put_tree(t);
  // Must follow a successful modify_jobj: if that fails, the old record is still in use and needs
  // its stream.
  if (!err && prev_has_stream) {
    uint64_t id = 0;
    dstream ds{};
    memcpy(&id, prev_stream, 8);
    memcpy(&ds, prev_stream + 8, sizeof ds);
    xattr_release_stream(velk, id, &ds, xid);
  }
  return err;
}

// Makes a stream in order: crypto id, J_DSTREAM_ID record with one reference, data. out48 is
// filled only on success, and no attribute refers to the stream until the caller stores those
// bytes in a record.
int xattr_write_stream(velk_t* velk, uint64_t oid, const void* value, uint32_t len, uint64_t xid,
                       uint8_t out48[48]) {
  const uint64_t id = fs_next_obj_id(velk);
  uint64_t crypto = id;
  int err = get_new_crypto_id(velk, 4, true, xid, &crypto);
  if (err) return err;
  jobj_dstream_id d{};
  d.type = J_DSTREAM_ID;
  d.kind = JK_NEW;
  d.len = sizeof d;
  d.obj_id = id & J_OBJ_ID_MASK;
  d.refcnt = 1;
  err = insert_jobj(velk, FS_TREE, &d, xid);
  if (err) return err;
  dstream ds{};
  ds.default_crypto_id = crypto;
  stream_ref s{velk, nullptr, id, oid, &ds};
  uint64_t written = 0;
  err = fs_write_stream(&s, 0, value, len, &written);
  // A short write without an error code still counts as failure, since the record would describe a
  // truncated value.
  if (!err && written != len) err = ORV_EIO;
  if (!err) ds.bytes_written = written;
  if (err) {
    // ds already holds the crypto id, so the release can drop that reference too. The write's
    // error is returned, not the release's.
    xattr_release_stream(velk, id, &ds, xid);
    return err;
  }
  memcpy(out48, &id, 8);
  memcpy(out48 + 8, &ds, sizeof ds);
  return 0;
}

// Takes a stream apart: extents, crypto reference, then the J_DSTREAM_ID record. ds must belong to
// the stream id, as it names the crypto state to drop. If the extents fail, the other two are left
// alone.
int xattr_release_stream(velk_t* velk, uint64_t id, dstream* ds, uint64_t xid) {
  remove_extents_ctx c{};
  c.velk = velk;
  c.dstream_id = id;
  c.ds = ds;
  c.xid = xid;
  int err = remove_extents_in_tx_batches(&c);
  if (err) return err;
  uint64_t own = 0;
  uint64_t use = xid;
  // With a zero xid a transaction is opened here for the last two steps. own stays zero when the
  // caller supplied one, so only a transaction opened here is closed here.
  if (!xid) {
    err = fs_tx_enter_recursively(velk, FS_TX_DELETE, 2, 0, &own);
    if (err) return err;
    use = own;
  }
  int cerr = decrement_crypto_state_refcnt(velk, ds->default_crypto_id, use);
  if (cerr)
    NXLOG_INFO("xattr %lld:%s err %d decrementing crypto state id %lld (xattr dstream id %lld)\n",
               (long long)id, "", cerr, (long long)ds->default_crypto_id, (long long)id);
  jobj_dstream_id d{};
  d.type = J_DSTREAM_ID;
  d.kind = JK_DEAD;
  d.len = sizeof d;
  d.obj_id = id & J_OBJ_ID_MASK;
  remove_jobj(velk, FS_TREE, &d, use);
  if (own) fs_tx_leave(velk, FS_TX_DELETE, 2, 0, own);
  return 0;
}

// out is emptied first, so an absent attribute leaves it empty. After a failed stream read it
// keeps its resized length, so the result must be checked before out is used.
int fs_read_xattr(velk_t* velk, uint64_t oid, const char* name, std::string* out) {
  out->clear();
  jobj_xattr* x = nullptr;
  int err = fs_lookup_xattr(velk, oid, nullptr, name, &x);
  if (err) return err;
  uint8_t st[48];
  if (xattr_get_dstream(x, st) == 0) {
    uint64_t id = 0;
    dstream ds{};
    memcpy(&id, st, 8);
    memcpy(&ds, st + 8, sizeof ds);
    // Tested before the resize, so a stored size cannot demand more than 64 MiB and the 32-bit
    // cast below loses nothing.
    if (ds.size > XATTR_STREAM_MAX) {
      jobj_free(x);
      return ORV_EFBIG;
    }
    out->resize(ds.size);
    uint32_t got = 0;
    err = fs_read_stream(velk, id, ds.size, 0, out->data(), static_cast<uint32_t>(ds.size), &got);
    if (!err && got != ds.size) err = ORV_EIO;
  } else {
    out->assign(reinterpret_cast<const char*>(x->data), x->xdata_len);
  }
  jobj_free(x);
  return err;
}

// Doubles as the test for a streamed value: ORV_ENOENT tells callers to treat the data as
// embedded. The length check keeps the copy from running past a shorter record.
int xattr_get_dstream(const jobj_xattr* x, void* out48) {
  if (!(x->flags & XATTR_DATA_STREAM) || x->xdata_len < 48) return ORV_ENOENT;
  memcpy(out48, x->data, 48);
  return 0;
}

int fs_remove_xattr(velk_t* velk, uint64_t oid, uint64_t* hint, const char* name, int force,
                    uint64_t xid) {
  jobj_xattr* x = nullptr;
  int err = fs_lookup_xattr_with_hint(velk, oid, hint, name, &x);
  if (err) return err;
  // Checked before anything is released, so a refused removal changes nothing.
  if ((x->flags & XATTR_FILE_SYSTEM_OWNED) && !force) {
    jobj_free(x);
    return ORV_EINVAL;
  }
  uint8_t st[48];
  if (xattr_get_dstream(x, st) == 0) {
    // A stream attribute's extents and crypto reference go before its record.
    uint64_t id = 0;
    dstream ds{};
    memcpy(&id, st, 8);
    memcpy(&ds, st + 8, sizeof ds);
    err = xattr_release_stream(velk, id, &ds, xid);
    if (err) {
      jobj_free(x);
      return err;
    }
  }
  uint64_t own = 0;
  // The stream release above received xid as given; with zero it has used transactions of its own,
  // and this one covers just the record.
  if (xid == 0) {
    err = fs_tx_enter_recursively(velk, FS_TX_DELETE, 1, 0, &own);
    if (err) {
      jobj_free(x);
      return err;
    }
  }
  // The record that was looked up serves as its own removal key.
  x->kind = JK_DEAD;
  err = remove_jobj(velk, FS_TREE, x, xid ? xid : own);
  jobj_free(x);
  if (own) fs_tx_leave(velk, FS_TX_DELETE, 1, 0, own);
  return err;
}

namespace {

int collect_names(jobj* j, void* ctx) {
  auto* v = static_cast<std::vector<std::string>*>(ctx);
  if (j->type != J_XATTR) return 0;
  auto* x = static_cast<jobj_xattr*>(j);
  // name_len bounds the scan if the terminator is missing; otherwise the string ends before it.
  v->emplace_back(x->name, strnlen(x->name, x->name_len));
  return 0;
}

}  // namespace

// Names are gathered first and removed after the walk, so the tree is not changed during
// iteration. Force is set, so protected attributes go too. The first failure stops the loop and
// leaves the later names in place.
int remove_all_xattrs(velk_t* velk, jobj_inode* inode, uint64_t xid) {
  std::vector<std::string> names;
  jobj_xattr* start = static_cast<jobj_xattr*>(jobj_alloc(J_XATTR, JK_ANY, inode->obj_id, 0));
  if (!start) return ORV_ENOMEM;
  int err = iterate_jobjs(velk, FS_TREE, 0, start, collect_names, &names);
  jobj_free(start);
  if (err) return err;
  for (const std::string& n : names) {
    err = fs_remove_xattr(velk, inode->obj_id, &inode->child_hint, n.c_str(), 1, xid);
    if (err) return err;
  }
  return 0;
}

int copy_symlink_target(velk_t* velk, jobj_inode* from, jobj_inode* to, uint64_t xid) {
  jobj_xattr* x = nullptr;
  if (fs_lookup_xattr(velk, from->obj_id, &from->child_hint, VELK_SYMLINK_XATTR, &x) != 0)
    return ORV_EINVAL;
  // Setting it under the link name makes fs_set_xattr mark the new record as protected.
  int err = fs_set_xattr(velk, to->obj_id, VELK_SYMLINK_XATTR, x->data, x->xdata_len, xid);
  jobj_free(x);
  return err;
}

// The collected records are rewritten in memory with the target's id and inserted as new ones, so
// both streams share the same blocks.
int copy_stream_extents(velk_t* velk, uint64_t from_stream, uint64_t to_stream, uint64_t xid) {
  std::vector<jobj_file_extent*> list;
  int err = fs_collect_extents(velk, from_stream, &list);
  const uint64_t bs = fs_block_size(velk);
  size_t done = 0;
  // Each copy's steps: record, crypto reference, block reference.
  int stage = 0;
  for (; !err && done < list.size(); done++) {
    jobj_file_extent* f = list[done];
    f->obj_id = to_stream & J_OBJ_ID_MASK;
    f->kind = JK_NEW;
    stage = 0;
    err = insert_jobj(velk, FS_TREE, f, xid);
    // An extent with block number zero has no blocks to share, so it takes no references and its
    // record is the whole copy.
    if (!err && f->phys_block_num) {
      stage = 1;
      err = fs_insert_crypto_state(velk, f->crypto_id, xid);
      if (!err) {
        stage = 2;
        err = fs_phys_range_ref(velk, xid, f->phys_block_num, f->length / bs);
      }
    }
    if (err) break;
  }
  if (err) {
    // The failing extent's error is returned and every copy made is taken back.
    for (size_t i = 0; i <= done && i < list.size(); i++) {
      jobj_file_extent* f = list[i];
      // Extents before done finished all three steps; the failing one got as far as stage. If the
      // second extent fails at its block reference, done is 1 and stage 2: the first loses record,
      // crypto and block references, the second only record and crypto reference.
      const int reached = i < done ? 3 : stage;
      if (i == done && reached == 0) continue;  // its record was never inserted
      f->kind = JK_DEAD;
      remove_jobj(velk, FS_TREE, f, xid);
      if (f->phys_block_num && reached >= 2) decrement_crypto_state_refcnt(velk, f->crypto_id, xid);
      if (f->phys_block_num && reached >= 3)
        fs_phys_range_unref(velk, xid, f->phys_block_num, f->length / bs);
    }
  }
  for (jobj_file_extent* f : list) jobj_free(f);
  return err;
}

namespace {

struct clone_ctx {
  velk_t* velk;
  uint64_t source;
  uint64_t target;
  uint64_t xid;
  int result;
  std::vector<jobj_xattr*>* list;
};

// Keeps copies that clone_xattrs later frees. The -1 only ends the walk; the real error travels in
// result.
int collect_xattrs(jobj* j, void* ctx) {
  auto* c = static_cast<clone_ctx*>(ctx);
  if (j->type != J_XATTR) return 0;
  jobj* copy = jobj_copy(j);
  if (!copy) {
    c->result = ORV_ENOMEM;
    return -1;
  }
  c->list->push_back(static_cast<jobj_xattr*>(copy));
  return 0;
}

}  // namespace

// Collects first and inserts afterwards, so new records do not enter the tree during the walk. A
// failed attribute is logged and the next one tried, except that ORV_ENOMEM ends the loop.
int clone_xattrs(velk_t* velk, jobj_inode* source, uint64_t target_oid, uint64_t xid) {
  std::vector<jobj_xattr*> list;
  clone_ctx c{velk, source->obj_id, target_oid, xid, 0, &list};
  jobj_xattr* start = static_cast<jobj_xattr*>(jobj_alloc(J_XATTR, JK_ANY, source->obj_id, 0));
  if (!start) return ORV_ENOMEM;
  int err = iterate_jobjs(velk, FS_TREE, 0, start, collect_xattrs, &c);
  jobj_free(start);
  if (err == -1) err = 0;
  if (!err) err = c.result;
  int result = err;
  for (jobj_xattr* x : list) {
    if (result == ORV_ENOMEM) break;
    if (x->flags & XATTR_FILE_SYSTEM_OWNED) continue;  // link targets: copy_symlink_target
    x->obj_id = target_oid & J_OBJ_ID_MASK;
    x->kind = JK_NEW;
    uint8_t st[48];
    int e = 0;
    if (xattr_get_dstream(x, st) == 0) {
      uint64_t old_id = 0;
      dstream ds{};
      memcpy(&old_id, st, 8);
      memcpy(&ds, st + 8, sizeof ds);
      const uint64_t new_id = fs_next_obj_id(velk);
      uint64_t crypto = new_id;
      if (get_new_crypto_id(velk, 4, true, xid, &crypto) != 0)
        NXLOG_ERROR(
            "failed to get a new default crypto-id while cloning ea's for %lld (source %lld)\n",
            (long long)target_oid, (long long)source->obj_id);
      else
        ds.default_crypto_id = crypto;
      // The copied record must name the new stream; otherwise removing either attribute would
      // release the stream of the other.
      memcpy(x->data, &new_id, 8);
      memcpy(x->data + 8, &ds, sizeof ds);
      e = copy_stream_extents(velk, old_id, new_id, xid);
      if (!e) {
        jobj_dstream_id d{};
        d.type = J_DSTREAM_ID;
        d.kind = JK_NEW;
        d.len = sizeof d;
        d.obj_id = new_id & J_OBJ_ID_MASK;
        d.refcnt = 1;
        e = insert_jobj(velk, FS_TREE, &d, xid);
      }
    }
    // Inserted last, so the record appears only once its stream's extents and id record exist.
    if (!e) e = insert_jobj(velk, FS_TREE, x, xid);
    if (e) {
      NXLOG_ERROR("failed to clone xattr %lld:%s (source %lld) err %d\n", (long long)target_oid,
                  x->name, (long long)source->obj_id, e);
      if (!result) result = e;
    }
  }
  for (jobj_xattr* x : list) jobj_free(x);
  return result;
}
