// Extended attributes. See xattr.h.
#include "container/volume/xattr.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container/core/nxlog.h"
#include "container/tree/tree.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/velk.h"
#include "platform/base/errors.h"

namespace {

jobj_xattr* make_key(uint64_t oid, const char* name, uint8_t kind) {
  const size_t n = strnlen(name, 0x10000);
  if (n == 0 || n >= 0xffff) return nullptr;
  auto* x = static_cast<jobj_xattr*>(jobj_alloc(J_XATTR, kind, oid, static_cast<uint32_t>(n + 1)));
  if (!x) return nullptr;
  memcpy(x->name, name, n + 1);
  return x;
}

}  // namespace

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

int fs_lookup_xattr(velk_t* velk, uint64_t oid, uint64_t* hint, const char* name, jobj_xattr** out) {
  return fs_lookup_xattr_with_hint(velk, oid, hint, name, out);
}

int xattr_fits_inline(velk_t* velk, uint32_t name_len, uint64_t data_len, bool* out) {
  *out = false;
  if (data_len > XATTR_MAX_EMBEDDED) return 0;
  btree_node_t* t = nullptr;
  int err = fs_get_tree(velk, FS_TREE, 0, &t);
  if (err) return err;
  err = tree_entry_size_check(t, name_len + 10, static_cast<uint32_t>(data_len) + 4);
  fs_put_tree(t);
  if (err == 0) *out = true;
  else if (err == ORV_ERANGE) err = 0;
  return err;
}

int fs_set_xattr(velk_t* velk, uint64_t oid, const char* name, const void* value, uint32_t len,
                 uint64_t xid) {
  btree_node_t* t = nullptr;
  int err = fs_get_tree(velk, FS_TREE, xid, &t);
  if (err) return err;
  const size_t n = strnlen(name, 0x10000);
  bool embed = false;
  if (len <= XATTR_MAX_EMBEDDED) {
    err = tree_entry_size_check(t, static_cast<uint32_t>(n) + 11, len + 4);
    if (err == 0) embed = true;
    else if (err != ORV_ERANGE) {
      fs_put_tree(t);
      return err;
    }
  }
  if (!embed) {
    // Attribute values kept in a data stream of their own need the file data layer.
    fs_put_tree(t);
    return ORV_ENOTSUP;
  }
  const bool link = strcmp(name, VELK_SYMLINK_XATTR) == 0;
  auto* x = static_cast<jobj_xattr*>(jobj_alloc(J_XATTR, JK_NEW, oid, static_cast<uint32_t>(n + 1), len));
  if (!x) {
    fs_put_tree(t);
    return ORV_ENOMEM;
  }
  memcpy(x->name, name, n + 1);
  if (len) memcpy(x->data, value, len);
  x->flags = XATTR_DATA_EMBEDDED | (link ? XATTR_FILE_SYSTEM_OWNED : 0);
  err = modify_jobj(velk, t, x, xid, 1);
  jobj_free(x);
  fs_put_tree(t);
  return err;
}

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
  if ((x->flags & XATTR_FILE_SYSTEM_OWNED) && !force) {
    jobj_free(x);
    return ORV_EINVAL;
  }
  uint64_t own = 0;
  if (xid == 0) {
    err = fs_tx_enter_recursively(velk, FS_TX_DELETE, 1, 0, &own);
    if (err) {
      jobj_free(x);
      return err;
    }
  }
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
  v->emplace_back(x->name, strnlen(x->name, x->name_len));
  return 0;
}

}  // namespace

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
  int err = fs_set_xattr(velk, to->obj_id, VELK_SYMLINK_XATTR, x->data, x->xdata_len, xid);
  jobj_free(x);
  return err;
}
