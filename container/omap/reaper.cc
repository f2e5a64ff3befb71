// The reaper and its reap lists. See reaper.h.
#include "container/omap/reaper.h"

#include <cstring>
#include <mutex>

#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/tree/btree_obj_store.h"
#include "platform/base/errors.h"

namespace {

// Queues objects for removal in a chain of reap lists and removes them step by step, each step in
// a transaction of its own. New work goes to the tail with a reap id, sub-objects go to the head,
// and next_record moves the first record into the reaper's current record, which stays there while
// the type's otd_reap answers ORV_EINPROGRESS. The reaper's exclusive lock guards the queue but is
// dropped around transactions and reap calls; the running flag keeps a second pass out meanwhile.
// The checkpoint functions visit the objects that the current and queued records name.
std::mutex g_get_mu;  // guards nx_t::nx_reaper

// Copies both descriptors at the first call and keeps them, so nx_reaper_register_types has to run
// before that; a later registration is not seen here. Any type but OBJ_TYPE_NX_REAPER gets the
// list descriptor.
const obj_type_desc* desc_of(uint32_t type) {
  static obj_type_desc d17, d18;
  static std::once_flag once;
  std::call_once(once, [] {
    obj_type_desc_lookup(OBJ_TYPE_NX_REAPER, nullptr, &d17);
    obj_type_desc_lookup(OBJ_TYPE_NX_REAP_LIST, nullptr, &d18);
  });
  return type == OBJ_TYPE_NX_REAPER ? &d17 : &d18;
}

// Leaves the first 112 bytes and rounds down to a multiple of 4: a size of 4096 gives 3984. A size
// below 112 would wrap around, so callers check it first.
uint32_t state_size_for(uint32_t size) { return (size - 112) & ~3u; }
// Whole 40-byte entries after the first 64 bytes: (4096 - 64) / 40 gives 100.
uint32_t list_max_for(uint32_t size) { return (size - 64) / 40; }

nx_reap_list_phys* list_of(obj_t* l) { return static_cast<nx_reap_list_phys*>(l->o_buf); }

int list_create(nx_t* nx, uint64_t xid, obj_t** out) {
  int err = obj_create(nx->nx_cache, OBJ_EPHEMERAL, 0, desc_of(OBJ_TYPE_NX_REAP_LIST), nullptr,
                       nx_block_size(nx), nullptr, xid, out);
  if (!err) obj_dirty(*out, xid, 0);
  return err;
}

int list_get(nx_t* nx, uint64_t oid, obj_t** out) {
  return obj_get(nx->nx_cache, OBJ_EPHEMERAL, oid, desc_of(OBJ_TYPE_NX_REAP_LIST), nullptr,
                 nx_block_size(nx), nullptr, 0, 0, 0, out);
}

uint32_t list_free_slots(nx_reap_list_phys* l) { return l->nrl_max - l->nrl_count; }

// Takes a slot from the free chain; REAP_LIST_NONE when it is empty or damaged.
uint32_t take_free(nx_reap_list_phys* l) {
  uint32_t i = l->nrl_free;
  if (i == REAP_LIST_NONE || i >= l->nrl_max) return REAP_LIST_NONE;
  nx_reap_list_entry* e = reap_list_entries(l);
  uint32_t next = e[i].nrle_next;
  // A link out of range ends the free chain here instead of being stored. nrl_count is left to
  // append and prepend.
  l->nrl_free = (next < l->nrl_max) ? next : REAP_LIST_NONE;
  return i;
}

// Reached when the count promised a free slot but the free chain has none; the two disagree, so
// the list counts as corrupt.
int free_chain_empty() {
  NXLOG_ERROR("reap list object free list erroneously empty?\n");
  return nx_corruption_detected();
}

void fill(nx_reap_list_entry* e, uint32_t flags, uint32_t type, uint32_t size, uint64_t fs_oid,
          uint64_t oid, uint64_t xid) {
  e->nrle_flags = flags;
  e->nrle_type = type;
  e->nrle_size = size;
  e->nrle_fs_oid = fs_oid;
  e->nrle_oid = oid;
  e->nrle_xid = xid;
}

int append(nx_reap_list_phys* l, uint32_t flags, uint32_t type, uint32_t size, uint64_t fs_oid,
           uint64_t oid, uint64_t xid) {
  uint32_t i = take_free(l);
  if (i == REAP_LIST_NONE) return free_chain_empty();
  nx_reap_list_entry* e = reap_list_entries(l);
  fill(&e[i], flags, type, size, fs_oid, oid, xid);
  e[i].nrle_next = REAP_LIST_NONE;
  // The old last entry is linked to the new one before nrl_last moves on. In a new list the first
  // append takes slot 0 as both first and last; the second takes slot 1 and links 0 to it.
  if (l->nrl_last != REAP_LIST_NONE && l->nrl_last < l->nrl_max)
    e[l->nrl_last].nrle_next = i;
  else
    l->nrl_first = i;
  l->nrl_last = i;
  l->nrl_count++;
  return 0;
}

int prepend(nx_reap_list_phys* l, uint32_t flags, uint32_t type, uint32_t size, uint64_t fs_oid,
            uint64_t oid, uint64_t xid) {
  uint32_t i = take_free(l);
  if (i == REAP_LIST_NONE) return free_chain_empty();
  nx_reap_list_entry* e = reap_list_entries(l);
  fill(&e[i], flags, type, size, fs_oid, oid, xid);
  e[i].nrle_next = l->nrl_first;
  l->nrl_first = i;
  // The last index changes only when the list was empty; otherwise the new entry just goes in
  // front.
  if (l->nrl_last == REAP_LIST_NONE) l->nrl_last = i;
  l->nrl_count++;
  return 0;
}

// 0 when the type has a reap operation; else the descriptor look-up's error, or 22.
int reapable(uint32_t type) {
  obj_type_desc d;
  int err = obj_type_desc_lookup(type, nullptr, &d);
  if (err) return err;
  return d.otd_reap != nullptr ? 0 : ORV_EINVAL;
}

}  // namespace

