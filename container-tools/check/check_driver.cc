// The checker's own driver (-p, -q, --newfsck): the container superblock, the newest valid
// checkpoint, then reaper, space manager, object maps, each volume (superblock, object map,
// file-system tree, snapshot metadata, extent references, snapshots, counters) and space
// verification, each phase announced by its numbered message, ending with a verdict.
//
// Status: 0 good; 3 quick check dirty; 8 could not complete; 75 a later-phase check failed,
// which ends as 0 after message 106 (8 with -Z).
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <string>

#include "container-tools/check/cached_dev.h"
#include "container-tools/check/chk.h"
#include "container-tools/check/chk_log.h"
#include "container-tools/check/fsck_messages.h"
#include "container-tools/check/velkverify_entry.h"
#include "container/volume/fs_records.h"
#include "container/volume/velk_keys.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"

namespace {

// Internal status for a failed later check. It lives only between LaterStatus and Verdict: a full
// run turns it into 0, so a broken extent reference tree prints the incomplete message and still
// exits 0, or 8 when strict_exit is set.
constexpr int kLater = 75;
// Used twice by CryptoMount: as the mount point handed to velkattach, and then as the path that is
// opened as the volume's device.
const char kCryptoMount[] = "/private/var";

// State of one run, shared by the phases. Cleanup releases sm and ctx; Finish and Abort release
// nx0, xp and vsb. The device handle itself stays in opts->dev, because the check functions are
// passed it from there.
struct Run {
  checker_options* opts;
  msg_ctx* ctx = nullptr;
  uint8_t* nx0 = nullptr;  // block 0
  uint32_t nx0_size = 0;
  // Superblock of the selected checkpoint. From the reaper on, the phases check against this one
  // and not against block 0.
  nx_superblock* xp = nullptr;
  void* sm = nullptr;
  uint32_t sm_size = 0;
  uint64_t sm_paddr = 0;
  velk_sb* vsb = nullptr;
  // Where the volume superblock was read from, kept so that CheckVolume can write a changed one
  // back to the same place.
  uint64_t vsb_paddr = 0;
  uint32_t vsb_size = 0;
  bool crypto_mounted = false;
  // The container's handle while an encrypted volume's device takes its place in opts->dev; null
  // at other times.
  dev_handle_t* saved_dev = nullptr;
  int status = 0;
};

int LaterStatus() { return strict_exit ? 8 : kLater; }

// Releases what both endings share. It destroys the message context, so everything that prints
// through r->ctx, Verdict included, has to run before it. Pointers are nulled, which lets Finish
// tell afterwards whether a device is still open.
void Cleanup(Run* r) {
  if (r->opts->dev && r->opts->dev->dh_cache) {
    uint64_t hits = 0, misses = 0;
    // Read before dev_close, since the counters belong to the handle's cache.
    cached_dev_stats(r->opts->dev, &hits, &misses);
    chk_debug("block cache: %llu hits, %llu misses\n", (unsigned long long)hits,
              (unsigned long long)misses);
  }
  if (r->opts->dev) {
    dev_close(r->opts->dev);
    r->opts->dev = nullptr;
  }
  free(r->sm);
  r->sm = nullptr;
  space_verify_free();
  snapshot_set_free();
  if (r->ctx) {
    // The global is cleared before the context is destroyed, so it never points at a dead context;
    // one set by somebody else is left alone.
    if (fsck_msg_ctx == r->ctx) fsck_msg_ctx = nullptr;
    msgDestroy(r->ctx);
    r->ctx = nullptr;
  }
}

// Runs the attach tool for an encrypted volume and opens the volume's device. 0, or the
// status for the verdict.
int CryptoMount(Run* r, uint32_t index) {
  checker_options* o = r->opts;
  // From here on any failure leaves opts->dev null and the container's handle in saved_dev. The
  // error paths below don't restore it; Finish does, through CryptoUnmount.
  r->saved_dev = o->dev;
  o->dev = nullptr;
  const char* cp = o->container_path;
  // Only a raw container device names its volume devices.
  if (strncmp(cp, "/dev/r", 6) != 0 || strlen(cp) <= 6) {
    chk_error("device %s failed to open with error: %s.\n", cp, orv_strerror(ORV_ENODEV));
    return LaterStatus();
  }
  char* path = nullptr;
  // Dropping the six characters "/dev/r" gives the block device name, and slices count from 1:
  // "/dev/rdisk2" with index 0 becomes "/dev/disk2s1".
  if (asprintf(&path, "/dev/%ss%d", cp + 6, int(index + 1)) < 0) {
    chk_error("asprintf: %s\n", strerror(errno));
    return 8;
  }
  std::string dev_path = path;
  free(path);
  struct statfs sf;
  std::string host_mp = orv::path(kCryptoMount);
  std::string host_root = orv::path("/");
  struct statfs rootfs;
  // The mount point must lie on the root file system itself. A different file system id means that
  // something else is mounted there, and the attach is not tried.
  if (statfs(host_mp.c_str(), &sf) != 0 || statfs(host_root.c_str(), &rootfs) != 0 ||
      memcmp(&sf.f_fsid, &rootfs.f_fsid, sizeof(sf.f_fsid)) != 0) {
    chk_error("nowhere to mount crypto dev\n");
    return LaterStatus();
  }
  std::string tool = orv::path("/sbin/velkattach");
  char* argv[] = {const_cast<char*>("velkattach"), const_cast<char*>("-c"),
                  const_cast<char*>(dev_path.c_str()), const_cast<char*>(kCryptoMount), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence strerror(err) here and
  // errno only after waitpid.
  int err = posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, envp);
  int code = 0;
  if (err) {
    chk_error("velkattach: %s\n", strerror(err));
    code = orv_from_errno(err);
  } else {
    int st = 0;
    pid_t w;
    // A signal can interrupt the wait; without the retry the tool could still be at work when its
    // device is opened.
    do {
      w = waitpid(pid, &st, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
      chk_error("waitpid(velkattach) failed (pid=%d, errno=%d)\n", int(w), errno);
      code = orv_errno();
    } else if (!WIFEXITED(st)) {
      chk_error("velkattach didn't exit?\n");
      code = ORV_EINVAL;
    } else if (WEXITSTATUS(st) != 0) {
      chk_error("velkattach exit status %d\n", WEXITSTATUS(st));
      code = ORV_EINVAL;
    }
  }
  // Set before the result is looked at, so that a failed attach is also undone by CryptoUnmount.
  r->crypto_mounted = true;
  if (code) {
    chk_error("device %s failed to open with error: %s.\n", dev_path.c_str(), orv_strerror(code));
    return LaterStatus();
  }
  dev_handle_t* d = nullptr;
  err = cached_dev_init(kCryptoMount, o->read_only ? O_RDONLY : O_RDWR, &d);
  if (err) {
    chk_error("device %s failed to open with error: %s.\n", kCryptoMount, orv_strerror(err));
    return 8;
  }
  // Object addresses count container blocks, so the new handle needs the container's block size
  // before anything is read through it.
  dev_set_block_size(d, r->xp->nx_block_size);
  o->dev = d;
  // The volume's tree nodes are read through its key (none recorded: read as stored).
  crypto_hash_entry* key = nullptr;
  err = velk_key_context_open(nullptr, r->vsb, &key);
  if (err && err != ORV_ENOENT) {
    chk_error("could not unwrap the key of volume %s: %s\n", dev_path.c_str(), orv_strerror(err));
    return LaterStatus();
  }
  chk_crypto_ctx = key;
  return 0;
}

// Puts the container's handle back into opts->dev and drops the volume's key. The volume device
// may already be closed, by Cleanup or because it never opened. The current device is closed only
// when a saved one exists; otherwise it would be the container's own.
void CryptoUnmount(Run* r) {
  velk_key_context_close(chk_crypto_ctx);
  chk_crypto_ctx = nullptr;
  if (r->opts->dev && r->saved_dev) {
    dev_close(r->opts->dev);
    r->opts->dev = nullptr;
  }
  if (r->saved_dev) {
    r->opts->dev = r->saved_dev;
    r->saved_dev = nullptr;
  }
  // The attach tool's mount point is a device directory here, not a mounted file system:
  // there is nothing to unmount once the volume's device is closed.
  r->crypto_mounted = false;
}

// One volume: steps from its superblock to its counters. 0 or the status for the verdict;
// *skipped for a volume this checker leaves alone.
int CheckVolume(Run* r, uint32_t index, bool* skipped) {
  checker_options* o = r->opts;
  const nx_superblock* xp = r->xp;
  // Starts afresh for each volume. The tree walks below all receive it, and check_volume_counters
  // finally compares it with the superblock.
  velk_sb stats{};
  stats.velk_next_obj_id = VELK_FIRST_OBJ_ID;
  fsckPrint(r->ctx, velkCheckingVolumeSuperblock);
  r->vsb = static_cast<velk_sb*>(
      read_and_validate_obj(o->dev, xp, nullptr, OBJ_VIRTUAL, xp->nx_fs_oid[index], xp->nx_o.o_xid,
                            0, OBJ_TYPE_FS, 0, &r->vsb_paddr, &r->vsb_size, 1, 0));
  if (!r->vsb || r->vsb_size < sizeof(velk_sb)) {
    fsckPrint(r->ctx, velkVolumeSuperblockInvalid);
    return 8;
  }
  int dirty = 0;
  // Three outcomes: 0 goes on, 1 means the volume is left alone, anything else is a fault. dirty
  // may be set here or by the counter check and leads to one write at the end.
  int err = check_volume_superblock(xp, r->vsb, index, &dirty, o);
  if (err == 1) {
    *skipped = true;
    return 0;
  }
  if (err) {
    fsckPrint(r->ctx, velkVolumeSuperblockInvalid);
    return LaterStatus();
  }
  fsckPrint(r->ctx, velkCheckingObjectMap);
  if (check_omap(o->dev, xp, r->vsb)) {
    fsckPrint(r->ctx, velkObjectMapInvalid);
    return 8;
  }
  // The flag marks unencrypted volumes, so a volume without it counts as encrypted.
  const bool encrypted = !(r->vsb->velk_fs_flags & VELK_FS_UNENCRYPTED);
  if (encrypted) {
    // Any return between here and CryptoUnmount leaves the volume's device and key in place;
    // Finish then takes them down.
    int s = CryptoMount(r, index);
    if (s) return s;
  }
  velk_sb* v = r->vsb;
  fsckPrint(r->ctx, velkCheckingFsRootTree);
  if (check_tree(o->dev, xp, v, tree_type_storage(v->velk_root_tree_type), v->velk_root_tree_oid,
                 xp->nx_o.o_xid, tree_type_obj_type(v->velk_root_tree_type), OBJ_TYPE_FS_ROOT_TREE,
                 fs_key_cmp, check_fs_record, &stats, 0, 0, 0, nullptr, 0, 0)) {
    fsckPrint(r->ctx, velkFsRootTreeInvalid);
    return LaterStatus();
  }
  if (v->velk_snap_meta_tree_oid) {
    fsckPrint(r->ctx, velkCheckingSnapMetaTree);
    snapshot_set_reset();
    int e = 0;
    // Two walks over the same tree, told apart by the global flag and by the argument that is 1 in
    // the first walk only. The second runs only if the first succeeded, and the flag goes back to
    // 0 either way.
    for (int pass = 0; pass < 2 && !e; pass++) {
      chk_snapshot_second_pass = pass;
      e = check_tree(o->dev, xp, v, tree_type_storage(v->velk_snap_meta_tree_type),
                     v->velk_snap_meta_tree_oid, xp->nx_o.o_xid,
                     tree_type_obj_type(v->velk_snap_meta_tree_type), OBJ_TYPE_SNAP_META_TREE,
                     fs_key_cmp, check_fs_record, &stats, 0, 0, 0, nullptr, pass == 0, 0);
    }
    chk_snapshot_second_pass = 0;
    snapshot_set_free();
    if (e) {
      fsckPrint(r->ctx, velkSnapMetaTreeInvalid);
      return LaterStatus();
    }
  }
  fsckPrint(r->ctx, velkCheckingExtentRefTree);
  if (check_tree(o->dev, xp, v, tree_type_storage(v->velk_extentref_tree_type),
                 v->velk_extentref_tree_oid, xp->nx_o.o_xid,
                 tree_type_obj_type(v->velk_extentref_tree_type), OBJ_TYPE_EXTENTREF_TREE,
                 fs_key_cmp, check_fs_record, &stats, 0, 0, 0, nullptr, 1, 0)) {
    fsckPrint(r->ctx, velkExtentRefTreeInvalid);
    return LaterStatus();
  }
  if (v->velk_snap_meta_tree_oid) {
    fsckPrint(r->ctx, velkCheckingSnapshots);
    uint64_t n = 0;
    if (check_omap_snapshots(o->dev, xp, v, &n)) {
      fsckPrint(r->ctx, velkSnapshotInvalid);
      return LaterStatus();
    }
    stats.velk_num_snapshots = n;
  }
  // Must come before the write below: vsb_paddr is an address on the container, so opts->dev has
  // to be the container's handle again.
  if (encrypted) CryptoUnmount(r);
  if (check_volume_counters(v, &stats, &dirty)) {
    fsckPrint(r->ctx, velkVolumeSuperblockInvalid);
    return LaterStatus();
  }
  if (dirty && write_obj_with_checksum(o->dev, xp, v, 0, r->vsb_paddr, r->vsb_size)) {
    fsckPrint(r->ctx, velkVolumeSuperblockInvalid);
    return 8;
  }
  return 0;
}

// Prints the closing message and maps the status. In quick mode any failure becomes 3, so an 8
// from a bad checkpoint ends as 3. In a full run 75 becomes 0 and 8 stays 8.
int Verdict(Run* r) {
  checker_options* o = r->opts;
  if (o->quick) {
    if (r->status) {
      chk_print("QUICKCHECK ONLY; FILESYSTEM DIRTY\n");
      r->status = 3;
    } else {
      chk_print("QUICKCHECK ONLY; FILESYSTEM CLEAN\n");
    }
  } else if (r->status) {
    fsckPrint(r->ctx, fsckVolumeVerifyIncomplete, o->device_path);
    if (r->status == kLater) r->status = 0;
  } else {
    fsckPrint(r->ctx, fsckVolumeOK, o->device_path);
  }
  return r->status;
}

// The order matters: Verdict needs the message context that Cleanup destroys. If the run stopped
// inside an encrypted volume, Cleanup closes that volume's device, CryptoUnmount brings back the
// container's handle, and the last step closes it.
int Finish(Run* r) {
  int status = Verdict(r);
  Cleanup(r);
  if (r->crypto_mounted || r->saved_dev) CryptoUnmount(r);
  if (r->opts->dev) {
    dev_close(r->opts->dev);
    r->opts->dev = nullptr;
  }
  free(r->vsb);
  free(r->nx0);
  free(r->xp);
  return status;
}

// A container must lie on its device: its last block (in container blocks) must be one the
// device holds. 0, or 92 after an error that gives both counts.
int CheckFitsDevice(dev_handle_t* dev, const nx_superblock* sb) {
  // Counted in the handle's current block size, so callers set the container's block size first.
  // With 4096-byte blocks a 1 MiB device holds 256: a count of 256 passes, 257 fails.
  const uint64_t dev_blocks = dev_block_count(dev);
  if (sb->nx_block_count <= dev_blocks) return 0;
  chk_error("nx_block_count (%llu) is greater than the device block count (%llu)\n",
            (unsigned long long)sb->nx_block_count, (unsigned long long)dev_blocks);
  return ORV_EILSEQ;
}

// Ending for failures before block 0 has been read: no verdict is printed, and the status is 8
// even in quick mode. No volume device can be open at this point.
int Abort(Run* r) {
  Cleanup(r);
  free(r->vsb);
  free(r->nx0);
  free(r->xp);
  return 8;
}

}  // namespace

// Runs the phases in order and stops at the first one that fails, so later phases may rely on what
// earlier ones established. main_valid records whether block 0 itself was good; if not, the
// checkpoint's superblock stands in for it.
extern "C" int run_checker(checker_options* opts) {
  Run run;
  Run* r = &run;
  r->opts = opts;
  // The walk's progress line (a terminal only), gone when the run returns.
  chk_progress_begin();
  struct ProgressEnd {
    ~ProgressEnd() { chk_progress_end(); }
  } progress_end;
  chk_set_debug(opts->debug);
  chk_set_device_name(opts->device_path);
  if (!opts->quick) space_verify_reset();
  r->ctx = msgCreate();
  if (!r->ctx) {
    chk_error("Could not initialize message output\n");
    return Abort(r);
  }
  msgSetAnswerMode(r->ctx, opts->answer_mode);
  msgSetOutputStyle(r->ctx, opts->output_style);
  if (msgAddMessages(r->ctx, fsck_velk_messages) != 0) {
    chk_error("Could not initialize VELK-specific messages\n");
    return Abort(r);
  }
  msgSetLogWriter(r->ctx, chk_log_writer);
  fsck_msg_ctx = r->ctx;

  int err = cached_dev_init(opts->container_path, opts->read_only ? O_RDONLY : O_RDWR, &opts->dev);
  if (err) {
    chk_error("device %s failed to open with error: %s.\n", opts->container_path,
              orv_strerror(err));
    return Abort(r);
  }
  int code = 0;
  r->nx0 = static_cast<uint8_t*>(
      read_container_superblock(opts->dev, !opts->quick, &code, &r->nx0_size));
  if (!r->nx0) return Abort(r);
  fsckPrint(r->ctx, fsckCheckingVolume);
  fsckPrint(r->ctx, velkCheckingContainerSuperblock);
  auto* nx0 = reinterpret_cast<nx_superblock*>(r->nx0);
  bool main_valid = false;
  // With ORV_EFTYPE a buffer came back but block 0 is no valid superblock. That is not final: a
  // good checkpoint can still supply one.
  if (code != ORV_EFTYPE) {
    if (check_nx_superblock(nx0, opts, 0)) {
      fsckPrint(r->ctx, velkContainerSuperblockInvalid);
      r->status = 8;
      return Finish(r);
    }
    main_valid = true;
  }
  dev_set_block_size(opts->dev, nx0->nx_block_size);
  // A container larger than its device: its outer blocks are not there to be checked.
  if (main_valid && CheckFitsDevice(opts->dev, nx0)) {
    fsckPrint(r->ctx, velkContainerSuperblockInvalid);
    r->status = 8;
    return Finish(r);
  }
  if (select_checkpoint(opts->dev, nx0, &r->xp)) {
    fsckPrint(r->ctx, velkCheckpointInvalid);
    r->status = 8;
    return Finish(r);
  }
  // The size check was held back for an invalid block 0, whose block count means nothing; it is
  // made here on the checkpoint's copy.
  if (!main_valid && CheckFitsDevice(opts->dev, r->xp)) {
    fsckPrint(r->ctx, velkContainerSuperblockInvalid);
    r->status = 8;
    return Finish(r);
  }
  if (opts->quick) {
    // A good checkpoint doesn't make up for a bad block 0: the quick check still reports dirty.
    if (!main_valid) {
      fsckPrint(r->ctx, velkContainerSuperblockInvalid);
      r->status = 8;
    }
    return Finish(r);
  }
  const nx_superblock* xp = r->xp;
  if (!main_valid) {
    if (!chk_ask("Fix corrupt nx_sb?")) {
      fsckPrint(r->ctx, velkContainerSuperblockInvalid);
      r->status = 8;
      return Finish(r);
    }
    // Repairs block 0 from the checkpoint's superblock, with a new checksum. main_valid stays
    // false, which later leaves out the overallocation check.
    memcpy(r->nx0, xp, sizeof(nx_superblock));
    if (write_obj_with_checksum(opts->dev, xp, r->nx0, 0, 0, nx0->nx_block_size)) {
      fsckPrint(r->ctx, velkContainerSuperblockInvalid);
      r->status = 8;
      return Finish(r);
    }
  }
  void* reaper = read_reaper(opts->dev, xp);
  if (!reaper) {
    Cleanup(r);
    free(r->nx0), free(r->xp);
    r->nx0 = nullptr, r->xp = nullptr;
    return 8;
  }
  err = check_reaper(opts->dev, xp, reaper);
  free(reaper);
  if (err) {
    r->status = LaterStatus();
    return Finish(r);
  }
  fsckPrint(r->ctx, velkCheckingSpaceManager);
  r->sm = read_spaceman(opts->dev, xp, &r->sm_paddr, &r->sm_size);
  if (!r->sm) {
    fsckPrint(r->ctx, velkSpaceManagerInvalid);
    r->status = 8;
    return Finish(r);
  }
  if (check_spaceman(xp, r->sm, r->sm_size)) {
    fsckPrint(r->ctx, velkSpaceManagerInvalid);
    r->status = LaterStatus();
    return Finish(r);
  }
  fsckPrint(r->ctx, velkCheckingObjectMap);
  if (check_omap(opts->dev, xp, nullptr)) {
    fsckPrint(r->ctx, velkObjectMapInvalid);
    r->status = 8;
    return Finish(r);
  }
  bool skipped_any = false;
  // The count comes from disk, so it is capped to keep the index into nx_fs_oid below
  // NX_MAX_FILE_SYSTEMS.
  const uint32_t max_fs =
      xp->nx_max_file_systems < NX_MAX_FILE_SYSTEMS ? xp->nx_max_file_systems : NX_MAX_FILE_SYSTEMS;
  for (uint32_t i = 0; i < max_fs; i++) {
    if (opts->volume_index >= 0 && uint32_t(opts->volume_index) != i) continue;
    // An empty slot; used ones may follow it, so the loop goes on.
    if (xp->nx_fs_oid[i] == 0) continue;
    bool skipped = false;
    int s = CheckVolume(r, i, &skipped);
    // Freed and nulled for each volume, so that Finish doesn't free it a second time.
    free(r->vsb);
    r->vsb = nullptr;
    if (s) {
      r->status = s;
      return Finish(r);
    }
    skipped_any |= skipped;
  }
  if (skipped_any) {
    // A volume left unchecked leaves blocks nobody recorded: no space verdict is possible.
    r->status = LaterStatus();
    return Finish(r);
  }
  // The container asks for no space check; the run then ends with the good verdict.
  if (nx0->nx_space_check_skip != 0) return Finish(r);
  fsckPrint(r->ctx, velkVerifyingAllocatedSpace);
  if (space_verify_check_allocated(opts->dev, xp, r->sm, r->sm_size)) {
    fsckPrint(r->ctx, velkSpaceVerificationFailed);
    r->status = LaterStatus();
    return Finish(r);
  }
  // Needs every volume walked: with one selected, the blocks of the others would seem to belong to
  // nobody. An error here is only a warning and leaves the status at 0.
  if (opts->volume_index < 0 && main_valid) {
    err = space_verify_overallocation(opts->dev, xp, r->sm, r->sm_size, r->sm_paddr);
    if (err) chk_warning("Error while verifying overallocation: %d,%s\n", err, orv_strerror(err));
  }
  return Finish(r);
}
