// Purgatory clean-up. See fs_purgatory.h.
#include <cstring>
#include <string>

#include "container/core/nxlog.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_purgatory.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/velk.h"
#include "platform/base/errors.h"

namespace {

using ll = long long;

// Name and target id are copied out of the record, so entries can be released once the directory
// walk has ended, not in the middle of it.
struct pending_entry {
  std::string name;
  uint64_t file_id;
};

int collect_entry(jobj* j, void* ctx) {
  auto* v = static_cast<std::vector<pending_entry>*>(ctx);
  if (j->type != J_DIR_RECORD) return 0;
  // Here -1 means that the pass is full, not that it failed: the caller turns it into 0 and
  // releases what was gathered.
  if (v->size() >= PURGATORY_PASS_MAX) return -1;
  auto* d = static_cast<jobj_drec*>(j);
  v->push_back({std::string(d->name, strnlen(d->name, d->name_len)), d->file_id});
  return 0;
}

// Lock and unlock test the same flag, so an inode whose lock was never set up passes through both
// untouched.
void lock_inode(jobj_inode* i) {
  if (i->locks_init) pthread_rwlock_wrlock(&i->ino_lock);
}
void unlock_inode(jobj_inode* i) {
  if (i->locks_init) pthread_rwlock_unlock(&i->ino_lock);
}

}  // namespace

// A nonzero answer means only that a stop was requested. A failed release is counted in the
// context and answers 0, so one bad entry does not end the pass.
int purgatory_entry_cb(jobj* j, void* ctxp) {
  auto* c = static_cast<purgatory_ctx*>(ctxp);
  velk_t* velk = c->velk;
  if (fs_stop_requested()) return ORV_EBUSY;
  if (j->type != J_DIR_RECORD) return 0;
  auto* d = static_cast<jobj_drec*>(j);
  if (strncmp(d->name, "clone-", 6) == 0 && d->file_id >= velk->first_obj_id) return 0;
  jobj_inode* i = fs_get_inode(velk, d->file_id);
  // With no inode there is nothing to release, so just the directory record is removed, in a
  // delete transaction of its own.
  if (!i) {
    uint64_t xid = 0;
    int err = fs_tx_enter_recursively(velk, FS_TX_DELETE, 1, 0, &xid);
    if (!err) {
      err = remove_purgatory_entry(velk, d->file_id, d->name, d->name_len, xid);
      fs_tx_leave(velk, FS_TX_DELETE, 1, 0, xid);
    }
    c->dangling++;
    return 0;
  }
  lock_inode(i);
  // The flags must be set before the release starts: extent_remover_callback reads them from the
  // parent to lend JI_RELEASING to children and to decide whether a stop request applies.
  i->mem_flags |= JI_PURGATORY | JI_RELEASING;
  if ((i->mode & 0xF000) == 0x4000) i->mem_flags |= JI_REMOVE_CHILDREN;
  unlock_inode(i);
  // A release that fails leaves the entry for the next pass.
  const int err = recursively_remove_extents_of_dir(velk, i);
  if (err) {
    NXLOG_ERROR("release of purgatory entry %s (ino %lld) failed: %d\n", d->name, (ll)d->file_id,
                err);
    c->failed++;
  } else {
    c->released++;
  }
  jobj_free(i);
  return 0;
}

// Works in two phases, gathering at most PURGATORY_PASS_MAX entries and then releasing them one by
// one. The counts are reset first, so a read-only volume answers 0 with zero counts.
int cleanup_purgatory_dir_counts(velk_t* velk, purgatory_ctx* out) {
  *out = purgatory_ctx{velk, 0, 0, 0};
  if (velk->readonly || velk->nx->nx_readonly || !velk->priv_dir || fs_stop_requested()) return 0;
  std::vector<pending_entry> entries;
  int err = iterate_dir_entries(velk, velk->priv_dir, collect_entry, &entries);
  if (err == -1) err = 0;
  if (err) return err;
  for (const pending_entry& e : entries) {
    jobj_drec* d = nullptr;
    // The entry is looked up again: an earlier release may have taken it with its parent.
    if (fs_lookup_drec(velk, VELK_PRIV_DIR_INO, e.name.c_str(), 0, nullptr, nullptr, &d) != 0)
      continue;
    int r = purgatory_entry_cb(d, out);
    jobj_free(d);
    if (r) break;
  }
  if (out->dangling)
    NXLOG_ERROR("*** Cleaning purgatory removed %lld entries but found %lld BAD entries\n",
                (ll)out->released, (ll)out->dangling);
  else if (out->released)
    NXLOG_INFO("Cleaning purgatory removed %lld entries\n", (ll)out->released);
  return 0;
}

// An entry that is already gone counts as success. A failed release, which the callback only
// counts, becomes ORV_EIO here.
int fs_release_purgatory_entry(velk_t* velk, uint64_t ino) {
  if (velk->readonly || velk->nx->nx_readonly || !velk->priv_dir) return 0;
  char name[64];
  purgatory_name(ino, name);
  jobj_drec* d = nullptr;
  int err = fs_lookup_drec(velk, VELK_PRIV_DIR_INO, name, 0, nullptr, nullptr, &d);
  if (err == ORV_ENOENT) return 0;
  if (err) return err;
  purgatory_ctx c{velk, 0, 0, 0};
  err = purgatory_entry_cb(d, &c);
  jobj_free(d);
  if (err) return err;
  return c.failed ? ORV_EIO : 0;
}

void cleanup_purgatory_dir(velk_t* velk) {
  purgatory_ctx c{};
  cleanup_purgatory_dir_counts(velk, &c);
}

// Handles one record of a directory being emptied. Subdirectories are not entered but queued on
// the worklist, which keeps the stack flat; files are released on the spot.
int extent_remover_callback(jobj* j, void* ctxp) {
  auto* c = static_cast<extent_remover_ctx*>(ctxp);
  if (fs_stop_requested() && (c->parent->mem_flags & (JI_PURGATORY | JI_RELEASING)))
    return ORV_EBUSY;
  if (j->type != J_DIR_RECORD) return 0;
  auto* d = static_cast<jobj_drec*>(j);
  if ((d->flags & 0xf) == 4) {
    if (c->worklist->size() >= PURGATORY_PASS_MAX) return ORV_ENOMEM;
    c->worklist->push_back(d->file_id);
    return 0;
  }
  jobj_inode* i = fs_get_inode(c->velk, d->file_id);
  if (!i) {
    NXLOG_INFO("failed to get ino %lld\n", (ll)d->file_id);
    return 0;
  }
  // The child borrows JI_RELEASING from its parent only for this call, and it is cleared again
  // before the inode is let go.
  const bool lend = (c->parent->mem_flags & JI_RELEASING) != 0;
  if (lend) i->mem_flags |= JI_RELEASING;
  // Only a file on its last link loses its extents; with a count of 2 another name still reaches
  // the data.
  if (!(i->mem_flags & (JI_DELETED | JI_DELETED2)) && i->nchildren_or_nlink == 1) {
    int err = iteratively_remove_extents_of_file(c->velk, i);
    if (err) NXLOG_ERROR("error %d while removing extents on %lld\n", err, (ll)i->obj_id);
  }
  if (lend) i->mem_flags &= ~JI_RELEASING;
  jobj_free(i);
  return 0;
}