// ---- type operations ------------------------------------------------------------------

int nx_reaper_obj_init(void* buf, uint32_t size, void*) {
  if (size < 112 + 16) return ORV_EINVAL;
  auto* r = static_cast<nx_reaper_phys*>(buf);
  // Ids start at 1 with 0 completed, which keeps nr_completed_id below nr_next_reap_id, as the
  // open check demands.
  r->nr_next_reap_id = 1;
  r->nr_completed_id = 0;
  r->nr_head = r->nr_tail = 0;
  r->nr_flags = REAPER_VALID;
  r->nr_rlcount = 0;
  r->nr_state_buffer_size = state_size_for(size);
  return 0;
}

int nx_reaper_obj_open(obj_t* o, void*) {
  if (o->o_size < 112 + 16) return nx_corruption_detected();
  auto* r = static_cast<nx_reaper_phys*>(o->o_buf);
  // Completed ids stay below the next id, the state buffer must fit, and head and tail are both
  // zero or both set. A list count of 0 is accepted for a single list, where head equals tail;
  // queuing and next_record then set it to 1. A count of 1 also needs head and tail to be equal.
  if (r->nr_completed_id >= r->nr_next_reap_id ||
      r->nr_state_buffer_size > state_size_for(o->o_size) ||
      (r->nr_rlcount == 0 && (r->nr_head != 0 || r->nr_tail != 0) &&
       !(r->nr_head == r->nr_tail && r->nr_head != 0)) ||
      (r->nr_rlcount == 1 && r->nr_head != r->nr_tail) || ((r->nr_head == 0) != (r->nr_tail == 0)))
    return nx_corruption_detected();
  nx_reaper_state* s = reaper_of(o);
  s->nr = r;
  s->state_buf = static_cast<uint8_t*>(o->o_buf) + o->o_size - r->nr_state_buffer_size;
  s->running = false;
  s->stop = false;
  return 0;
}

int nx_reap_list_obj_init(void* buf, uint32_t size, void*) {
  if (size < 64 + 40) return ORV_EINVAL;
  auto* l = static_cast<nx_reap_list_phys*>(buf);
  l->nrl_next = 0;
  l->nrl_flags = 0;
  l->nrl_max = list_max_for(size);
  l->nrl_count = 0;
  l->nrl_first = l->nrl_last = REAP_LIST_NONE;
  l->nrl_free = 0;
  nx_reap_list_entry* e = reap_list_entries(l);
  // Threads all slots into the free chain, 0 to 1 to 2 and so on; the last one ends it with
  // REAP_LIST_NONE.
  for (uint32_t i = 0; i < l->nrl_max; i++)
    e[i].nrle_next = i + 1 < l->nrl_max ? i + 1 : REAP_LIST_NONE;
  return 0;
}

int nx_reap_list_obj_open(obj_t* o, void*) {
  if (o->o_size < 64 + 40) return nx_corruption_detected();
  auto* l = list_of(o);
  auto bad_index = [&](uint32_t i) { return i != REAP_LIST_NONE && i >= l->nrl_max; };
  // Checks only the header: each index is REAP_LIST_NONE or below nrl_max. The links inside
  // entries are not read here, so take_free, next_record and walk_lists test each link as they
  // follow it.
  if (l->nrl_max > list_max_for(o->o_size) || bad_index(l->nrl_first) || bad_index(l->nrl_last) ||
      bad_index(l->nrl_free) || l->nrl_count > l->nrl_max ||
      (l->nrl_count == 1 && l->nrl_first != l->nrl_last) ||
      (l->nrl_count == 0 && (l->nrl_first != REAP_LIST_NONE || l->nrl_last != REAP_LIST_NONE)))
    return nx_corruption_detected();
  return 0;
}

