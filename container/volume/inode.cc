// Inodes, directory records, sibling links, directory sizes and the purgatory. See inode.h.
#include "container/volume/inode.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/tree/tree.h"
#include "container/volume/crypto.h"
#include "container/volume/names.h"
#include "container/volume/velk.h"
#include "container/volume/xattr.h"
#include "platform/base/errors.h"

namespace {

using ll = long long;

struct match_ctx {
  const char* name;
  uint16_t name_len;  // with the NUL
  uint32_t hash;
  jobj_drec* out;
};

void wlock(jobj_inode* i) {
  if (i->locks_init) pthread_rwlock_wrlock(&i->ino_lock);
}
void wunlock(jobj_inode* i) {
  if (i->locks_init) pthread_rwlock_unlock(&i->ino_lock);
}

int copy_out(jobj* j, match_ctx* m) {
  jobj* c = jobj_copy(j);
  if (!c) return ORV_ENOMEM;
  m->out = static_cast<jobj_drec*>(c);
  return -1;
}

}  // namespace

void purgatory_name(uint64_t ino, char out[64]) {
  snprintf(out, 64, "0x%llx-dead", static_cast<unsigned long long>(ino));
}

jobj_inode* fs_get_inode_with_hint(velk_t* velk, uint64_t ino, uint64_t* hint) {
  uint64_t h = hint ? *hint : 0;
  jobj key{J_INODE, JK_ANY, sizeof(jobj), ino & J_OBJ_ID_MASK};
  jobj* j = nullptr;
  int err = lookup_jobj(velk, FS_TREE, &h, &key, &j);
  if (err) {
    if (err != ORV_ENOENT) NXLOG_ERROR("failed to load inode %lld ret %d\n", (ll)ino, err);
    return nullptr;
  }
  if (j->type != J_INODE) {
    jobj_free(j);
    return nullptr;
  }
  auto* i = static_cast<jobj_inode*>(j);
  i->hint = h;
  i->child_hint = h;
  if ((i->mode & 0xF000) == 0xA000) {
    jobj_xattr* x = nullptr;
    if (fs_lookup_xattr_with_hint(velk, ino, &i->child_hint, VELK_SYMLINK_XATTR, &x) == 0) {
      if ((x->flags & XATTR_DATA_EMBEDDED) && x->xdata_len) {
        uint32_t n = x->xdata_len;
        const char* d = reinterpret_cast<const char*>(x->data);
        if (n && d[n - 1] == 0) n--;
        i->symlink = static_cast<char*>(malloc(n + 1u));
        if (i->symlink) {
          memcpy(i->symlink, d, n);
          i->symlink[n] = 0;
          i->symlink_len = static_cast<uint16_t>(n);
        }
      }
      jobj_free(x);
    }
  }
  return i;
}

jobj_inode* fs_get_inode(velk_t* velk, uint64_t ino) {
  return fs_get_inode_with_hint(velk, ino, nullptr);
}
jobj_inode* fs_lookup_inode(velk_t* velk, uint64_t ino) { return fs_get_inode(velk, ino); }

dstream* inode_get_dstream(jobj_inode* inode) {
  if ((inode->mode & 0xF000) != 0x8000) return nullptr;
  void* p = nullptr;
  uint16_t size = 0;
  if (xf_get_ptr_and_size(&inode->xf, INO_EXT_TYPE_DSTREAM, nullptr, &p, &size) != 0)
    return nullptr;
  if (size < sizeof(dstream)) return nullptr;
  return static_cast<dstream*>(p);
}

const char* inode_name(const jobj_inode* inode) {
  void* p = nullptr;
  uint16_t size = 0;
  if (xf_get_ptr_and_size(&inode->xf, INO_EXT_TYPE_NAME, nullptr, &p, &size) != 0 || size == 0)
    return nullptr;
  return static_cast<const char*>(p);
}

