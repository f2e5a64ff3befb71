// Space manager on a mounted container. See space_glue.h.
#include "container/space/glue/space_glue.h"

#include <cstring>
#include <map>
#include <mutex>

#include "container/core/fletcher64.h"
#include "container/core/obj_cache_internal.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/omap/nx_tree_store.h"
#include "container/space/manager/spaceman_fq_btree.h"
#include "container/space/manager/spaceman_types.h"
#include "platform/base/errors.h"

namespace {

// Connects the space manager to the object cache, device and transactions of a mounted container.
// The manager lives in one ephemeral cache object named by the superblock; opening that object
// builds an environment and a manager, and closing it destroys both. Calls such as spaceman_alloc
// take a reference through manager_for, run the matching sm_ function and drop the reference. In
// the other direction the manager reaches its blocks through nx_space_env. A demo mount adds a
// second, frozen manager over a private copy, served by demo_frozen_env. The types must be
// registered before a manager is created or fetched.
class nx_space_env;

// Sits directly behind the obj_t in the manager's cache object. The object owns both pointers:
// sm_obj_open fills them, and a failed open or a close leaves them null.
struct glue_state {
  spaceman_t* sm;
  nx_space_env* env;
};
glue_state* glue_of(obj_t* o) {
  // Valid only for OBJ_TYPE_SPACEMAN objects, whose registered memory size includes room for a
  // glue_state after the obj_t.
  return reinterpret_cast<glue_state*>(reinterpret_cast<char*>(o) + sizeof(obj_t));
}

// Travels through obj_create to sm_obj_open as its param. It borrows g and cur, so both must stay
// alive during that call.
struct create_param {
  const spaceman_geometry* g;
  uint64_t xid;
  spaceman_t* cur = nullptr;  // resize: the manager whose state the new one takes over
  uint64_t ip_bm_base = 0, ip_base = 0;
};

obj_type_desc row_of(uint32_t type) {
  obj_type_desc d{};
  // A type without a registered row still gets a usable descriptor: no handlers, 4096 as the
  // default size and a plain obj_t as its memory.
  if (obj_type_desc_get_row(type, &d) != 0) {
    d.otd_type = type;
    d.otd_default_size = 4096;
  }
  if (d.otd_mem_size == 0) d.otd_mem_size = sizeof(obj_t);
  return d;
}

// Each sm_ref it hands out carries a cache reference in handle, which the manager gives back
// through release. handle_ is the manager's own object and is held without a reference, since that
// object owns this environment and a reference would keep it from ever closing.
class nx_space_env : public spaceman_env {
 public:
  nx_space_env(nx_t* nx, obj_t* handle) : nx_(nx), handle_(handle) {}
  nx_superblock* sb() override { return nx_->nx_sb; }
  bool readonly() const override { return nx_->nx_readonly != 0; }
  bool untrusted() const override { return nx_->nx_untrusted != 0; }
  bool xid_is_current(uint64_t xid) const override { return tx_xid_is_current(nx_, xid); }
  const nx_conversion_hooks* conversion_hooks() const override { return nx_->nx_conv_hooks; }

