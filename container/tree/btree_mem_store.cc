// Memory node store. See btree_mem_store.h.
#include "container/tree/btree_mem_store.h"

#include <atomic>
#include <cstring>

#include "container/tree/btree_le.h"

using namespace velk_tree;

// A handle given to callers is the base part of this object, so the casts from btree_node_t* below
// hold only for nodes this store made. `buf` points into `bytes`, which must therefore not be
// resized while the node lives.
struct btree_mem_store::mem_node : btree_node_t {
  std::vector<uint8_t> bytes;
  std::atomic<int> refs{0};
  // Set and cleared under the store's mutex; read without it by the fast paths of modify
  // and dirty (a node that is dirty stays so until the next flush).
  std::atomic<bool> is_dirty{false};
  bool deleted = false;
  bool held = false;
  // The transaction that first dirtied the node since the last flush; flush() copies it into the
  // header and into `xid`.
  uint64_t dirty_xid = 0;
  std::shared_mutex mu;
};

namespace {
bool persistent(uint32_t type) {
  return !(type & BT_OBJ_EPHEMERAL) || !(type & BT_OBJ_NONPERSISTENT);
}
bool ephemeral(uint32_t type) { return type & BT_OBJ_EPHEMERAL; }
}  // namespace

btree_mem_store::btree_mem_store(uint32_t block_size) : block_size_(block_size) {}

// The slot is the low 12 bits of the oid, so oids 1024 and 5120 share one and the oid comparison
// tells them apart. Callers may hold the lock shared, hence the atomic slots: two threads may
// refill the same one.
btree_mem_store::mem_node* btree_mem_store::find(uint64_t oid) {
  std::atomic<mem_node*>& slot = recent_[oid & (kRecent - 1)];
  mem_node* r = slot.load(std::memory_order_relaxed);
  if (r && r->oid == oid) return r;
  auto it = cache_.find(oid);
  if (it == cache_.end()) return nullptr;
  r = it->second.get();
  slot.store(r, std::memory_order_relaxed);
  return r;
}

// Must run while the node is alive and still has its old oid. A slot left behind would dangle once
// the node is destroyed, and find() reads through it.
void btree_mem_store::forget(uint64_t oid) {
  std::atomic<mem_node*>& slot = recent_[oid & (kRecent - 1)];
  mem_node* r = slot.load(std::memory_order_relaxed);
  if (r && r->oid == oid) slot.store(nullptr, std::memory_order_relaxed);
}
btree_mem_store::~btree_mem_store() = default;

uint64_t btree_mem_store::alloc_addr(uint32_t size) {
  std::lock_guard<std::shared_mutex> g(mu_);
  return alloc_addr_locked(size);
}

uint64_t btree_mem_store::alloc_addr_locked(uint32_t size) {
  uint64_t a = next_addr_;
  // Addresses count blocks, rounded up: with 4096-byte blocks, 4096 bytes take one address and
  // 4097 take two.
  next_addr_ += (size + block_size_ - 1) / block_size_;
  return a;
}

