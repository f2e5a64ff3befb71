// Container resize. See nx_blockout.h.
//
// The new metadata areas (checkpoint descriptor and data areas, the space manager's IP bitmap
// pool and internal pool, sized for the new block count) are placed in free space; a shrink
// first blocks out everything from the lowest new area up to the old end, so that the areas
// land in vacated space and nothing lives at or above the new end. With transactions frozen
// a new space manager is built over the new pools, the areas are allocated in it, the
// superblock takes the new size and areas, the old areas are freed, and the checkpoint and
// block 0 are written. The old checkpoint stays valid until block 0 names the new one.
#include <algorithm>
#include <cstring>

#include "container/core/fletcher64.h"
#include "container/core/nxlog.h"
#include "container/core/obj_cache.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/layout/spaceman_phys.h"
#include "container/omap/nx_tree_store.h"
#include "container/resize/nx_blockout.h"
#include "container/space/glue/space_glue.h"
#include "container/space/manager/spaceman.h"
#include "container/space/manager/spaceman_geometry.h"
#include "container/space/manager/spaceman_types.h"
#include "container/tree/tree.h"
#include "platform/base/errors.h"

// Messages of every step carry the entry point's name.
#define RZ_ERROR(...) nxlog_error("nx_resize", __LINE__, __VA_ARGS__)
#define RZ_WARNING(...) nxlog_warning("nx_resize", __LINE__, __VA_ARGS__)
#define RZ_INFO(...) nxlog_info("nx_resize", __LINE__, __VA_ARGS__)

