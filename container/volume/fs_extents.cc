// Extent removal and data-stream counts. See fs_extents.h.
#include "container/volume/fs_extents.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "container/core/nxlog.h"
#include "container/core/peer_ops.h"
#include "container/space/glue/space_glue.h"
#include "container/volume/crypto.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_purgatory.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/phys_ext.h"
#include "container/volume/velk.h"
#include "container/volume/xattr.h"
#include "platform/base/errors.h"

namespace {

using ll = long long;
// After ORV_ENOSPC the budget is halved and the reservation tried again, so a batch gets at most
// four tries. With 4096-byte blocks these ask for 73, 36, 18 and 9 records.
constexpr uint32_t kHalvings = 3;
// Records reserved up front by a truncation to zero.
constexpr uint64_t kTruncateRecords = 8;

// refcnt carries either an absolute count (JK_NEW) or a signed change (JK_REFCNT_UPD), so -1 is
// stored as 0xFFFFFFFF. After inserting a JK_REFCNT_UPD record, the callers read the stream's
// count back out of the same field.
jobj_dstream_id dstream_rec(uint64_t id, uint8_t kind, int32_t delta) {
  jobj_dstream_id d{};
  d.type = J_DSTREAM_ID;
  d.kind = kind;
  d.len = sizeof d;
  d.obj_id = id & J_OBJ_ID_MASK;
  d.refcnt = static_cast<uint32_t>(delta);
  return d;
}

// The address ~0 is only a place to start the walk. Both walk callbacks skip a record that carries
// it, so no real extent may use that address.
jobj_file_extent start_key(uint64_t stream) {
  jobj_file_extent s{};
  s.type = J_FILE_EXTENT;
  s.len = sizeof s;
  s.obj_id = stream & J_OBJ_ID_MASK;
  s.logical_addr = ~0ull;
  return s;
}

// Only the first failure is kept, since the walk goes on after it and later ones must not hide it.
void record_error(remove_extents_ctx* c, int err) {
  if (!c->error) c->error = err;
}

// Visits one record of the walk. 0 moves on to the next record, -1 ends the walk normally (a
// record of another type, or a full batch), and ORV_EBUSY breaks it off for a stop request.
// Failures on single extents go into c->error and still return 0, so one bad record does not keep
// the others from being released.
int remove_cb(jobj* j, void* ctxp) {
  auto* c = static_cast<remove_extents_ctx*>(ctxp);
  if (j->type != J_FILE_EXTENT) return -1;
  if (fs_stop_requested() && c->inode && (c->inode->mem_flags & (JI_PURGATORY | JI_RELEASING))) {
    // Assigned directly rather than through record_error: the batch loop stops on exactly this
    // value, even when an earlier failure was already recorded.
    c->error = ORV_EBUSY;
    return ORV_EBUSY;
  }
  velk_t* velk = c->velk;
  auto* f = static_cast<jobj_file_extent*>(j);
  const uint64_t L = f->logical_addr, N = f->length, P = f->phys_block_num, C = f->crypto_id;
  const uint32_t bs = fs_block_size(velk);
  if (L == ~0ull) return 0;
  // An extent that ends before the cut is kept, and its end is remembered. The allocated size is
  // only set from it once a later extent turns up, because an extent that reaches the cut may give
  // a larger value.
  if (c->from > 0 && L + N < c->from) {
    c->kept_end = L + N;
    return 0;
  }
  if (c->kept_end) {
    if (c->ds) c->ds->alloced_size = c->kept_end;
    c->kept_end = 0;
  }
  if (c->from > 0 && L < c->from && c->from < L + N) {
    // The cut is rounded up to a block boundary, because blocks are kept or released whole. For
    // from = 5000 and 4096-byte blocks it is 8192. An extent covering 0 to 12288 then keeps 8192
    // bytes and gives up one block, the one at P + 2.
    const uint64_t cut = (c->from + bs - 1) / bs * bs;
    // The new end lies in the extent's last block, so nothing can be released. A later batch walks
    // from the start again and comes here, or to the exact-end case below, for an extent that was
    // already cut, which is why it is not cut twice.
    if (cut >= L + N) {
      if (c->ds) c->ds->alloced_size = L + N;
      return 0;
    }
    f->kind = JK_DEAD;
    // The record is taken out and put back under the same logical address with a shorter length.
    // Its crypto state reference is left alone, since one record still uses it.
    int err = remove_jobj(velk, FS_TREE, f, c->xid);
    if (err) {
      NXLOG_ERROR("failed to remove ext %lld:%lld for obj %lld (ret %d)\n", (ll)L, (ll)N,
                  (ll)c->dstream_id, err);
      record_error(c, err);
      return 0;
    }
    f->kind = JK_NEW;
    f->length = cut - L;
    err = insert_jobj(velk, FS_TREE, f, c->xid);
    if (err) {
      NXLOG_ERROR("failed to re-insert ext %lld:%lld for obj %lld (ret %d)\n", (ll)L, (ll)(cut - L),
                  (ll)c->dstream_id, err);
      record_error(c, err);
    }
    // A physical block number of 0 marks a hole. Holes have no blocks to dereference, so their
    // bytes are taken off the sparse count instead.
    if (P) {
      const uint64_t first = P + (cut - L) / bs, count = (L + N - cut) / bs;
      if (count && fs_phys_range_unref(velk, c->xid, first, count) != 0) {
        NXLOG_ERROR("failed to decrement physical range pbn=%llu len=%llu for obj-id %lld\n",
                    (unsigned long long)first, (unsigned long long)count, (ll)c->dstream_id);
        record_error(c, ORV_EIO);
      }
      c->released += count;
    } else {
      c->sparse_delta -= static_cast<int64_t>(L + N - cut);
    }
    if (c->ds) c->ds->alloced_size = cut;
    // The shortened extent is not counted in c->removed, so it takes nothing from the batch's
    // budget.
    return 0;
  }
  // The extent ends exactly at the cut and stays whole.
  if (L + N == c->from) {
    if (c->ds) c->ds->alloced_size = c->from;
    return 0;
  }
  if (P)
    c->released += N / bs;
  else
    c->sparse_delta -= static_cast<int64_t>(N);
  // The record goes before the references it stands for. If it cannot be removed, its blocks keep
  // their reference, because the extent still maps them and they must not be handed out again.
  f->kind = JK_DEAD;
  int err = remove_jobj(velk, FS_TREE, f, c->xid);
  if (err) {
    NXLOG_ERROR(
        "remove_extent_of_file: failed to remove extent for extent-id %lld @ logical offset "
        "%lld:%lld err %d\n",
        (ll)c->dstream_id, (ll)L, (ll)N, err);
    record_error(c, err);
    return 0;
  }
  decrement_crypto_state_refcnt(velk, C, c->xid);
  if (P && N / bs && fs_phys_range_unref(velk, c->xid, P, N / bs) != 0) {
    NXLOG_ERROR("failed to decrement physical range pbn=%llu len=%llu for obj-id %lld\n",
                (unsigned long long)P, (unsigned long long)(N / bs), (ll)c->dstream_id);
    record_error(c, ORV_EIO);
  }
  // Only records that were really removed count. Reaching the budget ends the walk, and the batch
  // loop takes the full count as the sign that more extents may follow.
  if (++c->removed >= c->budget) return -1;  // this batch is full
  return 0;
}

// The last kept block of a shortened stream, [end - end % bs, end) with end the new size,
// moves to a fresh block that holds its head and zeros after it, so that bytes past the end
// read as zeros if the file grows again. The old block is only dereferenced (a snapshot or a
// clone may still read it), and nothing is written over bytes the last checkpoint shows.
// No free block: the block stays (a later growth clears the tail itself), and 0.
int move_tail_block(velk_t* velk, jobj_inode* inode, uint64_t end, uint64_t xid) {
  const uint32_t bs = fs_block_size(velk);
  // A size on a block boundary leaves no partial block. Otherwise, for end = 5000 and 4096-byte
  // blocks, lb is 4096 and bytes 904 to 4095 of that block have to become zeros.
  if (end % bs == 0) return 0;
  const uint64_t lb = end / bs * bs;
  jobj* j = nullptr;
  int err = lookup_file_extent(velk, inode->private_id, lb, nullptr, &j);
  if (err == ORV_ENOENT) return 0;
  if (err) return err;
  // The record is copied by value so that the looked-up one can be freed at once, whichever way
  // the function returns.
  const jobj_file_extent f = *static_cast<jobj_file_extent*>(j);
  jobj_free(j);
  // A hole already reads as zeros, and an extent that does not cover the whole block at lb is left
  // as it is.
  if (!f.phys_block_num || f.logical_addr > lb || f.logical_addr + f.length < lb + bs) return 0;
  const uint64_t old_block = f.phys_block_num + (lb - f.logical_addr) / bs;
  uint64_t nb = 0, got = 0;
  err = spaceman_alloc(&velk->velk_obj, 2, 1, xid, &nb, &got);
  if (err == ORV_ENOSPC || (!err && got == 0)) return 0;
  if (err) return err;
  // The allocation counter belongs to the volume's own object, so the volume is marked dirty in
  // the same transaction.
  __atomic_fetch_add(&velk->sb->velk_total_blocks_alloced, got, __ATOMIC_SEQ_CST);
  velk_dirty(velk, xid);
  std::vector<uint8_t> blk(bs);
  err = fs_read_data_blocks(velk, old_block, 1, blk.data(), f.crypto_id);
  if (!err) {
    memset(blk.data() + end % bs, 0, bs - end % bs);
    err = fs_write_blocks(velk, nb, 1, blk.data(), f.crypto_id);
  }
  // Splits f into up to three records. With f covering 0 to 8192 at block 100 and end = 5000, head
  // is 0 to 4096 at block 100, moved is 4096 to 8192 at nb, and tail has length 0 and is not
  // inserted.
  jobj_file_extent head = f, moved = f, tail = f;
  head.length = lb - f.logical_addr;
  moved.logical_addr = lb;
  moved.phys_block_num = nb;
  moved.length = bs;
  moved.flags = 0;
  tail.logical_addr = lb + bs;
  tail.phys_block_num = old_block + 1;
  tail.length = f.logical_addr + f.length - (lb + bs);
  // The extent at lb is replaced; head and tail pieces (if any) keep the old blocks.
  if (!err && head.length) {
    // Head has f's logical address, so it goes in under f's key with a shorter length. When head
    // is empty, moved has that key. The moved record takes over f's crypto reference, and head and
    // tail each add one of their own.
    head.kind = JK_NEW;
    err = insert_jobj(velk, FS_TREE, &head, xid);
    if (!err) err = fs_insert_crypto_state(velk, f.crypto_id, xid);
  }
  if (!err) {
    moved.kind = JK_NEW;
    err = insert_jobj(velk, FS_TREE, &moved, xid);
  }
  if (!err && tail.length) {
    tail.kind = JK_NEW;
    err = insert_jobj(velk, FS_TREE, &tail, xid);
    if (!err) err = fs_insert_crypto_state(velk, f.crypto_id, xid);
  }
  // The old block loses its reference only after the records that stop mapping it are in place,
  // and only if all the steps before succeeded.
  if (!err) err = fs_phys_range_unref(velk, xid, old_block, 1);
  if (!err) err = fs_phys_range_ref_new(velk, xid, nb, 1, inode->obj_id);
  if (err)
    NXLOG_ERROR("failed to move the last block of ino %lld (err %d)\n", (ll)inode->obj_id, err);
  return err;
}

}  // namespace