  int get(uint32_t type, uint64_t paddr, bool, uint64_t xid, sm_ref* out) override {
    obj_type_desc d = row_of(type);
    uint32_t flags = OBJ_PHYSICAL;
    // These blocks are marked as having no object header, which relocate relies on to leave their
    // first bytes alone.
    if (type == OBJ_TYPE_SPACEMAN_IP_BITMAP) flags |= OBJ_NOHEADER;
    obj_t* o = nullptr;
    int err = obj_get(nx_->nx_cache, flags, paddr, &d, nullptr, nx_block_size(nx_), nullptr, 0,
                      paddr, xid, &o);
    if (err) return err;
    out->handle = o;
    out->buf = o->o_buf;
    // The object id of a physical object is its block address.
    out->paddr = o->o_oid;
    return 0;
  }
  int create(uint32_t type, uint64_t paddr, uint64_t xid, sm_ref* out) override {
    obj_type_desc d = row_of(type);
    // The open handler is left out because the buffer holds no valid structure yet; it is zeroed
    // below and then filled by the caller.
    d.otd_open = nullptr;
    uint32_t flags = OBJ_PHYSICAL;
    if (type == OBJ_TYPE_SPACEMAN_IP_BITMAP) flags |= OBJ_NOHEADER;
    obj_t* o = nullptr;
    int err =
        obj_create(nx_->nx_cache, flags, paddr, &d, nullptr, nx_block_size(nx_), nullptr, xid, &o);
    if (err) return err;
    memset(o->o_buf, 0, o->o_size);
    obj_dirty(o, xid, o->o_oid);
    out->handle = o;
    out->buf = o->o_buf;
    out->paddr = o->o_oid;
    return 0;
  }
  int relocate(sm_ref* ref, uint64_t new_paddr, uint64_t xid) override {
    obj_t* o = static_cast<obj_t*>(ref->handle);
    obj_cache_t* oc = nx_->nx_cache;
    {
      // The bucket depends on the object id, so removal, change of id and insertion happen under
      // one hold of the lock. A lookup in between would miss the block or find it under the wrong
      // address.
      std::lock_guard<std::mutex> lk(oc->oc_lock);
      // An object that is already dirty is moved by hand to the new address and xid; a clean one
      // becomes dirty and moves in one call.
      if (o->o_flags & OBJ_F_DIRTY) {
        obj_hash_remove(oc, o);
        o->o_oid = new_paddr;
        o->o_new_paddr = new_paddr;
        o->o_dirty_xid = xid;
        obj_hash_insert(oc, o);
      } else {
        obj_dirty_locked(o, xid, new_paddr);
      }
    }
    // The header must name the address where the block will be written. A headerless bitmap block
    // has no such fields, and writing them would overwrite bitmap bits.
    if (!(o->o_type & OBJ_NOHEADER)) {
      auto* h = static_cast<obj_phys*>(o->o_buf);
      h->o_oid = new_paddr;
      h->o_xid = xid;
    }
    ref->paddr = new_paddr;
    return 0;
  }
  void dirty(sm_ref* ref, uint64_t xid) override {
    obj_t* o = static_cast<obj_t*>(ref->handle);
    // An sm_ref without a cache object is ignored.
    if (o) obj_dirty(o, xid, o->o_oid);
  }
  void release(sm_ref* ref) override {
    if (ref->handle) obj_release(static_cast<obj_t*>(ref->handle));
    // Clearing the handle makes a second release of the same sm_ref harmless to the reference
    // count.
    ref->handle = nullptr;
  }
  int evict(uint64_t paddr) override {
    obj_cache_t* oc = nx_->nx_cache;
    obj_t* o = nullptr;
    bool held = false;
    {
      std::lock_guard<std::mutex> lk(oc->oc_lock);
      // Walks the bucket directly, since obj_get would read an uncached block from the device.
      // Ephemeral objects may carry the same number as an id, so the storage type is compared too,
      // and objects with an owner or being closed are passed over.
      for (obj_t* h = oc->oc_buckets[paddr & oc->oc_bucket_mask]; h; h = h->o_hash_next) {
        if (h->o_oid == paddr && (h->o_type & OBJ_STORAGETYPE_MASK) == OBJ_PHYSICAL &&
            h->o_owner == nullptr && !(h->o_flags & OBJ_F_CLOSING)) {
          o = h;
          break;
        }
      }
      if (o == nullptr) return SM_EVICT_NOT_CACHED;
      // Must be sampled before the reference below is added, or every object would look held. That
      // reference keeps the object alive once the lock is dropped.
      held = o->o_refs > 0;
      o->o_refs++;
    }
    // A dirty copy is written first, so the block holds what the cache held; a copy someone
    // still holds stays cached (it is current), any other is dropped.
    const bool dirty = (o->o_flags & OBJ_F_DIRTY) != 0;
    if (dirty) obj_write_now(o);
    if (!held) obj_set_destroy_on_release(o);
    obj_release(o);
    return dirty ? SM_EVICT_DIRTY : SM_EVICT_CLEAN;
  }