// The reaper as the object store reaches it.
const nx_reaper_ops k_reaper_ops = {nx_reaper_get, nx_reaper_checkpoint_traverse};

// Neither row sets otd_reap, so reapable refuses the reaper and its lists as things to reap. The
// reaper's memory size adds room for the nx_reaper_state behind the obj_t.
void nx_reaper_register_types() {
  nx_reaper_ops_register(&k_reaper_ops);
  obj_type_desc row{};
  row.otd_type = OBJ_TYPE_NX_REAPER;
  row.otd_mem_size = static_cast<uint32_t>(sizeof(obj_t) + sizeof(nx_reaper_state));
  row.otd_init = nx_reaper_obj_init;
  row.otd_open = nx_reaper_obj_open;
  obj_type_desc_register(&row);
  obj_type_desc l{};
  l.otd_type = OBJ_TYPE_NX_REAP_LIST;
  l.otd_mem_size = static_cast<uint32_t>(sizeof(obj_t));
  l.otd_init = nx_reap_list_obj_init;
  l.otd_open = nx_reap_list_obj_open;
  obj_type_desc_register(&l);
}

// ---- getting, creating, stopping ------------------------------------------------------

int nx_reaper_create(nx_t* nx, uint64_t xid, uint64_t* oid) {
  obj_t* r = nullptr;
  int err = obj_create(nx->nx_cache, OBJ_EPHEMERAL, 0, desc_of(OBJ_TYPE_NX_REAPER), nullptr,
                       nx_block_size(nx), nullptr, xid, &r);
  if (err) return err;
  // Only the oid goes back to the caller. nx_reaper_get looks for it in nx_sb->nx_reaper_oid,
  // which is not set here.
  obj_dirty(r, xid, 0);
  *oid = r->o_oid;
  obj_release(r);
  return 0;
}

// nx->nx_reaper holds one reference until nx_reaper_stop, and each caller gets another that it
// must release. A failed read leaves the pointer null, so the next call tries again.
int nx_reaper_get(nx_t* nx, obj_t** out) {
  *out = nullptr;
  std::lock_guard<std::mutex> g(g_get_mu);
  if (!nx->nx_reaper) {
    if (nx->nx_sb->nx_reaper_oid == 0) return ORV_ENOENT;
    int err =
        obj_get(nx->nx_cache, OBJ_EPHEMERAL, nx->nx_sb->nx_reaper_oid, desc_of(OBJ_TYPE_NX_REAPER),
                nullptr, nx_block_size(nx), nullptr, 0, 0, 0, &nx->nx_reaper);
    if (err) {
      nx->nx_reaper = nullptr;
      return err;
    }
  }
  obj_retain(nx->nx_reaper);
  *out = nx->nx_reaper;
  return 0;
}

// Takes the container's reference out under the mutex, then sets stop under the reaper's own lock.
// A running pass sees the flag at its next check and ends; this function does not wait for it.
void nx_reaper_stop(nx_t* nx) {
  obj_t* r = nullptr;
  {
    std::lock_guard<std::mutex> g(g_get_mu);
    r = nx->nx_reaper;
    nx->nx_reaper = nullptr;
  }
  if (!r) return;
  obj_lock(r, OBJ_LOCK_EXCLUSIVE);
  reaper_of(r)->stop = true;
  obj_unlock(r, OBJ_LOCK_EXCLUSIVE);
  obj_release(r);
}

// ---- queuing --------------------------------------------------------------------------

