// The volume half of the container checks: each volume's object map and trees (nx_check), and
// what the last transactions wrote of them (nx_check_recent_sanity). The volume superblock is
// read through the object-type row the volume layer registers; a program without a volume
// layer reports each volume as not checked.
#include "container/check/nx_check_volumes.h"

#include "container/check/nx_check.h"
#include "container/core/nxlog.h"
#include "container/core/obj_type_desc.h"
#include "container/layout/velk_phys.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/tree/btree_obj_store.h"
#include "container/tree/tree.h"
#include "platform/base/errors.h"

namespace {

using ll = long long;

uint32_t slots_of(const nx_t* nx) {
  // The slot count comes from the superblock, so it is capped at the size of the nx_fs_oid array.
  const uint32_t m = nx->nx_sb->nx_max_file_systems;
  return m < NX_MAX_FILE_SYSTEMS ? m : NX_MAX_FILE_SYSTEMS;
}

// The volume object of a slot; 45 without a volume layer.
int get_volume(nx_t* nx, uint64_t oid, obj_t** out) {
  obj_type_desc d{};
  int err = obj_type_desc_lookup(OBJ_TYPE_FS, nullptr, &d);
  if (err) return err;
  // A row without a memory size means no volume layer is registered. The callers treat this code
  // as a volume to pass over, not as an error.
  if (d.otd_mem_size == 0) return ORV_ENOTSUP;
  return obj_get(nx->nx_cache, 0, oid, &d, nullptr, 0, nullptr, 0, 0, 0, out);
}

int get_volume_omap(nx_t* nx, obj_t* vol, uint64_t oid, obj_t** out) {
  obj_type_desc d{};
  int err = obj_type_desc_lookup(OBJ_TYPE_OMAP, nullptr, &d);
  if (err) return err;
  return obj_get(nx->nx_cache, OBJ_PHYSICAL, oid, &d, nullptr, nx_block_size(nx), vol, 0, oid, 0,
                 out);
}

int get_tree(nx_t* nx, obj_t* vol, uint32_t type, uint64_t oid, uint32_t subtype,
             btree_node_t** out) {
  return tree_get(nx_tree_store(nx), vol, type, oid, 0, 0, 0, subtype,
                  tree_key_cmp_for_subtype(subtype), 0, out);
}

uint64_t tree_xid(btree_node_t* t) { return obj_get_xid(btree_obj_store::obj_of(t)); }

}  // namespace

// A volume, its object map or one of its trees that cannot be read counts as an error: such a
// volume cannot be mounted, and the callers decide a restore or an update on this result.
int nx_check_volumes(nx_t* nx, uint64_t X, uint64_t* errors) {
#define VW(...) nxlog_warning("nx_check", __LINE__, __VA_ARGS__)
  // A failure ends the work on one volume or tree, not the loop, so the other volumes are still
  // checked. The function returns 0 in every case; callers must look at *errors.
  for (uint32_t i = 0; i < slots_of(nx); i++) {
    const uint64_t oid = nx->nx_sb->nx_fs_oid[i];
    if (oid == 0) continue;
    obj_t* vol = nullptr;
    int err = get_volume(nx, oid, &vol);
    if (err == ORV_ENOTSUP) {
      nxlog_notice("nx_check", __LINE__, "fs[%d] oid %lld not checked: no volume support\n", (int)i,
                   (ll)oid);
      continue;
    }
    if (err) {
      nxlog_error("nx_check", __LINE__, "unable to get fs[%d] oid %lld, %d\n", (int)i, (ll)oid,
                  err);
      (*errors)++;
      continue;
    }
    const auto* sb = static_cast<const velk_sb*>(vol->o_buf);
    // Set when the object map can't be read or fails its check; the volume's trees are then
    // skipped.
    bool stop = false;
    if (sb->velk_omap_oid) {
      obj_t* om = nullptr;
      err = get_volume_omap(nx, vol, sb->velk_omap_oid, &om);
      if (err) {
        nxlog_error("nx_check", __LINE__, "unable to get fs[%d] omap %lld: %d\n", (int)i,
                    (ll)sb->velk_omap_oid, err);
        (*errors)++;
        stop = true;
      } else {
        // Receives the error counter itself, so a failed result is logged here but not counted
        // again.
        err = nx_check_omap(vol, om, X, errors);
        obj_release(om);
        if (err) {
          VW("omap check failed for fs[%d] omap %lld: %d\n", (int)i, (ll)sb->velk_omap_oid, err);
          stop = true;
        }
      }
    }
    struct {
      uint32_t type;
      uint64_t oid;
      uint32_t subtype;
      const char* name;
    } trees[3] = {
        {sb->velk_root_tree_type, sb->velk_root_tree_oid, OBJ_TYPE_FS_ROOT_TREE, "fs root tree"},
        {sb->velk_extentref_tree_type, sb->velk_extentref_tree_oid, OBJ_TYPE_EXTENTREF_TREE,
         "fs extentref tree"},
        {sb->velk_snap_meta_tree_type, sb->velk_snap_meta_tree_oid, OBJ_TYPE_SNAP_META_TREE,
         "fs snap meta tree"},
    };
    for (auto& t : trees) {
      // Leaves only the tree loop, so the volume is still released below.
      if (stop) break;
      if (t.oid == 0) continue;
      // An encrypted root tree is passed over with a warning and adds no error; the volume's other
      // two trees are still checked.
      if (t.subtype == OBJ_TYPE_FS_ROOT_TREE && !(sb->velk_fs_flags & VELK_FS_UNENCRYPTED)) {
        VW("skipping check of fs[%d] oid %lld fs root tree because it's encrypted\n", (int)i,
           (ll)oid);
        continue;
      }
      btree_node_t* tree = nullptr;
      err = get_tree(nx, vol, t.type, t.oid, t.subtype, &tree);
      if (err) {
        nxlog_error("nx_check", __LINE__, "unable to get %s: %d\n", t.name, err);
        (*errors)++;
        continue;
      }
      const uint64_t tx = tree_xid(tree);
      // Nothing in a volume may be newer than the space manager's xid X. The tree's structure is
      // checked even when this fails.
      if (tx > X) {
        VW("%s xid %lld > spaceman xid %lld\n", t.name, (ll)tx, (ll)X);
        (*errors)++;
      }
      err = tree_check(tree, false, 0);
      if (err) {
        VW("%s sanity check failed: %d\n", t.name, err);
        (*errors)++;
      }
      nx_tree_release(tree);
    }
    obj_release(vol);
  }
#undef VW
  return 0;
}