  int read_block(uint64_t paddr, void* buf) override {
    // Reads past the cache, so changes still waiting in a dirty cached copy are not seen; evict
    // deals with such a copy.
    return dev_read(nx_->nx_dev, paddr, 1, buf, nullptr);
  }
  int write_block(uint64_t paddr, const void* buf) override {
    // A demo mount reports success and leaves the device unchanged.
    if (nx_->nx_demo) return 0;
    return dev_write(nx_->nx_dev, paddr, 1, buf, nullptr);
  }
  uint32_t device_features() override {
    uint32_t f = 0, w = 0, e = 0;
    // A failed query counts as a device without features. The other two values are required by the
    // call but not used.
    if (dev_get_features(nx_->nx_dev, &f, &w, &e) != 0) return 0;
    return f;
  }
  int trim(uint64_t paddr, uint64_t byte_len) override {
    return dev_trim(nx_->nx_dev, paddr, byte_len);
  }
  int trim_flush() override { return dev_trim_flush(nx_->nx_dev); }

  void dirty_spaceman(uint64_t xid) override {
    // Requests for a transaction that is no longer current are dropped. The address is 0 because
    // the manager is an ephemeral object without a fixed block.
    if (handle_ && tx_xid_is_current(nx_, xid)) obj_dirty(handle_, xid, 0);
  }
  int checkpoint_spaceman(void* ctx, int phase) override {
    // The hold taken in the start phase is given back in the done phase, so the two must be
    // paired. Only the write phase uses ctx, which must then be a tx_record_t.
    if (phase == CHECKPOINT_PHASE_START) return obj_ephemeral_hold(handle_);
    if (phase == CHECKPOINT_PHASE_WRITE)
      return tx_checkpoint_write(&nx_->nx_obj, static_cast<tx_record_t*>(ctx), handle_);
    if (phase == CHECKPOINT_PHASE_DONE) return obj_ephemeral_unhold(handle_);
    return ORV_EINVAL;
  }
  int fq_tree_open(uint64_t oid, std::unique_ptr<sm_fq_tree>* out) override {
    return spaceman_fq_btree_open(nx_tree_store(nx_), nullptr, oid, out);
  }
  int fq_tree_create(uint64_t xid, std::unique_ptr<sm_fq_tree>* out) override {
    return spaceman_fq_btree_create(nx_tree_store(nx_), nullptr, xid, out);
  }

 private:
  nx_t* nx_;
  obj_t* handle_;
};

// The environment of a demo-mode mount's frozen space manager: it reads its structures
// straight from the device, where nothing of the frozen state is ever written again (the
// live manager moves every structure it changes to a block taken since the mount), keeps
// each block it has read, and changes nothing.
class demo_frozen_env : public spaceman_env {
 public:
  // Members are initialised in declaration order, and sb_buf_ comes before bs_. Its size is
  // therefore taken from nx and not from bs_, which has no value yet at that point.
  explicit demo_frozen_env(nx_t* nx)
      : nx_(nx), sb_buf_(new uint8_t[nx_block_size(nx)]), bs_(nx_block_size(nx)) {
    // A private copy of the whole block, so later changes to the live superblock do not reach the
    // frozen manager.
    memcpy(sb_buf_.get(), nx->nx_sb, bs_);
  }
  nx_superblock* sb() override { return reinterpret_cast<nx_superblock*>(sb_buf_.get()); }
  bool readonly() const override { return true; }
  bool untrusted() const override { return nx_->nx_untrusted != 0; }
  bool xid_is_current(uint64_t) const override { return false; }

