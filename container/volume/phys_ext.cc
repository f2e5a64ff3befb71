// Physical extent references and range locks. See phys_ext.h.
#include "container/volume/phys_ext.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/core/peer_ops.h"
#include "container/space/glue/space_glue.h"
#include "container/tree/tree.h"
#include "container/volume/fs_records.h"
#include "container/volume/velk.h"
#include "platform/base/errors.h"

namespace {

using ull = unsigned long long;

// Keeps reference counts for ranges of physical blocks as records in the extent-reference tree,
// and lets callers lock block ranges while they change. The reference and unreference entry points
// open the tree and pass a delta of 1 or -1 to velk_update_phys_range. That function locks the
// range, reads the records it touches, splits them at the range's edges, applies the delta and
// writes the result back, then frees blocks whose count reached zero. Range locks live in a fixed
// slot table in the volume, guarded by a mutex that is held only for table changes, not for the
// life of a lock.
uint64_t pkey(uint64_t block) { return jkey_hdr(block, J_PHYS_EXTENT); }

bool decode(const uint8_t* k, uint32_t kl, const uint8_t* v, uint32_t vl, phys_ext* out) {
  // The sizes are checked first because phys_ext_decode reads 8 key bytes and 20 value bytes
  // without knowing their lengths.
  if (kl < 8 || vl < 20) return false;
  uint64_t h;
  memcpy(&h, k, 8);
  return phys_ext_decode(h, v, out);
}

// Lookup of mode (le, lt, gt) around block; 2 when none.
int lookup(btree_node_t* t, int mode, uint64_t block, phys_ext* out) {
  // k is both the search key and the buffer for the key found, so after the call it names the
  // record in v.
  uint64_t k = pkey(block);
  uint8_t v[64];
  uint32_t kl = 8, vl = sizeof v;
  int err = mode == 0   ? tree_lookup_le(t, 0, &k, &kl, sizeof k, v, &vl, nullptr)
            : mode == 1 ? tree_lookup_lt(t, 0, &k, &kl, sizeof k, v, &vl, nullptr)
                        : tree_lookup_gt(t, 0, &k, &kl, sizeof k, v, &vl, nullptr);
  if (err) return err;
  if (!decode(reinterpret_cast<uint8_t*>(&k), kl, v, vl, out)) return nx_corruption_detected();
  return 0;
}

int write_piece(velk_t* velk, btree_node_t* t, const phys_ext& p, uint64_t xid) {
  // A record of kind JK_NEW must hold at least one reference. Other kinds may carry a negative
  // count, as when a block without a record is unreferenced.
  if (p.kind == JK_NEW && p.refcnt < 1) {
    NXLOG_ERROR(
        "key @ %p key.hdr.obj_id %lld val @ %p val.kind %d refcnt %d owning_obj_id 0x%llx\n",
        (const void*)&p, (long long)p.start, (const void*)&p, p.kind, p.refcnt, (ull)p.owner);
    NXLOG_ERROR("kind == NEW && refcnt = %d\n", p.refcnt);
    return nx_corruption_detected();
  }
  // Without snapshots every record is expected to be JK_NEW, so another kind counts as corruption
  // unless nx_demo is set.
  if (p.kind != JK_NEW && velk->sb->velk_num_snapshots == 0 && !velk->nx->nx_demo) {
    NXLOG_ERROR("key.hdr.kind != NEW && numsnapshots == 0\n");
    return nx_corruption_detected();
  }
  uint64_t k = pkey(p.start);
  uint8_t v[20];
  phys_ext_encode(p, v);
  int err = tree_insert(t, 0, &k, 8, v, 20, xid);
  if (err) NXLOG_ERROR("Couldn't insert extent, err=%d\n", err);
  return err;
}

int remove_at(btree_node_t* t, uint64_t start, uint64_t xid) {
  uint64_t k = pkey(start);
  int err = tree_remove(t, 0, &k, 8, xid);
  if (err && err != ORV_ENOENT)
    NXLOG_ERROR("Couldn't remove extent at pbn %llu, err=%d\n", (ull)start, err);
  // A record that is already absent counts as removed.
  return err == ORV_ENOENT ? 0 : err;
}

}  // namespace

bool phys_ext_decode(uint64_t key, const uint8_t* val, phys_ext* out) {
  if ((key >> 60) != J_PHYS_EXTENT) return false;
  uint64_t w;
  memcpy(&w, val, 8);
  memcpy(&out->owner, val + 8, 8);
  memcpy(&out->refcnt, val + 16, 4);
  out->start = key & J_OBJ_ID_MASK;
  // The first value word packs two fields: the length under J_OBJ_ID_MASK and the kind in the top
  // four bits. phys_ext_encode must mirror this layout.
  out->len = w & J_OBJ_ID_MASK;
  out->kind = static_cast<uint8_t>(w >> 60);
  // An empty record is refused; the loops that walk records rely on each covering at least one
  // block. out has been filled by then even when false is returned.
  return out->len != 0 && out->start + out->len > out->start;
}