dstream* fs_create_dstream(velk_t* velk, jobj_inode* inode, uint64_t xid, int* out_status) {
  *out_status = 0;
  if ((inode->mode & 0xF000) != 0x8000) {
    *out_status = ORV_EINVAL;
    return nullptr;
  }
  uint64_t id = inode->obj_id;
  int err = get_new_crypto_id(velk, inode->default_protection_class, true, xid, &id);
  if (err) {
    *out_status = err;
    return nullptr;
  }
  const uint64_t fl = velk->sb->velk_fs_flags;
  if (id == 0 && !(fl & (VELK_FS_UNENCRYPTED | VELK_FS_EFFACEABLE))) {
    NXLOG_ERROR(
        "can not have a crypto_id of 0 on an encrypted fs! (ino %lld default prot class %d)\n",
        (ll)inode->obj_id, (int)inode->default_protection_class);
    *out_status = ORV_EPERM;
    return nullptr;
  }
  dstream ds{};
  ds.default_crypto_id = id;
  err = xf_set(&inode->xf, INO_EXT_TYPE_DSTREAM, 0x20, &ds, sizeof ds);
  if (err) {
    NXLOG_ERROR("*** failed to set dstream as an extended field of ino %lld (ret %d)\n",
                (ll)inode->obj_id, err);
    *out_status = ORV_ENOMEM;
    return nullptr;
  }
  dstream* p = inode_get_dstream(inode);
  if (!p) {
    NXLOG_ERROR("*** failed to fetch the dstream pointer for %lld (ret %d)\n", (ll)inode->obj_id,
                ORV_ENOENT);
    *out_status = ORV_ENOENT;
    return nullptr;
  }
  jobj_dstream_id d{};
  d.type = J_DSTREAM_ID;
  d.kind = JK_NEW;
  d.len = sizeof d;
  d.obj_id = inode->private_id & J_OBJ_ID_MASK;
  d.refcnt = 1;
  *out_status = insert_jobj(velk, FS_TREE, &d, xid);
  return p;
}

void inode_touch(jobj_inode* inode, uint32_t what) {
  const uint64_t now = time_now_ns();
  if (what & 1) inode->mod_time = now;
  if (what & 2) inode->change_time = now;
  inode->mem_flags |= JI_DIRTY;
}

// ---- directory records ------------------------------------------------------------------

int jobj_alloc_drec_with_hash(velk_t* velk, uint8_t kind, const char* name, uint32_t name_len,
                              int64_t hash, uint64_t parent_id, uint64_t file_id, jobj_drec** out) {
  *out = nullptr;
  uint32_t stored = 0;
  int err = name_stored_len(name, name_len, &stored);
  if (err) return err;
  uint32_t h = 0;
  if (velk_hashed_names(velk)) {
    if (hash < 0) {
      err = name_hash(reinterpret_cast<const uint8_t*>(name), stored - 1, &h);
      if (err) return err;
    } else {
      h = static_cast<uint32_t>(hash) & VELK_NAME_HASH_MASK;
    }
  }
  auto* d = static_cast<jobj_drec*>(jobj_alloc(J_DIR_RECORD, kind, parent_id, stored));
  if (!d) return ORV_ENOMEM;
  memcpy(d->name, name, stored - 1);
  d->name[stored - 1] = 0;
  d->name_hash = h;
  d->file_id = file_id;
  *out = d;
  return 0;
}

int jobj_alloc_drec(velk_t* velk, uint8_t kind, const char* name, uint32_t name_len,
                    uint64_t parent_id, uint64_t file_id, jobj_drec** out) {
  return jobj_alloc_drec_with_hash(velk, kind, name, name_len, -1, parent_id, file_id, out);
}

int drec_name_match_exact(jobj* j, void* ctx) {
  auto* m = static_cast<match_ctx*>(ctx);
  auto* d = static_cast<jobj_drec*>(j);
  if (j->type != J_DIR_RECORD) return 0;
  if (d->name_len == m->name_len && memcmp(d->name, m->name, m->name_len - 1u) == 0)
    return copy_out(j, m);
  return 0;
}

int drec_name_match_folded(jobj* j, void* ctx) {
  auto* m = static_cast<match_ctx*>(ctx);
  auto* d = static_cast<jobj_drec*>(j);
  if (j->type != J_DIR_RECORD) return 0;
  if (d->name_hash != m->hash) return ORV_ENOENT;
  if (d->name_len == 0) return 0;
  bool equal = false;
  if (normalizeCaseFoldAndCompare(reinterpret_cast<const uint8_t*>(d->name), d->name_len - 1u,
                                  reinterpret_cast<const uint8_t*>(m->name), m->name_len - 1u,
                                  &equal) == 0 &&
      equal)
    return copy_out(j, m);
  return 0;
}