// The update record is inserted with +1, and out_old receives the count from before the raise. A
// stream with a single owner therefore reports 1 and is left at 2.
int increment_dstream_id_refcnt(velk_t* velk, uint64_t id, uint32_t* out_old, uint64_t xid) {
  jobj_dstream_id d = dstream_rec(id, JK_REFCNT_UPD, 1);
  int err = insert_jobj(velk, FS_TREE, &d, xid);
  if (err) {
    NXLOG_ERROR("SHOULD NOT HAPPEN: inserting new dstream-id %lld\n", (ll)id);
    // When the count cannot be raised, a new record with a count of 1 is inserted. out_old is then
    // 1, and the result is that of this second insert.
    jobj_dstream_id n = dstream_rec(id, JK_NEW, 1);
    err = insert_jobj(velk, FS_TREE, &n, xid);
    if (out_old) *out_old = 1;
    return err;
  }
  if (out_old) *out_old = d.refcnt;
  return 0;
}

// Both the result and out_old give the count from before the decrement, so 1 means that the last
// reference has just been dropped. out_old is not written when the update fails.
int decrement_dstream_id_refcnt(velk_t* velk, uint64_t id, uint64_t xid, uint32_t* out_old) {
  jobj_dstream_id d = dstream_rec(id, JK_REFCNT_UPD, -1);
  int err = insert_jobj(velk, FS_TREE, &d, xid);
  if (err) {
    NXLOG_ERROR("failed to update dstream id %lld err %d\n", (ll)id, err);
    // A value other than 1, so that a caller testing for the last reference does not release
    // extents after a failed update.
    return kRefcntUpdateFailed;
  }
  if (out_old) *out_old = d.refcnt;
  return static_cast<int>(d.refcnt);
}