int nx_reaper_add(nx_t* nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid,
                  uint64_t xid, uint32_t add_flags, uint64_t* reap_id) {
  // Queues two records for one object at the tail: a call record that carries the transaction xid,
  // and an id record that carries the reap id in the same field. The type is checked before the
  // lock is taken, so a refused type changes nothing.
  obj_t* r = nullptr;
  int err = nx_reaper_get(nx, &r);
  if (err) return err;
  if ((err = reapable(type)) != 0) {
    NXLOG_ERROR("object type 0x%x not reapable: %d\n", type, err);
    obj_release(r);
    return err;
  }
  obj_lock(r, OBJ_LOCK_EXCLUSIVE);
  nx_reaper_phys* nr = reaper_of(r)->nr;
  obj_t* tail = nullptr;
  if (nr->nr_head == 0 && nr->nr_tail == 0) {
    err = list_create(nx, xid, &tail);
    if (err) {
      NXLOG_ERROR("failed to create reap list: %d\n", err);
    } else {
      nr->nr_head = nr->nr_tail = tail->o_oid;
      nr->nr_rlcount = 1;
    }
  } else {
    err = list_get(nx, nr->nr_tail, &tail);
    if (err)
      NXLOG_ERROR("failed to get reap list tail: %d\n", err);
    else if (nr->nr_rlcount == 0 && nr->nr_head == nr->nr_tail)
      nr->nr_rlcount = 1;
  }
  // Both records go into the same list, so it needs two free slots; otherwise a new list is
  // chained behind the tail and becomes the tail.
  if (!err && list_free_slots(list_of(tail)) < 2) {
    obj_t* nl = nullptr;
    err = list_create(nx, xid, &nl);
    if (!err) {
      list_of(tail)->nrl_next = nl->o_oid;
      obj_dirty(tail, xid, 0);
      nr->nr_tail = nl->o_oid;
      if (nr->nr_rlcount) nr->nr_rlcount++;
      obj_release(tail);
      tail = nl;
    }
  }
  if (!err) {
    uint64_t id = nr->nr_next_reap_id++;
    uint32_t cleanup = (add_flags & REAP_ADD_CLEANUP) ? REAP_ENTRY_CLEANUP : 0;
    nx_reap_list_phys* l = list_of(tail);
    err = append(l, REAP_ENTRY_VALID | REAP_ENTRY_CALL | cleanup, type, size, fs_oid, oid, xid);
    // Without REAP_ADD_FINAL the id record calls nothing and only completes the id; with it, the
    // object's reap is called once more before the id completes.
    uint32_t idf = REAP_ENTRY_VALID | REAP_ENTRY_REAP_ID | cleanup |
                   ((add_flags & REAP_ADD_FINAL) ? (REAP_ENTRY_CALL | REAP_ENTRY_FINAL) : 0);
    // The id record follows the call record, and sub-objects queued meanwhile go in front of it,
    // so the id completes only after all of them have had their turn.
    if (!err) err = append(l, idf, type, size, fs_oid, oid, id);
    if (!err) {
      obj_dirty(tail, xid, 0);
      obj_dirty(r, xid, 0);
      if (reap_id) *reap_id = id;
    }
  }
  obj_unlock(r, OBJ_LOCK_EXCLUSIVE);
  if (tail) obj_release(tail);
  obj_release(r);
  return err;
}

int nx_reaper_add_sub_object(nx_t* nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid,
                             uint64_t xid, uint32_t add_flags) {
  // Sub-objects go to the head so that they are handled before everything already queued, above
  // all before the id record of the object they belong to. They get no reap id of their own.
  obj_t* r = nullptr;
  int err = nx_reaper_get(nx, &r);
  if (err) return err;
  if ((err = reapable(type)) != 0) {
    NXLOG_ERROR("object type 0x%x not reapable: %d\n", type, err);
    obj_release(r);
    return err;
  }
  obj_lock(r, OBJ_LOCK_EXCLUSIVE);
  nx_reaper_phys* nr = reaper_of(r)->nr;
  obj_t* head = nullptr;
  if (nr->nr_head == 0 && nr->nr_tail == 0) {
    err = list_create(nx, xid, &head);
    if (err) {
      NXLOG_ERROR("failed to create reap list: %d\n", err);
      NXLOG_ERROR("failed to get reap list head: %d\n", err);
    } else {
      nr->nr_head = nr->nr_tail = head->o_oid;
      nr->nr_rlcount = 1;
    }
  } else {
    err = list_get(nx, nr->nr_head, &head);
    if (err) {
      NXLOG_ERROR("failed to get reap list head: %d\n", err);
      NXLOG_ERROR("failed to get reap list head: %d\n", err);
    }
  }
  const uint32_t need = (add_flags & REAP_ADD_FINAL) ? 2 : 1;
  if (!err && list_free_slots(list_of(head)) < need) {
    obj_t* nl = nullptr;
    err = list_create(nx, xid, &nl);
    if (!err) {
      list_of(nl)->nrl_next = head->o_oid;
      nr->nr_head = nl->o_oid;
      if (nr->nr_rlcount) nr->nr_rlcount++;
      obj_release(head);
      head = nl;
    }
  }
  if (!err) {
    uint32_t cleanup = (add_flags & REAP_ADD_CLEANUP) ? REAP_ENTRY_CLEANUP : 0;
    nx_reap_list_phys* l = list_of(head);
    // Prepending reverses the order, so the final record goes in first and the plain one lands
    // before it: a queue of A becomes plain, final, A.
    if (add_flags & REAP_ADD_FINAL)
      err = prepend(l, REAP_ENTRY_VALID | REAP_ENTRY_CALL | REAP_ENTRY_FINAL | cleanup, type, size,
                    fs_oid, oid, xid);
    if (!err)
      err = prepend(l, REAP_ENTRY_VALID | REAP_ENTRY_CALL | cleanup, type, size, fs_oid, oid, xid);
    if (!err) {
      obj_dirty(head, xid, 0);
      obj_dirty(r, xid, 0);
    }
  }
  obj_unlock(r, OBJ_LOCK_EXCLUSIVE);
  if (head) obj_release(head);
  obj_release(r);
  return err;
}