int fs_lookup_drec(velk_t* velk, uint64_t parent_id, const char* name, uint32_t name_len,
                   uint64_t* hint, int64_t* out_hash, jobj_drec** out) {
  *out = nullptr;
  if (!velk_hashed_names(velk)) {
    jobj_drec* key = nullptr;
    int err = jobj_alloc_drec(velk, JK_ANY, name, name_len, parent_id, 0, &key);
    if (err) return err;
    jobj* found = nullptr;
    err = lookup_jobj(velk, FS_TREE, hint, key, &found);
    jobj_free(key);
    if (out_hash && (err == 0 || err == ORV_ENOENT)) *out_hash = 0;
    if (err) return err;
    *out = static_cast<jobj_drec*>(found);
    return 0;
  }
  uint32_t stored = 0;
  int err = name_stored_len(name, name_len, &stored);
  if (err) return err;
  match_ctx m{name, static_cast<uint16_t>(stored), 0, nullptr};
  uint32_t h = 0;
  err = name_hash(reinterpret_cast<const uint8_t*>(name), stored - 1, &h);
  int64_t used_hash;
  jobj_drec start{};
  start.type = J_DIR_RECORD;
  start.kind = JK_ANY;
  start.len = sizeof start;
  start.obj_id = parent_id & J_OBJ_ID_MASK;
  start.name_len = 0;
  char empty = 0;
  start.name = &empty;
  if (err == 0) {
    m.hash = h;
    start.name_hash = h;
    used_hash = h;
    err = iterate_jobjs_with_hint(velk, FS_TREE, 0, &start, drec_name_match_folded, &m, hint);
  } else if (err == ORV_EINVAL) {
    used_hash = -1;
    start.name_hash = 0;
    err = iterate_jobjs_with_hint(velk, FS_TREE, 0, &start, drec_name_match_exact, &m, hint);
  } else {
    return err;
  }
  if (err == -1) {
    *out = m.out;
    if (out_hash) *out_hash = used_hash;
    return 0;
  }
  if (err == 0 || err == ORV_ENOENT) {
    if (out_hash) *out_hash = used_hash;
    return ORV_ENOENT;
  }
  return err;
}

jobj_drec* fs_lookup_drec_in_dir(velk_t* velk, jobj_inode* dir, const char* name, uint32_t len) {
  jobj_drec* d = nullptr;
  uint64_t* hint = dir ? &dir->child_hint : nullptr;
  if (fs_lookup_drec(velk, dir ? dir->obj_id : VELK_ROOT_DIR_PARENT, name, len, hint, nullptr,
                     &d) != 0)
    return nullptr;
  return d;
}

int fs_lookup_drec_file_id(velk_t* velk, jobj_inode* dir, const char* name, uint32_t len,
                           uint64_t* out_file_id, uint64_t* out_sibling_id) {
  uint32_t stored = len == 0 ? static_cast<uint32_t>(strnlen(name, VELK_NAME_MAX_STORED + 1)) + 1
                             : (name[len - 1] == 0 ? len : len + 1);
  // Fast path: short names on volumes without hashed names are looked up by their key alone.
  if (stored <= 117 && !velk_hashed_names(velk)) {
    uint8_t key[10 + 117];
    const uint64_t h = jkey_hdr(dir ? dir->obj_id : VELK_ROOT_DIR_PARENT, J_DIR_RECORD);
    memcpy(key, &h, 8);
    const uint16_t n16 = static_cast<uint16_t>(stored);
    memcpy(key + 8, &n16, 2);
    memcpy(key + 10, name, stored - 1);
    key[10 + stored - 1] = 0;
    btree_node_t* t = nullptr;
    int err = fs_get_tree(velk, FS_TREE, 0, &t);
    if (err == 0) {
      uint8_t val[J_VAL_BUF];
      uint32_t klen = 10 + stored, vlen = sizeof val;
      err = tree_lookup(t, velk->read_xid, key, &klen, sizeof key, val, &vlen,
                        dir ? &dir->child_hint : nullptr);
      fs_put_tree(t);
      if (err == 0 && vlen >= J_DREC_VAL_SIZE) {
        memcpy(out_file_id, val, 8);
        uint64_t sib = 0;
        if (vlen > J_DREC_VAL_SIZE) {
          xfields xf;
          if (xf_init_from_blob(&xf, val + J_DREC_VAL_SIZE, vlen - J_DREC_VAL_SIZE) == 0) {
            if (xf_get(&xf, DREC_EXT_TYPE_SIBLING_ID, nullptr, &sib, sizeof sib) != 0) sib = 0;
            xf_release(&xf);
          }
        }
        if (out_sibling_id) *out_sibling_id = sib;
        return 0;
      }
      if (err == ORV_ENOENT) return err;
    }
    // Any other answer of the fast path falls through to the record look-up.
  }
  jobj_drec* d = nullptr;
  int err = fs_lookup_drec(velk, dir ? dir->obj_id : VELK_ROOT_DIR_PARENT, name, len,
                           dir ? &dir->child_hint : nullptr, nullptr, &d);
  if (err) return err;
  *out_file_id = d->file_id;
  uint64_t sib = 0;
  if (xf_get(&d->xf, DREC_EXT_TYPE_SIBLING_ID, nullptr, &sib, sizeof sib) != 0) sib = 0;
  if (out_sibling_id) *out_sibling_id = sib;
  jobj_free(d);
  return 0;
}

