// The run-time tables through which the object store reaches the modules above it.
#include "container/core/peer_ops.h"

#include <atomic>

#include "container/core/nx.h"
#include "container/core/obj_cache.h"
#include "container/core/obj_write.h"
#include "container/layout/obj_phys.h"
#include "platform/base/errors.h"

namespace {

// What a table answers before its owner registered it.
int none_get_sm(nx_t*, spaceman_handle_t**) { return ORV_ENOTSUP; }
int none_alloc(obj_t*, uint32_t, uint64_t, uint64_t, uint64_t*, uint64_t*) { return ORV_ENOTSUP; }
int none_free(obj_t*, uint64_t, uint64_t, uint64_t) { return ORV_ENOTSUP; }
int none_reserve(obj_t*, uint64_t, uint64_t) { return ORV_ENOTSUP; }
int none_unreserve(obj_t*, uint64_t) { return ORV_ENOTSUP; }
int none_tx_start(nx_t*, uint64_t) { return ORV_ENOTSUP; }
// A bool cannot carry the error code, so the answer is that no flush is wanted, and a caller that
// polls this goes on as usual.
bool none_needs_flush(nx_t*) { return false; }
void none_set_durable_xid(nx_t*, uint64_t) {}
int none_sm_traverse(nx_t*, tx_record_t*, spaceman_handle_t*, int) { return ORV_ENOTSUP; }
int none_omap_get(obj_t*, uint32_t, uint64_t, obj_t**) { return ORV_ENOTSUP; }
int none_omap_lookup(obj_t*, uint64_t, uint64_t, uint64_t*, uint32_t*, uint64_t*) {
  return ORV_ENOTSUP;
}
// Setting and deleting a mapping have the same signature, so this one function fills both places
// in k_no_omap.
int none_omap_change(obj_t*, uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint64_t) {
  return ORV_ENOTSUP;
}
int none_reaper_get(nx_t*, obj_t**) { return ORV_ENOTSUP; }
int none_reaper_traverse(nx_t*, tx_record_t*, obj_t*, int) { return ORV_ENOTSUP; }

uint64_t none_fs_flags(const obj_t*) { return 1; }
bool none_is_unmounting(const obj_t*) { return false; }
int none_omap_slot(obj_t*, uint64_t**, pthread_mutex_t**) { return ORV_ENOTSUP; }
spaceman_fs* none_space_fs(obj_t*) { return nullptr; }
int none_blockout_count(nx_t*, uint64_t, uint64_t*) { return ORV_ENOTSUP; }
// Stands in for both block-out steps of k_no_volume, which share this signature.
int none_blockout_step(nx_t*, uint64_t) { return ORV_ENOTSUP; }
crypto_hash_entry* none_crypto_context(obj_t*) { return nullptr; }
// Returns 0 rather than an error, so that a checkpoint walk over a volume object does not fail
// before the volume layer has registered its row.
int none_volume_traverse(nx_t*, obj_t*, tx_record_t*, obj_t*, int) { return 0; }
int none_volume_fixup(nx_t*, obj_t*, obj_t*) { return 0; }

const nx_space_ops k_no_space = {none_get_sm,      none_alloc,           none_free,
                                 none_reserve,     none_unreserve,       none_tx_start,
                                 none_needs_flush, none_set_durable_xid, none_sm_traverse};
const nx_omap_ops k_no_omap = {none_omap_get, none_omap_lookup, none_omap_change, none_omap_change};
const nx_reaper_ops k_no_reaper = {none_reaper_get, none_reaper_traverse};
const nx_volume_ops k_no_volume = {none_fs_flags,      none_is_unmounting,  none_omap_slot,
                                   none_space_fs,      none_blockout_count, none_blockout_step,
                                   none_blockout_step, none_crypto_context};

// The registered table (its owner's, which lives as long as the process). Constant-
// initialised, so that registrations from static constructors find it ready.
template <typename T>
struct slot {
  // Kept beside the current table so that set(nullptr) can put it back and registered() has
  // something to compare with.
  const T* none;
  std::atomic<const T*> cur;
  // cur starts at the default table and set() never stores null, so get() can dereference it
  // without a test.
  constexpr explicit slot(const T* n) : none(n), cur(n) {}
  // The release store pairs with the acquire load in get(): a thread that sees the new pointer
  // also sees the table contents written before the registration.
  void set(const T* ops) { cur.store(ops ? ops : none, std::memory_order_release); }
  // The reference is to the owner's table, not to a copy. A caller that keeps it across a new
  // registration goes on using the old table, which is why tables need static storage.
  const T& get() const { return *cur.load(std::memory_order_acquire); }
  // Compares addresses, not contents: a registered copy of the default table counts as registered.
  bool registered() const { return cur.load(std::memory_order_acquire) != none; }
};

constinit slot<nx_space_ops> g_space(&k_no_space);
constinit slot<nx_omap_ops> g_omap(&k_no_omap);
constinit slot<nx_reaper_ops> g_reaper(&k_no_reaper);
constinit slot<nx_volume_ops> g_volume(&k_no_volume);

// Checkpoint rows of the kinds that have them.
struct ckpt_row {
  uint32_t type;
  // The two pointers are stored one after the other, not as a pair; traversal and fix-up each load
  // just the one they call.
  std::atomic<obj_checkpoint_traverse_fn> traverse;
  std::atomic<obj_checkpoint_fixup_fn> fixup;
};
// The set of rows is fixed, and registration merely fills them. A null function makes the callers
// answer ORV_EINVAL; the volume row starts with functions that return 0 instead.
ckpt_row g_ckpt[] = {
    {OBJ_TYPE_BTREE_NODE, {nullptr}, {nullptr}},
    {OBJ_TYPE_MTREE, {nullptr}, {nullptr}},
    {OBJ_TYPE_OMAP, {nullptr}, {nullptr}},
    {OBJ_TYPE_FS, {none_volume_traverse}, {none_volume_fixup}},
};

// Takes a whole type word, flags included, and reduces it to its code. A physical tree root
// (OBJ_TYPE_BTREE) becomes OBJ_TYPE_BTREE_NODE and finds the first row, while a space manager
// matches none and gives null.
ckpt_row* ckpt_find(uint32_t type_word) {
  uint32_t code = obj_type_code(type_word);
  if (code == OBJ_TYPE_BTREE) code = OBJ_TYPE_BTREE_NODE;
  for (auto& r : g_ckpt)
    if (r.type == code) return &r;
  return nullptr;
}

// An object without an owner belongs to the container, whose own object header takes the owner's
// place.
obj_t* default_owner(nx_t* nx, obj_t* o) { return o->o_owner ? o->o_owner : &nx->nx_obj; }

}  // namespace