// ---- the objects records name ---------------------------------------------------------

int nx_reaper_obj_get(nx_t* nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid,
                      obj_t** out) {
  *out = nullptr;
  // An object of a volume is read with the volume as its owner (45 in a program without a
  // volume layer: the type-13 row is then empty).
  obj_t* vol = nullptr;
  if (fs_oid) {
    obj_type_desc vd{};
    int verr = obj_type_desc_lookup(OBJ_TYPE_FS, nullptr, &vd);
    if (verr == 0 && vd.otd_mem_size == 0) verr = ORV_ENOTSUP;
    if (verr == 0) verr = obj_get(nx->nx_cache, 0, fs_oid, &vd, nullptr, 0, nullptr, 0, 0, 0, &vol);
    if (verr) {
      NXLOG_ERROR("unable to get fs object 0x%llx: %d\n", (unsigned long long)fs_oid, verr);
      return verr;
    }
  }
  // Releases the volume on every return below; it is held only while the object is being read.
  struct vol_ref {
    obj_t* o;
    ~vol_ref() {
      if (o) obj_release(o);
    }
  } vol_guard{vol};
  // A volume's map moves with every change: the record names the map of that volume, which
  // is read through the volume as it is now.
  if (vol && (type & 0x4000ffffu) == (OBJ_PHYSICAL | OBJ_TYPE_OMAP)) {
    obj_t* map = nullptr;
    if (omap_get(vol, 0, 0, &map) == 0) {
      *out = map;
      return 0;
    }
  }
  if (!vol && (type & 0x4000ffffu) == (OBJ_PHYSICAL | OBJ_TYPE_OMAP)) {
    obj_t* map = nullptr;
    // The container's own map only when it is the one the record names; any other map is
    // read by its address below.
    if (omap_get(&nx->nx_obj, 0, 0, &map) == 0) {
      if (map->o_oid == oid) {
        *out = map;
        return 0;
      }
      obj_release(map);
    }
  }
  const uint32_t code = obj_type_code(type);
  int err;
  if (code == OBJ_TYPE_BTREE || code == OBJ_TYPE_BTREE_NODE) {
    // Tree nodes are read through the container's node store so that they know it.
    btree_store* st = nx_tree_store(nx);
    btree_node_init_params p{{0, st->block_size(), 0, 0}, nullptr, 0, 0};
    // A root is read at the store's block size, any other node at the size its record gives.
    if (code == OBJ_TYPE_BTREE_NODE) p.fixed.bt_node_size = size;
    btree_node_t* n = nullptr;
    err = st->get(type, oid, 0, 0, vol, &p, BTN_LEVEL_UNKNOWN, BT_ACCESS_READ, 0, &n);
    if (!err) *out = btree_obj_store::obj_of(n);
  } else {
    obj_type_desc d;
    err = obj_type_desc_lookup(type, nullptr, &d);
    if (!err)
      err = obj_get(nx->nx_cache, type & OBJ_TYPE_FLAGS_MASK, oid, &d, nullptr, size, vol, 0,
                    (type & OBJ_PHYSICAL) ? oid : 0, 0, out);
  }
  if (err) NXLOG_ERROR("unable to get object 0x%llx: %d\n", (unsigned long long)oid, err);
  return err;
}

// ---- passes ---------------------------------------------------------------------------