// ---- sibling links ----------------------------------------------------------------------

int insert_sibling_link(velk_t* velk, jobj_inode* inode, uint64_t sibling_id, uint64_t parent_id,
                        const char* name, uint32_t name_len, uint64_t xid) {
  uint32_t stored = 0;
  int err = name_stored_len(name, name_len, &stored);
  if (err) return err;
  auto* s =
      static_cast<jobj_sibling_link*>(jobj_alloc(J_SIBLING_LINK, JK_NEW, inode->obj_id, stored));
  if (!s) return ORV_ENOMEM;
  s->sibling_id = sibling_id;
  s->parent_id = parent_id;
  memcpy(s->name, name, stored - 1);
  s->name[stored - 1] = 0;
  err = insert_jobj(velk, FS_TREE, s, xid);
  jobj_free(s);
  return err;
}

int lookup_sibling_link(velk_t* velk, jobj_inode* inode, uint64_t sibling_id,
                        jobj_sibling_link** out) {
  jobj_sibling_link key{};
  key.type = J_SIBLING_LINK;
  key.len = sizeof key;
  key.obj_id = inode->obj_id;
  key.sibling_id = sibling_id;
  jobj* j = nullptr;
  int err = lookup_jobj(velk, FS_TREE, &inode->child_hint, &key, &j);
  if (err) return err;
  *out = static_cast<jobj_sibling_link*>(j);
  return 0;
}

int remove_sibling_link(velk_t* velk, jobj_inode* inode, uint64_t sibling_id, uint64_t xid) {
  jobj_sibling_link key{};
  key.type = J_SIBLING_LINK;
  key.kind = JK_DEAD;
  key.len = sizeof key;
  key.obj_id = inode->obj_id;
  key.sibling_id = sibling_id;
  return remove_jobj(velk, FS_TREE, &key, xid);
}

void insert_sibling_map(velk_t* velk, uint64_t ino, uint64_t sibling_id) {
  pthread_mutex_lock(&velk->flags_lock);
  sibling_map_node** pp = &velk->sibling_map;
  sibling_map_node* n = nullptr;
  for (; *pp; pp = &(*pp)->next)
    if (!(*pp)->busy) break;
  if (*pp) {
    n = *pp;
    *pp = n->next;
  } else if (velk->sibling_map_count < VELK_SIBLING_MAP_MAX) {
    n = static_cast<sibling_map_node*>(calloc(1, sizeof *n));
    if (!n) {
      NXLOG_ERROR("couldn't allocate memory for sibling map\n");
      pthread_mutex_unlock(&velk->flags_lock);
      return;
    }
    velk->sibling_map_count++;
  } else {
    pp = &velk->sibling_map;
    while ((*pp)->next) pp = &(*pp)->next;
    n = *pp;
    *pp = nullptr;
  }
  n->ino = ino;
  n->sibling_id = sibling_id;
  n->busy = 0;
  n->next = velk->sibling_map;
  velk->sibling_map = n;
  pthread_mutex_unlock(&velk->flags_lock);
}

int lookup_sibling_map(velk_t* velk, uint64_t ino, uint64_t* out) {
  pthread_mutex_lock(&velk->flags_lock);
  int err = ORV_ENOENT;
  for (sibling_map_node* n = velk->sibling_map; n; n = n->next) {
    if (n->ino == ino && n->sibling_id) {
      *out = n->sibling_id;
      err = 0;
      break;
    }
  }
  pthread_mutex_unlock(&velk->flags_lock);
  return err;
}