void phys_ext_encode(const phys_ext& p, uint8_t* val) {
  const uint64_t w = (p.len & J_OBJ_ID_MASK) | (static_cast<uint64_t>(p.kind) << 60);
  memcpy(val, &w, 8);
  memcpy(val + 8, &p.owner, 8);
  memcpy(val + 16, &p.refcnt, 4);
}

// Returns the slot that now holds first to last, both inclusive, or -1. Passing a held slot
// replaces its range and mode in place; until that succeeds the slot keeps its old range. With
// PHYS_LOCK_WAIT it retries about every millisecond, up to VELK_LOCK_WAIT_TRIES attempts,
// otherwise it gives up after the first.
int phys_range_lock(velk_t* velk, uint64_t first, uint64_t last, uint32_t flags, int slot) {
  if (first == 0) first = 1;  // a slot whose first block is 0 is free
  for (uint32_t attempt = 0; attempt < VELK_LOCK_WAIT_TRIES; attempt++) {
    pthread_mutex_lock(&velk->phys_lock_mutex);
    const bool have = slot >= 0 && slot < static_cast<int>(VELK_PHYS_LOCK_SLOTS);
    bool conflict = false;
    // A full table is treated like a conflict, so a waiting caller also waits for a slot to come
    // free.
    if (!have && velk->phys_lock_count >= VELK_PHYS_LOCK_SLOTS) conflict = true;
    for (uint32_t i = 0; i < VELK_PHYS_LOCK_SLOTS && !conflict; i++) {
      // The caller's own slot is skipped, or widening a lock would conflict with itself.
      if (static_cast<int>(i) == slot || velk->phys_lock_first[i] == 0) continue;
      const bool overlap = velk->phys_lock_first[i] <= last && first <= velk->phys_lock_last[i];
      const bool excl = (velk->phys_lock_excl >> i) & 1;
      // Overlapping ranges can coexist only when both are shared.
      if (overlap && (excl || (flags & PHYS_LOCK_EXCLUSIVE))) conflict = true;
    }
    if (!conflict) {
      int s = slot;
      if (!have) {
        // A free slot must exist here: the count was below the limit and the mutex has been held
        // since.
        for (uint32_t i = 0; i < VELK_PHYS_LOCK_SLOTS; i++)
          if (velk->phys_lock_first[i] == 0) {
            s = static_cast<int>(i);
            break;
          }
        velk->phys_lock_count++;
      }
      velk->phys_lock_first[s] = first;
      velk->phys_lock_last[s] = last;
      // One bit per slot in a 32-bit mask, so the table cannot grow past 32 slots without widening
      // it. The bit is cleared for a shared lock because a reused slot may have been exclusive.
      if (flags & PHYS_LOCK_EXCLUSIVE)
        velk->phys_lock_excl |= 1u << s;
      else
        velk->phys_lock_excl &= ~(1u << s);
      pthread_mutex_unlock(&velk->phys_lock_mutex);
      return s;
    }
    pthread_mutex_unlock(&velk->phys_lock_mutex);
    if (!(flags & PHYS_LOCK_WAIT)) return -1;
    usleep(1000);
  }
  // A wait that does not end: the range stays with its holder.
  return -1;
}

void phys_range_unlock(velk_t* velk, int slot) {
  if (slot < 0 || slot >= static_cast<int>(VELK_PHYS_LOCK_SLOTS)) return;
  pthread_mutex_lock(&velk->phys_lock_mutex);
  // Releasing a free slot does nothing, which keeps phys_lock_count in step with the occupied
  // slots.
  if (velk->phys_lock_first[slot]) {
    velk->phys_lock_first[slot] = 0;
    velk->phys_lock_last[slot] = 0;
    velk->phys_lock_excl &= ~(1u << slot);
    velk->phys_lock_count--;
  }
  pthread_mutex_unlock(&velk->phys_lock_mutex);
}