int btree_mem_store::get(uint32_t type, uint64_t oid, uint64_t, uint32_t subtype, void* owner,
                         const btree_node_init_params* p, uint32_t expected_level, int access,
                         uint64_t txid, btree_node_t** out) {
  if (oid == 0) return ORV_EINVAL;
  gets++;
  auto matches = [&](const mem_node* n) {
    return (n->type & 0xffff) == (type & 0xffff) &&
           (n->type & BT_OBJ_STORAGE_MASK) == (type & BT_OBJ_STORAGE_MASK);
  };
  mem_node* m;
  {
    // A cached node is found under the shared lock.
    std::shared_lock<std::shared_mutex> s(mu_);
    m = find(oid);
    if (m) {
      if (m->deleted) return ORV_ENOENT;
      if (!matches(m)) return ORV_EILSEQ;
      // Counted before the shared lock is dropped; destroying a node needs the lock exclusively,
      // so it cannot vanish in between.
      m->refs++;
    }
  }
  std::unique_lock<std::shared_mutex> g(mu_, std::defer_lock);
  if (!m) g.lock();
  if (!m && (m = find(oid)) != nullptr) {  // cached meanwhile
    if (m->deleted) return ORV_ENOENT;
    if (!matches(m)) return ORV_EILSEQ;
    m->refs++;
  } else if (!m) {
    // Checked before the image, which keeps the bytes of a freed oid until the next flush().
    if (freed_set_.count(oid)) return ORV_ENOENT;  // deleted or moved in this transaction
    auto im = image_.find(oid);
    if (im == image_.end()) return ORV_ENOENT;
    auto node = std::make_unique<mem_node>();
    m = node.get();
    // A copy, so changes to the node do not reach the stored image before a flush or checkpoint
    // write.
    m->bytes = im->second;
    m->store = this;
    m->owner = owner;
    m->oid = oid;
    m->type = type;
    m->subtype = subtype;
    m->size = static_cast<uint32_t>(m->bytes.size());
    m->buf = m->bytes.data();
    m->xid = ld64(m->buf + 16);
    // The header must name the object asked for.
    if (ld64(m->buf + 8) != oid || ld32(m->buf + BTO_TYPE) != type ||
        ld32(m->buf + BTO_SUBTYPE) != subtype)
      return ORV_EILSEQ;
    uint32_t esize = p ? p->fixed.bt_node_size : 0;
    if ((type & 0xffff) == BT_OBJ_TYPE_BTREE) esize = block_size_;
    int err = btree_node_open(m, p, esize, expected_level, block_size_);
    // The node is not in the cache yet, so a failed open discards it and the next get reads the
    // image again.
    if (err) return err;
    m->refs = 1;
    cache_.emplace(oid, std::move(node));
  }
  // The cache lock goes before the node lock is awaited. The holder of a node lock may need the
  // cache lock in modify() or release(), and waiting here with it held could deadlock.
  if (g.owns_lock()) g.unlock();
  const int mode = access & BT_ACCESS_MASK;
  const int lmode = mode == BT_ACCESS_CHANGE ? BT_LOCK_EXCLUSIVE : BT_LOCK_SHARED;
  const bool locked = (access & BT_ACCESS_LOCKED) && mode != BT_ACCESS_NONE;
  if (locked) lock(m, lmode);
  // A handle in use is only written when its comparator really changes.
  if (p && p->cmp && m->v.cmp != p->cmp) m->v.cmp = p->cmp;
  if (mode == BT_ACCESS_CHANGE) {
    int err = modify(m, txid);
    // A failed get leaves the caller nothing to undo: both the lock and the reference are given
    // back.
    if (err) {
      if (locked) unlock(m, lmode);
      release(m);
      return err;
    }
  }
  *out = m;
  return 0;
}

int btree_mem_store::create(uint32_t type, uint32_t subtype, uint32_t size, void* owner,
                            const btree_node_init_params* p, uint64_t txid, btree_node_t** out) {
  if (persistent(type) && txid != tx_) return ORV_EINVAL;
  if (size == 0 || size % block_size_) return ORV_EINVAL;
  std::lock_guard<std::shared_mutex> g(mu_);
  // With a value of 2, two creations succeed and the third fails; the counter then stays at 0, so
  // later ones fail too. A negative value turns this off.
  if (fail_create_after >= 0) {
    if (fail_create_after == 0) return ORV_ENOSPC;
    fail_create_after--;
  }
  creates++;
  auto node = std::make_unique<mem_node>();
  mem_node* m = node.get();
  m->bytes.assign(size, 0);
  m->store = this;
  m->owner = owner;
  m->type = type;
  m->subtype = subtype;
  m->size = size;
  m->buf = m->bytes.data();
  m->oid = (type & BT_OBJ_PHYSICAL) ? alloc_addr_locked(size) : next_oid_++;
  m->xid = txid;
  st64(m->buf + 8, m->oid);
  st64(m->buf + 16, txid);
  st32(m->buf + BTO_TYPE, type);
  st32(m->buf + BTO_SUBTYPE, subtype);
  btree_node_init(m->buf, size, p);
  int err = btree_node_open(m, p, 0, BTN_LEVEL_UNKNOWN, block_size_);
  if (err) return err;
  m->refs = 1;
  // A new node starts dirty, so the next flush() stores it if it is persistent, and modify() does
  // not move it before then.
  m->is_dirty = true;
  m->dirty_xid = txid;
  cache_.emplace(m->oid, std::move(node));
  *out = m;
  return 0;
}

