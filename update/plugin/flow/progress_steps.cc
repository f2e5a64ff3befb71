// The rows between the mounts and the first change: the progress calculation, the
// obliteration check, the link fix-ups of the unpacked package and its signature and
// contents.
#include <errno.h>
#include <fcntl.h>
#include <fts.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "restore/plugin_host.h"
#include "update/patch/parallel_patch.h"
#include "update/plugin/flow/assets_check.h"
#include "update/plugin/flow/run_state.h"
#include "update/plugin/flow/verify_steps.h"
#include "update/plugin/support/failure_record.h"
#include "update/plugin/support/obliteration.h"
#include "update/plugin/support/package_verify.h"
#include "update/plugin/support/qit_verify.h"
#include "update/plugin/support/status_report.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/trace.h"

namespace suvel {

namespace {

constexpr const char kSystemRoot[] = "/mnt1";
constexpr const char kSystemRootSlash[] = "/mnt1/";
constexpr const char kMarkerDirectory[] = "/mnt2";
// Link targets are read into this many bytes (at most one less, then the NUL).
constexpr size_t kLinkBuffer = 1024;
// The trace point of verified package contents.
constexpr int32_t kTraceContentsVerified = 3;
// The suffix of a fixed link made beside the old one before it is renamed over it.
constexpr const char kTemporarySuffix[] = ".suvel-link";

std::atomic<bool> fail_link_rename{false};

// Initial phase rates (bytes per microsecond; phase 3 counts microseconds).
constexpr double kInitialRates[SUVEL_PHASE_COUNT] = {7.0, 16.0, 0.01, 1.0, 20.0};

std::string MarkerPath() { return std::string(kMarkerDirectory) + "/package_contents_verified"; }

uint32_t Saturate32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// Puts a link with the new target in place of the link at host path `host`: made under a
// temporary name and renamed over the old one, so that the old link stays until the new
// one replaces it.
bool ReplaceLink(const std::string& host, const std::string& target) {
  const std::string temporary = host + kTemporarySuffix;
  unlink(temporary.c_str());  // a leftover of an attempt cut short
  if (symlink(target.c_str(), temporary.c_str()) != 0) return false;
  int rc = fail_link_rename ? (errno = EIO, -1) : rename(temporary.c_str(), host.c_str());
  if (rc != 0) {
    int err = errno;
    unlink(temporary.c_str());
    errno = err;
    return false;
  }
  return true;
}

}  // namespace

void FailLinkRenameForTest(bool fail) { fail_link_rename = fail; }

bool package_contents_already_verified() {
  struct stat st;
  return stat(orv::path(MarkerPath()).c_str(), &st) == 0;
}

void fixup_links(const char* root) {
  suvel_log_msg("%s(%d): Fixing up symbolic links under '%s' for root '%s'\n", __func__, __LINE__,
                root, kSystemRoot);
  std::string device_root(root);
  if (device_root.size() >= kLinkBuffer) device_root.resize(kLinkBuffer - 1);
  if (device_root.size() > 1 && device_root.back() == '/') device_root.pop_back();
  const std::string host_root = orv::path(device_root);
  char* paths[] = {const_cast<char*>(host_root.c_str()), nullptr};
  FTS* walk = fts_open(paths, FTS_PHYSICAL | FTS_COMFOLLOW | FTS_NOCHDIR, nullptr);
  if (walk == nullptr) {
    suvel_log_msg("%s(%d): fixup_links: fts_open\n", __func__, __LINE__);
    return;
  }
  const size_t prefix = strlen(kSystemRoot);
  while (FTSENT* e = fts_read(walk)) {
    if (e->fts_info != FTS_SL && e->fts_info != FTS_SLNONE) continue;
    const std::string host = e->fts_path;
    const std::string link = device_root + host.substr(host_root.size());
    char target[kLinkBuffer];
    ssize_t n = readlink(host.c_str(), target, sizeof(target) - 1);
    if (n < 0) continue;
    target[n] = '\0';
    if (target[0] != '/' || strncmp(target, kSystemRoot, prefix) == 0) continue;
    if (static_cast<size_t>(n) >= sizeof(target) - 1 ||
        prefix + static_cast<size_t>(n) > sizeof(target) - 1) {
      // Cut to fit, the new target would name another file.
      suvel_log_msg(
          "%s(%d): not fixing up '%s': the new target would be longer than %zu "
          "bytes\n",
          __func__, __LINE__, link.c_str(), sizeof(target) - 1);
      continue;
    }
    const std::string fixed = std::string(kSystemRoot) + target;
    if (!ReplaceLink(host, fixed)) {
      suvel_log_msg("%s(%d): unable to fix up '%s' -> '%s': %s\n", __func__, __LINE__, link.c_str(),
                    fixed.c_str(), strerror(errno));
      continue;
    }
    suvel_log_msg("%s(%d): fixing up '%s' -> '%s'\n", __func__, __LINE__, link.c_str(),
                  fixed.c_str());
    if (access(orv::path(fixed).c_str(), F_OK) != 0)
      suvel_log_msg("%s(%d): access(%s) -> %s", __func__, __LINE__, fixed.c_str(), strerror(errno));
  }
  if (fts_close(walk) != 0) suvel_log_msg("%s(%d): fixup_links: fts_close", __func__, __LINE__);
}

void set_asset_sizes(suvel_update_context* ctx, uint64_t payload, uint64_t patches) {
  const uint64_t sum = payload > UINT64_MAX - patches ? UINT64_MAX : payload + patches;
  ctx->phases[2].total = sum > INT64_MAX ? INT64_MAX : static_cast<int64_t>(sum);
  // No assets at all: nothing of the work is patching.
  ctx->patch_fraction = sum == 0 ? 0.0 : static_cast<double>(patches) / static_cast<double>(sum);
  ctx->patch_bytes = Saturate32(patches);
  ctx->payload_bytes = Saturate32(payload);
}

void step_enable_progress_calculation(RunState& rs) {
  if (rs.ctx == nullptr) return;
  rs.ctx->flags &= ~SUVEL_FLAG_NO_VERIFY_PROGRESS;
  rs.ctx->flags |= SUVEL_FLAG_CALCULATING;
}

void step_trigger_obliteration(RunState& rs) {
  if (!is_obliteration_needed(kSystemRootSlash)) return;
  if (!trigger_vistrel_obliteration(kSystemRootSlash))
    suvel_log_msg("%s(%d): an obliteration was required but could not be triggered\n", __func__,
                  __LINE__);
  rs.rv = 0;
  FailStep(rs, 1067, ContextError(rs), "obliteration is needed");
}

void step_fixup_links(RunState& rs) {
  if (rs.ctx != nullptr) fixup_links(rs.ctx->scratch_path);
}

void step_fixup_symlinks(RunState& rs) {
  if (rs.ctx == nullptr) return;
  std::string boot = std::string(rs.ctx->package_path) + "boot";
  if (boot.size() > kLinkBuffer) boot.resize(kLinkBuffer);
  fixup_links(boot.c_str());
}

void step_calculate_update_progress(RunState& rs) {
  suvel_update_context* ctx = rs.ctx;
  if (ctx == nullptr) return;
  for (int i = 0; i < SUVEL_PHASE_COUNT; i++) {
    ctx->phases[i].rate = kInitialRates[i];
    ctx->phases[i].slowest = kInitialRates[i];
  }
  YkDictionarySetValue(ctx->status_dictionary, kWEXStatusKeyActionText, YKSTR("calculating..."));
  bool ok = report_progress(ctx, 0, 0, 0) == 0;
  if (ok && !package_contents_already_verified()) ok = verify_package_contents(ctx) == 1;
  if (ok) {
    ParallelPatchAssetsSize sizes = {};
    if (ParallelPatchGetAssetsSize(ctx->payload_path, 0, &sizes) == 0) {
      set_asset_sizes(ctx, sizes.payloadSize, sizes.patchesSize);
    } else {
      suvel_log_msg(
          "%s(%d): ParallelPatchGetAssetsSize() failed. Progress reporting may be "
          "inaccurate\n",
          __func__, __LINE__);
    }
    rs.scratch_flag = verify_postqit(ctx) != 0;
    ok = rs.scratch_flag;
  }
  if (ok) {
    log_progress_metrics(ctx);
    ctx->flags &= ~SUVEL_FLAG_CALCULATING;
    return;
  }
  FailStep(rs, 1019, ContextError(rs), "Could not calculate progress.");
  rs.rv = -1;
}

void step_verify_package_signature(RunState& rs) {
  if (rs.ctx == nullptr) return;
  rs.scratch_flag = verify_package_signature(rs.ctx) != 0;
  if (rs.scratch_flag) return;
  WarnStep(rs, 1020, "package signature did not verify.");
  rs.rv = -1;
  rs.status = 1020;
}

void step_verify_package_contents(RunState& rs) {
  if (rs.ctx == nullptr) return;
  ClearContextError(rs);
  if (package_contents_already_verified()) return;
  rs.scratch_flag = verify_package_contents(rs.ctx) == 1;
  WarnUnlessClean(rs, 1021, "package contents did not verify.", rs.scratch_flag);
  if (rs.status != 0) return;
  // What the rows after the point of no return would meet is found here, while the system
  // is untouched; the marker is made only for assets that pass.
  CheckAssetsBeforeUpdate(rs);
  if (rs.status != 0) return;
  const std::string marker = MarkerPath();
  int fd = orv_open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    suvel_log_msg("%s(%d): cannot track package contents verified (create failed: %s)\n", __func__,
                  __LINE__, strerror(errno));
  else
    close(fd);
  StepTracePoint(rs, kTraceContentsVerified);
}

}  // namespace suvel
