// The assets checked before the point of no return.
#include "update/plugin/flow/assets_check.h"

#include <string.h>
#include <sys/stat.h>

#include <string>

#include "platform/base/sysroot.h"
#include "update/patch/parallel_check.h"
#include "update/patch/parallel_patch.h"
#include "update/plugin/support/failure_record.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/utilities.h"

namespace suvel {

namespace {

// The assets of a full replacement.
constexpr int kFullReplacementAssets = 2;
// A rejected patch's path: "/" and at most this many bytes (as the patch row takes it).
constexpr size_t kRejectedPathMax = 1023;

// The row a problem belongs to, by the asset named at its start.
enum Row { kRemoval, kPatches, kArchive, kLinks, kRows };

Row RowOf(const std::string& problem) {
  if (problem.rfind("removed.txt:", 0) == 0) return kRemoval;
  if (problem.rfind("links.txt:", 0) == 0) return kLinks;
  if (problem.rfind("patches:", 0) == 0) return kPatches;
  return kArchive;
}

struct RowError {
  int outer;
  const char* outer_text;
  int inner;
};
constexpr RowError kRowErrors[kRows] = {
    {1029, "failed to delete obsolete paths", 1047},
    {1033, "failed to copy patched files", 1049},
    {1045, "failed to copy archived files", 1048},
    {1035, "failed to set hard links", 1050},
};

void Fail(RunState& rs, Row row, const std::string& text) {
  const RowError& e = kRowErrors[row];
  if (YkErrorRef* slot = ContextErrorSlot(rs)) {
    YkErrorRef inner =
        _create_error_internal(kYkErrorDomainZupkit, e.inner, nullptr, nullptr, "%s", text.c_str());
    if (*slot != nullptr) YkRelease(*slot);
    *slot = inner;
    suvel_store_failure_info(inner);
  }
  FailStep(rs, e.outer, ContextError(rs), "%s", e.outer_text);
  rs.rv = -1;
}

}  // namespace

void CheckAssetsBeforeUpdate(RunState& rs) {
  suvel_update_context* ctx = rs.ctx;
  if (ctx == nullptr || ctx->rootA_path == nullptr) return;
  struct stat st;
  if (lstat(orv::path(ctx->payload_path).c_str(), &st) != 0) return;  // no assets
  const bool full = ParallelPatchIdentifyAssets(ctx->payload_path) == kFullReplacementAssets;
  suvel_log_msg("%s(%d): Checking the update's assets against the system volume\n", __func__,
                __LINE__);
  orv_patch::AssetsCheck check;
  if (!orv_patch::pp_check_assets(ctx->rootA_path, ctx->payload_path, full, &check)) {
    Fail(rs, kArchive, "the assets directory could not be checked");
    return;
  }
  std::string first[kRows];
  for (const std::string& p : check.problems) {
    suvel_log_msg("%s(%d): %s\n", __func__, __LINE__, p.c_str());
    std::string& slot = first[RowOf(p)];
    if (slot.empty()) slot = p;
  }
  for (const std::string& rel : check.rejected) {
    suvel_log_msg("%s(%d): '%s' will not apply\n", __func__, __LINE__, rel.c_str());
    if (!first[kPatches].empty()) continue;
    const std::string path = "/" + rel;
    if (rel.size() <= kRejectedPathMax && is_on_list(path.c_str(), ctx->ignore_list)) continue;
    first[kPatches] = "'" + path.substr(0, kRejectedPathMax + 1) +
                      "' could not be patched and is not on the exception list";
  }
  for (int row = 0; row < kRows; row++) {
    if (first[row].empty()) continue;
    Fail(rs, static_cast<Row>(row), first[row]);
    return;
  }
}

}  // namespace suvel
