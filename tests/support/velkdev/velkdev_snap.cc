// velkdev's snapshot verbs.
//
//   snap create NAME        takes a snapshot; prints "snapshot NAME xid X"
//   snap delete NAME        deletes it and waits for the reaper to clean up after it
//   snap rename OLD NEW     renames it
//   snap list               one "XID NAME" line per snapshot, oldest first
//   at NAME CMD ...         runs CMD (ls, stat, cat, getxattr, model, ...) on the volume as it
//                           was when snapshot NAME was taken
#include "tests/support/velkdev/velkdev_snap.h"

#include <cstdio>

#include "container/omap/reaper.h"
#include "container/volume/fs_tx.h"
#include "container/volume/snapshot.h"
#include "container/volume/velk.h"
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