namespace {

using ll = long long;

// The four metadata areas in placement order (larger then smaller of checkpoint data area
// and internal pool, then of descriptor area and IP bitmap pool).
enum area_kind { AREA_DESC = 0, AREA_DATA = 1, AREA_IP_BM = 2, AREA_IP = 3 };

struct area {
  area_kind kind;
  uint64_t size;
  uint64_t place = 0;
  bool placed = false;
};

struct plan {
  area a[4];
};

void plan_init(plan* p, const spaceman_geometry& g) {
  area data{AREA_DATA, g.xp_data_blocks}, ip{AREA_IP, g.ip_block_count};
  area desc{AREA_DESC, g.xp_desc_blocks}, bm{AREA_IP_BM, g.ip_bm_block_count};
  p->a[0] = data.size >= ip.size ? data : ip;
  p->a[1] = data.size >= ip.size ? ip : data;
  p->a[2] = desc.size >= bm.size ? desc : bm;
  p->a[3] = desc.size >= bm.size ? bm : desc;
}

struct old_area {
  uint64_t base, size;
};

void current_areas(nx_t* nx, const spaceman_phys* sp, old_area out[4]) {
  const nx_superblock* sb = nx->nx_sb;
  out[AREA_DESC] = {sb->nx_xp_desc_base, sb->nx_xp_desc_blocks};
  out[AREA_DATA] = {sb->nx_xp_data_base, sb->nx_xp_data_blocks};
  out[AREA_IP_BM] = {sp->sm_ip_bm_base, sp->sm_ip_bm_block_count};
  out[AREA_IP] = {sp->sm_ip_base, sp->sm_ip_block_count};
}

// Places every new area at the top of the highest gap between the current areas that has
// room below the new end M. *lowest gets the lowest place (M when there is none).
int find_clear_range_for_metadata(const old_area cur[4], uint64_t M, uint64_t N, plan* p,
                                  uint64_t* lowest) {
  old_area s[4];
  std::copy(cur, cur + 4, s);
  std::sort(s, s + 4, [](const old_area& x, const old_area& y) { return x.base < y.base; });
  struct gap {
    uint64_t start, end;
  };
  gap gaps[5];
  uint32_t n = 0;
  uint64_t prev = 0;
  for (const old_area& x : s) {
    gaps[n++] = {prev, std::max(prev, x.base)};
    prev = std::max(prev, x.base + x.size);
  }
  gaps[n++] = {prev, std::max(prev, std::max(M, N))};
  uint64_t low = M;
  for (area& ar : p->a) {
    bool done = false;
    for (uint32_t i = n; i-- > 0 && !done;) {
      if (gaps[i].start >= M) continue;
      const uint64_t end = std::min(gaps[i].end, M);
      if (end < gaps[i].start || end - gaps[i].start < ar.size) continue;
      ar.place = end - ar.size;
      ar.placed = true;
      gaps[i].end = ar.place;
      low = std::min(low, ar.place);
      done = true;
    }
    if (!done) {
      nxlog_error("nx_find_clear_range_for_metadata", __LINE__,
                  "Could not find clear space for metadata\n");
      return ORV_ENOSPC;
    }
  }
  *lowest = low;
  return 0;
}

bool overlaps(uint64_t b1, uint64_t c1, uint64_t b2, uint64_t c2) {
  return b1 < b2 + c2 && b2 < b1 + c1;
}

// Growing: free runs of the current space manager, searched from block 1 for the first area
// and from the end of the previous one for the others; areas without a run go one after
// another above the old end. Answers 28 when an area has no place.
int place_in_free_space(spaceman_t* sm, uint64_t M, uint64_t N, uint64_t xid, plan* p) {
  uint64_t from = 1;
  for (uint32_t i = 0; i < 4; i++) {
    area& ar = p->a[i];
    ar.placed = false;
    uint64_t hint = from;
    // A bounded number of resumed searches: each resumes past one placed area.
    for (uint32_t tries = 0; tries < 5 && !ar.placed; tries++) {
      uint64_t st = hint;
      int err = sm_alloc(sm, nullptr, SPACEMAN_ALLOC_HINT | SPACEMAN_ALLOC_FIND_ONLY, ar.size, xid,
                         &st, nullptr);
      if (err == ORV_ENOSPC) break;
      if (err) {
        RZ_ERROR("error finding new metadata space: %d\n", err);
        return err;
      }
      if (st + ar.size > M) break;
      if (st >= hint || i == 0) {
        ar.place = st;
        ar.placed = true;
        break;
      }
      // The search wrapped: take the run only when it overlaps no area placed so far.
      bool clash = false;
      for (uint32_t j = 0; j < i && !clash; j++) {
        if (p->a[j].placed && overlaps(st, ar.size, p->a[j].place, p->a[j].size)) {
          clash = true;
          const uint64_t next = p->a[j].place + p->a[j].size;
          if (next <= hint) tries = 5;  // would restart where it began
          hint = next;
        }
      }
      if (!clash) {
        ar.place = st;
        ar.placed = true;
      }
    }
    if (ar.placed) from = ar.place + ar.size;
  }
  uint64_t top = N;
  for (area& ar : p->a) {
    if (ar.placed) continue;
    if (M > N && top + ar.size <= M) {
      ar.place = top;
      ar.placed = true;
      top += ar.size;
    }
  }
  for (const area& ar : p->a)
    if (!ar.placed) return ORV_ENOSPC;
  return 0;
}

const area& area_of(const plan& p, area_kind k) {
  for (const area& a : p.a)
    if (a.kind == k) return a;
  return p.a[0];
}

struct sb_backup {
  uint64_t block_count;
  uint32_t max_fs;
  uint32_t desc_blocks, data_blocks, desc_next, data_next;
  uint64_t desc_base, data_base;
  uint64_t eph0;
  uint64_t spaceman_oid;
};

void sb_save(const nx_superblock* sb, sb_backup* b) {
  *b = {sb->nx_block_count,    sb->nx_max_file_systems, sb->nx_xp_desc_blocks,
        sb->nx_xp_data_blocks, sb->nx_xp_desc_next,     sb->nx_xp_data_next,
        sb->nx_xp_desc_base,   sb->nx_xp_data_base,     sb->nx_ephemeral_info[0],
        sb->nx_spaceman_oid};
}

void sb_restore(nx_t* nx, const sb_backup& b) {
  nx_superblock* sb = nx->nx_sb;
  sb->nx_block_count = b.block_count;
  sb->nx_max_file_systems = b.max_fs;
  sb->nx_xp_desc_blocks = b.desc_blocks;
  sb->nx_xp_data_blocks = b.data_blocks;
  sb->nx_xp_desc_next = b.desc_next;
  sb->nx_xp_data_next = b.data_next;
  sb->nx_xp_desc_base = b.desc_base;
  sb->nx_xp_data_base = b.data_base;
  sb->nx_ephemeral_info[0] = b.eph0;
  sb->nx_spaceman_oid = b.spaceman_oid;
}

void reload_tx_geometry(nx_t* nx) {
  tx_mgr_t* tm = nx->nx_tx;
  std::lock_guard<std::mutex> g(tm->tm_lock);
  tx_mgr_reload_geometry(tm);
  tm->tm_oldest_desc_index = tm->tm_desc_blocks;
  tm->tm_oldest_data_index = tm->tm_data_blocks;
}

// Frees an old area in the new space manager: the part below the new end is freed, the part
// at or above it was counted as used when the bitmaps were cut and goes back to the free count.
int free_old_area(spaceman_t* nsm, const old_area& a, uint64_t M, uint64_t xid) {
  if (a.size == 0) return 0;
  const uint64_t end = a.base + a.size;
  const uint64_t above = end > M ? end - std::max(a.base, M) : 0;
  if (above) nsm->sm_phys->sm_dev[SD_MAIN].sm_free_count += above;
  if (a.base >= M) return 0;
  return sm_free(nsm, nullptr, a.base, std::min(end, M) - a.base, xid);
}

// The old internal pool's free-queue tree goes with the old pool.
int delete_old_ip_tree(nx_t* nx, spaceman_t* old_sm, uint64_t xid) {
  const uint64_t oid = old_sm->sm_phys->sm_fq[SFQ_IP].sfq_tree_oid;
  pthread_mutex_lock(&old_sm->sm_ip_lock);
  old_sm->sm_fq_trees[SFQ_IP].reset();
  pthread_mutex_unlock(&old_sm->sm_ip_lock);
  if (!oid) return 0;
  btree_node_t* t = nullptr;
  int err = tree_get(nx_tree_store(nx), nullptr, OBJ_TYPE_BTREE | OBJ_EPHEMERAL, oid, 0, 0, 0,
                     OBJ_TYPE_SPACEMAN_FREE_QUEUE,
                     tree_key_cmp_for_subtype(OBJ_TYPE_SPACEMAN_FREE_QUEUE), xid, &t);
  if (err) return err;
  uint64_t reap = 0;
  err = tree_delete(t, xid, &reap);
  nx_tree_release(t);
  if (!err) old_sm->sm_phys->sm_fq[SFQ_IP].sfq_tree_oid = 0;
  return err;
}

struct sm_hold {
  obj_t* h = nullptr;
  spaceman_t* sm = nullptr;
  void drop() {
    if (h) obj_release(h);
    h = nullptr;
    sm = nullptr;
  }
  ~sm_hold() { drop(); }
};

int hold_sm(nx_t* nx, sm_hold* r) {
  r->drop();
  spaceman_handle_t* smh = nullptr;
  int err = spaceman_get(nx, &smh);
  if (err) {
    RZ_ERROR("spaceman_get() failed: %d\n", err);
    return err;
  }
  r->h = spaceman_handle_obj(smh);
  r->sm = space_glue_manager(r->h);
  return r->sm ? 0 : ORV_EIO;
}

// One attempt with transactions frozen (steps after the optional block-out). *retry is set
// when growing found no place and the caller should try again with a block-out.
int resize_frozen(nx_t* nx, const spaceman_geometry& g, uint64_t M, bool blocked_out, plan* p,
                  bool* retry) {
  *retry = false;
  const uint64_t N = nx->nx_sb->nx_block_count;
  const bool growing = M > N;
  uint64_t xid = 0;
  int err = tx_freeze(nx, &xid);
  if (err) {
    RZ_ERROR("tx_freeze error: %d\n", err);
    return err;
  }
  bool in_tx = true;
  sm_hold old_h;
  obj_t* new_h = nullptr;
  spaceman_t* nsm = nullptr;
  sb_backup backup{};
  sb_save(nx->nx_sb, &backup);
  bool swapped = false, sb_changed = false, committed = false;
  old_area olds[4];
  auto finish = [&](int e) {
    if (e && !committed) {
      if (sb_changed || swapped) {
        sb_restore(nx, backup);
        reload_tx_geometry(nx);
      }
      if (new_h) {
        // The free queues the new manager took over go back to the old one.
        spaceman_t* back = space_glue_manager(new_h);
        if (back && old_h.sm)
          for (uint32_t q : {SFQ_MAIN, SFQ_FAST})
            old_h.sm->sm_fq_trees[q] = std::move(back->sm_fq_trees[q]);
        obj_set_destroy_on_release(new_h);
        obj_release(new_h);
        new_h = nullptr;
      }
    }
    if (in_tx) {
      int le = tx_leave(nx, xid, 0);
      if (le) RZ_ERROR("tx_leave failed: %d\n", le);
    }
    old_h.drop();
    int te = tx_thaw(nx);
    if (te) RZ_ERROR("tx_thaw error: %d\n", te);
    return e ? e : te;
  };
  uint32_t left = obj_cache_flush(nx->nx_cache, 0, 0);
  if (left) {
    RZ_ERROR("object cache flush failed to flush %d objects\n", (int)left);
    return finish(ORV_EIO);
  }
  tx_barrier(nx, 0x10);
  if ((err = hold_sm(nx, &old_h))) return finish(err);
  if (blocked_out) {
    // The vacated blocks take the new areas.
    if ((err = spaceman_unset_block_out_range(old_h.sm, xid))) {
      RZ_ERROR("spaceman_unset_block_out_range failed with error %u\n", err);
      return finish(err);
    }
  }
  sm_fq_tree* ipq = nullptr;
  if ((err = spaceman_fq_tree_get(old_h.sm, SFQ_IP, xid, false, &ipq)) && err != ORV_ENOENT) {
    RZ_ERROR("spaceman_fq_tree_get(SFQ_IP) failed: %d\n", err);
    return finish(err);
  }
  if (g.max_file_systems < nx->nx_sb->nx_max_file_systems) {
    for (uint64_t i = g.max_file_systems;
         i < nx->nx_sb->nx_max_file_systems && i < NX_MAX_FILE_SYSTEMS; i++) {
      if (nx->nx_sb->nx_fs_oid[i]) {
        RZ_ERROR("can't shrink max_file_systems from %u to %u\n",
                 (unsigned)nx->nx_sb->nx_max_file_systems, (unsigned)g.max_file_systems);
        return finish(ORV_ENOSPC);
      }
    }
  }
  const spaceman_phys* op = old_h.sm->sm_phys;
  int64_t avail = (int64_t)(op->sm_dev[SD_MAIN].sm_free_count + op->sm_fq[SFQ_MAIN].sfq_count +
                            op->sm_fs_reserve_alloc_count) -
                  (int64_t)op->sm_fs_reserve_block_count;
  if (growing) avail += (int64_t)(M - N);
  const uint64_t need =
      g.xp_desc_blocks + g.xp_data_blocks + g.ip_bm_block_count + g.ip_block_count;
  if ((int64_t)need > avail) {
    RZ_ERROR("not enough free space %lld to hold new metadata %lld\n", (ll)avail, (ll)need);
    return finish(ORV_ENOSPC);
  }
  current_areas(nx, op, olds);
  if (!blocked_out) {
    err = place_in_free_space(old_h.sm, M, N, xid, p);
    if (err == ORV_ENOSPC) {
      *retry = true;
      return finish(err);
    }
    if (err) return finish(err);
  }
  // The new space manager over the new pools.
  const uint64_t bm_base = area_of(*p, AREA_IP_BM).place, ip_base = area_of(*p, AREA_IP).place;
  err = space_glue_resize(nx, old_h.sm, g, bm_base, ip_base, xid, &new_h);
  if (err) {
    RZ_ERROR("error resizing spaceman: %d\n", err);
    return finish(err);
  }
  nsm = space_glue_manager(new_h);
  nx->nx_sb->nx_spaceman_oid = new_h->o_oid;
  swapped = true;
  static const char* const what[4] = {"checkpoint descriptor area", "checkpoint data area",
                                      "spaceman internal pool bitmaps", "spaceman internal pool"};
  static const char* const moved[4] = {"checkpoint descriptor area", "checkpoint data area",
                                       "spaceman internal pool bitmap area",
                                       "spaceman internal pool"};
  uint64_t got[4] = {0, 0, 0, 0};
  for (area_kind k : {AREA_DESC, AREA_DATA, AREA_IP_BM, AREA_IP}) {
    const area& ar = area_of(*p, k);
    uint64_t st = ar.place;
    err = sm_alloc(nsm, nullptr, SPACEMAN_ALLOC_HINT, ar.size, xid, &st, nullptr);
    if (err) {
      RZ_ERROR("error allocating %lld blocks @ %lld for new %s: %d\n", (ll)ar.size, (ll)ar.place,
               what[k], err);
      return finish(err);
    }
    got[k] = st;
    if (st != ar.place) {
      if (k == AREA_DESC || k == AREA_DATA) {
        RZ_WARNING("new %s (%lld blocks) moved from %lld to %lld\n", moved[k], (ll)ar.size,
                   (ll)ar.place, (ll)st);
      } else {
        RZ_ERROR("new %s (%lld blocks) moved from %lld to %lld\n", moved[k], (ll)ar.size,
                 (ll)ar.place, (ll)st);
        return finish(ORV_EIO);
      }
    }
  }
  nx_superblock* sb = nx->nx_sb;
  sb_changed = true;
  sb->nx_block_count = M;
  sb->nx_max_file_systems = (uint32_t)g.max_file_systems;
  sb->nx_xp_desc_base = got[AREA_DESC];
  sb->nx_xp_desc_blocks = (uint32_t)area_of(*p, AREA_DESC).size;
  sb->nx_xp_data_base = got[AREA_DATA];
  sb->nx_xp_data_blocks = (uint32_t)area_of(*p, AREA_DATA).size;
  sb->nx_xp_desc_next = 0;
  sb->nx_xp_data_next = 0;
  sb->nx_ephemeral_info[0] = (g.fs_ephemeral_nodes << 32) | ((g.ephemeral_info_count << 16) | 1);
  reload_tx_geometry(nx);
  if ((err = tx_checkpoint_desc_zero(nx, sb->nx_xp_desc_blocks))) return finish(err);
  // The old pool's free-queue tree first: freeing the old areas changes the main free
  // queue the two managers share, the last step that may still fail.
  if ((err = delete_old_ip_tree(nx, old_h.sm, xid))) {
    RZ_ERROR("freeing old spaceman IP free queue tree failed: %d\n", err);
    return finish(err);
  }
  static const char* const freeing[4] = {"checkpoint descriptor area", "checkpoint data area",
                                         "spaceman IP bitmap area", "spaceman IP area"};
  for (area_kind k : {AREA_DESC, AREA_DATA, AREA_IP_BM, AREA_IP}) {
    if ((err = free_old_area(nsm, olds[k], M, xid))) {
      RZ_ERROR("freeing old %s %lld:%lld failed: %d\n", freeing[k], (ll)olds[k].base,
               (ll)olds[k].size, err);
      return finish(err);
    }
  }
  // The old manager goes with its handle; the new one is the container's from here on.
  obj_set_destroy_on_release(old_h.h);
  old_h.drop();
  obj_release(new_h);
  new_h = nullptr;
  in_tx = false;
  committed = true;
  if ((err = tx_leave(nx, xid, 0))) {
    RZ_ERROR("tx_leave failed: %d\n", err);
    return finish(err);
  }
  if ((err = tx_finish(nx, TX_FINISH_WAIT | TX_FINISH_FROZEN))) {
    RZ_ERROR("tx_finish failed: %d\n", err);
    return finish(err);
  }
  nx_checksum_set_phys(nx, sb, nx_block_size(nx));
  if ((err = dev_write(nx->nx_dev, 0, 1, sb, nullptr))) {
    RZ_ERROR("failed to write superblock to block 0: %d\n", err);
    return finish(err);
  }
  tx_barrier(nx, 0x10);
  return finish(0);
}

}  // namespace