// The walk ends with -1 at the first record that is not a file extent. Comparing with the last
// element alone finds a repeated address, because the extents arrive in logical order.
int fext_collector(jobj* j, void* listp) {
  auto* list = static_cast<std::vector<jobj_file_extent*>*>(listp);
  if (j->type != J_FILE_EXTENT) return -1;
  auto* f = static_cast<jobj_file_extent*>(j);
  if (f->logical_addr == ~0ull) return 0;
  if (!list->empty() && list->back()->logical_addr == f->logical_addr) {
    NXLOG_ERROR("DANGER! got the same extent for logical addr %lld twice!\n", (ll)f->logical_addr);
    return -1;
  }
  if (list->size() == list->capacity()) list->reserve(list->size() + 128);
  // The list holds copies rather than j itself, so they can be changed and used after the walk, as
  // the un-sharing does.
  auto* c = static_cast<jobj_file_extent*>(jobj_copy(j));
  if (!c) return ORV_ENOMEM;
  list->push_back(c);
  return 0;
}

int fs_collect_extents(velk_t* velk, uint64_t stream, std::vector<jobj_file_extent*>* list) {
  jobj_file_extent start = start_key(stream);
  int err = iterate_jobjs(velk, FS_TREE, 0, &start, fext_collector, list);
  // -1 is how the collector ends a walk, not a failure. Other errors pass through, and the copies
  // made up to then stay in the list for the caller to free.
  return err == -1 ? 0 : err;
}

