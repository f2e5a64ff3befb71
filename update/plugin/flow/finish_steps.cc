// The finishing rows of the main table: post-update verification, the final check, and the
// removal of what the update leaves behind.
#include "update/plugin/flow/finish_steps.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/mount_table.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/volumes.h"
#include "update/plugin/partition/partition.h"
#include "update/plugin/support/qit_verify.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"

namespace suvel {

namespace {

// Carries the update's last rows on one shared RunState, which holds the status, the handler's
// result and the context error. The verification reads the mounted system volume, so it belongs
// before the unmount, fsck and mount rows, which depend on each other in that order. Scratch
// removal has two halves: ScratchPathProblem turns the configured path into a canonical device
// path or a reason to refuse, and RemoveScratchTree then walks that path through directory
// descriptors. The unlink rows work below /mnt1 and so need the volumes mounted again.
constexpr const char kSystemPrefix[] = "/mnt1/";
constexpr const char kDataMountPoint[] = "/mnt1/private/var";
constexpr const char kUpdatePlist[] = "/mnt1/var/Zupkit/Update.plist";
constexpr const char kOldRestoreLog[] = "/mnt1/var/Zupkit/restore.log";
// Trace points of these rows.
constexpr int32_t kTracePostQitVerified = 19;
constexpr int32_t kTraceUpdatePartitionDeleted = 21;
constexpr int32_t kTraceSuccessStored = 23;

void LogElapsed(const RunState& rs, const char* function, int line) {
  suvel_log_msg("%s(%d): %ld seconds elapsed so far\n", function, line,
                static_cast<long>(time(nullptr)) - rs.start_time);
}

// The size test keeps the root itself: "/mnt1//" becomes "/mnt1", while "/" stays "/".
std::string StripTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The slash check keeps sibling names apart: "/mnt1/a" is below "/mnt1", but "/mnt10/a" is not.
// "/mnt1/" is not below it either, because at least one character must follow the slash.
bool IsBelow(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// The device path of a host path that has no links left, or "" when it lies outside the
// device directory.
std::string DevicePathOf(const std::string& host) {
  const std::string root = StripTrailingSlashes(orv::path("/"));
  char real_root[PATH_MAX];
  if (realpath(root.c_str(), real_root) == nullptr) return "";
  const std::string r = real_root;
  // With "/" as the device directory a host path already is the device path. This needs its own
  // case because IsBelow looks for a slash after the directory's text, which "/" already contains.
  if (r == "/") return host;
  if (host == r) return "/";
  if (!IsBelow(host, r)) return "";
  // With a device directory of /tmp/dev, the host path /tmp/dev/mnt1/x gives "/mnt1/x".
  return host.substr(r.size());
}

// The names in a directory (without "." and ".."); false with *err when it cannot be read.
bool ListNames(int dirfd, std::vector<std::string>* names, int* err) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
  // dirfd stays open for its fstatat and unlinkat calls.
  const int fd = dup(dirfd);
  if (fd < 0) {
    *err = orv_errno();
    return false;
  }
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    *err = orv_errno();
    close(fd);
    return false;
  }
  // A duplicated descriptor shares its read position with the original, so the listing starts over
  // explicitly.
  rewinddir(d);
  // readdir returns NULL both at the end and on an error; only errno tells them apart. It is
  // cleared before each call because push_back may change it.
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
    errno = 0;
  }
  const bool ok = errno == 0;
  if (!ok) *err = orv_errno();
  closedir(d);
  return ok;
}

// Removes what the directory open at dirfd holds, staying on `dev`; 0 or the first error.
int RemoveContents(int dirfd, dev_t dev, int depth) {
  // The names are collected before anything is removed, so the directory is not read while its
  // entries disappear.
  std::vector<std::string> names;
  int first = 0;
  if (!ListNames(dirfd, &names, &first)) return first;
  // Keeps the first error only. The walk goes on after it, so one stubborn entry does not stop the
  // removal of its siblings.
  auto note = [&first](int err) {
    if (first == 0) first = err;
  };
  for (const std::string& name : names) {
    struct stat st;
    // A link is examined itself, not its target, so it takes the plain unlink branch below like a
    // file.
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note(orv_errno());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) note(orv_errno());
      continue;
    }
    if (st.st_dev != dev) {  // another volume mounted below: never entered
      note(ORV_EXDEV);
      continue;
    }
    // RemoveScratchTree starts at depth 1, so the call at depth 256 still removes files but
    // refuses the directories it finds.
    if (depth >= kScratchRemoveDepth) {
      note(ORV_ELOOP);
      continue;
    }
    const int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      note(orv_errno());
      continue;
    }
    struct stat opened;
    int err = fstat(sub, &opened) != 0 ? orv_errno() : 0;
    // The name could point to another directory between fstatat and openat; device and inode must
    // match before anything inside is removed.
    if (err == 0 && (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino))
      err = ORV_EAGAIN;  // replaced while we looked
    if (err == 0) err = RemoveContents(sub, dev, depth + 1);
    close(sub);
    // The directory still holds something, so removing it would only fail with a less useful
    // error.
    if (err != 0) {
      note(err);
      continue;
    }
    if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(orv_errno());
  }
  return first;
}

}  // namespace