  int get(uint32_t type, uint64_t paddr, bool change, uint64_t, sm_ref* out) override {
    // Refused before any lookup, so a caller that means to change a block never gets its buffer.
    if (change) return ORV_EROFS;
    // Held over lookup, read and insertion, so two threads cannot both load a block. The buffers
    // stay valid after unlocking because nothing is removed from blocks_ while the environment
    // exists.
    std::lock_guard<std::mutex> lk(lock_);
    auto it = blocks_.find(paddr);
    if (it == blocks_.end()) {
      std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[bs_]);
      if (!b) return ORV_ENOMEM;
      if (int err = dev_read(nx_->nx_dev, paddr, 1, b.get(), nullptr)) return err;
      // The first 8 bytes hold the checksum of the rest. Only these two types are checked here,
      // for checksum and type code; other blocks are taken as read. A block that fails is not
      // kept, so the next request reads it again.
      if ((type == OBJ_TYPE_SPACEMAN_CAB || type == OBJ_TYPE_SPACEMAN_CIB) &&
          (fletcher64_verify(b.get(), b.get() + 8, bs_ - 8, 0) != 0 ||
           obj_type_code(reinterpret_cast<obj_phys*>(b.get())->o_type) != type))
        return ORV_EILSEQ;
      it = blocks_.emplace(paddr, std::move(b)).first;
    }
    // There is no cache object behind this buffer. It belongs to blocks_, so release only clears
    // the pointer.
    out->handle = nullptr;
    out->buf = it->second.get();
    out->paddr = paddr;
    return 0;
  }
  // From here on, calls that would create, move or write something fail with ORV_EROFS, while
  // dirty marks and trims are accepted and do nothing.
  int create(uint32_t, uint64_t, uint64_t, sm_ref*) override { return ORV_EROFS; }
  int relocate(sm_ref*, uint64_t, uint64_t) override { return ORV_EROFS; }
  void dirty(sm_ref*, uint64_t) override {}
  void release(sm_ref* ref) override { ref->buf = nullptr; }
  int evict(uint64_t) override { return SM_EVICT_NOT_CACHED; }
  int read_block(uint64_t paddr, void* buf) override {
    return dev_read(nx_->nx_dev, paddr, 1, buf, nullptr);
  }
  int write_block(uint64_t, const void*) override { return ORV_EROFS; }
  uint32_t device_features() override { return 0; }
  int trim(uint64_t, uint64_t) override { return 0; }
  int trim_flush() override { return 0; }
  void dirty_spaceman(uint64_t) override {}
  int checkpoint_spaceman(void*, int) override { return ORV_EROFS; }
  int fq_tree_open(uint64_t, std::unique_ptr<sm_fq_tree>*) override { return ORV_EROFS; }
  int fq_tree_create(uint64_t, std::unique_ptr<sm_fq_tree>*) override { return ORV_EROFS; }

 private:
  nx_t* nx_;
  std::unique_ptr<uint8_t[]> sb_buf_;
  uint32_t bs_;
  std::mutex lock_;
  std::map<uint64_t, std::unique_ptr<uint8_t[]>> blocks_;
};

// What a demo-mode mount keeps: the frozen copy of the space manager, its object buffer and
// environment, and a reference on the live manager's handle that points at the copy.
struct demo_clone {
  // The frozen manager uses both env and phys, so it has to be closed before this struct is
  // deleted. frozen and live are plain pointers that space_glue_demo_release cleans up by hand.
  std::unique_ptr<demo_frozen_env> env;
  std::unique_ptr<uint64_t[]> phys;
  spaceman_t* frozen = nullptr;
  obj_t* live = nullptr;
};

// Nothing is done here; sm_obj_open prepares the buffer, since it knows whether the manager is
// new, resized or loaded.
int sm_obj_init(void*, uint32_t, void*) { return 0; }

// Chooses one of three ways by param: null opens the state already in the buffer, a param with cur
// resizes that manager into the new buffer, and one without cur formats a fresh manager.
int sm_obj_open(obj_t* o, void* param) {
  nx_t* nx = o->o_cache->oc_nx;
  glue_state* s = glue_of(o);
  s->env = new (std::nothrow) nx_space_env(nx, o);
  if (!s->env) return ORV_ENOMEM;
  int err;
  if (param) {
    auto* p = static_cast<create_param*>(param);
    if (p->cur) {
      // The new state starts from zeroes before the resize fills it from the current manager.
      memset(o->o_buf, 0, o->o_size);
      err = spaceman_resize(p->cur, *p->g, p->ip_bm_base, p->ip_base, p->xid, o->o_buf, &s->sm);
      // The new manager answers for its own object from now on.
      if (!err) s->sm->sm_env = s->env;
    } else {
      err = spaceman_create(s->env, *p->g, p->xid, o->o_buf, &s->sm);
    }
  } else {
    err = spaceman_open(s->env, static_cast<spaceman_phys*>(o->o_buf), o->o_size, false,
                        nx->nx_formatting, &s->sm);
  }
  // The environment was allocated before the manager, so it is freed here. A null sm is what
  // manager_for and the other users test for.
  if (err) {
    delete s->env;
    s->env = nullptr;
    s->sm = nullptr;
  }
  return err;
}