int nx_resize(nx_t* nx, uint64_t new_block_count) {
  if (nx->nx_demo) return ORV_EPERM;
  const uint64_t old_count = nx->nx_sb->nx_block_count;
  if (new_block_count == old_count) return 0;
  spaceman_handle_t* smh = nullptr;
  int err = spaceman_get(nx, &smh);
  if (err) {
    RZ_ERROR("spaceman_get() failed: %d\n", err);
    return err;
  }
  obj_t* h = spaceman_handle_obj(smh);
  spaceman_t* sm = space_glue_manager(h);
  const uint64_t fast = sm ? sm->sm_phys->sm_dev[SD_FAST].sm_block_count : 0;
  old_area cur[4];
  if (sm) current_areas(nx, sm->sm_phys, cur);
  obj_release(h);
  if (!sm) return ORV_EIO;
  if (fast) {
    RZ_ERROR("Container has fast device (%lld blocks), resizing tandem config not supported\n",
             (ll)fast);
    return ORV_ENOTSUP;
  }
  spaceman_geometry g{};
  err = spaceman_calc_geometry(nx_block_size(nx), new_block_count, 0, &g);
  if (err) {
    RZ_ERROR("error calculating metadata params for new block count %lld: %d\n",
             (ll)new_block_count, err);
    return err;
  }
  if (!nx_busy_take(nx)) return ORV_EBUSY;
  RZ_INFO("nx_resize, shrinking = %d\n", new_block_count < old_count ? 1 : 0);
  const uint64_t M = new_block_count, N = old_count;
  bool block_out = M < N;
  plan p{};
  plan_init(&p, g);
  for (uint32_t attempt = 0; attempt < 2; attempt++) {
    bool blocked = false;
    if (block_out) {
      uint64_t B = M;
      err = find_clear_range_for_metadata(cur, M, N, &p, &B);
      if (err) break;
      RZ_INFO("NX will be resized, setting block-out prange to %llu+%llu\n", (unsigned long long)B,
              (unsigned long long)(N - B));
      if (B < N) {
        err = nx_block_out_physical_range_internal(nx, B, N - B);
        if (err) break;
        blocked = true;
      }
    }
    bool retry = false;
    err = resize_frozen(nx, g, M, blocked, &p, &retry);
    if (blocked && err && nx->nx_sb->nx_blocked_out_prange.pr_block_count) {
      // A failed resize leaves no range recorded.
      int ue = nx_unblock_physical_range_internal(nx);
      if (ue) RZ_ERROR("spaceman_unset_block_out_range failed with error %u\n", ue);
    }
    if (!retry || block_out) break;
    block_out = true;
  }
  if (err) RZ_ERROR("nx_resize failed with error %u\n", err);
  nx_busy_give(nx);
  return err;
}