// Adds delta to the count of every block in S to S + N - 1. Example: with S = 100, N = 50 and
// delta 1 over one record of blocks 80 to 199 at count 1, the pieces are 80 to 99 at 1, 100 to 149
// at 2 and 150 to 199 at 1.
int velk_update_phys_range(velk_t* velk, uint64_t xid, btree_node_t* t, uint64_t S, uint64_t N,
                           int32_t delta, int slot_in, uint32_t flags, uint64_t owner) {
  if (N == 0 || S + N < S) return ORV_EINVAL;
  const uint64_t E = S + N - 1;
  // One extra block on each side keeps others from changing the edges where neighbours meet the
  // range. Block 0 is left out, since a first block of 0 marks a free slot.
  const uint64_t lo = S > 1 ? S - 1 : S;
  const uint64_t hi = E == ~0ull ? E : E + 1;
  int slot = phys_range_lock(velk, lo, hi, PHYS_LOCK_WAIT | PHYS_LOCK_EXCLUSIVE, slot_in);
  if (slot < 0) {
    NXLOG_ERROR("Couldn't acquire lock on %llu-%llu, err=%d\n", (ull)S, (ull)E, ORV_EBUSY);
    return ORV_EBUSY;
  }
  // The records the range touches, in ascending order (bounded by the range's blocks).
  std::vector<phys_ext> old;
  phys_ext r{};
  int err = lookup(t, 0, S, &r);
  // The nearest record at or before S matters only if it reaches S; one that ends earlier is at
  // most a neighbour.
  if (err == 0 && r.start + r.len > S) old.push_back(r);
  if (err == ORV_ENOENT) err = 0;
  uint64_t pos = S;
  while (!err) {
    phys_ext n{};
    // Strictly greater than pos, so a record starting at S, already found above, is not taken
    // twice and each step moves forward.
    int e = lookup(t, 2, pos, &n);
    if (e == ORV_ENOENT) break;
    if (e) {
      err = e;
      break;
    }
    if (n.start > E) break;
    if (!old.empty() && n.start < old.back().start + old.back().len) {
      err = nx_corruption_detected();  // overlapping records
      break;
    }
    old.push_back(n);
    pos = n.start;
  }
  // Neighbours for the merge at the edges.
  phys_ext left{}, right{};
  bool have_left = false, have_right = false;
  if (!err) {
    // The outer edges of everything to be rewritten: they lie beyond S and E when the first or
    // last record sticks out of the range.
    const uint64_t first = old.empty() ? S : (old.front().start < S ? old.front().start : S);
    uint64_t last_end = E + 1;
    if (!old.empty() && old.back().start + old.back().len > last_end)
      last_end = old.back().start + old.back().len;
    if (first > 0) {
      int e = lookup(t, 1, first, &left);
      // Only a record that ends exactly at the edge is a neighbour; a hole in between rules it
      // out.
      if (e == 0 && left.start + left.len == first)
        have_left = true;
      else if (e && e != ORV_ENOENT)
        err = e;
    }
    if (!err) {
      int e = lookup(t, 0, last_end, &right);
      if (e == 0 && right.start == last_end)
        have_right = true;
      else if (e && e != ORV_ENOENT)
        err = e;
    }
    // Widen the lock over what a merge may touch.
    const uint64_t wlo = have_left ? left.start : first;
    const uint64_t whi = have_right ? right.start + right.len - 1 : last_end - 1;
    if (!err && (wlo < lo || whi > hi)) {
      slot = phys_range_lock(velk, wlo < lo ? wlo : lo, whi > hi ? whi : hi,
                             PHYS_LOCK_WAIT | PHYS_LOCK_EXCLUSIVE, slot);
      if (slot < 0) err = ORV_EBUSY;
    }
  }
  // The new pieces.
  std::vector<phys_ext> pieces;
  std::vector<phys_ext> freed;
  if (!err) {
    uint64_t p = S;
    // Adds the piece from a up to but not including b. src is the record that covered it, or null
    // for a gap, whose count starts from 0. PHYS_RANGE_NEW overrides kind and owner; otherwise
    // they are inherited, and a gap becomes a JK_UPDATE record without an owner. A count of 0
    // yields no record and goes to freed.
    auto changed = [&](uint64_t a, uint64_t b, const phys_ext* src) {
      phys_ext x{};
      x.start = a;
      x.len = b - a;
      if (src) {
        x.refcnt = src->refcnt + delta;
        x.kind = (flags & PHYS_RANGE_NEW) ? static_cast<uint8_t>(JK_NEW) : src->kind;
        x.owner = (flags & PHYS_RANGE_NEW) ? owner : src->owner;
      } else {
        x.refcnt = delta;
        x.kind = static_cast<uint8_t>((flags & PHYS_RANGE_NEW) ? JK_NEW : JK_UPDATE);
        x.owner = (flags & PHYS_RANGE_NEW) ? owner : PHYS_OWNER_NONE;
      }
      if (x.refcnt == 0)
        freed.push_back(x);
      else
        pieces.push_back(x);
    };
    for (const phys_ext& o : old) {
      const uint64_t oe = o.start + o.len;
      if (o.start < S) {
        phys_ext keep = o;
        keep.len = S - o.start;
        pieces.push_back(keep);
      } else if (o.start > p) {
        changed(p, o.start, nullptr);  // a gap
      }
      // Clip the record to the range, so that only the part inside it receives the delta.
      const uint64_t a = o.start > S ? o.start : S;
      const uint64_t b = oe < E + 1 ? oe : E + 1;
      changed(a, b, &o);
      if (oe > E + 1) {
        phys_ext keep = o;
        keep.start = E + 1;
        keep.len = oe - (E + 1);
        pieces.push_back(keep);
      }
      // p is the first block not yet handled; whatever lies between it and the next record, or the
      // end of the range, is a gap.
      p = b;
    }
    if (p <= E) changed(p, E + 1, nullptr);
  }
  // Merge with equal neighbours at the edges.
  if (!err && !pieces.empty()) {
    phys_ext& f = pieces.front();
    if (have_left && left.refcnt == f.refcnt && left.owner == f.owner) {
      f.len += f.start - left.start;
      f.start = left.start;
      f.kind = left.kind;
      have_left = false;
    } else {
      have_left = false;
    }
    phys_ext& l = pieces.back();
    // The adjacency test is needed because the last blocks of the range may have dropped to 0,
    // leaving the last piece short of the neighbour.
    if (have_right && right.refcnt == l.refcnt && right.owner == l.owner &&
        l.start + l.len == right.start) {
      // The neighbour's own record has to go, since its blocks are now covered by the longer last
      // piece.
      err = remove_at(t, right.start, xid);
      l.len += right.len;
    }
  }
  // Write: old records out, pieces in (ascending), blocks of pieces at 0 freed.
  for (const phys_ext& o : old)
    if (!err) err = remove_at(t, o.start, xid);
  for (const phys_ext& p : pieces)
    if (!err) err = write_piece(velk, t, p, xid);
  for (const phys_ext& f : freed) {
    // Blocks are given back only after every tree change succeeded, so none is released while a
    // record may still count it.
    if (err) break;
    // A count of 0 without an owner only means that changes cancelled out, such as -1 and later +1
    // on a gap. The record disappears but no block is released.
    if (f.owner == PHYS_OWNER_NONE || f.owner == PHYS_OWNER_NONE_60) continue;
    int fe = spaceman_free(&velk->velk_obj, f.start, f.len, xid);
    if (fe) {
      NXLOG_ERROR("Corruption! %llu:%llu couldn't be freed: %d\n", (ull)f.start, (ull)f.len, fe);
      err = nx_corruption_detected();
      break;
    }
    __atomic_fetch_add(&velk->sb->velk_total_blocks_freed, f.len, __ATOMIC_SEQ_CST);
    velk_dirty(velk, xid);
  }
  phys_range_unlock(velk, slot);
  return err;
}

