/*
 * Turns whole-file requests into the stream, record and attribute calls of a mounted volume. Data
 * moves in pieces of at most 1 MiB: a write is first split around skippable zero blocks, then
 * chunked, and a final extension covers a hole at its tail. Changes to inodes, attributes and the
 * superblock are bracketed here by fs_tx_enter and fs_tx_leave with matching arguments, and the
 * leave runs even when the change in between failed. Listings walk records with callbacks that
 * append to the caller's container.
 */
#include "container/volume/file_ops.h"

#include <algorithm>
#include <cstring>

#include "container/core/tx_mgr.h"
#include "container/space/manager/spaceman.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_records.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/velk.h"
#include "container/volume/xattr.h"
#include "container/volume/xfields.h"
#include "platform/base/errors.h"

namespace {

constexpr uint64_t kIoChunk = 1u << 20;
constexpr uint16_t kTypeMask = 0xF000;
constexpr uint16_t kDir = 0x4000, kReg = 0x8000;

// Frees the inode on whichever return fs_set_file_size takes, early refusals included.
struct inode_holder {
  jobj_inode* p = nullptr;
  ~inode_holder() { jobj_free(p); }
};

int write_plain(velk_t* v, jobj_inode* f, uint64_t off, const char* buf, uint64_t len) {
  while (len) {
    uint64_t n = std::min<uint64_t>(len, kIoChunk);
    const uint64_t want = n;
    int err = fs_write_file(v, f, off, buf, &n);
    if (err) return err;
    // fs_write_file reports the count through n, so a short write without an error becomes ORV_EIO
    // here. Chunks already written stay written.
    if (n != want) return ORV_EIO;
    off += n;
    buf += n;
    len -= n;
  }
  return 0;
}

bool all_zero(const char* p, uint64_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

struct names_ctx {
  std::string* list;
};

int collect_attr_name(jobj* j, void* ctx) {
  if (j->type != J_XATTR) return 0;
  auto* x = static_cast<jobj_xattr*>(j);
  const size_t n = strnlen(x->name, x->name_len);
  // An empty name would add a lone NUL, which a reader of the list would take for an entry.
  if (n == 0) return 0;
  std::string* l = static_cast<names_ctx*>(ctx)->list;
  l->append(x->name, n);
  l->push_back('\0');
  return 0;
}

struct listing_ctx {
  std::vector<fs_listing_entry>* out;
};

int collect_entry(jobj* j, void* ctx) {
  if (j->type != J_DIR_RECORD) return 0;
  auto* d = static_cast<jobj_drec*>(j);
  static_cast<listing_ctx*>(ctx)->out->push_back(
      {std::string(d->name, strnlen(d->name, d->name_len)), d->file_id,
       static_cast<uint8_t>(d->flags & 0xF)});
  return 0;
}

}  // namespace

uint64_t fs_inode_data_size(jobj_inode* i) {
  if (i->symlink) return i->symlink_len;
  dstream* ds = inode_get_dstream(i);
  return ds ? ds->size : 0;
}

uint64_t fs_inode_used_bytes(jobj_inode* i) {
  dstream* ds = i->symlink ? nullptr : inode_get_dstream(i);
  uint64_t sparse = 0;
  // An inode without the sparse field counts as having no holes.
  if (xf_get(&i->xf, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &sparse, sizeof sparse) != 0) sparse = 0;
  const uint64_t alloced = ds ? ds->alloced_size : 0;
  // The comparison keeps the unsigned difference from wrapping: 4096 allocated with 8192 sparse
  // gives 0.
  return alloced > sparse ? alloced - sparse : 0;
}

namespace {

// Whether the main free queue holds frees of durable transactions (which may be completed).
bool durable_frees_pending(velk_t* v) {
  obj_t* h = nullptr;
  spaceman_t* sm = nullptr;
  if (velk_spaceman(v, &h, &sm) != 0) return false;
  // The queue's count, its oldest transaction and the durable one are compared under one lock, so
  // they belong to the same moment.
  pthread_mutex_lock(&sm->sm_lock);
  const spaceman_free_queue& q = sm->sm_phys->sm_fq[SFQ_MAIN];
  // With a durable xid of 9, a queue whose oldest xid is 7 is pending; one starting at 10 must
  // wait.
  const bool pending = q.sfq_count && q.sfq_oldest_xid <= sm->sm_durable_xid;
  pthread_mutex_unlock(&sm->sm_lock);
  obj_release(h);
  return pending;
}

// Completes the frees that a durable checkpoint made final, one transaction's frees per
// round (bounded), so that their blocks are free for the next write. The completions wait in
// the open transaction for the next checkpoint; a cut before it finds the frees still queued.
void complete_durable_frees(velk_t* v) {
  for (uint32_t round = 0; round < FS_TX_FREE_RETRIES && durable_frees_pending(v); round++) {
    uint64_t pending = 0;
    if (!fs_complete_frees_round(v, false, &pending)) return;
  }
}

}  // namespace

int velk_sync(velk_t* v) {
  if (!v) return ORV_EINVAL;
  if (v->readonly || v->nx->nx_readonly) return 0;
  const int err = tx_sync(v->nx);
  // Runs only after a successful sync and has no say in the result, since the data is already
  // durable.
  if (!err) complete_durable_frees(v);
  return err;
}

int fs_store_inode(velk_t* v, jobj_inode* i) {
  uint64_t xid = 0;
  int err = fs_tx_enter(v, FS_TX_CREATE, 1, 0, &xid);
  if (err) return err;
  i->kind = JK_UPDATE;
  err = update_jobj(v, FS_TREE, i, xid);
  // The transaction was entered, so it must be left even after a failed update; the update's error
  // then takes precedence over the leave's.
  const int l = fs_tx_leave(v, FS_TX_CREATE, 1, 0, xid);
  return err ? err : l;
}

int fs_read_range(velk_t* v, jobj_inode* f, uint64_t off, uint64_t len, char* buf, uint64_t* got) {
  *got = 0;
  const uint64_t size = fs_inode_data_size(f);
  // Besides ending early, this keeps size - off below from wrapping.
  if (off >= size) return 0;
  len = std::min<uint64_t>(len, size - off);
  while (*got < len) {
    uint32_t n = 0;
    const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(len - *got, kIoChunk));
    int err = fs_read_stream(v, f->private_id, size, off + *got, buf + *got, ask, &n);
    if (err) return err;
    // No progress without an error would loop forever; the caller gets 0 with a short *got.
    if (n == 0) break;
    *got += n;
  }
  return 0;
}