namespace {

// Fetches the next queued record into the reaper's current record (reaper locked, inside the
// step's transaction). *found false when nothing is queued.
int next_record(nx_t* nx, nx_reaper_phys* nr, uint64_t xid, bool* found) {
  *found = false;
  if (!nr->nr_head) return 0;
  obj_t* l = nullptr;
  int err = list_get(nx, nr->nr_head, &l);
  if (err) {
    NXLOG_ERROR("failed to get reap list head: %d\n", err);
    return err;
  }
  // Bounded by the slots of every list the chain can hold.
  for (uint64_t guard = 0; guard < (1ull << 24); guard++) {
    nx_reap_list_phys* lp = list_of(l);
    if (lp->nrl_first == REAP_LIST_NONE) {
      // An empty last list stays in place, so nr_head and nr_tail remain set and the next add can
      // use its slots.
      if (lp->nrl_next == 0) {
        if (nr->nr_rlcount == 0 && nr->nr_head == nr->nr_tail) nr->nr_rlcount = 1;
        obj_release(l);
        return 0;
      }
      obj_t* n = nullptr;
      // The next list is read before the head moves, so a failed read leaves the chain as it was.
      // Only then is the empty list taken out and deleted.
      err = list_get(nx, lp->nrl_next, &n);
      if (err) {
        NXLOG_ERROR("failed to get reap list head: %d\n", err);
        obj_release(l);
        return err;
      }
      nr->nr_head = n->o_oid;
      if (nr->nr_tail == l->o_oid) nr->nr_tail = n->o_oid;
      if (nr->nr_rlcount) nr->nr_rlcount--;
      obj_delete(l, xid);
      obj_set_destroy_on_release(l);
      obj_release(l);
      l = n;
      continue;
    }
    uint32_t i = lp->nrl_first;
    if (i >= lp->nrl_max) {
      obj_release(l);
      return nx_corruption_detected();
    }
    nx_reap_list_entry* e = reap_list_entries(lp);
    // Copied first, because the slot is cleared and returned to the free chain. With entries 4 and
    // 7 queued, first becomes 7 and slot 4 becomes the head of the free chain.
    nx_reap_list_entry rec = e[i];
    uint32_t next = rec.nrle_next < lp->nrl_max ? rec.nrle_next : REAP_LIST_NONE;
    lp->nrl_first = next;
    if (lp->nrl_last == i) lp->nrl_last = next;
    memset(&e[i], 0, sizeof e[i]);
    e[i].nrle_next = lp->nrl_free;
    lp->nrl_free = i;
    if (lp->nrl_count) lp->nrl_count--;
    if (lp->nrl_count == 0) lp->nrl_first = lp->nrl_last = REAP_LIST_NONE;
    obj_dirty(l, xid, 0);
    // The record leaves the list and enters the reaper in the same transaction. From here on it is
    // the current record until reaper_pass sets nr_oid to 0.
    nr->nr_nrle_flags = rec.nrle_flags;
    nr->nr_type = rec.nrle_type;
    nr->nr_size = rec.nrle_size;
    nr->nr_fs_oid = rec.nrle_fs_oid;
    nr->nr_oid = rec.nrle_oid;
    nr->nr_xid = rec.nrle_xid;
    // A record with oid 0 names nothing; it is dropped and the loop takes the next one.
    if (rec.nrle_oid != 0) {
      *found = true;
      obj_release(l);
      return 0;
    }
  }
  obj_release(l);
  return nx_corruption_detected();
}

// One reaper pass; the reaper is locked on entry and on return.
int reaper_pass(nx_t* nx, obj_t* r) {
  nx_reaper_state* s = reaper_of(r);
  // The lock is dropped many times below, so the lock alone would not keep a second pass from
  // working on the same current record; the running flag does.
  if (s->running || s->stop) return ORV_EBUSY;
  s->running = true;
  nx_reaper_phys* nr = s->nr;
  int err = 0;
  bool called = false;
  bool in_tx = false;
  uint64_t xid = 0;
  for (uint32_t step = 0; step < REAPER_PASS_STEP_LIMIT; step++) {
    obj_unlock(r, OBJ_LOCK_EXCLUSIVE);
    xid = 0;
    err = tx_enter(nx, &xid);
    obj_lock(r, OBJ_LOCK_EXCLUSIVE);
    if (err) break;
    in_tx = true;
    // A nonzero nr_oid is a record that an earlier step or pass did not finish; it is resumed
    // before anything new is taken.
    if (nr->nr_oid == 0) {
      if (s->stop) break;
      bool found = false;
      err = next_record(nx, nr, xid, &found);
      if (err || !found) break;
    }
    const uint32_t flags = nr->nr_nrle_flags;
    const uint32_t type = nr->nr_type;
    const uint64_t oid = nr->nr_oid;
    // Stays 0 when there is nothing to call or the object cannot be read. Such a record is dropped
    // like a finished one, and so is one whose reap fails, so a bad record does not hold up the
    // queue.
    int res = 0;
    // The reap call may queue sub-objects, and nx_reaper_add_sub_object takes this same lock, so
    // it must not be held here.
    obj_unlock(r, OBJ_LOCK_EXCLUSIVE);
    if (flags & REAP_ENTRY_CALL) {
      obj_type_desc d;
      int le = obj_type_desc_lookup(type, nullptr, &d);
      if (le || !d.otd_reap) {
        NXLOG_ERROR("object type 0x%x not reapable?: %d\n", type, le ? le : ORV_EINVAL);
      } else {
        obj_t* o = nullptr;
        int ge = nx_reaper_obj_get(nx, type, nr->nr_size, nr->nr_fs_oid, oid, &o);
        if (ge) {
          NXLOG_ERROR("unable to get object 0x%llx of type 0x%x: %d\n", (unsigned long long)oid,
                      type, ge);
        } else {
          // The first call for a record sees a zeroed buffer; after ORV_EINPROGRESS the contents
          // are kept, and the operation finds its own progress in them.
          if (!(nr->nr_flags & REAPER_STATE_KEPT))
            memset(s->state_buf, 0, nr->nr_state_buffer_size);
          // Bits 3 and 4 of the record flags become bits 0 and 1 of the reap flags: 0x10 gives 2,
          // the bit that selects omap_cleanup for a map.
          res = d.otd_reap(o, (flags >> 3) & 3, s->state_buf, nr->nr_state_buffer_size, xid);
          called = true;
          if (res != 0 && res != ORV_EINPROGRESS)
            NXLOG_ERROR("error reaping object 0x%llx of type 0x%x: %d\n", (unsigned long long)oid,
                        type, res);
          obj_release(o);
        }
      }
    }
    obj_lock(r, OBJ_LOCK_EXCLUSIVE);
    if (res == ORV_EINPROGRESS) {
      nr->nr_flags |= REAPER_STATE_KEPT;
    } else {
      // For an id record nr_xid is the reap id. It counts only when above the completed id and
      // below the next one, so the completed id never goes back: with 0 completed and 2 next, id 1
      // is taken.
      if ((flags & REAP_ENTRY_REAP_ID) && nr->nr_xid < nr->nr_next_reap_id &&
          nr->nr_xid > nr->nr_completed_id)
        nr->nr_completed_id = nr->nr_xid;
      nr->nr_flags &= ~REAPER_STATE_KEPT;
      nr->nr_oid = 0;
    }
    obj_dirty(r, xid, 0);
    obj_unlock(r, OBJ_LOCK_EXCLUSIVE);
    err = tx_leave(nx, xid, 0);
    obj_lock(r, OBJ_LOCK_EXCLUSIVE);
    in_tx = false;
    if (err || s->stop) break;
  }
  s->running = false;
  // Reached with the transaction open when the loop broke off before its own tx_leave, such as on
  // an empty queue.
  if (in_tx) {
    obj_unlock(r, OBJ_LOCK_EXCLUSIVE);
    tx_leave(nx, xid, 0);
    obj_lock(r, OBJ_LOCK_EXCLUSIVE);
  }
  if (err) return err;
  return called ? 0 : ORV_ENOENT;
}

}  // namespace