void free_sibling_map(velk_t* velk) {
  pthread_mutex_lock(&velk->flags_lock);
  for (sibling_map_node* n = velk->sibling_map; n;) {
    sibling_map_node* next = n->next;
    free(n);
    n = next;
  }
  velk->sibling_map = nullptr;
  velk->sibling_map_count = 0;
  pthread_mutex_unlock(&velk->flags_lock);
}

void insert_linkid(jobj_inode* inode, uint64_t link_id) {
  linkid_node** pp = &inode->linkids;
  for (; *pp; pp = &(*pp)->next)
    if (!(*pp)->busy) break;
  linkid_node* n;
  if (*pp) {
    n = *pp;
    *pp = n->next;
  } else if (inode->linkid_count < 8) {
    n = static_cast<linkid_node*>(calloc(1, sizeof *n));
    if (!n) {
      NXLOG_ERROR("couldn't allocate memory for link origin\n");
      return;
    }
    inode->linkid_count++;
  } else {
    pp = &inode->linkids;
    while ((*pp)->next) pp = &(*pp)->next;
    n = *pp;
    *pp = nullptr;
  }
  n->link_id = link_id;
  n->busy = 0;
  n->next = inode->linkids;
  inode->linkids = n;
}

uint64_t inode_current_linkid(const jobj_inode* inode) {
  return inode->linkids ? inode->linkids->link_id : inode->obj_id;
}

void free_linkids(jobj_inode* inode) {
  for (linkid_node* n = inode->linkids; n;) {
    linkid_node* next = n->next;
    free(n);
    n = next;
  }
  inode->linkids = nullptr;
  inode->linkid_count = 0;
}

// ---- directory sizes --------------------------------------------------------------------

int update_dir_size_state(velk_t* velk, jobj_inode* dir, int64_t children_delta, int64_t size_delta,
                          uint64_t xid) {
  if (!(dir->internal_flags & INODE_MAINTAIN_DIR_STATS)) return 0;
  uint64_t key = 0;
  if (xf_get(&dir->xf, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &key, sizeof key) != 0) {
    NXLOG_ERROR("ino %lld is flagged to maintain-dir-size but has no dir-size-key extended field\n",
                (ll)dir->obj_id);
    return 0;
  }
  int err = 0;
  // The chain is followed with a bound: a damaged chain that loops is a corruption.
  for (uint32_t n = 0; key != 0; n++) {
    if (n >= VELK_DIR_STATS_CHAIN_MAX) return nx_corruption_detected();
    jobj_dir_size s{};
    s.type = J_DIR_SIZE;
    s.kind = JK_REFCNT_UPD;
    s.len = sizeof s;
    s.obj_id = key & J_OBJ_ID_MASK;
    s.num_children = static_cast<uint64_t>(children_delta);
    s.total_size = size_delta;
    err = insert_jobj(velk, FS_TREE, &s, xid);
    if (err) {
      NXLOG_ERROR("failed to update dir size key %lld for ino %lld (ret %d)\n", (ll)key,
                  (ll)dir->obj_id, err);
      return err;
    }
    key = s.chained_key;
  }
  return err;
}