// Tests the text first, then the path with its parents resolved, then the object on disk and the
// mount table. A caller may use `canonical` only when the result is NULL, since a refusal can
// leave it filled.
const char* ScratchPathProblem(const char* scratch_path, std::string* canonical) {
  canonical->clear();
  if (scratch_path == nullptr || scratch_path[0] == '\0') return "no scratch path is set";
  const std::string given = StripTrailingSlashes(scratch_path);
  if (given.compare(0, strlen(kSystemPrefix), kSystemPrefix) != 0 ||
      given.size() == strlen(kSystemPrefix))
    return "it is not below /mnt1/";
  const size_t slash = given.rfind('/');
  const std::string last = given.substr(slash + 1);
  // Only the parent goes through realpath, so a dot component at the end would stay unresolved in
  // the canonical path.
  if (last == "." || last == "..") return "it ends in a dot component";
  char real_parent[PATH_MAX];
  // Resolving the parent alone leaves a link in the last component visible to the lstat further
  // down.
  if (realpath(orv::path(given.substr(0, slash)).c_str(), real_parent) == nullptr)
    return "its parent directory cannot be resolved";
  const std::string parent = DevicePathOf(real_parent);
  if (parent.empty()) return "it leads out of the device";
  *canonical = (parent == "/" ? "" : parent) + "/" + last;
  const std::string system = StripTrailingSlashes(kSystemPrefix);
  // The same bound again, now on the resolved path: "/mnt1/../mnt2" passes the text test, but
  // resolves to "/mnt2" and is refused here.
  if (!IsBelow(*canonical, system)) return "it is not below /mnt1/";
  if (*canonical == kDataMountPoint || given == kDataMountPoint) return "it is /mnt1/private/var";
  struct stat st;
  if (lstat(orv::path(*canonical).c_str(), &st) != 0)
    return errno == ENOENT ? "it does not exist" : "it cannot be examined";
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  std::vector<orv::system::MountEntry> mounts;
  orv::system::ListMounts(&mounts);
  for (const auto& m : mounts) {
    const std::string at = StripTrailingSlashes(m.path);
    // The mount table may list a volume by either spelling, so both the resolved and the given
    // path are compared.
    if (at == *canonical || at == given) return "it is a mount point";
    if (IsBelow(at, *canonical) || IsBelow(at, given)) return "a volume is mounted below it";
  }
  return nullptr;
}

int RemoveScratchTree(const std::string& canonical) {
  const size_t slash = canonical.rfind('/');
  const std::string parent = slash == 0 ? "/" : canonical.substr(0, slash);
  const std::string last = canonical.substr(slash + 1);
  const int pfd = orv_open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return orv_errno();
  int err = 0;
  // The last component is opened relative to pfd, and the same descriptor serves the final
  // unlinkat, so both act in the same parent directory.
  const int fd = openat(pfd, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    err = orv_errno();
  } else {
    // The scratch directory's own device becomes the limit for the whole walk.
    err = RemoveContents(fd, st.st_dev, 1);
  }
  if (fd >= 0) close(fd);
  if (err == 0 && unlinkat(pfd, last.c_str(), AT_REMOVEDIR) != 0) err = orv_errno();
  close(pfd);
  return err;
}

void step_verify_postqit(RunState& rs) {
  if (rs.ctx == nullptr) return;
  ClearContextError(rs);
  // The metadata walk runs only when the first walk came back non-zero, which means clean here.
  rs.scratch_flag = verify_postqit(rs.ctx) != 0 && verify_postqit_metadata(rs.ctx) != 0;
  // A walk that could not run (post.qit unreadable, the root gone) leaves no error of its
  // own: the row must still fail rather than pass as clean.
  if (!rs.scratch_flag && ContextError(rs) == nullptr)
    rs.ctx->error = _create_error_internal(kYkErrorDomainZupkit, 3, nullptr, rs.ctx->target_update,
                                           "the system volume could not be verified against "
                                           "'%spost.qit'",
                                           rs.ctx->package_path);
  WarnUnlessClean(rs, 1040, "failed to verify against post.qit", rs.scratch_flag);
  if (rs.status != 0) return;
  LogElapsed(rs, __func__, __LINE__);
  StepTracePoint(rs, kTracePostQitVerified);
}

void UnmountForCheck(RunState& rs, const char* function, int line, const char* stage,
                     const char* all_failed, const char* update_failed) {
  rs.rv = unmount_all_filesystems();
  if (rs.rv != 0) {
    FailStep(rs, 1025, ContextError(rs), "%s", all_failed);
    return;
  }
  suvel_log_msg("%s(%d): Unmounting update partition to run fsck %s.\n", function, line, stage);
  // The stream stops after the message above and before the unmount;
  // step_mount_filesystems_final_fsck starts it again once the partition is back.
  suvel_log_stop_log_stream();
  rs.rv = unmount_filesystem(kUpdateMountPoint);
  if (rs.rv != 0) FailStep(rs, 1065, ContextError(rs), "%s", update_failed);
}