// Collects blocks into a run and flushes it when a skippable zero block turns up. With 4096-byte
// blocks, an empty file and 12288 bytes whose middle block is zero, it writes 0 to 4096, moves
// run_start to 8192 and writes the rest after the loop.
int fs_write_range(velk_t* v, jobj_inode* f, uint64_t off, const char* buf, uint64_t len) {
  const uint64_t bs = fs_block_size(v);
  const uint64_t end = off + len;
  uint64_t run_start = off;
  for (uint64_t pos = off; pos < end;) {
    const uint64_t next = std::min(end, (pos / bs + 1) * bs);
    const bool whole = pos % bs == 0 && next - pos == bs;
    const char* p = buf + (pos - off);
    // Zeros below the current size must really be written, as they may replace older data. A
    // partial block is never skipped.
    if (whole && pos >= fs_inode_data_size(f) && all_zero(p, bs)) {
      if (pos > run_start) {
        int err = write_plain(v, f, run_start, buf + (run_start - off), pos - run_start);
        if (err) return err;
      }
      run_start = next;
    }
    pos = next;
  }
  if (end > run_start) {
    int err = write_plain(v, f, run_start, buf + (run_start - off), end - run_start);
    if (err) return err;
  }
  // Skipped blocks at the tail leave the size short of end, so the file is extended over them.
  return fs_inode_data_size(f) < end ? fs_extend_file(v, f, end) : 0;
}

int fs_set_file_size(velk_t* v, uint64_t ino, uint64_t size) {
  inode_holder f;
  f.p = fs_get_inode(v, ino);
  if (!f.p) return ORV_ENOENT;
  if ((f.p->mode & kTypeMask) == kDir) return ORV_EISDIR;
  if ((f.p->mode & kTypeMask) != kReg) return ORV_EINVAL;
  const uint64_t cur = fs_inode_data_size(f.p);
  if (size == cur) return 0;
  if (size > cur) return fs_extend_file(v, f.p, size);
  return fs_truncate_file(v, f.p, size);
}

int fs_change_xattr(velk_t* v, uint64_t ino, const char* name, const void* value, uint64_t len,
                    bool remove) {
  // Rounds up with room to spare: for 4096-byte blocks, 5000 bytes give 2, and so do exactly 4096.
  // The leave must pass the same count.
  const uint64_t blocks = remove ? 1 : len / fs_block_size(v) + 1;
  uint64_t xid = 0;
  int err = fs_tx_enter(v, FS_TX_CREATE, 2, blocks, &xid);
  if (err) return err;
  err = remove ? fs_remove_xattr(v, ino, nullptr, name, 0, xid)
               : fs_set_xattr(v, ino, name, value, static_cast<uint32_t>(len), xid);
  const int l = fs_tx_leave(v, FS_TX_CREATE, 2, blocks, xid);
  return err ? err : l;
}

int fs_list_xattr_names(velk_t* v, uint64_t ino, std::string* out) {
  out->clear();
  names_ctx c{out};
  auto* start = static_cast<jobj_xattr*>(jobj_alloc(J_XATTR, JK_ANY, ino, 0));
  if (!start) return ORV_ENOMEM;
  int err = iterate_jobjs(v, FS_TREE, 0, start, collect_attr_name, &c);
  jobj_free(start);
  // ORV_ENOENT from the walk means no records were found, which is an empty list and not a
  // failure.
  return err == ORV_ENOENT ? 0 : err;
}

int fs_list_dir(velk_t* v, jobj_inode* dir, std::vector<fs_listing_entry>* out) {
  out->clear();
  out->push_back({".", dir->obj_id, 4});
  // Type 4 is the directory mode 0x4000 shifted right by 12.
  out->push_back({"..", dir->obj_id == VELK_ROOT_DIR_INO ? dir->obj_id : dir->parent_id, 4});
  listing_ctx c{out};
  const int err = iterate_dir_entries(v, dir, collect_entry, &c);
  return err == ORV_ENOENT ? 0 : err;
}

int fs_set_revert_target(velk_t* v, uint64_t snap_xid, uint64_t sblock_oid) {
  uint64_t xid = 0;
  int err = fs_tx_enter(v, FS_TX_CREATE, 1, 0, &xid);
  if (err) return err;
  // Both fields change only once the transaction is open, so a failed enter leaves the superblock
  // as it was.
  v->sb->velk_revert_to_xid = snap_xid;
  v->sb->velk_revert_to_sblock_oid = sblock_oid;
  velk_dirty(v, xid);
  return fs_tx_leave(v, FS_TX_CREATE, 1, 0, xid);
}