// Runs the passes in the calling thread until the id is completed. It ends with ORV_EBUSY when
// another pass is running, the reaper is stopped or the pass limit is reached.
int nx_reaper_wait(nx_t* nx, uint64_t reap_id) {
  obj_t* r = nullptr;
  int err = nx_reaper_get(nx, &r);
  if (err) return err;
  obj_lock(r, OBJ_LOCK_EXCLUSIVE);
  err = 0;
  for (uint32_t pass = 0;; pass++) {
    // Tested before the last pass's error: a pass that handled only a plain id record calls no
    // reap and answers ORV_ENOENT, yet may have completed the id waited for.
    if (reaper_of(r)->nr->nr_completed_id >= reap_id) {
      err = 0;
      break;
    }
    if (err) break;
    if (pass >= REAPER_WAIT_PASS_LIMIT) {
      err = ORV_EBUSY;
      break;
    }
    err = reaper_pass(nx, r);
  }
  obj_unlock(r, OBJ_LOCK_EXCLUSIVE);
  obj_release(r);
  return err;
}

// ---- checkpoints ----------------------------------------------------------------------

namespace {

int apply_op(nx_t* nx, tx_record_t* ctx, obj_t* o, int op) {
  if (op == CHECKPOINT_PHASE_START) return obj_ephemeral_hold(o);
  if (op == CHECKPOINT_PHASE_WRITE) return tx_checkpoint_write(&nx->nx_obj, ctx, o);
  if (op == CHECKPOINT_PHASE_DONE) return obj_ephemeral_unhold(o);
  return 0;
}

bool visit_entry(const nx_reap_list_entry& e) {
  if (e.nrle_flags & REAP_ENTRY_CLEANUP) return false;
  // A record that only carries an id names the same object as its call record, so there is nothing
  // more to visit.
  if ((e.nrle_flags & 0x06u) == REAP_ENTRY_REAP_ID) return false;
  return tree_type_is_checkpoint_traversable(e.nrle_type);
}

// Walks the lists from the head, calling per_list on each list object and per_entry on each
// queued entry that is to be visited. fixup selects the fixup variant of the count checks.
template <typename ListFn, typename EntryFn>
int walk_lists(nx_t* nx, nx_reaper_phys* nr, bool fixup, ListFn per_list, EntryFn per_entry) {
  uint64_t oid = nr->nr_head;
  uint32_t seen = 0;
  // Starts from the current record, so a queued record for the same object right behind it is
  // skipped. Only neighbours are compared, which is enough for the pairs that the add functions
  // write.
  uint32_t prev_type = nr->nr_type;
  uint64_t prev_oid = nr->nr_oid;
  const uint32_t expected = nr->nr_rlcount;
  while (oid) {
    obj_t* l = nullptr;
    int err = list_get(nx, oid, &l);
    if (err) return err;
    seen++;
    err = per_list(l);
    nx_reap_list_phys* lp = list_of(l);
    nx_reap_list_entry* e = reap_list_entries(lp);
    uint32_t i = lp->nrl_first;
    // The counter ends the walk after nrl_max entries even if the links form a loop.
    for (uint32_t n = 0; !err && i != REAP_LIST_NONE && i < lp->nrl_max && n < lp->nrl_max; n++) {
      const nx_reap_list_entry& ent = e[i];
      bool same = (ent.nrle_type == prev_type && ent.nrle_oid == prev_oid);
      prev_type = ent.nrle_type;
      prev_oid = ent.nrle_oid;
      if (!same && visit_entry(ent)) err = per_entry(ent);
      i = ent.nrle_next;
    }
    uint64_t next = lp->nrl_next;
    obj_release(l);
    if (err) return err;
    // A count of 0 is not checked. More lists than expected are corruption, but the fixup only
    // logs it and walks on. Fewer give a warning and end the walk without error: with 3 expected
    // and the chain ending at the second, 1 is reported as left.
    if (expected) {
      if (seen == expected && next) {
        NXLOG_ERROR("reap list expected %u objects, but haven't seen last reap list object yet\n",
                    expected);
        if (!fixup) return nx_corruption_detected();
      }
      if (!next && seen < expected) {
        NXLOG_WARNING(
            "reap list expected %u objects, but got last reap list object with %u more objects "
            "left\n",
            expected, expected - seen);
        return 0;
      }
    }
    if (seen > expected + (1u << 20)) return nx_corruption_detected();  // a loop in the chain
    oid = next;
  }
  return 0;
}

}  // namespace