namespace {

int update(velk_t* velk, uint64_t xid, uint64_t start, uint64_t count, int32_t delta,
           uint32_t flags, uint64_t owner) {
  btree_node_t* t = nullptr;
  int err = fs_get_tree(velk, EXTENTREF_TREE, xid, &t);
  if (err) return err;
  // Slot -1 makes the update take a lock of its own, which it also releases.
  err = velk_update_phys_range(velk, xid, t, start, count, delta, -1, flags, owner);
  fs_put_tree(t);
  return err;
}

}  // namespace

int fs_phys_range_ref(velk_t* velk, uint64_t xid, uint64_t start, uint64_t count) {
  return update(velk, xid, start, count, 1, 0, 0);
}
// Blocks whose count falls to 0 are freed if their record has an owner.
int fs_phys_range_unref(velk_t* velk, uint64_t xid, uint64_t start, uint64_t count) {
  return update(velk, xid, start, count, -1, 0, 0);
}
int fs_phys_range_ref_new(velk_t* velk, uint64_t xid, uint64_t start, uint64_t count,
                          uint64_t owner) {
  // Blocks that had no record get count 1; those with one have their count raised and take the new
  // kind and owner.
  return update(velk, xid, start, count, 1, PHYS_RANGE_NEW, owner);
}

int lookup_phys_extent(velk_t* velk, int tree_index, uint64_t block, phys_ext* out) {
  if (tree_index != EXTENTREF_TREE) return ORV_EINVAL;
  btree_node_t* t = nullptr;
  int err = fs_get_tree(velk, EXTENTREF_TREE, 0, &t);
  if (err) return err;
  err = lookup(t, 0, block, out);
  // The look-up returns the nearest record at or before block, which may end short of it. In that
  // case the result is 2, yet out holds that earlier record, so use out only on 0.
  if (!err && out->start + out->len <= block) err = ORV_ENOENT;
  fs_put_tree(t);
  return err;
}