// Looks only at what is newer than transaction T, and unlike nx_check_volumes returns the first
// error instead of counting. Each early return must therefore release the volume, and whatever was
// obtained under it, first.
int nx_check_recent_sanity_volumes(nx_t* nx, uint64_t T) {
#define RE(...) nxlog_error("nx_check_recent_sanity", __LINE__, __VA_ARGS__)
  for (uint32_t i = 0; i < slots_of(nx); i++) {
    const uint64_t oid = nx->nx_sb->nx_fs_oid[i];
    if (oid == 0) continue;
    obj_t* vol = nullptr;
    int err = get_volume(nx, oid, &vol);
    if (err == ORV_ENOTSUP) continue;  // no volume layer in this program
    if (err) {
      RE("unable to get fs[%d] oid %lld, %d\n", (int)i, (ll)oid, err);
      return err;
    }
    // A volume superblock no newer than T is skipped together with its object map and trees.
    if (obj_get_xid(vol) <= T) {
      obj_release(vol);
      continue;
    }
    const auto* sb = static_cast<const velk_sb*>(vol->o_buf);
    if (sb->velk_omap_oid) {
      obj_t* om = nullptr;
      err = get_volume_omap(nx, vol, sb->velk_omap_oid, &om);
      if (err) {
        RE("unable to get fs[%d] omap %lld: %d\n", (int)i, (ll)sb->velk_omap_oid, err);
        obj_release(vol);
        return err;
      }
      // The object map has its own xid, so an unchanged one is passed over even in a changed
      // volume.
      if (obj_get_xid(om) > T) {
        err = nx_check_recent_sanity_omap(vol, om, T);
        if (err)
          RE("omap check failed for fs[%d] omap %lld: %d\n", (int)i, (ll)sb->velk_omap_oid, err);
      }
      // Released before err is tested, so that success and failure share this one release; the
      // volume follows on the error path.
      obj_release(om);
      if (err) {
        obj_release(vol);
        return err;
      }
    }
    // The root tree isn't walked here, so no test for encryption is needed.
    struct {
      uint32_t type;
      uint64_t oid;
      uint32_t subtype;
      const char* name;
    } trees[2] = {
        {sb->velk_extentref_tree_type, sb->velk_extentref_tree_oid, OBJ_TYPE_EXTENTREF_TREE,
         "extentref tree"},
        {sb->velk_snap_meta_tree_type, sb->velk_snap_meta_tree_oid, OBJ_TYPE_SNAP_META_TREE,
         "snap meta tree"},
    };
    for (auto& t : trees) {
      if (t.oid == 0) continue;
      btree_node_t* tree = nullptr;
      err = get_tree(nx, vol, t.type, t.oid, t.subtype, &tree);
      if (err) {
        RE("unable to get fs[%d] %s %lld: %d\n", (int)i, t.name, (ll)t.oid, err);
        obj_release(vol);
        return err;
      }
      // As with the object map, a tree whose root is no newer than T is only fetched and released.
      // Here err is still 0 from get_tree, so the test after the release lets the loop go on.
      if (tree_xid(tree) > T) {
        err = tree_check_recent_sanity(tree, T, nullptr, nullptr);
        if (err) RE("fs[%d] %s %lld: %d\n", (int)i, t.name, (ll)t.oid, err);
      }
      nx_tree_release(tree);
      if (err) {
        obj_release(vol);
        return err;
      }
    }
    obj_release(vol);
  }
#undef RE
  return 0;
}