int dir_stats_moved(velk_t* velk, jobj_inode* inode, jobj_inode* from_dir, jobj_inode* to_dir,
                    uint64_t xid) {
  uint64_t new_key = 0;
  if (to_dir &&
      xf_get(&to_dir->xf, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &new_key, sizeof new_key) != 0)
    new_key = 0;
  const bool origin = inode->internal_flags & INODE_DIR_STATS_ORIGIN;
  if (origin) {
    uint64_t own = 0;
    if (xf_get(&inode->xf, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &own, sizeof own) != 0) {
      NXLOG_ERROR("ino %lld flagged as dir-size-origin but has not dir-size key!\n",
                  (ll)inode->obj_id);
    } else {
      jobj key{J_DIR_SIZE, JK_ANY, sizeof(jobj), own & J_OBJ_ID_MASK};
      jobj* j = nullptr;
      if (lookup_jobj(velk, FS_TREE, nullptr, &key, &j) == 0) {
        auto* s = static_cast<jobj_dir_size*>(j);
        if (s->chained_key != new_key) {
          s->chained_key = new_key;
          if (to_dir)
            update_dir_size_state(velk, to_dir, static_cast<int64_t>(s->num_children),
                                  s->total_size, xid);
          if (from_dir)
            update_dir_size_state(velk, from_dir, -static_cast<int64_t>(s->num_children),
                                  -s->total_size, xid);
          update_jobj(velk, FS_TREE, s, xid);
        }
        jobj_free(j);
      }
    }
  } else if (inode->internal_flags & INODE_MAINTAIN_DIR_STATS) {
    inode->internal_flags &= ~INODE_MAINTAIN_DIR_STATS;
    xf_remove(&inode->xf, INO_EXT_TYPE_DIR_STATS_KEY);
  }
  if (new_key && !origin) {
    inode->internal_flags |= INODE_MAINTAIN_DIR_STATS;
    if (xf_set(&inode->xf, INO_EXT_TYPE_DIR_STATS_KEY, 0x22, &new_key, sizeof new_key) != 0)
      NXLOG_ERROR("failed to set dstats key %lld from to_dir %lld on ino %lld\n", (ll)new_key,
                  (ll)to_dir->obj_id, (ll)inode->obj_id);
  }
  int64_t size = 0;
  if (dstream* ds = inode_get_dstream(inode)) {
    size = static_cast<int64_t>(ds->alloced_size);
    if (inode->internal_flags & INODE_IS_SPARSE) {
      uint64_t sparse = 0;
      if (xf_get(&inode->xf, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &sparse, sizeof sparse) != 0)
        NXLOG_ERROR("inode %llu was marked sparse but didn't have a sparse bytes extended field?\n",
                    (unsigned long long)inode->obj_id);
      size -= static_cast<int64_t>(sparse);
    }
  }
  int err = 0;
  if (to_dir) err = update_dir_size_state(velk, to_dir, 1, size, xid);
  if (from_dir && !err) err = update_dir_size_state(velk, from_dir, -1, -size, xid);
  return err;
}

// ---- purgatory --------------------------------------------------------------------------

namespace {

int change_priv_dir(velk_t* velk, int32_t delta, uint64_t xid) {
  jobj_inode* p = velk->priv_dir;
  if (!p) return ORV_EINVAL;
  wlock(p);
  inode_touch(p, 3);
  p->nchildren_or_nlink =
      static_cast<uint32_t>(static_cast<int64_t>(p->nchildren_or_nlink) + delta);
  p->change_counter++;
  p->kind = JK_UPDATE;
  int err = update_jobj(velk, FS_TREE, p, xid);
  wunlock(p);
  return err;
}

}  // namespace

int insert_purgatory_entry(velk_t* velk, jobj_inode* inode, jobj_inode* from_dir, uint64_t xid) {
  char name[64];
  purgatory_name(inode->obj_id, name);
  jobj_drec* d = nullptr;
  int err = jobj_alloc_drec(velk, JK_NEW, name, 0, VELK_PRIV_DIR_INO, inode->obj_id, &d);
  if (err) return err;
  d->date_added = time_now_ns();
  d->flags = mode_to_dtype(inode->mode);
  err = insert_jobj(velk, FS_TREE, d, xid);
  jobj_free(d);
  change_priv_dir(velk, 1, xid);
  dir_stats_moved(velk, inode, from_dir, velk->priv_dir, xid);
  inode->mem_flags |= JI_PURGATORY;
  inode->kind = JK_UPDATE;
  update_jobj(velk, FS_TREE, inode, xid);
  return err;
}

int remove_purgatory_entry(velk_t* velk, uint64_t ino, const char* name, uint32_t name_len,
                           uint64_t xid) {
  char buf[64];
  if (!name) {
    purgatory_name(ino, buf);
    name = buf;
    name_len = 0;
  }
  jobj_drec* d = nullptr;
  int err = jobj_alloc_drec(velk, JK_DEAD, name, name_len, VELK_PRIV_DIR_INO, ino, &d);
  if (err) return err;
  err = remove_jobj(velk, FS_TREE, d, xid);
  if (err) {
    NXLOG_ERROR("error %d removing purgatory entry %lld/%s for ino %lld\n", err,
                (ll)VELK_PRIV_DIR_INO, d->name, (ll)ino);
    jobj_free(d);
    return err;
  }
  jobj_free(d);
  return change_priv_dir(velk, -1, xid);
}