// Changes only the inode in memory, so the caller has to write it with update_jobj. The count and
// INODE_IS_SPARSE move together: the flag is set while the count is above zero, and flag and field
// both go when it reaches zero. Taking 12288 from 12288 removes the field.
int update_sparse_bytes(int64_t delta, jobj_inode* inode) {
  if (delta == 0) return 0;
  if (delta < 0 && !(inode->internal_flags & INODE_IS_SPARSE)) {
    const char* n = inode_name(inode);
    NXLOG_ERROR(
        "Sparse bytes removed from inode %lld (internal flags: 0x%llx, new_sparse_bytes %lld; name "
        "%s parent-id %lld), but it wasn't marked sparse.\n",
        (ll)inode->obj_id, (unsigned long long)inode->internal_flags, (ll)delta, n ? n : "no-name",
        (ll)inode->parent_id);
  }
  uint64_t old = 0;
  // A missing field counts as 0 when bytes are added. When bytes are taken away there is nothing
  // to subtract from, and the result is ORV_ENOENT.
  if (xf_get(&inode->xf, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &old, sizeof old) != 0) {
    if (delta < 0) {
      NXLOG_ERROR("Sparse bytes removed from inode %lld that didn't have an extended field.\n",
                  (ll)inode->obj_id);
      return ORV_ENOENT;
    }
    old = 0;
  }
  const int64_t now = static_cast<int64_t>(old) + delta;
  if (now <= 0) {
    int err = xf_remove(&inode->xf, INO_EXT_TYPE_SPARSE_BYTES);
    if (err && err != ORV_ENOENT)
      NXLOG_ERROR(
          "Failed to remove sparse bytes attribute from ino %lld, but it was successfully got, "
          "errro %d\n",
          (ll)inode->obj_id, err);
    inode->internal_flags &= ~INODE_IS_SPARSE;
    return 0;
  }
  inode->internal_flags |= INODE_IS_SPARSE;
  const uint64_t v = static_cast<uint64_t>(now);
  int err = xf_set(&inode->xf, INO_EXT_TYPE_SPARSE_BYTES, 0x28, &v, sizeof v);
  if (err)
    NXLOG_ERROR("Couldn't set sparse bytes extended attribute on ino %lld, error %d\n",
                (ll)inode->obj_id, err);
  return err;
}

