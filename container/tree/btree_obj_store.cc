// Node store over the object cache. See btree_obj_store.h.
#include "container/tree/btree_obj_store.h"

#include <mutex>

#include "container/core/obj_cache.h"
#include "container/core/obj_type_desc.h"
#include "container/core/obj_write.h"
#include "container/core/tx_mgr.h"
#include "container/tree/btree.h"

namespace {

// Open parameter of node objects: what the tree expects of the node, and the store.
struct bt_open_param {
  btree_node_init_params p;
  bool have_p;
  btree_store* store;
  uint32_t expected_size;
  uint32_t expected_level;
  uint32_t block_size;
};

// Store of nodes opened without a parameter (checkpoint loads; a clone keeps its source's):
// the container's node store when one is registered, else the last store made (tests that
// use this store alone).
btree_obj_store_provider_fn g_provider = nullptr;
btree_store* g_default_store = nullptr;

btree_store* store_for(obj_t* o) {
  nx_t* nx = o->o_cache ? o->o_cache->oc_nx : nullptr;
  if (g_provider && nx) return g_provider(nx);
  return g_default_store;
}

// Writes a field of a handle only when it changes: other threads read the handle of a node
// they hold shared while this one looks it up, and a field changes only under the node's
// exclusive lock (a move, the first change in a transaction) or before it is shared.
template <typename T, typename U>
bool set_if(T* field, U value) {
  if (*field == static_cast<T>(value)) return false;
  *field = static_cast<T>(value);
  return true;
}

// The object's transaction identifiers change under the cache lock (a flush may write the
// node while other threads read it): with cache_lock they are read under it (never while the
// caller holds it, as the open function may).
void sync(obj_t* o, bool cache_lock = true) {
  btree_node_t* n = btree_obj_store::node_of(o);
  bool view = set_if(&n->buf, static_cast<uint8_t*>(o->o_buf));
  view |= set_if(&n->size, o->o_size);
  set_if(&n->oid, o->o_oid);
  uint64_t xid, dirty_xid;
  if (cache_lock && o->o_cache) {
    std::lock_guard<std::mutex> g(o->o_cache->oc_lock);
    xid = o->o_xid;
    dirty_xid = o->o_dirty_xid;
  } else {
    xid = o->o_xid;
    dirty_xid = o->o_dirty_xid;
  }
  set_if(&n->xid, xid > dirty_xid ? xid : dirty_xid);
  set_if(&n->type, o->o_type);
  set_if(&n->subtype, o->o_subtype);
  set_if(&n->owner, o->o_owner);
  if (view || n->v.node != n->buf) btree_node_view_refresh(n);
}

int node_init(void* buf, uint32_t size, void* param) {
  if (!param) return ORV_EINVAL;
  return btree_node_init(static_cast<uint8_t*>(buf), size, &static_cast<bt_open_param*>(param)->p);
}

int node_open(obj_t* o, void* param) {
  btree_node_t* n = btree_obj_store::node_of(o);
  bt_open_param* op = static_cast<bt_open_param*>(param);
  if (op)
    n->store = op->store;
  else if (!n->store)
    n->store = store_for(o);
  sync(o, false);
  uint32_t bs = op ? op->block_size : 0;
  return btree_node_open(n, op && op->have_p ? &op->p : nullptr, op ? op->expected_size : 0,
                         op ? op->expected_level : BTN_LEVEL_UNKNOWN, bs);
}

int node_reap(obj_t* o, uint32_t, void*, uint32_t, xid_t xid) {
  return btree_node_reap(btree_obj_store::node_of(o), xid);
}

obj_type_desc desc_for(uint32_t type, uint32_t subtype) {
  obj_type_desc d{};
  obj_type_desc_lookup(type & 0xffff, nullptr, &d);
  d.otd_subtype = subtype;
  return d;
}

}  // namespace

void btree_obj_set_store_provider(btree_obj_store_provider_fn fn) { g_provider = fn; }

void btree_obj_register_type() {
  obj_type_desc row{};
  row.otd_type = OBJ_TYPE_BTREE_NODE;
  row.otd_mem_size = static_cast<uint32_t>(sizeof(obj_t) + sizeof(btree_node_t));
  row.otd_init = node_init;
  row.otd_open = node_open;
  row.otd_reap = node_reap;
  obj_type_desc_register(&row);
}

btree_obj_store::btree_obj_store(nx_t* nx) : nx_(nx) { g_default_store = this; }

btree_node_t* btree_obj_store::node_of(obj_t* o) {
  return reinterpret_cast<btree_node_t*>(reinterpret_cast<char*>(o) + sizeof(obj_t));
}
obj_t* btree_obj_store::obj_of(btree_node_t* n) {
  return reinterpret_cast<obj_t*>(reinterpret_cast<char*>(n) - sizeof(obj_t));
}