int sm_obj_close(obj_t* o) {
  glue_state* s = glue_of(o);
  // The manager goes first because it reaches its blocks through the environment.
  spaceman_close(s->sm);
  delete s->env;
  s->sm = nullptr;
  s->env = nullptr;
  return 0;
}

obj_type_desc sm_desc() {
  obj_type_desc d{};
  obj_type_desc_lookup(OBJ_TYPE_SPACEMAN, nullptr, &d);
  return d;
}

nx_t* owner_nx(obj_t* owner) { return owner->o_cache->oc_nx; }

// The manager for an owner's space and, for a volume, its accounting (45 for a volume in a
// program without a volume layer).
int manager_for(obj_t* owner, obj_t** handle, spaceman_t** sm, spaceman_fs** fs = nullptr) {
  if (fs) *fs = nullptr;
  if (obj_type_code(owner->o_type) != OBJ_TYPE_NX_SUPERBLOCK) {
    spaceman_fs* v = nx_volume().space_fs(owner);
    // Also refuses a volume when the caller passed no fs, so its space cannot be used without
    // being accounted for.
    if (!v || !fs) return ORV_ENOTSUP;
    *fs = v;
  }
  spaceman_handle_t* h = nullptr;
  int err = spaceman_get(owner_nx(owner), &h);
  if (err) return err;
  *handle = spaceman_handle_obj(h);
  *sm = glue_of(*handle)->sm;
  if (!*sm) {
    obj_release(*handle);
    return ORV_EINVAL;
  }
  return 0;
}

}  // namespace

// The space manager as the object store reaches it.
const nx_space_ops k_space_ops = {
    spaceman_get,         spaceman_alloc,           spaceman_free,
    spaceman_reserve,     spaceman_unreserve,       spaceman_tx_start,
    spaceman_needs_flush, spaceman_set_durable_xid, spaceman_checkpoint_traverse};

// Has to run before space_glue_create or spaceman_get, because sm_desc takes the handlers and
// memory size from the row registered here.
void space_glue_register_types() {
  nx_space_ops_register(&k_space_ops);
  spaceman_register_types();
  obj_type_desc row{};
  row.otd_type = OBJ_TYPE_SPACEMAN;
  row.otd_mem_size = static_cast<uint32_t>(sizeof(obj_t) + sizeof(glue_state));
  row.otd_init = sm_obj_init;
  row.otd_open = sm_obj_open;
  row.otd_close = sm_obj_close;
  obj_type_desc_register(&row);
  spaceman_fq_register_cmp();
}

int space_glue_create(nx_t* nx, const spaceman_geometry& g, uint64_t xid) {
  obj_type_desc d = sm_desc();
  // Can live on the stack because it is needed only while obj_create runs sm_obj_open.
  create_param p{&g, xid};
  obj_t* o = nullptr;
  int err = obj_create(nx->nx_cache, OBJ_EPHEMERAL, 0, &d, &p, static_cast<uint32_t>(g.sm_size),
                       nullptr, xid, &o);
  if (err) return err;
  // From here on spaceman_get can find the manager; while the id was 0 it returned ORV_ENOENT.
  nx->nx_sb->nx_spaceman_oid = o->o_oid;
  obj_dirty(o, xid, 0);
  obj_release(o);
  return 0;
}

// Unlike space_glue_create, this leaves the superblock's id alone and hands its reference over in
// *out. Until the caller switches the id, spaceman_get still returns the old manager.
int space_glue_resize(nx_t* nx, spaceman_t* cur, const spaceman_geometry& g, uint64_t ip_bm_base,
                      uint64_t ip_base, uint64_t xid, obj_t** out) {
  *out = nullptr;
  obj_type_desc d = sm_desc();
  create_param p{&g, xid, cur, ip_bm_base, ip_base};
  obj_t* o = nullptr;
  int err = obj_create(nx->nx_cache, OBJ_EPHEMERAL, 0, &d, &p, static_cast<uint32_t>(g.sm_size),
                       nullptr, xid, &o);
  if (err) return err;
  obj_dirty(o, xid, 0);
  *out = o;
  return 0;
}