int remove_extents_in_tx_batches(remove_extents_ctx* c) {
  velk_t* velk = c->velk;
  // For 4096-byte blocks this is 73 records, so 200 extents go in batches of 73, 73 and 54.
  c->budget = fs_block_size(velk) / 56;
  // c->xid is overwritten with each batch's transaction. The given value is kept so that every
  // batch starts from it again: 0 opens a new transaction, anything else joins the caller's.
  const uint64_t given_xid = c->xid;
  for (;;) {
    // Checked before a transaction is entered, so a stop between batches has nothing to leave.
    if (fs_stop_requested() && c->inode && (c->inode->mem_flags & (JI_PURGATORY | JI_RELEASING))) {
      c->error = ORV_EBUSY;
      return ORV_EBUSY;
    }
    uint64_t xid = given_xid;
    int err = 0;
    for (uint32_t h = 0;; h++) {
      err = fs_tx_enter_recursively(velk, FS_TX_DELETE, c->budget, 0, &xid);
      if (err != ORV_ENOSPC || h == kHalvings || c->budget < 2) break;
      // The smaller budget also holds for the later batches and is the amount handed back on
      // leaving, so reservation and release match.
      c->budget /= 2;
      xid = given_xid;
    }
    if (err) return err;
    c->xid = xid;
    c->removed = 0;
    c->batches++;
    const uint64_t released_before = c->released;
    // The stream's id stays claimed for the whole walk and is released before the transaction is
    // left. If the claim fails, the error is recorded, the transaction is still left, and the loop
    // ends.
    err = fs_obj_id_claim(velk, c->dstream_id);
    if (!err) {
      jobj_file_extent start = start_key(c->dstream_id);
      int w = iterate_jobjs(velk, FS_TREE, 0, &start, remove_cb, c);
      if (w && w != -1) record_error(c, w);
      // The sparse count is saved in the same transaction as the holes it lost, then the delta is
      // cleared so that the next batch does not subtract it again. ds is fetched anew because the
      // extended fields have changed. Without an inode the delta is never applied, and the caller
      // has to settle the count.
      if (c->inode && c->sparse_delta) {
        update_sparse_bytes(c->sparse_delta, c->inode);
        c->inode->kind = JK_UPDATE;
        update_jobj(velk, FS_TREE, c->inode, xid);
        c->sparse_delta = 0;
        if (c->ds) c->ds = inode_get_dstream(c->inode);
      }
      fs_obj_id_release(velk, c->dstream_id);
      // Only the blocks of this batch are taken off the directory sizes: 73 released blocks of
      // 4096 bytes give -299008.
      if (c->inode)
        update_dir_size_state(
            velk, c->inode, 0,
            -static_cast<int64_t>((c->released - released_before) * fs_block_size(velk)), xid);
    } else {
      record_error(c, err);
    }
    fs_tx_leave(velk, FS_TX_DELETE, c->budget, 0, xid);
    c->xid = given_xid;
    // A batch that did not fill up has seen the last extent. If the number of extents is an exact
    // multiple of the budget, one more batch runs, removes nothing and ends the loop.
    if (err || c->removed < c->budget || c->error == ORV_EBUSY) break;
  }
  return c->error;
}

// Removes the extents past from, or all of them when from is 0. With a null inode neither sparse
// count nor directory sizes are updated, so the caller does that from out_blocks_released, which
// is written even when an error is returned. With xid 0 each batch gets its own transaction.
int remove_extents_of_file(velk_t* velk, jobj_inode* inode, uint64_t dstream_id, uint64_t from,
                           dstream* ds, uint64_t* out_blocks_released, uint64_t xid) {
  remove_extents_ctx c{};
  c.velk = velk;
  c.inode = inode;
  c.dstream_id = dstream_id;
  c.from = from;
  c.ds = ds;
  c.xid = xid;
  int err = remove_extents_in_tx_batches(&c);
  if (out_blocks_released) *out_blocks_released = c.released;
  return err;
}