// Prepares a node for change. The handle stays valid, but `oid` may differ afterwards, so whoever
// refers to the node by oid must read it again.
int btree_mem_store::modify(btree_node_t* n, uint64_t txid) {
  mem_node* m = static_cast<mem_node*>(n);
  if (persistent(m->type) && txid != tx_) return ORV_EINVAL;
  if (m->is_dirty.load(std::memory_order_acquire)) return 0;  // (a dirty node does not move)
  std::lock_guard<std::shared_mutex> g(mu_);
  // For example, a clean physical node with xid 1 changed in transaction 2 gets a new address and
  // its old one is freed. If it was flushed in transaction 2 already, it stays where it is.
  if ((m->type & BT_OBJ_PHYSICAL) && !m->is_dirty && m->xid != txid) {
    uint64_t old = m->oid;
    // Before `oid` changes: forget() compares the node's oid and would otherwise leave the old
    // slot filled.
    forget(old);
    uint64_t a = alloc_addr_locked(m->size);
    auto node = std::move(cache_[old]);
    cache_.erase(old);
    m->oid = a;
    st64(m->buf + 8, a);
    cache_.emplace(a, std::move(node));
    free_oid(old);
  }
  mark_dirty(m, txid);
  return 0;
}

// Only marks the node; it neither checks the transaction nor moves a physical node, which is left
// to modify().
void btree_mem_store::dirty(btree_node_t* n, uint64_t txid) {
  if (static_cast<mem_node*>(n)->is_dirty.load(std::memory_order_acquire)) return;
  std::lock_guard<std::shared_mutex> g(mu_);
  mark_dirty(static_cast<mem_node*>(n), txid);
}

void btree_mem_store::mark_dirty(mem_node* m, uint64_t txid) {
  if (m->is_dirty) return;
  m->dirty_xid = txid;
  // The release store pairs with the acquire loads in modify() and dirty(), which skip the mutex
  // when they see true.
  m->is_dirty.store(true, std::memory_order_release);
}

void btree_mem_store::free_oid(uint64_t oid) {
  freed_.push_back(oid);
  freed_set_.insert(oid);
}

void btree_mem_store::retain(btree_node_t* n) {
  std::shared_lock<std::shared_mutex> s(mu_);
  static_cast<mem_node*>(n)->refs++;
}

void btree_mem_store::release(btree_node_t* n) {
  mem_node* m = static_cast<mem_node*>(n);
  uint64_t oid;
  {
    std::shared_lock<std::shared_mutex> s(mu_);
    if (--m->refs > 0 || !m->deleted) return;
    // Copied under the lock, because another thread may destroy the node once it is dropped.
    // Below, `m` is compared as a bare address before it is read.
    oid = m->oid;
  }
  // The last reference of a deleted node: it goes, unless someone else saw to that meanwhile.
  std::lock_guard<std::shared_mutex> g(mu_);
  auto it = cache_.find(oid);
  if (it != cache_.end() && it->second.get() == m && m->refs == 0) destroy(m);
}

// For callers that already hold the mutex exclusively; release() would lock it a second time.
void btree_mem_store::release_locked(mem_node* m) {
  if (--m->refs > 0) return;
  if (m->deleted) destroy(m);
}

void btree_mem_store::destroy(mem_node* m) {
  // The oid is copied first, since erasing the cache entry frees `m`.
  uint64_t oid = m->oid;
  forget(oid);
  cache_.erase(oid);
}

void btree_mem_store::lock(btree_node_t* n, int mode) {
  mem_node* m = static_cast<mem_node*>(n);
  if (mode == BT_LOCK_SHARED)
    m->mu.lock_shared();
  else
    m->mu.lock();
}

void btree_mem_store::unlock(btree_node_t* n, int mode) {
  mem_node* m = static_cast<mem_node*>(n);
  if (mode == BT_LOCK_SHARED)
    m->mu.unlock_shared();
  else
    m->mu.unlock();
}

void btree_mem_store::remove(btree_node_t* n, uint64_t) {
  mem_node* m = static_cast<mem_node*>(n);
  std::lock_guard<std::shared_mutex> g(mu_);
  // The node stays in the cache so that the caller's handle remains usable; gets now report it as
  // missing, and the last release() destroys it.
  m->deleted = true;
  m->is_dirty = false;
  deletes++;
  free_oid(m->oid);
}

int btree_mem_store::delete_by_oid(uint32_t, uint32_t, uint64_t, uint64_t oid, uint64_t) {
  std::lock_guard<std::shared_mutex> g(mu_);
  deletes++;
  auto it = cache_.find(oid);
  if (it != cache_.end()) {
    mem_node* m = it->second.get();
    m->deleted = true;
    m->is_dirty = false;
    // A node still referenced is left to its last release. The oid is freed below even if it was
    // never cached.
    if (m->refs == 0) destroy(m);
  }
  free_oid(oid);
  return 0;
}