void space_glue_release_trees(nx_t* nx) {
  if (!nx->nx_cache || nx->nx_sb->nx_spaceman_oid == 0) return;
  obj_t* found = nullptr;
  {
    obj_cache_t* oc = nx->nx_cache;
    std::lock_guard<std::mutex> lk(oc->oc_lock);
    const uint64_t oid = nx->nx_sb->nx_spaceman_oid;
    // Searches the cache by hand so that a manager that is not loaded is not opened just to drop
    // its trees. The reference is taken under the lock, so the object cannot vanish before it is
    // used.
    for (obj_t* h = oc->oc_buckets[oid & oc->oc_bucket_mask]; h; h = h->o_hash_next) {
      if (h->o_oid == oid && obj_type_code(h->o_type) == OBJ_TYPE_SPACEMAN &&
          (h->o_type & OBJ_EPHEMERAL)) {
        found = h;
        h->o_refs++;
        break;
      }
    }
  }
  if (!found) return;
  if (spaceman_t* sm = glue_of(found)->sm) {
    pthread_mutex_lock(&sm->sm_lock);
    // Destroys the tree objects but leaves the manager open. The lock is released before the
    // reference, since dropping the last one may close the manager that contains the lock.
    for (auto& t : sm->sm_fq_trees) t.reset();
    pthread_mutex_unlock(&sm->sm_lock);
  }
  obj_release(found);
}

spaceman_t* space_glue_manager(obj_t* handle) { return handle ? glue_of(handle)->sm : nullptr; }

int space_glue_demo_clone(nx_t* nx) {
  // A mount has at most one frozen copy.
  if (nx->nx_demo_clone) return ORV_EINVAL;
  spaceman_handle_t* h = nullptr;
  int err = spaceman_get(nx, &h);
  if (err) return err;
  auto c = std::unique_ptr<demo_clone>(new (std::nothrow) demo_clone);
  obj_t* o = spaceman_handle_obj(h);
  spaceman_t* live = glue_of(o)->sm;
  if (!c || !live) {
    obj_release(o);
    return c ? ORV_EINVAL : ORV_ENOMEM;
  }
  c->live = o;
  const uint32_t size = live->sm_size;
  c->env.reset(new (std::nothrow) demo_frozen_env(nx));
  // Allocated as 64-bit words to align the structure, with the size rounded up: 4100 bytes need
  // 513 words, or 4104 bytes.
  c->phys.reset(new (std::nothrow) uint64_t[(size + 7) / 8]);
  if (!c->env || !c->phys) err = ORV_ENOMEM;
  if (!err) {
    // The lock keeps the live manager from changing its state halfway through the copy.
    pthread_mutex_lock(&live->sm_lock);
    memcpy(c->phys.get(), live->sm_phys, size);
    pthread_mutex_unlock(&live->sm_lock);
    err = spaceman_open(c->env.get(), reinterpret_cast<spaceman_phys*>(c->phys.get()), size, false,
                        false, &c->frozen);
  }
  // env and phys are freed with c, but the reference on the live handle is a plain pointer and
  // must be dropped here.
  if (err) {
    obj_release(o);
    return err;
  }
  // Set only after the frozen manager has opened. The reference on the live object is kept until
  // space_glue_demo_release, so the manager that holds this pointer stays open.
  live->sm_demo = c->frozen;
  nx->nx_demo_clone = c.release();
  return 0;
}

void space_glue_demo_release(nx_t* nx) {
  auto* c = static_cast<demo_clone*>(nx->nx_demo_clone);
  if (!c) return;
  nx->nx_demo_clone = nullptr;
  // The link is cut before the reference is dropped, as that may close the live manager. The
  // frozen manager is closed next, and only then are the environment and buffer it uses deleted.
  if (spaceman_t* live = glue_of(c->live)->sm) live->sm_demo = nullptr;
  obj_release(c->live);
  spaceman_close(c->frozen);
  delete c;
}

// ---- the operations the object cache and transaction manager call -----------------------