int iteratively_remove_extents_of_file(velk_t* velk, jobj_inode* inode) {
  dstream* ds = inode_get_dstream(inode);
  if (!ds || ds->alloced_size == 0) return 0;
  jobj key{J_DSTREAM_ID, JK_ANY, sizeof(jobj), inode->private_id & J_OBJ_ID_MASK};
  jobj* rec = nullptr;
  int err = lookup_jobj(velk, FS_TREE, nullptr, &key, &rec);
  if (err) {
    NXLOG_ERROR("could not lookup dstream-id %lld (err %d)\n", (ll)inode->private_id, err);
    return err;
  }
  // The count is read before the record is freed.
  const uint32_t count = static_cast<jobj_dstream_id*>(rec)->refcnt;
  jobj_free(rec);
  if (count >= 2) return 0;  // shared with a clone
  return remove_extents_of_file(velk, inode, inode->private_id, 0, ds, nullptr, 0);
}

int clone_extents_if_needed(velk_t* velk, jobj_inode* inode, uint64_t xid_in) {
  if (!(inode->internal_flags & INODE_MAY_SHARE)) return 0;
  dstream* ds = inode_get_dstream(inode);
  const uint32_t bs = fs_block_size(velk);
  uint64_t xid = xid_in;
  int err = 0;
  // Room for one 56-byte record per allocated block, in blocks, plus 3. For 1 GiB in 4096-byte
  // blocks that is 262144 * 56 / 4096 + 3 = 3587.
  const uint64_t records = (ds ? ds->alloced_size / bs * 56 / bs : 0) + 3;
  if (!xid_in) {
    err = fs_tx_enter(velk, FS_TX_CLONE, records, 0, &xid);
    if (err) return err;
  }
  uint32_t c = 0;
  // Raising the count both reads it and holds the old stream while its extents are copied. This
  // extra reference is dropped again further down.
  err = increment_dstream_id_refcnt(velk, inode->private_id, &c, xid);
  const uint64_t old_id = inode->private_id;
  // The inode was the only owner, so the stream is already its own and just the flag goes.
  if (!err && c == 1) {
    inode->internal_flags &= ~INODE_MAY_SHARE;
  } else if (!err && c == 0) {
    NXLOG_ERROR("bad move stan. extents w/id %lld on ino %lld has a refcnt of %d!\n", (ll)old_id,
                (ll)inode->obj_id, (int)c);
  } else if (!err) {
    // The new stream is built completely before the inode points to it. No data is copied: the new
    // extents map the same blocks, and each mapped range gains a reference.
    const uint64_t new_id = fs_next_obj_id(velk);
    jobj_dstream_id nd = dstream_rec(new_id, JK_NEW, 1);
    err = insert_jobj(velk, FS_TREE, &nd, xid);
    std::vector<jobj_file_extent*> list;
    if (!err) {
      int w = fs_collect_extents(velk, old_id, &list);
      if (w) err = w;
    }
    size_t done = 0;
    for (; !err && done < list.size(); done++) {
      jobj_file_extent* f = list[done];
      f->obj_id = new_id & J_OBJ_ID_MASK;
      f->kind = JK_NEW;
      err = insert_jobj(velk, FS_TREE, f, xid);
      if (!err && f->phys_block_num) {
        err = fs_insert_crypto_state(velk, f->crypto_id, xid);
        if (!err) err = fs_phys_range_ref(velk, xid, f->phys_block_num, f->length / bs);
      }
      if (err)
        NXLOG_ERROR("failed to insert extent for ino %lld @ logical offset %lld\n",
                    (ll)inode->obj_id, (ll)f->logical_addr);
    }
    if (err) {
      // Everything copied is taken back.
      for (size_t i = 0; i < done && i < list.size(); i++) {
        jobj_file_extent* f = list[i];
        f->kind = JK_DEAD;
        if (remove_jobj(velk, FS_TREE, f, xid) != 0)
          NXLOG_ERROR("failed to remove extent %lld %lld:%lld (ret %d) \n", (ll)new_id,
                      (ll)f->logical_addr, (ll)f->length, err);
        if (f->phys_block_num) {
          decrement_crypto_state_refcnt(velk, f->crypto_id, xid);
          if (fs_phys_range_unref(velk, xid, f->phys_block_num, f->length / bs) != 0)
            NXLOG_ERROR("failed to dereference blocks, pbn:%llu len:%llu\n",
                        (unsigned long long)f->phys_block_num,
                        (unsigned long long)(f->length / bs));
        }
      }
      nd.kind = JK_DEAD;
      remove_jobj(velk, FS_TREE, &nd, xid);
      // Whichever step failed, the caller gets ORV_ENOSPC, and the inode still has its old stream
      // and its flag.
      err = ORV_ENOSPC;
    } else {
      inode->private_id = new_id;
      inode->internal_flags &= ~INODE_MAY_SHARE;
      // Drops the inode's own share of the old stream. The reference taken for the copying goes
      // separately below, so a count of 2 runs 3, 2, 1 and leaves the clone as sole owner.
      decrement_dstream_id_refcnt(velk, old_id, xid, nullptr);
    }
    for (jobj_file_extent* f : list) jobj_free(f);
  }
  if (!err) {
    uint32_t before = 0;
    const int r = decrement_dstream_id_refcnt(velk, old_id, xid, &before);
    // r is the count before this decrement, so 1 means nobody holds the old stream any more, and
    // its record and extents go too. The null inode keeps this inode's sizes out of that removal.
    if (r == 1) {
      jobj_dstream_id dead = dstream_rec(old_id, JK_DEAD, 0);
      remove_jobj(velk, FS_TREE, &dead, xid);
      remove_extents_of_file(velk, nullptr, old_id, 0, nullptr, nullptr, xid);
    }
    inode->kind = JK_UPDATE;
    err = update_jobj(velk, FS_TREE, inode, xid);
  }
  if (!xid_in) fs_tx_leave(velk, FS_TX_CLONE, records, 0, xid);
  return err;
}