void step_unmount_filesystems_final_fsck(RunState& rs) {
  // A warning an earlier row recorded is not this row's failure.
  ClearContextError(rs);
  UnmountForCheck(rs, __func__, __LINE__, "after update",
                  "unable to unmount all filesystems after update",
                  "unable to unmount Update after the update");
}

void step_final_fsck(RunState& rs) {
  rs.rv = fsck_all_filesystems(ContextErrorSlot(rs));
  if (rs.rv != 0) FailStep(rs, 1079, ContextError(rs), "fsck failed after update");
}

void step_mount_filesystems_final_fsck(RunState& rs) {
  // The update partition comes back first, so that the live log can run again before the other
  // volumes are mounted.
  if (tolvar_mount_filesystem_no_fsck_opt_err(update_device_node_path, kUpdateMountPoint, false,
                                              ContextErrorSlot(rs)) != 0) {
    FailStep(rs, 1054, ContextError(rs), "unable to re-mount update filesystem after update");
    return;
  }
  suvel_log_start_log_stream();
  rs.rv = mount_all_filesystems_with_error(false, ContextErrorSlot(rs));
  if (rs.rv != 0) {
    FailStep(rs, 1012, ContextError(rs), "unable to mount all filesystems after update");
    return;
  }
  // Reached only after both mounts succeeded; a failed final check or mount therefore does not set
  // the result here.
  rs.result = 1;
  suvel_log_msg("%s(%d): Success!\n", __func__, __LINE__);
}

void step_remove_scratch_path(RunState& rs) {
  // Without a context the path is NULL, which ScratchPathProblem answers with "no scratch path is
  // set".
  const char* scratch = rs.ctx != nullptr ? rs.ctx->scratch_path : nullptr;
  std::string canonical;
  if (const char* problem = ScratchPathProblem(scratch, &canonical)) {
    suvel_log_msg("%s(%d): scratch not removed: '%s': %s\n", __func__, __LINE__,
                  scratch != nullptr ? scratch : "", problem);
    return;
  }
  const int err = RemoveScratchTree(canonical);
  if (err != 0) {
    suvel_log_msg("%s(%d): scratch not removed completely: '%s': %d - %s\n", __func__, __LINE__,
                  canonical.c_str(), err, orv_strerror(err));
    return;
  }
  suvel_log_msg("%s(%d): scratch removed\n", __func__, __LINE__);
}

void step_delete_update_partition(RunState& rs) {
  // The live log is stopped before its partition goes away.
  suvel_log_stop_log_stream();
  if (suvel_using_VELK) {
    rs.rv = delete_velk_partition(PARTITION_UPDATE, kUpdateMountPoint);
    if (rs.rv != 0) {
      if (rs.ctx != nullptr) WarnStep(rs, 1042, "failed to delete update filesystem");
      if (rs.engine != nullptr) checkpoint_closure_terminate(rs.engine);
    }
    suvel_log_msg("%s(%d): Deleted Update Filesystem!\n", __func__, __LINE__);
  } else {
    rs.rv = delete_update_partition(kUpdateMountPoint);
    if (rs.rv != 0) {
      if (rs.ctx != nullptr) WarnStep(rs, 1042, "failed to delete update partition");
      if (rs.engine != nullptr) checkpoint_closure_terminate(rs.engine);
    }
  }
  StepTracePoint(rs, kTraceUpdatePartitionDeleted);
}

// A failed unlink is only logged and leaves rs.status alone, so the run goes on.
void step_unlink_update_plist(RunState& rs) {
  rs.rv = unlink(orv::path(kUpdatePlist).c_str());
  if (rs.rv == -1)
    suvel_log_msg("%s(%d): '%s' could not be unlinked (%d).\n", __func__, __LINE__, kUpdatePlist,
                  orv_errno());
  else
    suvel_log_msg("%s(%d): '%s' unlinked.\n", __func__, __LINE__, kUpdatePlist);
}

// Only sets the mark; auto-boot itself is left to the clean-up.
void step_reenable_autoboot(RunState& rs) { rs.autoboot_reenable = true; }

void step_unlink_restore_log(RunState&) {
  if (unlink(orv::path(kOldRestoreLog).c_str()) == 0) {
    suvel_log_msg("%s(%d): old log file unlinked.\n", __func__, __LINE__);
    return;
  }
  const int err = orv_errno();
  // An absent log is the normal case and passes without a message. The comparison uses the
  // platform's error number, which orv_errno returns.
  if (err == ORV_ENOENT) return;
  suvel_log_msg("%s(%d): warning: old log file could not be unlinked: %s.\n", __func__, __LINE__,
                orv_strerror(err));
}

void step_set_progress_100(RunState&) { tolvar_display_set_progress(100); }

// A result that cannot be stored is logged, and the trace point is recorded either way.
void step_ota_result_success(RunState& rs) {
  if (!tolvar_set_NVRAM_variable(YKSTR("ota-result"), YKSTR("success"), nullptr))
    suvel_log_msg("%s(%d): storing success result failed\n", __func__, __LINE__);
  StepTracePoint(rs, kTraceSuccessStored);
}

}  // namespace suvel