int spaceman_get(nx_t* nx, spaceman_handle_t** out) {
  *out = nullptr;
  if (nx->nx_sb->nx_spaceman_oid == 0) return ORV_ENOENT;
  obj_type_desc d = sm_desc();
  obj_t* o = nullptr;
  // If the manager is not in the cache yet, this loads it and sm_obj_open runs with a null param.
  // The caller receives a reference with the handle.
  int err = obj_get(nx->nx_cache, OBJ_EPHEMERAL, nx->nx_sb->nx_spaceman_oid, &d, nullptr, 0,
                    nullptr, 0, 0, 0, &o);
  if (err) return err;
  *out = spaceman_handle_of(o);
  return 0;
}

int spaceman_alloc(obj_t* owner, uint32_t flags, uint64_t count, uint64_t xid, uint64_t* start,
                   uint64_t* out_count) {
  obj_t* h;
  spaceman_t* sm;
  spaceman_fs* fs;
  int err = manager_for(owner, &h, &sm, &fs);
  if (err) return err;
  err = sm_alloc(sm, fs, flags, count, xid, start, out_count);
  // The reference is dropped whether or not the call succeeded; free, reserve and unreserve follow
  // the same pattern.
  obj_release(h);
  return err;
}

int spaceman_free(obj_t* owner, uint64_t start, uint64_t count, uint64_t xid) {
  obj_t* h;
  spaceman_t* sm;
  spaceman_fs* fs;
  int err = manager_for(owner, &h, &sm, &fs);
  if (err) return err;
  err = sm_free(sm, fs, start, count, xid);
  obj_release(h);
  return err;
}

int spaceman_reserve(obj_t* owner, uint64_t count, uint64_t xid) {
  obj_t* h;
  spaceman_t* sm;
  spaceman_fs* fs;
  int err = manager_for(owner, &h, &sm, &fs);
  if (err) return err;
  err = sm_reserve(sm, fs, count, xid);
  obj_release(h);
  return err;
}

int spaceman_unreserve(obj_t* owner, uint64_t count) {
  obj_t* h;
  spaceman_t* sm;
  spaceman_fs* fs;
  int err = manager_for(owner, &h, &sm, &fs);
  if (err) return err;
  err = sm_unreserve(sm, fs, count);
  obj_release(h);
  return err;
}

int spaceman_tx_start(nx_t* nx, uint64_t xid) {
  if (nx->nx_sb->nx_spaceman_oid == 0) return 0;  // still being formatted
  obj_t* h;
  spaceman_t* sm;
  // The container itself is the owner, so no fs is passed.
  int err = manager_for(&nx->nx_obj, &h, &sm);
  if (err) return err;
  err = sm_tx_start(sm, xid);
  obj_release(h);
  return err;
}

bool spaceman_needs_flush(nx_t* nx) {
  if (nx->nx_sb->nx_spaceman_oid == 0) return false;
  obj_t* h;
  spaceman_t* sm;
  // The result has no room for an error, so a manager that cannot be reached counts as needing no
  // flush.
  if (manager_for(&nx->nx_obj, &h, &sm)) return false;
  bool r = sm_needs_flush(sm);
  obj_release(h);
  return r;
}

void spaceman_set_durable_xid(nx_t* nx, uint64_t xid) {
  if (nx->nx_sb->nx_spaceman_oid == 0) return;
  obj_t* h;
  spaceman_t* sm;
  // With no way to report an error, the update is skipped when the manager cannot be reached.
  if (manager_for(&nx->nx_obj, &h, &sm)) return;
  sm_set_durable_xid(sm, xid);
  obj_release(h);
}

int spaceman_checkpoint_traverse(nx_t*, tx_record_t* ctx, spaceman_handle_t* handle, int phase) {
  // The handle is borrowed from the caller, whose reference must last through the call; none is
  // taken or dropped here.
  obj_t* h = spaceman_handle_obj(handle);
  spaceman_t* sm = glue_of(h)->sm;
  if (!sm) return ORV_EINVAL;
  // A phase without a transaction record passes xid 0.
  uint64_t xid = ctx ? ctx->tr_xid : 0;
  return sm_checkpoint_traverse(sm, ctx, phase, xid);
}