int fs_truncate_to_zero(velk_t* velk, jobj_inode* inode) {
  dstream* ds = inode_get_dstream(inode);
  if (!ds || ds->size == 0) return 0;
  const uint32_t bs = fs_block_size(velk);
  // The removal reserves for each of its batches; the outer transaction reserves only a few
  // records, so that a full volume (only the free-space reserve left) can still be truncated.
  const uint64_t records = std::min<uint64_t>(ds->alloced_size / bs * 56 / bs, kTruncateRecords);
  uint64_t xid = 0;
  int err = fs_tx_enter(velk, FS_TX_DELETE, records, 0, &xid);
  if (err) return err;
  // Un-sharing comes first. Otherwise the removal would take the extents that a clone still reads.
  // It may also change private_id, which is read only afterwards.
  err = clone_extents_if_needed(velk, inode, xid);
  uint64_t released = 0;
  if (!err)
    err = remove_extents_of_file(velk, nullptr, inode->private_id, 0, nullptr, &released, xid);
  // The removal ran without an inode, so the directory sizes are adjusted here. This happens
  // before the error check, because a removal that failed part way has still released blocks.
  update_dir_size_state(velk, inode, 0, -static_cast<int64_t>(released * bs), xid);
  if (err) {
    // The sizes stay while extents remain: a stream never claims less than it maps.
    fs_tx_leave(velk, FS_TX_DELETE, records, 0, xid);
    return err;
  }
  // No extent is left, so no hole either.
  if (inode->internal_flags & INODE_IS_SPARSE) {
    xf_remove(&inode->xf, INO_EXT_TYPE_SPARSE_BYTES);
    inode->internal_flags &= ~INODE_IS_SPARSE;
  }
  // Fetched again, since the un-sharing and the removal of the sparse field may have changed the
  // inode since the first lookup.
  ds = inode_get_dstream(inode);
  if (ds) {
    ds->size = 0;
    ds->alloced_size = 0;
  }
  inode->change_counter++;
  inode_touch(inode, 3);
  inode->kind = JK_UPDATE;
  int uerr = update_jobj(velk, FS_TREE, inode, xid);
  fs_tx_leave(velk, FS_TX_DELETE, records, 0, xid);
  return err ? err : uerr;
}