int btree_mem_store::reaper_add(uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid,
                                bool at_tail, uint64_t* reap_id) {
  std::lock_guard<std::shared_mutex> g(mu_);
  reaped.push_back({type, size, fs_oid, oid, at_tail});
  // Ids count from 1: the first request gets 1.
  if (reap_id) *reap_id = reaped.size();
  return 0;
}

int btree_mem_store::ephemeral_hold(btree_node_t* n) {
  mem_node* m = static_cast<mem_node*>(n);
  std::lock_guard<std::shared_mutex> g(mu_);
  if (!ephemeral(m->type)) return ORV_EILSEQ;
  if (m->held) return ORV_EBUSY;
  m->held = true;
  // The hold owns a reference of its own, so the node outlives the caller's release until
  // ephemeral_unhold() drops it.
  m->refs++;
  return 0;
}

int btree_mem_store::ephemeral_unhold(btree_node_t* n) {
  mem_node* m = static_cast<mem_node*>(n);
  std::lock_guard<std::shared_mutex> g(mu_);
  if (!ephemeral(m->type)) return ORV_EILSEQ;
  if (!m->held) return ORV_EINVAL;
  m->held = false;
  // May destroy a deleted node, so the caller needs its own reference to go on using `n`.
  release_locked(m);
  return 0;
}

int btree_mem_store::checkpoint_write(void*, btree_node_t* n) {
  mem_node* m = static_cast<mem_node*>(n);
  std::lock_guard<std::shared_mutex> g(mu_);
  // Counts nodes that are not stored as well. The dirty flag is left as it is.
  checkpoint_writes++;
  if (ephemeral(m->type) && (m->type & BT_OBJ_NONPERSISTENT)) return 0;
  image_[m->oid] = m->bytes;
  return 0;
}

void btree_mem_store::flush() {
  std::lock_guard<std::shared_mutex> g(mu_);
  for (uint64_t oid : freed_) image_.erase(oid);
  freed_.clear();
  freed_set_.clear();
  for (auto& [oid, node] : cache_) {
    mem_node* m = node.get();
    if (!m->is_dirty || m->deleted) continue;
    if (ephemeral(m->type)) continue;  // written by checkpoints only
    // The header is stamped before the bytes are copied, so the image carries the transaction that
    // a later get() reads back into `xid`.
    st64(m->buf + 16, m->dirty_xid);
    m->xid = m->dirty_xid;
    m->is_dirty = false;
    image_[oid] = m->bytes;
  }
}

size_t btree_mem_store::drop_cache(bool ephemeral_too) {
  std::lock_guard<std::shared_mutex> g(mu_);
  size_t kept = 0;
  for (auto it = cache_.begin(); it != cache_.end();) {
    mem_node* m = it->second.get();
    bool eph = ephemeral(m->type);
    if (m->refs > 0 || (m->is_dirty && !eph) || (eph && !ephemeral_too)) {
      // An unreferenced clean ephemeral node that was not asked for stays cached but is not
      // counted, so 0 can be returned with nodes left.
      kept += (m->refs > 0 || m->is_dirty) ? 1 : 0;
      ++it;
      continue;
    }
    forget(it->first);
    it = cache_.erase(it);
  }
  return kept;
}

// The pointer lasts until a flush erases the oid. Edits through it do not show in a node already
// cached; it has to be dropped and read again.
std::vector<uint8_t>* btree_mem_store::stored(uint64_t oid) {
  std::lock_guard<std::shared_mutex> g(mu_);
  auto it = image_.find(oid);
  return it == image_.end() ? nullptr : &it->second;
}

uint8_t* btree_mem_store::cached(uint64_t oid) {
  std::lock_guard<std::shared_mutex> g(mu_);
  auto it = cache_.find(oid);
  return it == cache_.end() ? nullptr : it->second->buf;
}

size_t btree_mem_store::dirty_count() const {
  std::lock_guard<std::shared_mutex> g(mu_);
  size_t c = 0;
  // Includes ephemeral nodes, which flush() leaves dirty, so the count need not be 0 after a
  // flush.
  for (auto& [oid, node] : cache_) c += node->is_dirty ? 1 : 0;
  return c;
}