void nx_space_ops_register(const nx_space_ops* ops) { g_space.set(ops); }
const nx_space_ops& nx_space() { return g_space.get(); }
void nx_omap_ops_register(const nx_omap_ops* ops) { g_omap.set(ops); }
const nx_omap_ops& nx_omap() { return g_omap.get(); }
void nx_reaper_ops_register(const nx_reaper_ops* ops) { g_reaper.set(ops); }
const nx_reaper_ops& nx_reaper() { return g_reaper.get(); }
void nx_volume_ops_register(const nx_volume_ops* ops) { g_volume.set(ops); }
const nx_volume_ops& nx_volume() { return g_volume.get(); }
bool nx_volume_ops_registered() { return g_volume.registered(); }

int obj_checkpoint_register(uint32_t type, obj_checkpoint_traverse_fn traverse,
                            obj_checkpoint_fixup_fn fixup) {
  // Registering OBJ_TYPE_BTREE lands in the row of OBJ_TYPE_BTREE_NODE and replaces what was
  // there. Null functions are accepted and empty the row, after which even volumes answer
  // ORV_EINVAL.
  ckpt_row* r = ckpt_find(type);
  if (!r) return ORV_EINVAL;
  r->traverse.store(traverse);
  r->fixup.store(fixup);
  return 0;
}

int obj_checkpoint_traverse_as(nx_t* nx, obj_t* owner, tx_record_t* ctx, obj_t* o, int op) {
  ckpt_row* r = ckpt_find(o->o_type);
  // The pointer is loaded once into a local, so the null test and the call see the same function
  // even if another thread registers in between.
  obj_checkpoint_traverse_fn fn = r ? r->traverse.load() : nullptr;
  return fn ? fn(nx, owner, ctx, o, op) : ORV_EINVAL;
}

int obj_checkpoint_traverse(nx_t* nx, tx_record_t* ctx, obj_t* o, int op) {
  return obj_checkpoint_traverse_as(nx, default_owner(nx, o), ctx, o, op);
}

int obj_checkpoint_fixup(nx_t* nx, obj_t* o) {
  ckpt_row* r = ckpt_find(o->o_type);
  obj_checkpoint_fixup_fn fn = r ? r->fixup.load() : nullptr;
  return fn ? fn(nx, default_owner(nx, o), o) : ORV_EINVAL;
}
