// velkdev's snapshot verbs.
//
//   snap create NAME        takes a snapshot; prints "snapshot NAME xid X"
//   snap delete NAME        deletes it and waits for the reaper to clean up after it
//   snap rename OLD NEW     renames it
//   snap list               one "XID NAME" line per snapshot, oldest first
//   at NAME CMD ...         runs CMD (ls, stat, cat, getxattr, model, ...) on the volume as it
//                           was when snapshot NAME was taken
//   revert NAME             reverts the volume to snapshot NAME (object map and extents in one
//                           transaction), waits for the clean-up and remounts
//   clone SRC DST           clones a file, link or directory tree (no data is copied)
//   blockout START COUNT    moves everything out of blocks START.. (COUNT "-" = to the end),
//                           then lifts the range
//   resize BLOCKS           asks the container to change its block count (the library's
//                           answer is printed; the image file itself is not truncated)
#include "tests/support/velkdev/velkdev_snap.h"

#include <cstdio>
#include <cstdlib>

#include "container/mount/nx_mount.h"
#include "container/omap/reaper.h"
#include "container/resize/nx_blockout.h"
#include "container/volume/clone.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/revert.h"
#include "container/volume/snapshot.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "platform/base/errors.h"

namespace {

int snap_create(velk_t* v, const std::string& name) {
  int err = 0;
  jobj_snap_metadata* sm = clone_fs(v, name.c_str(), name.size(), &err);
  if (!sm) return err ? err : ORV_EIO;
  printf("snapshot %s xid %llu\n", sm->name, (unsigned long long)sm->obj_id);
  jobj_free(sm);
  return 0;
}

int snap_delete(velk_t* v, const std::string& name) {
  jobj_snap_metadata* sm = nullptr;
  int err = fs_lookup_snapshot_metadata_by_name(v, name.c_str(), name.size(), &sm);
  if (err) return err;
  const uint64_t x = sm->obj_id;
  jobj_free(sm);
  uint64_t id = 0;
  err = delete_clone_fs(v, x, &id);
  if (!err && id) err = nx_reaper_wait(v->nx, id);
  if (!err) printf("deleted snapshot %s xid %llu\n", name.c_str(), (unsigned long long)x);
  return err;
}

int snap_rename(velk_t* v, const std::string& from, const std::string& to) {
  jobj_snap_metadata* sm = nullptr;
  jobj_snap_name* sn = nullptr;
  int err = fs_lookup_snapshot_records_by_name(v, from.c_str(), from.size(), &sm, &sn);
  if (err) return err;
  uint64_t xid = 0;
  err = fs_tx_enter(v, FS_TX_CREATE, 2, 0, &xid);
  if (!err) {
    err = fs_rename_snapshot(v, sm, sn, to.c_str(), to.size(), xid);
    int le = fs_tx_leave(v, FS_TX_CREATE, 2, 0, xid);
    if (!err) err = le;
  }
  jobj_free(sm);
  jobj_free(sn);
  return err;
}

int list_one(const jobj_snap_metadata* sm, void*) {
  printf("%llu %s\n", (unsigned long long)sm->obj_id, sm->name_len ? sm->name : "");
  return 0;
}

// The inode of an absolute path (the caller frees it), or null with *err.
jobj_inode* resolve(velk_t* v, const std::string& path, int* err) {
  jobj_inode* cur = fs_get_inode(v, VELK_ROOT_DIR_INO);
  size_t i = 0;
  // Bounded by the path's length: each step consumes one component.
  while (cur && i < path.size()) {
    while (i < path.size() && path[i] == '/') i++;
    if (i >= path.size()) break;
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string part = path.substr(i, j - i);
    i = j;
    uint64_t id = 0, sib = 0;
    *err = fs_lookup_drec_file_id(v, cur, part.c_str(), 0, &id, &sib);
    jobj_free(cur);
    cur = *err ? nullptr : fs_get_inode(v, id);
    if (!cur && !*err) *err = ORV_ENOENT;
  }
  if (!cur && !*err) *err = ORV_ENOENT;
  return cur;
}

int do_clone(velk_t* v, const std::string& from, const std::string& to) {
  int err = 0;
  jobj_inode* src = resolve(v, from, &err);
  if (!src) return err;
  const size_t slash = to.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "/" : to.substr(0, slash + 1);
  const std::string leaf = slash == std::string::npos ? to : to.substr(slash + 1);
  jobj_inode* d = resolve(v, dir, &err);
  if (!d) {
    jobj_free(src);
    return err;
  }
  jobj_inode* c = fs_obj_clone(v, d, leaf.c_str(), 0, src, nullptr, &err, 0);
  if (c) {
    printf("cloned %s to %s (inode %llu)\n", from.c_str(), to.c_str(),
           (unsigned long long)c->obj_id);
    jobj_free(c);
  }
  jobj_free(d);
  jobj_free(src);
  return err;
}

int do_revert(velk_t** vp, const std::string& name, const char* img) {
  jobj_snap_metadata* sm = nullptr;
  int err = fs_lookup_snapshot_metadata_by_name(*vp, name.c_str(), name.size(), &sm);
  if (err) return err;
  const uint64_t x = sm->obj_id;
  jobj_free(sm);
  err = fs_revert_to_snapshot(*vp, x);
  if (err) return err;
  printf("reverted to snapshot %s xid %llu\n", name.c_str(), (unsigned long long)x);
  // What was cached of the discarded state goes with the mount.
  nx_velk_unmount(*vp);
  *vp = nullptr;
  return nx_velk_mount_with_options(img, "", vp);
}

int do_blockout(velk_t* v, const std::string& first, const std::string& count) {
  char* end = nullptr;
  const uint64_t s = strtoull(first.c_str(), &end, 0);
  if (!end || *end) return ORV_EINVAL;
  uint64_t c = ~0ull;
  if (count != "-") {
    c = strtoull(count.c_str(), &end, 0);
    if (!end || *end) return ORV_EINVAL;
  }
  int err = nx_block_out_physical_range(v->nx, s, c);
  if (err) return err;
  const prange r = v->nx->nx_sb->nx_blocked_out_prange;
  printf("blocked out %llu+%llu: everything moved\n", (unsigned long long)r.pr_start_paddr,
         (unsigned long long)r.pr_block_count);
  return nx_unblock_physical_range(v->nx);
}

}  // namespace