// Applies one checkpoint phase to the reaper, then to the current record's object, then to each
// list and the objects its records name.
int nx_reaper_checkpoint_traverse(nx_t* nx, tx_record_t* ctx, obj_t* r, int op) {
  int err = apply_op(nx, ctx, r, op);
  if (err) return err;
  nx_reaper_phys* nr = reaper_of(r)->nr;
  auto traverse = [&](uint32_t type, uint32_t size, uint64_t fs, uint64_t oid) {
    obj_t* o = nullptr;
    int e = nx_reaper_obj_get(nx, type, size, fs, oid, &o);
    if (e) return e;
    e = obj_checkpoint_traverse(nx, ctx, o, op);
    obj_release(o);
    return e;
  };
  // next_record has taken this record out of its list, so walk_lists would not come across it.
  if (nr->nr_oid && !(nr->nr_nrle_flags & REAP_ENTRY_CLEANUP) &&
      tree_type_is_checkpoint_traversable(nr->nr_type)) {
    err = traverse(nr->nr_type, nr->nr_size, nr->nr_fs_oid, nr->nr_oid);
    if (err) return err;
  }
  return walk_lists(
      nx, nr, false, [&](obj_t* l) { return apply_op(nx, ctx, l, op); },
      [&](const nx_reap_list_entry& e) {
        return traverse(e.nrle_type, e.nrle_size, e.nrle_fs_oid, e.nrle_oid);
      });
}

// Fixes up only the objects that records name; the reaper and the lists themselves are left as
// they are.
int nx_reaper_checkpoint_fixup(nx_t* nx, obj_t* r) {
  nx_reaper_phys* nr = reaper_of(r)->nr;
  auto fix = [&](uint32_t type, uint32_t size, uint64_t fs, uint64_t oid) {
    // A type the fixup does not handle is passed over with 0, so that it does not end the walk.
    if (!obj_type_checkpoint_traversable(type)) return 0;
    obj_t* o = nullptr;
    int e = nx_reaper_obj_get(nx, type, size, fs, oid, &o);
    if (e) {
      NXLOG_ERROR("failed to get object oid %lld\n", (long long)oid);
      return e;
    }
    e = obj_checkpoint_fixup(nx, o);
    obj_release(o);
    if (e) NXLOG_ERROR("failed to fix up contents of object oid %lld\n", (long long)oid);
    return e;
  };
  if (nr->nr_oid && !(nr->nr_nrle_flags & REAP_ENTRY_CLEANUP) &&
      (nr->nr_nrle_flags & 0x06u) != REAP_ENTRY_REAP_ID &&
      tree_type_is_checkpoint_traversable(nr->nr_type)) {
    int err = fix(nr->nr_type, nr->nr_size, nr->nr_fs_oid, nr->nr_oid);
    if (err) return err;
  }
  return walk_lists(
      nx, nr, true, [](obj_t*) { return 0; },
      [&](const nx_reap_list_entry& e) {
        return fix(e.nrle_type, e.nrle_size, e.nrle_fs_oid, e.nrle_oid);
      });
}
