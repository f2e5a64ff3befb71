// The rows that remove, patch, extract, link and copy the system volume's files, and the
// patch driver's progress procedures.
#include "update/plugin/flow/files_steps.h"

#include <stdarg.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>

#include "platform/plist/yk_ref.h"
#include "restore/plugin_host.h"
#include "update/patch/parallel_patch.h"
#include "update/plugin/flow/volumes.h"
#include "update/plugin/partition/partition.h"
#include "update/plugin/platform/qit.h"
#include "update/plugin/support/aslr_safe.h"
#include "update/plugin/support/failure_record.h"
#include "update/plugin/support/qit_copy.h"
#include "update/plugin/support/qit_verify.h"
#include "update/plugin/support/status_report.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/utilities.h"

namespace suvel {

namespace {

// Trace points of these rows.
constexpr int32_t kTraceObsoleteDeleted = 8;
constexpr int32_t kTracePatched = 12;
constexpr int32_t kTraceArchived = 11;
constexpr int32_t kTraceLinked = 14;
constexpr int32_t kTracePrepared = 33;
// The driver's records: workers, and the word after them in the extraction record.
constexpr int kWorkerThreads = 2;
constexpr int kExtractReserved = 2;
// The progress phase of patching and extraction, and the first report's elapsed time.
constexpr int kApplyPhase = 2;
constexpr uint64_t kFirstReportUs = 1000000;
// A rejected patch's path: "/" and at most this many bytes.
constexpr size_t kRejectedPathMax = 1023;

void LogElapsed(const RunState& rs, const char* function, int line) {
  suvel_log_msg("%s(%d): %ld seconds elapsed so far\n", function, line,
                static_cast<long>(time(nullptr)) - rs.start_time);
}

// An error of the driver's call into the context's error slot (replacing what it held),
// recorded in NVRAM as a failure. Nothing without a slot.
void SetDriverError(RunState& rs, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void SetDriverError(RunState& rs, int code, const char* format, ...) {
  YkErrorRef* slot = ContextErrorSlot(rs);
  if (slot == nullptr) return;
  va_list ap;
  va_start(ap, format);
  YkErrorRef e = _vcreate_error_internal_with_userinfo(kYkErrorDomainZupkit, code, nullptr, nullptr,
                                                       nullptr, format, ap);
  va_end(ap);
  if (*slot != nullptr) YkRelease(*slot);
  *slot = e;
  suvel_store_failure_info(e);
}

// A row's failure with `rv` -1.
void FailRow(RunState& rs, int code, const char* text) {
  FailStep(rs, code, ContextError(rs), "%s", text);
  rs.rv = -1;
}

// The end of a row that changed files: elapsed time, free space, trace point.
void RowDone(RunState& rs, const char* function, int line, const char* stage, int32_t point) {
  LogElapsed(rs, function, line);
  if (stage != nullptr) logSystemPartitionFreeSpace(stage);
  StepTracePoint(rs, point);
}

PatchOutputOptions OutputOptions() {
  PatchOutputOptions o = {};
  o.setStaticContent = 1;
  o.forceQZPK = 0;
  return o;
}

ParallelPatchFilesParams FilesParams(suvel_update_context* ctx, bool keep) {
  ParallelPatchFilesParams p = {};
  p.verbosity = 1;
  p.targetDir = ctx->rootA_path;
  p.assetsDir = ctx->payload_path;
  p.keepAssets = keep ? 1 : 0;
  return p;
}

// One progress procedure's process-wide state; touched only by blocks on the progress
// queue (one at a time), atomics so that the test hook may reset it from its thread.
struct ProgressState {
  std::atomic<int32_t> last_percent{0};
  std::atomic<uint64_t> last_ticks{0};
};
ProgressState g_patch_progress;
ProgressState g_archive_progress;

struct ProgressBlock {
  suvel_update_context* ctx;
  int percent;
  ProgressState* state;
  bool patch;  // patch bytes (else payload bytes)
};

void ApplyProgress(void* arg) {
  ProgressBlock* b = static_cast<ProgressBlock*>(arg);
  ProgressState& s = *b->state;
  uint64_t elapsed = kFirstReportUs;
  uint64_t ticks = s.last_ticks.load();
  if (ticks != 0) {
    elapsed = measure_time_elapsed(ticks);
  } else {
    measure_time_start(&ticks);
    s.last_ticks = ticks != 0 ? ticks : 1;
  }
  suvel_log_msg("%s(%d): percent %d%%\n",
                b->patch ? "parallelPatchCallback" : "parallelArchiveCallback", __LINE__,
                b->percent);
  const int32_t last = s.last_percent.load();
  if (b->percent > last) {
    const double total = b->patch ? b->ctx->patch_bytes : b->ctx->payload_bytes;
    const double share = (static_cast<double>(b->percent) - last) * total / 100.0;
    const uint32_t bytes = share >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(share);
    const int32_t time_us = elapsed > INT32_MAX ? INT32_MAX : static_cast<int32_t>(elapsed);
    report_progress(b->ctx, kApplyPhase, bytes, time_us);
    s.last_percent = b->percent;
    measure_time_start(&ticks);
    s.last_ticks = ticks != 0 ? ticks : 1;
  }
  delete b;
}

void QueueProgress(void* arg, int percent, ProgressState* state, bool patch) {
  suvel_update_context* ctx = static_cast<suvel_update_context*>(arg);
  if (ctx == nullptr || ctx->progress_queue == nullptr) return;
  orv_async_f(ctx->progress_queue, new ProgressBlock{ctx, percent, state, patch}, ApplyProgress);
}

// The first rejected patch whose path is not on the ignore list ("" when every one is).
std::string FirstRejectedNotIgnored(YkArrayRef rejected, YkArrayRef ignore) {
  const YkIndex n = YkArrayGetCount(rejected);
  for (YkIndex i = 0; i < n; i++) {
    const std::string rel = orv::yk::utf8(YkArrayGetValueAtIndex(rejected, i));
    const std::string path = "/" + rel;
    // A path cut to fit would be another path: it is not on the list.
    if (rel.size() > kRejectedPathMax || !is_on_list(path.c_str(), ignore)) return path;
  }
  return std::string();
}

// The package's post-update Qit file, open for the patch driver's question whether a
// target already holds its new bytes (a retry after a cut in the middle of the patching).
struct PostQit {
  QITQitRef qit = nullptr;
  explicit PostQit(suvel_update_context* ctx) {
    const std::string path = std::string(ctx->package_path) + "post.qit";
    qit = QITQitOpen(path.c_str(), 0);
    if (qit == nullptr)
      suvel_log_msg("%s(%d): unable to open '%s': patched files are told by their patches\n",
                    "PostQit", __LINE__, path.c_str());
  }
  ~PostQit() {
    if (qit != nullptr) QITQitFree(qit);
  }
  PostQit(const PostQit&) = delete;
  PostQit& operator=(const PostQit&) = delete;
};

// The driver's applied procedure: the target is a regular file whose size and checksum are
// those post.qit gives the path.
int TargetIsPatched(void* arg, const char* rel, const char* target) {
  PostQit* post = static_cast<PostQit*>(arg);
  if (post == nullptr || post->qit == nullptr) return 0;
  const std::string name = std::string("./") + rel;
  QITFSObjectRef o = QITQitGetFSObjectAtPath(post->qit, name.c_str());
  if (o == nullptr) return 0;
  int done = 0;
  uint32_t crc = 0;
  uint64_t size = 0;
  if (QITFSObjectType(o) == B_FileType && _aslr_safe_QitCRC32ForFile(target, &crc, &size, 1) == 0 &&
      size == QITFSObjectSize(o) && crc == QITFSObjectChecksum(o)) {
    suvel_log_msg("%s(%d): '%s' already holds its new contents; not patched again\n",
                  "TargetIsPatched", __LINE__, target);
    done = 1;
  }
  QITFSObjectFree(o);
  return done;
}

}  // namespace

void ResetFileProgressForTest() {
  for (ProgressState* s : {&g_patch_progress, &g_archive_progress}) {
    s->last_percent = 0;
    s->last_ticks = 0;
  }
}

void parallelPatchCallback(void* arg, int percent) {
  QueueProgress(arg, percent, &g_patch_progress, true);
}

void parallelArchiveCallback(void* arg, int percent) {
  QueueProgress(arg, percent, &g_archive_progress, false);
}

void logSystemPartitionFreeSpace(const char* stage) {
  uint64_t bytes = 0;
  if (RCGetAvailableBytesOnMount(kSystemMountPoint, &bytes))
    suvel_log_msg("%s(%d): stage:%s - System partition has %llu bytes available.\n", __func__,
                  __LINE__, stage, static_cast<unsigned long long>(bytes));
  else
    suvel_log_msg("%s(%d): Failed to get free bytes on system partition, can't log it now.\n",
                  __func__, __LINE__);
}

void step_delete_obsolete(RunState& rs) {
  suvel_update_context* ctx = rs.ctx;
  if (ctx == nullptr) return;
  ClearContextError(rs);
  suvel_log_msg("%s(%d): Deleting obsolete paths in parallel...\n", __func__, __LINE__);
  const ParallelPatchFilesParams params = FilesParams(ctx, false);
  const int rc = ParallelPatchRemoveFiles(&params);
  bool ok = rc == 0;
  if (!ok) {
    SetDriverError(rs, 1047, "ParallelPatchRemoveFiles() returned %d", rc);
  } else if (unmount_all_filesystems() != 0) {
    suvel_log_msg("%s(%d): Unable to unmount all filesystems\n", __func__, __LINE__);
    ok = false;
  } else if (mount_all_filesystems_with_error(true, ContextErrorSlot(rs)) != 0) {
    suvel_log_msg("%s(%d): Unable to re-mount all filesystems\n", __func__, __LINE__);
    ok = false;
  }
  rs.scratch_flag = ok;
  if (!ok) return FailRow(rs, 1029, "failed to delete obsolete paths");
  RowDone(rs, __func__, __LINE__, nullptr, kTraceObsoleteDeleted);
}

void step_copy_patched_files(RunState& rs) {
  suvel_update_context* ctx = rs.ctx;
  if (ctx == nullptr || is_replacement_package(ctx)) return;
  ClearContextError(rs);
  auto rejected =
      orv::yk::adopt(YkArrayCreateMutable(kYkAllocatorDefault, 0, &kYkTypeArrayCallBacks));
  ParallelPatchParams params = {};
  params.verbosity = 1;
  params.origDir = ctx->rootA_path;
  params.targetDir = ctx->rootA_path;
  params.assetsDir = ctx->payload_path;
  params.nWorkerThreads = kWorkerThreads;
  params.prepare = 0;
  params.fOptions = OutputOptions();
  params.rejectedPatches = rejected.get();
  params.keepAssets = 0;
  params.progressProc = parallelPatchCallback;
  params.progressArg = ctx;
  PostQit post(ctx);
  params.appliedProc = TargetIsPatched;
  params.appliedArg = &post;
  suvel_log_msg("%s(%d): Applying patches in parallel...\n", __func__, __LINE__);
  const uint32_t rc = ParallelPatchApplyPatches(&params);
  bool ok = rc == 0;
  if (!ok) {
    SetDriverError(rs, 1049, "ParallelPatchApplyPatches() returned %d", static_cast<int>(rc));
  } else if (rejected && YkArrayGetCount(rejected.get()) > 0) {
    suvel_log_msg("%s(%d): .rejectedPatches = %@\n", __func__, __LINE__, rejected.get());
    const std::string bad = FirstRejectedNotIgnored(rejected.get(), ctx->ignore_list);
    if (!bad.empty()) {
      SetDriverError(rs, 1049, "'%s' could not be patched and is not on the exception list",
                     bad.c_str());
      ok = false;
    }
  }
  rs.scratch_flag = ok;
  if (!ok) return FailRow(rs, 1033, "failed to copy patched files");
  RowDone(rs, __func__, __LINE__, "After copying patched files", kTracePatched);
}

void step_unmount_filesystems_after_apply_patches(RunState& rs) {
  rs.rv = unmount_all_filesystems();
  if (rs.rv != 0) {
    FailStep(rs, 1025, ContextError(rs),
             "unable to unmount all filesystems after applying patches");
    return;
  }
  suvel_log_msg("%s(%d): Unmounting update partition to run fsck after applying patches.\n",
                __func__, __LINE__);
  suvel_log_stop_log_stream();
  rs.rv = unmount_filesystem(kUpdateMountPoint);
  if (rs.rv != 0)
    FailStep(rs, 1065, ContextError(rs),
             "unable to unmount update filesystem after applying patches");
}

void step_fsck_after_apply_patches(RunState& rs) {
  ClearContextError(rs);
  rs.rv = fsck_all_filesystems(ContextErrorSlot(rs));
  if (rs.rv != 0) FailStep(rs, 1079, ContextError(rs), "fsck failed after applying patches");
}

void step_mount_filesystems_after_apply_patches(RunState& rs) {
  ClearContextError(rs);
  rs.rv = tolvar_mount_filesystem_no_fsck_opt_err(update_device_node_path, kUpdateMountPoint, false,
                                                  ContextErrorSlot(rs));
  if (rs.rv != 0) {
    FailStep(rs, 1054, ContextError(rs),
             "unable to re-mount update filesystem after applying patches");
    return;
  }
  suvel_log_start_log_stream();
  rs.rv = mount_all_filesystems_with_error(false, ContextErrorSlot(rs));
  if (rs.rv != 0)
    FailStep(rs, 1012, ContextError(rs), "unable to mount all filesystems after applying patches");
}

void step_copy_archived_files(RunState& rs) {
  suvel_update_context* ctx = rs.ctx;
  if (ctx == nullptr) return;
  ClearContextError(rs);
  ParallelPatchExtractParams params = {};
  params.verbosity = 1;
  params.targetDir = ctx->rootA_path;
  params.assetsDir = ctx->payload_path;
  params.nWorkerThreads = kWorkerThreads;
  params.reserved = kExtractReserved;
  params.prepare = 0;
  params.fOptions = OutputOptions();
  params.keepAssets = is_replacement_package(ctx) ? 1 : 0;
  params.progressProc = parallelArchiveCallback;
  params.progressArg = ctx;
  params.spaceProc = parallelArchiveResizeCallback;
  params.spaceArg = &rs;
  suvel_log_msg("%s(%d): Unarchiving files in parallel...\n", __func__, __LINE__);
  const uint32_t rc = ParallelPatchExtractPayload(&params);
  rs.scratch_flag = rc == 0;
  if (!rs.scratch_flag) {
    SetDriverError(rs, 1048, "ParallelPatchExtractPayload() returned %d", static_cast<int>(rc));
    return FailRow(rs, 1045, "failed to copy archived files");
  }
  RowDone(rs, __func__, __LINE__, "After copying archived files", kTraceArchived);
}

void step_set_hardlinks(RunState& rs) {
  suvel_update_context* ctx = rs.ctx;
  if (ctx == nullptr) return;
  ClearContextError(rs);
  const ParallelPatchFilesParams params = FilesParams(ctx, is_replacement_package(ctx));
  suvel_log_msg("%s(%d): Creating hard links in parallel...\n", __func__, __LINE__);
  const int rc = ParallelPatchLinkFiles(&params);
  rs.scratch_flag = rc == 0;
  if (!rs.scratch_flag) {
    SetDriverError(rs, 1050, "ParallelPatchLinkFiles() returned %d", rc);
    return FailRow(rs, 1035, "failed to set hard links");
  }
  RowDone(rs, __func__, __LINE__, "After setting hardlinks", kTraceLinked);
}

void step_copy_prepared_files(RunState& rs) {
  suvel_update_context* ctx = rs.ctx;
  if (ctx == nullptr) return;
  ClearContextError(rs);
  rs.scratch_flag =
      copy_files_in_set(ctx, ctx->rootB_path, ctx->rootA_path, ctx->prepared_set, "prepared");
  if (!rs.scratch_flag) return FailRow(rs, 1046, "failed to copy prepared files");
  RowDone(rs, __func__, __LINE__, "After copying prepared files", kTracePrepared);
}

}  // namespace suvel
