/*
 * Simulates the surroundings of a space manager in memory, so that checkpoints, power cuts and
 * reloads can be exercised. Blocks change in a reference-counted cache, a checkpoint writes the
 * dirty ones to the device and copies the manager object, queue entries and superblock into a
 * record, and a barrier makes the writes durable. A reload discards the live state and rebuilds it
 * from the last durable record and the durable blocks. The two must therefore advance together:
 * the record is replaced only after the barrier.
 */
#include "container/space/manager/testing/sm_test_env.h"

#include <cstring>

#include "container/core/fletcher64.h"
#include "container/space/bitmap/bitmap.h"
#include "container/space/manager/spaceman_fq_btree.h"
#include "container/space/manager/spaceman_internal.h"
#include "container/space/manager/spaceman_layout.h"
#include "platform/base/errors.h"

namespace smtest {

// A block that was never written gives an I/O error rather than zeros.
int mem_device::read(uint64_t paddr, void* buf) const {
  auto it = current.find(paddr);
  if (it == current.end()) return ORV_EIO;
  memcpy(buf, it->second.data(), bs);
  return 0;
}

// Reads see the write at once, but it survives a cut only after a barrier or if the cut keeps it.
// Repeated writes to one block are all queued.
void mem_device::write(uint64_t paddr, const void* buf) {
  block b(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + bs);
  current[paddr] = b;
  pending.emplace_back(paddr, std::move(b));
  writes++;
}

void mem_device::barrier() {
  // Applied in issue order, so the latest write to a block wins.
  for (auto& [a, b] : pending) durable[a] = std::move(b);
  pending.clear();
}

// Each pending write is kept or lost independently, so an older write to a block may survive a
// newer one. Reads then fall back to what survived.
void mem_device::cut(std::mt19937_64& rng, double keep) {
  std::bernoulli_distribution d(keep);
  for (auto& [a, b] : pending)
    if (d(rng)) durable[a] = std::move(b);
  pending.clear();
  current = durable;
}

// Finds an entry in order of xid, then block address. `key` is both input and output: on success
// it receives the key found, on an error it and `count` stay unchanged.
int map_fq_tree::lookup(int mode, spaceman_free_queue_key* key, uint64_t* count) {
  const std::pair<uint64_t, uint64_t> k{key->sfqk_xid, key->sfqk_paddr};
  fq_map::iterator it;
  switch (mode) {
    case SM_FQ_LOOKUP_EQ:
      it = entries.find(k);
      break;
    case SM_FQ_LOOKUP_LE:
      // With keys (5,100) and (5,200), a search for (5,150) lands on (5,200) and steps back to
      // (5,100). When nothing is lower or equal there is nothing to step back to, hence the test
      // for begin.
      it = entries.upper_bound(k);
      if (it == entries.begin()) return ORV_ENOENT;
      --it;
      break;
    case SM_FQ_LOOKUP_GT:
      it = entries.upper_bound(k);
      break;
    case SM_FQ_LOOKUP_FIRST:
      it = entries.begin();
      break;
    default:
      return ORV_EINVAL;
  }
  if (it == entries.end()) return ORV_ENOENT;
  key->sfqk_xid = it->first.first;
  key->sfqk_paddr = it->first.second;
  *count = it->second;
  return 0;
}

int map_fq_tree::insert(const spaceman_free_queue_key& key, uint64_t count, uint64_t) {
  // An existing entry with the same key has its count replaced.
  entries[{key.sfqk_xid, key.sfqk_paddr}] = count;
  return 0;
}

int map_fq_tree::remove(const spaceman_free_queue_key& key, uint64_t) {
  return entries.erase({key.sfqk_xid, key.sfqk_paddr}) ? 0 : ORV_ENOENT;
}

// Leaves of fixed-size entries (4-byte table entry, 16-byte key, 8-byte value) filled to
// about three quarters after splits, plus index nodes.
uint64_t map_fq_tree::node_count() const {
  if (forced_nodes) return forced_nodes;
  // For 4096-byte nodes a leaf holds 142 entries and is counted as filled with 106. 500 entries
  // then give 5 leaves and 6 nodes in total.
  const uint64_t per_leaf = (node_size() - 96) / 28;
  if (entries.size() <= per_leaf) return 1;
  const uint64_t leaves = (entries.size() + per_leaf * 3 / 4 - 1) / (per_leaf * 3 / 4);
  return leaves + 1 + leaves / 200;
}

uint64_t map_fq_tree::root_free_bytes() const {
  const uint64_t used = 28 * entries.size();
  const uint64_t room = node_size() - 96;
  // Treats all entries as if they sat in the root, and stops at 0 because the unsigned difference
  // would wrap. At 4096 bytes, 100 entries leave 1200 bytes and 143 leave none.
  return used < room ? room - used : 0;
}

uint32_t map_fq_tree::node_size() const { return env_->dev_->bs; }

int map_fq_tree::checkpoint_traverse(void* ctx, int phase) {
  // The tree finds its queue number by looking for itself in the manager, then saves its entries
  // and oid, which reload uses to restore it.
  if (phase == 2) {
    auto* rec = static_cast<checkpoint_record*>(ctx);
    for (uint32_t q = 0; q < SFQ_COUNT; q++)
      if (env_->sm->sm_fq_trees[q].get() == this) {
        rec->fq[q] = entries;
        rec->fq_oid[q] = oid_;
      }
  }
  return 0;
}

// Returns a counted reference that must be released. A miss reads the block and caches it only
// once it has passed its checks, so a bad block is read again next time.
int test_env::get(uint32_t type, uint64_t paddr, bool, uint64_t, sm_ref* out) {
  auto it = cache.find(paddr);
  entry* e;
  if (it == cache.end()) {
    auto ne = std::make_unique<entry>();
    ne->buf.resize(dev_->bs);
    ne->type = type;
    int err = dev_->read(paddr, ne->buf.data());
    if (err) return err;
    // Internal-pool bitmaps use the whole block for bits and have no object header to check.
    if (type != OBJ_TYPE_SPACEMAN_IP_BITMAP) {
      err = obj_checksum_verify_phys(ne->buf.data(), dev_->bs);
      if (err) return err;
      auto* o = reinterpret_cast<obj_phys*>(ne->buf.data());
      if (o->o_oid != paddr || (o->o_type & OBJ_TYPE_MASK) != type) return ORV_EILSEQ;
    }
    // The raw pointer stays valid after the move, because the map owns the entry through a pointer
    // and never relocates the entry itself.
    e = ne.get();
    cache[paddr] = std::move(ne);
  } else {
    e = it->second.get();
  }
  e->refs++;
  out->handle = e;
  out->buf = e->buf.data();
  out->paddr = paddr;
  return 0;
}

// Starts a zeroed, dirty block without reading the device. An unreferenced cached copy is dropped
// unwritten, while a referenced one gives EBUSY.
int test_env::create(uint32_t type, uint64_t paddr, uint64_t, sm_ref* out) {
  auto it = cache.find(paddr);
  if (it != cache.end()) {
    if (it->second->refs) return ORV_EBUSY;
    cache.erase(it);
  }
  auto ne = std::make_unique<entry>();
  ne->buf.assign(dev_->bs, 0);
  ne->type = type;
  ne->dirty = true;
  ne->refs = 1;
  out->handle = ne.get();
  out->buf = ne->buf.data();
  out->paddr = paddr;
  cache[paddr] = std::move(ne);
  return 0;
}

// Moves a cached block to a new address without touching the device; the caller's buffer pointer
// stays valid. The destination is checked before anything changes, so a failure leaves the source
// in place.
int test_env::relocate(sm_ref* ref, uint64_t new_paddr, uint64_t xid) {
  auto it = cache.find(ref->paddr);
  if (it == cache.end() || it->second.get() != ref->handle) return ORV_EINVAL;
  auto dst = cache.find(new_paddr);
  if (dst != cache.end()) {
    if (dst->second->refs) return ORV_EBUSY;
    cache.erase(dst);
  }
  std::unique_ptr<entry> e = std::move(it->second);
  cache.erase(ref->paddr);
  if (e->type != OBJ_TYPE_SPACEMAN_IP_BITMAP) {
    auto* o = reinterpret_cast<obj_phys*>(e->buf.data());
    // get rejects a block whose oid differs from its address, so the header has to follow the
    // move.
    o->o_oid = new_paddr;
    o->o_xid = xid;
  }
  e->dirty = true;
  ref->paddr = new_paddr;
  cache[new_paddr] = std::move(e);
  return 0;
}

void test_env::dirty(sm_ref* ref, uint64_t) {
  if (ref->handle) static_cast<entry*>(ref->handle)->dirty = true;
}

void test_env::release(sm_ref* ref) {
  if (ref->handle) static_cast<entry*>(ref->handle)->refs--;
  // Clearing the handle makes a second release of the same reference do nothing.
  ref->handle = nullptr;
}

int test_env::evict(uint64_t paddr) {
  auto it = cache.find(paddr);
  // A block still in use stays cached and is reported as not cached.
  if (it == cache.end() || it->second->refs) return SM_EVICT_NOT_CACHED;
  entry* e = it->second.get();
  const bool dirty = e->dirty;
  if (dirty) {
    // Checksums are set only when a block is written out, so a dirty buffer may hold an outdated
    // one until here.
    if (e->type != OBJ_TYPE_SPACEMAN_IP_BITMAP)
      obj_checksum_set_phys(e->buf.data(), e->buf.data() + 8, dev_->bs - 8, 0);
    dev_->write(paddr, e->buf.data());
  }
  cache.erase(it);
  return dirty ? SM_EVICT_DIRTY : SM_EVICT_CLEAN;
}

int test_env::trim(uint64_t paddr, uint64_t len) {
  // Trims are only recorded; the block contents stay readable.
  dev_->trims++;
  dev_->trim_bytes += len;
  dev_->trim_log.emplace_back(paddr, len);
  return 0;
}

void test_env::dirty_spaceman(uint64_t xid) {
  // The xid is only ever raised. `sm` is null while a manager is being created or reopened, and
  // the call then does nothing.
  if (sm && sm->sm_phys->sm_o.o_xid < xid) sm->sm_phys->sm_o.o_xid = xid;
}

// Phase 1 claims the checkpoint and fails if one is already running, phase 2 copies the manager
// object into the record, and the last phase ends the claim.
int test_env::checkpoint_spaceman(void* ctx, int phase) {
  if (phase == 1) {
    if (sm_checkpointing) return ORV_EBUSY;
    sm_checkpointing = true;
  } else if (phase == 2) {
    auto* rec = static_cast<checkpoint_record*>(ctx);
    auto* p = reinterpret_cast<uint8_t*>(sm->sm_phys);
    rec->sm.assign(p, p + sm->sm_size);
  } else {
    sm_checkpointing = false;
  }
  return 0;
}

int test_env::fq_tree_open(uint64_t oid, std::unique_ptr<sm_fq_tree>* out) {
  if (bt) return spaceman_fq_btree_open(bt, nullptr, oid, out);
  auto t = std::make_unique<map_fq_tree>(this, oid);
  auto it = saved_trees.find(oid);
  // Only trees saved in the checkpoint record can be reopened by oid.
  if (it == saved_trees.end()) return ORV_ENOENT;
  t->entries = it->second;
  *out = std::move(t);
  return 0;
}

int test_env::fq_tree_create(uint64_t xid, std::unique_ptr<sm_fq_tree>* out) {
  if (bt) return spaceman_fq_btree_create(bt, nullptr, xid, out);
  *out = std::make_unique<map_fq_tree>(this, next_tree_oid++);
  return 0;
}

// Zero means that every reference handed out has been released.
uint64_t test_env::outstanding_refs() const {
  uint64_t n = 0;
  for (auto& [a, e] : cache) n += (uint64_t)e->refs;
  return n;
}

world::world(uint32_t bs, uint64_t blocks, bool btree_queues) {
  dev = std::make_unique<mem_device>(bs);
  if (btree_queues) {
    spaceman_fq_register_cmp();
    bt = std::make_unique<btree_mem_store>(bs);
    bt->set_tx(1);
  }
  spaceman_geometry g;
  if (spaceman_calc_geometry(bs, blocks, 0, &g)) abort();
  nx_superblock nx{};
  nx.nx_block_size = bs;
  nx.nx_block_count = blocks;
  nx.nx_xp_desc_blocks = (uint32_t)g.xp_desc_blocks;
  nx.nx_xp_data_blocks = (uint32_t)g.xp_data_blocks;
  env = std::make_unique<test_env>(dev.get(), nx);
  // Must be set before spaceman_create, so that queue trees created there use the chosen store.
  env->bt = bt.get();
  env->cur_xid_ = 1;
  sm_words.assign(g.sm_size / 8, 0);
  spaceman_t* sm;
  if (spaceman_create(env.get(), g, 1, sm_words.data(), &sm)) abort();
  env->sm = sm;
  // Everything below the end of the internal pool counts as metadata for is_meta.
  meta_ = sm->sm_phys->sm_ip_base + sm->sm_phys->sm_ip_block_count;
  if (checkpoint()) abort();
}

world::~world() { spaceman_close(env->sm); }

uint64_t world::begin_tx() {
  // The xid advances before sm_tx_start so that the environment already treats it as current.
  env->cur_xid_++;
  if (bt) bt->set_tx(env->cur_xid_);
  sm_tx_start(env->sm, env->cur_xid_);
  return env->cur_xid_;
}

// Writes out the dirty cached blocks and fills the record, but issues no barrier, so the caller
// decides whether the writes become durable or are cut.
void world::write_checkpoint(checkpoint_record* rec) {
  rec->xid = env->cur_xid_;
  for (auto& [a, e] : env->cache) {
    if (!e->dirty) continue;
    if (e->type != OBJ_TYPE_SPACEMAN_IP_BITMAP)
      obj_checksum_set_phys(e->buf.data(), e->buf.data() + 8, dev->bs - 8, 0);
    dev->write(a, e->buf.data());
    e->dirty = false;
  }
  for (int ph = 1; ph <= 3; ph++)
    if (sm_checkpoint_traverse(env->sm, rec, ph, rec->xid)) abort();
  rec->nx = env->nx_;
}

int world::checkpoint() {
  checkpoint_record rec;
  write_checkpoint(&rec);
  // The barrier precedes the new record, so the record never refers to blocks that are not yet
  // durable.
  dev->barrier();
  durable = std::move(rec);
  durable_xid = durable.xid;
  sm_set_durable_xid(env->sm, durable.xid);
  return 0;
}

void world::checkpoint_and_cut(std::mt19937_64& rng, double keep) {
  checkpoint_record rec;
  write_checkpoint(&rec);
  // The record is thrown away and `durable` still describes the previous checkpoint; a reload
  // brings the live manager back to it.
  dev->cut(rng, keep);
}

int world::reload() {
  // The manager is closed before the cache is emptied, because it may hold references to cached
  // entries.
  spaceman_close(env->sm);
  env->sm = nullptr;
  env->cache.clear();
  dev->pending.clear();
  dev->current = dev->durable;
  env->nx_ = durable.nx;
  env->saved_trees.clear();
  // The trees must be in place before spaceman_open, which can ask for them by oid. An oid of 0
  // means that no tree was recorded for that queue.
  for (uint32_t q = 0; q < SFQ_COUNT; q++)
    if (durable.fq_oid[q]) env->saved_trees[durable.fq_oid[q]] = durable.fq[q];
  sm_words.assign(durable.sm.size() / 8, 0);
  memcpy(sm_words.data(), durable.sm.data(), durable.sm.size());
  env->cur_xid_ = durable.xid;
  env->sm_checkpointing = false;
  spaceman_t* sm;
  int err = spaceman_open(env.get(), reinterpret_cast<spaceman_phys*>(sm_words.data()),
                          (uint32_t)durable.sm.size(), false, false, &sm);
  if (err) return err;
  env->sm = sm;
  return 0;
}

spaceman_t* world::open_frozen_copy(std::unique_ptr<test_env>* env_out,
                                    std::vector<uint64_t>* buf) {
  // The copy has its own cache and trees but shares the device, so its reads see later writes to
  // the same blocks.
  auto e = std::make_unique<test_env>(dev.get(), durable.nx);
  for (uint32_t q = 0; q < SFQ_COUNT; q++)
    if (durable.fq_oid[q]) e->saved_trees[durable.fq_oid[q]] = durable.fq[q];
  e->cur_xid_ = durable.xid;
  e->readonly_ = true;
  buf->assign(durable.sm.size() / 8, 0);
  memcpy(buf->data(), durable.sm.data(), durable.sm.size());
  spaceman_t* s = nullptr;
  if (spaceman_open(e.get(), reinterpret_cast<spaceman_phys*>(buf->data()),
                    (uint32_t)durable.sm.size(), false, false, &s))
    return nullptr;
  e->sm = s;
  *env_out = std::move(e);
  return s;
}

map_fq_tree* world::fq(uint32_t q) {
  sm_fq_tree* t = nullptr;
  spaceman_fq_tree_get(env->sm, q, 0, false, &t);
  // The cast is valid only for a world built without btree_queues.
  return static_cast<map_fq_tree*>(t);
}

std::vector<bool> world::used_bitmap() {
  spaceman_t* s = env->sm;
  const spaceman_phys* p = s->sm_phys;
  const uint64_t total = p->sm_dev[SD_MAIN].sm_block_count, bpc = p->sm_blocks_per_chunk;
  std::vector<bool> used(total, false);
  sm_chunk_walk w(s, SD_MAIN, false, 0);
  for (uint64_t c = 0; c < p->sm_dev[SD_MAIN].sm_chunk_count; c++) {
    if (w.enter(c)) abort();
    uint64_t* bm;
    if (w.bitmap(false, &bm)) abort();
    // A chunk without a bitmap is entirely free, so its entries stay false.
    if (!bm) continue;
    const uint64_t n = w.ci->ci_block_count & CI_COUNT_MASK;
    for (uint64_t i = 0; i < n; i++)
      if ((bm[i / 64] >> (i % 64)) & 1) used[c * bpc + i] = true;
  }
  return used;
}

void world::ip_state(std::vector<bool>* bits, std::vector<bool>* referenced) {
  spaceman_t* s = env->sm;
  spaceman_phys* p = s->sm_phys;
  const uint64_t n = p->sm_ip_block_count, per = 8ull * p->sm_block_size;
  bits->assign(n, false);
  referenced->assign(n, false);
  uint16_t* index = spaceman_ip_bm_index(p);
  for (uint64_t i = 0; i < n; i++) {
    sm_ref r;
    // With 4096-byte blocks each bitmap covers 32768 pool blocks, so pool block 40000 is bit 7232
    // of bitmap 1. The index gives the slot where that bitmap currently lives.
    if (env->get(OBJ_TYPE_SPACEMAN_IP_BITMAP, p->sm_ip_bm_base + index[i / per], false, 0, &r))
      abort();
    const auto* bm = static_cast<const uint64_t*>(r.buf);
    const uint64_t j = i % per;
    (*bits)[i] = (bm[j / 64] >> (j % 64)) & 1;
    env->release(&r);
  }
  const auto mark = [&](uint64_t b) {
    // Addresses outside the pool are ignored, including the 0 of a chunk without a bitmap. The
    // lower bound is tested first because the subtraction is unsigned.
    if (b >= p->sm_ip_base && b - p->sm_ip_base < n) (*referenced)[b - p->sm_ip_base] = true;
  };
  const spaceman_device& d = p->sm_dev[SD_MAIN];
  // This marks the CABs, or the CIBs when there are no CABs; the walk below also reaches CIBs that
  // are listed only inside CABs.
  for (uint64_t i = 0; i < spaceman_dev_addr_count(d); i++) mark(spaceman_dev_addr(p, SD_MAIN, i));
  sm_chunk_walk w(s, SD_MAIN, false, 0);
  int64_t last_cib = -1;
  for (uint64_t c = 0; c < d.sm_chunk_count; c++) {
    if (w.enter(c)) abort();
    if (w.cib_idx != last_cib) {
      mark(w.cib.paddr);
      last_cib = w.cib_idx;
    }
    mark(w.ci->ci_bitmap_addr);
  }
}

}  // namespace smtest