int fs_truncate_file(velk_t* velk, jobj_inode* inode, uint64_t size) {
  if (velk->readonly || velk->nx->nx_readonly) return ORV_EROFS;
  // The top four mode bits hold the file type, and 0x8000 is a regular file.
  if ((inode->mode & 0xF000) != 0x8000) return ORV_EINVAL;
  dstream* ds = inode_get_dstream(inode);
  if (!ds || size >= ds->size) return ORV_EINVAL;
  if (size == 0) return fs_truncate_to_zero(velk, inode);
  const uint32_t bs = fs_block_size(velk);
  // Capped in the same way as the truncation to zero, so a large cut does not need a large
  // reservation. The 3 on top are always asked for.
  const uint64_t records =
      std::min<uint64_t>((ds->alloced_size - size) / bs * 56 / bs, kTruncateRecords) + 3;
  uint64_t xid = 0;
  int err = fs_tx_enter(velk, FS_TX_DELETE, records, 0, &xid);
  if (err) return err;
  err = clone_extents_if_needed(velk, inode, xid);
  // Extents past the cut go (the one holding it is cut at the block after the new end);
  // the removal keeps the sparse count, the allocated size and the directory sizes.
  if (!err)
    err = remove_extents_of_file(velk, inode, inode->private_id, size, inode_get_dstream(inode),
                                 nullptr, xid);
  // Runs after the removal, when the extent at the new end has already been cut to whole blocks.
  if (!err) err = move_tail_block(velk, inode, size, xid);
  ds = inode_get_dstream(inode);
  if (!err && ds) {
    ds->size = size;
    // The allocated size never exceeds the new size rounded up to a block, 8192 for 5000 bytes. It
    // stays lower if the removal already found less mapped.
    ds->alloced_size = std::min<uint64_t>(ds->alloced_size, (size + bs - 1) / bs * bs);
    inode->change_counter++;
    inode_touch(inode, 3);
    inode->kind = JK_UPDATE;
    err = update_jobj(velk, FS_TREE, inode, xid);
  }
  // The transaction is left on failure too. An earlier error takes precedence over the result of
  // leaving.
  const int l = fs_tx_leave(velk, FS_TX_DELETE, records, 0, xid);
  return err ? err : l;
}

int recursively_remove_extents_of_dir(velk_t* velk, jobj_inode* inode) {
  int err = 0;
  if ((inode->mode & 0xF000) == 0x4000) {
    // Subdirectories wait in a vector used as a stack, so a deep tree does not deepen the call
    // stack.
    std::vector<uint64_t> queue;
    extent_remover_ctx w{velk, inode, &queue};
    err = iterate_dir_entries(velk, inode, extent_remover_callback, &w);
    while (!err && !queue.empty()) {
      const uint64_t id = queue.back();
      queue.pop_back();
      jobj_inode* sub = fs_get_inode(velk, id);
      if (!sub) {
        NXLOG_ERROR("failed to fetch sub-dir ino %lld\n", (ll)id);
        break;
      }
      if (sub->nchildren_or_nlink) {
        // The releasing mark is passed down, because the stop checks look at the flags of the
        // inode being worked on.
        if (inode->mem_flags & JI_RELEASING) sub->mem_flags |= JI_RELEASING;
        extent_remover_ctx sw{velk, sub, &queue};
        err = iterate_dir_entries(velk, sub, extent_remover_callback, &sw);
      }
      jobj_free(sub);
    }
    if (err) return err;
  } else if ((inode->mode & 0xF000) == 0x8000) {
    iteratively_remove_extents_of_file(velk, inode);
  }
  uint64_t xid = 0;
  // The extents are released beforehand in their own transactions, so this one needs only a small
  // reservation for the extended attributes and the inode.
  err = fs_tx_enter(velk, FS_TX_DELETE, 3, 0, &xid);
  if (err) return err;
  err = remove_all_xattrs(velk, inode, xid);
  // The inode is not destroyed when the work is interrupted, so it is still there for another
  // attempt.
  if (err == ORV_EBUSY || (fs_stop_requested() && (inode->mem_flags & JI_PURGATORY))) {
    fs_tx_leave(velk, FS_TX_DELETE, 3, 0, xid);
    return ORV_EBUSY;
  }
  err = fs_obj_destroy(velk, inode, xid);
  fs_tx_leave(velk, FS_TX_DELETE, 3, 0, xid);
  return err;
}