int btree_obj_store::get(uint32_t type, uint64_t oid, uint64_t snap_xid, uint32_t subtype,
                         void* owner, const btree_node_init_params* p, uint32_t expected_level,
                         int access, uint64_t txid, btree_node_t** out) {
  obj_type_desc d = desc_for(type, subtype);
  bool root = (type & 0xffff) == OBJ_TYPE_BTREE;
  uint32_t size = root ? block_size() : (p ? p->fixed.bt_node_size : 0);
  bt_open_param op{};
  if (p) op.p = *p;
  op.have_p = p != nullptr;
  op.store = this;
  op.expected_size = size;
  op.expected_level = expected_level;
  op.block_size = block_size();
  uint32_t flags = type & (OBJ_EPHEMERAL | OBJ_PHYSICAL | OBJ_NONPERSISTENT);
  const int mode = access & BT_ACCESS_MASK;
  if (mode == BT_ACCESS_CHANGE) flags |= OBJ_GET_MODIFY | OBJ_GET_MOVE;
  if ((access & BT_ACCESS_LOCKED) && mode != BT_ACCESS_NONE) flags |= OBJ_GET_LOCKED;
  obj_t* o;
  int err = obj_get(nx_->nx_cache, flags, oid, &d, &op, size, static_cast<obj_t*>(owner), snap_xid,
                    0, txid, &o);
  if (err) return err;
  // A cached handle may have been opened without a store (read in with a checkpoint).
  btree_node_t* n = node_of(o);
  if (n->store != this) n->store = this;
  sync(o);
  *out = n;
  return 0;
}

int btree_obj_store::create(uint32_t type, uint32_t subtype, uint32_t size, void* owner,
                            const btree_node_init_params* p, uint64_t txid, btree_node_t** out) {
  obj_type_desc d = desc_for(type, subtype);
  bt_open_param op{};
  op.p = *p;
  op.have_p = true;
  op.store = this;
  op.expected_level = BTN_LEVEL_UNKNOWN;
  op.block_size = block_size();
  obj_t* o;
  int err = obj_create(nx_->nx_cache, type & (OBJ_EPHEMERAL | OBJ_PHYSICAL | OBJ_NONPERSISTENT), 0,
                       &d, &op, size, static_cast<obj_t*>(owner), txid, &o);
  if (err) return err;
  sync(o);
  *out = node_of(o);
  return 0;
}

int btree_obj_store::modify(btree_node_t* n, uint64_t txid) {
  obj_t* o = obj_of(n);
  int err = obj_modify(o, OBJ_GET_MODIFY | OBJ_GET_MOVE, txid);
  if (!err) {
    obj_dirty(o, txid, 0);
    sync(o);
  }
  return err;
}

void btree_obj_store::dirty(btree_node_t* n, uint64_t txid) {
  obj_t* o = obj_of(n);
  obj_dirty(o, txid, 0);
  sync(o);
}

void btree_obj_store::retain(btree_node_t* n) { obj_retain(obj_of(n)); }
void btree_obj_store::release(btree_node_t* n) { obj_release(obj_of(n)); }
void btree_obj_store::lock(btree_node_t* n, int mode) {
  obj_lock(obj_of(n), mode == BT_LOCK_SHARED ? OBJ_LOCK_SHARED : OBJ_LOCK_EXCLUSIVE);
}
void btree_obj_store::unlock(btree_node_t* n, int mode) {
  obj_unlock(obj_of(n), mode == BT_LOCK_SHARED ? OBJ_LOCK_SHARED : OBJ_LOCK_EXCLUSIVE);
}

void btree_obj_store::remove(btree_node_t* n, uint64_t txid) {
  obj_t* o = obj_of(n);
  obj_delete(o, txid);
  obj_set_destroy_on_release(o);
}

int btree_obj_store::delete_by_oid(uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid,
                                   uint64_t txid) {
  return obj_delete_and_free_by_oid(nx_->nx_cache, type, size, fs_oid, oid, txid);
}

int btree_obj_store::reaper_add(uint32_t, uint32_t, uint64_t, uint64_t, bool, uint64_t*) {
  return ORV_ENOTSUP;
}

int btree_obj_store::ephemeral_hold(btree_node_t* n) { return obj_ephemeral_hold(obj_of(n)); }
int btree_obj_store::ephemeral_unhold(btree_node_t* n) { return obj_ephemeral_unhold(obj_of(n)); }

int btree_obj_store::checkpoint_write(void* ctx, btree_node_t* n) {
  return tx_checkpoint_write(&nx_->nx_obj, static_cast<tx_record_t*>(ctx), obj_of(n));
}

uint32_t btree_obj_store::block_size() const { return nx_->nx_cache->oc_block_size; }

uint64_t btree_obj_store::owner_oid(void* owner) const {
  return owner ? static_cast<obj_t*>(owner)->o_oid : 0;
}

void btree_obj_store::blocked_out_range(uint64_t* start, uint64_t* count) const {
  *start = 0;
  *count = 0;
}
