// The assets checked before the point of no return.
#include "update/plugin/flow/assets_check.h"

#include <inttypes.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "update/patch/parallel_check.h"
#include "update/patch/parallel_patch.h"
#include "update/plugin/support/failure_record.h"
#include "update/plugin/support/payload_attrs.h"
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

void FailWith(RunState& rs, int outer, const char* outer_text, YkStringRef domain, int code,
              const std::string& text) {
  if (YkErrorRef* slot = ContextErrorSlot(rs)) {
    YkErrorRef inner = _create_error_internal(domain, code, nullptr, nullptr, "%s", text.c_str());
    if (*slot != nullptr) YkRelease(*slot);
    *slot = inner;
    suvel_store_failure_info(inner);
  }
  FailStep(rs, outer, ContextError(rs), "%s", outer_text);
  rs.rv = -1;
}

void Fail(RunState& rs, Row row, const std::string& text) {
  const RowError& e = kRowErrors[row];
  FailWith(rs, e.outer, e.outer_text, kYkErrorDomainZupkit, e.inner, text);
}

// Where the package's prepared files lie below the source root (as the update map names them).
constexpr const char* kPreparedDir = "usr/standalone/update/";

std::string Join(const char* root, const std::string& rel) {
  std::string p = root;
  if (!p.empty() && p.back() != '/') p += '/';
  return p + rel;
}

// The bytes the prepared copy writes: each file the package's update map names, from the
// source root onto the system root, beside the file it replaces.
orv_patch::SpaceNeed PreparedNeed(const suvel_update_context* ctx, uint64_t block) {
  orv_patch::SpaceTally tally;
  auto info = orv::yk::adopt(static_cast<YkDictionaryRef>(
      load_dict((std::string(ctx->package_path) + "Info.plist").c_str())));
  YkDictionaryRef map =
      info ? orv::yk::get_dict(orv::yk::as_dict(info.get()), "SystemUpdatePathMap") : nullptr;
  if (map == nullptr) return tally.result();
  const long count = YkDictionaryGetCount(map);
  std::vector<const void*> values(count > 0 ? count : 0);
  if (count > 0) YkDictionaryGetKeysAndValues(map, nullptr, values.data());
  for (const void* v : values) {
    const std::string name = orv::yk::utf8(static_cast<YkTypeRef>(v));
    if (name.empty() || name.find("..") != std::string::npos) continue;
    struct stat src, dst;
    if (lstat(orv::path(Join(ctx->rootB_path, kPreparedDir + name)).c_str(), &src) != 0 ||
        !S_ISREG(src.st_mode))
      continue;
    uint64_t freed = 0;
    if (lstat(orv::path(Join(ctx->rootA_path, kPreparedDir + name)).c_str(), &dst) == 0 &&
        S_ISREG(dst.st_mode) && dst.st_nlink == 1)
      freed = static_cast<uint64_t>(dst.st_blocks) * 512;
    tally.add((static_cast<uint64_t>(src.st_size) + block - 1) / block * block, freed);
  }
  return tally.result();
}

// The free bytes of the volume at `root` (0 when it cannot be read).
uint64_t FreeBytes(const std::string& root) {
  struct statvfs v;
  if (statvfs(orv::path(root).c_str(), &v) != 0) return 0;
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

std::string NeedText(const char* what, uint64_t need, int64_t free_bytes) {
  char text[256];
  snprintf(text, sizeof text,
           "%s need %" PRIu64 " bytes of free space but the system volume will have %" PRId64, what,
           need, free_bytes < 0 ? int64_t(0) : free_bytes);
  return text;
}

// The space each row needs against what the system volume will have when it runs: after the
// removal, then after each row before it. On a volume manager's partitions (not a container)
// the extraction's space procedure and the delta-assets sizing row may grow the system
// partition into the data partition's free space before the archive and the prepared copy;
// the patches get no resize before them. Returns false after failing the step.
bool CheckSpace(RunState& rs, const orv_patch::AssetsCheck& check) {
  suvel_update_context* ctx = rs.ctx;
  if (!check.space_known) return true;
  const orv_patch::SpaceNeed prepared = PreparedNeed(ctx, check.block_size);
  const int64_t growth =
      suvel_using_VELK ? 0 : static_cast<int64_t>(FreeBytes(Join(ctx->rootA_path, "private/var")));
  int64_t free_bytes = static_cast<int64_t>(check.available + check.removal_frees);
  suvel_log_msg("%s(%d): The system volume has %" PRIu64 " bytes free, %" PRIu64
                " more after the removal; patches need %" PRIu64 " (%+" PRId64
                "), archived "
                "files %" PRIu64 " (%+" PRId64 "), prepared files %" PRIu64 " (%+" PRId64 ")\n",
                __func__, __LINE__, check.available, check.removal_frees, check.patches.need,
                check.patches.net, check.archive.need, check.archive.net, prepared.need,
                prepared.net);
  if (check.patches.need > 0 && free_bytes < static_cast<int64_t>(check.patches.need)) {
    Fail(rs, kPatches, NeedText("patches: the patched files", check.patches.need, free_bytes));
    return false;
  }
  free_bytes -= check.patches.net;
  if (check.archive.need > 0 && free_bytes + growth < static_cast<int64_t>(check.archive.need)) {
    Fail(rs, kArchive,
         NeedText("payload: the archived files", check.archive.need, free_bytes + growth));
    return false;
  }
  free_bytes -= check.archive.net;
  if (prepared.need > 0 && free_bytes + growth < static_cast<int64_t>(prepared.need)) {
    FailWith(rs, 1046, "failed to copy prepared files", kYkErrorDomainPOSIX, ORV_ENOSPC,
             NeedText("the prepared files", prepared.need, free_bytes + growth));
    return false;
  }
  return true;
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
  if (!full && !CheckSpace(rs, check)) return;
  // The attributes the payload lays down, for the check after the update (the extraction
  // removes the payload).
  if (!WritePayloadAttributes(check.attributes, kPayloadAttributesPath))
    Fail(rs, kArchive,
         std::string("payload: the record of its extended attributes cannot be written to ") +
             kPayloadAttributesPath);
}

}  // namespace suvel