int velkdev_snap_run(velk_t** vp, const std::vector<std::string>& a, const char* img,
                     velkdev_run_fn run) {
  velk_t* v = *vp;
  if (a[0] == "snap" && a.size() >= 2) {
    const std::string& op = a[1];
    if (op == "create" && a.size() == 3) return snap_create(v, a[2]);
    if (op == "delete" && a.size() == 3) return snap_delete(v, a[2]);
    if (op == "rename" && a.size() == 4) return snap_rename(v, a[2], a[3]);
    if (op == "list" && a.size() == 2) return fs_iterate_snapshots(v, list_one, nullptr);
    return -1;
  }
  if (a[0] == "revert" && a.size() == 2 && img) return do_revert(vp, a[1], img);
  if (a[0] == "clone" && a.size() == 3) return do_clone(v, a[1], a[2]);
  if (a[0] == "blockout" && a.size() == 3) return do_blockout(v, a[1], a[2]);
  if (a[0] == "resize" && a.size() == 2) {
    char* end = nullptr;
    const uint64_t n = strtoull(a[1].c_str(), &end, 0);
    if (!end || *end || n == 0) return ORV_EINVAL;
    int err = nx_resize(v->nx, n);
    if (!err)
      printf("container of %llu blocks\n", (unsigned long long)v->nx->nx_sb->nx_block_count);
    return err;
  }
  if (a[0] == "at" && a.size() >= 3) {
    jobj_snap_metadata* sm = nullptr;
    int err = fs_lookup_snapshot_metadata_by_name(v, a[1].c_str(), a[1].size(), &sm);
    if (err) return err;
    const uint64_t saved = v->read_xid;
    v->read_xid = sm->obj_id;
    jobj_free(sm);
    std::vector<std::string> rest(a.begin() + 2, a.end());
    err = run(vp, rest, img);
    if (*vp) (*vp)->read_xid = saved;
    return err;
  }
  return -1;
}
